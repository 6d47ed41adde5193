// Decompression with worker threads against the sequential decoder: the
// same bytes, result codes and input consumption at every call for valid
// streams; on damaged ones the same final result, no byte of the damaged
// block, and the same input consumed at the error.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "counting_alloc.h"
#include "stream_compress.h"
#include "streamwriter.h"
#include "stream_marks.h"
#include "vqlib.h"

using namespace vqtest;

namespace {

// What one call did, as the caller sees it.
struct Step {
  int ret;
  size_t used;
  std::string out;
  uint64_t total_in;
  bool operator==(const Step &o) const {
    return ret == o.ret && used == o.used && out == o.out && total_in == o.total_in;
  }
};

// A decompression stream fed by the test: each call gets the unconsumed
// input from where the stream stopped (at most in_piece bytes of it) and
// out_piece bytes of room.
class Feeder {
 public:
  Feeder(const std::string &in, int threads, vq_stream *strm = nullptr)
      : in_(in), strm_(strm != nullptr ? strm : &own_) {
    init_ret_ = VQX_vqDecompressInit(strm_, 0, 0);
    if (init_ret_ == VQ_OK && threads >= 0)
      init_ret_ = VQX_vqDecompressSetThreads(strm_, threads);
  }
  ~Feeder() { end(); }
  void end() {
    if (!ended_) VQX_vqDecompressEnd(strm_);
    ended_ = true;
  }
  int init_ret() const { return init_ret_; }
  bool input_left() const { return pos_ < in_.size(); }

  Step call(size_t in_piece, size_t out_piece) {
    const size_t give = std::min(in_piece, in_.size() - pos_);
    std::string buf(out_piece, '\0');
    strm_->next_in = const_cast<char *>(in_.data()) + pos_;
    strm_->avail_in = static_cast<unsigned>(give);
    strm_->next_out = buf.data();
    strm_->avail_out = static_cast<unsigned>(out_piece);
    Step s;
    s.ret = VQX_vqDecompress(strm_);
    s.used = give - strm_->avail_in;
    EXPECT_EQ(strm_->next_in, in_.data() + pos_ + s.used);
    pos_ += s.used;
    s.out.assign(buf, 0, out_piece - strm_->avail_out);
    s.total_in = (uint64_t(strm_->total_in_hi32) << 32) | strm_->total_in_lo32;
    return s;
  }

 private:
  const std::string &in_;
  vq_stream own_{};
  vq_stream *strm_;
  int init_ret_ = VQ_OK;
  size_t pos_ = 0;
  bool ended_ = false;
};

// Mixed data: text-like stretches, long runs (run counts in the blocks),
// and noise.
std::string sample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  const char *words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta, "};
  while (s.size() < n) {
    switch (rng() % 4) {
    case 0:
      for (int i = 0; i < 40; i++) s += words[rng() % 6];
      break;
    case 1:
      s.append(20 + rng() % 600, static_cast<char>('a' + rng() % 3));
      break;
    case 2:
      for (int i = 0; i < 200; i++) s += static_cast<char>(rng());
      break;
    default:
      s += std::to_string(rng());
    }
  }
  s.resize(n);
  return s;
}

// The whole input in one call; a failure gives "", which no test expects.
std::string compress(const std::string &data, int level) {
  std::string out = vqtest::compress_whole(data, level);
  EXPECT_FALSE(out.empty());
  return out;
}

// Runs the sequential decoder and a threaded one side by side with the
// same pieces; every call must match.  Returns the decoded bytes.
std::string lockstep(const std::string &in, int threads, size_t in_piece, size_t out_piece) {
  Feeder seq(in, -1), par(in, threads);
  EXPECT_EQ(par.init_ret(), VQ_OK);
  std::string out;
  for (long call = 0;; call++) {
    const Step a = seq.call(in_piece, out_piece);
    const Step b = par.call(in_piece, out_piece);
    EXPECT_EQ(a.ret, b.ret) << "call " << call;
    EXPECT_EQ(a.used, b.used) << "call " << call;
    EXPECT_EQ(a.total_in, b.total_in) << "call " << call;
    EXPECT_TRUE(a.out == b.out) << "call " << call;
    if (!(a == b)) break;
    out += a.out;
    if (a.ret != VQ_OK) break;
    if (a.used == 0 && a.out.empty() && !seq.input_left()) break;
  }
  return out;
}

