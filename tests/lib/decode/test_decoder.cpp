// The block decoder, fed hand-made streams: every field of a block can be
// set on its own, so each check is reached by exactly the fault it guards
// against, in both decoding modes and with input cut into any pieces.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "counting_alloc.h"
#include "decode_driver.h"
#include "streamwriter.h"
#include "common/internal.h"

namespace {

using vqtest::BlockMarks;
using vqtest::BlockPlan;
using vqtest::decodeStream;
using vqtest::DecodeOutcome;
using vqtest::kAll;

std::string randomBytes(size_t n, unsigned seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = (char)(rng() % (unsigned)alphabet);
  return s;
}

std::string textLike(size_t n) {
  static const char* words[] = {"the ", "block ", "sorting ", "of ", "rotations ", "is ", "a ",
                                "lossless ", "transform ", "\n", "and ", "zero ", "runs "};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += words[rng() % 13];
  s.resize(n);
  return s;
}

std::string streamOf(int level, const std::vector<std::string>& blocks, bool randomised = false) {
  std::vector<BlockPlan> plans;
  for (const std::string& b : blocks) plans.push_back(vqtest::planBlock(b, randomised));
  return vqtest::streamBytes(level, plans);
}

std::string streamOfPlan(const BlockPlan& p, int level = 1, std::vector<BlockMarks>* marks = nullptr) {
  return vqtest::streamBytes(level, {p}, marks);
}

// Decodes in both modes, whole and one byte per call in and out, and
// requires all four runs to agree; returns the fast whole-buffer outcome.
DecodeOutcome decodeEveryWay(const std::string& stream) {
  const DecodeOutcome fast = decodeStream(stream, 0);
  EXPECT_EQ(decodeStream(stream, 1), fast) << "low-memory mode differs";
  EXPECT_EQ(decodeStream(stream, 0, 1, 1), fast) << "fast mode, byte by byte, differs";
  EXPECT_EQ(decodeStream(stream, 1, 1, 1), fast) << "low-memory mode, byte by byte, differs";
  return fast;
}

// Both modes, whole buffer; they must agree on everything.
int resultBothModes(const std::string& stream, DecodeOutcome* outcome = nullptr) {
  const DecodeOutcome fast = decodeStream(stream, 0);
  const DecodeOutcome small = decodeStream(stream, 1);
  EXPECT_EQ(small.ret, fast.ret);
  EXPECT_EQ(small.totalIn, fast.totalIn);
  if (outcome) *outcome = fast;
  return fast.ret;
}

// ---- valid streams --------------------------------------------------------

struct ValidCase {
  const char* name;
  int level;
  std::vector<std::string> blocks;
  bool randomised;
};

void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }

class ValidStreams : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidStreams, DecodeToTheirInputInEveryMode) {
  const ValidCase& c = GetParam();
  const std::string stream = streamOf(c.level, c.blocks, c.randomised);
  std::string expected;
  for (const std::string& b : c.blocks) expected += b;

  const DecodeOutcome r = decodeEveryWay(stream);
  EXPECT_EQ(r.ret, VQ_STREAM_END);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.totalOut, expected.size());
  EXPECT_EQ(r.totalIn, stream.size());
  EXPECT_EQ(r.unread, 0u);
}

std::string allByteValues() {
  std::string s;
  for (int v = 0; v < 256; v++) s.push_back((char)v);
  return s;
}

std::string runsOf(std::initializer_list<int> lengths) {
  std::string s;
  char c = 'a';
  for (int n : lengths) s.append((size_t)n, c++);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    HandMade, ValidStreams,
    ::testing::Values(
        ValidCase{"NoBlocks", 9, {}, false},
        ValidCase{"OneByte", 1, {"x"}, false},
        ValidCase{"TwoBytes", 1, {"ab"}, false},
        ValidCase{"AllByteValues", 1, {allByteValues()}, false},
        // Runs at and around the run-length front end's limits, including
        // a block whose last byte is a count byte.
        ValidCase{"Runs", 1, {runsOf({3, 4, 5, 255, 256, 259, 1, 4})}, false},
        ValidCase{"Text", 2, {textLike(3000)}, false},
        // Random bytes over all values make thousands of moves from beyond
        // the list's first segment, forcing the list to be compacted.
        ValidCase{"FarMovesCompactTheList", 1, {randomBytes(9000, 1)}, false},
        // Blocks after the first start at arbitrary bit offsets.
        ValidCase{"ThreeBlocks", 1, {"abc", textLike(700), randomBytes(333, 2, 5)}, false},
        ValidCase{"Randomised", 1, {textLike(2000)}, true},
        ValidCase{"RandomisedRuns", 1, {runsOf({300, 2, 9, 1000, 1})}, true}),
    [](const ::testing::TestParamInfo<ValidCase>& i) { return std::string(i.param.name); });

TEST(HandMade, FarMoveFixtureReallyPassesTheCompactionThreshold) {
  // Symbol m >= 17 takes list position 16 or beyond; the list has room for
  // 3840 such moves before it must be compacted.
  const BlockPlan p = vqtest::planBlock(randomBytes(9000, 1));
  EXPECT_GT(p.countSymbolsAtLeast(17), 3840u);
}

TEST(HandMade, RandomisedBitIsHonoured) {
  // The same stored bytes without the randomised bit decode differently:
  // the mask really is applied.
  BlockPlan p = vqtest::planBlock(textLike(2000), true);
  ASSERT_EQ(decodeStream(streamOfPlan(p), 0).ret, VQ_STREAM_END);
  p.randomised = false;
  const DecodeOutcome r = decodeStream(streamOfPlan(p), 0);
  EXPECT_EQ(r.ret, VQ_DATA_ERROR);  // the block CRC no longer matches
}

