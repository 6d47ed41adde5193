// Compression stream: the run-length front end, block cutting, the
// run/flush/finish protocol, initialisation and the stream's memory.
//
// Block contents are checked in the EState itself: after a finish the state
// still holds block[0..nblock) and inUse of the last block, which shows the
// front end's work before sorting and coding hide it.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "counting_alloc.h"
#include "common/internal.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the characters without a terminating zero, so "abc" gives exactly three bytes.
Bytes bytesOf(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes repeat(unsigned char c, size_t n) { return Bytes(n, c); }

// Joins the parts in the order given. The tests use it to put run-heavy and run-free stretches
// into one input.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Pseudo-random bytes in which no byte equals its predecessor, so every
// input byte becomes exactly one block byte.
Bytes noRepeats(size_t n, uint32_t seed = 12345) {
  Bytes out(n);
  // The generator starts from a fixed seed and its unsigned arithmetic wraps, so every run of the
  // tests sees the same bytes.
  uint32_t x = seed;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    unsigned char b = static_cast<unsigned char>(x >> 16);
    // Adding one is enough to break a repeat: 0x41 after 0x41 becomes 0x42, and 0xFF wraps to
    // 0x00, which still differs from its predecessor. The first byte has no predecessor to compare
    // with.
    if (i > 0 && b == out[i - 1]) b++;
    out[i] = b;
  }
  return out;
}

// Text-like data with runs of every length class, for round trips.  The
// runs shrink a lot in the front end, so this alone fills blocks slowly.
Bytes mixed(size_t n, uint32_t seed = 7) {
  Bytes out;
  uint32_t x = seed;
  while (out.size() < n) {
    x = x * 1664525u + 1013904223u;
    // The top eight bits choose one of twenty letters, 'a' to 't'. Neighbouring picks may be the
    // same letter, so runs can also join up.
    unsigned char b = static_cast<unsigned char>('a' + (x >> 24) % 20);
    // When three bits of x are all zero, the letter is repeated 1 to 300 times; otherwise it
    // appears once. 300 is past the 255 limit of a single coded run, so some runs have to be
    // split.
    size_t run = ((x >> 8) & 7) == 0 ? 1 + ((x >> 12) % 300) : 1;
    // The second condition cuts the last run short, so the result holds exactly n bytes.
    for (size_t i = 0; i < run && out.size() < n; i++) out.push_back(b);
  }
  return out;
}

// Runs the library's own CRC macros over plain input. A match therefore shows that the right bytes
// were covered; the macros themselves are pinned by the literal 0x648CBB73 for "abc" in other
// tests.
UInt32 crcOf(const Bytes &in) {
  UInt32 c;
  VQ_INITIALISE_CRC(c);
  for (unsigned char b : in) VQ_UPDATE_CRC(c, b);
  VQ_FINALISE_CRC(c);
  return c;
}

// Folds the block CRCs in stream order: the sum is rotated left by one bit, then the next CRC is
// XORed in. The rotation makes the order matter, and with one block the result is that block's own
// CRC.
UInt32 combine(std::initializer_list<UInt32> blockCRCs) {
  UInt32 c = 0;
  for (UInt32 b : blockCRCs) c = ((c << 1) | (c >> 31)) ^ b;
  return c;
}

// Reads n bits, highest bit of each byte first, into the low end of the result. bitsAt(z, 32, 48)
// thus returns bytes 4 to 9 as one number. Nothing is bounds-checked: pos + n must stay within
// z.size() * 8, and n must not exceed 64.
uint64_t bitsAt(const Bytes &z, size_t pos, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++, pos++) v = (v << 1) | ((z[pos / 8] >> (7 - pos % 8)) & 1);
  return v;
}

// The stored combined CRC.  The trailer is not byte-aligned: it is the last
// 80 bits before 0..7 zero padding bits, so try each padding width.
std::optional<UInt32> trailerCRC(const Bytes &z) {
  const size_t nbits = z.size() * 8;
  for (size_t pad = 0; pad < 8; pad++) {
    // Without this stop, a short stream would make end - 80 wrap around to a huge position and
    // bitsAt would read outside the vector.
    if (nbits < 80 + pad) break;
    const size_t end = nbits - pad;
    // Padding is zero by definition, so a set bit here means the trailer cannot end at this
    // position.
    if (pad > 0 && bitsAt(z, end, static_cast<int>(pad)) != 0) continue;
    // The 80 bits are a 48-bit end marker and the 32-bit CRC. In the empty stream of 14 bytes, or
    // 112 bits, they begin at bit 32, right after the four header bytes.
    if (bitsAt(z, end - 80, 48) == 0x177245385090ull)
      return static_cast<UInt32>(bitsAt(z, end - 32, 32));
  }
  // Callers compare against an optional holding a value, so a stream without a trailer fails the
  // comparison instead of passing as CRC zero.
  return std::nullopt;
}

// One compression stream, ended on destruction.  Never copied or moved: the
// library refuses a record that is not where it was initialised.
struct Compressor {
  // Zeroed on construction: null memory hooks make the init call install its defaults, and a null
  // state tells the destructor that there is nothing to end.
  vq_stream strm{};
  Bytes out;

  Compressor() = default;
  Compressor(const Compressor &) = delete;
  Compressor &operator=(const Compressor &) = delete;
  ~Compressor() {
    // A test may have ended the stream itself, which sets state to null, or may never have got
    // through init. The check keeps the end call from being made in those cases.
    if (strm.state != nullptr) VQX_vqCompressEnd(&strm);
  }

  // The default work factor of 0 is replaced by the library with 30, as the argument test below
  // checks.
  int init(int level = 1, int verbosity = 0, int workFactor = 0) {
    return VQX_vqCompressInit(&strm, level, verbosity, workFactor);
  }
  // Gives a view of the library's private state. The pointer is good only between a successful
  // init and the end call.
  EState *st() { return static_cast<EState *>(strm.state); }