// Block k (from 0) of `stream` starts at marks[k].start; the bit at its
// middle is flipped.
std::string damage_block(const std::string &stream, size_t start_bit, size_t end_bit) {
  std::string bad = stream;
  const size_t bit = (start_bit + end_bit) / 2;
  bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (0x80 >> (bit % 8)));
  return bad;
}

class ParallelDecompress : public ::testing::TestWithParam<int> {};

TEST_P(ParallelDecompress, ValidStreamsMatchAtEveryCall) {
  const int threads = GetParam();
  const std::string data = sample(1200000, 1);
  const std::string level1 = compress(data, 1);  // twelve blocks
  struct Feed {
    size_t in_piece, out_piece;
  } feeds[] = {{SIZE_MAX, 1 << 22}, {SIZE_MAX, 4093}, {7777, 65536}, {1000, 333}};
  for (const Feed &f : feeds) {
    SCOPED_TRACE("in " + std::to_string(f.in_piece) + " out " + std::to_string(f.out_piece));
    EXPECT_TRUE(lockstep(level1, threads, f.in_piece, f.out_piece) == data);
  }
  // what follows the stream stays unconsumed, also when it was copied ahead
  const std::string trailed = level1 + compress(sample(1000, 13), 1) + "tail";
  for (const Feed &f : {feeds[0], feeds[2]})
    EXPECT_TRUE(lockstep(trailed, threads, f.in_piece, f.out_piece) == data);
  // byte-by-byte input over a short stream, and a level-9 one in one go
  const std::string small = sample(150000, 2);
  EXPECT_TRUE(lockstep(compress(small, 1), threads, 1, 4096) == small);
  EXPECT_TRUE(lockstep(compress(data, 9), threads, SIZE_MAX, 100000) == data);
}

// Incompressible bytes: a stream about as long as its data, so a few
// megabytes of it are many times what the decoder copies in at one go.
std::string noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng());
  return s;
}

// Megabytes of stream handed over in one call: the decoder takes them in
// piece by piece while its first jobs run, and every call must still
// consume and write exactly what the sequential decoder does.
TEST_P(ParallelDecompress, StreamOfManyMegabytesInOneCallMatches) {
  const int threads = GetParam();
  const std::string data = noise(2600000, 21);
  const std::string stream = compress(data, 1) + "tail";
  ASSERT_GT(stream.size(), 2500000u);
  for (size_t out_piece : {size_t(1) << 23, size_t(5000)}) {
    SCOPED_TRACE("out " + std::to_string(out_piece));
    EXPECT_TRUE(lockstep(stream, threads, SIZE_MAX, out_piece) == data);
  }
}

// The held block goes out as stretches of literal bytes and fills of a run's
// copies; short ones of every length from 0 to past 16 (the copier's
// two-word pieces), cut by output pieces of odd sizes, including one byte.
TEST_P(ParallelDecompress, ShortStretchesAndFillsOfEveryLengthMatch) {
  const int threads = GetParam();
  std::string data;
  for (int round = 0; round < 3; round++)
    for (int len = 0; len <= 40; len++) {
      // a literal stretch of len bytes, no two equal in a row
      for (int i = 0; i < len; i++) data += static_cast<char>('a' + (i % 2) + 2 * (len % 5));
      // then a run: 4 copies stand, the rest is a fill of len copies
      data.append(4 + static_cast<size_t>(len), static_cast<char>('0' + round));
    }
  const std::string packed = compress(data, 1);
  for (size_t out_piece : {size_t{1 << 20}, size_t{13}, size_t{1}})
    EXPECT_TRUE(lockstep(packed, threads, SIZE_MAX, out_piece) == data) << "out " << out_piece;
}

