// The block encoder's coding stages: bit writer, block assembly,
// move-to-front/zero-run coding and Huffman table selection/transmission.
//
// Stages are driven one at a time on a hand-built compression state sized
// as for level 1, and what they write is taken apart again with an
// independent, deliberately naive reader (bit by bit, canonical codes
// rebuilt from the transmitted lengths), so a test checks the bits a
// decoder would see rather than the encoder's own tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bitreader.h"
#include "encoder_state.h"
#include "common/internal.h"

using vqtest::BitReader;
using Bytes = std::vector<uint8_t>;

namespace {

// ---- Fixture: a compression state with level-1 work arrays ----------------

class Encoder : public vqtest::EncoderState {
 public:

  // Lays out a block whose transform output is exactly `last`: rotation i
  // starts at i + 1, so the byte before it is last[i].  Enough for the
  // coding stages, which do not care whether ptr is really sorted.
  void setTransformOutput(const Bytes& last) {
    clearInUse();
    s()->nblock = static_cast<Int32>(last.size());
    for (size_t i = 0; i < last.size(); i++) {
      s()->block[i] = last[i];
      s()->inUse[last[i]] = True;
      s()->ptr[i] = static_cast<UInt32>((i + 1) % last.size());
    }
  }

  // Gathers a block as the compression stream would: bytes, in-use flags
  // and the running CRC of the block's input.
  // The output count is left as the previous block left it: block assembly must start
  // every later block's output afresh by itself.
  void gatherBlock(const Bytes& bytes, Int32 blockNo) {
    clearInUse();
    s()->blockNo = blockNo;
    if (blockNo == 1) s()->bw.n = 0;
    s()->nblock = static_cast<Int32>(bytes.size());
    VQ_INITIALISE_CRC(s()->blockCRC);
    for (size_t i = 0; i < bytes.size(); i++) {
      s()->block[i] = bytes[i];
      s()->inUse[bytes[i]] = True;
      VQ_UPDATE_CRC(s()->blockCRC, bytes[i]);
    }
  }

  // Starts a fresh bit stream into a scratch area behind the block.
  void startBits() {
    s()->bw.out = s()->ws.coded_output(s()->nblock);
    s()->bw.n = 0;
    VQX_bsInitWrite(s());
  }

  // The completed bytes written so far.
  Bytes written() const { return Bytes(s()->bw.out, s()->bw.out + s()->bw.n); }

  // Flushes the pending bits and returns everything written.
  Bytes finish() {
    vq_internal::bs_finish(s());
    return written();
  }

  std::vector<UInt16> symbols() const {
    return std::vector<UInt16>(s()->mtfv, s()->mtfv + s()->nMTF);
  }

 private:
  void clearInUse() {
    for (Bool& b : s()->inUse) b = False;
  }

};

// ---- Independent reader for what send_mtf_values writes ---------------------

struct Coding {
  std::array<bool, 256> inUse{};
  std::vector<uint8_t> seqToUnseq;
  int nGroups = 0;
  int nSelectors = 0;
  std::vector<int> selectorMtf;
  std::vector<int> selectors;
  std::vector<std::vector<int>> lens;
  std::vector<int> symbols;  // including the end-of-block symbol
};

[[noreturn]] void malformed(const std::string& what) { throw std::runtime_error(what); }

// Canonical code table rebuilt from lengths: (length, code) -> symbol.
std::map<std::pair<int, uint32_t>, int> canonicalTable(const std::vector<int>& lens) {
  std::vector<int> order(lens.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return lens[a] < lens[b]; });
  std::map<std::pair<int, uint32_t>, int> table;
  uint32_t code = 0;
  int prevLen = lens[order[0]];
  for (int sym : order) {
    code <<= (lens[sym] - prevLen);
    prevLen = lens[sym];
    table[{lens[sym], code}] = sym;
    code++;
  }
  return table;
}

Coding readCoding(BitReader& br) {
  Coding c;
  std::array<bool, 16> groups{};
  for (int i = 0; i < 16; i++) groups[i] = br.bit();
  for (int i = 0; i < 16; i++)
    if (groups[i])
      for (int j = 0; j < 16; j++) c.inUse[i * 16 + j] = br.bit();
  for (int v = 0; v < 256; v++)
    if (c.inUse[v]) c.seqToUnseq.push_back(static_cast<uint8_t>(v));
  if (c.seqToUnseq.empty()) malformed("no byte in use");
  const int alphaSize = static_cast<int>(c.seqToUnseq.size()) + 2;
  const int EOB = alphaSize - 1;

  c.nGroups = static_cast<int>(br.bits(3));
  c.nSelectors = static_cast<int>(br.bits(15));
  if (c.nGroups < 2 || c.nGroups > 6) malformed("nGroups");
  if (c.nSelectors == 0) malformed("nSelectors");
  std::vector<int> list(c.nGroups);
  for (int i = 0; i < c.nGroups; i++) list[i] = i;
  for (int i = 0; i < c.nSelectors; i++) {
    int v = 0;
    while (br.bit())
      if (++v >= c.nGroups) malformed("selector index");
    c.selectorMtf.push_back(v);
    const int t = list[v];
    list.erase(list.begin() + v);
    list.insert(list.begin(), t);
    c.selectors.push_back(t);
  }

  for (int t = 0; t < c.nGroups; t++) {
    std::vector<int> lens(alphaSize);
    int curr = static_cast<int>(br.bits(5));
    for (int v = 0; v < alphaSize; v++) {
      for (;;) {
        if (curr < 1 || curr > 20) malformed("code length out of range");
        if (!br.bit()) break;
        curr += br.bit() ? -1 : 1;
      }
      lens[v] = curr;
    }
    c.lens.push_back(lens);
  }

  std::vector<std::map<std::pair<int, uint32_t>, int>> tables;
  for (const auto& l : c.lens) tables.push_back(canonicalTable(l));
  for (;;) {
    const size_t group = c.symbols.size() / VQ_G_SIZE;
    if (group >= static_cast<size_t>(c.nSelectors)) malformed("more symbols than selectors allow");
    const auto& table = tables[c.selectors[group]];
    uint32_t code = 0;
    int sym = -1;
    for (int l = 1; l <= 20 && sym < 0; l++) {
      code = (code << 1) | br.bit();
      auto it = table.find({l, code});
      if (it != table.end()) sym = it->second;
    }
    if (sym < 0) malformed("no code matches");
    c.symbols.push_back(sym);
    if (sym == EOB) break;
  }
  return c;
}

