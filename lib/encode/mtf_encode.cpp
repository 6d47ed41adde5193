// mtf_encode.cpp -- the encoder's move-to-front and zero-run stage: the
// sorted block becomes a string of 16-bit symbols (RUNA/RUNB digits for runs
// of front-of-list results, position + 1 otherwise, EOB last) and their
// frequencies.
//
// Why it is fast:
//  * Two passes over chunks of 4 kB.  The first gathers the block's last
//    column (one byte per rotation, in sorted order) into a buffer on the
//    stack; its random reads of the block overlap freely because nothing
//    waits on the list.  Where the suffix sorter already left the column
//    behind, the gather is a sequential mapping to in-use numbers instead,
//    64 bytes per step where the processor has byte permutes.  The stage
//    is bound by instructions, not by the list's chain (at 2 to 3 per
//    cycle), so the per-byte steps count as much as the per-symbol ones:
//    the mapping and the scan below each take a few instructions per 64
//    bytes there.  The second scans that column 64 bytes at a time
//    for bytes equal to the one before -- exactly the front-of-list
//    results -- and visits only the others, so a zero run costs no per-byte work and no branch on "is
//    this byte in front", which is taken at random on text and was the
//    stage's largest cost there.
//  * The list is never searched or shifted.  Every value in use keeps its
//    rank (its position in the list), so a value's position is one lookup,
//    and moving it to the front is "every rank below its old rank goes up
//    by one" -- the same step for all ranks at once, 16 or 32 ranks per
//    vector operation, with no branch, whatever the position.  Binary data,
//    which walks far down the list, costs no more than text.
//  * Where the processor has 64-byte byte permutes the ranks live in
//    registers for the whole block and the lookup is a permute, so the
//    chain from one symbol to the next never goes through memory.
//  * The symbols are written over the rotation order they are computed
//    from (see common/workspace.h), so nothing is allocated.
#include <array>
#include <cstring>

#include "common/cpu_features.h"

#if VQ_HAVE_ISA(X86_64)
#include <immintrin.h>
#endif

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

// Bijective base 2 is plain binary shifted by one: the digits of a run of
// z results are the bits of z + 1 below its top bit, least significant
// first, and a 0 bit is RUNA, a 1 bit RUNB.  So a run of fewer than
// 2^(kShortRunDigits + 1) - 1 results is written from a table indexed by
// the low bits of z + 1: one 16-byte store of up to eight digits (those
// past the run's own are overwritten by the symbols that follow), with no
// loop and no branch on the run's length.  Its digits are counted as
// popcounts.
static_assert(VQ_RUNA == 0 && VQ_RUNB == 1, "a digit is its own bit");
constexpr Int32 kShortRunDigits = 8;
struct RunDigits {
  UInt16 digit[kShortRunDigits];
};
constexpr auto kRunDigits = [] {
  std::array<RunDigits, 1 << kShortRunDigits> t{};
  for (Int32 b = 0; b < (1 << kShortRunDigits); b++)
    for (Int32 d = 0; d < kShortRunDigits; d++) t[b].digit[d] = static_cast<UInt16>((b >> d) & 1);
  return t;
}();

[[gnu::always_inline]] inline UInt64 differ_mask(const UChar *col);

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

  // Moves c (not in front) to the front; returns its old position.
  [[gnu::always_inline]] UChar move_to_front(UChar c) {
    const UChar p = rank(c);
    bump_below(p);
    to_front(c);
    return p;
  }

  // to[i] = map[from[i]] for i < n.
  [[gnu::always_inline]] static void map_bytes(const UChar *map, const UChar *from, UChar *to,
                                               Int32 n) {
    for (Int32 i = 0; i < n; i++) to[i] = map[from[i]];
  }

  // The positions of a scan step that move the list (see differ_mask).
  [[gnu::always_inline]] static UInt64 differ(const UChar *col) { return differ_mask(col); }
};

// How far ahead the block byte is fetched: enough steps to cover a miss to
// memory at a few nanoseconds per step.
constexpr Int32 kPrefetch = 32;

// The block's last column for rotations [from, to), mapped to in-use
// numbers, one byte per rotation in sorted order, into col[0 .. to - from).
// Kept apart from the list updates so that its random reads of the block
// never wait on the move-to-front chain, and so the run scan gets a plain
// byte string it can read a vector at a time.
template <class Ranks>
[[gnu::always_inline]] inline void gather_last_column(const EState *s, UChar *col, Int32 from,
                                                      Int32 to) {
  const UChar *const to_seq = s->unseqToSeq;
  if (s->last_column_ready) {
    // The sort left the column behind (see sort/suffix_sort.h): only the
    // mapping remains, a sequential pass (a vector lookup where the rank
    // keeper's processor has one).
    Ranks::map_bytes(to_seq, s->ws.last_column(s->nblock) + from, col, to - from);
    return;
  }
  const UInt32 *ptr = s->ptr;
  const UChar *block = s->block;
  const Int32 nblock = s->nblock;
  for (Int32 i = from; i < to; i++) {
    // Hot: once per block byte, a random walk over a block larger than the
    // core's fast caches; fetching kPrefetch steps ahead hides most misses.
    if (i + kPrefetch < nblock) __builtin_prefetch(block + ptr[i + kPrefetch]);
    Int32 j = static_cast<Int32>(ptr[i]) - 1;
    if (j < 0) j += nblock;
    *col++ = to_seq[block[j]];
  }
}

