// log_text.h -- text-like test input: log lines of a few words and
// numbers, different for every seed, so that blocks compress like text
// and joined streams differ from one another.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace vqtest {

inline std::string log_text(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"log ", "entry ", "level=info ", "id=", "\n", "ok "};
  std::string s;
  while (s.size() < n) {
    s += words[rng() % 6];
    if (rng() % 5 == 0) s += std::to_string(rng() % 100000);
  }
  s.resize(n);
  return s;
}

} // namespace vqtest