// Undoes zero-run and move-to-front coding: symbols -> transform output.
Bytes undoMtf(const std::vector<int>& symbols, const std::vector<uint8_t>& seqToUnseq) {
  std::vector<uint8_t> list(seqToUnseq);
  const int EOB = static_cast<int>(seqToUnseq.size()) + 1;
  Bytes out;
  long run = 0, weight = 1;
  for (int sym : symbols) {
    if (sym == VQ_RUNA || sym == VQ_RUNB) {
      run += weight * (sym == VQ_RUNA ? 1 : 2);
      weight *= 2;
      continue;
    }
    out.insert(out.end(), run, list[0]);
    run = 0;
    weight = 1;
    if (sym == EOB) break;
    const uint8_t b = list[sym - 1];
    list.erase(list.begin() + (sym - 1));
    list.insert(list.begin(), b);
    out.push_back(b);
  }
  return out;
}

// Undoes the block sort: transform output and origPtr -> block bytes.
Bytes undoSort(const Bytes& last, int origPtr) {
  const size_t n = last.size();
  std::array<size_t, 257> start{};
  for (uint8_t b : last) start[b + 1]++;
  for (int i = 1; i < 257; i++) start[i] += start[i - 1];
  std::vector<size_t> lf(n);
  for (size_t i = 0; i < n; i++) lf[i] = start[last[i]]++;
  Bytes block(n);
  size_t row = static_cast<size_t>(origPtr);
  for (size_t k = 0; k < n; k++) {
    block[n - 1 - k] = last[row];
    row = lf[row];
  }
  return block;
}

UInt32 crcOf(const Bytes& bytes) {
  UInt32 c;
  VQ_INITIALISE_CRC(c);
  for (uint8_t b : bytes) VQ_UPDATE_CRC(c, b);
  VQ_FINALISE_CRC(c);
  return c;
}

Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }

Bytes randomBytes(size_t n, unsigned alphabet, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng() % alphabet);
  return out;
}

// Skewed, run-rich data resembling a real transform output.
Bytes skewedBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::geometric_distribution<int> pick(0.3), runLen(0.25);
  Bytes out;
  while (out.size() < n) {
    const uint8_t b = static_cast<uint8_t>('a' + std::min(pick(rng), 25));
    out.insert(out.end(), std::min<size_t>(1 + runLen(rng), n - out.size()), b);
  }
  return out;
}

std::string symbolString(const std::vector<UInt16>& syms) {
  std::string s;
  for (UInt16 v : syms) s += (v == VQ_RUNA ? "A" : v == VQ_RUNB ? "B" : "?");
  return s;
}

// =========================================================================
// Bit writer
// =========================================================================

TEST(BitWriter, FieldsPackMostSignificantBitFirst) {
  struct Field { Int32 n; UInt32 v; };
  struct Case {
    const char* what;
    std::vector<Field> fields;
    Bytes bytes;
  };
  const Case cases[] = {
      {"partial byte is padded with zeros", {{3, 0x5}}, {0xA0}},
      {"exact byte needs no padding", {{8, 0xC3}}, {0xC3}},
      {"single bits", {{1, 1}, {1, 0}, {1, 1}, {1, 1}, {1, 0}, {1, 0}, {1, 0}, {1, 1}, {1, 1}},
       {0xB1, 0x80}},
      {"24-bit field across bytes", {{1, 1}, {24, 0xABCDEF}}, {0xD5, 0xE6, 0xF7, 0x80}},
      {"7 pending bits then 24", {{7, 0x7F}, {24, 0x000001}}, {0xFE, 0x00, 0x00, 0x02}},
  };
  for (const Case& c : cases) {
    Encoder e;
    e.startBits();
    for (const Field& f : c.fields) vq_internal::bs_put_bits(e.s(), f.n, f.v);
    EXPECT_EQ(e.finish(), c.bytes) << c.what;
  }
}

TEST(BitWriter, TwentyFourBitsOnSevenPendingKeepsAllThirtyOne) {
  Encoder e;
  e.startBits();
  vq_internal::bs_put_bits(e.s(), 8, 0xAA);
  vq_internal::bs_put_bits(e.s(), 7, 0x55);  // drains the first byte, leaves 7 pending
  ASSERT_EQ(e.s()->bw.live, 7);
  ASSERT_EQ(e.s()->bw.n, 1);
  vq_internal::bs_put_bits(e.s(), 24, 0xF0F0F1);
  EXPECT_EQ(e.s()->bw.live, 31);
  EXPECT_EQ(e.s()->bw.n, 1);  // draining only happens before a field
  // 1010 1010 | 1010101 1111 0000 1111 0000 1111 0001 + one zero pad bit
  EXPECT_EQ(e.finish(), (Bytes{0xAA, 0xAB, 0xE1, 0xE1, 0xE2}));
}

