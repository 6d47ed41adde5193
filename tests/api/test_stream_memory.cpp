// VQX_vqStreamMemory: the figure a stream reports bounds what it really
// takes through its hooks at every setting, is not padded where the stream
// reaches it, and agrees with the figures vqlib.h states in words.  Peaks
// are counted through the allocation hooks, so nothing here depends on
// timing; the threaded decoder's peak does (its workers start as blocks
// wait for them), so for it only the bound is checked, never a lower one.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "counting_alloc.h"
#include "parallel_driver.h"
#include "stream_compress.h"
#include "vqlib.h"

namespace {

constexpr size_t kUnit = 100000; // block positions per level step
constexpr double kMB = 1e6;
constexpr size_t kLend = 64 * 1024; // what VQX_vqDecompressLend takes

unsigned long long memory_of(vq_stream &strm) {
  unsigned long long most = 0;
  EXPECT_EQ(VQX_vqStreamMemory(&strm, &most), VQ_OK);
  return most;
}

struct Measured {
  unsigned long long before = 0; // reported before the first stream call
  unsigned long long after = 0;  // reported at the stream's end
  size_t peak = 0;               // most bytes live at once
  bool ok = false;
};

// ---- compression ---------------------------------------------------------

// Compresses `pieces` pieces of mixed data, flushing after each: every
// flush ends a block, so a short input makes many blocks, and the stream
// takes one workspace per block until all exist, then the park arena.
Measured compress_counted(int level, int threads, int extreme, int pieces) {
  const size_t piece = 48 * 1024;
  const std::string in =
      vqtest::mixed_data(piece * static_cast<size_t>(pieces), static_cast<unsigned>(level));
  Measured m;
  CountingAlloc mem;
  vq_stream strm{};
  mem.install(strm);
  if (VQX_vqCompressInit(&strm, level, 0, 0) != VQ_OK) return m;
  EXPECT_EQ(VQX_vqCompressSetThreads(&strm, threads), VQ_OK);
  EXPECT_EQ(VQX_vqCompressSetExtreme(&strm, extreme), VQ_OK);
  m.before = memory_of(strm);
  std::vector<char> buf(1 << 20);
  bool ok = true;
  auto drive = [&](int action, size_t from, size_t to, int done) {
    strm.next_in = const_cast<char *>(in.data()) + from;
    strm.avail_in = static_cast<unsigned>(to - from);
    for (;;) {
      strm.next_out = buf.data();
      strm.avail_out = static_cast<unsigned>(buf.size());
      const int r = VQX_vqCompress(&strm, action);
      if (r < 0) return false;
      if (r == done) return true;
    }
  };
  for (int k = 1; ok && k < pieces; k++)
    ok = drive(VQ_FLUSH, piece * static_cast<size_t>(k - 1), piece * static_cast<size_t>(k),
               VQ_RUN_OK);
  ok = ok && drive(VQ_FINISH, piece * static_cast<size_t>(pieces - 1), in.size(), VQ_STREAM_END);
  m.after = memory_of(strm);
  m.peak = mem.peak_bytes;
  VQX_vqCompressEnd(&strm);
  EXPECT_EQ(mem.live(), 0u);
  EXPECT_EQ(mem.faults, 0);
  m.ok = ok;
  return m;
}

// Every setting of the table: a compressor allocates in a fixed order
// (one workspace per block until all its slots exist -- threads + 2 at
// level 9, up to 4 x threads + 2 at smaller levels -- and the arena at the
// block after), so a stream of 4 x threads + 4 blocks takes all of it, and
// its peak is the reported figure to the byte -- a size changed in the
// library but not in its report fails here either way.
TEST(StreamMemory, CompressorPeakIsTheReportedFigure) {
  for (int level : {1, 5, 9}) {
    for (int threads : {1, 2, 4, 15}) {
      for (int extreme : {0, 1}) {
        SCOPED_TRACE(testing::Message()
                     << "level " << level << ", threads " << threads << ", extreme " << extreme);
        const Measured m = compress_counted(level, threads, extreme, 4 * threads + 4);
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.after, m.before);
        EXPECT_EQ(m.peak, m.before);
        std::printf("compress level %d threads %2d extreme %d: bound %10llu peak %10zu\n", level,
                    threads, extreme, m.before, m.peak);
      }
    }
  }
}

