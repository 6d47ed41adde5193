// crc.h -- the stream's CRC: 32-bit polynomial 0x04C11DB7, most significant
// bit first, start 0xffffffff, final complement.  One table lookup folds a
// whole byte into the running value; the table is in crc_table.cpp.  Spans
// of bytes go through crc_update_span: sixteen bytes per carry-less
// multiply where the processor has one (crc_fold.cpp), else eight bytes per
// table step (crc_bytes.cpp), which also serves as the reference for it.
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
// byte-wise updates.  Takes the fastest way this processor offers.
UInt32 crc_update_span(UInt32 crc, const UChar *bytes, std::size_t n);

// The same value by eight-byte table steps, on every processor.
UInt32 crc_update_span_table(UInt32 crc, const UChar *bytes, std::size_t n);

// True when crc_update_span_fold may be called here: an x86 processor with
// the carry-less multiply and byte shuffle instructions.
bool crc_fold_available();

// The same value by carry-less multiply folding; only where
// crc_fold_available() says so.
UInt32 crc_update_span_fold(UInt32 crc, const UChar *bytes, std::size_t n);

inline UInt32 crc_combine(UInt32 combined, UInt32 block_crc) {
  return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

// Statement forms, for code that keeps its CRC in a named variable.
#define VQ_UPDATE_CRC(crcVar, cha) ((crcVar) = crc_update((crcVar), (UChar)(cha)))
#define VQ_INITIALISE_CRC(crcVar) ((crcVar) = kCrcStart)
#define VQ_FINALISE_CRC(crcVar) ((crcVar) = ~(crcVar))