TEST(BitWriter, PutUInt32AndUCharAreBigEndianFields) {
  Encoder e;
  e.startBits();
  vq_internal::bs_put_bits(e.s(), 4, 0xA);
  vq_internal::bs_put_u32(e.s(), 0x12345678);
  vq_internal::bs_put_u8(e.s(), 0x9C);
  EXPECT_EQ(e.finish(), (Bytes{0xA1, 0x23, 0x45, 0x67, 0x89, 0xC0}));
}

TEST(BitWriter, FinishWithNothingPendingWritesNothing) {
  Encoder e;
  e.startBits();
  EXPECT_TRUE(e.finish().empty());
  vq_internal::bs_put_u8(e.s(), 0x42);
  EXPECT_EQ(e.finish(), Bytes{0x42});
}

TEST(BitWriter, WideWriterHandsBackExactlyTheByteAtATimeState) {
  // The bulk writer must leave the same bytes, the same count of whole
  // bytes written and the same pending bits as the byte-at-a-time writer
  // given the same fields, from every starting bit offset (0..31 pending)
  // and whether its last 4-byte store lies behind or ahead of the point
  // where the byte-at-a-time writer stops.
  struct Widths {
    const char* what;
    Int32 lo, hi;  // field widths drawn from [lo, hi]
    int count;
  };
  const Widths cases[] = {
      {"one single bit", 1, 1, 1},   {"one 24-bit field", 24, 24, 1},
      {"two fields", 1, 24, 2},      {"single bits", 1, 1, 100},
      {"code lengths", 1, 17, 1000}, {"wide fields", 20, 24, 333},
  };
  std::mt19937 rng(11);
  for (const Widths& c : cases)
    for (int prefix = 0; prefix < 32 + 8; prefix++) {
      Bytes wide_out(8 * c.count + 64, 0), plain_out(8 * c.count + 64, 0);
      BitStreamWriter wide_bw, plain;
      wide_bw.start(wide_out.data());
      plain.start(plain_out.data());
      // A prefix of single bits leaves 0..7 bits pending and up to four
      // whole bytes undrained.
      for (int i = 0; i < prefix; i++) {
        const UInt32 bit = rng() & 1u;
        wide_bw.put(1, bit);
        plain.put(1, bit);
      }
      WideBitWriter wide(wide_bw);
      std::uniform_int_distribution<Int32> width(c.lo, c.hi);
      Int32 last = 0;
      for (int i = 0; i < c.count; i++) {
        last = width(rng);
        const UInt32 v = rng() & ((1u << last) - 1u);
        wide.put(last, v);
        plain.put(last, v);
      }
      wide.hand_back(wide_bw, last);
      const std::string what = std::string(c.what) + ", prefix " + std::to_string(prefix);
      ASSERT_EQ(wide_bw.n, plain.n) << what;
      ASSERT_EQ(wide_bw.live, plain.live) << what;
      ASSERT_EQ(wide_bw.buff, plain.buff) << what;
      ASSERT_TRUE(std::equal(plain_out.begin(), plain_out.begin() + plain.n, wide_out.begin())) << what;
      // And the writer carries on from the handed-back state.
      wide_bw.put(13, 0x1ABC);
      plain.put(13, 0x1ABC);
      wide_bw.finish();
      plain.finish();
      ASSERT_EQ(wide_bw.n, plain.n) << what;
      EXPECT_TRUE(std::equal(plain_out.begin(), plain_out.begin() + plain.n, wide_out.begin())) << what;
    }
}

TEST(BitWriter, BatchWriterHandsBackExactlyTheByteAtATimeState) {
  // The symbol writer stores whole 8-byte words past the bytes it has
  // finished, so beyond the same hand-back rules as the wide writer it must
  // never let such a store clobber a finished byte, whatever the flush
  // pattern (every field, or up to three fields between flushes).
  struct Widths {
    const char* what;
    Int32 lo, hi;  // field widths drawn from [lo, hi]
    int count;
    int most_between_flushes;
  };
  const Widths cases[] = {
      {"one single bit", 1, 1, 1, 1},          {"one 17-bit field", 17, 17, 1, 1},
      {"single bits", 1, 1, 100, 3},           {"code lengths, flush each", 1, 17, 1000, 1},
      {"code lengths, up to three", 1, 17, 1000, 3}, {"longest codes", 15, 17, 333, 3},
  };
  std::mt19937 rng(12);
  for (const Widths& c : cases)
    for (int prefix = 0; prefix < 32 + 8; prefix++) {
      Bytes batch_out(8 * c.count + 64, 0), plain_out(8 * c.count + 64, 0);
      BitStreamWriter batch_bw, plain;
      batch_bw.start(batch_out.data());
      plain.start(plain_out.data());
      for (int i = 0; i < prefix; i++) {
        const UInt32 bit = rng() & 1u;
        batch_bw.put(1, bit);
        plain.put(1, bit);
      }
      BatchBitWriter batch(batch_bw);
      std::uniform_int_distribution<Int32> width(c.lo, c.hi);
      std::uniform_int_distribution<int> between(1, c.most_between_flushes);
      Int32 last = 0;
      int until_flush = between(rng);
      for (int i = 0; i < c.count; i++) {
        last = width(rng);
        const UInt32 v = rng() & ((1u << last) - 1u);
        batch.put(BatchBitWriter::align(last, v), last);
        plain.put(last, v);
        if (--until_flush == 0 || i + 1 == c.count) {
          batch.flush();
          until_flush = between(rng);
        }
      }
      batch.hand_back(batch_bw, last);
      const std::string what = std::string(c.what) + ", prefix " + std::to_string(prefix);
      ASSERT_EQ(batch_bw.n, plain.n) << what;
      ASSERT_EQ(batch_bw.live, plain.live) << what;
      ASSERT_EQ(batch_bw.buff, plain.buff) << what;
      ASSERT_TRUE(std::equal(plain_out.begin(), plain_out.begin() + plain.n, batch_out.begin())) << what;
      batch_bw.put(13, 0x1ABC);
      plain.put(13, 0x1ABC);
      batch_bw.finish();
      plain.finish();
      ASSERT_EQ(batch_bw.n, plain.n) << what;
      EXPECT_TRUE(std::equal(plain_out.begin(), plain_out.begin() + plain.n, batch_out.begin())) << what;
    }
}