TEST(HandMade, LongestCodesAreDecoded) {
  // Code lengths 1, 2 and 20 for the three symbols of a one-value block.
  BlockPlan p = vqtest::planBlock("zzz");
  for (auto& t : p.lengths) t = {1, 2, 20};
  const DecodeOutcome r = decodeEveryWay(streamOfPlan(p));
  EXPECT_EQ(r.ret, VQ_STREAM_END);
  EXPECT_EQ(r.out, "zzz");
}

TEST(HandMade, SurplusSelectorsAreReadAndIgnored) {
  BlockPlan p = vqtest::planBlock("hello, world");
  p.selectorMtf.resize(500, 1);  // extra selectors alternate the tables
  EXPECT_EQ(decodeEveryWay(streamOfPlan(p)).out, "hello, world");
}

// The count field has 15 bits, the selector arrays hold 18002 entries: the
// surplus must be read (and checked) without being stored.
TEST(HandMade, AFullFifteenBitSelectorCountDecodesInBothModes) {
  // Some 400 groups of symbols, each with its own table choice: every
  // selector the block needs must have been kept.
  const std::string data = randomBytes(20000, 8);
  BlockPlan p = vqtest::planBlock(data);
  p.nGroups = 6;
  p.useFixedLengths();
  ASSERT_GT(p.symbols.size(), 19000u);
  p.selectorMtf.resize(32767);
  for (size_t i = 0; i < p.selectorMtf.size(); i++) p.selectorMtf[i] = (int)(i * 7 % 6);
  for (size_t t = 0; t < 6; t++) p.lengths[t][t] = 10;  // tables differ: a wrong choice shows
  const DecodeOutcome r = decodeEveryWay(streamOfPlan(p));
  EXPECT_EQ(r.ret, VQ_STREAM_END);
  EXPECT_TRUE(r.out == data);
}

TEST(HandMade, SelectorsBeyondTheArraysAreStillChecked) {
  BlockPlan p = vqtest::planBlock("abc");
  p.selectorMtf.resize(32767, 0);
  p.selectorMtf[30000] = p.nGroups;  // a unary code reaching nGroups
  EXPECT_EQ(resultBothModes(streamOfPlan(p)), VQ_DATA_ERROR);
}

// ---- the stream header ----------------------------------------------------

TEST(HandMade, HeaderChecks) {
  const std::string good = streamOf(1, {"abc"});
  struct Case {
    size_t at;
    char value;
    int expect;
  };
  const Case cases[] = {
      {0, 'v', VQ_DATA_ERROR_MAGIC}, {1, 'q', VQ_DATA_ERROR_MAGIC}, {2, 'H', VQ_DATA_ERROR_MAGIC},
      {3, '0', VQ_DATA_ERROR_MAGIC}, {3, ':', VQ_DATA_ERROR_MAGIC}, {3, '9', VQ_STREAM_END},
      {3, '1', VQ_STREAM_END},
  };
  for (const Case& c : cases) {
    std::string s = good;
    s[c.at] = c.value;
    DecodeOutcome r;
    EXPECT_EQ(resultBothModes(s, &r), c.expect) << "byte " << c.at << " = " << c.value;
    if (c.expect == VQ_DATA_ERROR_MAGIC) {
      EXPECT_EQ(r.totalIn, c.at + 1) << "read past the bad byte";
    }
  }
}

TEST(HandMade, EveryMarkerByteIsChecked) {
  // Block markers and end markers sit at arbitrary bit offsets after the
  // first block; flip one bit in each of their bytes.
  std::vector<BlockMarks> marks;
  const std::string good =
      vqtest::streamBytes(1, {vqtest::planBlock("first"), vqtest::planBlock("second")}, &marks);
  ASSERT_NE(marks[1].start % 8, 0u) << "fixture should put the second block off a byte boundary";
  ASSERT_EQ(resultBothModes(good), VQ_STREAM_END);
  for (const BlockMarks& m : marks)
    for (size_t k = 0; k < 6; k++) {
      const std::string bad = vqtest::flipBit(good, m.start + 8 * k + 3);
      EXPECT_EQ(resultBothModes(bad), VQ_DATA_ERROR) << "marker at bit " << m.start << ", byte " << k;
    }
  // A block marker's first byte turned into the end marker's first byte.
  std::string s = good;
  s[4] = 0x17;
  EXPECT_EQ(resultBothModes(s), VQ_DATA_ERROR);
}

// ---- the block header -----------------------------------------------------

// Bytes of the stream up to and including the byte holding bit `bit` - 1.
std::string cutAt(const std::string& s, size_t bit) { return s.substr(0, (bit + 7) / 8); }

TEST(HandMade, OrigPtrLimits) {
  const std::string data = "banana bandana";
  const uint32_t n = (uint32_t)vqtest::rleEncode(data).size();
  struct Case {
    uint32_t origPtr;
    int afterHeader;  // result when the stream stops right after the field
    int whole;
  };
  const Case cases[] = {
      {n - 1, VQ_OK, VQ_DATA_ERROR},  // in range but wrong: the CRC fails
      {n, VQ_OK, VQ_DATA_ERROR},
      {100000 + 10, VQ_OK, VQ_DATA_ERROR},
      {100000 + 11, VQ_DATA_ERROR, VQ_DATA_ERROR},
      {0xffffff, VQ_DATA_ERROR, VQ_DATA_ERROR},
  };
  BlockPlan p = vqtest::planBlock(data);
  ASSERT_NE(p.origPtr, n - 1) << "fixture: the first case needs a different origPtr";
  for (const Case& c : cases) {
    p.origPtr = c.origPtr;
    std::vector<BlockMarks> marks;
    const std::string s = streamOfPlan(p, 1, &marks);
    EXPECT_EQ(resultBothModes(cutAt(s, marks[0].origPtr + 24)), c.afterHeader) << c.origPtr;
    DecodeOutcome r;
    EXPECT_EQ(resultBothModes(s, &r), c.whole) << c.origPtr;
    // Only the in-range value gets as far as writing the block out.
    EXPECT_EQ(r.totalOut, c.origPtr == n - 1 ? data.size() : 0u) << c.origPtr;
  }
}

