// code_like.h -- the two inputs the tests of the smallest-output mode mix:
// skewed bytes with repeats of earlier stretches, like machine code (where
// smaller blocks pay most), and words (where the whole block wins).
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace vqtest {

inline std::string code_like(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    if (s.size() > 64 && rng() % 3 == 0) {
      const std::size_t from = rng() % (s.size() - 32), len = 4 + rng() % 28;
      s += s.substr(from, len);
    } else {
      const unsigned r = rng() % 100;
      s += static_cast<char>(r < 30 ? 0 : r < 45 ? 0xff : r < 60 ? 0x48 : rng() % 256);
    }
  }
  s.resize(n);
  return s;
}

inline std::string text_like(std::size_t n, unsigned seed) {
  static const char *words[] = {"the ", "block ", "sorting ", "of ", "rotations ", "is ",
                                "a ", "\n", "lossless ", "and ", "transform ", "zero "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 12];
  s.resize(n);
  return s;
}

} // namespace vqtest
