// symbol_loop.h -- the body of the table-driven symbol loop (see
// huffman_fast.h), shared by the files that build it for different
// instruction sets.  Each includes this header and instantiates
// decode_loop with its own move-to-front list; everything here has internal
// linkage, so a copy built for a newer processor never stands in for the
// baseline one at link time.
//
// Why it is fast:
//  - Bits come from a 64-bit buffer in a register, topped up with one
//    unaligned 8-byte load per two symbols instead of a byte and a store
//    to the state record per read.
//  - A symbol is one lookup in a 2^kFastSymBits table of the current
//    code table; only codes longer than that, and the end of the block,
//    walk the limit rows.  The entry's low bits are the code length, so the
//    buffer is shifted by the entry itself.
//  - The same lookup gives all the zero-run digits (up to seven) that the
//    next kFastSymBits bits hold, with their length and what they add to
//    the run, so a run of several digits is one step: one lookup, one
//    branch, one shift.  Symbol stage, -dc -T1, ns per byte: text.txt
//    3.62 -> 3.06, source.tar 2.22 -> 1.71.  (The digits in a table of
//    their own cost two thirds of that gain: text 3.6 with 16-bit entries,
//    3.2 with 32-bit ones; the table in the entry's high half costs no
//    second load and no memory, as the record shares its space.)
//  - The move-to-front list is a flat 256-byte array of byte values in
//    the frame; a move is one 16-byte shift-and-blend, plus one 16-byte
//    step per further 16 places, each a whole aligned piece so that the
//    next move's loads are forwarded from these stores.  Where the
//    processor has a byte shuffle, the front piece stays in a register and
//    a near move is one shuffle (FrontInRegister, huffman_fast.cpp); where
//    it has 64-byte byte permutes, the whole list stays in four registers
//    (FrontInWideRegisters, huffman_fast_wide.cpp).  The segmented list of
//    the state record is rebuilt from it only when the loop hands back.
//  - Little lives across symbols: what the literal decoder's variables
//    must show for the last symbol is rebuilt from its table entry and
//    bits when the loop hands back, not kept up to date per symbol.
//
// Exactness.  The tables are built by running the literal decoder's own
// code walk over every short prefix, so they give the symbol and length that
// walk gives for *any* limit/base/perm rows, well-formed or not; whatever the
// walk would reject is left to the slow path, which repeats the walk on the
// buffered bits and stops the loop.  Bits are consumed only for accepted
// symbols, and on the way out whole unused bytes go back to the input, so
// the bit reader ends with the 0..7 leftover bits it would have had.
#ifndef VQPAK_SYMBOL_LOOP_H
#define VQPAK_SYMBOL_LOOP_H

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/cpu_features.h"

#if VQ_HAVE_ISA(SSE2)
#include <emmintrin.h>
#endif

#include "decode/huffman_fast.h"

