// The block layer: cut points found over pieces of any size, runs of blocks
// coded on their own and joined give the stream encoder's bytes exactly;
// blocks found by their markers decode by range with the stream decoder's
// checks; misuse is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "counting_alloc.h"
#include "parallel_driver.h"
#include "vqlib.h"

namespace {

using vqtest::mixed_data;

// ---- Drivers -------------------------------------------------------------------

// Every cut point of `in`, found by feeding it in pieces of `piece` bytes:
// the start, each block start, the end.
std::vector<vq_cut> find_cuts(const std::string &in, int level, int one_call, size_t piece) {
  vq_cutter *c = nullptr;
  EXPECT_EQ(VQX_vqCutterNew(&c, level, one_call, nullptr), VQ_OK);
  std::vector<vq_cut> cuts(1, vq_cut{});
  size_t at = 0;
  while (at < in.size()) {
    const size_t n = std::min(piece, in.size() - at);
    size_t off = 0;
    for (;;) {
      unsigned taken = 0;
      int found = 0;
      vq_cut cut{};
      EXPECT_EQ(VQX_vqCutterScan(c, in.data() + at + off, static_cast<unsigned>(n - off), &taken,
                                 &cut, &found),
                VQ_OK);
      off += taken;
      if (!found) break;
      cuts.push_back(cut);
    }
    EXPECT_EQ(off, n);
    at += n;
  }
  vq_cut end{};
  EXPECT_EQ(VQX_vqCutterEnd(c, &end), VQ_OK);
  cuts.push_back(end);
  VQX_vqCutterFree(c);
  return cuts;
}

struct CodedRun {
  std::vector<unsigned char> bits;
  vq_run run{};
};

int code_run(const std::string &in, const vq_cut &from, const vq_cut &to, int level,
             CodedRun &out, const vq_allocator *alloc = nullptr) {
  const unsigned long long begin = from.offset - static_cast<unsigned>(from.run_length);
  const unsigned long long len = to.offset - begin;
  out.bits.assign(VQX_vqCompressBound(len), 0);
  return VQX_vqCodeRun(in.data() + begin, len, &from, &to, level, 0, alloc,
                       out.bits.data(), out.bits.size(), &out.run);
}

// Joins the runs in order into one stream.
std::string join(const std::vector<CodedRun> &runs, int level) {
  std::string z;
  vq_join j;
  unsigned char buf[16];
  unsigned long long n = sizeof buf;
  EXPECT_EQ(VQX_vqJoinInit(&j, level, buf, &n), VQ_OK);
  z.append(reinterpret_cast<char *>(buf), n);
  for (const CodedRun &r : runs) {
    std::vector<unsigned char> out(r.run.nbits / 8 + 1);
    n = out.size();
    EXPECT_EQ(VQX_vqJoinRun(&j, r.bits.data(), &r.run, out.data(), &n), VQ_OK);
    z.append(reinterpret_cast<char *>(out.data()), n);
  }
  n = sizeof buf;
  EXPECT_EQ(VQX_vqJoinEnd(&j, buf, &n), VQ_OK);
  z.append(reinterpret_cast<char *>(buf), n);
  return z;
}

// Codes the blocks between cuts in runs of `per_run` blocks (0: all in one
// run; a negative count: runs of 1, 2, 3, ... blocks, uneven) and joins them.
std::string code_and_join(const std::string &in, const std::vector<vq_cut> &cuts, int level,
                          int per_run) {
  std::vector<CodedRun> runs;
  size_t i = 0;
  int next = per_run < 0 ? 1 : per_run;
  const size_t last = cuts.size() - 1;
  while (i < last) {
    size_t j = per_run == 0 ? last : std::min(last, i + static_cast<size_t>(next));
    if (per_run < 0) next++;
    CodedRun r;
    EXPECT_EQ(code_run(in, cuts[i], cuts[j], level, r), VQ_OK) << "run " << i << ".." << j;
    runs.push_back(std::move(r));
    i = j;
  }
  return join(runs, level);
}

std::string one_shot(const std::string &in, int level) {
  std::string z(VQX_vqCompressBound(in.size()), '\0');
  unsigned n = static_cast<unsigned>(z.size());
  EXPECT_EQ(VQX_vqBuffToBuffCompress(z.data(), &n, in.data(), static_cast<unsigned>(in.size()),
                                     level, 0, 0),
            VQ_OK);
  z.resize(n);
  return z;
}

// The stream as the file and handle calls and the program drive it: all
// input with VQ_RUN in 5000-byte calls, then VQ_FINISH with none.
std::string run_then_finish(const std::string &in, int level) {
  vq_stream s{};
  EXPECT_EQ(VQX_vqCompressInit(&s, level, 0, 0), VQ_OK);
  std::string z(VQX_vqCompressBound(in.size()), '\0');
  s.next_out = z.data();
  s.avail_out = static_cast<unsigned>(z.size());
  for (size_t at = 0; at < in.size(); at += 5000) {
    s.next_in = const_cast<char *>(in.data() + at);
    s.avail_in = static_cast<unsigned>(std::min<size_t>(5000, in.size() - at));
    while (s.avail_in > 0) EXPECT_EQ(VQX_vqCompress(&s, VQ_RUN), VQ_RUN_OK);
  }
  s.avail_in = 0;
  EXPECT_EQ(VQX_vqCompress(&s, VQ_FINISH), VQ_STREAM_END);
  z.resize(z.size() - s.avail_out);
  VQX_vqCompressEnd(&s);
  return z;
}

// ---- Inputs --------------------------------------------------------------------

std::string text(size_t n) {
  static const char *words[] = {"block ", "sorting ", "of ", "the ", "input\n", "and ", "runs "};
  std::string s;
  unsigned x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += words[(x >> 16) % 7];
  }
  s.resize(n);
  return s;
}

