// table_select.cpp -- the encoder's entropy stage: chooses the coding
// tables for a block's symbols, assigns each group of 50 symbols a table,
// and transmits the in-use map, the selectors, the code lengths and the
// coded symbols.
//
// Design notes:
//  * Table selection is the hot part: every pass costs every group of 50
//    symbols against every table.  The (up to six) code lengths of a symbol
//    are packed into the bytes of one 64-bit word, so one integer add per
//    symbol costs a group against all tables at once; sums of 15 lengths
//    stay within a byte (15 * 17 = 255) and are then widened to 16-bit
//    lanes, where a whole group (at most 50 * 17 = 850) fits.
//  * Counting the symbols per table is the other hot part.  Only the first
//    pass counts every group; later passes start from the previous pass's
//    counts and move just the groups whose table changed (or count afresh
//    when most did).  Both spread consecutive symbols over four sets of
//    counts, so runs of one symbol do not chain their increments.
//  * The coded symbols, the bulk of the output, go through the batch bit
//    writer (common/bit_writer.h): codes looked up already left-aligned,
//    and no branch in the loop.
//  * Every step, tie-break and threshold here shapes the compressed bytes;
//    the fast paths are exact rewrites of the plain loops, not
//    approximations.

#include <cstring>

#include "common/internal.h"