TEST(HandMade, EmptySymbolMapIsRejected) {
  BlockPlan p = vqtest::planBlock("abc");
  p.inUse.fill(false);
  std::vector<BlockMarks> marks;
  const std::string s = streamOfPlan(p, 1, &marks);
  // Found as soon as the map has been read, without waiting for more.
  EXPECT_EQ(resultBothModes(cutAt(s, marks[0].nGroups)), VQ_DATA_ERROR);
  EXPECT_EQ(resultBothModes(s), VQ_DATA_ERROR);
}

TEST(HandMade, TableAndSelectorCounts) {
  struct Case {
    const char* what;
    int nGroups;
    int nSelectorsField;  // -1: as many as written
    int lastSelector;     // unary value of the last selector
    int expect;
  };
  const Case cases[] = {
      {"nGroups 0", 0, -1, 0, VQ_DATA_ERROR},
      {"nGroups 1", 1, -1, 0, VQ_DATA_ERROR},
      {"nGroups 7", 7, -1, 0, VQ_DATA_ERROR},
      {"nGroups 2", 2, -1, 1, VQ_STREAM_END},
      {"nGroups 6", 6, -1, 5, VQ_STREAM_END},
      {"nSelectors 0", 2, 0, 0, VQ_DATA_ERROR},
      {"selector reaches nGroups 2", 2, -1, 2, VQ_DATA_ERROR},
      {"selector reaches nGroups 6", 6, -1, 6, VQ_DATA_ERROR},
  };
  for (const Case& c : cases) {
    BlockPlan p = vqtest::planBlock("mississippi");
    p.nGroups = c.nGroups;
    p.useFixedLengths();
    p.nSelectorsField = c.nSelectorsField;
    p.selectorMtf.push_back(c.lastSelector);
    EXPECT_EQ(resultBothModes(streamOfPlan(p)), c.expect) << c.what;
  }
}

TEST(HandMade, TooFewSelectorsForTheSymbols) {
  // 120 distinct-ish symbols need three groups of 50; give two.
  BlockPlan p = vqtest::planBlock(randomBytes(120, 3, 40));
  ASSERT_EQ(p.selectorMtf.size(), 3u);
  p.selectorMtf.resize(2);
  EXPECT_EQ(resultBothModes(streamOfPlan(p)), VQ_DATA_ERROR);
}

TEST(HandMade, CodeLengthsOutsideOneToTwenty) {
  struct Case {
    const char* what;
    std::vector<int> lengths;  // for table 1; table 0 stays valid
    bool startIsBad;           // rejected on the 5-bit start value itself
  };
  const Case cases[] = {
      {"start 0", {0, 2, 2}, true},
      {"start 21", {21, 2, 2}, true},
      {"start 31", {31, 2, 2}, true},
      {"climbs to 21", {20, 21, 2}, false},
      {"falls to 0", {1, 0, 2}, false},
  };
  for (const Case& c : cases) {
    BlockPlan p = vqtest::planBlock("aaa");
    ASSERT_EQ(p.alphaSize(), 3);
    p.lengths[1] = c.lengths;
    // Put the end of table 1's start value on a byte boundary: a decoder
    // that wanted one more bit before checking would have to wait for it.
    const size_t table1Start = 5 + 3 * 1;  // table 0: start value and three "0" bits
    vqtest::alignWithSelectors(p, [](const BlockMarks& m) { return m.lengths; }, table1Start + 5);
    std::vector<BlockMarks> marks;
    const std::string s = streamOfPlan(p, 1, &marks);
    DecodeOutcome r;
    EXPECT_EQ(resultBothModes(s, &r), VQ_DATA_ERROR) << c.what;
    if (c.startIsBad) {
      const size_t endOfStart = marks[0].lengths + table1Start + 5;
      ASSERT_EQ(endOfStart % 8, 0u);
      EXPECT_EQ(r.totalIn, endOfStart / 8) << c.what << ": read past the start value";
    }
  }
}

// ---- block data -----------------------------------------------------------

TEST(HandMade, UndecodableCodeIsRejected) {
  BlockPlan p = vqtest::planBlock("abcabc");
  p.symbols.insert(p.symbols.begin() + 2, vqtest::kBadCode);
  EXPECT_EQ(resultBothModes(streamOfPlan(p)), VQ_DATA_ERROR);
}

// A zero run has at most 21 symbols.  No count of 21 digits fits a block,
// so the difference shows in when the fault is found: after the 22nd digit
// itself, or only once the run is over.
TEST(HandMade, ZeroRunOfTwentyTwoSymbolsIsRejectedAtOnce) {
  for (int digits : {21, 22}) {
    BlockPlan p = vqtest::planBlock("q");
    p.symbols.assign((size_t)digits, VQ_RUNA);
    p.symbols.push_back(p.eob());
    p.useMinimalSelectors();
    const size_t codeLen = (size_t)p.lengths[0][0];
    vqtest::alignWithSelectors(p, [](const BlockMarks& m) { return m.symbols; }, codeLen * (size_t)digits);
    std::vector<BlockMarks> marks;
    const std::string s = streamOfPlan(p, 9, &marks);
    const std::string cut = cutAt(s, marks[0].symbols + codeLen * (size_t)digits);
    ASSERT_EQ((marks[0].symbols + codeLen * (size_t)digits) % 8, 0u);
    EXPECT_EQ(resultBothModes(cut), digits == 22 ? VQ_DATA_ERROR : VQ_OK) << digits << " digits";
    EXPECT_EQ(resultBothModes(s), VQ_DATA_ERROR) << digits << " digits, whole block";
  }
}