TEST_P(ParallelDecompress, DamagedBlockGivesSameErrorAndNoneOfItsBytes) {
  const int threads = GetParam();
  const size_t kBlock = 60000;
  const std::string data = sample(kBlock * 6, 3);
  std::vector<size_t> flushes;
  for (size_t at = kBlock; at < data.size(); at += kBlock) flushes.push_back(at);
  const std::string stream = compressWithFlushes(data, 1, flushes);
  const std::vector<size_t> starts = vqtest::markerBits(stream, vqtest::kBlockMarker48);
  ASSERT_EQ(starts.size(), 6u);
  const size_t end_marker = stream.size() * 8 - 80 - 7;  // a bound; checked below

  for (size_t k : {size_t(0), size_t(3), size_t(5)}) {
    SCOPED_TRACE("block " + std::to_string(k));
    const size_t end_bit = k + 1 < starts.size() ? starts[k + 1] : end_marker;
    const std::string bad = damage_block(stream, starts[k], end_bit);
    struct Feed {
      size_t in_piece, out_piece;
    } feeds[] = {{SIZE_MAX, size_t(1) << 22}, {SIZE_MAX, 5000}, {1000, 7000}};
    for (const Feed &f : feeds) {
      Feeder seq(bad, -1), par(bad, threads);
      std::string seq_out, par_out;
      Step a{}, b{};
      do a = seq.call(f.in_piece, f.out_piece), seq_out += a.out; while (a.ret == VQ_OK);
      do b = par.call(f.in_piece, f.out_piece), par_out += b.out; while (b.ret == VQ_OK);
      EXPECT_EQ(a.ret, b.ret);
      EXPECT_NE(a.ret, VQ_STREAM_END);
      EXPECT_EQ(a.total_in, b.total_in);
      // the blocks before are whole, the damaged one absent
      EXPECT_TRUE(par_out == data.substr(0, k * kBlock));
      EXPECT_TRUE(seq_out.compare(0, par_out.size(), par_out) == 0);
      EXPECT_EQ(par.call(f.in_piece, f.out_piece).ret, b.ret) << "the error sticks";
    }
  }
}

// Hand-made blocks for the whole-block walk, which the threaded decoder's
// jobs run with their held buffer as its log: a randomised block and blocks
// around the size where its many chains start are decoded exactly as the
// sequential decoder does; a column whose links make several cycles, and an
// intact column walked from a moved origPtr, fail as it fails, with none of
// their bytes and the blocks before them whole.
TEST_P(ParallelDecompress, WalkedBlocksOfEveryShapeMatchTheSequentialDecoder) {
  const int threads = GetParam();
  // No byte equals the one before it, so a block holds exactly its input.
  std::mt19937 rng(23);
  std::string plain(30000, 'a');
  for (size_t i = 1; i < plain.size(); i++)
    plain[i] = static_cast<char>('a' + (plain[i - 1] - 'a' + 1 + rng() % 25) % 26);
  const std::string a = sample(30000, 21), b = sample(9000, 22);
  const std::vector<std::string> parts = {a, plain.substr(0, 8191), plain.substr(0, 8192),
                                          plain.substr(0, 8193), b, plain};
  std::vector<BlockPlan> valid;
  std::string all;
  for (const std::string &d : parts) {
    valid.push_back(planBlock(d, &d == &parts[4]));  // b randomised
    all += d;
  }
  EXPECT_TRUE(lockstep(streamBytes(1, valid), threads, SIZE_MAX, 1 << 20) == all);
  EXPECT_TRUE(lockstep(streamBytes(1, valid), threads, 3000, 7000) == all);

  std::string column(40000, '\0');
  for (char &c : column) c = static_cast<char>('a' + rng() % 5);
  BlockPlan cycles = planFromBlockBytes(column, 0);
  cycles.origPtr = 12345;
  BlockPlan moved = planBlock(sample(20000, 24));
  moved.origPtr = (moved.origPtr + 1000) % 20000;
  for (const BlockPlan &bad : {cycles, moved}) {
    const std::string stream = streamBytes(1, {planBlock(a), bad, planBlock(b)});
    Feeder seq(stream, -1), par(stream, threads);
    std::string seq_out, par_out;
    Step x{}, y{};
    do x = seq.call(SIZE_MAX, 1 << 20), seq_out += x.out; while (x.ret == VQ_OK);
    do y = par.call(SIZE_MAX, 1 << 20), par_out += y.out; while (y.ret == VQ_OK);
    EXPECT_EQ(x.ret, VQ_DATA_ERROR);
    EXPECT_EQ(y.ret, x.ret);
    EXPECT_EQ(y.total_in, x.total_in);
    EXPECT_TRUE(par_out == a);
    EXPECT_TRUE(seq_out.compare(0, a.size(), a) == 0);
  }
}