  // One call with the given input and room for `room` output bytes; what
  // the call produced is appended to `out`.
  int step(int action, const unsigned char *in, size_t n, size_t room) {
    // The extra byte keeps the buffer from being empty when room is 0, so next_out is a real
    // address. avail_out is still set to room, so the library is never offered that byte.
    std::vector<char> buf(room + 1);
    strm.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
    strm.avail_in = static_cast<unsigned>(n);
    strm.next_out = buf.data();
    strm.avail_out = static_cast<unsigned>(room);
    int r = VQX_vqCompress(&strm, action);
    // The library moves next_out past what it wrote, so the distance from the start of the buffer
    // is this call's output. The buffer is gone after the return, so a direct library call made
    // after a step must set next_out again.
    out.insert(out.end(), buf.data(), strm.next_out);
    return r;
  }

  // Repeats `action` over the bytes until they are all taken (VQ_RUN) or the
  // flush/finish completes; returns the last result.
  int drive(int action, const Bytes &in, size_t inChunk, size_t room) {
    size_t pos = 0;
    int r;
    if (action == VQ_RUN) {
      // The body runs at least once, so an empty input still makes one VQ_RUN call. With nothing
      // pending that call is refused, which is why compressAll leaves the run out for empty input.
      do {
        size_t n = std::min(inChunk, in.size() - pos);
        r = step(VQ_RUN, in.data() + pos, n, room);
        // A call may take less than it was offered, because gathering stops while a finished block
        // waits for output room. Only the bytes taken are skipped and the rest are offered again.
        pos += n - strm.avail_in;
        if (r != VQ_RUN_OK) return r;
      } while (pos < in.size());
      return r;
    }
    // a flush or finish must keep presenting the same remaining input
    const unsigned char *p = in.data();
    // inChunk plays no part here: all the input is offered at once, and callers pass 0 for it.
    size_t left = in.size();
    for (;;) {
      r = step(action, p, left, room);
      // Position and count are read back from the record, so the next call presents exactly what
      // the library left. A different count would be refused as a sequence error.
      p = reinterpret_cast<const unsigned char *>(strm.next_in);
      left = strm.avail_in;
      // These two codes mean that more output is waiting. Anything else ends the loop: VQ_RUN_OK
      // for a completed flush, VQ_STREAM_END for a completed finish, or an error.
      if (r != VQ_FLUSH_OK && r != VQ_FINISH_OK) return r;
    }
  }

  // Copies out the run-length coded bytes of the current block. After a finish that is the last
  // block of the stream, so the tests comparing it use inputs small enough for one block.
  Bytes block() {
    return Bytes(st()->block, st()->block + st()->nblock);
  }
};

Bytes compressAll(const Bytes &in, int level = 1, size_t inChunk = 1 << 30,
                  size_t room = 1 << 20) {
  Compressor c;
  EXPECT_EQ(c.init(level), VQ_OK);
  // A run call without input or pending output is a parameter error, so empty input goes straight
  // to the finish.
  if (!in.empty()) {
    EXPECT_EQ(c.drive(VQ_RUN, in, inChunk, room), VQ_RUN_OK);
  }
  EXPECT_EQ(c.drive(VQ_FINISH, {}, 0, room), VQ_STREAM_END);
  return c.out;
}

// Returns whatever was decoded up to the point where decoding stopped and leaves the final code in
// *result. Callers have to check both, since a damaged stream can still yield some bytes.
Bytes decompressAll(const Bytes &z, int small, int *result, size_t inChunk = 1 << 30,
                    size_t room = 1 << 20) {
  vq_stream d{};
  Bytes out;
  *result = VQX_vqDecompressInit(&d, 0, small);
  // A failed init leaves no stream to end, so this path returns before the end call below.
  if (*result != VQ_OK) return out;
  std::vector<char> buf(room);
  size_t pos = 0;
  for (;;) {
    size_t n = std::min(inChunk, z.size() - pos);
    d.next_in = const_cast<char *>(reinterpret_cast<const char *>(z.data() + pos));
    d.avail_in = static_cast<unsigned>(n);
    d.next_out = buf.data();
    d.avail_out = static_cast<unsigned>(room);
    *result = VQX_vqDecompress(&d);
    pos += n - d.avail_in;
    out.insert(out.end(), buf.data(), d.next_out);
    if (*result != VQ_OK) break;
    // With all input handed over and a call that produced nothing, VQ_OK would come back again and
    // again. Leaving here keeps a truncated stream from looping forever, and *result stays VQ_OK
    // instead of VQ_STREAM_END.
    if (pos == z.size() && d.next_out == buf.data()) break;  // starved
  }
  VQX_vqDecompressEnd(&d);
  return out;
}

// ---- Streams with known bytes ------------------------------------------------

TEST(CompressStream, EmptyInputIsTheFourteenByteStreamAtEveryLevel) {
  for (int level = 1; level <= 9; level++) {
    Compressor c;
    ASSERT_EQ(c.init(level), VQ_OK);
    EXPECT_EQ(c.step(VQ_FINISH, nullptr, 0, 100), VQ_STREAM_END) << level;
    // Four header bytes with the level as a digit, six bytes of end marker and four bytes of zero
    // CRC make 14. There is no block, so the level changes only the fourth byte.
    const Bytes expected = {'V', 'Q', 'h', static_cast<unsigned char>('0' + level),
                            0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0};
    EXPECT_EQ(c.out, expected) << "level " << level;
    EXPECT_EQ(c.strm.total_out_lo32, 14u);
    // The finished stream stays allocated but accepts no further action, not even a repeated
    // finish.
    EXPECT_EQ(c.step(VQ_FINISH, nullptr, 0, 100), VQ_SEQUENCE_ERROR);
  }
}