// Bytes per step of the run scan.
constexpr Int32 kScan = 64;

// Bit k is set where col[k] differs from col[k - 1], for k < kScan.  A byte
// equal to the one before it is a front-of-list result (the front is always
// the last value coded), so the set bits are exactly the positions that
// need the list.
#if VQ_HAVE_ISA(SSE2)
[[gnu::always_inline]] inline UInt64 differ_mask(const UChar *col) {
  UInt64 m = 0;
  for (Int32 k = 0; k < kScan; k += 16) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i *>(col + k));
    const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i *>(col + k - 1));
    const UInt32 same = static_cast<UInt32>(_mm_movemask_epi8(_mm_cmpeq_epi8(cur, prev)));
    m |= static_cast<UInt64>(~same & 0xffffu) << k;
  }
  return m;
}
#else
// Eight bytes per word: a byte of x is nonzero exactly where the two
// strings differ; adding 0x7f to its low seven bits carries into bit 7
// unless they are all zero, and or-ing x itself covers bit 7.
[[gnu::always_inline]] inline UInt64 differ_mask(const UChar *col) {
  constexpr UInt64 kLow7 = 0x7f7f7f7f7f7f7f7full;
  UInt64 m = 0;
  for (Int32 k = 0; k < kScan; k += 8) {
    UInt64 cur, prev;
    std::memcpy(&cur, col + k, 8);
    std::memcpy(&prev, col + k - 1, 8);
    const UInt64 x = cur ^ prev;
    UInt64 hi = (((x & kLow7) + kLow7) | x) & ~kLow7;
    // Gather the eight top bits (byte order as in memory).
    for (Int32 b = 0; b < 8; b++) {
      const UInt64 bit = (hi >> (8 * b + 7)) & 1;
      m |= bit << (k + b);
    }
  }
  return m;
}
#endif

// The whole stage, for any rank keeper (RankTable, RankRegisters): one
// with start(nInUse) and move_to_front(c) -> old position of c.
// Each path flattens it into its own entry point (compiled for that path's
// processor features), so the rank keeper's steps inline into the loop.
// The in-use map (make_maps_e) must be made first: the paths choose their
// rank keeper by the number of values in use.
template <class Ranks> inline void mtf_with(EState *s) {
  const Int32 EOB = s->nInUse + 1;
  for (Int32 i = 0; i <= EOB; i++) s->mtfFreq[i] = 0;

  const Int32 nblock = s->nblock;
  UChar *const mtfv = reinterpret_cast<UChar *>(s->mtfv);
  Int32 *const freq = s->mtfFreq;
  Ranks rank;
  rank.start(s->nInUse);

  // The column goes through a buffer small enough to stay in the fastest
  // cache, kChunk bytes at a time: gathered, then scanned.  col[-1] holds
  // the byte before the chunk (the list starts with in-use number 0 in
  // front, so before the first chunk it is 0), and the buffer has room for
  // the last scan step to read whole vectors past the chunk's end.
  constexpr Int32 kChunk = 4096;
  static_assert(kChunk % kScan == 0, "whole scan steps per chunk");
  alignas(64) UChar buffer[64 + kChunk + kScan];
  UChar *const col = buffer + 64;
  col[-1] = 0;

  // mtfv overlays ptr.  A chunk's gather reads ptr entries from its start
  // cs on, and the symbols written before then number at most cs (a run of
  // k results takes at most k digits), so every 16-bit store lands in
  // bytes of ptr entries already read.  The short-run store reaches up to
  // kShortRunDigits symbols further, below byte 2 * (cs + len) + 16: still
  // in entries read by the chunk's gather once it holds 8 or more, and
  // otherwise (a block under 8 bytes) past the block's entries.
  Int32 wr = 0;
  Int32 run_start = 0; // first position of the pending zero run
  Int32 runb = 0;      // RUNB digits of the short runs; the rest are RUNA
  Int32 run_digits = 0;
  for (Int32 cs = 0; cs < nblock; cs += kChunk) {
    const Int32 len = nblock - cs < kChunk ? nblock - cs : kChunk;
    gather_last_column<Ranks>(s, col, cs, cs + len);
    for (Int32 base = 0; base < len; base += kScan) {
      // Hot: once per kScan bytes.  Only the bytes that move the list are
      // visited, so a zero run costs nothing per byte and no branch on "is
      // this byte in front" (taken at random on text) is mispredicted.
      UInt64 todo = Ranks::differ(col + base);
      if (len - base < kScan) todo &= (UInt64{1} << (len - base)) - 1;
      while (todo != 0) {
        // Hot: once per symbol that is not in front.
        const Int32 at = base + __builtin_ctzll(todo);
        todo &= todo - 1;
        const Int32 pos = cs + at;
        // The zero run before this byte, often empty (then z + 1 = 1 has
        // no digits, and the store is overwritten below).
        const UInt32 z1 = static_cast<UInt32>(pos - run_start + 1);
        const Int32 digits = 31 - __builtin_clz(z1);
        if (digits <= kShortRunDigits) [[likely]] {
          std::memcpy(mtfv + 2 * static_cast<size_t>(wr), &kRunDigits[z1 & 0xff], sizeof(RunDigits));
          wr += digits;
          run_digits += digits;
          runb += __builtin_popcount(z1) - 1;
        } else {
          wr = flush_zero_run(s, mtfv, wr, pos - run_start);
        }
        run_start = pos + 1;

        const UChar p = rank.move_to_front(col[at]);

        put_symbol(mtfv, wr++, static_cast<UInt16>(p + 1));
        freq[p + 1]++;
      }
    }
    col[-1] = col[len - 1];
  }
  if (nblock > run_start) wr = flush_zero_run(s, mtfv, wr, nblock - run_start);
  freq[VQ_RUNA] += run_digits - runb;
  freq[VQ_RUNB] += runb;

  put_symbol(mtfv, wr++, static_cast<UInt16>(EOB));
  s->mtfFreq[EOB]++;
  s->nMTF = wr;
}

