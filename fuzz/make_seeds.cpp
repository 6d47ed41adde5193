// make_seeds -- writes the fuzz seed corpora.  Usage:
//   fuzz_seeds DECOMPRESS_DIR ROUNDTRIP_DIR [TARGET DIR]...
// The decompress seeds are small valid streams: made by this library's
// encoder at a few levels (one block, several blocks, flushes, two streams
// back to back), plus hand-made ones with features the encoder never writes
// (a randomised block, surplus selectors).  The round-trip seeds are raw
// inputs with the two parameter bytes fuzz_roundtrip reads.  Each further
// TARGET DIR pair (oneshot, reader, sequence, recover_scan, block_layer)
// gets the same inputs with that target's own parameter bytes, so every target starts from the kinds of data and damage it knows
// how to build; start_at gets the streams, with streams of several blocks
// and levels, joined and damaged.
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

std::string compress_at(const std::string& in, int level, const std::vector<size_t>& flushes) {
  return vqtest::compressWithFlushes(in, level, flushes);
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

// The data, then the parameters (given in the order the target reads
// them) stored back to front: the targets read their parameters from the
// end of the input.
std::string behind(const std::string& data, const std::string& params) {
  return data + std::string(params.rbegin(), params.rend());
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
    if (!write_file(std::string(argv[2]) + "/seed-" + std::to_string(i), behind(inputs[i], params[i % 3]))) return 1;
    written++;
  }
    // Streams of several blocks (flushes make blocks of any size), of
  // levels 1, 2 and 9, joined, and damaged: a bit flipped inside the
  // middle block, a cut in the last, a corrupted end marker.
  std::vector<std::string> blocky;
  {
    const std::string t = text(1500) + random_bytes(300, 4) + std::string(600, 'q');
    const std::string a = compress_at(t, 1, {200, 900, 1400}), b = compress_at(t, 2, {500, 1800}),
                      c = compress_at(t, 9, {50, 100, 150, 2000});
    blocky = {a, b, c, a + b, b + c + a, compress("x", 1) + c};
    std::string flipped = a;
    flipped[flipped.size() / 2] ^= 0x10;
    blocky.push_back(flipped);
    blocky.push_back(a.substr(0, a.size() - 40));
    std::string end = b;
    end[end.size() - 8] ^= 0x01;
    blocky.push_back(end);
    blocky.push_back(a + "trailing");
  }
  // Parameter bytes for the data, a few per target: each picks a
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
      if (!write_file(dir + "/seed-" + std::to_string(i), behind(bodies[i], prefixes[i % prefixes.size()]))) return false;
      written++;
    }
    return true;
  };
  auto extra_from = [&](const std::string& dir, size_t first, const std::vector<std::string>& bodies) {
    for (size_t i = 0; i < bodies.size(); i++) {
      if (!write_file(dir + "/seed-" + std::to_string(first + i), bodies[i])) return false;
      written++;
    }
    return true;
  };
  // fuzz_block_layer: mode (level, one_call, expand, probe), work factor,
  // cutter piece, which cuts start runs.
  const std::vector<std::string> block_layer = {std::string("\x00\x00\x00\x00\x01", 5),
                                                std::string("\x04\x1e\x06\x00\xff", 5),
                                                std::string("\x12\x01\x00\x01\x55", 5),
                                                std::string("\x17\xfa\xff\xff\x00", 5)};
  for (int a = 3; a + 1 < argc; a += 2) {
    const std::string target = argv[a], dir = argv[a + 1];
    bool ok = true;
    if (target == "oneshot") {
      ok = extra(dir, oneshot, inputs);
    } else if (target == "reader") {
      ok = extra(dir, reader, inputs);
    } else if (target == "sequence") {
      ok = extra(dir, sequence, inputs);
    } else if (target == "start_at") {
      ok = extra(dir, {std::string()}, streams) && extra_from(dir, streams.size(), blocky);
    } else if (target == "block_layer") {
      // Plain data at each level and mode, and data blown up past one
      // block: text copied 120 times, a body of long runs 200 times, and
      // 100k bytes less a few (an end near where a block fills).
      ok = extra(dir, block_layer, inputs) &&
           extra_from(dir, inputs.size(),
                      {behind(text(1000), std::string("\x08\x1e\x00\x10\x55\x77\x00\x00", 8)),
                       behind("ab\xff" "c\xff\xff" "d\xff" "e\x20", std::string("\x0c\x00\xff\xff\x03\xc7\x00\x00", 8)),
                       behind(random_bytes(1000, 5), std::string("\x19\x00\x00\x08\xff\x63\x05\x00", 8)),
                       behind(text(700) + "\xff\x01\xff\xff\x02\xff", std::string("\x0d\x10\x00\x01\x01\x31\x00\x00", 8))});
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
