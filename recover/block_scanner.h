// block_scanner.h -- finds the blocks of a compressed file without decoding
// it: bytes in, the bit ranges of the blocks out.
//
// A compressed stream is a string of blocks, each introduced by the 48-bit
// block marker 0x314159265359, and closed by the 48-bit end-of-stream marker
// 0x177245385090.  Blocks are not byte-aligned, so the scanner reads its
// input as a plain bit string (most significant bit of each byte first) and
// notes where every marker ends, at any bit offset.  The stretch after each
// marker is a segment; a segment that a later marker closes and that is long
// enough to hold a block is recorded as a block.
//
// The scanner is fed in pieces of any size, so the program can stream a file
// of any length through it with fixed memory: what it keeps is bounded by the
// segment limit, not by the input.  It shares no code with the library: the
// rescue tool has to keep working on files the library refuses.
#ifndef VQPAK_RECOVER_BLOCK_SCANNER_H
#define VQPAK_RECOVER_BLOCK_SCANNER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vqrecover {

// Segments the program's tables are sized for; more is refused.
constexpr std::size_t kMaxSegments = 50000;

// Segments shorter than this between two markers cannot hold a block (its
// CRC and fixed header fields alone take more), so they are not recorded.
constexpr std::uint64_t kMinBlockBits = 130;
// An unterminated last segment is reported from this length on (counting
// the read that meets the end of the input, as the listing always has).
constexpr std::uint64_t kMinTailBits = 40;

// Bits first..last of the input, both inclusive.  Two markers that touch or
// overlap give a segment whose last bit lies before its first: it is still
// recorded (it takes a number in the listing), and nothing is written for it.
struct BitRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;

  bool empty() const { return last < first; }
  friend bool operator==(const BitRange&, const BitRange&) = default;
};

// The unterminated last segment, when long enough to be worth a mention.
// Its bits.last is the input's length in bits, one past its final bit: the
// listing has always shown the tail that way, and scripts read the listing.
struct Tail {
  std::size_t segment = 0;  // its place among all segments, not a block number
  BitRange bits;
  friend bool operator==(const Tail&, const Tail&) = default;
};

class BlockScanner {
 public:
  explicit BlockScanner(std::size_t max_segments = kMaxSegments);

  // Scans the next bytes of the input.  Returns false once the segment limit
  // is reached; from then on every byte is ignored.
  bool feed(std::span<const unsigned char> bytes);
  // The input has ended: works out the tail.
  void finish();

  // Recorded blocks, in input order.
  const std::vector<BitRange>& blocks() const { return blocks_; }
  bool too_many() const { return too_many_; }
  const std::optional<Tail>& tail() const { return tail_; }

 private:
  void close_segment();

  std::size_t max_segments_;
  std::vector<BitRange> blocks_;
  std::optional<Tail> tail_;
  bool too_many_ = false;
  std::uint64_t bits_ = 0;           // bits scanned so far
  std::uint64_t segment_start_ = 0;  // first bit of the current segment
  std::size_t segment_ = 0;          // 0 is everything before the first marker
  // The 64 most recent bits, newest in the lowest bit of window_lo_.
  std::uint32_t window_hi_ = 0;
  std::uint32_t window_lo_ = 0;
};

// The whole input at once: what the fuzz target and the tests call.
struct ScanResult {
  std::vector<BitRange> blocks;
  std::optional<Tail> tail;
  bool too_many = false;
};
ScanResult scan_blocks(std::span<const unsigned char> bytes,
                       std::size_t max_segments = kMaxSegments);

}  // namespace vqrecover

#endif  // VQPAK_RECOVER_BLOCK_SCANNER_H
