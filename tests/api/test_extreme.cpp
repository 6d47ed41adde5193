// The smallest-output mode (VQX_vqCompressSetExtreme): every stream it
// writes decodes exactly on every decoder -- the literal one (the oracle) in
// both memory modes, the fast one in both, the threaded one and the
// recovery program -- is never larger than the default stream, and is the
// same at every thread count and call size.  The inputs are the shared
// corpus and generated worst cases: tiny inputs, one byte repeated (also
// the byte whose runs leave no place to cut), random bytes, and inputs
// whose statistics change inside a block.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "code_like.h"
#include "common/internal.h"
#include "counting_alloc.h"
#include "stream_compress.h"

namespace fs = std::filesystem;

namespace {

using vqtest::code_like;
using vqtest::text_like;

// Compresses `data` through the stream interface: extreme mode on or off,
// `threads` threads, input given `piece` bytes per call, flushing after
// each offset in `flushAt`.  "" on any failure.
std::string compress(const std::string& data, int level, bool extreme, int threads = 1,
                     size_t piece = 1 << 20, const std::vector<size_t>& flushAt = {}) {
  vq_stream strm{};
  if (VQX_vqCompressInit(&strm, level, 0, 0) != VQ_OK) return "";
  if (threads != 1 && VQX_vqCompressSetThreads(&strm, threads) != VQ_OK) return "";
  if (extreme && VQX_vqCompressSetExtreme(&strm, 1) != VQ_OK) return "";
  std::string out;
  std::vector<char> buf(1 << 16);
  bool ok = true;
  auto drive = [&](int action, size_t from, size_t to, int done) {
    for (size_t pos = from;;) {
      const size_t give = action == VQ_RUN ? std::min(piece, to - pos) : to - pos;
      strm.next_in = const_cast<char*>(data.data()) + pos;
      strm.avail_in = static_cast<unsigned>(give);
      strm.next_out = buf.data();
      strm.avail_out = static_cast<unsigned>(buf.size());
      const int r = VQX_vqCompress(&strm, action);
      pos += give - strm.avail_in;
      out.append(buf.data(), buf.size() - strm.avail_out);
      if (r < 0) return false;
      if (action == VQ_RUN ? pos == to : r == done) return true;
    }
  };
  size_t pos = 0;
  for (size_t f : flushAt) {
    ok = ok && drive(VQ_RUN, pos, f, VQ_RUN_OK) && drive(VQ_FLUSH, f, f, VQ_RUN_OK);
    pos = f;
  }
  ok = ok && drive(VQ_RUN, pos, data.size(), VQ_RUN_OK) &&
       drive(VQ_FINISH, data.size(), data.size(), VQ_STREAM_END);
  VQX_vqCompressEnd(&strm);
  return ok ? out : "";
}

// Decodes on the sequential decoder, literal or fast, in either memory
// mode; "<error N>" when it fails.
std::string decode(const std::string& z, int small, bool literal) {
  vq_stream strm{};
  if (VQX_vqDecompressInit(&strm, 0, small) != VQ_OK) return "<init>";
  static_cast<DState*>(strm.state)->literalDecode = literal ? True : False;
  std::string out;
  std::vector<char> buf(1 << 16);
  strm.next_in = const_cast<char*>(z.data());
  strm.avail_in = static_cast<unsigned>(z.size());
  int r = VQ_OK;
  while (r == VQ_OK) {
    strm.next_out = buf.data();
    strm.avail_out = static_cast<unsigned>(buf.size());
    r = VQX_vqDecompress(&strm);
    out.append(buf.data(), buf.size() - strm.avail_out);
    if (r == VQ_OK && strm.avail_in == 0 && strm.avail_out == buf.size()) r = VQ_UNEXPECTED_EOF;
  }
  VQX_vqDecompressEnd(&strm);
  return r == VQ_STREAM_END ? out : "<error " + std::to_string(r) + ">";
}

std::string decode_threaded(const std::string& z, size_t size) {
  std::string out(size + 1, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  const int r = VQX_vqBuffToBuffDecompressThreads(out.data(), &len, const_cast<char*>(z.data()),
                                                  static_cast<unsigned>(z.size()), 0, 0, 4);
  if (r != VQ_OK) return "<error " + std::to_string(r) + ">";
  out.resize(len);
  return out;
}

// Every decoder gives back exactly `data`.
void expect_every_decoder(const std::string& z, const std::string& data, const std::string& what) {
  for (int small = 0; small <= 1; small++)
    for (bool literal : {true, false})
      EXPECT_TRUE(decode(z, small, literal) == data)
          << what << ": " << (literal ? "literal" : "fast") << " decoder, small " << small;
  EXPECT_TRUE(decode_threaded(z, data.size()) == data) << what << ": threaded decoder";
}

// ---- generated worst cases ------------------------------------------------------

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Runs of every length from 1 to 300, so that cut points fall inside and
// beside coded runs (four copies and a count) all along the block.
std::string runs_everywhere(size_t n) {
  std::string s;
  for (int len = 1; s.size() < n; len = len % 300 + 1)
    s += std::string(static_cast<size_t>(len), static_cast<char>('a' + len % 5));
  s.resize(n);
  return s;
}

// Statistics that change every 150 kB, inside every block of the level.
std::string changing(size_t n) {
  std::string s;
  for (unsigned k = 0; s.size() < n; k++)
    s += k % 3 == 0 ? text_like(150000, k) : k % 3 == 1 ? code_like(150000, k)
                                                       : random_bytes(150000, k);
  s.resize(n);
  return s;
}

struct Case {
  const char* name;
  std::string data;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"one byte", "x"},
      {"1 kB of text", text_like(1000, 1)},
      {"one byte repeated", std::string(2500000, 'a')},
      // 0xfb is the count of a 255-byte run: the block is that byte alone,
      // with no token boundary to cut at.
      {"the run count byte repeated", std::string(2500000, '\xfb')},
      {"random", random_bytes(1300000, 2)},
      {"runs everywhere", runs_everywhere(1200000)},
      {"statistics change mid-block", changing(2000000)},
  };
  return all;
}

