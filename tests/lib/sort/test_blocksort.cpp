// Block sorting: the rotation order and origPtr, the choice between the main
// and the fallback sort, the work budget, and the comparison kernels.
//
// Sorted order is checked in linear time (see isRotationOrder), so even the
// full-size and highly repetitive blocks verify quickly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/internal.h"

namespace {

using Bytes = std::vector<UChar>;

constexpr Int32 kFullBlock = 100000 * 9 - 19; // largest block at level 9

// ---- Block generators (deterministic: raw mt19937 output only) ------------

Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = UChar(g() >> 24);
  return b;
}

Bytes textLike(size_t n, uint32_t seed) {
  static const char* const words[] = {
      "the", "of", "and", "to", "in", "a", "is", "that", "for", "it",
      "as", "was", "with", "be", "by", "on", "not", "he", "this", "are",
      "or", "his", "from", "at", "which", "but", "have", "an", "had", "they",
      "block", "sorting", "rotation", "compress", "bucket", "order"};
  std::mt19937 g(seed);
  std::string s;
  while (s.size() < n) {
    s += words[g() % (sizeof words / sizeof *words)];
    s += (g() % 11 == 0) ? ".\n" : " ";
  }
  return Bytes(s.begin(), s.begin() + n);
}

// A 13-byte motif repeated, with one byte changed every 4096 positions:
// rotations agree for thousands of bytes, which exhausts the main sort.
Bytes repetitive(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  UChar motif[13];
  for (auto& m : motif) m = UChar(g() >> 24);
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = motif[i % 13];
  for (size_t i = 1000; i < n; i += 4096) b[i] = UChar(g() >> 24);
  return b;
}

// Mostly 'a' and 'b' in equal shares: two big buckets far above 65535
// rotations at full size, so the first of them stores shifted ranks.
Bytes twoLetter(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) {
    UInt32 r = g() % 20;
    x = r < 9 ? 'a' : r < 18 ? 'b' : UChar(g() >> 24);
  }
  return b;
}

Bytes periodic(const std::string& unit, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = UChar(unit[i % unit.size()]);
  return b;
}

// Every cyclic two-byte key exactly once (65536 bytes): the concatenation of
// the Lyndon words a and ab (a < b) in lexicographic order.
Bytes allTwoByteKeys() {
  Bytes b;
  for (int a = 0; a < 256; a++) {
    b.push_back(UChar(a));
    for (int c = a + 1; c < 256; c++) {
      b.push_back(UChar(a));
      b.push_back(UChar(c));
    }
  }
  return b;
}

// ---- Verification -----------------------------------------------------------

// Smallest p dividing n with data[i] == data[(i + p) % n]; rotations a and b
// are equal exactly when a == b (mod p).
size_t primitivePeriod(const Bytes& d) {
  const size_t n = d.size();
  std::vector<size_t> fail(n, 0);
  for (size_t i = 1, k = 0; i < n; i++) {
    while (k > 0 && d[i] != d[k]) k = fail[k - 1];
    if (d[i] == d[k]) k++;
    fail[i] = k;
  }
  size_t p = n - fail[n - 1];
  return n % p == 0 ? p : n;
}

// ptr is a permutation and lists the rotations in non-decreasing order.
// Checked pairwise in linear time: adjacent rotations a, b are in order iff
// their first bytes are, or they are equal rotations, or (first bytes equal)
// the rotations one further on are already in order, i.e. rank[a+1] <
// rank[b+1].  Induction on the prefix length shows this suffices.
testing::AssertionResult isRotationOrder(const Bytes& data, const UInt32* ptr) {
  const size_t n = data.size();
  std::vector<Int32> rank(n, -1);
  for (size_t i = 0; i < n; i++) {
    if (ptr[i] >= n || rank[ptr[i]] != -1)
      return testing::AssertionFailure() << "not a permutation at index " << i;
    rank[ptr[i]] = Int32(i);
  }
  const size_t period = primitivePeriod(data);
  for (size_t i = 0; i + 1 < n; i++) {
    const size_t a = ptr[i], b = ptr[i + 1];
    if (data[a] < data[b]) continue;
    if (data[a] == data[b]) {
      if ((a + n - b) % period == 0) continue;
      if (rank[(a + 1) % n] < rank[(b + 1) % n]) continue;
    }
    return testing::AssertionFailure()
           << "rotation " << a << " (index " << i << ") > rotation " << b;
  }
  return testing::AssertionSuccess();
}

