// The lending calls (VQX_vqDecompressLend, VQX_vqReadLend) and the one-shot
// call whose blocks workers copy into dest, against the plain stream
// decoder: the same bytes, the same final result and input consumed, on
// valid and damaged multi-block streams, including blocks that expand too
// far to be held expanded and blocks large enough to be copied by a worker.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "counting_alloc.h"
#include "stream_compress.h"
#include "stream_marks.h"
#include "vqlib.h"

using namespace vqtest;

namespace {

// Text-like stretches, noise, and (with `runs`) long runs of one byte: the
// level-1 blocks of such data expand about five times, beyond what a
// worker holds expanded, so their bytes go out through the lending buffer.
std::string sample(size_t n, unsigned seed, bool runs) {
  std::mt19937 rng(seed);
  std::string s;
  const char *words[] = {"north ", "south ", "east ", "west\n", "up ", "down, "};
  while (s.size() < n) {
    switch (rng() % 3) {
    case 0:
      for (int i = 0; i < 50; i++) s += words[rng() % 6];
      break;
    case 1:
      for (int i = 0; i < 300; i++) s += static_cast<char>(rng());
      break;
    default:
      if (runs) s.append(1000 + rng() % 3000, static_cast<char>('a' + rng() % 3));
    }
  }
  s.resize(n);
  return s;
}

struct Outcome {
  int ret = VQ_OK;
  std::string out;
  uint64_t total_in = 0, total_out = 0;
};

uint64_t total(unsigned lo, unsigned hi) { return (uint64_t(hi) << 32) | lo; }

// Decodes `in` offering at most in_piece bytes per call, until a result
// other than VQ_OK (or no progress); `lend` takes the lending call,
// otherwise out_piece bytes of room per call.
Outcome decode(const std::string &in, int threads, bool lend, size_t in_piece,
               size_t out_piece = 5000) {
  Outcome o;
  vq_stream strm{};
  EXPECT_EQ(VQX_vqDecompressInit(&strm, 0, 0), VQ_OK);
  if (threads >= 0) {
    EXPECT_EQ(VQX_vqDecompressSetThreads(&strm, threads), VQ_OK);
  }
  size_t pos = 0;
  std::string buf(out_piece, '\0');
  for (;;) {
    const size_t give = std::min(in_piece, in.size() - pos);
    strm.next_in = const_cast<char *>(in.data()) + pos;
    strm.avail_in = static_cast<unsigned>(give);
    size_t made = 0;
    if (lend) {
      const char *bytes = nullptr;
      unsigned n = 0;
      o.ret = VQX_vqDecompressLend(&strm, &bytes, &n);
      if (n > 0) o.out.append(bytes, n);
      made = n;
    } else {
      strm.next_out = buf.data();
      strm.avail_out = static_cast<unsigned>(out_piece);
      o.ret = VQX_vqDecompress(&strm);
      made = out_piece - strm.avail_out;
      o.out.append(buf, 0, made);
    }
    const size_t used = give - strm.avail_in;
    pos += used;
    if (o.ret != VQ_OK || (used == 0 && made == 0 && pos == in.size())) break;
  }
  o.total_in = total(strm.total_in_lo32, strm.total_in_hi32);
  o.total_out = total(strm.total_out_lo32, strm.total_out_hi32);
  if (o.ret != VQ_OK && o.ret != VQ_STREAM_END && lend) {
    const char *bytes = nullptr;
    unsigned n = 7;
    EXPECT_EQ(VQX_vqDecompressLend(&strm, &bytes, &n), o.ret) << "the error sticks";
    EXPECT_EQ(n, 0u);
  }
  VQX_vqDecompressEnd(&strm);
  return o;
}

// A level-1 stream of several blocks, with and without blocks of long runs.
struct Fixture {
  std::string data, stream;
};

const Fixture &fixture(bool runs) {
  static Fixture plain{sample(900000, 5, false), {}}, runny{sample(3000000, 6, true), {}};
  Fixture &f = runs ? runny : plain;
  if (f.stream.empty()) f.stream = compress_whole(f.data, 1);
  return f;
}

// The damaged copies of a stream the tests compare on: a flipped bit in
// the middle of the first, a middle and the last block, in the end
// marker, and a stream cut inside a block.
std::vector<std::pair<std::string, std::string>> damaged(const std::string &stream) {
  std::vector<size_t> at = vqtest::markerBits(stream, vqtest::kBlockMarker48);
  std::vector<std::pair<std::string, std::string>> out;
  const size_t end_bits = stream.size() * 8;
  // a bound on where the end marker starts: behind it only the combined
  // CRC and at most 7 bits of padding
  at.push_back(end_bits - 80 - 7);
  EXPECT_GE(at.size(), 4u) << "the fixtures have three blocks or more";
  if (at.size() < 4) return out;
  const size_t mid = at.size() / 2 - 1;
  out.push_back({"first block", vqtest::withBitFlipped(stream, (at[0] + at[1]) / 2)});
  out.push_back({"middle block", vqtest::withBitFlipped(stream, (at[mid] + at[mid + 1]) / 2)});
  out.push_back({"last block", vqtest::withBitFlipped(stream, (at[at.size() - 2] + at.back()) / 2)});
  out.push_back({"end marker", vqtest::withBitFlipped(stream, end_bits - 60)});
  out.push_back({"cut in a block", stream.substr(0, (at[mid] + at[mid + 1]) / 16)});
  return out;
}

class Lend : public ::testing::TestWithParam<int> {};

TEST_P(Lend, ValidStreamsLendWhatThePlainCallsWrite) {
  const int threads = GetParam();
  for (bool runs : {false, true}) {
    const Fixture &f = fixture(runs);
    SCOPED_TRACE(runs ? "long runs" : "no long runs");
    for (size_t in_piece : {size_t(1) << 30, size_t(4096)}) {
      SCOPED_TRACE("input pieces of " + std::to_string(in_piece));
      const Outcome plain = decode(f.stream, threads, false, in_piece);
      const Outcome lent = decode(f.stream, threads, true, in_piece);
      EXPECT_EQ(plain.ret, VQ_STREAM_END);
      EXPECT_EQ(lent.ret, VQ_STREAM_END);
      EXPECT_TRUE(lent.out == f.data);
      EXPECT_EQ(lent.total_in, plain.total_in);
      EXPECT_EQ(lent.total_out, f.data.size());
    }
  }
}

// Damage: the same result code, the same input consumed, and the same
// bytes before it: a threaded stream's verified blocks, or what the
// sequential stream writes with the room it lends from.
TEST_P(Lend, DamagedStreamsGiveTheSameResultAndVerifiedPrefix) {
  const int threads = GetParam();
  for (bool runs : {false, true}) {
    const Fixture &f = fixture(runs);
    for (const auto &[what, bad] : damaged(f.stream)) {
      SCOPED_TRACE(std::string(runs ? "long runs, " : "") + what);
      const Outcome plain = decode(bad, threads, false, size_t(1) << 30, size_t(1) << 16);
      const Outcome lent = decode(bad, threads, true, size_t(1) << 30);
      EXPECT_NE(plain.ret, VQ_STREAM_END);
      EXPECT_EQ(lent.ret, plain.ret);
      EXPECT_EQ(lent.total_in, plain.total_in);
      EXPECT_TRUE(lent.out == plain.out);
      if (threads >= 0) {
        EXPECT_TRUE(f.data.compare(0, lent.out.size(), lent.out) == 0);
      }
    }
  }
}

// The one-shot call hands whole blocks to workers to copy into dest; dest
// must then hold exactly what the plain stream calls wrote, and nothing
// beyond (the contract says nothing of dest after an error, but a copy
// landing past what was counted out would be a fault).
int one_shot(std::string &dest, unsigned *len, const std::string &in, int threads) {
  if (threads < 0)
    return VQX_vqBuffToBuffDecompress(dest.data(), len, in.data(),
                                      static_cast<unsigned>(in.size()), 0, 0);
  return VQX_vqBuffToBuffDecompressThreads(dest.data(), len, in.data(),
                                           static_cast<unsigned>(in.size()), 0, 0, threads);
}

const int kOneShotThreads[] = {1, 2, 8};

TEST(OneShot, LeavesDestAsThePlainStreamDoes) {
  const char kUntouched = '\x5a';
  for (int threads : kOneShotThreads)
  for (bool runs : {false, true}) {
    const Fixture &f = fixture(runs);
    std::vector<std::pair<std::string, std::string>> inputs = damaged(f.stream);
    inputs.insert(inputs.begin(), {"intact", f.stream});
    for (const auto &[what, in] : inputs) {
      SCOPED_TRACE(std::string(runs ? "long runs, " : "") + what);
      const size_t cap = f.data.size() + 100;
      SCOPED_TRACE("threads " + std::to_string(threads));
      const Outcome plain = decode(in, threads, false, size_t(1) << 30);
      std::string want(cap, kUntouched);
      want.replace(0, plain.out.size(), plain.out);
      std::string dest(cap, kUntouched);
      unsigned len = static_cast<unsigned>(cap);
      const int r = one_shot(dest, &len, in, threads);
      if (plain.ret == VQ_STREAM_END) {
        EXPECT_EQ(r, VQ_OK);
        EXPECT_EQ(len, f.data.size());
      } else if (plain.ret == VQ_OK) {
        EXPECT_EQ(r, VQ_UNEXPECTED_EOF);
      } else {
        EXPECT_EQ(r, plain.ret);
      }
      EXPECT_TRUE(dest == want);
    }
  }
}

// Too small a dest: the code the sequential one-shot gives, at every size
// from none to one byte short.
TEST(OneShot, IntoTooSmallADest) {
  const Fixture &f = fixture(true);
  for (int threads : kOneShotThreads)
  for (size_t cap : {size_t(0), size_t(1), size_t(100), size_t(70000), f.data.size() / 2,
                     f.data.size() - 1}) {
    SCOPED_TRACE("threads " + std::to_string(threads) + ", dest of " + std::to_string(cap));
    std::string a(cap, '\0'), b(cap, '\0');
    unsigned la = static_cast<unsigned>(cap), lb = la;
    const int ra = one_shot(a, &la, f.stream, -1);
    const int rb = one_shot(b, &lb, f.stream, threads);
    EXPECT_EQ(ra, VQ_OUTBUFF_FULL);
    EXPECT_EQ(rb, ra);
    EXPECT_EQ(lb, la);
  }
}

// Lending and plain calls mixed on one stream add up to the stream.
TEST_P(Lend, LendingAndPlainCallsMix) {
  const int threads = GetParam();
  const Fixture &f = fixture(true);
  vq_stream strm{};
  ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, 0), VQ_OK);
  if (threads >= 0) {
    ASSERT_EQ(VQX_vqDecompressSetThreads(&strm, threads), VQ_OK);
  }
  strm.next_in = const_cast<char *>(f.stream.data());
  strm.avail_in = static_cast<unsigned>(f.stream.size());
  std::string out, buf(3000, '\0');
  int r = VQ_OK;
  for (int call = 0; r == VQ_OK && call < 100000; call++) {
    if (call % 3 == 0) {
      strm.next_out = buf.data();
      strm.avail_out = static_cast<unsigned>(buf.size());
      r = VQX_vqDecompress(&strm);
      out.append(buf, 0, buf.size() - strm.avail_out);
    } else {
      const char *bytes = nullptr;
      unsigned n = 0;
      r = VQX_vqDecompressLend(&strm, &bytes, &n);
      out.append(bytes == nullptr ? "" : bytes, n);
    }
  }
  EXPECT_EQ(r, VQ_STREAM_END);
  EXPECT_TRUE(out == f.data);
  VQX_vqDecompressEnd(&strm);
}

