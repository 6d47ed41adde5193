// streamwriter.h -- builds compressed streams by hand, independently of the
// library's encoder, so decoder tests can state exactly which field of which
// block is wrong.
//
// Three layers:
//   BitWriter   MSB-first bit packing with a bit position counter.
//   BlockPlan   every field of one block, filled in from the block's bytes
//               by a deliberately naive reference transform (prefix-doubling
//               rotation sort, plain move-to-front, fixed-length codes).
//               Tests change single fields before writing.
//   writeBlock / streamBytes   serialise plans and remember where each part
//               of the block starts (BlockMarks), for bit flips and cuts.
//
// Everything is header-only and slow on purpose: clarity over speed.
#ifndef VQPAK_TESTS_STREAMWRITER_H
#define VQPAK_TESTS_STREAMWRITER_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "common/internal.h"

namespace vqtest {

class BitWriter {
 public:
  // Appends the low n bits of v (n 0..32), most significant first.
  void bits(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; i--) bit((v >> i) & 1u);
  }
  void bit(uint32_t b) {
    if (nbits_ % 8 == 0) bytes_.push_back(0);
    if (b & 1u) bytes_.back() = (char)(bytes_.back() | (0x80 >> (nbits_ % 8)));
    nbits_++;
  }
  void byte(uint8_t c) { bits(8, c); }
  void u32(uint32_t v) { bits(32, v); }
  size_t bitPos() const { return nbits_; }
  // The bytes so far; an unfinished last byte is padded with 0-bits.
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t nbits_ = 0;
};

inline uint32_t crcOf(const std::string& data) {
  UInt32 c;
  VQ_INITIALISE_CRC(c);
  for (unsigned char b : data) VQ_UPDATE_CRC(c, b);
  VQ_FINALISE_CRC(c);
  return c;
}

inline uint32_t combineCrc(uint32_t combined, uint32_t blockCrc) {
  return ((combined << 1) | (combined >> 31)) ^ blockCrc;
}

// The run-length front end: runs of 4..255 equal bytes become four copies
// and a count byte (n - 4); longer runs are cut into runs of at most 255.
inline std::string rleEncode(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    size_t n = 1;
    while (i + n < in.size() && in[i + n] == in[i] && n < 255) n++;
    if (n < 4) {
      out.append(n, in[i]);
    } else {
      out.append(4, in[i]);
      out.push_back((char)(n - 4));
    }
    i += n;
  }
  return out;
}

// What a reader makes of block bytes: after four equal bytes the next byte
// is a count of further copies.  A block ending right after four equal
// bytes is malformed; this returns the bytes up to there.
inline std::string rleDecode(const std::string& b) {
  std::string out;
  size_t i = 0;
  while (i < b.size()) {
    const char c = b[i];
    size_t n = 1;
    while (i + n < b.size() && b[i + n] == c && n < 4) n++;
    out.append(n, c);
    i += n;
    if (n == 4 && i < b.size()) out.append((unsigned char)b[i++], c);
  }
  return out;
}

// The mask a randomised block carries: bit i is 1 at the end of each
// stretch whose length the randomisation table gives.
inline std::vector<int> randMask(size_t n) {
  std::vector<int> m(n);
  int r = 0, p = 0;
  for (size_t i = 0; i < n; i++) {
    if (r == 0) {
      r = VQX_rNums[p];
      p = (p + 1) % 512;
    }
    r--;
    m[i] = (r == 1) ? 1 : 0;
  }
  return m;
}

// Sorted cyclic rotations by prefix doubling; returns the last column and
// the sorted index of the rotation starting at 0.
inline std::pair<std::string, uint32_t> rotationSort(const std::string& b) {
  const size_t n = b.size();
  std::vector<size_t> sa(n), rank(n), tmp(n);
  std::iota(sa.begin(), sa.end(), 0);
  for (size_t i = 0; i < n; i++) rank[i] = (unsigned char)b[i];
  for (size_t k = 1;; k *= 2) {
    auto key = [&](size_t i) { return std::make_pair(rank[i], rank[(i + k) % n]); };
    std::sort(sa.begin(), sa.end(), [&](size_t x, size_t y) { return key(x) < key(y); });
    tmp[sa[0]] = 0;
    for (size_t i = 1; i < n; i++) tmp[sa[i]] = tmp[sa[i - 1]] + (key(sa[i - 1]) < key(sa[i]) ? 1 : 0);
    rank = tmp;
    if (rank[sa[n - 1]] == n - 1 || k >= n) break;
  }
  std::string last(n, '\0');
  uint32_t origPtr = 0;
  for (size_t j = 0; j < n; j++) {
    last[j] = b[(sa[j] + n - 1) % n];
    if (sa[j] == 0) origPtr = (uint32_t)j;
  }
  return {last, origPtr};
}

constexpr int kBadCode = -1;  // a symbol slot written as 20 one-bits

