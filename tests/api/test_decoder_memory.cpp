// The decompression stream's memory contract (vqlib.h, VQX_vqDecompressInit
// and VQX_vqDecompressSetThreads): the bytes a stream takes through its
// hooks at each mode, level and thread count, and that it takes them once
// -- nothing is allocated or released per block.  Counted through the
// allocation hooks, so no figure here depends on timing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "counting_alloc.h"
#include "parallel_driver.h"
#include "stream_compress.h"
#include "vqlib.h"

namespace {

struct Counted {
  int result = VQ_OK;
  std::string out;
  size_t peak = 0;        // most bytes live at once
  int allocs = 0;         // allocation calls over the whole stream
  int frees_before_end = 0;
  size_t live_at_end = 1; // after the end call
};

// Decodes `vq` with counting hooks; threads < 0 never calls
// VQX_vqDecompressSetThreads.  The output goes through a buffer of the
// program's 5000 bytes.
Counted decode_counted(const std::string &vq, int small, int threads) {
  Counted c;
  CountingAlloc mem;
  vq_stream strm{};
  mem.install(strm);
  c.result = VQX_vqDecompressInit(&strm, 0, small);
  if (c.result != VQ_OK) return c;
  if (threads >= 0) c.result = VQX_vqDecompressSetThreads(&strm, threads);
  if (c.result == VQ_OK) {
    strm.next_in = const_cast<char *>(vq.data());
    strm.avail_in = static_cast<unsigned>(vq.size());
    std::vector<char> buf(5000);
    do {
      strm.next_out = buf.data();
      strm.avail_out = static_cast<unsigned>(buf.size());
      c.result = VQX_vqDecompress(&strm);
      c.out.append(buf.data(), buf.size() - strm.avail_out);
    } while (c.result == VQ_OK);
  }
  c.peak = mem.peak_bytes;
  c.allocs = mem.alloc_calls;
  c.frees_before_end = mem.free_calls;
  VQX_vqDecompressEnd(&strm);
  c.live_at_end = mem.live();
  EXPECT_EQ(mem.faults, 0);
  return c;
}

constexpr size_t kBlockPositions = 100000; // per level step

// Two blocks at the level: what the bounds below are measured on (the
// level's buffers are sized by the header, whatever the data).
const std::string &two_block_stream(int level) {
  static std::string streams[10];
  std::string &s = streams[level];
  if (s.empty()) {
    const std::string raw = vqtest::mixed_data(kBlockPositions * level + kBlockPositions / 2, level);
    s = vqtest::compressWithFlushes(raw, level);
  }
  return s;
}

// The bounds the header states, in bytes, for a stream of level L.
size_t bound_plain(int level) { return 4 * kBlockPositions * level + 80 * 1024; }
size_t bound_small(int level) { return 5 * kBlockPositions * level / 2 + 80 * 1024; }
size_t bound_one_thread(int level) { return 5 * kBlockPositions * level + 256 * 1024; }

// Low memory at every level, also when threads were asked for (such a
// stream stays sequential): 2.5 bytes per block position and the record,
// which at level 9 keeps the "at most 2500k" the program's -s promises.
TEST(DecoderMemory, LowMemoryStaysWithinItsBoundAtEveryLevel) {
  for (int level = 1; level <= 9; level++) {
    for (int threads : {-1, 1, 4}) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", threads " << threads);
      const Counted c = decode_counted(two_block_stream(level), 1, threads);
      ASSERT_EQ(c.result, VQ_STREAM_END);
      EXPECT_LE(c.peak, bound_small(level));
      EXPECT_EQ(c.live_at_end, 0u);
    }
  }
  EXPECT_LE(bound_small(9), 2500u * 1000u);
}

TEST(DecoderMemory, PlainStreamStaysWithinItsBoundAtEveryLevel) {
  for (int level = 1; level <= 9; level++) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    const Counted c = decode_counted(two_block_stream(level), 0, -1);
    ASSERT_EQ(c.result, VQ_STREAM_END);
    EXPECT_LE(c.peak, bound_plain(level));
  }
}

// Regression: one thread took the held-block decoder's full set -- a run
// array of its own beside the vector and a 256 kB window -- 5.64 MB at
// level 9 where verifying before output needs the vector and one block.
TEST(DecoderMemory, OneThreadTakesTheVectorAndOneBlockOnly) {
  for (int level = 1; level <= 9; level++) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    const Counted c = decode_counted(two_block_stream(level), 0, 1);
    ASSERT_EQ(c.result, VQ_STREAM_END);
    EXPECT_LE(c.peak, bound_one_thread(level));
    EXPECT_EQ(c.live_at_end, 0u);
  }
}

// Nothing per block: a stream of 120 blocks makes the allocations a stream
// of two makes (exactly, where no worker runs), and releases nothing
// before its end but a window outgrown (a few times at most, whatever the
// length); threaded, the buffers taken as the stream shows it needs them
// are bounded by the worker count, not by the blocks.
TEST(DecoderMemory, NoAllocationOrReleasePerBlock) {
  const std::string raw = vqtest::mixed_data(120 * kBlockPositions - 5000, 3);
  const std::string many = vqtest::compressWithFlushes(raw, 1);
  const std::string two = vqtest::compressWithFlushes(raw.substr(0, 150000), 1);
  ASSERT_FALSE(many.empty());
  struct Case {
    const char *name;
    int small, threads;
  };
  for (const Case &k : {Case{"plain", 0, -1}, Case{"small", 1, -1}, Case{"small, checked", 1, 2},
                        Case{"one thread", 0, 1}}) {
    SCOPED_TRACE(k.name);
    const Counted a = decode_counted(two, k.small, k.threads);
    const Counted b = decode_counted(many, k.small, k.threads);
    ASSERT_EQ(b.result, VQ_STREAM_END);
    EXPECT_EQ(b.out, raw);
    EXPECT_EQ(b.allocs, a.allocs);
    EXPECT_EQ(b.frees_before_end, 0);
  }
  for (int threads : {2, 4}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    const Counted b = decode_counted(many, 0, threads);
    ASSERT_EQ(b.result, VQ_STREAM_END);
    EXPECT_EQ(b.out, raw);
    EXPECT_LE(b.allocs, 20 + 12 * threads);
    EXPECT_LE(b.frees_before_end, 3);
  }
}

// A block held in its parser keeps its run positions in the vector behind
// its bytes: a block made only of counted runs has the most of them (one
// per five bytes), which must fit there and come out right.
TEST(DecoderMemory, BlockOfRunsOnlyDecodesOnOneThread) {
  std::string raw;
  for (int i = 0; raw.size() < 3 * kBlockPositions; i++) raw.append(4, static_cast<char>('a' + i % 2));
  for (int level : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    const std::string vq = vqtest::compressWithFlushes(raw, level);
    const Counted c = decode_counted(vq, 0, 1);
    ASSERT_EQ(c.result, VQ_STREAM_END);
    EXPECT_EQ(c.out, raw);
  }
}

} // namespace