// -1: the sequential decoder, lending from a buffer of its own.
INSTANTIATE_TEST_SUITE_P(Threads, Lend, ::testing::Values(-1, 1, 2, 8));

TEST(LendSetup, RefusesWhatIsNoLiveDecompressionStream) {
  const char *bytes = nullptr;
  unsigned n = 0;
  EXPECT_EQ(VQX_vqDecompressLend(nullptr, &bytes, &n), VQ_PARAM_ERROR);
  vq_stream strm{};
  EXPECT_EQ(VQX_vqDecompressLend(&strm, &bytes, &n), VQ_PARAM_ERROR);
  ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, 0), VQ_OK);
  EXPECT_EQ(VQX_vqDecompressLend(&strm, nullptr, &n), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqDecompressLend(&strm, &bytes, nullptr), VQ_PARAM_ERROR);
  VQX_vqDecompressEnd(&strm);
  vq_stream comp{};
  ASSERT_EQ(VQX_vqCompressInit(&comp, 1, 0, 0), VQ_OK);
  EXPECT_EQ(VQX_vqDecompressLend(&comp, &bytes, &n), VQ_PARAM_ERROR);
  VQX_vqCompressEnd(&comp);
}

// Every allocation a lending stream makes may fail, the lending buffers'
// included (the long runs need the threaded one, the sequential stream its
// own): the call reports VQ_MEM_ERROR and the end call releases all.
TEST(LendMemory, EachFailedAllocationIsReportedAndNothingLeaks) {
  const std::string data = sample(700000, 11, true);
  const std::string stream = compress_whole(data, 1);
  for (int threads : {-1, 3}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    for (int fail = 1;; fail++) {
      SCOPED_TRACE("allocation " + std::to_string(fail));
      CountingAlloc mem(fail);
      vq_stream strm{};
      mem.install(strm);
      int ret = VQX_vqDecompressInit(&strm, 0, 0);
      if (ret == VQ_OK && threads >= 0) ret = VQX_vqDecompressSetThreads(&strm, threads);
      std::string out;
      if (ret == VQ_OK) {
        strm.next_in = const_cast<char *>(stream.data());
        strm.avail_in = static_cast<unsigned>(stream.size());
        do {
          const char *bytes = nullptr;
          unsigned n = 0;
          ret = VQX_vqDecompressLend(&strm, &bytes, &n);
          out.append(bytes == nullptr ? "" : bytes, n);
        } while (ret == VQ_OK);
      }
      if (strm.state != nullptr) VQX_vqDecompressEnd(&strm);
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
}

// The buffered reader: lending reads give what plain reads give, a damaged
// file's verified bytes come before its error, and joined streams go on
// through the same handle.
std::FILE *file_of(const std::string &bytes) {
  std::FILE *f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

struct ReadOutcome {
  int err = VQ_OK;
  std::string out;
  int streams = 0;
};

ReadOutcome read_all(const std::string &file, int threads, bool lend) {
  ReadOutcome o;
  std::FILE *f = file_of(file);
  int err = VQ_OK;
  VQFILE *b = VQX_vqReadOpenThreads(&err, f, 0, 0, nullptr, 0, threads);
  EXPECT_EQ(err, VQ_OK);
  for (;;) {
    std::string buf(5000, '\0');
    do {
      if (lend) {
        const void *bytes = nullptr;
        const int n = VQX_vqReadLend(&err, b, &bytes);
        if (n > 0) o.out.append(static_cast<const char *>(bytes), static_cast<size_t>(n));
      } else {
        const int n = VQX_vqRead(&err, b, buf.data(), 5000);
        if (n > 0) o.out.append(buf, 0, static_cast<size_t>(n));
      }
    } while (err == VQ_OK);
    if (err != VQ_STREAM_END) break;
    o.streams++;
    void *unused = nullptr;
    int n_unused = 0;
    VQX_vqReadGetUnused(&err, b, &unused, &n_unused);
    EXPECT_EQ(err, VQ_OK);
    const int c = std::fgetc(f);
    if (n_unused == 0 && c == EOF) break;
    if (c != EOF) std::ungetc(c, f);
    VQX_vqReadNextStream(&err, b);
    EXPECT_EQ(err, VQ_OK);
  }
  o.err = err;
  int ignored = 0;
  VQX_vqReadClose(&ignored, b);
  std::fclose(f);
  return o;
}

TEST(LendingRead, MatchesPlainReadsOnJoinedAndDamagedFiles) {
  const Fixture &f = fixture(true);
  const Fixture &g = fixture(false);
  struct Case {
    const char *what;
    std::string file;
  } cases[] = {
      {"joined", f.stream + g.stream},
      {"joined, second damaged", f.stream + damaged(g.stream)[1].second},
      {"damaged", damaged(f.stream)[1].second},
      {"end marker damaged", damaged(f.stream)[3].second},
      {"cut", damaged(f.stream)[4].second},
  };
  for (const Case &c : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      const ReadOutcome plain = read_all(c.file, threads, false);
      const ReadOutcome lent = read_all(c.file, threads, true);
      EXPECT_EQ(lent.err, plain.err);
      EXPECT_EQ(lent.streams, plain.streams);
      EXPECT_TRUE(lent.out == plain.out);
    }
  }
  EXPECT_EQ(read_all(cases[0].file, 4, true).streams, 2);
}

TEST(LendingRead, RefusesAWritingHandleAndNullArguments) {
  int err = VQ_OK;
  const void *bytes = nullptr;
  EXPECT_EQ(VQX_vqReadLend(&err, nullptr, &bytes), 0);
  EXPECT_EQ(err, VQ_PARAM_ERROR);
  std::FILE *f = std::tmpfile();
  VQFILE *w = VQX_vqWriteOpen(&err, f, 1, 0, 0);
  ASSERT_EQ(err, VQ_OK);
  EXPECT_EQ(VQX_vqReadLend(&err, w, &bytes), 0);
  EXPECT_EQ(err, VQ_SEQUENCE_ERROR);
  VQX_vqWriteClose(&err, w, 1, nullptr, nullptr);
  std::fclose(f);
}

} // namespace