Int32 indexOfZero(const std::vector<UInt32>& ptr) {
  for (size_t i = 0; i < ptr.size(); i++)
    if (ptr[i] == 0) return Int32(i);
  return -1;
}

// ---- A hand-built compression state around the three work arrays ----------

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Words = std::unique_ptr<UInt32[], FreeDeleter>;

// Exactly the sizes the sorts may use for a block of n bytes (so that
// AddressSanitizer flags any overrun), filled with a junk pattern so that
// nothing relies on memory being cleared.
Words junkWords(size_t n) {
  Words w(static_cast<UInt32*>(std::malloc(n * sizeof(UInt32))));
  std::memset(w.get(), 0xA5, n * sizeof(UInt32));
  return w;
}

struct SortRun {
  std::vector<UInt32> ptr;
  Int32 origPtr;
  Bytes blockAfter; // first nblock bytes of arr2 after sorting
  std::string err;  // captured diagnostics
};

SortRun blockSort(const Bytes& data, Int32 workFactor = 30, Int32 verbosity = 0) {
  const size_t n = data.size();
  Words arr1 = junkWords(n), arr2 = junkWords(n + VQ_N_OVERSHOOT), ftab = junkWords(65537);
  auto s = std::make_unique<EState>();
  attach_workspace(s.get(), BlockWorkspace{arr1.get(), arr2.get(), ftab.get(), Int32(n)});
  std::memcpy(s->block, data.data(), n);
  s->nblock = Int32(n);
  s->workFactor = workFactor;
  s->verbosity = verbosity;
  s->origPtr = -7;

  testing::internal::CaptureStderr();
  VQX_blockSort(s.get());
  SortRun r;
  r.err = testing::internal::GetCapturedStderr();
  r.ptr.assign(s->ptr, s->ptr + n);
  r.origPtr = s->origPtr;
  r.blockAfter.assign(s->block, s->block + n);
  return r;
}

void expectCorrectTransform(const Bytes& data, const SortRun& r) {
  ASSERT_EQ(r.ptr.size(), data.size());
  EXPECT_TRUE(isRotationOrder(data, r.ptr.data()));
  EXPECT_EQ(r.origPtr, indexOfZero(r.ptr));
  EXPECT_TRUE(r.blockAfter == data) << "block bytes not preserved";
}

// from, from + step, ... (count values)
std::vector<UInt32> stepping(Int32 from, Int32 step, size_t count) {
  std::vector<UInt32> v(count);
  for (size_t i = 0; i < count; i++) v[i] = UInt32(from + Int32(i) * step);
  return v;
}