TEST(CompressStream, CombinedCRCOfOneAndTwoBlocks) {
  const Bytes abc = bytesOf("abc");
  {
    Compressor c;
    ASSERT_EQ(c.init(9), VQ_OK);
    ASSERT_EQ(c.drive(VQ_FINISH, abc, 0, 1000), VQ_STREAM_END);
    ASSERT_GE(c.out.size(), 14u);
    // the first block starts byte-aligned: marker at byte 4, its CRC at 10
    EXPECT_EQ(bitsAt(c.out, 4 * 8, 48), 0x314159265359ull);
    EXPECT_EQ(bitsAt(c.out, 10 * 8, 32), 0x648CBB73u);
    EXPECT_EQ(trailerCRC(c.out), std::optional<UInt32>(0x648CBB73u));
  }
  {
    Compressor c;
    ASSERT_EQ(c.init(9), VQ_OK);
    // The flush closes the first block, so the same three bytes go into a second block with an
    // equal CRC.
    ASSERT_EQ(c.drive(VQ_FLUSH, abc, 0, 1000), VQ_RUN_OK);
    ASSERT_EQ(c.drive(VQ_FINISH, abc, 0, 1000), VQ_STREAM_END);
    // After the first block the sum is 0x648CBB73. Rotated left by one bit it is 0xC91976E6, and
    // XORed with the second 0x648CBB73 it gives 0xAD95CD95.
    EXPECT_EQ(trailerCRC(c.out), std::optional<UInt32>(0xAD95CD95u));
    EXPECT_EQ(c.st()->blockNo, 2);
  }
}