std::string noise(size_t n) {
  std::string s(n, '\0');
  unsigned long long x = 88172645463325252ull;
  for (char &c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Runs of one byte, of 1..40 bytes and now and then of 250..300 (past the
// 255-byte run cap), so that runs are pending wherever a block fills.
std::string runs(size_t n) {
  std::string s;
  unsigned x = 2463534242u;
  char c = 'a';
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const size_t len = (x % 16 == 0) ? 250 + (x >> 8) % 51 : 1 + (x >> 8) % 40;
    s.append(len, c);
    c = static_cast<char>(c == 'z' ? 'a' : c + 1);
  }
  s.resize(n);
  return s;
}

// Bytes that make a block fill exactly at the last byte of the input: the
// input of one full block's gathering, found by the cutter itself.
std::string exactly_one_block(int level) {
  const std::string big = text(static_cast<size_t>(level) * 100000 + 5000);
  const std::vector<vq_cut> cuts = find_cuts(big, level, 0, 1 << 20);
  return big.substr(0, cuts.at(1).offset);
}

struct IdentityCase {
  const char *name;
  std::string (*make)(size_t level);
};

const IdentityCase kInputs[] = {
    {"text", [](size_t level) { return text(level * 250000 + 777); }},
    {"runs_across_cuts", [](size_t level) { return runs(level * 700000 + 333); }},
    {"incompressible", [](size_t level) { return noise(level * 150000 + 11); }},
    {"mixed", [](size_t level) { return mixed_data(level * 200000); }},
    {"empty", [](size_t) { return std::string(); }},
    {"one_byte", [](size_t) { return std::string("x"); }},
    {"exactly_a_block", [](size_t level) { return exactly_one_block(static_cast<int>(level)); }},
};

// ---- Byte identity -------------------------------------------------------------

TEST(BlockLayerIdentity, JoinedRunsEqualTheStreamEncoder) {
  for (const IdentityCase &c : kInputs) {
    for (int level : {1, 5, 9}) {
      const std::string in = c.make(static_cast<size_t>(level));
      const std::string want_one = one_shot(in, level);
      const std::string want_run = run_then_finish(in, level);
      for (size_t piece : {size_t{1} << 20, size_t{65536}, size_t{4093}}) {
        for (int one_call : {1, 0}) {
          const std::vector<vq_cut> cuts = find_cuts(in, level, one_call, piece);
          const std::string &want = one_call ? want_one : want_run;
          for (int per_run : {1, 0, -1}) {
            SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level) + " piece " +
                         std::to_string(piece) + " one_call " + std::to_string(one_call) +
                         " per_run " + std::to_string(per_run));
            EXPECT_TRUE(code_and_join(in, cuts, level, per_run) == want);
          }
        }
      }
    }
  }
}