// Block bytes that are all zero: every five of them (four and a count of 0)
// stand for four output bytes.
BlockPlan zeroBlock(size_t n) {
  const std::string b(n, '\0');
  return vqtest::planFromBlockBytes(b, vqtest::crcOf(vqtest::rleDecode(b)));
}

TEST(HandMade, BlockOfExactlyTheLevelsSizeIsAccepted) {
  const DecodeOutcome r = decodeStream(streamOfPlan(zeroBlock(100000), 1), 0);
  EXPECT_EQ(r.ret, VQ_STREAM_END);
  EXPECT_EQ(r.out, std::string(80000, '\0'));
  EXPECT_EQ(decodeStream(streamOfPlan(zeroBlock(100000), 1), 1), r);
}

TEST(HandMade, BlockOneByteOverTheLevelsSizeIsRejected) {
  EXPECT_EQ(resultBothModes(streamOfPlan(zeroBlock(100001), 1)), VQ_DATA_ERROR);
  // The same block is fine at level 2.
  EXPECT_EQ(resultBothModes(streamOfPlan(zeroBlock(100001), 2)), VQ_STREAM_END);
}

TEST(HandMade, BlockMayNotEndAfterFourEqualBytes) {
  // "xyzw" + four 'a' and no count byte after them.
  const std::string b = "xyzwaaaa";
  const BlockPlan p = vqtest::planFromBlockBytes(b, vqtest::crcOf(vqtest::rleDecode(b)));
  for (int small : {0, 1}) {
    const DecodeOutcome r = decodeStream(streamOfPlan(p), small);
    EXPECT_EQ(r.ret, VQ_DATA_ERROR) << "small " << small;
  }
  // With a count byte of 0 the same four bytes are a valid end.
  const BlockPlan ok = vqtest::planFromBlockBytes(b + '\0', vqtest::crcOf("xyzwaaaa"));
  EXPECT_EQ(decodeEveryWay(streamOfPlan(ok)).out, "xyzwaaaa");
}

// ---- CRCs -----------------------------------------------------------------

std::string captureDecode(const std::string& s, int small, int verbosity, int* ret) {
  ::testing::internal::CaptureStderr();
  *ret = decodeStream(s, small, kAll, 1 << 16, verbosity).ret;
  return ::testing::internal::GetCapturedStderr();
}

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

TEST(HandMade, DiagnosticLinesOfAGoodStream) {
  const BlockPlan p = vqtest::planBlock("good data");
  const std::string crc = hex8(p.crc);
  for (int small : {0, 1}) {
    int ret = 0;
    EXPECT_EQ(captureDecode(streamOfPlan(p), small, 3, &ret),
              "\n    [1: huff+mtf rt+rld {" + crc + ", " + crc + "}]" +
                  "\n    combined CRCs: stored = " + crc + ", computed = " + crc);
    EXPECT_EQ(ret, VQ_STREAM_END);
    EXPECT_EQ(captureDecode(streamOfPlan(p), small, 2, &ret), "\n    [1: huff+mtf rt+rld]");
  }
}

TEST(HandMade, BlockCrcMismatchIsReportedAfterTheBlock) {
  BlockPlan p = vqtest::planBlock("checked data");
  const uint32_t right = p.crc;
  p.crc ^= 0x00010000;
  for (int small : {0, 1}) {
    int ret = 0;
    EXPECT_EQ(captureDecode(streamOfPlan(p), small, 3, &ret),
              "\n    [1: huff+mtf rt+rld {" + hex8(p.crc) + ", " + hex8(right) + "}]");
    EXPECT_EQ(ret, VQ_DATA_ERROR);
    // The whole block has been written out before the check.
    const DecodeOutcome r = decodeStream(streamOfPlan(p), small);
    EXPECT_EQ(r.out, "checked data");
  }
}

TEST(HandMade, CombinedCrcMismatch) {
  const BlockPlan a = vqtest::planBlock("one"), b = vqtest::planBlock("two");
  std::vector<BlockMarks> marks;
  std::string s = vqtest::streamBytes(1, {a, b}, &marks);
  const uint32_t combined = vqtest::combineCrc(vqtest::combineCrc(0, a.crc), b.crc);
  s = vqtest::flipBit(s, marks[2].start + 48 + 31);  // lowest bit of the stored value
  for (int small : {0, 1}) {
    int ret = 0;
    const std::string err = captureDecode(s, small, 3, &ret);
    EXPECT_EQ(ret, VQ_DATA_ERROR);
    EXPECT_NE(err.find("\n    combined CRCs: stored = " + hex8(combined ^ 1) + ", computed = " + hex8(combined)),
              std::string::npos)
        << err;
  }
}

// ---- the stream protocol --------------------------------------------------

TEST(HandMade, AfterTheEndOnlyTheEndCallIsAccepted) {
  const std::string stream = streamOf(1, {"payload"});
  const std::string trailing = "NEXT STREAM";
  std::string in = stream + trailing;
  for (int small : {0, 1}) {
    vq_stream strm{};
    ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, small), VQ_OK);
    char out[64];
    strm.next_in = in.data();
    strm.avail_in = (unsigned)in.size();
    strm.next_out = out;
    strm.avail_out = sizeof out;
    ASSERT_EQ(VQX_vqDecompress(&strm), VQ_STREAM_END);
    EXPECT_EQ(strm.avail_in, trailing.size());
    EXPECT_EQ(strm.next_in, in.data() + stream.size());
    EXPECT_EQ(strm.total_in_lo32, stream.size());
    EXPECT_EQ(VQX_vqDecompress(&strm), VQ_SEQUENCE_ERROR);
    EXPECT_EQ(strm.avail_in, trailing.size());
    EXPECT_EQ(VQX_vqDecompressEnd(&strm), VQ_OK);
  }
}

