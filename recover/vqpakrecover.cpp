/*
 * vqpakrecover.cpp -- salvages the intact blocks of a damaged .vqx file.
 *
 * A compressed stream is a string of blocks, each introduced by the 48-bit
 * block marker 0x314159265359, and closed by the 48-bit end-of-stream marker
 * 0x177245385090.  Blocks are not byte-aligned, so one damaged byte makes an
 * ordinary decoder lose everything behind it.  This program decodes nothing:
 * it reads the file as a plain bit string, notes where every marker ends (at
 * any bit offset), and copies each long enough stretch between two markers
 * into a file of its own, wrapped as a complete one-block stream:
 *
 *     "VQh9"  block marker  <the stretch, bit for bit>  end marker  CRC  fill
 *
 * The stretch starts with the block's stored CRC, and for a single block the
 * stream's combined CRC equals that block CRC, so every piece is a valid
 * stream whenever its bits survived.  A damaged block simply fails its CRC
 * (or its structure checks) when the piece is decompressed; the rest decode.
 *
 * Design:
 *   - Two passes over the input.  Pass 1 lists the segment boundaries into
 *     fixed tables; pass 2 reads the file again and streams the recorded
 *     segments out.  Memory is therefore fixed (four tables of 50000
 *     positions and three name buffers) whatever the size of the file.
 *   - Positions are 64-bit, so inputs beyond 512 MB are handled.  Lengths are
 *     still computed as unsigned differences, deliberately: two markers that
 *     overlap or touch give a segment whose end lies before its start, its
 *     length wraps to a huge value, it is listed, and pass 2 skips it because
 *     its end comes before its start.
 *   - This program shares no code with the library: it has to keep working
 *     on files the library refuses, and its own bit reader and writer are a
 *     few lines each.  Bits are read one at a time through stdio buffering;
 *     that is plenty fast for a rescue tool and keeps the marker scan exact.
 */
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {

using UChar = unsigned char;
using Char = char;
using Int32 = std::int32_t;
using UInt32 = std::uint32_t;

// Every bit position and bit count.  64 bits wide so that no realistic
// input can wrap it; the only modular arithmetic left is the intended one
// in the segment length test.
using MaybeUInt64 = std::uint64_t;

constexpr const char* kVersion = "1.0.0, 20-Dec-2026";

constexpr Int32 VQ_MAX_HANDLED_BLOCKS = 50000;

// Size of each name buffer.  An argument is refused from kMaxArgLen
// characters on, so the longest output name, argument + "rec" + five digits
// + ".vqx" = 1979 + 12 = 1991 characters, always fits.
constexpr std::size_t kNameLen = 2000;
constexpr std::size_t kMaxArgLen = 1980;
static_assert(kMaxArgLen - 1 + 3 + 5 + 4 < kNameLen);

// The two markers as the 16 + 32 bits of the sliding window that hold them.
constexpr UInt32 kBlockMarkerHi = 0x3141;
constexpr UInt32 kBlockMarkerLo = 0x59265359;
constexpr UInt32 kEndMarkerHi = 0x1772;
constexpr UInt32 kEndMarkerLo = 0x45385090;
constexpr UChar kBlockMarker[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr UChar kEndMarker[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

// Segments shorter than this between two markers cannot hold a block (its
// CRC and fixed header fields alone take more), so they are not recorded.
constexpr MaybeUInt64 kMinBlockBits = 130;
// An unterminated last segment is reported from this length on.
constexpr MaybeUInt64 kMinTailBits = 40;

// The names every message needs.  A program-wide record rather than
// parameters because the failure reports are reached from deep inside the
// bit reader and writer.
struct Names {
  Char progName[kNameLen];
  Char inFileName[kNameLen];
  Char outFileName[kNameLen];
};
Names names;

// Segment boundaries found by pass 1.  Segment 0 is everything before the
// first marker; segment c >= 1 is the stretch after the c-th marker.  The
// rb tables hold the recorded blocks, in file order.
struct Boundaries {
  MaybeUInt64 bStart[VQ_MAX_HANDLED_BLOCKS];
  MaybeUInt64 bEnd[VQ_MAX_HANDLED_BLOCKS];
  MaybeUInt64 rbStart[VQ_MAX_HANDLED_BLOCKS];
  MaybeUInt64 rbEnd[VQ_MAX_HANDLED_BLOCKS];
  Int32 rbCtr;
};
Boundaries bounds;  // 1.6 MB: static storage, zero at start

// ---- Failure reports: each ends the program with status 1 -----------------

[[noreturn]] void ioFailure() {
  std::fprintf(stderr, "%s: I/O error reading `%s', possible reason follows.\n",
               names.progName, names.inFileName);
  std::perror(names.progName);
  std::fprintf(stderr, "%s: warning: output file(s) may be incomplete.\n",
               names.progName);
  std::exit(1);
}

[[noreturn]] void readError() { ioFailure(); }

// Deliberately the same three lines as a read failure: the user's next step
// is the same either way, and the system's reason line tells them apart.
[[noreturn]] void writeError() { ioFailure(); }

[[noreturn]] void mallocFail(Int32 n) {
  std::fprintf(stderr, "%s: malloc failed on request for %d bytes.\n",
               names.progName, n);
  std::fprintf(stderr, "%s: warning: output file(s) may be incomplete.\n",
               names.progName);
  std::exit(1);
}

[[noreturn]] void tooManyBlocks(Int32 max) {
  std::fprintf(stderr, "%s: `%s' appears to contain more than %d blocks\n",
               names.progName, names.inFileName, max);
  std::fprintf(stderr, "%s: and cannot be handled.  To fix, increase\n",
               names.progName);
  std::fprintf(stderr,
               "%s: VQ_MAX_HANDLED_BLOCKS in vqpakrecover, and recompile.\n",
               names.progName);
  std::exit(1);
}

// ---- Bit streams ------------------------------------------------------------

// One open file read or written a bit at a time, most significant bit of
// each byte first.  Reading: `buffer` is the last byte read and `buffLive`
// the number of its bits not yet delivered (0..7).  Writing: `buffer`
// assembles the next byte and `buffLive` counts its bits (0..8); a byte is
// written only when its ninth bit arrives or at close, so close knows how
// much fill the last byte needs.
struct BitStream {
  std::FILE* handle;
  Int32 buffer;
  Int32 buffLive;
  Char mode;

  BitStream(std::FILE* f, Char m) : handle(f), buffer(0), buffLive(0), mode(m) {}
  BitStream(const BitStream&) = delete;
  BitStream& operator=(const BitStream&) = delete;
  // Only reached when a stream is dropped without bsClose; closing there
  // cannot report anything, so normal paths always call bsClose.
  ~BitStream() {
    if (handle != nullptr) std::fclose(handle);
  }
};
using BitStreamPtr = std::unique_ptr<BitStream>;

BitStreamPtr bsOpenStream(std::FILE* f, Char mode) {
  BitStream* bs = new (std::nothrow) BitStream(f, mode);
  if (bs == nullptr) mallocFail(static_cast<Int32>(sizeof(BitStream)));
  return BitStreamPtr(bs);
}

BitStreamPtr bsOpenReadStream(std::FILE* f) { return bsOpenStream(f, 'r'); }
BitStreamPtr bsOpenWriteStream(std::FILE* f) { return bsOpenStream(f, 'w'); }

// Hot: called once per bit of the input, twice over.  Returns 0 or 1, or 2
// at the end of the input.  A failed read is told from the end of the file
// by the stream's error indicator, not by errno, which may still hold a
// value left behind by some earlier, successful call.
inline Int32 bsGetBit(BitStream* bs) {
  if (bs->buffLive > 0) {
    bs->buffLive--;
    return (bs->buffer >> bs->buffLive) & 1;
  }
  const int c = std::getc(bs->handle);
  if (c == EOF) {
    if (std::ferror(bs->handle)) readError();
    return 2;
  }
  bs->buffLive = 7;
  bs->buffer = c;
  return (c >> 7) & 1;
}

// Hot: called once per bit of every recorded block.
inline void bsPutBit(BitStream* bs, Int32 bit) {
  if (bs->buffLive == 8) {
    if (std::putc(bs->buffer & 0xff, bs->handle) == EOF) writeError();
    bs->buffLive = 1;
    bs->buffer = bit & 1;
  } else {
    bs->buffer = (bs->buffer << 1) | (bit & 1);
    bs->buffLive++;
  }
}

void bsPutUChar(BitStream* bs, UChar c) {
  for (int i = 7; i >= 0; i--) bsPutBit(bs, (c >> i) & 1);
}

void bsPutUInt32(BitStream* bs, UInt32 c) {
  for (int i = 31; i >= 0; i--) bsPutBit(bs, static_cast<Int32>((c >> i) & 1));
}

// Pads a write stream with 0-bits to the byte boundary, writes and flushes
// it, then closes the file; every failure is reported.
void bsClose(BitStreamPtr bs) {
  if (bs->mode == 'w') {
    // The writer never leaves a started byte empty (it goes from 8 straight
    // to 1), so buffLive is 0 only for a stream that got no bits at all.
    if (bs->buffLive > 0) {
      while (bs->buffLive < 8) {
        bs->buffLive++;
        bs->buffer <<= 1;
      }
      if (std::putc(bs->buffer & 0xff, bs->handle) == EOF) writeError();
    }
    if (std::fflush(bs->handle) == EOF) writeError();
  }
  std::FILE* f = std::exchange(bs->handle, nullptr);
  if (std::fclose(f) == EOF) {
    if (bs->mode == 'w') writeError();
    readError();
  }
}

// ---- The sliding window -----------------------------------------------------

// The 64 most recent bits, newest in the lowest bit of `lo`.  A marker is
// recognised when its 48 bits are the newest 48, at any bit offset.
struct Window {
  UInt32 hi = 0;
  UInt32 lo = 0;

  void push(Int32 bit) {
    hi = (hi << 1) | (lo >> 31);
    lo = (lo << 1) | static_cast<UInt32>(bit);
  }
  bool atMarker() const {
    const UInt32 h = hi & 0xffff;
    return (h == kBlockMarkerHi && lo == kBlockMarkerLo) ||
           (h == kEndMarkerHi && lo == kEndMarkerLo);
  }
  // When the newest bit is the 48th bit of a block, the 32 bits before the
  // newest 16 are the block's stored CRC.
  UInt32 crcField() const { return (hi << 16) | (lo >> 16); }
};

// ---- Names --------------------------------------------------------------------

// Copies at most kNameLen - 1 characters, so an oversized invocation name is
// cut rather than overflowing the buffer.
void copyName(Char (&dst)[kNameLen], const char* src) {
  const std::size_t n = strnlen(src, kNameLen - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

bool endsInVqx(const Char* name) {
  const std::size_t n = std::strlen(name);
  return n > 4 && std::strcmp(name + n - 4, ".vqx") == 0;
}

// outFileName = input's directory part + "rec" + five-digit block number +
// input's base name (+ ".vqx" unless it already ends so).  The number goes
// in front so that the pieces of one file sort together and in order.
void makeOutputName(Int32 blockNo) {
  Char* out = names.outFileName;
  const Char* in = names.inFileName;
  std::memset(out, 0, kNameLen);
  const Char* slash = std::strrchr(in, '/');
  const std::size_t ofs = slash != nullptr ? static_cast<std::size_t>(slash - in) + 1 : 0;
  const std::size_t inLen = std::strlen(in);
  std::memcpy(out, in, ofs);
  // "%5d" pads with blanks; they become zeros before the base name is added,
  // so blanks in the name itself stay as they are.
  std::snprintf(out + ofs, kNameLen - ofs, "rec%5d", blockNo);
  for (Char* p = out + ofs; *p != '\0'; p++) {
    if (*p == ' ') *p = '0';
  }
  const std::size_t numEnd = std::strlen(out);
  std::memcpy(out + numEnd, in + ofs, inLen - ofs + 1);
  if (!endsInVqx(out)) std::strcat(out, ".vqx");
}

// ---- Pass 1: find the boundaries ------------------------------------------------

void findBoundaries(std::FILE* inFile) {
  std::fprintf(stderr, "%s: searching for block boundaries ...\n", names.progName);
  BitStreamPtr bsIn = bsOpenReadStream(inFile);
  Boundaries& b = bounds;
  MaybeUInt64 bitsRead = 0;
  Window w;
  Int32 currBlock = 0;
  b.bStart[0] = 0;
  b.rbCtr = 0;

  // Hot loop: one iteration per input bit.
  for (;;) {
    const Int32 bit = bsGetBit(bsIn.get());
    bitsRead++;  // also for the read that finds the end
    if (bit == 2) {
      // The unterminated tail is never written; it is only reported, as a
      // hint that the file was cut short, when long enough to be a block.
      const MaybeUInt64 start = b.bStart[currBlock];
      if (bitsRead >= start && bitsRead - start >= kMinTailBits) {
        b.bEnd[currBlock] = bitsRead - 1;
        if (currBlock > 0) {
          std::fprintf(stderr, "   block %d runs from %" PRIu64 " to %" PRIu64 " (incomplete)\n",
                       currBlock, start, b.bEnd[currBlock]);
        }
      }
      break;
    }
    w.push(bit);
    if (!w.atMarker()) continue;

    // A marker ends at this bit: close the current segment just before it.
    b.bEnd[currBlock] = bitsRead > 49 ? bitsRead - 49 : 0;
    // Unsigned on purpose: touching or overlapping markers wrap and are
    // recorded, and pass 2 writes nothing for them (see the file header).
    if (currBlock > 0 && b.bEnd[currBlock] - b.bStart[currBlock] >= kMinBlockBits) {
      std::fprintf(stderr, "   block %d runs from %" PRIu64 " to %" PRIu64 "\n", b.rbCtr + 1,
                   b.bStart[currBlock], b.bEnd[currBlock]);
      b.rbStart[b.rbCtr] = b.bStart[currBlock];
      b.rbEnd[b.rbCtr] = b.bEnd[currBlock];
      b.rbCtr++;
    }
    if (currBlock + 1 >= VQ_MAX_HANDLED_BLOCKS) tooManyBlocks(VQ_MAX_HANDLED_BLOCKS);
    currBlock++;
    b.bStart[currBlock] = bitsRead;  // first bit after the marker
  }
  bsClose(std::move(bsIn));
}

// ---- Pass 2: write the recorded blocks --------------------------------------------

void beginPiece(BitStreamPtr& bsWr, Int32 blockNo) {
  makeOutputName(blockNo);
  std::fprintf(stderr, "   writing block %d to `%s' ...\n", blockNo, names.outFileName);
  std::FILE* outFile = std::fopen(names.outFileName, "wb");
  if (outFile == nullptr) {
    std::fprintf(stderr, "%s: can't write `%s'\n", names.progName, names.outFileName);
    std::exit(1);
  }
  bsWr = bsOpenWriteStream(outFile);
  // Level '9' whatever the damaged file said: it admits the largest blocks,
  // so every genuine block is accepted.
  for (UChar c : {UChar('V'), UChar('Q'), UChar('h'), UChar('9')}) bsPutUChar(bsWr.get(), c);
  for (UChar c : kBlockMarker) bsPutUChar(bsWr.get(), c);
}

void endPiece(BitStreamPtr& bsWr, UInt32 blockCRC) {
  for (UChar c : kEndMarker) bsPutUChar(bsWr.get(), c);
  // With one block, the stream's combined CRC is that block's CRC.
  bsPutUInt32(bsWr.get(), blockCRC);
  bsClose(std::move(bsWr));
}

void splitBlocks() {
  const Boundaries& b = bounds;
  if (b.rbCtr == 0) {
    std::fprintf(stderr, "%s: sorry, I couldn't find any block boundaries.\n", names.progName);
    std::exit(1);
  }
  std::fprintf(stderr, "%s: splitting into blocks\n", names.progName);
  std::FILE* inFile = std::fopen(names.inFileName, "rb");
  if (inFile == nullptr) {
    std::fprintf(stderr, "%s: can't open `%s'\n", names.progName, names.inFileName);
    std::exit(1);
  }
  BitStreamPtr bsIn = bsOpenReadStream(inFile);
  BitStreamPtr bsWr;  // null while no piece is being written
  MaybeUInt64 bitsRead = 0;
  Int32 wrBlock = 0;
  UInt32 blockCRC = 0;
  Window w;

  // Hot loop: one iteration per input bit.  After the last recorded block
  // the rest is still read, so that a read failure there is reported too.
  for (;;) {
    const Int32 bit = bsGetBit(bsIn.get());
    if (bit == 2) break;
    w.push(bit);
    if (wrBlock == b.rbCtr) continue;

    const MaybeUInt64 q = bitsRead;  // index of this bit
    const MaybeUInt64 start = b.rbStart[wrBlock];
    const MaybeUInt64 end = b.rbEnd[wrBlock];
    if (q == start + 47) blockCRC = w.crcField();
    if (bsWr && start <= q && q <= end) bsPutBit(bsWr.get(), bit);
    bitsRead++;
    // The end test comes first: a segment between touching markers ends
    // before it starts, so it is passed over while no piece is open.
    if (bitsRead == end + 1) {
      if (bsWr) endPiece(bsWr, blockCRC);
      wrBlock++;
    } else if (bitsRead == start) {
      beginPiece(bsWr, wrBlock + 1);
    }
  }
  // Only a file that changed between the passes can end inside a piece;
  // what was copied is kept, closed properly.
  if (bsWr) bsClose(std::move(bsWr));
  bsClose(std::move(bsIn));
}

}  // namespace

int main(int argc, char** argv) {
  copyName(names.progName, argc > 0 && argv[0] != nullptr ? argv[0] : "");
  names.inFileName[0] = '\0';
  names.outFileName[0] = '\0';

  std::fprintf(stderr, "vqpakrecover %s: extracts blocks from damaged .vqx files.\n", kVersion);

  if (argc != 2) {
    std::fprintf(stderr, "%s: usage is `%s damaged_file_name'.\n", names.progName,
                 names.progName);
    if constexpr (sizeof(MaybeUInt64) >= 8) {
      std::fprintf(stderr, "\trestrictions on size of recovered file: None\n");
    } else {
      std::fprintf(stderr, "\trestrictions on size of recovered file: 512 MB\n");
      std::fprintf(stderr, "\tto circumvent, recompile with MaybeUInt64 as an\n"
                           "\tunsigned 64-bit int.\n");
    }
    return 1;
  }

  const std::size_t argLen = std::strlen(argv[1]);
  if (argLen >= kMaxArgLen) {
    std::fprintf(stderr, "%s: supplied filename is suspiciously (>= %d chars) long.  Bye!\n",
                 names.progName, static_cast<int>(argLen));
    return 1;
  }
  std::strcpy(names.inFileName, argv[1]);

  std::FILE* inFile = std::fopen(names.inFileName, "rb");
  if (inFile == nullptr) {
    std::fprintf(stderr, "%s: can't read `%s'\n", names.progName, names.inFileName);
    return 1;
  }
  findBoundaries(inFile);
  splitBlocks();
  std::fprintf(stderr, "%s: finished\n", names.progName);
  return 0;
}
