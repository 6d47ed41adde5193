// huffman_fast_wide.cpp -- the symbol loop with the whole move-to-front
// list in four 64-byte registers, for processors with 64-byte byte permutes.
// This file alone is built with those instructions enabled; the decoder
// calls into it only after asking the processor (decode_symbols_fast).
//
// Why: on data whose moves reach far (random.bin: most moves pass the
// first 16 places) the 16-byte pieces of the portable list cost a store and
// a forwarded reload per piece and a loop whose length changes with every
// symbol, and so a mispredicted exit per move.  Held in registers, every
// move, near or far, is the same dozen register operations with no branch
// and no memory traffic.  Symbol stage, -dc -T1, ns per byte (perf shares x
// time): random.bin 11.5 -> 2.8, text.txt 3.8 -> 3.65.  Keeping a branch
// for near moves cost more than it saved, from mispredicts where near and
// far moves mix: a 16-byte shuffle below 16 gave text 3.9; one permute of
// the front register below 64 gave text 3.6 but random 5.3.  Each register
// is made from the old registers through one permute (place nn for the
// front one fetched by its own permute control), so that a move waits on
// the last through one permute and a blend: random 3.4 -> 2.8 against
// fetching the taken byte first and shifting it in.
#include "decode/symbol_loop.h"

#include <immintrin.h>

namespace vq_fast {
namespace {

// 64 byte lanes, for constants loaded whole.
struct alignas(64) ByteLanes {
  UChar b[64];
};
// Position of each lane of register r in the list: 64 r + lane.
struct ListPositions {
  ByteLanes r[4];
};
constexpr ListPositions make_positions() {
  ListPositions t{};
  for (int r = 0; r < 4; r++)
    for (int j = 0; j < 64; j++) t.r[r].b[j] = (UChar)(64 * r + j);
  return t;
}
constexpr ListPositions kPositions = make_positions();
// Permute control for "every lane up one": lane j takes lane j - 1 of the
// same register, lane 0 takes the top lane (63) of the second source.
constexpr ByteLanes make_up_one() {
  ByteLanes t{};
  t.b[0] = 64 + 63;
  for (int j = 1; j < 64; j++) t.b[j] = (UChar)(j - 1);
  return t;
}
constexpr ByteLanes kUpOne = make_up_one();

inline __m512i lanes(const ByteLanes &c) { return _mm512_load_si512(c.b); }

// New value of a list register: its lanes at positions up to nn (n holds
// nn in every lane) move up one, lane 0 taking the top lane of `below`.
inline __m512i shift_through(__m512i reg, __m512i below, const ByteLanes &positions, __m512i n) {
  const __mmask64 moving = _mm512_cmple_epu8_mask(lanes(positions), n);
  return _mm512_mask_permutex2var_epi8(reg, moving, lanes(kUpOne), below);
}

// The list in four registers, places 0..63 in r0.
struct FrontInWideRegisters {
  UChar *list;
  __m512i r0 = _mm512_setzero_si512(), r1 = r0, r2 = r0, r3 = r0;

  void load() {
    r0 = _mm512_load_si512(list);
    r1 = _mm512_load_si512(list + 64);
    r2 = _mm512_load_si512(list + 128);
    r3 = _mm512_load_si512(list + 192);
  }
  void store() {
    _mm512_store_si512(list, r0);
    _mm512_store_si512(list + 64, r1);
    _mm512_store_si512(list + 128, r2);
    _mm512_store_si512(list + 192, r3);
  }
  UChar front() const { return (UChar)_mm512_cvtsi512_si32(r0); }

  // Hot: moves place nn (1..255) to the front and returns its byte.
  UChar move(Int32 nn) {
    const __m512i n = _mm512_set1_epi8((char)nn);
    // Each register from the old values of itself and the one below, so
    // that one move waits on the last through one permute, not a chain.
    const __m512i n3 = shift_through(r3, r2, kPositions.r[3], n);
    const __m512i n2 = shift_through(r2, r1, kPositions.r[2], n);
    const __m512i n1 = shift_through(r1, r0, kPositions.r[1], n);
    // The front register's lane 0 takes place nn: one permute of r0:r1
    // fetches it for nn below 128, and for the rest it comes from r2:r3.
    const __m512i control = _mm512_mask_mov_epi8(lanes(kUpOne), 1, n);
    const __m512i from_low = _mm512_mask_permutex2var_epi8(
        r0, _mm512_cmple_epu8_mask(lanes(kPositions.r[0]), n), control, r1);
    const __m512i high = _mm512_permutex2var_epi8(r2, n, r3);
    r0 = _mm512_mask_mov_epi8(from_low, (__mmask64)(nn >> 7), high);
    r1 = n1;
    r2 = n2;
    r3 = n3;
    return front();
  }
};

}  // namespace

Int32 decode_symbols_wide(DState *s, SymbolLoop &loop) {
  return s->smallDecompress ? decode_loop<UInt16, FrontInWideRegisters>(s, loop)
                            : decode_loop<UInt32, FrontInWideRegisters>(s, loop);
}

}  // namespace vq_fast
