// decodepaths.cpp -- the fast decoding paths against the literal ones, in
// one process, one core.
//
// Every file of a corpus directory (and the whole corpus as one input) is
// compressed once at level 9; each stream is then decoded repeatedly with
// the stream's literal switch on and off, in fast and in low-memory mode,
// alternating so both see the same machine.  The table gives the median
// time of each and the speed ratio (literal / fast path).  The literal
// paths are the previous release's decoder, so this measures the change
// without process start-up or file I/O.  Every output is checked.  The last
// columns time the fast low-memory stream checked, as a stream that asked
// for threads decodes it (each block walked once for its CRC before it is
// written), against the literal one.
//
// Usage: decodepaths [--reps N] [--corpus DIR]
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

namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const std::filesystem::path &p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string compress9(const std::string &data) {
  std::string out(data.size() + data.size() / 50 + 1000, '\0');
  unsigned len = (unsigned)out.size();
  if (VQX_vqBuffToBuffCompress(out.data(), &len, const_cast<char *>(data.data()),
                               (unsigned)data.size(), 9, 0, 0) != VQ_OK) {
    std::fprintf(stderr, "compression failed\n");
    std::exit(1);
  }
  out.resize(len);
  return out;
}

// One decode into a buffer of the original's size; returns seconds.
double decode_once(const std::string &packed, const std::string &original, int small,
                   bool literal, std::string &out, bool checked = false) {
  const auto t0 = Clock::now();
  vq_stream strm{};
  if (VQX_vqDecompressInit(&strm, 0, small) != VQ_OK) std::exit(1);
  static_cast<DState *>(strm.state)->literalDecode = literal ? True : False;
  static_cast<DState *>(strm.state)->checkFirst = checked ? True : False;
  strm.next_in = const_cast<char *>(packed.data());
  strm.avail_in = (unsigned)packed.size();
  strm.next_out = out.data();
  strm.avail_out = (unsigned)out.size();
  const int r = VQX_vqDecompress(&strm);
  VQX_vqDecompressEnd(&strm);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (r != VQ_STREAM_END || std::memcmp(out.data(), original.data(), original.size()) != 0) {
    std::fprintf(stderr, "wrong output\n");
    std::exit(1);
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int reps = 5;
  std::string corpus = "/work/corpus";
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) reps = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--corpus") && i + 1 < argc) corpus = argv[++i];
    else {
      std::fprintf(stderr, "usage: decodepaths [--reps N] [--corpus DIR]\n");
      return 2;
    }
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto &e : std::filesystem::directory_iterator(corpus))
    if (e.is_regular_file()) files.emplace_back(e.path().filename().string(), read_file(e.path()));
  std::sort(files.begin(), files.end());
  std::string whole;
  for (const auto &f : files) whole += f.second;
  files.emplace_back("whole corpus", whole);

  std::printf("# level 9, medians of %d runs; ratio = literal time / fast-path time\n", reps);
  std::printf("%-16s %7s | %9s %9s %6s | %9s %9s %6s | %9s %6s\n", "file", "MB", "lit s", "fast s",
              "ratio", "small lit", "small", "ratio", "small chk", "ratio");
  for (const auto &[name, data] : files) {
    const std::string packed = compress9(data);
    std::string out(data.size() + 1, '\0');
    std::printf("%-16s %7.2f |", name.c_str(), data.size() / 1e6);
    for (int small = 0; small <= 1; small++) {
      std::vector<double> lit, fast, checked;
      for (int r = 0; r < reps; r++) {
        lit.push_back(decode_once(packed, data, small, true, out));
        fast.push_back(decode_once(packed, data, small, false, out));
        if (small) checked.push_back(decode_once(packed, data, small, false, out, true));
      }
      const double l = median(lit), f = median(fast);
      std::printf(" %9.4f %9.4f %6.2f |", l, f, l / f);
      if (small) std::printf(" %9.4f %6.2f", median(checked), l / median(checked));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
