// Block marks and streams started at a block (VQX_vqDecompressBlockMark,
// VQX_vqDecompressStartAt): a record started at any mark a decode from the
// start reported gives exactly the rest of that decode -- bytes, result
// codes, input taken at every call, the marks after it -- on the
// sequential and the threaded decoder, across joined streams of other
// levels; the combined CRC is still checked; damage after the mark fails
// as it does from the start; and misuse is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "counting_alloc.h"
#include "stream_compress.h"
#include "decoder_configs.h"
#include "log_text.h"
#include "vqlib.h"

namespace {


using Config = vqtest::DecoderConfig;
constexpr const auto &kConfigs = vqtest::kDecoderConfigs;
using vqtest::open_decoder;

bool same_mark(const vq_block_mark &a, const vq_block_mark &b) {
  return a.bit == b.bit && a.out == b.out && a.crc == b.crc && a.nblocks == b.nblocks &&
         a.level == b.level;
}

// A mark as a reader keeps it: the stream's place in the input and in the
// output, and the mark in the stream's frame.
struct Noted {
  size_t stream_in;   // input offset of the stream's first byte
  size_t stream_out;  // output offset of the stream's first byte
  vq_block_mark mark;
  size_t in_at() const { return stream_in + mark.bit / 8; }
  size_t out_at() const { return stream_out + mark.out; }
};

// What one call did, as the caller sees it.
struct Step {
  int ret;
  size_t used;
  std::string out;
  bool operator==(const Step &o) const = default;
};

struct Decode {
  int ret = VQ_OK;  // VQ_STREAM_END after the last stream, or the error
  std::string out;
  size_t used = 0;
  std::vector<Noted> marks;  // each new mark, as first reported
  std::vector<Step> steps;
};

// Decodes the joined streams of `in` from offset `from` (with `at` the
// block it starts at, or null for a stream header), `in_piece` input bytes
// and `out_piece` bytes of room per call, starting with a call without
// input.  Asks for the mark after every call.  `stream_in`/`stream_out`
// place a started-at stream in the whole input and output.
Decode decode(const std::string &in, const Config &c, size_t from, const Noted *at,
              size_t in_piece, size_t out_piece) {
  Decode d;
  vq_stream strm{};
  EXPECT_EQ(open_decoder(strm, c), VQ_OK);
  size_t stream_in = from, stream_out = 0;
  if (at != nullptr) {
    EXPECT_EQ(VQX_vqDecompressStartAt(&strm, &at->mark), VQ_OK);
    stream_in = at->stream_in;
    stream_out = at->stream_out;
  }
  size_t pos = from;
  std::string buf(out_piece, '\0');
  bool first = true;
  for (;;) {
    const size_t give = first ? 0 : std::min(in_piece, in.size() - pos);
    strm.next_in = const_cast<char *>(in.data()) + pos;
    strm.avail_in = static_cast<unsigned>(give);
    strm.next_out = buf.data();
    strm.avail_out = static_cast<unsigned>(buf.size());
    const int r = VQX_vqDecompress(&strm);
    const size_t used = give - strm.avail_in;
    const size_t wrote = buf.size() - strm.avail_out;
    pos += used;
    d.out.append(buf.data(), wrote);
    d.steps.push_back({r, used, std::string(buf.data(), wrote)});
    vq_block_mark m;
    if (VQX_vqDecompressBlockMark(&strm, &m) == VQ_OK &&
        (d.marks.empty() || d.marks.back().stream_in != stream_in ||
         !same_mark(d.marks.back().mark, m)))
      d.marks.push_back({stream_in, stream_out, m});
    d.ret = r;
    if (r == VQ_STREAM_END) {
      if (pos == in.size()) break;
      EXPECT_EQ(VQX_vqDecompressNext(&strm), VQ_OK);
      stream_in = pos;
      // in the whole output: where this decode started, and what it wrote
      stream_out = (at != nullptr ? at->out_at() : 0) + d.out.size();
    } else if (r != VQ_OK) {
      break;
    } else if (!first && used == 0 && wrote == 0 && pos == in.size()) {
      d.ret = VQ_UNEXPECTED_EOF;
      break;
    }
    first = false;
  }
  d.used = pos - from;
  VQX_vqDecompressEnd(&strm);
  return d;
}

// Blocks of many sizes: level-1 blocks that fill, flushes that cut tiny
// ones (decoded in place by a threaded record) and large ones (given to
// workers), and a joined stream of another level after them.
struct Sample {
  std::string plain;
  std::string packed;
};

Sample sample(bool joined) {
  Sample s;
  const std::string a = vqtest::log_text(340000, 1);
  s.plain = a;
  s.packed = vqtest::compressWithFlushes(a, 1, {3000, 3100, 60000, 61000});
  if (joined) {
    const std::string b = vqtest::log_text(250000, 2);
    s.plain += b;
    s.packed += vqtest::compressWithFlushes(b, 9, {150000});
  }
  return s;
}

// Output room per call below the smallest block's size (100 bytes), so a
// call ends inside every block and each block's mark is seen: a mark
// names the block the output last reached, and a call that passes a block
// whole never reports it.
constexpr size_t kEveryBlock = 50;

// The marks of a full decode, checked for what every mark list must be.
std::vector<Noted> marks_of(const Sample &s, const Config &c) {
  const Decode d = decode(s.packed, c, 0, nullptr, 1 << 20, kEveryBlock);
  EXPECT_EQ(d.ret, VQ_STREAM_END);
  EXPECT_EQ(d.out, s.plain);
  for (size_t i = 0; i < d.marks.size(); i++) {
    const Noted &n = d.marks[i];
    const bool first_of_stream = i == 0 || d.marks[i - 1].stream_in != n.stream_in;
    EXPECT_EQ(n.mark.bit == 32, first_of_stream) << i;
    EXPECT_EQ(n.mark.nblocks == 0, first_of_stream) << i;
    if (!first_of_stream) {
      EXPECT_EQ(n.mark.nblocks, d.marks[i - 1].mark.nblocks + 1) << i;
      EXPECT_GT(n.mark.out, d.marks[i - 1].mark.out) << i;
    }
  }
  return d.marks;
}

TEST(BlockMarks, EveryConfigReportsTheSameMarks) {
  const Sample s = sample(true);
  const std::vector<Noted> want = marks_of(s, kConfigs[0]);
  // 340 kB at level 1 with four flushes, 250 kB at level 9 with one
  ASSERT_EQ(want.size(), 7u + 2u);
  for (const Config &c : kConfigs) {
    SCOPED_TRACE(c.name);
    const std::vector<Noted> got = marks_of(s, c);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_TRUE(same_mark(got[i].mark, want[i].mark)) << i;
      EXPECT_EQ(got[i].stream_in, want[i].stream_in) << i;
    }
  }
}

