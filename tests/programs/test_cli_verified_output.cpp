// Decompressed bytes reach the output only once their block has proved
// intact, and then all of them: a damaged file decompressed to standard
// output yields exactly the blocks before the damage, at every thread
// count, and not one byte of the damaged block (which the decoder could
// otherwise have written before its CRC was checked).  The file-to-file
// runs keep their input and leave no output at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "stream_marks.h"

namespace {

using namespace vqtest;

// Level 1 fills a block with 99,981 bytes of this data: no byte repeats its
// neighbour, so the run-length stage leaves it as it is and every block
// boundary falls at a known input offset.
constexpr size_t kBlockBytes = 99981;
std::string withoutRuns(size_t n) {
  std::string s = noiseBytes(n, 11);
  for (size_t i = 1; i < n; i++)
    if (s[i] == s[i - 1]) s[i] = static_cast<char>(s[i] ^ 0x5a);
  return s;
}

struct Damage {
  const char* where;
  double at;            // position of the flipped byte, as a share of the stream
  size_t intact_blocks;  // blocks before the damaged one
};

class VerifiedOutput : public ::testing::TestWithParam<Damage> {};

TEST_P(VerifiedOutput, OnlyIntactBlocksReachStandardOutput) {
  const Damage& c = GetParam();
  const std::string data = withoutRuns(5 * kBlockBytes);  // five full blocks
  std::string z = compressedBytes(data, 1);
  const size_t pos = static_cast<size_t>(c.at * static_cast<double>(z.size()));
  z[pos] = static_cast<char>(z[pos] ^ 0x10);

  for (const char* threads : {"-T1", "-T3", "-T0"}) {
    SCOPED_TRACE(threads);
    TempDir d;
    writeFile(d / "f.vqx", z);
    Result r = runVqpak(d, {"-dc", threads, "f.vqx"});
    EXPECT_EQ(r.status, 2) << r.describe();
    const size_t intact = c.intact_blocks * kBlockBytes;
    ASSERT_LE(r.out.size(), intact) << "bytes of the damaged block were written";
    // The read that met the damage had already decoded part of the blocks
    // before it; those bytes were once dropped with the error.
    EXPECT_EQ(r.out.size(), intact) << "verified bytes were held back";
    EXPECT_TRUE(r.out == data.substr(0, r.out.size())) << "the intact blocks, unchanged";

    Result f = runVqpak(d, {"-d", threads, "f.vqx"});
    EXPECT_EQ(f.status, 2) << f.describe();
    EXPECT_EQ(entriesOf(d.path()), std::vector<std::string>{"f.vqx"}) << "input kept, no output";
  }
}

// The first, a middle and the last of five equal blocks: each compressed
// block is a fifth of the stream (random data does not shrink), so these
// shares fall well inside blocks 0, 2 and 4.
INSTANTIATE_TEST_SUITE_P(Positions, VerifiedOutput,
                         ::testing::Values(Damage{"first", 0.10, 0}, Damage{"middle", 0.50, 2},
                                           Damage{"last", 0.90, 4}),
                         [](const ::testing::TestParamInfo<Damage>& i) {
                           return std::string(i.param.where);
                         });

// Low-memory decoding, and verbose decoding, stay on the sequential decoder;
// it too writes a block only once its CRC has been checked, whatever part of
// the file is damaged.  Fault guarded: `-s` and `-vv` wrote the bytes of a
// damaged block as they decoded it, and failed only at its end.
struct SequentialDamage {
  const char* name;
  // the damaged file, from the intact one, its block markers and the end marker
  std::string (*apply)(const std::string& z, const std::vector<size_t>& blocks, size_t end);
  size_t intact_blocks;  // of five
};

void PrintTo(const SequentialDamage& d, std::ostream* os) { *os << d.name; }

const SequentialDamage kSequentialDamages[] = {
    {"data_of_block_3",
     [](const std::string& z, const std::vector<size_t>& b, size_t) {
       return withBitFlipped(z, (b[2] + kBlockHeaderBits + b[3]) / 2);
     },
     2},
    {"crc_of_block_2",
     [](const std::string& z, const std::vector<size_t>& b, size_t) {
       return withBitFlipped(z, b[1] + kBlockCrcBit + 12);
     },
     1},
    {"end_marker",
     [](const std::string& z, const std::vector<size_t>&, size_t end) {
       return withBitFlipped(z, end + 40);
     },
     5},
    {"cut_in_block_4",
     [](const std::string& z, const std::vector<size_t>& b, size_t) {
       return z.substr(0, (b[3] + b[4]) / 16);
     },
     3},
};

class SequentialVerifiedOutput : public ::testing::TestWithParam<SequentialDamage> {};

TEST_P(SequentialVerifiedOutput, OnlyIntactBlocksReachStandardOutput) {
  const SequentialDamage& c = GetParam();
  const std::string data = withoutRuns(5 * kBlockBytes);  // five full blocks
  const std::string good = compressedBytes(data, 1);
  const std::vector<size_t> blocks = markerBits(good, kBlockMarker48);
  const std::vector<size_t> ends = markerBits(good, kEndMarker48);
  ASSERT_EQ(blocks.size(), 5u);
  ASSERT_EQ(ends.size(), 1u);
  const std::string z = c.apply(good, blocks, ends[0]);

  const std::vector<std::vector<std::string>> modes = {{"-s"}, {"-s", "-T3"}, {"-s", "-vv"}, {"-vv"}};
  for (const std::vector<std::string>& flags : modes) {
    SCOPED_TRACE(flags.size() == 1 ? flags[0] : flags[0] + " " + flags[1]);
    TempDir d;
    writeFile(d / "f.vqx", z);
    std::vector<std::string> args = {"-dc"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("f.vqx");
    Result r = runVqpak(d, args);
    EXPECT_EQ(r.status, 2) << r.describe();
    const size_t intact = c.intact_blocks * kBlockBytes;
    ASSERT_LE(r.out.size(), intact) << "bytes of the damaged block were written";
    EXPECT_EQ(r.out.size(), intact) << "verified bytes were held back";
    EXPECT_TRUE(r.out == data.substr(0, r.out.size())) << "the intact blocks, unchanged";

    args[0] = "-d";
    Result f = runVqpak(d, args);
    EXPECT_EQ(f.status, 2) << f.describe();
    EXPECT_EQ(entriesOf(d.path()), std::vector<std::string>{"f.vqx"}) << "input kept, no output";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SequentialVerifiedOutput, ::testing::ValuesIn(kSequentialDamages),
                         [](const ::testing::TestParamInfo<SequentialDamage>& i) {
                           return std::string(i.param.name);
                         });

// Damage after the last block -- in the end marker, the combined CRC, or
// a cut there -- leaves every block intact: all of the data comes out, and
// the status still says the file is damaged.  A one-block file whose end
// marker had one flipped bit once gave nothing at all, since the whole
// block was decoded in the read call that then met the damage.
TEST(VerifiedOutputAtTheEnd, EveryBlockComesOutBeforeTheError) {
  struct Case {
    const char* what;
    size_t blocks;
    int from_end;  // the damaged byte, counted back from the end
    bool cut;      // cut the file there instead of flipping a bit
  };
  // The stream ends with a 48-bit end marker, a 32-bit combined CRC and
  // the padding of its last byte: 10 or 11 bytes, of which these fall in
  // the marker and the CRC whatever the padding.
  const Case cases[] = {
      {"end marker of a one-block file", 1, 9, false},
      {"end marker after three blocks", 3, 8, false},
      {"combined CRC", 2, 3, false},
      {"cut in the end marker", 2, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = withoutRuns(c.blocks * kBlockBytes - 100);
    std::string z = compressedBytes(data, 1);
    const size_t pos = z.size() - static_cast<size_t>(c.from_end);
    if (c.cut) z.resize(pos);
    else z[pos] = static_cast<char>(z[pos] ^ 0x01);
    for (const char* threads : {"-T1", "-T3"}) {
      SCOPED_TRACE(threads);
      TempDir d;
      writeFile(d / "f.vqx", z);
      Result r = runVqpak(d, {"-dc", threads, "f.vqx"});
      EXPECT_EQ(r.status, 2) << r.describe();
      EXPECT_TRUE(r.out == data) << r.out.size() << " of " << data.size() << " bytes";
    }
  }
}

// Thread counts never change what a valid file decompresses to, nor what
// the program writes when compressing (checked byte for byte).
TEST(ThreadCounts, SameBytesBothWays) {
  const std::string data = withoutRuns(3 * kBlockBytes) + textBytes(200000);
  TempDir d;
  writeFile(d / "f", data);
  Result ref = runVqpak(d, {"-1c", "-T1", "f"});
  ASSERT_EQ(ref.status, 0) << ref.describe();
  for (const char* threads : {"-T2", "-T8", "-T0"}) {
    SCOPED_TRACE(threads);
    Result c = runVqpak(d, {"-1c", threads, "f"});
    EXPECT_EQ(c.status, 0) << c.describe();
    EXPECT_TRUE(c.out == ref.out) << "compressed bytes differ from one thread's";
    writeFile(d / "f.vqx", ref.out);
    Result u = runVqpak(d, {"-dc", threads, "f.vqx"});
    EXPECT_EQ(u.status, 0) << u.describe();
    EXPECT_TRUE(u.out == data);
  }
}

}  // namespace
