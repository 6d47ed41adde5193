// The sort of blocks that repeat one short unit throughout, against a plain
// rotation sort (small blocks) and the literal sorts (full-size blocks):
// the period search must find exactly the smallest period up to a quarter
// of the block, and the widened order, the row of rotation 0 and the last
// column must be the literal ones for every period, remainder and unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/internal.h"
#include "sort/block_sorter.h"
#include "sort/periodic_sort.h"
#include "sort/suffix_sort.h"
#include "sort_blocks.h"

namespace {

using Bytes = std::vector<UChar>;
using vqtest::random_bytes;

Bytes repeat_unit(const Bytes &unit, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = unit[i % unit.size()];
  return b;
}

// The smallest p with 4p <= n and b[i] == b[i + p] throughout, or 0.
int32_t smallest_short_period(const Bytes &b) {
  const size_t n = b.size();
  for (size_t p = 1; 4 * p <= n; p++)
    if (std::memcmp(b.data(), b.data() + p, n - p) == 0) return int32_t(p);
  return 0;
}

struct Order {
  std::vector<UInt32> ptr;
  Int32 orig = -1;
  Bytes column;
};

// Rotations compared byte by byte: the order every sorter must give for a
// block with distinct rotations.
Order plain_rotation_order(const Bytes &b) {
  const size_t n = b.size();
  Order o;
  o.ptr.resize(n);
  std::iota(o.ptr.begin(), o.ptr.end(), 0u);
  std::sort(o.ptr.begin(), o.ptr.end(), [&](UInt32 x, UInt32 y) {
    for (size_t k = 0; k < n; k++) {
      const UChar a = b[(x + k) % n], c = b[(y + k) % n];
      if (a != c) return a < c;
    }
    return false;
  });
  for (size_t i = 0; i < n; i++) {
    if (o.ptr[i] == 0) o.orig = Int32(i);
    o.column.push_back(b[(o.ptr[i] + n - 1) % n]);
  }
  return o;
}

// The literal sorts in a workspace sized as a level's, for full blocks.
Order literal_order(const Bytes &b) {
  const Int32 n = Int32(b.size());
  const Int32 capacity = 100000 * std::max<Int32>(1, (n + 19 + 99999) / 100000);
  std::vector<UInt32> arr1(BlockWorkspace::order_words(capacity)),
      arr2(BlockWorkspace::block_words(capacity)), ftab(BlockWorkspace::kFtabWords);
  BlockWorkspace ws{arr1.data(), arr2.data(), ftab.data(), capacity};
  ws.literal_sorts_only = true;
  std::memcpy(ws.block(), b.data(), b.size());
  Order o;
  o.orig = sort_block(ws, n, 30, 0);
  o.ptr.assign(ws.order(), ws.order() + n);
  for (Int32 i = 0; i < n; i++) o.column.push_back(b[(o.ptr[i] + n - 1) % n]);
  return o;
}

// The periodic sort called directly, its scratch filled with junk so that
// nothing relies on cleared memory.  Returns whether it took the block.
bool periodic_sort(const Bytes &b, vq_internal::PeriodicPrefix stretch, Order *o) {
  const Int32 n = Int32(b.size());
  std::vector<uint32_t> scratch(vq_internal::suffix_sort_scratch_words(n), 0xA5A5A5A5u);
  std::vector<uint32_t> bits(vq_internal::suffix_sort_bit_words(n), 0x5A5A5A5Au);
  o->ptr.assign(b.size(), 0xFFFFFFFFu);
  o->column.assign(b.size(), 0xa5);
  o->orig = -7;
  return vq_internal::sort_periodic_rotations(b.data(), n, stretch, o->ptr.data(), scratch, bits,
                                              &o->orig, vq_internal::LmsDirect::kTry,
                                              o->column.data());
}

void expect_same(const Order &got, const Order &want, const std::string &what) {
  EXPECT_EQ(got.orig, want.orig) << what;
  EXPECT_TRUE(got.ptr == want.ptr) << what << ": rotation order differs";
  EXPECT_TRUE(got.column == want.column) << what << ": last column differs";
}

// Every period up to 12 over two and three symbols, every remainder, the
// fewest units the path takes and a few more: the classes' direction (the
// unit against its rotation by the remainder) comes out both ways, and the
// short rotations near the end fall among the long groups in every way.
TEST(PeriodicSort, EveryShortPeriodAndRemainderMatchesThePlainOrder) {
  std::mt19937 g(7);
  int sorted = 0;
  for (int32_t p = 1; p <= 12; p++) {
    for (int alphabet : {2, 3}) {
      for (int unit_seed = 0; unit_seed < 3; unit_seed++) {
        Bytes unit(static_cast<size_t>(p));
        for (auto &c : unit) c = UChar('a' + g() % alphabet);
        const size_t first = std::max<size_t>(64, 4 * size_t(p));
        for (size_t n = first; n <= first + 2 * size_t(p) + 1; n++) {
          const Bytes b = repeat_unit(unit, n);
          const int32_t period = vq_internal::short_period(b.data(), Int32(n));
          ASSERT_EQ(period, smallest_short_period(b)) << "p=" << p << " n=" << n;
          Order got;
          const bool took = periodic_sort(b, {period, Int32(n)}, &got);
          EXPECT_EQ(took, n % size_t(period) != 0) << "whole repetitions are declined";
          if (!took) continue;
          expect_same(got, plain_rotation_order(b), "p=" + std::to_string(p) + " n=" + std::to_string(n));
          sorted++;
        }
      }
    }
  }
  EXPECT_GT(sorted, 500);
}

// Full-size blocks, against the literal sorts: the longest period the path
// takes (four units), remainders of one and of a unit less one, and units
// that sort above and below their rotation by the remainder.  Through the
// encoder's sort as well, where the least-rotation search hands them on.
struct LargeCase {
  const char *name;
  size_t period, n;
  uint32_t seed;
};

class PeriodicLarge : public testing::TestWithParam<LargeCase> {};

TEST_P(PeriodicLarge, MatchesTheLiteralSorts) {
  const LargeCase &c = GetParam();
  Bytes unit = random_bytes(c.period, c.seed, 4);
  unit[0] = 4; // a byte found once per unit: primitive
  const Bytes b = repeat_unit(unit, c.n);
  ASSERT_EQ(vq_internal::short_period(b.data(), Int32(c.n)), Int32(c.period));
  const Order want = literal_order(b);
  Order got;
  ASSERT_TRUE(periodic_sort(b, {Int32(c.period), Int32(c.n)}, &got));
  expect_same(got, want, "direct");

  std::vector<UInt32> ptr(c.n);
  std::vector<uint32_t> scratch(vq_internal::suffix_sort_scratch_words(Int32(c.n)));
  std::vector<uint32_t> bits(vq_internal::suffix_sort_bit_words(Int32(c.n)));
  Int32 orig = -1;
  ASSERT_TRUE(vq_internal::sort_rotations_fast(b.data(), Int32(c.n), ptr.data(), scratch, bits,
                                               &orig));
  EXPECT_EQ(orig, want.orig);
  EXPECT_TRUE(ptr == want.ptr) << "through the suffix sorter";
}

constexpr size_t kFullBlock = 100000 * 9 - 19;

INSTANTIATE_TEST_SUITE_P(
    Blocks, PeriodicLarge,
    testing::Values(LargeCase{"three_full", 3, kFullBlock, 1},
                    LargeCase{"quarter_block", kFullBlock / 4, kFullBlock, 2},
                    LargeCase{"remainder_one", 100000, 400001, 3},
                    LargeCase{"remainder_unit_less_one", 100000, 499999, 4},
                    LargeCase{"unit_37_full", 37, kFullBlock, 5},
                    LargeCase{"unit_37_other_unit", 37, kFullBlock, 6}),
    [](const testing::TestParamInfo<LargeCase> &i) { return std::string(i.param.name); });

// A unit repeated from the start, then a short tail that breaks it: every
// period up to 9, tails of up to a few units or a dozen over two and three
// symbols,
// against the plain order wherever the search offers the stretch and the
// sort takes it -- which it must for most of them, or the tail form would
// go untested.
TEST(PeriodicSort, StretchWithATailMatchesThePlainOrder) {
  std::mt19937 g(11);
  int sorted = 0, tried = 0;
  for (int32_t p = 1; p <= 9; p++) {
    for (int alphabet : {2, 3}) {
      for (int round = 0; round < 40; round++) {
        Bytes unit(static_cast<size_t>(p));
        for (auto &c : unit) c = UChar('a' + g() % alphabet);
        const size_t tail = 1 + (round % 2 == 0 ? g() % (3 * size_t(p) + 4) : g() % (12 * size_t(p) + 40));
        const size_t m = 8 * tail + 30 * size_t(p) + 64 + g() % (3 * size_t(p));
        Bytes b = repeat_unit(unit, m);
        for (size_t k = 0; k < tail; k++) b.push_back(UChar('a' + g() % alphabet));
        const auto stretch = vq_internal::find_periodic_prefix(b.data(), Int32(b.size()));
        if (stretch.period == 0 || stretch.length == Int32(b.size())) continue;
        tried++;
        Order got;
        if (!periodic_sort(b, stretch, &got)) continue;
        expect_same(got, plain_rotation_order(b), "p=" + std::to_string(p) + " m=" + std::to_string(m) +
                                                      " tail=" + std::to_string(tail));
        sorted++;
      }
    }
  }
  EXPECT_GT(tried, 300);
  EXPECT_GT(sorted, tried / 2);
}

// A short head, then a unit repeated to the block's end: the stretch is
// found at the end and sorted as the block rotated to its start, whose tail
// is the head.  Sometimes the head's last bytes or the block's first ones
// continue the unit, so that the stretch reaches across the wrap.
TEST(PeriodicSort, StretchAtTheEndMatchesThePlainOrder) {
  std::mt19937 g(13);
  int sorted = 0, tried = 0;
  for (int32_t p = 1; p <= 9; p++) {
    for (int alphabet : {2, 3}) {
      for (int round = 0; round < 40; round++) {
        Bytes unit(static_cast<size_t>(p));
        for (auto &c : unit) c = UChar('a' + g() % alphabet);
        const size_t head = 1 + (round % 2 == 0 ? g() % (3 * size_t(p) + 4) : g() % (12 * size_t(p) + 40));
        Bytes b;
        for (size_t k = 0; k < head; k++) b.push_back(UChar('a' + g() % alphabet));
        const size_t m = 8 * head + 30 * size_t(p) + 64 + g() % (3 * size_t(p));
        const size_t phase = g() % size_t(p);
        for (size_t k = 0; k < m; k++) b.push_back(unit[(k + phase) % size_t(p)]);
        Bytes rotated(b.size());
        const auto stretch = vq_internal::find_periodic_stretch_at_end(b.data(), Int32(b.size()),
                                                                       rotated.data());
        if (stretch.period == 0) continue;
        tried++;
        Order got;
        if (!periodic_sort(b, stretch, &got)) continue;
        expect_same(got, plain_rotation_order(b), "p=" + std::to_string(p) + " m=" + std::to_string(m) +
                                                      " head=" + std::to_string(head));
        sorted++;
      }
    }
  }
  EXPECT_GT(tried, 300);
  EXPECT_GT(sorted, tried / 2);
}

// Full-size blocks of those forms, against the literal sorts: one byte's
// runs as the run-length stage leaves them (four bytes and a count, the
// last count different), a random unit with a tail of a few hundred bytes,
// and the same unit after a head of as many.
TEST(PeriodicSort, FullStretchWithATailMatchesTheLiteralSorts) {
  std::vector<std::pair<std::string, Bytes>> cases;
  Bytes runs = repeat_unit(Bytes{'x', 'x', 'x', 'x', 251}, 164480);
  runs.insert(runs.end(), {'x', 'x', 'x', 'x', 57});
  cases.emplace_back("runs of one byte", runs);
  Bytes unit = random_bytes(1000, 21, 4);
  unit[0] = 4;
  Bytes with_tail = repeat_unit(unit, 800123);
  const Bytes tail = random_bytes(700, 22);
  with_tail.insert(with_tail.end(), tail.begin(), tail.end());
  cases.emplace_back("random unit and tail", with_tail);
  Bytes with_head = random_bytes(900, 23);
  const Bytes body = repeat_unit(unit, 850000);
  with_head.insert(with_head.end(), body.begin(), body.end());
  cases.emplace_back("head and random unit", with_head);
  for (const auto &[name, b] : cases) {
    const Int32 n = Int32(b.size());
    auto stretch = vq_internal::find_periodic_prefix(b.data(), n);
    Bytes rotated(b.size());
    if (stretch.period == 0) stretch = vq_internal::find_periodic_stretch_at_end(b.data(), n, rotated.data());
    ASSERT_GT(stretch.period, 0) << name;
    ASSERT_LT(stretch.length, n) << name;
    const Order want = literal_order(b);
    Order got;
    ASSERT_TRUE(periodic_sort(b, stretch, &got)) << name;
    expect_same(got, want, name);
    std::vector<UInt32> ptr(b.size());
    std::vector<uint32_t> scratch(vq_internal::suffix_sort_scratch_words(n));
    std::vector<uint32_t> bits(vq_internal::suffix_sort_bit_words(n));
    Int32 orig = -1;
    ASSERT_TRUE(vq_internal::sort_rotations_fast(b.data(), n, ptr.data(), scratch, bits, &orig));
    EXPECT_EQ(orig, want.orig) << name;
    EXPECT_TRUE(ptr == want.ptr) << name << ": through the suffix sorter";
  }
}

// Blocks periodic only in part, or almost: the search must not report a
// period they do not have (the widening would then give a wrong order),
// and the sorter, which goes on to its other paths, must still be exact.
TEST(PeriodicSort, BlocksPeriodicOnlyInPartHaveNoPeriod) {
  Bytes unit = random_bytes(1000, 9, 4);
  unit[0] = 4;
  std::vector<std::pair<std::string, Bytes>> cases;
  Bytes last_byte = repeat_unit(unit, 600001);
  last_byte.back() ^= 1;
  cases.emplace_back("last byte changed", last_byte);
  Bytes first_byte = repeat_unit(unit, 600001);
  first_byte.front() ^= 1;
  cases.emplace_back("first byte changed", first_byte);
  Bytes middle = repeat_unit(unit, 600001);
  middle[300123] ^= 1;
  cases.emplace_back("middle byte changed", middle);
  Bytes half = repeat_unit(Bytes{'a', 'b'}, 300001);
  const Bytes tail = random_bytes(300000, 10);
  half.insert(half.end(), tail.begin(), tail.end());
  cases.emplace_back("periodic first half", half);
  // The period is a little over a quarter of the block.
  cases.emplace_back("period above a quarter", repeat_unit(unit, 3999));
  for (const auto &[name, b] : cases) {
    const Int32 n = Int32(b.size());
    EXPECT_EQ(vq_internal::short_period(b.data(), n), 0) << name;
    std::vector<UInt32> ptr(b.size());
    std::vector<uint32_t> scratch(vq_internal::suffix_sort_scratch_words(n));
    std::vector<uint32_t> bits(vq_internal::suffix_sort_bit_words(n));
    Int32 orig = -1;
    ASSERT_TRUE(vq_internal::sort_rotations_fast(b.data(), n, ptr.data(), scratch, bits, &orig))
        << name;
    const Order want = literal_order(b);
    EXPECT_EQ(orig, want.orig) << name;
    EXPECT_TRUE(ptr == want.ptr) << name << ": rotation order differs";
  }
}

// A whole repetition has equal rotations, whose order only the literal
// sorts decide: declined, through the direct call and the suffix sorter.
TEST(PeriodicSort, DeclinesWholeRepetitions) {
  for (size_t p : {2, 5, 1000, 225000}) {
    Bytes unit = random_bytes(p, uint32_t(p), 4);
    unit[0] = 4;
    const Bytes b = repeat_unit(unit, p * (900000 / p));
    const Int32 n = Int32(b.size());
    ASSERT_EQ(vq_internal::short_period(b.data(), n), Int32(p));
    Order got;
    EXPECT_FALSE(periodic_sort(b, {Int32(p), n}, &got)) << "p=" << p;
    std::vector<uint32_t> scratch(vq_internal::suffix_sort_scratch_words(n));
    std::vector<uint32_t> bits(vq_internal::suffix_sort_bit_words(n));
    Int32 orig = -1;
    EXPECT_FALSE(vq_internal::sort_rotations_fast(b.data(), n, got.ptr.data(), scratch, bits, &orig))
        << "p=" << p;
  }
}

} // namespace
