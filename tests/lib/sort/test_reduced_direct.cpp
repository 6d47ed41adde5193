// The direct sort of reduced strings against a plain suffix sort of the same
// int strings: whenever it accepts a string its order must be exact, it must
// accept the mostly-distinct strings it exists for (or the recursion would
// silently do all the work), and it must decline the repetitive ones and
// leave the string untouched for the recursion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sort/reduced_direct.h"

namespace {

using Names = std::vector<int32_t>;

// Suffix order by direct comparison; a suffix that is a prefix of another
// sorts first, as with an end marker below every name.
std::vector<int32_t> plain_suffix_order(const Names &s) {
  std::vector<int32_t> sa(s.size());
  std::iota(sa.begin(), sa.end(), 0);
  std::sort(sa.begin(), sa.end(), [&](int32_t a, int32_t b) {
    return std::lexicographical_compare(s.begin() + a, s.end(), s.begin() + b, s.end());
  });
  return sa;
}

int32_t name_count(const Names &s) { return *std::max_element(s.begin(), s.end()) + 1; }

// A permutation of 0..n-1.
Names all_distinct(int32_t n, uint32_t seed) {
  Names s(n);
  std::iota(s.begin(), s.end(), 0);
  std::shuffle(s.begin(), s.end(), std::mt19937(seed));
  return s;
}

// Distinct names with one name (0) at every `every`-th place: a group far
// larger than the insertion sort takes, told apart by the name after it.
Names one_frequent_name(int32_t n, int32_t every, uint32_t seed) {
  Names s = all_distinct(n, seed);
  for (int32_t x = 0; x < n; x += every) s[x] = 0;
  return s;
}

// Distinct names with a short phrase of `len` names repeated `times` times
// at random places: large groups tied on `len` names, decided after them.
Names repeated_phrase(int32_t n, int32_t len, int32_t times, uint32_t seed) {
  Names s = all_distinct(n, seed);
  Names phrase(s.begin(), s.begin() + len);
  std::mt19937 g(seed + 1);
  for (int32_t t = 0; t < times; t++) {
    int32_t at = static_cast<int32_t>(g() % static_cast<uint32_t>(n - len));
    std::copy(phrase.begin(), phrase.end(), s.begin() + at);
  }
  return s;
}

// Few names at random: far too many ties to be sorted directly.
Names few_names(int32_t n, int32_t k, uint32_t seed) {
  std::mt19937 g(seed);
  Names s(n);
  for (auto &c : s) c = static_cast<int32_t>(g() % static_cast<uint32_t>(k));
  return s;
}

// Distinct names with a long stretch copied: pairs of suffixes agree on
// hundreds of names, which must send the string to the recursion (or, if
// accepted, still sort exactly).
Names long_copy(int32_t n, uint32_t seed) {
  Names s = all_distinct(n, seed);
  std::copy(s.begin(), s.begin() + n / 4, s.begin() + n / 2);
  return s;
}

// Distinct names ending in a copy of their start: one suffix is a prefix of
// another, so the end of the string decides their order.
Names ends_with_its_start(int32_t n, uint32_t seed) {
  Names s = all_distinct(n, seed);
  std::copy(s.begin(), s.begin() + 5, s.end() - 5);
  return s;
}

enum class Expect { kAccepts, kDeclines, kEither };

struct DirectCase {
  const char *name;
  Names reduced;
  Expect expect;
};

std::vector<DirectCase> direct_cases() {
  return {
      {"length_1", {0}, Expect::kAccepts},
      {"length_2_ascending", {0, 1}, Expect::kAccepts},
      {"length_2_descending", {1, 0}, Expect::kAccepts},
      {"length_2_equal", {0, 0}, Expect::kEither},
      {"all_distinct", all_distinct(5000, 1), Expect::kAccepts},
      {"one_frequent_name", one_frequent_name(5000, 7, 2), Expect::kAccepts},
      {"phrase_of_3_repeated", repeated_phrase(20000, 3, 400, 3), Expect::kAccepts},
      {"phrase_of_12_repeated", repeated_phrase(20000, 12, 200, 4), Expect::kAccepts},
      {"ends_with_its_start", ends_with_its_start(3000, 5), Expect::kAccepts},
      {"few_names", few_names(5000, 8, 6), Expect::kDeclines},
      {"long_copy", long_copy(8000, 7), Expect::kEither},
      {"phrase_of_100_repeated", repeated_phrase(20000, 100, 40, 8), Expect::kEither},
  };
}

class DirectSort : public testing::TestWithParam<DirectCase> {};

TEST_P(DirectSort, ExactWhenAcceptedAndUntouchedWhenNot) {
  const DirectCase &c = GetParam();
  const Names before = c.reduced;
  const int32_t n1 = static_cast<int32_t>(before.size());
  const int32_t names = name_count(before);
  std::vector<int32_t> sa(n1, -7);
  std::vector<int32_t> space(names);
  const bool accepted =
      vq_internal::sort_reduced_directly(c.reduced.data(), sa.data(), n1, names, space.data(),
                                         space.size());
  EXPECT_EQ(c.reduced, before) << "the string must stay intact for the recursion";
  if (c.expect == Expect::kAccepts) {
    EXPECT_TRUE(accepted);
  }
  if (c.expect == Expect::kDeclines) {
    EXPECT_FALSE(accepted);
  }
  if (accepted) {
    EXPECT_EQ(sa, plain_suffix_order(before));
  }
}

INSTANTIATE_TEST_SUITE_P(Strings, DirectSort, testing::ValuesIn(direct_cases()),
                         [](const testing::TestParamInfo<DirectCase> &i) {
                           return std::string(i.param.name);
                         });

// Too little scratch for the counters: decline rather than write past it.
TEST(DirectSortScratch, DeclinesWhenTheCountersDoNotFit) {
  const Names s = all_distinct(100, 9);
  std::vector<int32_t> sa(100);
  std::vector<int32_t> space(99);
  EXPECT_FALSE(vq_internal::sort_reduced_directly(s.data(), sa.data(), 100, 100, space.data(),
                                                  space.size()));
}

} // namespace