std::string fmt(const char* f, long a, long b = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// ---- Whole-block order --------------------------------------------------------

struct OrderCase {
  const char* kind;
  Bytes (*make)(size_t, uint32_t);
  size_t n;
};

class BlockSortOrder : public testing::TestWithParam<OrderCase> {};

// Around the size switch (9999 fallback only, 10000 and up main sort first)
// and at the largest block size.
TEST_P(BlockSortOrder, SortsAllRotationsAndFindsTheOriginal) {
  const OrderCase& c = GetParam();
  const Bytes data = c.make(c.n, uint32_t(c.n) * 31 + 7);
  expectCorrectTransform(data, blockSort(data));
}

const OrderCase kOrderCases[] = {
    {"random", randomBytes, 9999},      {"random", randomBytes, 10000},
    {"random", randomBytes, 10001},     {"random", randomBytes, kFullBlock},
    {"text", textLike, 9999},           {"text", textLike, 10000},
    {"text", textLike, 10001},          {"text", textLike, kFullBlock},
    {"repetitive", repetitive, 9999},   {"repetitive", repetitive, 10000},
    {"repetitive", repetitive, 10001},  {"repetitive", repetitive, kFullBlock},
    {"twoLetter", twoLetter, kFullBlock},
};

INSTANTIATE_TEST_SUITE_P(Blocks, BlockSortOrder, testing::ValuesIn(kOrderCases),
                         [](const testing::TestParamInfo<OrderCase>& info) {
                           return std::string(info.param.kind) + "_" +
                                  std::to_string(info.param.n);
                         });

// Small blocks with their exact order, including the order the fallback sort
// gives equal rotations (first-byte bucket order: decreasing positions).
TEST(BlockSortKnown, SmallBlocksExactOrder) {
  struct Case {
    std::string in;
    std::vector<UInt32> ptr;
    Int32 origPtr;
  };
  const Case cases[] = {
      {"x", {0}, 0},
      {"ba", {1, 0}, 1},
      {"aa", {1, 0}, 1},
      {"banana", {5, 3, 1, 0, 4, 2}, 3},
      {"abab", {2, 0, 3, 1}, 1},
      // Bucket 'a' has 12 members, so it is partitioned (not insertion
      // sorted): the equal rotations 16, 13, ... come out as the partition
      // and its block swap leave them, not in position order.
      {"aabaabaabaabaabaab",
       {15, 12, 9, 6, 3, 0, 16, 7, 13, 1, 10, 4, 17, 14, 11, 8, 5, 2},
       5},
      // 14 members: now the middle pivot's class differs from the last
      // entry's, so the pivot choice shows in the order.
      {"aabaabaabaabaabaabaab",
       {9, 18, 6, 12, 3, 15, 0, 19, 16, 13, 10, 7, 4, 1, 20, 17, 14, 11, 8, 5, 2},
       6},
      {std::string("\xff\x00\x80", 3), {1, 2, 0}, 2},  // bytes compare unsigned
  };
  for (const Case& c : cases) {
    const Bytes data(c.in.begin(), c.in.end());
    const SortRun r = blockSort(data);
    EXPECT_EQ(r.ptr, c.ptr) << c.in;
    EXPECT_EQ(r.origPtr, c.origPtr) << c.in;
    EXPECT_TRUE(r.blockAfter == data) << c.in;
  }
}

// ---- Fallback sort ------------------------------------------------------------

std::string depthLine(long h, long unresolved) {
  return fmt("        depth %6ld has ", h) + fmt("%6ld unresolved strings\n", unresolved);
}

TEST(FallbackSort, AllEqualBytesKeepFirstBucketOrder) {
  const Bytes data(5000, 0x41);
  const SortRun r = blockSort(data, 30, 4);

  EXPECT_EQ(r.ptr, stepping(4999, -1, 5000));
  EXPECT_EQ(r.origPtr, 4999);
  EXPECT_TRUE(r.blockAfter == data);

  // Doubling runs H = 1 .. 4096 with nothing ever resolved; 8192 > 5000 stops.
  std::string want = "        bucket sorting ...\n";
  for (long h = 1; h <= 4096; h *= 2) want += depthLine(h, 5000);
  want += "        reconstructing block ...\n";
  EXPECT_EQ(r.err, want);
}

TEST(FallbackSort, DistinctBytesNeedOnePass) {
  Bytes data(256);
  for (int i = 0; i < 256; i++) data[i] = UChar(255 - i);
  const SortRun r = blockSort(data, 30, 4);

  EXPECT_EQ(r.ptr, stepping(255, -1, 256));
  EXPECT_EQ(r.origPtr, 255);
  EXPECT_TRUE(r.blockAfter == data);
  EXPECT_EQ(r.err, "        bucket sorting ...\n" + depthLine(1, 0) +
                       "        reconstructing block ...\n");
}

TEST(FallbackSort, QuietBelowLevelFour) {
  const Bytes data = textLike(5000, 3);
  EXPECT_EQ(blockSort(data, 30, 3).err, "");
}

// ---- Driver: choice of sort, budget, work factor ------------------------------

std::string workLine(long work, long nblock, double ratio) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "      %ld work, %ld block, ratio %5.2f\n", work, nblock,
                ratio);
  return buf;
}

