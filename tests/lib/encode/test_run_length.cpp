// The input run-length stage against a per-byte model, on every path this
// processor can run (the portable bulk steps and the 64-byte windows): the
// bulk path for stretches of bytes that differ from their predecessors,
// the run coding, the block cut and the CRC over spans must give exactly
// the blocks, in-use maps and block CRCs of the byte-at-a-time rules,
// however the input is cut into calls and wherever a flush point falls.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/internal.h"
#include "encode/block_coder.h"
#include "encode/run_length.h"

namespace {

using Bytes = std::vector<UChar>;

struct Block {
  Bytes bytes;
  std::array<bool, 256> inUse{};
  UInt32 crc = 0;
  bool operator==(const Block&) const = default;
};

// ---- The model: one byte at a time ----------------------------------------

// The pending run goes in as up to three bytes, or four and a count; the
// CRC takes the original bytes.  After each byte the block is cut when it
// holds nblockMAX bytes or more; the pending run moves to the next block.
std::vector<Block> modelBlocks(const Bytes& in, Int32 nblockMAX) {
  std::vector<Block> out(1);
  UInt32 crc = kCrcStart;
  int ch = -1, len = 0;
  auto put_run = [&] {
    Block& b = out.back();
    for (int i = 0; i < len; i++) crc = crc_update(crc, static_cast<UChar>(ch));
    b.inUse[ch] = true;
    const int copies = len < 4 ? len : 4;
    b.bytes.insert(b.bytes.end(), copies, static_cast<UChar>(ch));
    if (len >= 4) {
      b.bytes.push_back(static_cast<UChar>(len - 4));
      b.inUse[len - 4] = true;
    }
  };
  for (UChar c : in) {
    if (c == ch && len < 255) {
      len++;
    } else {
      if (ch >= 0) put_run();
      ch = c;
      len = 1;
    }
    if (static_cast<Int32>(out.back().bytes.size()) >= nblockMAX) {
      out.back().crc = ~crc;
      out.emplace_back();
      crc = kCrcStart;
    }
  }
  if (ch >= 0) put_run();
  out.back().crc = ~crc;
  return out;
}

// ---- The library's stage, driven directly --------------------------------

using vq_internal::RunPath;

struct Stage {
  vq_stream strm{};
  EState* s = nullptr;
  RunPath path;
  std::vector<Block> blocks;

  explicit Stage(RunPath p) : path(p) {
    EXPECT_EQ(VQX_vqCompressInit(&strm, 1, 0, 0), VQ_OK);
    s = static_cast<EState*>(strm.state);
  }
  ~Stage() { VQX_vqCompressEnd(&strm); }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  void cut() {
    Block b;
    b.bytes.assign(s->block, s->block + s->nblock);
    // The coder derives the map from the block's bytes at the cut.
    mark_block_in_use(s);
    for (int v = 0; v < 256; v++) b.inUse[v] = s->inUse[v] != 0;
    b.crc = ~s->blockCRC;
    blocks.push_back(b);
    vq_internal::prepare_new_block(s);
  }

  // Offers `n` bytes until all are taken, cutting full blocks.  With a
  // flush point (`expect`), the stage must stop exactly there even though
  // more input is offered.
  void take(const UChar* p, size_t n, size_t offered, bool flushing) {
    strm.next_in = const_cast<char*>(reinterpret_cast<const char*>(p));
    strm.avail_in = static_cast<unsigned>(offered);
    s->mode = flushing ? VQ_M_FLUSHING : VQ_M_RUNNING;
    s->avail_in_expect = static_cast<UInt32>(n);
    for (;;) {
      Bool took = False;
      EXPECT_TRUE(vq_internal::copy_input_until_stop_on(path, s, &took));
      if (s->nblock < s->nblockMAX) break;  // input used up, or the flush point
      cut();
    }
    s->mode = VQ_M_RUNNING;
  }

  std::vector<Block> finish() {
    vq_internal::flush_rl(s);
    cut();
    return blocks;
  }
};

// ---- Inputs -----------------------------------------------------------------

Bytes randomBytes(size_t n, unsigned alphabet, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (UChar& b : out) b = static_cast<UChar>(rng() % alphabet);
  return out;
}

// Stretches of distinct neighbours broken by runs of every length class,
// including 255, 256 and longer than one count can hold.
Bytes stretchesAndRuns(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const size_t runs[] = {2, 3, 4, 5, 254, 255, 256, 259, 600};
  Bytes out;
  while (out.size() < n) {
    for (size_t i = rng() % 40; i > 0; i--) {
      UChar b = static_cast<UChar>(rng());
      if (!out.empty() && b == out.back()) b ^= 1;
      out.push_back(b);
    }
    out.insert(out.end(), runs[rng() % std::size(runs)], static_cast<UChar>(rng()));
  }
  out.resize(n);
  return out;
}

// Runs of one to five bytes only, values from a small alphabet: short runs
// that the block takes as they are, next to runs of four and five that it
// codes, in every order and across the block cut.
Bytes shortRuns(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    UChar b = static_cast<UChar>(rng() % 6);
    if (!out.empty() && b == out.back()) b = static_cast<UChar>((b + 1) % 6);
    out.insert(out.end(), 1 + rng() % 5, b);
  }
  out.resize(n);
  return out;
}

