// Format tables: the CRC table (and the CRC over spans built on it) and the
// randomisation table.
#include <gtest/gtest.h>

#include "common/internal.h"

namespace {

UInt32 crcOf(const std::string& bytes) {
  UInt32 c;
  VQ_INITIALISE_CRC(c);
  for (unsigned char b : bytes) VQ_UPDATE_CRC(c, b);
  VQ_FINALISE_CRC(c);
  return c;
}

TEST(CrcTable, KnownValues) {
  struct Case { const char* in; UInt32 crc; };
  const Case cases[] = {{"123456789", 0xFC891918u}, {"abc", 0x648CBB73u}, {"", 0x00000000u}};
  for (const Case& c : cases) EXPECT_EQ(crcOf(c.in), c.crc) << c.in;
}

TEST(CrcTable, EntryOneIsThePolynomial) { EXPECT_EQ(VQX_crc32Table[1], 0x04C11DB7u); }

TEST(CrcTable, SpanUpdateEqualsByteUpdates) {
  // Lengths around the eight-byte step, at every alignment of the start,
  // from the start value and from a value mid-stream.
  std::string bytes;
  UInt32 x = 12345;
  for (int i = 0; i < 300; i++) {
    x = x * 1664525u + 1013904223u;
    bytes.push_back(static_cast<char>(x >> 24));
  }
  for (UInt32 start : {kCrcStart, 0x12345678u})
    for (size_t offset = 0; offset < 8; offset++)
      for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255, 291}) {
        UInt32 want = start;
        for (size_t i = offset; i < offset + n; i++) VQ_UPDATE_CRC(want, bytes[i]);
        const auto* p = reinterpret_cast<const UChar*>(bytes.data()) + offset;
        EXPECT_EQ(crc_update_span(start, p, n), want) << "offset " << offset << " length " << n;
      }
}

TEST(RandTable, AllEntriesInRange) {
  for (int i = 0; i < 512; i++) {
    EXPECT_GE(VQX_rNums[i], 50) << i;
    EXPECT_LE(VQX_rNums[i], 999) << i;
  }
}

}  // namespace
