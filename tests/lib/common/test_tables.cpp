// Format tables: the CRC table and the randomisation table.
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

TEST(RandTable, AllEntriesInRange) {
  for (int i = 0; i < 512; i++) {
    EXPECT_GE(VQX_rNums[i], 50) << i;
    EXPECT_LE(VQX_rNums[i], 999) << i;
  }
}

}  // namespace