const std::string kTooRepetitive = "    too repetitive; using fallback sorting algorithm\n";

TEST(BlockSortDriver, SizeSwitchAtTenThousand) {
  // Only the main sort reports its work: 9999 bytes never try it.
  EXPECT_EQ(blockSort(randomBytes(9999, 1), 30, 3).err, "");
  EXPECT_EQ(blockSort(randomBytes(10000, 1), 30, 3).err, workLine(0, 10000, 0.0));
}

// One repeated byte is a single bucket holding the whole block: the copy step
// accepts it without any comparison, in increasing position order.
TEST(BlockSortDriver, IdenticalBytesNeedNoComparison) {
  struct Case {
    UChar byte;
    Int32 n;
  };
  for (const Case& c : {Case{0x00, 10000}, Case{0x41, 10001}, Case{0xff, 123457}}) {
    const Bytes data(size_t(c.n), c.byte);
    const SortRun r = blockSort(data, 30, 3);
    EXPECT_EQ(r.ptr, stepping(0, 1, size_t(c.n))) << c.n;
    EXPECT_EQ(r.origPtr, 0) << c.n;
    EXPECT_EQ(r.err, workLine(0, c.n, 0.0)) << c.n;
    EXPECT_TRUE(r.blockAfter == data) << c.n;
  }
}

TEST(BlockSortDriver, PeriodTwoExhaustsBudgetAndFallsBack) {
  const Bytes data = periodic("ab", 10000);
  const SortRun r = blockSort(data, 30, 2);

  EXPECT_EQ(r.err, kTooRepetitive);
  // The fallback result: each first-byte bucket in decreasing positions.
  std::vector<UInt32> want = stepping(9998, -2, 5000);
  const std::vector<UInt32> odd = stepping(9999, -2, 5000);
  want.insert(want.end(), odd.begin(), odd.end());
  EXPECT_EQ(r.ptr, want);
  EXPECT_EQ(r.origPtr, 4999);
  EXPECT_TRUE(r.blockAfter == data) << "block not rebuilt after fallback";
  EXPECT_TRUE(isRotationOrder(data, r.ptr.data()));
}

// Random bytes with a 2000-byte stretch copied elsewhere: the two copies need
// comparisons far past the first 12 bytes.
Bytes withCopiedStretch() {
  Bytes b = randomBytes(12000, 99);
  std::copy(b.begin() + 1000, b.begin() + 3000, b.begin() + 8000);
  return b;
}

TEST(BlockSortDriver, WorkFactorOneHasNoBudget) {
  // Comparisons settled within 12 bytes are free, so random data still passes.
  EXPECT_EQ(blockSort(randomBytes(10000, 5), 1, 3).err, workLine(0, 10000, 0.0));

  const Bytes data = withCopiedStretch();
  const SortRun one = blockSort(data, 1, 2);
  EXPECT_EQ(one.err, kTooRepetitive);
  expectCorrectTransform(data, one);

  const SortRun thirty = blockSort(data, 30, 2);
  EXPECT_EQ(thirty.err, "");
  expectCorrectTransform(data, thirty);
  EXPECT_EQ(thirty.ptr, one.ptr);
}

