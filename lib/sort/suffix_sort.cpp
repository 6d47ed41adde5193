// suffix_sort.cpp -- rotation order by induced suffix sorting.
//
// Why a suffix sort gives the rotation order: let v be the block rotated to
// start at its least rotation.  If the block has no equal rotations, v is a
// Lyndon word (strictly smaller than each of its proper suffixes), and for
// such a word comparing two rotations is the same as comparing the two
// suffixes they start with, where a suffix that runs out first is the
// smaller.  So the rotation order of v is the suffix order of v with an
// end marker below every byte, and the block's order is v's shifted back by
// the rotation.
//
// The suffix order comes from induced sorting (classify every suffix as
// L, greater than the suffix after it, or S, smaller; sort only the LMS
// substrings -- an S suffix right after an L one, up to the next such
// position -- by two linear scans; name them, sort the reduced string of
// names recursively when names repeat; then two more linear scans place
// every suffix from the sorted LMS suffixes).  Everything is linear, so
// long repeats, which make comparison sorts slow, cost nothing extra.
// On most byte blocks, though, the LMS suffixes differ within a few words,
// and sorting them directly as strings (lms_sort.cpp) is cheaper than the
// first two stages; that sort declines the blocks with long repeats,
// which then take the stages above.
//
// The least rotation is found among the rotations that start a run of the
// smallest byte, each compared word by word with the least so far.  Where
// candidates share long prefixes (near-periodic blocks) a second search
// takes over, in which a comparison rules out as many positions as it read
// bytes, so that it stays linear there too.  The same comparison notices a
// whole repetition (two equal candidates), which is declined before any
// sorting.
//
// Why it is fast:
//  - The scans read SA sequentially but the text at random.  Each scan
//    prefetches the text byte a fixed distance ahead, which hides most of
//    those misses (the block is about as large as a core's L2).  The
//    writes go to one stream per bucket, too many for the hardware
//    prefetcher, so each write requests the line two ahead in its bucket.
//  - The sorted LMS positions are picked out by the scan that sorts them,
//    and placed for the final scans by one block move per byte bucket
//    (sorted suffixes come grouped by first byte), so neither costs a pass
//    over the whole array or a random read.
//  - L/S types are never stored: in the left-to-right scan the predecessor
//    of a listed suffix is L exactly when its byte is >= the suffix's first
//    byte, and in the right-to-left scan a suffix is S exactly when its slot
//    lies above its bucket's fill pointer.  Only LMS positions get a bit,
//    built 32 at a time, so the walks over them (placing, naming, mapping
//    back) skip the other positions without a branch each.
//  - Naming compares LMS substrings eight bytes at a time and takes their
//    lengths from the bit array, so it needs no pass of its own.
//  - A reduced string with half its names or more distinct (most below the
//    first level) is sorted by its leading names instead of recursing
//    (reduced_direct.h).
//  - The scan over names requests each bucket counter a few entries
//    early, since a reduced problem's counters do not fit in L1.
//  - Indices are 32 bits throughout; the reduced string and its suffix array
//    share the output array; the bucket counters of the reduced problems
//    live in the caller's scratch and the bits in its radix table, so
//    nothing is allocated.
#include "sort/suffix_sort.h"
#include "sort/lms_sort.h"

#include "sort/reduced_direct.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "common/cpu_features.h"

#if VQ_HAVE_ISA(SSE2)
#include <emmintrin.h>
#endif

namespace vq_internal {
namespace {

// Marks an empty slot of SA.  Position 0 never has a predecessor to induce,
// so tests `j > 0` skip empties, position 0 and flagged entries at once.
constexpr int32_t kEmpty = -1;

// How many SA entries ahead the scans prefetch the text.  Far enough to
// cover a miss to L3, near enough that the line is still there when used.
constexpr int32_t kPrefetchAhead = 32;

// How many sorted LMS positions ahead the final placement prefetches the
// text; each step is short, so a smaller distance covers a miss.
constexpr int32_t kPlaceAhead = 16;

// Prefetches the text at index j - 1 of the entry read ahead.  The entry may
// be empty or flagged (negative); a prefetch of a wild address is harmless,
// and integer arithmetic keeps it from being pointer arithmetic off the end.
template <class C>
inline void prefetch_pred(const C *text, int32_t j) {
  auto addr = reinterpret_cast<uintptr_t>(text) +
              static_cast<uintptr_t>(static_cast<intptr_t>(j) - 1) * sizeof(C);
  __builtin_prefetch(reinterpret_cast<const void *>(addr));
}

// The scans write each bucket as a stream (upward in the left-to-right
// scan, downward in the other); with 256 buckets those are more streams
// than the hardware prefetcher follows, so each new line of a bucket would
// stall the stores.  Requesting the line a fixed distance past the slot
// being written costs one instruction and no load.
constexpr int32_t kBucketAhead = 32;

inline void prefetch_bucket_ahead(int32_t *sa, int32_t slot) {
  auto addr = reinterpret_cast<uintptr_t>(sa) +
              static_cast<uintptr_t>(static_cast<intptr_t>(slot) + kBucketAhead) * 4;
  __builtin_prefetch(reinterpret_cast<const void *>(addr), 1);
}

inline void prefetch_bucket_behind(int32_t *sa, int32_t slot) {
  auto addr = reinterpret_cast<uintptr_t>(sa) +
              static_cast<uintptr_t>(static_cast<intptr_t>(slot) - kBucketAhead) * 4;
  __builtin_prefetch(reinterpret_cast<const void *>(addr), 1);
}

// ---- Buckets --------------------------------------------------------------

// Bucket bounds of a text over an alphabet [0, k).  Byte texts keep their
// 257 bounds on the stack; a reduced problem keeps them in the scratch when
// twice its alphabet fits, and otherwise recounts the text each time (which
// only the rare reduced problems with nearly all-distinct names need).
template <class C>
class Buckets {
public:
  Buckets(const C *text, int32_t n, int32_t k, int32_t *space, size_t space_words)
      : text_(text), n_(n), k_(k), fill_(space) {
    if (space_words >= 2 * static_cast<size_t>(k) + 1) {
      bounds_ = space + k;
      count_into(bounds_);
    }
  }

