// sort_inputs.h -- what the sorter benchmarks sort: the blocks a level
// gathers from an input, and the sorters' worst cases made here.
//
// Shared by sortbench.cpp and sapeers.cpp, so that both time the same
// blocks and the same worst cases.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/internal.h"
#include "encode/run_length.h"

namespace sort_inputs {

using Bytes = std::vector<char>;

struct Input {
  std::string name;
  Bytes data;
};

// The blocks the run-length stage gathers from `in` at `level`, exactly as
// the compressor hands them to the sorter.
inline std::vector<Bytes> gather_blocks(const Bytes &in, int level) {
  vq_stream strm{};
  if (VQX_vqCompressInit(&strm, level, 0, 0) != VQ_OK) {
    std::fprintf(stderr, "gather_blocks: compress init failed\n");
    std::exit(1);
  }
  auto *s = static_cast<EState *>(strm.state);
  strm.next_in = const_cast<char *>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());
  std::vector<Bytes> blocks;
  for (bool last = false; !last;) {
    vq_internal::copy_input_until_stop(s);
    last = strm.avail_in == 0;
    if (last) vq_internal::flush_rl(s);
    blocks.emplace_back(s->block, s->block + s->nblock);
    if (!last) vq_internal::prepare_new_block(s);
  }
  VQX_vqCompressEnd(&strm);
  return blocks;
}

inline Bytes repeated_random(size_t unit, size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Bytes u(unit);
  for (auto &c : u) c = static_cast<char>(g() >> 24);
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = u[i % unit];
  return b;
}

// 8 MiB each: one byte repeated, "ab" repeated, a 1000-byte and a
// 100000-byte random block repeated, the 1000-byte one with one byte
// changed every 300000 (so that no block repeats it throughout: the
// periodic stretches are broken in the middle), and random data.
inline std::vector<Input> worst_cases() {
  constexpr size_t n = 8u << 20;
  std::vector<Input> v;
  v.push_back({"worst:one-byte", Bytes(n, 'x')});
  Bytes ab(n);
  for (size_t i = 0; i < n; i++) ab[i] = (i & 1) ? 'b' : 'a';
  v.push_back({"worst:ab", ab});
  v.push_back({"worst:rand1000-rep", repeated_random(1000, n, 1)});
  v.push_back({"worst:rand100000-rep", repeated_random(100000, n, 2)});
  Bytes broken = repeated_random(1000, n, 1);
  for (size_t i = 150000; i < n; i += 300000) broken[i] = static_cast<char>(broken[i] ^ 1);
  v.push_back({"worst:rand1000-broken", broken});
  v.push_back({"worst:random", repeated_random(n, n, 3)});
  return v;
}

} // namespace sort_inputs