// A short threaded stream takes only the workspaces it uses, so it stays
// below the figure; the figure is what a long one takes.
TEST(StreamMemory, ShortThreadedCompressionStaysBelowTheFigure) {
  const Measured m = compress_counted(5, 4, 0, 2);
  ASSERT_TRUE(m.ok);
  EXPECT_LT(m.peak, m.before);
  EXPECT_EQ(m.before, compress_counted(5, 4, 0, 20).peak);
}

// The figure follows the settings as they are changed before the first
// call: the last thread count and extreme setting decide.
TEST(StreamMemory, CompressorFigureFollowsItsSettings) {
  vq_stream strm{};
  ASSERT_EQ(VQX_vqCompressInit(&strm, 9, 0, 0), VQ_OK);
  const unsigned long long plain = memory_of(strm);
  ASSERT_EQ(VQX_vqCompressSetThreads(&strm, 4), VQ_OK);
  const unsigned long long four = memory_of(strm);
  ASSERT_EQ(VQX_vqCompressSetExtreme(&strm, 1), VQ_OK);
  const unsigned long long four_extreme = memory_of(strm);
  ASSERT_EQ(VQX_vqCompressSetThreads(&strm, 1), VQ_OK);
  const unsigned long long one_extreme = memory_of(strm);
  ASSERT_EQ(VQX_vqCompressSetExtreme(&strm, 0), VQ_OK);
  EXPECT_EQ(memory_of(strm), plain);
  EXPECT_LT(plain, four);
  EXPECT_LT(four, four_extreme);
  EXPECT_LT(plain, one_extreme);
  EXPECT_LT(one_extreme, four_extreme);
  VQX_vqCompressEnd(&strm);
}

// ---- decompression -------------------------------------------------------

// Eight full blocks at the level (and half of one), so that workers have
// blocks to take; cached per level.
const std::string &raw_at(int level) {
  static std::string raws[10];
  if (raws[level].empty())
    raws[level] = vqtest::mixed_data(8 * kUnit * level + kUnit * level / 2, 11);
  return raws[level];
}
const std::string &stream_at(int level) {
  static std::string streams[10];
  if (streams[level].empty()) streams[level] = vqtest::compressWithFlushes(raw_at(level), level);
  return streams[level];
}

// Decodes through the lending call (which takes the 64 kB buffer the
// figure counts), all the input given at once; threads < 0 never calls
// VQX_vqDecompressSetThreads.
Measured decompress_counted(int level, int small, int threads) {
  const std::string &vq = stream_at(level);
  Measured m;
  CountingAlloc mem;
  vq_stream strm{};
  mem.install(strm);
  if (VQX_vqDecompressInit(&strm, 0, small) != VQ_OK) return m;
  if (threads >= 0) {
    EXPECT_EQ(VQX_vqDecompressSetThreads(&strm, threads), VQ_OK);
  }
  m.before = memory_of(strm);
  strm.next_in = const_cast<char *>(vq.data());
  strm.avail_in = static_cast<unsigned>(vq.size());
  std::string out;
  int r = VQ_OK;
  for (int idle = 0; r == VQ_OK && idle < 1000;) {
    const char *buf = nullptr;
    unsigned len = 0;
    r = VQX_vqDecompressLend(&strm, &buf, &len);
    out.append(buf != nullptr ? buf : "", len);
    idle = len == 0 ? idle + 1 : 0;
  }
  m.after = memory_of(strm);
  m.peak = mem.peak_bytes;
  VQX_vqDecompressEnd(&strm);
  EXPECT_EQ(mem.live(), 0u);
  EXPECT_EQ(mem.faults, 0);
  m.ok = r == VQ_STREAM_END && out == raw_at(level);
  return m;
}