namespace vq_internal {

namespace {

constexpr UChar kCostLess = 0;     // initial length inside a table's slice
constexpr UChar kCostGreater = 15; // ... and outside it
constexpr Int32 kMaxLen = 17;      // longest code the encoder makes

Int32 choose_n_groups(Int32 nMTF) {
  if (nMTF < 200) return 2;
  if (nMTF < 600) return 3;
  if (nMTF < 1200) return 4;
  if (nMTF < 2400) return 5;
  return 6;
}

// Seeds each table with a contiguous slice of the alphabet holding about an
// equal share of the symbols.  Table nGroups-1 takes the lowest symbols.
void seed_tables(EState *s, Int32 nGroups, Int32 alphaSize) {
  Int32 nPart = nGroups;
  Int32 remF = s->nMTF;
  Int32 gs = 0;
  while (nPart > 0) {
    const Int32 tFreq = remF / nPart;
    Int32 ge = gs - 1;
    Int32 aFreq = 0;
    while (aFreq < tFreq && ge < alphaSize - 1) {
      ge++;
      aFreq += s->mtfFreq[ge];
    }
    // Alternate slices (the second and fourth from the bottom) hand back
    // the symbol that pushed them over their share.
    if (ge > gs && nPart != nGroups && nPart != 1 &&
        ((nGroups - nPart) % 2 == 1)) {
      aFreq -= s->mtfFreq[ge];
      ge--;
    }
    if (s->verbosity >= 3)
      VPrintf("      initial group %d, [%d .. %d], "
              "has %d syms (%4.1f%%)\n",
              nPart, gs, ge, aFreq,
              (100.0 * static_cast<float>(aFreq)) /
                  static_cast<float>(s->nMTF));

    for (Int32 v = 0; v < alphaSize; v++)
      s->len[nPart - 1][v] = (v >= gs && v <= ge) ? kCostLess : kCostGreater;

    nPart--;
    gs = ge + 1;
    remF -= aFreq;
  }
}

// A group's costs under every table, one per 16-bit lane (lanes past
// nGroups stay zero).  GCC and Clang vector types: one instruction per
// vector operation on every target with 16-byte vectors.
typedef UInt16 CostVec __attribute__((vector_size(16)));
static_assert(sizeof(CostVec) / sizeof(UInt16) >= VQ_N_GROUPS, "a lane per table");
static_assert(VQ_G_SIZE * kMaxLen < 65536, "a group's cost fits a lane");

// The code lengths of one symbol under every table, one byte each in table
// order (bytes past nGroups zero), loaded as one 64-bit word.  Adding such
// words adds every byte lane at once, as long as no lane passes 255: that
// holds for sums of up to kByteSumSymbols lengths.  The byte order in
// memory is the table order whatever the machine's endianness, since
// carry-free sums keep each byte in its place.
typedef UChar ByteLanes __attribute__((vector_size(8)));
constexpr Int32 kByteSumSymbols = 255 / kMaxLen;
static_assert(kByteSumSymbols >= 3 * 5, "a full group is four byte-lane sums");

void pack_lengths(const EState *s, Int32 nGroups, Int32 alphaSize, UInt64 *pack) {
  for (Int32 v = 0; v < alphaSize; v++) {
    UChar lanes[8] = {};
    for (Int32 t = 0; t < nGroups; t++) lanes[t] = s->len[t][v];
    std::memcpy(&pack[v], lanes, 8);
  }
}

// A sum of byte lanes, widened to 16-bit lanes.
inline CostVec widen(UInt64 sum) {
  ByteLanes b;
  std::memcpy(&b, &sum, 8);
  return __builtin_convertvector(b, CostVec);
}

// Cost of one group [gs..ge] under every table, lane t for table t.
CostVec group_costs(const UInt16 *mtfv, const UInt64 *pack, Int32 gs, Int32 ge) {
  if (ge - gs + 1 == VQ_G_SIZE) {
    // Hot: a full group, unrolled.  Each symbol costs one 64-bit add from
    // its packed lengths into a general register -- no vector load and
    // add, no index scaling the addressing cannot do -- in four running
    // sums (symbols 0-14, 15-29, 30-44, 45-49), each within a byte lane's
    // range and independent of the others, widened once at the end.
    UInt64 p0 = 0, p1 = 0, p2 = 0, p3 = 0;
#pragma GCC unroll 15
    for (Int32 k = 0; k < 15; k++) {
      p0 += pack[mtfv[gs + k]];
      p1 += pack[mtfv[gs + 15 + k]];
      p2 += pack[mtfv[gs + 30 + k]];
    }
#pragma GCC unroll 5
    for (Int32 k = 45; k < VQ_G_SIZE; k++) p3 += pack[mtfv[gs + k]];
    return (widen(p0) + widen(p1)) + (widen(p2) + widen(p3));
  }
  CostVec cost = {};
  for (Int32 i = gs; i <= ge;) {
    const Int32 stop = ge + 1 - i > kByteSumSymbols ? i + kByteSumSymbols : ge + 1;
    UInt64 p = 0;
    for (; i < stop; i++) p += pack[mtfv[i]];
    cost += widen(p);
  }
  return cost;
}

// The cheapest table for a group's costs, the lowest number on ties, as a
// minimum over one vector of keys: cost * 8 + table number, so that the
// smallest key is the smallest cost and, among equal costs, the lowest
// table.  Three shuffle-and-min steps replace a compare-and-select chain
// over the tables, and no branch depends on which table wins.
typedef Int16 KeyVec __attribute__((vector_size(16)));
static_assert(VQ_G_SIZE * kMaxLen * 8 + 7 < 0x7fff, "a key fits a signed lane below the pad");

// Each table's number in its lane, and past nGroups a pad key no real key
// reaches (their cost lanes are zero, and the pad's low bits are all set).
KeyVec table_lanes(Int32 nGroups) {
  KeyVec lanes;
  for (Int32 t = 0; t < 8; t++) lanes[t] = static_cast<Int16>(t < nGroups ? t : 0x7fff);
  return lanes;
}

// One signed 16-bit minimum instruction on every SIMD target.
inline KeyVec lane_min(KeyVec a, KeyVec b) { return a < b ? a : b; }

inline Int32 cheapest_table(const CostVec &cost, const KeyVec &lanes, Int32 *bestCost) {
  KeyVec key = reinterpret_cast<KeyVec>(static_cast<CostVec>(cost << 3)) | lanes;
  key = lane_min(key, __builtin_shufflevector(key, key, 4, 5, 6, 7, 0, 1, 2, 3));
  key = lane_min(key, __builtin_shufflevector(key, key, 2, 3, 0, 1, 6, 7, 4, 5));
  key = lane_min(key, __builtin_shufflevector(key, key, 1, 0, 3, 2, 5, 4, 7, 6));
  *bestCost = key[0] >> 3;
  return key[0] & 7;
}

// Counting writes one count in memory per symbol, and runs of one symbol
// are common (zero-run digits above all): an increment of a count waits for
// the previous increment of the same count to be stored and reloaded.  So
// symbol k of a full group goes to count set k % kCountSets (a constant once
// unrolled): s->rfreq or one of these spare sets, added in at the end.  Four
// such chains run side by side.
constexpr Int32 kCountSets = 4;

struct SpareCounts {
  Int32 c[kCountSets - 1][VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];

