// compress.cpp -- the block encoder's coding stages: the MSB-first bit
// writer, block assembly, move-to-front/zero-run coding, and Huffman table
// selection and transmission.
//
// Design notes:
//  * The bit writer keeps pending bits left-aligned in a 32-bit word and
//    drains whole bytes *before* adding a field, never after.  At most 7
//    bits are pending on entry, so any field of up to 24 bits fits without
//    a second check; one short loop and one shift-or per symbol.
//  * Move-to-front on binary data walks far down the list; the walk is a
//    memchr plus a memmove (many bytes per step) instead of a byte loop.
//  * Nothing is allocated per block.  The symbol stream (16-bit) is written
//    over the sorted order (32-bit) it is computed from, and the output
//    bytes go straight into the work array behind the block's own bytes.
//  * Table selection is the hot part of this file: every pass costs every
//    group of 50 symbols against every table.  With six tables (the common
//    case for real data) the six 16-bit lengths of a symbol are packed into
//    three 32-bit words, so one group costs three adds per symbol instead
//    of six.  A group never costs more than 50 * 17 = 850, so the low half
//    of a packed sum never carries into the high half.
//  * Every step, tie-break and threshold here shapes the compressed bytes;
//    the fast paths are exact rewrites of the plain loops, not
//    approximations.

#include <cstring>

#include "vqlib_private.h"

