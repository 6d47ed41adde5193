// list_walk.h -- walks the joined streams of a compressed input block by
// block, as -l lists them: where each block starts and ends, what it
// decodes to, and whether every check holds.
//
// A block ends only where its parse ends, so the walk decodes every block
// (with every check of the stream decoder, through VQX_vqCheckBlocks) and
// chains them: a stream's first block right after its header, each next
// one where the last ended, then the end marker, the combined CRC, the
// padding, and the next header or the end of the input.  Markers found by
// the scan are only the places where a decode is tried; one that lies in
// coded data by chance is never where a block ends, so it is never used.
//
// The input is read once, front to back, through a window of at most
// kListWindowBytes, so any size of file (or a pipe) is walked in bounded
// memory.  The blocks of a window are decoded on several threads at once,
// each from its marker; the chain then picks the results it meets.
#ifndef VQPAK_CLI_LIST_WALK_H
#define VQPAK_CLI_LIST_WALK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vqpak_cli {

// The most input bytes held at once.  A block longer than this (no writer
// makes one: the longest is under 1 MB) cannot be walked.
constexpr std::size_t kListWindowBytes = std::size_t(64) << 20;

// One block, or a stream's end marker, as the walk met it.
struct BlockFact {
  unsigned stream = 0;        // 1 for the first stream of the input
  std::uint64_t block = 0;    // 1 for the stream's first block; 0 for its end marker
  std::uint64_t bit = 0;      // where it starts; bit 0 is the top bit of byte 0
  std::uint64_t bits = 0;     // its length (end marker: marker and CRC), when ok
  std::uint64_t bytes = 0;    // what it decodes to, when ok (blocks only)
  bool ok = false;            // its checks held (end marker: the combined CRC)
};

// What the walk found wrong, if anything; the first fault ends the walk.
enum class Fault {
  None,
  NotCompressed,  // the input does not start with a stream header
  Damaged,        // a block or the combined CRC failed, or no marker where one must be
  Truncated,      // the input ends inside a stream
  TooLong,        // a block longer than the window
};

struct WalkSummary {
  unsigned streams = 0;         // streams begun
  std::uint64_t blocks = 0;     // blocks verified
  unsigned levels = 0;          // bit k set when a stream of level k was seen
  std::uint64_t compressed = 0; // bytes up to the end of the last whole stream
  std::uint64_t uncompressed = 0;
  Fault fault = Fault::None;
  std::uint64_t fault_bit = 0;
  std::string fault_text;       // what failed there, for the message
  // Bytes after the last stream that start none (ignored, as decompression
  // ignores them), and where they start.
  std::uint64_t trailing = 0;
  std::uint64_t trailing_at = 0;
  // Streams whose padding after the combined CRC is not all 0-bits: the
  // data are intact, but no writer leaves them so.
  unsigned odd_padding = 0;
  std::uint64_t first_odd_padding_bit = 0;
};

// Told of each block and end marker as the chain reaches it, in order.
class BlockSink {
 public:
  virtual void fact(const BlockFact &f) = 0;

 protected:
  ~BlockSink() = default;
};

// Walks all of `in` (or up to the first fault) on `threads` threads (0:
// every core the process may use).  I/O errors and exhausted memory end
// the process through failure.h.  `sink` may be null.
WalkSummary walk_blocks(std::FILE *in, int threads, BlockSink *sink);

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_LIST_WALK_H
