// The smallest-output mode on the threaded coder, where idle workers code
// the pieces of regions whose own worker is still on the whole block.  The
// bytes must not depend on which worker coded a piece or when: the same at
// 1, 2, 3 and 15 threads, whatever the call sizes, for inputs where the
// pieces win (machine-code-like), where they give up (text) and where
// helpers have one region to share or many.  Run under ThreadSanitizer
// with the rest of the threaded suites.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "code_like.h"
#include "counting_alloc.h"
#include "vqlib.h"

namespace {

using vqtest::code_like;
using vqtest::text_like;

struct Drive {
  int level;
  int threads;
  size_t in_chunk;
  size_t out_chunk;
};

// The stream's output, or "<error N>" for the first failing call.
std::string compress(const std::string &in, const Drive &d, vq_stream strm = {}) {
  int r = VQX_vqCompressInit(&strm, d.level, 0, 0);
  if (r == VQ_OK && d.threads != 1) r = VQX_vqCompressSetThreads(&strm, d.threads);
  if (r == VQ_OK) r = VQX_vqCompressSetExtreme(&strm, 1);
  std::string out;
  std::vector<char> buf(d.out_chunk);
  size_t pos = 0;
  while (r >= 0 && r != VQ_STREAM_END) {
    const size_t give = std::min(d.in_chunk, in.size() - pos);
    const int action = pos + give == in.size() ? VQ_FINISH : VQ_RUN;
    strm.next_in = const_cast<char *>(in.data()) + pos;
    strm.avail_in = static_cast<unsigned>(give);
    strm.next_out = buf.data();
    strm.avail_out = static_cast<unsigned>(buf.size());
    r = VQX_vqCompress(&strm, action);
    pos += give - strm.avail_in;
    out.append(buf.data(), buf.size() - strm.avail_out);
  }
  VQX_vqCompressEnd(&strm);
  return r < 0 ? "<error " + std::to_string(r) + ">" : out;
}

std::string decompress(const std::string &z, size_t size) {
  std::string out(size + 1, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  const int r = VQX_vqBuffToBuffDecompress(out.data(), &len, const_cast<char *>(z.data()),
                                           static_cast<unsigned>(z.size()), 0, 0);
  if (r != VQ_OK) return "<error " + std::to_string(r) + ">";
  out.resize(len);
  return out;
}

// Stretches of `stretch` bytes, machine code and text by turns: with
// stretches near the piece size the pieces beat the whole block, so every
// piece is coded and joined; with long ones most regions are one kind.
std::string mixed(size_t n, size_t stretch) {
  std::string s;
  for (unsigned k = 0; s.size() < n; k++)
    s += k % 2 == 0 ? code_like(stretch, k) : text_like(stretch, k);
  s.resize(n);
  return s;
}

// The first `n` bytes of the shared corpus's machine code, where the
// pieces beat the whole block (made as the output digest tests make it).
std::string machine_code(size_t n) {
  const std::filesystem::path dir = std::filesystem::path(VQPAK_BINARY_DIR) / "corpus";
  const std::string maker = std::string(VQPAK_SOURCE_DIR) + "/../shared/bench/make-corpus";
  const std::string cmd = "mkdir -p '" + dir.string() + "' && flock '" + dir.string() +
                          ".lock' '" + maker + "' '" + dir.string() + "' >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0)
      << "the corpus builder " << maker << " must run (it comes with the shared tree)";
  std::ifstream in(dir / "machine-code.bin", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(s.size(), n) << "machine-code.bin of the corpus";
  s.resize(std::min(s.size(), n));
  return s;
}

struct Case {
  const char *name;
  int level;
  std::string data;
};

const std::vector<Case> &cases() {
  static const std::vector<Case> all = {
      // One region: fourteen idle workers share its pieces.
      {"one region, pieces win", 9, machine_code(850000)},
      {"one region, pieces give up", 9, text_like(880000, 2)},
      {"regions of mixed data", 9, mixed(1800000, 300000) + machine_code(1000000)},
      // Two pieces a region and many regions in flight.
      {"small regions of mixed data", 1, mixed(1500000, 50000)},
  };
  return all;
}

TEST(ParallelExtreme, SameBytesAtEveryThreadCountAndCallSize) {
  for (const Case &c : cases()) {
    const std::string one = compress(c.data, {c.level, 1, 1 << 22, 1 << 22});
    ASSERT_EQ(decompress(one, c.data.size()), c.data) << c.name;
    for (int threads : {2, 3, 15})
      for (size_t chunk : {size_t{1} << 22, size_t{77777}, size_t{4096}}) {
        const std::string z = compress(c.data, {c.level, threads, chunk, chunk});
        EXPECT_TRUE(z == one) << c.name << ", " << threads << " threads, calls of " << chunk;
      }
  }
}

// Every allocation of a 15-thread stream (the helpers' records and
// workspaces among them) fails in turn: each failure ends the stream with
// VQ_MEM_ERROR and nothing is left taken.
TEST(ParallelExtreme, EveryFailingAllocationReachesTheCaller) {
  const std::string in = machine_code(350000); // four regions at level 1
  const Drive d{1, 15, 1 << 22, 1 << 22};
  int calls = 0;
  {
    CountingAlloc probe;
    vq_stream strm{};
    probe.install(strm);
    ASSERT_EQ(decompress(compress(in, d, strm), in.size()), in);
    ASSERT_EQ(probe.live(), 0u);
    calls = probe.alloc_calls;
  }
  for (int k = 1; k <= calls; k++) {
    CountingAlloc mem(k);
    vq_stream strm{};
    mem.install(strm);
    EXPECT_EQ(compress(in, d, strm), "<error " + std::to_string(VQ_MEM_ERROR) + ">")
        << "allocation " << k;
    EXPECT_EQ(mem.live(), 0u) << "allocation " << k;
    EXPECT_EQ(mem.faults, 0) << "allocation " << k;
  }
}

} // namespace
