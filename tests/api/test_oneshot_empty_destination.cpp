// Faults in the library that the fuzz targets found, each as the smallest
// call sequence that shows it, kept as regression tests.
#include <gtest/gtest.h>

#include "vqlib.h"

namespace {

// Empty data into a zero-byte destination: the one finishing call makes
// no progress (no input, no room) and the call reports a sequence error,
// although the documented answer for a destination too small is
// VQ_OUTBUFF_FULL, as a one-byte destination gets.
TEST(OneShotCompressFinding, EmptyDataIntoZeroBytesIsReportedFull) {
  char dest[1];
  const char src[1] = {0};
  unsigned int len = 0;
  EXPECT_EQ(VQX_vqBuffToBuffCompress(dest, &len, src, 0, 1, 0, 0), VQ_OUTBUFF_FULL);
  len = 1;
  EXPECT_EQ(VQX_vqBuffToBuffCompress(dest, &len, src, 0, 1, 0, 0), VQ_OUTBUFF_FULL);
}

}  // namespace
