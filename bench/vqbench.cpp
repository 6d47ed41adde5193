// vqbench.cpp -- in-process benchmark of libvqpak.
//
// For every file of a corpus directory, and for the whole corpus as one
// input, it measures:
//   - compression at levels 1, 5 and 9: throughput, compressed size, ratio
//     and the library's peak heap (every byte goes through a counting
//     vqalloc, so the figure is exact, not a resident-set estimate);
//   - decompression of the level-9 output in fast and low-memory mode:
//     throughput and peak heap;
//   - where the time goes, stage by stage: for compression the run-length
//     front end, the suffix sort, the main sort, the fallback sort, move-to-front coding and
//     table selection with bit output; for decompression (the literal
//     stages, which split this way) symbol decoding,
//     building the transform vector and the output walk.
//
// The throughput figures use the public API only.  The stage figures drive
// the library's exported internal entry points one block at a time (the
// same sequence the stream interface runs) with a clock around each stage,
// so the library itself carries no instrumentation.  The staged compressor
// checks its output against the public one byte for byte, so the stage
// split cannot drift from what is being measured.
//
// With --stages, only the stage split, at levels 1 and 9, in ns per byte.
//
// Usage: vqbench [--reps N] [--stages] [--corpus DIR | FILE...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/internal.h"
#include "encode/block_coder.h"
#include "encode/stream_writer.h"
#include "sort/block_sorter.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<char>;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// ---- Counting allocator: current and peak bytes held by one stream --------

struct HeapCounter {
  size_t current = 0;
  size_t peak = 0;
};

void* countingAlloc(void* opaque, int items, int size) {
  auto* h = static_cast<HeapCounter*>(opaque);
  size_t n = static_cast<size_t>(items) * static_cast<size_t>(size);
  auto* p = static_cast<size_t*>(std::malloc(n + sizeof(size_t) * 2));
  if (!p) return nullptr;
  p[0] = n;
  h->current += n;
  h->peak = std::max(h->peak, h->current);
  return p + 2;  // two words keep the block 16-byte aligned
}

void countingFree(void* opaque, void* addr) {
  if (!addr) return;
  auto* h = static_cast<HeapCounter*>(opaque);
  size_t* p = static_cast<size_t*>(addr) - 2;
  h->current -= p[0];
  std::free(p);
}

void useCounter(vq_stream& s, HeapCounter& h) {
  std::memset(&s, 0, sizeof s);
  s.vqalloc = countingAlloc;
  s.vqfree = countingFree;
  s.opaque = &h;
}

[[noreturn]] void fail(const char* what, int code) {
  std::fprintf(stderr, "vqbench: %s failed with %d\n", what, code);
  std::exit(1);
}

// ---- Public-API measurements ----------------------------------------------

struct Run {
  double secs = 0;
  size_t peak = 0;
};

Run compressPublic(const Bytes& in, int level, Bytes& out) {
  HeapCounter heap;
  vq_stream s;
  useCounter(s, heap);
  out.assign(in.size() + in.size() / 50 + 4096, 0);
  auto t0 = Clock::now();
  int r = VQX_vqCompressInit(&s, level, 0, 0);
  if (r != VQ_OK) fail("compress init", r);
  s.next_in = const_cast<char*>(in.data());
  s.avail_in = static_cast<unsigned>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<unsigned>(out.size());
  r = VQX_vqCompress(&s, VQ_FINISH);
  if (r != VQ_STREAM_END) fail("compress", r);
  out.resize(out.size() - s.avail_out);
  VQX_vqCompressEnd(&s);
  return {seconds(t0, Clock::now()), heap.peak};
}

Run decompressPublic(const Bytes& packed, size_t expect, int small, Bytes& out) {
  HeapCounter heap;
  vq_stream s;
  useCounter(s, heap);
  out.assign(expect + 1, 0);
  auto t0 = Clock::now();
  int r = VQX_vqDecompressInit(&s, 0, small);
  if (r != VQ_OK) fail("decompress init", r);
  s.next_in = const_cast<char*>(packed.data());
  s.avail_in = static_cast<unsigned>(packed.size());
  s.next_out = out.data();
  s.avail_out = static_cast<unsigned>(out.size());
  r = VQX_vqDecompress(&s);
  if (r != VQ_STREAM_END) fail("decompress", r);
  out.resize(out.size() - s.avail_out);
  VQX_vqDecompressEnd(&s);
  return {seconds(t0, Clock::now()), heap.peak};
}