TEST(CompressStream, VerboseLinesNameEachBlockAndTheCombinedCRC) {
  Compressor c;
  ASSERT_EQ(c.init(9, 2), VQ_OK);
  // The capture has to begin before the flush, which reports block 1, and end after the finish,
  // which reports block 2 and the final value.
  testing::internal::CaptureStderr();
  c.drive(VQ_FLUSH, bytesOf("abc"), 0, 1000);
  c.drive(VQ_FINISH, bytesOf("abc"), 0, 1000);
  const std::string err = testing::internal::GetCapturedStderr();
  // For the first block both CRCs are equal, because the combined value starts at zero. The size
  // is 3 since "abc" has no run to shorten.
  EXPECT_NE(err.find("    block 1: crc = 0x648cbb73, combined CRC = 0x648cbb73, size = 3\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("    block 2: crc = 0x648cbb73, combined CRC = 0xad95cd95, size = 3\n"),
            std::string::npos)
      << err;
  // The text after the line break pins only the indent of the following line; the figures there
  // are not compared.
  EXPECT_NE(err.find("    final combined CRC = 0xad95cd95\n   "), std::string::npos) << err;
}

// ---- Run-length front end -----------------------------------------------------

struct RunCase {
  // One input with the state expected after a finish. The name appears only in failure messages.
  const char *name;
  Bytes input;
  Bytes block;
  std::vector<int> inUse;  // the values marked, in increasing order
};

// The expected blocks follow one rule: a run of 4 to 255 bytes becomes four copies and a byte
// holding the length minus 4, and shorter runs stay as they are. A longer run is cut at 255, so
// 259 is coded as 255 (count 0xFB) plus 4 (count 0x00). Count bytes are marked in inUse like any
// other block byte, which is why 0x00, 0x01 and 0xFB appear in those lists.
std::vector<RunCase> runCases() {
  const unsigned char a = 0x61, b = 0x62;
  return {
      {"one", {a}, {a}, {a}},
      {"three", repeat(a, 3), repeat(a, 3), {a}},
      {"four", repeat(a, 4), {a, a, a, a, 0x00}, {0x00, a}},
      {"five then four", concat({repeat(a, 5), repeat(b, 4)}),
       {a, a, a, a, 0x01, b, b, b, b, 0x00}, {0x00, 0x01, a, b}},
      {"255", repeat(a, 255), {a, a, a, a, 0xFB}, {a, 0xFB}},
      {"256", repeat(a, 256), {a, a, a, a, 0xFB, a}, {a, 0xFB}},
      {"259", repeat(a, 259), {a, a, a, a, 0xFB, a, a, a, a, 0x00}, {0x00, a, 0xFB}},
      {"510", repeat(a, 510), {a, a, a, a, 0xFB, a, a, a, a, 0xFB}, {a, 0xFB}},
      {"pairs", bytesOf("aabbab"), bytesOf("aabbab"), {a, b}},
  };
}

// Walks the flags from 0 to 255, so the values come out in the increasing order that RunCase uses.
std::vector<int> inUseOf(const EState *s) {
  std::vector<int> v;
  for (int i = 0; i < 256; i++)
    if (s->inUse[i]) v.push_back(i);
  return v;
}

TEST(RunLengthFrontEnd, BlockBytesInUseAndCRC) {
  for (const RunCase &rc : runCases()) {
    Compressor c;
    ASSERT_EQ(c.init(1), VQ_OK);
    ASSERT_EQ(c.drive(VQ_FINISH, rc.input, 0, 1 << 16), VQ_STREAM_END) << rc.name;
    EXPECT_EQ(c.block(), rc.block) << rc.name;
    EXPECT_EQ(inUseOf(c.st()), rc.inUse) << rc.name;
    // the CRC covers the input bytes, not the run-length coded ones
    EXPECT_EQ(c.st()->blockCRC, crcOf(rc.input)) << rc.name;
    EXPECT_EQ(c.strm.total_in_lo32, rc.input.size()) << rc.name;
  }
}

// A run that is still open when a call returns has to be carried over in the state. If it were
// closed at the call boundary, four bytes split 2 + 2 would end up as two short runs without a
// count byte.
TEST(RunLengthFrontEnd, RunSplitAcrossCallsGivesTheSameBlockAndStream) {
  const Bytes inputs[] = {repeat('a', 4), repeat('a', 256),
                          concat({bytesOf("xy"), repeat('q', 300), bytesOf("qz")})};
  for (const Bytes &in : inputs) {
    Compressor whole;
    ASSERT_EQ(whole.init(1), VQ_OK);
    ASSERT_EQ(whole.drive(VQ_FINISH, in, 0, 1 << 16), VQ_STREAM_END);
    // Every cut leaves at least one byte on each side. A cut at 0 would begin with an empty
    // VQ_RUN, which is refused.
    for (size_t split = 1; split < in.size(); split++) {
      Compressor c;
      ASSERT_EQ(c.init(1), VQ_OK);
      ASSERT_EQ(c.step(VQ_RUN, in.data(), split, 1 << 16), VQ_RUN_OK);
      ASSERT_EQ(c.drive(VQ_FINISH, Bytes(in.begin() + split, in.end()), 0, 1 << 16),
                VQ_STREAM_END);
      // These are ASSERT checks, so the first bad split ends the test instead of repeating the
      // failure for hundreds of others.
      ASSERT_EQ(c.block(), whole.block()) << "length " << in.size() << " split " << split;
      ASSERT_EQ(c.out, whole.out) << "length " << in.size() << " split " << split;
    }
  }
}

TEST(RunLengthFrontEnd, ByteAtATimeInAndOutGivesTheSameStream) {
  const Bytes in = concat({mixed(60000), noRepeats(110000)});  // two blocks at level 1
  const Bytes expected = compressAll(in, 1);
  // With one byte in and one byte out per call, the stream has to stop and resume at every input
  // and output position without changing a bit.
  EXPECT_EQ(compressAll(in, 1, 1, 1), expected);
  EXPECT_EQ(compressAll(in, 1, 4999, 7), expected);
}

// ---- Block cutting ---------------------------------------------------------

TEST(BlockCutting, FirstBlockIsCompressedWhenItHolds99981Bytes) {
  // At level 1 a block is full at 100000 - 19 = 99981 bytes. The input has no repeats, so block
  // bytes and input bytes can be counted one for one.
  const Bytes in = noRepeats(100000);
  {
    // 99981 distinct-neighbour bytes leave 99980 in the block and one pending
    Compressor c;
    ASSERT_EQ(c.init(1), VQ_OK);
    // Zero output room keeps any compressed bytes inside the state, where the checks below can see
    // whether a block was coded.
    ASSERT_EQ(c.step(VQ_RUN, in.data(), 99981, 0), VQ_RUN_OK);
    EXPECT_EQ(c.st()->nblock, 99980);
    EXPECT_EQ(c.st()->state, VQ_S_INPUT);
    EXPECT_EQ(c.st()->bw.n, 0);
  }
  {
    Compressor c;
    ASSERT_EQ(c.init(1), VQ_OK);
    ASSERT_EQ(c.step(VQ_RUN, in.data(), in.size(), 0), VQ_RUN_OK);
    // The newest byte is held back until its successor shows whether it starts a run. Byte 99982
    // pushes byte 99981 into the block, which fills it, and is then itself the pending one. The
    // other 18 bytes stay with the caller.
    EXPECT_EQ(c.strm.total_in_lo32, 99982u) << "gathering must stop at the limit";
    EXPECT_EQ(c.strm.avail_in, 100000u - 99982u);
    EXPECT_EQ(c.st()->nblock, 99981);
    EXPECT_EQ(c.st()->state, VQ_S_OUTPUT);
    EXPECT_GT(c.st()->bw.n, 0);
    EXPECT_EQ(c.st()->blockNo, 1);
  }
}

TEST(BlockCutting, MultiBlockStreamDecompressesToEveryByteOnce) {
  // The 230000 bytes without repeats exceed two full blocks of 99981 on their own, so at least
  // three blocks are certain however far the runs shrink.
  const Bytes in = concat({mixed(180000), noRepeats(230000), repeat('z', 20000)});
  Compressor c;
  ASSERT_EQ(c.init(1), VQ_OK);
  // Both sizes are small compared with a block, so calls stop in the middle of gathering and in
  // the middle of handing out.
  ASSERT_EQ(c.drive(VQ_RUN, in, 7777, 333), VQ_RUN_OK);
  ASSERT_EQ(c.drive(VQ_FINISH, {}, 0, 333), VQ_STREAM_END);
  EXPECT_EQ(c.strm.total_in_lo32, in.size());
  EXPECT_EQ(c.strm.total_out_lo32, c.out.size());
  EXPECT_GE(c.st()->blockNo, 3);
  for (int small = 0; small <= 1; small++) {
    int r;
    Bytes back = decompressAll(c.out, small, &r, 1001, 4096);
    EXPECT_EQ(r, VQ_STREAM_END) << "small " << small;
    // Comparing inside EXPECT_TRUE keeps a failure from printing two vectors of 430000 bytes; the
    // message gives only the length.
    EXPECT_TRUE(back == in) << "small " << small << ": " << back.size() << " bytes back";
  }
}

// ---- The protocol, row by row ------------------------------------------------

TEST(Protocol, RunWithoutAnythingToMoveIsAParamError) {
  Compressor c;
  ASSERT_EQ(c.init(1), VQ_OK);
  EXPECT_EQ(c.step(VQ_RUN, nullptr, 0, 100), VQ_PARAM_ERROR);

  // pending output but no room: nothing can move either way
  const Bytes in = noRepeats(100000);
  // Takes 99982 bytes, codes the full block and holds its output for lack of room. The call still
  // succeeds because input moved.
  ASSERT_EQ(c.step(VQ_RUN, in.data(), in.size(), 0), VQ_RUN_OK);
  const unsigned left = c.strm.avail_in;
  // Offers the same 18 remaining bytes. A finished block must be handed out before gathering goes
  // on, and with no room neither side can advance.
  EXPECT_EQ(c.step(VQ_RUN, in.data() + in.size() - left, left, 0), VQ_PARAM_ERROR);
  EXPECT_EQ(c.strm.avail_in, left);

  // the stream is still usable
  EXPECT_EQ(c.drive(VQ_FINISH, Bytes(in.end() - left, in.end()), 0, 1 << 20), VQ_STREAM_END);
  int r;
  EXPECT_TRUE(decompressAll(c.out, 0, &r) == in);
  EXPECT_EQ(r, VQ_STREAM_END);
}

TEST(Protocol, UnknownActionWhileRunningIsAParamError) {
  Compressor c;
  ASSERT_EQ(c.init(1), VQ_OK);
  const Bytes in = bytesOf("abc");
  // An unknown action is rejected before any input is taken, so the count stays at 3 and the mode
  // does not change.
  for (int action : {3, -1, 100}) {
    EXPECT_EQ(c.step(action, in.data(), in.size(), 100), VQ_PARAM_ERROR) << action;
    EXPECT_EQ(c.strm.avail_in, 3u);
    EXPECT_EQ(c.st()->mode, VQ_M_RUNNING);
  }
  EXPECT_EQ(c.drive(VQ_FINISH, in, 0, 100), VQ_STREAM_END);
  // This is the CRC of a single "abc", which shows that none of the three refused calls added its
  // bytes to the block.
  EXPECT_EQ(trailerCRC(c.out), std::optional<UInt32>(0x648CBB73u));
}

TEST(Protocol, FlushInPiecesRefusesOtherCallsThenResumesRunning) {
  Compressor c;
  ASSERT_EQ(c.init(1), VQ_OK);
  // Different seeds give the parts different contents, so a swapped or merged block would change
  // the combined CRC.
  const Bytes part1 = mixed(5000, 1), part2 = mixed(3000, 2);

  // one byte of room: the flush takes all its input and then hands out
  ASSERT_EQ(c.step(VQ_FLUSH, part1.data(), part1.size(), 1), VQ_FLUSH_OK);
  EXPECT_EQ(c.st()->mode, VQ_M_FLUSHING);
  EXPECT_EQ(c.strm.avail_in, 0u);

  // while flushing: other actions and changed input are sequence errors
  EXPECT_EQ(c.step(VQ_RUN, nullptr, 0, 10), VQ_SEQUENCE_ERROR);
  EXPECT_EQ(c.step(VQ_FINISH, nullptr, 0, 10), VQ_SEQUENCE_ERROR);
  const size_t before = c.out.size();
  // The flush was begun with input that is now used up, so the library expects zero remaining
  // bytes. Offering five breaks that.
  EXPECT_EQ(c.step(VQ_FLUSH, part2.data(), 5, 10), VQ_SEQUENCE_ERROR);
  EXPECT_EQ(c.strm.avail_in, 5u) << "a refused call consumes nothing";
  EXPECT_EQ(c.out.size(), before) << "a refused call produces nothing";

  int r;
  int calls = 0;
  while ((r = c.step(VQ_FLUSH, nullptr, 0, 1)) == VQ_FLUSH_OK) calls++;
  // A flush ends with VQ_RUN_OK, not with a code of its own, because the stream is back in the
  // running mode.
  EXPECT_EQ(r, VQ_RUN_OK);
  // Each call has room for one byte, so the count shows that the flush really was spread over many
  // calls.
  EXPECT_GT(calls, 10);
  EXPECT_EQ(c.st()->mode, VQ_M_RUNNING);

  ASSERT_EQ(c.drive(VQ_RUN, part2, 1000, 1000), VQ_RUN_OK);
  ASSERT_EQ(c.drive(VQ_FINISH, {}, 0, 1000), VQ_STREAM_END);
  // The flush puts a block boundary exactly between the parts, and each fits in one block. The
  // trailer must therefore combine two separate CRCs, not one over all 8000 bytes.
  EXPECT_EQ(trailerCRC(c.out), std::optional<UInt32>(combine({crcOf(part1), crcOf(part2)})));
  Bytes back = decompressAll(c.out, 0, &r);
  EXPECT_EQ(r, VQ_STREAM_END);
  EXPECT_TRUE(back == concat({part1, part2}));
}

TEST(Protocol, FlushWithRoomCompletesInOneCall) {
  Compressor c;
  ASSERT_EQ(c.init(1), VQ_OK);
  const Bytes in = bytesOf("abc");
  EXPECT_EQ(c.step(VQ_FLUSH, in.data(), in.size(), 1000), VQ_RUN_OK);
  EXPECT_EQ(c.st()->mode, VQ_M_RUNNING);
  EXPECT_EQ(c.st()->blockNo, 2) << "a completed flush starts the next block";
  // a flush with nothing gathered is allowed and leaves no block behind,
  // but it still moves on to a new block number
  EXPECT_EQ(c.step(VQ_FLUSH, nullptr, 0, 1000), VQ_RUN_OK);
  EXPECT_EQ(c.st()->blockNo, 3);
  EXPECT_EQ(c.step(VQ_FINISH, nullptr, 0, 1000), VQ_STREAM_END);
  EXPECT_EQ(c.st()->blockNo, 3) << "the finished stream starts no block";
  // The empty flush must leave the combined CRC alone. Folding in another block would have rotated
  // the value first.
  EXPECT_EQ(trailerCRC(c.out), std::optional<UInt32>(0x648CBB73u));
}

TEST(Protocol, FinishRefusesOtherCallsAndCallsThatCannotMove) {
  Compressor c;
  ASSERT_EQ(c.init(1), VQ_OK);
  const Bytes in = mixed(2000);
  const Bytes extra = bytesOf("xyz");

  // All 2000 bytes are taken although nothing can be written, so from here on the finish expects
  // an input count of zero.
  ASSERT_EQ(c.step(VQ_FINISH, in.data(), in.size(), 0), VQ_FINISH_OK);
  EXPECT_EQ(c.st()->mode, VQ_M_FINISHING);
  EXPECT_EQ(c.step(VQ_RUN, nullptr, 0, 10), VQ_SEQUENCE_ERROR);
  EXPECT_EQ(c.step(VQ_FLUSH, nullptr, 0, 10), VQ_SEQUENCE_ERROR);
  // Once a finish has begun, its input is fixed. Three more bytes do not match the zero that are
  // left.
  EXPECT_EQ(c.step(VQ_FINISH, extra.data(), extra.size(), 10), VQ_SEQUENCE_ERROR);
  // output pending, no room: nothing can move
  EXPECT_EQ(c.step(VQ_FINISH, nullptr, 0, 0), VQ_SEQUENCE_ERROR);
  EXPECT_TRUE(c.out.empty());

  // Some room is enough to go on: the refusals above did not disturb the pending output.
  EXPECT_EQ(c.step(VQ_FINISH, nullptr, 0, 3), VQ_FINISH_OK);
  EXPECT_EQ(c.out.size(), 3u);
  EXPECT_EQ(c.drive(VQ_FINISH, {}, 0, 5), VQ_STREAM_END);
  EXPECT_EQ(c.st()->mode, VQ_M_IDLE);

  // after the end every action is a sequence error
  for (int action : {VQ_RUN, VQ_FLUSH, VQ_FINISH, 7})
    EXPECT_EQ(c.step(action, extra.data(), extra.size(), 100), VQ_SEQUENCE_ERROR) << action;
  // The refused calls after the end offered room for 100 bytes, yet neither the total nor the
  // collected output grew.
  EXPECT_EQ(c.strm.total_out_lo32, c.out.size());

  int r;
  EXPECT_TRUE(decompressAll(c.out, 0, &r) == in);
  EXPECT_EQ(r, VQ_STREAM_END);
}

TEST(Protocol, FinishGathersInputBeyondOneBlock) {
  // a finish whose input fills several blocks compresses them as normal
  // blocks and keeps gathering until the fixed finish point
  const Bytes in = noRepeats(250000);
  Compressor c;
  ASSERT_EQ(c.init(1), VQ_OK);
  ASSERT_EQ(c.drive(VQ_FINISH, in, 0, 1000), VQ_STREAM_END);
  // Without repeats each input byte fills one block byte, so 250000 splits into 99981 + 99981 +
  // 50038.
  EXPECT_EQ(c.st()->blockNo, 3);
  EXPECT_EQ(c.strm.total_in_lo32, in.size());
  int r;
  EXPECT_TRUE(decompressAll(c.out, 1, &r) == in);
  EXPECT_EQ(r, VQ_STREAM_END);
}

// ---- Record checks and counters -----------------------------------------------

TEST(RecordChecks, NullUninitialisedAndCopiedRecordsAreRefused) {
  EXPECT_EQ(VQX_vqCompress(nullptr, VQ_RUN), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqCompressEnd(nullptr), VQ_PARAM_ERROR);
  vq_stream none{};
  EXPECT_EQ(VQX_vqCompress(&none, VQ_FINISH), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqCompressEnd(&none), VQ_PARAM_ERROR);

  Compressor c;
  ASSERT_EQ(c.init(1), VQ_OK);
  // A bytewise copy carries the same state pointer as the original, so only the record's own
  // address tells the two apart.
  vq_stream copy;
  std::memcpy(&copy, &c.strm, sizeof copy);
  char out[100];
  // The copy gets valid output room, so the refusal can only be due to the record and not to its
  // buffers.
  copy.next_out = out;
  copy.avail_out = sizeof out;
  EXPECT_EQ(VQX_vqCompress(&copy, VQ_FINISH), VQ_PARAM_ERROR);
  // If this call had released the shared state, the finish on the original below would be working
  // on freed memory.
  EXPECT_EQ(VQX_vqCompressEnd(&copy), VQ_PARAM_ERROR);
  // the original is untouched and still works
  EXPECT_EQ(c.step(VQ_FINISH, nullptr, 0, 100), VQ_STREAM_END);
  EXPECT_EQ(VQX_vqCompressEnd(&c.strm), VQ_OK);
  // The cleared pointer is what makes the second end call fail cleanly and lets the destructor
  // skip a stream already ended.
  EXPECT_EQ(c.strm.state, nullptr);
  EXPECT_EQ(VQX_vqCompressEnd(&c.strm), VQ_PARAM_ERROR);
  // an ended record may be initialised again
  EXPECT_EQ(c.init(2), VQ_OK);
}

TEST(Counters, SixtyFourBitTotalsCarryIntoTheHighHalf) {
  Compressor c;
  ASSERT_EQ(c.init(1), VQ_OK);
  // This is 3 short of 2^32, so ten input bytes carry once and leave 7 in the low half.
  c.strm.total_in_lo32 = 0xFFFFFFFDu;
  // This is 16 short of 2^32, so the low half ends at the output size minus 16. The assertion that
  // more than 16 bytes came out makes sure the carry really happened.
  c.strm.total_out_lo32 = 0xFFFFFFF0u;
  const Bytes in = mixed(10);
  ASSERT_EQ(c.drive(VQ_RUN, in, 1, 100), VQ_RUN_OK);
  EXPECT_EQ(c.strm.total_in_hi32, 1u);
  EXPECT_EQ(c.strm.total_in_lo32, 7u);
  ASSERT_EQ(c.drive(VQ_FINISH, {}, 0, 1), VQ_STREAM_END);
  ASSERT_GT(c.out.size(), 16u);
  EXPECT_EQ(c.strm.total_out_hi32, 1u);
  EXPECT_EQ(c.strm.total_out_lo32, c.out.size() - 16);
}

// ---- Initialisation -------------------------------------------------------------

TEST(CompressInit, ArgumentChecks) {
  struct Case {
    // storedWorkFactor is compared only when the init succeeds; the refused rows hold 0 there as
    // filler.
    int level, verbosity, workFactor, result, storedWorkFactor;
  };
  // The rows sit on the edges of the ranges: levels 1 to 9 and work factors 0 to 250 pass, one
  // step outside fails. A work factor of 0 is stored as 30.
  const Case cases[] = {
      {1, 0, 0, VQ_OK, 30},          {9, 0, 250, VQ_OK, 250},
      {5, 7, 1, VQ_OK, 1},           {5, -3, 30, VQ_OK, 30},
      {1, 0, 251, VQ_PARAM_ERROR, 0}, {1, 0, -1, VQ_PARAM_ERROR, 0},
      {0, 0, 30, VQ_PARAM_ERROR, 0},  {10, 0, 30, VQ_PARAM_ERROR, 0},
  };
  for (const Case &k : cases) {
    CountingAlloc mem;
    vq_stream s{};
    // The counting hooks have to be in place before the init call, which allocates through them
    // and fills in defaults only where a hook is null.
    mem.install(s);
    int r = VQX_vqCompressInit(&s, k.level, k.verbosity, k.workFactor);
    EXPECT_EQ(r, k.result) << k.level << "/" << k.verbosity << "/" << k.workFactor;
    if (r == VQ_OK) {
      auto *st = static_cast<EState *>(s.state);
      EXPECT_EQ(st->workFactor, k.storedWorkFactor);
      EXPECT_EQ(st->verbosity, k.verbosity) << "verbosity is stored unchecked";
      EXPECT_EQ(st->blockSize100k, k.level);
      // Nineteen bytes of each block are kept free; at level 5 the limit is 500000 - 19 = 499981.
      EXPECT_EQ(st->nblockMAX, 100000 * k.level - 19);
      EXPECT_EQ(st->blockNo, 1);
      EXPECT_EQ(VQX_vqCompressEnd(&s), VQ_OK);
    } else {
      EXPECT_EQ(mem.alloc_calls, 0) << "arguments are checked before allocating";
      EXPECT_EQ(s.state, nullptr);
    }
    EXPECT_EQ(mem.live(), 0u);
  }
  EXPECT_EQ(VQX_vqCompressInit(nullptr, 9, 0, 0), VQ_PARAM_ERROR);
}

TEST(CompressInit, AllocatesTheStateAndThreeArraysAsByteCounts) {
  for (int level : {1, 9}) {
    CountingAlloc mem;
    vq_stream s{};
    mem.install(s);
    ASSERT_EQ(VQX_vqCompressInit(&s, level, 0, 0), VQ_OK);
    const int n = 100000 * level;
    ASSERT_EQ(mem.requests.size(), 4u);
    // At level 1 the two arrays that depend on the level take 400000 and 400136 bytes, at level 9
    // 3600000 and 3600136. The last one is the same at every level.
    const int expected[] = {static_cast<int>(sizeof(EState)), n * 4, (n + 34) * 4, 262148};
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(mem.requests[i].items, expected[i]) << "level " << level << " call " << i;
      // The whole byte count is passed as items with a size of 1, so a custom allocator must not
      // take items for an element count.
      EXPECT_EQ(mem.requests[i].size, 1);
    }
    EXPECT_EQ(VQX_vqCompressEnd(&s), VQ_OK);
    EXPECT_EQ(mem.free_calls, 4);
    EXPECT_EQ(mem.live(), 0u);
    EXPECT_EQ(mem.faults, 0);
  }
}