// Pieces that end exactly where blocks fill: a one-call cutter must hold
// such a cut until it knows more input follows, and give it then.
TEST(BlockLayerIdentity, PiecesEndingAtCutsGiveTheSameCuts) {
  const std::string in = text(800000);
  for (int one_call : {1, 0}) {
    const std::vector<vq_cut> want = find_cuts(in, 1, one_call, 1 << 20);
    ASSERT_GE(want.size(), 5u);
    vq_cutter *c = nullptr;
    ASSERT_EQ(VQX_vqCutterNew(&c, 1, one_call, nullptr), VQ_OK);
    std::vector<vq_cut> got(1, vq_cut{});
    size_t at = 0;
    for (size_t i = 1; i + 1 < want.size(); i++) {
      // One piece up to the cut: the cut comes with the next bytes, not
      // with an empty call.
      const size_t end = static_cast<size_t>(want[i].offset);
      int found = 0;
      vq_cut cut;
      do {
        unsigned taken = 0;
        ASSERT_EQ(VQX_vqCutterScan(c, in.data() + at, static_cast<unsigned>(end - at), &taken,
                                   &cut, &found),
                  VQ_OK);
        at += taken;
        if (found) got.push_back(cut);
      } while (found || at < end);
      unsigned taken = 0;
      ASSERT_EQ(VQX_vqCutterScan(c, in.data() + at, 0, &taken, &cut, &found), VQ_OK);
      EXPECT_EQ(found, 0);
    }
    unsigned taken = 0;
    int found = 0;
    vq_cut cut;
    while (at < in.size()) {
      ASSERT_EQ(VQX_vqCutterScan(c, in.data() + at, static_cast<unsigned>(in.size() - at), &taken,
                                 &cut, &found),
                VQ_OK);
      at += taken;
      if (found) got.push_back(cut);
    }
    ASSERT_EQ(VQX_vqCutterEnd(c, &cut), VQ_OK);
    got.push_back(cut);
    VQX_vqCutterFree(c);
    ASSERT_EQ(got.size(), want.size()) << "one_call " << one_call;
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(got[i].offset, want[i].offset);
      EXPECT_EQ(got[i].run_byte, want[i].run_byte);
      EXPECT_EQ(got[i].run_length, want[i].run_length);
      EXPECT_EQ(got[i].final, want[i].final);
    }
  }
}

// An input ending exactly where a block fills is the one place where the
// two ways of finishing a stream differ; both must still be matched.
TEST(BlockLayerIdentity, BlockFullAtTheEndFollowsTheChosenFinish) {
  const std::string in = exactly_one_block(1);
  const std::vector<vq_cut> one = find_cuts(in, 1, 1, 1 << 20);
  const std::vector<vq_cut> run = find_cuts(in, 1, 0, 1 << 20);
  ASSERT_EQ(one.size(), 2u); // start, end: one block
  ASSERT_EQ(run.size(), 3u); // start, the full block's end, end
  EXPECT_NE(one_shot(in, 1), run_then_finish(in, 1));
}

// A block grows only when a run is written, which a new byte sets off, so
// every cut between blocks carries that one byte.
TEST(BlockLayerIdentity, CutsCarryTheByteBeforeThem) {
  const std::string in = runs(2000000);
  const std::vector<vq_cut> cuts = find_cuts(in, 1, 1, 1 << 20);
  ASSERT_GT(cuts.size(), 3u);
  for (size_t i = 1; i + 1 < cuts.size(); i++) {
    EXPECT_EQ(cuts[i].run_length, 1);
    EXPECT_EQ(cuts[i].run_byte, static_cast<unsigned char>(in[cuts[i].offset - 1]));
    EXPECT_EQ(cuts[i].final, 0);
  }
  EXPECT_EQ(cuts.back().final, VQ_CUT_FINAL_ONE_CALL);
  EXPECT_EQ(cuts.back().offset, in.size());
}

// ---- Find and decode by range -------------------------------------------------

// A stream made one block per run, so that where each block starts in the
// coded bits, and which input bytes it holds, are known.
struct KnownStream {
  std::string z;
  std::vector<unsigned long long> starts; // bit offset of each block
  std::vector<size_t> begins;             // input offset of each block's first byte, and the end
};

KnownStream known_stream(const std::string &in, int level) {
  const std::vector<vq_cut> cuts = find_cuts(in, level, 1, 1 << 20);
  std::vector<CodedRun> runs;
  KnownStream k;
  unsigned long long bit = 32;
  for (size_t i = 0; i + 1 < cuts.size(); i++) {
    CodedRun r;
    EXPECT_EQ(code_run(in, cuts[i], cuts[i + 1], level, r), VQ_OK);
    EXPECT_EQ(r.run.nblocks, 1u);
    k.starts.push_back(bit);
    k.begins.push_back(cuts[i].offset - static_cast<unsigned>(cuts[i].run_length));
    bit += r.run.nbits;
    runs.push_back(std::move(r));
  }
  k.begins.push_back(in.size());
  k.z = join(runs, level);
  EXPECT_TRUE(k.z == one_shot(in, level));
  return k;
}