// Before the header the figure is level 9's; once the header is read it is
// the stream's level's.  The sequential decoder and the one-thread
// threaded decoder take everything they count on any stream of a few
// blocks read through the lending call, so their peak is the figure to the
// byte.  The threaded decoder with workers starts a worker only when a
// block waits for one and grows its window only while workers want input,
// both depending on how fast the workers are, so only the bound is
// checked there (the header's worked figures are checked below).
TEST(StreamMemory, DecompressorPeakStaysWithinTheReportedFigure) {
  for (int level : {1, 5, 9}) {
    for (int small : {0, 1}) {
      for (int threads : {-1, 1, 2, 4, 15}) {
        SCOPED_TRACE(testing::Message()
                     << "level " << level << ", small " << small << ", threads " << threads);
        const Measured m = decompress_counted(level, small, threads);
        ASSERT_TRUE(m.ok);
        EXPECT_LE(m.after, m.before);
        EXPECT_LE(m.peak, m.after);
        const bool sequential = small == 1 || threads < 1;
        if (sequential || threads == 1) {
          EXPECT_EQ(m.peak, m.after);
        }
        if (level == 9) {
          EXPECT_EQ(m.after, m.before);
        }
        std::printf(
            "decompress level %d small %d threads %2d: bound %10llu (before header %10llu)"
            " peak %10zu (%.0f %%)\n",
            level, small, threads, m.after, m.before, m.peak, 100.0 * m.peak / m.after);
      }
    }
  }
}

// A record started at a block counts the level of the mark, as a header of
// that level would.
TEST(StreamMemory, StartAtBlockCountsTheMarksLevel) {
  for (int threads : {-1, 1, 4}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    vq_stream strm{};
    ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, 0), VQ_OK);
    if (threads >= 0) {
      ASSERT_EQ(VQX_vqDecompressSetThreads(&strm, threads), VQ_OK);
    }
    const vq_block_mark first{32, 0, 0, 0, 3};
    ASSERT_EQ(VQX_vqDecompressStartAt(&strm, &first), VQ_OK);
    const unsigned long long at = memory_of(strm);
    VQX_vqDecompressEnd(&strm);
    const Measured m = decompress_counted(3, 0, threads);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(at, m.after);
    EXPECT_LT(at, m.before);
  }
}

// Joined streams: once VQX_vqDecompressNext starts the next stream its
// level is unknown again, and the figure is level 9's until its header --
// a fresh record's, or more where the record keeps a window.
//
// Regression: the threaded decoder keeps its input window across joined
// streams, and one kept from a level-1 stream grows to level 9's most from
// its own small size, through more doublings than a fresh level-9 window:
// the old and the new window held together at the last one are then more
// than a fresh stream's figure, which is all the call used to count.
TEST(StreamMemory, JoinedStreamCountsLevelNineUntilItsHeader) {
  const std::string vq = vqtest::compress_whole("joined", 1);
  for (int threads : {-1, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    vq_stream strm{};
    ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, 0), VQ_OK);
    if (threads >= 0) {
      ASSERT_EQ(VQX_vqDecompressSetThreads(&strm, threads), VQ_OK);
    }
    const unsigned long long unknown = memory_of(strm);
    char out[64];
    strm.next_in = const_cast<char *>(vq.data());
    strm.avail_in = static_cast<unsigned>(vq.size());
    strm.next_out = out;
    strm.avail_out = sizeof out;
    ASSERT_EQ(VQX_vqDecompress(&strm), VQ_STREAM_END);
    EXPECT_LT(memory_of(strm), unknown);
    ASSERT_EQ(VQX_vqDecompressNext(&strm), VQ_OK);
    if (threads < 2) {
      EXPECT_EQ(memory_of(strm), unknown); // no window, or one that never grows
    } else {
      EXPECT_GT(memory_of(strm), unknown);
    }
    VQX_vqDecompressEnd(&strm);
  }
}

// ---- the header's figures ------------------------------------------------

