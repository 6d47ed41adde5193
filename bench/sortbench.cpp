// sortbench.cpp -- the block sorters side by side in one process.
//
// For every input (the files of a corpus directory, the whole corpus as one
// input, and the sorters' worst cases made here) it compresses at the chosen
// levels twice per repetition: once as the library does by default (the
// suffix sorter wherever a block allows it) and once with the literal sorts
// forced, alternating so that both see the same machine state.  It checks
// that both give the same bytes and reports the medians and their ratio.
// With --sort-only it times the block sort alone instead, on the blocks the
// run-length stage gathers, so the ratio is the sorters' own.
//
// Worst cases (8 MiB each): one byte repeated, "ab" repeated, a 1000-byte and
// a 100000-byte random block repeated, and random data; each is reported
// per byte against text.txt of the corpus.
//
// With --fast-only the literal sorts are skipped (their columns read 0 and
// nothing is cross-checked), so that a profile or a cycle count of the run
// is the fast path's alone.
//
// With --cpu-clock the times are the thread's CPU time instead of wall time,
// so that on a shared, oversubscribed machine the time the process waits
// for its core is not counted (cache sharing with the other jobs still is).
//
// Usage: sortbench [--reps N] [--levels 1,9] [--sort-only] [--no-worst]
//                  [--cpu-clock] [--fast-only] [--corpus DIR] [FILE...]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <time.h>

#include "common/internal.h"
#include "sort/block_sorter.h"
#include "sort_inputs.h"

namespace {

using sort_inputs::Bytes;
using sort_inputs::gather_blocks;
using sort_inputs::Input;
using sort_inputs::worst_cases;

// Wall time, or the thread's CPU time with --cpu-clock (set once in main,
// before any timing).
struct Clock {
  using time_point = double;
  static inline clockid_t id = CLOCK_MONOTONIC;
  static time_point now() {
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  }
};

double seconds_since(Clock::time_point t0) { return Clock::now() - t0; }

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "sortbench: %s\n", what);
  std::exit(1);
}

// ---- One timed run ------------------------------------------------------------

// Whole compression through the stream interface.
double time_compress(const Bytes &in, int level, bool literal, Bytes &out) {
  vq_stream s{};
  out.assign(in.size() + in.size() / 50 + 4096, 0);
  auto t0 = Clock::now();
  if (VQX_vqCompressInit(&s, level, 0, 0) != VQ_OK) fail("compress init");
  static_cast<EState *>(s.state)->ws.literal_sorts_only = literal;
  s.next_in = const_cast<char *>(in.data());
  s.avail_in = static_cast<unsigned>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<unsigned>(out.size());
  if (VQX_vqCompress(&s, VQ_FINISH) != VQ_STREAM_END) fail("compress");
  out.resize(out.size() - s.avail_out);
  VQX_vqCompressEnd(&s);
  return seconds_since(t0);
}