namespace vq_fast {
namespace {

using UInt64 = uint64_t;

constexpr Int32 kBits = kFastSymBits;
constexpr Int32 kMaxCodeLen = 20;
// Table entry: 0 = take the slow path; else length | symbol << 6.  The
// length sits in the low six bits because a 64-bit shift uses only those:
// the buffer is shifted by the entry itself, which takes the step that
// extracts the length off the chain from one lookup to the next.
constexpr UInt32 kSymMask = 511;
constexpr Int32 kSymShift = 6;
constexpr UInt32 kLenMask = (1u << kSymShift) - 1;
static_assert(VQ_MAX_ALPHA_SIZE <= 512 && kSymShift + 9 <= 16, "entry packing");

// A zero run longer than this many digits is an error the literal path
// reports; the loop stops before the digit that would break it.
constexpr Int32 kRunWeightLimit = 2 * 1024 * 1024;

// Run-digit entry (FastCodeTable::run): the digits' whole length in the
// low four bits; how many digits; and their sum, each digit's (1 for RUNA,
// 2 for RUNB) times 2^its place, which times the run's weight so far is
// what they add to it.  No digits: the window starts with something else.
// At most seven digits, so the sum fits in eight bits and an entry in 16.
constexpr UInt32 kSymEntryMask = 0xffff;
constexpr Int32 kRunEntryShift = 16;
constexpr UInt32 kMaxRunDigits = 7;
constexpr UInt32 kRunLenMask = 15;
constexpr Int32 kRunDigitsShift = 4;
constexpr Int32 kRunValueShift = 7;
static_assert(kBits <= (Int32)kRunLenMask &&
                  kMaxRunDigits < 8 && kRunValueShift + kMaxRunDigits + 1 <= 16,
              "run entry packing");

// The list's alignment in the frame: a whole piece of the widest list
// registers.
constexpr size_t kListAlign = 64;

// Eight input bytes, the first the most significant.  A local copy of the
// shared loader: see the note at the top on internal linkage.
inline UInt64 read_be64(const UChar *p) {
  UInt64 v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Result of the literal code walk from a given number of bits.
struct Walk {
  Int32 sym;  // -1: rejected
  Int32 len;
};

// The literal decoder's walk over one code: start with minLen bits, add a
// bit while the value is above the length's limit, fail past 20 bits or on
// an index outside perm.  `bits_msb` holds at least 21 bits, first bit in
// bit 63.
inline Walk walk_code(const Int32 *limit, const Int32 *base, const Int32 *perm,
               Int32 minLen, UInt64 bits_msb) {
  Int32 zn = minLen;
  Int32 zvec = (Int32)(bits_msb >> (64 - zn));
  for (;;) {
    if (zn > kMaxCodeLen) return {-1, 0};
    if (zvec <= limit[zn]) break;
    zn++;
    zvec = (Int32)(bits_msb >> (64 - zn));
  }
  const Int32 idx = zvec - base[zn];
  if (idx < 0 || idx >= VQ_MAX_ALPHA_SIZE) return {-1, 0};
  return {perm[idx], zn};
}
// Flattens the state record's segmented move-to-front list, and puts the
// byte value of each sequence number in its place.  Moving entries commutes
// with renaming them, so the loop moves byte values and reads each output
// byte straight from the list, one dependent load sooner.  Only the first
// nInUse places are renamed: a symbol below the end-of-block one reaches
// no further, so those places always hold exactly the sequence numbers
// below nInUse, which seqToUnseq maps one to one.
inline void flatten_mtf(const DState *s, UChar *list) {
  for (Int32 i = 0; i < 256; i++)
    list[i] = s->mtfa[s->mtfbase[i / MTFL_SIZE] + i % MTFL_SIZE];
  for (Int32 i = 0; i < s->nInUse; i++) list[i] = s->seqToUnseq[list[i]];
}

// Renames the byte values back and writes the flat list in the segmented
// layout, packed against the top of mtfa as a fresh list is.
inline void unflatten_mtf(DState *s, UChar *list) {
  UChar seq_of[256];  // set for the bytes in use, the only ones renamed
  for (Int32 k = 0; k < s->nInUse; k++) seq_of[s->seqToUnseq[k]] = (UChar)k;
  for (Int32 i = 0; i < s->nInUse; i++) list[i] = seq_of[list[i]];
  Int32 kk = MTFA_SIZE - 256;
  for (Int32 seg = 0; seg < 256 / MTFL_SIZE; seg++) s->mtfbase[seg] = kk + seg * MTFL_SIZE;
  std::memcpy(s->mtfa + kk, list, 256);
}

#if VQ_HAVE_ISA(SSE2)
// kLanesBelow[k]: byte lanes 0..k-1 set, k = 0..16.
struct alignas(16) LaneMask {
  UChar b[16];
};
struct LaneMasks {
  LaneMask m[17];
};
constexpr LaneMasks make_lane_masks() {
  LaneMasks t{};
  for (int k = 0; k <= 16; k++)
    for (int j = 0; j < 16; j++) t.m[k].b[j] = j < k ? 0xff : 0;
  return t;
}
constexpr LaneMasks kLanesBelow = make_lane_masks();

inline __m128i lanes_below(Int32 k) {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(kLanesBelow.m[k].b));
}
// Lanes in `take` from a, the others from b.
inline __m128i blend(__m128i take, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(take, a), _mm_andnot_si128(take, b));
}
#endif

// Hot: moves list[nn] (1..255) to the front and returns it.
//
// The list is 16 aligned pieces of 16 bytes.  Piece i of the new list is
// old piece i shifted up one lane with the top lane of old piece i-1 shifted
// in (the taken byte for piece 0), from the piece holding nn down to piece
// 0; in the piece holding nn only the lanes up to nn move.  Every load is a
// whole aligned piece, exactly one earlier store, so each is forwarded from
// the store buffer.  (Unaligned loads of list+at-1 straddled two of the
// previous move's stores, and those forwarding stalls were the most costly
// part of a far move.)  Pieces go from the top down and each reads only old
// pieces.
inline UChar move_to_front(UChar *list, Int32 nn) {
  const UChar uc = list[nn];
#if VQ_HAVE_ISA(SSE2)
  __m128i *const piece = reinterpret_cast<__m128i *>(list);
  const __m128i taken = _mm_cvtsi32_si128(uc);
  const __m128i moving = lanes_below((nn & 15) + 1);
  if (nn < 16) {  // the common case on text: only the front piece changes
    const __m128i head = _mm_load_si128(piece);
    _mm_store_si128(piece, blend(moving, _mm_or_si128(_mm_slli_si128(head, 1), taken), head));
    return uc;
  }
  const Int32 top = nn >> 4;
  const __m128i head = _mm_load_si128(piece);
  const __m128i cur = _mm_load_si128(piece + top);
  __m128i below = _mm_load_si128(piece + top - 1);
  _mm_store_si128(piece + top,
                  blend(moving, _mm_or_si128(_mm_slli_si128(cur, 1), _mm_srli_si128(below, 15)), cur));
  // Two pieces a step, halving the steps of a far move.  When the count
  // is odd the last step also rewrites piece 0 from the pad piece below
  // the list; the store after the loop puts piece 0 right from `head`.
  for (Int32 i = top - 1; i > 0; i -= 2) {
    const __m128i next = _mm_load_si128(piece + i - 1);
    const __m128i after = _mm_load_si128(piece + i - 2);
    _mm_store_si128(piece + i, _mm_or_si128(_mm_slli_si128(below, 1), _mm_srli_si128(next, 15)));
    _mm_store_si128(piece + i - 1, _mm_or_si128(_mm_slli_si128(next, 1), _mm_srli_si128(after, 15)));
    below = after;
  }
  _mm_store_si128(piece, _mm_or_si128(_mm_slli_si128(head, 1), taken));
#else
  std::memmove(list + 1, list, (size_t)nn);
  list[0] = uc;
#endif
  return uc;
}

// The move-to-front list as the loop sees it: its 16-byte pieces in memory.
struct FrontInMemory {
  UChar *list;
  void load() {}
  void store() {}
  UChar front() const { return list[0]; }
  UChar move(Int32 nn) { return move_to_front(list, nn); }
};
#if VQ_HAVE_ISA(SSE2)
// kFrontMoves.m[nn]: the byte shuffle that moves lane nn to lane 0 and
// lanes 0..nn-1 up one.
struct alignas(16) ShuffleControl {
  UChar b[16];
};
struct ShuffleControls {
  ShuffleControl m[16];
};
constexpr ShuffleControls make_front_moves() {
  ShuffleControls t{};
  for (int nn = 0; nn < 16; nn++)
    for (int j = 0; j < 16; j++) t.m[nn].b[j] = (UChar)(j == 0 ? nn : j <= nn ? j - 1 : j);
  return t;
}
constexpr ShuffleControls kFrontMoves = make_front_moves();

inline __m128i front_move_control(Int32 nn) {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(kFrontMoves.m[nn].b));
}
#endif