  // The reduced problem below this one reused the scratch: count again.
  void reload() {
    if (bounds_ != nullptr) count_into(bounds_);
  }

  // Words at the start of the scratch that must survive for the bounds to
  // stay valid (the fill pointers are rebuilt from them at every use).
  size_t words_kept() const { return bounds_ != nullptr ? 2 * static_cast<size_t>(k_) + 1 : 0; }

  // fill[c] = first slot of bucket c.
  int32_t *heads() {
    if (bounds_ != nullptr) {
      std::memcpy(fill_, bounds_, sizeof(int32_t) * k_);
    } else {
      count_into(fill_);
    }
    return fill_;
  }

  // fill[c] = last slot of bucket c.
  int32_t *tails() {
    if (bounds_ != nullptr) {
      for (int32_t c = 0; c < k_; c++) fill_[c] = bounds_[c + 1] - 1;
    } else {
      count_into(fill_);
      for (int32_t c = 0; c < k_ - 1; c++) fill_[c] = fill_[c + 1] - 1;
      fill_[k_ - 1] = n_ - 1;
    }
    return fill_;
  }

private:
  // Writes bucket starts into out[0..k) and, when there is room, n at out[k].
  void count_into(int32_t *out) {
    std::fill(out, out + k_, 0);
    for (int32_t i = 0; i < n_; i++) out[text_[i]]++;
    int32_t sum = 0;
    for (int32_t c = 0; c < k_; c++) {
      int32_t here = out[c];
      out[c] = sum;
      sum += here;
    }
    if (out == bounds_) out[k_] = sum;
  }

  const C *text_;
  int32_t n_;
  int32_t k_;
  int32_t *fill_;
  int32_t *bounds_ = nullptr;
};

// Byte texts: the 256 bounds are counted once and kept on the stack.
template <>
class Buckets<uint8_t> {
public:
  // count: the byte histogram, which the caller has already taken.
  Buckets(const int32_t *count) {
    int32_t sum = 0;
    for (int c = 0; c < 256; c++) {
      bounds_[c] = sum;
      sum += count[c];
    }
    bounds_[256] = sum;
  }
  void reload() {}
  size_t words_kept() const { return 0; }
  // One past the last slot of bucket c.
  int32_t end(int c) const { return bounds_[c + 1]; }
  int32_t *heads() {
    std::copy(bounds_, bounds_ + 256, fill_);
    return fill_;
  }
  int32_t *tails() {
    for (int c = 0; c < 256; c++) fill_[c] = bounds_[c + 1] - 1;
    return fill_;
  }

private:
  int32_t bounds_[257];
  int32_t fill_[256];
};

// ---- Types and LMS positions ------------------------------------------------

// One bit per position, set at LMS positions (an S suffix whose predecessor
// is L).  Built once per level, branch-free; visiting the set bits with
// count-leading-zeros then costs one step per LMS position and no
// mispredicted branch per text position, which the three walks over the
// LMS positions (placing, measuring, mapping back) would otherwise pay.
class LmsBits {
public:
  static constexpr size_t words_for(int32_t n) { return (static_cast<size_t>(n) + 31) / 32; }

  // Types right to left: the last suffix is L (the end marker is below
  // every symbol); i is S when its symbol is smaller than the next one's,
  // or equal and the next one is S.  Bytes and names alike take 32
  // positions per step (see below the class).
  template <class C>
  LmsBits(const C *text, int32_t n, uint32_t *words);

  // Calls f(p) for every LMS position p, from the right end to the left.
  template <class F>
  void for_each_backwards(F f) const {
    for (size_t w = count_; w-- > 0;) {
      uint32_t bits = words_[w];
      while (bits != 0) {
        int top = 31 - __builtin_clz(bits);
        bits &= ~(uint32_t{1} << top);
        f(static_cast<int32_t>(w * 32 + top));
      }
    }
  }

  void prefetch(int32_t p) const { __builtin_prefetch(words_ + (static_cast<uint32_t>(p) >> 5)); }

  // The first LMS position after p, or n if there is none.
  int32_t next_after(int32_t p, int32_t n) const {
    uint32_t q = static_cast<uint32_t>(p) + 1;
    size_t w = q >> 5;
    if (w >= count_) return n;
    uint32_t bits = words_[w] >> (q & 31) << (q & 31);
    while (bits == 0) {
      if (++w == count_) return n;
      bits = words_[w];
    }
    return static_cast<int32_t>(w * 32 + __builtin_ctz(bits));
  }

