// The block sorter's one decision: which sort runs.  With the literal sorts
// alone: small blocks go to the fallback sort, ordinary large blocks to the
// main sort, and a large block too repetitive for the work budget to the
// main sort and then the fallback sort.  By default the suffix sorter takes
// every block with distinct rotations, after a short main sort attempt on
// blocks that look incompressible.  Whichever ran, the order is the sorted
// rotations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/internal.h"
#include "sort/block_sorter.h"

namespace {

struct SortRun {
  std::vector<SortKind> sorts;
  std::vector<UInt32> order;
  Int32 origPtr;
};

void record(void* ctx, SortKind kind) { static_cast<std::vector<SortKind>*>(ctx)->push_back(kind); }

SortRun sortWithTrace(const std::string& data, Int32 work_factor, bool literal = true,
                      Int32 verbosity = 0) {
  const Int32 n = static_cast<Int32>(data.size());
  std::vector<UInt32> arr1(BlockWorkspace::order_words(n)), arr2(BlockWorkspace::block_words(n)),
      ftab(BlockWorkspace::kFtabWords);
  BlockWorkspace ws{arr1.data(), arr2.data(), ftab.data(), n};
  ws.literal_sorts_only = literal;
  std::copy(data.begin(), data.end(), ws.block());
  SortRun r;
  if (verbosity > 0) testing::internal::CaptureStderr();
  r.origPtr = sort_block(ws, n, work_factor, verbosity, record, &r.sorts);
  if (verbosity > 0) testing::internal::GetCapturedStderr();
  r.order.assign(ws.order(), ws.order() + n);
  EXPECT_EQ(std::string(ws.block(), ws.block() + n), data) << "block bytes kept";
  return r;
}

// True when order lists every rotation once, in non-decreasing order
// (equal rotations of a periodic block may come in any order).
bool isSortedPermutation(const std::string& d, const std::vector<UInt32>& order) {
  const size_t n = d.size();
  std::vector<bool> seen(n, false);
  for (UInt32 p : order) {
    if (p >= n || seen[p]) return false;
    seen[p] = true;
  }
  const std::string dd = d + d;
  for (size_t i = 1; i < n; i++)
    if (std::memcmp(dd.data() + order[i - 1], dd.data() + order[i], n) > 0) return false;
  return true;
}

std::string randomText(size_t n, unsigned seed, unsigned alphabet = 4) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (char& c : s) c = static_cast<char>(alphabet == 4 ? 'a' + rng() % 4 : rng() % alphabet);
  return s;
}

TEST(BlockSorter, ChoosesTheSortsByLengthAndBudget) {
  // Period 3: comparisons run past the first bytes at once, so the
  // smallest work factor (no budget at all) gives up.
  std::string periodic;
  while (periodic.size() < 12000) periodic += "abc";
  struct Case {
    const char* what;
    std::string data;
    Int32 work_factor;
    std::vector<SortKind> expected;
  };
  const Case cases[] = {
      {"small block", randomText(9999, 1), 30, {SortKind::kFallback}},
      {"ordinary large block", randomText(20000, 2), 30, {SortKind::kMain}},
      {"repetitive block, small budget", periodic, 1, {SortKind::kMain, SortKind::kFallback}},
  };
  for (const Case& c : cases) {
    const SortRun r = sortWithTrace(c.data, c.work_factor);
    EXPECT_EQ(r.sorts, c.expected) << c.what;
    EXPECT_TRUE(isSortedPermutation(c.data, r.order)) << c.what;
    EXPECT_EQ(r.order[static_cast<size_t>(r.origPtr)], 0u) << c.what;
  }
}

TEST(BlockSorter, SuffixSorterTakesBlocksWithDistinctRotations) {
  std::string periodic;
  while (periodic.size() < 12000) periodic += "abc";
  // Random bytes in a unit repeated (no multiple of it): looks
  // incompressible, but its repeats would exhaust the short main sort, so
  // the suffix sorter takes it at once.  Units below and above the window
  // the repeat check looks in.
  auto repeat = [](size_t unit_length, size_t n, unsigned seed) {
    const std::string unit = randomText(unit_length, seed, 256);
    std::string s;
    while (s.size() < n) s += unit;
    s.resize(n);
    return s;
  };
  const std::string repeated = repeat(20001, 50001, 7);
  const std::string short_unit = repeat(1000, 60001, 8);
  const std::string late_unit = repeat(48000, 50001, 9);
  struct Case {
    const char* what;
    std::string data;
    Int32 work_factor, verbosity;
    std::vector<SortKind> expected;
  };
  const Case cases[] = {
      {"small block", randomText(9999, 1), 30, 0, {SortKind::kSuffix}},
      {"ordinary large block", randomText(20000, 2), 30, 0, {SortKind::kSuffix}},
      {"incompressible block", randomText(20000, 3, 256), 30, 0, {SortKind::kKeys}},
      {"incompressible unit repeated", repeated, 30, 0, {SortKind::kSuffix}},
      {"short incompressible unit repeated", short_unit, 30, 0, {SortKind::kSuffix}},
      {"incompressible unit repeated near the end", late_unit, 30, 0, {SortKind::kSuffix}},
      {"whole repetition", periodic, 1, 0, {SortKind::kMain, SortKind::kFallback}},
      {"small whole repetition", periodic.substr(0, 9000), 30, 0, {SortKind::kFallback}},
      {"verbose: literal sorts report", randomText(20000, 4), 30, 2, {SortKind::kMain}},
  };
  for (const Case& c : cases) {
    const SortRun r = sortWithTrace(c.data, c.work_factor, false, c.verbosity);
    EXPECT_EQ(r.sorts, c.expected) << c.what;
    EXPECT_TRUE(isSortedPermutation(c.data, r.order)) << c.what;
    EXPECT_EQ(r.order[static_cast<size_t>(r.origPtr)], 0u) << c.what;
  }
}

}  // namespace