TEST(Extreme, EveryDecoderTakesTheGeneratedWorstCases) {
  for (const Case& c : cases())
    for (int level : {1, 5, 9}) {
      const std::string what = std::string(c.name) + ", level " + std::to_string(level);
      const std::string z = compress(c.data, level, true);
      ASSERT_FALSE(z.empty()) << what;
      expect_every_decoder(z, c.data, what);
      EXPECT_LE(z.size(), compress(c.data, level, false).size()) << what;
    }
}

TEST(Extreme, SameBytesAtEveryThreadCountAndCallSize) {
  for (const Case& c : cases()) {
    const std::string one = compress(c.data, 9, true);
    for (int threads : {2, 3, 5, 15})
      EXPECT_TRUE(compress(c.data, 9, true, threads) == one) << c.name << ", " << threads;
    EXPECT_TRUE(compress(c.data, 9, true, 1, 77777) == one) << c.name << ", small calls";
    EXPECT_TRUE(compress(c.data, 9, true, 3, 77777) == one) << c.name << ", small calls, 3";
  }
}

// A flush ends a region early; the stream goes on after it.  The threaded
// coder folds each region's block CRCs as the blocks go out, so flushes
// and many regions in flight check that fold against the decoders.
TEST(Extreme, FlushedStreamsDecodeOnEveryPath) {
  const std::string data = changing(3000000);
  const std::vector<size_t> at = {1, 400000, 400001, 1900000};
  const std::string one = compress(data, 9, true, 1, 1 << 20, at);
  ASSERT_FALSE(one.empty());
  expect_every_decoder(one, data, "flushed");
  EXPECT_TRUE(compress(data, 9, true, 4, 1 << 20, at) == one);
}