  // Where the next level's bits go.
  uint32_t *end() const { return words_ + count_; }

private:
  uint32_t *words_;
  size_t count_;
};

// lt and eq bit k: t[k] < t[k + 1] and t[k] == t[k + 1], for k in 0..31
// (reads t[0..32]), one position at a time.
template <class C>
[[maybe_unused]] inline void compare_with_next_plainly(const C *t, uint32_t *lt, uint32_t *eq) {
  uint32_t l = 0, e = 0;
  for (int k = 0; k < 32; k++) {
    l |= static_cast<uint32_t>(t[k] < t[k + 1]) << k;
    e |= static_cast<uint32_t>(t[k] == t[k + 1]) << k;
  }
  *lt = l;
  *eq = e;
}

// The same for bytes.  SSE2 compares 16 bytes at once; unsigned order is
// the signed order of the bytes with their top bit flipped.
inline void compare_with_next(const uint8_t *t, uint32_t *lt, uint32_t *eq) {
#if VQ_HAVE_ISA(SSE2)
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  uint32_t l = 0, e = 0;
  for (int h = 0; h < 2; h++) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + 16 * h));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + 16 * h + 1));
    e |= static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) << (16 * h);
    __m128i less = _mm_cmplt_epi8(_mm_xor_si128(a, flip), _mm_xor_si128(b, flip));
    l |= static_cast<uint32_t>(_mm_movemask_epi8(less)) << (16 * h);
  }
  *lt = l;
  *eq = e;
#else
  compare_with_next_plainly(t, lt, eq);
#endif
}

// Names: as compare_with_next for bytes, four names per SSE2 compare.
// Names are below 2^31, so the signed compare orders them.
inline void compare_with_next(const int32_t *t, uint32_t *lt, uint32_t *eq) {
#if VQ_HAVE_ISA(SSE2)
  uint32_t l = 0, e = 0;
  for (int q = 0; q < 8; q++) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + 4 * q));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + 4 * q + 1));
    e |= static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b)))) << (4 * q);
    l |= static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(a, b)))) << (4 * q);
  }
  *lt = l;
  *eq = e;
#else
  compare_with_next_plainly(t, lt, eq);
#endif
}

// The S bits of 32 positions at once.  S(k) = lt(k) | (eq(k) & S(k + 1))
// carries from each bit to the one below, like an adder's carry running
// the other way; six doubling steps (a parallel prefix) settle all 32, with
// the S bit of the position above the chunk entering as bit 32.
inline uint32_t s_types(uint32_t lt, uint32_t eq, uint32_t s_above) {
  uint64_t g = lt | (static_cast<uint64_t>(s_above) << 32);
  uint64_t p = eq;
  for (int d = 1; d <= 32; d *= 2) {
    g |= p & (g >> d);
    p &= p >> d;
  }
  return static_cast<uint32_t>(g);
}

template <class C>
LmsBits::LmsBits(const C *text, int32_t n, uint32_t *words)
    : words_(words), count_(words_for(n)) {
  // The top word (holding position n - 1) the plain way, one position at a
  // time; below it every word's 32 positions and their successors lie
  // inside the text.
  const uint32_t top = static_cast<uint32_t>(n - 1) >> 5;
  uint32_t next_is_s = 0;
  uint32_t word = 0;
  for (int32_t i = n - 2; i >= static_cast<int32_t>(32 * top); i--) {
    uint32_t is_s = (text[i] < text[i + 1]) | ((text[i] == text[i + 1]) & next_is_s);
    word |= (next_is_s & (is_s ^ 1)) << ((i + 1) & 31);
    next_is_s = is_s;
  }
  // `word` now lacks its bit 0, which needs the type of the position below.
  for (uint32_t w = top; w-- > 0;) {
    uint32_t lt, eq;
    compare_with_next(text + 32 * w, &lt, &eq);
    uint32_t s = s_types(lt, eq, next_is_s);
    words_[w + 1] = word | (next_is_s & ~(s >> 31) & 1u);
    word = s & ~(s << 1) & ~1u; // S here, L just below; bit 0 pending
    next_is_s = s & 1u;
  }
  words_[0] = word; // position 0 is never LMS
}



// ---- The induce scans (hot) --------------------------------------------------

// A reduced problem has up to n/2 names, so its bucket counters (a hundred
// kilobytes and more) are read and written at random, where the byte
// level's 256 sit in L1.  The left-to-right scan over names therefore runs
// a two-stage software pipeline over the entries ahead of the one placed:
// kPrefetchAhead on it requests the predecessor's name, as the byte scan
// does; kCounterAhead on, that name is in cache, so it is read and its
// counter requested.  An entry read ahead may still change before the scan
// reaches it (an empty slot being filled), which only costs a useless
// request.  (Measured and left out, as they cost more than they saved: a
// third stage requesting the slot the counter points to, and the same
// pipeline in the right-to-left scan, whose counters are mostly those of
// the few buckets just above the one being read.)
constexpr int32_t kCounterAhead = 16;

// The counter stage for entry j: requests the counter of its predecessor's
// name.  j may be empty or flagged; position 0 stands in for it then (a
// harmless real load), chosen without a branch.
inline void prefetch_counter(const int32_t *text, const int32_t *counters, int32_t j) {
  const uint32_t pred = j > 0 ? static_cast<uint32_t>(j - 1) : 0u;
  __builtin_prefetch(counters + text[pred], 1);
}

// Left to right: every listed suffix j whose predecessor j - 1 is L puts it
// at the head of its bucket.  The predecessor of an L or LMS suffix is L
// exactly when its symbol is >= the suffix's first symbol, so no types are
// needed.  The suffix n - 1 (preceding the end marker) goes first.
template <class C>
void induce_l(const C *text, int32_t *sa, int32_t n, int32_t *head) {
  sa[head[text[n - 1]]++] = n - 1;
  int32_t i = 0;
  // HOT: one step per suffix; the text byte of the entry kPrefetchAhead on
  // is requested now, so the random read below mostly hits.
  for (; i < n - kPrefetchAhead; i++) {
    prefetch_pred(text, sa[i + kPrefetchAhead]);
    int32_t j = sa[i];
    if (j > 0) {
      C c = text[j - 1];
      if (c >= text[j]) {
        int32_t h = head[c]++;
        prefetch_bucket_ahead(sa, h);
        sa[h] = j - 1;
      }
    }
  }
  for (; i < n; i++) {
    int32_t j = sa[i];
    if (j > 0) {
      C c = text[j - 1];
      if (c >= text[j]) sa[head[c]++] = j - 1;
    }
  }
}

