// The fast walk of a whole block (fetch_block) against the walk written
// out step by step: the n + 2 fetches it leaves at the front of the vector
// must be the literal walk's, for intact blocks (one cycle through every
// position) and for columns whose links make several cycles, with origPtr
// anywhere, randomised or not, and with the log kept in the vector's free
// bytes (the streaming decoder) or in a lent buffer (the block-holding
// decoder).  The sizes sit around the edges the walk has: the block size
// below which one chain walks, the 512 positions between marks, the 16 or
// 32 lanes, the 256-byte log chunks and the chunks beside the store;
// origPtr moves the marks, and so where in a lane's 32-step round it meets
// the start of another chain.  An intact block of 8192 positions or more must
// be walked in many chains: one chain would give the same bytes and hide a
// fault of the many.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/internal.h"
#include "decode/inverse_transform_fast.h"
#include "sort/block_sorter.h"
#include "walk_reference.h"

namespace {

using Bytes = std::vector<UChar>;

// fetch_block, with the first-fetch state the block parser relies on, and
// walked in many chains exactly when the block is intact and large enough:
// a fault of the chains that only made the block fall back to one chain
// would give the right bytes and go unseen.
Bytes fast_fetches(const Bytes &column, UInt32 orig, bool randomised, bool lend_log) {
  const vqtest::FastFetches got = vqtest::fast_fetches(column, orig, randomised, lend_log);
  EXPECT_EQ(got.k0, got.bytes[0]);
  EXPECT_EQ(got.nblock_used, 1);
  EXPECT_EQ(got.by_lanes, vqtest::walks_by_lanes(column, orig))
      << "n " << column.size() << ", origPtr " << orig << ", log " << (lend_log ? "lent" : "in the vector");
  return got.bytes;
}

// The sorted column of a block (the encoder's last column) and its origPtr.
struct Column {
  Bytes bytes;
  UInt32 orig;
};

Column sorted_column(const Bytes &block) {
  vq_stream strm{};
  EXPECT_EQ(VQX_vqCompressInit(&strm, 9, 0, 30), VQ_OK);
  const BlockWorkspace ws = static_cast<EState *>(strm.state)->ws;
  std::memcpy(ws.block(), block.data(), block.size());
  const Int32 n = (Int32)block.size();
  Column c;
  c.orig = (UInt32)sort_block(ws, n, 30, 0);
  c.bytes.resize(block.size());
  for (Int32 i = 0; i < n; i++) {
    const UInt32 r = ws.order()[i];
    c.bytes[(size_t)i] = block[r == 0 ? (size_t)n - 1 : r - 1];
  }
  VQX_vqCompressEnd(&strm);
  return c;
}

// Bytes from a few letters, with runs: a column with long buckets.
Bytes letters(size_t n, unsigned seed, int alphabet) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n;) {
    const UChar c = (UChar)('a' + rng() % (unsigned)alphabet);
    for (size_t run = 1 + rng() % 3; run > 0 && i < n; run--) b[i++] = c;
  }
  return b;
}

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (UChar &c : b) c = (UChar)rng();
  return b;
}

void expect_same(const Bytes &column, UInt32 orig, const std::string &what) {
  for (bool randomised : {false, true}) {
    const Bytes want = vqtest::literal_fetches(column, orig, randomised);
    for (bool lend : {false, true}) {
      const Bytes got = fast_fetches(column, orig, randomised, lend);
      ASSERT_EQ(got.size(), want.size());
      size_t first = 0;
      while (first < got.size() && got[first] == want[first]) first++;
      EXPECT_EQ(first, got.size()) << what << ", origPtr " << orig << ", randomised " << randomised
                                   << ", log " << (lend ? "lent" : "in the vector")
                                   << ": first difference at fetch " << first + 1;
    }
  }
}

// Intact blocks: every rotation start is one cycle of n, so origPtr may be
// moved anywhere, marks included (every 512th position from it).
TEST(FetchBlock, IntactBlocksAtEverySizeEdge) {
  const std::vector<size_t> sizes = {
      1, 2, 17,      // tiny blocks
      1000,          // one chain
      8191, 8192,    // just below and at the size where the lanes start (16 marks,
      8193, 8447,    // as many as the vector log's lanes); a partly used last log chunk
      8448,          // a whole number of log chunks
      9216 + 1023,   // the last segment almost a whole one
      16384 - 1,     // fewer marks than the lent log's 32 lanes, or exactly as many
      16384 + 1,     // one mark more than there are lanes
      32768 - 1,     // two marks a lane
      32768 + 1,
      65536 + 1,     // the last segment a single position
      150001,        // many segments per lane
  };
  for (size_t n : sizes) {
    const Column c = sorted_column(letters(n, (unsigned)n, 4));
    const std::string what = "letters, n " + std::to_string(n);
    std::mt19937 rng((unsigned)n);
    for (UInt32 orig : {c.orig, 0u, (UInt32)n - 1, 511u, 512u, 1023u, 1024u, (UInt32)(rng() % n)})
      expect_same(c.bytes, orig % (UInt32)n, what);
  }
}

