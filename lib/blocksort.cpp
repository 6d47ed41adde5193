/*
 * blocksort.cpp -- the Burrows-Wheeler order of one block: ptr[i] is the
 * start of the i-th smallest cyclic rotation of the block's bytes (compared
 * as unsigned bytes), and origPtr is the index at which ptr[i] == 0.
 *
 * Two sorts live here, because no single one is good on every input:
 *
 *  - The main sort radix-sorts all rotations by their first two bytes into
 *    65536 small buckets, then finishes the buckets with a three-way radix
 *    quicksort and a Shell sort.  It exploits that once every rotation
 *    starting with byte `ss` is sorted, the order of all rotations whose
 *    *second* byte is `ss` follows by a linear scan (the copy step), and that
 *    ranks inside sorted buckets (`quadrant`) settle later comparisons
 *    early.  It is very fast on ordinary data but degrades on long repeats,
 *    so every comparison beyond the first 12 bytes draws on a work budget.
 *
 *  - The fallback sort is prefix doubling (sort by 1, 2, 4, ... bytes using
 *    the classes of the previous round as keys).  Its cost depends on the
 *    block length only, so it takes over for small blocks and whenever the
 *    main sort runs out of budget.
 *
 * The compressed bytes depend on the exact order produced for equal
 * rotations of periodic blocks, so pivots, push orders, gaps and tie-breaks
 * below are fixed and must not be "improved".
 *
 * Nothing is allocated: the sorts work in the three arrays of EState.  ptr
 * is arr1; the block bytes, 34 repeated bytes and the 16-bit ranks share
 * arr2; ftab is the radix table of the main sort and the bit table of the
 * fallback sort.  The fallback sort even keeps its classes in arr2, over the
 * block bytes, and rebuilds the bytes from a histogram at the end.
 */
#include <algorithm>
#include <array>

#include "sort/sort_predictor.h"
#include "sort/suffix_sort.h"
#include "vqlib_private.h"

