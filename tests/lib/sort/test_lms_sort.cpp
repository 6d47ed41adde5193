// The direct LMS suffix sort against a plain one: when it accepts a text it
// must give exactly the suffix order (an end marker below every byte) and
// the per-byte counts, whatever the bytes past the end; and it must decline
// the texts whose long repeats would make it slow, and the scratch too
// small for its counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sort/lms_sort.h"
#include "sort_blocks.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vqtest::random_bytes;
using vqtest::text_like;

// LMS bits and positions by the definition: S when smaller than the next
// suffix (the last suffix is L, the end marker being below every byte),
// LMS when S after an L.
struct Lms {
  std::vector<uint32_t> bits;
  std::vector<int32_t> positions;
};

Lms lms_of(const Bytes &t) {
  const size_t n = t.size();
  std::vector<bool> s(n, false);
  for (size_t i = n - 1; i-- > 0;) s[i] = t[i] < t[i + 1] || (t[i] == t[i + 1] && s[i + 1]);
  Lms r;
  r.bits.assign((n + 31) / 32, 0);
  for (size_t i = 1; i < n; i++) {
    if (s[i] && !s[i - 1]) {
      r.bits[i / 32] |= uint32_t{1} << (i % 32);
      r.positions.push_back(int32_t(i));
    }
  }
  return r;
}

// The LMS positions in suffix order; a proper prefix sorts first.
std::vector<int32_t> sorted_plainly(const Bytes &t, std::vector<int32_t> p) {
  std::sort(p.begin(), p.end(), [&](int32_t a, int32_t b) {
    return std::lexicographical_compare(t.begin() + a, t.end(), t.begin() + b, t.end());
  });
  return p;
}

struct Outcome {
  int32_t n1;
  std::vector<int32_t> order;
  std::vector<int32_t> per_byte;
};

// Runs the direct sort on t followed by 8 bytes of `pad`, with sa and the
// scratch full of junk.
Outcome run(const Bytes &t, const Lms &lms, size_t space_words, uint8_t pad,
            vq_internal::LmsRankPath path) {
  Bytes padded = t;
  padded.insert(padded.end(), 8, pad);
  std::vector<int32_t> sa(t.size(), -12345);
  std::vector<int32_t> space(space_words + 1, 0x5A5A5A5A);
  Outcome o;
  o.per_byte.assign(256, -1);
  o.n1 = vq_internal::sort_lms_suffixes(padded.data(), int32_t(t.size()), lms.bits.data(),
                                        sa.data(), space.data(), space_words, o.per_byte.data(),
                                        path);
  if (o.n1 >= 0) o.order.assign(sa.begin(), sa.begin() + o.n1);
  return o;
}

// Accepted or not; when accepted, the plain order and counts, for two
// different paddings and both ways of placing small groups (by rank where
// the processor allows, and by comparisons).  Returns whether it accepted.
bool expect_plain_order(const Bytes &t, size_t space_words = 70000) {
  const Lms lms = lms_of(t);
  const std::vector<int32_t> want = sorted_plainly(t, lms.positions);
  std::vector<int32_t> per_byte(256, 0);
  for (int32_t p : lms.positions) per_byte[t[p]]++;
  bool accepted = false;
  for (auto path : {vq_internal::LmsRankPath::kAuto, vq_internal::LmsRankPath::kPortable}) {
    for (uint8_t pad : {uint8_t{0x00}, uint8_t{0xFF}}) {
      const Outcome o = run(t, lms, space_words, pad, path);
      if (o.n1 < 0) continue;
      accepted = true;
      const int path_no = path == vq_internal::LmsRankPath::kAuto ? 0 : 1;
      EXPECT_EQ(o.n1, int32_t(lms.positions.size())) << "n=" << t.size();
      EXPECT_TRUE(o.order == want)
          << "order differs, n=" << t.size() << " pad=" << int(pad) << " path=" << path_no;
      EXPECT_TRUE(o.per_byte == per_byte) << "per-byte counts differ, n=" << t.size();
    }
  }
  return accepted;
}

