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
//
// A stretch w[0..m) of period p with a tail w[m..n) that breaks it
// (w[m] != w[m - p]) and does not continue it across the wrap (w[n - 1] !=
// w[p - 1]) works the same way, with R measured to m:
//  - Within a class the member nearer the break reads w[m] there, the
//    other w[m - p]: one byte decides, the same for every pair.
//  - Any text of period p that does not start in the stretch's first
//    m - p bytes ends within the tail's length plus p bytes of the break
//    or of the wrap, so a member with R >= tail + 2p is placed by its
//    class alone, and its class's such members form one group.
// The copy is the stretch cut by whole units to a few units more than the
// tail, then the tail: the same classes, the same rotations near the break
// and in the tail, each reading the same bytes for as long as the
// comparisons among them last (two such rotations that both wrap into the
// stretch meet it less than a tail apart, and are decided within two units
// of that or at the break).  That argument is the outline; the tests, which
// compare every period up to 9 with tails up to a dozen units against a
// plain sort, find wrong orders when the stretch is cut to a few units
// without the tail's length, and none with it.
#include "sort/periodic_sort.h"

#include <algorithm>
#include <cstring>

namespace vq_internal {

namespace {

// How far x[0..len) and y[0..len) agree, in growing pieces, so that a
// comparison costs about what it finds.
int32_t agreement(const uint8_t *x, const uint8_t *y, int32_t len) {
  int32_t done = 0, piece = 64;
  while (done < len) {
    const int32_t run = std::min(piece, len - done);
    if (std::memcmp(x + done, y + done, static_cast<size_t>(run)) != 0) {
      while (x[done] == y[done]) done++;
      return done;
    }
    done += run;
    piece = std::min(2 * piece, 4096);
  }
  return done;
}

// The widened classes' threshold in units beyond the tail, and what the
// copy's stretch keeps beyond it: units and tails (see the argument above).
constexpr int32_t kLongUnits = 2;
constexpr int32_t kMarginUnits = 4;
constexpr int32_t kTailsKept = 1;

// The tail form pays when the copy is at most three quarters of the block:
// the copy is sorted in full, and the widening is one pass at well under a
// tenth of the sort's cost per byte.  (It also leaves the room for the
// copy's bytes behind its order in the output array.)
bool tail_form_pays(int64_t n, int64_t p, int64_t m) {
  const int64_t tail = n - m;
  const int64_t copy = (kTailsKept + 1) * tail + (kLongUnits + kMarginUnits + 1) * p;
  return m < n && copy <= 3 * n / 4 && m >= kTailsKept * tail + (kLongUnits + kMarginUnits) * p;
}

} // namespace

PeriodicPrefix find_periodic_prefix(const uint8_t *w, int32_t n) {
  // Small blocks sort fast anyway, and the 8-byte keys below need room.
  constexpr int32_t kMinBlock = 64;
  if (n < kMinBlock) return {};
  const int32_t max_p = n / 4;
  uint64_t head;
  std::memcpy(&head, w, 8);
  // Candidates are the places where the first eight bytes recur; a block
  // periodic only in part fails each after its periodic stretch, so the
  // budget bounds what those failures cost.  The first candidate taken is
  // the smallest period of its stretch: a smaller one would have a longer
  // stretch and have been taken before.
  int64_t budget = 2 * static_cast<int64_t>(n);
  for (int32_t j = 1; j <= max_p; j++) {
    uint64_t at;
    std::memcpy(&at, w + j, 8);
    if (at != head) continue;
    const int32_t done = agreement(w, w + j, n - j);
    const int32_t m = j + done;
    if (m == n || tail_form_pays(n, j, m)) return {j, m};
    budget -= done + 64;
    if (budget < 0) return {};
  }
  return {};
}

int32_t short_period(const uint8_t *w, int32_t n) {
  const PeriodicPrefix s = find_periodic_prefix(w, n);
  return s.length == n ? s.period : 0;
}

namespace {

// The widening: the copy's order, with each class's representative (R in
// [th, th + p), R measured to the break) replaced by the block's whole
// group of that class and the copy's other long members dropped.
struct Widen {
  const uint8_t *w;   // the block (not rotated)
  int32_t start;      // rotation i of the stretch's text is rotation i + start of w
  int32_t n, p;
  int32_t m;          // the break: the end of the periodic stretch (n: the wrap)
  int32_t th;         // members with R >= th are widened
  bool small_r_first; // within a class: the member nearer the break first
  uint8_t *col;       // the last column, or null
  int32_t row_of_zero;
};

// Rotation i of the stretch's text (i < n) as a rotation of the block.
// kRotated: whether the stretch starts elsewhere than at 0; a template
// parameter, since on short periods the widening is nearly all the work
// and the mapping cost a fifth of it.
template <bool kRotated = true>
inline int32_t in_block(const Widen &s, int32_t i) {
  if constexpr (!kRotated) return i;
  const int32_t b = i + s.start;
  return b >= s.n ? b - s.n : b;
}

template <bool kRotated>
inline void put(Widen &s, uint32_t *ptr, int32_t slot, int32_t i) {
  const int32_t b = in_block<kRotated>(s, i);
  ptr[slot] = static_cast<uint32_t>(b);
  // The byte before it, cyclically.
  if (s.col != nullptr) s.col[slot] = s.w[b == 0 ? s.n - 1 : b - 1];
  if (b == 0) s.row_of_zero = slot;
}

// Writes, downward from slot *out, class rho's members with R >= th in the
// block: positions rho + k p for k = 0..last.  Written from the top, so the
// group's last member in sorted order comes first.  False, writing
// nothing, when the group does not fit below *out (never, by the count).
template <bool kRotated>
bool write_group(Widen &s, uint32_t *ptr, int32_t *out, int32_t rho) {
  const int32_t last = (s.m - s.th - rho) / s.p;
  if (last + 1 > *out) return false;
  int32_t slot = *out;
  // HOT: on short periods nearly every rotation is written here.
  if (s.small_r_first) {
    // Sorted order: largest position first, so from the top the smallest.
    for (int32_t k = 0; k <= last; k++) put<kRotated>(s, ptr, --slot, rho + k * s.p);
  } else {
    for (int32_t k = last; k >= 0; k--) put<kRotated>(s, ptr, --slot, rho + k * s.p);
  }
  *out = slot;
  return true;
}

// ptr[0..ns) holds the order of the copy, whose stretch ends at ms; it
// stands for the block with the stretch longer by n - ns.
template <bool kRotated>
bool widen(Widen &s, uint32_t *ptr, int32_t ns, int32_t ms) {
  // Drop the copy's members with R >= th + p, keeping the order: their
  // groups are written for the members with R in [th, th + p).
  const int64_t drop_to = int64_t{ms} - s.th - s.p; // positions 0..drop_to
  int32_t kept = 0;
  for (int32_t x = 0; x < ns; x++)
    if (static_cast<int64_t>(ptr[x]) > drop_to) ptr[kept++] = ptr[x];

  // From the top down.  Every kept entry writes at least one slot, so the
  // slots written never reach the entries not yet read.
  const int32_t group_to = ms - s.th, shift = s.n - ns;
  int32_t out = s.n;
  for (int32_t x = kept - 1; x >= 0; x--) {
    const auto i = static_cast<int32_t>(ptr[x]);
    if (i > group_to) {
      if (out == 0) return false;
      put<kRotated>(s, ptr, --out, i + shift); // a rotation near the break or past it
    } else if (!write_group<kRotated>(s, ptr, &out, i % s.p)) {
      return false;
    }
  }
  return out == 0 && s.row_of_zero >= 0;
}

} // namespace

namespace {

// dst = the rotation of w[0..n) starting at from, its first len bytes.
void copy_cyclic(uint8_t *dst, const uint8_t *w, int32_t n, int32_t from, int32_t len) {
  const int32_t first = std::min(len, n - from);
  std::memcpy(dst, w + from, static_cast<size_t>(first));
  std::memcpy(dst + first, w, static_cast<size_t>(len - first));
}

} // namespace

namespace {

// Whether ptr[0..n) lists every rotation of the primitive block w once, in
// increasing order, with *orig_ptr the row of rotation 0 and last_column
// (when given) each row's preceding byte.  Rows k and k+1 are in order when
// their first bytes are, or, those being equal, their successors' rows are:
// along a chain of equal bytes this carries to the first difference, so the
// adjacent pairs prove the whole order.  The ranks go into the scratch as 3
// bytes each (n < 2^24, and the scratch holds 3n bytes), which the sorter
// is done with.  One pass in row order and one in rank lookups: a check for
// the stretch-and-tail form, whose copy length is bounded by measurement
// rather than by proof, so that a wrong order can never reach the output.
bool rotation_order_holds(const uint8_t *w, int32_t n, const uint32_t *ptr,
                          std::span<uint32_t> scratch, int32_t orig_ptr,
                          const uint8_t *last_column) {
  if (scratch.size() * 4 < 3 * static_cast<size_t>(n)) return false;
  auto *rank = reinterpret_cast<uint8_t *>(scratch.data());
  std::memset(rank, 0xff, 3 * static_cast<size_t>(n));
  auto rank_of = [&](uint32_t i) {
    return uint32_t{rank[3 * i]} | uint32_t{rank[3 * i + 1]} << 8 | uint32_t{rank[3 * i + 2]} << 16;
  };
  for (int32_t k = 0; k < n; k++) {
    const uint32_t i = ptr[k];
    if (i >= static_cast<uint32_t>(n) || rank_of(i) != 0xffffffu) return false;
    rank[3 * i] = static_cast<uint8_t>(k);
    rank[3 * i + 1] = static_cast<uint8_t>(k >> 8);
    rank[3 * i + 2] = static_cast<uint8_t>(k >> 16);
    if (last_column != nullptr && last_column[k] != w[i == 0 ? n - 1 : i - 1]) return false;
  }
  if (orig_ptr < 0 || orig_ptr >= n || ptr[orig_ptr] != 0) return false;
  const auto next = [n](uint32_t i) { return i + 1 == static_cast<uint32_t>(n) ? 0u : i + 1; };
  for (int32_t k = 0; k + 1 < n; k++) {
    const uint32_t i = ptr[k], j = ptr[k + 1];
    if (w[i] > w[j]) return false;
    if (w[i] == w[j] && rank_of(next(i)) >= rank_of(next(j))) return false;
  }
  return true;
}

} // namespace

bool sort_periodic_rotations(const uint8_t *w, int32_t n, PeriodicPrefix stretch, uint32_t *ptr,
                             std::span<uint32_t> scratch, std::span<uint32_t> bit_scratch,
                             int32_t *orig_ptr, LmsDirect lms_direct, uint8_t *last_column) {
  const int32_t p = stretch.period, m = stretch.length, start = stretch.start;
  if (p < 1 || 4 * int64_t{p} > n || m > n || start < 0 || start >= n) return false;
  // v: the block from the stretch's start on, cyclically.
  auto v = [&](int32_t i) { return w[i + start < n ? i + start : i + start - n]; };
  Widen s{w, start, n, p, m, 0, false, last_column, -1};
  int32_t ns = 0, ms = 0;
  const uint8_t *copy = w;
  if (m == n) {
    const int32_t r = n % p;
    if (r == 0) return false; // a whole repetition of u
    // A stretch across the wrap would need its prefix copied; the search
    // offers whole periods only from the block's start.
    if (start != 0) return false;
    // The copy is the block's first 3p + r bytes; it has period p, which
    // does not divide its length, so it is primitive and the sorter takes it.
    s.th = kLongUnits * p;
    ns = ms = s.th + p + r;
    // u against u[r..p) u[0..r), which is w[r .. r + p) by the period.
    s.small_r_first = std::memcmp(w, w + r, static_cast<size_t>(p)) < 0;
  } else {
    const int32_t tail = n - m;
    if (!tail_form_pays(n, p, m) || v(n - 1) == v(p - 1)) return false;
    s.th = tail + kLongUnits * p;
    const int32_t need = kTailsKept * tail + (kLongUnits + kMarginUnits) * p;
    ms = m - p * ((m - need) / p);
    ns = ms + tail;
    // The copy: the stretch cut by whole units, then the tail, kept as
    // bytes above where its order goes (tail_form_pays leaves the room).
    auto *bytes = reinterpret_cast<uint8_t *>(ptr + ns);
    copy_cyclic(bytes, w, n, start, ms);
    copy_cyclic(bytes + ms, w, n, in_block(s, m), tail);
    copy = bytes;
    // At the break the nearer member reads v[m], the other v[m - p].
    s.small_r_first = v(m) < v(m - p);
  }
  int32_t copy_orig = -1;
  if (!sort_rotations_fast(copy, ns, ptr, scratch, bit_scratch, &copy_orig, lms_direct))
    return false;
  if (!(start == 0 ? widen<false>(s, ptr, ns, ms) : widen<true>(s, ptr, ns, ms))) return false;
  if (m != n && !rotation_order_holds(w, n, ptr, scratch, s.row_of_zero, last_column)) return false;
  *orig_ptr = s.row_of_zero;
  return true;
}

PeriodicPrefix find_periodic_stretch_at_end(const uint8_t *w, int32_t n, uint8_t *rotated) {
  constexpr int32_t kMinBlock = 64;
  if (n < kMinBlock) return {};
  const int32_t max_p = n / 4;
  uint64_t last;
  std::memcpy(&last, w + n - 8, 8);
  // As find_periodic_prefix, mirrored: candidates are where the last eight
  // bytes recur, each followed back to where its period breaks.
  int64_t budget = 2 * static_cast<int64_t>(n);
  for (int32_t j = 1; j <= max_p; j++) {
    uint64_t at;
    std::memcpy(&at, w + n - 8 - j, 8);
    if (at != last) continue;
    int32_t done = 0; // w[n - j - done .. n - j) == w[n - done .. n)
    const int32_t len = n - j;
    while (done < len) {
      const int32_t run = std::min<int32_t>(len - done, 64);
      if (std::memcmp(w + len - done - run, w + n - done - run, static_cast<size_t>(run)) != 0) {
        while (w[len - done - 1] == w[n - done - 1]) done++;
        break;
      }
      done += run;
    }
    const int32_t stretch = j + done;
    if (stretch < n && tail_form_pays(n, j, stretch)) {
      // The stretch may go on across the wrap: measure it from its start.
      const int32_t from = n - stretch;
      copy_cyclic(rotated, w, n, from, n);
      PeriodicPrefix found = find_periodic_prefix(rotated, n);
      if (found.period == 0 || found.length == n) return {};
      found.start = from;
      return found;
    }
    budget -= done + 64;
    if (budget < 0) return {};
  }
  return {};
}

} // namespace vq_internal