// A block whose selector bits spell the block marker: the candidate inside
// it must never be taken for a block start.
TEST_P(ParallelDecompress, FalseMarkerInsideABlockIsIgnored) {
  const int threads = GetParam();
  const std::string a = sample(30000, 4), b = sample(20000, 5);
  BlockPlan first = planBlock(a);
  first.nGroups = 3;
  first.useFixedLengths();
  std::vector<int> planted;
  int ones = 0;
  for (int bit = 47; bit >= 0; bit--) {
    if ((0x314159265359ull >> bit) & 1) {
      ones++;
    } else {
      planted.push_back(ones);
      ones = 0;
    }
  }
  planted.push_back(ones);  // the marker ends in ones: their selector ends after it
  first.selectorMtf.insert(first.selectorMtf.begin(), planted.begin(), planted.end());
  std::vector<BlockMarks> marks;
  const std::string stream = streamBytes(1, {first, planBlock(b)}, &marks);
  const std::vector<size_t> starts = vqtest::markerBits(stream, vqtest::kBlockMarker48);
  ASSERT_EQ(starts.size(), 3u) << "two blocks and the planted marker";
  EXPECT_EQ(starts[1], marks[0].selectors);

  for (size_t in_piece : {SIZE_MAX, size_t(997)})
    EXPECT_TRUE(lockstep(stream, threads, in_piece, 8192) == a + b);
}

// Reads the two streams at the start of `file` through threaded readers in
// chunks of `chunk` bytes, the second opened with the bytes the first read
// beyond its end; returns their data, and in `unused` what the second
// handed back.
std::string read_two_streams(const std::string &file, int threads, size_t chunk,
                             std::string &unused) {
  FILE *f = tmpfile();
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  fwrite(file.data(), 1, file.size(), f);
  rewind(f);
  std::string got;
  unused.clear();
  int err = VQ_OK;
  for (int stream = 0; stream < 2; stream++) {
    VQFILE *r = VQX_vqReadOpenThreads(&err, f, 0, 0, unused.data(),
                                      static_cast<int>(unused.size()), threads);
    EXPECT_NE(r, nullptr);
    if (r == nullptr) break;
    std::string buf(chunk, '\0');
    int n;
    do {
      n = VQX_vqRead(&err, r, buf.data(), static_cast<int>(buf.size()));
      got.append(buf, 0, static_cast<size_t>(n));
    } while (err == VQ_OK);
    EXPECT_EQ(err, VQ_STREAM_END);
    void *u = nullptr;
    int nu = 0;
    VQX_vqReadGetUnused(&err, r, &u, &nu);
    EXPECT_EQ(err, VQ_OK);
    unused.assign(static_cast<char *>(u), static_cast<size_t>(nu));
    VQX_vqReadClose(&err, r);
  }
  fclose(f);
  return got;
}

