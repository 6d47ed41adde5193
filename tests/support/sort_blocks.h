// sort_blocks.h -- blocks the sorter tests feed their sorters: random bytes
// over an alphabet and word-salad text, both fixed by a seed.
#ifndef VQPAK_TESTS_SORT_BLOCKS_H
#define VQPAK_TESTS_SORT_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vqtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes random_bytes(std::size_t n, std::uint32_t seed, int alphabet = 256) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<std::uint8_t>(g() % static_cast<unsigned>(alphabet));
  return b;
}

inline Bytes text_like(std::size_t n, std::uint32_t seed) {
  static const char *const words[] = {"the ", "of ", "and ", "to ", "in ", "a ",
                                      "is ", "that ", "block ", "sorting ", "order.\n"};
  std::mt19937 g(seed);
  std::string s;
  while (s.size() < n) s += words[g() % (sizeof words / sizeof *words)];
  return Bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

} // namespace vqtest

#endif // VQPAK_TESTS_SORT_BLOCKS_H
