// reduced_direct.h -- the suffix order of a reduced string (one name per LMS
// substring) whose names are mostly distinct, found without another level of
// induced sorting.
//
// Below the first level, the reduced strings of real blocks have most of
// their names distinct, so their suffixes are nearly all told apart by the
// first one or two names.  Sorting them that way costs a counting pass and
// a few short comparisons per suffix, where a recursive induced sort costs
// several random-access scans here and at every level below.
#ifndef VQ_SORT_REDUCED_DIRECT_H
#define VQ_SORT_REDUCED_DIRECT_H

#include <cstddef>
#include <cstdint>

namespace vq_internal {

// Sorts the suffixes of reduced[0..n1) (names in [0, names), with an end
// marker below every name) into sa[0..n1), using space[0..names) as
// scratch.  Returns false, with sa and space clobbered but reduced
// untouched, when the string is too repetitive for this to be cheap (too
// few distinct names, or suffixes that agree on long runs of names); the
// caller then recurses instead.  Allocates nothing.
bool sort_reduced_directly(const int32_t *reduced, int32_t *sa, int32_t n1, int32_t names,
                           int32_t *space, size_t space_words);

} // namespace vq_internal

#endif // VQ_SORT_REDUCED_DIRECT_H