// Joined streams and the bytes after them through the threaded reader:
// short ones, and 5 MB ones.  The reader reads a quarter of its read-ahead
// at a time behind the bytes not yet consumed, and at the lower thread
// counts (3 MB of read-ahead at one thread) the long streams also make it
// move those bytes to the front when it reaches its buffer's end.  The
// bytes after the first stream start the second reader; those after the
// second come back whole.
TEST_P(ParallelDecompress, JoinedAndTrailedStreamsThroughTheReader) {
  struct Case {
    const char *what;
    std::string one, two;
    int level_one, level_two;
    size_t chunk;
  } cases[] = {
      {"short", sample(250000, 6), sample(180000, 7), 1, 2, 7000},
      {"long", noise(4200000, 22), sample(900000, 23), 3, 9, 5000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string joined =
        compress(c.one, c.level_one) + compress(c.two, c.level_two) + "trailing garbage";
    std::string unused;
    EXPECT_TRUE(read_two_streams(joined, GetParam(), c.chunk, unused) == c.one + c.two);
    EXPECT_EQ(unused, "trailing garbage");
  }
}

TEST_P(ParallelDecompress, OneShotMatchesTheSequentialCall) {
  const int threads = GetParam();
  const std::string data = sample(400000, 8);
  const std::string stream = compress(data, 1);
  struct Case {
    const char *what;
    size_t in_len, out_cap;
    int want;
  } cases[] = {
      {"whole", stream.size(), data.size(), VQ_OK},
      {"output one short", stream.size(), data.size() - 1, VQ_OUTBUFF_FULL},
      {"input cut in the trailer", stream.size() - 3, data.size() + 10, VQ_UNEXPECTED_EOF},
      {"input cut in a block", stream.size() / 2, data.size(), VQ_UNEXPECTED_EOF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string seq(c.out_cap, '\0'), par(c.out_cap, '\0');
    unsigned seq_len = static_cast<unsigned>(c.out_cap), par_len = seq_len;
    const int a = VQX_vqBuffToBuffDecompress(seq.data(), &seq_len, const_cast<char *>(stream.data()),
                                             static_cast<unsigned>(c.in_len), 0, 0);
    const int b = VQX_vqBuffToBuffDecompressThreads(par.data(), &par_len,
                                                    const_cast<char *>(stream.data()),
                                                    static_cast<unsigned>(c.in_len), 0, 0, threads);
    EXPECT_EQ(a, c.want);
    EXPECT_EQ(b, c.want);
    EXPECT_EQ(seq_len, par_len);
    if (c.want == VQ_OK) {
      EXPECT_TRUE(par.substr(0, par_len) == data);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ParallelDecompress, ::testing::Values(1, 2, 3, 8, 16));

// Every allocation the threaded decoder makes may fail: the call reports
// VQ_MEM_ERROR and the end call releases everything.
TEST(ParallelDecompressMemory, EachFailedAllocationIsReportedAndNothingLeaks) {
  const std::string data = sample(300000, 9);
  const std::string stream = compress(data, 2);
  for (int fail = 1;; fail++) {
    SCOPED_TRACE("allocation " + std::to_string(fail));
    CountingAlloc mem(fail);
    vq_stream strm{};
    mem.install(strm);
    int ret = VQX_vqDecompressInit(&strm, 0, 0);
    if (ret == VQ_OK) ret = VQX_vqDecompressSetThreads(&strm, 3);
    std::string out(data.size(), '\0');
    if (ret == VQ_OK) {
      strm.next_in = const_cast<char *>(stream.data());
      strm.avail_in = static_cast<unsigned>(stream.size());
      strm.next_out = out.data();
      strm.avail_out = static_cast<unsigned>(out.size());
      ret = VQX_vqDecompress(&strm);
      VQX_vqDecompressEnd(&strm);
    } else if (strm.state != nullptr) {
      VQX_vqDecompressEnd(&strm);
    }
    EXPECT_EQ(mem.live(), 0u);
    EXPECT_EQ(mem.faults, 0);
    if (mem.alloc_calls < fail) {  // no allocation left to fail
      EXPECT_EQ(ret, VQ_STREAM_END);
      EXPECT_TRUE(out == data);
      break;
    }
    EXPECT_EQ(ret, VQ_MEM_ERROR);
  }
}

// Decodes `stream` whole with `threads` workers through a counting
// allocator; returns the requests the stream made.
std::vector<CountingAlloc::Request> decode_requests(const std::string &stream,
                                                    const std::string &want, int threads) {
  CountingAlloc mem;
  vq_stream strm{};
  mem.install(strm);
  EXPECT_EQ(VQX_vqDecompressInit(&strm, 0, 0), VQ_OK);
  EXPECT_EQ(VQX_vqDecompressSetThreads(&strm, threads), VQ_OK);
  std::string out(want.size() + 1, '\0');
  strm.next_in = const_cast<char *>(stream.data());
  strm.avail_in = static_cast<unsigned>(stream.size());
  strm.next_out = out.data();
  strm.avail_out = static_cast<unsigned>(out.size());
  EXPECT_EQ(VQX_vqDecompress(&strm), VQ_STREAM_END);
  EXPECT_EQ(VQX_vqDecompressEnd(&strm), VQ_OK);
  EXPECT_TRUE(out.substr(0, want.size() + 1 - strm.avail_out) == want);
  EXPECT_EQ(mem.live(), 0u);
  return mem.requests;
}

uint64_t total_bytes(const std::vector<CountingAlloc::Request> &requests) {
  uint64_t sum = 0;
  for (const auto &r : requests) sum += static_cast<uint64_t>(r.items) * static_cast<uint64_t>(r.size);
  return sum;
}

// The threaded decoder takes its workers' memory as the stream needs it, so
// a short stream costs about the same at 2 threads as at 16 (a level-9
// stream once took about 15 MB per thread up front), while a long one does
// get its workers.
TEST(ParallelDecompressMemory, AShortStreamCostsTheSameAtAnyThreadCount) {
  const std::string data = sample(5000, 21);
  const std::string stream = compress(data, 9);
  const uint64_t two = total_bytes(decode_requests(stream, data, 2));
  const uint64_t sixteen = total_bytes(decode_requests(stream, data, 16));
  // Only the small per-thread records grow with the count.
  EXPECT_GE(sixteen, two);
  EXPECT_LT(sixteen - two, uint64_t{64} << 10);
  // The calling thread's parser, one worker's, the window and one job.
  EXPECT_LT(sixteen, uint64_t{30} << 20);
}

TEST(ParallelDecompressMemory, ALongStreamStartsSeveralWorkers) {
  const std::string data = sample(3000000, 22);
  const std::string stream = compress(data, 1);  // 30 blocks
  const auto requests = decode_requests(stream, data, 4);
  // A transform vector, 4 bytes per position of a level-1 block, for the
  // calling thread and each started worker.
  int vectors = 0;
  for (const auto &r : requests) vectors += r.items * r.size == 400000;
  EXPECT_GE(vectors, 3);
  EXPECT_LE(vectors, 5);
}

TEST(ParallelDecompressSetup, ThreadCountRules) {
  vq_stream strm{};
  ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, 0), VQ_OK);
  EXPECT_EQ(VQX_vqDecompressSetThreads(&strm, -1), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqDecompressSetThreads(&strm, 0), VQ_OK);
  EXPECT_EQ(VQX_vqDecompressSetThreads(&strm, 4), VQ_OK) << "may be changed before use";
  const std::string stream = compress(sample(1000, 10), 1);
  std::string out(2000, '\0');
  strm.next_in = const_cast<char *>(stream.data());
  strm.avail_in = 2;
  strm.next_out = out.data();
  strm.avail_out = 2000;
  EXPECT_EQ(VQX_vqDecompress(&strm), VQ_OK);
  EXPECT_EQ(VQX_vqDecompressSetThreads(&strm, 2), VQ_SEQUENCE_ERROR);
  EXPECT_EQ(VQX_vqDecompressEnd(&strm), VQ_OK);
  EXPECT_EQ(VQX_vqDecompressSetThreads(&strm, 2), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqDecompressSetThreads(nullptr, 2), VQ_PARAM_ERROR);
}

// Low-memory and chatty streams accept a thread count and stay on the
// sequential path: same calls, same results.
TEST(ParallelDecompressSetup, LowMemoryAndVerboseStreamsStaySequential) {
  const std::string data = sample(250000, 12);
  const std::string stream = compress(data, 1);
  for (int verbosity : {0, 2}) {
    for (int small : {1, 0}) {
      if (small == 0 && verbosity == 0) continue;
      vq_stream strm{};
      ASSERT_EQ(VQX_vqDecompressInit(&strm, verbosity, small), VQ_OK);
      EXPECT_EQ(VQX_vqDecompressSetThreads(&strm, 4), VQ_OK);
      std::string out(data.size() + 1, '\0');
      strm.next_in = const_cast<char *>(stream.data());
      strm.avail_in = static_cast<unsigned>(stream.size());
      strm.next_out = out.data();
      strm.avail_out = static_cast<unsigned>(out.size());
      testing::internal::CaptureStderr();
      EXPECT_EQ(VQX_vqDecompress(&strm), VQ_STREAM_END);
      const std::string chatter = testing::internal::GetCapturedStderr();
      EXPECT_EQ(chatter.empty(), verbosity < 2);
      EXPECT_EQ(strm.avail_out, 1u);
      EXPECT_TRUE(out.substr(0, data.size()) == data);
      VQX_vqDecompressEnd(&strm);
    }
  }
}

// The end call stops the workers wherever the stream is.
TEST(ParallelDecompressSetup, EndAtAnyPoint) {
  const std::string data = sample(900000, 11);
  const std::string stream = compress(data, 1);
  for (size_t calls : {0, 1, 3}) {
    Feeder f(stream, 8);
    for (size_t i = 0; i < calls; i++) f.call(SIZE_MAX, 1000);
    f.end();
  }
}

}  // namespace
