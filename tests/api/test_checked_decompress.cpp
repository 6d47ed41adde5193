// Checked decompression streams: a low-memory stream, or a verbose one, on
// which VQX_vqDecompressSetThreads was called stays on the sequential
// decoder and writes a block only after the block has been walked once and
// its CRC checked.  On damaged input such a stream writes exactly the whole
// blocks before the damaged one; on valid input it is the plain stream, call
// for call.  Both walks are covered, the fast one and the literal reference.
//
// Fault guarded: the sequential decoder writes a block's bytes as its walk
// goes and checks the CRC only at the block's end, so `vqpak -d -s` (and
// `-vv`) wrote the bytes of damaged blocks -- 800,000 wrong ones for one
// flipped bit, where every other mode writes none.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "counting_alloc.h"
#include "decode_driver.h"
#include "stream_compress.h"
#include "stream_marks.h"
#include "streamwriter.h"
#include "common/internal.h"

namespace {

using vqtest::kAll;

std::string textLike(size_t n, unsigned seed) {
  static const char* words[] = {"the ", "block ", "sorting ", "of ", "rotations ", "is ",
                                "a ",   "\n",     "lossless ", "and ", "transform ", "runs "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 12];
  s.resize(n);
  return s;
}

// Random bytes from a small alphabet with a run of 4 to 40 now and then.
std::string withRuns(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    const char c = (char)('a' + rng() % 20);
    s.append(rng() % 16 == 0 ? 4 + rng() % 37 : 1, c);
  }
  s.resize(n);
  return s;
}

// A stream whose blocks end at known offsets of its data.
struct Sample {
  std::string data;
  std::vector<size_t> blockEnds;  // data offset after each block
  std::string z;
  std::string through(size_t blocks) const { return data.substr(0, blocks ? blockEnds[blocks - 1] : 0); }
};

// Four blocks at level 1: two long enough for the many-chain walks, one that
// ends in a run (its last block byte is a count), and a short one.
const Sample& library_sample() {
  static const Sample s = [] {
    Sample r;
    r.data = textLike(50000, 1) + withRuns(30000, 2) + withRuns(19700, 3) + std::string(300, 'z') +
             textLike(5000, 4);
    r.blockEnds = {50000, 80000, 100000, 105000};
    r.z = vqtest::compressWithFlushes(r.data, 1, {50000, 80000, 100000});
    return r;
  }();
  return s;
}

// Three randomised blocks, written by hand (the library's writer never
// randomises).
const Sample& randomised_sample() {
  static const Sample s = [] {
    Sample r;
    const std::vector<std::string> blocks = {withRuns(20000, 5), textLike(18000, 6), withRuns(3000, 7)};
    std::vector<vqtest::BlockPlan> plans;
    for (const std::string& b : blocks) {
      r.data += b;
      r.blockEnds.push_back(r.data.size());
      plans.push_back(vqtest::planBlock(b, true));
    }
    r.z = vqtest::streamBytes(1, plans);
    return r;
  }();
  return s;
}

struct Mode {
  const char* name;
  int small;
  int verbosity;  // 2 keeps a fast-mode stream sequential
  bool literal;   // the literal walk, the fast one's reference
};

const Mode kModes[] = {
    {"low memory", 1, 0, false},
    {"low memory, literal walk", 1, 0, true},
    {"verbose", 0, 2, false},
    {"verbose, literal walk", 0, 2, true},
};

struct Call {
  int ret;
  size_t in, out;
  bool operator==(const Call& o) const { return ret == o.ret && in == o.in && out == o.out; }
};

struct Trace {
  std::vector<Call> calls;  // every call, three more after a failure
  std::string out;
  uint64_t totalIn = 0, totalOut = 0;
  int last = 0;  // the first result other than VQ_OK, or VQ_OK
};