struct Decoded {
  int result;
  std::string out;
  vq_decoded info;
};

Decoded decode_range(const std::string &z, int level, unsigned long long from,
                     unsigned long long to, int from_start, size_t cap = 1 << 24) {
  Decoded d;
  d.out.assign(cap, '\0');
  unsigned long long n = cap;
  d.result = VQX_vqDecodeBlocks(z.data(), z.size(), level, from, to, from_start, nullptr,
                                d.out.data(), &n, &d.info);
  d.out.resize(n);
  return d;
}

std::vector<unsigned long long> find_all(const std::string &z, int want_kind) {
  std::vector<unsigned long long> bits(4096);
  std::vector<int> kinds(4096);
  unsigned n = 0;
  EXPECT_EQ(VQX_vqFindBlocks(z.data(), z.size(), 0, 8ull * z.size(), bits.data(), kinds.data(),
                             4096, &n),
            VQ_OK);
  std::vector<unsigned long long> out;
  for (unsigned i = 0; i < n; i++)
    if (kinds[i] == want_kind) out.push_back(bits[i]);
  return out;
}

TEST(BlockLayerDecode, EveryRangeOfBlocksGivesItsInputBytes) {
  for (int level : {1, 2}) {
    const std::string in = mixed_data(static_cast<size_t>(level) * 450000);
    const KnownStream k = known_stream(in, level);
    const size_t n = k.starts.size();
    ASSERT_GE(n, 4u);
    // The markers are all found; the coded data here holds no false ones.
    EXPECT_EQ(find_all(k.z, VQ_MARK_BLOCK), k.starts);
    const std::vector<unsigned long long> ends = find_all(k.z, VQ_MARK_END);
    ASSERT_EQ(ends.size(), 1u);
    for (size_t i = 0; i < n; i++) {
      for (size_t j = i + 1; j <= n; j++) {
        SCOPED_TRACE("level " + std::to_string(level) + " blocks " + std::to_string(i) + ".." +
                     std::to_string(j));
        const unsigned long long to = j < n ? k.starts[j] : 8ull * k.z.size();
        const Decoded d = decode_range(k.z, level, k.starts[i], to, i == 0);
        ASSERT_EQ(d.result, VQ_OK);
        EXPECT_TRUE(d.out == in.substr(k.begins[i], k.begins[j] - k.begins[i]));
        EXPECT_EQ(d.info.nblocks, j - i);
        EXPECT_EQ(d.info.stream_end, j == n ? 1 : 0);
        if (j < n) {
          EXPECT_EQ(d.info.end_bit, k.starts[j]);
        }
      }
    }
    // A bit range lists the starts inside it, its end excluded.
    unsigned long long in_range[8];
    unsigned found = 0;
    ASSERT_EQ(VQX_vqFindBlocks(k.z.data(), k.z.size(), k.starts[1], k.starts[3], in_range,
                               nullptr, 8, &found),
              VQ_OK);
    ASSERT_EQ(found, 2u);
    EXPECT_EQ(in_range[0], k.starts[1]);
    EXPECT_EQ(in_range[1], k.starts[2]);
    // Ranges decoded apart fold to the stored combined CRC.
    unsigned crc = 0;
    unsigned stored = 0;
    for (size_t i = 0; i < n; i++) {
      const Decoded d = decode_range(k.z, level, k.starts[i], k.starts[i] + 1, 0);
      ASSERT_EQ(d.result, VQ_OK);
      crc = ((crc << 1) | (crc >> 31)) ^ d.info.crc;
    }
    const Decoded last = decode_range(k.z, level, ends[0], 8ull * k.z.size(), 0);
    ASSERT_EQ(last.result, VQ_OK);
    ASSERT_EQ(last.info.stream_end, 1);
    stored = last.info.stored_crc;
    EXPECT_EQ(crc, stored);
  }
}

// Input over 20 byte values chosen so that the block's map of values in use
// spells the 48-bit block marker, right inside the coded block: bytes 0..15
// give the map 0x3141, 16..31 0x5926 and 32..47 0x5359.  No byte repeats
// the one before it, so no run counts enter the map.
std::string false_marker_input(size_t n) {
  static const unsigned char values[] = {2,  3,  7,  9,  15, 17, 19, 20, 23, 26,
                                         29, 30, 33, 35, 38, 39, 41, 43, 44, 47};
  std::string s;
  unsigned x = 99991;
  unsigned char prev = 0;
  while (s.size() < n) {
    x = x * 1664525u + 1013904223u;
    const unsigned char b = values[(x >> 16) % 20];
    if (b == prev) continue;
    s.push_back(static_cast<char>(b));
    prev = b;
  }
  return s;
}

