// lms_sort.cpp -- the LMS suffixes of a byte text sorted as strings: a
// counting sort on their first two bytes, then, within each group, a radix
// sort on eight bytes at a time loaded from the text once per depth.
//
// Why this is cheaper than inducing: the induced sorter orders the LMS
// suffixes with two full scans of SA (n entries, a random text read and a
// random bucket write each), a naming pass and a sort of the reduced
// string, often recursive.  On real data about a third of the positions
// are LMS and most of them differ within a few words, so comparing them
// directly touches far fewer bytes.
//
// Why it is fast:
//  - The counting sort settles the first two bytes in two sequential walks
//    over the LMS bits.
//  - Within a group, the eight bytes at the current depth of every suffix
//    are loaded into a cache once, in one loop that prefetches ahead (the
//    loads are independent, so their misses overlap), and the group is
//    sorted on the cached words: most-significant-byte radix passes for
//    large groups, a quicksort and insertion sort for small ones.  Only
//    runs of equal words go back to the text, eight bytes deeper.
//  - Groups too large for the cache are first split by three-way
//    partitioning on the words loaded in place.
//
// Why it is safe: long repeats make common prefixes long, and a string
// sort pays for their length.  Every word loaded and every eight-byte step
// of a comparison is charged against a budget.  Before the whole sort, a
// sample of the groups is sorted on a budget per suffix that the corpus's
// text, tables and machine code stay below and its source and markup
// (many long repeated lines) exceed; a block over it declines at the cost
// of the sample, a few percent of the induced sort.  The whole sort has a hard budget too, for what the
// sample misses.  A declined block is sorted the induced way, which is
// linear whatever the repeats.
//
// The order is exact: a word is the eight bytes from the current depth as
// a big-endian number, with the bytes past the end read as zero.  Two
// suffixes whose words agree while one of them ends within the word are
// then told apart by length alone -- the one that ends first is smaller,
// since the other continues past the same bytes -- so bytes past the end
// never decide anything.
#include "sort/lms_sort.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include "common/cpu_features.h"

#if VQ_HAVE_ISA(X86_64)
#include <immintrin.h>
#endif

namespace vq_internal {
namespace {

// Groups of the first two bytes: one counter each.
constexpr int32_t kPairs = 65536;

// Groups up to this size are insertion-sorted on words loaded once.
constexpr int32_t kSmallGroup = 16;

// Work allowed per LMS suffix, in words loaded (one per suffix per depth
// of its group, one per suffix per partition pass of a group too large for
// the cache, one per eight-byte step of a comparison in a small group).
// Measured on the corpus's 900 kB blocks, the sample spends per suffix:
// machine code 1.3-1.5, text 1.3-1.6, tables 1.7-2.2, markup 3.5-5.1 and
// source 7.5-19 (many long repeated lines); the whole sort spends from
// about the sample's figure to twice it.  The direct sort wins clearly up
// to about 2.5 and breaks even near 3, so the sample's limit is 3 and the
// whole sort's twice that.
constexpr int64_t kProbePerSuffix = 3;
// The sample comes from at least this many words of LMS bits (256 kB of
// text), or the whole block: in a smaller region the repeats of a 100 kB
// block's source or markup are too few to show.
constexpr size_t kProbeMinWords = 8192;
constexpr int64_t kBudgetPerSuffix = 6;

// ---- Small groups placed by counting ------------------------------------------

// Groups of up to this many words are placed by rank where 512-bit
// compares exist.
constexpr int32_t kRankMax = 32;

// Sorting a few dozen words by comparisons mispredicts about one branch in
// two (the words are as good as random), and the small groups and the
// leaves of the larger ones are most of this sort's time on text.  Instead
// each word's place is counted: the words below it, plus the equal words
// before it, so equal words take consecutive places in their old order.
// No branch depends on the data, and eight compares are one instruction.
// Sorts pos[0..m) and words[0..m) together (m <= kRankMax).
#if VQ_HAVE_ISA(X86_64)
#define VQ_LMS_HAVE_RANK 1
[[gnu::target("avx512f,popcnt")]] void place_by_rank(int32_t *pos, uint64_t *words, int32_t m) {
  static_assert(kRankMax == 32, "four registers of words");
  alignas(64) uint64_t w[kRankMax];
  int32_t p[kRankMax];
  std::copy(words, words + m, w);
  std::copy(pos, pos + m, p);
  // Padding lanes equal no word below the ones they follow and lie after
  // every real word, so they never count.
  std::fill(w + m, w + (m + 7) / 8 * 8, ~uint64_t{0});
  const int32_t regs = (m + 7) / 8;
  __m512i row[4];
  for (int32_t r = 0; r < regs; r++) row[r] = _mm512_load_si512(w + 8 * r);
  for (int32_t i = 0; i < m; i++) {
    const __m512i k = _mm512_set1_epi64(static_cast<long long>(w[i]));
    int32_t place = 0;
    for (int32_t r = 0; r < regs; r++) {
      // Lanes of register r that come before word i.
      const int32_t before = std::clamp(i - 8 * r, 0, 8);
      const __mmask8 earlier = static_cast<__mmask8>((1u << before) - 1);
      place += std::popcount(static_cast<unsigned>(_mm512_cmplt_epu64_mask(row[r], k)));
      place += std::popcount(static_cast<unsigned>(_mm512_mask_cmpeq_epu64_mask(earlier, row[r], k)));
    }
    words[place] = w[i];
    pos[place] = p[i];
  }
}

bool have_rank_compares() { return cpu_has(kCpuAvx512f | kCpuPopcnt); }
#else
void place_by_rank(int32_t *, uint64_t *, int32_t) {}
bool have_rank_compares() { return false; }
#endif

class GroupSorter {
public:
  // cache[0..cache_size): room for the words of a group being sorted.
  GroupSorter(const uint8_t *text, int32_t n, uint64_t *cache, size_t cache_size, int64_t budget,
              bool by_rank)
      : text_(text), n_(n), by_rank_(by_rank), cache_(cache),
        // Words, the radix sort's words and its positions: 2.5 words each.
        cache_size_(static_cast<int32_t>(std::min<size_t>(cache_size * 2 / 5, INT32_MAX))),
        tmp_words_(cache + cache_size_), tmp_pos_(reinterpret_cast<int32_t *>(tmp_words_ + cache_size_)),
        budget_(budget) {}