// Drives one stream over `z`; `checked` calls VQX_vqDecompressSetThreads
// first.  Stops at the end of the stream, three calls after a failure, or
// when a call makes no progress at the end of the input.
Trace run(const std::string& z, const Mode& m, bool checked, size_t inPiece, size_t outPiece) {
  Trace t;
  vq_stream strm{};
  EXPECT_EQ(VQX_vqDecompressInit(&strm, m.verbosity, m.small), VQ_OK);
  static_cast<DState*>(strm.state)->literalDecode = m.literal ? True : False;
  if (checked) {
    EXPECT_EQ(VQX_vqDecompressSetThreads(&strm, 1), VQ_OK);
  }
  if (m.verbosity > 0) ::testing::internal::CaptureStderr();
  size_t pos = 0;
  std::string buf(outPiece, '\0');
  for (int after = 0; after < 4;) {
    const size_t give = std::min(inPiece, z.size() - pos);
    strm.next_in = const_cast<char*>(z.data()) + pos;
    strm.avail_in = (unsigned)give;
    strm.next_out = buf.data();
    strm.avail_out = (unsigned)outPiece;
    const int ret = VQX_vqDecompress(&strm);
    const Call c{ret, give - strm.avail_in, outPiece - strm.avail_out};
    t.calls.push_back(c);
    pos += c.in;
    t.out.append(buf, 0, c.out);
    if (ret != VQ_OK && t.last == VQ_OK) t.last = ret;
    if (ret == VQ_STREAM_END) break;
    if (ret != VQ_OK) after++;
    else if (c.in == 0 && c.out == 0 && pos == z.size()) break;
  }
  if (m.verbosity > 0) ::testing::internal::GetCapturedStderr();
  t.totalIn = vqtest::total64(strm.total_in_lo32, strm.total_in_hi32);
  t.totalOut = vqtest::total64(strm.total_out_lo32, strm.total_out_hi32);
  EXPECT_EQ(VQX_vqDecompressEnd(&strm), VQ_OK);
  return t;
}

// ---- damaged streams ----------------------------------------------------------

struct Damage {
  const char* name;
  // the damaged stream, from the intact one and its block and end markers
  std::function<std::string(const std::string&, const std::vector<size_t>&, size_t)> apply;
  size_t intact;  // whole blocks before the damage, of four
  int result;     // VQ_OK: the stream waits for input that never comes
};

size_t middle(size_t a, size_t b) { return (a + b) / 2; }

