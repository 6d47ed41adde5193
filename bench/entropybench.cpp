// entropybench.cpp -- times the encoder's last stage alone: table selection,
// code lengths and bit output (send_mtf_values), on the real symbol
// streams of a corpus.
//
// Whole-process timings hide this stage under the sort, whose time varies
// far more than this stage's whole cost on a shared machine.  So the
// blocks' symbol streams are made once (the library's own stages up to and
// including move-to-front coding) and the last stage then runs over all of
// them again and again, with nothing else in the loop.  The median of the
// repetitions is printed together with a checksum of every block's bit
// string, so two builds can be compared for speed and for identical bytes
// in one run each.
//
// Usage: entropybench [--reps N] [--level L] FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/internal.h"
#include "encode/block_coder.h"
#include "sort/block_sorter.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the last stage reads from a block's coder state.
struct SymbolBlock {
  std::vector<UInt16> mtfv;
  Int32 nMTF = 0;
  Int32 nInUse = 0;
  Int32 nblock = 0;
  Int32 mtfFreq[VQ_MAX_ALPHA_SIZE] = {};
  Bool inUse[256] = {};
};

[[noreturn]] void fail(const char* what, int code) {
  std::fprintf(stderr, "entropybench: %s failed with %d\n", what, code);
  std::exit(1);
}

std::vector<char> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("open", 0);
  return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs the library's stages up to move-to-front coding on every block of
// `in` and keeps what the last stage needs.
void gather_blocks(const std::vector<char>& in, int level, std::vector<SymbolBlock>& out) {
  vq_stream strm;
  std::memset(&strm, 0, sizeof strm);
  int r = VQX_vqCompressInit(&strm, level, 0, 0);
  if (r != VQ_OK) fail("compress init", r);
  auto* s = static_cast<EState*>(strm.state);
  strm.next_in = const_cast<char*>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());
  bool last = false;
  while (!last) {
    vq_internal::copy_input_until_stop(s);
    last = strm.avail_in == 0;
    if (last) vq_internal::flush_rl(s);
    if (s->nblock > 0) {
      mark_block_in_use(s);
      s->origPtr = sort_block(s->ws, s->nblock, s->workFactor, 0);
      vq_internal::generate_mtf_values(s);
      SymbolBlock b;
      b.mtfv.assign(s->mtfv, s->mtfv + s->nMTF);
      b.nMTF = s->nMTF;
      b.nInUse = s->nInUse;
      b.nblock = s->nblock;
      std::memcpy(b.mtfFreq, s->mtfFreq, sizeof b.mtfFreq);
      std::memcpy(b.inUse, s->inUse, sizeof b.inUse);
      out.push_back(std::move(b));
    }
    if (!last) vq_internal::prepare_new_block(s);
  }
  VQX_vqCompressEnd(&strm);
}

// FNV-1a over a block's bit string and its exact bit count.
UInt64 mix(UInt64 h, const UChar* p, Int32 n, long long bits) {
  for (Int32 i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ULL;
  return (h ^ static_cast<UInt64>(bits)) * 0x100000001b3ULL;
}

// One pass of the last stage over every block; returns the checksum, or 0
// when not asked for (hashing the output costs a sizeable share of the
// stage's own time, so the timed passes skip it).
UInt64 code_all(EState* s, std::vector<SymbolBlock>& blocks, std::vector<UChar>& outbuf,
                bool checksum) {
  UInt64 h = 0xcbf29ce484222325ULL;
  for (SymbolBlock& b : blocks) {
    s->mtfv = b.mtfv.data();
    s->nMTF = b.nMTF;
    s->nInUse = b.nInUse;
    s->nblock = b.nblock;
    std::memcpy(s->mtfFreq, b.mtfFreq, sizeof b.mtfFreq);
    std::memcpy(s->inUse, b.inUse, sizeof b.inUse);
    s->bw.start(outbuf.data());
    vq_internal::send_mtf_values(s);
    const long long bits = s->bw.bit_count();
    s->bw.finish();
    if (checksum) h = mix(h, outbuf.data(), s->bw.n, bits);
  }
  return checksum ? h : 0;
}

// This thread's user-mode cycle counter, or -1 where none can be had.
int open_cycle_counter() {
  perf_event_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_HARDWARE;
  attr.config = PERF_COUNT_HW_CPU_CYCLES;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

long long read_cycles(int fd) {
  long long v = 0;
  if (fd < 0 || read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return 0;
  return v;
}

} // namespace

int main(int argc, char** argv) {
  int reps = 11;
  int level = 9;
  std::vector<const char*> files;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--level" && i + 1 < argc) {
      level = std::atoi(argv[++i]);
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: entropybench [--reps N] [--level L] FILE...\n");
    return 1;
  }
  std::vector<SymbolBlock> blocks;
  long long symbols = 0;
  for (const char* f : files) gather_blocks(read_file(f), level, blocks);
  for (const SymbolBlock& b : blocks) symbols += b.nMTF;

  // A bare, zeroed coder state: the last stage reads and writes only the
  // fields set in code_all and its own tables.
  auto s = std::make_unique<EState>();
  std::vector<UChar> outbuf(2 * 900000 + 65536);

  const UInt64 sum = code_all(s.get(), blocks, outbuf, true); // warm-up, and the checksum
  const int counter = open_cycle_counter();
  std::vector<double> ms;
  std::vector<long long> cycles;
  for (int r = 0; r < reps; r++) {
    const long long c0 = read_cycles(counter);
    const auto t0 = Clock::now();
    code_all(s.get(), blocks, outbuf, false);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    cycles.push_back(read_cycles(counter) - c0);
  }
  if (counter >= 0) close(counter);
  std::sort(cycles.begin(), cycles.end());
  if (code_all(s.get(), blocks, outbuf, true) != sum) fail("repeatable output", 0);
  std::sort(ms.begin(), ms.end());
  std::printf("blocks %zu  symbols %lld  checksum %016llx  median %.3f ms  (min %.3f, max %.3f)"
              "  median %.2f Mcycles (min %.2f)\n",
              blocks.size(), symbols, static_cast<unsigned long long>(sum), ms[ms.size() / 2],
              ms.front(), ms.back(), cycles[cycles.size() / 2] / 1e6, cycles.front() / 1e6);
  return 0;
}
