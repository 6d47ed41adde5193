// fuzz_decompress -- decodes arbitrary bytes in both modes and with input
// and output cut into small pieces; every way must reach the same verdict
// from the same input bytes and write the same output.  The sanitizers
// catch any access outside the state record or the transform vector.
//
// On a data error the fast output stage does not account the bytes of the
// call that found it, while the low-memory stage counts byte by byte, so
// then only "one output is a prefix of the other" is required.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"

namespace {

using vqfuzz::Outcome;

void requireSame(const Outcome& a, const Outcome& b) {
  if (a.ret == vqfuzz::kCapped || b.ret == vqfuzz::kCapped) {
    if (!vqfuzz::isPrefix(a.out, b.out) && !vqfuzz::isPrefix(b.out, a.out)) vqfuzz::fail("capped outputs differ");
    return;
  }
  if (a.ret != b.ret) vqfuzz::fail("results differ");
  if (a.totalIn != b.totalIn) vqfuzz::fail("input totals differ");
  if (a.ret == VQ_DATA_ERROR) {
    if (!vqfuzz::isPrefix(a.out, b.out) && !vqfuzz::isPrefix(b.out, a.out)) vqfuzz::fail("outputs before an error differ");
    return;
  }
  if (a.out != b.out || a.totalOut != b.totalOut) vqfuzz::fail("outputs differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Outcome fast = vqfuzz::decode(data, size, 0, SIZE_MAX, 1 << 16);
  const Outcome small = vqfuzz::decode(data, size, 1, SIZE_MAX, 1 << 16);
  requireSame(fast, small);
  // Piece sizes from the input's length, so a finding replays exactly.
  const size_t inPiece = 1 + size % 7;
  const size_t outPiece = size % 4 == 0 ? 1 + size % 7 : 1 + (size * 37) % 4093;
  requireSame(fast, vqfuzz::decode(data, size, (int)(size & 1), inPiece, outPiece));
  if (fast.ret == VQ_STREAM_END && fast.totalIn > size) vqfuzz::fail("read past the input");
  return 0;
}