TEST(HandMade, TruncatedStreamWaitsForMoreInput) {
  const std::string stream = streamOf(1, {textLike(500)});
  for (size_t cut : {size_t{0}, size_t{3}, size_t{4}, size_t{20}, stream.size() / 2, stream.size() - 1}) {
    const DecodeOutcome r = decodeStream(stream.substr(0, cut), 0);
    EXPECT_EQ(r.ret, VQ_OK) << cut;
    EXPECT_EQ(r.totalIn, cut) << cut;
  }
}

TEST(HandMade, NoOutputSpaceMidBlockConsumesNothing) {
  const std::string data = textLike(4000);
  const std::string stream = streamOf(1, {data});
  for (int small : {0, 1}) {
    vq_stream strm{};
    ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, small), VQ_OK);
    std::string out(data.size(), '\0');
    strm.next_in = const_cast<char*>(stream.data());
    strm.avail_in = (unsigned)stream.size();
    strm.next_out = out.data();
    strm.avail_out = 1000;
    ASSERT_EQ(VQX_vqDecompress(&strm), VQ_OK);
    ASSERT_EQ(strm.total_out_lo32, 1000u);
    const unsigned inLeft = strm.avail_in;
    strm.avail_out = 0;
    EXPECT_EQ(VQX_vqDecompress(&strm), VQ_OK);
    EXPECT_EQ(strm.avail_in, inLeft);
    EXPECT_EQ(strm.total_out_lo32, 1000u);
    // Exactly the rest of the space: the same call checks the CRC, reads
    // the trailer and ends the stream.
    strm.avail_out = (unsigned)(data.size() - 1000);
    EXPECT_EQ(VQX_vqDecompress(&strm), VQ_STREAM_END);
    EXPECT_EQ(out, data);
    VQX_vqDecompressEnd(&strm);
  }
}

TEST(HandMade, BlockEndIsHandledWithoutOutputSpace) {
  // Input one byte per call, output space for exactly the first block:
  // once its last byte is out, calls without any output space must still
  // check its CRC and decode the next block, up to the point where that
  // block needs room.
  const std::string data = textLike(3000);
  const std::string stream = streamOf(1, {data, "tail"});
  for (int small : {0, 1}) {
    vq_stream strm{};
    ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, small), VQ_OK);
    std::string out(data.size() + 4, '\0');
    strm.next_out = out.data();
    strm.avail_out = (unsigned)data.size();
    size_t pos = 0;
    long consumedWithoutSpace = 0;
    for (; pos < stream.size(); pos++) {
      strm.next_in = const_cast<char*>(stream.data()) + pos;
      strm.avail_in = 1;
      const bool noSpace = strm.avail_out == 0;
      ASSERT_EQ(VQX_vqDecompress(&strm), VQ_OK);
      if (strm.avail_in == 1) break;  // the second block is waiting for room
      if (noSpace) consumedWithoutSpace++;
    }
    EXPECT_GT(consumedWithoutSpace, 20) << "small " << small;
    EXPECT_EQ(strm.total_out_lo32, data.size());
    EXPECT_LT(pos, stream.size() - 9) << "the trailer must not have been read yet";
    // Room for the rest: the stream ends.
    strm.next_in = const_cast<char*>(stream.data()) + pos;
    strm.avail_in = (unsigned)(stream.size() - pos);
    strm.avail_out = 4;
    EXPECT_EQ(VQX_vqDecompress(&strm), VQ_STREAM_END);
    EXPECT_EQ(out, data + "tail");
    VQX_vqDecompressEnd(&strm);
  }
}

// ---- memory -----------------------------------------------------------------

TEST(HandMade, TransformVectorIsAllocatedOncePerStream) {
  struct Case {
    int small;
    int level;
    std::vector<int> sizes;  // beyond the state record
  };
  const Case cases[] = {{0, 1, {400000}}, {0, 9, {3600000}}, {1, 1, {200000, 50000}}, {1, 9, {1800000, 450000}}};
  for (const Case& c : cases) {
    for (int blocks : {0, 3}) {
      std::vector<std::string> data((size_t)blocks, textLike(300));
      const std::string stream = streamOf(c.level, data);
      CountingAlloc mem;
      vq_stream strm{};
      mem.install(strm);
      ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, c.small), VQ_OK);
      ASSERT_EQ(mem.alloc_calls, 1);  // the state record
      std::string out(1000, '\0');
      strm.next_in = const_cast<char*>(stream.data());
      strm.avail_in = (unsigned)stream.size();
      strm.next_out = out.data();
      strm.avail_out = (unsigned)out.size();
      EXPECT_EQ(VQX_vqDecompress(&strm), VQ_STREAM_END);
      std::vector<int> sizes;
      for (size_t i = 1; i < mem.requests.size(); i++) {
        sizes.push_back(mem.requests[i].items * mem.requests[i].size);
        EXPECT_EQ(mem.requests[i].size, 1);
      }
      EXPECT_EQ(sizes, c.sizes) << "small " << c.small << " level " << c.level << " blocks " << blocks;
      EXPECT_EQ(VQX_vqDecompressEnd(&strm), VQ_OK);
      EXPECT_EQ(mem.live(), 0u);
      EXPECT_EQ(mem.faults, 0);
    }
  }
}

TEST(HandMade, FailedVectorAllocationIsAMemoryError) {
  const std::string stream = streamOf(1, {"abc"});
  for (int small : {0, 1}) {
    for (int failing = 2; failing <= (small ? 3 : 2); failing++) {
      CountingAlloc mem(failing);
      vq_stream strm{};
      mem.install(strm);
      ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, small), VQ_OK);
      char out[16];
      strm.next_in = const_cast<char*>(stream.data());
      strm.avail_in = (unsigned)stream.size();
      strm.next_out = out;
      strm.avail_out = sizeof out;
      EXPECT_EQ(VQX_vqDecompress(&strm), VQ_MEM_ERROR) << small << " " << failing;
      // A call repeated against the rules reads the block marker's first
      // byte ('1') as a level and allocates again; what the failed call got
      // must not be lost.
      EXPECT_LT(VQX_vqDecompress(&strm), 0);
      EXPECT_EQ(VQX_vqDecompressEnd(&strm), VQ_OK);
      EXPECT_EQ(mem.live(), 0u);
      EXPECT_EQ(mem.faults, 0);
    }
  }
}

