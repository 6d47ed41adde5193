// key_sort.cpp -- rotation order by two-byte buckets and cached keys (see
// key_sort.h).
//
// Why it is fast on random-looking blocks: two rounds of bucketing, by
// the first byte and then by the second, put every rotation in the bucket
// of its first two bytes (65536 buckets, about 14 rotations each in a
// 900 kB block) with every store landing in one of 256 cached streams; inside a bucket the next eight bytes are read
// once per rotation into a 64-bit key whose integer order is their byte
// order, so the bucket is sorted on registers, not by byte-wise compares
// that go back to the block at every step.  Only rotations whose keys tie
// -- ten equal leading bytes, rare in such data -- are compared further,
// directly in the block.
//
// Why the result is exactly the other sorts' order: rotations are compared
// as whole cyclic strings, so when all are distinct the order is unique.
// Two equal rotations, found by a full comparison, make the block a whole
// repetition; it is declined, since there the order of equal rotations is
// the literal sorts' choice.  A budget on the bytes compared past the keys
// declines blocks with long repeats, which this method is not for.
#include "sort/key_sort.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/cpu_features.h"

#if VQ_HAVE_ISA(X86_64)
#include <immintrin.h>
#endif

#include "common/load_bytes.h"

namespace vq_internal {
namespace {

// A bucket larger than this says the block is not random-looking (a random
// 900 kB block has none above about 40); such blocks go to other sorts.
// It also bounds the sort's stack: two arrays of this many keys.
constexpr int32_t kMaxBucket = 256;

// Buckets up to this size are sorted by counting, for each key, the keys
// below it: m * m compares with no branch, where a comparison sort would
// mispredict about every other branch on random keys.
constexpr int32_t kRankMax = 32;

// The second round of bucketing goes through the caller's scratch, so a
// first-byte bucket may hold no more than it does.
constexpr size_t kSecondScratch = 65536;

// Bytes compared past the keys, per block byte, before giving up.
constexpr int64_t kTieBudgetPerByte = 4;

// Depth at which the keys start and end: the bucket fixes two bytes and
// the key the next eight.
constexpr int32_t kKeyFrom = 2;
constexpr int32_t kKeyTo = kKeyFrom + 8;

struct Keyed {
  uint64_t key;
  uint32_t pos;
};

// Compares the rotations at x and y from depth k on, in pieces that end
// where either one wraps; 0 when they are equal or the budget ran out
// (*budget < 0 tells which).
int compare_from(const uint8_t *b, int32_t n, int32_t x, int32_t y, int32_t k,
                 int64_t *budget) {
  constexpr int32_t kPiece = 256; // the budget is checked this often
  while (k < n) {
    int32_t px = x + k, py = y + k;
    if (px >= n) px -= n;
    if (py >= n) py -= n;
    const int32_t run = std::min({n - px, n - py, n - k, kPiece});
    const int r = std::memcmp(b + px, b + py, static_cast<size_t>(run));
    if (r != 0) return r;
    k += run;
    if ((*budget -= run) < 0) return 0;
  }
  return 0;
}

// The keys of a bucket, also on their own: eight to a 512-bit register,
// padded with the largest key, which is below no key.
struct BucketKeys {
  Keyed keyed[kMaxBucket];
  alignas(64) uint64_t keys[kRankMax];
};

// Places a[0..m) (m <= kRankMax) into out by counting, for each key, the
// keys below it.  Equal keys would share a place; the set of places taken
// shows that, one bit a place.  Returns whether any did.
static_assert(kRankMax <= 64, "one bit per place");
using RankFn = bool (*)(const BucketKeys &b, int32_t m, Keyed *out);

bool rank_portable(const BucketKeys &b, int32_t m, Keyed *out) {
  uint64_t taken = 0;
  for (int32_t i = 0; i < m; i++) {
    const uint64_t k = b.keys[i];
    int32_t below = 0;
    for (int32_t j = 0; j < m; j++) below += b.keys[j] < k;
    taken |= uint64_t{1} << below;
    out[below] = b.keyed[i];
  }
  return std::popcount(taken) != m;
}

#if VQ_HAVE_ISA(X86_64)
// The same with eight compares an instruction: a place is a few mask
// popcounts instead of m compares.
[[gnu::target("avx512f,popcnt")]] bool rank_avx512(const BucketKeys &b, int32_t m, Keyed *out) {
  static_assert(kRankMax % 8 == 0 && kRankMax <= 32, "at most four registers of keys");
  const int32_t words = (m + 7) / 8;
  __m512i row[4];
  for (int32_t w = 0; w < words; w++) row[w] = _mm512_load_si512(b.keys + 8 * w);
  uint64_t taken = 0;
  for (int32_t i = 0; i < m; i++) {
    const __m512i k = _mm512_set1_epi64(static_cast<long long>(b.keys[i]));
    int32_t below = 0;
    for (int32_t w = 0; w < words; w++)
      below += std::popcount(static_cast<unsigned>(_mm512_cmplt_epu64_mask(row[w], k)));
    taken |= uint64_t{1} << below;
    out[below] = b.keyed[i];
  }
  return std::popcount(taken) != m;
}
#endif

} // namespace

bool key_rank_uses_compares() {
#if VQ_HAVE_ISA(X86_64)
  return cpu_has(kCpuAvx512f | kCpuPopcnt);
#else
  return false;
#endif
}

namespace {

RankFn pick_rank(KeyRankPath path) {
#if VQ_HAVE_ISA(X86_64)
  if (path == KeyRankPath::kAuto && key_rank_uses_compares()) return rank_avx512;
#endif
  (void)path;
  return rank_portable;
}

// Sorts the bucket's m keys into `out`; ties stay together (their order is
// settled next).  Returns whether two keys tie.
bool sort_by_key(BucketKeys &b, int32_t m, Keyed *out, RankFn rank) {
  auto by_key = [](const Keyed &x, const Keyed &y) { return x.key < y.key; };
  if (m <= kRankMax) {
    for (int32_t j = m; j < (m + 7) / 8 * 8; j++) b.keys[j] = ~uint64_t{0};
    if (!rank(b, m, out)) return false;
  }
  // A large bucket, or places that collided: a sort that keeps them all.
  std::copy(b.keyed, b.keyed + m, out);
  std::sort(out, out + m, by_key);
  for (int32_t j = 1; j < m; j++)
    if (out[j].key == out[j - 1].key) return true;
  return false;
}

// Orders every run of equal keys by comparing the rotations further.  An
// insertion sort, so a comparison that gives up cannot take it out of
// bounds.  False when two rotations are equal or the budget ran out.
bool settle_ties(const uint8_t *b, int32_t n, Keyed *a, int32_t m, int64_t *budget) {
  for (int32_t lo = 0; lo < m;) {
    int32_t hi = lo + 1;
    while (hi < m && a[hi].key == a[lo].key) hi++;
    for (int32_t i = lo + 1; i < hi; i++) {
      const Keyed v = a[i];
      int32_t j = i;
      for (; j > lo; j--) {
        const int c = compare_from(b, n, static_cast<int32_t>(a[j - 1].pos),
                                   static_cast<int32_t>(v.pos), kKeyTo, budget);
        if (c == 0) return false;
        if (c < 0) break;
        a[j] = a[j - 1];
      }
      a[j] = v;
    }
    lo = hi;
  }
  return true;
}

} // namespace

bool sort_rotations_by_keys(uint8_t *block, int32_t n, uint32_t *ptr,
                            std::span<uint32_t> buckets, int32_t *orig_ptr, KeyRankPath path) {
  if (n < kKeySortOvershoot || buckets.size() < kSecondScratch) return false;
  // Keys read up to kKeyTo bytes on from any position; the copy of the
  // first bytes behind the end lets them do so without wrapping.
  for (int32_t i = 0; i < kKeySortOvershoot; i++) block[n + i] = block[i];

  // The first byte's buckets.  A single scatter into 65536 buckets would
  // miss the cache on nearly every store (its streams outnumber the cache
  // lines); 256 streams stay in L1, so the two bytes go in two rounds.
  uint32_t start[257] = {};
  for (int32_t i = 0; i < n; i++) start[block[i] + 1]++;
  for (int c = 0; c < 256; c++) start[c + 1] += start[c];
  {
    uint32_t fill[256];
    std::copy(start, start + 256, fill);
    // HOT: one store per position, into one of 256 streams.
    for (int32_t i = 0; i < n; i++) ptr[fill[block[i]]++] = static_cast<uint32_t>(i);
  }

  BucketKeys bucket;
  Keyed sorted[kMaxBucket];
  const RankFn rank = pick_rank(path);
  int64_t budget = kTieBudgetPerByte * static_cast<int64_t>(n);
  uint32_t *const by_second = buckets.data();
  for (int c = 0; c < 256; c++) {
    const int32_t from = static_cast<int32_t>(start[c]);
    const int32_t m = static_cast<int32_t>(start[c + 1]) - from;
    if (m > static_cast<int32_t>(kSecondScratch)) return false;
    uint32_t *const row = ptr + from;
    // Second round, within the first byte's bucket, into the scratch.
    uint32_t second[257] = {};
    for (int32_t j = 0; j < m; j++) second[block[row[j] + 1] + 1]++;
    for (int d = 0; d < 256; d++) {
      if (second[d + 1] > static_cast<uint32_t>(kMaxBucket)) return false;
      second[d + 1] += second[d];
    }
    {
      uint32_t fill[256];
      std::copy(second, second + 256, fill);
      for (int32_t j = 0; j < m; j++) by_second[fill[block[row[j] + 1]]++] = row[j];
    }
    // Buckets of one rotation are in place once the scattered order is
    // copied back; only the larger ones are sorted.  In a small block most
    // two-byte buckets hold none or one (1.5 rotations on average at
    // 100 kB), so a branch per bucket on its size, taken at random, was
    // most of this sort's cost there: the buckets to sort are listed
    // without one.
    std::copy(by_second, by_second + m, row);
    uint8_t to_sort[256];
    int32_t n_to_sort = 0;
    for (int d = 0; d < 256; d++) {
      to_sort[n_to_sort] = static_cast<uint8_t>(d);
      n_to_sort += second[d + 1] - second[d] >= 2 ? 1 : 0;
    }
    for (int32_t x = 0; x < n_to_sort; x++) {
      const int d = to_sort[x];
      const int32_t lo = static_cast<int32_t>(second[d]);
      const int32_t k = static_cast<int32_t>(second[d + 1]) - lo;
      const uint32_t *const pos = by_second + lo;
      if (k == 2) {
        // The commonest size to sort, by one compare and selects; equal
        // keys take the general path below.
        const uint64_t a = load_be64(block + pos[0] + kKeyFrom);
        const uint64_t b = load_be64(block + pos[1] + kKeyFrom);
        if (a != b) {
          // Written as masks: the compiler turned the plain selects into a
          // branch, which random keys take at random.
          const uint32_t swap = 0u - static_cast<uint32_t>(b < a);
          const uint32_t first = pos[0] ^ ((pos[0] ^ pos[1]) & swap);
          row[lo] = first;
          row[lo + 1] = pos[0] ^ pos[1] ^ first;
          continue;
        }
      }
      // HOT: one key per rotation, read from the block (L2-sized).
      for (int32_t j = 0; j < k; j++) {
        const uint64_t key = load_be64(block + pos[j] + kKeyFrom);
        bucket.keyed[j] = {key, pos[j]};
        if (j < kRankMax) bucket.keys[j] = key;
      }
      if (sort_by_key(bucket, k, sorted, rank) && !settle_ties(block, n, sorted, k, &budget))
        return false;
      for (int32_t j = 0; j < k; j++) row[lo + j] = sorted[j].pos;
    }
  }
  // Rotation 0 is in the bucket of its first byte.
  const uint32_t *const end = ptr + start[block[0] + 1];
  const uint32_t *const found = std::find(static_cast<const uint32_t *>(ptr + start[block[0]]), end, 0u);
  if (found == end) return false;
  *orig_ptr = static_cast<int32_t>(found - ptr);
  return true;
}

} // namespace vq_internal
