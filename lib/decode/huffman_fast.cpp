// huffman_fast.cpp -- the symbol loop's tables, its builds for the
// baseline and for processors with a byte shuffle, and the choice between
// them (see huffman_fast.h; the loop itself is in symbol_loop.h).
#include "decode/huffman_fast.h"

#include <cstring>

#include "decode/symbol_loop.h"

namespace vq_fast {
namespace {

// Fills the entries of every kBits-bit prefix that starts with the zn-bit
// code value zvec, following the walk one bit at a time.  Depth <= kBits.
void fill_prefix(UInt16 *table, const Int32 *limit, const Int32 *base,
                 const Int32 *perm, Int32 zn, Int32 zvec, Int32 eob) {
  if (zvec <= limit[zn]) {
    const Int32 idx = zvec - base[zn];
    if (idx < 0 || idx >= VQ_MAX_ALPHA_SIZE) return;  // stays 0: slow path
    const UInt32 sym = (UInt32)perm[idx];
    // Symbols outside the alphabet come only from damaged tables; the slow
    // path sees them too and the loop stops there.
    if (sym > kSymMask) return;
    // The end-of-block symbol, and any past it, end the loop: leaving them
    // to the slow path keeps that check off the hot path.
    if (sym >= (UInt32)eob) return;
    const UInt16 e = (UInt16)((UInt32)zn | sym << kSymShift);
    const Int32 first = zvec << (kBits - zn);
    const Int32 count = 1 << (kBits - zn);
    for (Int32 i = 0; i < count; i++) table[first + i] = e;
    return;
  }
  if (zn == kBits) return;  // longer code: slow path
  fill_prefix(table, limit, base, perm, zn + 1, zvec << 1, eob);
  fill_prefix(table, limit, base, perm, zn + 1, (zvec << 1) | 1, eob);
}
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define VQ_FRONT_IN_REGISTER 1
// Written as the instruction so that this file needs no build flag beyond
// the baseline; the loop that uses it runs only where the processor has it
// (see decode_symbols_fast).
inline __m128i shuffle_bytes(__m128i v, __m128i control) {
  __asm__("pshufb %1, %0" : "+x"(v) : "xm"(control));
  return v;
}

// The list with its front piece in a register: a near move is one byte
// shuffle by a control picked by nn, with no store and store-forwarded
// reload between one move and the next.
struct FrontInRegister {
  UChar *list;
  __m128i head = _mm_setzero_si128();
  void load() { head = _mm_load_si128(reinterpret_cast<const __m128i *>(list)); }
  void store() { _mm_store_si128(reinterpret_cast<__m128i *>(list), head); }
  UChar front() const { return (UChar)_mm_cvtsi128_si32(head); }
  UChar move(Int32 nn) {
    if (nn < 16) {
      head = shuffle_bytes(head, front_move_control(nn));
      return front();
    }
    store();
    const UChar uc = move_to_front(list, nn);
    load();
    return uc;
  }
};
#endif

}  // namespace

void build_symbol_tables(DState *s, Int32 nGroups, Int32 eob) {
  for (Int32 t = 0; t < nGroups; t++) {
    UInt16 *table = s->fastSym[t];
    std::memset(table, 0, sizeof(s->fastSym[t]));
    const Int32 minLen = s->minLens[t];
    if (minLen < 1 || minLen > kBits) continue;  // every code is long
    for (Int32 v = 0; v < (1 << minLen); v++)
      fill_prefix(table, &s->limit[t][0], &s->base[t][0], &s->perm[t][0], minLen, v, eob);
  }
}

Int32 decode_symbols_fast(DState *s, SymbolLoop &loop) {
#if defined(VQ_WIDE_SYMBOLS)
  if (s->symbolIsaLimit == kSymbolsAny && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi")) return decode_symbols_wide(s, loop);
#endif
#if defined(VQ_FRONT_IN_REGISTER)
  if (s->symbolIsaLimit != kSymbolsBaseline && __builtin_cpu_supports("ssse3"))
    return s->smallDecompress ? decode_loop<UInt16, FrontInRegister>(s, loop)
                              : decode_loop<UInt32, FrontInRegister>(s, loop);
#endif
  return s->smallDecompress ? decode_loop<UInt16, FrontInMemory>(s, loop)
                            : decode_loop<UInt32, FrontInMemory>(s, loop);
}

}  // namespace vq_fast
