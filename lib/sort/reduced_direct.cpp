// reduced_direct.cpp -- direct suffix sort of a reduced string with mostly
// distinct names (see reduced_direct.h for when and why).
//
// The order is built in three steps, each only where the one before left
// ties:
//  1. a counting sort on the first name (one pass to count, one to place);
//  2. within a group of more than kSmallGroup suffixes, a sort on the
//     second name (a plain integer key, so the library sort is safe);
//  3. within each group or run still tied, an insertion sort comparing the
//     following names one by one.
// Step 3 is what long repeats make expensive: it declines when a tied run
// is large or its comparisons have used up a budget linear in the string,
// and the recursive sort takes over.  What was spent is then bounded by a
// few passes over the string.
//
// Why it is fast: with half the names or more distinct, the groups of step 1
// average two suffixes, so most of the work is the two sequential passes of
// the counting sort; the random reads of steps 2 and 3 go to a string of a
// few hundred kilobytes at most, which stays in L2.
#include "sort/reduced_direct.h"

#include <algorithm>

namespace vq_internal {
namespace {

// Ranges up to this size go straight to the insertion sort.
constexpr int32_t kSmallGroup = 16;

// How many leading names the keyed passes look at before a large tie is
// taken for a long repeat.
constexpr int32_t kMaxKeyed = 32;

class DirectSorter {
public:
  DirectSorter(const int32_t *reduced, int32_t n1)
      : reduced_(reduced), n1_(n1), budget_(4 * static_cast<int64_t>(n1)) {}

  // The name k after suffix x, or -1 past the end: the end marker is below
  // every name, so the suffix that runs out first is the smaller.
  int32_t name_after(int32_t x, int32_t k) const {
    return x + k < n1_ ? reduced_[x + k] : -1;
  }

  // Orders sa[begin..end), whose suffixes agree on their first `known`
  // names, by the rest.  False when the budget ran out.
  bool insertion_sort(int32_t *sa, int32_t begin, int32_t end, int32_t known) {
    for (int32_t x = begin + 1; x < end; x++) {
      const int32_t v = sa[x];
      int32_t y = x;
      for (; y > begin && less(v, sa[y - 1], known); y--) sa[y] = sa[y - 1];
      sa[y] = v;
    }
    return budget_ >= 0;
  }

  // Orders sa[begin..end), whose suffixes agree on their first `known`
  // names.  A large range is sorted on the next name (a plain integer key,
  // so the library sort is safe) and each run tied on it in turn, until the
  // runs are small enough for the insertion sort.  Each such pass is charged
  // to the budget, and a tie that survives kMaxKeyed names means long
  // repeats: both decline.
  bool sort_range(int32_t *sa, int32_t begin, int32_t end, int32_t known) {
    if (end - begin <= kSmallGroup) return insertion_sort(sa, begin, end, known);
    budget_ -= end - begin;
    if (known > kMaxKeyed || budget_ < 0) return false;
    std::sort(sa + begin, sa + end, [this, known](int32_t a, int32_t b) {
      return name_after(a, known) < name_after(b, known);
    });
    for (int32_t run = begin; run < end;) {
      const int32_t key = name_after(sa[run], known);
      int32_t stop = run + 1;
      while (stop < end && name_after(sa[stop], known) == key) stop++;
      if (stop - run > 1 && !sort_range(sa, run, stop, known + 1)) return false;
      run = stop;
    }
    return true;
  }

private:
  // Is suffix a below suffix b, given that their first `known` names are
  // equal?  Once the budget is spent the answer is false, which keeps the
  // insertion sort's bounds; the order is abandoned then anyway.
  bool less(int32_t a, int32_t b, int32_t known) {
    for (int32_t k = known;; k++) {
      if (b + k == n1_) return false;
      if (a + k == n1_) return true;
      if (reduced_[a + k] != reduced_[b + k]) return reduced_[a + k] < reduced_[b + k];
      if (--budget_ < 0) return false;
    }
  }

  const int32_t *reduced_;
  int32_t n1_;
  int64_t budget_;
};

} // namespace

bool sort_reduced_directly(const int32_t *reduced, int32_t *sa, int32_t n1, int32_t names,
                           int32_t *space, size_t space_words) {
  // Fewer distinct names than this leaves groups too large to be worth it.
  if (names < n1 / 2 || space_words < static_cast<size_t>(names)) return false;

  // Step 1: end[c] becomes one past the last slot of name c's group.
  int32_t *end = space;
  std::fill(end, end + names, 0);
  for (int32_t x = 0; x < n1; x++) end[reduced[x]]++;
  int32_t sum = 0;
  for (int32_t c = 0; c < names; c++) {
    const int32_t here = end[c];
    end[c] = sum;
    sum += here;
  }
  for (int32_t x = 0; x < n1; x++) sa[end[reduced[x]]++] = x;

  // Steps 2 and 3, group by group.
  DirectSorter sorter(reduced, n1);
  int32_t begin = 0;
  for (int32_t c = 0; c < names; c++) {
    if (end[c] - begin > 1 && !sorter.sort_range(sa, begin, end[c], 1)) return false;
    begin = end[c];
  }
  return true;
}

} // namespace vq_internal