TEST(CompressInit, FailedAllocationReleasesEverythingAndLeavesStateAlone) {
  int sentinel;
  // Each of the four allocations fails in turn. The later the failure, the more earlier blocks the
  // init has to release before it returns.
  for (int n = 1; n <= 4; n++) {
    CountingAlloc mem(n);
    vq_stream s{};
    mem.install(s);
    // A non-null marker shows that a failed init writes nothing here, not even null. Only its
    // address is used, so it needs no value.
    s.state = &sentinel;
    EXPECT_EQ(VQX_vqCompressInit(&s, 3, 0, 0), VQ_MEM_ERROR) << "failing call " << n;
    EXPECT_EQ(s.state, &sentinel) << n;
    EXPECT_EQ(mem.live(), 0u) << n;
    EXPECT_EQ(mem.faults, 0) << n;
  }
}

TEST(DecompressInit, FailedAllocationLeavesStateAlone) {
  int sentinel;
  // Decompression allocates just once at init, so failing the first call covers every allocation
  // failure there.
  CountingAlloc mem(1);
  vq_stream s{};
  mem.install(s);
  s.state = &sentinel;
  EXPECT_EQ(VQX_vqDecompressInit(&s, 0, 0), VQ_MEM_ERROR);
  EXPECT_EQ(s.state, &sentinel);
  EXPECT_EQ(mem.live(), 0u);
}

