// cutbench.cpp -- times the block layer's cutter, the one pass a cluster
// runs on one machine before the blocks are coded elsewhere, and checks
// that coding the blocks one run each and joining them gives the one-shot
// call's bytes.
//
// The cutter is the encoder's input stage alone, so it should run far
// above the coder's speed; this prints its median MB/s over the
// repetitions per file, fed in 1 MiB pieces as a streaming caller would.
//
// Usage: cutbench [--reps N] [--level L] FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vqlib.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<vq_cut> cut_all(const std::string &in, int level) {
  vq_cutter *c = nullptr;
  if (VQX_vqCutterNew(&c, level, 1, nullptr) != VQ_OK) std::exit(2);
  std::vector<vq_cut> cuts(1, vq_cut{});
  constexpr size_t kPiece = 1 << 20;
  for (size_t at = 0; at < in.size();) {
    const unsigned n = static_cast<unsigned>(std::min(kPiece, in.size() - at));
    unsigned taken = 0;
    int found = 0;
    vq_cut cut;
    VQX_vqCutterScan(c, in.data() + at, n, &taken, &cut, &found);
    at += taken;
    if (found) cuts.push_back(cut);
  }
  vq_cut end;
  VQX_vqCutterEnd(c, &end);
  cuts.push_back(end);
  VQX_vqCutterFree(c);
  return cuts;
}

bool same_as_one_shot(const std::string &in, const std::vector<vq_cut> &cuts, int level) {
  std::string z(VQX_vqCompressBound(in.size()) + 64, '\0');
  auto *out = reinterpret_cast<unsigned char *>(z.data());
  unsigned long long at = 0, n = z.size();
  vq_join j;
  VQX_vqJoinInit(&j, level, out, &n);
  at += n;
  for (size_t i = 0; i + 1 < cuts.size(); i++) {
    const unsigned long long begin = cuts[i].offset - static_cast<unsigned>(cuts[i].run_length);
    const unsigned long long len = cuts[i + 1].offset - begin;
    std::vector<unsigned char> bits(VQX_vqCompressBound(len));
    vq_run run;
    if (VQX_vqCodeRun(in.data() + begin, len, &cuts[i], &cuts[i + 1], level, 0, nullptr,
                      bits.data(), bits.size(), &run) != VQ_OK)
      return false;
    n = z.size() - at;
    VQX_vqJoinRun(&j, bits.data(), &run, out + at, &n);
    at += n;
  }
  n = z.size() - at;
  VQX_vqJoinEnd(&j, out + at, &n);
  z.resize(at + n);
  std::string want(VQX_vqCompressBound(in.size()), '\0');
  unsigned wn = static_cast<unsigned>(want.size());
  VQX_vqBuffToBuffCompress(want.data(), &wn, in.data(), static_cast<unsigned>(in.size()), level,
                           0, 0);
  want.resize(wn);
  return z == want;
}

} // namespace

int main(int argc, char **argv) {
  int reps = 7, level = 9;
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--reps") && i + 1 < argc)
      reps = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--level") && i + 1 < argc)
      level = std::atoi(argv[++i]);
    else
      files.push_back(argv[i]);
  }
  std::printf("%-22s %10s %8s %10s %s\n", "file", "MB", "blocks", "cut MB/s", "same bytes");
  for (const std::string &f : files) {
    std::ifstream is(f, std::ios::binary);
    const std::string in((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
    std::vector<double> rates;
    std::vector<vq_cut> cuts;
    for (int r = 0; r < reps; r++) {
      const auto t0 = Clock::now();
      cuts = cut_all(in, level);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      rates.push_back(static_cast<double>(in.size()) / 1e6 / s);
    }
    std::sort(rates.begin(), rates.end());
    const char *base = std::strrchr(f.c_str(), '/');
    std::printf("%-22s %10.1f %8zu %10.0f %s\n", base ? base + 1 : f.c_str(),
                static_cast<double>(in.size()) / 1e6, cuts.size() - 1, rates[rates.size() / 2],
                same_as_one_shot(in, cuts, level) ? "yes" : "NO");
  }
  return 0;
}
