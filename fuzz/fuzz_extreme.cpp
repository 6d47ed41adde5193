// fuzz_extreme -- compresses fuzzer-chosen bytes in the smallest-output
// mode and requires the literal decoder, in both memory modes, to give
// them back exactly; the stream must also be the same on two threads.
//
// A region is cut into pieces only when it holds 20 kB or more, so the
// input is a seed the data are grown from: the body is repeated up to the
// chosen size, each copy with its bytes shifted by the copy's number
// times a step, so the statistics change from copy to copy and the cut
// search has seams to find.  Parameters come from the end of the input, so
// that any input stays a valid seed: the last byte gives the level and the
// thread count, the one before the size in 4 kB units and the step.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "common/internal.h"

namespace {

std::string compress_extreme(const std::string& in, int level, int threads) {
  vq_stream strm{};
  vqfuzz::pool().attach(strm);
  if (VQX_vqCompressInit(&strm, level, 0, 0) != VQ_OK) vqfuzz::fail("init");
  if (threads > 1 && VQX_vqCompressSetThreads(&strm, threads) != VQ_OK) vqfuzz::fail("threads");
  if (VQX_vqCompressSetExtreme(&strm, 1) != VQ_OK) vqfuzz::fail("extreme");
  std::string out;
  static char buf[1 << 16];
  strm.next_in = const_cast<char*>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());
  for (;;) {
    strm.next_out = buf;
    strm.avail_out = sizeof buf;
    const int r = VQX_vqCompress(&strm, VQ_FINISH);
    out.append(buf, sizeof buf - strm.avail_out);
    if (r == VQ_STREAM_END) break;
    if (r != VQ_FINISH_OK) vqfuzz::fail("finish");
  }
  VQX_vqCompressEnd(&strm);
  return out;
}

// The literal decoder, the oracle: the whole output, or "<failed>".
std::string literal_decode(const std::string& z, int small, size_t expect) {
  vq_stream strm{};
  vqfuzz::pool().attach(strm);
  if (VQX_vqDecompressInit(&strm, 0, small) != VQ_OK) vqfuzz::fail("decode init");
  static_cast<DState*>(strm.state)->literalDecode = True;
  std::string out(expect + 1, '\0');
  strm.next_in = const_cast<char*>(z.data());
  strm.avail_in = static_cast<unsigned>(z.size());
  strm.next_out = out.data();
  strm.avail_out = static_cast<unsigned>(out.size());
  const int r = VQX_vqDecompress(&strm);
  out.resize(out.size() - strm.avail_out);
  VQX_vqDecompressEnd(&strm);
  return r == VQ_STREAM_END && strm.avail_in == 0 ? out : "<failed>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  vqfuzz::Reader params(data, size);
  const uint8_t last = params.byte(), shape = params.byte();
  const int level = 1 + last % 3;  // regions of 100..300 kB
  const int threads = 1 + (last >> 6) % 3;
  const std::string body = params.rest();
  // Up to 128 kB: past one level-1 region, so that two regions meet, while
  // an input stays cheap enough for the corpus pass of a time-boxed run
  // (at up to 256 kB it took minutes under the sanitizers).
  const size_t n = static_cast<size_t>(1 + shape % 32) * 4096;
  const unsigned step = shape >> 6;
  std::string in;
  in.reserve(n);
  for (size_t copy = 0; in.size() < n; copy++)
    for (size_t i = 0; i < body.size() && in.size() < n; i++)
      in += static_cast<char>(static_cast<uint8_t>(body[i]) + copy * step);

  const std::string z = compress_extreme(in, level, threads);
  for (int small : {0, 1})
    if (literal_decode(z, small, in.size()) != in) vqfuzz::fail("the literal decoder disagrees");
  if (threads == 1 && compress_extreme(in, level, 2) != z) vqfuzz::fail("thread count changed the bytes");
  vqfuzz::pool().require_all_returned();
  return 0;
}
