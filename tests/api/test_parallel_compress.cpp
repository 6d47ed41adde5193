// Threaded compression stream: the bytes are those of the single-threaded
// stream at every thread count, flush point and call size; the protocol's
// result codes keep their meaning; memory is taken and released through the
// caller's allocator, also when an allocation fails or the stream is ended
// with blocks still being coded; misuse of the thread count is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "counting_alloc.h"
#include "parallel_driver.h"
#include "vqlib.h"

namespace {

using vqtest::DriveOptions;
using vqtest::drive_compress;
using vqtest::mixed_data;

std::string decompress(const std::string &z, size_t expect) {
  std::string out(expect + 1, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  const int r = VQX_vqBuffToBuffDecompress(out.data(), &len,
                                           const_cast<char *>(z.data()),
                                           static_cast<unsigned>(z.size()), 0, 0);
  if (r != VQ_OK) return "<error " + std::to_string(r) + ">";
  out.resize(len);
  return out;
}

// ---- Same bytes at every thread count ------------------------------------------

struct SameBytesCase {
  const char *name;
  int level;
  size_t size;
};

void PrintTo(const SameBytesCase &c, std::ostream *os) { *os << c.name; }

class SameBytes : public ::testing::TestWithParam<SameBytesCase> {};

TEST_P(SameBytes, AtThreadCounts1To16) {
  const SameBytesCase c = GetParam();
  const std::string in = mixed_data(c.size);
  DriveOptions o;
  o.level = c.level;
  const std::string ref = drive_compress(in, o).out;
  ASSERT_FALSE(ref.empty());
  ASSERT_EQ(decompress(ref, in.size()), in);
  for (int threads : {1, 2, 3, 8, 16}) {
    o.threads = threads;
    const auto r = drive_compress(in, o);
    EXPECT_EQ(r.error, 0) << threads << " threads";
    EXPECT_TRUE(r.out == ref) << threads << " threads: output differs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SameBytes,
    ::testing::Values(SameBytesCase{"Level1ManyBlocks", 1, 2'500'000},
                      SameBytesCase{"Level9FewBlocks", 9, 2'000'000},
                      SameBytesCase{"Level3OneBlockAndABit", 3, 300'001},
                      SameBytesCase{"Tiny", 5, 10},
                      SameBytesCase{"Empty", 1, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Blocks that take longest to code (whole repetitions, which keep the
// literal sorts) between quick ones (bytes without runs, so every block is
// cut at its full length): finished blocks queue up behind a slow one, and
// the threaded stream sets them aside to keep its workers busy.  Their
// bytes must still join in block order.
TEST(SameBytesWithUnevenBlocks, SlowBlocksAheadOfQuickOnes) {
  constexpr size_t kBlock = 99'981; // a whole block at level 1: 3 * 33'327
  std::string in;
  unsigned x = 12345;
  for (int b = 0; b < 24; b++) {
    if (b % 4 == 0) {
      for (size_t i = 0; i < kBlock / 3; i++) in += "abc";
      continue;
    }
    for (size_t i = 0; i < kBlock; i++) {
      x = x * 1103515245u + 12345u;
      char c = static_cast<char>(x >> 23);
      if (!in.empty() && c == in.back()) c = static_cast<char>(c + 1);
      in += c;
    }
  }
  DriveOptions o;
  o.level = 1;
  const std::string ref = drive_compress(in, o).out;
  ASSERT_EQ(decompress(ref, in.size()), in);
  for (int threads : {2, 3, 8, 16}) {
    o.threads = threads;
    const auto r = drive_compress(in, o);
    EXPECT_EQ(r.error, 0) << threads << " threads";
    EXPECT_TRUE(r.out == ref) << threads << " threads: output differs";
  }
}

// ---- Flushes and call sizes ------------------------------------------------------

struct CallShape {
  const char *name;
  size_t in_chunk;
  size_t out_chunk;
  std::vector<size_t> flush_at;
  size_t size;
};

void PrintTo(const CallShape &c, std::ostream *os) { *os << c.name; }

class CallShapes : public ::testing::TestWithParam<CallShape> {};

// The flush points fix where blocks are cut, so each shape is compared with
// the single-threaded stream driven the same way.  At every completed flush
// the threaded stream has handed out a prefix of the final stream at least
// as long as the single-threaded one had: everything up to the flush.
TEST_P(CallShapes, MatchSingleThreadAndFlushHandsEverythingOut) {
  const CallShape c = GetParam();
  const std::string in = mixed_data(c.size, 11);
  DriveOptions o;
  o.level = 1;
  o.in_chunk = c.in_chunk;
  o.out_chunk = c.out_chunk;
  o.flush_at = c.flush_at;
  const auto ref = drive_compress(in, o);
  ASSERT_EQ(ref.error, 0);
  ASSERT_EQ(decompress(ref.out, in.size()), in);
  for (int threads : {2, 5}) {
    o.threads = threads;
    const auto r = drive_compress(in, o);
    ASSERT_EQ(r.error, 0) << threads << " threads";
    EXPECT_TRUE(r.out == ref.out) << threads << " threads: output differs";
    ASSERT_EQ(r.out_at_flush.size(), c.flush_at.size());
    for (size_t i = 0; i < c.flush_at.size(); i++) {
      EXPECT_GE(r.out_at_flush[i], ref.out_at_flush[i]) << "flush " << i;
      // Every whole byte before the flush point is out; at most the last
      // partial byte waits for the bits that follow.
      EXPECT_LE(r.out_at_flush[i], ref.out_at_flush[i] + 3) << "flush " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CallShapes,
    ::testing::Values(
        CallShape{"OneByteCalls", 1, 1, {1, 99'999, 150'000}, 230'000},
        CallShape{"OddChunks", 4093, 13, {0, 7, 100'000, 100'001, 333'333}, 700'000},
        CallShape{"FlushTwiceAtOnePoint", 65'537, 5000, {250'000, 250'000}, 600'000},
        CallShape{"BigCallsManyFlushes", 1 << 20, 1 << 20,
                  {10, 20'000, 40'000, 60'000, 80'000, 500'000, 1'000'000}, 1'200'000}),
    [](const auto &info) { return std::string(info.param.name); });

// A flush whose blocks are still being coded reports FLUSH_OK (not an error)
// while its output does not fit, then RUN_OK; FINISH likewise.
TEST(ParallelProtocol, FlushAndFinishWithTinyOutputKeepTheirCodes) {
  const std::string in = mixed_data(450'000, 3);
  vq_stream strm{};
  ASSERT_EQ(VQX_vqCompressInit(&strm, 1, 0, 0), VQ_OK);
  ASSERT_EQ(VQX_vqCompressSetThreads(&strm, 4), VQ_OK);
  std::string out;
  char buf[7];
  strm.next_in = const_cast<char *>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());
  int r;
  int flush_ok = 0;
  do {
    strm.next_out = buf;
    strm.avail_out = sizeof buf;
    r = VQX_vqCompress(&strm, VQ_FLUSH);
    out.append(buf, sizeof buf - strm.avail_out);
    if (r == VQ_FLUSH_OK) flush_ok++;
  } while (r == VQ_FLUSH_OK);
  EXPECT_EQ(r, VQ_RUN_OK);
  EXPECT_GT(flush_ok, 1);
  EXPECT_EQ(strm.avail_in, 0u);
  // A RUN with no input and nothing pending made no progress, as before.
  strm.next_out = buf;
  strm.avail_out = sizeof buf;
  EXPECT_EQ(VQX_vqCompress(&strm, VQ_RUN), VQ_PARAM_ERROR);
  int finish_ok = 0;
  do {
    strm.next_out = buf;
    strm.avail_out = sizeof buf;
    r = VQX_vqCompress(&strm, VQ_FINISH);
    out.append(buf, sizeof buf - strm.avail_out);
    if (r == VQ_FINISH_OK) finish_ok++;
  } while (r == VQ_FINISH_OK);
  EXPECT_EQ(r, VQ_STREAM_END);
  EXPECT_GT(finish_ok, 0);
  // After the end, finishing again is a sequence error, as before.
  EXPECT_EQ(VQX_vqCompress(&strm, VQ_FINISH), VQ_SEQUENCE_ERROR);
  EXPECT_EQ(strm.total_out_lo32, out.size());
  EXPECT_EQ(VQX_vqCompressEnd(&strm), VQ_OK);

  DriveOptions o;
  o.flush_at = {in.size()};
  EXPECT_TRUE(out == drive_compress(in, o).out);
}

// ---- Memory ----------------------------------------------------------------------

// Compresses through a failing allocator; returns the first error seen.
int compress_with(CountingAlloc &mem, const std::string &in, int threads) {
  vq_stream strm{};
  mem.install(strm);
  int r = VQX_vqCompressInit(&strm, 1, 0, 0);
  if (r != VQ_OK) return r;
  r = VQX_vqCompressSetThreads(&strm, threads);
  int first_error = r;
  if (r == VQ_OK) {
    std::vector<char> buf(1 << 16);
    strm.next_in = const_cast<char *>(in.data());
    strm.avail_in = static_cast<unsigned>(in.size());
    do {
      strm.next_out = buf.data();
      strm.avail_out = static_cast<unsigned>(buf.size());
      r = VQX_vqCompress(&strm, VQ_FINISH);
    } while (r == VQ_FINISH_OK);
    if (r < 0) {
      first_error = r;
      // Once failed, the stream stays failed.
      strm.next_out = buf.data();
      strm.avail_out = static_cast<unsigned>(buf.size());
      EXPECT_EQ(VQX_vqCompress(&strm, VQ_FINISH), r);
    }
  }
  EXPECT_EQ(VQX_vqCompressEnd(&strm), VQ_OK);
  return first_error;
}

TEST(ParallelMemory, EveryFailingAllocationEndsWithMemErrorAndLeaksNothing) {
  const std::string in = mixed_data(2'000'000, 5); // 20 blocks at level 1
  CountingAlloc probe;
  ASSERT_EQ(compress_with(probe, in, 3), VQ_OK);
  ASSERT_EQ(probe.live(), 0u);
  // 3 workers at level 1: 14 slots, the first on the stream's own workspace.
  const int total = probe.alloc_calls;
  // Init's 4, the parallel record's 5, a coder record for the first slot,
  // a coder record plus 3 arrays for each of the other 13, and the arena
  // for finished blocks, taken when the 15th block finds all 14 made.
  ASSERT_EQ(total, 4 + 5 + 1 + 13 * 4 + 1);
  for (int k = 1; k <= total; k++) {
    CountingAlloc mem(k);
    EXPECT_EQ(compress_with(mem, in, 3), VQ_MEM_ERROR) << "allocation " << k;
    EXPECT_EQ(mem.live(), 0u) << "allocation " << k;
    EXPECT_EQ(mem.faults, 0) << "allocation " << k;
  }
}

TEST(ParallelMemory, ShortStreamTakesOnlyTheWorkspacesItUses) {
  CountingAlloc one_thread, many;
  const std::string in = mixed_data(1000);
  ASSERT_EQ(compress_with(one_thread, in, 1), VQ_OK);
  ASSERT_EQ(compress_with(many, in, 16), VQ_OK);
  // The control record, thread storage and slot tables, plus one coder
  // record for the one block; no further workspace.
  EXPECT_EQ(many.alloc_calls, one_thread.alloc_calls + 5 + 1);
}

// Guards against the workspaces of a finished stream being returned only at
// its end call: one thread then gave back every slot's memory while the
// other cores sat idle, about 4 % of a 15-thread run's wall time.
TEST(ParallelMemory, FinishedStreamHasReturnedItsSlotsBeforeTheEndCall) {
  const std::string in = mixed_data(2'000'000, 5); // 20 blocks at level 1
  for (unsigned out_size : {1u << 20, 7u}) {
    CountingAlloc mem;
    vq_stream strm{};
    mem.install(strm);
    ASSERT_EQ(VQX_vqCompressInit(&strm, 1, 0, 0), VQ_OK);
    ASSERT_EQ(VQX_vqCompressSetThreads(&strm, 3), VQ_OK);
    const size_t after_setup = mem.live();
    std::string z;
    std::vector<char> buf(out_size);
    strm.next_in = const_cast<char *>(in.data());
    strm.avail_in = static_cast<unsigned>(in.size());
    int r;
    do {
      strm.next_out = buf.data();
      strm.avail_out = out_size;
      r = VQX_vqCompress(&strm, VQ_FINISH);
      z.append(buf.data(), out_size - strm.avail_out);
    } while (r == VQ_FINISH_OK);
    ASSERT_EQ(r, VQ_STREAM_END) << out_size;
    // Left: the stream's own records and the first slot's coder record,
    // which works on the stream's own workspace.
    EXPECT_EQ(mem.live(), after_setup + 1) << out_size;
    EXPECT_EQ(VQX_vqCompressEnd(&strm), VQ_OK);
    EXPECT_EQ(mem.live(), 0u);
    EXPECT_EQ(mem.faults, 0);
    EXPECT_EQ(decompress(z, in.size()), in) << out_size;
  }
}

TEST(ParallelMemory, EndMidStreamWithBlocksBeingCoded) {
  const std::string in = mixed_data(2'000'000, 9);
  for (int stop_after_calls : {1, 2, 5}) {
    CountingAlloc mem;
    vq_stream strm{};
    mem.install(strm);
    ASSERT_EQ(VQX_vqCompressInit(&strm, 1, 0, 0), VQ_OK);
    ASSERT_EQ(VQX_vqCompressSetThreads(&strm, 8), VQ_OK);
    std::vector<char> buf(100);
    strm.next_in = const_cast<char *>(in.data());
    strm.avail_in = static_cast<unsigned>(in.size());
    for (int i = 0; i < stop_after_calls; i++) {
      strm.next_out = buf.data();
      strm.avail_out = static_cast<unsigned>(buf.size());
      ASSERT_EQ(VQX_vqCompress(&strm, VQ_RUN), VQ_RUN_OK);
    }
    EXPECT_EQ(VQX_vqCompressEnd(&strm), VQ_OK);
    EXPECT_EQ(strm.state, nullptr);
    EXPECT_EQ(mem.live(), 0u) << stop_after_calls;
    EXPECT_EQ(mem.faults, 0);
  }
}

// ---- Setting the thread count ------------------------------------------------------

TEST(ParallelSetThreads, MisuseIsRefused) {
  EXPECT_EQ(VQX_vqCompressSetThreads(nullptr, 2), VQ_PARAM_ERROR);

  vq_stream never_initialised{};
  EXPECT_EQ(VQX_vqCompressSetThreads(&never_initialised, 2), VQ_PARAM_ERROR);

  // A decompression record is not a compression stream.
  vq_stream reader{};
  ASSERT_EQ(VQX_vqDecompressInit(&reader, 0, 0), VQ_OK);
  EXPECT_EQ(VQX_vqCompressSetThreads(&reader, 2), VQ_PARAM_ERROR);
  ASSERT_EQ(VQX_vqDecompressEnd(&reader), VQ_OK);

  vq_stream strm{};
  ASSERT_EQ(VQX_vqCompressInit(&strm, 1, 0, 0), VQ_OK);
  EXPECT_EQ(VQX_vqCompressSetThreads(&strm, -1), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqCompressSetThreads(&strm, 4), VQ_OK);
  EXPECT_EQ(VQX_vqCompressSetThreads(&strm, 0), VQ_OK);
  char in[10] = "abcabcabc";
  char out[100];
  strm.next_in = in;
  strm.avail_in = 9;
  strm.next_out = out;
  strm.avail_out = sizeof out;
  ASSERT_EQ(VQX_vqCompress(&strm, VQ_RUN), VQ_RUN_OK);
  EXPECT_EQ(VQX_vqCompressSetThreads(&strm, 2), VQ_SEQUENCE_ERROR);
  EXPECT_EQ(VQX_vqCompressSetThreads(&strm, 1), VQ_SEQUENCE_ERROR);
  ASSERT_EQ(VQX_vqCompressEnd(&strm), VQ_OK);
  EXPECT_EQ(VQX_vqCompressSetThreads(&strm, 2), VQ_PARAM_ERROR);

  // Even a call that failed fixes the thread count.
  ASSERT_EQ(VQX_vqCompressInit(&strm, 1, 0, 0), VQ_OK);
  EXPECT_EQ(VQX_vqCompress(&strm, 99), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqCompressSetThreads(&strm, 2), VQ_SEQUENCE_ERROR);
  ASSERT_EQ(VQX_vqCompressEnd(&strm), VQ_OK);
}

TEST(ParallelSetThreads, LastCallDecidesAndAllCoresWorks) {
  const std::string in = mixed_data(700'000, 13);
  const std::string ref = drive_compress(in, DriveOptions{}).out;
  for (int threads : {0, 1, 4}) {
    DriveOptions o;
    o.threads = threads;
    EXPECT_TRUE(drive_compress(in, o).out == ref) << threads;
  }
  // Several calls before the first compress: the last one decides, and the
  // earlier ones leave nothing behind.
  CountingAlloc mem;
  vq_stream strm{};
  mem.install(strm);
  ASSERT_EQ(VQX_vqCompressInit(&strm, 1, 0, 0), VQ_OK);
  const int after_init = mem.alloc_calls;
  ASSERT_EQ(VQX_vqCompressSetThreads(&strm, 6), VQ_OK);
  ASSERT_EQ(VQX_vqCompressSetThreads(&strm, 1), VQ_OK);
  EXPECT_EQ(mem.live(), static_cast<size_t>(after_init));
  ASSERT_EQ(VQX_vqCompressSetThreads(&strm, 3), VQ_OK);
  ASSERT_EQ(VQX_vqCompressEnd(&strm), VQ_OK);
  EXPECT_EQ(mem.live(), 0u);
}

// Verbose streams stay on one coder so their per-block lines keep their
// order; their bytes are the same as ever.
TEST(ParallelSetThreads, VerboseStreamIsSameBytes) {
  const std::string in = mixed_data(250'000, 17);
  DriveOptions o;
  o.verbosity = 2;
  const std::string ref = drive_compress(in, o).out;
  o.threads = 4;
  testing::internal::CaptureStderr();
  const std::string got = drive_compress(in, o).out;
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got == ref);
  EXPECT_NE(lines.find("block 1:"), std::string::npos);
  EXPECT_LT(lines.find("block 1:"), lines.find("block 3:"));
}

// ---- File and one-shot layers ------------------------------------------------------

TEST(ParallelLayers, OneShotWithThreadsIsSameBytes) {
  const std::string in = mixed_data(1'300'000, 19);
  std::string a(in.size() + 10000, '\0'), b = a;
  unsigned alen = static_cast<unsigned>(a.size()), blen = alen;
  ASSERT_EQ(VQX_vqBuffToBuffCompress(a.data(), &alen, const_cast<char *>(in.data()),
                                     static_cast<unsigned>(in.size()), 2, 0, 0),
            VQ_OK);
  ASSERT_EQ(VQX_vqBuffToBuffCompressThreads(b.data(), &blen,
                                            const_cast<char *>(in.data()),
                                            static_cast<unsigned>(in.size()), 2, 0, 0, 6),
            VQ_OK);
  a.resize(alen);
  b.resize(blen);
  EXPECT_TRUE(a == b);

  // Too small a destination and a negative count, as for the plain call.
  unsigned small = alen - 1;
  EXPECT_EQ(VQX_vqBuffToBuffCompressThreads(b.data(), &small,
                                            const_cast<char *>(in.data()),
                                            static_cast<unsigned>(in.size()), 2, 0, 0, 6),
            VQ_OUTBUFF_FULL);
  EXPECT_EQ(VQX_vqBuffToBuffCompressThreads(b.data(), &blen,
                                            const_cast<char *>(in.data()),
                                            static_cast<unsigned>(in.size()), 2, 0, 0, -1),
            VQ_PARAM_ERROR);
}

std::string write_file(const std::string &in, int threads) {
  FILE *f = std::tmpfile();
  if (f == nullptr) return "<no file>";
  int err = 0;
  VQFILE *b = threads < 0 ? VQX_vqWriteOpen(&err, f, 1, 0, 0)
                          : VQX_vqWriteOpenThreads(&err, f, 1, 0, 0, threads);
  if (b == nullptr) return "<open " + std::to_string(err) + ">";
  // Uneven writes, so block cuts fall inside them.
  for (size_t pos = 0; pos < in.size();) {
    const size_t n = std::min<size_t>(77'777, in.size() - pos);
    VQX_vqWrite(&err, b, const_cast<char *>(in.data()) + pos, static_cast<int>(n));
    if (err != VQ_OK) return "<write " + std::to_string(err) + ">";
    pos += n;
  }
  VQX_vqWriteClose(&err, b, 0, nullptr, nullptr);
  if (err != VQ_OK) return "<close " + std::to_string(err) + ">";
  std::string out(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  const size_t got = std::fread(out.data(), 1, out.size(), f);
  std::fclose(f);
  out.resize(got);
  return out;
}

TEST(ParallelLayers, BufferedFileWithThreadsIsSameBytes) {
  const std::string in = mixed_data(1'100'000, 23);
  const std::string ref = write_file(in, -1);
  ASSERT_EQ(decompress(ref, in.size()), in);
  EXPECT_TRUE(write_file(in, 3) == ref);
  EXPECT_TRUE(write_file(in, 0) == ref);

  int err = 0;
  FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(VQX_vqWriteOpenThreads(&err, f, 1, 0, 0, -2), nullptr);
  EXPECT_EQ(err, VQ_PARAM_ERROR);
  std::fclose(f);
}

// A threaded writer stages more output per file write; a file that
// refuses the bytes still shows as VQ_IO_ERROR, at a write or at the close.
TEST(ParallelLayers, BufferedFileWithThreadsReportsAFullDevice) {
  FILE *f = std::fopen("/dev/full", "wb");
  if (f == nullptr) GTEST_SKIP() << "no /dev/full";
  int err = 0;
  VQFILE *b = VQX_vqWriteOpenThreads(&err, f, 1, 0, 0, 3);
  ASSERT_NE(b, nullptr);
  const std::string in = mixed_data(2'000'000, 24);
  int failed = VQ_OK;
  for (size_t pos = 0; pos < in.size() && failed == VQ_OK; pos += 100'000) {
    VQX_vqWrite(&err, b, const_cast<char *>(in.data()) + pos, 100'000);
    failed = err;
  }
  if (failed == VQ_OK) {
    VQX_vqWriteClose(&err, b, 0, nullptr, nullptr);
    failed = err;
  }
  EXPECT_EQ(failed, VQ_IO_ERROR);
  // A close keeps the handle while the file's error indicator is set; with
  // it cleared, the abandoning close releases the handle and its workers.
  std::clearerr(f);
  VQX_vqWriteClose(&err, b, 1, nullptr, nullptr);
  EXPECT_EQ(err, VQ_OK);
  std::fclose(f);
}

} // namespace