struct BlockPlan {
  uint32_t crc = 0;
  bool randomised = false;
  uint32_t origPtr = 0;             // written as 24 bits
  std::array<bool, 256> inUse{};    // byte map
  int nGroups = 2;                  // written as 3 bits
  std::vector<int> selectorMtf;     // unary indices as written
  int nSelectorsField = -1;         // written count; -1 means selectorMtf.size()
  std::vector<std::vector<int>> lengths;  // [table][symbol], written delta-coded
  std::vector<int> symbols;         // including EOB; kBadCode for a bad code

  int nInUse() const { return (int)std::count(inUse.begin(), inUse.end(), true); }
  int alphaSize() const { return nInUse() + 2; }
  int eob() const { return nInUse() + 1; }
  // Number of symbols at or above `m` (move-to-front values taking list
  // positions 16 and beyond when m is 17).
  size_t countSymbolsAtLeast(int m) const {
    return (size_t)std::count_if(symbols.begin(), symbols.end(), [&](int v) { return v >= m && v != eob(); });
  }
  // Fixed-length codes for every table: enough bits for the alphabet.
  void useFixedLengths() {
    int len = 1;
    while ((1 << len) < alphaSize()) len++;
    lengths.assign(nGroups, std::vector<int>(alphaSize(), len));
  }
  // One table-0 selector per group of 50 symbols.
  void useMinimalSelectors() { selectorMtf.assign((symbols.size() + 49) / 50, 0); }
};

// Move-to-front and zero-run coding of the last column.
inline std::vector<int> mtfSymbols(const std::string& last, const std::array<bool, 256>& inUse) {
  std::array<int, 256> seqOf{};
  std::vector<int> list;
  for (int v = 0; v < 256; v++)
    if (inUse[v]) {
      seqOf[v] = (int)list.size();
      list.push_back((int)list.size());
    }
  std::vector<int> out;
  long zeros = 0;
  auto flushZeros = [&] {
    // bijective base 2, least significant digit first
    while (zeros > 0) {
      if (zeros & 1) {
        out.push_back(VQ_RUNA);
        zeros = (zeros - 1) / 2;
      } else {
        out.push_back(VQ_RUNB);
        zeros = (zeros - 2) / 2;
      }
    }
  };
  for (unsigned char c : last) {
    const int seq = seqOf[c];
    const size_t pos = (size_t)(std::find(list.begin(), list.end(), seq) - list.begin());
    if (pos == 0) {
      zeros++;
      continue;
    }
    flushZeros();
    out.push_back((int)pos + 1);
    list.erase(list.begin() + (long)pos);
    list.insert(list.begin(), seq);
  }
  flushZeros();
  out.push_back((int)std::count(inUse.begin(), inUse.end(), true) + 1);
  return out;
}

// A valid plan for block bytes `b` (already run-length coded), whose
// decoded output has CRC `crc`.
inline BlockPlan planFromBlockBytes(const std::string& b, uint32_t crc, bool randomised = false) {
  BlockPlan p;
  p.crc = crc;
  p.randomised = randomised;
  std::string stored = b;
  if (randomised) {
    const std::vector<int> mask = randMask(b.size());
    for (size_t i = 0; i < b.size(); i++) stored[i] = (char)(stored[i] ^ mask[i]);
  }
  for (unsigned char c : stored) p.inUse[c] = true;
  auto [last, origPtr] = rotationSort(stored);
  p.origPtr = origPtr;
  p.symbols = mtfSymbols(last, p.inUse);
  p.useFixedLengths();
  p.useMinimalSelectors();
  return p;
}

// A valid plan for the uncompressed bytes `input`.
inline BlockPlan planBlock(const std::string& input, bool randomised = false) {
  return planFromBlockBytes(rleEncode(input), crcOf(input), randomised);
}

// Bit positions (from the start of the stream) of the parts of a block.
struct BlockMarks {
  size_t start = 0, crc = 0, origPtr = 0, map = 0, nGroups = 0, selectors = 0, lengths = 0, symbols = 0,
         end = 0;
};