// Right to left: every suffix j whose predecessor is S puts it at the tail
// of its bucket.  The predecessor is S when its symbol is smaller, or equal
// and j itself is S; j is S exactly when its slot i lies above the fill
// pointer of its bucket (S suffixes are the bucket's top, filled downward,
// and each is written before the scan reaches it).  With kMarkLms the
// written entry is complemented when it is an LMS position, so the scan
// skips it (its predecessor is L), and when the scan reaches it, it is
// final: it is copied to the top of SA then, and the LMS positions end up
// there in sorted order without a pass of their own.  That is safe
// because every write of the scan goes below the slot being read (a
// predecessor of an S suffix is smaller), so the slots above it are free,
// and at most one entry is copied per slot passed.  Returns how many
// (with kMarkLms; 0 otherwise).
template <class C, bool kMarkLms>
int32_t induce_s(const C *text, int32_t *sa, int32_t n, int32_t *tail) {
  int32_t top = n;
  auto step = [&](int32_t i) {
    int32_t j = sa[i];
    if constexpr (kMarkLms) {
      if (j < kEmpty) {
        sa[--top] = ~j;
        return;
      }
    }
    if (j > 0) {
      C c = text[j - 1];
      C d = text[j];
      if (c < d || (c == d && i > tail[d])) {
        int32_t p = j - 1;
        if constexpr (kMarkLms) {
          if (p > 0 && text[p - 1] > c) p = ~p;
        }
        int32_t t = tail[c]--;
        prefetch_bucket_behind(sa, t);
        sa[t] = p;
      }
    }
  };
  int32_t i = n - 1;
  // HOT: as in induce_l, mirrored.
  for (; i >= kPrefetchAhead; i--) {
    prefetch_pred(text, sa[i - kPrefetchAhead]);
    step(i);
  }
  for (; i >= 0; i--) step(i);
  return n - top;
}

// What the last scan of the byte level finishes besides the order (see
// induce_s_final).
struct FinalPass {
  uint32_t shift;        // the least rotation: suffix j of v is rotation j + shift
  uint8_t *last_column;  // the byte before each rotation, in sorted order, or null
  int32_t row_of_zero;   // out: the row of rotation 0 of the block
  int32_t first;         // out: the suffix in row 0 (0 for a Lyndon word)
};

// The last right-to-left scan of the byte level, as induce_s, and the end
// of the output too: once the scan has read slot i, nothing reads or writes
// it again (every write goes below the slot being read), and its entry is
// final.  So right there the entry is turned into block coordinates, the
// row of rotation 0 is noted, and the slot's last-column byte -- the
// predecessor's byte, which the step loads anyway -- is stored.  That saves
// the order a pass of its own and the move-to-front stage a random read of
// the block per rotation (its largest cost, since the block is larger than
// the fast caches); the byte stores are one sequential stream.
// (Kept out of line: inlined into the sorter's entry, it lost its loop
// variables to the stack.)
template <bool kColumn>
[[gnu::noinline]] void induce_s_final(const uint8_t *text, int32_t *sa, int32_t n, int32_t *tail, FinalPass *out) {
  const uint32_t shift = out->shift, un = static_cast<uint32_t>(n);
  // The suffix that is rotation 0 of the block.
  const int32_t zero_at = shift == 0 ? 0 : static_cast<int32_t>(un - shift);
  uint8_t *const col = out->last_column;
  int32_t row = -1;
  auto step = [&](int32_t i) {
    // Every slot is filled by the time the scan reads it: j >= 0.
    const int32_t j = sa[i];
    uint8_t c = text[n - 1]; // the byte before suffix 0, cyclically
    if (j > 0) {
      c = text[j - 1];
      const uint8_t d = text[j];
      if (c < d || (c == d && i > tail[d])) {
        int32_t t = tail[c]--;
        prefetch_bucket_behind(sa, t);
        sa[t] = j - 1;
      }
    }
    if constexpr (kColumn) col[i] = c;
    row = j == zero_at ? i : row;
    // Wraps about half the time, at random: a mask, not a branch.
    const uint32_t s = static_cast<uint32_t>(j) + shift;
    const uint32_t wrap = un & (0u - static_cast<uint32_t>(s >= un));
    sa[i] = static_cast<int32_t>(s - wrap);
  };
  int32_t i = n - 1;
  // HOT: as in induce_s.
  for (; i >= kPrefetchAhead; i--) {
    prefetch_pred(text, sa[i - kPrefetchAhead]);
    step(i);
  }
  for (; i >= 1; i--) step(i);
  out->first = sa[0];
  step(0);
  out->row_of_zero = row;
}

template <>
void induce_l<int32_t>(const int32_t *text, int32_t *sa, int32_t n, int32_t *head) {
  sa[head[text[n - 1]]++] = n - 1;
  auto step = [&](int32_t i) {
    int32_t j = sa[i];
    if (j > 0) {
      int32_t c = text[j - 1];
      if (c >= text[j]) {
        int32_t h = head[c]++;
        prefetch_bucket_ahead(sa, h);
        sa[h] = j - 1;
      }
    }
  };
  int32_t i = 0;
  // HOT: the two requests (see above), then the step itself.
  for (; i < n - kPrefetchAhead; i++) {
    prefetch_pred(text, sa[i + kPrefetchAhead]);
    prefetch_counter(text, head, sa[i + kCounterAhead]);
    step(i);
  }
  for (; i < n; i++) step(i);
}

