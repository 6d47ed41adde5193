// One-shot calls: a whole buffer compressed or decompressed into another in
// a single call, with the caller's capacity as the only limit.
//
// The faults worth catching here are at the edges of that capacity (a stream
// that fits exactly, one byte too few, input that ends one byte early) and
// in what the calls leave behind on failure (*destLen untouched).
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "file_fixtures.h"
#include "vqlib.h"

namespace {

using vqtest::Bytes;
using vqtest::compress;
using vqtest::compressBound;
using vqtest::Kind;
using vqtest::sample;

// destLen goes in as the capacity and comes back as the output length. It is separate from
// dest.size(), so a test can offer less room than the buffer has, but must never claim more.
// srcLen is separate too, which lets a test pass only a prefix of src.
int decompressInto(Bytes& dest, unsigned& destLen, const Bytes& src, size_t srcLen,
                   int small = 0) {
  return VQX_vqBuffToBuffDecompress(dest.data(), &destLen, const_cast<char*>(src.data()),
                                    static_cast<unsigned>(srcLen), small, 0);
}

// One row of the round trip: level is used only when compressing, small only when decompressing.
// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct RoundTripCase {
  const char* name;
  Kind kind;
  size_t n;
  int level;
  int small;
};

// GoogleTest finds this overload by argument type and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class OneShotRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(OneShotRoundTrip, DecompressesToTheOriginal) {
  const RoundTripCase& c = GetParam();
  const Bytes data = sample(c.kind, c.n);
  Bytes packed(compressBound(c.n));
  unsigned packedLen = static_cast<unsigned>(packed.size());
  ASSERT_EQ(VQX_vqBuffToBuffCompress(packed.data(), &packedLen, vqtest::bytesOf(data),
                                     static_cast<unsigned>(c.n), c.level, 0, 0),
            VQ_OK);
  // Even empty input gives 14 bytes: the 4-byte header plus the 10-byte trailer.
  ASSERT_GE(packedLen, 14u);
  // The fourth header byte is the level as a digit, so level 9 gives "VQh9". Adding to '0' works
  // because the levels in the table are single digits.
  EXPECT_EQ(std::string(packed.data(), 4), std::string("VQh") + char('0' + c.level));

  // Exactly the original size: a stream whose last byte fills the buffer
  // must still be recognised as complete.
  Bytes out(c.n + 1);
  // The capacity offered is n although the buffer holds n + 1. The spare byte keeps the pointer
  // valid in the Empty case, where data() of an empty buffer could be null and a null destination
  // is refused.
  unsigned outLen = static_cast<unsigned>(c.n);
  ASSERT_EQ(decompressInto(out, outLen, packed, packedLen, c.small), VQ_OK);
  EXPECT_EQ(outLen, c.n);
  // The comparison runs over data's length, so the spare byte at the end of out is ignored.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));

  // The compressed size is the smallest buffer that works.
  Bytes tight(packedLen);
  unsigned tightLen = packedLen;
  EXPECT_EQ(VQX_vqBuffToBuffCompress(tight.data(), &tightLen, vqtest::bytesOf(data),
                                     static_cast<unsigned>(c.n), c.level, 0, 0),
            VQ_OK);
  EXPECT_EQ(tightLen, packedLen);
  // Capacity must not influence the encoding: the same input gives the same bytes in a roomy
  // buffer and in an exact one.
  EXPECT_TRUE(std::equal(tight.begin(), tight.end(), packed.begin()));
  // Only the claimed capacity shrinks; tight itself keeps its packedLen bytes.
  unsigned shortLen = packedLen - 1;
  EXPECT_EQ(VQX_vqBuffToBuffCompress(tight.data(), &shortLen, vqtest::bytesOf(data),
                                     static_cast<unsigned>(c.n), c.level, 0, 0),
            VQ_OUTBUFF_FULL);
  EXPECT_EQ(shortLen, packedLen - 1) << "*destLen is left alone on failure";
}

