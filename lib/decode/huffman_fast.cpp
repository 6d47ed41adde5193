// huffman_fast.cpp -- the symbol loop's tables, its builds for the
// baseline and for processors with a byte shuffle, and the choice between
// them (see huffman_fast.h; the loop itself is in symbol_loop.h).
#include "decode/huffman_fast.h"

#include <cstring>

#include "common/cpu_features.h"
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
#if VQ_HAVE_ISA(SSE2) && VQ_HAVE_ISA(X86)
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

// The zero-run digits that the kBits-bit window x holds whole, read
// with the symbol table itself (so they are exactly what one lookup per
// digit would give): up to kMaxRunDigits of them, stopping at the first
// symbol that is not a digit, is not in the table, or runs past the window.
// Bits past the window are unknown and taken as zeros, which cannot change
// a code found inside it: each code's entries fill every completion of its
// bits.
UInt16 run_digits_at(const UInt16 *sym, UInt32 x) {
  UInt32 total = 0, digits = 0, value = 0;
  while (digits < kMaxRunDigits) {
    const UInt32 e = sym[(x << total) & ((1u << kBits) - 1)];
    const UInt32 len = e & kLenMask;
    if (e == 0 || (e >> kSymShift) > VQ_RUNB || total + len > (UInt32)kBits) break;
    value += ((e >> kSymShift) + 1) << digits;
    total += len;
    digits++;
  }
  return (UInt16)(total | digits << kRunDigitsShift | value << kRunValueShift);
}

#if defined(VQ_WIDE_SYMBOLS)
// Everything huffman_fast_wide.cpp is built with (VQPAK_WIDE_SYMBOL_FLAGS):
// the compiler may use any of it anywhere in that file.
bool wide_symbols_run_here() {
  using namespace vq_internal;
  return cpu_has(kCpuAvx512f | kCpuAvx512bw | kCpuAvx512vbmi | kCpuBmi2);
}
#endif

}  // namespace

void build_symbol_tables(DState *s, Int32 nGroups, Int32 eob) {
  for (Int32 t = 0; t < nGroups; t++) {
    UInt32 *const code = s->fastCode[t].code;
    std::memset(code, 0, sizeof s->fastCode[t].code);
    const Int32 minLen = s->minLens[t];
    if (minLen < 1 || minLen > kBits) continue;  // every code is long
    UInt16 sym[1 << kBits] = {};
    for (Int32 v = 0; v < (1 << minLen); v++)
      fill_prefix(sym, &s->limit[t][0], &s->base[t][0], &s->perm[t][0], minLen, v, eob);
    for (UInt32 x = 0; x < (1u << kBits); x++)
      code[x] = sym[x] | (UInt32)run_digits_at(sym, x) << kRunEntryShift;
  }
}

Int32 decode_symbols_fast(DState *s, SymbolLoop &loop) {
#if defined(VQ_WIDE_SYMBOLS)
  if (s->symbolIsaLimit == kSymbolsAny && wide_symbols_run_here()) return decode_symbols_wide(s, loop);
#endif
#if defined(VQ_FRONT_IN_REGISTER)
  if (s->symbolIsaLimit != kSymbolsBaseline && vq_internal::cpu_has(vq_internal::kCpuSsse3))
    return s->smallDecompress ? decode_loop<UInt16, FrontInRegister>(s, loop)
                              : decode_loop<UInt32, FrontInRegister>(s, loop);
#endif
  return s->smallDecompress ? decode_loop<UInt16, FrontInMemory>(s, loop)
                            : decode_loop<UInt32, FrontInMemory>(s, loop);
}

SymbolLoopKind chosen_symbol_loop() {
#if defined(VQ_WIDE_SYMBOLS)
  if (wide_symbols_run_here()) return SymbolLoopKind::kWide;
#endif
#if defined(VQ_FRONT_IN_REGISTER)
  if (vq_internal::cpu_has(vq_internal::kCpuSsse3)) return SymbolLoopKind::kFrontInRegister;
#endif
  return SymbolLoopKind::kBaseline;
}

}  // namespace vq_fast
