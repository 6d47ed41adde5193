// The folding CRC against the table CRC: every short length at every
// alignment and from several start values (the set-up, the 64-byte steps,
// the 16-byte steps and the tail all meet there), then random spans, split
// points and contents in the manner of a fuzzer, and the dispatching entry
// point on the same spans.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/internal.h"

namespace {

std::vector<UChar> randomBytes(std::size_t n, UInt32 seed) {
  std::mt19937 gen(seed);
  std::vector<UChar> v(n);
  for (UChar& b : v) b = static_cast<UChar>(gen());
  return v;
}

UInt32 bytewise(UInt32 crc, const UChar* p, std::size_t n) {
  for (std::size_t i = 0; i < n; i++) VQ_UPDATE_CRC(crc, p[i]);
  return crc;
}

class CrcFold : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!crc_fold_available()) GTEST_SKIP() << "no carry-less multiply on this processor";
  }
};

TEST_F(CrcFold, EveryLengthAlignmentAndStartMatchesTheTable) {
  const std::vector<UChar> bytes = randomBytes(300 + 16, 7);
  for (UInt32 start : {kCrcStart, 0u, 0x80000001u, 0x12345678u})
    for (std::size_t offset = 0; offset < 16; offset++)
      for (std::size_t n = 0; n <= 300; n++) {
        const UChar* p = bytes.data() + offset;
        ASSERT_EQ(crc_update_span_fold(start, p, n), crc_update_span_table(start, p, n))
            << "start " << start << " offset " << offset << " length " << n;
      }
}

TEST_F(CrcFold, AllZeroAndAllOneSpansMatchTheTable) {
  // Uniform data keeps every remainder at its extremes: zero products, and
  // every coefficient set.
  for (UChar fill : {UChar{0x00}, UChar{0xFF}}) {
    const std::vector<UChar> bytes(4096, fill);
    for (std::size_t n : {64u, 65u, 127u, 128u, 1000u, 4096u})
      for (UInt32 start : {kCrcStart, 0u})
        EXPECT_EQ(crc_update_span_fold(start, bytes.data(), n),
                  crc_update_span_table(start, bytes.data(), n))
            << "fill " << int(fill) << " length " << n;
  }
}

TEST_F(CrcFold, RandomSpansAndSplitsMatchTheTable) {
  const std::vector<UChar> bytes = randomBytes(1 << 16, 11);
  std::mt19937 gen(12345);
  for (int trial = 0; trial < 3000; trial++) {
    const std::size_t offset = gen() % 64;
    const std::size_t n = gen() % (bytes.size() - offset);
    const UInt32 start = static_cast<UInt32>(gen());
    const UChar* p = bytes.data() + offset;
    // A span taken in two calls gives the same CRC as in one.
    const std::size_t cut = n == 0 ? 0 : gen() % n;
    const UInt32 want = crc_update_span_table(start, p, n);
    ASSERT_EQ(crc_update_span_fold(start, p, n), want) << "trial " << trial;
    ASSERT_EQ(crc_update_span_fold(crc_update_span_fold(start, p, cut), p + cut, n - cut), want)
        << "trial " << trial << " cut " << cut;
  }
}

TEST(CrcSpan, DispatchMatchesBytewiseOnLongSpans) {
  const std::vector<UChar> bytes = randomBytes(900000 + 3, 5);
  for (std::size_t offset : {0u, 3u})
    for (std::size_t n : {899999u, 900000u})
      EXPECT_EQ(crc_update_span(kCrcStart, bytes.data() + offset, n),
                bytewise(kCrcStart, bytes.data() + offset, n))
          << "offset " << offset << " length " << n;
}

}  // namespace

// The gatherer hands the span CRC its bytes in other pieces than it was
// given: spans and runs of every size around its buffer and direct-span
// limits, in random order, must still give the byte-wise CRC of the whole.
TEST(CrcGather, MixedSpansAndRunsMatchBytewise) {
  const std::vector<UChar> bytes = randomBytes(1 << 14, 17);
  std::mt19937 gen(99);
  const std::size_t limits[] = {0, 1, 15, 63, 64, CrcGather::kDirectBytes - 1,
                                CrcGather::kDirectBytes, CrcGather::kBufferBytes,
                                CrcGather::kBufferBytes + 1, 5000};
  for (int trial = 0; trial < 300; trial++) {
    CrcGather gather(kCrcStart);
    std::vector<UChar> whole;
    const int pieces = 1 + static_cast<int>(gen() % 40);
    for (int k = 0; k < pieces; k++) {
      if (gen() % 3 == 0) {
        const UChar b = static_cast<UChar>(gen());
        const std::size_t n = gen() % 256;
        gather.repeat(b, n);
        whole.insert(whole.end(), n, b);
      } else {
        const std::size_t n = gen() % 2 ? limits[gen() % std::size(limits)] : gen() % 300;
        const std::size_t at = gen() % (bytes.size() - n);
        gather.add(bytes.data() + at, n);
        whole.insert(whole.end(), bytes.begin() + at, bytes.begin() + at + n);
      }
    }
    ASSERT_EQ(gather.value(), bytewise(kCrcStart, whole.data(), whole.size())) << "trial " << trial;
  }
}
