// vqpak -l: the listing of compressed inputs.  The lines are a contract
// (scripts parse them), so the cases check them exactly; each fixture
// stands for a shape of input whose listing must be right: many blocks,
// joined streams of different levels, an empty stream, trailing garbage,
// markers in coded data that start no block, damage in a middle block or
// in a combined CRC, a cut file, standard input.  Faults also decide the
// exit status and a message naming the input and the bit; -t is the
// reference for what counts as damage.
#include <gtest/gtest.h>

#include <cstdio>

#include "false_markers.h"
#include "run_program.h"

namespace {

using namespace vqtest;

const std::string kHeading =
    "  streams  blocks  level  compressed  uncompressed  ratio  check  name\n";
const std::string kBlockHeading =
    "      stream     block      bit offset         bits       bytes    ratio  crc\n";

std::string ratioText(double out, double in) {
  char b[48];
  std::snprintf(b, sizeof b, "%.3f", out / in);
  return b;
}

std::string fileLine(const std::string& streams, const std::string& blocks, const std::string& level,
                     const std::string& comp, const std::string& uncomp, const std::string& ratio,
                     const std::string& check, const std::string& name) {
  char b[600];
  std::snprintf(b, sizeof b, "%9s%8s%7s%12s%14s%7s%7s  %s\n", streams.c_str(), blocks.c_str(),
                level.c_str(), comp.c_str(), uncomp.c_str(), ratio.c_str(), check.c_str(),
                name.c_str());
  return b;
}

// The line of a sound input.
std::string okLine(unsigned streams, size_t blocks, const std::string& level, size_t comp,
                   size_t uncomp, const std::string& name) {
  return fileLine(std::to_string(streams), std::to_string(blocks), level, std::to_string(comp),
                  std::to_string(uncomp), ratioText((double)uncomp, (double)comp), "ok", name);
}

// Where each block of the stream starting at byte `at` starts, and its end
// marker (last entry), found by the library's range decoder block by block.
std::vector<unsigned long long> blockStarts(const std::string& z, size_t at = 0) {
  const int level = z[at + 3] - '0';
  std::vector<unsigned long long> starts;
  unsigned long long bit = 8 * (at + 4);
  for (;;) {
    starts.push_back(bit);
    vq_decoded info;
    unsigned long long n = 0;
    const int r = VQX_vqCheckBlocks(z.data(), z.size(), level, bit, bit + 1, 0, nullptr, &n, &info);
    EXPECT_EQ(r, VQ_OK);
    if (r != VQ_OK || info.stream_end) return starts;
    bit = info.end_bit;
  }
}

std::string flipBit(std::string s, unsigned long long bit) {
  s[bit / 8] = (char)(s[bit / 8] ^ (0x80 >> (bit % 8)));
  return s;
}

// Blocks in all the joined streams of z, by the library's range decoder.
size_t countBlocks(const std::string& z) {
  size_t blocks = 0;
  for (size_t at = 0; at < z.size();) {
    const std::vector<unsigned long long> starts = blockStarts(z, at);
    blocks += starts.size() - 1;
    at = (starts.back() + 80 + 7) / 8;
  }
  return blocks;
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class CliList : public ::testing::Test {
 protected:
  TempDir dir;
  std::string at(const std::string& name) const { return dir / name; }
  void put(const std::string& name, const std::string& bytes) { writeFile(at(name), bytes); }
  Result vq(std::vector<std::string> args, RunOptions o = {}) {
    return runVqpak(dir, std::move(args), std::move(o));
  }
};

// ---- Sound inputs: one exact line each ------------------------------------------

struct SoundCase {
  const char* name;
  std::string z;
  unsigned streams;
  size_t blocks;  // at least; the library's count must agree
  const char* level;
  size_t uncompressed;
};

std::vector<SoundCase> soundCases() {
  const std::string noise = noiseBytes(450000, 7);
  const std::string text = textBytes(300000);
  const std::string blockFalse = falseMarkerInput(330000, FalseMarker::Block);
  const std::string endFalse = falseMarkerInput(330000, FalseMarker::End);
  std::vector<SoundCase> v;
  v.push_back({"many_blocks", compressedBytes(noise, 1), 1, 5, "1", noise.size()});
  v.push_back({"joined_levels",
               compressedBytes(text, 1) + compressedBytes("", 5) + compressedBytes(noise, 9), 3, 5,
               "mixed", text.size() + noise.size()});
  v.push_back({"same_level_joined", compressedBytes(text, 2) + compressedBytes(text, 2), 2, 4, "2",
               2 * text.size()});
  // Many tiny streams whose levels alternate: the checks made ahead at one
  // level do not serve the next stream, and must not be taken for it.
  std::string tiny;
  size_t tinyBytes = 0;
  for (int i = 0; i < 600; i++) {
    tiny += compressedBytes(textBytes(40 + i % 7), i % 2 ? 9 : 1);
    tinyBytes += 40 + i % 7;
  }
  v.push_back({"alternating_tiny_streams", tiny, 600, 600, "mixed", tinyBytes});
  v.push_back({"false_block_markers", compressedBytes(blockFalse, 1), 1, 4, "1", blockFalse.size()});
  v.push_back({"false_end_markers", compressedBytes(endFalse, 1), 1, 4, "1", endFalse.size()});
  return v;
}

TEST_F(CliList, SoundInputsAreListedExactly) {
  for (const SoundCase& c : soundCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(countBlocks(c.z), c.blocks);
    put(c.name, c.z);
    const Result r = vq({"-l", c.name});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kHeading + okLine(c.streams, c.blocks, c.level, c.z.size(), c.uncompressed,
                                       c.name));
    const Result t = vq({"-t", c.name});
    EXPECT_EQ(t.status, 0) << "-t agrees: " << t.describe();
  }
}

TEST_F(CliList, TheFixturesHoldMarkersWhereNoBlockStarts) {
  for (FalseMarker kind : {FalseMarker::Block, FalseMarker::End}) {
    const std::string z = compressedBytes(falseMarkerInput(330000, kind), 1);
    const std::vector<unsigned long long> starts = blockStarts(z);
    ASSERT_EQ(starts.size(), 5u);
    std::vector<unsigned long long> found(4096);
    std::vector<int> kinds(4096);
    unsigned n = 0;
    ASSERT_EQ(VQX_vqFindBlocks(z.data(), z.size(), 0, 8 * z.size(), found.data(), kinds.data(),
                               4096, &n),
              VQ_OK);
    found.resize(n);
    for (size_t b = 0; b + 1 < starts.size(); b++) {
      const auto it = std::find(found.begin(), found.end(), starts[b] + kFalseMarkerOffset);
      ASSERT_NE(it, found.end()) << "block " << b;
      EXPECT_EQ(kinds[it - found.begin()], kind == FalseMarker::Block ? VQ_MARK_BLOCK : VQ_MARK_END);
    }
  }
}

TEST_F(CliList, AnEmptyStreamAndTheTotalsLine) {
  put("e.vqx", compressedBytes("", 9));
  const std::string text = textBytes(1000);
  const std::string z = compressedBytes(text, 3);
  put("t.vqx", z);
  const Result r = vq({"-l", "e.vqx", "t.vqx"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, kHeading +
                       "        1       0      9          14             0  0.000     ok  e.vqx\n" +
                       okLine(1, 1, "3", z.size(), 1000, "t.vqx") +
                       okLine(2, 1, "mixed", z.size() + 14, 1000, "(2 files)"));
}

// ---- Per-block lines ------------------------------------------------------------

TEST_F(CliList, VerboseListsEveryBlockAndEndMarker) {
  const std::string a = noiseBytes(250000, 3);
  const std::string b = falseMarkerInput(150000, FalseMarker::End);
  const std::string za = compressedBytes(a, 1), zb = compressedBytes(b, 2);
  const std::string z = za + zb;
  put("j.vqx", z);
  const Result r = vq({"-lv", "j.vqx"});
  EXPECT_EQ(r.status, 0) << r.describe();
  std::string want = kHeading + okLine(2, countBlocks(z), "mixed", z.size(), a.size() + b.size(), "j.vqx") +
                     kBlockHeading;
  // Expected facts from the library, stream by stream.
  const std::vector<std::pair<size_t, const std::string*>> streams = {{0, &a}, {za.size(), &b}};
  for (size_t s = 0; s < streams.size(); s++) {
    const auto [byte0, plain] = streams[s];
    const std::vector<unsigned long long> starts = blockStarts(z, byte0);
    const int level = z[byte0 + 3] - '0';
    for (size_t k = 0; k < starts.size(); k++) {
      vq_decoded info;
      unsigned long long n = 0;
      ASSERT_EQ(VQX_vqCheckBlocks(z.data(), z.size(), level, starts[k], starts[k] + 1, 0, nullptr,
                                  &n, &info),
                VQ_OK);
      char line[200];
      const unsigned long long bits = info.end_bit - starts[k];
      if (info.stream_end)
        std::snprintf(line, sizeof line, "%12zu%10s%16llu%13llu%12s%9s%5s\n", s + 1, "end",
                      starts[k], bits, "-", "-", "ok");
      else
        std::snprintf(line, sizeof line, "%12zu%10zu%16llu%13llu%12llu%9s%5s\n", s + 1, k + 1,
                      starts[k], bits, n, ratioText(8.0 * (double)n, (double)bits).c_str(), "ok");
      want += line;
    }
    (void)plain;
  }
  EXPECT_EQ(r.out, want);
}

// ---- Faults: what plain and -v report, and the status ---------------------------

struct FaultCase {
  const char* name;
  std::string z;
  std::string message;  // on standard error, after "vqpak: NAME: "
  std::string line;     // the input's line
  std::string lastBlockLine;  // with -v: the last line, "" when there are no block lines
};

std::vector<FaultCase> faultCases() {
  const std::string noise = noiseBytes(450000, 11);
  const std::string z = compressedBytes(noise, 1);
  const std::vector<unsigned long long> s = blockStarts(z);  // 5 blocks, then the end marker
  std::vector<FaultCase> v;
  char blockLine[200];
  std::snprintf(blockLine, sizeof blockLine, "%12u%10u%16llu%13s%12s%9s%5s\n", 1u, 3u, s[2], "-",
                "-", "-", "BAD");
  v.push_back({"middle_block_flipped", flipBit(z, (s[2] + s[3]) / 2),
               "stream 1: block 3 is damaged, at bit " + std::to_string(s[2]) + "\n",
               fileLine("1", "2", "1", "-", "-", "-", "BAD", "middle_block_flipped"), blockLine});
  char endLine[200];
  std::snprintf(endLine, sizeof endLine, "%12u%10s%16llu%13u%12s%9s%5s\n", 1u, "end", s[5], 80u,
                "-", "-", "BAD");
  v.push_back({"combined_crc_flipped", flipBit(z, s[5] + 48 + 5),
               "stream 1: combined CRC error at the end marker, at bit " + std::to_string(s[5]) +
                   "\n",
               fileLine("1", "5", "1", "-", "-", "-", "BAD", "combined_crc_flipped"), endLine});
  char cutLine[200];
  std::snprintf(cutLine, sizeof cutLine, "%12u%10u%16llu%13s%12s%9s%5s\n", 1u, 4u, s[3], "-", "-",
                "-", "BAD");
  v.push_back({"cut_in_a_block", z.substr(0, (s[3] + s[4]) / 16),
               "stream 1: block 4 is cut short: file ends unexpectedly, at bit " +
                   std::to_string(s[3]) + "\n",
               fileLine("1", "3", "1", "-", "-", "-", "BAD", "cut_in_a_block"), cutLine});
  v.push_back({"cut_after_a_block", z.substr(0, (s[5] + 7) / 8),
               "stream 1: file ends unexpectedly before the end marker, at bit " +
                   std::to_string(s[5]) + "\n",
               fileLine("1", "5", "1", "-", "-", "-", "BAD", "cut_after_a_block"), ""});
  v.push_back({"not_compressed", "plain text, not a stream\n",
               "bad magic number (file not created by vqpak), at bit 0\n",
               fileLine("0", "0", "-", "-", "-", "-", "BAD", "not_compressed"), ""});
  v.push_back({"empty_file", "", "file ends unexpectedly in the header of stream 1, at bit 0\n",
               fileLine("0", "0", "-", "-", "-", "-", "BAD", "empty_file"), ""});
  // A second header cut short: decompression calls that a cut stream too.
  v.push_back({"cut_second_header", z + "VQh",
               "file ends unexpectedly in the header of stream 2, at bit " +
                   std::to_string(8 * z.size()) + "\n",
               fileLine("1", "5", "1", "-", "-", "-", "BAD", "cut_second_header"), ""});
  return v;
}

TEST_F(CliList, FaultsAreReportedWithTheBitAndStatus2) {
  for (const FaultCase& c : faultCases()) {
    SCOPED_TRACE(c.name);
    put(c.name, c.z);
    const Result t = vq({"-tq", c.name});
    EXPECT_EQ(t.status, 2) << "-t counts it as damage too: " << t.describe();

    const Result r = vq({"-l", c.name});
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_EQ(r.out, kHeading + c.line);
    EXPECT_TRUE(r.err.starts_with("vqpak: " + std::string(c.name) + ": " + c.message)) << r.err;
    EXPECT_TRUE(contains(r.err, "You can use the `vqpakrecover' program")) << r.err;

    const Result q = vq({"-lq", c.name});
    EXPECT_EQ(q.status, 2);
    EXPECT_EQ(q.err, "vqpak: " + std::string(c.name) + ": " + c.message) << "-q drops the hint";

    const Result v = vq({"-lv", c.name});
    EXPECT_EQ(v.status, 2) << v.describe();
    ASSERT_TRUE(v.out.starts_with(kHeading + c.line + kBlockHeading)) << v.out;
    if (!c.lastBlockLine.empty()) {
      EXPECT_TRUE(v.out.ends_with(c.lastBlockLine)) << v.out;
    }
  }
}

// Bytes after the last stream that start none are ignored, as decompression
// and -t ignore them: reported (even under -q), not counted as damage.
TEST_F(CliList, TrailingGarbageIsReportedNotCountedAsDamage) {
  const std::string z = compressedBytes(textBytes(5000), 9);
  for (const std::string& tail : {std::string("garbage"), std::string(3, '\0'), std::string("VQhx")}) {
    SCOPED_TRACE(tail);
    put("g.vqx", z + tail);
    for (const char* flag : {"-l", "-lq"}) {
      const Result r = vq({flag, "g.vqx"});
      EXPECT_EQ(r.status, 0) << r.describe();
      EXPECT_EQ(r.out, kHeading + okLine(1, 1, "9", z.size(), 5000, "g.vqx"));
      EXPECT_EQ(r.err, "vqpak: g.vqx: trailing garbage after EOF ignored (" +
                           std::to_string(tail.size()) + " bytes from byte " +
                           std::to_string(z.size()) + ")\n");
    }
    EXPECT_EQ(vq({"-tq", "g.vqx"}).status, 0);
  }
}

// ---- Inputs and flags ---------------------------------------------------------------

TEST_F(CliList, StandardInputAloneOrAsADash) {
  const std::string text = textBytes(70000);
  const std::string z = compressedBytes(text, 4);
  put("f.vqx", z);
  RunOptions o;
  o.in = Stdin::Bytes;
  o.input = z + z;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-l"}, std::vector<std::string>{"--list", "-"}}) {
    SCOPED_TRACE(args.back());
    const Result r = vq(args, o);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, kHeading + okLine(2, 2, "4", 2 * z.size(), 2 * text.size(), "(stdin)"));
  }
  const Result r = vq({"-l", "f.vqx", "-"}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, kHeading + okLine(1, 1, "4", z.size(), text.size(), "f.vqx") +
                       okLine(2, 2, "4", 2 * z.size(), 2 * text.size(), "(stdin)") +
                       okLine(3, 3, "4", 3 * z.size(), 3 * text.size(), "(2 files)"));
  // After "--", "-" names a file.
  const Result dashed = vq({"-l", "--", "-"}, o);
  EXPECT_EQ(dashed.status, 1);
  EXPECT_TRUE(contains(dashed.err, "vqpak: Can't open input -: ")) << dashed.err;
}