TEST(BlockSortDriver, WorkFactorAboveHundredActsAsHundred) {
  for (const Bytes& data : {periodic("ab", 10000), withCopiedStretch(), textLike(30000, 8)}) {
    const SortRun hundred = blockSort(data, 100, 3);
    const SortRun most = blockSort(data, 250, 3);
    EXPECT_EQ(most.err, hundred.err);
    EXPECT_EQ(most.ptr, hundred.ptr);
    EXPECT_EQ(most.origPtr, hundred.origPtr);
  }

  // Period 2 runs out at 33 x nblock, not at the 83 x nblock of an unclamped 250.
  const SortRun r = blockSort(periodic("ab", 10000), 250, 3);
  long work = 0;
  ASSERT_EQ(std::sscanf(r.err.c_str(), " %ld work", &work), 1) << r.err;
  EXPECT_GT(work, 330000);
  EXPECT_LT(work, 340000);
  EXPECT_NE(r.err.find(kTooRepetitive), std::string::npos);
}

// Thirty copies of a 40-byte stretch (one running across the end of the
// block) share one small bucket, so the quicksort goes all the way to depth
// 15 and the Shell sort compares from up to 14 positions past the end,
// through the repeated bytes and ranks behind the block.
TEST(MainSort, DeepComparisonsReadPastTheEnd) {
  Bytes data = randomBytes(20000, 31);
  const Bytes stretch = randomBytes(40, 32);
  const size_t n = data.size();
  for (size_t x = 0; x < 40; x++) data[(n - 3 + x) % n] = stretch[x];
  for (size_t copy = 1; copy < 30; copy++)
    std::copy(stretch.begin(), stretch.end(), data.begin() + long(copy * 600));
  const SortRun r = blockSort(data, 30, 2);
  EXPECT_EQ(r.err, "");  // the main sort's result, not the fallback's
  expectCorrectTransform(data, r);
}

// ---- Main sort diagnostics ------------------------------------------------------

// Every two-byte key occurs once: all buckets hold one rotation, nothing is
// quicksorted, and the copy step places everything.
TEST(MainSort, UniqueTwoByteKeysAreAllScanned) {
  const Bytes data = allTwoByteKeys();
  ASSERT_EQ(data.size(), 65536u);
  const SortRun r = blockSort(data, 30, 4);
  expectCorrectTransform(data, r);
  EXPECT_EQ(r.err,
            "        main sort initialise ...\n"
            "        bucket sorting ...\n"
            "        65536 pointers, 0 sorted, 65536 scanned\n" +
                workLine(0, 65536, 0.0));
}

// The per-bucket lines account for every quicksorted rotation: "done" is the
// running total before the bucket, and the summary adds them all up.
TEST(MainSort, QsortLinesAddUpToTheSummary) {
  const Bytes data = textLike(20000, 4);
  const SortRun r = blockSort(data, 30, 4);
  expectCorrectTransform(data, r);

  const std::string head = "        main sort initialise ...\n        bucket sorting ...\n";
  ASSERT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
  long total = 0, lines = 0;
  size_t pos = head.size();
  unsigned a, b;
  long done, thisOne;
  while (std::sscanf(r.err.c_str() + pos, "        qsort [0x%x, 0x%x]   done %ld   this %ld",
                     &a, &b, &done, &thisOne) == 4) {
    EXPECT_EQ(done, total) << "line " << lines;
    EXPECT_GE(thisOne, 2);
    EXPECT_LT(a, 256u);
    EXPECT_LT(b, 256u);
    total += thisOne;
    lines++;
    pos = r.err.find('\n', pos) + 1;
  }
  EXPECT_GT(lines, 0);
  EXPECT_EQ(r.err.substr(pos, r.err.find('\n', pos) + 1 - pos),
            fmt("        20000 pointers, %ld sorted, %ld scanned\n", total, 20000 - total));
}

// ---- Kernels: median, rotation comparison, Shell sort, quicksort -----------------

