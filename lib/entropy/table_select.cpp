// table_select.cpp -- the encoder's entropy stage: chooses the coding
// tables for a block's symbols, assigns each group of 50 symbols a table,
// and transmits the in-use map, the selectors, the code lengths and the
// coded symbols.
//
// Design notes:
//  * Table selection is the hot part: every pass costs every group of 50
//    symbols against every table.  With six tables (the common case for real
//    data) the six 16-bit lengths of a symbol are packed into three 32-bit
//    words, so one group costs three adds per symbol instead of six.  A group
//    never costs more than 50 * 17 = 850, so the low half of a packed sum
//    never carries into the high half.
//  * Every step, tie-break and threshold here shapes the compressed bytes;
//    the fast paths are exact rewrites of the plain loops, not
//    approximations.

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

// Cost of one group [gs..ge] under every table.
void group_costs(const EState *s, Int32 nGroups, Int32 gs, Int32 ge,
                 UInt16 cost[VQ_N_GROUPS]) {
  const UInt16 *mtfv = s->mtfv;
  if (nGroups == 6 && ge - gs + 1 == VQ_G_SIZE) {
    // Hot: six tables, full group.  Three packed 16+16 bit sums.
    UInt32 cost01 = 0, cost23 = 0, cost45 = 0;
#pragma GCC unroll 50
    for (Int32 k = 0; k < VQ_G_SIZE; k++) {
      const UInt32 *lp = s->len_pack[mtfv[gs + k]];
      cost01 += lp[0];
      cost23 += lp[1];
      cost45 += lp[2];
    }
    cost[0] = static_cast<UInt16>(cost01 & 0xffff);
    cost[1] = static_cast<UInt16>(cost01 >> 16);
    cost[2] = static_cast<UInt16>(cost23 & 0xffff);
    cost[3] = static_cast<UInt16>(cost23 >> 16);
    cost[4] = static_cast<UInt16>(cost45 & 0xffff);
    cost[5] = static_cast<UInt16>(cost45 >> 16);
    return;
  }
  for (Int32 t = 0; t < nGroups; t++) cost[t] = 0;
  for (Int32 i = gs; i <= ge; i++) {
    const UInt16 v = mtfv[i];
    for (Int32 t = 0; t < nGroups; t++)
      cost[t] = static_cast<UInt16>(cost[t] + s->len[t][v]);
  }
}

// One refinement pass: assign every group to its cheapest table (lowest
// number on ties), count the symbols per table, rebuild the lengths.
void refine_pass(EState *s, Int32 nGroups, Int32 alphaSize, Int32 iter,
                 Int32 *nSelectorsOut) {
  Int32 fave[VQ_N_GROUPS];
  for (Int32 t = 0; t < nGroups; t++) {
    fave[t] = 0;
    for (Int32 v = 0; v < alphaSize; v++) s->rfreq[t][v] = 0;
  }

  if (nGroups == 6) {
    for (Int32 v = 0; v < alphaSize; v++) {
      s->len_pack[v][0] = (UInt32(s->len[1][v]) << 16) | s->len[0][v];
      s->len_pack[v][1] = (UInt32(s->len[3][v]) << 16) | s->len[2][v];
      s->len_pack[v][2] = (UInt32(s->len[5][v]) << 16) | s->len[4][v];
    }
  }

  const UInt16 *mtfv = s->mtfv;
  Int32 nSelectors = 0;
  Int32 totc = 0;
  for (Int32 gs = 0; gs < s->nMTF;) {
    Int32 ge = gs + VQ_G_SIZE - 1;
    if (ge >= s->nMTF) ge = s->nMTF - 1;

    UInt16 cost[VQ_N_GROUPS];
    group_costs(s, nGroups, gs, ge, cost);

    Int32 bc = 999999999;
    Int32 bt = -1;
    for (Int32 t = 0; t < nGroups; t++)
      if (cost[t] < bc) {
        bc = cost[t];
        bt = t;
      }
    totc += bc;
    fave[bt]++;
    s->selector[nSelectors] = static_cast<UChar>(bt);
    nSelectors++;

    Int32 *rf = s->rfreq[bt];
    if (ge - gs + 1 == VQ_G_SIZE) {
#pragma GCC unroll 50
      for (Int32 k = 0; k < VQ_G_SIZE; k++) rf[mtfv[gs + k]]++;
    } else {
      for (Int32 i = gs; i <= ge; i++) rf[mtfv[i]]++;
    }
    gs = ge + 1;
  }

  if (s->verbosity >= 3) {
    VPrintf("      pass %d: size is %d, grp uses are ", iter + 1, totc / 8);
    for (Int32 t = 0; t < nGroups; t++) VPrintf("%d ", fave[t]);
    VPrintf("\n");
  }

  for (Int32 t = 0; t < nGroups; t++)
    VQX_hbMakeCodeLengths(s->len[t], s->rfreq[t], alphaSize, kMaxLen);

  *nSelectorsOut = nSelectors;
}