TEST_F(CliList, AnInputThatCannotBeOpenedIsStatus1AndTheOthersAreListed) {
  const std::string z = compressedBytes(textBytes(100), 9);
  put("ok.vqx", z);
  const Result r = vq({"-l", "missing.vqx", "ok.vqx"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_TRUE(contains(r.err, "vqpak: Can't open input missing.vqx: ")) << r.err;
  EXPECT_EQ(r.out, kHeading + okLine(1, 1, "9", z.size(), 100, "ok.vqx"));
}

TEST_F(CliList, TheLastOperationFlagWins) {
  put("f.vqx", compressedBytes(textBytes(100), 9));
  struct Case {
    std::vector<std::string> args;
    bool lists;
  };
  for (const Case& c : {Case{{"-tl", "f.vqx"}, true}, Case{{"-lt", "f.vqx"}, false},
                        Case{{"-l", "-d", "-c", "f.vqx"}, false}, Case{{"--test", "-l", "f.vqx"}, false},
                        Case{{"-t", "--list", "f.vqx"}, true}}) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Result r = vq(c.args);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out.starts_with(kHeading), c.lists) << r.out;
  }
  EXPECT_TRUE(exists(at("f.vqx"))) << "nothing is removed";
}

TEST_F(CliList, UsageNamesTheListFlagAfterTest) {
  const Result r = vq({"--help"});
  EXPECT_TRUE(contains(r.out,
                       "   -t --test           test compressed file integrity\n"
                       "   -l --list           list compressed file contents\n"))
      << r.out;
}

