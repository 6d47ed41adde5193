// sort_kernels.h -- the pieces both rotation sorts share: the block swap
// and the three-way partition of their quicksorts.
//
// Both quicksorts partition exactly this way, and the order this leaves
// equal rotations in is part of the compressed output, so neither sort may
// grow its own variant.
#pragma once

#include <algorithm>

#include "common/types.h"

namespace vq_sort {

inline void vswap(UInt32 *p, Int32 a, Int32 b, Int32 n) {
  for (; n > 0; n--, a++, b++) std::swap(p[a], p[b]);
}

// Result of a three-way partition of p[lo..hi]: p[lo..lt] < pivot,
// p[lt+1..gt-1] == pivot, p[gt..hi] > pivot.  allEqual means every key
// matched the pivot and nothing was moved.
struct Split {
  bool allEqual;
  Int32 lt;
  Int32 gt;
};

// Three-way partition by key(p[x]) - med.  Equal keys are first parked at
// both ends (left scan: at ltLo, right scan: at gtHi), then swapped into the
// middle.  Both quicksorts partition exactly this way, and the resulting
// order of equal rotations is part of the output, so keep it as it is.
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

  // Bring the parked equal entries from both ends into the middle.
  Int32 n = std::min(ltLo - lo, unLo - ltLo);
  vswap(p, lo, unLo - n, n);
  Int32 m = std::min(hi - gtHi, gtHi - unHi);
  vswap(p, unLo, hi - m + 1, m);

  return {false, lo + unLo - ltLo - 1, hi - (gtHi - unHi) + 1};
}

} // namespace vq_sort
