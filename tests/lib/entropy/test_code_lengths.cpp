// The encoder's fast code-length builder against the plain one: the same
// lengths for every frequency vector, ties, zeros, deep trees and length
// retries included.  A single differing length changes the compressed
// bytes, so the comparison is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/internal.h"

namespace {

std::vector<int> plainLengths(std::vector<Int32> freq, Int32 maxLen) {
  std::vector<UChar> len(freq.size(), 0xEE);
  VQX_hbMakeCodeLengths(len.data(), freq.data(), static_cast<Int32>(freq.size()), maxLen);
  return {len.begin(), len.end()};
}

std::vector<int> fastLengths(const std::vector<Int32>& freq, Int32 maxLen) {
  std::vector<UChar> len(freq.size(), 0xEE);
  vq_internal::make_code_lengths(len.data(), freq.data(), static_cast<Int32>(freq.size()), maxLen);
  return {len.begin(), len.end()};
}

// The most symbols a block has: the builders' weights are sized for counts
// that add up to at most this (with room to spare).
constexpr Int32 kBlockSymbols = 900001;

using Generator = std::function<std::vector<Int32>(std::mt19937&, int alphaSize)>;

std::vector<Int32> uniform(std::mt19937& rng, int n, Int32 hi) {
  std::uniform_int_distribution<Int32> d(0, hi);
  std::vector<Int32> f(static_cast<size_t>(n));
  for (Int32& x : f) x = d(rng);
  return f;
}

// Fibonacci-like weights, shuffled: the deepest trees a given total allows,
// so the 17-bit limit forces one or more rebuilds.  Counts past a block's
// worth are ones.
std::vector<Int32> fibonacci(std::mt19937& rng, int n) {
  std::vector<Int32> f(static_cast<size_t>(n), 1);
  Int32 total = n;
  for (int i = 2; i < n && total + f[i - 1] + f[i - 2] <= kBlockSymbols; i++) {
    f[i] = f[i - 1] + f[i - 2];
    total += f[i] - 1;
  }
  std::shuffle(f.begin(), f.end(), rng);
  return f;
}

// What move-to-front output looks like: counts falling geometrically with
// the symbol number (total about `draws`), jittered, many rare values at
// zero or one.
std::vector<Int32> geometric(std::mt19937& rng, int n, double p, int draws) {
  std::vector<Int32> f(static_cast<size_t>(n), 0);
  double share = p;
  for (Int32& x : f) {
    x = static_cast<Int32>(draws * share) + static_cast<Int32>(rng() % 3);
    share *= 1 - p;
  }
  return f;
}

TEST(CodeLengthsFast, SameLengthsAsThePlainBuilder) {
  struct Case {
    const char* what;
    Generator gen;
  };
  const Case cases[] = {
      // Few distinct values: ties between leaves, and between leaves and
      // inner nodes, on almost every merge.
      {"counts 0..1", [](std::mt19937& r, int n) { return uniform(r, n, 1); }},
      {"counts 0..3", [](std::mt19937& r, int n) { return uniform(r, n, 3); }},
      {"counts 0..50", [](std::mt19937& r, int n) { return uniform(r, n, 50); }},
      {"counts up to a full block", [](std::mt19937& r, int n) { return uniform(r, n, kBlockSymbols / n); }},
      {"all equal", [](std::mt19937& r, int n) { return std::vector<Int32>(n, 1 + static_cast<Int32>(r() % 7)); }},
      {"all zero", [](std::mt19937&, int n) { return std::vector<Int32>(n, 0); }},
      {"powers of two",
       [](std::mt19937& r, int n) {
         std::vector<Int32> f(static_cast<size_t>(n));
         for (Int32& x : f) x = Int32{1} << (r() % 12);
         return f;
       }},
      {"fibonacci (rebuilds)", [](std::mt19937& r, int n) { return fibonacci(r, n); }},
      {"geometric, a full block", [](std::mt19937& r, int n) { return geometric(r, n, 0.3, 890000); }},
      {"geometric, 50 symbols", [](std::mt19937& r, int n) { return geometric(r, n, 0.2, 50); }},
      {"one dominant count",
       [](std::mt19937& r, int n) {
         std::vector<Int32> f = uniform(r, n, 2);
         f[r() % static_cast<unsigned>(n)] = kBlockSymbols - 2 * n;
         return f;
       }},
  };
  const int sizes[] = {2, 3, 4, 5, 17, 50, 131, 257, 258};
  // 17 is the encoder's own limit.  Flattening stops at weights of 1 and 2,
  // whose trees over 258 symbols can be 10 deep, so much lower limits may
  // never be met (by either builder).
  const Int32 limits[] = {17, 20, 12};
  std::mt19937 rng(2024);
  int compared = 0;
  for (const Case& c : cases)
    for (int n : sizes)
      for (Int32 maxLen : limits) {
        for (int rep = 0; rep < 12; rep++) {
          const std::vector<Int32> freq = c.gen(rng, n);
          const std::string what = std::string(c.what) + ", " + std::to_string(n) + " symbols, limit " +
                                   std::to_string(maxLen) + ", rep " + std::to_string(rep);
          ASSERT_EQ(fastLengths(freq, maxLen), plainLengths(freq, maxLen)) << what;
          compared++;
        }
      }
  EXPECT_GT(compared, 3000);
}

// The builder of a pass's tables side by side: each table's lengths are
// the plain builder's, whatever the others hold -- the heaps run in
// lockstep, so a step that leaked from one tree into another, or a tree
// too deep among others that are not, would show here.
TEST(CodeLengthsFast, TablesBuiltTogetherGetTheirOwnLengths) {
  const std::function<std::vector<Int32>(std::mt19937&, int)> gens[] = {
      [](std::mt19937& r, int n) { return uniform(r, n, 1); },
      [](std::mt19937& r, int n) { return uniform(r, n, kBlockSymbols / 6 / n); },
      [](std::mt19937& r, int n) { return fibonacci(r, n); },
      [](std::mt19937& r, int n) { return geometric(r, n, 0.3, 150000); },
      [](std::mt19937&, int n) { return std::vector<Int32>(n, 0); },
      [](std::mt19937& r, int n) { return geometric(r, n, 0.05, 50); },
  };
  const int sizes[] = {2, 3, 7, 64, 65, 131, 258};
  std::mt19937 rng(77);
  int deep = 0;
  for (int count = 1; count <= vq_internal::kMaxTogether; count++)
    for (int n : sizes)
      for (int rep = 0; rep < 20; rep++) {
        std::vector<std::vector<Int32>> freq;
        std::vector<std::vector<UChar>> len;
        for (int t = 0; t < count; t++) {
          freq.push_back(gens[rng() % std::size(gens)](rng, n));
          len.emplace_back(static_cast<size_t>(n), 0xEE);
        }
        std::vector<UChar*> lens;
        std::vector<const Int32*> freqs;
        for (int t = 0; t < count; t++) {
          lens.push_back(len[t].data());
          freqs.push_back(freq[t].data());
        }
        vq_internal::make_code_lengths_together(lens.data(), freqs.data(), count, n, 17);
        for (int t = 0; t < count; t++) {
          const std::vector<int> got(len[t].begin(), len[t].end());
          ASSERT_EQ(got, plainLengths(freq[t], 17))
              << count << " tables, " << n << " symbols, table " << t << ", rep " << rep;
          const std::vector<int> unlimited = fastLengths(freq[t], 40);
          if (*std::max_element(unlimited.begin(), unlimited.end()) > 17) deep++;
        }
      }
  // Some tables needed the rebuild while sharing a pass with others.
  EXPECT_GT(deep, 20);
}

// The one-pass canonical codes against the literal assignment, over the
// lengths the builder makes from the same kinds of counts (every length
// 1..17 occurs among them, with gaps between lengths in use).
TEST(CodeLengthsFast, OnePassCodesAreTheCanonicalOnes) {
  std::mt19937 rng(5);
  int compared = 0;
  for (int n : {2, 3, 50, 131, 258})
    for (int rep = 0; rep < 40; rep++) {
      const std::vector<Int32> freq = rep % 2 ? fibonacci(rng, n) : geometric(rng, n, 0.3, 90000);
      std::vector<UChar> len(static_cast<size_t>(n));
      vq_internal::make_code_lengths(len.data(), freq.data(), n, 17);
      const Int32 minLen = *std::min_element(len.begin(), len.end());
      const Int32 maxLen = *std::max_element(len.begin(), len.end());
      std::vector<Int32> want(static_cast<size_t>(n), -1), got(static_cast<size_t>(n), -2);
      VQX_hbAssignCodes(want.data(), len.data(), minLen, maxLen, n);
      vq_internal::assign_codes(got.data(), len.data(), n);
      ASSERT_EQ(got, want) << n << " symbols, rep " << rep;
      compared++;
    }
  EXPECT_EQ(compared, 200);
}

TEST(CodeLengthsFast, RebuildsAreTakenWhenTheTreeIsTooDeep) {
  // The differential test is only as good as the paths its vectors reach:
  // this one must need the rebuild (unlimited, it is deeper than 17), and both
  // builders must then agree on lengths within the limit.
  std::vector<Int32> freq(32, 1);
  for (size_t i = 2; i < freq.size(); i++) freq[i] = freq[i - 1] + freq[i - 2];
  const std::vector<int> unlimited = fastLengths(freq, 40);
  EXPECT_GT(*std::max_element(unlimited.begin(), unlimited.end()), 17);
  const std::vector<int> limited = fastLengths(freq, 17);
  EXPECT_LE(*std::max_element(limited.begin(), limited.end()), 17);
  EXPECT_EQ(limited, plainLengths(freq, 17));
}

TEST(CodeLengthsFast, KnownTieBreaksHold) {
  // The plain builder's documented tie rules, through the fast builder.
  struct Case {
    const char* what;
    std::vector<Int32> freq;
    std::vector<int> len;
  };
  const Case cases[] = {
      {"equal triple", {1, 1, 1}, {2, 2, 1}},
      {"depth tie-break", {2, 1, 1, 2}, {2, 2, 2, 2}},
      {"leaf before equal inner node", {1, 1, 2, 1, 4}, {3, 3, 3, 3, 1}},
      {"left child on equal", {2, 6, 3, 3}, {3, 1, 2, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(fastLengths(c.freq, 17), c.len) << c.what;
}

}  // namespace