// Machine code's pattern: a run of four or more every few bytes (mostly
// zeros of four and seven), between stretches of zero to twelve bytes, so
// runs start and end at every offset of a 64-byte window, and now and then
// one that spans windows (60 to 70) or reaches a count's cap (255 to 260).
Bytes denseRuns(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const size_t runs[] = {4, 4, 4, 7, 7, 5, 6, 8, 3, 60, 63, 64, 65, 70, 255, 256, 260};
  Bytes out;
  while (out.size() < n) {
    for (size_t i = rng() % 13; i > 0; i--) {
      UChar b = static_cast<UChar>(1 + rng() % 254);
      if (!out.empty() && b == out.back()) b ^= 1;
      out.push_back(b);
    }
    const size_t r = runs[rng() % std::size(runs)];
    const UChar b = rng() % 4 != 0 ? 0 : static_cast<UChar>(rng());
    out.insert(out.end(), r, b);
  }
  out.resize(n);
  return out;
}

struct InputCase {
  std::string what;
  Bytes in;
};

std::vector<InputCase> inputCases() {
  Bytes text;
  const std::string words = "a bookkeeper's committee sees little balloons; ";
  while (text.size() < 150000) text.insert(text.end(), words.begin(), words.end());
  return {
      {"empty", {}},
      {"one byte", {0x41}},
      {"random bytes over two blocks", randomBytes(230000, 256, 1)},
      {"random over 2 values", randomBytes(40000, 2, 2)},
      {"text with doubled letters", text},
      {"stretches and runs over two blocks", stretchesAndRuns(250000, 3)},
      {"one long run", Bytes(70000, 0x7A)},
      {"runs of one to five over three blocks", shortRuns(260000, 5)},
      {"dense runs over three blocks", denseRuns(330000, 6)},
      // The block limit falls inside a stretch and inside a run.
      {"stretch across the cut", [] { Bytes b = randomBytes(99975, 256, 4);
         for (size_t i = 1; i < b.size(); i++) if (b[i] == b[i - 1]) b[i] ^= 0x55;
         Bytes tail = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
         b.insert(b.end(), tail.begin(), tail.end()); return b; }()},
      {"run across the cut", [] { Bytes b(99979, 0); for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<UChar>(1 + i % 2);
         b.insert(b.end(), 40, 0xEE); b.push_back(0x01); return b; }()},
  };
}

// =========================================================================

// Every path this processor can run; the portable one runs everywhere.
std::vector<RunPath> runnablePaths() {
  std::vector<RunPath> paths;
  for (RunPath p : {RunPath::kPortable, RunPath::kWindows}) {
    Stage probe(p);
    Bool took = False;
    if (vq_internal::copy_input_until_stop_on(p, probe.s, &took)) paths.push_back(p);
  }
  return paths;
}

const char* pathName(RunPath p) { return p == RunPath::kPortable ? "portable" : "windows"; }

TEST(RunLengthStage, BlocksMatchThePerByteModelForAnySplitOfTheInput) {
  for (RunPath path : runnablePaths())
  for (const InputCase& c : inputCases()) {
    SCOPED_TRACE(pathName(path));
    const std::vector<Block> want = modelBlocks(c.in, 100000 - 19);
    for (size_t chunk : {size_t(1) << 30, size_t(65536), size_t(4999), size_t(65), size_t(7), size_t(1)}) {
      if (chunk == 1 && c.in.size() > 50000) continue;  // byte-at-a-time: small inputs only
      Stage st(path);
      for (size_t pos = 0; pos < c.in.size(); pos += chunk) {
        const size_t n = std::min(chunk, c.in.size() - pos);
        st.take(c.in.data() + pos, n, n, false);
      }
      const std::vector<Block> got = st.finish();
      ASSERT_EQ(got.size(), want.size()) << c.what << ", calls of " << chunk;
      for (size_t b = 0; b < want.size(); b++) {
        EXPECT_EQ(got[b].bytes, want[b].bytes) << c.what << ", calls of " << chunk << ", block " << b;
        EXPECT_EQ(got[b].inUse, want[b].inUse) << c.what << ", calls of " << chunk << ", block " << b;
        EXPECT_EQ(got[b].crc, want[b].crc) << c.what << ", calls of " << chunk << ", block " << b;
      }
    }
  }
}

TEST(RunLengthStage, AFlushPointStopsTheBulkPathExactly) {
  // More input is offered than the flush point allows; the stage takes
  // exactly up to the point, inside a stretch or inside a run, and the
  // blocks are those of the bytes up to it.
  for (RunPath path : runnablePaths())
  for (const Bytes& in : {stretchesAndRuns(30000, 9), denseRuns(30000, 10)})
  for (size_t point : {size_t(1), size_t(2), size_t(9), size_t(64), size_t(65), size_t(100), size_t(4321), size_t(29999)}) {
    SCOPED_TRACE(pathName(path));
    Stage st(path);
    st.take(in.data(), point, in.size(), true);
    EXPECT_EQ(st.strm.total_in_lo32, point) << "flush at " << point;
    EXPECT_EQ(st.strm.avail_in, in.size() - point) << "flush at " << point;
    const std::vector<Block> want = modelBlocks(Bytes(in.begin(), in.begin() + point), 100000 - 19);
    EXPECT_EQ(st.finish(), want) << "flush at " << point;
  }
}

}  // namespace
