// threaded_decode -- compresses a generated input on the calling thread,
// decodes it with a stream asked for four threads, and exits 0 only when
// the stream ended cleanly with the input's bytes.  Run by a test under a
// preload that makes thread creation fail (see support/no_threads.c),
// where the program itself must start no thread either.
#include <cstdio>
#include <string>
#include <vector>

#include "vqlib.h"

namespace {

// Words from a small vocabulary: blocks of a few hundred kB of coded bytes,
// each well above the size the threaded decoder hands to a worker.
std::string generated_input(std::size_t n) {
  static const char *const kWords[] = {"pool ", "worker ", "block ", "chain ", "stream ",
                                       "marker ", "slot ", "parser ", "window ", "copy "};
  std::string s;
  unsigned x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += kWords[(x >> 16) % 10];
    if ((x >> 8) % 7 == 0) s += std::to_string(x % 1000);
  }
  s.resize(n);
  return s;
}

} // namespace

int main() {
  const std::string in = generated_input(3000000);
  std::vector<char> packed(in.size() + in.size() / 50 + 1000);
  unsigned int packed_len = static_cast<unsigned int>(packed.size());
  int r = VQX_vqBuffToBuffCompress(packed.data(), &packed_len, const_cast<char *>(in.data()),
                                   static_cast<unsigned int>(in.size()), 1, 0, 0);
  if (r != VQ_OK) {
    std::fprintf(stderr, "compress: %d\n", r);
    return 2;
  }
  vq_stream strm{};
  r = VQX_vqDecompressInit(&strm, 0, 0);
  if (r == VQ_OK) r = VQX_vqDecompressSetThreads(&strm, 4);
  if (r != VQ_OK) {
    std::fprintf(stderr, "init: %d\n", r);
    return 2;
  }
  std::string out(in.size() + 1, '\0');
  strm.next_in = packed.data();
  strm.avail_in = packed_len;
  strm.next_out = out.data();
  strm.avail_out = static_cast<unsigned int>(out.size());
  // (a bounded number of calls: a stream that stops making progress is a
  // failure, not a hang)
  for (int calls = 0; r == VQ_OK && calls < 1000; calls++) r = VQX_vqDecompress(&strm);
  const std::size_t got = out.size() - strm.avail_out;
  VQX_vqDecompressEnd(&strm);
  if (r != VQ_STREAM_END || got != in.size() || out.compare(0, got, in) != 0) {
    std::fprintf(stderr, "decode: result %d, %zu bytes of %zu\n", r, got, in.size());
    return 1;
  }
  return 0;
}