// Each LowMemory row repeats the row before it with only small changed, so both decompression
// modes face the same kind, length and level of input.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneShotRoundTrip,
    testing::Values(RoundTripCase{"Empty", Kind::Text, 0, 9, 0},
                    RoundTripCase{"OneByte", Kind::Random, 1, 1, 0},
                    RoundTripCase{"Text", Kind::Text, 50000, 9, 0},
                    RoundTripCase{"TextLowMemory", Kind::Text, 50000, 9, 1},
                    RoundTripCase{"RandomThreeBlocks", Kind::Random, 250000, 1, 0},
                    RoundTripCase{"RandomThreeBlocksLowMemory", Kind::Random, 250000, 1, 1},
                    RoundTripCase{"LongRuns", Kind::Run, 1000000, 5, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The buffer is larger than the capacity given and filled with 'z', so a write at index 14, just
// past the allowed 14 bytes, would show.
TEST(OneShotCompress, EmptySourceNeedsExactly14Bytes) {
  Bytes dest(64, 'z');
  unsigned destLen = 14;
  char src = 0;
  EXPECT_EQ(VQX_vqBuffToBuffCompress(dest.data(), &destLen, &src, 0, 4, 0, 0), VQ_OK);
  EXPECT_EQ(destLen, 14u);
  EXPECT_TRUE(std::equal(dest.begin(), dest.begin() + 14, vqtest::emptyStream(4).begin()));
  EXPECT_EQ(dest[14], 'z') << "nothing written past the stream";

  // The length is both input and output, so it has to be set again before each call.
  destLen = 13;
  EXPECT_EQ(VQX_vqBuffToBuffCompress(dest.data(), &destLen, &src, 0, 4, 0, 0), VQ_OUTBUFF_FULL);
  EXPECT_EQ(destLen, 13u);
}

TEST(OneShotDecompress, OutputOneByteShortIsOutbuffFull) {
  const Bytes data = sample(Kind::Text, 10000);
  const Bytes packed = compress(data);
  Bytes out(data.size());
  // Room for 9999 of the 10000 bytes. On failure the length keeps this value, so it reports the
  // capacity offered and not a count of bytes written.
  unsigned outLen = static_cast<unsigned>(data.size() - 1);
  EXPECT_EQ(decompressInto(out, outLen, packed, packed.size()), VQ_OUTBUFF_FULL);
  EXPECT_EQ(outLen, data.size() - 1);
  // What fitted is already there.
  EXPECT_TRUE(std::equal(data.begin(), data.end() - 1, out.begin()));
}

TEST(OneShotDecompress, InputCutShortIsUnexpectedEof) {
  const Bytes packed = compress(sample(Kind::Random, 30000), 1);
  // Cuts: nothing, inside the header, inside the block, one byte short.
  const size_t cuts[] = {0, 2, packed.size() / 2, packed.size() - 1};
  // Each cut is the number of bytes kept, not removed: 2 passes half of the 4-byte header, and 0
  // passes an empty source through a non-null pointer.
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    // 40000 bytes is more than the 30000 the whole stream would yield, so a full destination can't
    // be the reason for the failure.
    Bytes out(40000);
    unsigned outLen = static_cast<unsigned>(out.size());
    EXPECT_EQ(decompressInto(out, outLen, packed, cut), VQ_UNEXPECTED_EOF);
    EXPECT_EQ(outLen, 40000u);
  }
}

TEST(OneShotDecompress, OnlyTheFirstOfTwoStreams) {
  const Bytes first = sample(Kind::Text, 3000, 1);
  const Bytes second = sample(Kind::Random, 2000, 2);
  const Bytes both = vqtest::concat({compress(first), compress(second)});
  // Both outputs together need 5000 bytes and would fit, so stopping at 3000 shows that the end of
  // the first stream ends the call, and that the bytes behind it are no error.
  Bytes out(10000);
  unsigned outLen = static_cast<unsigned>(out.size());
  EXPECT_EQ(decompressInto(out, outLen, both, both.size()), VQ_OK);
  EXPECT_EQ(outLen, first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), out.begin()));
}

