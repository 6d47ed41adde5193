// load_bytes.h -- eight bytes read (or stored) as one 64-bit word, whatever
// the alignment, in the order a stage needs.
//
// memcpy into a local is how a compiler is told an unaligned load is meant;
// it becomes a single move (and a byte swap where the order asks for one).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace vq_internal {

// The bytes in memory order as the machine reads them (for XOR and zero-byte
// tricks, which do not care about order).
inline std::uint64_t load_u64(const unsigned char *p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// p[0] the most significant: integer order is the bytes' order.
inline std::uint64_t load_be64(const unsigned char *p) {
  std::uint64_t v = load_u64(p);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Stores v with its most significant byte at p[0].
inline void store_be64(unsigned char *p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

} // namespace vq_internal
