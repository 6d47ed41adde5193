// Callers that get things wrong, and inputs that end or fail at awkward
// moments: the library must refuse or report each case with the right
// result, never crash, and never call a cut stream "output full".
//
// Each case here once went wrong: a record of the other direction was used
// as the wrong state and crashed; a cut source with an exactly-sized
// destination was reported as VQ_OUTBUFF_FULL; a read error met while the
// buffered reader probed for end of file was reported as a cut stream.
#include <gtest/gtest.h>

#define _GNU_SOURCE 1
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "file_fixtures.h"
#include "vqlib.h"

namespace {

using vqtest::Bytes;
using vqtest::Kind;

// ---- Records of the other direction ------------------------------------------

// Every call of one direction handed a live record of the other must refuse
// it without touching either record, and both records must stay usable.
TEST(MixedDirections, EachDirectionRefusesTheOthersRecord) {
  const Bytes data = vqtest::sample(Kind::Text, 5000);
  const Bytes z = vqtest::compress(data);

  vq_stream enc{};
  vq_stream dec{};
  ASSERT_EQ(VQX_vqCompressInit(&enc, 1, 0, 0), VQ_OK);
  ASSERT_EQ(VQX_vqDecompressInit(&dec, 0, 0), VQ_OK);

  Bytes out(100);
  enc.next_in = const_cast<char*>(z.data());
  enc.avail_in = static_cast<unsigned>(z.size());
  enc.next_out = out.data();
  enc.avail_out = static_cast<unsigned>(out.size());
  dec.next_in = const_cast<char*>(data.data());
  dec.avail_in = static_cast<unsigned>(data.size());
  dec.next_out = out.data();
  dec.avail_out = static_cast<unsigned>(out.size());

  EXPECT_EQ(VQX_vqDecompress(&enc), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqDecompressEnd(&enc), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqCompress(&dec, VQ_RUN), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqCompress(&dec, VQ_FINISH), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqCompressEnd(&dec), VQ_PARAM_ERROR);
  EXPECT_EQ(enc.avail_in, z.size()) << "a refused call consumes nothing";
  EXPECT_EQ(dec.avail_in, data.size());
  EXPECT_NE(enc.state, nullptr);
  EXPECT_NE(dec.state, nullptr);

  // Both records still work in their own direction.
  Bytes packed(vqtest::compressBound(data.size()));
  enc.next_in = const_cast<char*>(data.data());
  enc.avail_in = static_cast<unsigned>(data.size());
  enc.next_out = packed.data();
  enc.avail_out = static_cast<unsigned>(packed.size());
  EXPECT_EQ(VQX_vqCompress(&enc, VQ_FINISH), VQ_STREAM_END);
  Bytes back(data.size());
  dec.next_in = const_cast<char*>(z.data());
  dec.avail_in = static_cast<unsigned>(z.size());
  dec.next_out = back.data();
  dec.avail_out = static_cast<unsigned>(back.size());
  EXPECT_EQ(VQX_vqDecompress(&dec), VQ_STREAM_END);
  EXPECT_EQ(back, data);
  EXPECT_EQ(VQX_vqCompressEnd(&enc), VQ_OK);
  EXPECT_EQ(VQX_vqDecompressEnd(&dec), VQ_OK);
}

// ---- One-shot decompression of a cut source ------------------------------------

struct CutCase {
  const char* name;
  size_t keep_from_end;  // bytes cut off the end of the stream
  long dest_slack;       // destination size relative to the whole output
  int expected;
};

class OneShotCutSource : public testing::TestWithParam<CutCase> {};

TEST_P(OneShotCutSource, ReportsWhatReallyEnded) {
  const CutCase& c = GetParam();
  const Bytes data = vqtest::sample(Kind::Text, 3000);
  const Bytes z = vqtest::compress(data);
  for (int small = 0; small <= 1; small++) {
    Bytes out(data.size() + 16);
    unsigned outLen = static_cast<unsigned>(static_cast<long>(data.size()) + c.dest_slack);
    int rc = VQX_vqBuffToBuffDecompress(out.data(), &outLen, const_cast<char*>(z.data()),
                                        static_cast<unsigned>(z.size() - c.keep_from_end),
                                        small, 0);
    EXPECT_EQ(rc, c.expected) << "small=" << small;
  }
}

// The trailer (end marker and combined CRC) is the last 10 bytes, so cutting
// 1 to 10 bytes leaves every data byte decodable: with an exactly-sized
// destination all output fits, and the only thing wrong is the cut source.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneShotCutSource,
    testing::Values(CutCase{"ExactDestinationTrailerCut", 1, 0, VQ_UNEXPECTED_EOF},
                    CutCase{"ExactDestinationWholeTrailerCut", 10, 0, VQ_UNEXPECTED_EOF},
                    CutCase{"LargerDestinationTrailerCut", 1, 5, VQ_UNEXPECTED_EOF},
                    CutCase{"ShortDestinationTrailerCut", 1, -1, VQ_OUTBUFF_FULL},
                    CutCase{"ShortDestinationWholeStream", 0, -1, VQ_OUTBUFF_FULL},
                    CutCase{"ExactDestinationWholeStream", 0, 0, VQ_OK}),
    [](const testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

// ---- Buffered reader: read errors are not end of file ---------------------------

// A FILE that hands out `good` bytes and then fails every read with EIO.
struct FailingSource {
  const Bytes* data;
  size_t good;
  size_t pos;
};

ssize_t failing_read(void* cookie, char* buf, size_t n) {
  auto* f = static_cast<FailingSource*>(cookie);
  if (f->pos >= f->good) {
    errno = EIO;
    return -1;
  }
  size_t k = std::min(n, f->good - f->pos);
  std::memcpy(buf, f->data->data() + f->pos, k);
  f->pos += k;
  return static_cast<ssize_t>(k);
}

TEST(BuffReaderReadError, ErrorWhileProbingForEndOfFileIsAnIoError) {
  const Bytes data = vqtest::sample(Kind::Random, 20000);
  const Bytes z = vqtest::compress(data);
  // Fail right after a whole number of the reader's refills, so that no
  // refill sees the error: the reader runs dry inside the stream and the
  // failure first shows in its end-of-file probe.
  ASSERT_GT(z.size(), size_t{3} * VQ_MAX_UNUSED);
  for (size_t good : {size_t{VQ_MAX_UNUSED}, size_t{3} * VQ_MAX_UNUSED}) {
    FailingSource src{&z, good, 0};
    cookie_io_functions_t io{failing_read, nullptr, nullptr, nullptr};
    FILE* f = fopencookie(&src, "r", io);
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    int err = VQ_OK;
    VQFILE* r = VQX_vqReadOpen(&err, f, 0, 0, nullptr, 0);
    ASSERT_EQ(err, VQ_OK);
    Bytes out(data.size());
    int got = 0;
    while (err == VQ_OK) got += VQX_vqRead(&err, r, out.data() + got, 1000);
    EXPECT_EQ(err, VQ_IO_ERROR) << "good=" << good;
    VQX_vqReadClose(&err, r);
    std::fclose(f);
  }
}

}  // namespace
