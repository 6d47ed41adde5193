// suffix_sort.h -- the fast rotation sorter: the sorted rotation order of a
// block by induced suffix sorting, for every block whose rotations are all
// distinct.
//
// A block that is not a whole repetition u^k (k >= 2) of a shorter string
// has n distinct rotations, so its sorted order is unique and this sorter
// yields exactly the order (and row of rotation 0) that the comparison sorts
// yield.  A whole repetition has equal rotations; their order is decided by
// the comparison sorts' tie-breaking, so this sorter declines such blocks
// and the caller runs those sorts instead.
#ifndef VQ_SORT_SUFFIX_SORT_H
#define VQ_SORT_SUFFIX_SORT_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace vq_internal {

// 32-bit words of scratch the sorter needs for a block of n bytes: the
// block rotated (n bytes), then one bucket counter per name of a reduced
// problem (fewer than n/2).
// The encoder's second work array has this much room behind the block.
constexpr size_t suffix_sort_scratch_words(int32_t n) {
  return 3 * static_cast<size_t>(n) / 4 + 16;
}

// 32-bit words of bit scratch for a block of n bytes: one bit per position
// of the block and of each reduced problem.  The encoder's radix table
// (65537 words) holds it for every block size.
constexpr size_t suffix_sort_bit_words(int32_t n) {
  return static_cast<size_t>(n) / 16 + 2 * 32 + 2;
}

// Sorts the rotations of block[0..n) (n >= 1) into ptr[0..n) and stores the
// row of rotation 0 in *orig_ptr.  Returns false, with ptr and both scratch
// areas clobbered but block untouched, when the block is a whole repetition.
// block is only read; scratch must hold suffix_sort_scratch_words(n) words
// and bit_scratch suffix_sort_bit_words(n); neither may overlap anything
// else.  Allocates nothing.
//
// lms_direct: whether large blocks may try sorting their LMS suffixes
// directly (lms_sort.cpp).  On average that is cheaper, but it is tried on
// a sample first and declined blocks pay for the sample, so block times
// vary more; a caller that runs many blocks side by side under a bound on
// blocks in flight may prefer the steadier path.  The order is the same.
//
// last_column, when given, receives n bytes: the byte before each rotation
// (cyclically), in sorted order -- the block's last column, which the sort
// reads anyway on its last scan.  It must not overlap block, ptr,
// bit_scratch or the first (n + 3) / 4 words of scratch (the rotated block,
// which that scan reads); the rest of the scratch is free by then, so it
// may lie there.  Its contents are undefined when the sorter declines.
enum class LmsDirect { kTry, kSkip };
bool sort_rotations_fast(const uint8_t *block, int32_t n, uint32_t *ptr,
                         std::span<uint32_t> scratch, std::span<uint32_t> bit_scratch,
                         int32_t *orig_ptr, LmsDirect lms_direct = LmsDirect::kTry,
                         uint8_t *last_column = nullptr);

// The start of the least rotation of block[0..n) (n >= 1), or -1 when the
// block is a whole repetition, whose least rotation is not unique.  The
// second form is given the block's smallest byte, which the sorter has
// counted already.  path: the candidate pass first and the linear search
// only where it gives up, as the sorter runs it (kAuto), or the linear
// search alone (kLinearOnly), so that the tests and fuzz targets reach it
// on any block, not only on the long near-periodic ones that make the
// candidate pass give up.  Allocates nothing.
enum class LeastRotationPath { kAuto, kLinearOnly };
int32_t least_rotation_start(const uint8_t *block, int32_t n,
                             LeastRotationPath path = LeastRotationPath::kAuto);
int32_t least_rotation_start(const uint8_t *block, int32_t n, uint8_t smallest,
                             LeastRotationPath path = LeastRotationPath::kAuto);

} // namespace vq_internal

#endif // VQ_SORT_SUFFIX_SORT_H
