// Huffman code construction: code lengths from frequencies (tree shape,
// tie-breaks, length limit), canonical codes, and the decoder's tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/internal.h"

namespace {

std::vector<int> makeLengths(std::vector<Int32> freq, Int32 maxLen) {
  std::vector<UChar> len(freq.size(), 0xEE);
  VQX_hbMakeCodeLengths(len.data(), freq.data(), static_cast<Int32>(freq.size()), maxLen);
  return std::vector<int>(len.begin(), len.end());
}

// Sum of 2^(32 - length) over all symbols; exactly 2^32 for a complete
// prefix code (Kraft equality).
uint64_t kraftSum(const std::vector<int>& len) {
  uint64_t sum = 0;
  for (int l : len) sum += uint64_t{1} << (32 - l);
  return sum;
}
constexpr uint64_t kKraftComplete = uint64_t{1} << 32;

// Optimal total cost sum(freq * len) of an unrestricted Huffman code,
// computed independently by repeatedly merging the two lightest weights.
uint64_t optimalCost(std::vector<Int32> freq) {
  std::vector<uint64_t> w;
  for (Int32 f : freq) w.push_back(f == 0 ? 1 : f);
  uint64_t cost = 0;
  while (w.size() > 1) {
    std::sort(w.begin(), w.end());
    const uint64_t m = w[0] + w[1];
    cost += m;
    w.erase(w.begin(), w.begin() + 2);
    w.push_back(m);
  }
  return cost;
}

uint64_t actualCost(const std::vector<Int32>& freq, const std::vector<int>& len) {
  uint64_t cost = 0;
  for (size_t i = 0; i < freq.size(); i++) cost += uint64_t(freq[i] == 0 ? 1 : freq[i]) * len[i];
  return cost;
}

// ---- Code lengths ---------------------------------------------------------

TEST(HuffmanLengths, SmallFixturesGiveExactLengths) {
  struct Case {
    const char* what;
    std::vector<Int32> freq;
    std::vector<int> len;
  };
  const Case cases[] = {
      // The two light symbols merge first.
      {"10,1,1", {10, 1, 1}, {1, 2, 2}},
      // Three equal weights: the entry sifted down passes its equal, so
      // symbols 0 and 1 are merged and symbol 2 stays shallow.
      {"equal triple", {1, 1, 1}, {2, 2, 1}},
      // Equal weights with different depths: the two leaves (shallower)
      // merge before the inner node of the same weight, giving a balanced
      // tree instead of lengths 2,3,3,1.
      {"depth tie-break", {2, 1, 1, 2}, {2, 2, 2, 2}},
      // Counts 0 and 1 weigh the same.
      {"zero counts as one", {0, 1, 0}, {2, 2, 1}},
      {"two symbols", {5, 900}, {1, 1}},
      // Symbol 2 (weight 2) ties with the inner node of symbols 0 and 1
      // (weight 1 + 1) and wins as the shallower one: all four light
      // symbols end at depth 3 instead of 4, 4, 2, 3.
      {"leaf before equal inner node", {1, 1, 2, 1, 4}, {3, 3, 3, 3, 1}},
      // After the first pop, symbols 2 and 3 (equal weights) are children
      // of the root; the left one is taken, so symbol 3 pairs with 0.
      {"left child on equal", {2, 6, 3, 3}, {3, 1, 2, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(makeLengths(c.freq, 17), c.len) << c.what;
}

TEST(HuffmanLengths, FlatteningHalvesWeightsUntilTheLimitHolds) {
  struct Case {
    const char* what;
    std::vector<Int32> freq;
    Int32 maxLen;
    std::vector<int> len;
  };
  const Case cases[] = {
      // Depth 4 -> weights 14,18,8,2,3 (depth 4) -> 8,10,5,2,2 (depth 4)
      // -> 5,6,3,2,2, which fits in 3 bits.
      {"three rebuilds", {27, 35, 14, 3, 4}, 3, {2, 2, 2, 3, 3}},
      // A zero count flattens as a weight of one: (1 + 1 / 2) stays 1.
      {"zero count", {3, 37, 36, 6, 0}, 3, {3, 2, 2, 2, 3}},
      // Limit not reached: no flattening at all.
      {"limit exactly met", {27, 35, 14, 3, 4}, 4, {2, 1, 3, 4, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(makeLengths(c.freq, c.maxLen), c.len) << c.what;
}

TEST(HuffmanLengths, ZeroAndOneFrequenciesAreIndistinguishable) {
  std::mt19937 rng(7);
  std::vector<Int32> withZeros(100), withOnes(100);
  for (int i = 0; i < 100; i++) {
    withZeros[i] = (rng() % 3 == 0) ? 0 : static_cast<Int32>(rng() % 50);
    withOnes[i] = withZeros[i] == 0 ? 1 : withZeros[i];
  }
  EXPECT_EQ(makeLengths(withZeros, 17), makeLengths(withOnes, 17));
}

TEST(HuffmanLengths, AllZeroOverFullAlphabetIsNearlyFlat) {
  const std::vector<int> len = makeLengths(std::vector<Int32>(258, 0), 17);
  int n8 = 0, n9 = 0;
  for (int l : len) {
    ASSERT_TRUE(l == 8 || l == 9) << l;
    (l == 8 ? n8 : n9)++;
  }
  // 254 codes of 8 bits and 4 of 9 bits fill the code space exactly.
  EXPECT_EQ(n8, 254);
  EXPECT_EQ(n9, 4);
  EXPECT_EQ(kraftSum(len), kKraftComplete);
}

// Fibonacci frequencies make the deepest possible tree: 30 symbols would
// need 29 bits unrestricted, so the limit of 17 forces flattening.
std::vector<Int32> fibonacciFreq(int n) {
  std::vector<Int32> f(n);
  f[0] = 1;
  f[1] = 1;
  for (int i = 2; i < n; i++) f[i] = f[i - 1] + f[i - 2];
  return f;
}

TEST(HuffmanLengths, LengthLimitHoldsAndCodeStaysComplete) {
  const std::vector<Int32> freq = fibonacciFreq(30);
  // Without a binding limit the tree really is deeper than 17.
  const std::vector<int> unlimited = makeLengths(freq, 32);
  EXPECT_GT(*std::max_element(unlimited.begin(), unlimited.end()), 17);
  EXPECT_EQ(actualCost(freq, unlimited), optimalCost(freq));

  for (Int32 maxLen : {17, 12, 5}) {
    const std::vector<int> len = makeLengths(freq, maxLen);
    for (int l : len) {
      EXPECT_GE(l, 1);
      EXPECT_LE(l, maxLen);
    }
    EXPECT_EQ(kraftSum(len), kKraftComplete) << "maxLen " << maxLen;
  }
}

// For random frequency sets that do not hit the limit, the result must be an
// optimal (minimum total length) complete prefix code.
TEST(HuffmanLengths, UnlimitedResultIsOptimalAndComplete) {
  std::mt19937 rng(12345);
  for (int alphaSize : {2, 3, 7, 50, 258}) {
    for (int trial = 0; trial < 20; trial++) {
      std::vector<Int32> freq(alphaSize);
      for (Int32& f : freq) f = static_cast<Int32>(rng() % (trial % 2 ? 5 : 10000));
      const std::vector<int> len = makeLengths(freq, 32);
      ASSERT_EQ(kraftSum(len), kKraftComplete) << alphaSize << "/" << trial;
      ASSERT_EQ(actualCost(freq, len), optimalCost(freq)) << alphaSize << "/" << trial;
    }
  }
}

// ---- Canonical codes ----------------------------------------------------

std::vector<Int32> assign(const std::vector<int>& lens) {
  std::vector<UChar> len(lens.begin(), lens.end());
  std::vector<Int32> code(lens.size(), -1);
  const int mn = *std::min_element(lens.begin(), lens.end());
  const int mx = *std::max_element(lens.begin(), lens.end());
  VQX_hbAssignCodes(code.data(), len.data(), mn, mx, static_cast<Int32>(len.size()));
  return code;
}

TEST(HuffmanCodes, CanonicalAssignment) {
  struct Case {
    const char* what;
    std::vector<int> len;
    std::vector<Int32> code;
  };
  const Case cases[] = {
      {"10,1,1 -> 0, 10, 11", {1, 2, 2}, {0, 2, 3}},
      {"all equal", {3, 3, 3, 3, 3, 3, 3, 3}, {0, 1, 2, 3, 4, 5, 6, 7}},
      // Within a length symbols go in increasing order; the first code of
      // the next length is twice the one after the last of this length.
      {"mixed order", {2, 1, 3, 3}, {2, 0, 6, 7}},
      // A length gap doubles once per skipped length.
      {"gap", {1, 3, 3, 3, 3}, {0, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) EXPECT_EQ(assign(c.len), c.code) << c.what;
}

// ---- Decode tables ------------------------------------------------------

struct DecodeTables {
  Int32 limit[VQ_MAX_ALPHA_SIZE];
  Int32 base[VQ_MAX_ALPHA_SIZE];
  Int32 perm[VQ_MAX_ALPHA_SIZE];
  int minLen, maxLen;
};

DecodeTables buildTables(const std::vector<int>& lens) {
  DecodeTables t;
  std::fill(std::begin(t.limit), std::end(t.limit), 0x5A5A5A5A);
  std::fill(std::begin(t.base), std::end(t.base), 0x5A5A5A5A);
  std::vector<UChar> len(lens.begin(), lens.end());
  t.minLen = *std::min_element(lens.begin(), lens.end());
  t.maxLen = *std::max_element(lens.begin(), lens.end());
  VQX_hbCreateDecodeTables(t.limit, t.base, t.perm, len.data(), t.minLen, t.maxLen,
                           static_cast<Int32>(len.size()));
  return t;
}

// The decoder's walk: start with minLen bits, extend while above the limit.
int decodeOne(const DecodeTables& t, Int32 code, int codeLen) {
  int l = t.minLen;
  Int32 v = code >> (codeLen - l);
  while (v > t.limit[l]) {
    l++;
    if (l > codeLen) return -1;
    v = (v << 1) | ((code >> (codeLen - l)) & 1);
  }
  if (l != codeLen) return -1;
  return t.perm[v - t.base[l]];
}

TEST(HuffmanDecodeTables, SmallFixture) {
  const DecodeTables t = buildTables({1, 2, 2});
  EXPECT_EQ(t.perm[0], 0);
  EXPECT_EQ(t.perm[1], 1);
  EXPECT_EQ(t.perm[2], 2);
  EXPECT_EQ(t.limit[1], 0);
  EXPECT_EQ(t.limit[2], 3);
  EXPECT_EQ(t.base[1], 0);
  EXPECT_EQ(t.base[2], 1);
  // Outside minLen..maxLen: limit is 0, base below is 0 and above holds
  // the alphabet size.
  EXPECT_EQ(t.limit[0], 0);
  EXPECT_EQ(t.limit[3], 0);
  EXPECT_EQ(t.limit[22], 0);
  EXPECT_EQ(t.base[0], 0);
  EXPECT_EQ(t.base[3], 3);
  EXPECT_EQ(t.base[22], 3);
}

TEST(HuffmanDecodeTables, DecodeEveryAssignedCode) {
  std::mt19937 rng(99);
  std::vector<std::vector<Int32>> freqSets = {fibonacciFreq(30), std::vector<Int32>(258, 0),
                                              {10, 1, 1}, {3, 3}};
  for (int i = 0; i < 10; i++) {
    std::vector<Int32> f(3 + rng() % 256);
    for (Int32& x : f) x = static_cast<Int32>(rng() % 2 ? rng() % 4 : rng() % 100000);
    freqSets.push_back(f);
  }
  for (size_t k = 0; k < freqSets.size(); k++) {
    const std::vector<int> len = makeLengths(freqSets[k], 17);
    const std::vector<Int32> code = assign(len);
    const DecodeTables t = buildTables(len);
    for (size_t sym = 0; sym < len.size(); sym++)
      ASSERT_EQ(decodeOne(t, code[sym], len[sym]), static_cast<int>(sym))
          << "set " << k << " symbol " << sym << " length " << len[sym];
  }
}

}  // namespace
