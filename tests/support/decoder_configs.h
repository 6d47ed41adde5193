// decoder_configs.h -- the ways a decompression record is set up, for tests
// that must hold on every decoder: the sequential one (with and without
// the low-memory mode), and the threaded one at several thread counts.
#pragma once

#include "vqlib.h"

namespace vqtest {

// threads < 0 never calls VQX_vqDecompressSetThreads.
struct DecoderConfig {
  const char *name;
  int threads;
  int small;
};

inline constexpr DecoderConfig kDecoderConfigs[] = {
    {"sequential", -1, 0}, {"sequential small", -1, 1}, {"one thread", 1, 0},
    {"two threads", 2, 0}, {"four threads", 4, 0},      {"four threads small", 4, 1},
};

inline int open_decoder(vq_stream &strm, const DecoderConfig &c) {
  int r = VQX_vqDecompressInit(&strm, 0, c.small);
  if (r == VQ_OK && c.threads >= 0) r = VQX_vqDecompressSetThreads(&strm, c.threads);
  return r;
}

} // namespace vqtest
