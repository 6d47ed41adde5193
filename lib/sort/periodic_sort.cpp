// periodic_sort.cpp -- see periodic_sort.h.
//
// Why the prefix's order gives the block's.  Let w have smallest period p,
// u = w[0..p) (primitive, since a shorter period of u would be one of w),
// r = n % p > 0.  Rotation i of w reads the periodic text for R = n - i
// bytes, then w again from its start.  Name it by its class i % p and R.
//  - Two rotations of different classes with R >= p both: they read two
//    distinct rotations of u, which differ within p bytes, before either
//    wraps.  The class decides.
//  - Two of one class: they agree until the one with the smaller R wraps;
//    it then reads u from its start, the other u from r on (the same
//    offset for every pair), and those differ within p bytes, before the
//    other wraps (its R is larger by a multiple of p).  So within a class
//    the order follows R, one way for all classes: by smaller R first when
//    u < u[r..p) u[0..r), else by larger R first.
//  - Any rotation against one with R >= 2p: decided within the first one's
//    own R plus p bytes when R' < p, or within p bytes otherwise, so
//    without reaching where the second wraps; its R does not matter.
// So each class's members with R >= 2p form one contiguous group, placed
// among the other rotations by the class alone, and the rotations with
// R < 2p (the last 2p positions) are placed by their class and R alone,
// reading at most 3p bytes past their wrap, all of them periodic.  The
// prefix w[0 .. 3p + r) has the same classes, a long member of each class
// with R in [2p, 3p) and the same 2p short rotations: its order, with each
// such member widened to the block's whole group and the members with
// R >= 3p (which are in those groups) dropped, is the block's order.
#include "sort/periodic_sort.h"

#include <algorithm>
#include <cstring>

namespace vq_internal {

int32_t short_period(const uint8_t *w, int32_t n) {
  // Small blocks sort fast anyway, and the 8-byte keys below need room.
  constexpr int32_t kMinBlock = 64;
  if (n < kMinBlock) return 0;
  const int32_t max_p = n / 4;
  uint64_t head, tail;
  std::memcpy(&head, w, 8);
  std::memcpy(&tail, w + n - 8, 8);
  // Candidates are the places where the first eight bytes recur; each is
  // tested at the end of the block before the whole comparison, which
  // a block periodic only in part fails only after the periodic stretch:
  // the budget bounds what those failures cost.
  int64_t budget = 2 * static_cast<int64_t>(n);
  for (int32_t j = 1; j <= max_p; j++) {
    uint64_t at, back;
    std::memcpy(&at, w + j, 8);
    if (at != head) continue;
    std::memcpy(&back, w + n - 8 - j, 8);
    if (back != tail) continue;
    // In growing pieces, so that a failure costs about how far the two
    // agree, and is charged that.
    int32_t done = 0, piece = 64;
    const int32_t len = n - j;
    while (done < len) {
      const int32_t run = std::min(piece, len - done);
      if (std::memcmp(w + done, w + j + done, static_cast<size_t>(run)) != 0) break;
      done += run;
      piece = std::min(2 * piece, 4096);
    }
    if (done == len) return j;
    budget -= done + piece;
    if (budget < 0) return 0;
  }
  return 0;
}

namespace {

// How many units the sorted prefix holds besides the block's remainder
// (see the argument above: one long member per class and the 2p short
// rotations).
constexpr int32_t kPrefixUnits = 3;

struct Widen {
  const uint8_t *w;
  int32_t n, p, r, ns;
  bool small_r_first; // within a class: the member nearer the end first
  uint8_t *col;       // the last column, or null
  int32_t row_of_zero;
};

// The byte before rotation i of w, cyclically.
inline uint8_t byte_before(const Widen &s, int32_t i) { return s.w[i == 0 ? s.n - 1 : i - 1]; }

inline void put(Widen &s, uint32_t *ptr, int32_t slot, int32_t i) {
  ptr[slot] = static_cast<uint32_t>(i);
  if (s.col != nullptr) s.col[slot] = byte_before(s, i);
  if (i == 0) s.row_of_zero = slot;
}

// Writes, downward from slot *out, class rho's members with R >= 2p in the
// block: positions rho + k p for k = 0..last.  Written from the top, so the
// group's last member in sorted order comes first.
void write_group(Widen &s, uint32_t *ptr, int32_t *out, int32_t rho) {
  const int32_t last = (s.n - 2 * s.p - rho) / s.p;
  int32_t slot = *out;
  // HOT: on short periods nearly every rotation is written here.
  if (s.small_r_first) {
    // Sorted order: largest position first, so from the top the smallest.
    for (int32_t k = 0; k <= last; k++) put(s, ptr, --slot, rho + k * s.p);
  } else {
    for (int32_t k = last; k >= 0; k--) put(s, ptr, --slot, rho + k * s.p);
  }
  *out = slot;
}

} // namespace

bool sort_periodic_rotations(const uint8_t *w, int32_t n, int32_t p, uint32_t *ptr,
                             std::span<uint32_t> scratch, std::span<uint32_t> bit_scratch,
                             int32_t *orig_ptr, LmsDirect lms_direct, uint8_t *last_column) {
  if (p < 1 || 4 * int64_t{p} > n) return false;
  const int32_t r = n % p;
  if (r == 0) return false; // a whole repetition of u
  Widen s{w, n, p, r, kPrefixUnits * p + r, false, last_column, -1};
  // The prefix has period p and p does not divide its length, and p is
  // u's smallest period, so it is primitive too and the sorter takes it.
  int32_t prefix_orig = -1;
  if (!sort_rotations_fast(w, s.ns, ptr, scratch, bit_scratch, &prefix_orig, lms_direct))
    return false;
  // u against u[r..p) u[0..r), which is w[r .. r + p) by the period.
  s.small_r_first = std::memcmp(w, w + r, static_cast<size_t>(p)) < 0;

  // Drop the prefix's members with R >= 3p (positions 0..r), keeping the
  // order: their groups are written for the members with R in [2p, 3p).
  int32_t kept = 0;
  for (int32_t x = 0; x < s.ns; x++)
    if (ptr[x] > static_cast<uint32_t>(r)) ptr[kept++] = ptr[x];

  // Widen from the top down.  Every kept entry writes at least one slot,
  // so the slots written never reach the entries not yet read.
  int32_t out = n;
  const int32_t shift = n - s.ns;
  for (int32_t x = kept - 1; x >= 0; x--) {
    const auto i = static_cast<int32_t>(ptr[x]);
    if (i > p + r) {
      put(s, ptr, --out, i + shift); // one of the 2p short rotations
    } else {
      write_group(s, ptr, &out, i < p ? i : i - p);
    }
  }
  // Always true by the argument above; the test costs nothing and keeps a
  // miscounted widening from reaching the output.
  if (out != 0 || s.row_of_zero < 0) return false;
  *orig_ptr = s.row_of_zero;
  return true;
}

} // namespace vq_internal