// ---- Staged compression ----------------------------------------------------

struct CompressStages {
  double frontEnd = 0, suffixSort = 0, keySort = 0, mainSort = 0, fallbackSort = 0, mtf = 0,
         coding = 0;
  double total() const { return frontEnd + suffixSort + keySort + mainSort + fallbackSort + mtf + coding; }
};

// The block sort through the sorter's own interface; its hook marks the end
// of each sort that ran, so the suffix, key, main and fallback sorts are
// timed apart.
struct SortTimer {
  CompressStages* st;
  Clock::time_point t;
};

void onSortDone(void* ctx, SortKind kind) {
  auto* timer = static_cast<SortTimer*>(ctx);
  auto now = Clock::now();
  double& stage = kind == SortKind::kSuffix ? timer->st->suffixSort
                 : kind == SortKind::kKeys  ? timer->st->keySort
                 : kind == SortKind::kMain  ? timer->st->mainSort
                                            : timer->st->fallbackSort;
  stage += seconds(timer->t, now);
  timer->t = now;
}

// One block through the block coder's stages, each timed, coded on its own
// and joined onto the stream by the stream writer (the path of a parallel
// encoder; the output is checked against the library's own below).
void compressBlockTimed(EState* s, bool last, BitStreamWriter& stream, CompressStages& st) {
  if (s->blockNo == 1) stream_write_header(stream, s->blockSize100k);
  if (s->nblock > 0) {
    VQ_FINALISE_CRC(s->blockCRC);
    s->combinedCRC = crc_combine(s->combinedCRC, s->blockCRC);
    mark_block_in_use(s);
    SortTimer timer{&st, Clock::now()};
    s->origPtr = sort_block(s->ws, s->nblock, s->workFactor, 0, onSortDone, &timer,
                            &s->last_column_ready);
    s->bw.start(s->ws.coded_output(s->nblock));
    write_block_head(s);
    auto t0 = Clock::now();
    vq_internal::generate_mtf_values(s);
    auto t1 = Clock::now();
    vq_internal::send_mtf_values(s);
    st.mtf += seconds(t0, t1);
    st.coding += seconds(t1, Clock::now());
    const long long nbits = s->bw.bit_count();
    s->bw.finish();
    stream_append_block(stream, CodedBlock{s->bw.out, nbits});
  }
  if (last) stream_write_trailer(stream, s->combinedCRC);
}

CompressStages compressStaged(const Bytes& in, int level, const Bytes& reference) {
  vq_stream strm;
  std::memset(&strm, 0, sizeof strm);
  int r = VQX_vqCompressInit(&strm, level, 0, 0);
  if (r != VQ_OK) fail("compress init", r);
  auto* s = static_cast<EState*>(strm.state);
  strm.next_in = const_cast<char*>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());
  CompressStages st;
  // Room for the whole stream: a block's bit string is never longer than
  // the block's bytes plus its tables, well within twice the input.
  std::vector<UChar> packed(2 * in.size() + 1024);
  BitStreamWriter stream;
  stream.start(packed.data());
  bool last = false;
  while (!last) {
    auto t0 = Clock::now();
    vq_internal::copy_input_until_stop(s);
    last = strm.avail_in == 0;
    if (last) vq_internal::flush_rl(s);
    st.frontEnd += seconds(t0, Clock::now());
    compressBlockTimed(s, last, stream, st);
    if (!last) vq_internal::prepare_new_block(s);
  }
  VQX_vqCompressEnd(&strm);
  Bytes out(packed.begin(), packed.begin() + stream.n);
  if (out != reference) {
    std::fprintf(stderr, "vqbench: staged compression differs from the library's output\n");
    std::exit(1);
  }
  return st;
}

// ---- Staged decompression --------------------------------------------------

struct DecompressStages {
  double symbols = 0, vector = 0, walk = 0;
  double total() const { return symbols + vector + walk; }
};