namespace {

/* Bit 21 of an ftab entry marks its small bucket as sorted.  Positions stay
 * below 2^20, so the flag never collides with a bucket start. */
constexpr UInt32 BUCKET_DONE = 1u << 21;
constexpr UInt32 BUCKET_POS = ~BUCKET_DONE;
static_assert(100000 * 9 < (1 << 21), "bucket starts must stay below the done flag");

/* Below this many bytes the main sort's fixed 65536-bucket overhead is not
 * worth it; the fallback sort is used straight away. */
constexpr Int32 MAIN_SORT_MIN_BLOCK = 10000;

/* Shell-sort gaps, each 3 x previous + 1; large enough for any range. */
constexpr std::array<Int32, 14> incs = {1,     4,      13,     40,     121,
                                        364,   1093,   3280,   9841,   29524,
                                        88573, 265720, 797161, 2391484};

/* ---- Shared by both quicksorts ------------------------------------------ */

inline void vswap(UInt32 *p, Int32 a, Int32 b, Int32 n) {
  for (; n > 0; n--, a++, b++) std::swap(p[a], p[b]);
}

/* Result of a three-way partition of p[lo..hi]: p[lo..lt] < pivot,
 * p[lt+1..gt-1] == pivot, p[gt..hi] > pivot.  allEqual means every key
 * matched the pivot and nothing was moved. */
struct Split {
  bool allEqual;
  Int32 lt;
  Int32 gt;
};

/* Three-way partition by key(p[x]) - med.  Equal keys are first parked at
 * both ends (left scan: at ltLo, right scan: at gtHi), then swapped into the
 * middle.  Both quicksorts partition exactly this way, and the resulting
 * order of equal rotations is part of the output, so keep it as it is. */
template <class Key>
inline Split partition3(UInt32 *p, Int32 lo, Int32 hi, Int32 med, Key key) {
  Int32 unLo = lo, ltLo = lo, unHi = hi, gtHi = hi;
  for (;;) {
    while (unLo <= unHi) {
      Int32 n = key(p[unLo]) - med;
      if (n == 0) {
        std::swap(p[unLo], p[ltLo]);
        ltLo++;
        unLo++;
        continue;
      }
      if (n > 0) break;
      unLo++;
    }
    while (unLo <= unHi) {
      Int32 n = key(p[unHi]) - med;
      if (n == 0) {
        std::swap(p[unHi], p[gtHi]);
        gtHi--;
        unHi--;
        continue;
      }
      if (n < 0) break;
      unHi--;
    }
    if (unLo > unHi) break;
    std::swap(p[unLo], p[unHi]);
    unLo++;
    unHi--;
  }
  if (gtHi < ltLo) return {true, 0, 0};

  /* Bring the parked equal entries from both ends into the middle. */
  Int32 n = std::min(ltLo - lo, unLo - ltLo);
  vswap(p, lo, unLo - n, n);
  Int32 m = std::min(hi - gtHi, gtHi - unHi);
  vswap(p, unLo, hi - m + 1, m);

  return {false, lo + unLo - ltLo - 1, hi - (gtHi - unHi) + 1};
}

/* ---- Fallback sort: bit table of bucket starts -------------------------- */

/* Bit p of bhtab is set when fmap position p starts a bucket.  Bit p lives in
 * word p / 32, counted from the least significant bit. */
inline void setBit(UInt32 *bhtab, Int32 p) { bhtab[p >> 5] |= 1u << (p & 31); }
inline void clearBit(UInt32 *bhtab, Int32 p) { bhtab[p >> 5] &= ~(1u << (p & 31)); }
inline bool isSet(const UInt32 *bhtab, Int32 p) {
  return (bhtab[p >> 5] & (1u << (p & 31))) != 0;
}
inline UInt32 wordOf(const UInt32 *bhtab, Int32 p) { return bhtab[p >> 5]; }
inline bool wordAligned(Int32 p) { return (p & 31) == 0; }

/* Insertion sort of fmap[lo..hi] by class; a stride-4 pass first moves
 * entries most of the way cheaply. */
void fallbackSimpleSort(UInt32 *fmap, UInt32 *eclass, Int32 lo, Int32 hi) {
  if (lo == hi) return;
  if (hi - lo > 3) {
    for (Int32 i = hi - 4; i >= lo; i--) {
      UInt32 tmp = fmap[i];
      UInt32 ec_tmp = eclass[tmp];
      Int32 j = i + 4;
      for (; j <= hi && ec_tmp > eclass[fmap[j]]; j += 4) fmap[j - 4] = fmap[j];
      fmap[j - 4] = tmp;
    }
  }
  for (Int32 i = hi - 1; i >= lo; i--) {
    UInt32 tmp = fmap[i];
    UInt32 ec_tmp = eclass[tmp];
    Int32 j = i + 1;
    for (; j <= hi && ec_tmp > eclass[fmap[j]]; j++) fmap[j - 1] = fmap[j];
    fmap[j - 1] = tmp;
  }
}

/* Three-way quicksort of fmap[loSt..hiSt] by eclass[fmap[x]].  The pivot
 * position comes from a tiny LCG so that no fixed input pattern makes every
 * split lopsided; pushing the larger half first keeps the stack
 * logarithmic. */
void fallbackQSort3(UInt32 *fmap, UInt32 *eclass, Int32 loSt, Int32 hiSt) {
  constexpr Int32 STACK = 100;
  Int32 stackLo[STACK], stackHi[STACK];
  Int32 sp = 0;
  UInt32 r = 0;
  auto push = [&](Int32 lo, Int32 hi) {
    stackLo[sp] = lo;
    stackHi[sp] = hi;
    sp++;
  };
  push(loSt, hiSt);

  while (sp > 0) {
    VQ_ASSERT_H(sp < STACK - 1, 1004);
    sp--;
    Int32 lo = stackLo[sp], hi = stackHi[sp];
    if (hi - lo < 10) {
      fallbackSimpleSort(fmap, eclass, lo, hi);
      continue;
    }

    r = ((r * 7621) + 1) % 32768;
    UInt32 r3 = r % 3;
    UInt32 med = r3 == 0   ? eclass[fmap[lo]]
                 : r3 == 1 ? eclass[fmap[(lo + hi) >> 1]]
                           : eclass[fmap[hi]];

    /* Classes are fmap indices (< 2^20), so the signed difference is exact. */
    Split s = partition3(fmap, lo, hi, (Int32)med,
                         [eclass](UInt32 x) { return (Int32)eclass[x]; });
    if (s.allEqual) continue; /* one class: nothing left to order */

    /* The equal middle is final.  Smaller part on top, lower on ties. */
    if (s.lt - lo > hi - s.gt) {
      push(lo, s.lt);
      push(s.gt, hi);
    } else {
      push(s.gt, hi);
      push(lo, s.lt);
    }
  }
}

/* Mark the first-byte buckets in the bit table, plus 32 alternating
 * set/clear sentinel pairs behind the block that stop every scan of
 * refineBuckets at position nblock without a bounds test. */
void initBucketBits(UInt32 *bhtab, const Int32 *ftab, Int32 nblock) {
  Int32 nBhtab = 2 + (nblock / 32);
  std::fill(bhtab, bhtab + nBhtab, 0u);
  for (Int32 i = 0; i < 256; i++) setBit(bhtab, ftab[i]);
  for (Int32 i = 0; i < 32; i++) {
    setBit(bhtab, nblock + 2 * i);
    clearBit(bhtab, nblock + 2 * i + 1);
  }
}

/* One doubling round's refinement: sort every bucket of two or more members
 * by the new classes and split it where the class changes.  Returns the
 * number of rotations that were in such buckets.  The scans skip whole words
 * of 32 set or clear bits, so nearly finished rounds cost little. */
Int32 refineBuckets(UInt32 *fmap, UInt32 *eclass, UInt32 *bhtab, Int32 nblock) {
  Int32 nNotDone = 0;
  Int32 r = -1;
  for (;;) {
    /* l: the last of a run of set bits, i.e. the head of a bucket whose
     * members continue with clear bits (single-member buckets are skipped). */
    Int32 k = r + 1;
    while (isSet(bhtab, k) && !wordAligned(k)) k++;
    if (isSet(bhtab, k)) {
      while (wordOf(bhtab, k) == 0xffffffffu) k += 32;
      while (isSet(bhtab, k)) k++;
    }
    Int32 l = k - 1;
    if (l >= nblock) break;

    /* r: the last member before the next set bit. */
    while (!isSet(bhtab, k) && !wordAligned(k)) k++;
    if (!isSet(bhtab, k)) {
      while (wordOf(bhtab, k) == 0u) k += 32;
      while (!isSet(bhtab, k)) k++;
    }
    r = k - 1;
    if (r >= nblock) break;

    if (r > l) {
      nNotDone += (r - l + 1);
      fallbackQSort3(fmap, eclass, l, r);
      UInt32 cc = 0xffffffffu; /* no class has this value */
      for (Int32 i = l; i <= r; i++) {
        UInt32 cc1 = eclass[fmap[i]];
        if (cc != cc1) {
          setBit(bhtab, i);
          cc = cc1;
        }
      }
    }
  }
  return nNotDone;
}

/* ---- Main sort: rotation comparison (hot) -------------------------------- */

/* Is the rotation read from i1 greater than the one read from i2?
 *
 * HOT: this is the innermost loop of the whole compressor.  The first 12
 * bytes are compared unconditionally: almost every comparison ends there, so
 * they carry no budget and no rank test.  After that each pass of 8 positions
 * compares bytes and then 16-bit ranks (positions in already sorted buckets;
 * 0 = unknown), and costs one unit of budget.  The wrap test runs only once
 * per pass; the 34 repeated bytes and ranks behind the block make that safe:
 * a start can be up to nblock + 14 and 20 positions are read before the
 * first wrap, ending at nblock + 33. */
[[gnu::always_inline]] inline Bool gtU(UInt32 i1, UInt32 i2, const UChar *block,
                                       const UInt16 *quadrant, UInt32 nblock,
                                       Int32 *budget) {
#pragma GCC unroll 12
  for (int n = 0; n < 12; n++) {
    UChar c1 = block[i1], c2 = block[i2];
    if (c1 != c2) return c1 > c2;
    i1++;
    i2++;
  }

  /* Equal rotations run floor(nblock / 8) + 2 passes before giving up. */
  Int32 k = (Int32)nblock + 8;
  do {
#pragma GCC unroll 8
    for (int n = 0; n < 8; n++) {
      UChar c1 = block[i1], c2 = block[i2];
      if (c1 != c2) return c1 > c2;
      UInt16 s1 = quadrant[i1], s2 = quadrant[i2];
      if (s1 != s2) return s1 > s2;
      i1++;
      i2++;
    }
    if (i1 >= nblock) i1 -= nblock;
    if (i2 >= nblock) i2 -= nblock;
    k -= 8;
    (*budget)--;
  } while (k >= 0);

  return False;
}

/* One Shell-sort insertion of ptr[i] with gap h, comparing from depth d. */
[[gnu::always_inline]] inline void shellInsert(UInt32 *ptr, const UChar *block,
                                               const UInt16 *quadrant,
                                               Int32 nblock, Int32 lo, Int32 i,
                                               Int32 h, Int32 d, Int32 *budget) {
  UInt32 v = ptr[i];
  Int32 j = i;
  while (gtU(ptr[j - h] + d, v + d, block, quadrant, (UInt32)nblock, budget)) {
    ptr[j] = ptr[j - h];
    j = j - h;
    if (j <= (lo + h - 1)) break;
  }
  ptr[j] = v;
}

/* ---- Main sort: radix pass, bucket order, copy step, ranks -------------- */

/* Count the two-byte key of every rotation into ftab and clear the ranks.
 * The key register slides one byte per position, walking backwards so that
 * the first key seen is the wrap-around (block[nblock-1], block[0]). */
void countTwoByteKeys(const UChar *block, UInt16 *quadrant, UInt32 *ftab,
                      Int32 nblock) {
  std::fill(ftab, ftab + 65537, 0u);
  UInt32 j = (UInt32)block[0] << 8;
  Int32 i = nblock - 1;
  /* hot: four positions per iteration */
  for (; i >= 3; i -= 4) {
    quadrant[i] = 0;
    j = (j >> 8) | ((UInt32)block[i] << 8);
    ftab[j]++;
    quadrant[i - 1] = 0;
    j = (j >> 8) | ((UInt32)block[i - 1] << 8);
    ftab[j]++;
    quadrant[i - 2] = 0;
    j = (j >> 8) | ((UInt32)block[i - 2] << 8);
    ftab[j]++;
    quadrant[i - 3] = 0;
    j = (j >> 8) | ((UInt32)block[i - 3] << 8);
    ftab[j]++;
  }
  for (; i >= 0; i--) {
    quadrant[i] = 0;
    j = (j >> 8) | ((UInt32)block[i] << 8);
    ftab[j]++;
  }
}

/* Turn the counts into bucket ends and drop every rotation into its small
 * bucket.  Walking backwards and filling each bucket from its end leaves
 * the positions of a bucket in increasing order and ftab[k] at its start. */
void placeRotations(UInt32 *ptr, const UChar *block, UInt32 *ftab, Int32 nblock) {
  for (Int32 i = 1; i <= 65536; i++) ftab[i] += ftab[i - 1];

  UInt32 s = (UInt32)block[0] << 8;
  Int32 i = nblock - 1;
  /* hot: four positions per iteration */
  for (; i >= 3; i -= 4) {
    s = (s >> 8) | ((UInt32)block[i] << 8);
    ptr[--ftab[s]] = i;
    s = (s >> 8) | ((UInt32)block[i - 1] << 8);
    ptr[--ftab[s]] = i - 1;
    s = (s >> 8) | ((UInt32)block[i - 2] << 8);
    ptr[--ftab[s]] = i - 2;
    s = (s >> 8) | ((UInt32)block[i - 3] << 8);
    ptr[--ftab[s]] = i - 3;
  }
  for (; i >= 0; i--) {
    s = (s >> 8) | ((UInt32)block[i] << 8);
    ptr[--ftab[s]] = i;
  }
}

/* Order the 256 big buckets by size, smallest first, so that the biggest
 * ones are derived by the copy step and compared with the most rank
 * information.  Shell sort with gaps 121, 40, 13, 4, 1 and a strict test:
 * the resulting order of equal sizes is part of the output. */
void orderBigBuckets(Int32 *runningOrder, const UInt32 *ftab) {
  auto bigSize = [ftab](Int32 b) { return ftab[(b + 1) << 8] - ftab[b << 8]; };
  for (Int32 i = 0; i < 256; i++) runningOrder[i] = i;

  Int32 h = 1;
  do h = 3 * h + 1;
  while (h <= 256);
  do {
    h = h / 3;
    for (Int32 i = h; i <= 255; i++) {
      Int32 vv = runningOrder[i];
      Int32 j = i;
      while (bigSize(runningOrder[j - h]) > bigSize(vv)) {
        runningOrder[j] = runningOrder[j - h];
        j = j - h;
        if (j <= (h - 1)) break;
      }
      runningOrder[j] = vv;
    }
  } while (h != 1);
}

/* The main sort's arrays, bundled to keep the helpers' argument lists
 * short. */
struct MainArrays {
  UInt32 *ptr;
  UChar *block;
  UInt16 *quadrant;
  UInt32 *ftab;
  Int32 nblock;
};

/* Quicksort every not yet sorted small bucket (ss, j), j != ss.  Returns
 * false as soon as the budget is exhausted. */
bool sortSmallBuckets(const MainArrays &a, Int32 ss, Int32 verb,
                      Int32 &numQSorted, Int32 *budget) {
  for (Int32 j = 0; j <= 255; j++) {
    if (j == ss) continue; /* (ss, ss) comes out of the copy step */
    Int32 sb = (ss << 8) + j;
    if (!(a.ftab[sb] & BUCKET_DONE)) {
      Int32 lo = a.ftab[sb] & BUCKET_POS;
      Int32 hi = (a.ftab[sb + 1] & BUCKET_POS) - 1;
      if (hi > lo) {
        if (verb >= 4)
          VPrintf("        qsort [0x%x, 0x%x]   done %d   this %d\n", ss, j,
                  numQSorted, hi - lo + 1);
        vq_internal::mainQSort3(a.ptr, a.block, a.quadrant, a.nblock, lo, hi, 2,
                                budget);
        numQSorted += (hi - lo + 1);
        if (*budget < 0) return false;
      }
    }
    a.ftab[sb] |= BUCKET_DONE;
  }
  return true;
}

/* The copy step.  Big bucket ss is now sorted; stepping one position back
 * from each of its rotations, in order, yields the rotations (c, ss, ...)
 * in sorted order for every first byte c.  Fill those buckets from both
 * ends for every c whose big bucket is not yet done (including (ss, ss)
 * itself, which is why the scan bounds move while it runs). */
void copyFromBigBucket(const MainArrays &a, Int32 ss, const Bool *bigDone) {
  Int32 copyStart[256], copyEnd[256];
  for (Int32 j = 0; j <= 255; j++) {
    copyStart[j] = a.ftab[(j << 8) + ss] & BUCKET_POS;
    copyEnd[j] = (a.ftab[(j << 8) + ss + 1] & BUCKET_POS) - 1;
  }
  for (Int32 j = a.ftab[ss << 8] & BUCKET_POS; j < copyStart[ss]; j++) {
    Int32 k = (Int32)a.ptr[j] - 1;
    if (k < 0) k += a.nblock;
    UChar c1 = a.block[k];
    if (!bigDone[c1]) a.ptr[copyStart[c1]++] = k;
  }
  for (Int32 j = (a.ftab[(ss + 1) << 8] & BUCKET_POS) - 1; j > copyEnd[ss]; j--) {
    Int32 k = (Int32)a.ptr[j] - 1;
    if (k < 0) k += a.nblock;
    UChar c1 = a.block[k];
    if (!bigDone[c1]) a.ptr[copyEnd[c1]--] = k;
  }

  /* Both scans must meet exactly inside (ss, ss).  The other accepted case
   * is a block of one repeated byte, where (ss, ss) is the whole block and
   * there is nothing to scan.  This cross-checks a great many reads and
   * writes above. */
  VQ_ASSERT_H((copyStart[ss] - 1 == copyEnd[ss]) ||
                  (copyStart[ss] == 0 && copyEnd[ss] == a.nblock - 1),
              1007);

  for (Int32 j = 0; j <= 255; j++) a.ftab[(j << 8) + ss] |= BUCKET_DONE;
}

/* Record each rotation's rank within the sorted big bucket ss, so later
 * comparisons that reach it stop there.  Ranks are 16 bits; buckets of more
 * than 65535 rotations store coarser ranks (shifted right), which still
 * order correctly when they differ. */
void recordRanks(const MainArrays &a, Int32 ss) {
  Int32 bbStart = a.ftab[ss << 8] & BUCKET_POS;
  Int32 bbSize = (a.ftab[(ss + 1) << 8] & BUCKET_POS) - bbStart;
  Int32 shifts = 0;
  while ((bbSize >> shifts) > 65534) shifts++;

  for (Int32 j = bbSize - 1; j >= 0; j--) {
    UInt32 a2update = a.ptr[bbStart + j];
    UInt16 qVal = (UInt16)(j >> shifts);
    a.quadrant[a2update] = qVal;
    /* keep the repeated copy behind the block in step */
    if (a2update < VQ_N_OVERSHOOT) a.quadrant[a2update + a.nblock] = qVal;
  }
  VQ_ASSERT_H(((bbSize - 1) >> shifts) <= 65535, 1002);
}

} // namespace

