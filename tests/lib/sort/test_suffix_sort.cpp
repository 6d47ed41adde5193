// The suffix sorter against the literal sorts: for every block with distinct
// rotations it must give the same rotation order and origPtr, and for whole
// repetitions it must decline, so that the encoder's output is the literal
// path's byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/internal.h"
#include "sort/block_sorter.h"
#include "sort/suffix_sort.h"
#include "sort_blocks.h"

namespace {

using Bytes = std::vector<UChar>;
using vqtest::random_bytes;
using vqtest::text_like;

constexpr Int32 kFullBlock = 100000 * 9 - 19;

// ---- Blocks ------------------------------------------------------------------

// A random unit of `period` bytes repeated to n bytes: a whole repetition
// exactly when period divides n (the unit's one byte 4 makes it primitive).
Bytes periodic(size_t period, size_t n, uint32_t seed) {
  Bytes unit = random_bytes(period, seed, 4);
  unit[0] = 4;
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = unit[i % period];
  return b;
}

// ---- Running both sorters ------------------------------------------------------

struct Sorted {
  std::vector<UInt32> ptr;
  Int32 orig_ptr = -1;
  Bytes block_after;
};

// A workspace sized as a level's (the smallest whose blocks hold n bytes),
// its arrays filled with junk so nothing relies on cleared memory.
class SortState {
public:
  explicit SortState(const Bytes &data)
      : capacity_(100000 * std::max<Int32>(1, Int32((data.size() + 19 + 99999) / 100000))),
        arr1_(BlockWorkspace::order_words(capacity_), 0xA5A5A5A5u),
        arr2_(BlockWorkspace::block_words(capacity_), 0x5A5A5A5Au),
        ftab_(BlockWorkspace::kFtabWords, 0xA5A5A5A5u), data_(data) {}