TEST(DecompressInit, ArgumentChecks) {
  struct Case {
    int verbosity, small, result;
  };
  // Verbosity must be 0 to 4 and small must be 0 or 1. Compression differs: it stores any
  // verbosity, as its rows with 7 and -3 show.
  const Case cases[] = {{0, 0, VQ_OK},          {4, 1, VQ_OK},
                        {7, 0, VQ_PARAM_ERROR}, {5, 0, VQ_PARAM_ERROR},
                        {-1, 0, VQ_PARAM_ERROR}, {0, 2, VQ_PARAM_ERROR},
                        {0, -1, VQ_PARAM_ERROR}};
  for (const Case &k : cases) {
    CountingAlloc mem;
    vq_stream s{};
    mem.install(s);
    EXPECT_EQ(VQX_vqDecompressInit(&s, k.verbosity, k.small), k.result)
        << k.verbosity << "/" << k.small;
    if (k.result == VQ_OK) {
      EXPECT_EQ(VQX_vqDecompressEnd(&s), VQ_OK);
    } else {
      EXPECT_EQ(mem.alloc_calls, 0);
    }
    EXPECT_EQ(mem.live(), 0u);
  }
  EXPECT_EQ(VQX_vqDecompressInit(nullptr, 0, 0), VQ_PARAM_ERROR);
}