TEST(Kernels, MedianOfThree) {
  struct Case {
    UChar a, b, c, med;
  };
  const Case cases[] = {{5, 5, 1, 5}, {1, 9, 5, 5}, {9, 1, 5, 5}, {1, 5, 9, 5},
                        {9, 5, 1, 5}, {5, 1, 9, 5}, {0, 255, 128, 128}, {7, 7, 7, 7}};
  for (const Case& c : cases)
    EXPECT_EQ(vq_internal::med3(c.a, c.b, c.c), c.med)
        << int(c.a) << "," << int(c.b) << "," << int(c.c);
}

// A block prepared the way the main sort leaves it: 34 repeated bytes behind
// the end and zero ranks.
struct Kernel {
  explicit Kernel(Bytes data) : n(UInt32(data.size())), block(std::move(data)) {
    for (UInt32 i = 0; i < VQ_N_OVERSHOOT; i++) block.push_back(block[i]);
    quadrant.assign(n + VQ_N_OVERSHOOT, 0);
  }
  // Result of main_gt_u and the budget it used.
  std::pair<bool, Int32> gt(UInt32 i1, UInt32 i2) {
    Int32 budget = 1 << 30;
    const bool r = vq_internal::main_gt_u(i1, i2, block.data(), quadrant.data(), n, &budget);
    return {r, (1 << 30) - budget};
  }
  UInt32 n;
  Bytes block;
  std::vector<UInt16> quadrant;
};

// Rotations 100 and 500 agree on `len` bytes, then 100 has the greater byte.
Bytes agreeingAt100And500(size_t len) {
  Bytes b = randomBytes(1000, 17);
  std::copy(b.begin() + 100, b.begin() + 100 + long(len), b.begin() + 500);
  b[100 + len] = 0xf0;
  b[500 + len] = 0x10;
  return b;
}

TEST(Kernels, RotationComparisonChargesPassesAfterTwelveBytes) {
  struct Case {
    size_t agree;
    Int32 cost;
  };
  // 12 free bytes, then one unit per completed pass of 8.
  const Case cases[] = {{0, 0},  {11, 0}, {12, 0}, {19, 0},
                        {20, 1}, {27, 1}, {28, 2}, {100, 11}};
  for (const Case& c : cases) {
    Kernel k(agreeingAt100And500(c.agree));
    EXPECT_EQ(k.gt(100, 500), std::make_pair(true, c.cost)) << c.agree;
    EXPECT_EQ(k.gt(500, 100), std::make_pair(false, c.cost)) << c.agree;
  }
}

TEST(Kernels, EqualRotationsCostTheWholeBlock) {
  struct Case {
    const char* unit;
    size_t n;
    UInt32 i1, i2;
  };
  for (const Case& c : {Case{"abc", 999, 0, 3}, Case{"ab", 1000, 998, 0}, Case{"z", 10001, 5, 6}}) {
    Kernel k(periodic(c.unit, c.n));
    EXPECT_EQ(k.gt(c.i1, c.i2), std::make_pair(false, Int32(c.n / 8 + 2))) << c.n;
  }
}

TEST(Kernels, RanksCountOnlyAfterTwelveBytes) {
  Kernel k(agreeingAt100And500(40));
  // A rank difference inside the first 12 bytes is ignored...
  k.quadrant[100 + 5] = 9;
  k.quadrant[500 + 5] = 1;
  EXPECT_EQ(k.gt(100, 500), std::make_pair(true, 3));
  // ...one after them decides at once, free of charge.
  k.quadrant[100 + 14] = 1;
  k.quadrant[500 + 14] = 9;
  EXPECT_EQ(k.gt(100, 500), std::make_pair(false, 0));
  EXPECT_EQ(k.gt(500, 100), std::make_pair(true, 0));
}