// ---- Naming ---------------------------------------------------------------------

// Are the LMS substrings at a and b (lengths la, lb, counted up to and
// including the next LMS symbol) equal?  The one reaching the end marker
// is unique.
template <class C>
inline bool same_substring(const C *text, int32_t n, int32_t a, int32_t la,
                           int32_t b, int32_t lb) {
  if (la != lb || a + la > n || b + lb > n) return false;
  for (int32_t x = 0; x < la; x++)
    if (text[a + x] != text[b + x]) return false;
  return true;
}

// Bytes: eight at a time.  Most LMS substrings of real data are a few bytes
// long, so this is usually one masked word compare.  The byte text lies in
// the sorter's scratch with the bucket space behind it, so reading up to 7
// bytes past its end stays inside the scratch.
template <>
inline bool same_substring<uint8_t>(const uint8_t *text, int32_t n, int32_t a, int32_t la,
                                    int32_t b, int32_t lb) {
  if (la != lb || a + la > n || b + lb > n) return false;
  int32_t x = 0;
  for (; x + 8 <= la; x += 8) {
    uint64_t wa, wb;
    std::memcpy(&wa, text + a + x, 8);
    std::memcpy(&wb, text + b + x, 8);
    if (wa != wb) return false;
  }
  if (x == la) return true;
  uint64_t wa, wb;
  std::memcpy(&wa, text + a + x, 8);
  std::memcpy(&wb, text + b + x, 8);
  // Little-endian: the first la - x bytes are the low ones.
  const uint64_t mask = ~uint64_t{0} >> (64 - 8 * (la - x));
  return ((wa ^ wb) & mask) == 0;
}

// sa[0..n1) holds the LMS positions sorted by their substrings.  Names them
// 0, 1, ... in that order (equal substrings, equal names) and leaves the
// names in text order in sa[n - n1 .. n).  Returns the number of names.
template <class C>
int32_t name_lms_substrings(const C *text, int32_t *sa, int32_t n, int32_t n1,
                            const LmsBits &lms) {
  // LMS positions are at least two apart, so p / 2 gives each its own slot
  // in sa[n1 .. n1 + n/2), which fits since n1 < n/2.  Only LMS slots are
  // ever read, so the area needs no clearing.
  int32_t names = 0;
  int32_t prev = -1, prev_len = 0;
  // Sequential over the sorted positions, random into the text, the bits
  // and the name slots: all three are requested a few entries ahead.
  constexpr int32_t kAhead = 16;
  for (int32_t x = 0; x < n1; x++) {
    if (x + kAhead < n1) {
      int32_t q = sa[x + kAhead];
      __builtin_prefetch(text + q);
      lms.prefetch(q);
      __builtin_prefetch(sa + n1 + (q >> 1), 1);
    }
    int32_t p = sa[x];
    // Up to and including the next LMS symbol; the last substring runs to
    // and includes the end marker.
    int32_t len = lms.next_after(p, n) - p + 1;
    if (prev < 0 || !same_substring(text, n, prev, prev_len, p, len)) names++;
    sa[n1 + (p >> 1)] = names - 1;
    prev = p;
    prev_len = len;
  }

  // Names to text order at the top.  The k-th LMS position from the right
  // is at most n - 2k, so its slot n1 + p/2 lies below the write slot n - k:
  // nothing is overwritten before it is read.
  int32_t m = n;
  lms.for_each_backwards([&](int32_t p) { sa[--m] = sa[n1 + (p >> 1)]; });
  return names;
}

// Byte texts, stage 3: the sorted LMS positions sa[0..n1) go to the tails
// of their buckets, keeping their order.  Sorted suffixes come in order of
// their first byte, and the stage-one placement counted how many start with
// each, so each bucket's group is one block move: no text read, and the
// writes are sequential.  Buckets go from the top down; each group lands at
// or above where it was (a bucket's end is at least the number of sorted
// positions up to it), so no group overwrites one not yet moved.  The
// slots a group leaves are cleared (sa[n1..n) already is).
inline void place_sorted_lms(int32_t *sa, int32_t n1, const int32_t *lms_in_bucket,
                             const Buckets<uint8_t> &buckets) {
  int32_t from_end = n1;
  for (int c = 255; c >= 0 && from_end > 0; c--) {
    const int32_t count = lms_in_bucket[c];
    if (count == 0) continue;
    const int32_t from = from_end - count;
    const int32_t to = buckets.end(c) - count;
    if (to != from) {
      std::memmove(sa + to, sa + from, sizeof(int32_t) * static_cast<size_t>(count));
      std::fill(sa + from, sa + std::min(to, from_end), kEmpty);
    }
    from_end = from;
  }
}

// ---- The recursive sorter ---------------------------------------------------------

template <class C>
void induced_sort(const C *text, int32_t *sa, int32_t n, int32_t k,
                  int32_t *space, size_t space_words, uint32_t *bits,
                  const int32_t *byte_count, bool try_lms_direct, FinalPass *final_pass);

// Sorts the suffixes of the reduced string reduced[0..n1) of `names` names
// into sa[0..n1): directly when the names allow, else recursively.
inline void sort_reduced(int32_t *reduced, int32_t *sa, int32_t n1, int32_t names,
                         int32_t *space, size_t space_words, uint32_t *bits) {
  if (sort_reduced_directly(reduced, sa, n1, names, space, space_words)) return;
  induced_sort<int32_t>(reduced, sa, n1, names, space, space_words, bits, nullptr, false, nullptr);
}