// ---- Memory functions -----------------------------------------------------------

// Hooks that record the opaque they are handed and delegate to the standard
// allocator (which the library's defaults also use, so the two may mix).
struct Seen {
  // Gets one entry for each call of either hook, so its length counts calls and its contents show
  // which opaque was passed.
  std::vector<void *> opaques;
};
void *recordingAlloc(void *opaque, int items, int size) {
  static_cast<Seen *>(opaque)->opaques.push_back(opaque);
  // Both factors are widened before the multiplication, so the product is not formed in int.
  return std::malloc(static_cast<size_t>(items) * static_cast<size_t>(size));
}
void recordingFree(void *opaque, void *p) {
  static_cast<Seen *>(opaque)->opaques.push_back(opaque);
  std::free(p);
}

TEST(MemoryFunctions, DefaultsAreInstalledIndependently) {
  using InitFn = int (*)(vq_stream *);
  using EndFn = int (*)(vq_stream *);
  struct Direction {
    const char *name;
    InitFn init;
    EndFn end;
    // The number of allocations made by init, which is also the number of frees expected from the
    // end call.
    size_t allocs;
  };
  // The lambdas capture nothing, so they convert to plain function pointers and give both init
  // functions one signature.
  const Direction dirs[] = {
      {"compress", [](vq_stream *s) { return VQX_vqCompressInit(s, 1, 0, 0); },
       VQX_vqCompressEnd, 4},
      {"decompress", [](vq_stream *s) { return VQX_vqDecompressInit(s, 0, 0); },
       VQX_vqDecompressEnd, 1},
  };
  for (const Direction &d : dirs) {
    {
      vq_stream s{};
      ASSERT_EQ(d.init(&s), VQ_OK) << d.name;
      EXPECT_NE(s.vqalloc, nullptr) << d.name;
      EXPECT_NE(s.vqfree, nullptr) << d.name;
      EXPECT_EQ(d.end(&s), VQ_OK);
    }
    {
      Seen seen;
      vq_stream s{};
      // Only the free hook is supplied. The init has to fill in the missing allocator without
      // replacing this one.
      s.vqfree = recordingFree;
      s.opaque = &seen;
      ASSERT_EQ(d.init(&s), VQ_OK) << d.name;
      EXPECT_NE(s.vqalloc, nullptr) << d.name;
      EXPECT_EQ(s.vqfree, &recordingFree) << d.name;
      EXPECT_EQ(s.opaque, &seen);
      // Allocation went through the default, so nothing has been recorded yet. The entries checked
      // after the end call therefore all come from recordingFree.
      EXPECT_TRUE(seen.opaques.empty());
      EXPECT_EQ(d.end(&s), VQ_OK);
      EXPECT_EQ(seen.opaques, std::vector<void *>(d.allocs, &seen)) << d.name;
    }
    {
      Seen seen;
      vq_stream s{};
      s.vqalloc = recordingAlloc;
      s.opaque = &seen;
      ASSERT_EQ(d.init(&s), VQ_OK) << d.name;
      EXPECT_EQ(s.vqalloc, &recordingAlloc) << d.name;
      EXPECT_NE(s.vqfree, nullptr) << d.name;
      EXPECT_EQ(seen.opaques, std::vector<void *>(d.allocs, &seen)) << d.name;
      // Here the default free function releases memory that recordingAlloc obtained from malloc.
      EXPECT_EQ(d.end(&s), VQ_OK);
      EXPECT_EQ(s.vqalloc, &recordingAlloc) << "the end call leaves the hooks";
    }
  }
}