TEST(StartAtBlock, FromEveryMarkGivesTheRestOfTheDecode) {
  const Sample s = sample(true);
  const std::vector<Noted> marks = marks_of(s, kConfigs[0]);
  for (const Config &c : kConfigs) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < marks.size(); i++) {
      SCOPED_TRACE(i);
      const Noted &at = marks[i];
      const Decode d = decode(s.packed, c, at.in_at(), &at, 1 << 20, kEveryBlock);
      EXPECT_EQ(d.ret, VQ_STREAM_END);
      EXPECT_TRUE(d.out == s.plain.substr(at.out_at()));
      EXPECT_EQ(d.used, s.packed.size() - at.in_at());
      // the marks from there on, in the same frames
      ASSERT_EQ(d.marks.size(), marks.size() - i);
      for (size_t k = 0; k < d.marks.size(); k++) {
        EXPECT_TRUE(same_mark(d.marks[k].mark, marks[i + k].mark)) << k;
        EXPECT_EQ(d.marks[k].stream_in, marks[i + k].stream_in) << k;
        EXPECT_EQ(d.marks[k].out_at(), marks[i + k].out_at()) << k;
      }
    }
  }
}

// Input consumed and output at every call, with the first byte (holding
// the block's first bits) arriving after a call without input: the
// threaded decoder must wait for it as the sequential one does.
TEST(StartAtBlock, EveryCallMatchesTheSequentialDecoder) {
  const Sample s = sample(false);
  const std::vector<Noted> marks = marks_of(s, kConfigs[0]);
  int mid_byte = 0;
  for (const Noted &at : marks) {
    if (at.mark.bit % 8 == 0) continue;
    mid_byte++;
    for (size_t in_piece : {size_t{1}, size_t{777}, size_t{1} << 20}) {
      SCOPED_TRACE(in_piece);
      const Decode want = decode(s.packed, kConfigs[0], at.in_at(), &at, in_piece, 4096);
      ASSERT_EQ(want.ret, VQ_STREAM_END);
      for (const Config &c : kConfigs) {
        SCOPED_TRACE(c.name);
        const Decode got = decode(s.packed, c, at.in_at(), &at, in_piece, 4096);
        EXPECT_TRUE(got.steps == want.steps);
      }
    }
  }
  EXPECT_GT(mid_byte, 2);
}

TEST(StartAtBlock, TheCombinedCrcIsStillChecked) {
  const Sample s = sample(false);
  const std::vector<Noted> marks = marks_of(s, kConfigs[0]);
  for (const Config &c : kConfigs) {
    SCOPED_TRACE(c.name);
    Noted at = marks[3];
    at.mark.crc ^= 0x10;
    const Decode d = decode(s.packed, c, at.in_at(), &at, 1 << 20, 1000);
    // every block passes its own check; the stream's end does not
    EXPECT_EQ(d.ret, VQ_DATA_ERROR);
    EXPECT_TRUE(d.out == s.plain.substr(at.out_at()));
  }
}