  SpareCounts(Int32 nGroups, Int32 alphaSize) {
    for (Int32 m = 0; m < kCountSets - 1; m++)
      for (Int32 t = 0; t < nGroups; t++)
        for (Int32 v = 0; v < alphaSize; v++) c[m][t][v] = 0;
  }

  // Table t's count sets: s->rfreq[t] first.
  void sets_of(EState *s, Int32 t, Int32 *(&sets)[kCountSets]) {
    sets[0] = s->rfreq[t];
    for (Int32 m = 1; m < kCountSets; m++) sets[m] = c[m - 1][t];
  }

  void add_into(EState *s, Int32 nGroups, Int32 alphaSize) const {
    for (Int32 t = 0; t < nGroups; t++)
      for (Int32 m = 0; m < kCountSets - 1; m++)
        for (Int32 v = 0; v < alphaSize; v++) s->rfreq[t][v] += c[m][t][v];
  }
};

// Sets s->rfreq[t] to the symbol counts of the groups s->selector assigns
// to table t, counting every symbol.
void count_all_groups(EState *s, Int32 nGroups, Int32 alphaSize) {
  SpareCounts spare(nGroups, alphaSize);
  for (Int32 t = 0; t < nGroups; t++)
    for (Int32 v = 0; v < alphaSize; v++) s->rfreq[t][v] = 0;
  const UInt16 *mtfv = s->mtfv;
  Int32 g = 0;
  for (Int32 gs = 0; gs < s->nMTF; gs += VQ_G_SIZE, g++) {
    const Int32 bt = s->selector[g];
    if (s->nMTF - gs >= VQ_G_SIZE) {
      // Hot: every symbol of the block, on the first pass.
      Int32 *sets[kCountSets];
      spare.sets_of(s, bt, sets);
#pragma GCC unroll 50
      for (Int32 k = 0; k < VQ_G_SIZE; k++) sets[k % kCountSets][mtfv[gs + k]]++;
    } else {
      for (Int32 i = gs; i < s->nMTF; i++) s->rfreq[bt][mtfv[i]]++;
    }
  }
  spare.add_into(s, nGroups, alphaSize);
}

// Moves the symbols of every group whose table changed from prev[g] to
// s->selector[g] off the old table's counts and onto the new one's.
void move_changed_groups(EState *s, const UChar *prev, Int32 nSelectors, Int32 nGroups,
                         Int32 alphaSize) {
  SpareCounts spare(nGroups, alphaSize);
  const UInt16 *mtfv = s->mtfv;
  for (Int32 g = 0; g < nSelectors; g++) {
    if (prev[g] == s->selector[g]) continue;
    const Int32 gs = g * VQ_G_SIZE;
    if (s->nMTF - gs >= VQ_G_SIZE) {
      // Hot: every symbol of a moved group, with the count sets of
      // count_all_groups on both sides.
      Int32 *from[kCountSets];
      Int32 *to[kCountSets];
      spare.sets_of(s, prev[g], from);
      spare.sets_of(s, s->selector[g], to);
#pragma GCC unroll 50
      for (Int32 k = 0; k < VQ_G_SIZE; k++) {
        from[k % kCountSets][mtfv[gs + k]]--;
        to[k % kCountSets][mtfv[gs + k]]++;
      }
    } else {
      for (Int32 i = gs; i < s->nMTF; i++) {
        s->rfreq[prev[g]][mtfv[i]]--;
        s->rfreq[s->selector[g]][mtfv[i]]++;
      }
    }
  }
  spare.add_into(s, nGroups, alphaSize);
}

// One refinement pass: assign every group to its cheapest table, count the
// symbols per table, rebuild the lengths.
//
// Counting is the costly half, and after the first pass most groups keep
// the table they had.  So the first pass counts every group, and later
// passes carry the previous pass's counts over and move only the groups
// whose table changed (their symbols counted off the old table and onto
// the new) -- unless more than half of them changed (common on the second
// pass over data with little structure), when counting every group afresh
// touches fewer counts than moving.  Counts are exact integers either way,
// so the lengths -- and the bytes -- are the same as from a full recount.
void refine_pass(EState *s, Int32 nGroups, Int32 alphaSize, Int32 iter,
                 Int32 *nSelectorsOut) {
  UInt64 pack[VQ_MAX_ALPHA_SIZE];
  pack_lengths(s, nGroups, alphaSize, pack);
  const KeyVec lanes = table_lanes(nGroups);

  const UInt16 *mtfv = s->mtfv;
  const bool carry_counts = iter > 0; // s->selector and s->rfreq are this block's
  // Tables whose counts change this pass.  A table no group moved into or
  // out of keeps its counts, and the code-length maker is a function of
  // the counts alone, so its lengths from the last pass stand.
  bool changed[VQ_N_GROUPS];
  for (Int32 t = 0; t < nGroups; t++) changed[t] = !carry_counts;
  UChar prev[VQ_MAX_SELECTORS]; // last pass's selectors, when carrying counts
  Int32 moved = 0;
  Int32 nSelectors = 0;
  Int32 totc = 0;
  for (Int32 gs = 0; gs < s->nMTF;) {
    Int32 ge = gs + VQ_G_SIZE - 1;
    if (ge >= s->nMTF) ge = s->nMTF - 1;

    Int32 bc;
    const Int32 bt = cheapest_table(group_costs(mtfv, pack, gs, ge), lanes, &bc);
    totc += bc;
    if (carry_counts) {
      const Int32 old = s->selector[nSelectors];
      prev[nSelectors] = static_cast<UChar>(old);
      if (old != bt) {
        changed[old] = changed[bt] = true;
        moved++;
      }
    }
    s->selector[nSelectors] = static_cast<UChar>(bt);
    nSelectors++;
    gs = ge + 1;
  }
  if (!carry_counts || 2 * moved > nSelectors)
    count_all_groups(s, nGroups, alphaSize);
  else if (moved > 0)
    move_changed_groups(s, prev, nSelectors, nGroups, alphaSize);

  if (s->verbosity >= 3) {
    // Uses per table, counted here rather than in the loop above, where an
    // increment of a count in memory per group showed in the profile.
    Int32 fave[VQ_N_GROUPS] = {};
    for (Int32 g = 0; g < nSelectors; g++) fave[s->selector[g]]++;
    VPrintf("      pass %d: size is %d, grp uses are ", iter + 1, totc / 8);
    for (Int32 t = 0; t < nGroups; t++) VPrintf("%d ", fave[t]);
    VPrintf("\n");
  }

  // The changed tables' lengths are built together, which overlaps their
  // builds (see code_lengths.cpp).
  UChar *lens[VQ_N_GROUPS];
  const Int32 *freqs[VQ_N_GROUPS];
  Int32 nChanged = 0;
  for (Int32 t = 0; t < nGroups; t++)
    if (changed[t]) {
      lens[nChanged] = s->len[t];
      freqs[nChanged] = s->rfreq[t];
      nChanged++;
    }
  make_code_lengths_together(lens, freqs, nChanged, alphaSize, kMaxLen);

  *nSelectorsOut = nSelectors;
}

// Selectors are sent as move-to-front positions: consecutive groups tend
// to reuse a table, which then costs a single 0 bit.
//
// The list of (at most 6, distinct) tables lives in the bytes of one word,
// byte k the table at position k and the unused bytes 0xff, so a step is a
// handful of word operations instead of a walk whose length -- the
// position, which is data -- the branch predictor has to guess.
void selectors_to_mtf(EState *s, Int32 nGroups, Int32 nSelectors) {
  constexpr UInt64 kOnes = 0x0101010101010101ULL;
  constexpr UInt64 kHighs = 0x8080808080808080ULL;
  static_assert(VQ_N_GROUPS < 8, "the list fits a word with a byte to spare");
  UInt64 list = ~UInt64{0};
  for (Int32 i = nGroups - 1; i >= 0; i--) list = (list << 8) | static_cast<UInt64>(i);
  for (Int32 i = 0; i < nSelectors; i++) {
    const UInt64 table = s->selector[i];
    // The selector's byte becomes zero; the lowest zero byte of x is
    // exactly the lowest byte with its high bit set in the classic test
    // (false hits lie only above a true one), and the tables are distinct.
    const UInt64 x = list ^ (table * kOnes);
    const UInt64 zero = (x - kOnes) & ~x & kHighs;
    const Int32 pos = __builtin_ctzll(zero) >> 3;
    // Bytes 0..pos-1 move up one place over the selector's byte, which
    // goes to the front.
    const UInt64 upto = (UInt64{1} << (8 * pos + 8)) - 1;
    list = (list & ~upto) | ((list << 8) & upto) | table;
    s->selectorMtf[i] = static_cast<UChar>(pos);
  }
}

void assign_all_codes(EState *s, Int32 nGroups, Int32 alphaSize) {
  for (Int32 t = 0; t < nGroups; t++) {
    Int32 minLen = 32;
    Int32 maxLen = 0;
    for (Int32 v = 0; v < alphaSize; v++) {
      if (s->len[t][v] > maxLen) maxLen = s->len[t][v];
      if (s->len[t][v] < minLen) minLen = s->len[t][v];
    }
    VQ_ASSERT_H(!(maxLen > kMaxLen), 3004);
    VQ_ASSERT_H(!(minLen < 1), 3005);
    assign_codes(s->code[t], s->len[t], alphaSize);
  }
}

void send_mapping(EState *s) {
  Bool inUse16[16];
  for (Int32 i = 0; i < 16; i++) {
    inUse16[i] = False;
    for (Int32 j = 0; j < 16; j++)
      if (s->inUse[i * 16 + j]) inUse16[i] = True;
  }

  const Int32 nBytes = s->bw.n;
  for (Int32 i = 0; i < 16; i++) s->bw.put(1, inUse16[i] ? 1 : 0);
  for (Int32 i = 0; i < 16; i++)
    if (inUse16[i])
      for (Int32 j = 0; j < 16; j++)
        s->bw.put(1, s->inUse[i * 16 + j] ? 1 : 0);

  if (s->verbosity >= 3) VPrintf("      bytes: mapping %d, ", s->bw.n - nBytes);
}

// Each position j goes out in unary, j ones and a zero: one field of j + 1
// bits through the batch writer.
void send_selectors(EState *s, Int32 nGroups, Int32 nSelectors) {
  const Int32 nBytes = s->bw.n;
  s->bw.put(3, static_cast<UInt32>(nGroups));
  s->bw.put(15, static_cast<UInt32>(nSelectors));
  BatchBitWriter bw(s->bw);
  Int32 last_len = 0;
  for (Int32 i = 0; i < nSelectors; i++) {
    const Int32 j = s->selectorMtf[i];
    last_len = j + 1;
    bw.put(BatchBitWriter::align(last_len, ((UInt32{1} << j) - 1) << 1), last_len);
    if (i % BatchBitWriter::kFieldsPerFlush == BatchBitWriter::kFieldsPerFlush - 1) bw.flush();
  }
  bw.flush();
  bw.hand_back(s->bw, last_len);
  if (s->verbosity >= 3) VPrintf("selectors %d, ", s->bw.n - nBytes);
}

// Lengths go out as a 5-bit start and then, per symbol, a walk from the
// running length: "10" up, "11" down, "0" done.
void send_code_lengths(EState *s, Int32 nGroups, Int32 alphaSize) {
  const Int32 nBytes = s->bw.n;
  for (Int32 t = 0; t < nGroups; t++) {
    Int32 curr = s->len[t][0];
    s->bw.put(5, static_cast<UInt32>(curr));
    for (Int32 v = 0; v < alphaSize; v++) {
      while (curr < s->len[t][v]) {
        s->bw.put(2, 2);
        curr++;
      }
      while (curr > s->len[t][v]) {
        s->bw.put(2, 3);
        curr--;
      }
      s->bw.put(1, 0);
    }
  }
  if (s->verbosity >= 3) VPrintf("code lengths %d, ", s->bw.n - nBytes);
}

// Every table's codes left-aligned for the symbol writer, and the lengths
// again as words (an add from memory, where a byte would need a separate
// widening load).
struct SymbolCodes {
  UInt64 aligned[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];
  Int32 len[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];