namespace vq_internal {

/* ---- Fallback sort -------------------------------------------------------- */

void fallbackSort(UInt32 *fmap, UInt32 *eclass, UInt32 *bhtab, Int32 nblock,
                  Int32 verb) {
  Int32 ftab[257];
  Int32 ftabCopy[256];
  UChar *eclass8 = (UChar *)eclass;

  /* Bucket sort by first byte; within a bucket positions end up decreasing. */
  if (verb >= 4) VPrintf("        bucket sorting ...\n");
  std::fill(ftab, ftab + 257, 0);
  for (Int32 i = 0; i < nblock; i++) ftab[eclass8[i]]++;
  std::copy(ftab, ftab + 256, ftabCopy);
  for (Int32 i = 1; i < 257; i++) ftab[i] += ftab[i - 1];
  for (Int32 i = 0; i < nblock; i++) {
    Int32 j = eclass8[i];
    Int32 k = ftab[j] - 1;
    ftab[j] = k;
    fmap[k] = i;
  }

  initBucketBits(bhtab, ftab, nblock);

  /* Prefix doubling: rotations sorted by H bytes are refined by the class
   * of the rotation H positions on, giving order by 2H bytes. */
  Int32 H = 1;
  for (;;) {
    if (verb >= 4) VPrintf("        depth %6d has ", H);

    /* The block bytes are overwritten here: they live in the same memory. */
    Int32 j = 0;
    for (Int32 i = 0; i < nblock; i++) {
      if (isSet(bhtab, i)) j = i;
      Int32 k = (Int32)fmap[i] - H;
      if (k < 0) k += nblock;
      eclass[k] = j;
    }

    Int32 nNotDone = refineBuckets(fmap, eclass, bhtab, nblock);
    if (verb >= 4) VPrintf("%6d unresolved strings\n", nNotDone);

    H *= 2;
    if (H > nblock || nNotDone == 0) break;
  }

  /* fmap is sorted, so its first ftabCopy[0] rotations start with byte 0,
   * the next ftabCopy[1] with byte 1, and so on: that gives back every
   * position's byte. */
  if (verb >= 4) VPrintf("        reconstructing block ...\n");
  Int32 j = 0;
  for (Int32 i = 0; i < nblock; i++) {
    while (ftabCopy[j] == 0) j++;
    ftabCopy[j]--;
    eclass8[fmap[i]] = (UChar)j;
  }
  VQ_ASSERT_H(j < 256, 1005);
}

/* ---- Main sort: kernels ------------------------------------------------- */

Bool mainGtU(UInt32 i1, UInt32 i2, UChar *block, UInt16 *quadrant,
             UInt32 nblock, Int32 *budget) {
  return gtU(i1, i2, block, quadrant, nblock, budget);
}

/* Shell sort of ptr[lo..hi], all agreeing on their first d bytes.  Used for
 * ranges small or deep enough that radix partitioning no longer pays. */
void mainSimpleSort(UInt32 *ptr, UChar *block, UInt16 *quadrant, Int32 nblock,
                    Int32 lo, Int32 hi, Int32 d, Int32 *budget) {
  Int32 bigN = hi - lo + 1;
  if (bigN < 2) return;

  Int32 hp = 0;
  while (incs[hp] < bigN) hp++;
  hp--;

  for (; hp >= 0; hp--) {
    Int32 h = incs[hp];
    Int32 i = lo + h;
    for (;;) {
      /* Three insertions per budget check (hot). */
      if (i > hi) break;
      shellInsert(ptr, block, quadrant, nblock, lo, i, h, d, budget);
      i++;
      if (i > hi) break;
      shellInsert(ptr, block, quadrant, nblock, lo, i, h, d, budget);
      i++;
      if (i > hi) break;
      shellInsert(ptr, block, quadrant, nblock, lo, i, h, d, budget);
      i++;
      if (*budget < 0) return;
    }
  }
}

UChar mmed3(UChar a, UChar b, UChar c) {
  if (a > b) std::swap(a, b);
  if (b > c) {
    b = c;
    if (a > b) b = a;
  }
  return b;
}

/* Three-way radix quicksort of ptr[loSt..hiSt] on the byte at depth d
 * (all entries agree on the first dSt bytes).  An explicit stack replaces
 * recursion; the three parts of each split are pushed largest first so the
 * smallest is sorted next and the stack stays logarithmic. */
void mainQSort3(UInt32 *ptr, UChar *block, UInt16 *quadrant, Int32 nblock,
                Int32 loSt, Int32 hiSt, Int32 dSt, Int32 *budget) {
  constexpr Int32 STACK = 100;
  constexpr Int32 SMALL_RANGE = 20; /* hi - lo below this: Shell sort */
  constexpr Int32 MAX_DEPTH = 14;   /* deeper than this: Shell sort */
  Int32 stackLo[STACK], stackHi[STACK], stackD[STACK];
  Int32 sp = 0;
  auto push = [&](Int32 lo, Int32 hi, Int32 d) {
    stackLo[sp] = lo;
    stackHi[sp] = hi;
    stackD[sp] = d;
    sp++;
  };
  push(loSt, hiSt, dSt);

  while (sp > 0) {
    VQ_ASSERT_H(sp < STACK - 2, 1001); /* room for three pushes */
    sp--;
    Int32 lo = stackLo[sp], hi = stackHi[sp], d = stackD[sp];

    if (hi - lo < SMALL_RANGE || d > MAX_DEPTH) {
      mainSimpleSort(ptr, block, quadrant, nblock, lo, hi, d, budget);
      if (*budget < 0) return;
      continue;
    }

    Int32 med = (Int32)mmed3(block[ptr[lo] + d], block[ptr[hi] + d],
                             block[ptr[(lo + hi) >> 1] + d]);
    Split s = partition3(ptr, lo, hi, med,
                         [block, d](UInt32 x) { return (Int32)block[x + d]; });
    if (s.allEqual) {
      push(lo, hi, d + 1); /* all share this byte: look one further */
      continue;
    }

    /* 0: smaller byte, 1: greater byte, 2: equal byte (one deeper).
     * Sort by size, largest first, with strict tests so ties keep 0, 1, 2. */
    Int32 nextLo[3] = {lo, s.gt, s.lt + 1};
    Int32 nextHi[3] = {s.lt, hi, s.gt - 1};
    Int32 nextD[3] = {d, d, d + 1};
    auto size = [&](int x) { return nextHi[x] - nextLo[x]; };
    auto exchange = [&](int x, int y) {
      std::swap(nextLo[x], nextLo[y]);
      std::swap(nextHi[x], nextHi[y]);
      std::swap(nextD[x], nextD[y]);
    };
    if (size(0) < size(1)) exchange(0, 1);
    if (size(1) < size(2)) exchange(1, 2);
    if (size(0) < size(1)) exchange(0, 1);

    for (int x = 0; x < 3; x++) push(nextLo[x], nextHi[x], nextD[x]);
  }
}

/* ---- Main sort: driver ---------------------------------------------------- */

/* On return either *budget >= 0 and ptr is fully sorted, or *budget < 0 and
 * ptr is garbage (the caller falls back). */
void mainSort(UInt32 *ptr, UChar *block, UInt16 *quadrant, UInt32 *ftab,
              Int32 nblock, Int32 verb, Int32 *budget) {
  if (verb >= 4) VPrintf("        main sort initialise ...\n");
  countTwoByteKeys(block, quadrant, ftab, nblock);

  /* Repeat the first bytes (and zero ranks) behind the block so the
   * comparison kernel can read past the end without wrapping. */
  for (Int32 i = 0; i < VQ_N_OVERSHOOT; i++) {
    block[nblock + i] = block[i];
    quadrant[nblock + i] = 0;
  }

  if (verb >= 4) VPrintf("        bucket sorting ...\n");
  placeRotations(ptr, block, ftab, nblock);

  Int32 runningOrder[256];
  Bool bigDone[256];
  orderBigBuckets(runningOrder, ftab);
  std::fill(bigDone, bigDone + 256, False);

  const MainArrays a = {ptr, block, quadrant, ftab, nblock};
  Int32 numQSorted = 0;
  for (Int32 i = 0; i <= 255; i++) {
    Int32 ss = runningOrder[i];
    if (!sortSmallBuckets(a, ss, verb, numQSorted, budget)) return;

    VQ_ASSERT_H(!bigDone[ss], 1006);
    copyFromBigBucket(a, ss, bigDone);

    bigDone[ss] = True;
    if (i < 255) recordRanks(a, ss); /* nothing compares after the last one */
  }

  if (verb >= 4)
    VPrintf("        %d pointers, %d sorted, %d scanned\n", nblock, numQSorted,
            nblock - numQSorted);
}

} // namespace vq_internal