// A bit flipped inside a block: a record started at any mark before it
// fails there exactly as the decode from the start does, having written
// the same bytes from its mark on.
TEST(StartAtBlock, DamageAfterTheMarkFailsAsFromTheStart) {
  const Sample s = sample(false);
  const std::vector<Noted> marks = marks_of(s, kConfigs[0]);
  const size_t k = 5;
  std::string bad = s.packed;
  const size_t flip = (marks[k].mark.bit + marks[k + 1].mark.bit) / 16;
  bad[flip] = static_cast<char>(bad[flip] ^ 0x08);
  for (const Config &c : kConfigs) {
    SCOPED_TRACE(c.name);
    const Decode whole = decode(bad, c, 0, nullptr, 1 << 20, 1000);
    ASSERT_LT(whole.ret, 0);
    for (size_t i = 0; i <= k; i++) {
      SCOPED_TRACE(i);
      const Decode d = decode(bad, c, marks[i].in_at(), &marks[i], 1 << 20, 1000);
      EXPECT_EQ(d.ret, whole.ret);
      EXPECT_TRUE(d.out == whole.out.substr(marks[i].out_at()));
    }
  }
}

TEST(StartAtBlock, AMarkOffTheBlockIsDamage) {
  const Sample s = sample(false);
  const std::vector<Noted> marks = marks_of(s, kConfigs[0]);
  for (const Config &c : kConfigs) {
    SCOPED_TRACE(c.name);
    for (int shift : {-1, 1}) {
      Noted at = marks[4];
      at.mark.bit += shift;
      const Decode d = decode(s.packed, c, at.in_at(), &at, 1 << 20, 1000);
      EXPECT_EQ(d.ret, VQ_DATA_ERROR);
      EXPECT_TRUE(d.out.empty());
    }
  }
}

TEST(StartAtBlock, BadMarksAreRefused) {
  const vq_block_mark good = {1000, 5000, 0x1234, 2, 9};
  struct Case {
    const char *what;
    vq_block_mark m;
  };
  const Case cases[] = {
      {"level 0", {1000, 5000, 0x1234, 2, 0}},
      {"level 10", {1000, 5000, 0x1234, 2, 10}},
      {"inside the header", {31, 0, 0, 0, 9}},
      {"no blocks before, but not the first", {40, 0, 0, 0, 9}},
      {"the first, but blocks before", {32, 0, 0, 1, 9}},
      {"the first, but bytes before", {32, 5, 0, 0, 9}},
      {"the first, but a crc before", {32, 0, 7, 0, 9}},
      {"more blocks than the parser counts", {1000, 5000, 0, 0x80000000u, 9}},
  };
  for (const Config &c : kConfigs) {
    SCOPED_TRACE(c.name);
    for (const Case &k : cases) {
      vq_stream strm{};
      ASSERT_EQ(open_decoder(strm, c), VQ_OK);
      EXPECT_EQ(VQX_vqDecompressStartAt(&strm, &k.m), VQ_PARAM_ERROR) << k.what;
      // refused without a trace: the record still starts where it is told
      EXPECT_EQ(VQX_vqDecompressStartAt(&strm, &good), VQ_OK) << k.what;
      VQX_vqDecompressEnd(&strm);
    }
    vq_stream strm{};
    ASSERT_EQ(open_decoder(strm, c), VQ_OK);
    EXPECT_EQ(VQX_vqDecompressStartAt(&strm, nullptr), VQ_PARAM_ERROR);
    vq_block_mark out;
    EXPECT_EQ(VQX_vqDecompressBlockMark(&strm, nullptr), VQ_PARAM_ERROR);
    EXPECT_EQ(VQX_vqDecompressBlockMark(&strm, &out), VQ_SEQUENCE_ERROR);
    VQX_vqDecompressEnd(&strm);
  }
  EXPECT_EQ(VQX_vqDecompressStartAt(nullptr, &good), VQ_PARAM_ERROR);
  vq_block_mark out;
  EXPECT_EQ(VQX_vqDecompressBlockMark(nullptr, &out), VQ_PARAM_ERROR);
  vq_stream comp{};
  ASSERT_EQ(VQX_vqCompressInit(&comp, 9, 0, 0), VQ_OK);
  EXPECT_EQ(VQX_vqDecompressStartAt(&comp, &good), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqDecompressBlockMark(&comp, &out), VQ_PARAM_ERROR);
  VQX_vqCompressEnd(&comp);
}

