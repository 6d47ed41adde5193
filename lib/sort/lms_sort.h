// lms_sort.h -- the LMS suffixes of a byte text in suffix order, by a
// string sort instead of the induced sorter's first two stages.
//
// The induced sorter's last stage needs only the LMS suffixes (an S suffix
// right after an L one) in suffix order.  On most blocks they are told apart
// within a few dozen bytes, so sorting them directly as strings is cheaper
// than inducing the order of their substrings, naming them and sorting the
// reduced string.  Long repeats make string comparisons long, so the sort
// works against a budget and declines when it runs out; the caller then
// sorts them the induced way.
#ifndef VQ_SORT_LMS_SORT_H
#define VQ_SORT_LMS_SORT_H

#include <cstddef>
#include <cstdint>

namespace vq_internal {

// Blocks below this size take the induced stages without trying: their
// induced sort runs mostly in cache, so the sample that predicts whether
// the direct sort pays (a walk over the LMS positions and a small sort)
// costs as much as the direct sort saves on the blocks it accepts, and on
// blocks it declines it is a loss (about a tenth of the sort for 100 kB
// blocks of source or markup).  From level 7 on the sample covers a small
// part of the block.
constexpr int32_t kLmsSortMinBlock = 650000;

// The LMS positions of text[0..n) are the set bits of lms_bits (bit p % 32
// of word p / 32; position 0 and n - 1 are never set).  Suffixes compare
// with an end marker below every byte: one that runs out first is the
// smaller.  text must be readable (not meaningful) for 8 bytes past n.
//
// On success returns n1, the number of LMS positions, with them in suffix
// order in sa[0..n1), and lms_in_bucket[c] the number starting with byte c.
// Declines with -1 when the comparisons would cost more than the budget
// or when no 65537-word area is free for the first-two-bytes counters
// (space[0..space_words) or sa[n1..n)); sa, space and lms_in_bucket are
// clobbered then, text and lms_bits untouched.  Allocates nothing.
//
// path: small groups are placed by counting with 512-bit compares where the
// processor has them (kAuto), or always by comparison sorts (kPortable, for
// the tests of that path on any machine).  The order is the same.
enum class LmsRankPath { kAuto, kPortable };
int32_t sort_lms_suffixes(const uint8_t *text, int32_t n, const uint32_t *lms_bits,
                          int32_t *sa, int32_t *space, size_t space_words,
                          int32_t *lms_in_bucket, LmsRankPath path = LmsRankPath::kAuto);

// Whether kAuto places small groups by the 512-bit compares on this
// processor, as the feature override leaves it (for the tests of that
// override).
bool lms_rank_uses_compares();

} // namespace vq_internal

#endif // VQ_SORT_LMS_SORT_H
