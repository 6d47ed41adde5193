// block_scanner.cpp -- the marker scan behind vqpakrecover's first pass.
//
// Hot: one loop iteration per input bit.  The window is two 32-bit words
// rather than one 64-bit word so that each marker test is two plain word
// compares against constants; at one bit per iteration that is plenty fast
// for a rescue tool and keeps the scan exact at every bit offset.
#include "block_scanner.h"

#include "common/format.h"

namespace vqrecover {

namespace {

// The two markers as the 16 + 32 bits of the window that hold them.
constexpr std::uint32_t kBlockMarkerHi = vq_format::kBlockMagic48 >> 32;
constexpr std::uint32_t kBlockMarkerLo = vq_format::kBlockMagic48 & 0xffffffffu;
constexpr std::uint32_t kEndMarkerHi = vq_format::kEndMagic48 >> 32;
constexpr std::uint32_t kEndMarkerLo = vq_format::kEndMagic48 & 0xffffffffu;

constexpr bool at_marker(std::uint32_t hi, std::uint32_t lo) {
  const std::uint32_t h = hi & 0xffff;
  return (h == kBlockMarkerHi && lo == kBlockMarkerLo) ||
         (h == kEndMarkerHi && lo == kEndMarkerLo);
}

}  // namespace

// The table grows only as blocks are found, and never past the segment
// limit, so memory stays bounded whatever the input's size.
BlockScanner::BlockScanner(std::size_t max_segments) : max_segments_(max_segments) {}

bool BlockScanner::feed(std::span<const unsigned char> bytes) {
  if (too_many_) return false;
  // Hot loop: one iteration per input bit.
  for (const unsigned char byte : bytes) {
    for (int i = 7; i >= 0; i--) {
      const std::uint32_t bit = (byte >> i) & 1u;
      window_hi_ = (window_hi_ << 1) | (window_lo_ >> 31);
      window_lo_ = (window_lo_ << 1) | bit;
      bits_++;
      // Before the 48th bit the window's top is the zeros it started with,
      // not input: a marker that begins with zero bits (both do) would
      // otherwise be "found" with its first bits missing.
      if (bits_ < 48 || !at_marker(window_hi_, window_lo_)) continue;
      close_segment();
      if (too_many_) return false;
    }
  }
  return true;
}

// A marker ends at the newest bit: the current segment ends just before the
// marker's first bit, and the next one starts right after its last.
void BlockScanner::close_segment() {
  const std::uint64_t last = bits_ > 49 ? bits_ - 49 : 0;
  // Unsigned on purpose: for touching or overlapping markers `last` lies
  // before the start, the difference wraps to a huge length and the segment
  // is recorded (see BitRange).
  if (segment_ > 0 && last - segment_start_ >= kMinBlockBits) {
    blocks_.push_back({segment_start_, last});
  }
  if (segment_ + 1 >= max_segments_) {
    too_many_ = true;
    return;
  }
  segment_++;
  segment_start_ = bits_;
}

void BlockScanner::finish() {
  if (too_many_ || segment_ == 0) return;
  // Counting the read that meets the end, as the listing always has: the
  // tail is reported from 39 bits actually present.
  const std::uint64_t reads = bits_ + 1;
  if (reads - segment_start_ >= kMinTailBits) tail_ = Tail{segment_, {segment_start_, bits_}};
}

ScanResult scan_blocks(std::span<const unsigned char> bytes, std::size_t max_segments) {
  BlockScanner scanner(max_segments);
  scanner.feed(bytes);
  scanner.finish();
  return {scanner.blocks(), scanner.tail(), scanner.too_many()};
}

}  // namespace vqrecover