  SymbolCodes(const EState *s, Int32 nGroups, Int32 alphaSize) {
    static_assert(kMaxLen <= BatchBitWriter::kMaxField, "every code fits the symbol writer");
    for (Int32 t = 0; t < nGroups; t++)
      for (Int32 v = 0; v < alphaSize; v++) {
        len[t][v] = s->len[t][v];
        aligned[t][v] = BatchBitWriter::align(s->len[t][v], static_cast<UInt32>(s->code[t][v]));
      }
  }
};

void send_data(EState *s, Int32 nGroups, Int32 nSelectors) {
  const Int32 nBytes = s->bw.n;
  const UInt16 *mtfv = s->mtfv;
  const SymbolCodes codes(s, nGroups, s->nInUse + 2);

  BatchBitWriter bw(s->bw);
  Int32 last_len = 0; // width of the last field, for the hand-back
  Int32 selCtr = 0;
  for (Int32 gs = 0; gs < s->nMTF;) {
    Int32 ge = gs + VQ_G_SIZE - 1;
    if (ge >= s->nMTF) ge = s->nMTF - 1;
    VQ_ASSERT_H(s->selector[selCtr] < nGroups, 3006);

    const UInt64 *code = codes.aligned[s->selector[selCtr]];
    const Int32 *len = codes.len[s->selector[selCtr]];
    if (ge - gs + 1 == VQ_G_SIZE) {
      // Hot: the bulk of a large block's output.  Fully unrolled, so the
      // flush after every third field (and after the last) is placed at
      // compile time.
#pragma GCC unroll 50
      for (Int32 k = 0; k < VQ_G_SIZE; k++) {
        const UInt16 v = mtfv[gs + k];
        bw.put(code[v], len[v]);
        if (k % BatchBitWriter::kFieldsPerFlush == BatchBitWriter::kFieldsPerFlush - 1 ||
            k == VQ_G_SIZE - 1)
          bw.flush();
      }
    } else {
      for (Int32 i = gs; i <= ge; i++) {
        bw.put(code[mtfv[i]], len[mtfv[i]]);
        bw.flush();
      }
    }
    last_len = len[mtfv[ge]];
    gs = ge + 1;
    selCtr++;
  }
  bw.hand_back(s->bw, last_len);
  VQ_ASSERT_H(selCtr == nSelectors, 3007);
  if (s->verbosity >= 3) VPrintf("codes %d\n", s->bw.n - nBytes);
}

// ---- The thorough search (EState::extreme) -----------------------------------
//
// The heuristic above fixes the table count from the symbol count and runs
// four passes from one start.  The search below tries several table counts
// and starts, and keeps whichever tables and selectors cost the fewest bits
// in total: data, selectors and the code lengths themselves.  On a 1 kB
// input six tables cost more in lengths than they save in data, and on
// large blocks a second or third start finds a partition a few tenths of a
// per cent smaller.  Every candidate has lengths of 1..kMaxLen and 2..6
// tables, so any reader takes the result.

// Bits of the code-length section for tables [0, nGroups).
long long length_section_bits(const EState *s, Int32 nGroups, Int32 alphaSize) {
  long long bits = 0;
  for (Int32 t = 0; t < nGroups; t++) {
    Int32 curr = s->len[t][0];
    bits += 5;
    for (Int32 v = 0; v < alphaSize; v++) {
      const Int32 d = s->len[t][v] - curr;
      bits += 1 + 2 * (d < 0 ? -d : d);
      curr = s->len[t][v];
    }
  }
  return bits;
}

// Bits of the selector section: the two counts and the unary positions.
long long selector_section_bits(EState *s, Int32 nGroups, Int32 nSelectors) {
  selectors_to_mtf(s, nGroups, nSelectors);
  long long bits = 3 + 15;
  for (Int32 i = 0; i < nSelectors; i++) bits += s->selectorMtf[i] + 1;
  return bits;
}

// Data bits when every table's counts are those of its groups (s->rfreq,
// as a refinement pass leaves them).
long long data_bits_from_counts(const EState *s, Int32 nGroups, Int32 alphaSize) {
  long long bits = 0;
  for (Int32 t = 0; t < nGroups; t++)
    for (Int32 v = 0; v < alphaSize; v++)
      bits += static_cast<long long>(s->rfreq[t][v]) * s->len[t][v];
  return bits;
}

using TableChoice = TableSearchBest;

void keep_if_smaller(TableChoice &best, const EState *s, Int32 nGroups, Int32 alphaSize,
                     Int32 nSelectors, long long bits) {
  if (best.bits >= 0 && bits >= best.bits) return;
  best.bits = bits;
  best.nGroups = nGroups;
  for (Int32 t = 0; t < nGroups; t++) std::memcpy(best.len[t], s->len[t], alphaSize);
  std::memcpy(best.selector, s->selector, nSelectors);
}

// Reassigns every group to the table that costs it the fewest bits under
// the present lengths, the selector's own unary bits included (the move-
// to-front position of each table is followed as the groups go).  Lengths
// stay, so this can only lower the data and selector bits together.
// Returns the data bits.
long long assign_counting_selectors(EState *s, Int32 nGroups, Int32 alphaSize) {
  UInt64 pack[VQ_MAX_ALPHA_SIZE];
  pack_lengths(s, nGroups, alphaSize, pack);
  UChar list[VQ_N_GROUPS];
  for (Int32 t = 0; t < nGroups; t++) list[t] = static_cast<UChar>(t);
  long long data = 0;
  Int32 g = 0;
  for (Int32 gs = 0; gs < s->nMTF; gs += VQ_G_SIZE, g++) {
    const Int32 ge = gs + VQ_G_SIZE - 1 < s->nMTF ? gs + VQ_G_SIZE - 1 : s->nMTF - 1;
    const CostVec cost = group_costs(s->mtfv, pack, gs, ge);
    Int32 best_pos = 0;
    Int32 best_cost = cost[list[0]] + 1;
    for (Int32 j = 1; j < nGroups; j++) {
      const Int32 c = cost[list[j]] + j + 1;
      if (c < best_cost) {
        best_cost = c;
        best_pos = j;
      }
    }
    const UChar t = list[best_pos];
    data += cost[t];
    for (Int32 j = best_pos; j > 0; j--) list[j] = list[j - 1];
    list[0] = t;
    s->selector[g] = t;
  }
  return data;
}

// Refinement passes from the tables or selectors a start left, weighing
// each pass's result (and the same tables with selector-aware groups) in
// full.  `counted`: the start left selectors and their counts as well.
void refine_and_weigh(EState *s, TableChoice &best, Int32 nGroups, Int32 alphaSize,
                      Int32 passes, bool counted) {
  Int32 nSelectors = 0;
  for (Int32 iter = counted ? 1 : 0; iter < passes + (counted ? 1 : 0); iter++) {
    refine_pass(s, nGroups, alphaSize, iter, &nSelectors);
    const long long lens = length_section_bits(s, nGroups, alphaSize);
    const long long bits = lens + data_bits_from_counts(s, nGroups, alphaSize) +
                           selector_section_bits(s, nGroups, nSelectors);
    keep_if_smaller(best, s, nGroups, alphaSize, nSelectors, bits);
  }
  // The last tables with groups that also count their selector bits.
  const long long lens = length_section_bits(s, nGroups, alphaSize);
  const long long data = assign_counting_selectors(s, nGroups, alphaSize);
  keep_if_smaller(best, s, nGroups, alphaSize, nSelectors,
                  lens + data + selector_section_bits(s, nGroups, nSelectors));
}

// Rebuilds every table from the counts of the groups s->selector gives it.
void tables_from_selectors(EState *s, Int32 nGroups, Int32 alphaSize) {
  count_all_groups(s, nGroups, alphaSize);
  UChar *lens[VQ_N_GROUPS];
  const Int32 *freqs[VQ_N_GROUPS];
  for (Int32 t = 0; t < nGroups; t++) {
    lens[t] = s->len[t];
    freqs[t] = s->rfreq[t];
  }
  make_code_lengths_together(lens, freqs, nGroups, alphaSize, kMaxLen);
}

// Start two: runs of consecutive groups, one run per table, for data whose
// statistics drift along the block.
void seed_by_position(EState *s, Int32 nGroups, Int32 nSelectors) {
  for (Int32 g = 0; g < nSelectors; g++)
    s->selector[g] = static_cast<UChar>(static_cast<long long>(g) * nGroups / nSelectors);
}

// Start three: groups ranked by how large their symbols are (the sum of
// their bit widths), in equal shares per table, for data where cheap and
// costly stretches alternate.
void seed_by_spread(EState *s, Int32 nGroups, Int32 nSelectors) {
  // Half the width sum (at most 50 * 9 / 2 = 225) fits a byte, so the keys
  // borrow the selector positions, which are computed afresh later.
  constexpr Int32 kKeys = VQ_G_SIZE * 9 / 2 + 1;
  static_assert(VQ_MAX_ALPHA_SIZE <= 512 && kKeys <= 256, "a symbol is at most 9 bits wide");
  Int32 count[kKeys] = {};
  UChar *keys = s->selectorMtf;
  Int32 g = 0;
  for (Int32 gs = 0; gs < s->nMTF; gs += VQ_G_SIZE, g++) {
    const Int32 ge = gs + VQ_G_SIZE < s->nMTF ? gs + VQ_G_SIZE : s->nMTF;
    Int32 k = 0;
    for (Int32 i = gs; i < ge; i++) k += 32 - __builtin_clz(static_cast<UInt32>(s->mtfv[i]) + 1);
    keys[g] = static_cast<UChar>(k / 2);
    count[k / 2]++;
  }
  // Rank of each key's first group, then shares of nSelectors / nGroups.
  Int32 below = 0;
  for (Int32 k = 0; k < kKeys; k++) {
    const Int32 c = count[k];
    count[k] = below;
    below += c;
  }
  for (g = 0; g < nSelectors; g++) {
    const Int32 rank = count[keys[g]]++;
    s->selector[g] = static_cast<UChar>(static_cast<long long>(rank) * nGroups / nSelectors);
  }
}

// Table counts worth trying.  Below about 10000 symbols the lengths of a
// table are a visible share of the block, so every count is tried; above,
// six tables always paid on the corpus and fewer are not tried.
constexpr Int32 kSmallBlockSymbols = 10000;

void search_tables(EState *s, Int32 alphaSize, Int32 *nGroupsOut, Int32 *nSelectorsOut) {
  TableChoice &best = *s->search_best;
  best.bits = -1;
  const Int32 nSelectors = (s->nMTF + VQ_G_SIZE - 1) / VQ_G_SIZE;
  const Int32 lo = s->nMTF < kSmallBlockSymbols ? 2 : choose_n_groups(s->nMTF);
  const Int32 hi = s->nMTF < kSmallBlockSymbols ? VQ_N_GROUPS : choose_n_groups(s->nMTF);
  for (Int32 nGroups = lo; nGroups <= hi; nGroups++) {
    // The heuristic's own start first: its result is always a candidate,
    // so the search never does worse than the default tables.
    for (Int32 t = 0; t < VQ_N_GROUPS; t++)
      for (Int32 v = 0; v < alphaSize; v++) s->len[t][v] = kCostGreater;
    seed_tables(s, nGroups, alphaSize);
    refine_and_weigh(s, best, nGroups, alphaSize, VQ_N_ITERS, false);

    seed_by_position(s, nGroups, nSelectors);
    tables_from_selectors(s, nGroups, alphaSize);
    refine_and_weigh(s, best, nGroups, alphaSize, VQ_N_ITERS, true);

    seed_by_spread(s, nGroups, nSelectors);
    tables_from_selectors(s, nGroups, alphaSize);
    refine_and_weigh(s, best, nGroups, alphaSize, VQ_N_ITERS, true);
  }
  for (Int32 t = 0; t < best.nGroups; t++) std::memcpy(s->len[t], best.len[t], alphaSize);
  std::memcpy(s->selector, best.selector, nSelectors);
  *nGroupsOut = best.nGroups;
  *nSelectorsOut = nSelectors;
}

} // namespace

void send_mtf_values(EState *s) {
  if (s->verbosity >= 3)
    VPrintf("      %d in block, %d after MTF & 1-2 coding, "
            "%d+2 syms in use\n",
            s->nblock, s->nMTF, s->nInUse);

  const Int32 alphaSize = s->nInUse + 2;
  for (Int32 t = 0; t < VQ_N_GROUPS; t++)
    for (Int32 v = 0; v < alphaSize; v++) s->len[t][v] = kCostGreater;

  VQ_ASSERT_H(s->nMTF > 0, 3001);
  Int32 nGroups = 0;
  Int32 nSelectors = 0;
  if (s->extreme && s->search_best != nullptr) {
    search_tables(s, alphaSize, &nGroups, &nSelectors);
  } else {
    nGroups = choose_n_groups(s->nMTF);
    seed_tables(s, nGroups, alphaSize);
    for (Int32 iter = 0; iter < VQ_N_ITERS; iter++)
      refine_pass(s, nGroups, alphaSize, iter, &nSelectors);
  }

  VQ_ASSERT_H(nGroups < 8, 3002);
  VQ_ASSERT_H(nSelectors < 32768 && nSelectors <= VQ_MAX_SELECTORS, 3003);

  selectors_to_mtf(s, nGroups, nSelectors);
  assign_all_codes(s, nGroups, alphaSize);

  send_mapping(s);
  send_selectors(s, nGroups, nSelectors);
  send_code_lengths(s, nGroups, alphaSize);
  send_data(s, nGroups, nSelectors);
}

} // namespace vq_internal
