// false_markers.h -- inputs whose every compressed block holds a marker
// pattern in its coded bits, where no block starts.
//
// A marker scan finds such a pattern like a real marker, so these inputs
// show whether a reader takes a marker for a block start without asking
// where the block before it ended.  The pattern sits in the block's map of
// byte values in use: the input uses only values 0..47, so the 16-bit map
// of ranges is 0xE000 and the three 16-bit maps of values that follow it
// are the three 16-bit words of the marker.  No byte repeats the one
// before it, so no run counts enter the block, and the library's writer
// codes such input with the pattern in every block, at a fixed offset.
//
// Header-only, for any C++ test; the false_marker_input tool writes the
// same bytes to standard output for tests in other languages.
#ifndef VQPAK_TESTS_FALSE_MARKERS_H
#define VQPAK_TESTS_FALSE_MARKERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vqtest {

enum class FalseMarker { Block, End };

// Block marker, CRC, randomised flag, origin pointer and the map of
// ranges: the pattern starts this many bits after its block's start.
constexpr unsigned kFalseMarkerOffset = 48 + 32 + 1 + 24 + 16;

inline std::uint64_t markerPattern(FalseMarker kind) {
  return kind == FalseMarker::Block ? 0x314159265359ull : 0x177245385090ull;
}

// The byte values 0..47 whose bits in the three maps spell the pattern.
inline std::vector<unsigned char> falseMarkerValues(FalseMarker kind) {
  const std::uint64_t p = markerPattern(kind);
  std::vector<unsigned char> values;
  for (unsigned v = 0; v < 48; v++)
    if ((p >> (47 - v)) & 1u) values.push_back(static_cast<unsigned char>(v));
  return values;
}

// n bytes over those values, none equal to the one before, deterministic
// in `seed`.
inline std::string falseMarkerInput(std::size_t n, FalseMarker kind, std::uint32_t seed = 1) {
  const std::vector<unsigned char> values = falseMarkerValues(kind);
  std::string s;
  s.reserve(n);
  std::uint32_t x = seed * 2654435761u + 99991u;
  int prev = -1;
  while (s.size() < n) {
    x = x * 1664525u + 1013904223u;
    const unsigned char b = values[(x >> 16) % values.size()];
    if (b == prev) continue;
    s.push_back(static_cast<char>(b));
    prev = b;
  }
  return s;
}

}  // namespace vqtest

#endif  // VQPAK_TESTS_FALSE_MARKERS_H