// Every size up to 100 over small and full alphabets: suffixes near the
// end, ties that only the end decides (small alphabets), the suffix of two
// bytes at the very end.
TEST(LmsSort, EverySmallSizeGivesThePlainOrder) {
  for (size_t n = 2; n <= 100; n++)
    for (int alphabet : {2, 3, 256})
      for (uint32_t seed = 0; seed < 3; seed++)
        EXPECT_TRUE(expect_plain_order(random_bytes(n, uint32_t(n * 100 + alphabet + seed), alphabet)));
}

struct TextCase {
  const char *name;
  Bytes text;
};

class PlainOrder : public testing::TestWithParam<TextCase> {};

TEST_P(PlainOrder, AcceptedAndExact) {
  EXPECT_TRUE(expect_plain_order(GetParam().text)) << "declined";
}

Bytes with_tail_copy(Bytes t, size_t len) {
  // The text ends with a copy of its start: the suffixes there are
  // prefixes of earlier ones, told apart only by where they end.
  t.insert(t.end(), t.begin(), t.begin() + len);
  return t;
}

Bytes with_zeros_at_end(Bytes t) {
  // Zero bytes at the end tie with the zeros read past the end.
  t.insert(t.end(), {0, 0, 0, 1, 0, 0});
  return t;
}

// Groups above the radix sort's threshold, runs of equal words, groups
// larger than the cache (a small scratch).
INSTANTIATE_TEST_SUITE_P(
    Texts, PlainOrder,
    testing::Values(TextCase{"random_10000", random_bytes(10000, 1)},
                    TextCase{"binary_10000", random_bytes(10000, 2, 2)},
                    TextCase{"text_10000", text_like(10000, 3)},
                    TextCase{"text_ending_in_its_start", with_tail_copy(text_like(9000, 4), 37)},
                    TextCase{"random_ending_in_zeros", with_zeros_at_end(random_bytes(5000, 5, 3))},
                    // Numbered lines: large groups whose words share their
                    // top bytes, so the radix passes skip digits.
                    TextCase{"numbered_lines", [] {
                               Bytes b;
                               std::mt19937 g(7);
                               for (int i = 0; i < 3000; i++) {
                                 const std::string line =
                                     "row " + std::to_string(100000 + g() % 900000) + "\n";
                                 b.insert(b.end(), line.begin(), line.end());
                               }
                               return b;
                             }()},
                    TextCase{"all_byte_values", [] {
                               Bytes b = random_bytes(5000, 6);
                               for (size_t i = 0; i < 256; i++) b[i * 19] = uint8_t(i);
                               return b;
                             }()}),
    [](const testing::TestParamInfo<TextCase> &i) { return std::string(i.param.name); });

// Counters that do not fit the scratch go above the positions in sa, when
// the text is long enough; the order is the same.  With a small cache, a
// group too large for it (the suffixes at "ab", put every 8 bytes into
// random data) is first split by partitioning on words loaded in place.
TEST(LmsSort, CountersInTheSuffixArrayWhenTheScratchIsSmall) {
  Bytes with_big_group = random_bytes(300000, 6);
  for (size_t i = 0; i + 1 < with_big_group.size(); i += 8) {
    with_big_group[i] = 'a';
    with_big_group[i + 1] = 'b';
  }
  EXPECT_TRUE(expect_plain_order(with_big_group, 20000));
  EXPECT_TRUE(expect_plain_order(random_bytes(300000, 7), 30000));
}

TEST(LmsSort, DeclinesWhenNoRoomForTheCounters) {
  const Bytes t = text_like(20000, 7);
  const Outcome o = run(t, lms_of(t), 1000, 0, vq_internal::LmsRankPath::kAuto);
  EXPECT_EQ(o.n1, -1);
}

// Long repeats: near-periodic texts (one group holds every LMS suffix),
// a random unit repeated, and a text with many long repeated lines.
TEST(LmsSort, DeclinesLongRepeats) {
  auto repeat = [](const Bytes &unit, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = unit[i % unit.size()];
    return b;
  };
  const std::vector<Bytes> cases = {
      repeat({'a', 'b'}, 4001),
      repeat(random_bytes(100, 8), 20011),
      repeat(random_bytes(3000, 9), 20011),
  };
  for (const Bytes &t : cases) {
    const Outcome o = run(t, lms_of(t), 70000, 0, vq_internal::LmsRankPath::kAuto);
    EXPECT_EQ(o.n1, -1) << "n=" << t.size();
  }
}

} // namespace
