// crc.h -- the stream's CRC: 32-bit polynomial 0x04C11DB7, most significant
// bit first, start 0xffffffff, final complement.  One table lookup folds a
// whole byte into the running value; the table is in crc_table.cpp.  Spans
// of bytes go eight at a time through crc_update_span (crc_bytes.cpp).
//
// The block CRC covers a block's original bytes; the combined CRC folds the
// block CRCs of a stream together in order (rotate left by one, xor).
#pragma once

#include <cstddef>

#include "common/types.h"

extern "C" {
VQ_API extern const UInt32 VQX_crc32Table[256];
}

inline constexpr UInt32 kCrcStart = 0xffffffffu;

[[gnu::always_inline]] inline UInt32 crc_update(UInt32 crc, UChar b) {
  return (crc << 8) ^ VQX_crc32Table[(crc >> 24) ^ b];
}

// The CRC after the n bytes at bytes, from crc; the same value as n
// byte-wise updates.
UInt32 crc_update_span(UInt32 crc, const UChar *bytes, std::size_t n);

inline UInt32 crc_combine(UInt32 combined, UInt32 block_crc) {
  return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

// Statement forms, for code that keeps its CRC in a named variable.
#define VQ_UPDATE_CRC(crcVar, cha) ((crcVar) = crc_update((crcVar), (UChar)(cha)))
#define VQ_INITIALISE_CRC(crcVar) ((crcVar) = kCrcStart)
#define VQ_FINALISE_CRC(crcVar) ((crcVar) = ~(crcVar))
