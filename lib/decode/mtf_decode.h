// mtf_decode.h -- the decoder's move-to-front list.
//
// Why it is fast: the list of 256 entries is kept in 16 segments of 16 with
// room to drift downwards inside a 4096-byte array.  A near move (the common
// case) shifts inside the first segment, four bytes per step; a far move
// shifts at most 15 bytes plus one byte per segment in front, instead of up
// to 255.  When the front segment reaches the bottom of the array the
// segments are packed against the top again.
#pragma once

#include "decode/decoder_state.h"

namespace vq_decode {

// The list starts as 0..255 packed against the top of mtfa, so that it has
// 3840 bytes of room to drift downwards before it must be compacted.
inline void init_mtf_list(DState *s) {
  Int32 kk = MTFA_SIZE - 1;
  for (Int32 ii = 256 / MTFL_SIZE - 1; ii >= 0; ii--) {
    for (Int32 jj = MTFL_SIZE - 1; jj >= 0; jj--) {
      s->mtfa[kk] = (UChar)(ii * MTFL_SIZE + jj);
      kk--;
    }
    s->mtfbase[ii] = kk + 1;
  }
}

// Re-packs the 16 segments against the top of mtfa.  Copying from the top
// down is safe: every source index is at or below its destination, and all
// sources still to be read lie below the current one.
inline void compact_mtf_list(DState *s) {
  Int32 kk = MTFA_SIZE - 1;
  for (Int32 ii = 256 / MTFL_SIZE - 1; ii >= 0; ii--) {
    for (Int32 jj = MTFL_SIZE - 1; jj >= 0; jj--) {
      s->mtfa[kk] = s->mtfa[s->mtfbase[ii] + jj];
      kk--;
    }
    s->mtfbase[ii] = kk + 1;
  }
}

// Hot: moves list position nn (1..255) to the front and returns the sequence
// number found there.
inline UChar mtf_take_to_front(DState *s, Int32 nn) {
  UChar *const a = s->mtfa;
  Int32 *const base = s->mtfbase;
  if (nn < MTFL_SIZE) {
    // Near move: shift inside the first segment, four bytes per step.
    const Int32 pp = base[0];
    Int32 z = pp + nn;
    const UChar uc = a[z];
    while (nn > 3) {
      a[z] = a[z - 1];
      a[z - 1] = a[z - 2];
      a[z - 2] = a[z - 3];
      a[z - 3] = a[z - 4];
      z -= 4;
      nn -= 4;
    }
    while (nn > 0) {
      a[z] = a[z - 1];
      z--;
      nn--;
    }
    a[pp] = uc;
    return uc;
  }
  // Far move: close the gap inside segment lno, then let every segment in
  // front of it hand its last entry to the start of the one behind, so each
  // of them slides down by one place; the taken entry goes in front.
  Int32 lno = nn / MTFL_SIZE;
  const Int32 off = nn % MTFL_SIZE;
  Int32 pp = base[lno] + off;
  const UChar uc = a[pp];
  while (pp > base[lno]) {
    a[pp] = a[pp - 1];
    pp--;
  }
  base[lno]++;
  while (lno > 0) {
    base[lno]--;
    a[base[lno]] = a[base[lno - 1] + MTFL_SIZE - 1];
    lno--;
  }
  base[0]--;
  a[base[0]] = uc;
  if (base[0] == 0) compact_mtf_list(s);
  return uc;
}

} // namespace vq_decode
