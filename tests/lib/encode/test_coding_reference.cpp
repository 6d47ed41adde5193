// Differential tests of the block encoder's coding stages against slow,
// step-by-step models of the same algorithms, written here in their plainest
// form:
//
//  * move-to-front with the plain list walk (a list of exactly nInUse
//    ranks, walked and shifted one entry at a time), against the encoder's
//    rank table updated 16 or 32 ranks at a time (both paths);
//  * Huffman code lengths (1-based heap, packed weight with depth, strict
//    sift comparisons, flattening), canonical codes and decode tables;
//  * the whole table selection and transmission (seed slices with the
//    give-back rule, four plain-loop passes, selector move-to-front, length
//    deltas, coded data), written to a bit vector.
//
// The models share no code with the library (none of them calls it), so
// every byte the encoder emits is checked against an independent
// derivation, including the packed vector cost path and the unrolled
// 50-symbol loops, for random, skewed and repetitive blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "encoder_state.h"
#include "common/internal.h"

using Bytes = std::vector<uint8_t>;

namespace {

// ---- Literal models --------------------------------------------------------

struct RefMtf {
  int nInUse = 0;
  std::vector<int> mtfv;  // including EOB
  std::vector<int> freq;  // alphaSize entries
};

// Move-to-front and zero-run coding with the plain list walk: only the
// nInUse ranks are in the list (vector::at traps any walk past them).
RefMtf refGenerateMtf(const Bytes& block, const std::vector<UInt32>& ptr,
                      const std::array<bool, 256>& inUse) {
  RefMtf r;
  std::array<int, 256> unseqToSeq{};
  for (int i = 0; i < 256; i++)
    if (inUse[i]) unseqToSeq[i] = r.nInUse++;
  const int EOB = r.nInUse + 1;
  r.freq.assign(EOB + 1, 0);
  std::vector<int> yy(r.nInUse);
  for (int i = 0; i < r.nInUse; i++) yy[i] = i;

  int zPend = 0;
  auto emit = [&](int sym) {
    r.mtfv.push_back(sym);
    r.freq.at(sym)++;
  };
  auto flush = [&] {
    if (zPend == 0) return;
    zPend--;
    for (;;) {
      emit(zPend % 2 == 1 ? VQ_RUNB : VQ_RUNA);
      if (zPend < 2) break;
      zPend = (zPend - 2) / 2;
    }
    zPend = 0;
  };

  const int nblock = static_cast<int>(block.size());
  for (int i = 0; i < nblock; i++) {
    int j = static_cast<int>(ptr[i]) - 1;
    if (j < 0) j += nblock;
    const int ll_i = unseqToSeq[block[j]];
    if (yy.at(0) == ll_i) {
      zPend++;
      continue;
    }
    flush();
    // Walk from position 1, shifting each entry one place toward the end,
    // until ll_i turns up; the former front ends at position 1.
    int carry = yy[0];
    int p = 0;
    for (;;) {
      p++;
      const int here = yy.at(p);
      yy[p] = carry;
      carry = here;
      if (here == ll_i) break;
    }
    yy[0] = ll_i;
    emit(p + 1);
  }
  flush();
  emit(EOB);
  return r;
}

// Code lengths: 1-based min-heap of node numbers over packed weights
// (weight << 8 | depth), compared as signed 32-bit values, strictly.
std::vector<int> refMakeCodeLengths(const std::vector<Int32>& freq, int maxLen) {
  const int alphaSize = static_cast<int>(freq.size());
  std::vector<Int32> heap(260), weight(516), parent(516);
  std::vector<int> len(alphaSize);
  for (int i = 0; i < alphaSize; i++) weight[i + 1] = (freq[i] == 0 ? 1 : freq[i]) * 256;

  int nHeap = 0;
  auto upHeap = [&](int z) {
    const Int32 t = heap[z];
    while (weight[t] < weight[heap[z / 2]]) {
      heap[z] = heap[z / 2];
      z = z / 2;
    }
    heap[z] = t;
  };
  auto downHeap = [&](int z) {
    const Int32 t = heap[z];
    for (;;) {
      int y = 2 * z;
      if (y > nHeap) break;
      if (y < nHeap && weight[heap[y + 1]] < weight[heap[y]]) y++;
      if (weight[t] < weight[heap[y]]) break;
      heap[z] = heap[y];
      z = y;
    }
    heap[z] = t;
  };
  auto weightPart = [](Int32 w) { return static_cast<Int32>(static_cast<UInt32>(w) & 0xffffff00u); };
  auto depthPart = [](Int32 w) { return w & 0xff; };

  for (;;) {
    int nNodes = alphaSize;
    nHeap = 0;
    heap[0] = 0;
    weight[0] = 0;
    parent[0] = -2;
    for (int i = 1; i <= alphaSize; i++) {
      parent[i] = -1;
      nHeap++;
      heap[nHeap] = i;
      upHeap(nHeap);
    }
    while (nHeap > 1) {
      const Int32 n1 = heap[1];
      heap[1] = heap[nHeap];
      nHeap--;
      downHeap(1);
      const Int32 n2 = heap[1];
      heap[1] = heap[nHeap];
      nHeap--;
      downHeap(1);
      nNodes++;
      parent[n1] = parent[n2] = nNodes;
      weight[nNodes] = (weightPart(weight[n1]) + weightPart(weight[n2])) |
                       (1 + std::max(depthPart(weight[n1]), depthPart(weight[n2])));
      parent[nNodes] = -1;
      nHeap++;
      heap[nHeap] = nNodes;
      upHeap(nHeap);
    }
    bool tooLong = false;
    for (int i = 1; i <= alphaSize; i++) {
      int j = 0;
      for (int k = i; parent[k] >= 0; k = parent[k]) j++;
      len[i - 1] = j;
      if (j > maxLen) tooLong = true;
    }
    if (!tooLong) return len;
    for (int i = 1; i <= alphaSize; i++) {
      const Int32 j = weight[i] >> 8;
      weight[i] = (1 + j / 2) * 256;
    }
  }
}

std::vector<Int32> refAssignCodes(const std::vector<int>& len, int minLen, int maxLen) {
  std::vector<Int32> code(len.size(), -1);
  Int32 vec = 0;
  for (int n = minLen; n <= maxLen; n++) {
    for (size_t i = 0; i < len.size(); i++)
      if (len[i] == n) code[i] = vec++;
    vec *= 2;
  }
  return code;
}

struct RefDecode {
  std::vector<Int32> limit, base, perm;
};

RefDecode refDecodeTables(const std::vector<int>& len, int minLen, int maxLen) {
  RefDecode d;
  d.limit.assign(VQ_MAX_CODE_LEN, 0);
  d.base.assign(VQ_MAX_CODE_LEN, 0);
  for (int i = minLen; i <= maxLen; i++)
    for (size_t j = 0; j < len.size(); j++)
      if (len[j] == i) d.perm.push_back(static_cast<Int32>(j));
  for (int l : len) d.base[l + 1]++;
  for (int i = 1; i < VQ_MAX_CODE_LEN; i++) d.base[i] += d.base[i - 1];
  Int32 vec = 0;
  for (int i = minLen; i <= maxLen; i++) {
    vec += d.base[i + 1] - d.base[i];
    d.limit[i] = vec - 1;
    vec *= 2;
  }
  for (int i = minLen + 1; i <= maxLen; i++) d.base[i] = ((d.limit[i - 1] + 1) * 2) - d.base[i];
  return d;
}

// MSB-first bit sink; bytes() pads the last byte with zero bits.
class BitSink {
 public:
  void put(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; i--) bits_.push_back((v >> i) & 1u);
  }
  Bytes bytes() const {
    Bytes out((bits_.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits_.size(); i++)
      if (bits_[i]) out[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    return out;
  }

 private:
  std::vector<bool> bits_;
};

struct RefSent {
  int nGroups = 0;
  std::vector<int> selectors;
  std::vector<std::vector<int>> len;
  Bytes bytes;
};

int refNGroups(int nMTF) {
  if (nMTF < 200) return 2;
  if (nMTF < 600) return 3;
  if (nMTF < 1200) return 4;
  if (nMTF < 2400) return 5;
  return 6;
}

// Table selection and everything transmitted after origPtr, with the
// plain loops only.
RefSent refSendMtfValues(const std::vector<int>& mtfv, const std::array<bool, 256>& inUse) {
  int nInUse = 0;
  for (bool b : inUse) nInUse += b;
  const int alphaSize = nInUse + 2;
  const int nMTF = static_cast<int>(mtfv.size());
  std::vector<Int32> mtfFreq(alphaSize, 0);
  for (int v : mtfv) mtfFreq.at(v)++;

  RefSent r;
  std::vector<std::vector<int>>& len = r.len;
  len.assign(6, std::vector<int>(alphaSize, 15));
  const int nGroups = r.nGroups = refNGroups(nMTF);

  // Seed slices: table nGroups-1 takes the lowest symbols.
  int nPart = nGroups, remF = nMTF, gs = 0;
  while (nPart > 0) {
    const int tFreq = remF / nPart;
    int ge = gs - 1, aFreq = 0;
    while (aFreq < tFreq && ge < alphaSize - 1) {
      ge++;
      aFreq += mtfFreq[ge];
    }
    if (ge > gs && nPart != nGroups && nPart != 1 && (nGroups - nPart) % 2 == 1) {
      aFreq -= mtfFreq[ge];
      ge--;
    }
    for (int v = 0; v < alphaSize; v++) len[nPart - 1][v] = (v >= gs && v <= ge) ? 0 : 15;
    nPart--;
    gs = ge + 1;
    remF -= aFreq;
  }

  for (int iter = 0; iter < 4; iter++) {
    std::vector<std::vector<Int32>> rfreq(nGroups, std::vector<Int32>(alphaSize, 0));
    r.selectors.clear();
    for (gs = 0; gs < nMTF;) {
      const int ge = std::min(gs + 49, nMTF - 1);
      std::vector<int> cost(nGroups, 0);
      for (int i = gs; i <= ge; i++)
        for (int t = 0; t < nGroups; t++) cost[t] += len[t][mtfv[i]];
      int bc = 999999999, bt = -1;
      for (int t = 0; t < nGroups; t++)
        if (cost[t] < bc) {
          bc = cost[t];
          bt = t;
        }
      r.selectors.push_back(bt);
      for (int i = gs; i <= ge; i++) rfreq[bt][mtfv[i]]++;
      gs = ge + 1;
    }
    for (int t = 0; t < nGroups; t++) len[t] = refMakeCodeLengths(rfreq[t], 17);
  }
  const int nSelectors = static_cast<int>(r.selectors.size());

  // Selector move-to-front positions.
  std::vector<int> selectorMtf;
  std::vector<int> pos(nGroups);
  std::iota(pos.begin(), pos.end(), 0);
  for (int sel : r.selectors) {
    int j = 0;
    int carry = pos[0];
    while (carry != sel) {
      j++;
      const int here = pos.at(j);
      pos[j] = carry;
      carry = here;
    }
    pos[0] = carry;
    selectorMtf.push_back(j);
  }

  std::vector<std::vector<Int32>> code(nGroups);
  for (int t = 0; t < nGroups; t++) {
    const auto [mn, mx] = std::minmax_element(len[t].begin(), len[t].end());
    code[t] = refAssignCodes(len[t], *mn, *mx);
  }

  BitSink out;
  std::array<bool, 16> inUse16{};
  for (int i = 0; i < 256; i++)
    if (inUse[i]) inUse16[i / 16] = true;
  for (int i = 0; i < 16; i++) out.put(1, inUse16[i]);
  for (int i = 0; i < 16; i++)
    if (inUse16[i])
      for (int j = 0; j < 16; j++) out.put(1, inUse[i * 16 + j]);

  out.put(3, static_cast<uint32_t>(nGroups));
  out.put(15, static_cast<uint32_t>(nSelectors));
  for (int m : selectorMtf) {
    for (int k = 0; k < m; k++) out.put(1, 1);
    out.put(1, 0);
  }

  for (int t = 0; t < nGroups; t++) {
    int curr = len[t][0];
    out.put(5, static_cast<uint32_t>(curr));
    for (int v = 0; v < alphaSize; v++) {
      while (curr < len[t][v]) {
        out.put(2, 2);
        curr++;
      }
      while (curr > len[t][v]) {
        out.put(2, 3);
        curr--;
      }
      out.put(1, 0);
    }
  }

  for (int i = 0; i < nMTF; i++) {
    const int t = r.selectors[i / 50];
    out.put(len[t][mtfv[i]], static_cast<uint32_t>(code[t][mtfv[i]]));
  }
  r.len.resize(nGroups);
  r.bytes = out.bytes();
  return r;
}

// ---- Fixture: a compression state with level-1 work arrays ---------------

class Encoder : public vqtest::EncoderState {
 public:

  // Loads a block, its in-use flags and an arbitrary rotation order (the
  // coding stages only follow ptr; they do not need it sorted).
  void load(const Bytes& block, const std::vector<UInt32>& ptr, const std::array<bool, 256>& inUse) {
    s()->nblock = static_cast<Int32>(block.size());
    std::copy(block.begin(), block.end(), s()->block);
    std::copy(ptr.begin(), ptr.end(), s()->ptr);
    for (int v = 0; v < 256; v++) s()->inUse[v] = inUse[v] ? True : False;
    s()->last_column_ready = false;
  }

  // As load, with the block's last column where the suffix sorter leaves
  // it, as the sorter would: the move-to-front stage then reads that
  // instead of the block through ptr (which it still overwrites).
  void loadWithColumn(const Bytes& block, const std::vector<UInt32>& ptr,
                      const std::array<bool, 256>& inUse) {
    load(block, ptr, inUse);
    const size_t n = block.size();
    UChar* column = s()->ws.last_column(s()->nblock);
    for (size_t i = 0; i < n; i++) column[i] = block[(ptr[i] + n - 1) % n];
    s()->last_column_ready = true;
  }

  // Runs send_mtf_values into a fresh bit stream behind the block and
  // returns every byte, the last one padded.
  Bytes send() {
    s()->bw.out = s()->ws.coded_output(s()->nblock);
    s()->bw.n = 0;
    VQX_bsInitWrite(s());
    vq_internal::send_mtf_values(s());
    vq_internal::bs_finish(s());
    return Bytes(s()->bw.out, s()->bw.out + s()->bw.n);
  }
};

// ---- Block generators -------------------------------------------------------

Bytes randomBytes(size_t n, unsigned alphabet, unsigned first, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(first + rng() % alphabet);
  return out;
}

// Geometric symbol choice with geometric run lengths: a transform-like mix
// of long runs and short moves.
Bytes skewedBytes(size_t n, double p, unsigned first, unsigned seed) {
  std::mt19937 rng(seed);
  std::geometric_distribution<int> pick(p), runLen(0.3);
  Bytes out;
  while (out.size() < n) {
    const uint8_t b = static_cast<uint8_t>(std::min(255u, first + static_cast<unsigned>(pick(rng))));
    out.insert(out.end(), std::min<size_t>(1 + runLen(rng), n - out.size()), b);
  }
  return out;
}

Bytes cycle(const Bytes& unit, size_t n) {
  Bytes out;
  while (out.size() < n) out.push_back(unit[out.size() % unit.size()]);
  return out;
}

// Every value once per round in an order that keeps walking to the far
// end of a full list.
Bytes farWalks(size_t n) {
  Bytes out;
  for (size_t i = 0; out.size() < n; i++) out.push_back(static_cast<uint8_t>(255 - (i % 256)));
  return out;
}

std::array<bool, 256> inUseOf(const Bytes& block) {
  std::array<bool, 256> u{};
  for (uint8_t b : block) u[b] = true;
  return u;
}

struct BlockCase {
  std::string what;
  Bytes block;
};

std::vector<BlockCase> blockCases() {
  Bytes text;
  const std::string words = "the quick brown fox jumps over the lazy dog; ";
  while (text.size() < 12000) text.insert(text.end(), words.begin(), words.end());
  std::vector<BlockCase> c = {
      {"one byte", {0x78}},
      {"two distinct", {0x00, 0xFF}},
      {"single run", Bytes(20000, 0x41)},
      {"run then one other", [] { Bytes b(777, 7); b.push_back(9); return b; }()},
      {"alternating pair", cycle({1, 2}, 5001)},
      {"cycle of three", cycle({'a', 'b', 'c'}, 3000)},
      {"text", text},
      {"far walks over 256 values", farWalks(9000)},
      {"all 256 values once", farWalks(256)},
  };
  const size_t sizes[] = {3, 49, 50, 51, 150, 700, 1500, 2600, 9000, 30000};
  unsigned seed = 1;
  for (size_t n : sizes) {
    c.push_back({"random/256 n=" + std::to_string(n), randomBytes(n, 256, 0, seed++)});
    c.push_back({"random/3 n=" + std::to_string(n), randomBytes(n, 3, 100, seed++)});
    c.push_back({"skewed n=" + std::to_string(n), skewedBytes(n, 0.3, 'a', seed++)});
  }
  // Few values in use, all high: the encoder's rank table has 256 lanes of
  // which only the first few are ranks in use.
  c.push_back({"high sparse values", randomBytes(8000, 5, 251, 90)});
  c.push_back({"very skewed over many values", skewedBytes(25000, 0.05, 0, 91)});
  c.push_back({"random/40 large", randomBytes(40000, 40, 30, 92)});
  // The encoder keeps its ranks 16, 32 or 64 to a vector, and in one, two
  // or four registers by the number of values in use: alphabets just below,
  // at and above those sizes leave the last vector padded, full, or
  // holding a single rank that must still be updated.
  for (unsigned alphabet : {15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 49u, 63u, 64u, 65u, 127u,
                            128u, 129u, 255u})
    c.push_back({"random/" + std::to_string(alphabet) + " vector boundary",
                 randomBytes(6000, alphabet, 256 - alphabet, 93 + alphabet)});
  return c;
}

std::vector<UInt32> shuffledPtr(size_t n, unsigned seed) {
  std::vector<UInt32> ptr(n);
  std::iota(ptr.begin(), ptr.end(), 0u);
  std::shuffle(ptr.begin(), ptr.end(), std::mt19937(seed));
  return ptr;
}

// =========================================================================
// Move-to-front
// =========================================================================

// The path this processor takes and every other path it can run.
const struct MtfPathCase {
  const char* path;
  bool (*run)(EState*);
} kMtfPaths[] = {
      {"chosen", [](EState* s) { vq_internal::generate_mtf_values(s); return true; }},
      {"portable", [](EState* s) { return vq_internal::generate_mtf_values_on(vq_internal::MtfPath::kPortable, s); }},
      {"wide", [](EState* s) { return vq_internal::generate_mtf_values_on(vq_internal::MtfPath::kWide, s); }},
      {"registers", [](EState* s) { return vq_internal::generate_mtf_values_on(vq_internal::MtfPath::kRegisters, s); }},
};

// Every path, with the column read through the order and with the column
// the suffix sorter leaves behind.
TEST(MoveToFrontReference, SymbolsAndCountsMatchTheListWalk) {
  for (const auto& path : kMtfPaths) {
    for (bool column : {false, true}) {
      unsigned seed = 500;
      const std::string how = std::string(path.path) + (column ? " from the column" : "");
      for (const BlockCase& c : blockCases()) {
        const auto inUse = inUseOf(c.block);
        const auto ptr = shuffledPtr(c.block.size(), seed++);
        Encoder e;
        if (column) {
          e.loadWithColumn(c.block, ptr, inUse);
        } else {
          e.load(c.block, ptr, inUse);
        }
        if (!path.run(e.s())) break;  // not on this processor
        const RefMtf want = refGenerateMtf(c.block, ptr, inUse);
        const EState& s = *e.s();
        ASSERT_EQ(s.nInUse, want.nInUse) << how << ": " << c.what;
        ASSERT_EQ(std::vector<int>(s.mtfv, s.mtfv + s.nMTF), want.mtfv) << how << ": " << c.what;
        EXPECT_EQ(std::vector<int>(s.mtfFreq, s.mtfFreq + s.nInUse + 2), want.freq)
            << how << ": " << c.what;
      }
    }
  }
}

TEST(MoveToFrontReference, ZeroRunsOfEveryLengthMatchTheListWalk) {
  // Runs of equal bytes, each ended by another value, read in block order
  // (ptr[i] = i + 1 puts block[i] at position i): every run length up to
  // eight digits (the encoder's short-run table), lengths around the
  // ninth digit (its digit loop), and a run that ends the block.
  Bytes block;
  std::vector<int> lengths(300);
  std::iota(lengths.begin(), lengths.end(), 1);
  for (int len : {509, 510, 511, 512, 1000, 1022, 1023}) lengths.push_back(len);
  for (int len : lengths) {
    block.insert(block.end(), len, static_cast<uint8_t>('a' + len % 3));
    block.push_back('x');
  }
  block.insert(block.end(), 300, 'x');
  const int n = static_cast<int>(block.size());
  std::vector<UInt32> ptr(n);
  for (int i = 0; i < n; i++) ptr[i] = static_cast<UInt32>((i + 1) % n);
  const auto inUse = inUseOf(block);
  const RefMtf want = refGenerateMtf(block, ptr, inUse);
  for (const auto& path : kMtfPaths) {
    Encoder e;
    e.load(block, ptr, inUse);
    if (!path.run(e.s())) continue;  // not on this processor
    const EState& s = *e.s();
    EXPECT_EQ(std::vector<int>(s.mtfv, s.mtfv + s.nMTF), want.mtfv) << path.path;
    EXPECT_EQ(std::vector<int>(s.mtfFreq, s.mtfFreq + s.nInUse + 2), want.freq) << path.path;
  }
}

TEST(MoveToFrontReference, InUseValuesThatNeverOccurStayInTheList) {
  // In-use ranks that the block never produces sit in the list and must be
  // walked past exactly as the walk over nInUse entries does; the rest of
  // the encoder's 256-entry list must never be reached.
  struct Case {
    const char* what;
    Bytes block;
    std::vector<int> extraInUse;
  };
  const Case cases[] = {
      {"gaps below and above", randomBytes(3000, 4, 120, 3), {0, 1, 119, 200, 255}},
      {"only the top rank occurs", Bytes(100, 255), {0, 17, 254}},
      {"all 256 flagged, few occur", cycle({0, 128, 255, 64}, 2000), [] {
         std::vector<int> all(256);
         std::iota(all.begin(), all.end(), 0);
         return all;
       }()},
  };
  for (const Case& c : cases) {
    auto inUse = inUseOf(c.block);
    for (int v : c.extraInUse) inUse[v] = true;
    const auto ptr = shuffledPtr(c.block.size(), 17);
    Encoder e;
    e.load(c.block, ptr, inUse);
    vq_internal::generate_mtf_values(e.s());
    const RefMtf want = refGenerateMtf(c.block, ptr, inUse);
    const EState& s = *e.s();
    EXPECT_EQ(std::vector<int>(s.mtfv, s.mtfv + s.nMTF), want.mtfv) << c.what;
    EXPECT_EQ(std::vector<int>(s.mtfFreq, s.mtfFreq + s.nInUse + 2), want.freq) << c.what;
    // And the whole block transmits identically.
    EXPECT_EQ(e.send(), refSendMtfValues(want.mtfv, inUse).bytes) << c.what;
  }
}

// =========================================================================
// Huffman code construction
// =========================================================================

std::vector<Int32> freqProfile(int kind, int alphaSize, std::mt19937& rng) {
  std::vector<Int32> f(alphaSize);
  switch (kind) {
    case 0:  // small uniform counts, many ties
      for (Int32& x : f) x = static_cast<Int32>(rng() % 4);
      break;
    case 1:  // geometric: a few heavy symbols and a long light tail
      for (int i = 0; i < alphaSize; i++) f[i] = static_cast<Int32>((1u << 20) >> std::min(i, 20)) + static_cast<Int32>(rng() % 3);
      break;
    case 2: {  // Fibonacci-like in shuffled order: deep trees, needs flattening
      // (capped so that the sum times 256 still fits in 31 bits)
      Int32 a = 1, b = 1;
      for (int i = 0; i < alphaSize; i++) {
        f[i] = a;
        const Int32 next = std::min<Int32>(a + b, 1 << 14);
        a = b;
        b = next;
      }
      std::shuffle(f.begin(), f.end(), rng);
      break;
    }
    case 3:  // all zero
      break;
    default:  // wide random range
      for (Int32& x : f) x = static_cast<Int32>(rng() % 30000);
      break;
  }
  return f;
}

TEST(HuffmanReference, LengthsCodesAndDecodeTablesMatchLiteralModel) {
  std::mt19937 rng(2024);
  const int sizes[] = {2, 3, 4, 7, 21, 50, 100, 257, 258};
  const int maxLens[] = {17, 20, 12, 9};
  int flattened = 0;
  for (int alphaSize : sizes)
    for (int kind = 0; kind < 5; kind++)
      for (int maxLen : maxLens) {
        if ((1 << maxLen) < alphaSize) continue;
        const std::vector<Int32> freq = freqProfile(kind, alphaSize, rng);
        const std::string what = "alphaSize " + std::to_string(alphaSize) + " kind " +
                                 std::to_string(kind) + " maxLen " + std::to_string(maxLen);
        const std::vector<int> want = refMakeCodeLengths(freq, maxLen);
        if (want != refMakeCodeLengths(freq, 300)) flattened++;

        std::vector<Int32> freqCopy(freq);
        std::vector<UChar> len(alphaSize, 0xEE);
        VQX_hbMakeCodeLengths(len.data(), freqCopy.data(), alphaSize, maxLen);
        const std::vector<int> got(len.begin(), len.end());
        ASSERT_EQ(got, want) << what;

        const int mn = *std::min_element(want.begin(), want.end());
        const int mx = *std::max_element(want.begin(), want.end());
        std::vector<Int32> code(alphaSize, -1);
        VQX_hbAssignCodes(code.data(), len.data(), mn, mx, alphaSize);
        EXPECT_EQ(code, refAssignCodes(want, mn, mx)) << what;

        std::vector<Int32> limit(VQ_MAX_CODE_LEN, -7), base(VQ_MAX_CODE_LEN, -7), perm(alphaSize, -7);
        VQX_hbCreateDecodeTables(limit.data(), base.data(), perm.data(), len.data(), mn, mx, alphaSize);
        const RefDecode d = refDecodeTables(want, mn, mx);
        EXPECT_EQ(limit, d.limit) << what;
        EXPECT_EQ(base, d.base) << what;
        EXPECT_EQ(perm, d.perm) << what;
      }
  EXPECT_GT(flattened, 10);  // the flattening path really ran
}

// =========================================================================
// Table selection and transmission
// =========================================================================

TEST(CodingReference, BlocksTransmitExactlyAsTheLiteralModel) {
  unsigned seed = 900;
  for (const BlockCase& c : blockCases()) {
    const auto inUse = inUseOf(c.block);
    const auto ptr = shuffledPtr(c.block.size(), seed++);
    Encoder e;
    e.load(c.block, ptr, inUse);
    vq_internal::generate_mtf_values(e.s());
    const RefMtf mtf = refGenerateMtf(c.block, ptr, inUse);
    const RefSent want = refSendMtfValues(mtf.mtfv, inUse);
    const Bytes got = e.send();
    ASSERT_EQ(got, want.bytes) << c.what << " (nMTF " << mtf.mtfv.size() << ", "
                               << want.nGroups << " tables)";
    const EState& s = *e.s();
    EXPECT_EQ(std::vector<int>(s.selector, s.selector + want.selectors.size()), want.selectors)
        << c.what;
  }
}

TEST(CodingReference, SymbolStreamsAroundTableAndGroupThresholds) {
  // Synthetic symbol streams of exact lengths: the table-count thresholds,
  // six tables with full, partial and single-symbol last groups (the packed
  // cost path and the unrolled loops run only on full groups), and
  // alphabets from the smallest to the largest.
  struct Case {
    int nMTF;
    int nInUse;
    double p;  // geometric parameter of the symbol choice
  };
  const Case cases[] = {
      {2, 1, 0.5},     {199, 3, 0.4},    {200, 3, 0.4},    {599, 20, 0.3},
      {600, 20, 0.3},  {1199, 60, 0.2},  {1200, 60, 0.2},  {2399, 100, 0.1},
      {2400, 100, 0.1}, {2401, 256, 0.05}, {2449, 256, 0.5}, {2450, 256, 0.02},
      {2451, 8, 0.6},  {5000, 256, 0.01}, {7777, 30, 0.25}, {12345, 256, 0.2},
      {4999, 40, 0.15}, {7749, 256, 0.03}, {2499, 12, 0.35},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Six tables with a 49-symbol last group, over small alphabets where
  // near-ties between tables are common: a cost or count that takes in
  // one symbol too many shows up as a different choice.
  for (int k = 0; k < 40; k++) all.push_back({2449 + 50 * (k % 3), 1 + k % 6, 0.3 + 0.01 * k});
  unsigned seed = 31;
  for (const Case& c : all) {
    std::mt19937 rng(seed++);
    std::array<bool, 256> inUse{};
    // Spread the in-use values over the byte range so several map groups
    // are sent.
    std::vector<int> values(256);
    std::iota(values.begin(), values.end(), 0);
    std::shuffle(values.begin(), values.end(), rng);
    for (int i = 0; i < c.nInUse; i++) inUse[values[i]] = true;
    const int EOB = c.nInUse + 1;
    std::geometric_distribution<int> pick(c.p);
    std::vector<int> mtfv(c.nMTF);
    for (int i = 0; i < c.nMTF; i++) mtfv[i] = i + 1 == c.nMTF ? EOB : std::min(pick(rng), EOB - 1);

    Encoder e;
    EState* s = e.s();
    for (int v = 0; v < 256; v++) s->inUse[v] = inUse[v] ? True : False;
    s->nInUse = c.nInUse;
    for (int v = 0; v <= EOB; v++) s->mtfFreq[v] = 0;
    for (int i = 0; i < c.nMTF; i++) {
      s->mtfv[i] = static_cast<UInt16>(mtfv[i]);
      s->mtfFreq[mtfv[i]]++;
    }
    // Junk behind the stream: a pass that reads past the last group's end
    // picks it up and changes a cost.
    std::uniform_int_distribution<int> junk(0, EOB);
    for (int i = c.nMTF; i < c.nMTF + 64; i++) s->mtfv[i] = static_cast<UInt16>(junk(rng));
    s->nMTF = c.nMTF;
    s->nblock = c.nMTF;
    const RefSent want = refSendMtfValues(mtfv, inUse);
    EXPECT_EQ(e.send(), want.bytes) << "nMTF " << c.nMTF << " nInUse " << c.nInUse;
  }
}

}  // namespace
