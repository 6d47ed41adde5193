// frontbench.cpp -- times the encoder's input run-length stage alone, on
// each path this processor can run, side by side in one process.
//
// At many threads the calling thread runs this stage for every block while
// the workers wait on it, so its speed matters far beyond its share of one
// thread's time; whole-process timings bury it under the sort.  Here each
// corpus file is cut into level-9 blocks by each path in turn, alternating,
// with nothing else in the loop; the median of the repetitions is printed
// per path with the ratio, and every path's blocks are checked to be the
// same bytes and CRCs as the portable path's.
//
// Usage: frontbench [--reps N] FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/internal.h"
#include "encode/run_length.h"

namespace {

using Clock = std::chrono::steady_clock;
using vq_internal::RunPath;

struct Cut {
  double seconds = 0;
  unsigned long long digest = 0;  // of every block's bytes and CRC, in order
};

// Cuts `in` into blocks on one path, as the stream does (the whole input
// offered at once); false where the processor lacks the path.
bool cut_blocks(RunPath path, const std::vector<char> &in, Cut *out) {
  vq_stream strm;
  std::memset(&strm, 0, sizeof strm);
  if (VQX_vqCompressInit(&strm, 9, 0, 0) != VQ_OK) std::exit(1);
  auto *s = static_cast<EState *>(strm.state);
  strm.next_in = const_cast<char *>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());
  unsigned long long h = 1469598103934665603ull;
  auto fold = [&h](const UChar *p, Int32 n) {
    for (Int32 i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  };
  double t = 0;
  bool last = false;
  while (!last) {
    const auto t0 = Clock::now();
    Bool took = False;
    if (!vq_internal::copy_input_until_stop_on(path, s, &took)) {
      VQX_vqCompressEnd(&strm);
      return false;
    }
    last = strm.avail_in == 0;
    if (last) vq_internal::flush_rl(s);
    t += std::chrono::duration<double>(Clock::now() - t0).count();
    fold(s->block, s->nblock);
    const UInt32 crc = s->blockCRC;
    fold(reinterpret_cast<const UChar *>(&crc), 4);
    vq_internal::prepare_new_block(s);
  }
  VQX_vqCompressEnd(&strm);
  out->seconds = t;
  out->digest = h;
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
  int reps = 9;
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: frontbench [--reps N] FILE...\n");
    return 2;
  }
  std::printf("%-20s %12s %12s %8s\n", "file", "portable ms", "windows ms", "ratio");
  double sum_p = 0, sum_w = 0;
  bool all_windows = true;
  for (const std::string &name : files) {
    std::ifstream f(name, std::ios::binary);
    const std::vector<char> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<double> tp, tw;
    Cut want, got;
    bool windows = true;
    for (int r = 0; r < reps; r++) {
      cut_blocks(RunPath::kPortable, in, &want);
      tp.push_back(want.seconds);
      if (windows && (windows = cut_blocks(RunPath::kWindows, in, &got))) {
        if (got.digest != want.digest) {
          std::fprintf(stderr, "frontbench: %s: the paths' blocks differ\n", name.c_str());
          return 1;
        }
        tw.push_back(got.seconds);
      }
    }
    const std::string base = name.substr(name.find_last_of('/') + 1);
    sum_p += median(tp);
    all_windows = all_windows && windows;
    if (!windows) {
      std::printf("%-20s %12.2f %12s\n", base.c_str(), 1e3 * median(tp), "-");
      continue;
    }
    sum_w += median(tw);
    std::printf("%-20s %12.2f %12.2f %8.2f\n", base.c_str(), 1e3 * median(tp), 1e3 * median(tw),
                median(tp) / median(tw));
  }
  if (files.size() > 1 && all_windows)
    std::printf("%-20s %12.2f %12.2f %8.2f\n", "(all files)", 1e3 * sum_p, 1e3 * sum_w, sum_p / sum_w);
  return 0;
}