// The sort of every block, in a stream's own work arrays.
double time_sorts(const std::vector<Bytes> &blocks, int level, bool literal,
                  std::vector<Int32> &orig) {
  vq_stream strm{};
  if (VQX_vqCompressInit(&strm, level, 0, 0) != VQ_OK) fail("compress init");
  BlockWorkspace ws = static_cast<EState *>(strm.state)->ws;
  ws.literal_sorts_only = literal;
  orig.clear();
  double total = 0;
  for (const Bytes &b : blocks) {
    if (b.empty()) continue;
    std::memcpy(ws.block(), b.data(), b.size());
    auto t0 = Clock::now();
    orig.push_back(sort_block(ws, static_cast<Int32>(b.size()), 30, 0));
    total += seconds_since(t0);
  }
  VQX_vqCompressEnd(&strm);
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- Inputs ---------------------------------------------------------------------

Bytes read_file(const std::filesystem::path &p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// ---- Driver ---------------------------------------------------------------------

struct Result {
  double fast = 0, literal = 0;
};

bool g_fast_only = false; // --fast-only, set once in main

Result measure(const Input &in, int level, int reps, bool sort_only) {
  std::vector<double> fast, literal;
  if (g_fast_only) {
    const std::vector<Bytes> blocks = gather_blocks(in.data, level);
    std::vector<Int32> of;
    Bytes out;
    for (int r = 0; r < reps; r++)
      fast.push_back(sort_only ? time_sorts(blocks, level, false, of)
                               : time_compress(in.data, level, false, out));
    return {median(fast), 0};
  }
  if (sort_only) {
    const std::vector<Bytes> blocks = gather_blocks(in.data, level);
    std::vector<Int32> of, ol;
    for (int r = 0; r < reps; r++) {
      fast.push_back(time_sorts(blocks, level, false, of));
      literal.push_back(time_sorts(blocks, level, true, ol));
      if (of != ol) fail(("origPtr differs on " + in.name).c_str());
    }
  } else {
    Bytes of, ol;
    for (int r = 0; r < reps; r++) {
      fast.push_back(time_compress(in.data, level, false, of));
      literal.push_back(time_compress(in.data, level, true, ol));
      if (of != ol) fail(("compressed bytes differ on " + in.name).c_str());
    }
  }
  return {median(fast), median(literal)};
}

double mbps(size_t bytes, double secs) { return secs > 0 ? bytes / 1e6 / secs : 0; }
double ns_per_byte(size_t bytes, double secs) { return bytes ? secs * 1e9 / bytes : 0; }

} // namespace

int main(int argc, char **argv) {
  int reps = 3;
  bool sort_only = false, worst = true;
  std::vector<int> levels = {1, 9};
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--levels" && i + 1 < argc) {
      levels.clear();
      for (char *p = argv[++i]; *p;) {
        levels.push_back(static_cast<int>(std::strtol(p, &p, 10)));
        if (*p == ',') p++;
      }
    } else if (a == "--sort-only") {
      sort_only = true;
    } else if (a == "--no-worst") {
      worst = false;
    } else if (a == "--fast-only") {
      g_fast_only = true;
    } else if (a == "--cpu-clock") {
      Clock::id = CLOCK_THREAD_CPUTIME_ID;
    } else if (a == "--corpus" && i + 1 < argc) {
      for (auto &e : std::filesystem::directory_iterator(argv[++i]))
        if (e.is_regular_file()) paths.push_back(e.path());
    } else if (a == "-h" || a == "--help") {
      std::printf("usage: sortbench [--reps N] [--levels 1,9] [--sort-only] [--no-worst]"
                  " [--cpu-clock] [--fast-only] [--corpus DIR] [FILE...]\n");
      return 0;
    } else {
      paths.emplace_back(a);
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Input> inputs;
  Input whole{"(whole corpus)", {}};
  const Bytes *text = nullptr;
  for (auto &p : paths) {
    inputs.push_back({p.filename().string(), read_file(p)});
    whole.data.insert(whole.data.end(), inputs.back().data.begin(), inputs.back().data.end());
  }
  if (inputs.size() > 1) inputs.push_back(std::move(whole));
  for (const Input &in : inputs)
    if (in.name == "text.txt") text = &in.data;
  const size_t n_corpus = inputs.size();
  if (worst)
    for (Input &w : worst_cases()) inputs.push_back(std::move(w));
  if (inputs.empty()) fail("no input (try --corpus DIR)");

  std::printf("sortbench: %s, median of %d runs, %s\n", VQX_vqlibVersion(), reps,
              sort_only ? "block sort only" : "whole compression");
  std::printf("%-22s %5s %10s %10s %10s %8s %8s\n", "input", "level", "MB/s fast",
              "MB/s lit", "speedup", "ns/B", "x text");
  for (int level : levels) {
    double text_ns = 0;
    if (text != nullptr) {
      Result t = measure({"text.txt", *text}, level, reps, sort_only);
      text_ns = ns_per_byte(text->size(), t.fast);
    }
    for (size_t k = 0; k < inputs.size(); k++) {
      const Input &in = inputs[k];
      Result r = measure(in, level, reps, sort_only);
      const double ns = ns_per_byte(in.data.size(), r.fast);
      std::printf("%-22s %5d %10.2f %10.2f %9.2fx %8.2f", in.name.c_str(), level,
                  mbps(in.data.size(), r.fast), mbps(in.data.size(), r.literal),
                  r.fast > 0 ? r.literal / r.fast : 0, ns);
      if (k >= n_corpus && text_ns > 0) std::printf(" %7.2fx", ns / text_ns);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
