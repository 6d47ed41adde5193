// periodic_sort.h -- the rotation order of a block that repeats one short
// unit from end to end, or over most of it, from the order of a copy a few
// units long.
//
// A block w of n bytes with period p (w[i] == w[i + p] for i < n - p) and
// n % p != 0 is primitive, so its rotation order is unique; and all but
// its last 2p rotations fall into p classes (the position modulo p) whose
// members are told apart only by where the block wraps.  So the order of
// the prefix w[0 .. 3p + n % p), which has the same classes and the same
// last 2p rotations, gives the whole order: each class's long members form
// one contiguous group in both, ordered one way or the other by a single
// comparison.  A block that repeats the unit from its start up to a tail
// (or, rotated, from inside it to its end) works the same way, the copy
// being the stretch cut by whole units, then the tail.  The copy is sorted
// by the suffix sorter; the rest is one sequential pass, where induced
// sorting would cost the whole block's work (periodic data, "ab" repeated
// or a random unit repeated, made it 1.6-2x slower than a general suffix
// sorter on such blocks).
#ifndef VQ_SORT_PERIODIC_SORT_H
#define VQ_SORT_PERIODIC_SORT_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "sort/suffix_sort.h"

namespace vq_internal {

// A periodic stretch at the start of a block: block[0..length) has smallest
// period `period`, and length is either n (the whole block) or where the
// period breaks (block[length] != block[length - period]).
struct PeriodicPrefix {
  int32_t period = 0; // 0: none found
  int32_t length = 0;
  int32_t start = 0;  // where the stretch begins (cyclically); 0 unless found at the end
};

// The block's whole period if it has one of at most a quarter of it, else
// a stretch at its start long enough for sort_periodic_rotations to pay,
// else none -- also when the search gave up (it reads at most a few times
// n bytes, so a block periodic only in part costs little).  Allocates
// nothing.
PeriodicPrefix find_periodic_prefix(const uint8_t *block, int32_t n);

// A stretch that ends the block (as where a periodic run begins inside it),
// measured from its start on, across the wrap if it goes on there: the
// block rotated to start there is a stretch with a tail, the rotation
// being in `start`.  Writes that rotation into rotated[0..n) (and reads it
// back), else none.  Allocates nothing.
PeriodicPrefix find_periodic_stretch_at_end(const uint8_t *block, int32_t n, uint8_t *rotated);

// The whole period as find_periodic_prefix reports it, or 0.
int32_t short_period(const uint8_t *block, int32_t n);

// As sort_rotations_fast (same contract for ptr, scratch, bit_scratch,
// orig_ptr, lms_direct and last_column), for a block with a stretch as
// find_periodic_prefix or find_periodic_stretch_at_end finds it (the
// latter's rotated copy is not needed).  Declines, returning false, when the
// period divides n (a whole repetition), and when a stretch shorter than
// the block does not qualify (too short for its tail, or one that goes on
// across the wrap into the block's end, whose order the argument does not
// cover).
bool sort_periodic_rotations(const uint8_t *block, int32_t n, PeriodicPrefix stretch,
                             uint32_t *ptr, std::span<uint32_t> scratch,
                             std::span<uint32_t> bit_scratch, int32_t *orig_ptr,
                             LmsDirect lms_direct, uint8_t *last_column);

} // namespace vq_internal

#endif // VQ_SORT_PERIODIC_SORT_H
