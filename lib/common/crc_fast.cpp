// crc_fast.cpp -- slice-by-8 form of the stream CRC (see crc_fast.h).
#include "common/crc_fast.h"

#include <array>

namespace vq_fast {
namespace {

using Tables = std::array<std::array<UInt32, 256>, 8>;

// Table 0 is the byte table; table k advances table k-1 by one zero byte.
constexpr Tables make_tables() {
  Tables t{};
  for (UInt32 v = 0; v < 256; v++) {
    UInt32 c = v << 24;
    for (int b = 0; b < 8; b++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : c << 1;
    t[0][v] = c;
  }
  for (int k = 1; k < 8; k++)
    for (UInt32 v = 0; v < 256; v++) {
      const UInt32 prev = t[k - 1][v];
      t[k][v] = (prev << 8) ^ t[0][prev >> 24];
    }
  return t;
}

constexpr Tables kTables = make_tables();
static_assert(kTables[0][1] == 0x04c11db7u && kTables[0][255] == 0xb1f740b4u,
              "byte table matches the stream's CRC table");

inline UInt32 step_byte(UInt32 crc, UChar b) { return (crc << 8) ^ kTables[0][(crc >> 24) ^ b]; }

}  // namespace

UInt32 crc_update_bytes(UInt32 crc, const UChar *p, size_t n) {
  // HOT: eight bytes per step; the first four meet the running value, which
  // is why they go through the tables furthest ahead.
  while (n >= 8) {
    const UInt32 x = crc ^ ((UInt32)p[0] << 24 | (UInt32)p[1] << 16 | (UInt32)p[2] << 8 | p[3]);
    crc = kTables[7][x >> 24] ^ kTables[6][(x >> 16) & 0xff] ^ kTables[5][(x >> 8) & 0xff] ^
          kTables[4][x & 0xff] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^
          kTables[0][p[7]];
    p += 8;
    n -= 8;
  }
  for (; n > 0; n--) crc = step_byte(crc, *p++);
  return crc;
}

}  // namespace vq_fast
