// What a decompression stream does after it has failed: every later call
// returns the same code, and takes and writes nothing, on every decoder.
//
// Fault guarded: the sequential decoder (fast, low-memory and literal)
// returned the same code on a repeated call but went on reading: each call
// after a data error took another byte or two of input, so avail_in and
// total_in drifted while the threaded decoder's stood still.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "decoder_configs.h"
#include "log_text.h"
#include "stream_compress.h"
#include "common/internal.h"

namespace {

struct Totals {
  unsigned avail_in, in_lo, out_lo;
  bool operator==(const Totals &o) const {
    return avail_in == o.avail_in && in_lo == o.in_lo && out_lo == o.out_lo;
  }
};

Totals totals_of(const vq_stream &s) { return {s.avail_in, s.total_in_lo32, s.total_out_lo32}; }

// Decodes z until the first result other than VQ_OK with 64 kB of output
// space per call; returns that result.
int decode_until_result(vq_stream &strm, std::string &z, std::vector<char> &out) {
  strm.next_in = z.data();
  strm.avail_in = static_cast<unsigned>(z.size());
  int r;
  do {
    strm.next_out = out.data();
    strm.avail_out = static_cast<unsigned>(out.size());
    r = VQX_vqDecompress(&strm);
  } while (r == VQ_OK && strm.avail_in > 0);
  return r;
}

struct Decoder {
  const char *name;
  int threads;  // < 0: never asks for threads
  int small;
  bool literal;
};

constexpr Decoder kDecoders[] = {
    {"sequential", -1, 0, false}, {"sequential small", -1, 1, false},
    {"literal", -1, 0, true},     {"literal small", -1, 1, true},
    {"checked small", 4, 1, false}, {"one thread", 1, 0, false},
    {"four threads", 4, 0, false},
};

TEST(DecompressAfterError, EveryLaterCallReturnsTheSameCodeAndTakesNothing) {
  const std::string data = vqtest::log_text(600000, 7);
  const std::string good = vqtest::compress_whole(data, 1);
  std::mt19937 rng(11);
  std::vector<char> out(1 << 16);
  int failures = 0;
  for (int trial = 0; trial < 40; ++trial) {
    std::string z = good;
    const size_t at = 4 + rng() % (z.size() - 4);
    z[at] = static_cast<char>(z[at] ^ (1u << (rng() % 8)));
    for (const Decoder &d : kDecoders) {
      SCOPED_TRACE(std::string(d.name) + " flip at byte " + std::to_string(at));
      vq_stream strm{};
      ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, d.small), VQ_OK);
      if (d.literal) static_cast<DState *>(strm.state)->literalDecode = True;
      if (d.threads >= 0) {
        ASSERT_EQ(VQX_vqDecompressSetThreads(&strm, d.threads), VQ_OK);
      }
      const int first = decode_until_result(strm, z, out);
      if (first < 0) {
        ++failures;
        const Totals then = totals_of(strm);
        for (int again = 0; again < 3; ++again) {
          strm.next_out = out.data();
          strm.avail_out = static_cast<unsigned>(out.size());
          EXPECT_EQ(VQX_vqDecompress(&strm), first) << "call " << again + 2;
          EXPECT_TRUE(totals_of(strm) == then) << "call " << again + 2 << " read or wrote";
        }
      }
      EXPECT_EQ(VQX_vqDecompressEnd(&strm), VQ_OK);
    }
  }
  // the flips must have broken most of the streams, or nothing was tested
  EXPECT_GT(failures, 100);
}

// A call after the end of the stream is refused and changes nothing: the
// joined-stream call still works after it.
TEST(DecompressAfterError, ACallAfterTheEndIsRefusedAndTheNextStreamStillStarts) {
  const std::string data = vqtest::log_text(50000, 3);
  std::string z = vqtest::compress_whole(data, 1);
  z += z;
  std::vector<char> out(1 << 17);
  vq_stream strm{};
  ASSERT_EQ(VQX_vqDecompressInit(&strm, 0, 0), VQ_OK);
  ASSERT_EQ(decode_until_result(strm, z, out), VQ_STREAM_END);
  const unsigned left = strm.avail_in;
  EXPECT_EQ(VQX_vqDecompress(&strm), VQ_SEQUENCE_ERROR);
  EXPECT_EQ(strm.avail_in, left);
  ASSERT_EQ(VQX_vqDecompressNext(&strm), VQ_OK);
  strm.next_out = out.data();
  strm.avail_out = static_cast<unsigned>(out.size());
  EXPECT_EQ(VQX_vqDecompress(&strm), VQ_STREAM_END);
  EXPECT_EQ(std::string(out.data(), strm.total_out_lo32), data);
  EXPECT_EQ(VQX_vqDecompressEnd(&strm), VQ_OK);
}

} // namespace