// Blocks that change statistics inside a region are cut into pieces: the
// result must be clearly smaller, or the pieces never won.
TEST(Extreme, MixedDataComesOutSmaller) {
  // The same sixteen bytes throughout, but each 300 kB stretch mostly
  // steps up from the byte before and the next mostly steps down: one
  // block sorts both kinds of stretch into the same contexts.
  std::mt19937 rng(7);
  std::string data;
  for (int i = 0, b = 0; i < 1800000; i++) {
    const int step = (i / 300000) % 2 ? 1 : 15;
    b = (b + (rng() % 8 ? step : static_cast<int>(rng() % 16))) % 16;
    data += static_cast<char>('a' + b);
  }
  const size_t plain = compress(data, 9, false).size();
  const size_t small = compress(data, 9, true).size();
  EXPECT_LT(small * 100, plain * 99) << small << " against " << plain;
}

TEST(Extreme, OffGivesTheDefaultBytes) {
  const std::string data = changing(1000000);
  vq_stream strm{};
  ASSERT_EQ(VQX_vqCompressInit(&strm, 9, 0, 0), VQ_OK);
  ASSERT_EQ(VQX_vqCompressSetExtreme(&strm, 1), VQ_OK);
  ASSERT_EQ(VQX_vqCompressSetExtreme(&strm, 0), VQ_OK);
  std::string out(data.size() * 2, '\0');
  strm.next_in = const_cast<char*>(data.data());
  strm.avail_in = static_cast<unsigned>(data.size());
  strm.next_out = out.data();
  strm.avail_out = static_cast<unsigned>(out.size());
  ASSERT_EQ(VQX_vqCompress(&strm, VQ_FINISH), VQ_STREAM_END);
  out.resize(out.size() - strm.avail_out);
  VQX_vqCompressEnd(&strm);
  EXPECT_TRUE(out == vqtest::compress_whole(data, 9));
}

TEST(Extreme, MisuseIsRefused) {
  EXPECT_EQ(VQX_vqCompressSetExtreme(nullptr, 1), VQ_PARAM_ERROR);
  vq_stream never{};
  EXPECT_EQ(VQX_vqCompressSetExtreme(&never, 1), VQ_PARAM_ERROR);
  vq_stream reader{};
  ASSERT_EQ(VQX_vqDecompressInit(&reader, 0, 0), VQ_OK);
  EXPECT_EQ(VQX_vqCompressSetExtreme(&reader, 1), VQ_PARAM_ERROR);
  VQX_vqDecompressEnd(&reader);

  vq_stream strm{};
  ASSERT_EQ(VQX_vqCompressInit(&strm, 1, 0, 0), VQ_OK);
  EXPECT_EQ(VQX_vqCompressSetExtreme(&strm, 2), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqCompressSetExtreme(&strm, -1), VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqCompressSetExtreme(&strm, 1), VQ_OK);
  char in[10] = "abc", out[100];
  strm.next_in = in;
  strm.avail_in = 3;
  strm.next_out = out;
  strm.avail_out = sizeof out;
  EXPECT_EQ(VQX_vqCompress(&strm, VQ_RUN), VQ_RUN_OK);
  EXPECT_EQ(VQX_vqCompressSetExtreme(&strm, 0), VQ_SEQUENCE_ERROR);
  VQX_vqCompressEnd(&strm);
}

// ---- memory ---------------------------------------------------------------------

