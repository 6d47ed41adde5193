// pardec_bench -- decompression speed of one stream at several thread
// counts, through the stream interface with a 1 MB output buffer (the way
// a program drains a decoder).  Prints, per thread count, the median of
// the repeated runs in MB/s of output and the speed-up over the first
// count given.
//
//   pardec_bench [--check RAW] [--oneshot] FILE.vq REPEATS THREADS...
//     THREADS: 0 = all cores; -1 = the decoder without threads.
//     --check RAW: every run's output must equal the file RAW.
//     --oneshot: through VQX_vqBuffToBuffDecompressThreads instead, into
//       a fresh buffer of the output's size each run (so the first touch
//       of its pages counts, as it does for a caller that allocates it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "vqlib.h"

namespace {

// One whole decode; returns the output size (0 on any failure).
size_t decode_once(const std::string &in, int threads, std::vector<char> &out,
                   const std::string *expect) {
  vq_stream strm{};
  if (VQX_vqDecompressInit(&strm, 0, 0) != VQ_OK) return 0;
  if (threads >= 0 && VQX_vqDecompressSetThreads(&strm, threads) != VQ_OK) return 0;
  strm.next_in = const_cast<char *>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());
  size_t total = 0;
  int ret;
  do {
    strm.next_out = out.data();
    strm.avail_out = static_cast<unsigned>(out.size());
    ret = VQX_vqDecompress(&strm);
    const size_t made = out.size() - strm.avail_out;
    if (expect != nullptr &&
        (total + made > expect->size() || expect->compare(total, made, out.data(), made) != 0))
      ret = VQ_DATA_ERROR;
    total += made;
  } while (ret == VQ_OK);
  VQX_vqDecompressEnd(&strm);
  if (expect != nullptr && total != expect->size()) return 0;
  return ret == VQ_STREAM_END ? total : 0;
}

// One one-shot decode into a fresh buffer of `size` bytes.
size_t decode_oneshot(const std::string &in, int threads, size_t size,
                      const std::string *expect) {
  std::unique_ptr<char[]> dest(new char[size]);
  unsigned int len = static_cast<unsigned int>(size);
  const int r = threads < 0
                    ? VQX_vqBuffToBuffDecompress(dest.get(), &len, in.data(),
                                                 static_cast<unsigned>(in.size()), 0, 0)
                    : VQX_vqBuffToBuffDecompressThreads(dest.get(), &len, in.data(),
                                                        static_cast<unsigned>(in.size()), 0, 0,
                                                        threads);
  if (r != VQ_OK) return 0;
  if (expect != nullptr && (len != expect->size() || expect->compare(0, len, dest.get(), len) != 0))
    return 0;
  return len;
}

} // namespace

std::string read_file(const char *path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

int main(int argc, char **argv) {
  std::string expect;
  const bool check = argc > 2 && std::string(argv[1]) == "--check";
  if (check) {
    expect = read_file(argv[2]);
    argc -= 2;
    argv += 2;
  }
  const bool oneshot = argc > 1 && std::string(argv[1]) == "--oneshot";
  if (oneshot) {
    argc--;
    argv++;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: pardec_bench [--check RAW] [--oneshot] FILE REPEATS THREADS...\n");
    return 2;
  }
  const std::string in = read_file(argv[1]);
  const int repeats = std::atoi(argv[2]);
  std::vector<char> out(1 << 20);
  // the one-shot's buffer is exactly the output's size
  const size_t size = oneshot ? decode_once(in, 0, out, nullptr) : 0;
  if (oneshot && size == 0) {
    std::fprintf(stderr, "decode failed\n");
    return 1;
  }
  double base = 0;
  for (int a = 3; a < argc; a++) {
    const int threads = std::atoi(argv[a]);
    std::vector<double> rates;
    size_t bytes = 0;
    for (int r = 0; r < repeats; r++) {
      const auto t0 = std::chrono::steady_clock::now();
      bytes = oneshot ? decode_oneshot(in, threads, size, check ? &expect : nullptr)
                      : decode_once(in, threads, out, check ? &expect : nullptr);
      const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
      if (bytes == 0) {
        std::fprintf(stderr, "decode failed at %d threads\n", threads);
        return 1;
      }
      rates.push_back(static_cast<double>(bytes) / 1e6 / dt.count());
    }
    std::sort(rates.begin(), rates.end());
    const double median = rates[rates.size() / 2];
    if (a == 3) base = median;
    std::printf("threads %3d  %9.1f MB/s  x%.2f  (%zu bytes, median of %d)\n", threads, median,
                median / base, bytes, repeats);
    std::fflush(stdout);
  }
  return 0;
}