// ---- where the decoder waits ------------------------------------------------

// The state number of the read that takes each bit of a stream built from
// `plans`, mirroring the writer field by field.  Only for valid plans whose
// selectors name existing tables.
std::vector<int> readStates(const std::vector<BlockPlan>& plans) {
  std::vector<int> st;
  auto put = [&](int state, size_t nbits) { st.insert(st.end(), nbits, state); };
  for (int k = 0; k < 4; k++) put(VQ_X_MAGIC_1 + k, 8);
  for (const BlockPlan& p : plans) {
    for (int k = 0; k < 6; k++) put(VQ_X_BLKHDR_1 + k, 8);
    for (int k = 0; k < 4; k++) put(VQ_X_BCRC_1 + k, 8);
    put(VQ_X_RANDBIT, 1);
    for (int k = 0; k < 3; k++) put(VQ_X_ORIGPTR_1 + k, 8);
    put(VQ_X_MAPPING_1, 16);
    for (int i = 0; i < 16; i++)
      if (std::any_of(p.inUse.begin() + 16 * i, p.inUse.begin() + 16 * i + 16, [](bool b) { return b; }))
        put(VQ_X_MAPPING_2, 16);
    put(VQ_X_SELECTOR_1, 3);
    put(VQ_X_SELECTOR_2, 15);
    for (int v : p.selectorMtf) put(VQ_X_SELECTOR_3, (size_t)v + 1);
    for (const std::vector<int>& table : p.lengths) {
      put(VQ_X_CODING_1, 5);
      int curr = table[0];
      for (int len : table) {
        for (; curr != len; curr += curr < len ? 1 : -1) {
          put(VQ_X_CODING_2, 1);
          put(VQ_X_CODING_3, 1);
        }
        put(VQ_X_CODING_2, 1);
      }
    }
    // The table of each group, through the selectors' move-to-front list.
    std::vector<int> order(p.nGroups), tableOfGroup;
    std::iota(order.begin(), order.end(), 0);
    for (int v : p.selectorMtf) {
      const int t = order[v];
      order.erase(order.begin() + v);
      order.insert(order.begin(), t);
      tableOfGroup.push_back(t);
    }
    int first = VQ_X_MTF_1;  // the block's first symbol
    for (size_t i = 0; i < p.symbols.size(); i++) {
      const std::vector<int>& lens = p.lengths[tableOfGroup[i / 50]];
      const int minLen = *std::min_element(lens.begin(), lens.end());
      const int sym = p.symbols[i];
      put(first, (size_t)minLen);
      put(first + 1, (size_t)(lens[sym] - minLen));
      first = (sym == VQ_RUNA || sym == VQ_RUNB) ? VQ_X_MTF_3 : VQ_X_MTF_5;
    }
  }
  put(VQ_X_BLKHDR_1, 8);
  for (int k = 0; k < 5; k++) put(VQ_X_ENDHDR_2 + k, 8);
  for (int k = 0; k < 4; k++) put(VQ_X_CCRC_1 + k, 8);
  return st;
}

// A complete prefix code over `alphaSize` symbols with lengths from 1 to
// `alphaSize` - 1, rotated by `shift` so that tables differ.
std::vector<int> skewedLengths(int alphaSize, int shift) {
  std::vector<int> lens(alphaSize);
  for (int i = 0; i < alphaSize; i++) lens[(size_t)((i + shift) % alphaSize)] = std::min(i + 1, alphaSize - 1);
  return lens;
}

// Fed one byte per call, the decoder must stop exactly in the state of the
// read that wants the first missing bit, whatever field that bit is in,
// and resume from there: every state number and the moment it is stored.
TEST(States, EachCallEndsInTheStateOfTheReadThatRanOutOfInput) {
  // Codes of several lengths in three tables, zero runs and move-to-front
  // values: every symbol state pair with its further-bit state.
  BlockPlan a = vqtest::planBlock(randomBytes(700, 5, 5) + std::string(40, 'q') + randomBytes(300, 6, 5));
  a.nGroups = 3;
  a.lengths = {skewedLengths(a.alphaSize(), 0), skewedLengths(a.alphaSize(), 2),
               skewedLengths(a.alphaSize(), 5)};
  for (size_t i = 0; i < a.selectorMtf.size(); i++) a.selectorMtf[i] = (int)(i % 3);
  std::set<int> seen;
  // Each surplus selector shifts everything behind it by one bit, so the
  // eight variants stop at every bit offset of every later field.
  for (int shift = 0; shift < 8; shift++) {
    const std::vector<BlockPlan> plans = {a, vqtest::planBlock(textLike(150)), vqtest::planBlock("x")};
    a.selectorMtf.push_back(0);
    const std::string stream = vqtest::streamBytes(1, plans);
    const std::vector<int> expect = readStates(plans);
    ASSERT_EQ((expect.size() + 7) / 8, stream.size()) << "the state map must cover the stream";

    for (int small : {0, 1}) {
      vq_stream strm{};
      ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, small), VQ_OK);
      const DState* s = static_cast<const DState*>(strm.state);
      std::string out(4096, '\0');
      int ret = VQ_OK;
      for (size_t fed = 0; fed < stream.size() && ret == VQ_OK; fed++) {
        EXPECT_EQ(s->state, expect[8 * fed]) << "after " << fed << " bytes, shift " << shift << ", small " << small;
        seen.insert(s->state);
        strm.next_in = const_cast<char*>(stream.data()) + fed;
        strm.avail_in = 1;
        strm.next_out = out.data();
        strm.avail_out = (unsigned)out.size();
        ret = VQX_vqDecompress(&strm);
        EXPECT_EQ(strm.avail_in, 0u);
      }
      EXPECT_EQ(ret, VQ_STREAM_END);
      EXPECT_EQ(s->state, VQ_X_IDLE);
      EXPECT_EQ(strm.total_out_lo32, 700u + 40u + 300u + 150u + 1u);
      VQX_vqDecompressEnd(&strm);
    }
  }
  for (int state = VQ_X_MAGIC_1; state <= VQ_X_CCRC_4; state++)
    EXPECT_TRUE(seen.count(state)) << "fixture never stops in state " << state;
}

