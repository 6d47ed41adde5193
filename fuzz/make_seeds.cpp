// make_seeds -- writes the fuzz seed corpora.  Usage:
//   fuzz_seeds DECOMPRESS_DIR ROUNDTRIP_DIR
// The decompress seeds are small valid streams: made by this library's
// encoder at a few levels (one block, several blocks, flushes, two streams
// back to back), plus hand-made ones with features the encoder never writes
// (a randomised block, surplus selectors).  The round-trip seeds are raw
// inputs prefixed with the two parameter bytes fuzz_roundtrip reads.
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "stream_compress.h"
#include "streamwriter.h"
#include "vqlib.h"

namespace {

std::string compress(const std::string& in, int level, size_t flush_at = std::string::npos) {
  if (flush_at == std::string::npos) return vqtest::compressWithFlushes(in, level);
  return vqtest::compressWithFlushes(in, level, {flush_at});
}

std::string text(size_t n) {
  static const char* words[] = {"stream ", "block ", "run ", "of ", "zero ", "the ", "table\n", "sort "};
  std::mt19937 rng(3);
  std::string s;
  while (s.size() < n) s += words[rng() % 8];
  s.resize(n);
  return s;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = (char)rng();
  return s;
}

bool write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DECOMPRESS_DIR ROUNDTRIP_DIR\n", argv[0]);
    return 1;
  }
  std::string all;
  for (int v = 0; v < 256; v++) all.push_back((char)v);
  const std::vector<std::string> inputs = {
      "", "a", "aaaa", "aaaaa", std::string(259, 'b'), std::string(1000, 'c') + "d", all, text(600),
      text(3000), random_bytes(300, 1), "abcabcabcabcabcabcabcabd"};

  std::vector<std::string> streams;
  for (const std::string& in : inputs) streams.push_back(compress(in, 1));
  streams.push_back(compress(text(2000), 9));
  streams.push_back(compress(text(2000) + random_bytes(200, 2), 2, 700));  // two blocks
  streams.push_back(compress("first", 1) + compress("second", 1));  // back to back
  // Hand-made: a randomised block, and a block with surplus selectors
  // over six tables.
  streams.push_back(vqtest::streamBytes(1, {vqtest::planBlock(text(400), true)}));
  vqtest::BlockPlan p = vqtest::planBlock(text(300));
  p.nGroups = 6;
  p.useFixedLengths();
  p.selectorMtf.resize(40, 3);
  streams.push_back(vqtest::streamBytes(1, {p}));

  int written = 0;
  for (size_t i = 0; i < streams.size(); i++) {
    if (streams[i].empty()) {
      std::fprintf(stderr, "%s: could not make seed %zu\n", argv[0], i);
      return 1;
    }
    if (!write_file(std::string(argv[1]) + "/seed-" + std::to_string(i), streams[i])) return 1;
    written++;
  }
  const std::string params[] = {std::string("\x00\x00", 2), std::string("\x80\x01", 2), std::string("\x08\x1e", 2)};
  for (size_t i = 0; i < inputs.size(); i++) {
    if (!write_file(std::string(argv[2]) + "/seed-" + std::to_string(i), params[i % 3] + inputs[i])) return 1;
    written++;
  }
  std::printf("%d seeds written\n", written);
  return 0;
}