// =========================================================================
// Move-to-front and zero-run coding
// =========================================================================

TEST(MoveToFront, MapsRankInUseValues) {
  Encoder e;
  e.setTransformOutput({0x61, 0xFF, 0x41, 0x61});
  vq_internal::make_maps_e(e.s());
  EXPECT_EQ(e.s()->nInUse, 3);
  EXPECT_EQ(e.s()->unseqToSeq[0x41], 0);
  EXPECT_EQ(e.s()->unseqToSeq[0x61], 1);
  EXPECT_EQ(e.s()->unseqToSeq[0xFF], 2);
}

TEST(MoveToFront, SmallBlocksGiveExactSymbols) {
  struct Case {
    const char* what;
    std::string last;  // transform output
    std::vector<UInt16> symbols;
    std::vector<Int32> freq;
  };
  const Case cases[] = {
      {"three equal bytes", "aaa", {VQ_RUNA, VQ_RUNA, 2}, {2, 0, 1}},
      {"one byte", "x", {VQ_RUNA, 2}, {1, 0, 1}},
      // The list starts in rank order, so the smallest value is already at
      // the front: a run, not a move.
      {"smallest value first", "ab", {VQ_RUNA, 2, 3}, {1, 0, 1, 1}},
      // a=0 b=1 c=2: b@1 a@1 c@2 c@0 a@1 b@2; the list persists.
      {"moves and a run", "baccab", {2, 2, 3, VQ_RUNA, 2, 3, 4}, {1, 0, 3, 2, 1}},
      {"run at the end", "abbbb", {VQ_RUNA, 2, VQ_RUNA, VQ_RUNA, 3}, {3, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    Encoder e;
    // Twice on one state, as for consecutive blocks: no count may carry
    // over.  (The symbols overwrite ptr, so the block is laid out again.)
    for (int round = 0; round < 2; round++) {
      e.setTransformOutput(Bytes(c.last.begin(), c.last.end()));
      vq_internal::generate_mtf_values(e.s());
    }
    EXPECT_EQ(e.symbols(), c.symbols) << c.what;
    EXPECT_EQ(e.s()->nMTF, static_cast<Int32>(c.symbols.size())) << c.what;
    EXPECT_EQ(std::vector<Int32>(e.s()->mtfFreq, e.s()->mtfFreq + c.freq.size()), c.freq) << c.what;
  }
}

TEST(MoveToFront, RunLengthsAreBijectiveBaseTwo) {
  const char* table[] = {"A", "B", "AA", "BA", "AB", "BB", "AAA", "BAA"};
  for (int k = 1; k <= 8; k++) {
    Encoder e;
    e.setTransformOutput(repeat('z', k));
    vq_internal::generate_mtf_values(e.s());
    std::vector<UInt16> syms = e.symbols();
    ASSERT_EQ(syms.back(), 2);  // EOB of a one-value block
    syms.pop_back();
    EXPECT_EQ(symbolString(syms), table[k - 1]) << "run of " << k;
  }
  // Longer runs: the digits must add up, and there are as few as possible.
  for (int k : {9, 100, 1023, 1024, 65535, 99981}) {
    Encoder e;
    e.setTransformOutput(repeat('z', k));
    vq_internal::generate_mtf_values(e.s());
    long sum = 0, weight = 1;
    for (Int32 i = 0; i + 1 < e.s()->nMTF; i++) {
      sum += weight * (e.s()->mtfv[i] == VQ_RUNA ? 1 : 2);
      weight *= 2;
    }
    EXPECT_EQ(sum, k);
    int digits = 0;
    while ((2L << digits) - 1 <= k) digits++;  // floor(log2(k + 1))
    EXPECT_EQ(e.s()->nMTF, digits + 1) << "run of " << k;
  }
}

TEST(MoveToFront, SymbolStreamUndoesToTransformOutput) {
  struct Case {
    const char* what;
    Bytes last;
  };
  Bytes all256;
  for (int i = 0; i < 256; i++) all256.push_back(static_cast<uint8_t>(255 - i));
  const Case cases[] = {
      {"random over all 256 values", randomBytes(5000, 256, 1)},
      {"every value once, descending", all256},
      {"skewed with runs", skewedBytes(20000, 2)},
      {"two values", randomBytes(3000, 2, 3)},
  };
  for (const Case& c : cases) {
    Encoder e;
    e.setTransformOutput(c.last);
    vq_internal::generate_mtf_values(e.s());
    const EState& s = *e.s();
    const Int32 EOB = s.nInUse + 1;

    ASSERT_GE(s.nMTF, 2) << c.what;
    ASSERT_LE(s.nMTF, s.nblock + 1) << c.what;
    std::vector<int> syms(s.mtfv, s.mtfv + s.nMTF);
    EXPECT_EQ(syms.back(), EOB) << c.what;
    EXPECT_EQ(std::count(syms.begin(), syms.end(), EOB), 1) << c.what;

    std::vector<Int32> hist(EOB + 1, 0);
    for (int v : syms) hist[v]++;
    EXPECT_EQ(std::vector<Int32>(s.mtfFreq, s.mtfFreq + EOB + 1), hist) << c.what;

    std::vector<uint8_t> seqToUnseq;
    for (int v = 0; v < 256; v++)
      if (s.inUse[v]) seqToUnseq.push_back(static_cast<uint8_t>(v));
    EXPECT_EQ(undoMtf(syms, seqToUnseq), c.last) << c.what;
  }
}

TEST(MoveToFront, FullAlphabetUsesEob257) {
  Bytes all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<uint8_t>(i));
  Encoder e;
  e.setTransformOutput(all);
  vq_internal::generate_mtf_values(e.s());
  EXPECT_EQ(e.s()->nInUse, 256);
  EXPECT_EQ(e.s()->mtfv[e.s()->nMTF - 1], 257);
}

// =========================================================================
// Huffman table selection and transmission
// =========================================================================

// Codes one transform output with generate_mtf_values + send_mtf_values into a
// fresh bit stream and reads it back.
struct Sent {
  Coding coding;
  Bytes bits;
  std::vector<int> symbols;  // what the encoder meant to send
};

Sent sendBlock(Encoder& e, const Bytes& last) {
  e.setTransformOutput(last);
  vq_internal::generate_mtf_values(e.s());
  e.startBits();
  vq_internal::send_mtf_values(e.s());
  Sent r;
  r.bits = e.finish();
  r.symbols.assign(e.s()->mtfv, e.s()->mtfv + e.s()->nMTF);
  BitReader br(r.bits);
  r.coding = readCoding(br);
  EXPECT_LT(br.remaining(), 8u) << "trailing bytes after the coded block";
  return r;
}

// Feeds send_mtf_values a synthetic symbol stream of exactly nMTF symbols
// (EOB last) over an alphabet of 20 byte values.
Sent sendSymbols(Encoder& e, Int32 nMTF, unsigned seed) {
  EState* s = e.s();
  for (Bool& b : s->inUse) b = False;
  for (int v = 0; v < 20; v++) s->inUse[0x30 + v] = True;
  s->nInUse = 20;
  const int EOB = 21;
  std::mt19937 rng(seed);
  std::geometric_distribution<int> pick(0.35);
  for (int v = 0; v <= EOB; v++) s->mtfFreq[v] = 0;
  for (Int32 i = 0; i < nMTF; i++) {
    const int v = i + 1 == nMTF ? EOB : std::min(pick(rng), EOB - 1);
    s->mtfv[i] = static_cast<UInt16>(v);
    s->mtfFreq[v]++;
  }
  s->nMTF = nMTF;
  s->nblock = nMTF;
  e.startBits();
  vq_internal::send_mtf_values(s);
  Sent r;
  r.bits = e.finish();
  r.symbols.assign(s->mtfv, s->mtfv + nMTF);
  BitReader br(r.bits);
  r.coding = readCoding(br);
  return r;
}

TEST(TableSelection, NumberOfTablesFollowsSymbolCount) {
  struct Case { Int32 nMTF; int nGroups; };
  const Case cases[] = {{2, 2},    {199, 2},  {200, 3},  {599, 3},  {600, 4},
                        {1199, 4}, {1200, 5}, {2399, 5}, {2400, 6}, {9001, 6}};
  for (const Case& c : cases) {
    Encoder e;
    const Sent r = sendSymbols(e, c.nMTF, static_cast<unsigned>(c.nMTF));
    EXPECT_EQ(r.coding.nGroups, c.nGroups) << "nMTF " << c.nMTF;
    EXPECT_EQ(r.coding.nSelectors, (c.nMTF + 49) / 50) << "nMTF " << c.nMTF;
    // Every table size and a partial last group decode back exactly.
    EXPECT_EQ(r.coding.symbols, r.symbols) << "nMTF " << c.nMTF;
  }
}

TEST(TableSelection, GroupBoundariesAtFiftySymbols) {
  struct Case { Int32 nMTF; int nSelectors; };
  const Case cases[] = {{50, 1}, {51, 2}, {2450, 49}, {2451, 50}, {2499, 50}};
  for (const Case& c : cases) {
    Encoder e;
    const Sent r = sendSymbols(e, c.nMTF, 77);
    EXPECT_EQ(r.coding.nSelectors, c.nSelectors) << "nMTF " << c.nMTF;
    EXPECT_EQ(r.coding.symbols, r.symbols) << "nMTF " << c.nMTF;
  }
}

TEST(TableSelection, OneByteBlockExactBitsAndDiagnostics) {
  Encoder e;
  e.s()->verbosity = 3;
  testing::internal::CaptureStderr();
  const Sent r = sendBlock(e, {0x78});
  const std::string err = testing::internal::GetCapturedStderr();

  // Two tables seeded with [0..0] (table 1) and [1..2] (table 0); both cost
  // 15 for the only group, so the tie goes to table 0.  Both tables end up
  // with lengths 2,2,1 (all counts weigh as one); RUNA is "10", EOB "0".
  EXPECT_EQ(err,
            "      1 in block, 2 after MTF & 1-2 coding, 1+2 syms in use\n"
            "      initial group 2, [0 .. 0], has 1 syms (50.0%)\n"
            "      initial group 1, [1 .. 2], has 1 syms (50.0%)\n"
            "      pass 1: size is 1, grp uses are 1 0 \n"
            "      pass 2: size is 0, grp uses are 1 0 \n"
            "      pass 3: size is 0, grp uses are 1 0 \n"
            "      pass 4: size is 0, grp uses are 1 0 \n"
            "      bytes: mapping 3, selectors 3, code lengths 2, codes 1\n");

  EXPECT_EQ(e.s()->selector[0], 0);
  BitReader br(r.bits);
  EXPECT_EQ(br.bitString(16), "0000000100000000");  // group map: group 7
  EXPECT_EQ(br.bitString(16), "0000000010000000");  // byte 0x78
  EXPECT_EQ(br.bitString(3), "010");                // 2 tables
  EXPECT_EQ(br.bitString(15), "000000000000001");   // 1 selector
  EXPECT_EQ(br.bitString(1), "0");                  // table 0
  EXPECT_EQ(br.bitString(10), "0001000110");        // table 0: 2, 2, 1
  EXPECT_EQ(br.bitString(10), "0001000110");        // table 1: 2, 2, 1
  EXPECT_EQ(br.bitString(3), "100");                // RUNA, EOB
  EXPECT_LT(br.remaining(), 8u);
}

TEST(TableSelection, InUseMapForTwoGroups) {
  Encoder e;
  const Sent r = sendBlock(e, {0x41, 0x61, 0x61, 0x41, 0x41});
  BitReader br(r.bits);
  EXPECT_EQ(br.bitString(16), "0000101000000000");
  EXPECT_EQ(br.bitString(16), "0100000000000000");
  EXPECT_EQ(br.bitString(16), "0100000000000000");
  EXPECT_EQ(r.coding.symbols, r.symbols);
}

// Stream fragment for the selectors: move-to-front positions in unary.
std::string selectorBits(const Coding& c) {
  std::string s;
  for (int v : c.selectorMtf) s += std::string(v, '1') + "0";
  return s;
}

TEST(TableSelection, SelectorsAreSentAsMoveToFrontPositions) {
  // Symbols 0-2 ("low") fill 17 slots of every group; the other 33 slots
  // hold 6-8 ("high") in groups 1, 2 and 5 and 3-5 ("middle") in groups 3
  // and 4.  The seeded slices are [0..2] for table 2, [3..5] for table 1
  // and [6..9] for table 0, so the groups settle on tables 0, 0, 1, 1, 0,
  // sent as positions 0, 0, 1, 0, 1.
  Encoder e;
  EState* s = e.s();
  for (Bool& b : s->inUse) b = False;
  for (int v = 0; v < 8; v++) s->inUse[v] = True;
  s->nInUse = 8;
  const int EOB = 9;
  for (int v = 0; v <= EOB; v++) s->mtfFreq[v] = 0;
  const int baseOfGroup[5] = {6, 6, 3, 3, 6};
  Int32 n = 0;
  for (int g = 0; g < 5; g++) {
    for (int k = 0; k < 50; k++) {
      int v = (k < 17 ? 0 : baseOfGroup[g]) + k % 3;
      if (g == 4 && k == 49) v = EOB;
      s->mtfv[n++] = static_cast<UInt16>(v);
      s->mtfFreq[v]++;
    }
  }
  s->nMTF = n;
  s->nblock = n;
  s->verbosity = 3;
  e.startBits();
  testing::internal::CaptureStderr();
  vq_internal::send_mtf_values(s);
  const std::string err = testing::internal::GetCapturedStderr();
  BitReader br(e.finish());
  const Coding c = readCoding(br);

  // First pass: every group has its 17 low symbols outside the chosen
  // table's slice, 5 * 17 * 15 = 1275 bits in all.
  EXPECT_NE(err.find("      pass 1: size is 159, grp uses are 3 2 0 \n"), std::string::npos) << err;
  ASSERT_EQ(c.nGroups, 3);
  ASSERT_EQ(c.nSelectors, 5);
  EXPECT_EQ(c.selectors, (std::vector<int>{0, 0, 1, 1, 0}));
  EXPECT_EQ(c.selectorMtf, (std::vector<int>{0, 0, 1, 0, 1}));
  EXPECT_EQ(selectorBits(c), "0" "0" "10" "0" "10");
  for (int i = 0; i < 5; i++) EXPECT_EQ(s->selectorMtf[i], c.selectorMtf[i]);
}

// The plain table-selection loops: seed slices, then four passes of
// cheapest-table assignment and rebuilding.  The encoder's packed vector
// costs and unrolled loops must reach exactly the same tables.
struct Selection {
  std::vector<int> selectors;
  std::vector<std::vector<int>> lens;
};

Selection plainSelection(const std::vector<int>& mtfv, const std::vector<Int32>& freq,
                         int alphaSize) {
  const int nMTF = static_cast<int>(mtfv.size());
  const int nGroups = nMTF < 200 ? 2 : nMTF < 600 ? 3 : nMTF < 1200 ? 4 : nMTF < 2400 ? 5 : 6;
  std::vector<std::vector<UChar>> len(nGroups, std::vector<UChar>(alphaSize, 15));
  int remF = nMTF, gs = 0;
  for (int nPart = nGroups; nPart > 0; nPart--) {
    const int tFreq = remF / nPart;
    int ge = gs - 1, aFreq = 0;
    while (aFreq < tFreq && ge < alphaSize - 1) aFreq += freq[++ge];
    if (ge > gs && nPart != nGroups && nPart != 1 && (nGroups - nPart) % 2 == 1)
      aFreq -= freq[ge--];
    for (int v = gs; v <= ge; v++) len[nPart - 1][v] = 0;
    gs = ge + 1;
    remF -= aFreq;
  }
  Selection sel;
  for (int iter = 0; iter < VQ_N_ITERS; iter++) {
    std::vector<std::vector<Int32>> rfreq(nGroups, std::vector<Int32>(alphaSize, 0));
    sel.selectors.clear();
    for (int g = 0; g < nMTF; g += 50) {
      const int end = std::min(g + 50, nMTF);
      int bt = -1, bc = 999999999;
      for (int t = 0; t < nGroups; t++) {
        int cost = 0;
        for (int i = g; i < end; i++) cost += len[t][mtfv[i]];
        if (cost < bc) { bc = cost; bt = t; }
      }
      sel.selectors.push_back(bt);
      for (int i = g; i < end; i++) rfreq[bt][mtfv[i]]++;
    }
    for (int t = 0; t < nGroups; t++)
      VQX_hbMakeCodeLengths(len[t].data(), rfreq[t].data(), alphaSize, 17);
  }
  for (const auto& l : len) sel.lens.emplace_back(l.begin(), l.end());
  return sel;
}

TEST(TableSelection, FastPathsMatchPlainLoops) {
  struct Case {
    const char* what;
    Bytes last;
  };
  const Case cases[] = {
      {"skewed, six tables", skewedBytes(30000, 11)},
      {"random over 256 values, six tables", randomBytes(6000, 256, 12)},
      {"skewed, four tables", skewedBytes(1500, 13)},
  };
  for (const Case& c : cases) {
    Encoder e;
    const Sent r = sendBlock(e, c.last);
    const EState& s = *e.s();
    std::vector<Int32> freq(s.mtfFreq, s.mtfFreq + s.nInUse + 2);
    const Selection want = plainSelection(r.symbols, freq, s.nInUse + 2);
    EXPECT_EQ(r.coding.selectors, want.selectors) << c.what;
    EXPECT_EQ(r.coding.lens, want.lens) << c.what;
    EXPECT_EQ(r.coding.symbols, r.symbols) << c.what;
  }
}

TEST(TableSelection, CodeLengthsAreLimitedToSeventeen) {
  // 3000 groups of one fixed mix, so every group goes to the same table.
  // In 985 of them one slot carries a rare symbol instead: rare symbol i
  // appears in Fibonacci(i + 2) groups, the single EOB completing the
  // series.  That table's counts form a chain 20 bits deep unrestricted:
  // a limit of 20 or 23 would keep it, 17 must flatten it.
  Encoder e;
  EState* s = e.s();
  const int kRare = 8, kRareCount = 13, EOB = kRare + kRareCount;
  for (Bool& b : s->inUse) b = False;
  for (int v = 0; v < EOB - 1; v++) s->inUse[v] = True;
  s->nInUse = EOB - 1;
  const int mix[8][2] = {{0, 17}, {1, 13}, {2, 8}, {3, 5}, {4, 3}, {5, 2}, {6, 1}, {7, 1}};
  std::vector<int> rareGroups;
  for (int i = 0, a = 1, b = 2; i < kRareCount; i++, a = std::exchange(b, a + b))
    rareGroups.insert(rareGroups.end(), a, kRare + i);
  rareGroups.resize(3000, -1);
  std::shuffle(rareGroups.begin(), rareGroups.end(), std::mt19937(8));

  std::vector<UInt16> syms;
  for (int rare : rareGroups) {
    const size_t start = syms.size();
    for (const auto& m : mix) syms.insert(syms.end(), m[1], static_cast<UInt16>(m[0]));
    if (rare >= 0) syms[start] = static_cast<UInt16>(rare);
  }
  syms.back() = EOB;
  for (int v = 0; v <= EOB; v++) s->mtfFreq[v] = 0;
  for (size_t i = 0; i < syms.size(); i++) {
    s->mtfv[i] = syms[i];
    s->mtfFreq[syms[i]]++;
  }
  s->nMTF = static_cast<Int32>(syms.size());
  s->nblock = s->nMTF;
  e.startBits();
  vq_internal::send_mtf_values(s);
  BitReader br(e.finish());
  const Coding c = readCoding(br);

  int deepest = 0;
  for (int t = 0; t < c.nGroups; t++) {
    std::vector<UChar> unlimited(EOB + 1), limited(EOB + 1);
    VQX_hbMakeCodeLengths(unlimited.data(), s->rfreq[t], EOB + 1, 32);
    VQX_hbMakeCodeLengths(limited.data(), s->rfreq[t], EOB + 1, 17);
    deepest = std::max(deepest, static_cast<int>(*std::max_element(unlimited.begin(), unlimited.end())));
    EXPECT_EQ(c.lens[t], std::vector<int>(limited.begin(), limited.end())) << "table " << t;
  }
  EXPECT_GT(deepest, 17);  // the case really needs the limit
  EXPECT_EQ(c.symbols, std::vector<int>(syms.begin(), syms.end()));
}

// =========================================================================
// Block assembly
// =========================================================================

Bytes emptyStream(int level) {
  return {'V', 'Q', 'h', static_cast<uint8_t>('0' + level), 0x17, 0x72, 0x45, 0x38, 0x50, 0x90,
          0, 0, 0, 0};
}

TEST(BlockAssembly, EmptyStreamIsFourteenBytes) {
  for (int level : {1, 5, 9}) {
    Encoder e;
    e.s()->blockSize100k = level;
    e.gatherBlock({}, 1);
    VQX_compressBlock(e.s(), True);
    EXPECT_EQ(e.written(), emptyStream(level)) << "level " << level;
    EXPECT_EQ(e.s()->combinedCRC, 0u);
  }
}

TEST(BlockAssembly, EmptyStreamDiagnostics) {
  struct Case { Int32 verbosity; const char* text; };
  const Case cases[] = {{1, ""}, {2, "    final combined CRC = 0x00000000\n   "}};
  for (const Case& c : cases) {
    Encoder e;
    e.s()->verbosity = c.verbosity;
    e.gatherBlock({}, 1);
    testing::internal::CaptureStderr();
    VQX_compressBlock(e.s(), True);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text) << "verbosity " << c.verbosity;
  }
}