// Selectors are sent as move-to-front positions: consecutive groups tend
// to reuse a table, which then costs a single 0 bit.
void selectors_to_mtf(EState *s, Int32 nGroups, Int32 nSelectors) {
  UChar pos[VQ_N_GROUPS];
  for (Int32 i = 0; i < nGroups; i++) pos[i] = static_cast<UChar>(i);
  for (Int32 i = 0; i < nSelectors; i++) {
    const UChar ll_i = s->selector[i];
    Int32 j = 0;
    UChar carry = pos[0];
    while (carry != ll_i) {
      j++;
      const UChar next = pos[j];
      pos[j] = carry;
      carry = next;
    }
    pos[0] = carry;
    s->selectorMtf[i] = static_cast<UChar>(j);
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
    VQX_hbAssignCodes(s->code[t], s->len[t], minLen, maxLen, alphaSize);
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

void send_selectors(EState *s, Int32 nGroups, Int32 nSelectors) {
  const Int32 nBytes = s->bw.n;
  s->bw.put(3, static_cast<UInt32>(nGroups));
  s->bw.put(15, static_cast<UInt32>(nSelectors));
  for (Int32 i = 0; i < nSelectors; i++) {
    for (Int32 j = 0; j < s->selectorMtf[i]; j++) s->bw.put(1, 1);
    s->bw.put(1, 0);
  }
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

void send_data(EState *s, Int32 nGroups, Int32 nSelectors) {
  const Int32 nBytes = s->bw.n;
  const UInt16 *mtfv = s->mtfv;
  Int32 selCtr = 0;
  for (Int32 gs = 0; gs < s->nMTF;) {
    Int32 ge = gs + VQ_G_SIZE - 1;
    if (ge >= s->nMTF) ge = s->nMTF - 1;
    VQ_ASSERT_H(s->selector[selCtr] < nGroups, 3006);

    const Int32 t = s->selector[selCtr];
    const UChar *len = s->len[t];
    const Int32 *code = s->code[t];
    if (nGroups == 6 && ge - gs + 1 == VQ_G_SIZE) {
      // Hot: the bulk of a large block's output.
#pragma GCC unroll 50
      for (Int32 k = 0; k < VQ_G_SIZE; k++) {
        const UInt16 v = mtfv[gs + k];
        s->bw.put(len[v], static_cast<UInt32>(code[v]));
      }
    } else {
      for (Int32 i = gs; i <= ge; i++) {
        const UInt16 v = mtfv[i];
        s->bw.put(len[v], static_cast<UInt32>(code[v]));
      }
    }
    gs = ge + 1;
    selCtr++;
  }
  VQ_ASSERT_H(selCtr == nSelectors, 3007);
  if (s->verbosity >= 3) VPrintf("codes %d\n", s->bw.n - nBytes);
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
  const Int32 nGroups = choose_n_groups(s->nMTF);

  seed_tables(s, nGroups, alphaSize);

  Int32 nSelectors = 0;
  for (Int32 iter = 0; iter < VQ_N_ITERS; iter++)
    refine_pass(s, nGroups, alphaSize, iter, &nSelectors);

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