// Where decoded bytes go: the fast vector (32-bit entries) or the low
// 16 bits of the low-memory vector.  Both start as plain byte values.
template <class T> T *block_output(DState *s);
template <> inline UInt32 *block_output<UInt32>(DState *s) { return s->tt; }
template <> inline UInt16 *block_output<UInt16>(DState *s) { return s->ll16; }

// Entries written at once for a short zero run.
constexpr Int32 kRunSplat = 8;

// Writes kRunSplat copies of b at out.  The entries past the run are
// scratch: the symbols after it overwrite them, and nothing reads the
// vector past the block's end.
template <class T> inline void splat_run(T *out, UChar b) {
#if VQ_HAVE_ISA(SSE2)
  __m128i *const o = reinterpret_cast<__m128i *>(out);
  if constexpr (sizeof(T) == 4) {
    const __m128i v = _mm_set1_epi32(b);
    _mm_storeu_si128(o, v);
    _mm_storeu_si128(o + 1, v);
  } else {
    static_assert(sizeof(T) == 2 && kRunSplat * 2 == 16, "one 16-byte store");
    _mm_storeu_si128(o, _mm_set1_epi16(b));
  }
#else
  for (Int32 k = 0; k < kRunSplat; k++) out[k] = (T)b;
#endif
}

