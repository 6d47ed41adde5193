// periodic_sort.h -- the rotation order of a block that repeats one short
// unit from end to end, from the order of a prefix a few units long.
//
// A block w of n bytes with period p (w[i] == w[i + p] for i < n - p) and
// n % p != 0 is primitive, so its rotation order is unique; and all but
// its last 2p rotations fall into p classes (the position modulo p) whose
// members are told apart only by where the block wraps.  So the order of
// the prefix w[0 .. 3p + n % p), which has the same classes and the same
// last 2p rotations, gives the whole order: each class's long members form
// one contiguous group in both, ordered one way or the other by a single
// comparison.  The prefix is sorted by the suffix sorter; the rest is one
// sequential pass, where induced sorting would cost the whole block's work
// (periodic data, "ab" repeated or a random unit repeated, made it 1.6-2x
// slower than a general suffix sorter on such blocks).
#ifndef VQ_SORT_PERIODIC_SORT_H
#define VQ_SORT_PERIODIC_SORT_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "sort/suffix_sort.h"

namespace vq_internal {

// The smallest period p of block[0..n) with 4p <= n, or 0 when it has none
// or the search gave up (it reads at most a few times n bytes, so a block
// that is periodic only in part costs little).  Allocates nothing.
int32_t short_period(const uint8_t *block, int32_t n);

// As sort_rotations_fast (same contract for ptr, scratch, bit_scratch,
// orig_ptr, lms_direct and last_column), for a block of period p as
// short_period finds it (the smallest, 4p <= n).  Declines, returning
// false, when p divides n: the block is a whole repetition then.
bool sort_periodic_rotations(const uint8_t *block, int32_t n, int32_t p, uint32_t *ptr,
                             std::span<uint32_t> scratch, std::span<uint32_t> bit_scratch,
                             int32_t *orig_ptr, LmsDirect lms_direct, uint8_t *last_column);

} // namespace vq_internal

#endif // VQ_SORT_PERIODIC_SORT_H
