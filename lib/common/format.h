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
inline constexpr std::int32_t VQ_MAX_SELECTORS = 2 + (900000 / VQ_G_SIZE);
static_assert(VQ_MAX_SELECTORS == 18002, "selector capacity");

// Block bytes repeated past the end, so the sort's comparison kernel can
// read up to this far beyond a rotation's start without wrapping.
inline constexpr std::int32_t VQ_N_OVERSHOOT = 34;

// Work factor: the range a caller may pass, and what 0 stands for.
inline constexpr int VQ_MAX_WORK_FACTOR = 250;
inline constexpr int VQ_DEFAULT_WORK_FACTOR = 30;

// Verbosity levels a caller may ask for.
inline constexpr int VQ_MAX_VERBOSITY = 4;