// A record starts at a block once, before it has taken any input, and
// takes its thread count before that.
TEST(StartAtBlock, OnlyOnARecordThatHasTakenNoInput) {
  const Sample s = sample(false);
  const std::vector<Noted> marks = marks_of(s, kConfigs[0]);
  const vq_block_mark m = marks[2].mark;
  for (const Config &c : kConfigs) {
    SCOPED_TRACE(c.name);
    {
      vq_stream strm{};
      ASSERT_EQ(open_decoder(strm, c), VQ_OK);
      ASSERT_EQ(VQX_vqDecompressStartAt(&strm, &m), VQ_OK);
      EXPECT_EQ(VQX_vqDecompressStartAt(&strm, &m), VQ_SEQUENCE_ERROR);
      EXPECT_EQ(VQX_vqDecompressSetThreads(&strm, 2), VQ_SEQUENCE_ERROR);
      VQX_vqDecompressEnd(&strm);
    }
    {
      vq_stream strm{};
      ASSERT_EQ(open_decoder(strm, c), VQ_OK);
      std::string buf(100, '\0');
      strm.next_in = const_cast<char *>(s.packed.data());
      strm.avail_in = 10;
      strm.next_out = buf.data();
      strm.avail_out = 100;
      ASSERT_EQ(VQX_vqDecompress(&strm), VQ_OK);
      EXPECT_EQ(VQX_vqDecompressStartAt(&strm, &m), VQ_SEQUENCE_ERROR);
      VQX_vqDecompressEnd(&strm);
    }
    {
      // after a stream's end, the record has taken input (a threaded one
      // looks ahead into the next stream)
      const std::string two = s.packed + s.packed;
      vq_stream strm{};
      ASSERT_EQ(open_decoder(strm, c), VQ_OK);
      std::string buf(s.plain.size() + 1, '\0');
      strm.next_in = const_cast<char *>(two.data());
      strm.avail_in = static_cast<unsigned>(two.size());
      strm.next_out = buf.data();
      strm.avail_out = static_cast<unsigned>(buf.size());
      ASSERT_EQ(VQX_vqDecompress(&strm), VQ_STREAM_END);
      vq_block_mark last;
      ASSERT_EQ(VQX_vqDecompressBlockMark(&strm, &last), VQ_OK);
      EXPECT_TRUE(same_mark(last, marks.back().mark));
      ASSERT_EQ(VQX_vqDecompressNext(&strm), VQ_OK);
      EXPECT_EQ(VQX_vqDecompressBlockMark(&strm, &last), VQ_SEQUENCE_ERROR);
      EXPECT_EQ(VQX_vqDecompressStartAt(&strm, &m), VQ_SEQUENCE_ERROR);
      VQX_vqDecompressEnd(&strm);
    }
  }
}

TEST(BlockMarks, AStreamWithoutBlocksReachesNone) {
  const std::string empty = vqtest::compressWithFlushes("", 9);
  ASSERT_EQ(empty.size(), 14u);
  for (const Config &c : kConfigs) {
    SCOPED_TRACE(c.name);
    const Decode d = decode(empty, c, 0, nullptr, 100, 100);
    EXPECT_EQ(d.ret, VQ_STREAM_END);
    EXPECT_TRUE(d.marks.empty());
  }
}

// The level's memory is taken by the call; each failed allocation is
// reported, ends the record's use, and leaks nothing.
TEST(StartAtBlock, EachFailedAllocationIsReportedAndNothingLeaks) {
  const vq_block_mark m = {1000, 5000, 0x1234, 2, 9};
  for (const Config &c : kConfigs) {
    SCOPED_TRACE(c.name);
    int calls;
    {
      CountingAlloc mem;
      vq_stream strm{};
      mem.install(strm);
      ASSERT_EQ(open_decoder(strm, c), VQ_OK);
      const int before = mem.alloc_calls;
      ASSERT_EQ(VQX_vqDecompressStartAt(&strm, &m), VQ_OK);
      calls = mem.alloc_calls - before;
      VQX_vqDecompressEnd(&strm);
      EXPECT_EQ(mem.live(), 0u);
    }
    ASSERT_GT(calls, 0);
    for (int k = 1; k <= calls; k++) {
      CountingAlloc mem;
      vq_stream strm{};
      mem.install(strm);
      ASSERT_EQ(open_decoder(strm, c), VQ_OK);
      mem.fail_on_call = mem.alloc_calls + k;
      EXPECT_EQ(VQX_vqDecompressStartAt(&strm, &m), VQ_MEM_ERROR) << k;
      std::string buf(10, '\0');
      strm.next_in = const_cast<char *>("abc");
      strm.avail_in = 3;
      strm.next_out = buf.data();
      strm.avail_out = 10;
      EXPECT_LT(VQX_vqDecompress(&strm), 0) << k;
      VQX_vqDecompressEnd(&strm);
      EXPECT_EQ(mem.live(), 0u) << k;
      EXPECT_EQ(mem.faults, 0) << k;
    }
  }
}

}  // namespace
