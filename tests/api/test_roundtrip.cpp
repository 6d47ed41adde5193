// Round trips through the stream interface: whatever the encoder writes,
// both decoding modes give back exactly the input, with the same results
// and byte totals, however the input and output are cut into pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "decode_driver.h"
#include "stream_compress.h"
#include "vqlib.h"

namespace {

using vqtest::decodeStream;
using vqtest::DecodeOutcome;

std::string compress(const std::string& in, int level, const std::vector<size_t>& flushAt = {}) {
  return vqtest::compressWithFlushes(in, level, flushAt);
}

// Random bytes in which no byte equals its predecessor, so the run-length
// front end leaves them as they are and the block holds exactly n bytes.
std::string runFreeRandom(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    char c;
    do c = (char)(rng() & 0xff);
    while (i > 0 && c == s[i - 1]);
    s[i] = c;
  }
  return s;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = (char)(rng() & 0xff);
  return s;
}

std::string textLike(size_t n, unsigned seed = 11) {
  static const char* words[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet, ", "consectetur ",
                                "adipiscing ", "elit. ", "Sed ", "do ", "eiusmod ", "tempor.\n"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 12];
  s.resize(n);
  return s;
}

std::string runs(std::initializer_list<int> lengths) {
  std::string s;
  char c = 'A';
  for (int n : lengths) s.append((size_t)n, c++);
  return s;
}

std::string allByteValues() {
  std::string s;
  for (int v = 0; v < 256; v++) s.push_back((char)v);
  return s;
}

// Number of blocks, from the per-block diagnostic lines.
int blockCount(const std::string& stream) {
  ::testing::internal::CaptureStderr();
  decodeStream(stream, 0, vqtest::kAll, 1 << 16, 2);
  const std::string err = ::testing::internal::GetCapturedStderr();
  int n = 0;
  for (size_t p = err.find("huff+mtf"); p != std::string::npos; p = err.find("huff+mtf", p + 1)) n++;
  return n;
}

void expectRoundTrip(const std::string& in, const std::string& stream) {
  ASSERT_FALSE(stream.empty()) << "compression failed";
  const DecodeOutcome fast = decodeStream(stream, 0);
  EXPECT_EQ(fast.ret, VQ_STREAM_END);
  EXPECT_TRUE(fast.out == in) << "output differs (" << fast.out.size() << " vs " << in.size() << " bytes)";
  EXPECT_EQ(fast.totalOut, in.size());
  EXPECT_EQ(fast.totalIn, stream.size());
  EXPECT_EQ(fast.unread, 0u);
  EXPECT_TRUE(decodeStream(stream, 1) == fast) << "low-memory mode differs";
}

struct Case {
  const char* name;
  std::string data;
  int level;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, BothModesGiveBackTheInput) {
  const Case& c = GetParam();
  expectRoundTrip(c.data, compress(c.data, c.level));
}

INSTANTIATE_TEST_SUITE_P(
    Stream, RoundTrip,
    ::testing::Values(Case{"Empty", "", 9}, Case{"OneByte", "Z", 1},
                      Case{"Runs3", runs({3}), 1}, Case{"Runs4", runs({4}), 1},
                      Case{"Runs5", runs({5}), 1}, Case{"Runs255", runs({255}), 1},
                      Case{"Runs256", runs({256}), 1}, Case{"Runs259", runs({259}), 1},
                      Case{"MixedRuns", runs({3, 4, 5, 255, 256, 259, 1, 2, 4, 1000, 4}), 1},
                      Case{"AllByteValues", allByteValues(), 1},
                      Case{"AllByteValuesRepeated", [] {
                             std::string s;
                             for (int i = 0; i < 40; i++) s += allByteValues();
                             return s;
                           }(), 3},
                      Case{"Random", randomBytes(70000, 5), 1},
                      Case{"Text", textLike(120000), 9},
                      Case{"OneValueRepeated", std::string(300000, 'x'), 2},
                      Case{"ShortPeriod", [] {
                             std::string s;
                             while (s.size() < 200000) s += "abcabcabd";
                             return s;
                           }(), 5},
                      Case{"MultiBlock", textLike(250000, 3) + randomBytes(30000, 4), 1}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Gathering stops once a level-k block holds 100000 * k - 19 bytes after the
// run-length front end, with the byte just taken still pending; when the
// whole input is presented for finishing, that byte still joins the last
// block.  Run-free data fills a block byte for byte, so 100000 * k - 17
// bytes are the first size that needs a second block.
TEST(RoundTrip, SizesAroundTheBlockSize) {
  struct Size {
    int level;
    size_t n;
    int blocks;
  };
  const Size sizes[] = {{1, 99981, 1}, {1, 99982, 1}, {1, 99983, 2},
                        {9, 899981, 1}, {9, 899982, 1}, {9, 899983, 2}};
  const std::string data = runFreeRandom(899983, 17);
  for (const Size& s : sizes) {
    SCOPED_TRACE(testing::Message() << "level " << s.level << ", " << s.n << " bytes");
    const std::string in = data.substr(0, s.n);
    const std::string stream = compress(in, s.level);
    expectRoundTrip(in, stream);
    EXPECT_EQ(blockCount(stream), s.blocks);
  }
}

TEST(RoundTrip, FlushesInTheMiddle) {
  const std::string in = textLike(30000) + runs({600, 3}) + randomBytes(5000, 9);
  struct Case {
    std::vector<size_t> flushAt;
    int blocks;
  };
  const Case cases[] = {
      {{1000}, 2},
      {{1, 2, 3}, 4},
      {{0, 0, 500, 500}, 2},  // flushes with nothing new make no block
      {{10000, 30300, in.size()}, 3},
  };
  for (const Case& c : cases) {
    const std::string stream = compress(in, 1, c.flushAt);
    expectRoundTrip(in, stream);
    EXPECT_EQ(blockCount(stream), c.blocks);
  }
}

TEST(RoundTrip, OneByteAtATimeGivesTheWholeBufferResult) {
  const std::string in = textLike(20000) + runs({4, 300, 2}) + randomBytes(3000, 1);
  const std::string stream = compress(in, 1, {7000});
  ASSERT_FALSE(stream.empty());
  for (int small : {0, 1}) {
    const DecodeOutcome whole = decodeStream(stream, small);
    EXPECT_EQ(whole.ret, VQ_STREAM_END);
    EXPECT_TRUE(decodeStream(stream, small, 1, 1) == whole) << "small " << small;
    EXPECT_TRUE(decodeStream(stream, small, 1, 1 << 16) == whole) << "small " << small;
    EXPECT_TRUE(decodeStream(stream, small, 1 << 16, 1) == whole) << "small " << small;
    EXPECT_TRUE(decodeStream(stream, small, 3, 7) == whole) << "small " << small;
  }
}

TEST(RoundTrip, ConcatenatedStreamsLeaveTheNextOneUnread) {
  const std::string a = compress("first stream", 1), b = compress(textLike(5000), 9);
  const std::string both = a + b;
  for (int small : {0, 1}) {
    const DecodeOutcome first = decodeStream(both, small);
    EXPECT_EQ(first.ret, VQ_STREAM_END);
    EXPECT_EQ(first.out, "first stream");
    EXPECT_EQ(first.unread, b.size());
    const DecodeOutcome second = decodeStream(both.substr(a.size()), small);
    EXPECT_EQ(second.ret, VQ_STREAM_END);
    EXPECT_EQ(second.out, textLike(5000));
  }
}

}  // namespace
