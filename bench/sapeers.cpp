// sapeers.cpp -- our block sort against a general suffix-array library's
// `divsufsort`, block by block, in one process.
//
// What is compared.  For every block the compressor gathers from an input
// at the chosen level (the run-length stage's output, exactly what the
// sorter is handed), two timings:
//   ours: sort_block() on the block in a stream's own work arrays, as the
//         library runs it: the choice of sorter, the least rotation, the
//         rotation order and the row of rotation 0 (not the last column,
//         which the compressor asks for but this does not);
//   peer: divsufsort() on the same n bytes: the suffix array of the block
//         as a string (an end marker below every byte), nothing else.
// Where the block has no equal rotations (every block but a whole
// repetition u^k), the rotation order is the suffix order of the block's
// least rotation shifted back by it, so the two do the same work but for
// that rotation and the shift, which cost one pass each.  A whole
// repetition has equal rotations; there our order is the literal sorts'
// tie order, which no suffix sort gives, and the comparison is only of
// two different sorts of the same bytes (such blocks are flagged "power").
//
// The two sorts alternate block by block (which goes first alternates too),
// and each file's figure is the median over the runs of its summed block
// times, per block byte.  With --check every block's order is also checked
// against the peer's: the suffix array of the least rotation, shifted back.
//
// Usage: sapeers [--reps N] [--level L] [--cpu-clock] [--blocks] [--check]
//                [--worst] [--corpus DIR] [FILE...]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <divsufsort.h>
#include <time.h>

#include "common/internal.h"
#include "sort/block_sorter.h"
#include "sort_inputs.h"

