// format.h -- every constant of the compressed format, defined once.
//
// Markers, limits and table sizes that the encoder, the decoder and the
// recovery program must agree on.  The header is self-contained (standard
// integer types only) so that a program outside the library can include it
// on its own, without the state records or any library function.
#pragma once

#include <cstdint>

namespace vq_format {

// Stream header: three magic bytes, then the level as an ASCII digit.
inline constexpr std::uint8_t kStreamMagic[3] = {0x56, 0x51, 0x68}; // "VQh"
inline constexpr std::uint8_t kLevelDigitBase = 0x30;               // '0'
inline constexpr int kMinLevel = 1;
inline constexpr int kMaxLevel = 9;
inline constexpr int kBlockUnit = 100000; // block capacity = level x this
inline constexpr int kMaxBlockBytes = kMaxLevel * kBlockUnit; // 900000

// A block header's fields, in the order they are sent, as bit widths.
inline constexpr int kMarkerBits = 48;      // block (or end) marker
inline constexpr int kBlockCrcBits = 32;    // the block's CRC (the end's: combined)
inline constexpr int kRandomisedBits = 1;   // the old randomised flag
inline constexpr int kOrigPtrBits = 24;     // the original row's index
inline constexpr int kMapGroupsBits = 16;   // which 16-byte groups are in use
inline constexpr int kMapGroupBits = 16;    // per group in use: its bytes
inline constexpr int kTableCountBits = 3;   // tables in use, 2..6
inline constexpr int kSelectorCountBits = 15;
inline constexpr int kCodeLengthStartBits = 5; // a table's first code length
// A delta-coded code length takes at most this many bits: up to 19 steps
// of two bits from the previous length and the stop bit, rounded up.
inline constexpr int kMaxLengthDeltaBits = 40;
inline constexpr int kMaxSymbolBits = 20;   // the longest code a table may hold

// The two 48-bit markers, as the byte sequences the writer emits.  They are
// not byte-aligned after the first block, which is why a reader of damaged
// data must search for them bit by bit.
inline constexpr std::uint8_t kBlockMagic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
inline constexpr std::uint8_t kEndMagic[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
inline constexpr std::uint64_t kBlockMagic48 = 0x314159265359ull;
inline constexpr std::uint64_t kEndMagic48 = 0x177245385090ull;

static_assert(kBlockMagic[0] != kEndMagic[0],
              "the first marker byte tells a block from the end of stream");

} // namespace vq_format

// Coding limits, under the names the coders use.
inline constexpr std::int32_t VQ_MAX_ALPHA_SIZE = 258; // 256 MTF values + RUNA/RUNB - 1 + EOB
inline constexpr std::int32_t VQ_MAX_CODE_LEN = 23;    // decode table rows
inline constexpr std::int32_t VQ_RUNA = 0;
inline constexpr std::int32_t VQ_RUNB = 1;
inline constexpr std::int32_t VQ_N_GROUPS = 6;  // most coding tables per block
inline constexpr std::int32_t VQ_G_SIZE = 50;   // symbols per selector group
inline constexpr std::int32_t VQ_N_ITERS = 4;   // table refinement passes
inline constexpr std::int32_t VQ_MAX_SELECTORS = 2 + (vq_format::kMaxBlockBytes / VQ_G_SIZE);
static_assert(VQ_MAX_SELECTORS == 18002, "selector capacity");

// Block bytes repeated past the end, so the sort's comparison kernel can
// read up to this far beyond a rotation's start without wrapping.
inline constexpr std::int32_t VQ_N_OVERSHOOT = 34;

// Work factor: the range a caller may pass, and what 0 stands for.
inline constexpr int VQ_MAX_WORK_FACTOR = 250;
inline constexpr int VQ_DEFAULT_WORK_FACTOR = 30;

// Verbosity levels a caller may ask for.
inline constexpr int VQ_MAX_VERBOSITY = 4;

namespace vq_format {

// Most bits a valid block of the level occupies: the fixed header fields, a
// full symbol map, the selectors a full block uses, six tables of the
// longest delta codes, and one symbol of the longest code per block byte
// (every symbol but the end-of-block one adds at least one byte) plus the
// end symbol.
constexpr std::uint64_t max_block_bits(int level) {
  const std::uint64_t n = static_cast<std::uint64_t>(kBlockUnit) * static_cast<std::uint64_t>(level);
  return kMarkerBits + kBlockCrcBits + kRandomisedBits + kOrigPtrBits + kMapGroupsBits +
         16ull * kMapGroupBits + kTableCountBits + kSelectorCountBits +
         static_cast<std::uint64_t>(VQ_MAX_SELECTORS) * VQ_N_GROUPS +
         VQ_N_GROUPS * (kCodeLengthStartBits + VQ_MAX_ALPHA_SIZE * static_cast<std::uint64_t>(kMaxLengthDeltaBits)) +
         (n + 1) * kMaxSymbolBits;
}

} // namespace vq_format