// Rebuilds the fast-mode transform vector of the block just decoded, on a
// scratch copy, to time that step apart from symbol decoding (both happen
// inside one call of the decoder).  The decoder has left each block byte in
// the low 8 bits of tt and its counts in unzftab.
double timeVectorBuild(const DState* s, std::vector<UInt32>& scratch) {
  Int32 n = s->save_nblock;
  scratch.resize(static_cast<size_t>(n));
  for (Int32 p = 0; p < n; p++) scratch[p] = s->tt[p] & 0xff;
  auto t0 = Clock::now();
  Int32 cftab[257];
  cftab[0] = 0;
  for (int v = 1; v <= 256; v++) cftab[v] = cftab[v - 1] + s->unzftab[v - 1];
  for (Int32 p = 0; p < n; p++) {
    UInt32 uc = scratch[p] & 0xff;
    scratch[cftab[uc]] |= static_cast<UInt32>(p) << 8;
    cftab[uc]++;
  }
  return seconds(t0, Clock::now());
}

DecompressStages decompressStaged(const Bytes& packed, size_t expect) {
  vq_stream strm;
  std::memset(&strm, 0, sizeof strm);
  int r = VQX_vqDecompressInit(&strm, 0, 0);
  if (r != VQ_OK) fail("decompress init", r);
  auto* s = static_cast<DState*>(strm.state);
  // The split below is that of the literal stages: the fast paths walk the
  // whole block inside the block call and leave no block bytes in tt to
  // rebuild the vector from.  The throughput figures time the fast paths.
  s->literalDecode = True;
  Bytes out(expect + 1);
  std::vector<UInt32> scratch;
  strm.next_out = out.data();
  strm.avail_out = static_cast<unsigned>(out.size());
  char* in = const_cast<char*>(packed.data());
  unsigned left = static_cast<unsigned>(packed.size());
  DecompressStages st;
  for (;;) {
    // Decode one block (symbols and transform vector).
    strm.next_in = in;
    strm.avail_in = left;
    auto t0 = Clock::now();
    r = VQX_decompress(s);
    double dt = seconds(t0, Clock::now());
    in = strm.next_in;
    left = strm.avail_in;
    if (r == VQ_STREAM_END) {
      st.symbols += dt;
      break;
    }
    if (r != VQ_OK || s->state != VQ_X_OUTPUT) fail("staged decode", r);
    double build = timeVectorBuild(s, scratch);
    st.vector += build;
    st.symbols += std::max(0.0, dt - build);
    // Write the block out: with no input offered, the stream call runs the
    // output stage, checks the CRC and stops at the next block header.
    strm.avail_in = 0;
    t0 = Clock::now();
    r = VQX_vqDecompress(&strm);
    st.walk += seconds(t0, Clock::now());
    if (r != VQ_OK) fail("staged output", r);
  }
  VQX_vqDecompressEnd(&strm);
  return st;
}

// ---- Driver ----------------------------------------------------------------

struct Input {
  std::string name;
  Bytes data;
};

Bytes readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

template <class F>
Run median(int reps, F&& f) {
  std::vector<Run> runs;
  for (int i = 0; i < reps; i++) runs.push_back(f());
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.secs < b.secs; });
  return runs[runs.size() / 2];
}