namespace {

using sort_inputs::Bytes;
using sort_inputs::Input;

clockid_t g_clock = CLOCK_MONOTONIC; // or the thread's CPU time, --cpu-clock

double now() {
  timespec t{};
  clock_gettime(g_clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "sapeers: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- Block properties (for --check and the "power" flag) --------------------

// Smallest period of w by the failure function; w is a whole repetition
// exactly when that period is shorter than w and divides its length.
bool is_whole_repetition(const Bytes &w) {
  const size_t n = w.size();
  std::vector<size_t> fail_at(n + 1, 0);
  size_t k = 0;
  for (size_t i = 1; i < n; i++) {
    while (k > 0 && w[i] != w[k]) k = fail_at[k];
    if (w[i] == w[k]) k++;
    fail_at[i + 1] = k;
  }
  const size_t period = n - fail_at[n];
  return period < n && n % period == 0;
}

// Start of the least rotation (unsigned bytes), by the two-candidate scan:
// i and j are candidates, k the length they agree on; the loser of a
// mismatch cannot start the least rotation, nor can the k positions after it.
size_t least_rotation(const Bytes &w) {
  const size_t n = w.size();
  auto at = [&](size_t x) { return static_cast<unsigned char>(w[x % n]); };
  size_t i = 0, j = 1, k = 0;
  while (i < n && j < n && k < n) {
    const unsigned a = at(i + k), b = at(j + k);
    if (a == b) {
      k++;
      continue;
    }
    if (a > b) {
      i += k + 1;
    } else {
      j += k + 1;
    }
    if (i == j) j++;
    k = 0;
  }
  return std::min(i, j);
}

// Our order against the peer's suffix array of the least rotation, shifted
// back.  Whole repetitions are skipped (their tie order is ours alone).
void check_block(const Bytes &b, const UInt32 *order, Int32 orig_ptr, size_t index,
                 const std::string &name) {
  const size_t n = b.size();
  const size_t least = least_rotation(b);
  Bytes v(n);
  for (size_t x = 0; x < n; x++) v[x] = b[(x + least) % n];
  std::vector<saidx_t> sa(n);
  if (divsufsort(reinterpret_cast<const sauchar_t *>(v.data()), sa.data(),
                 static_cast<saidx_t>(n)) != 0)
    fail("divsufsort failed");
  for (size_t x = 0; x < n; x++) {
    const size_t want = (static_cast<size_t>(sa[x]) + least) % n;
    if (order[x] != want)
      fail(name + " block " + std::to_string(index) + ": order differs at row " +
           std::to_string(x));
    if (want == 0 && static_cast<size_t>(orig_ptr) != x)
      fail(name + " block " + std::to_string(index) + ": row of rotation 0 differs");
  }
}

// ---- Timing -----------------------------------------------------------------------

struct Block {
  Bytes bytes;
  bool power = false; // a whole repetition
  std::vector<double> ours, peer; // one time per run
  SortKind kind = SortKind::kSuffix; // the last sort that ran on it
};

// The work arrays of one stream at `level`, reused for every block.
class OurSorter {
public:
  explicit OurSorter(int level) {
    if (VQX_vqCompressInit(&strm_, level, 0, 0) != VQ_OK) fail("compress init");
    ws_ = static_cast<EState *>(strm_.state)->ws;
  }
  ~OurSorter() { VQX_vqCompressEnd(&strm_); }
  OurSorter(const OurSorter &) = delete;
  OurSorter &operator=(const OurSorter &) = delete;

  // Times one sort of b; *kind is the last sort that ran.
  double time(const Bytes &b, SortKind *kind, Int32 *orig_ptr) {
    std::memcpy(ws_.block(), b.data(), b.size());
    const double t0 = now();
    *orig_ptr = sort_block(ws_, static_cast<Int32>(b.size()), 30, 0, note_kind, kind);
    return now() - t0;
  }
  const UInt32 *order() const { return ws_.order(); }

private:
  static void note_kind(void *ctx, SortKind kind) { *static_cast<SortKind *>(ctx) = kind; }
  vq_stream strm_{};
  BlockWorkspace ws_{};
};

double time_peer(const Bytes &b, std::vector<saidx_t> &sa) {
  const double t0 = now();
  if (divsufsort(reinterpret_cast<const sauchar_t *>(b.data()), sa.data(),
                 static_cast<saidx_t>(b.size())) != 0)
    fail("divsufsort failed");
  return now() - t0;
}

struct Options {
  int reps = 5;
  int level = 9;
  bool blocks = false, check = false;
};

const char *kind_name(SortKind k) {
  switch (k) {
  case SortKind::kMain: return "main";
  case SortKind::kFallback: return "fallback";
  case SortKind::kSuffix: return "suffix";
  case SortKind::kKeys: return "keys";
  }
  return "?";
}

void run_input(const Input &in, const Options &opt, OurSorter &ours, size_t *all_bytes,
               double *all_ours, double *all_peer) {
  std::vector<Block> blocks;
  for (Bytes &b : sort_inputs::gather_blocks(in.data, opt.level))
    if (!b.empty()) {
      blocks.emplace_back();
      blocks.back().bytes = std::move(b);
    }
  size_t bytes = 0, longest = 0;
  for (Block &b : blocks) {
    b.power = is_whole_repetition(b.bytes);
    bytes += b.bytes.size();
    longest = std::max(longest, b.bytes.size());
  }
  std::vector<saidx_t> sa(longest);
  std::vector<double> sum_ours, sum_peer;
  for (int r = 0; r < opt.reps; r++) {
    double so = 0, sp = 0;
    for (size_t k = 0; k < blocks.size(); k++) {
      Block &b = blocks[k];
      Int32 orig_ptr = -1;
      const bool ours_first = (r + k) % 2 == 0;
      if (!ours_first) b.peer.push_back(time_peer(b.bytes, sa));
      b.ours.push_back(ours.time(b.bytes, &b.kind, &orig_ptr));
      if (ours_first) b.peer.push_back(time_peer(b.bytes, sa));
      if (opt.check && r == 0 && !b.power) check_block(b.bytes, ours.order(), orig_ptr, k, in.name);
      so += b.ours.back();
      sp += b.peer.back();
    }
    sum_ours.push_back(so);
    sum_peer.push_back(sp);
  }
  const double mo = median(sum_ours), mp = median(sum_peer);
  const double per = 1e9 / static_cast<double>(bytes);
  std::printf("%-22s %6zu %10zu %9.2f %9.2f %7.2f\n", in.name.c_str(), blocks.size(), bytes,
              mo * per, mp * per, mo / mp);
  if (opt.blocks)
    for (size_t k = 0; k < blocks.size(); k++) {
      const Block &b = blocks[k];
      const double bo = median(b.ours), bp = median(b.peer);
      const double bper = 1e9 / static_cast<double>(b.bytes.size());
      std::printf("  block %-14zu %6s %10zu %9.2f %9.2f %7.2f  %s%s\n", k, "", b.bytes.size(),
                  bo * bper, bp * bper, bo / bp, kind_name(b.kind), b.power ? " power" : "");
    }
  std::fflush(stdout);
  *all_bytes += bytes;
  *all_ours += mo;
  *all_peer += mp;
}

Bytes read_file(const std::filesystem::path &p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) fail("cannot read " + p.string());
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char **argv) {
  Options opt;
  bool worst = false;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      opt.reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--level" && i + 1 < argc) {
      opt.level = std::clamp(std::atoi(argv[++i]), 1, 9);
    } else if (a == "--cpu-clock") {
      g_clock = CLOCK_THREAD_CPUTIME_ID;
    } else if (a == "--blocks") {
      opt.blocks = true;
    } else if (a == "--check") {
      opt.check = true;
    } else if (a == "--worst") {
      worst = true;
    } else if (a == "--corpus" && i + 1 < argc) {
      for (auto &e : std::filesystem::directory_iterator(argv[++i]))
        if (e.is_regular_file()) paths.push_back(e.path());
    } else if (a == "-h" || a == "--help") {
      std::printf("usage: sapeers [--reps N] [--level L] [--cpu-clock] [--blocks] [--check]"
                  " [--worst] [--corpus DIR] [FILE...]\n");
      return 0;
    } else {
      paths.emplace_back(a);
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Input> inputs;
  for (auto &p : paths) inputs.push_back({p.filename().string(), read_file(p)});
  if (worst)
    for (Input &w : sort_inputs::worst_cases()) inputs.push_back(std::move(w));
  if (inputs.empty()) fail("no input (try --corpus DIR)");

  std::printf("sapeers: level %d, median of %d runs, %s; ns per block byte\n", opt.level,
              opt.reps, g_clock == CLOCK_MONOTONIC ? "wall clock" : "thread CPU time");
  std::printf("%-22s %6s %10s %9s %9s %7s\n", "input", "blocks", "bytes", "ours", "peer",
              "ratio");
  OurSorter ours(opt.level);
  size_t all_bytes = 0;
  double all_ours = 0, all_peer = 0;
  for (const Input &in : inputs) run_input(in, opt, ours, &all_bytes, &all_ours, &all_peer);
  if (inputs.size() > 1 && all_bytes > 0) {
    const double per = 1e9 / static_cast<double>(all_bytes);
    std::printf("%-22s %6s %10zu %9.2f %9.2f %7.2f\n", "(sum of medians)", "", all_bytes,
                all_ours * per, all_peer * per, all_ours / all_peer);
  }
  return 0;
}
