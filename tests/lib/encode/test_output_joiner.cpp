// Output joiner: bit strings of every length joined at every bit offset,
// with the output handed over in pieces of every size, give exactly the
// bits the bit writer would have put in a row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bit_writer.h"
#include "encode/output_joiner.h"

namespace {

struct BitString {
  std::vector<UChar> bytes;
  long long nbits;
};

// A bit string of nbits pseudo-random bits, padded with zero bits as the
// bit writer leaves it.
BitString random_bits(long long nbits, unsigned &x) {
  BitString b{std::vector<UChar>(static_cast<size_t>((nbits + 7) / 8) + 1, 0), nbits};
  BitStreamWriter w;
  w.start(b.bytes.data());
  for (long long i = 0; i < nbits; i++) {
    x = x * 1103515245u + 12345u;
    w.put(1, (x >> 16) & 1);
  }
  w.finish();
  return b;
}

std::vector<UChar> reference(const std::vector<BitString> &parts) {
  long long total = 0;
  for (const auto &p : parts) total += p.nbits;
  std::vector<UChar> out(static_cast<size_t>(total / 8) + 8, 0);
  BitStreamWriter w;
  w.start(out.data());
  for (const auto &p : parts) w.append(p.bytes.data(), p.nbits);
  w.finish();
  out.resize(static_cast<size_t>(w.n));
  return out;
}

std::vector<UChar> joined(const std::vector<BitString> &parts, UInt32 room) {
  OutputJoiner j;
  std::vector<UChar> out;
  std::vector<UChar> buf(room);
  auto take = [&](auto &&step) {
    for (;;) {
      UChar *o = buf.data();
      UInt32 avail = room;
      const bool done = step(o, avail);
      out.insert(out.end(), buf.data(), o);
      EXPECT_EQ(o - buf.data(), static_cast<long>(room - avail));
      if (done) return;
    }
  };
  for (const auto &p : parts)
    take([&](UChar *&o, UInt32 &a) { return j.join(p.bytes.data(), p.nbits, o, a); });
  take([&](UChar *&o, UInt32 &a) { return j.finish(o, a); });
  return out;
}

TEST(OutputJoiner, EveryLengthEveryOffsetEveryRoom) {
  unsigned x = 1;
  // Lengths around the byte and the eight-byte step, empty strings, and
  // long ones; each start offset arises from the lengths before it.
  const std::vector<long long> lengths = {0,  1,  7,  8,   9,   15,  17,  63,
                                          64, 65, 71, 127, 200, 999, 8193, 3};
  for (size_t lead = 0; lead < 8; lead++) {
    std::vector<BitString> parts;
    parts.push_back(random_bits(static_cast<long long>(lead), x));
    for (long long n : lengths) parts.push_back(random_bits(n, x));
    const auto ref = reference(parts);
    for (UInt32 room : {1u, 2u, 7u, 9u, 64u, 5000u})
      EXPECT_TRUE(joined(parts, room) == ref) << "lead " << lead << " room " << room;
  }
}

TEST(OutputJoiner, NothingJoinedWritesNothing) {
  std::vector<BitString> none;
  EXPECT_TRUE(joined(none, 4).empty());
}

} // namespace