const Damage kDamages[] = {
    {"bit in the data of the first block",
     [](const std::string& z, const std::vector<size_t>& b, size_t) {
       return vqtest::withBitFlipped(z, middle(b[0] + vqtest::kBlockHeaderBits, b[1]));
     },
     0, VQ_DATA_ERROR},
    {"bit in the data of the block that ends in a run",
     [](const std::string& z, const std::vector<size_t>& b, size_t) {
       return vqtest::withBitFlipped(z, middle(b[2] + vqtest::kBlockHeaderBits, b[3]));
     },
     2, VQ_DATA_ERROR},
    {"bit in the CRC of the second block",
     [](const std::string& z, const std::vector<size_t>& b, size_t) {
       return vqtest::withBitFlipped(z, b[1] + vqtest::kBlockCrcBit + 7);
     },
     1, VQ_DATA_ERROR},
    {"bit in the CRC of the last block",
     [](const std::string& z, const std::vector<size_t>& b, size_t) {
       return vqtest::withBitFlipped(z, b[3] + vqtest::kBlockCrcBit + 31);
     },
     3, VQ_DATA_ERROR},
    {"bit in the end marker",
     [](const std::string& z, const std::vector<size_t>&, size_t end) {
       return vqtest::withBitFlipped(z, end + 20);
     },
     4, VQ_DATA_ERROR},
    {"bit in the combined CRC",
     [](const std::string& z, const std::vector<size_t>&, size_t end) {
       return vqtest::withBitFlipped(z, end + 48 + 3);
     },
     4, VQ_DATA_ERROR},
    {"cut inside the third block",
     [](const std::string& z, const std::vector<size_t>& b, size_t) {
       return z.substr(0, middle(b[2], b[3]) / 8);
     },
     2, VQ_OK},
    {"cut before the end marker",
     [](const std::string& z, const std::vector<size_t>&, size_t end) { return z.substr(0, (end + 7) / 8); },
     4, VQ_OK},
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

std::string damaged(const Sample& s, const Damage& d) {
  const std::vector<size_t> blocks = vqtest::markerBits(s.z, vqtest::kBlockMarker48);
  const std::vector<size_t> ends = vqtest::markerBits(s.z, vqtest::kEndMarker48);
  EXPECT_EQ(blocks.size(), s.blockEnds.size());
  EXPECT_EQ(ends.size(), 1u);
  if (blocks.size() != s.blockEnds.size() || ends.size() != 1) return "";
  return d.apply(s.z, blocks, ends[0]);
}

class DamagedStreams : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedStreams, CheckedStreamsWriteOnlyTheWholeBlocksBeforeTheDamage) {
  const Damage& d = GetParam();
  const Sample& s = library_sample();
  const std::string z = damaged(s, d);
  ASSERT_FALSE(z.empty());
  for (const Mode& m : kModes) {
    for (auto [in, out] : {std::pair<size_t, size_t>{kAll, 1 << 16}, {7, 4999}, {4096, 1}}) {
      SCOPED_TRACE(std::string(m.name) + ", pieces " + std::to_string(in) + "/" + std::to_string(out));
      const Trace t = run(z, m, true, in, out);
      EXPECT_EQ(t.last, d.result);
      EXPECT_EQ(t.out.size(), s.through(d.intact).size());
      EXPECT_TRUE(t.out == s.through(d.intact)) << "not the intact blocks";
      EXPECT_EQ(t.totalOut, t.out.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedStreams, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& i) {
                           std::string n = i.param.name;
                           std::replace_if(n.begin(), n.end(), [](char c) { return !isalnum((unsigned char)c); }, '_');
                           return n;
                         });

// After a failure a checked stream stays failed: further calls write
// nothing, consume nothing and give the same result.
TEST(CheckedStreams, CallsAfterAFailedCheckWriteNothing) {
  const Sample& s = library_sample();
  const std::string z = damaged(s, kDamages[2]);  // CRC of the second block
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    const Trace t = run(z, m, true, kAll, 4999);
    ASSERT_GE(t.calls.size(), 4u);
    for (size_t i = t.calls.size() - 3; i < t.calls.size(); i++)
      EXPECT_TRUE(t.calls[i] == (Call{VQ_DATA_ERROR, 0, 0})) << "call " << i;
  }
}

// A block that ends right after four equal bytes is found corrupt by the
// walk itself, not by its CRC; a checked stream writes none of it either.
TEST(CheckedStreams, BlockEndingAfterFourEqualBytesWritesNothing) {
  const std::string b = "xyzwaaaa";
  const vqtest::BlockPlan p = vqtest::planFromBlockBytes(b, vqtest::crcOf(vqtest::rleDecode(b)));
  const std::string z = vqtest::streamBytes(1, {p});
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    const Trace t = run(z, m, true, kAll, 1 << 16);
    EXPECT_EQ(t.last, VQ_DATA_ERROR);
    EXPECT_EQ(t.out, "");
    // (the fast plain stage reports the fault before it accounts any byte)
    if (m.small) {
      EXPECT_FALSE(run(z, m, false, kAll, 1 << 16).out.empty()) << "the plain stream writes first";
    }
  }
}