#if VQ_HAVE_ISA(X86_64)
#define VQ_MTF_HAVE_WIDE 1
#define VQ_MTF_TARGET_512 gnu::target("avx512f,avx512bw,avx512vbmi")

// The ranks of all 256 values held in NRegs 64-byte registers (value c in
// lane c % 64 of register c / 64), for processors with byte permutes.
// Nothing goes through memory: the position of c is read by a permute that
// broadcasts lane c to every lane (a table lookup done inside the register
// file), so the chain from one symbol to the next is a permute, a compare
// and two masked moves, several times shorter than a store and reload of
// the table.  With at most 64 (or 128) values in use one (or two)
// registers hold every rank, which shortens the lookup too.
template <int NRegs> struct RankRegisters {
  static_assert(NRegs == 1 || NRegs == 2 || NRegs == 4, "64, 128 or 256 values");
  __m512i r[NRegs];
  __m512i lane[NRegs]; // the value each lane stands for: 64k, ..., 64k + 63

  // Same start as RankTable, without the offset: unsigned byte compares
  // are one instruction here.  Lanes past nInUse hold 255, which no
  // position (< nInUse) is ever above, so they never change.
  [[VQ_MTF_TARGET_512]] void start(Int32 nInUse) {
    alignas(64) UChar init[64 * NRegs];
    for (Int32 i = 0; i < 64 * NRegs; i++) init[i] = static_cast<UChar>(i < nInUse ? i : 255);
    for (Int32 k = 0; k < NRegs; k++) r[k] = _mm512_load_si512(init + 64 * k);
    for (Int32 i = 0; i < 64 * NRegs; i++) init[i] = static_cast<UChar>(i);
    for (Int32 k = 0; k < NRegs; k++) lane[k] = _mm512_load_si512(init + 64 * k);
  }

  // The position of c in every lane: vpermb reads the low 6 index bits,
  // vpermi2b the low 7 (choosing between two registers), and the top bit
  // (moved to a mask by vpmovb2m) picks one of two such lookups.  No
  // branch on c: c is data, and a branch on its top bits mispredicts on
  // binary input at every other symbol.
  [[VQ_MTF_TARGET_512]] __m512i position_of(__m512i idx) const {
    // (The zero-masked forms with every lane kept: the plain ones start
    // from an undefined register, which GCC 12 warns about.)
    constexpr __mmask64 kAll = ~__mmask64{0};
    if constexpr (NRegs == 1) {
      return _mm512_maskz_permutexvar_epi8(kAll, idx, r[0]);
    } else if constexpr (NRegs == 2) {
      return _mm512_permutex2var_epi8(r[0], idx, r[1]);
    } else {
      const __m512i lo = _mm512_permutex2var_epi8(r[0], idx, r[1]);
      const __m512i hi = _mm512_permutex2var_epi8(r[2], idx, r[3]);
      return _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), lo, hi);
    }
  }

  // Every rank below c's position p goes up by one and c's own lane
  // becomes 0.  "Below p" is found without a compare: p - r, saturated at
  // 0, is nonzero exactly there, so min(p -sat r, 1) is the 0 or 1 to add
  // -- three one-cycle vector steps, where a compare into a mask register
  // and a masked add take several cycles more.  The own-lane masks compare
  // c with constants, so they are ready long before p and the masked add
  // that clears the own lane waits on nothing but its data.
  [[VQ_MTF_TARGET_512]] UChar move_to_front(UChar c) {
    const __m512i idx = _mm512_set1_epi8(static_cast<char>(c));
    const __m512i p = position_of(idx);
    const __m512i one = _mm512_set1_epi8(1);
    for (Int32 k = 0; k < NRegs; k++) {
      const __mmask64 own = _mm512_cmpeq_epu8_mask(lane[k], idx);
      const __m512i step = _mm512_min_epu8(_mm512_subs_epu8(p, r[k]), one);
      r[k] = _mm512_maskz_add_epi8(~own, r[k], step);
    }
    return static_cast<UChar>(_mm512_cvtsi512_si32(p));
  }

  // to[i] = map[from[i]] for i < n, 64 bytes a step: the 256-byte map in
  // four registers, looked up as position_of looks up the ranks -- five
  // instructions for 64 bytes, where a byte-by-byte lookup takes 64 loads.
  [[VQ_MTF_TARGET_512]] static void map_bytes(const UChar *map, const UChar *from, UChar *to,
                                              Int32 n) {
    const __m512i m0 = _mm512_loadu_si512(map), m1 = _mm512_loadu_si512(map + 64);
    const __m512i m2 = _mm512_loadu_si512(map + 128), m3 = _mm512_loadu_si512(map + 192);
    Int32 i = 0;
    for (; i + 64 <= n; i += 64) {
      const __m512i x = _mm512_loadu_si512(from + i);
      const __m512i lo = _mm512_permutex2var_epi8(m0, x, m1);
      const __m512i hi = _mm512_permutex2var_epi8(m2, x, m3);
      _mm512_storeu_si512(to + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi));
    }
    for (; i < n; i++) to[i] = map[from[i]];
  }

  // differ_mask in one compare of 64 bytes into a mask.
  [[VQ_MTF_TARGET_512]] static UInt64 differ(const UChar *col) {
    const __m512i cur = _mm512_loadu_si512(col);
    const __m512i prev = _mm512_loadu_si512(col - 1);
    return _cvtmask64_u64(_mm512_cmpneq_epu8_mask(cur, prev));
  }
};

