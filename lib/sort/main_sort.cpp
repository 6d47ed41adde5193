// main_sort.cpp -- the main rotation sort.
//
// It radix-sorts all rotations by their first two bytes into 65536 small
// buckets, then finishes the buckets with a three-way radix quicksort and a
// Shell sort.  It exploits that once every rotation starting with byte `ss`
// is sorted, the order of all rotations whose *second* byte is `ss` follows
// by a linear scan (the copy step), and that ranks inside sorted buckets
// (`quadrant`) settle later comparisons early.  It is very fast on ordinary
// data but degrades on long repeats, so every comparison beyond the first
// 12 bytes draws on a work budget; when that runs out, the block sorter
// hands the block to the fallback sort.
//
// The compressed bytes depend on the exact order produced for equal
// rotations of periodic blocks, so pivots, push orders, gaps and tie-breaks
// below are fixed and must not be "improved".
#include <algorithm>
#include <array>

#include "common/debug_check.h"
#include "common/internal.h"
#include "sort/sort_kernels.h"

namespace {

using vq_sort::partition3;
using vq_sort::Split;
using vq_sort::vswap;

// Bit 21 of an ftab entry marks its small bucket as sorted.  Positions stay
// below 2^20, so the flag never collides with a bucket start.
constexpr UInt32 BUCKET_DONE = 1u << 21;
constexpr UInt32 BUCKET_POS = ~BUCKET_DONE;
static_assert(vq_format::kMaxBlockBytes < (1 << 21), "bucket starts must stay below the done flag");

// Shell-sort gaps, each 3 x previous + 1; large enough for any range.
constexpr std::array<Int32, 14> incs = {1,     4,      13,     40,     121,
                                        364,   1093,   3280,   9841,   29524,
                                        88573, 265720, 797161, 2391484};


// ---- Main sort: rotation comparison (hot) --------------------------------

// Is the rotation read from i1 greater than the one read from i2?
//
// HOT: this is the innermost loop of the whole compressor.  The first 12
// bytes are compared unconditionally: almost every comparison ends there, so
// they carry no budget and no rank test.  After that each pass of 8 positions
// compares bytes and then 16-bit ranks (positions in already sorted buckets;
// 0 = unknown), and costs one unit of budget.  The wrap test runs only once
// per pass; the 34 repeated bytes and ranks behind the block make that safe:
// a start can be up to nblock + 14 and 20 positions are read before the
// first wrap, ending at nblock + 33.
[[gnu::always_inline]] inline Bool gt_u(UInt32 i1, UInt32 i2, const UChar *block,
                                        const UInt16 *quadrant, UInt32 nblock,
                                        Int32 *budget) {
#pragma GCC unroll 12
  for (int n = 0; n < 12; n++) {
    UChar c1 = block[i1], c2 = block[i2];
    if (c1 != c2) return c1 > c2;
    i1++;
    i2++;
  }

  // Equal rotations run floor(nblock / 8) + 2 passes before giving up.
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

// One Shell-sort insertion of ptr[i] with gap h, comparing from depth d.
[[gnu::always_inline]] inline void shell_insert(UInt32 *ptr, const UChar *block,
                                                const UInt16 *quadrant,
                                                Int32 nblock, Int32 lo, Int32 i,
                                                Int32 h, Int32 d, Int32 *budget) {
  UInt32 v = ptr[i];
  Int32 j = i;
  while (gt_u(ptr[j - h] + d, v + d, block, quadrant, (UInt32)nblock, budget)) {
    ptr[j] = ptr[j - h];
    j = j - h;
    if (j <= (lo + h - 1)) break;
  }
  ptr[j] = v;
}

// ---- Main sort: radix pass, bucket order, copy step, ranks --------------

// Count the two-byte key of every rotation into ftab and clear the ranks.
// The key register slides one byte per position, walking backwards so that
// the first key seen is the wrap-around (block[nblock-1], block[0]).
void count_two_byte_keys(const UChar *block, UInt16 *quadrant, UInt32 *ftab,
                         Int32 nblock) {
  std::fill(ftab, ftab + 65537, 0u);
  UInt32 j = (UInt32)block[0] << 8;
  Int32 i = nblock - 1;
  // hot: four positions per iteration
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

// Turn the counts into bucket ends and drop every rotation into its small
// bucket.  Walking backwards and filling each bucket from its end leaves
// the positions of a bucket in increasing order and ftab[k] at its start.
void place_rotations(UInt32 *ptr, const UChar *block, UInt32 *ftab, Int32 nblock) {
  for (Int32 i = 1; i <= 65536; i++) ftab[i] += ftab[i - 1];

  UInt32 s = (UInt32)block[0] << 8;
  Int32 i = nblock - 1;
  // hot: four positions per iteration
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

// Order the 256 big buckets by size, smallest first, so that the biggest
// ones are derived by the copy step and compared with the most rank
// information.  Shell sort with gaps 121, 40, 13, 4, 1 and a strict test:
// the resulting order of equal sizes is part of the output.
void order_big_buckets(Int32 *runningOrder, const UInt32 *ftab) {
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

// The main sort's arrays, bundled to keep the helpers' argument lists
// short.
struct MainArrays {
  UInt32 *ptr;
  UChar *block;
  UInt16 *quadrant;
  UInt32 *ftab;
  Int32 nblock;
};

// Quicksort every not yet sorted small bucket (ss, j), j != ss.  Returns
// false as soon as the budget is exhausted.
bool sort_small_buckets(const MainArrays &a, Int32 ss, Int32 verb,
                        Int32 &numQSorted, Int32 *budget) {
  for (Int32 j = 0; j <= 255; j++) {
    if (j == ss) continue; // (ss, ss) comes out of the copy step
    Int32 sb = (ss << 8) + j;
    if (!(a.ftab[sb] & BUCKET_DONE)) {
      Int32 lo = a.ftab[sb] & BUCKET_POS;
      Int32 hi = (a.ftab[sb + 1] & BUCKET_POS) - 1;
      VQ_DEBUG_CHECK(lo >= 0 && hi < a.nblock && hi >= lo - 1);
      if (hi > lo) {
        if (verb >= 4)
          VPrintf("        qsort [0x%x, 0x%x]   done %d   this %d\n", ss, j,
                  numQSorted, hi - lo + 1);
        vq_internal::main_qsort3(a.ptr, a.block, a.quadrant, a.nblock, lo, hi, 2,
                                 budget);
        numQSorted += (hi - lo + 1);
        if (*budget < 0) return false;
      }
    }
    a.ftab[sb] |= BUCKET_DONE;
  }
  return true;
}

// The copy step.  Big bucket ss is now sorted; stepping one position back
// from each of its rotations, in order, yields the rotations (c, ss, ...)
// in sorted order for every first byte c.  Fill those buckets from both
// ends for every c whose big bucket is not yet done (including (ss, ss)
// itself, which is why the scan bounds move while it runs).
void copy_from_big_bucket(const MainArrays &a, Int32 ss, const Bool *bigDone) {
  Int32 copyStart[256], copyEnd[256];
  for (Int32 j = 0; j <= 255; j++) {
    copyStart[j] = a.ftab[(j << 8) + ss] & BUCKET_POS;
    copyEnd[j] = (a.ftab[(j << 8) + ss + 1] & BUCKET_POS) - 1;
  }
  for (Int32 j = a.ftab[ss << 8] & BUCKET_POS; j < copyStart[ss]; j++) {
    Int32 k = (Int32)a.ptr[j] - 1;
    if (k < 0) k += a.nblock;
    UChar c1 = a.block[k];
    // Each bucket takes exactly its size from the two ends together, so
    // its ends never cross while it fills.
    VQ_DEBUG_CHECK(bigDone[c1] || copyStart[c1] <= copyEnd[c1]);
    if (!bigDone[c1]) a.ptr[copyStart[c1]++] = k;
  }
  for (Int32 j = (a.ftab[(ss + 1) << 8] & BUCKET_POS) - 1; j > copyEnd[ss]; j--) {
    Int32 k = (Int32)a.ptr[j] - 1;
    if (k < 0) k += a.nblock;
    UChar c1 = a.block[k];
    VQ_DEBUG_CHECK(bigDone[c1] || copyStart[c1] <= copyEnd[c1]);
    if (!bigDone[c1]) a.ptr[copyEnd[c1]--] = k;
  }

  // Both scans must meet exactly inside (ss, ss).  The other accepted case
  // is a block of one repeated byte, where (ss, ss) is the whole block and
  // there is nothing to scan.  This cross-checks a great many reads and
  // writes above.
  VQ_ASSERT_H((copyStart[ss] - 1 == copyEnd[ss]) ||
                  (copyStart[ss] == 0 && copyEnd[ss] == a.nblock - 1),
              1007);

  for (Int32 j = 0; j <= 255; j++) a.ftab[(j << 8) + ss] |= BUCKET_DONE;
}

// Record each rotation's rank within the sorted big bucket ss, so later
// comparisons that reach it stop there.  Ranks are 16 bits; buckets of more
// than 65535 rotations store coarser ranks (shifted right), which still
// order correctly when they differ.
void record_ranks(const MainArrays &a, Int32 ss) {
  Int32 bbStart = a.ftab[ss << 8] & BUCKET_POS;
  Int32 bbSize = (a.ftab[(ss + 1) << 8] & BUCKET_POS) - bbStart;
  Int32 shifts = 0;
  while ((bbSize >> shifts) > 65534) shifts++;

  for (Int32 j = bbSize - 1; j >= 0; j--) {
    UInt32 a2update = a.ptr[bbStart + j];
    UInt16 qVal = (UInt16)(j >> shifts);
    a.quadrant[a2update] = qVal;
    // keep the repeated copy behind the block in step
    if (a2update < VQ_N_OVERSHOOT) a.quadrant[a2update + a.nblock] = qVal;
  }
  VQ_ASSERT_H(((bbSize - 1) >> shifts) <= 65535, 1002);
}

} // namespace

namespace vq_internal {

// ---- Main sort: kernels -------------------------------------------------

Bool main_gt_u(UInt32 i1, UInt32 i2, UChar *block, UInt16 *quadrant,
               UInt32 nblock, Int32 *budget) {
  return gt_u(i1, i2, block, quadrant, nblock, budget);
}

// Shell sort of ptr[lo..hi], all agreeing on their first d bytes.  Used for
// ranges small or deep enough that radix partitioning no longer pays.
void main_simple_sort(UInt32 *ptr, UChar *block, UInt16 *quadrant, Int32 nblock,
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
      // Three insertions per budget check (hot).
      if (i > hi) break;
      shell_insert(ptr, block, quadrant, nblock, lo, i, h, d, budget);
      i++;
      if (i > hi) break;
      shell_insert(ptr, block, quadrant, nblock, lo, i, h, d, budget);
      i++;
      if (i > hi) break;
      shell_insert(ptr, block, quadrant, nblock, lo, i, h, d, budget);
      i++;
      if (*budget < 0) return;
    }
  }
}

UChar med3(UChar a, UChar b, UChar c) {
  if (a > b) std::swap(a, b);
  if (b > c) {
    b = c;
    if (a > b) b = a;
  }
  return b;
}

// Three-way radix quicksort of ptr[loSt..hiSt] on the byte at depth d
// (all entries agree on the first dSt bytes).  An explicit stack replaces
// recursion; the three parts of each split are pushed largest first so the
// smallest is sorted next and the stack stays logarithmic.
void main_qsort3(UInt32 *ptr, UChar *block, UInt16 *quadrant, Int32 nblock,
                 Int32 loSt, Int32 hiSt, Int32 dSt, Int32 *budget) {
  constexpr Int32 STACK = 100;
  constexpr Int32 SMALL_RANGE = 20; // hi - lo below this: Shell sort
  constexpr Int32 MAX_DEPTH = 14; // deeper than this: Shell sort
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
    VQ_ASSERT_H(sp < STACK - 2, 1001); // room for three pushes
    sp--;
    Int32 lo = stackLo[sp], hi = stackHi[sp], d = stackD[sp];

    if (hi - lo < SMALL_RANGE || d > MAX_DEPTH) {
      main_simple_sort(ptr, block, quadrant, nblock, lo, hi, d, budget);
      if (*budget < 0) return;
      continue;
    }

    Int32 med = (Int32)med3(block[ptr[lo] + d], block[ptr[hi] + d],
                            block[ptr[(lo + hi) >> 1] + d]);
    Split s = partition3(ptr, lo, hi, med,
                         [block, d](UInt32 x) { return (Int32)block[x + d]; });
    if (s.allEqual) {
      push(lo, hi, d + 1); // all share this byte: look one further
      continue;
    }

    // 0: smaller byte, 1: greater byte, 2: equal byte (one deeper).
    // Sort by size, largest first, with strict tests so ties keep 0, 1, 2.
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

// ---- Main sort: driver ----------------------------------------------------

// On return either *budget >= 0 and ptr is fully sorted, or *budget < 0 and
// ptr is garbage (the caller falls back).
void main_sort(UInt32 *ptr, UChar *block, UInt16 *quadrant, UInt32 *ftab,
               Int32 nblock, Int32 verb, Int32 *budget) {
  if (verb >= 4) VPrintf("        main sort initialise ...\n");
  count_two_byte_keys(block, quadrant, ftab, nblock);

  // Repeat the first bytes (and zero ranks) behind the block so the
  // comparison kernel can read past the end without wrapping.
  for (Int32 i = 0; i < VQ_N_OVERSHOOT; i++) {
    block[nblock + i] = block[i];
    quadrant[nblock + i] = 0;
  }

  if (verb >= 4) VPrintf("        bucket sorting ...\n");
  place_rotations(ptr, block, ftab, nblock);

  Int32 runningOrder[256];
  Bool bigDone[256];
  order_big_buckets(runningOrder, ftab);
  std::fill(bigDone, bigDone + 256, False);

  const MainArrays a = {ptr, block, quadrant, ftab, nblock};
  Int32 numQSorted = 0;
  for (Int32 i = 0; i <= 255; i++) {
    Int32 ss = runningOrder[i];
    if (!sort_small_buckets(a, ss, verb, numQSorted, budget)) return;

    VQ_ASSERT_H(!bigDone[ss], 1006);
    copy_from_big_bucket(a, ss, bigDone);

    bigDone[ss] = True;
    if (i < 255) record_ranks(a, ss); // nothing compares after the last one
  }

  if (verb >= 4)
    VPrintf("        %d pointers, %d sorted, %d scanned\n", nblock, numQSorted,
            nblock - numQSorted);
}

} // namespace vq_internal