// Rotation 990 runs across the end of the block and agrees with rotation 300
// for 60 bytes; starts past the end (as depth offsets produce) read the
// repeated bytes and behave like their wrapped positions.
TEST(Kernels, RotationComparisonAcrossTheEnd) {
  Bytes b = randomBytes(1000, 23);
  for (size_t x = 0; x < 60; x++) b[300 + x] = b[(990 + x) % 1000];
  b[50] = 0x10;  // offset 60 from 990
  b[360] = 0xf0;
  Kernel k(b);
  EXPECT_EQ(k.gt(990, 300), std::make_pair(false, 6));
  EXPECT_EQ(k.gt(300, 990), std::make_pair(true, 6));
  EXPECT_EQ(k.gt(1000 + 5, 315), std::make_pair(false, 4));
  EXPECT_EQ(k.gt(5, 315), std::make_pair(false, 4));
  EXPECT_EQ(k.gt(1000 + 14, 324), k.gt(14, 324));
}

bool rotationLess(const Bytes& d, UInt32 a, UInt32 b) {
  const size_t n = d.size();
  for (size_t x = 0; x < n; x++) {
    const UChar ca = d[(a + x) % n], cb = d[(b + x) % n];
    if (ca != cb) return ca < cb;
  }
  return false;
}

std::vector<UInt32> shuffledPositions(size_t n, uint32_t seed) {
  std::vector<UInt32> p = stepping(0, 1, n);
  std::mt19937 g(seed);
  for (size_t i = n - 1; i > 0; i--) std::swap(p[i], p[g() % (i + 1)]);
  return p;
}

TEST(Kernels, ShellSortSortsExactlyItsRange) {
  const Bytes data = textLike(2000, 6);
  for (Int32 count : {1, 2, 20, 21, 200}) {
    Kernel k(data);
    std::vector<UInt32> ptr = shuffledPositions(data.size(), 40), want = ptr;
    const Int32 lo = 7, hi = lo + count - 1;
    std::sort(want.begin() + lo, want.begin() + hi + 1,
              [&](UInt32 a, UInt32 b) { return rotationLess(data, a, b); });
    Int32 budget = 1 << 30;
    vq_internal::main_simple_sort(ptr.data(), k.block.data(), k.quadrant.data(), Int32(k.n), lo,
                                  hi, 0, &budget);
    EXPECT_EQ(ptr, want) << count;
    if (count == 1) {
      EXPECT_EQ(budget, 1 << 30);
    }
  }
}

TEST(Kernels, QuicksortSortsAWholeBlockFromDepthZero) {
  for (const Bytes& data : {textLike(3000, 9), randomBytes(3000, 9), twoLetter(3000, 9)}) {
    Kernel k(data);
    std::vector<UInt32> ptr = shuffledPositions(data.size(), 41);
    Int32 budget = 1 << 30;
    vq_internal::main_qsort3(ptr.data(), k.block.data(), k.quadrant.data(), Int32(k.n), 0,
                             Int32(k.n) - 1, 0, &budget);
    EXPECT_GE(budget, 0);
    EXPECT_TRUE(isRotationOrder(data, ptr.data()));
  }
}

// All bytes equal at every depth: the range is pushed back one byte deeper
// without moving anything until depth 15, where the Shell sort runs, pays for
// whole-block comparisons and stops once the budget is gone.
TEST(Kernels, QuicksortStopsWhenTheBudgetIsGone) {
  Kernel k(Bytes(3000, 'q'));
  std::vector<UInt32> ptr = stepping(0, 1, 3000);
  Int32 budget = 0;
  vq_internal::main_qsort3(ptr.data(), k.block.data(), k.quadrant.data(), Int32(k.n), 0, 2999, 2,
                           &budget);
  EXPECT_LT(budget, 0);
  EXPECT_GE(budget, -3 * Int32(3000 / 8 + 2));  // one group of three insertions
  EXPECT_EQ(ptr, stepping(0, 1, 3000));
}

}  // namespace