// Each stage's median over reps staged runs, taken stage by stage, so one
// slow run (the machine is shared) moves no figure.
CompressStages medianStages(int reps, const Bytes& in, const Bytes& packed, int level = 9) {
  std::vector<CompressStages> runs;
  for (int i = 0; i < reps; i++) runs.push_back(compressStaged(in, level, packed));
  auto mid = [&](double CompressStages::*field) {
    std::vector<double> v;
    for (const CompressStages& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  CompressStages m;
  m.frontEnd = mid(&CompressStages::frontEnd);
  m.suffixSort = mid(&CompressStages::suffixSort);
  m.keySort = mid(&CompressStages::keySort);
  m.mainSort = mid(&CompressStages::mainSort);
  m.fallbackSort = mid(&CompressStages::fallbackSort);
  m.mtf = mid(&CompressStages::mtf);
  m.coding = mid(&CompressStages::coding);
  return m;
}

double mbps(size_t bytes, double secs) { return secs > 0 ? bytes / 1e6 / secs : 0; }
double mib(size_t bytes) { return bytes / 1048576.0; }
double pct(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0; }

void benchOne(const Input& in, int reps) {
  static constexpr int kLevels[] = {1, 5, 9};
  Bytes packed9;
  for (int level : kLevels) {
    Bytes packed;
    Run c = median(reps, [&] { return compressPublic(in.data, level, packed); });
    std::printf("  %-18s c%d %10zu -> %10zu  ratio %6.3f  %7.2f MB/s  peak %6.1f MiB\n",
                in.name.c_str(), level, in.data.size(), packed.size(),
                packed.empty() ? 0 : double(in.data.size()) / packed.size(),
                mbps(in.data.size(), c.secs), mib(c.peak));
    if (level == 9) packed9 = packed;
  }
  for (int small : {0, 1}) {
    Bytes out;
    Run d = median(reps, [&] { return decompressPublic(packed9, in.data.size(), small, out); });
    if (out != in.data) {
      std::fprintf(stderr, "vqbench: round trip of %s differs\n", in.name.c_str());
      std::exit(1);
    }
    std::printf("  %-18s d%s %7.2f MB/s  peak %6.1f MiB\n", in.name.c_str(),
                small ? " small" : " fast ", mbps(in.data.size(), d.secs), mib(d.peak));
  }
  CompressStages cs = medianStages(reps, in.data, packed9);
  double ct = cs.total();
  std::printf("  %-18s c9 stages: front end %5.1f%%  suffix sort %5.1f%%  key sort %5.1f%%"
              "  main sort %5.1f%%  fallback sort %5.1f%%  MTF %5.1f%%  tables+output %5.1f%%\n",
              in.name.c_str(), pct(cs.frontEnd, ct), pct(cs.suffixSort, ct), pct(cs.keySort, ct),
              pct(cs.mainSort, ct), pct(cs.fallbackSort, ct), pct(cs.mtf, ct), pct(cs.coding, ct));
  std::printf("  %-18s c9 stage ms: front end %8.2f  suffix sort %8.2f  key sort %8.2f"
              "  main sort %8.2f  fallback sort %8.2f  MTF %8.2f  tables+output %8.2f\n",
              in.name.c_str(), 1e3 * cs.frontEnd, 1e3 * cs.suffixSort, 1e3 * cs.keySort,
              1e3 * cs.mainSort, 1e3 * cs.fallbackSort, 1e3 * cs.mtf, 1e3 * cs.coding);
  DecompressStages ds = decompressStaged(packed9, in.data.size());
  double dt = ds.total();
  std::printf("  %-18s d  stages: symbols %5.1f%%  transform vector %5.1f%%  output walk %5.1f%%\n",
              in.name.c_str(), pct(ds.symbols, dt), pct(ds.vector, dt), pct(ds.walk, dt));
}

// The stages at levels 1 and 9 side by side, in ns per input byte: level 1
// codes nine times the blocks, so this is where costs per block show.
void stagesByLevel(const Input& in, int reps) {
  for (int level : {1, 9}) {
    Bytes packed;
    compressPublic(in.data, level, packed);
    const CompressStages cs = medianStages(reps, in.data, packed, level);
    const double per = 1e9 / static_cast<double>(in.data.size());
    std::printf("  %-18s c%d ns/byte: front end %5.2f  suffix sort %5.2f  key sort %5.2f"
                "  main sort %5.2f  fallback sort %5.2f  MTF %5.2f  tables+output %5.2f"
                "  total %6.2f\n",
                in.name.c_str(), level, per * cs.frontEnd, per * cs.suffixSort,
                per * cs.keySort, per * cs.mainSort, per * cs.fallbackSort, per * cs.mtf,
                per * cs.coding, per * cs.total());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 3;
  bool stages_only = false;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--stages") {
      stages_only = true;
    } else if (a == "--corpus" && i + 1 < argc) {
      for (auto& e : std::filesystem::directory_iterator(argv[++i]))
        if (e.is_regular_file() && e.path().extension() != ".tmp") paths.push_back(e.path());
    } else if (a == "-h" || a == "--help") {
      std::printf("usage: vqbench [--reps N] [--stages] [--corpus DIR | FILE...]\n");
      return 0;
    } else {
      paths.emplace_back(a);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "vqbench: no input (try --corpus DIR)\n");
    return 1;
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Input> inputs;
  Input whole{"(whole corpus)", {}};
  for (auto& p : paths) {
    inputs.push_back({p.filename().string(), readFile(p)});
    whole.data.insert(whole.data.end(), inputs.back().data.begin(), inputs.back().data.end());
  }
  if (inputs.size() > 1) inputs.push_back(std::move(whole));
  std::printf("vqbench: libvqpak %s, median of %d runs\n", VQX_vqlibVersion(), reps);
  for (const Input& in : inputs) stages_only ? stagesByLevel(in, reps) : benchOne(in, reps);
  return 0;
}