// What a decompression stream reports once its header gave the level.
unsigned long long decoder_figure(int level, int small, int threads) {
  vq_stream strm{};
  EXPECT_EQ(VQX_vqDecompressInit(&strm, 0, small), VQ_OK);
  if (threads >= 0) {
    EXPECT_EQ(VQX_vqDecompressSetThreads(&strm, threads), VQ_OK);
  }
  const vq_block_mark first{32, 0, 0, 0, level};
  EXPECT_EQ(VQX_vqDecompressStartAt(&strm, &first), VQ_OK);
  const unsigned long long most = memory_of(strm);
  VQX_vqDecompressEnd(&strm);
  return most;
}

unsigned long long compressor_figure(int level, int threads, int extreme) {
  vq_stream strm{};
  EXPECT_EQ(VQX_vqCompressInit(&strm, level, 0, 0), VQ_OK);
  EXPECT_EQ(VQX_vqCompressSetThreads(&strm, threads), VQ_OK);
  EXPECT_EQ(VQX_vqCompressSetExtreme(&strm, extreme), VQ_OK);
  const unsigned long long most = memory_of(strm);
  VQX_vqCompressEnd(&strm);
  return most;
}

// VQX_vqDecompressInit: 4 (fast) or 2.5 (low memory) bytes per block
// position plus a record of at most 80 kB -- 3.68 MB and 2.33 MB at level
// 9 -- with the lending call's 64 kB on top.
TEST(StreamMemoryHeaderFigures, SequentialDecoder) {
  for (int level = 1; level <= 9; level++) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    const double fast = static_cast<double>(decoder_figure(level, 0, -1) - kLend);
    const double small = static_cast<double>(decoder_figure(level, 1, -1) - kLend);
    EXPECT_GE(fast, 4.0 * kUnit * level);
    EXPECT_LE(fast, 4.0 * kUnit * level + 80e3);
    EXPECT_GE(small, 2.5 * kUnit * level);
    EXPECT_LE(small, 2.5 * kUnit * level + 80e3);
    // a low-memory stream stays sequential whatever thread count it is given
    EXPECT_EQ(decoder_figure(level, 1, 4), decoder_figure(level, 1, -1));
  }
  EXPECT_LE(decoder_figure(9, 0, -1) - kLend, 3.68 * kMB);
  EXPECT_LE(decoder_figure(9, 1, -1) - kLend, 2.33 * kMB);
}

// VQX_vqDecompressSetThreads: at n == 1 at most 5 bytes per position plus
// 256 kB (4.76 MB at level 9); with workers about 2.3 x L MB for the
// stream plus up to 1.5 x L MB per worker, up to about 225 MB at level 9
// with 15 workers; the lending call's 64 kB on top.
TEST(StreamMemoryHeaderFigures, ThreadedDecoder) {
  for (int level : {1, 5, 9}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    const unsigned long long one = decoder_figure(level, 0, 1) - kLend;
    EXPECT_GE(one, 5.0 * kUnit * level);
    EXPECT_LE(one, 5.0 * kUnit * level + 256.0 * 1024);
    for (int workers : {2, 3, 4, 15}) {
      SCOPED_TRACE(testing::Message() << "workers " << workers);
      // the figure counts the workers the stream really runs, which on a
      // machine of 12 or more cores may be one fewer than asked
      const unsigned long long with = decoder_figure(level, 0, workers) - kLend;
      const unsigned long long more = decoder_figure(level, 0, workers + 1) - kLend;
      EXPECT_GE(more, with);
      if (more > with) {
        EXPECT_LE(static_cast<double>(more - with), 1.5 * kMB * level);
      }
      EXPECT_LE(static_cast<double>(with), (2.3 + 1.5 * workers) * kMB * level);
    }
  }
  EXPECT_LE(decoder_figure(9, 0, 1) - kLend, 4.76 * kMB);
  EXPECT_LE(static_cast<double>(decoder_figure(9, 0, 15) - kLend), 225 * kMB * 1.02);
  EXPECT_GT(decoder_figure(9, 0, 3), decoder_figure(9, 0, 2)); // one more worker counts
}

