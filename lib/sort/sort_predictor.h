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

// True when the block visibly repeats itself: 8 bytes of its first
// kRepeatWindow recur further on.  Any unit repeated at a distance of up to
// n - kRepeatWindow - 8 bytes shows this.  On such a block the main sort
// spends its short budget deep in comparisons before it gives up, so the
// caller goes straight to the suffix sorter.  Random data almost never
// repeats 8 bytes, so it keeps the main sort's attempt.
inline constexpr int32_t kRepeatWindow = 1024;
bool repeats_itself(const uint8_t *block, int32_t n);

} // namespace vq_internal

#endif // VQ_SORT_SORT_PREDICTOR_H