namespace vq_internal {

// ---- Bit writer ------------------------------------------------------------

namespace {

// Hot: runs once per coded symbol.  Caller guarantees 1 <= n <= 24 and
// v < 2^n.
[[gnu::always_inline]] inline void putBits(EState *s, Int32 n, UInt32 v) {
  while (s->bsLive >= 8) {
    s->zbits[s->numZ] = static_cast<UChar>(s->bsBuff >> 24);
    s->numZ++;
    s->bsBuff <<= 8;
    s->bsLive -= 8;
  }
  s->bsBuff |= v << (32 - s->bsLive - n);
  s->bsLive += n;
}

} // namespace

void bsW(EState *s, Int32 n, UInt32 v) { putBits(s, n, v); }

void bsPutUInt32(EState *s, UInt32 u) {
  putBits(s, 8, (u >> 24) & 0xff);
  putBits(s, 8, (u >> 16) & 0xff);
  putBits(s, 8, (u >> 8) & 0xff);
  putBits(s, 8, u & 0xff);
}

void bsPutUChar(EState *s, UChar c) { putBits(s, 8, c); }

void bsFinishWrite(EState *s) {
  // Same drain as putBits but down to nothing; the last partial byte goes
  // out with its low bits zero (bsBuff is zero below the pending bits).
  while (s->bsLive > 0) {
    s->zbits[s->numZ] = static_cast<UChar>(s->bsBuff >> 24);
    s->numZ++;
    s->bsBuff <<= 8;
    s->bsLive -= 8;
  }
}

// ---- Move-to-front and zero-run coding -------------------------------------

void makeMaps_e(EState *s) {
  s->nInUse = 0;
  for (Int32 i = 0; i < 256; i++)
    if (s->inUse[i]) {
      s->unseqToSeq[i] = static_cast<UChar>(s->nInUse);
      s->nInUse++;
    }
}

namespace {

// Writes a run of zPend >= 1 front-of-list results as bijective base-2
// digits, least significant first: RUNA weighs 1 and RUNB 2 at each digit.
// Returns the new write index.
inline Int32 flushZeroRun(EState *s, UInt16 *mtfv, Int32 wr, Int32 zPend) {
  zPend--;
  for (;;) {
    const UInt16 sym = (zPend & 1) ? VQ_RUNB : VQ_RUNA;
    mtfv[wr++] = sym;
    s->mtfFreq[sym]++;
    if (zPend < 2) break;
    zPend = (zPend - 2) / 2;
  }
  return wr;
}

} // namespace

void generateMTFValues(EState *s) {
  makeMaps_e(s);
  const Int32 EOB = s->nInUse + 1;
  for (Int32 i = 0; i <= EOB; i++) s->mtfFreq[i] = 0;

  const UInt32 *ptr = s->ptr;
  const UChar *block = s->block;
  UInt16 *mtfv = s->mtfv;
  const Int32 nblock = s->nblock;

  // The whole list is kept as a permutation of 0..255: entries past nInUse
  // never move and never match, so memchr below needs no length bound and
  // never reads an unset byte.
  UChar yy[256];
  for (Int32 i = 0; i < 256; i++) yy[i] = static_cast<UChar>(i);

  // mtfv overlays ptr.  After reading ptr[0..i] at most i + 1 symbols have
  // been written (a run of k results takes at most k digits), so every
  // 16-bit store lands in bytes of ptr entries already consumed.
  Int32 wr = 0;
  Int32 zPend = 0;
  for (Int32 i = 0; i < nblock; i++) {
    // Hot: once per block byte.
    Int32 j = static_cast<Int32>(ptr[i]) - 1;
    if (j < 0) j += nblock;
    const UChar ll_i = s->unseqToSeq[block[j]];

    if (yy[0] == ll_i) {
      zPend++;
      continue;
    }
    if (zPend > 0) {
      wr = flushZeroRun(s, mtfv, wr, zPend);
      zPend = 0;
    }

    // Move ll_i to the front.  Position 1 is by far the commonest move, so
    // it is a swap; otherwise find the entry with memchr and shift the
    // prefix with memmove, both of which run many bytes per step on the
    // long walks that binary data produces.
    Int32 p;
    if (yy[1] == ll_i) {
      yy[1] = yy[0];
      p = 1;
    } else {
      p = static_cast<Int32>(
          static_cast<const UChar *>(std::memchr(yy + 2, ll_i, 254)) - yy);
      std::memmove(yy + 1, yy, static_cast<size_t>(p));
    }
    yy[0] = ll_i;

    mtfv[wr++] = static_cast<UInt16>(p + 1);
    s->mtfFreq[p + 1]++;
  }
  if (zPend > 0) wr = flushZeroRun(s, mtfv, wr, zPend);

  mtfv[wr++] = static_cast<UInt16>(EOB);
  s->mtfFreq[EOB]++;
  s->nMTF = wr;
}

// ---- Huffman table selection and transmission ------------------------------

namespace {

constexpr UChar kCostLess = 0;     // initial length inside a table's slice
constexpr UChar kCostGreater = 15; // ... and outside it
constexpr Int32 kMaxLen = 17;      // longest code the encoder makes

Int32 chooseNGroups(Int32 nMTF) {
  if (nMTF < 200) return 2;
  if (nMTF < 600) return 3;
  if (nMTF < 1200) return 4;
  if (nMTF < 2400) return 5;
  return 6;
}

// Seeds each table with a contiguous slice of the alphabet holding about an
// equal share of the symbols.  Table nGroups-1 takes the lowest symbols.
void seedTables(EState *s, Int32 nGroups, Int32 alphaSize) {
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
void groupCosts(const EState *s, Int32 nGroups, Int32 gs, Int32 ge,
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
void refinePass(EState *s, Int32 nGroups, Int32 alphaSize, Int32 iter,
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
    groupCosts(s, nGroups, gs, ge, cost);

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
void selectorsToMtf(EState *s, Int32 nGroups, Int32 nSelectors) {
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

void assignAllCodes(EState *s, Int32 nGroups, Int32 alphaSize) {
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

void sendMapping(EState *s) {
  Bool inUse16[16];
  for (Int32 i = 0; i < 16; i++) {
    inUse16[i] = False;
    for (Int32 j = 0; j < 16; j++)
      if (s->inUse[i * 16 + j]) inUse16[i] = True;
  }

  const Int32 nBytes = s->numZ;
  for (Int32 i = 0; i < 16; i++) putBits(s, 1, inUse16[i] ? 1 : 0);
  for (Int32 i = 0; i < 16; i++)
    if (inUse16[i])
      for (Int32 j = 0; j < 16; j++)
        putBits(s, 1, s->inUse[i * 16 + j] ? 1 : 0);

  if (s->verbosity >= 3) VPrintf("      bytes: mapping %d, ", s->numZ - nBytes);
}

void sendSelectors(EState *s, Int32 nGroups, Int32 nSelectors) {
  const Int32 nBytes = s->numZ;
  putBits(s, 3, static_cast<UInt32>(nGroups));
  putBits(s, 15, static_cast<UInt32>(nSelectors));
  for (Int32 i = 0; i < nSelectors; i++) {
    for (Int32 j = 0; j < s->selectorMtf[i]; j++) putBits(s, 1, 1);
    putBits(s, 1, 0);
  }
  if (s->verbosity >= 3) VPrintf("selectors %d, ", s->numZ - nBytes);
}

// Lengths go out as a 5-bit start and then, per symbol, a walk from the
// running length: "10" up, "11" down, "0" done.
void sendCodeLengths(EState *s, Int32 nGroups, Int32 alphaSize) {
  const Int32 nBytes = s->numZ;
  for (Int32 t = 0; t < nGroups; t++) {
    Int32 curr = s->len[t][0];
    putBits(s, 5, static_cast<UInt32>(curr));
    for (Int32 v = 0; v < alphaSize; v++) {
      while (curr < s->len[t][v]) {
        putBits(s, 2, 2);
        curr++;
      }
      while (curr > s->len[t][v]) {
        putBits(s, 2, 3);
        curr--;
      }
      putBits(s, 1, 0);
    }
  }
  if (s->verbosity >= 3) VPrintf("code lengths %d, ", s->numZ - nBytes);
}

void sendData(EState *s, Int32 nGroups, Int32 nSelectors) {
  const Int32 nBytes = s->numZ;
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
        putBits(s, len[v], static_cast<UInt32>(code[v]));
      }
    } else {
      for (Int32 i = gs; i <= ge; i++) {
        const UInt16 v = mtfv[i];
        putBits(s, len[v], static_cast<UInt32>(code[v]));
      }
    }
    gs = ge + 1;
    selCtr++;
  }
  VQ_ASSERT_H(selCtr == nSelectors, 3007);
  if (s->verbosity >= 3) VPrintf("codes %d\n", s->numZ - nBytes);
}

} // namespace

void sendMTFValues(EState *s) {
  if (s->verbosity >= 3)
    VPrintf("      %d in block, %d after MTF & 1-2 coding, "
            "%d+2 syms in use\n",
            s->nblock, s->nMTF, s->nInUse);

  const Int32 alphaSize = s->nInUse + 2;
  for (Int32 t = 0; t < VQ_N_GROUPS; t++)
    for (Int32 v = 0; v < alphaSize; v++) s->len[t][v] = kCostGreater;

  VQ_ASSERT_H(s->nMTF > 0, 3001);
  const Int32 nGroups = chooseNGroups(s->nMTF);

  seedTables(s, nGroups, alphaSize);

  Int32 nSelectors = 0;
  for (Int32 iter = 0; iter < VQ_N_ITERS; iter++)
    refinePass(s, nGroups, alphaSize, iter, &nSelectors);

  VQ_ASSERT_H(nGroups < 8, 3002);
  VQ_ASSERT_H(nSelectors < 32768 && nSelectors <= VQ_MAX_SELECTORS, 3003);

  selectorsToMtf(s, nGroups, nSelectors);
  assignAllCodes(s, nGroups, alphaSize);

  sendMapping(s);
  sendSelectors(s, nGroups, nSelectors);
  sendCodeLengths(s, nGroups, alphaSize);
  sendData(s, nGroups, nSelectors);
}

} // namespace vq_internal

// ---- Block assembly ----------------------------------------------------------

using namespace vq_internal;

void VQX_bsInitWrite(EState *s) {
  s->bsLive = 0;
  s->bsBuff = 0;
}

void VQX_compressBlock(EState *s, Bool is_last_block) {
  if (s->nblock > 0) {
    VQ_FINALISE_CRC(s->blockCRC);
    s->combinedCRC = (s->combinedCRC << 1) | (s->combinedCRC >> 31);
    s->combinedCRC ^= s->blockCRC;
    // The first block shares its output area with the stream header.
    if (s->blockNo > 1) s->numZ = 0;

    if (s->verbosity >= 2)
      VPrintf("    block %d: crc = 0x%08x, combined CRC = 0x%08x, "
              "size = %d\n",
              s->blockNo, s->blockCRC, s->combinedCRC, s->nblock);

    VQX_blockSort(s);
  }

  // Output goes behind the block's bytes; everything the sort kept there
  // is dead by now.
  s->zbits = reinterpret_cast<UChar *>(s->arr2) + s->nblock;

  if (s->blockNo == 1) {
    VQX_bsInitWrite(s);
    bsPutUChar(s, VQ_HDR_V);
    bsPutUChar(s, VQ_HDR_Q);
    bsPutUChar(s, VQ_HDR_h);
    bsPutUChar(s, static_cast<UChar>(VQ_HDR_0 + s->blockSize100k));
  }

  if (s->nblock > 0) {
    bsPutUChar(s, 0x31);
    bsPutUChar(s, 0x41);
    bsPutUChar(s, 0x59);
    bsPutUChar(s, 0x26);
    bsPutUChar(s, 0x53);
    bsPutUChar(s, 0x59);
    bsPutUInt32(s, s->blockCRC);
    // Randomised flag: this writer never randomises.
    bsW(s, 1, 0);
    bsW(s, 24, static_cast<UInt32>(s->origPtr));
    generateMTFValues(s);
    sendMTFValues(s);
  }

  if (is_last_block) {
    bsPutUChar(s, 0x17);
    bsPutUChar(s, 0x72);
    bsPutUChar(s, 0x45);
    bsPutUChar(s, 0x38);
    bsPutUChar(s, 0x50);
    bsPutUChar(s, 0x90);
    bsPutUInt32(s, s->combinedCRC);
    if (s->verbosity >= 2)
      VPrintf("    final combined CRC = 0x%08x\n   ", s->combinedCRC);
    bsFinishWrite(s);
  }
}
