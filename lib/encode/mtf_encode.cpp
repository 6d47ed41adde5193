// mtf_encode.cpp -- the encoder's move-to-front and zero-run stage: the
// sorted block becomes a string of 16-bit symbols (RUNA/RUNB digits for runs
// of front-of-list results, position + 1 otherwise, EOB last) and their
// frequencies.
//
// Why it is fast: the list is never searched or shifted.  Instead every
// value in use keeps its rank (its position in the list), so a value's
// position is one load, and moving it to the front is "every rank below
// its old rank goes up by one" -- the same step for all ranks at once, done
// 16 ranks per vector operation (32 where the processor has the wider
// vectors) with no branch, whatever the position.
// Binary data, which walks far down the list, costs no more than text.
// The commonest result, the value already in front (a zero run), is known
// without any load.  Position 1 goes through the same vector step as the
// rest: a separate swap was measured no faster, as its branch is hard to
// predict.  The symbols are written over the rotation order they are
// computed from (see common/workspace.h), so nothing is allocated.
#include <cstring>

#include "common/internal.h"

namespace vq_internal {

void make_maps_e(EState *s) {
  s->nInUse = 0;
  for (Int32 i = 0; i < 256; i++)
    if (s->inUse[i]) {
      s->unseqToSeq[i] = static_cast<UChar>(s->nInUse);
      s->nInUse++;
    }
}

namespace {

// The symbols overlay the rotation order they are computed from (see
// common/workspace.h), so the same bytes are read as 32-bit entries and
// written as 16-bit symbols in one loop.  Storing through memcpy tells the
// compiler the two views may alias; it compiles to one 16-bit store.
[[gnu::always_inline]] inline void put_symbol(UChar *symbols, Int32 i, UInt16 v) {
  std::memcpy(symbols + 2 * static_cast<size_t>(i), &v, sizeof v);
}

// Writes a run of zPend >= 1 front-of-list results as bijective base-2
// digits, least significant first: RUNA weighs 1 and RUNB 2 at each digit.
// Returns the new write index.
inline Int32 flush_zero_run(EState *s, UChar *mtfv, Int32 wr, Int32 zPend) {
  zPend--;
  for (;;) {
    const UInt16 sym = (zPend & 1) ? VQ_RUNB : VQ_RUNA;
    put_symbol(mtfv, wr++, sym);
    s->mtfFreq[sym]++;
    if (zPend < 2) break;
    zPend = (zPend - 2) / 2;
  }
  return wr;
}

// The ranks of the values in use, 16 to a vector.  GCC and Clang vector
// types: portable element-wise operations that compile to one or two SIMD
// instructions each on every target with 16-byte vectors.
// Ranks are stored offset by -128 (rank r as the signed byte r - 128):
// a signed byte comparison is one instruction on every SIMD target, an
// unsigned one often two.  Width is the vector size in bytes.
template <int Width> struct RankTable {
  typedef signed char Vec __attribute__((vector_size(Width)));
  static constexpr Int32 kVecs = 256 / Width;

  Vec v[kVecs];
  Int32 nvec; // vectors holding ranks in use

  // (bytes of a vector may be read and written as UChar)
  UChar *lanes() { return reinterpret_cast<UChar *>(v); }
  UChar rank(UChar c) { return static_cast<UChar>(lanes()[c] ^ 0x80); }
  void to_front(UChar c) { lanes()[c] = 0x80; }

  // The list starts as 0, 1, ..., nInUse-1.  Lanes past nInUse are never
  // read; 255 is never below a position (positions are < nInUse <= 256),
  // so they also never change.
  void start(Int32 nInUse) {
    nvec = (nInUse + Width - 1) / Width;
    for (Int32 i = 0; i < 256; i++) lanes()[i] = static_cast<UChar>((i < nInUse ? i : 255) ^ 0x80);
  }

  // Every rank below p moves one place back (p >= 1).  Comparisons of
  // vector types give all-ones (-1) lanes where true, so subtracting the
  // mask adds one exactly there.
  [[gnu::always_inline]] void bump_below(UChar p) {
    const Vec below = Vec{} + static_cast<signed char>(p ^ 0x80);
    for (Int32 k = 0; k < nvec; k++) v[k] -= reinterpret_cast<Vec>(v[k] < below);
  }
};

// How far ahead the block byte is fetched: enough steps to cover a miss to
// memory at a few nanoseconds per step.
constexpr Int32 kPrefetch = 32;

// The whole stage, for ranks kept in vectors of Width bytes.
template <int Width> [[gnu::always_inline]] inline void mtf_with(EState *s) {
  make_maps_e(s);
  const Int32 EOB = s->nInUse + 1;
  for (Int32 i = 0; i <= EOB; i++) s->mtfFreq[i] = 0;

  const UInt32 *ptr = s->ptr;
  const UChar *block = s->block;
  UChar *const mtfv = reinterpret_cast<UChar *>(s->mtfv);
  const Int32 nblock = s->nblock;
  const UChar *const to_seq = s->unseqToSeq;
  Int32 *const freq = s->mtfFreq;

  RankTable<Width> rank;
  rank.start(s->nInUse);
  UChar front = 0; // the value at position 0

  // mtfv overlays ptr.  After reading ptr[0..i] at most i + 1 symbols have
  // been written (a run of k results takes at most k digits), so every
  // 16-bit store lands in bytes of ptr entries already consumed.
  Int32 wr = 0;
  Int32 zPend = 0;
  for (Int32 i = 0; i < nblock; i++) {
    // Hot: once per block byte.  The block bytes are read in the sorted
    // order, a random walk over a block larger than the core's fast caches;
    // fetching the byte kPrefetch steps ahead hides most of that latency
    // (the rank chain itself needs no memory beyond L1).
    if (i + kPrefetch < nblock) __builtin_prefetch(block + ptr[i + kPrefetch]);
    Int32 j = static_cast<Int32>(ptr[i]) - 1;
    if (j < 0) j += nblock;
    const UChar ll_i = to_seq[block[j]];

    if (ll_i == front) {
      zPend++;
      continue;
    }
    if (zPend > 0) {
      wr = flush_zero_run(s, mtfv, wr, zPend);
      zPend = 0;
    }

    const UChar p = rank.rank(ll_i);
    rank.bump_below(p);
    rank.to_front(ll_i);
    front = ll_i;

    put_symbol(mtfv, wr++, static_cast<UInt16>(p + 1));
    freq[p + 1]++;
  }
  if (zPend > 0) wr = flush_zero_run(s, mtfv, wr, zPend);

  put_symbol(mtfv, wr++, static_cast<UInt16>(EOB));
  s->mtfFreq[EOB]++;
  s->nMTF = wr;
}


#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// 32-byte vectors halve the vector steps per symbol on cores that have
// them; the choice is made per block at run time, so one build runs on
// every x86-64.  Either width gives the same symbols.
[[gnu::target("avx2")]] void mtf_wide(EState *s) { mtf_with<32>(s); }
#define VQ_MTF_HAVE_WIDE 1
#endif

} // namespace

void generate_mtf_values(EState *s) {
#ifdef VQ_MTF_HAVE_WIDE
  if (__builtin_cpu_supports("avx2")) {
    mtf_wide(s);
    return;
  }
#endif
  mtf_with<16>(s);
}

void generate_mtf_values_portable(EState *s) { mtf_with<16>(s); }

} // namespace vq_internal