TEST(CheckedStreams, RandomisedBlocks) {
  const Sample& s = randomised_sample();
  const std::vector<size_t> blocks = vqtest::markerBits(s.z, vqtest::kBlockMarker48);
  ASSERT_EQ(blocks.size(), 3u);
  const std::string crc = vqtest::withBitFlipped(s.z, blocks[1] + vqtest::kBlockCrcBit);
  const std::string data = vqtest::withBitFlipped(s.z, middle(blocks[1] + vqtest::kBlockHeaderBits, blocks[2]));
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    const Trace good = run(s.z, m, true, kAll, 4999);
    EXPECT_EQ(good.last, VQ_STREAM_END);
    EXPECT_TRUE(good.out == s.data);
    for (const std::string& z : {crc, data}) {
      const Trace t = run(z, m, true, kAll, 4999);
      EXPECT_EQ(t.last, VQ_DATA_ERROR);
      EXPECT_TRUE(t.out == s.through(1));
    }
  }
}

// VQX_vqDecompressNext readies the record for a joined stream as if it had
// been ended, initialised and given its thread count again: the next
// stream is checked too.
TEST(CheckedStreams, JoinedStreamsAreCheckedToo) {
  const Sample& s = library_sample();
  const std::string z = s.z + damaged(s, kDamages[2]);  // CRC of the second block
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    vq_stream strm{};
    ASSERT_EQ(VQX_vqDecompressInit(&strm, m.verbosity, m.small), VQ_OK);
    ASSERT_EQ(VQX_vqDecompressSetThreads(&strm, 1), VQ_OK);
    if (m.verbosity > 0) ::testing::internal::CaptureStderr();
    strm.next_in = const_cast<char*>(z.data());
    strm.avail_in = (unsigned)z.size();
    std::string out, buf(4999, '\0');
    int ret = VQ_OK;
    for (int streams = 0; streams < 2;) {
      strm.next_out = buf.data();
      strm.avail_out = (unsigned)buf.size();
      ret = VQX_vqDecompress(&strm);
      out.append(buf, 0, buf.size() - strm.avail_out);
      if (ret == VQ_STREAM_END && ++streams < 2) {
        ASSERT_EQ(VQX_vqDecompressNext(&strm), VQ_OK);
      } else if (ret != VQ_OK) {
        break;
      }
    }
    if (m.verbosity > 0) ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, VQ_DATA_ERROR);
    EXPECT_TRUE(out == s.data + s.through(1)) << out.size() << " bytes";
    EXPECT_EQ(VQX_vqDecompressEnd(&strm), VQ_OK);
  }
}

// A stream that never asked for threads keeps writing as it walks: the
// bytes of the block whose CRC fails are out before the failure.
TEST(PlainStreams, StillWriteABlockBeforeItsCheck) {
  const Sample& s = library_sample();
  const std::string z = damaged(s, kDamages[2]);  // CRC of the second block
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    const Trace t = run(z, m, false, kAll, 1 << 16);
    EXPECT_EQ(t.last, VQ_DATA_ERROR);
    EXPECT_TRUE(t.out == s.through(2));
  }
}

// ---- valid streams ----------------------------------------------------------

// Call for call the plain stream: each result, the input each call took and
// the bytes it wrote, and the totals.
TEST(CheckedStreams, ValidStreamsGoCallForCallAsThePlainStream) {
  for (const Sample* s : {&library_sample(), &randomised_sample()}) {
    for (const Mode& m : kModes) {
      for (auto [in, out] : {std::pair<size_t, size_t>{kAll, 1 << 16}, {1, 4999}, {4999, 1}, {13, 7}}) {
        SCOPED_TRACE(std::string(m.name) + ", pieces " + std::to_string(in) + "/" + std::to_string(out));
        const Trace plain = run(s->z, m, false, in, out);
        const Trace checked = run(s->z, m, true, in, out);
        EXPECT_EQ(plain.last, VQ_STREAM_END);
        EXPECT_TRUE(plain.out == s->data);
        EXPECT_TRUE(checked.calls == plain.calls);
        EXPECT_TRUE(checked.out == plain.out);
        EXPECT_EQ(checked.totalIn, plain.totalIn);
        EXPECT_EQ(checked.totalOut, plain.totalOut);
      }
    }
  }
}