TEST(BlockAssembly, EmptyLaterBlockWritesNothingAndKeepsCrc) {
  Encoder e;
  e.gatherBlock({}, 1);
  VQX_compressBlock(e.s(), False);
  // Bytes are drained lazily: the level digit is still pending.
  ASSERT_EQ(e.written(), (Bytes{'V', 'Q', 'h'}));
  ASSERT_EQ(e.s()->bw.live, 8);
  e.s()->combinedCRC = 0x12345678;
  e.gatherBlock({}, 2);
  const Int32 numZBefore = e.s()->bw.n;
  VQX_compressBlock(e.s(), False);
  EXPECT_EQ(e.s()->bw.n, numZBefore);
  EXPECT_EQ(e.s()->bw.live, 8);
  EXPECT_EQ(e.s()->combinedCRC, 0x12345678u);
}

// One decoded block as read back from a stream.
struct ReadBlock {
  UInt32 crc;
  int origPtr;
  Bytes bytes;
};

// Reads a whole stream: header, blocks, trailer and padding.
struct ReadStream {
  int level = 0;
  std::vector<ReadBlock> blocks;
  std::vector<size_t> blockStartBits;
  UInt32 combinedCRC = 0;
};

ReadStream readStream(const Bytes& bytes) {
  BitReader br(bytes);
  ReadStream rs;
  if (br.bits(24) != 0x565168) malformed("magic");
  rs.level = static_cast<int>(br.bits(8)) - '0';
  for (;;) {
    const size_t at = br.position();
    const uint64_t marker = (uint64_t{br.bits(16)} << 32) | br.bits(32);
    if (marker == 0x177245385090ull) break;
    if (marker != 0x314159265359ull) malformed("block marker");
    rs.blockStartBits.push_back(at);
    ReadBlock b;
    b.crc = br.bits(32);
    if (br.bit() != 0) malformed("randomised bit");
    b.origPtr = static_cast<int>(br.bits(24));
    const Coding c = readCoding(br);
    b.bytes = undoSort(undoMtf(c.symbols, c.seqToUnseq), b.origPtr);
    rs.blocks.push_back(b);
  }
  rs.combinedCRC = br.bits(32);
  if (br.remaining() >= 8) malformed("bytes after the stream");
  while (br.remaining() > 0)
    if (br.bit()) malformed("non-zero padding");
  return rs;
}