  bool exhausted() const { return budget_ < 0; }

  // Sorts the suffixes at lo[0..hi-lo), which agree on their first d bytes.
  void sort(int32_t *lo, int32_t *hi, int32_t d);

private:
  // Bytes d..d+8 of suffix p (p + d <= n) as a big-endian number, those past
  // the end as zero.  The text has 8 readable bytes past n.
  uint64_t word(int32_t p, int32_t d) const {
    const int32_t at = p + d;
    uint64_t w;
    std::memcpy(&w, text_ + at, 8);
    w = __builtin_bswap64(w);
    const int32_t left = n_ - at;
    // left is 0 only for the suffix n - 2 at depth 2: no bytes, smallest.
    if (left < 8) w = left > 0 ? w & (~uint64_t{0} << (8 * (8 - left))) : 0;
    return w;
  }

  // Does suffix p end within its word at depth d?  Then it has no bytes at
  // depth d + 8, and among suffixes with its word it is below all that do.
  bool ends_in_word(int32_t p, int32_t d) const { return n_ - p - d <= 8; }

  // a and b have equal words at depth d: is a the smaller?
  bool tie_less(int32_t a, int32_t b, int32_t d) {
    for (;;) {
      // Equal words and one ends: the shorter (later) suffix is smaller.
      if (ends_in_word(a, d) || ends_in_word(b, d)) return a > b;
      d += 8;
      if (--budget_ < 0) return false; // the order is abandoned anyway
      const uint64_t wa = word(a, d), wb = word(b, d);
      if (wa != wb) return wa < wb;
    }
  }

  void sort_small(int32_t *lo, int32_t *hi, int32_t d);
  void split_off_ended(int32_t *&lo, int32_t *hi, int32_t d);
  void sort_cached(int32_t *pos, uint64_t *words, int32_t m, int32_t d);