// The block's diagnostic line is finished when its check is done, before
// its bytes are written; the lines read as the plain stream's, damaged
// block included.
TEST(CheckedStreams, DiagnosticLinesReadAsThePlainStreams) {
  const Sample& s = library_sample();
  for (const std::string& z : {s.z, damaged(s, kDamages[2])}) {
    for (int small : {0, 1}) {
      std::string text[2];
      for (int checked = 0; checked <= 1; checked++) {
        vq_stream strm{};
        ASSERT_EQ(VQX_vqDecompressInit(&strm, 3, small), VQ_OK);
        if (checked) {
          ASSERT_EQ(VQX_vqDecompressSetThreads(&strm, 2), VQ_OK);
        }
        std::string out(s.data.size(), '\0');
        strm.next_in = const_cast<char*>(z.data());
        strm.avail_in = (unsigned)z.size();
        strm.next_out = out.data();
        strm.avail_out = (unsigned)out.size();
        ::testing::internal::CaptureStderr();
        VQX_vqDecompress(&strm);
        text[checked] = ::testing::internal::GetCapturedStderr();
        VQX_vqDecompressEnd(&strm);
      }
      EXPECT_EQ(text[1], text[0]) << "small " << small;
      EXPECT_NE(text[1].find("\n    [2: huff+mtf rt+rld {0x"), std::string::npos) << text[1];
    }
  }
}

// ---- memory --------------------------------------------------------------

// A checked low-memory stream takes what a plain one takes -- the state and
// the 2.5 bytes per block position of the vectors -- all before its first
// output byte, and nothing more while it decodes.
TEST(CheckedStreams, LowMemoryStreamsTakeNoMoreMemory) {
  const Sample& s = library_sample();
  std::vector<CountingAlloc::Request> asked[2];
  for (int checked = 0; checked <= 1; checked++) {
    CountingAlloc mem;
    vq_stream strm{};
    mem.install(strm);
    ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, 1), VQ_OK);
    if (checked) {
      ASSERT_EQ(VQX_vqDecompressSetThreads(&strm, 0), VQ_OK);
    }
    std::string out(4999, '\0');
    strm.next_in = const_cast<char*>(s.z.data());
    strm.avail_in = (unsigned)s.z.size();
    int ret = VQ_OK, calls_before_output = -1;
    std::string all;
    while (ret == VQ_OK) {
      strm.next_out = out.data();
      strm.avail_out = (unsigned)out.size();
      ret = VQX_vqDecompress(&strm);
      all.append(out, 0, out.size() - strm.avail_out);
      if (calls_before_output < 0 && !all.empty()) calls_before_output = mem.alloc_calls;
    }
    EXPECT_EQ(ret, VQ_STREAM_END);
    EXPECT_TRUE(all == s.data);
    EXPECT_EQ(mem.alloc_calls, calls_before_output) << "allocated while decoding";
    ASSERT_EQ(VQX_vqDecompressEnd(&strm), VQ_OK);
    EXPECT_EQ(mem.live(), 0u);
    EXPECT_EQ(mem.faults, 0);
    asked[checked] = mem.requests;
  }
  ASSERT_EQ(asked[1].size(), 3u);  // the state, ll16, ll4
  EXPECT_EQ((long)asked[1][1].items * asked[1][1].size, 2 * 100000L);
  EXPECT_EQ((long)asked[1][2].items * asked[1][2].size, (100000L + 1) / 2);
  for (size_t i = 0; i < asked[1].size(); i++) {
    EXPECT_EQ(asked[1][i].items, asked[0][i].items) << "request " << i;
    EXPECT_EQ(asked[1][i].size, asked[0][i].size) << "request " << i;
  }
}

}  // namespace