TEST(FetchBlock, IntactBlocksOfEveryKind) {
  const std::vector<std::pair<std::string, Bytes>> blocks = {
      {"random", random_bytes(40000, 1)},
      {"two letters", letters(30000, 2, 2)},
      {"text-like", letters(60000, 3, 26)},
  };
  for (const auto &[name, block] : blocks) {
    const Column c = sorted_column(block);
    expect_same(c.bytes, c.orig, name);
    expect_same(c.bytes, (c.orig + 12345) % (UInt32)block.size(), name + ", another rotation");
  }
}

// The lanes walk 32 steps a round and look for marks only after it, so
// where the marks fall (every 512th position from origPtr) decides at
// which step of a round a lane meets the start of another chain, whether
// it meets one a lane has just started, and how the last chains straggle.
// Many origPtr phases over one block reach all of these.
TEST(FetchBlock, IntactBlocksAtManyMarkPhases) {
  const std::vector<std::pair<std::string, Bytes>> blocks = {
      {"text-like", letters(100000, 10, 26)},
      {"random", random_bytes(41000, 11)},
  };
  for (const auto &[name, block] : blocks) {
    const Column c = sorted_column(block);
    for (UInt32 i = 0; i < 64; i++)
      expect_same(c.bytes, (c.orig + i * 337) % (UInt32)block.size(),
                  name + ", phase " + std::to_string(i));
  }
}

// Columns no encoder writes, whose links make several cycles: the marks
// then do not chain up to n, and the walk must go round origPtr's own
// cycle exactly as the literal one does.
TEST(FetchBlock, ColumnsOfSeveralCycles) {
  // Whole repetitions: the sorted column of u^k is k cycles of |u|.
  Bytes twice = letters(10000, 4, 3);
  twice.insert(twice.end(), twice.begin(), twice.end());
  const Column rep = sorted_column(twice);
  // A repetition with most marks in one cycle: u^2 with |u| not a multiple
  // of the mark spacing still puts marks in both.
  Bytes three = letters(4099, 5, 5);
  Bytes thrice;
  for (int i = 0; i < 3; i++) thrice.insert(thrice.end(), three.begin(), three.end());
  const Column rep3 = sorted_column(thrice);
  const std::vector<std::pair<std::string, Column>> columns = {
      {"u twice", rep},
      {"u three times", rep3},
      {"random column", {random_bytes(50000, 6), 31337}},
      {"random column, few letters", {letters(20000, 7, 3), 8191}},
      // one byte throughout: every position links to itself
      {"one byte", {Bytes(9000, 'q'), 4321}},
  };
  for (const auto &[name, c] : columns) {
    expect_same(c.bytes, c.orig, name);
    expect_same(c.bytes, 0, name + ", origPtr 0");
    expect_same(c.bytes, (UInt32)c.bytes.size() - 1, name + ", origPtr last");
  }
}

// Cycles of very unequal lengths: a run of the lowest byte at the front of
// the column links each of its positions to itself, and the intact column
// behind it, of higher bytes only, keeps its one long cycle.  The lanes'
// chains then range from one step to tens of thousands, and origPtr's
// cycle is never the whole block.
TEST(FetchBlock, CyclesOfVeryUnequalLengths) {
  const Column tail = sorted_column(letters(30000, 12, 20));  // 'a'..'t'
  for (size_t loops : {1u, 700u, 5000u, 20000u}) {
    Bytes column(loops, (UChar)'A');
    column.insert(column.end(), tail.bytes.begin(), tail.bytes.end());
    const std::string what = std::to_string(loops) + " one-position cycles";
    for (UInt32 orig : {0u, (UInt32)loops - 1, (UInt32)loops, (UInt32)loops + tail.orig,
                        (UInt32)column.size() - 1})
      expect_same(column, orig, what);
    // The same with the long cycle first: the run of the highest byte last.
    Bytes back = tail.bytes;
    back.insert(back.end(), loops, (UChar)'z');
    for (UInt32 orig : {0u, tail.orig, (UInt32)back.size() - 1})
      expect_same(back, orig, what + ", at the back");
  }
}

// An intact block with one position's byte changed: the counts move one
// link, which splits or joins cycles somewhere in the middle of the walk.
TEST(FetchBlock, IntactBlocksWithOneByteChanged) {
  const Column c = sorted_column(letters(70000, 8, 6));
  std::mt19937 rng(9);
  for (int i = 0; i < 6; i++) {
    Bytes bad = c.bytes;
    const size_t at = rng() % bad.size();
    bad[at] = (UChar)(bad[at] == 'a' ? 'b' : 'a');
    expect_same(bad, c.orig, "one byte changed at " + std::to_string(at));
  }
}

}  // namespace