// Suffix array of text[0..n) over symbols [0, k), with an end marker below
// every symbol, into sa[0..n).  space: scratch for the reduced problems'
// buckets.  Bytes (n >= 2) finish with the final pass: sa then holds block
// positions (see induce_s_final).
template <class C>
void induced_sort(const C *text, int32_t *sa, int32_t n, int32_t k,
                  int32_t *space, size_t space_words, uint32_t *bits,
                  const int32_t *byte_count, bool try_lms_direct, FinalPass *final_pass) {
  if (n == 1) {
    sa[0] = 0;
    return;
  }
  auto buckets = [&] {
    if constexpr (std::is_same_v<C, uint8_t>) {
      return Buckets<C>(byte_count);
    } else {
      return Buckets<C>(text, n, k, space, space_words);
    }
  }();
  const LmsBits lms(text, n, bits);

  constexpr bool kBytes = std::is_same_v<C, uint8_t>;
  int32_t lms_in_bucket[kBytes ? 256 : 1]; // bytes: LMS positions per bucket

  // Bytes: the LMS suffixes sorted directly as strings skip stages 1 and 2
  // (and every reduced level) when their common prefixes are short, which
  // they are on most data; long repeats make it decline.
  int32_t n1 = -1;
  if constexpr (kBytes)
    if (try_lms_direct && n >= kLmsSortMinBlock)
      n1 = sort_lms_suffixes(text, n, bits, sa, space, space_words, lms_in_bucket);
  if (n1 < 0) {
    // Stage 1: sort the LMS substrings.  Drop every LMS position at the tail
    // of its bucket, then one scan each way orders them by their substrings.
    std::fill(sa, sa + n, kEmpty);
    {
      int32_t *tail = buckets.tails();
      lms.for_each_backwards([&](int32_t p) { sa[tail[text[p]]--] = p; });
      if constexpr (kBytes)
        for (int c = 0; c < 256; c++) lms_in_bucket[c] = buckets.end(c) - 1 - tail[c];
    }
    induce_l(text, sa, n, buckets.heads());
    // The sorted LMS positions come out at the top; naming wants them at
    // the bottom (fewer than n/2 of them, so the ranges do not overlap).
    n1 = induce_s<C, true>(text, sa, n, buckets.tails());
    std::memmove(sa, sa + n - n1, sizeof(int32_t) * static_cast<size_t>(n1));

    // Stage 2: the order of the LMS suffixes, from the reduced string of
    // their substrings' names (directly when all names differ).
    if (n1 > 0) {
      int32_t names = name_lms_substrings(text, sa, n, n1, lms);
      int32_t *reduced = sa + n - n1;
      if (names < n1) {
        // The reduced problem gets the scratch behind this level's bounds
        // when that leaves room for its own, so they need no recount after.
        const size_t kept = buckets.words_kept();
        if (space_words - kept >= 2 * static_cast<size_t>(names) + 1) {
          sort_reduced(reduced, sa, n1, names, space + kept, space_words - kept, lms.end());
        } else {
          sort_reduced(reduced, sa, n1, names, space, space_words, lms.end());
          buckets.reload();
        }
      } else {
        for (int32_t x = 0; x < n1; x++) sa[reduced[x]] = x;
      }
      // Reduced index -> text position.
      int32_t m = n1;
      lms.for_each_backwards([&](int32_t p) { reduced[--m] = p; });
      for (int32_t x = 0; x < n1; x++) sa[x] = reduced[sa[x]];
    }
  }

  // Stage 3: place the sorted LMS suffixes at their bucket tails (largest
  // first, so each lands at or above its old slot), then induce the rest.
  std::fill(sa + n1, sa + n, kEmpty);
  if constexpr (kBytes) {
    place_sorted_lms(sa, n1, lms_in_bucket, buckets);
  } else {
    int32_t *tail = buckets.tails();
    // The sorted positions are in suffix order, so their text reads jump
    // about; each is requested kPlaceAhead entries early.  sa[x - ahead]
    // still holds a position here (slots below x are not yet cleared).
    for (int32_t x = n1 - 1; x >= 0; x--) {
      if (x >= kPlaceAhead) __builtin_prefetch(text + sa[x - kPlaceAhead]);
      int32_t p = sa[x];
      sa[x] = kEmpty;
      sa[tail[text[p]]--] = p;
    }
  }
  induce_l(text, sa, n, buckets.heads());
  if constexpr (kBytes) {
    if (final_pass->last_column != nullptr) {
      induce_s_final<true>(text, sa, n, buckets.tails(), final_pass);
    } else {
      induce_s_final<false>(text, sa, n, buckets.tails(), final_pass);
    }
  } else {
    induce_s<C, false>(text, sa, n, buckets.tails());
  }
}

// ---- Least rotation -------------------------------------------------------------

// How far x[0..len) and y[0..len) agree, eight bytes at a time: the first
// differing byte of two little-endian words is the lowest set byte of their
// xor.
inline int32_t common_prefix(const uint8_t *x, const uint8_t *y, int32_t len) {
  int32_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t wx, wy;
    std::memcpy(&wx, x + i, 8);
    std::memcpy(&wy, y + i, 8);
    if (wx != wy) return i + __builtin_ctzll(wx ^ wy) / 8;
  }
  while (i < len && x[i] == y[i]) i++;
  return i;
}

// Compares the rotations of w[0..n) at a and b, known to agree on their
// first `from` bytes, in pieces that end where either wraps.  *agree is the
// offset of their first difference (n when they are equal); the result is
// <0, 0 or >0 as the rotation at a is below, equal to or above the one at b.
inline int compare_rotations(const uint8_t *w, int32_t n, int32_t a, int32_t b, int32_t from,
                             int32_t *agree) {
  int32_t done = from;
  a = a + from < n ? a + from : a + from - n;
  b = b + from < n ? b + from : b + from - n;
  while (done < n) {
    const int32_t run = std::min({n - done, n - a, n - b});
    const int32_t same = common_prefix(w + a, w + b, run);
    if (same < run) {
      *agree = done + same;
      return w[a + same] < w[b + same] ? -1 : 1;
    }
    done += run;
    a += run;
    b += run;
    if (a == n) a = 0;
    if (b == n) b = 0;
  }
  *agree = n;
  return 0;
}