inline void writeBlock(BitWriter& w, const BlockPlan& p, BlockMarks* marks = nullptr) {
  BlockMarks m;
  m.start = w.bitPos();
  for (uint8_t c : {0x31, 0x41, 0x59, 0x26, 0x53, 0x59}) w.byte(c);
  m.crc = w.bitPos();
  w.u32(p.crc);
  w.bit(p.randomised ? 1 : 0);
  m.origPtr = w.bitPos();
  w.bits(24, p.origPtr);

  m.map = w.bitPos();
  for (int i = 0; i < 16; i++) {
    bool any = false;
    for (int j = 0; j < 16; j++) any = any || p.inUse[16 * i + j];
    w.bit(any ? 1 : 0);
  }
  for (int i = 0; i < 16; i++) {
    bool any = false;
    for (int j = 0; j < 16; j++) any = any || p.inUse[16 * i + j];
    if (any)
      for (int j = 0; j < 16; j++) w.bit(p.inUse[16 * i + j] ? 1 : 0);
  }

  m.nGroups = w.bitPos();
  w.bits(3, (uint32_t)p.nGroups);
  w.bits(15, (uint32_t)(p.nSelectorsField >= 0 ? p.nSelectorsField : (int)p.selectorMtf.size()));
  m.selectors = w.bitPos();
  for (int v : p.selectorMtf) {
    for (int k = 0; k < v; k++) w.bit(1);
    w.bit(0);
  }

  m.lengths = w.bitPos();
  bool lengthsValid = true;
  for (const std::vector<int>& table : p.lengths) {
    int curr = table.empty() ? 1 : table[0];
    w.bits(5, (uint32_t)curr);
    for (int len : table) {
      while (curr < len) { w.bits(2, 2); curr++; }  // "10": one longer
      while (curr > len) { w.bits(2, 3); curr--; }  // "11": one shorter
      w.bit(0);
      lengthsValid = lengthsValid && len >= 1 && len <= 20;
    }
  }

  m.symbols = w.bitPos();
  if (lengthsValid && !p.lengths.empty()) {
    // Canonical codes per table: by length, then by symbol number.
    std::vector<std::vector<uint32_t>> codes;
    for (const std::vector<int>& table : p.lengths) {
      std::vector<uint32_t> code(table.size());
      uint32_t next = 0;
      for (int len = 1; len <= 20; len++) {
        for (size_t s = 0; s < table.size(); s++)
          if (table[s] == len) code[s] = next++;
        next <<= 1;
      }
      codes.push_back(code);
    }
    // Selectors name tables through a move-to-front list of table numbers.
    std::vector<int> order(p.nGroups), tableOfGroup;
    std::iota(order.begin(), order.end(), 0);
    for (int v : p.selectorMtf) {
      if (v >= p.nGroups) break;
      const int t = order[v];
      order.erase(order.begin() + v);
      order.insert(order.begin(), t);
      tableOfGroup.push_back(t);
    }
    for (size_t i = 0; i < p.symbols.size(); i++) {
      const int sym = p.symbols[i];
      const size_t g = i / 50;
      const int t = g < tableOfGroup.size() ? tableOfGroup[g] : 0;
      if (sym == kBadCode || sym < 0 || (size_t)sym >= p.lengths[t].size())
        w.bits(20, 0xfffff);
      else
        w.bits(p.lengths[t][sym], codes[t][sym]);
    }
  }
  m.end = w.bitPos();
  if (marks) *marks = m;
}

inline void writeStreamHeader(BitWriter& w, int level) {
  w.byte('V');
  w.byte('Q');
  w.byte('h');
  w.byte((uint8_t)('0' + level));
}

inline void writeTrailer(BitWriter& w, uint32_t combinedCrc) {
  for (uint8_t c : {0x17, 0x72, 0x45, 0x38, 0x50, 0x90}) w.byte(c);
  w.u32(combinedCrc);
}

// A whole stream: header, the blocks, the trailer with the right combined
// CRC.  `marks`, when given, receives one entry per block and a last entry
// whose `start` is the bit position of the end-of-stream marker.
inline std::string streamBytes(int level, const std::vector<BlockPlan>& blocks,
                               std::vector<BlockMarks>* marks = nullptr) {
  BitWriter w;
  writeStreamHeader(w, level);
  uint32_t combined = 0;
  std::vector<BlockMarks> all;
  for (const BlockPlan& p : blocks) {
    BlockMarks m;
    writeBlock(w, p, &m);
    all.push_back(m);
    combined = combineCrc(combined, p.crc);
  }
  BlockMarks eos;
  eos.start = w.bitPos();
  writeTrailer(w, combined);
  eos.end = w.bitPos();
  all.push_back(eos);
  if (marks) *marks = all;
  return w.bytes();
}

// Adds table-0 selectors (one bit each, harmless extras) until the part of
// the block at `markOf(marks) + offset` starts on a byte boundary.  The
// stream header is 32 bits, so positions within a first block align alike.
template <class MarkOf>
inline void alignWithSelectors(BlockPlan& p, MarkOf markOf, size_t offset) {
  for (int tries = 0; tries < 8; tries++) {
    BitWriter w;
    writeStreamHeader(w, 1);
    BlockMarks m;
    writeBlock(w, p, &m);
    if ((markOf(m) + offset) % 8 == 0) return;
    p.selectorMtf.push_back(0);
  }
}

inline std::string flipBit(std::string s, size_t bitPos) {
  s[bitPos / 8] = (char)(s[bitPos / 8] ^ (0x80 >> (bitPos % 8)));
  return s;
}

}  // namespace vqtest

#endif  // VQPAK_TESTS_STREAMWRITER_H
