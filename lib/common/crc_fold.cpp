// crc_fold.cpp -- the stream's CRC over a span of bytes by carry-less
// multiplication (PCLMULQDQ), sixteen bytes per multiply pair.
//
// Why it is fast: the table CRC (crc_bytes.cpp) is a chain of dependent
// table lookups, about one byte per cycle.  Here the message is folded:
// a 128-bit remainder is multiplied forward past the next chunk and xored
// into it, which keeps the value congruent modulo the polynomial while it
// never grows past 128 bits.  Four independent remainders cover 64 bytes
// per step, so the multiplier's latency is hidden behind the other three.
//
// The arithmetic.  The CRC is most significant bit first, so with the
// message M (its first byte the top of the polynomial) and start value c,
// the CRC after n bytes is (c * x^(8n) + M * x^32) mod P.  Xoring c into
// the top 32 bits of the first chunk turns that into (M' * x^32) mod P.
// A chunk is loaded byte-swapped, so bit 127 of the register is the top
// bit of the chunk's first byte and bit i is the coefficient of x^i.
// Folding a remainder A = H * x^64 + L over W more bits uses
//     A * x^W = H * x^(W+64) + L * x^W  ==  H * K_hi + L * K_lo  (mod P)
// with the 32-bit constants K = x^(W+64) mod P and x^W mod P; each product
// is at most 95 bits, so the sum stays within 128.  The last remainder R
// stands for the whole folded prefix; (R * x^32) mod P is the table CRC of
// R's sixteen bytes from zero, and the tail bytes follow it by table too.
//
// Compiled for the instructions by function attribute and called only
// after the run-time check, so the library still runs on processors
// without them.
#include <cstddef>

#include "common/cpu_features.h"
#include "common/crc.h"

#if VQ_HAVE_ISA(X86)
#include <immintrin.h>

namespace {

constexpr UInt32 kPoly = 0x04C11DB7u;

// x^n mod P as a 32-bit remainder, bit i the coefficient of x^i: multiply
// by x n times, reducing the x^32 term by the polynomial each time.
constexpr UInt64 x_pow_mod(int n) {
  UInt32 r = 1;
  for (int i = 0; i < n; i++) r = (r & 0x80000000u) ? ((r << 1) ^ kPoly) : (r << 1);
  return r;
}
static_assert(x_pow_mod(31) == 0x80000000u, "below the degree nothing reduces");
static_assert(x_pow_mod(32) == kPoly, "x^32 reduces to the polynomial's lower terms");

// Folding over one chunk (128 bits) and over four chunks (512 bits).
constexpr UInt64 kFold128Hi = x_pow_mod(128 + 64), kFold128Lo = x_pow_mod(128);
constexpr UInt64 kFold512Hi = x_pow_mod(512 + 64), kFold512Lo = x_pow_mod(512);

// Shorter spans are not worth setting up the registers for.
constexpr std::size_t kMinFoldBytes = 64;

#define VQ_FOLD_TARGET __attribute__((target("pclmul,ssse3")))

VQ_FOLD_TARGET inline __m128i byte_reverse(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

VQ_FOLD_TARGET inline __m128i load_chunk(const UChar *p) {
  return byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// acc carried past W bits (k holds x^(W+64) above x^W), plus the next chunk.
VQ_FOLD_TARGET inline __m128i fold(__m128i acc, __m128i k, __m128i next) {
  const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

VQ_FOLD_TARGET UInt32 fold_span(UInt32 crc, const UChar *p, std::size_t n) {
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi),
                                      static_cast<long long>(kFold128Lo));
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512Hi),
                                      static_cast<long long>(kFold512Lo));
  // The start value goes into the top 32 bits of the first chunk.
  __m128i a0 = _mm_xor_si128(load_chunk(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
  __m128i a1 = load_chunk(p + 16);
  __m128i a2 = load_chunk(p + 32);
  __m128i a3 = load_chunk(p + 48);
  p += 64;
  n -= 64;
  // HOT: 64 bytes per step, four independent remainders.
  while (n >= 64) {
    a0 = fold(a0, k512, load_chunk(p));
    a1 = fold(a1, k512, load_chunk(p + 16));
    a2 = fold(a2, k512, load_chunk(p + 32));
    a3 = fold(a3, k512, load_chunk(p + 48));
    p += 64;
    n -= 64;
  }
  // The four stand at 128-bit distances: fold each into the next.
  a1 = fold(a0, k128, a1);
  a2 = fold(a1, k128, a2);
  __m128i acc = fold(a2, k128, a3);
  while (n >= 16) {
    acc = fold(acc, k128, load_chunk(p));
    p += 16;
    n -= 16;
  }
  alignas(16) UChar residue[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(residue), byte_reverse(acc));
  const UInt32 folded = crc_update_span_table(0, residue, sizeof residue);
  return crc_update_span_table(folded, p, n);
}

} // namespace

bool crc_fold_available() {
  return vq_internal::cpu_has(vq_internal::kCpuPclmul | vq_internal::kCpuSsse3);
}

UInt32 crc_update_span_fold(UInt32 crc, const UChar *bytes, std::size_t n) {
  if (n < kMinFoldBytes) return crc_update_span_table(crc, bytes, n);
  return fold_span(crc, bytes, n);
}

#else

bool crc_fold_available() { return false; }

UInt32 crc_update_span_fold(UInt32 crc, const UChar *bytes, std::size_t n) {
  return crc_update_span_table(crc, bytes, n);
}

#endif
