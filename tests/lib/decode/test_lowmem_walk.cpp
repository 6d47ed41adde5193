// The fast low-memory build and output stage against the literal ones: the
// lock-step reversal that notes where each piece of the walk starts, and
// the output stage that walks a window of pieces by several chains, must
// write what the literal stage writes, count it alike, find the same
// blocks corrupt and give the same CRC, both when checking a block
// (walking it without writing) and when writing it.  The blocks are intact
// ones (one cycle through every position) and columns no encoder writes
// (several cycles, which must be walked step by step), randomised or not,
// at the sizes where the paths change: the block size below which one
// chain reverses, and the edges of pieces and windows.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "streamwriter.h"
#include "walk_reference.h"

namespace {

using Bytes = vqtest::WalkBytes;

// Bytes from a few letters, with runs of up to 9: the output stage meets
// runs of every kind, count bytes included.
Bytes letters(size_t n, unsigned seed, int alphabet) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n;) {
    const UChar c = (UChar)('a' + rng() % (unsigned)alphabet);
    for (size_t run = 1 + rng() % 9; run > 0 && i < n; run--) b[i++] = c;
  }
  return b;
}

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (UChar &c : b) c = (UChar)rng();
  return b;
}

// What a block whose bytes (before the run-length undo) are `block`
// decodes to; sorted_column's origPtr walks the block in order.
std::string decoded(const Bytes &block) { return vqtest::rleDecode(std::string(block.begin(), block.end())); }

// Whether the walk from origPtr is one cycle through every position: then
// the fast path must walk it by its pieces (else these comparisons would
// not cover that walk), and otherwise step by step.
enum class Cycles { kOne, kSeveral, kEither };

void expect_same(const Bytes &column, UInt32 orig, const std::string &what, size_t outPiece = 4999,
                 const std::string *plain_out = nullptr, Cycles cycles = Cycles::kOne) {
  for (bool randomised : {false, true}) {
    const vqtest::SmallOutput want = vqtest::small_output(column, orig, randomised, true, outPiece);
    const vqtest::SmallOutput got = vqtest::small_output(column, orig, randomised, false, outPiece);
    size_t first = 0;
    while (first < got.out.size() && first < want.out.size() && got.out[first] == want.out[first]) first++;
    EXPECT_TRUE(got == want) << what << ", origPtr " << orig << ", randomised " << randomised
                             << ": out " << got.out.size() << " vs " << want.out.size()
                             << ", first difference at " << first << ", corrupt " << got.corrupt << " vs "
                             << want.corrupt << ", check " << got.check_corrupt << " vs " << want.check_corrupt;
    EXPECT_EQ(got.check_corrupt, got.corrupt) << what;
    if (cycles != Cycles::kEither) {
      EXPECT_EQ(got.by_pieces, cycles == Cycles::kOne) << what;
    }
    if (plain_out != nullptr && !randomised) {
      EXPECT_TRUE(got.out == *plain_out) << what << ": not the block's bytes";
    }
    if (!got.corrupt) {
      EXPECT_EQ(got.check_crc, got.crc) << what;
    }
  }
}

TEST(LowMemoryWalk, IntactBlocksAtEverySizeEdge) {
  const std::vector<size_t> sizes = {
      1, 2, 1000,            // one chain reverses; part of one piece
      1024, 1025,            // one piece, and a second of one position
      8192, 8193,            // one whole window, and one position more
      16383, 16384, 16385,   // just below, at and above where the lanes reverse
      24576, 24577, 24575,   // three windows, give or take one position
      150001,                // many windows and segments
  };
  for (size_t n : sizes) {
    UInt32 orig = 0;
    Bytes block = letters(n, (unsigned)n, 4);
    block.back() = 'z';  // not the end of a run, which would make the block corrupt
    const Bytes c = vqtest::sorted_column(block, &orig);
    const std::string what = "letters, n " + std::to_string(n);
    const std::string want = decoded(block);
    expect_same(c, orig, what, 4999, &want);
    std::mt19937 rng((unsigned)n);
    for (UInt32 o : {0u, (UInt32)n - 1, 2048u, 8192u, (UInt32)(rng() % n)}) expect_same(c, o % (UInt32)n, what);
  }
}