enum class Least { kFound, kRepeated, kUnknown };

// The least rotation begins a run of the smallest byte, and such starts are
// few in most blocks: compare each with the least so far, which costs about
// the common prefixes of the candidates.  Two equal candidates prove the
// block a whole repetition.  A block whose candidates share long prefixes
// (near-periodic data) gives up after a few passes' worth of bytes and
// takes least_rotation_linear, which jumps over what each comparison rules
// out.  That one alone would do for every block, but on machine code, whose
// zero runs are many candidates, its jumps cost more than they save (0.40
// against 0.25 ns per byte on the corpus's blocks).
//
// Calls f(i), in increasing i, for every i where w[i] == m and the byte
// before it (cyclically) is not m, while f returns true.  Returns whether
// it got to the end.  SSE2 finds the m bytes 16 at a time, so the scan
// costs little more than reading the block.
template <class F>
bool for_each_run_start(const uint8_t *w, int32_t n, uint8_t m, F f) {
  uint32_t prev_is_m = w[n - 1] == m;
  int32_t i = 0;
#if VQ_HAVE_ISA(SSE2)
  const __m128i mm = _mm_set1_epi8(static_cast<char>(m));
  for (; i + 16 <= n; i += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i));
    uint32_t eq = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, mm)));
    uint32_t starts = eq & ~((eq << 1) | prev_is_m);
    prev_is_m = (eq >> 15) & 1u;
    while (starts != 0) {
      if (!f(i + __builtin_ctz(starts))) return false;
      starts &= starts - 1;
    }
  }
#endif
  for (; i < n; i++) {
    uint32_t is_m = w[i] == m;
    if (is_m && !prev_is_m && !f(i)) return false;
    prev_is_m = is_m;
  }
  return true;
}

Least least_rotation_by_candidates(const uint8_t *w, int32_t n, uint8_t smallest,
                                   int32_t *least) {
  const int64_t budget = 2 * static_cast<int64_t>(n) + 4096;
  int64_t spent = 0;
  int32_t best = -1;
  // The first eight bytes of the best candidate as a big-endian number
  // settle most comparisons without a call (candidates near the end, whose
  // eight bytes would wrap, always take the full comparison).
  auto key_at = [w](int32_t i) {
    uint64_t k;
    std::memcpy(&k, w + i, 8);
    return __builtin_bswap64(k);
  };
  const int32_t last_keyed = n - 8;
  uint64_t best_key = 0;
  Least verdict = Least::kFound;
  for_each_run_start(w, n, smallest, [&](int32_t i) {
    if (best < 0) {
      best = i;
      if (i <= last_keyed) best_key = key_at(i);
      return true;
    }
    if (i <= last_keyed && best <= last_keyed) {
      uint64_t key = key_at(i);
      if (key > best_key) return true;
      if (key < best_key) {
        best = i;
        best_key = key;
        return true;
      }
    }
    int32_t agree = 0;
    const int order = compare_rotations(w, n, best, i, 0, &agree);
    spent += agree + 8;
    if (order == 0) {
      verdict = Least::kRepeated;
      return false;
    }
    if (order > 0) {
      best = i;
      if (i <= last_keyed) best_key = key_at(i);
    }
    if (spent > budget) {
      verdict = Least::kUnknown;
      return false;
    }
    return true;
  });
  if (verdict != Least::kFound) return verdict;
  if (best < 0) return Least::kRepeated; // one byte value throughout
  *least = best;
  return Least::kFound;
}

// Visits the run starts of byte m in w[0..n) -- the i where w[i] == m and
// the byte before it (cyclically) is not m -- in increasing order.  f(i)
// returns where to go on from (above i; n or more stops the walk), so that
// the caller can jump over starts it has ruled out.  SSE2 looks at 16
// bytes at a time (each chunk's bytes and the ones before them, so a jump
// needs no state carried over), so a walk costs about one read of what it
// does not jump over.
template <class F>
void walk_run_starts(const uint8_t *w, int32_t n, uint8_t m, F f) {
  int32_t i = 1;
  if (w[0] == m && w[n - 1] != m) i = std::max(1, f(0));
#if VQ_HAVE_ISA(SSE2)
  const __m128i mm = _mm_set1_epi8(static_cast<char>(m));
  while (i + 16 <= n) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i - 1));
    uint32_t starts = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, mm))) &
                      ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(before, mm)));
    int32_t next = i + 16;
    while (starts != 0) {
      const int32_t at = i + __builtin_ctz(starts);
      const int32_t go_on = f(at);
      if (go_on >= i + 16) {
        next = go_on;
        break;
      }
      starts &= ~0u << (go_on - i); // go_on - i is 1..15 here
    }
    i = next;
  }
#endif
  while (i < n) {
    if (w[i] == m && w[i - 1] != m) {
      i = f(i);
    } else {
      i++;
    }
  }
}

