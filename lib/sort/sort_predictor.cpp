// sort_predictor.cpp -- a sampled byte histogram's collision entropy; see
// the header for why that predicts which sorter wins.
#include "sort/sort_predictor.h"

namespace vq_internal {

bool looks_incompressible(const uint8_t *block, int32_t n) {
  // One byte in eight is plenty for a 256-bin histogram of a block this
  // large, and keeps the guess at a small fraction of a pass.
  constexpr int32_t kStride = 8;
  uint32_t count[256] = {};
  uint64_t taken = 0;
  for (int32_t i = 0; i < n; i += kStride, taken++) count[block[i]]++;
  // Collision (order-2) entropy, -log2 of the sum of squared frequencies,
  // needs no logarithm to compare: it is at least 7.5 bits exactly when
  // sum(c^2) * 2^7.5 <= taken^2, and 2^7.5 is 181.02.  It never exceeds
  // the Shannon entropy, so it errs towards the suffix sorter.
  uint64_t squares = 0;
  for (uint32_t c : count) squares += static_cast<uint64_t>(c) * c;
  return taken > 0 && squares * 181 <= taken * taken;
}

} // namespace vq_internal
