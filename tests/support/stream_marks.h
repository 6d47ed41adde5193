// stream_marks.h -- where the 48-bit markers of a compressed stream lie, and
// bit flips and cuts at such places, for tests that damage one chosen part
// of one chosen block.
#ifndef VQPAK_TESTS_STREAM_MARKS_H
#define VQPAK_TESTS_STREAM_MARKS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vqtest {

inline constexpr std::uint64_t kBlockMarker48 = 0x314159265359ull;
inline constexpr std::uint64_t kEndMarker48 = 0x177245385090ull;
// Bits from a block marker's start: the marker, then the block CRC.
inline constexpr std::size_t kBlockCrcBit = 48;
// The block's symbol data start after its CRC, randomised bit and origPtr.
inline constexpr std::size_t kBlockHeaderBits = 48 + 32 + 1 + 24;

// Bit offsets of every occurrence of `marker` in `s`.  The streams of the
// tests are checked by the number found, so a false one would show.
inline std::vector<std::size_t> markerBits(const std::string& s, std::uint64_t marker) {
  std::vector<std::size_t> at;
  std::uint64_t w = 0;
  for (std::size_t bit = 0; bit < s.size() * 8; bit++) {
    w = ((w << 1) | ((static_cast<unsigned char>(s[bit / 8]) >> (7 - bit % 8)) & 1u)) &
        0xffffffffffffull;
    if (bit >= 47 && w == marker) at.push_back(bit - 47);
  }
  return at;
}

inline std::string withBitFlipped(std::string s, std::size_t bit) {
  s[bit / 8] = static_cast<char>(s[bit / 8] ^ (0x80 >> (bit % 8)));
  return s;
}

}  // namespace vqtest

#endif  // VQPAK_TESTS_STREAM_MARKS_H
