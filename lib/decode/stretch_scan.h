// stretch_scan.h -- where a stretch of fetched bytes without runs ends.
//
// The output stages undo the run-length front end one fetched byte at a
// time, but a byte that differs from the one before it is simply written
// (a run of one), which is most bytes of most data.  Both fast output
// stages that read their fetches from a buffer find such stretches eight
// bytes per step and copy them in bulk.
#pragma once

#include <bit>

#include "common/load_bytes.h"
#include "common/types.h"

namespace vq_fast {

// Index of the first i in [from, lim) with buf[i] == buf[i - 1], else lim:
// the end of a stretch that holds no run.  buf[from - 1] must be readable.
// Eight places per step: a zero byte in buf[i..] ^ buf[i-1..] marks an
// equal pair.
inline Int32 stretch_end(const UChar *buf, Int32 from, Int32 lim) {
  Int32 i = from;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    while (i + 8 <= lim) {
      const std::uint64_t x = vq_internal::load_u64(buf + i) ^ vq_internal::load_u64(buf + i - 1);
      // Exact for the lowest zero byte, which is the one wanted.
      const std::uint64_t zero = (x - kOnes) & ~x & kHighs;
      if (zero != 0) return i + (std::countr_zero(zero) >> 3);
      i += 8;
    }
  }
  while (i < lim && buf[i] != buf[i - 1]) i++;
  return i;
}

}  // namespace vq_fast