// What the literal decoder's variables must show for the last symbol taken:
// its code's bits as read, its symbol and length, and whether a zero run
// was open before it (which picked the read state it was read at).
struct LastSymbol {
  UInt64 bits = 0;  // the bit buffer before the code was consumed
  // As in the symbol tables; or, for run digits taken at once from `bits`,
  // their run entry << kLastRunShift, the last digit's entry being found on
  // the way out.
  UInt32 entry = 0;
  bool after_run = false;
};
constexpr Int32 kLastRunShift = 16;

template <class T, class Mtf> inline Int32 decode_loop(DState *s, SymbolLoop &lp) {
  vq_stream *const strm = s->strm;
  const UChar *const in0 = reinterpret_cast<const UChar *>(strm->next_in);
  const UChar *const in_end = in0 + strm->avail_in;
  const UChar *p = in0;
  T *const out = block_output<T>(s);

  // The 0..7 bits the literal reader holds become the top of the buffer.
  const Int32 live0 = s->br.live;
  UInt64 buf = live0 == 0 ? 0 : (UInt64)(s->br.buff & ((1u << live0) - 1)) << (64 - live0);
  Int32 bits = live0;

  // A pad piece below the list, read (never used) by a far move; aligned
  // for the widest list registers.
  alignas(kListAlign) UChar list_with_pad[kListAlign + 256] = {};
  UChar *const list = list_with_pad + kListAlign;
  flatten_mtf(s, list);
  Mtf mtf{list};
  mtf.load();

  // Loop constants in locals: the stores through `out` could alias the
  // records and force them to be reloaded after every symbol.
  const Int32 n_selectors = lp.nSelectors, eob = lp.EOB;
  // The block so far ends at op; it may not pass op_end.
  T *op = out + lp.nblock;
  T *const op_end = out + lp.nblockMAX;
  Int32 es = lp.es, N = lp.N;
  bool in_run = lp.in_run;
  Int32 group_no = lp.groupNo, group_pos = lp.groupPos, cur_sel = lp.gSel;
  Int32 min_len = lp.gMinlen;
  const FastCodeTable *table = &s->fastCode[cur_sel];
  // A group change is made before its first symbol is read, and undone on
  // the way out if that symbol was not taken (group_pos is then still
  // VQ_G_SIZE, which a taken symbol never leaves).
  Int32 prev_sel = cur_sel, prev_min_len = min_len;
  LastSymbol last;

  // Decodes the symbol at the top of buf and takes it; false: stop before
  // it.  Needs at least 21 valid bits in buf (the longest code, plus the
  // bit the literal walk looks at before it gives up).
  auto take_symbol = [&]() __attribute__((always_inline)) -> bool {
    if (group_pos == 0) {
      if (group_no + 1 >= n_selectors) return false;
      prev_sel = cur_sel;
      prev_min_len = min_len;
      group_no++;
      group_pos = VQ_G_SIZE;
      cur_sel = s->selector[group_no];
      table = &s->fastCode[cur_sel];
      min_len = s->minLens[cur_sel];
    }

    // The tables hold only codes of symbols below the end-of-block one, so
    // a hit needs no further check.
    const UInt32 code = table->code[buf >> (64 - kBits)];
    UInt32 e = code & kSymEntryMask;
    if (e == 0) {  // and then no run digits either
      const Walk w = walk_code(&s->limit[cur_sel][0], &s->base[cur_sel][0],
                               &s->perm[cur_sel][0], min_len, buf);
      if (w.sym < 0 || w.sym >= eob) return false;  // bad code, end of block
      e = (UInt32)w.len | (UInt32)w.sym << kSymShift;
    }
    const Int32 sym = (Int32)(e >> kSymShift);
    const Int32 len = (Int32)(e & kLenMask);

    if (sym <= VQ_RUNB) {
      // All the run digits the window holds at once, when they lie in
      // this group and keep under the weight limit; else one by one below.
      const UInt32 r = code >> kRunEntryShift;
      const Int32 digits = (Int32)(r >> kRunDigitsShift & kMaxRunDigits);
      const Int32 weight = in_run ? N : 1;
      if (digits != 0 && digits <= group_pos && (weight << (digits - 1)) < kRunWeightLimit) {
        last = {buf, r << kLastRunShift, in_run};
        es = (in_run ? es : -1) + weight * (Int32)(r >> kRunValueShift);
        N = weight << digits;
        in_run = true;
        buf <<= r & kRunLenMask;
        bits -= (Int32)(r & kRunLenMask);
        group_pos -= digits;
        return true;
      }
      if (!in_run) {
        es = -1;
        N = 1;
      } else if (N >= kRunWeightLimit) {
        return false;
      }
      last = {buf, e, in_run};
      es += N << sym;  // RUNA adds the weight, RUNB twice it
      N *= 2;
      in_run = true;
    } else {
      // A run ends here, then the value is stored: both must fit.
      const Int32 run = in_run ? es + 1 : 0;
      if (run + 1 > op_end - op) return false;
      last = {buf, e, in_run};
      if (in_run) {
        const UChar b = mtf.front();
        s->unzftab[b] += run;
        // Most runs are a few entries: one splat covers them, and only a
        // long run (or one at the very end of the vector) needs the loop.
        Int32 k = 0;
        if (op_end - op >= kRunSplat) {
          splat_run(op, b);
          k = kRunSplat;
        }
        for (; k < run; k++) op[k] = (T)b;
        op += run;
        es = run;  // the literal decoder counts the run up in place
        in_run = false;
      }
      const UChar b = mtf.move(sym - 1);
      s->unzftab[b]++;
      *op++ = (T)b;
    }

    // Taken: consume the code.
    buf <<= len;
    bits -= len;
    group_pos--;
    return true;
  };

  // HOT: two symbols per top-up.  A top-up leaves 56..63 bits and a symbol
  // takes at most 20, so the second always finds the 21 it needs.  The
  // top-up is the slow link of the chain from one code's length to the
  // next code's lookup (a length, then a pointer, then a load, then a
  // shift); doing it every other symbol takes it off half the links.
  for (;;) {
    if (in_end - p < 8) break;
    // Top up to 56..63 valid bits.  The bytes past the valid ones are the
    // next input bytes, so the next top-up ORs in the same bits again.
    buf |= read_be64(p) >> bits;
    p += (63 - bits) >> 3;
    bits |= 56;
    if (!take_symbol() || !take_symbol()) break;
  }

  if (group_pos == VQ_G_SIZE) {  // switched, but took nothing from the group
    group_no--;
    group_pos = 0;
    cur_sel = prev_sel;
    min_len = prev_min_len;
  }
  // Every group entered after the first was taken from in full but the last.
  const Int32 count = lp.groupPos + VQ_G_SIZE * (group_no - lp.groupNo) - group_pos;
  if (count == 0) return 0;  // nothing taken: the reader is untouched

  if (last.entry >> kLastRunShift) {
    // The last of several run digits: walk to it in the table of its
    // group, the current one (a group is entered only to take from it).
    const Int32 digits = (Int32)(last.entry >> (kLastRunShift + kRunDigitsShift) & kMaxRunDigits);
    const UInt32 *const code = s->fastCode[cur_sel].code;
    for (Int32 i = 1; i < digits; i++) last.bits <<= code[last.bits >> (64 - kBits)] & kLenMask;
    last.entry = code[last.bits >> (64 - kBits)] & kSymEntryMask;
    last.after_run = last.after_run || digits > 1;
  }
  const Int32 len = (Int32)(last.entry & kLenMask);
  lp.nblock = (Int32)(op - out);
  lp.es = es;
  lp.N = N;
  lp.in_run = in_run;
  lp.zn = len;
  lp.zvec = (Int32)(last.bits >> (64 - len));
  lp.nextSym = (Int32)(last.entry >> kSymShift);
  // The literal decoder reads the block's first symbol, symbols inside a
  // run and symbols after a value at three different pairs of states; the
  // second of a pair when the code is longer than the table's shortest.
  const Int32 read_state = lp.first && count == 1 ? VQ_X_MTF_1
                           : last.after_run       ? VQ_X_MTF_3
                                                  : VQ_X_MTF_5;
  s->state = read_state + (len > min_len ? 1 : 0);
  lp.first = false;
  lp.groupNo = group_no;
  lp.groupPos = group_pos;
  lp.gSel = cur_sel;
  lp.gMinlen = min_len;
  lp.gLimit = &s->limit[cur_sel][0];
  lp.gBase = &s->base[cur_sel][0];
  lp.gPerm = &s->perm[cur_sel][0];
  mtf.store();
  unflatten_mtf(s, list);

  // Hand back the whole bytes not used, then rebuild the 32-bit reader as
  // the byte-at-a-time reader would have left it after pulling them.
  p -= bits >> 3;
  bits &= 7;
  const size_t taken = (size_t)(p - in0);
  UInt32 bb = s->br.buff;
  if (taken >= 4) {
    bb = (UInt32)p[-4] << 24 | (UInt32)p[-3] << 16 | (UInt32)p[-2] << 8 | p[-1];
  } else {
    for (size_t k = 0; k < taken; k++) bb = (bb << 8) | in0[k];
  }
  s->br.buff = bb;
  s->br.live = bits;
  strm->next_in += taken;
  strm->avail_in -= (unsigned)taken;
  const UInt32 lo = strm->total_in_lo32;
  strm->total_in_lo32 = lo + (UInt32)taken;
  if (strm->total_in_lo32 < lo) strm->total_in_hi32++;
  return count;
}

}  // namespace

#if defined(VQ_WIDE_SYMBOLS)
// The loop with the list in 64-byte registers (huffman_fast_wide.cpp),
// built with those instructions enabled: call it only where the processor
// has 64-byte byte permutes (AVX-512 BW and VBMI).
Int32 decode_symbols_wide(DState *s, SymbolLoop &loop);
#endif

}  // namespace vq_fast

#endif  // VQPAK_SYMBOL_LOOP_H