TEST(LowMemoryWalk, IntactBlocksOfEveryKind) {
  const std::vector<std::pair<std::string, Bytes>> blocks = {
      {"random", random_bytes(40000, 1)},
      {"two letters", letters(30000, 2, 2)},
      {"text-like", letters(60000, 3, 26)},
  };
  for (const auto &[name, block] : blocks) {
    UInt32 orig = 0;
    const Bytes c = vqtest::sorted_column(block, &orig);
    expect_same(c, orig, name);
    expect_same(c, (orig + 12345) % (UInt32)block.size(), name + ", another rotation");
  }
  UInt32 orig = 0;
  const Bytes c = vqtest::sorted_column(letters(20000, 4, 3), &orig);
  expect_same(c, orig, "output one byte per call", 1);
  expect_same(c, orig, "output in one call", 1 << 20);
}

// A block ends inside a run: cleanly after the count byte, or right after
// four equal bytes, where the walk fetches its count and one more byte from
// beyond the block (round its cycle) and the block is corrupt.
TEST(LowMemoryWalk, BlocksEndingInARun) {
  for (size_t n : {3000, 30000}) {
    for (const std::string& end : {std::string("zzzz\x05", 5), std::string("zzzz"), std::string("zzzz\0", 5)}) {
      Bytes block = letters(n, 5, 6);
      block.insert(block.end(), end.begin(), end.end());
      UInt32 orig = 0;
      const Bytes c = vqtest::sorted_column(block, &orig);
      const std::string what = "n " + std::to_string(n) + ", ends in " + std::to_string(end.size()) + " bytes";
      expect_same(c, orig, what);
      const bool cut_short = end.size() == 4;
      EXPECT_EQ(vqtest::small_output(c, orig, false, false, 4999).corrupt, cut_short) << what;
    }
  }
}

// Columns no encoder writes, whose links make several cycles: the walk must
// go round origPtr's own cycle exactly as the literal one does.
TEST(LowMemoryWalk, ColumnsOfSeveralCycles) {
  Bytes twice = letters(10000, 6, 3);
  twice.insert(twice.end(), twice.begin(), twice.end());
  UInt32 orig2 = 0, orig1 = 0;
  const Bytes rep = vqtest::sorted_column(twice, &orig2);
  const std::vector<std::pair<std::string, std::pair<Bytes, UInt32>>> columns = {
      {"u twice", {rep, orig2}},
      {"random column", {random_bytes(50000, 7), 31337}},
      {"random column, few letters", {letters(20000, 8, 3), 8191}},
      {"one byte", {Bytes(9000, 'q'), 4321}},
      // a block of one byte value: every position links to itself
      {"one byte, sorted", {vqtest::sorted_column(Bytes(20000, 'q'), &orig1), orig1}},
  };
  for (const auto &[name, c] : columns) {
    expect_same(c.first, c.second, name, 4999, nullptr, Cycles::kSeveral);
    expect_same(c.first, 0, name + ", origPtr 0", 4999, nullptr, Cycles::kSeveral);
    expect_same(c.first, (UInt32)c.first.size() - 1, name + ", origPtr last", 4999, nullptr, Cycles::kSeveral);
  }
}

// An intact block with one byte changed: the counts move one link, which
// splits or joins cycles somewhere in the middle of the walk.
TEST(LowMemoryWalk, IntactBlocksWithOneByteChanged) {
  UInt32 orig = 0;
  const Bytes c = vqtest::sorted_column(letters(70000, 9, 6), &orig);
  std::mt19937 rng(10);
  for (int i = 0; i < 6; i++) {
    Bytes bad = c;
    const size_t at = rng() % bad.size();
    bad[at] = (UChar)(bad[at] == 'a' ? 'b' : 'a');
    expect_same(bad, orig, "one byte changed at " + std::to_string(at), 4999, nullptr, Cycles::kEither);
  }
}

}  // namespace
