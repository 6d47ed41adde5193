// fuzz_recover_scan -- the block scanner behind vqpakrecover on arbitrary
// bytes.  Checked against a plain model that tests every bit offset for a
// marker on its own, and for the invariants the second pass relies on:
// blocks in input order, inside the input, each starting right after a
// marker and ending right before the next one.  Feeding the same bytes in
// pieces, or with a lower segment limit, must agree with one whole feed.
//
// Parameters (read from the end, see vqfuzz::Reader): one byte that picks a
// bit shift (low 3 bits) and the piece size; the rest is the data, shifted
// right by that many 0-bits so that markers the mutator writes on byte
// boundaries land at every bit offset too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "block_scanner.h"
#include "fuzz_common.h"

namespace {

using vqrecover::BitRange;
using vqrecover::ScanResult;

constexpr uint64_t kBlockMarker = 0x314159265359ull;
constexpr uint64_t kEndMarker = 0x177245385090ull;

// True when the 48 bits ending at bit `last` are a marker: the eight bytes
// from the marker's first byte on, read big-endian, shifted to its first bit.
bool marker_ends_at(const std::vector<uint8_t>& in, uint64_t last) {
  if (last < 47 || last >= in.size() * 8) return false;
  const uint64_t first = last - 47;
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) {
    const size_t at = (size_t)(first / 8) + i;
    v = (v << 8) | (at < in.size() ? in[at] : 0);
  }
  v = (v << (first % 8)) >> 16;
  return v == kBlockMarker || v == kEndMarker;
}

// The model: every marker found by testing each bit offset on its own
// (their last bits, in order), then the segment rules applied to the list.
std::vector<uint64_t> find_markers(const std::vector<uint8_t>& in) {
  std::vector<uint64_t> ends;
  for (uint64_t e = 47; e < in.size() * 8; e++) {
    if (marker_ends_at(in, e)) ends.push_back(e);
  }
  return ends;
}

ScanResult model(const std::vector<uint64_t>& markers, uint64_t total, size_t max_segments) {
  ScanResult r;
  uint64_t start = 0;
  size_t segment = 0;
  for (const uint64_t e : markers) {
    const uint64_t last = e >= 48 ? e - 48 : 0;
    if (segment > 0 && last - start >= vqrecover::kMinBlockBits) r.blocks.push_back({start, last});
    if (segment + 1 >= max_segments) {
      r.too_many = true;
      return r;
    }
    segment++;
    start = e + 1;
  }
  if (segment > 0 && total + 1 - start >= vqrecover::kMinTailBits) r.tail = vqrecover::Tail{segment, {start, total}};
  return r;
}

void require_same(const ScanResult& a, const ScanResult& b, const char* what) {
  if (a.blocks != b.blocks || a.tail != b.tail || a.too_many != b.too_many) vqfuzz::fail(what);
}

void check_invariants(const std::vector<uint8_t>& in, const ScanResult& r) {
  const uint64_t total = in.size() * 8;
  for (size_t i = 0; i < r.blocks.size(); i++) {
    const BitRange& b = r.blocks[i];
    if (i > 0 && b.first <= r.blocks[i - 1].first) vqfuzz::fail("blocks out of order");
    if (i > 0 && !r.blocks[i - 1].empty() && b.first <= r.blocks[i - 1].last) vqfuzz::fail("blocks overlap");
    if (!marker_ends_at(in, b.first - 1)) vqfuzz::fail("block does not start right after a marker");
    if (!marker_ends_at(in, b.last + 48)) vqfuzz::fail("block does not end right before a marker");
    if (!b.empty() && (b.last >= total || b.last - b.first + 1 <= vqrecover::kMinBlockBits))
      vqfuzz::fail("block outside the input or too short");
  }
  if (r.tail) {
    if (r.tail->bits.last != total) vqfuzz::fail("tail does not run to the end of the input");
    if (!marker_ends_at(in, r.tail->bits.first - 1)) vqfuzz::fail("tail does not start right after a marker");
    if (!r.blocks.empty() && r.tail->bits.first <= r.blocks.back().first) vqfuzz::fail("tail before a block");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vqfuzz::Reader rd(data, size);
  const uint8_t param = rd.byte();
  const unsigned shift = param & 7;
  const size_t piece = 1 + (param >> 3);
  const uint8_t* body = rd.data();
  const size_t n = rd.left();
  std::vector<uint8_t> in(n + (shift != 0 ? 1 : 0), 0);
  for (size_t i = 0; i < n; i++) {
    in[i] |= (uint8_t)(body[i] >> shift);
    if (shift != 0) in[i + 1] |= (uint8_t)(body[i] << (8 - shift));
  }

  const std::vector<uint64_t> markers = find_markers(in);
  const ScanResult whole = vqrecover::scan_blocks(in);
  require_same(whole, model(markers, in.size() * 8, vqrecover::kMaxSegments), "scanner disagrees with the model");
  check_invariants(in, whole);

  vqrecover::BlockScanner pieces;
  for (size_t pos = 0; pos < in.size(); pos += piece) {
    pieces.feed({in.data() + pos, std::min(piece, in.size() - pos)});
  }
  pieces.finish();
  require_same(whole, {pieces.blocks(), pieces.tail(), pieces.too_many()}, "feeding in pieces changed the result");

  // A low limit stops the scan early: what was found up to it stands.
  const size_t limit = 1 + size % 6;
  const ScanResult cut = vqrecover::scan_blocks(in, limit);
  require_same(cut, model(markers, in.size() * 8, limit), "limited scan disagrees with the model");
  if (cut.blocks.size() > whole.blocks.size() ||
      !std::equal(cut.blocks.begin(), cut.blocks.end(), whole.blocks.begin()))
    vqfuzz::fail("limited scan is not a prefix of the full one");
  vqfuzz::pool().require_all_returned();
  return 0;
}
