// rand_mask.h -- the randomisation mask of a randomised block: bit 1 on the
// last byte of each stretch whose length the table gives in turn, else 0.
// No writer of this library randomises, so only the decoder uses it (once
// while building the transform vector, then once per byte of the walk).
#pragma once

#include "common/types.h"

extern "C" {
VQ_API extern const Int32 VQX_rNums[512];
}

// Countdown into the table; both fields zero at the start of a block.
struct RandMask {
  Int32 n_to_go;
  Int32 t_pos;

  void reset() {
    n_to_go = 0;
    t_pos = 0;
  }

  // The next mask bit: the countdown is refilled from the table when it
  // runs out, and the bit is set when it stands at 1.
  UInt32 next() {
    if (n_to_go == 0) {
      n_to_go = VQX_rNums[t_pos];
      t_pos++;
      if (t_pos == 512) t_pos = 0;
    }
    n_to_go--;
    return n_to_go == 1 ? 1u : 0u;
  }
};
