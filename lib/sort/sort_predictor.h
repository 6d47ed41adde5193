// sort_predictor.h -- a cheap guess, from a sample of a block's bytes,
// whether the literal main sort will beat the suffix sorter on it.
//
// The main sort radix-sorts rotations by two bytes and finishes the small
// buckets by comparison; on data without long repeats that is about one
// pass over the block and beats induced sorting, whose passes read the text
// at random.  Long repeats make its comparisons deep, and there its work
// budget (kept short by the caller) ends the attempt.  Byte entropy near 8
// bits is the cheap sign of data without structure to repeat.  (A repeated
// random unit also has it; there the short budget runs out early.)
#ifndef VQ_SORT_SORT_PREDICTOR_H
#define VQ_SORT_SORT_PREDICTOR_H

#include <cstdint>

namespace vq_internal {

// True when every 8th byte of block[0..n) has a collision entropy of at
// least 7.5 bits per byte.
bool looks_incompressible(const uint8_t *block, int32_t n);

} // namespace vq_internal

#endif // VQ_SORT_SORT_PREDICTOR_H