// Compresses in the mode through a failing allocator; the first error seen.
// A failed SetExtreme leaves a usable stream in the default mode: its output
// must then decode too.
int compress_with(CountingAlloc& mem, const std::string& in, int threads) {
  vq_stream strm{};
  mem.install(strm);
  int r = VQX_vqCompressInit(&strm, 1, 0, 0);
  if (r != VQ_OK) return r;
  int first = VQX_vqCompressSetThreads(&strm, threads);
  if (first == VQ_OK) first = VQX_vqCompressSetExtreme(&strm, 1);
  if (first == VQ_OK || first == VQ_MEM_ERROR) {
    std::string out(in.size() + 100000, '\0');
    strm.next_in = const_cast<char*>(in.data());
    strm.avail_in = static_cast<unsigned>(in.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<unsigned>(out.size());
    do r = VQX_vqCompress(&strm, VQ_FINISH);
    while (r == VQ_FINISH_OK);
    if (r == VQ_STREAM_END) {
      out.resize(out.size() - strm.avail_out);
      EXPECT_TRUE(decode(out, 0, true) == in);
    } else if (first == VQ_OK) {
      first = r;
    }
  }
  EXPECT_EQ(VQX_vqCompressEnd(&strm), VQ_OK);
  return first;
}

TEST(ExtremeMemory, EveryFailingAllocationEndsWithMemErrorAndLeaksNothing) {
  const std::string in = changing(700000);  // 7 regions at level 1
  for (int threads : {1, 3}) {
    CountingAlloc probe;
    ASSERT_EQ(compress_with(probe, in, threads), VQ_OK);
    ASSERT_EQ(probe.live(), 0u);
    for (int k = 1; k <= probe.alloc_calls; k++) {
      CountingAlloc mem(k);
      EXPECT_EQ(compress_with(mem, in, threads), VQ_MEM_ERROR) << threads << ", allocation " << k;
      EXPECT_EQ(mem.live(), 0u) << threads << ", allocation " << k;
      EXPECT_EQ(mem.faults, 0) << threads << ", allocation " << k;
    }
  }
}

// ---- the shared corpus, and the recovery program ----------------------------------

// The corpus the output digest tests build, made here when absent.
std::vector<fs::path> corpus_files() {
  const fs::path dir = fs::path(VQPAK_BINARY_DIR) / "corpus";
  const std::string maker = std::string(VQPAK_SOURCE_DIR) + "/../shared/bench/make-corpus";
  const std::string cmd = "mkdir -p '" + dir.string() + "' && flock '" + dir.string() +
                          ".lock' '" + maker + "' '" + dir.string() + "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0)
      << "the corpus builder " << maker << " must run (it comes with the shared tree)";
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Extreme, EveryDecoderTakesTheCorpus) {
  const std::vector<fs::path> files = corpus_files();
  ASSERT_GE(files.size(), 5u) << "the corpus is missing";
  for (const fs::path& f : files) {
    const std::string data = slurp(f);
    for (int level : {1, 9}) {
      const std::string what = f.filename().string() + ", level " + std::to_string(level);
      const std::string z = compress(data, level, true, 4);
      ASSERT_FALSE(z.empty()) << what;
      expect_every_decoder(z, data, what);
      EXPECT_LE(z.size(), compress(data, level, false, 4).size()) << what;
    }
  }
}

// The recovery program finds every block of a stream whose regions went
// out in pieces, and each block it writes decodes to its part of the input.
TEST(Extreme, TheRecoveryProgramSplitsEveryBlock) {
  const std::string data = changing(2000000);
  const std::string z = compress(data, 9, true);
  std::string dir = (fs::temp_directory_path() / "vqextreme-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  { std::ofstream(fs::path(dir) / "mixed.vq", std::ios::binary) << z; }
  const std::string cmd = "cd '" + dir + "' && '" VQPAKRECOVER_BIN "' mixed.vq >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<fs::path> parts;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("rec", 0) == 0) parts.push_back(e.path());
  std::sort(parts.begin(), parts.end());
  // Three regions, cut into pieces where the statistics change.
  EXPECT_GT(parts.size(), 3u);
  std::string joined;
  for (const fs::path& p : parts) {
    const std::string back = decode(slurp(p), 0, true);
    EXPECT_EQ(back.rfind("<error", 0), std::string::npos) << p;
    joined += back;
  }
  EXPECT_TRUE(joined == data);
  fs::remove_all(dir);
}

}  // namespace