TEST(OneShotDecompress, DamagedInput) {
  const Bytes data = sample(Kind::Text, 5000);
  // Each damaged copy starts from a fresh stream and has a single bit flipped, so it differs from
  // a good one in exactly one place.
  Bytes crcFlipped = compress(data);
  crcFlipped[12] ^= 0x40;  // inside the block CRC, which follows the 4-byte header and marker
  Bytes markerBroken = compress(data);
  markerBroken[4] ^= 0x01;  // the first block marker byte
  struct Case {
    const char* name;
    Bytes src;
    int expect;
  };
  // A fault in the header gives the magic error, while damage behind an intact header gives the
  // plain data error. WrongMagic matches up to its third byte, where 'x' stands instead of 'h'.
  const Case cases[] = {{"NotCompressed", data, VQ_DATA_ERROR_MAGIC},
                        {"WrongMagic", Bytes{'V', 'Q', 'x', '9', 0, 0, 0, 0}, VQ_DATA_ERROR_MAGIC},
                        {"BlockMarkerBroken", markerBroken, VQ_DATA_ERROR},
                        {"BlockCrcMismatch", crcFlipped, VQ_DATA_ERROR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(data.size());
    unsigned outLen = static_cast<unsigned>(out.size());
    EXPECT_EQ(decompressInto(out, outLen, c.src, c.src.size()), c.expect);
  }
}

TEST(OneShotCompress, RejectsBadArguments) {
  char dest[100];
  char src[10] = "abcdefghi";
  unsigned len = sizeof dest;
  struct Case {
    const char* name;
    char* dest;
    unsigned* destLen;
    char* src;
    int level, verbosity, workFactor;
  };
  // Each row spoils one argument and keeps the others valid, so a refusal can come only from that
  // argument.
  const Case cases[] = {{"NullDest", nullptr, &len, src, 9, 0, 0},
                        {"NullDestLen", dest, nullptr, src, 9, 0, 0},
                        {"NullSource", dest, &len, nullptr, 9, 0, 0},
                        {"Level0", dest, &len, src, 0, 0, 0},
                        {"Level10", dest, &len, src, 10, 0, 0},
                        {"VerbosityNegative", dest, &len, src, 9, -1, 0},
                        {"Verbosity5", dest, &len, src, 9, 5, 0},
                        {"WorkFactorNegative", dest, &len, src, 9, 0, -1},
                        {"WorkFactor251", dest, &len, src, 9, 0, 251}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share len through its address, so it is restored before each call and must still
    // hold 100 afterwards.
    len = sizeof dest;
    EXPECT_EQ(VQX_vqBuffToBuffCompress(c.dest, c.destLen, c.src, 9, c.level, c.verbosity,
                                       c.workFactor),
              VQ_PARAM_ERROR);
    EXPECT_EQ(len, sizeof dest);
  }
  // The limits themselves are accepted.
  len = sizeof dest;
  // Level 1 and verbosity 0 are the lowest values accepted, and 250 is the highest work factor,
  // one below the refused 251.
  EXPECT_EQ(VQX_vqBuffToBuffCompress(dest, &len, src, 9, 1, 0, 250), VQ_OK);
}

TEST(OneShotDecompress, RejectsBadArguments) {
  const Bytes packed = compress(sample(Kind::Text, 100));
  char* src = const_cast<char*>(packed.data());
  // The true length is passed in every row, so a cut source can't be mistaken for the cause of a
  // refusal.
  const unsigned srcLen = static_cast<unsigned>(packed.size());
  char dest[200];
  unsigned len = sizeof dest;
  struct Case {
    const char* name;
    char* dest;
    unsigned* destLen;
    char* src;
    int small, verbosity;
  };
  const Case cases[] = {{"NullDest", nullptr, &len, src, 0, 0},
                        {"NullDestLen", dest, nullptr, src, 0, 0},
                        {"NullSource", dest, &len, nullptr, 0, 0},
                        {"Small2", dest, &len, src, 2, 0},
                        {"SmallNegative", dest, &len, src, -1, 0},
                        {"VerbosityNegative", dest, &len, src, 0, -1},
                        {"Verbosity5", dest, &len, src, 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    len = sizeof dest;
    EXPECT_EQ(VQX_vqBuffToBuffDecompress(c.dest, c.destLen, c.src, srcLen, c.small, c.verbosity),
              VQ_PARAM_ERROR);
    EXPECT_EQ(len, sizeof dest);
  }
  len = sizeof dest;
  EXPECT_EQ(VQX_vqBuffToBuffDecompress(dest, &len, src, srcLen, 1, 0), VQ_OK);
  // Success replaces the capacity of 200 with the 100 bytes produced.
  EXPECT_EQ(len, 100u);
}

}  // namespace