// The installed default allocator may also be called by the caller through
// the record.  Its items x size product is a 32-bit count: a request whose
// product does not fit is refused (and must not overflow on the way there).
TEST(MemoryFunctions, DefaultAllocatorRefusesProductsBeyondInt32) {
  vq_stream s{};
  ASSERT_EQ(VQX_vqCompressInit(&s, 1, 0, 0), VQ_OK);
  struct Case {
    int items, size;
    bool granted;
  };
  // 6 and 21 bytes are granted. 2^30 x 3 is 3221225472, which is above the limit of 2147483647,
  // and so is 0x7fffffff x 2. A negative count is refused as well.
  for (const Case &c : {Case{6, 1, true}, Case{3, 7, true}, Case{1 << 30, 3, false},
                        Case{0x7fffffff, 2, false}, Case{-1, 1, false}}) {
    void *p = s.vqalloc(s.opaque, c.items, c.size);
    EXPECT_EQ(p != nullptr, c.granted) << c.items << " x " << c.size;
    // Writing the full extent lets a memory checker notice a block that is too short. The int
    // product is formed only for granted rows, where it fits.
    if (p != nullptr) std::memset(p, 0x5a, static_cast<size_t>(c.items * c.size));
    s.vqfree(s.opaque, p);  // null is accepted too
  }
  EXPECT_EQ(VQX_vqCompressEnd(&s), VQ_OK);
}

TEST(MemoryFunctions, NoAllocationAfterInitialisation) {
  const Bytes in = concat({mixed(100000), noRepeats(250000)});  // three blocks at level 1
  Bytes z;
  {
    CountingAlloc mem;
    vq_stream s{};
    mem.install(s);
    ASSERT_EQ(VQX_vqCompressInit(&s, 1, 0, 0), VQ_OK);
    EXPECT_EQ(mem.alloc_calls, 4);
    std::vector<char> buf(1000);
    s.next_in = const_cast<char *>(reinterpret_cast<const char *>(in.data()));
    s.avail_in = static_cast<unsigned>(in.size());
    int r;
    // Only the output side is renewed in each round. The library advances next_in and avail_in
    // itself, and a finish requires them to be left as it set them.
    do {
      s.next_out = buf.data();
      s.avail_out = static_cast<unsigned>(buf.size());
      r = VQX_vqCompress(&s, VQ_FINISH);
      z.insert(z.end(), buf.data(), s.next_out);
    } while (r == VQ_FINISH_OK);
    ASSERT_EQ(r, VQ_STREAM_END);
    EXPECT_GE(static_cast<EState *>(s.state)->blockNo, 3);
    EXPECT_EQ(mem.alloc_calls, 4) << "compression allocated after init";
    EXPECT_EQ(VQX_vqCompressEnd(&s), VQ_OK);
    EXPECT_EQ(mem.live(), 0u);
  }
  // decompression: the state at init, the transform vector at the header
  for (int small = 0; small <= 1; small++) {
    CountingAlloc mem;
    vq_stream s{};
    mem.install(s);
    ASSERT_EQ(VQX_vqDecompressInit(&s, 0, small), VQ_OK);
    // The size of the transform array depends on the level in the stream header, so it cannot be
    // allocated before the header is read.
    EXPECT_EQ(mem.alloc_calls, 1);
    std::vector<char> buf(4096);
    Bytes back;
    s.next_in = const_cast<char *>(reinterpret_cast<const char *>(z.data()));
    s.avail_in = static_cast<unsigned>(z.size());
    int r;
    // The loop also ends when a call yields no output, so a broken stream fails the check below
    // instead of hanging.
    do {
      s.next_out = buf.data();
      s.avail_out = static_cast<unsigned>(buf.size());
      r = VQX_vqDecompress(&s);
      back.insert(back.end(), buf.data(), s.next_out);
    } while (r == VQ_OK && s.next_out != buf.data());
    EXPECT_EQ(r, VQ_STREAM_END) << "small " << small;
    EXPECT_TRUE(back == in) << "small " << small;
    // The low-memory mode splits the transform into two arrays where the fast mode uses one,
    // giving 1 + 2 and 1 + 1 allocations.
    EXPECT_EQ(mem.alloc_calls, small ? 3 : 2) << "small " << small;
    EXPECT_EQ(VQX_vqDecompressEnd(&s), VQ_OK);
    EXPECT_EQ(mem.live(), 0u);
    EXPECT_EQ(mem.faults, 0);
  }
}

}  // namespace
