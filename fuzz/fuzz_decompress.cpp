// fuzz_decompress -- decodes arbitrary bytes in both modes and with input
// and output cut into small pieces; every way must reach the same verdict
// from the same input bytes and write the same output.  The sanitizers
// catch any access outside the state record or the transform vector.
//
// Levels 3 to 9 are decoded as level 1 (see clamp_level).
//
// On a data error the fast output stage does not account the bytes of the
// call that found it, while the low-memory stage counts byte by byte, so
// then only "one output is a prefix of the other" is required.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_common.h"

namespace {

using vqfuzz::Outcome;

void require_same(const Outcome& a, const Outcome& b) {
  if (a.ret == vqfuzz::kCapped || b.ret == vqfuzz::kCapped) {
    if (!vqfuzz::is_prefix(a.out, b.out) && !vqfuzz::is_prefix(b.out, a.out)) vqfuzz::fail("capped outputs differ");
    return;
  }
  if (a.ret != b.ret) vqfuzz::fail("results differ");
  if (a.total_in != b.total_in) vqfuzz::fail("input totals differ");
  if (a.ret == VQ_DATA_ERROR) {
    if (!vqfuzz::is_prefix(a.out, b.out) && !vqfuzz::is_prefix(b.out, a.out)) vqfuzz::fail("outputs before an error differ");
    return;
  }
  if (a.out != b.out || a.total_out != b.total_out) vqfuzz::fail("outputs differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  static std::vector<uint8_t> copy;
  copy.assign(raw, raw + size);
  vqfuzz::clamp_level(copy.data(), size);
  const uint8_t* data = copy.data();
  const Outcome fast = vqfuzz::decode(data, size, 0, SIZE_MAX, 1 << 16);
  const Outcome small = vqfuzz::decode(data, size, 1, SIZE_MAX, 1 << 16);
  require_same(fast, small);
  // Piece sizes from the input's length, so a finding replays exactly.
  // With a few bytes per call this decode costs a call per output byte or
  // two, so it stops at 4 KB: past that only the prefix is compared.
  const size_t in_piece = 1 + size % 7;
  const size_t out_piece = size % 4 == 0 ? 1 + size % 7 : 1 + (size * 37) % 4093;
  require_same(fast, vqfuzz::decode(data, size, (int)(size & 1), in_piece, out_piece, 4096));
  if (fast.ret == VQ_STREAM_END && fast.total_in > size) vqfuzz::fail("read past the input");
  vqfuzz::pool().require_all_returned();
  return 0;
}