TEST(BlockLayerDecode, FalseMarkerInsideCodedDataIsSkipped) {
  const std::string in = false_marker_input(250000);
  const KnownStream k = known_stream(in, 1);
  ASSERT_GE(k.starts.size(), 2u);
  const std::vector<unsigned long long> found = find_all(k.z, VQ_MARK_BLOCK);
  // Marker, CRC, flag, origin pointer and the 16-bit map of ranges: 121
  // bits into every block the false marker starts.
  for (unsigned long long start : k.starts) {
    EXPECT_NE(std::find(found.begin(), found.end(), start), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), start + 121), found.end());
  }
  // Decoding from the first block goes block to block, past the false
  // markers, and gives the whole input.
  const Decoded all = decode_range(k.z, 1, k.starts[0], 8ull * k.z.size(), 1);
  ASSERT_EQ(all.result, VQ_OK);
  EXPECT_TRUE(all.out == in);
  EXPECT_EQ(all.info.nblocks, k.starts.size());
  // Decoding at the false one is refused, with none of its bytes.
  const Decoded bad = decode_range(k.z, 1, k.starts[0] + 121, 8ull * k.z.size(), 0);
  EXPECT_LT(bad.result, 0);
  EXPECT_EQ(bad.out.size(), 0u);
  EXPECT_EQ(bad.info.nblocks, 0u);
}

TEST(BlockLayerDecode, DamagedBlockIsRefusedWithTheStreamDecodersError) {
  const std::string in = mixed_data(600000);
  const KnownStream k = known_stream(in, 1);
  ASSERT_GE(k.starts.size(), 4u);
  std::string z = k.z;
  const unsigned long long bit = k.starts[1] + (k.starts[2] - k.starts[1]) / 2;
  z[bit / 8] = static_cast<char>(z[bit / 8] ^ (0x80 >> (bit % 8)));
  std::string plain(in.size() + 1, '\0');
  unsigned plen = static_cast<unsigned>(plain.size());
  const int sequential = VQX_vqBuffToBuffDecompress(plain.data(), &plen, z.data(),
                                                    static_cast<unsigned>(z.size()), 0, 0);
  ASSERT_LT(sequential, 0);
  const Decoded d = decode_range(z, 1, k.starts[0], 8ull * z.size(), 1);
  EXPECT_EQ(d.result, sequential);
  // The block before is whole and verified; nothing of the damaged one.
  EXPECT_TRUE(d.out == in.substr(0, k.begins[1]));
  EXPECT_EQ(d.info.nblocks, 1u);
  EXPECT_EQ(d.info.end_bit, k.starts[1]);
  const Decoded alone = decode_range(z, 1, k.starts[1], k.starts[2], 0);
  EXPECT_EQ(alone.result, sequential);
  EXPECT_EQ(alone.out.size(), 0u);
  // The blocks after it are intact.
  const Decoded after = decode_range(z, 1, k.starts[2], 8ull * z.size(), 0);
  EXPECT_EQ(after.result, VQ_OK);
  EXPECT_TRUE(after.out == in.substr(k.begins[2]));
}

// The stream's last check: a stored combined CRC that does not match its
// blocks is the stream decoder's error when the range saw every block, and
// is handed to the caller to check otherwise.
TEST(BlockLayerDecode, CombinedCrcIsCheckedFromTheStreamStart) {
  const std::string in = mixed_data(250000);
  const KnownStream k = known_stream(in, 1);
  std::string z = k.z;
  z[z.size() - 2] = static_cast<char>(z[z.size() - 2] ^ 0x10); // inside the stored CRC
  std::string plain(in.size() + 1, '\0');
  unsigned plen = static_cast<unsigned>(plain.size());
  const int sequential = VQX_vqBuffToBuffDecompress(plain.data(), &plen, z.data(),
                                                    static_cast<unsigned>(z.size()), 0, 0);
  ASSERT_LT(sequential, 0);
  const Decoded whole = decode_range(z, 1, k.starts[0], 8ull * z.size(), 1);
  EXPECT_EQ(whole.result, sequential);
  const Decoded part = decode_range(z, 1, k.starts[0], 8ull * z.size(), 0);
  ASSERT_EQ(part.result, VQ_OK);
  EXPECT_TRUE(part.out == in);
  EXPECT_EQ(part.info.stream_end, 1);
  EXPECT_NE(part.info.stored_crc, part.info.crc);
}

