// sort_predictor.cpp -- order-0 entropy of a sample of the block; see the
// header for why that predicts which sorter wins.
#include "sort/sort_predictor.h"

#include <cmath>

namespace vq_internal {

bool looks_incompressible(const uint8_t *block, int32_t n) {
  // One byte in eight is plenty for a 256-bin histogram of a block this
  // large, and keeps the guess at a small fraction of a pass.
  constexpr int32_t kStride = 8;
  uint32_t count[256] = {};
  int32_t taken = 0;
  for (int32_t i = 0; i < n; i += kStride, taken++) count[block[i]]++;
  if (taken == 0) return false;
  double bits = 0;
  for (uint32_t c : count) {
    if (c == 0) continue;
    double p = static_cast<double>(c) / taken;
    bits -= p * std::log2(p);
  }
  return bits >= 7.5;
}

} // namespace vq_internal