  Sorted sort(bool literal) {
    BlockWorkspace ws{arr1_.data(), arr2_.data(), ftab_.data(), capacity_};
    ws.literal_sorts_only = literal;
    std::memcpy(ws.block(), data_.data(), data_.size());
    const Int32 n = Int32(data_.size());
    Sorted r;
    r.orig_ptr = sort_block(ws, n, 30, 0);
    r.ptr.assign(ws.order(), ws.order() + n);
    r.block_after.assign(ws.block(), ws.block() + n);
    return r;
  }

private:
  Int32 capacity_;
  std::vector<UInt32> arr1_, arr2_, ftab_;
  const Bytes &data_;
};

// Same order and origPtr through the encoder's sort, block intact.  Returns
// whether the suffix sorter itself accepted the block.
bool expect_same_as_literal(const Bytes &data) {
  SortState st(data);
  const Sorted literal = st.sort(true);
  const Sorted fast = st.sort(false);
  EXPECT_EQ(fast.orig_ptr, literal.orig_ptr);
  EXPECT_TRUE(fast.ptr == literal.ptr) << "rotation order differs";
  EXPECT_TRUE(fast.block_after == data) << "block bytes changed";

  std::vector<UInt32> ptr(data.size());
  std::vector<uint32_t> scratch(vq_internal::suffix_sort_scratch_words(Int32(data.size())));
  std::vector<uint32_t> bits(vq_internal::suffix_sort_bit_words(Int32(data.size())));
  // The direct call also hands back the last column, which the encoder
  // codes from instead of reading the block through the order.
  Bytes column(data.size(), 0xa5);
  Int32 orig = -7;
  bool took = vq_internal::sort_rotations_fast(data.data(), Int32(data.size()), ptr.data(),
                                               scratch, bits, &orig,
                                               vq_internal::LmsDirect::kTry, column.data());
  if (took) {
    EXPECT_EQ(orig, literal.orig_ptr);
    EXPECT_TRUE(ptr == literal.ptr) << "direct call: rotation order differs";
    const size_t n = data.size();
    Bytes expected(n);
    for (size_t i = 0; i < n; i++) expected[i] = data[(literal.ptr[i] + n - 1) % n];
    EXPECT_TRUE(column == expected) << "last column differs";
  }
  return took;
}

// Smallest p dividing n with b[i] == b[(i + p) % n] for all i (n if none).
size_t cyclic_period(const Bytes &b) {
  const size_t n = b.size();
  for (size_t p = 1; p < n; p++) {
    if (n % p != 0) continue;
    if (std::memcmp(b.data(), b.data() + p, n - p) == 0) return p;
  }
  return n;
}

// ---- Distinct rotations: the same order ---------------------------------------

struct BlockCase {
  const char *name;
  Bytes data;
};

class SameOrder : public testing::TestWithParam<BlockCase> {};

TEST_P(SameOrder, MatchesTheLiteralSorts) {
  const Bytes &data = GetParam().data;
  ASSERT_EQ(cyclic_period(data), data.size()) << "case must have distinct rotations";
  EXPECT_TRUE(expect_same_as_literal(data)) << "suffix sorter declined";
}

Bytes all_byte_values(size_t n, uint32_t seed) {
  Bytes b = random_bytes(n, seed);
  for (size_t i = 0; i < 256 && i < n; i++) b[i * (n / 256)] = UChar(i);
  return b;
}

// Runs of one byte, long and short, broken by single other bytes.
Bytes long_runs(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes b;
  while (b.size() < n) {
    b.insert(b.end(), std::min<size_t>(n - b.size(), 1 + g() % 40000), UChar('a'));
    if (b.size() < n) b.push_back(UChar(g() % 3 == 0 ? 0 : 'b'));
  }
  return b;
}

std::vector<BlockCase> same_order_cases() {
  std::vector<BlockCase> v = {
      {"random_full", random_bytes(kFullBlock, 1)},
      {"random_binary_full", random_bytes(kFullBlock, 2, 2)},
      {"text_full", text_like(kFullBlock, 3)},
      {"text_9999", text_like(9999, 4)},
      {"text_10000", text_like(10000, 5)},
      {"text_10001", text_like(10001, 6)},
      {"random_10000", random_bytes(10000, 7)},
      {"all_byte_values", all_byte_values(300000, 8)},
      {"descending_bytes", {}},
      {"long_runs", long_runs(kFullBlock, 9)},
      {"one_run_then_b", {}},
      // Near-periodic: the level's block length is no multiple of the period.
      {"period_2_full", periodic(2, kFullBlock, 10)},
      {"period_1000_full", periodic(1000, kFullBlock, 11)},
      {"period_100000_full", periodic(100000, kFullBlock, 12)},
      {"period_7_plus_one", periodic(7, 7 * 5000 + 1, 13)},
  };
  for (int c = 255; c >= 0; c--) v[8].data.push_back(UChar(c));
  v[10].data.assign(500000, UChar('a'));
  v[10].data.push_back(UChar('b'));
  // A large unit with one byte changed: primitive though almost a repetition.
  Bytes almost = periodic(50000, 600000, 14);
  almost[123456] ^= 1;
  v.push_back({"almost_repeated", almost});
  // Random data, whose reduced strings are nearly all distinct names, with
  // one name repeated thousands of times (a run of "ba" pairs), and with a
  // long stretch copied so that pairs of suffixes agree for a long way.
  // Both must be told apart correctly, however they are sorted.
  Bytes with_run = random_bytes(kFullBlock, 15);
  for (size_t i = 0; i < 20000; i++) with_run[400000 + i] = UChar(i % 2 == 0 ? 'b' : 'a');
  v.push_back({"random_with_one_repeated_pattern", with_run});
  Bytes with_copy = random_bytes(kFullBlock, 16);
  std::copy(with_copy.begin() + 100000, with_copy.begin() + 300000, with_copy.begin() + 500000);
  v.push_back({"random_with_long_copy", with_copy});
  // Rotation 0 sorts last, so its row is the block's last, in the few
  // entries past the last multiple of 16 that the row search handles one
  // by one.
  Bytes last_row = random_bytes(100003, 17, 255);
  last_row[0] = UChar(255);
  last_row[1] = UChar(255);
  v.push_back({"rotation_zero_sorts_last", last_row});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Blocks, SameOrder, testing::ValuesIn(same_order_cases()),
                         [](const testing::TestParamInfo<BlockCase> &i) {
                           return std::string(i.param.name);
                         });

// Every size from 1 to 100 over small and full alphabets: the small ones
// give whole repetitions too, which must be declined and still sort right.
TEST(SuffixSort, EverySmallSize) {
  for (size_t n = 1; n <= 100; n++) {
    for (int alphabet : {2, 3, 256}) {
      for (uint32_t seed = 0; seed < 4; seed++) {
        const Bytes data = random_bytes(n, uint32_t(n * 1000 + alphabet * 10 + seed), alphabet);
        const bool took = expect_same_as_literal(data);
        EXPECT_EQ(took, cyclic_period(data) == n) << "n=" << n << " alphabet=" << alphabet;
      }
    }
  }
}

// Every period 1..64, with lengths that are and are not a multiple of it.
TEST(SuffixSort, EveryPeriodUpTo64) {
  for (size_t p = 1; p <= 64; p++) {
    for (size_t n : {p * 160, p * 160 + 1, p * 160 + p / 2 + 1, 20011 - 20011 % p}) {
      const Bytes data = periodic(p, n, uint32_t(p));
      const bool took = expect_same_as_literal(data);
      EXPECT_EQ(took, cyclic_period(data) == n) << "p=" << p << " n=" << n;
    }
  }
}

// Blocks whose candidates for the least rotation (the starts of runs of the
// smallest byte) agree for long stretches, so that comparing each with the
// least so far would cost far more than a pass and the search that jumps
// over what each comparison rules out decides: the least rotation first,
// in the middle, last, or in a run longer by one; and whole repetitions of
// such a unit, which it must still notice.
Bytes repeat_text(const std::string &unit, size_t times, const std::string &tail = "") {
  std::string s;
  for (size_t i = 0; i < times; i++) s += unit;
  s += tail;
  return Bytes(s.begin(), s.end());
}

TEST(SuffixSort, LeastRotationAmongLongAgreeingCandidates) {
  const Bytes ab_odd = repeat_text("ab", 15000, "a"); // least rotation last
  Bytes a_run_mid = repeat_text("ab", 15000);
  a_run_mid[15001] = UChar('a'); // "aaa" in the middle: the least starts there
  Bytes ab_then_a = repeat_text("ab", 15000);
  ab_then_a.insert(ab_then_a.begin(), UChar('a')); // least rotation first
  Bytes late_b = repeat_text("aab", 10000, "aa");
  late_b[29001] = UChar('b'); // "aabb" late: every candidate agrees long
  const Bytes ab_unit = repeat_text("ab", 7000, "a");
  const std::string unit(ab_unit.begin(), ab_unit.end());
  Bytes near_square = repeat_text(unit, 2);
  near_square[near_square.size() - 2] = UChar('a'); // u u' with u' != u at its end
  const std::string ab3000 = [] {
    std::string t;
    for (int i = 0; i < 3000; i++) t += "ab";
    return t;
  }();
  const struct {
    const char *name;
    Bytes data;
    bool repetition;
  } cases[] = {
      {"ab repeated, then a", ab_odd, false},
      {"ab repeated, aaa in the middle", a_run_mid, false},
      {"a, then ab repeated", ab_then_a, false},
      {"aab repeated, one b doubled late", late_b, false},
      {"a near-periodic unit twice, the second changed", near_square, false},
      // A candidate that agrees long with the best and loses, with the least
      // rotation right after what that comparison rules out.
      {"ab repeated, b, ab repeated", repeat_text("ab", 3000, "b" + ab3000), false},
      {"ab repeated, bab", repeat_text("ab", 6000, "bab"), false},
      {"a near-periodic unit twice", repeat_text(unit, 2), true},
      {"a near-periodic unit three times", repeat_text(unit, 3), true},
      {"aab-periodic unit twice", repeat_text(std::string(late_b.begin(), late_b.end()), 2), true},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(cyclic_period(c.data) < c.data.size(), c.repetition) << c.name;
    EXPECT_EQ(expect_same_as_literal(c.data), !c.repetition) << c.name;
    // The linear search alone decides as the two together do.
    const int32_t n = int32_t(c.data.size());
    EXPECT_EQ(vq_internal::least_rotation_start(c.data.data(), n,
                                                vq_internal::LeastRotationPath::kLinearOnly),
              vq_internal::least_rotation_start(c.data.data(), n))
        << c.name;
  }
}

// The least rotation by its definition: the start of the smallest rotation,
// or -1 when it occurs twice (a whole repetition).
int32_t least_rotation_plainly(const Bytes &b) {
  const size_t n = b.size();
  std::vector<Bytes> rotations;
  for (size_t i = 0; i < n; i++) {
    Bytes r(b.begin() + std::ptrdiff_t(i), b.end());
    r.insert(r.end(), b.begin(), b.begin() + std::ptrdiff_t(i));
    rotations.push_back(r);
  }
  const auto least = std::min_element(rotations.begin(), rotations.end());
  if (std::count(rotations.begin(), rotations.end(), *least) > 1) return -1;
  return int32_t(least - rotations.begin());
}

// Both searches, the candidate pass with the linear one behind it and the
// linear one alone, on every block of up to 12 bytes over two letters and
// up to 7 over three: runs of the smallest byte at the start, at the end
// and across the wrap, single candidates, and whole repetitions.
TEST(SuffixSort, LeastRotationOfEverySmallBlock) {
  using vq_internal::LeastRotationPath;
  for (int letters : {2, 3}) {
    for (size_t n = 1; n <= (letters == 2 ? 12u : 7u); n++) {
      size_t blocks = 1;
      for (size_t i = 0; i < n; i++) blocks *= size_t(letters);
      for (size_t code = 0; code < blocks; code++) {
        Bytes b(n);
        for (size_t i = 0, c = code; i < n; i++, c /= size_t(letters)) b[i] = UChar('a' + c % letters);
        const int32_t want = least_rotation_plainly(b);
        for (auto path : {LeastRotationPath::kAuto, LeastRotationPath::kLinearOnly})
          ASSERT_EQ(vq_internal::least_rotation_start(b.data(), int32_t(n), path), want)
              << std::string(b.begin(), b.end()) << " path " << int(path);
      }
    }
  }
}

// ---- Whole repetitions: declined, and the encoder's bytes unchanged --------------

TEST(SuffixSort, DeclinesWholeRepetitions) {
  const std::vector<Bytes> powers = {
      Bytes(1000, UChar('x')),
      periodic(2, 100000, 20),
      periodic(1000, 900000, 21),
      periodic(3, 99999, 22),
  };
  for (const Bytes &b : powers) {
    ASSERT_LT(cyclic_period(b), b.size());
    EXPECT_FALSE(expect_same_as_literal(b)) << "accepted a repetition of " << b.size();
  }
}

// The whole stream, made with the suffix sorter allowed and with the literal
// sorts only, at several levels and work factors.
std::string compress(const std::string &in, int level, int work_factor, bool literal,
                     int verbosity = 0) {
  vq_stream strm{};
  if (VQX_vqCompressInit(&strm, level, verbosity, work_factor) != VQ_OK) return "";
  static_cast<EState *>(strm.state)->ws.literal_sorts_only = literal;
  std::string out(in.size() + in.size() / 50 + 4096, '\0');
  strm.next_in = const_cast<char *>(in.data());
  strm.avail_in = unsigned(in.size());
  strm.next_out = out.data();
  strm.avail_out = unsigned(out.size());
  int r = VQX_vqCompress(&strm, VQ_FINISH);
  out.resize(out.size() - strm.avail_out);
  VQX_vqCompressEnd(&strm);
  return r == VQ_STREAM_END ? out : "";
}

TEST(SuffixSort, StreamsEqualTheLiteralPath) {
  auto str = [](const Bytes &b) { return std::string(b.begin(), b.end()); };
  struct Case {
    std::string in;
    int level;
  };
  const std::vector<Case> cases = {
      // Blocks that are whole repetitions: 30000 = 10000 x 3 bytes at level
      // 1; runs that the run-length stage turns into 5000 x 6 bytes; 600 kB
      // of a 1000-byte unit at level 9.
      {str(periodic(3, 30000, 30)), 1},
      {[] {
         std::string s;
         for (int i = 0; i < 5000; i++) s += "aaaaaaab";
         return s;
       }(),
       1},
      {str(periodic(1000, 600000, 31)), 9},
      // Repetitions across block boundaries and near-periodic blocks.
      {str(periodic(3, 900000, 32)), 9},
      {str(periodic(2, 250000, 33)), 2},
      {str(text_like(450000, 34)), 3},
      {str(random_bytes(150000, 35)), 1},
  };
  for (const Case &c : cases) {
    for (int wf : {1, 30, 250}) {
      const std::string fast = compress(c.in, c.level, wf, false);
      const std::string literal = compress(c.in, c.level, wf, true);
      ASSERT_FALSE(literal.empty());
      EXPECT_TRUE(fast == literal) << "level " << c.level << " wf " << wf << " size "
                                   << c.in.size();
    }
  }
}

// From verbosity 2 on the literal sorts report their work and fallback
// decisions; those lines (and the bytes) must be what the literal path
// prints, so the suffix sorter stays out of such streams.
TEST(SuffixSort, VerboseStreamsPrintTheLiteralSortsLines) {
  std::string in;
  for (uint8_t c : periodic(1000, 250000, 40)) in += char(c); // exhausts the budget
  for (uint8_t c : text_like(150000, 41)) in += char(c);
  for (int verbosity : {2, 3, 4}) {
    testing::internal::CaptureStderr();
    const std::string fast = compress(in, 3, 30, false, verbosity);
    const std::string fast_lines = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    const std::string literal = compress(in, 3, 30, true, verbosity);
    const std::string literal_lines = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fast == literal) << "verbosity " << verbosity;
    EXPECT_EQ(fast_lines, literal_lines) << "verbosity " << verbosity;
    EXPECT_NE(literal_lines.find("too repetitive"), std::string::npos);
  }
}

} // namespace