// Decodes the whole stream in one call and reports the result and the
// decoder's state after it.
std::pair<int, int> resultAndState(const std::string& stream, int small) {
  vq_stream strm{};
  if (VQX_vqDecompressInit(&strm, 0, small) != VQ_OK) return {vqtest::kStuck, 0};
  std::string out(1 << 16, '\0');
  strm.next_in = const_cast<char*>(stream.data());
  strm.avail_in = (unsigned)stream.size();
  strm.next_out = out.data();
  strm.avail_out = (unsigned)out.size();
  const int ret = VQX_vqDecompress(&strm);
  const int state = static_cast<const DState*>(strm.state)->state;
  VQX_vqDecompressEnd(&strm);
  return {ret, state};
}

struct ErrorCase {
  const char* what;
  std::string stream;
  int ret, state;  // the result and the state of the read it is found at
};

// One stream per check of the decoder, each failing at that check only.
std::vector<ErrorCase> errorStreams() {
  std::vector<BlockMarks> marks;
  const std::string good = vqtest::streamBytes(1, {vqtest::planBlock("first"), vqtest::planBlock("second")}, &marks);
  auto withByte = [&](size_t at, char v) {
    std::string s = good;
    s[at] = v;
    return s;
  };
  auto plan = [](const std::string& data, auto change) {
    BlockPlan p = vqtest::planBlock(data);
    change(p);
    return streamOfPlan(p);
  };
  return {
      {"magic byte 1", withByte(0, 'W'), VQ_DATA_ERROR_MAGIC, VQ_X_MAGIC_1},
      {"magic byte 3", withByte(2, 'H'), VQ_DATA_ERROR_MAGIC, VQ_X_MAGIC_3},
      {"level", withByte(3, ':'), VQ_DATA_ERROR_MAGIC, VQ_X_MAGIC_4},
      {"block marker byte 1", withByte(4, 0x30), VQ_DATA_ERROR, VQ_X_BLKHDR_1},
      {"block marker byte 6", withByte(9, 0x58), VQ_DATA_ERROR, VQ_X_BLKHDR_6},
      {"second block marker byte 3", vqtest::flipBit(good, marks[1].start + 16), VQ_DATA_ERROR, VQ_X_BLKHDR_3},
      {"end marker byte 1", vqtest::flipBit(good, marks[2].start + 7), VQ_DATA_ERROR, VQ_X_BLKHDR_1},
      {"end marker byte 2", vqtest::flipBit(good, marks[2].start + 8), VQ_DATA_ERROR, VQ_X_ENDHDR_2},
      {"end marker byte 6", vqtest::flipBit(good, marks[2].start + 47), VQ_DATA_ERROR, VQ_X_ENDHDR_6},
      {"origPtr too large", plan("abc", [](BlockPlan& p) { p.origPtr = 100011; }), VQ_DATA_ERROR, VQ_X_ORIGPTR_3},
      {"no byte in use", plan("abc", [](BlockPlan& p) { p.inUse.fill(false); }), VQ_DATA_ERROR, VQ_X_MAPPING_1},
      {"nGroups 7", plan("abc", [](BlockPlan& p) { p.nGroups = 7; }), VQ_DATA_ERROR, VQ_X_SELECTOR_1},
      {"nSelectors 0", plan("abc", [](BlockPlan& p) { p.nSelectorsField = 0; }), VQ_DATA_ERROR, VQ_X_SELECTOR_2},
      {"selector reaches nGroups", plan("abc", [](BlockPlan& p) { p.selectorMtf[0] = 2; }), VQ_DATA_ERROR,
       VQ_X_SELECTOR_3},
      {"selector reaches nGroups 6", plan("abc", [](BlockPlan& p) {
         p.nGroups = 6;
         p.useFixedLengths();
         p.selectorMtf[0] = 6;
       }), VQ_DATA_ERROR, VQ_X_SELECTOR_3},
      {"length starts at 0", plan("abc", [](BlockPlan& p) { p.lengths[1][0] = 0; }), VQ_DATA_ERROR, VQ_X_CODING_1},
      {"length climbs to 21", plan("abc", [](BlockPlan& p) { p.lengths[0] = {20, 21, 20, 20, 20}; }),
       VQ_DATA_ERROR, VQ_X_CODING_3},
      {"first code undecodable", plan("abc", [](BlockPlan& p) { p.symbols.insert(p.symbols.begin(), vqtest::kBadCode); }),
       VQ_DATA_ERROR, VQ_X_MTF_2},
      {"22 run digits", plan("q", [](BlockPlan& p) {
         p.symbols.assign(22, VQ_RUNA);
         p.symbols.push_back(p.eob());
       }), VQ_DATA_ERROR, VQ_X_MTF_3},
      // "q" is one RUNA and EOB; EOB is read inside the run.
      {"origPtr not below the block size", plan("q", [](BlockPlan& p) { p.origPtr = 1; }), VQ_DATA_ERROR,
       VQ_X_MTF_3},
  };
}

// A failing check leaves the decoder in the state of the read that failed,
// or of the last read before the check.
TEST(States, AnErrorLeavesTheStateOfItsRead) {
  for (const ErrorCase& c : errorStreams())
    for (int small : {0, 1})
      EXPECT_EQ(resultAndState(c.stream, small), std::make_pair(c.ret, c.state)) << c.what << ", small " << small;
}