// The least rotation of w[0..n) (n >= 2).  It begins a run of the smallest
// byte m (the rotation one before a run's start would be smaller), so the
// run starts are the candidates, visited left to right against the least
// so far.  When the rotations at a candidate x and at the best b first
// differ at offset k, and x's is the larger, every rotation at x + t
// (0 <= t <= k) is larger than the one at b + t, so none of them is the
// least and the walk jumps past x + k; when b's is the larger, the same
// rules out b .. b + k, which may reach beyond x, and x becomes the best.
// The least rotation is never ruled out, so it is the best at the end.
// Each comparison's length is paid for by the jump it allows or by the
// distance between successive bests, so the search reads the block about
// twice, eight bytes at a time, whatever it holds: near-periodic blocks,
// whose candidates agree for long stretches, included.  Two equal
// rotations prove the block a whole repetition; in one, the best is a
// least rotation as soon as the walk meets one, and another follows it.
Least least_rotation_linear(const uint8_t *w, int32_t n, uint8_t m, int32_t *least) {
  // The first eight bytes as a big-endian number settle most comparisons
  // without a call (candidates in the last eight bytes, whose eight would
  // wrap, take the full comparison).
  auto key_at = [w](int32_t i) {
    uint64_t k;
    std::memcpy(&k, w + i, 8);
    return __builtin_bswap64(k);
  };
  const int32_t last_keyed = n - 8;
  int32_t best = -1;
  uint64_t best_key = 0;
  bool repeated = false;
  walk_run_starts(w, n, m, [&](int32_t x) -> int32_t {
    const uint64_t key = x <= last_keyed ? key_at(x) : 0;
    if (best < 0) {
      best = x;
      best_key = key;
      return x + 1;
    }
    // Decided by the keys, a comparison has cost next to nothing, so what
    // it rules out (under eight bytes) is not worth a jump either.
    const bool keyed = x <= last_keyed && best <= last_keyed;
    if (keyed && key != best_key) {
      if (key < best_key) {
        best = x;
        best_key = key;
      }
      return x + 1;
    }
    int32_t agree = 0;
    const int order = compare_rotations(w, n, x, best, keyed ? 8 : 0, &agree);
    if (order == 0) {
      repeated = true;
      return n;
    }
    if (order > 0) return static_cast<int32_t>(std::min<int64_t>(int64_t{x} + agree + 1, n));
    const int64_t past = int64_t{best} + agree + 1;
    best = x;
    best_key = key;
    return static_cast<int32_t>(std::clamp<int64_t>(past, x + 1, n));
  });
  if (repeated || best < 0) return Least::kRepeated; // best < 0: one byte value throughout
  *least = best;
  return Least::kFound;
}

// Byte histogram with four tables, so that runs of one byte do not chain
// every increment through one counter.
void count_bytes(const uint8_t *w, int32_t n, int32_t *count) {
  int32_t part[4][256] = {};
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    part[0][w[i]]++;
    part[1][w[i + 1]]++;
    part[2][w[i + 2]]++;
    part[3][w[i + 3]]++;
  }
  for (; i < n; i++) part[0][w[i]]++;
  for (int c = 0; c < 256; c++) count[c] = part[0][c] + part[1][c] + part[2][c] + part[3][c];
}

} // namespace

int32_t least_rotation_start(const uint8_t *block, int32_t n, LeastRotationPath path) {
  if (n == 1) return 0;
  int smallest = block[0];
  for (int32_t i = 1; i < n; i++) smallest = std::min<int>(smallest, block[i]);
  return least_rotation_start(block, n, static_cast<uint8_t>(smallest), path);
}

int32_t least_rotation_start(const uint8_t *block, int32_t n, uint8_t smallest,
                             LeastRotationPath path) {
  int32_t least = 0;
  Least found = Least::kUnknown;
  if (path == LeastRotationPath::kAuto)
    found = least_rotation_by_candidates(block, n, smallest, &least);
  if (found == Least::kUnknown) found = least_rotation_linear(block, n, smallest, &least);
  return found == Least::kFound ? least : -1;
}

bool sort_rotations_fast(const uint8_t *block, int32_t n, uint32_t *ptr,
                         std::span<uint32_t> scratch, std::span<uint32_t> bit_scratch,
                         int32_t *orig_ptr, LmsDirect lms_direct, uint8_t *last_column) {
  if (n == 1) {
    ptr[0] = 0;
    *orig_ptr = 0;
    if (last_column != nullptr) last_column[0] = block[0];
    return true;
  }
  // The rotated text is read as bytes from the start of the scratch words;
  // the bucket counters of the reduced problems follow it.
  uint8_t *ww = reinterpret_cast<uint8_t *>(scratch.data());

  int32_t count[256];
  count_bytes(block, n, count);
  int smallest = 0;
  while (count[smallest] == 0) smallest++;

  const int32_t least = least_rotation_start(block, n, static_cast<uint8_t>(smallest));
  if (least < 0) return false;
  // v = the block from its least rotation on.
  std::memcpy(ww, block + least, n - least);
  std::memcpy(ww + n - least, block, least);
  const uint8_t *v = ww;

  const size_t text_words = (static_cast<size_t>(n) + 3) / 4;
  auto *space = reinterpret_cast<int32_t *>(scratch.data() + text_words);
  const size_t space_words = scratch.size() - text_words;

  // The last scan maps the order back to block coordinates (rotation i of
  // v is rotation i + least of the block) and finds the row of rotation 0.
  FinalPass final_pass{static_cast<uint32_t>(least), last_column, -1, -1};
  auto *sa = reinterpret_cast<int32_t *>(ptr);
  induced_sort<uint8_t>(v, sa, n, 256, space, space_words, bit_scratch.data(), count,
                        lms_direct == LmsDirect::kTry, &final_pass);
  // A Lyndon word is below all its proper suffixes.  Always true here; the
  // test costs nothing and keeps a wrong rotation from reaching the output.
  if (final_pass.first != 0 || final_pass.row_of_zero < 0) return false;
  *orig_ptr = final_pass.row_of_zero;
  return true;
}

} // namespace vq_internal
