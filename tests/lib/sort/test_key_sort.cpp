// The key sort against a plain rotation sort: on every block it accepts it
// must give the one sorted order of the block's rotations and the row of
// rotation 0, and it must decline whole repetitions (whose order of equal
// rotations is the literal sorts' choice) and blocks it is not made for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sort/key_sort.h"
#include "sort_blocks.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vqtest::random_bytes;

// The rotation order by comparing the block doubled: slow, obviously right.
std::vector<uint32_t> plain_order(const Bytes &b) {
  const size_t n = b.size();
  Bytes twice(b);
  twice.insert(twice.end(), b.begin(), b.end());
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    return std::memcmp(twice.data() + x, twice.data() + y, n) < 0;
  });
  return order;
}

struct Result {
  bool accepted = false;
  std::vector<uint32_t> ptr;
  int32_t orig_ptr = -1;
  bool block_kept = false;
};

Result key_sort(const Bytes &b,
                vq_internal::KeyRankPath path = vq_internal::KeyRankPath::kAuto) {
  const int32_t n = static_cast<int32_t>(b.size());
  Bytes block(b);
  block.resize(b.size() + vq_internal::kKeySortOvershoot, 0xEE);
  std::vector<uint32_t> ptr(b.size(), 0xA5A5A5A5u), buckets(65537, 0x5A5A5A5Au);
  Result r;
  r.accepted = vq_internal::sort_rotations_by_keys(block.data(), n, ptr.data(), buckets,
                                                   &r.orig_ptr, path);
  r.ptr = ptr;
  r.block_kept = std::equal(b.begin(), b.end(), block.begin());
  return r;
}

// A random block with a stretch of it copied elsewhere: rotations that
// start in the two copies agree for `len` bytes, past the keys' ten.
Bytes with_copy(size_t n, size_t len, size_t from, size_t to, uint32_t seed) {
  Bytes b = random_bytes(n, seed);
  std::memmove(b.data() + to, b.data() + from, len); // may overlap
  return b;
}

// A random block of the smallest level's size with `pairs` stretches of 12
// bytes each copied once elsewhere.  Its two-byte buckets hold 1.5
// rotations on average, so several copies share a bucket with nothing
// else: the sort's own path for buckets of two, whose keys tie there.
Bytes with_copied_pairs(int pairs, uint32_t seed) {
  Bytes b = random_bytes(99981, seed);
  for (int i = 0; i < pairs; i++)
    std::memmove(b.data() + 50000 + 1000 * static_cast<size_t>(i), b.data() + 1000 * static_cast<size_t>(i), 12);
  return b;
}

TEST(KeySort, AcceptedBlocksGetTheOneRotationOrder) {
  struct Case {
    const char *what;
    Bytes block;
  };
  Bytes wrap = random_bytes(20000, 7);
  // The last 30 bytes equal the first 30: rotations starting there tie past
  // the keys and across the block's end.
  std::copy(wrap.begin(), wrap.begin() + 30, wrap.end() - 30);
  Bytes twice_a_byte = random_bytes(30000, 8);
  std::fill(twice_a_byte.begin() + 100, twice_a_byte.begin() + 140, uint8_t{0});
  const Case cases[] = {
      {"shortest", random_bytes(16, 1)},
      {"small", random_bytes(100, 2)},
      {"a block of the smallest level", random_bytes(99981, 3)},
      {"eleven bytes copied: tie one past the keys", with_copy(50000, 11, 1000, 30000, 4)},
      {"two hundred bytes copied", with_copy(50000, 200, 2000, 40000, 5)},
      {"copies overlapping", with_copy(50000, 64, 3000, 3020, 6)},
      {"ties across the end", wrap},
      {"a run of forty zeros", twice_a_byte},
      {"forty stretches copied in a small block: buckets of two that tie", with_copied_pairs(40, 9)},
  };
  for (const Case &c : cases) {
    const std::vector<uint32_t> want = plain_order(c.block);
    // The processor's widest ranking and the portable one.
    for (auto path : {vq_internal::KeyRankPath::kAuto, vq_internal::KeyRankPath::kPortable}) {
      const Result r = key_sort(c.block, path);
      ASSERT_TRUE(r.accepted) << c.what;
      EXPECT_TRUE(r.block_kept) << c.what;
      EXPECT_EQ(r.ptr, want) << c.what;
      ASSERT_GE(r.orig_ptr, 0) << c.what;
      EXPECT_EQ(r.ptr[static_cast<size_t>(r.orig_ptr)], 0u) << c.what;
    }
  }
}

TEST(KeySort, DeclinesWholeRepetitionsAndBlocksItIsNotFor) {
  struct Case {
    const char *what;
    Bytes block;
  };
  const Bytes unit = random_bytes(5000, 11);
  Bytes twice(unit);
  twice.insert(twice.end(), unit.begin(), unit.end());
  std::string text;
  while (text.size() < 50000) text += "the order of the rotations ";
  const Case cases[] = {
      // Equal rotations: the block is u u.
      {"whole repetition", twice},
      {"one byte repeated", Bytes(20000, 'a')},
      // A long copy costs more comparing than the budget allows.
      {"long copied stretch", with_copy(40000, 15000, 0, 20000, 12)},
      // Few byte pairs, so large buckets.
      {"text", Bytes(text.begin(), text.begin() + 50000)},
      {"two byte values", [] {
         std::mt19937 g(13);
         Bytes b(20000);
         for (auto &x : b) x = static_cast<uint8_t>('a' + g() % 2);
         return b;
       }()},
  };
  for (const Case &c : cases) {
    const Result r = key_sort(c.block);
    EXPECT_FALSE(r.accepted) << c.what;
    EXPECT_TRUE(r.block_kept) << c.what;
  }
}

} // namespace
