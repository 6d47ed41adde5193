// sort_predictor.cpp -- a sampled byte histogram's collision entropy; see
// the header for why that predicts which sorter wins.
#include "sort/sort_predictor.h"

#include <cstring>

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

bool repeats_itself(const uint8_t *block, int32_t n) {
  // A repeat at distance d maps the window [0, W) onto [d, d + W), and that
  // range holds a multiple of W.  So keeping the 8 bytes at every multiple
  // of W from W on, and looking up the 8 bytes at every position of the
  // window, finds every repeat that is at least W + 8 bytes long, whatever
  // its distance: about n / W + W lookups, a tiny fraction of one pass.
  constexpr int32_t kW = kRepeatWindow;
  // Open addressing, at most half full for blocks up to 2 MiB; the slot
  // after the last kept word ends every probe chain.
  constexpr uint32_t kSlots = 4096;
  if (n < 2 * kW + 8 || n / kW >= static_cast<int32_t>(kSlots / 2)) return false;
  uint64_t key[kSlots];
  bool used[kSlots] = {};
  auto word_at = [block](int32_t i) {
    uint64_t w;
    std::memcpy(&w, block + i, 8);
    return w;
  };
  // Fibonacci hashing: the top bits of the product mix all the key's bytes.
  auto slot_of = [](uint64_t w) {
    return static_cast<uint32_t>((w * 0x9E3779B97F4A7C15ull) >> 52); // 12 bits
  };
  static_assert(kSlots == 1u << 12, "slot_of yields 12 bits");
  for (int32_t y = kW; y + 8 <= n; y += kW) {
    const uint64_t w = word_at(y);
    uint32_t s = slot_of(w);
    while (used[s] && key[s] != w) s = (s + 1) & (kSlots - 1);
    used[s] = true;
    key[s] = w;
  }
  for (int32_t x = 0; x < kW; x++) {
    const uint64_t w = word_at(x);
    for (uint32_t s = slot_of(w); used[s]; s = (s + 1) & (kSlots - 1))
      if (key[s] == w) return true;
  }
  return false;
}

} // namespace vq_internal