TEST(BlockLayerDecode, TruncatedAndShortOutputAreReported) {
  const std::string in = mixed_data(350000);
  const KnownStream k = known_stream(in, 1);
  ASSERT_GE(k.starts.size(), 3u);
  const std::string cut = k.z.substr(0, (k.starts[1] + k.starts[2]) / 16);
  const Decoded t = decode_range(cut, 1, k.starts[0], 8ull * k.z.size(), 1);
  EXPECT_EQ(t.result, VQ_UNEXPECTED_EOF);
  EXPECT_TRUE(t.out == in.substr(0, k.begins[1]));
  // Room for the first block and part of the second: the second waits.
  const Decoded s = decode_range(k.z, 1, k.starts[0], 8ull * k.z.size(), 1, k.begins[1] + 10);
  EXPECT_EQ(s.result, VQ_OUTBUFF_FULL);
  EXPECT_TRUE(s.out == in.substr(0, k.begins[1]));
  EXPECT_EQ(s.info.end_bit, k.starts[1]);
  // Too many candidates for the list: the first ones, and the sign to go on.
  unsigned long long bits[1];
  unsigned n = 0;
  EXPECT_EQ(VQX_vqFindBlocks(k.z.data(), k.z.size(), 0, 8ull * k.z.size(), bits, nullptr, 1, &n),
            VQ_OUTBUFF_FULL);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(bits[0], 32u);
  // A wrong level or a null record is refused.
  vq_decoded info;
  unsigned long long cap = 0;
  EXPECT_EQ(VQX_vqDecodeBlocks(k.z.data(), k.z.size(), 0, 32, 64, 1, nullptr, nullptr, &cap,
                               &info),
            VQ_PARAM_ERROR);
  EXPECT_EQ(VQX_vqDecodeBlocks(k.z.data(), k.z.size(), 1, 32, 64, 1, nullptr, nullptr, &cap,
                               nullptr),
            VQ_PARAM_ERROR);
}

// Checking alone counts exactly the bytes decoding writes, with the same
// result and record, also for blocks that expand far beyond any buffer a
// checker would want (runs of zeros: 5 MB per level-1 block) and for a
// damaged block, where the count stops at the blocks before it.
TEST(BlockLayerDecode, CheckingCountsWhatDecodingWrites) {
  const std::string zeros(12u << 20, '\0');
  std::string damaged = known_stream(mixed_data(600000), 1).z;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x04);
  struct Case {
    const char *name;
    std::string z;
  };
  const Case cases[] = {
      {"mixed", known_stream(mixed_data(500000), 1).z},
      {"zeros", known_stream(zeros, 1).z},
      {"damaged", damaged},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode_range(c.z, 1, 32, 8ull * c.z.size(), 1, 16u << 20);
    unsigned long long n = 12345;
    vq_decoded info;
    const int r = VQX_vqCheckBlocks(c.z.data(), c.z.size(), 1, 32, 8ull * c.z.size(), 1,
                                    nullptr, &n, &info);
    EXPECT_EQ(r, d.result);
    EXPECT_EQ(n, d.out.size());
    EXPECT_EQ(info.nblocks, d.info.nblocks);
    EXPECT_EQ(info.end_bit, d.info.end_bit);
    EXPECT_EQ(info.crc, d.info.crc);
    EXPECT_EQ(info.stream_end, d.info.stream_end);
  }
  const Decoded z = decode_range(cases[1].z, 1, 32, 8ull * cases[1].z.size(), 1, 16u << 20);
  EXPECT_EQ(z.result, VQ_OK);
  EXPECT_TRUE(z.out == zeros);
  vq_decoded info;
  EXPECT_EQ(VQX_vqCheckBlocks(cases[0].z.data(), cases[0].z.size(), 1, 32, 64, 1, nullptr,
                              nullptr, &info),
            VQ_PARAM_ERROR);
}

// ---- Misuse --------------------------------------------------------------------

TEST(BlockLayerMisuse, BadLevelsAreRefused) {
  vq_cutter *c = nullptr;
  for (int level : {0, 10, -1}) {
    EXPECT_EQ(VQX_vqCutterNew(&c, level, 0, nullptr), VQ_PARAM_ERROR);
    vq_cut a{}, b{};
    b.final = VQ_CUT_FINAL;
    unsigned char out[64];
    vq_run r;
    EXPECT_EQ(VQX_vqCodeRun("", 0, &a, &b, level, 0, nullptr, out, sizeof out, &r),
              VQ_PARAM_ERROR);
    vq_join j;
    unsigned long long n = sizeof out;
    EXPECT_EQ(VQX_vqJoinInit(&j, level, out, &n), VQ_PARAM_ERROR);
  }
  EXPECT_EQ(VQX_vqCutterNew(&c, 9, 2, nullptr), VQ_PARAM_ERROR);
}

