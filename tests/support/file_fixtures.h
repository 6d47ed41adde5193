// file_fixtures.h -- small helpers for the tests of the buffered-file,
// one-shot and handle interfaces: sample data, a scratch directory that
// cleans up after itself, whole-file reads and writes, and a one-shot
// compressor for making test streams.
//
// Header-only and deliberately plain: the tests around it are about byte
// exactness, so every helper here either returns bytes or fails the test.
#ifndef VQPAK_TESTS_FILE_FIXTURES_H
#define VQPAK_TESTS_FILE_FIXTURES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "vqlib.h"

namespace vqtest {

using Bytes = std::vector<char>;

// Kinds of sample data.  Random bytes defeat every coding stage (output is
// slightly larger than input, which makes multi-chunk streams cheap to get);
// text exercises move-to-front and zero runs; a run exercises the
// run-length front end.
enum class Kind { Random, Text, Run };

inline Bytes sample(Kind kind, size_t n, uint32_t seed = 1) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 12345u;
  static const char words[] = "the quick brown fox jumps over the lazy dog; ";
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    switch (kind) {
      case Kind::Random: out[i] = static_cast<char>(x >> 24); break;
      case Kind::Text:
        out[i] = (x % 97 == 0) ? static_cast<char>('A' + x % 26)
                               : words[(i + seed) % (sizeof words - 1)];
        break;
      case Kind::Run: out[i] = static_cast<char>('a' + (i / 1000) % 3); break;
    }
  }
  return out;
}

// Capacity that always holds a compressed stream of n input bytes.
inline unsigned compressBound(size_t n) {
  return static_cast<unsigned>(VQX_vqCompressBound(n));
}

// The library refuses null buffers even for zero lengths, and an empty
// vector's data() may be null: this gives a valid address in every case.
inline char* bytesOf(const Bytes& b) {
  static char none = 0;
  return b.empty() ? &none : const_cast<char*>(b.data());
}

// One-shot compression; fails the current test when the library refuses.
inline Bytes compress(const Bytes& in, int level = 9) {
  Bytes out(compressBound(in.size()));
  unsigned len = static_cast<unsigned>(out.size());
  int rc = VQX_vqBuffToBuffCompress(out.data(), &len, bytesOf(in),
                                    static_cast<unsigned>(in.size()), level, 0, 0);
  EXPECT_EQ(rc, VQ_OK) << "compressing " << in.size() << " bytes";
  out.resize(rc == VQ_OK ? len : 0);
  return out;
}

// The 14-byte stream of no data at `level`.
inline Bytes emptyStream(int level) {
  Bytes s = {'V', 'Q', 'h', static_cast<char>('0' + level), 0x17, 0x72, 0x45, 0x38,
             0x50, static_cast<char>(0x90), 0, 0, 0, 0};
  return s;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << p;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& p, const Bytes& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << p;
}

// Owns a FILE* and closes it (ignoring the result: tests that care about
// the close check it themselves before releasing).
struct FileCloser {
  void operator()(FILE* f) const { if (f != nullptr) std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

inline FilePtr openFile(const std::filesystem::path& p, const char* mode) {
  FilePtr f(std::fopen(p.c_str(), mode));
  EXPECT_NE(f, nullptr) << "cannot open " << p << " with mode " << mode;
  return f;
}

// A fresh directory under the build tree, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::path(VQPAK_BINARY_DIR) / "scratch-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace vqtest

#endif  // VQPAK_TESTS_FILE_FIXTURES_H
