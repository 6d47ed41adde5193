// marker_scan.h -- finds every bit offset where a 48-bit block or end
// marker starts, at memory speed.
//
// Blocks are not byte-aligned, so a marker can start at any of 8 shifts.
// A marker starting at bit 8q + s always covers bytes q+1 .. q+5 whole,
// and their values follow from the marker and s alone.
//
// Why it is fast: those five whole bytes hold four byte pairs, starting at
// q+1 .. q+4, and of four consecutive positions exactly one is a multiple
// of 4.  So the scan looks only at the pair starting at every fourth byte:
// a 64 Ki-bit set (8 KB, cache-resident) says whether that pair is any of
// the 64 pairs a marker can put there.  That is one load and one test per
// four bytes; a hit (about one in a thousand in any data) sends the four
// starts it could belong to through the exact check below.
//
// The exact check, per start q: two 256-entry tables give, for a byte
// value, the set of (marker, shift) pairs that byte fits at q+1 and at q+2;
// the AND of the two lookups is almost always empty, and only the rare
// survivors are compared with the whole 48 bits.  Run on every byte, it is
// also the plain scan the fast one is tested against.
//
// A match is only a candidate: compressed data may contain either pattern.
// The decoder accepts a block only where the previous one ended.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/format.h"
#include "common/load_bytes.h"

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

using vq_internal::load_be64;

// Pair (hi, lo) at q+j (j = 1..4) of a marker at shift s: bits
// 32 - 8j + s .. 47 - 8j + s of the 48, counted from the lowest.
constexpr std::array<std::uint64_t, 1024> make_pair_set() {
  std::array<std::uint64_t, 1024> set{};
  for (const std::uint64_t magic : {vq_format::kBlockMagic48, vq_format::kEndMagic48})
    for (int s = 0; s < 8; s++)
      for (int j = 1; j <= 4; j++) {
        const auto pair = static_cast<std::size_t>((magic >> (32 - 8 * j + s)) & 0xffff);
        set[pair / 64] |= 1ull << (pair % 64);
      }
  return set;
}

inline constexpr std::array<std::uint64_t, 1024> kMarkerPairs = make_pair_set();

inline bool pair_may_start_marker(const std::uint8_t *p) {
  const unsigned pair = (static_cast<unsigned>(p[0]) << 8) | p[1];
  return (kMarkerPairs[pair / 64] >> (pair % 64)) & 1u;
}

// The exact check at one start q; false when found asked to stop.
template <class Found>
bool check_start(const std::uint8_t *buf, std::size_t q, std::uint64_t base, Found &found) {
  constexpr std::uint64_t kMask48 = (1ull << 48) - 1;
  const unsigned hits = kSecondByte[buf[q + 1]] & kThirdByte[buf[q + 2]];
  if (hits == 0) return true;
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
    if (!found((base + q) * 8 + static_cast<std::uint64_t>(s), kind)) return false;
  }
  return true;
}

} // namespace scan_detail

// The plain scan: the exact check at every byte.  Same contract as
// scan_markers below, which must find exactly what this finds.
template <class Found>
std::size_t scan_markers_bytewise(const std::uint8_t *buf, std::size_t from,
                                  std::size_t to, std::uint64_t base, Found &&found) {
  for (std::size_t q = from; q < to; q++)
    if (!scan_detail::check_start(buf, q, base, found)) return q;
  return to;
}

// Scans marker starts in bytes [from, to) of buf, which must hold 8 bytes
// from every scanned position (to + 7 <= the buffer's end).  `base` is the
// absolute index of buf[0].  Calls found(bit_offset, kind) in increasing
// order; when found returns false the scan stops and returns the position
// it reached (the one to resume from); otherwise returns `to`.
template <class Found>
std::size_t scan_markers(const std::uint8_t *buf, std::size_t from,
                         std::size_t to, std::uint64_t base, Found &&found) {
  using namespace scan_detail;
  // Starts q in [g, g + 4), g a multiple of 4, all have a whole pair at
  // g + 4 (g + 4 + 1 <= q + 5 is still inside the 8 bytes from q).
  std::size_t g = from & ~std::size_t{3};
  for (; g < to; g += 4) {
    // HOT: one pair test per four starts; a hit is rare in any data
    if (!pair_may_start_marker(buf + g + 4)) continue;
    const std::size_t end = std::min(g + 4, to);
    for (std::size_t q = std::max(g, from); q < end; q++)
      if (!check_start(buf, q, base, found)) return q;
  }
  return to;
}

} // namespace vq_mt