TEST(BlockLayerMisuse, CutsOutOfOrderOrShiftedAreRefused) {
  const std::string in = text(350000);
  const std::vector<vq_cut> cuts = find_cuts(in, 1, 1, 1 << 20);
  ASSERT_GE(cuts.size(), 4u);
  CodedRun r;
  // Backwards.
  EXPECT_EQ(VQX_vqCodeRun(in.data(), 0, &cuts[2], &cuts[1], 1, 0, nullptr, nullptr, 0, &r.run),
            VQ_PARAM_ERROR);
  // Starting at the end.
  EXPECT_EQ(code_run(in, cuts.back(), cuts.back(), 1, r), VQ_PARAM_ERROR);
  // A cut moved by one byte is not where a block starts.
  vq_cut moved = cuts[2];
  moved.offset += 1;
  moved.run_byte = static_cast<unsigned char>(in[moved.offset - 1]);
  EXPECT_EQ(code_run(in, cuts[1], moved, 1, r), VQ_PARAM_ERROR);
  // Cuts of another level.
  EXPECT_EQ(code_run(in, cuts[0], cuts[1], 2, r), VQ_PARAM_ERROR);
  // The length does not match the offsets.
  EXPECT_EQ(VQX_vqCodeRun(in.data(), 5, &cuts[0], &cuts[1], 1, 0, nullptr, r.bits.data(),
                          r.bits.size(), &r.run),
            VQ_PARAM_ERROR);
}

// A carried run that is not the input's would put bytes into the block that
// the input does not hold: silent corruption.  It is checked against them.
TEST(BlockLayerMisuse, CarriedRunThatDoesNotMatchIsRefused) {
  const std::string in = text(350000);
  const std::vector<vq_cut> cuts = find_cuts(in, 1, 1, 1 << 20);
  ASSERT_GE(cuts.size(), 4u);
  CodedRun r;
  ASSERT_EQ(code_run(in, cuts[1], cuts[2], 1, r), VQ_OK);
  vq_cut wrong = cuts[1];
  wrong.run_byte = (wrong.run_byte + 1) & 0xff;
  EXPECT_EQ(code_run(in, wrong, cuts[2], 1, r), VQ_PARAM_ERROR);
  // Two bytes carried where the input has two different ones.
  wrong = cuts[1];
  while (in[wrong.offset - 2] == in[wrong.offset - 1]) wrong.offset++;
  wrong.run_byte = static_cast<unsigned char>(in[wrong.offset - 1]);
  wrong.run_length = 2;
  EXPECT_EQ(code_run(in, wrong, cuts[2], 1, r), VQ_PARAM_ERROR);
  for (int bad : {256, -1}) {
    wrong = cuts[1];
    wrong.run_length = bad;
    EXPECT_EQ(VQX_vqCodeRun(in.data(), 10, &wrong, &cuts[2], 1, 0, nullptr, r.bits.data(),
                            r.bits.size(), &r.run),
              VQ_PARAM_ERROR);
  }
  // The run a later cut carries is the input's last byte: another is refused.
  wrong = cuts[2];
  wrong.run_byte = (wrong.run_byte + 1) & 0xff;
  EXPECT_EQ(code_run(in, cuts[1], wrong, 1, r), VQ_PARAM_ERROR);
}

