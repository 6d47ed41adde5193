// make_seeds -- writes the fuzz seed corpora.  Usage:
//   fuzz_seeds DECOMPRESS_DIR ROUNDTRIP_DIR [TARGET DIR]...
// The decompress seeds are small valid streams: made by this library's
// encoder at a few levels (one block, several blocks, flushes, two streams
// back to back), plus hand-made ones with features the encoder never writes
// (a randomised block, surplus selectors).  The round-trip seeds are raw
// inputs prefixed with the two parameter bytes fuzz_roundtrip reads.  Each
// further TARGET DIR pair (oneshot, reader, sequence, recover_scan) gets
// the same inputs behind that target's own parameter bytes, so every
// target starts from the kinds of data and damage it knows how to build.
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
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s DECOMPRESS_DIR ROUNDTRIP_DIR [TARGET DIR]...\n", argv[0]);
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
  // Parameter bytes in front of the data, a few per target: each picks a
  // different level, mode, damage or step pattern (see the targets).
  const std::vector<std::string> oneshot = {std::string("\x00\x10\x00\x00", 4), std::string("\x07\x05\x00\x05", 4),
                                            std::string("\x0a\x40\x01\x06", 4), std::string("\x0c\x21\x00\x02", 4)};
  const std::vector<std::string> reader = {std::string("\x00\x00\x00\x00" "\x01\x10\x40\xff\x00\x03\x07\x80" "\x00", 13),
                                           std::string("\x07\x03\x05\x00" "\x00\x00\x01\x02\x03\x04\x05\x06" "\x10\x20\x08\x00", 16),
                                           std::string("\x0a\x01\x20\x00" "\xff\x01\xff\x01\xff\x01\xff\x01" "\x30\x30", 14),
                                           std::string("\x0d\x02\x7f\x01" "\x40\x40\x40\x40\x40\x40\x40\x40" "\x05\x05\x05", 15)};
  const std::vector<std::string> sequence = {std::string("\x00\x00", 2), std::string("\x13\x03" "\x00\x40" "\x42\x20" "\x81\x10", 8),
                                             std::string("\x25\x04" "\x02\x08" "\x06\x08" "\xc2\x30" "\x00\x01", 10)};
  auto extra = [&](const std::string& dir, const std::vector<std::string>& prefixes, const std::vector<std::string>& bodies) {
    for (size_t i = 0; i < bodies.size(); i++) {
      if (!write_file(dir + "/seed-" + std::to_string(i), prefixes[i % prefixes.size()] + bodies[i])) return false;
      written++;
    }
    return true;
  };
  for (int a = 3; a + 1 < argc; a += 2) {
    const std::string target = argv[a], dir = argv[a + 1];
    bool ok = true;
    if (target == "oneshot") {
      ok = extra(dir, oneshot, inputs);
    } else if (target == "reader") {
      ok = extra(dir, reader, inputs);
    } else if (target == "sequence") {
      ok = extra(dir, sequence, inputs);
    } else if (target == "recover_scan") {
      // Whole streams, read unshifted and shifted by three and by five bits.
      ok = extra(dir, {std::string(1, '\0'), "\x03", "\x25"}, streams);
    } else {
      std::fprintf(stderr, "%s: no seeds for target %s\n", argv[0], target.c_str());
      return 1;
    }
    if (!ok) return 1;
  }
  std::printf("%d seeds written\n", written);
  return 0;
}