// 32-byte vectors halve the vector steps per symbol on cores that have
// them; the choice is made per block at run time, so one build runs on
// every x86-64.  Every path gives the same symbols.
[[gnu::target("avx2"), gnu::flatten]] void mtf_wide(EState *s) {
  make_maps_e(s);
  mtf_with<RankTable<32>>(s);
}

// The register-held ranks, in as few registers as the values in use need.
[[VQ_MTF_TARGET_512, gnu::flatten]] void mtf_512(EState *s) {
  make_maps_e(s);
  if (s->nInUse <= 64) return mtf_with<RankRegisters<1>>(s);
  if (s->nInUse <= 128) return mtf_with<RankRegisters<2>>(s);
  mtf_with<RankRegisters<4>>(s);
}

bool have_512() { return cpu_has(kCpuAvx512f | kCpuAvx512bw | kCpuAvx512vbmi); }
bool have_wide() { return cpu_has(kCpuAvx2); }
#endif

[[gnu::flatten]] void mtf_portable(EState *s) {
  make_maps_e(s);
  mtf_with<RankTable<16>>(s);
}

} // namespace

MtfPath chosen_mtf_path() {
#ifdef VQ_MTF_HAVE_WIDE
  if (have_512()) return MtfPath::kRegisters;
  if (have_wide()) return MtfPath::kWide;
#endif
  return MtfPath::kPortable;
}

void generate_mtf_values(EState *s) {
  switch (chosen_mtf_path()) {
#ifdef VQ_MTF_HAVE_WIDE
  case MtfPath::kRegisters:
    return mtf_512(s);
  case MtfPath::kWide:
    return mtf_wide(s);
#endif
  default:
    return mtf_portable(s);
  }
}

bool generate_mtf_values_on(MtfPath path, EState *s) {
  switch (path) {
  case MtfPath::kPortable:
    mtf_portable(s);
    return true;
#ifdef VQ_MTF_HAVE_WIDE
  case MtfPath::kWide:
    if (!have_wide()) return false;
    mtf_wide(s);
    return true;
  case MtfPath::kRegisters:
    if (!have_512()) return false;
    mtf_512(s);
    return true;
#endif
  default:
    return false;
  }
}

} // namespace vq_internal