// VQX_vqCompressSetThreads: a workspace of about (0.8 x L + 0.32) MB --
// 1.1, 4.3 and 7.5 MB at levels 1, 5 and 9 -- and at level 9 about 9.5 MB
// per thread in all; smaller levels keep more blocks, but no more than fit
// in the memory of level 9's.
TEST(StreamMemoryHeaderFigures, Compressor) {
  const struct {
    int level;
    double workspace_mb;
  } stated[] = {{1, 1.1}, {5, 4.3}, {9, 7.5}};
  for (const auto &k : stated) {
    SCOPED_TRACE(testing::Message() << "level " << k.level);
    const double one = static_cast<double>(compressor_figure(k.level, 1, 0)) / kMB;
    EXPECT_NEAR(one, k.workspace_mb, 0.1);
    EXPECT_NEAR(one, 0.8 * k.level + 0.32, 0.1);
  }
  for (int threads : {2, 4, 15}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    const double per_thread_9 = static_cast<double>(compressor_figure(9, threads + 1, 0) -
                                                    compressor_figure(9, threads, 0)) /
                                kMB;
    EXPECT_NEAR(per_thread_9, 9.5, 0.15);
    for (int level = 1; level < 9; level++)
      EXPECT_LE(compressor_figure(level, threads, 0), compressor_figure(9, threads, 0));
  }
}

// VQX_vqCompressSetExtreme: a second workspace the size of the stream's
// own and about (3.4 x L + 4.7) x 100 kB of output buffers (3.5 MB at
// level 9), the same again per block workspace of a threaded stream.
TEST(StreamMemoryHeaderFigures, ExtremeCompressor) {
  for (int level : {1, 5, 9}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    const double own = static_cast<double>(compressor_figure(level, 1, 0));
    const double trial = static_cast<double>(compressor_figure(level, 1, 1)) - own;
    EXPECT_NEAR((trial - own) / 1e5, 3.4 * level + 4.7, 0.2);
    // four threads: one trial coder per workspace, from six at level 9 to
    // eighteen, the first the stream's own, and three helpers of about
    // 1.9 MB (1.1 MB at level 1)
    const double helper = (level == 1 ? 1.1 : 1.9) * kMB;
    const double threaded_trials =
        static_cast<double>(compressor_figure(level, 4, 1) - compressor_figure(level, 4, 0));
    const double workspaces = (threaded_trials - 3 * helper) / trial;
    EXPECT_NEAR(workspaces, static_cast<double>(static_cast<long long>(workspaces + 0.5)), 0.1);
    EXPECT_GE(workspaces, 5.9);
    EXPECT_LE(workspaces, 18.1);
    if (level == 9) {
      EXPECT_NEAR(workspaces, 6.0, 0.1);
    }
  }
  EXPECT_NEAR(
      static_cast<double>(compressor_figure(9, 1, 1) - 2 * compressor_figure(9, 1, 0)) / kMB, 3.5,
      0.05);
}

// ---- errors --------------------------------------------------------------

TEST(StreamMemory, RefusesWhatIsNoLiveStream) {
  unsigned long long most = 7;
  EXPECT_EQ(VQX_vqStreamMemory(nullptr, &most), VQ_PARAM_ERROR);
  vq_stream strm{};
  EXPECT_EQ(VQX_vqStreamMemory(&strm, &most), VQ_PARAM_ERROR); // never initialised
  ASSERT_EQ(VQX_vqCompressInit(&strm, 1, 0, 0), VQ_OK);
  EXPECT_EQ(VQX_vqStreamMemory(&strm, nullptr), VQ_PARAM_ERROR);
  vq_stream moved = strm; // the record keeps a back-pointer to `strm`
  EXPECT_EQ(VQX_vqStreamMemory(&moved, &most), VQ_PARAM_ERROR);
  EXPECT_EQ(most, 7u);
  VQX_vqCompressEnd(&strm);
  EXPECT_EQ(VQX_vqStreamMemory(&strm, &most), VQ_PARAM_ERROR); // ended
  ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, 0), VQ_OK);
  EXPECT_EQ(VQX_vqStreamMemory(&strm, &most), VQ_OK);
  VQX_vqDecompressEnd(&strm);
  EXPECT_EQ(VQX_vqStreamMemory(&strm, &most), VQ_PARAM_ERROR);
}

} // namespace
