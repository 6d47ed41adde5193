/*
 * output_digests -- prints one line per (input, level, work factor): the
 * compressed size and a 64-bit FNV-1a digest of the compressed bytes.
 *
 * The encoder's output is a contract: files written by one build must be the
 * files every later build writes.  This tool is built against any tree of the
 * library (it uses only the public one-shot call), so a reference build can
 * write the digest table and the current build can be checked against it.
 *
 * Usage: output_digests [--level N] CORPUS_DIR
 *   Inputs: every regular file of CORPUS_DIR (sorted by name), then the
 *   generated worst cases below, at every level (or only level N) and at
 *   work factors 1, 30 and 250.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vqlib.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::uint64_t fnv1a(const unsigned char *p, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Deterministic bytes that do not depend on any library's generator.
Bytes pseudo_random(std::size_t n, std::uint64_t seed) {
  Bytes b(n);
  for (auto &c : b) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<unsigned char>(seed >> 56);
  }
  return b;
}

Bytes repeat(const Bytes &unit, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = unit[i % unit.size()];
  return b;
}

// Random bytes with 40 stretches of 12 bytes copied 40000 bytes on in each
// level-1 block (99981 bytes of random input), clear of the block's first
// bytes: a small random block's two-byte buckets hold 1.5 rotations on
// average, so some hold just such a pair, whose keys tie.
Bytes copied_pairs(Bytes b) {
  constexpr std::size_t kBlock = 99981;
  for (std::size_t start = 0; start + kBlock <= b.size(); start += kBlock)
    for (std::size_t i = 0; i < 40; ++i) {
      const std::size_t from = start + 10000 + 1000 * i;
      std::memmove(b.data() + from + 40000, b.data() + from, 12);
    }
  return b;
}

// The inputs on which the sorters' budgets and tie orders matter most.
std::vector<std::pair<std::string, Bytes>> generated_inputs() {
  constexpr std::size_t k8M = 8u << 20;
  std::vector<std::pair<std::string, Bytes>> v;
  v.emplace_back("gen:one-byte-8M", Bytes(k8M, 'x'));
  v.emplace_back("gen:period2-8M", repeat({'a', 'b'}, k8M));
  v.emplace_back("gen:rand1000-rep-8M", repeat(pseudo_random(1000, 1), k8M));
  v.emplace_back("gen:rand100000-rep-8M", repeat(pseudo_random(100000, 2), k8M));
  v.emplace_back("gen:random-8M", pseudo_random(k8M, 3));
  v.emplace_back("gen:period3-900000", repeat({'x', 'y', 'z'}, 900000));
  v.emplace_back("gen:period7-exact-blocks", repeat({1, 2, 3, 1, 2, 3, 4}, 2 * 899997));
  v.emplace_back("gen:random-copied-pairs-1M", copied_pairs(pseudo_random(1000000, 4)));
  return v;
}

Bytes read_file(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char **argv) {
  int only_level = 0;
  int arg = 1;
  if (arg + 1 < argc && std::strcmp(argv[arg], "--level") == 0) {
    only_level = std::atoi(argv[arg + 1]);
    arg += 2;
  }
  if (arg + 1 != argc || only_level < 0 || only_level > 9) {
    std::fprintf(stderr, "usage: output_digests [--level N] CORPUS_DIR\n");
    return 1;
  }
  std::vector<std::pair<std::string, Bytes>> inputs;
  std::vector<std::filesystem::path> names;
  for (auto &e : std::filesystem::directory_iterator(argv[arg]))
    if (e.is_regular_file()) names.push_back(e.path());
  std::sort(names.begin(), names.end());
  for (auto &p : names) inputs.emplace_back(p.filename().string(), read_file(p));
  for (auto &g : generated_inputs()) inputs.push_back(std::move(g));

  std::vector<int> levels{1, 2, 3, 4, 5, 6, 7, 8, 9};
  if (only_level != 0) levels = {only_level};
  Bytes out;
  for (auto &[name, data] : inputs) {
    for (int level : levels) {
      for (int wf : {1, 30, 250}) {
        out.resize(data.size() + data.size() / 50 + 1024);
        unsigned int outlen = static_cast<unsigned int>(out.size());
        int rc = VQX_vqBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &outlen,
                                          reinterpret_cast<char *>(data.data()),
                                          static_cast<unsigned int>(data.size()), level, 0, wf);
        if (rc != VQ_OK) {
          std::fprintf(stderr, "%s: level %d wf %d: result %d\n", name.c_str(), level, wf, rc);
          return 1;
        }
        std::printf("%s %d %d %u %016llx\n", name.c_str(), level, wf, outlen,
                    static_cast<unsigned long long>(fnv1a(out.data(), outlen)));
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
