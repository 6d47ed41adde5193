// The stream writer and the block coder apart: a block coded on its own and
// joined at whatever bit offset the stream stands gives the same bytes as
// coding straight into the stream, and the join itself is exact for every
// offset and length.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/internal.h"
#include "encode/block_coder.h"
#include "encode/stream_writer.h"
#include "vqlib.h"

namespace {

using Bytes = std::vector<UChar>;

// A random bit string of n bits as (bytes, n), and the same bits written
// one by one into `direct`.
Bytes randomBits(std::mt19937& rng, long long n, BitStreamWriter& direct) {
  Bytes bytes(static_cast<size_t>((n + 7) / 8), 0);
  for (long long i = 0; i < n; i++) {
    const UInt32 bit = rng() & 1u;
    if (bit) bytes[i / 8] |= static_cast<UChar>(0x80 >> (i % 8));
    direct.put(1, bit);
  }
  // Bits past n in the last byte must be ignored by the join.
  if (n % 8 != 0) bytes.back() |= static_cast<UChar>(0xff >> (n % 8));
  return bytes;
}

TEST(StreamJoin, AppendedBitsEqualBitsWrittenOneByOne) {
  std::mt19937 rng(7);
  for (int offset = 0; offset < 20; offset++) {
    for (long long n : {0LL, 1LL, 7LL, 8LL, 9LL, 23LL, 24LL, 25LL, 48LL, 1001LL, 40000LL}) {
      Bytes out_joined(n / 8 + 16), out_direct(n / 8 + 16);
      BitStreamWriter joined, direct;
      joined.start(out_joined.data());
      direct.start(out_direct.data());
      for (int i = 0; i < offset; i++) {
        const UInt32 bit = rng() & 1u;
        joined.put(1, bit);
        direct.put(1, bit);
      }
      const Bytes block = randomBits(rng, n, direct);
      joined.append(block.data(), n);
      EXPECT_EQ(joined.bit_count(), direct.bit_count()) << offset << "+" << n;
      joined.finish();
      direct.finish();
      ASSERT_EQ(joined.n, direct.n) << offset << "+" << n;
      EXPECT_EQ(0, std::memcmp(out_joined.data(), out_direct.data(), joined.n))
          << offset << "+" << n;
    }
  }
}

TEST(StreamJoin, FinishPadsTheLastByteWithZeroBits) {
  Bytes out(4);
  BitStreamWriter w;
  w.start(out.data());
  w.put(3, 0x7);
  EXPECT_EQ(w.bit_count(), 3);
  w.finish();
  ASSERT_EQ(w.n, 1);
  EXPECT_EQ(out[0], 0xE0);
}

// Compresses `in` at `level` the way a parallel encoder would: the input
// stage gathers each block, the block coder codes it on its own, and the
// stream writer joins the bit strings.
Bytes compressBlockByBlock(const std::string& in, int level) {
  vq_stream strm;
  std::memset(&strm, 0, sizeof strm);
  EXPECT_EQ(VQX_vqCompressInit(&strm, level, 0, 0), VQ_OK);
  auto* s = static_cast<EState*>(strm.state);
  strm.next_in = const_cast<char*>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());

  Bytes packed(2 * in.size() + 1024);
  BitStreamWriter stream;
  stream.start(packed.data());
  stream_write_header(stream, level);
  UInt32 combined = 0;
  for (bool last = false; !last;) {
    vq_internal::copy_input_until_stop(s);
    last = strm.avail_in == 0;
    if (last) vq_internal::flush_rl(s);
    if (s->nblock > 0) {
      VQ_FINALISE_CRC(s->blockCRC);
      combined = crc_combine(combined, s->blockCRC);
      stream_append_block(stream, code_block_alone(s));
    }
    if (!last) vq_internal::prepare_new_block(s);
  }
  stream_write_trailer(stream, combined);
  VQX_vqCompressEnd(&strm);
  packed.resize(static_cast<size_t>(stream.n));
  return packed;
}

Bytes compressOneShot(const std::string& in, int level) {
  Bytes out(2 * in.size() + 1024);
  unsigned int len = static_cast<unsigned int>(out.size());
  EXPECT_EQ(VQX_vqBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                                     const_cast<char*>(in.data()),
                                     static_cast<unsigned int>(in.size()), level, 0, 0),
            VQ_OK);
  out.resize(len);
  return out;
}

std::string mixedInput(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    switch (rng() % 3) {
      case 0: s.append(1 + rng() % 300, static_cast<char>(rng())); break;  // runs
      case 1: s += "block coder and stream writer, joined at any bit "; break;
      default:
        for (int i = 0; i < 50; i++) s.push_back(static_cast<char>(rng()));
    }
  }
  s.resize(n);
  return s;
}

TEST(BlockCoderAlone, JoinedBlocksGiveTheStreamsOwnBytes) {
  struct Case {
    const char* what;
    std::string input;
    int level;
  };
  const Case cases[] = {
      {"empty input", "", 1},
      {"one byte", "x", 1},
      {"one small block", mixedInput(5000, 1), 9},
      {"several level-1 blocks", mixedInput(450000, 2), 1},
      {"blocks at level 2", mixedInput(500000, 3), 2},
      {"one long run", std::string(300000, 'a'), 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compressBlockByBlock(c.input, c.level), compressOneShot(c.input, c.level))
        << c.what;
}

}  // namespace
