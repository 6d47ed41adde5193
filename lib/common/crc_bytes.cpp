// crc_bytes.cpp -- the stream's CRC over a span of bytes, eight bytes per
// step (slicing), and the choice between it and the folding CRC of
// crc_fold.cpp.  The sliced code runs on every processor and is the
// reference the folding CRC is tested against.
//
// Why it is fast: the byte-wise update is one table lookup per byte, each
// waiting for the previous one.  Here the running value is combined with
// the next eight bytes and each of those eight bytes is looked up in its
// own table -- table k holds the effect of a byte followed by k zero
// bytes -- so the eight lookups are independent and run in parallel, and
// the chain from one step to the next is a single xor tree.
//
// The CRC is processed most significant bit first, so the bytes are taken
// as big-endian words and the table for the byte furthest from the end of
// the step is the one with the most zero bytes behind it.  The tables are
// computed at compile time from the polynomial and checked there against
// the byte-wise and the bit-wise definition.
#include <array>
#include <cstddef>

#include "common/crc.h"

namespace {

constexpr int kSlices = 8;
using SliceTables = std::array<std::array<UInt32, 256>, kSlices>;

// The polynomial step written out, so the tables depend on nothing but it.
constexpr UInt32 byte_entry(UInt32 v) {
  UInt32 c = v << 24;
  for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? ((c << 1) ^ 0x04C11DB7u) : (c << 1);
  return c;
}

// Table k: the value a CRC of zero takes after byte v and then k zero
// bytes.  Each zero byte is one more byte-wise step.
constexpr SliceTables make_tables() {
  SliceTables t{};
  for (UInt32 v = 0; v < 256; v++) t[0][v] = byte_entry(v);
  for (int k = 1; k < kSlices; k++)
    for (UInt32 v = 0; v < 256; v++) {
      const UInt32 prev = t[k - 1][v];
      t[k][v] = (prev << 8) ^ t[0][prev >> 24];
    }
  return t;
}

constexpr SliceTables kTables = make_tables();

constexpr UInt32 load_be32(const UChar *p) {
  return (UInt32(p[0]) << 24) | (UInt32(p[1]) << 16) | (UInt32(p[2]) << 8) | UInt32(p[3]);
}

constexpr UInt32 update_bytewise(UInt32 crc, const UChar *p, std::size_t n) {
  for (std::size_t i = 0; i < n; i++) crc = (crc << 8) ^ kTables[0][(crc >> 24) ^ p[i]];
  return crc;
}

constexpr UInt32 update_sliced(UInt32 crc, const UChar *p, std::size_t n) {
  // HOT: eight bytes per step, once per eight input bytes.
  while (n >= 8) {
    const UInt32 hi = crc ^ load_be32(p);
    const UInt32 lo = load_be32(p + 4);
    crc = kTables[7][hi >> 24] ^ kTables[6][(hi >> 16) & 0xff] ^
          kTables[5][(hi >> 8) & 0xff] ^ kTables[4][hi & 0xff] ^
          kTables[3][lo >> 24] ^ kTables[2][(lo >> 16) & 0xff] ^
          kTables[1][(lo >> 8) & 0xff] ^ kTables[0][lo & 0xff];
    p += 8;
    n -= 8;
  }
  return update_bytewise(crc, p, n);
}

// ---- Compile-time checks -------------------------------------------------

// The definition itself, one bit at a time: shift the message in most
// significant bit first, xor the polynomial when a one falls off the top.
constexpr UInt32 update_bitwise(UInt32 crc, const UChar *p, std::size_t n) {
  for (std::size_t i = 0; i < n; i++) {
    crc ^= UInt32(p[i]) << 24;
    for (int k = 0; k < 8; k++) crc = (crc & 0x80000000u) ? ((crc << 1) ^ 0x04C11DB7u) : (crc << 1);
  }
  return crc;
}

// Every length 0..40 (no step, one step and a tail, several steps) from
// several start values gives the byte-wise and the bit-wise result.
constexpr bool sliced_matches_bytewise() {
  UChar bytes[40] = {};
  UInt32 x = 0x9E3779B9u;
  for (UChar &b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<UChar>(x >> 23);
  }
  for (UInt32 start : {kCrcStart, 0u, 0x80000001u})
    for (std::size_t n = 0; n <= sizeof bytes; n++)
      if (update_sliced(start, bytes, n) != update_bytewise(start, bytes, n) ||
          update_sliced(start, bytes, n) != update_bitwise(start, bytes, n))
        return false;
  return true;
}
static_assert(sliced_matches_bytewise(), "sliced CRC must equal the byte- and bit-wise CRC");

} // namespace

UInt32 crc_update_span_table(UInt32 crc, const UChar *bytes, std::size_t n) {
  return update_sliced(crc, bytes, n);
}

// The choice is made on every call: it is two loads of the processor
// description the runtime filled in at start-up, far cheaper than the span,
// and it keeps the library free of a writable "chosen function" global.
UInt32 crc_update_span(UInt32 crc, const UChar *bytes, std::size_t n) {
  if (crc_fold_available()) return crc_update_span_fold(crc, bytes, n);
  return update_sliced(crc, bytes, n);
}
