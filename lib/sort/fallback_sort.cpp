// fallback_sort.cpp -- the fallback rotation sort: prefix doubling (sort
// by 1, 2, 4, ... bytes using the classes of the previous round as keys).
//
// Its cost depends on the block length only, so the block sorter uses it
// for small blocks and whenever the main sort runs out of budget.  It needs
// no memory beyond the workspace: the position map is the order array, the
// classes lie over the block bytes (which are rebuilt from a histogram at
// the end) and the bit table of bucket starts uses the radix table.
#include <algorithm>

#include "common/internal.h"
#include "sort/sort_kernels.h"

namespace {

using vq_sort::partition3;
using vq_sort::Split;

// ---- Fallback sort: bit table of bucket starts --------------------------

// Bit p of bhtab is set when fmap position p starts a bucket.  Bit p lives in
// word p / 32, counted from the least significant bit.
inline void set_bit(UInt32 *bhtab, Int32 p) { bhtab[p >> 5] |= 1u << (p & 31); }
inline void clear_bit(UInt32 *bhtab, Int32 p) { bhtab[p >> 5] &= ~(1u << (p & 31)); }
inline bool is_set(const UInt32 *bhtab, Int32 p) {
  return (bhtab[p >> 5] & (1u << (p & 31))) != 0;
}
inline UInt32 word_of(const UInt32 *bhtab, Int32 p) { return bhtab[p >> 5]; }
inline bool word_aligned(Int32 p) { return (p & 31) == 0; }

// Insertion sort of fmap[lo..hi] by class; a stride-4 pass first moves
// entries most of the way cheaply.
void fallback_simple_sort(UInt32 *fmap, UInt32 *eclass, Int32 lo, Int32 hi) {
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

// Three-way quicksort of fmap[loSt..hiSt] by eclass[fmap[x]].  The pivot
// position comes from a tiny LCG so that no fixed input pattern makes every
// split lopsided; pushing the larger half first keeps the stack
// logarithmic.
void fallback_qsort3(UInt32 *fmap, UInt32 *eclass, Int32 loSt, Int32 hiSt) {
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
      fallback_simple_sort(fmap, eclass, lo, hi);
      continue;
    }

    r = ((r * 7621) + 1) % 32768;
    UInt32 r3 = r % 3;
    UInt32 med = r3 == 0   ? eclass[fmap[lo]]
                 : r3 == 1 ? eclass[fmap[(lo + hi) >> 1]]
                           : eclass[fmap[hi]];

    // Classes are fmap indices (< 2^20), so the signed difference is exact.
    Split s = partition3(fmap, lo, hi, (Int32)med,
                         [eclass](UInt32 x) { return (Int32)eclass[x]; });
    if (s.allEqual) continue; // one class: nothing left to order

    // The equal middle is final.  Smaller part on top, lower on ties.
    if (s.lt - lo > hi - s.gt) {
      push(lo, s.lt);
      push(s.gt, hi);
    } else {
      push(s.gt, hi);
      push(lo, s.lt);
    }
  }
}

// Mark the first-byte buckets in the bit table, plus 32 alternating
// set/clear sentinel pairs behind the block that stop every scan of
// refine_buckets at position nblock without a bounds test.
void init_bucket_bits(UInt32 *bhtab, const Int32 *ftab, Int32 nblock) {
  Int32 nBhtab = 2 + (nblock / 32);
  std::fill(bhtab, bhtab + nBhtab, 0u);
  for (Int32 i = 0; i < 256; i++) set_bit(bhtab, ftab[i]);
  for (Int32 i = 0; i < 32; i++) {
    set_bit(bhtab, nblock + 2 * i);
    clear_bit(bhtab, nblock + 2 * i + 1);
  }
}

// One doubling round's refinement: sort every bucket of two or more members
// by the new classes and split it where the class changes.  Returns the
// number of rotations that were in such buckets.  The scans skip whole words
// of 32 set or clear bits, so nearly finished rounds cost little.
Int32 refine_buckets(UInt32 *fmap, UInt32 *eclass, UInt32 *bhtab, Int32 nblock) {
  Int32 nNotDone = 0;
  Int32 r = -1;
  for (;;) {
    // l: the last of a run of set bits, i.e. the head of a bucket whose
    // members continue with clear bits (single-member buckets are skipped).
    Int32 k = r + 1;
    while (is_set(bhtab, k) && !word_aligned(k)) k++;
    if (is_set(bhtab, k)) {
      while (word_of(bhtab, k) == 0xffffffffu) k += 32;
      while (is_set(bhtab, k)) k++;
    }
    Int32 l = k - 1;
    if (l >= nblock) break;

    // r: the last member before the next set bit.
    while (!is_set(bhtab, k) && !word_aligned(k)) k++;
    if (!is_set(bhtab, k)) {
      while (word_of(bhtab, k) == 0u) k += 32;
      while (!is_set(bhtab, k)) k++;
    }
    r = k - 1;
    if (r >= nblock) break;

    if (r > l) {
      nNotDone += (r - l + 1);
      fallback_qsort3(fmap, eclass, l, r);
      UInt32 cc = 0xffffffffu; // no class has this value
      for (Int32 i = l; i <= r; i++) {
        UInt32 cc1 = eclass[fmap[i]];
        if (cc != cc1) {
          set_bit(bhtab, i);
          cc = cc1;
        }
      }
    }
  }
  return nNotDone;
}

} // namespace

namespace vq_internal {

void fallback_sort(UInt32 *fmap, UInt32 *eclass, UInt32 *bhtab, Int32 nblock,
                   Int32 verb) {
  Int32 ftab[257];
  Int32 ftabCopy[256];
  UChar *eclass8 = (UChar *)eclass;

  // Bucket sort by first byte; within a bucket positions end up decreasing.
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

  init_bucket_bits(bhtab, ftab, nblock);

  // Prefix doubling: rotations sorted by H bytes are refined by the class
  // of the rotation H positions on, giving order by 2H bytes.
  Int32 H = 1;
  for (;;) {
    if (verb >= 4) VPrintf("        depth %6d has ", H);

    // The block bytes are overwritten here: they live in the same memory.
    Int32 j = 0;
    for (Int32 i = 0; i < nblock; i++) {
      if (is_set(bhtab, i)) j = i;
      Int32 k = (Int32)fmap[i] - H;
      if (k < 0) k += nblock;
      eclass[k] = j;
    }

    Int32 nNotDone = refine_buckets(fmap, eclass, bhtab, nblock);
    if (verb >= 4) VPrintf("%6d unresolved strings\n", nNotDone);

    H *= 2;
    if (H > nblock || nNotDone == 0) break;
  }

  // fmap is sorted, so its first ftabCopy[0] rotations start with byte 0,
  // the next ftabCopy[1] with byte 1, and so on: that gives back every
  // position's byte.
  if (verb >= 4) VPrintf("        reconstructing block ...\n");
  Int32 j = 0;
  for (Int32 i = 0; i < nblock; i++) {
    while (ftabCopy[j] == 0) j++;
    ftabCopy[j]--;
    eclass8[fmap[i]] = (UChar)j;
  }
  VQ_ASSERT_H(j < 256, 1005);
}

} // namespace vq_internal