TEST(BlockAssembly, OneByteStreamAtLevelNine) {
  Encoder e;
  e.s()->blockSize100k = 9;
  e.gatherBlock({'x'}, 1);
  VQX_compressBlock(e.s(), True);
  const Bytes out = e.written();

  // 32 header + 48 marker + 32 CRC + 1 + 24 origPtr + 74 coding
  // + 48 trailer marker + 32 combined CRC = 291 bits -> 37 bytes.
  ASSERT_EQ(out.size(), 37u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{'V', 'Q', 'h', '9'}));
  const ReadStream rs = readStream(out);
  ASSERT_EQ(rs.blocks.size(), 1u);
  EXPECT_EQ(rs.blockStartBits[0], 32u);
  EXPECT_EQ(rs.blocks[0].crc, crcOf({'x'}));
  EXPECT_EQ(rs.blocks[0].origPtr, 0);
  EXPECT_EQ(rs.blocks[0].bytes, Bytes{'x'});
  EXPECT_EQ(rs.combinedCRC, crcOf({'x'}));  // one block: rotate 0, then XOR
}

TEST(BlockAssembly, TwoBlocksShareBytesAcrossTheBoundary) {
  const Bytes abc = {'a', 'b', 'c'};
  Encoder e;
  e.s()->verbosity = 2;
  testing::internal::CaptureStderr();
  e.gatherBlock(abc, 1);
  VQX_compressBlock(e.s(), False);
  Bytes out = e.written();
  const size_t firstSize = out.size();
  const Int32 pendingAfterFirst = e.s()->bw.live;
  e.gatherBlock(abc, 2);
  VQX_compressBlock(e.s(), True);
  const Bytes second = e.written();
  out.insert(out.end(), second.begin(), second.end());
  const std::string err = testing::internal::GetCapturedStderr();

  // The first block ends inside a byte: that byte is not handed out with it.
  EXPECT_GT(pendingAfterFirst, 0);
  const ReadStream rs = readStream(out);
  ASSERT_EQ(rs.blocks.size(), 2u);
  EXPECT_NE(rs.blockStartBits[1] % 8, 0u);
  EXPECT_EQ(rs.blockStartBits[1] / 8, firstSize);
  for (const ReadBlock& b : rs.blocks) {
    EXPECT_EQ(b.crc, 0x648CBB73u);
    EXPECT_EQ(b.bytes, abc);
  }
  EXPECT_EQ(rs.combinedCRC, 0xAD95CD95u);
  EXPECT_EQ(err,
            "    block 1: crc = 0x648cbb73, combined CRC = 0x648cbb73, size = 3\n"
            "    block 2: crc = 0x648cbb73, combined CRC = 0xad95cd95, size = 3\n"
            "    final combined CRC = 0xad95cd95\n   ");
}

TEST(BlockAssembly, BlocksRoundTripThroughAnIndependentReader) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"text-like", skewedBytes(4000, 21)},
      {"random bytes", randomBytes(3000, 256, 22)},
      {"one value", repeat(0xFF, 700)},
  };
  Encoder e;
  Bytes out;
  UInt32 combined = 0;
  Int32 blockNo = 1;
  for (const Case& c : cases) {
    e.gatherBlock(c.bytes, blockNo);
    VQX_compressBlock(e.s(), blockNo == 3 ? True : False);
    const Bytes part = e.written();
    out.insert(out.end(), part.begin(), part.end());
    combined = ((combined << 1) | (combined >> 31)) ^ crcOf(c.bytes);
    blockNo++;
  }
  const ReadStream rs = readStream(out);
  ASSERT_EQ(rs.blocks.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(rs.blocks[i].bytes, cases[i].bytes) << cases[i].what;
    EXPECT_EQ(rs.blocks[i].crc, crcOf(cases[i].bytes)) << cases[i].what;
  }
  EXPECT_EQ(rs.combinedCRC, combined);
}

}  // namespace