// Failed streams are ended by their callers, but a caller that goes on
// calling (the buffered reader does, if asked to read again) resumes the
// failed read with its loop counters at their limits.  Whatever follows,
// the stream must stay failed, write no more output and keep every access
// inside its arrays (the sanitizer build sees those).
TEST(States, CallsRepeatedAfterAnErrorStayFailed) {
  for (const ErrorCase& c : errorStreams())
    for (int small : {0, 1}) {
      vq_stream strm{};
      ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, small), VQ_OK);
      // Ones drive the unary and map loops on, zeros end them.
      const std::string in = c.stream + std::string(64, '\xff') + std::string(64, '\0');
      std::string out(1 << 16, '\0');
      strm.next_in = const_cast<char*>(in.data());
      strm.avail_in = (unsigned)in.size();
      strm.next_out = out.data();
      strm.avail_out = (unsigned)out.size();
      ASSERT_EQ(VQX_vqDecompress(&strm), c.ret) << c.what;
      const unsigned written = strm.total_out_lo32;
      for (int again = 0; again < 6; again++) EXPECT_LT(VQX_vqDecompress(&strm), 0) << c.what << ", call " << again;
      EXPECT_EQ(strm.total_out_lo32, written) << c.what;
      VQX_vqDecompressEnd(&strm);
    }
}

// The empty-map error is found after the group flags; a repeated call reads
// one more flag, which has no slot left and must not land in the table that
// follows the flags.
TEST(States, RepeatedCallAfterAnEmptyMapWritesNoFlag) {
  BlockPlan bad = vqtest::planBlock("abc");
  bad.inUse.fill(false);
  bad.nGroups = 6;  // its field starts with a 1-bit, the flag read again
  bad.useFixedLengths();
  const std::string stream = vqtest::streamBytes(1, {vqtest::planBlock("f"), bad});
  for (int small : {0, 1}) {
    vq_stream strm{};
    ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, small), VQ_OK);
    const DState* s = static_cast<const DState*>(strm.state);
    std::string out(64, '\0');
    strm.next_in = const_cast<char*>(stream.data());
    strm.avail_in = (unsigned)stream.size();
    strm.next_out = out.data();
    strm.avail_out = (unsigned)out.size();
    ASSERT_EQ(VQX_vqDecompress(&strm), VQ_DATA_ERROR);
    ASSERT_EQ(s->state, VQ_X_MAPPING_1);
    ASSERT_EQ(s->seqToUnseq[0], 'f');  // left from the first block
    EXPECT_EQ(VQX_vqDecompress(&strm), VQ_DATA_ERROR);
    EXPECT_EQ(s->seqToUnseq[0], 'f');
    VQX_vqDecompressEnd(&strm);
  }
}

// The same with a group flag set but none of its 16 byte flags: the
// repeated call reads one more byte flag, past the end of the map.
TEST(States, RepeatedCallAfterAnEmptyGroupWritesNoByteFlag) {
  vqtest::BitWriter w;
  vqtest::writeStreamHeader(w, 1);
  vqtest::writeBlock(w, vqtest::planBlock("f"));
  for (uint8_t c : {0x31, 0x41, 0x59, 0x26, 0x53, 0x59}) w.byte(c);
  w.u32(0);        // block CRC
  w.bit(0);        // not randomised
  w.bits(24, 0);   // origPtr
  w.bits(16, 0x8000);  // group 0 flagged ...
  w.bits(16, 0);       // ... but no byte of it in use
  w.bits(32, 0xffffffff);  // 1-bits for the repeated reads
  const std::string stream = w.bytes();
  for (int small : {0, 1}) {
    vq_stream strm{};
    ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, small), VQ_OK);
    const DState* s = static_cast<const DState*>(strm.state);
    std::string out(64, '\0');
    strm.next_in = const_cast<char*>(stream.data());
    strm.avail_in = (unsigned)stream.size();
    strm.next_out = out.data();
    strm.avail_out = (unsigned)out.size();
    ASSERT_EQ(VQX_vqDecompress(&strm), VQ_DATA_ERROR);
    ASSERT_EQ(s->state, VQ_X_MAPPING_2);
    ASSERT_EQ(s->seqToUnseq[0], 'f');  // left from the first block
    for (int again = 0; again < 3; again++) EXPECT_EQ(VQX_vqDecompress(&strm), VQ_DATA_ERROR);
    EXPECT_EQ(s->seqToUnseq[0], 'f');
    VQX_vqDecompressEnd(&strm);
  }
}

// ---- small pieces ---------------------------------------------------------

TEST(IndexIntoF, FindsTheBucketOfAPosition) {
  Int32 cftab[257];
  for (int c = 0; c <= 256; c++) cftab[c] = c * 10;
  struct Case {
    Int32 indx, bucket;
  };
  for (const Case& c : {Case{255, 25}, Case{9, 0}, Case{0, 0}, Case{10, 1}, Case{2559, 255}}) {
    EXPECT_EQ(VQX_indexIntoF(c.indx, cftab), c.bucket) << c.indx;
  }
  // Empty buckets are skipped: all bytes have value 200.
  for (int c = 0; c <= 256; c++) cftab[c] = c <= 200 ? 0 : 7;
  EXPECT_EQ(VQX_indexIntoF(0, cftab), 200);
  EXPECT_EQ(VQX_indexIntoF(6, cftab), 200);
}

TEST(MakeMaps, ListsInUseValuesInOrder) {
  auto* s = new DState{};
  s->inUse[7] = s->inUse[0] = s->inUse[255] = s->inUse[100] = True;
  vq_internal::make_maps_d(s);
  ASSERT_EQ(s->nInUse, 4);
  EXPECT_EQ(std::vector<int>(s->seqToUnseq, s->seqToUnseq + 4), (std::vector<int>{0, 7, 100, 255}));
  delete s;
}

}  // namespace
