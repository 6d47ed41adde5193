// marker_scan.h -- finds every bit offset where a 48-bit block or end
// marker starts, at memory speed.
//
// Blocks are not byte-aligned, so a marker can start at any of 8 shifts.
// A marker starting at bit 8q + s always covers bytes q+1 and q+2 whole,
// and their values follow from the marker and s alone.  Two 256-entry
// tables give, for a byte value, the set of (marker, shift) pairs that
// byte fits at q+1 and at q+2; the AND of the two lookups is almost always
// empty, so the scan costs two loads and a branch per byte, and only the
// rare survivors are checked against the whole 48 bits.
//
// A match is only a candidate: compressed data may contain either pattern.
// The decoder accepts a block only where the previous one ended.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/format.h"

namespace vq_mt {

enum class MarkerKind : std::uint8_t { Block, End };

namespace scan_detail {

// Bit s: the block marker fits at shift s; bit 8 + s: the end marker does.
// `shift_down` selects the byte: 32 for byte q+1, 24 for byte q+2.
constexpr std::array<std::uint16_t, 256> make_table(int shift_down) {
  std::array<std::uint16_t, 256> t{};
  for (int s = 0; s < 8; s++) {
    const auto b = static_cast<std::size_t>((vq_format::kBlockMagic48 >> (shift_down + s)) & 0xff);
    const auto e = static_cast<std::size_t>((vq_format::kEndMagic48 >> (shift_down + s)) & 0xff);
    t[b] = static_cast<std::uint16_t>(t[b] | (1u << s));
    t[e] = static_cast<std::uint16_t>(t[e] | (1u << (8 + s)));
  }
  return t;
}

inline constexpr std::array<std::uint16_t, 256> kSecondByte = make_table(32);
inline constexpr std::array<std::uint16_t, 256> kThirdByte = make_table(24);

inline std::uint64_t load_be64(const std::uint8_t *p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

} // namespace scan_detail

// Scans marker starts in bytes [from, to) of buf, which must hold 8 bytes
// from every scanned position (to + 7 <= the buffer's end).  `base` is the
// absolute index of buf[0].  Calls found(bit_offset, kind) in increasing
// order; when found returns false the scan stops and returns the position
// it reached (the one to resume from); otherwise returns `to`.
template <class Found>
std::size_t scan_markers(const std::uint8_t *buf, std::size_t from,
                         std::size_t to, std::uint64_t base, Found &&found) {
  using namespace scan_detail;
  constexpr std::uint64_t kMask48 = (1ull << 48) - 1;
  for (std::size_t q = from; q < to; q++) {
    // HOT: the byte filter; a survivor is rare in any data
    const unsigned hits = kSecondByte[buf[q + 1]] & kThirdByte[buf[q + 2]];
    if (hits == 0) continue;
    const std::uint64_t w = load_be64(buf + q);
    for (int s = 0; s < 8; s++) {
      const std::uint64_t v = (w >> (16 - s)) & kMask48;
      MarkerKind kind;
      if ((hits >> s) & 1u && v == vq_format::kBlockMagic48)
        kind = MarkerKind::Block;
      else if ((hits >> (8 + s)) & 1u && v == vq_format::kEndMagic48)
        kind = MarkerKind::End;
      else
        continue;
      if (!found((base + q) * 8 + static_cast<std::uint64_t>(s), kind)) return q;
    }
  }
  return to;
}

} // namespace vq_mt