  const uint8_t *text_;
  int32_t n_;
  bool by_rank_; // small groups are placed by rank (place_by_rank)
  uint64_t *cache_;
  int32_t cache_size_; // groups up to this size are sorted on cached words
  uint64_t *tmp_words_; // the radix sort's buffers, as large
  int32_t *tmp_pos_;
  int64_t budget_;
};

// Insertion sort on the words at depth d, loaded once into a local array:
// a small group's suffixes are scattered over the text, so each load is a
// likely cache miss, and the plain insertion sort would repeat them.
// With rank compares the words are placed first and only runs of equal
// words are insertion-sorted further.
void GroupSorter::sort_small(int32_t *lo, int32_t *hi, int32_t d) {
  uint64_t words[kSmallGroup];
  static_assert(kSmallGroup <= kRankMax, "a small group is placed in one go");
  const int32_t m = static_cast<int32_t>(hi - lo);
  for (int32_t x = 0; x < m; x++) words[x] = word(lo[x], d);
  if (by_rank_) {
    place_by_rank(lo, words, m);
    for (int32_t i = 0, j; i < m; i = j) {
      for (j = i + 1; j < m && words[j] == words[i]; j++) {
      }
      for (int32_t x = i + 1; x < j; x++) {
        const int32_t pv = lo[x];
        int32_t y = x;
        for (; y > i && tie_less(pv, lo[y - 1], d); y--) lo[y] = lo[y - 1];
        lo[y] = pv;
      }
    }
    return;
  }
  for (int32_t x = 1; x < m; x++) {
    const uint64_t wv = words[x];
    const int32_t pv = lo[x];
    int32_t y = x;
    for (; y > 0; y--) {
      const uint64_t wy = words[y - 1];
      if (wv > wy || (wv == wy && !tie_less(pv, lo[y - 1], d))) break;
      words[y] = wy;
      lo[y] = lo[y - 1];
    }
    words[y] = wv;
    lo[y] = pv;
  }
}

// The suffixes of lo[0..hi-lo) share their word at depth d.  Those that end
// within it (at most eight: each has a different length, 1 to 8 bytes left)
// are the smallest, shortest first, i.e. by position downwards.  Moves them
// to the front in that order and advances lo past them.
void GroupSorter::split_off_ended(int32_t *&lo, int32_t *hi, int32_t d) {
  // Only positions >= n - d - 8 can end here.
  const int32_t first_ending = n_ - d - 8;
  int32_t *out = lo;
  for (int32_t *q = lo; q < hi; q++) {
    if (*q >= first_ending) {
      std::swap(*q, *out);
      // Keep the front part in descending position order as it grows.
      for (int32_t *y = out; y > lo && y[0] > y[-1]; y--) std::swap(y[0], y[-1]);
      out++;
    }
  }
  lo = out;
}

// Sorts pos[0..m) by the words beside them, words[0..m), both moved
// together: a three-way quicksort, insertion sort for small parts.  All
// reads are sequential; the text is not touched.
void sort_by_word(int32_t *pos, uint64_t *words, int32_t m, bool by_rank) {
  while (m > kSmallGroup) {
    if (by_rank && m <= kRankMax) {
      place_by_rank(pos, words, m);
      return;
    }
    uint64_t a = words[0], b = words[m / 2], c = words[m - 1];
    if (a > b) std::swap(a, b);
    if (b > c) b = std::max(a, c);
    const uint64_t pivot = b;
    // [0, lt) < pivot, [lt, i) == pivot, [gt, m) > pivot.
    int32_t lt = 0, i = 0, gt = m;
    while (i < gt) {
      const uint64_t w = words[i];
      if (w < pivot) {
        std::swap(words[lt], words[i]);
        std::swap(pos[lt++], pos[i++]);
      } else if (w > pivot) {
        --gt;
        std::swap(words[i], words[gt]);
        std::swap(pos[i], pos[gt]);
      } else {
        i++;
      }
    }
    // Recurse on the smaller side, loop on the larger (the equal middle is
    // done at this depth).
    if (lt < m - gt) {
      sort_by_word(pos, words, lt, by_rank);
      pos += gt;
      words += gt;
      m -= gt;
    } else {
      sort_by_word(pos + gt, words + gt, m - gt, by_rank);
      m = lt;
    }
  }
  for (int32_t x = 1; x < m; x++) {
    const uint64_t wv = words[x];
    const int32_t pv = pos[x];
    int32_t y = x;
    for (; y > 0 && words[y - 1] > wv; y--) {
      words[y] = words[y - 1];
      pos[y] = pos[y - 1];
    }
    words[y] = wv;
    pos[y] = pv;
  }
}

// Groups above this size are radix-sorted on their cached words; below it
// the quicksort's few passes (down to groups placed by rank) cost less than
// clearing and walking 256 counters.  Measured on text and tables: 64 and
// 256 are about 1% slower.
constexpr int32_t kRadixMin = 128;

// Sorts pos[0..m) by words[0..m), whose bytes above `shift + 8` agree, one
// byte at a time from the top (most significant digit first), through
// tmp_pos/tmp_words (room for m).  A comparison sort spends about log2(m)
// unpredictable branches per suffix; a digit pass is two sequential reads
// and a scatter, and on text one digit splits a group many ways.
void radix_sort_words(int32_t *pos, uint64_t *words, int32_t m, int shift,
                      int32_t *tmp_pos, uint64_t *tmp_words, bool by_rank) {
  if (m <= kRadixMin) {
    sort_by_word(pos, words, m, by_rank);
    return;
  }
  // The digits above the top byte in which any two words differ are the
  // same for all, and counting them would move nothing: one sequential
  // pass (vectorised) finds that byte, and the counting starts there.
  uint64_t differ = 0;
  for (int32_t x = 1; x < m; x++) differ |= words[x] ^ words[0];
  if (differ == 0) return; // all equal: their run goes on deeper
  shift = std::min(shift, (63 - __builtin_clzll(differ)) & ~7);

  // Even and odd entries are counted and placed with counters of their
  // own: runs of one digit (common in text and tables) would otherwise
  // chain every increment through one counter in memory.  Within a
  // bucket the even entries come first; the order inside a bucket is
  // settled by the deeper digits, and equal words are a run the caller
  // takes deeper anyway, so nothing needs the pass to be stable.
  const auto digit = [shift](uint64_t w) { return static_cast<int32_t>((w >> shift) & 0xff); };
  int32_t even[256] = {}, odd[256] = {};
  const int32_t pairs = m / 2;
  for (int32_t x = 0; x < pairs; x++) {
    even[digit(words[2 * x])]++;
    odd[digit(words[2 * x + 1])]++;
  }
  if (m % 2 != 0) even[digit(words[m - 1])]++;
  // start[c]: first slot of bucket c; fill_even/fill_odd: where the next
  // entry of each kind goes.  The buckets with two or more entries are
  // listed on the way, without a branch per bucket.
  int32_t start[257], fill_even[256], fill_odd[256];
  uint8_t deeper[256];
  int32_t ndeeper = 0, sum = 0;
  for (int c = 0; c < 256; c++) {
    start[c] = sum;
    fill_even[c] = sum;
    fill_odd[c] = sum + even[c];
    const int32_t len = even[c] + odd[c];
    deeper[ndeeper] = static_cast<uint8_t>(c);
    ndeeper += len > 1;
    sum += len;
  }
  start[256] = sum;
  for (int32_t x = 0; x < pairs; x++) {
    const int32_t a = fill_even[digit(words[2 * x])]++;
    const int32_t b = fill_odd[digit(words[2 * x + 1])]++;
    tmp_pos[a] = pos[2 * x];
    tmp_words[a] = words[2 * x];
    tmp_pos[b] = pos[2 * x + 1];
    tmp_words[b] = words[2 * x + 1];
  }
  if (m % 2 != 0) {
    const int32_t a = fill_even[digit(words[m - 1])];
    tmp_pos[a] = pos[m - 1];
    tmp_words[a] = words[m - 1];
  }
  std::memcpy(pos, tmp_pos, sizeof(int32_t) * static_cast<size_t>(m));
  std::memcpy(words, tmp_words, sizeof(uint64_t) * static_cast<size_t>(m));
  if (shift == 0) return;
  for (int32_t k = 0; k < ndeeper; k++) {
    const int c = deeper[k];
    radix_sort_words(pos + start[c], words + start[c], start[c + 1] - start[c], shift - 8,
                     tmp_pos, tmp_words, by_rank);
  }
}

// A group that fits the cache: its words at depth d are loaded once, in
// one pass that prefetches ahead (the loads are independent, so their
// misses overlap), the group is sorted on them, and each run of equal
// words goes on at depth d + 8.  A run's words are loaded over its own
// slots of the cache, which its parent no longer needs.  All runs but the
// largest are recursed on, each at most half of the group, and the loop
// goes on with the largest, so the stack stays within log2 of the group.
void GroupSorter::sort_cached(int32_t *pos, uint64_t *words, int32_t m, int32_t d) {
  constexpr int32_t kAhead = 16;
  for (;;) {
    if (m <= kSmallGroup) {
      if (m > 1) sort_small(pos, pos + m, d);
      return;
    }
    budget_ -= m;
    if (budget_ < 0) return;
    // HOT: one word per suffix from scattered places in the text.
    for (int32_t x = 0; x < m; x++) {
      if (x + kAhead < m) __builtin_prefetch(text_ + pos[x + kAhead] + d);
      words[x] = word(pos[x], d);
    }
    radix_sort_words(pos, words, m, 56, tmp_pos_, tmp_words_, by_rank_);

    int32_t big_at = 0, big_len = 0;
    for (int32_t i = 0, j; i < m; i = j) {
      for (j = i + 1; j < m && words[j] == words[i]; j++) {
      }
      if (j - i < 2) continue;
      int32_t *lo = pos + i;
      split_off_ended(lo, pos + j, d);
      const int32_t at = static_cast<int32_t>(lo - pos), len = j - at;
      if (len < 2) continue;
      if (len > big_len) {
        if (big_len > 0) sort_cached(pos + big_at, words + big_at, big_len, d + 8);
        big_at = at;
        big_len = len;
      } else {
        sort_cached(pos + at, words + at, len, d + 8);
      }
      if (budget_ < 0) return;
    }
    if (big_len == 0) return;
    pos += big_at;
    words += big_at;
    m = big_len;
    d += 8;
  }
}

void GroupSorter::sort(int32_t *lo, int32_t *hi, int32_t d) {
  while (hi - lo > kSmallGroup) {
    if (hi - lo <= cache_size_) {
      sort_cached(lo, cache_, static_cast<int32_t>(hi - lo), d);
      return;
    }
    budget_ -= hi - lo;
    if (budget_ < 0) return;

    // Median of three words as the pivot.
    const int32_t *mid = lo + (hi - lo) / 2;
    uint64_t a = word(*lo, d), b = word(*mid, d), c = word(hi[-1], d);
    if (a > b) std::swap(a, b);
    if (b > c) b = std::max(a, c);
    const uint64_t pivot = b;

    // A group too large for the cache: three-way partition, one (mostly
    // missing) word load per suffix, until the parts fit.
    // [lo, lt) < pivot, [lt, i) == pivot, [gt, hi) > pivot.
    int32_t *lt = lo, *i = lo, *gt = hi;
    while (i < gt) {
      const uint64_t w = word(*i, d);
      if (w < pivot) {
        std::swap(*lt++, *i++);
      } else if (w > pivot) {
        std::swap(*i, *--gt);
      } else {
        i++;
      }
    }

    // The equal part goes on at depth d + 8, less the suffixes that end in
    // this word.
    int32_t *eq = lt;
    split_off_ended(eq, gt, d);

    // Recurse on the two smaller parts and loop on the largest, so the
    // stack stays within log2 of the group size.
    struct Part {
      int32_t *lo, *hi;
      int32_t d;
    };
    Part parts[3] = {{lo, lt, d}, {eq, gt, d + 8}, {gt, hi, d}};
    std::sort(parts, parts + 3, [](const Part &x, const Part &y) { return x.hi - x.lo < y.hi - y.lo; });
    sort(parts[0].lo, parts[0].hi, parts[0].d);
    sort(parts[1].lo, parts[1].hi, parts[1].d);
    lo = parts[2].lo;
    hi = parts[2].hi;
    d = parts[2].d;
  }
  if (hi - lo > 1) sort_small(lo, hi, d);
}

// Calls f(p) for every set bit p of bits[0..words), in increasing order.
template <class F>
void for_each_lms(const uint32_t *bits, size_t words, F f) {
  for (size_t w = 0; w < words; w++) {
    uint32_t b = bits[w];
    while (b != 0) {
      f(static_cast<int32_t>(w * 32 + static_cast<size_t>(__builtin_ctz(b))));
      b &= b - 1;
    }
  }
}

} // namespace

bool lms_rank_uses_compares() { return have_rank_compares(); }

int32_t sort_lms_suffixes(const uint8_t *text, int32_t n, const uint32_t *lms_bits,
                          int32_t *sa, int32_t *space, size_t space_words,
                          int32_t *lms_in_bucket, LmsRankPath path) {
  const size_t words = (static_cast<size_t>(n) + 31) / 32;
  const bool by_rank = path == LmsRankPath::kAuto && have_rank_compares();
  int32_t n1 = 0;
  for (size_t w = 0; w < words; w++) n1 += __builtin_popcount(lms_bits[w]);

  // The counters of the first two bytes: in the scratch, or else above the
  // positions in sa (fewer than n/2 of them).
  int32_t *end;
  if (space_words >= static_cast<size_t>(kPairs)) {
    end = space;
  } else if (n - n1 >= kPairs) {
    end = sa + n1;
  } else {
    return -1;
  }

  // The rest of the scratch caches the words of the group being sorted.
  uint64_t *cache;
  size_t cache_size;
  if (end == space) {
    cache = reinterpret_cast<uint64_t *>(space + kPairs);
    cache_size = (space_words - kPairs) / 2;
  } else {
    cache = reinterpret_cast<uint64_t *>(space);
    cache_size = space_words / 2;
  }
  // 64-bit words want 8-byte alignment; the scratch is only 4-aligned.
  if (reinterpret_cast<uintptr_t>(cache) % 8 != 0 && cache_size > 0) {
    cache = reinterpret_cast<uint64_t *>(reinterpret_cast<int32_t *>(cache) + 1);
    cache_size--;
  }
  // The scratch's words become 64-bit ones for this call: their life as
  // such begins here (no code: the words are trivial), and nothing reads
  // them through another type before the sorter writes its own again.
  std::uninitialized_default_construct_n(cache, cache_size);

  // An LMS position is S, so never the last one: both bytes are inside.
  auto pair_at = [text](int32_t p) { return (text[p] << 8) | text[p + 1]; };

  // Predict the cost from a sample before paying for the whole sort: the
  // LMS suffixes in the first quarter of the text, or 256 kB of it (so
  // that a large block that declines pays for a walk over a part of its
  // bits, not all) of one
  // first-two-bytes group in 8 (by a multiplicative hash), sorted from the
  // start.  Whole groups keep their repeats, so the sample costs about
  // what the whole would per suffix.  Data with one or two dominant groups
  // (near-periodic) may miss them or take nearly all; then every 8th LMS
  // suffix of the quarter is taken instead, which still goes deep there.
  {
    const size_t probe_words = std::min(words, std::max<size_t>(words / 4, kProbeMinWords));
    auto sampled = [](int32_t pair) {
      return (static_cast<uint32_t>(pair) * 0x9E3779B1u) >> 29 == 0;
    };
    int32_t ns = 0, in_region = 0;
    for_each_lms(lms_bits, probe_words, [&](int32_t p) {
      in_region++;
      if (sampled(pair_at(p))) sa[ns++] = p;
    });
    if (ns < in_region / 32 || ns > in_region / 2) {
      ns = 0;
      int32_t k = 0;
      for_each_lms(lms_bits, probe_words, [&](int32_t p) {
        if ((k++ & 7) == 0) sa[ns++] = p;
      });
    }
    GroupSorter probe(text, n, cache, cache_size, kProbePerSuffix * ns + 1024, by_rank);
    probe.sort(sa, sa + ns, 0);
    if (probe.exhausted()) return -1;
  }

  std::fill(end, end + kPairs, 0);
  for_each_lms(lms_bits, words, [&](int32_t p) { end[pair_at(p)]++; });
  int32_t sum = 0;
  for (int32_t k = 0; k < kPairs; k++) {
    const int32_t here = end[k];
    end[k] = sum;
    sum += here;
  }
  // end[k] becomes the end of group k (the start of group k + 1).
  for_each_lms(lms_bits, words, [&](int32_t p) { sa[end[pair_at(p)]++] = p; });

  // The probe can miss a costly group, so the whole sort has a budget too.
  GroupSorter sorter(text, n, cache, cache_size, kBudgetPerSuffix * n1 + 4096, by_rank);
  int32_t begin = 0;
  for (int32_t k = 0; k < kPairs; k++) {
    if (end[k] - begin > 1) {
      sorter.sort(sa + begin, sa + end[k], 2);
      if (sorter.exhausted()) return -1;
    }
    begin = end[k];
  }

  int32_t below = 0;
  for (int c = 0; c < 256; c++) {
    lms_in_bucket[c] = end[c * 256 + 255] - below;
    below = end[c * 256 + 255];
  }
  return n1;
}

} // namespace vq_internal
