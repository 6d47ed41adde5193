// The small conveniences callers reach for: the compressed-size bound, the
// names of the result codes and the numeric version.
//
// The bound is a promise about every possible input, so it is held against
// the inputs that cost the most: incompressible bytes at every level (the
// most blocks, each with a full alphabet), inputs whose run-length stage
// expands them, alphabets just above 256 symbols, and tiny inputs where the
// fixed costs dominate.  It must also not be wasteful: within 1% of the
// largest output seen for 1 MB of random data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vqlib.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Rng {
  uint64_t x;
  uint32_t next() {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(x >> 33);
  }
};

Bytes random_bytes(size_t n, Rng &r) {
  Bytes b(n);
  for (auto &c : b) c = static_cast<unsigned char>(r.next());
  return b;
}

// Runs of exactly four random bytes: the run-length stage writes five bytes
// for every four, its largest expansion.
Bytes runs_of_four(size_t n, Rng &r) {
  Bytes b;
  while (b.size() < n) {
    unsigned char c = static_cast<unsigned char>(r.next());
    if (!b.empty() && c == b.back()) c ^= 1;
    for (int i = 0; i < 4 && b.size() < n; i++) b.push_back(c);
  }
  return b;
}

// Random bytes with short runs mixed in (1 to 5 copies): many run counts,
// many distinct values, nothing for the transform to exploit.
Bytes mixed_runs(size_t n, Rng &r) {
  Bytes b;
  while (b.size() < n) {
    unsigned char c = static_cast<unsigned char>(r.next());
    size_t k = 1 + r.next() % 5;
    for (size_t i = 0; i < k && b.size() < n; i++) b.push_back(c);
  }
  return b;
}

// Each block of 256 bytes is a random permutation of all byte values, so
// every block carries the whole alphabet and no byte repeats nearby.
Bytes permutations(size_t n, Rng &r) {
  Bytes b;
  Bytes p(256);
  while (b.size() < n) {
    for (int i = 0; i < 256; i++) p[i] = static_cast<unsigned char>(i);
    for (int i = 255; i > 0; i--) std::swap(p[i], p[r.next() % (i + 1)]);
    b.insert(b.end(), p.begin(), p.end());
  }
  b.resize(n);
  return b;
}

size_t compressed_size(const Bytes &in, int level) {
  const unsigned long long bound = VQX_vqCompressBound(in.size());
  // Room beyond the bound, so that an output larger than the bound shows as
  // a size rather than as VQ_OUTBUFF_FULL.
  std::vector<char> out(bound + in.size() + 4096);
  unsigned int len = static_cast<unsigned int>(out.size());
  // (an empty vector may have no storage; the call wants a real pointer)
  const char *src = in.empty() ? "" : reinterpret_cast<const char *>(in.data());
  int rc = VQX_vqBuffToBuffCompress(out.data(), &len, src,
                                    static_cast<unsigned int>(in.size()), level, 0, 0);
  EXPECT_EQ(rc, VQ_OK);
  return len;
}

TEST(CompressBound, HoldsForRandomAndAdversarialInputsAtEveryLevel) {
  Rng r{20261221};
  using Maker = Bytes (*)(size_t, Rng &);
  const Maker makers[] = {random_bytes, runs_of_four, mixed_runs, permutations};
  int checked = 0;
  for (int i = 0; i < 10000; i++) {
    // Mostly small inputs, where fixed costs weigh most; now and then one
    // of several blocks.
    size_t n = (i % 500 == 0) ? 150000 + r.next() % 150000
               : (i % 10 == 0) ? r.next() % 20000
                               : r.next() % 600;
    Bytes in = makers[i % 4](n, r);
    int level = 1 + i % 9;
    size_t got = compressed_size(in, level);
    ASSERT_LE(got, VQX_vqCompressBound(n)) << "input " << i << ", " << n << " bytes, level " << level;
    checked++;
  }
  EXPECT_EQ(checked, 10000);
}

TEST(CompressBound, LargeIncompressibleInputsAtEveryLevel) {
  Rng r{7};
  const Bytes in = random_bytes(1 << 20, r);
  size_t worst = 0;
  for (int level = 1; level <= 9; level++) {
    size_t got = compressed_size(in, level);
    EXPECT_LE(got, VQX_vqCompressBound(in.size())) << "level " << level;
    worst = std::max(worst, got);
  }
  // Not wasteful: a caller sizing buffers by the bound pays under 1% more
  // than the worst real case of incompressible data.
  EXPECT_LE(static_cast<double>(VQX_vqCompressBound(in.size())), 1.01 * static_cast<double>(worst));
  for (int level : {1, 9}) {
    for (Bytes (*make)(size_t, Rng &) : {runs_of_four, permutations, mixed_runs}) {
      Bytes adv = make(1 << 20, r);
      EXPECT_LE(compressed_size(adv, level), VQX_vqCompressBound(adv.size())) << "level " << level;
    }
  }
}

TEST(CompressBound, EdgeSizesAndNoOverflow) {
  EXPECT_GE(VQX_vqCompressBound(0), 14u) << "the empty stream is 14 bytes";
  EXPECT_GT(VQX_vqCompressBound(0xffffffffull), 0xffffffffull);
  EXPECT_GT(VQX_vqCompressBound(1ull << 62), 1ull << 62) << "no wrap-around";
}

TEST(ResultNames, EveryCodeHasItsName) {
  const std::pair<int, const char *> names[] = {
      {VQ_OK, "OK"},
      {VQ_RUN_OK, "RUN_OK"},
      {VQ_FLUSH_OK, "FLUSH_OK"},
      {VQ_FINISH_OK, "FINISH_OK"},
      {VQ_STREAM_END, "STREAM_END"},
      {VQ_SEQUENCE_ERROR, "SEQUENCE_ERROR"},
      {VQ_PARAM_ERROR, "PARAM_ERROR"},
      {VQ_MEM_ERROR, "MEM_ERROR"},
      {VQ_DATA_ERROR, "DATA_ERROR"},
      {VQ_DATA_ERROR_MAGIC, "DATA_ERROR_MAGIC"},
      {VQ_IO_ERROR, "IO_ERROR"},
      {VQ_UNEXPECTED_EOF, "UNEXPECTED_EOF"},
      {VQ_OUTBUFF_FULL, "OUTBUFF_FULL"},
      {VQ_CONFIG_ERROR, "CONFIG_ERROR"},
  };
  for (auto [code, name] : names) EXPECT_STREQ(VQX_vqResultName(code), name) << code;
  for (int other : {5, 100, -10, -16, -1000}) EXPECT_STREQ(VQX_vqResultName(other), "UNKNOWN");
}

TEST(VersionMacros, AgreeWithTheLibrarysText) {
  char expected[32];
  std::snprintf(expected, sizeof expected, "%d.%d.%d,", VQ_VERSION_MAJOR, VQ_VERSION_MINOR,
                VQ_VERSION_PATCH);
  EXPECT_EQ(std::string(VQX_vqlibVersion()).rfind(expected, 0), 0u) << VQX_vqlibVersion();
  EXPECT_EQ(VQ_VERSION_NUMBER,
            VQ_VERSION_MAJOR * 10000 + VQ_VERSION_MINOR * 100 + VQ_VERSION_PATCH);
#if VQ_VERSION_NUMBER < 10000
  FAIL() << "the comparable number must be usable in #if";
#endif
}

}  // namespace