/* ---- Driver --------------------------------------------------------------- */

namespace {

/* On data without long repeats the main sort beats the suffix sorter.  Try
 * it with a budget far below the work factor's: if it finishes, its order
 * is the one it would give with the full budget, and so the literal one.
 * Otherwise the (wasted) attempt was short, and the caller goes on. */
bool main_sort_on_short_budget(EState *s) {
  Int32 i = s->nblock + VQ_N_OVERSHOOT;
  if (i & 1) i++;
  UInt16 *quadrant = reinterpret_cast<UInt16 *>(&s->block[i]);
  Int32 budget = s->nblock / 8;
  vq_internal::mainSort(s->ptr, s->block, quadrant, s->ftab, s->nblock, 0, &budget);
  if (budget < 0) return false;
  for (Int32 r = 0; r < s->nblock; r++)
    if (s->ptr[r] == 0) {
      s->origPtr = r;
      return true;
    }
  return false;
}

/* The suffix sorter takes every block whose rotations are all distinct; it
 * declines whole repetitions, whose tie order only the literal sorts give.
 * Those also stay in charge at verbosity 2 and up, which reports their
 * work and fallback decisions line by line.  Its scratch is arr2 behind the
 * block and its repeated bytes, which the literal sorts would fill with
 * ranks; its bit arrays go in the radix table. */
bool sort_with_suffix_sorter(EState *s) {
  if (s->literal_sort || s->verbosity >= 2) return false;
  /* arr2 holds 100000 x level + VQ_N_OVERSHOOT words (a state without a
   * level has no known room and keeps the literal sorts). */
  const size_t arr2_words = static_cast<size_t>(s->blockSize100k) * 100000 + VQ_N_OVERSHOOT;
  const size_t used_words = (static_cast<size_t>(s->nblock) + VQ_N_OVERSHOOT + 3) / 4;
  if (s->blockSize100k < 1 ||
      arr2_words < used_words + vq_internal::suffix_sort_scratch_words(s->nblock))
    return false;
  std::span<uint32_t> room(s->arr2 + used_words, arr2_words - used_words);
  static_assert(vq_internal::suffix_sort_bit_words(100000 * 9) <= 65537,
                "the radix table holds the sorter's bits");
  std::span<uint32_t> bits(s->ftab, 65537);
  if (s->nblock >= MAIN_SORT_MIN_BLOCK && vq_internal::looks_incompressible(s->block, s->nblock) &&
      main_sort_on_short_budget(s))
    return true;
  return vq_internal::sort_rotations_fast(s->block, s->nblock, s->ptr, room, bits,
                                          &s->origPtr);
}

} // namespace

