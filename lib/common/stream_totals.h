// stream_totals.h -- the 64-bit byte totals of a stream, kept as two 32-bit
// halves in the caller's record.
#pragma once

#include "common/types.h"

// Adds n freshly moved bytes to a total.
inline void add_to_total(unsigned int *lo, unsigned int *hi, UInt32 n) {
  UInt32 old = *lo;
  *lo = old + n;
  if (*lo < old) (*hi)++;
}