// A stream longer than the 64 MB window: blocks are cut by the window's
// end, and the walk goes on from the block it was in.  The input is one
// hand-made block of 100000 bytes, whose coded length is a whole number of
// bytes, repeated, so that the file is cheap to build.
TEST_F(CliList, AStreamLongerThanTheWindowIsWalkedAcross) {
  const std::string one = noiseBytes(99000, 5);
  const std::string zone = compressedBytes(one, 1);
  const std::vector<unsigned long long> s = blockStarts(zone);
  ASSERT_EQ(s.size(), 2u);
  // The block's bits, and the CRC it carries, out of the library's stream.
  const unsigned long long nbits = s[1] - s[0];
  std::string block;
  {
    std::string bits = zone;
    // Shift so the block starts at bit 0 (it starts at 32: byte 4).
    block = bits.substr(4, (nbits + 7) / 8);
  }
  // Copies joined at bit granularity: k copies take k * nbits bits.
  const size_t copies = (70u << 20) * 8 / nbits + 1;
  std::string out = zone.substr(0, 4);
  unsigned long long acc = 0;
  int accBits = 0;
  auto put_bits = [&](unsigned long long v, int n) {  // n <= 32
    acc = (acc << n) | (v & ((1ull << n) - 1));
    accBits += n;
    while (accBits >= 8) {
      out.push_back((char)(acc >> (accBits - 8)));
      accBits -= 8;
    }
  };
  out.reserve(copies * (nbits / 8 + 1) + 64);
  for (size_t c = 0; c < copies; c++) {
    unsigned long long left = nbits;
    size_t i = 0;
    for (; left >= 8; left -= 8, i++) put_bits((unsigned char)block[i], 8);
    if (left > 0) put_bits((unsigned char)block[i] >> (8 - left), (int)left);
  }
  vq_decoded info;
  unsigned long long n = 0;
  ASSERT_EQ(VQX_vqCheckBlocks(zone.data(), zone.size(), 1, 32, 33, 0, nullptr, &n, &info), VQ_OK);
  unsigned combined = 0;
  for (size_t c = 0; c < copies; c++) combined = ((combined << 1) | (combined >> 31)) ^ info.crc;
  for (unsigned char m : {0x17, 0x72, 0x45, 0x38, 0x50, 0x90}) put_bits(m, 8);
  put_bits(combined, 32);
  if (accBits > 0) put_bits(0, 8 - accBits);
  put("long.vqx", out);
  const Result r = vq({"-l", "long.vqx"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, kHeading + okLine(1, copies, "1", out.size(), copies * one.size(), "long.vqx"));
}

}  // namespace