/* Sort s->block (s->nblock >= 1 bytes) into s->ptr and set s->origPtr. */
extern "C" void VQX_blockSort(EState *s) {
  UInt32 *ptr = s->ptr;
  UChar *block = s->block;
  UInt32 *ftab = s->ftab;
  Int32 nblock = s->nblock;
  Int32 verb = s->verbosity;

  if (sort_with_suffix_sorter(s)) return;

  if (nblock < MAIN_SORT_MIN_BLOCK) {
    vq_internal::fallbackSort(s->arr1, s->arr2, ftab, nblock, verb);
  } else {
    /* The ranks go behind the block and its repeated bytes, 2-aligned. */
    Int32 i = nblock + VQ_N_OVERSHOOT;
    if (i & 1) i++;
    UInt16 *quadrant = (UInt16 *)(&block[i]);

    /* Callers may pass up to 250, but effort beyond 100 is better spent in
     * the fallback sort, so larger values act as 100. */
    Int32 wfact = std::clamp(s->workFactor, 1, 100);
    Int32 budgetInit = nblock * ((wfact - 1) / 3);
    Int32 budget = budgetInit;

    vq_internal::mainSort(ptr, block, quadrant, ftab, nblock, verb, &budget);
    if (verb >= 3) {
      Int32 work = budgetInit - budget;
      float ratio = (float)work / (float)(nblock == 0 ? 1 : nblock);
      VPrintf("      %d work, %d block, ratio %5.2f\n", work, nblock, (double)ratio);
    }
    if (budget < 0) {
      if (verb >= 2) VPrintf("    too repetitive; using fallback sorting algorithm\n");
      vq_internal::fallbackSort(s->arr1, s->arr2, ftab, nblock, verb);
    }
  }

  s->origPtr = -1;
  for (Int32 i = 0; i < s->nblock; i++)
    if (ptr[i] == 0) {
      s->origPtr = i;
      break;
    }
  VQ_ASSERT_H(s->origPtr != -1, 1003);
}