TEST(BlockLayerMisuse, SmallBuffersAndEndedRecords) {
  const std::string in = text(50000);
  const std::vector<vq_cut> cuts = find_cuts(in, 1, 1, 1 << 20);
  CodedRun r;
  unsigned char tiny[16];
  EXPECT_EQ(VQX_vqCodeRun(in.data(), cuts[1].offset, &cuts[0], &cuts[1], 1, 0, nullptr, tiny,
                          sizeof tiny, &r.run),
            VQ_OUTBUFF_FULL);
  ASSERT_EQ(code_run(in, cuts[0], cuts[1], 1, r), VQ_OK);
  vq_join j;
  unsigned long long n = 3;
  EXPECT_EQ(VQX_vqJoinInit(&j, 1, tiny, &n), VQ_OUTBUFF_FULL);
  n = sizeof tiny;
  ASSERT_EQ(VQX_vqJoinInit(&j, 1, tiny, &n), VQ_OK);
  n = 4;
  EXPECT_EQ(VQX_vqJoinRun(&j, r.bits.data(), &r.run, tiny, &n), VQ_OUTBUFF_FULL);
  n = sizeof tiny;
  ASSERT_EQ(VQX_vqJoinEnd(&j, tiny, &n), VQ_OK);
  EXPECT_EQ(VQX_vqJoinEnd(&j, tiny, &n), VQ_SEQUENCE_ERROR);
  EXPECT_EQ(VQX_vqJoinRun(&j, r.bits.data(), &r.run, tiny, &n), VQ_SEQUENCE_ERROR);

  vq_cutter *c = nullptr;
  ASSERT_EQ(VQX_vqCutterNew(&c, 1, 0, nullptr), VQ_OK);
  vq_cut end;
  ASSERT_EQ(VQX_vqCutterEnd(c, &end), VQ_OK);
  unsigned taken;
  int found;
  EXPECT_EQ(VQX_vqCutterScan(c, "a", 1, &taken, &end, &found), VQ_SEQUENCE_ERROR);
  EXPECT_EQ(VQX_vqCutterEnd(c, &end), VQ_SEQUENCE_ERROR);
  VQX_vqCutterFree(c);
}

TEST(BlockLayerMemory, EverythingGoesThroughTheCallersHooks) {
  const std::string in = text(250000);
  CountingAlloc counter;
  vq_stream hooks{};
  counter.install(hooks);
  const vq_allocator a{hooks.vqalloc, hooks.vqfree, hooks.opaque};
  vq_cutter *c = nullptr;
  ASSERT_EQ(VQX_vqCutterNew(&c, 9, 1, &a), VQ_OK);
  // The cutter keeps the block array alone, not a coder's workspace.
  long long bytes = 0;
  for (const CountingAlloc::Request &q : counter.requests) bytes += 1LL * q.items * q.size;
  EXPECT_LT(bytes, 900000 + 64 * 1024);
  VQX_vqCutterFree(c);
  EXPECT_EQ(counter.live(), 0u);
  const std::vector<vq_cut> cuts = find_cuts(in, 1, 1, 1 << 20);
  CodedRun r;
  const int before = counter.alloc_calls;
  ASSERT_EQ(code_run(in, cuts[0], cuts[1], 1, r, &a), VQ_OK);
  EXPECT_GT(counter.alloc_calls, before);
  EXPECT_EQ(counter.alloc_calls, counter.free_calls);
  EXPECT_EQ(counter.faults, 0);
  // Decoding by range takes its parser through the hooks, and gives it back.
  const std::string z = one_shot(in, 1);
  CountingAlloc dec;
  dec.install(hooks);
  const vq_allocator d{hooks.vqalloc, hooks.vqfree, hooks.opaque};
  std::string out(in.size(), '\0');
  unsigned long long n = out.size();
  vq_decoded info;
  ASSERT_EQ(VQX_vqDecodeBlocks(z.data(), z.size(), 1, 32, 8ull * z.size(), 1, &d, out.data(), &n,
                               &info),
            VQ_OK);
  EXPECT_TRUE(out.substr(0, n) == in);
  long long dbytes = 0;
  for (const CountingAlloc::Request &q : dec.requests) dbytes += 1LL * q.items * q.size;
  EXPECT_GT(dec.alloc_calls, 0);
  EXPECT_LT(dbytes, 580000 + 100 * 1024);
  EXPECT_EQ(dec.live(), 0u);
  // A failed allocation is reported and leaks nothing.
  CountingAlloc failing(2);
  failing.install(hooks);
  const vq_allocator f{hooks.vqalloc, hooks.vqfree, hooks.opaque};
  EXPECT_EQ(VQX_vqCutterNew(&c, 1, 1, &f), VQ_MEM_ERROR);
  EXPECT_EQ(failing.blocks.size(), 0u);
  for (int call = 1; call <= 4; call++) {
    CountingAlloc fail(call);
    fail.install(hooks);
    const vq_allocator fd{hooks.vqalloc, hooks.vqfree, hooks.opaque};
    n = out.size();
    EXPECT_EQ(VQX_vqDecodeBlocks(z.data(), z.size(), 1, 32, 8ull * z.size(), 1, &fd, out.data(),
                                 &n, &info),
              VQ_MEM_ERROR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(fail.live(), 0u);
    CodedRun r2;
    fail.fail_on_call = fail.alloc_calls + 1;
    EXPECT_EQ(code_run(in, cuts[0], cuts[1], 1, r2, &fd), VQ_MEM_ERROR);
    EXPECT_EQ(fail.live(), 0u);
  }
}

} // namespace
