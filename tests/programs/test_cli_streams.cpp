// What vqpak makes of the bytes inside its inputs: several streams joined in
// one file, trailing garbage, data that was never compressed (refused, or
// passed through under the force flag, also from a pipe), files cut short,
// damaged blocks, the integrity test, and the verbose progress lines with
// their statistics.  Fixtures come from the library, so the decompressing
// side is tested against a compressor other than the program's own run.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "run_program.h"

namespace {

using namespace vqtest;

const std::string kData = textBytes(3000);
const std::string kHint =
    "\nYou can use the `vqpakrecover' program to attempt to recover\n"
    "data from undamaged sections of corrupted files.\n\n";
const std::string kAdvice =
    "\nIt is possible that the compressed file(s) have become corrupted.\n"
    "You can use the -tvv option to test integrity of such files.\n"
    "\nYou can use the `vqpakrecover' program to attempt to recover\n"
    "data from undamaged sections of corrupted files.\n\n";

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// A compressed stream whose first block CRC has one bit flipped.  The
// stream header (4 bytes) and the block marker (6 bytes) are byte-aligned,
// so the stored CRC is bytes 10 to 13: the block decodes fully and then
// fails its check, which makes the failure a data-integrity error for sure.
std::string withBadBlockCrc(const std::string& data) {
  std::string z = compressedBytes(data);
  z[10] = static_cast<char>(z[10] ^ 0x01);
  return z;
}

// The first half of a compressed stream: the reader runs out of input.
std::string cutShort(const std::string& data) {
  std::string z = compressedBytes(data);
  return z.substr(0, z.size() / 2);
}

class CliStreams : public ::testing::Test {
 protected:
  TempDir dir;
  std::string at(const std::string& name) const { return dir / name; }
  Result vq(std::vector<std::string> args, RunOptions o = {}) {
    return runVqpak(dir, std::move(args), std::move(o));
  }
  Result vqStdin(std::vector<std::string> args, const std::string& input) {
    RunOptions o;
    o.in = Stdin::Bytes;
    o.input = input;
    return vq(std::move(args), o);
  }
  void put(const std::string& name, const std::string& bytes) { writeFile(at(name), bytes); }
  std::string get(const std::string& name) const { return readFile(at(name)).value_or("<missing>"); }
};

// ---- Joined streams ------------------------------------------------------------

TEST_F(CliStreams, JoinedStreamsDecompressToTheJoinedData) {
  // The first piece's stream is longer than the 5000-byte chunks, so the
  // boundary between streams falls inside a chunk; an empty stream in the
  // middle has no blocks at all.
  const std::string a = noiseBytes(20000, 7), b = textBytes(7000), empty;
  struct Case { const char* label; std::vector<std::string> parts; };
  const Case cases[] = {
      {"two", {a, b}},
      {"three with an empty one", {b, empty, a}},
      {"same twice", {kData, kData}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string joined, expect;
    for (const auto& p : c.parts) {
      joined += compressedBytes(p, 1);
      expect += p;
    }
    TempDir d;
    writeFile(d / "j.vqx", joined);
    Result t = runVqpak(d, {"-t", "j.vqx"});
    EXPECT_EQ(t.status, 0) << t.describe();
    EXPECT_EQ(t.err, "");
    Result r = runVqpak(d, {"-d", "j.vqx"});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(d / "j"), expect);
    RunOptions o;
    o.in = Stdin::Bytes;
    o.input = joined;
    Result s = runVqpak(d, {"-d"}, o);
    EXPECT_EQ(s.status, 0) << s.describe();
    EXPECT_EQ(s.out, expect);
  }
}

TEST_F(CliStreams, SeveralFilesToStandardOutputAreJoined) {
  put("a", kData);
  put("b", noiseBytes(9000));
  Result z = vq({"-c", "a", "b"});
  ASSERT_EQ(z.status, 0) << z.describe();
  EXPECT_EQ(decompressedBytes(z.out), kData + noiseBytes(9000));
  put("a.vqx", compressedBytes(kData));
  put("b.vqx", compressedBytes(noiseBytes(9000)));
  Result d = vq({"-dc", "a.vqx", "b.vqx"});
  EXPECT_EQ(d.status, 0) << d.describe();
  EXPECT_EQ(d.out, kData + noiseBytes(9000));
  for (const char* n : {"a", "b", "a.vqx", "b.vqx"}) EXPECT_TRUE(exists(at(n))) << n;
}

// A file of many tiny streams, such as a log appended to one record at a
// time, costs what one stream of the same blocks does.  Each stream once
// took a reader of its own, with its read-ahead, its window and a thread:
// 10,000 one-byte streams took over a million page faults and seconds of
// work at -T4, against a few hundred faults at -T1.  The count of fresh
// pages the program touched shows any such per-stream cost without
// timing anything.
TEST_F(CliStreams, ManyTinyJoinedStreamsCostNoMoreThanOne) {
  const std::string one = compressedBytes("x", 9), empty = compressedBytes("", 9);
  std::string joined, expect;
  for (int i = 0; i < 10000; i++) {
    joined += i % 2 == 0 ? one : empty;
    if (i % 2 == 0) expect += "x";
  }
  TempDir d;
  writeFile(d / "j.vqx", joined);
  for (const char* threads : {"-T1", "-T4", "-s"}) {
    SCOPED_TRACE(threads);
    Result r = runVqpak(d, {"-dc", threads, "j.vqx"});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, expect);
    // A few hundred in an ordinary build, a few thousand under the address
    // sanitizer (its shadow pages); the per-stream cost was 400,000 and more.
    EXPECT_LT(r.minorFaults, 50000) << "memory taken and dropped per stream";
  }
}

TEST_F(CliStreams, FilesCompressedByTheProgramJoinToo) {
  put("a", kData);
  put("b", noiseBytes(9000));
  ASSERT_EQ(vq({"-k", "a", "b"}).status, 0);
  put("ab.vqx", get("a.vqx") + get("b.vqx"));
  Result r = vq({"-dc", "ab.vqx"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, kData + noiseBytes(9000));
}

// ---- Trailing garbage ------------------------------------------------------------

// Bytes after the last stream that start no stream may be a later stream
// whose header was damaged, so they are never dropped silently: the warning
// is written whatever -q says, and the input, which may be the only copy of
// that data, is kept.  The status stays 0, because zero padding after a
// stream is common and must keep decoding.
const std::string kKept = "vqpak: g.vqx: input file kept, since the ignored bytes may hold data.\n";

TEST_F(CliStreams, TrailingGarbageWarnsAndSucceeds) {
  const std::string garbage = "this is not a compressed stream\n";
  const std::string warning = "\nvqpak: g.vqx: trailing garbage after EOF ignored\n";
  for (const char* flags : {"-d", "-df", "-dq", "-dk"}) {
    SCOPED_TRACE(flags);
    TempDir d;
    const std::string in = compressedBytes(kData) + garbage;
    writeFile(d / "g.vqx", in);
    ASSERT_EQ(::chmod((d / "g.vqx").c_str(), 0640), 0);
    Result r = runVqpak(d, {flags, "g.vqx"});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, warning + kKept);
    EXPECT_EQ(readFile(d / "g"), kData) << "the garbage is not passed through";
    EXPECT_EQ(readFile(d / "g.vqx"), in) << "the input is kept";
    EXPECT_EQ(permissionsOf(d / "g"), 0640u);
  }
}

TEST_F(CliStreams, TrailingGarbageToStandardOutputIsReportedEvenQuietly) {
  put("g.vqx", compressedBytes(kData) + "garbage");
  for (const char* flags : {"-dc", "-dcq"}) {
    SCOPED_TRACE(flags);
    Result r = vq({flags, "g.vqx"});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, kData);
    EXPECT_EQ(r.err, "\nvqpak: g.vqx: trailing garbage after EOF ignored\n");
  }
}

TEST_F(CliStreams, ADamagedSecondStreamHeaderKeepsTheInput) {
  // Two joined streams; one bit of the second stream's 4-byte header is
  // flipped, so decoding stops after the first stream.
  const std::string first = compressedBytes(kData), second = compressedBytes(textBytes(5000));
  for (int bit : {0, 9, 17, 26, 31}) {
    for (const char* flags : {"-d", "-dq"}) {
      SCOPED_TRACE(testing::Message() << "bit " << bit << " " << flags);
      TempDir d;
      std::string in = first + second;
      in[first.size() + bit / 8] = static_cast<char>(in[first.size() + bit / 8] ^ (1 << (bit % 8)));
      writeFile(d / "g.vqx", in);
      Result r = runVqpak(d, {flags, "g.vqx"});
      EXPECT_EQ(r.status, 0) << r.describe();
      EXPECT_EQ(r.err, "\nvqpak: g.vqx: trailing garbage after EOF ignored\n" + kKept);
      EXPECT_EQ(readFile(d / "g"), kData);
      EXPECT_EQ(readFile(d / "g.vqx"), in) << "the second stream's data survive in the input";
    }
  }
}

TEST_F(CliStreams, ZeroPaddingAfterAStreamStillDecodes) {
  const std::string in = compressedBytes(kData) + std::string(512, '\0');
  put("g.vqx", in);
  Result r = vq({"-dq", "g.vqx"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "\nvqpak: g.vqx: trailing garbage after EOF ignored\n" + kKept);
  EXPECT_EQ(get("g"), kData);
  EXPECT_EQ(get("g.vqx"), in);
}

TEST_F(CliStreams, TrailingGarbageInTestMode) {
  put("g.vqx", compressedBytes(kData) + "garbage after the stream");
  for (const char* flags : {"-t", "-tq"}) {
    SCOPED_TRACE(flags);
    Result t = vq({flags, "g.vqx"});
    EXPECT_EQ(t.status, 0) << t.describe();
    EXPECT_EQ(t.err, "vqpak: g.vqx: trailing garbage after EOF ignored\n") << "reported even with -q";
  }
  Result v = vq({"-tv", "g.vqx"});
  EXPECT_EQ(v.status, 0) << v.describe();
  EXPECT_EQ(v.err, "  g.vqx:   trailing garbage after EOF ignored\nok\n");
  EXPECT_TRUE(exists(at("g.vqx")));
}

// ---- Data that is not compressed ----------------------------------------------------

TEST_F(CliStreams, NonCompressedInputFailsAndLeavesNoOutput) {
  struct Case { std::vector<std::string> flags; std::string err; };
  const Case cases[] = {
      {{"-d"}, "vqpak: p.vqx is not a vqpak file.\n"},
      {{"-dq"}, "vqpak: p.vqx is not a vqpak file.\n"},  // not a noncritical message
      {{"-dv"}, "  p.vqx:   not a vqpak file.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    TempDir d;
    writeFile(d / "p.vqx", kData);
    std::vector<std::string> args = c.flags;
    args.push_back("p.vqx");
    Result r = runVqpak(d, args);
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists(d / "p"));
    EXPECT_EQ(readFile(d / "p.vqx"), kData);
  }
}

TEST_F(CliStreams, NonCompressedInputDoesNotStopTheNextFile) {
  put("p.vqx", kData);
  put("q.vqx", compressedBytes(kData));
  Result r = vq({"-d", "p.vqx", "q.vqx"});
  EXPECT_EQ(r.status, 2) << r.describe();
  EXPECT_EQ(r.err, "vqpak: p.vqx is not a vqpak file.\n");
  EXPECT_EQ(get("q"), kData);
}

TEST_F(CliStreams, NonCompressedInputToStandardOutput) {
  put("p", kData);
  Result r = vq({"-dc", "p"});
  EXPECT_EQ(r.status, 2) << r.describe();
  EXPECT_EQ(r.err, "vqpak: p is not a vqpak file.\n");
  EXPECT_EQ(r.out, "");
  Result s = vqStdin({"-d"}, kData);
  EXPECT_EQ(s.status, 2) << s.describe();
  EXPECT_EQ(s.err, "vqpak: (stdin) is not a vqpak file.\n");
  EXPECT_EQ(s.out, "");
}

TEST_F(CliStreams, ForcePassesNonCompressedDataThroughUnchanged) {
  // Short and longer than one 5000-byte chunk, from a file and from a pipe
  // (which cannot be rewound, so no byte already read may be lost).
  for (const std::string& data : {std::string("plain text\n"), textBytes(23456), noiseBytes(12001, 3)}) {
    SCOPED_TRACE(data.size());
    if (data[0] == 'V') continue;  // would look like the start of a signature
    TempDir d;
    writeFile(d / "p.vqx", data);
    ASSERT_EQ(::chmod((d / "p.vqx").c_str(), 0604), 0);
    Result f = runVqpak(d, {"-df", "p.vqx"});
    EXPECT_EQ(f.status, 0) << f.describe();
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(readFile(d / "p"), data);
    EXPECT_EQ(permissionsOf(d / "p"), 0604u);
    EXPECT_FALSE(exists(d / "p.vqx"));

    writeFile(d / "q", data);
    Result c = runVqpak(d, {"-dcf", "q"});
    EXPECT_EQ(c.status, 0) << c.describe();
    EXPECT_EQ(c.out, data);

    RunOptions o;
    o.in = Stdin::Bytes;
    o.input = data;
    Result p = runVqpak(d, {"-dcf"}, o);
    EXPECT_EQ(p.status, 0) << p.describe();
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out, data);
  }
}

TEST_F(CliStreams, ForcePassesInputsShorterThanAStreamHeaderThrough) {
  // Fewer bytes than a stream header (4): the reader runs out while the
  // bytes still match the signature, yet no stream can be that short.
  for (const std::string data : {"", "V", "VQ", "VQh", "Vx"}) {
    SCOPED_TRACE("[" + data + "]");
    TempDir d;
    writeFile(d / "s.vqx", data);
    Result f = runVqpak(d, {"-df", "s.vqx"});
    EXPECT_EQ(f.status, 0) << f.describe();
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(readFile(d / "s"), data);
    EXPECT_FALSE(exists(d / "s.vqx"));

    RunOptions o;
    o.in = Stdin::Bytes;
    o.input = data;
    Result p = runVqpak(d, {"-dcf"}, o);
    EXPECT_EQ(p.status, 0) << p.describe();
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out, data);

    // Without -f such an input is still refused, and testing never passes
    // anything through.
    writeFile(d / "t.vqx", data);
    Result n = runVqpak(d, {"-dq", "t.vqx"});
    EXPECT_EQ(n.status, 2) << n.describe();
    EXPECT_FALSE(exists(d / "t"));
    Result t = runVqpak(d, {"-tf", "t.vqx"});
    EXPECT_EQ(t.status, 2) << t.describe();
  }
}

TEST_F(CliStreams, ForceDoesNotPassAStreamCutInsideItsFirstBlockThrough) {
  // A whole header is a stream's start: cut after it, the input is a
  // truncated stream, with or without -f.
  for (const std::string& data : {std::string("VQh9"), compressedBytes(kData).substr(0, 5)}) {
    SCOPED_TRACE(data.size());
    RunOptions o;
    o.in = Stdin::Bytes;
    o.input = data;
    Result r = vq({"-dcf"}, o);
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_TRUE(contains(r.err, "Compressed file ends unexpectedly")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliStreams, ForceStillDecompressesCompressedData) {
  put("z.vqx", compressedBytes(kData) + compressedBytes(kData));
  Result r = vq({"-dcf", "z.vqx"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, kData + kData) << "pass-through only when the first stream lacks the signature";
}

// ---- Files cut short ---------------------------------------------------------------

TEST_F(CliStreams, ATruncatedFileFailsAndItsOutputIsRemoved) {
  struct Case { const char* label; std::string bytes; };
  const Case cases[] = {
      {"half a stream", cutShort(kData)},
      {"only the signature", "VQh"},
      {"an empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir d;
    writeFile(d / "t.vqx", c.bytes);
    Result r = runVqpak(d, {"-d", "t.vqx"});
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_TRUE(contains(r.err,
                         "\nvqpak: Compressed file ends unexpectedly;\n"
                         "\tperhaps it is corrupted?  *Possible* reason follows.\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "\tInput file = t.vqx, output file = t\n" + kAdvice)) << r.err;
    EXPECT_TRUE(contains(r.err, "vqpak: Deleting output file t, if it exists.\n")) << r.err;
    EXPECT_FALSE(exists(d / "t"));
    EXPECT_EQ(readFile(d / "t.vqx"), c.bytes);
  }
}

TEST_F(CliStreams, ACutStreamGivesNoMadeUpReason) {
  // Input that simply ends has no system error behind it, so no "reason"
  // line follows: neither "Success" nor an error left over from an
  // earlier, harmless call.
  const std::string head =
      "\nvqpak: Compressed file ends unexpectedly;\n"
      "\tperhaps it is corrupted?  *Possible* reason follows.\n";
  struct Input { const char* label; std::string bytes; };
  const Input inputs[] = {{"half a stream", cutShort(kData)}, {"only the signature", "VQh"}, {"empty", ""}};
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.label);
    TempDir d;
    writeFile(d / "t.vqx", in.bytes);
    Result f = runVqpak(d, {"-d", "t.vqx"});
    EXPECT_EQ(f.status, 2) << f.describe();
    EXPECT_EQ(f.err, head + "\tInput file = t.vqx, output file = t\n" + kAdvice +
                         "vqpak: Deleting output file t, if it exists.\n");
    Result c = runVqpak(d, {"-dc", "t.vqx"});
    EXPECT_EQ(c.status, 2) << c.describe();
    EXPECT_EQ(c.err, head + "\tInput file = t.vqx, output file = (stdout)\n" + kAdvice);
    RunOptions o;
    o.in = Stdin::Bytes;
    o.input = in.bytes;
    Result p = runVqpak(d, {"-d"}, o);
    EXPECT_EQ(p.status, 2) << p.describe();
    EXPECT_EQ(p.err, head + "\tInput file = (stdin), output file = (stdout)\n" + kAdvice);
  }
}

TEST_F(CliStreams, ATruncatedFileFailsQuietlyWithQ) {
  put("t.vqx", cutShort(kData));
  Result r = vq({"-dq", "t.vqx"});
  EXPECT_EQ(r.status, 2) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(at("t")));
  EXPECT_TRUE(exists(at("t.vqx")));
}

TEST_F(CliStreams, ATruncatedSecondStreamFailsToo) {
  // Bytes after a stream that do start with the signature are a stream.
  put("t.vqx", compressedBytes(kData) + cutShort(kData));
  Result r = vq({"-dc", "t.vqx"});
  EXPECT_EQ(r.status, 2) << r.describe();
  EXPECT_TRUE(contains(r.err, "Compressed file ends unexpectedly;")) << r.err;
  Result t = vq({"-t", "t.vqx"});
  EXPECT_EQ(t.status, 2) << t.describe();
  EXPECT_TRUE(contains(t.err, "vqpak: t.vqx: file ends unexpectedly\n")) << t.err;
}

// ---- Damaged data -------------------------------------------------------------------

TEST_F(CliStreams, ADamagedBlockFailsDecompressionAndRemovesTheOutput) {
  put("c.vqx", withBadBlockCrc(kData));
  Result r = vq({"-d", "c.vqx"});
  EXPECT_EQ(r.status, 2) << r.describe();
  EXPECT_TRUE(contains(r.err,
                       "\nvqpak: Data integrity error when decompressing.\n"
                       "\tInput file = c.vqx, output file = c\n" + kAdvice))
      << r.err;
  EXPECT_TRUE(contains(r.err, "vqpak: Deleting output file c, if it exists.\n")) << r.err;
  EXPECT_FALSE(exists(at("c")));
  EXPECT_TRUE(exists(at("c.vqx")));
}

TEST_F(CliStreams, ADamagedBlockWithQuietStillFailsAndRemovesTheOutput) {
  put("c.vqx", withBadBlockCrc(kData));
  Result r = vq({"-dq", "c.vqx"});
  EXPECT_EQ(r.status, 2) << r.describe();
  EXPECT_EQ(r.err, "\nvqpak: Data integrity error when decompressing.\n")
      << "names, advice and the deleting note are noncritical";
  EXPECT_FALSE(exists(at("c")));
}

// ---- The integrity test ---------------------------------------------------------------

TEST_F(CliStreams, TestModeReportsEachFailureAndTheRecoveryHint) {
  struct Case { const char* label; std::string bytes; std::string line; };
  const Case cases[] = {
      {"crc", withBadBlockCrc(kData), "vqpak: x.vqx: data integrity (CRC) error in data\n"},
      {"cut", cutShort(kData), "vqpak: x.vqx: file ends unexpectedly\n"},
      {"magic", kData, "vqpak: x.vqx: bad magic number (file not created by vqpak)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir d;
    writeFile(d / "x.vqx", c.bytes);
    Result r = runVqpak(d, {"-t", "x.vqx"});
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_EQ(r.err, c.line + kHint);
    Result q = runVqpak(d, {"-tq", "x.vqx"});
    EXPECT_EQ(q.status, 2) << q.describe();
    EXPECT_EQ(q.err, c.line) << "-q drops only the hint";
    EXPECT_EQ(readFile(d / "x.vqx"), c.bytes) << "testing never changes a file";
  }
}

TEST_F(CliStreams, TestModeGoesOnAfterAFailureAndRemovesNothing) {
  put("a.vqx", compressedBytes(kData));
  put("b.vqx", withBadBlockCrc(kData));
  put("c.vqx", compressedBytes(kData));
  Result r = vq({"-tv", "a.vqx", "b.vqx", "c.vqx"});
  EXPECT_EQ(r.status, 2) << r.describe();
  EXPECT_TRUE(contains(r.err, "  a.vqx:   ok\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "  c.vqx:   ok\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "  b.vqx:   data integrity (CRC) error in data\n")) << r.err;
  EXPECT_TRUE(contains(r.err, kHint));
  for (const char* n : {"a.vqx", "b.vqx", "c.vqx"}) EXPECT_TRUE(exists(at(n))) << n;
  EXPECT_FALSE(exists(at("a")));
}

TEST_F(CliStreams, TestModeClosesEveryFailedInput) {
  // Each failure lets the run go on with the next file, so a failed input
  // left open would use up the descriptors: with a limit of 32, forty
  // damaged files would end in "Too many open files".
  struct Case { const char* label; std::string bytes; const char* line; };
  const Case cases[] = {
      {"cut short", cutShort(kData), "file ends unexpectedly\n"},
      {"bad CRC", withBadBlockCrc(kData), "data integrity (CRC) error in data\n"},
      {"not compressed", kData, "bad magic number (file not created by vqpak)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir d;
    std::string script = "ulimit -n 32 && exec \"$0\" -tq";
    std::string expect;
    for (int i = 0; i < 40; i++) {
      std::string name = "f";
      name.append(std::to_string(i)).append(".vqx");
      writeFile(d / name, c.bytes);
      script.append(" ").append(name);
      expect.append("vqpak: ").append(name).append(": ").append(c.line);
    }
    RunOptions o;
    o.args = {"-c", script, vqpakPath()};
    o.argv0 = "sh";
    o.cwd = d.path();
    Result r = runProgram("/bin/sh", o);
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_EQ(r.err, expect);
  }
}

TEST_F(CliStreams, TestModeReadsStandardInput) {
  Result ok = vqStdin({"-t"}, compressedBytes(kData));
  EXPECT_EQ(ok.status, 0) << ok.describe();
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.out, "");
  Result bad = vqStdin({"-t"}, withBadBlockCrc(kData));
  EXPECT_EQ(bad.status, 2) << bad.describe();
  EXPECT_EQ(bad.err, "vqpak: (stdin): data integrity (CRC) error in data\n" + kHint);
}

// ---- Verbose lines ---------------------------------------------------------------------

// "  name: " padded to the name column, then the figures of one compression.
struct Stats { double ratio, bits, saved; unsigned long long in, out; };

std::optional<Stats> parseStatsLine(const std::string& line, const std::string& prefix) {
  static const std::regex re(
      R"(( ?\d+\.\d{3}):1, ( ?\d+\.\d{3}) bits/byte, ( ?-?\d+\.\d{2})% saved, (\d+) in, (\d+) out\.\n)");
  if (line.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::smatch m;
  const std::string rest = line.substr(prefix.size());
  if (!std::regex_match(rest, m, re)) return std::nullopt;
  return Stats{std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stoull(m[4]), std::stoull(m[5])};
}

TEST_F(CliStreams, TheStatisticsLineMatchesTheFileSizes) {
  // One input that shrinks and one that grows (a negative saving).
  for (const std::string& data : {textBytes(50000), noiseBytes(1000, 9)}) {
    SCOPED_TRACE(data.size());
    TempDir d;
    writeFile(d / "f", data);
    Result r = runVqpak(d, {"-v", "f"});
    ASSERT_EQ(r.status, 0) << r.describe();
    const double in = static_cast<double>(data.size());
    const double out = static_cast<double>(readFile(d / "f.vqx").value_or("").size());
    // "f" is one character; the column is at least "(stdin)" wide.
    auto s = parseStatsLine(r.err, "  f: " + std::string(6, ' '));
    ASSERT_TRUE(s.has_value()) << "[" << r.err << "]";
    EXPECT_EQ(s->in, data.size());
    EXPECT_EQ(s->out, static_cast<unsigned long long>(out));
    EXPECT_NEAR(s->ratio, in / out, 0.0005);
    EXPECT_NEAR(s->bits, 8 * out / in, 0.0005);
    EXPECT_NEAR(s->saved, 100 * (1 - out / in), 0.005);
    EXPECT_EQ(s->saved < 0, out > in);
  }
}

TEST_F(CliStreams, TheStatisticsLineHasItsExactFigures) {
  // Two inputs made to compress to round sizes: 1000 bytes of a mostly
  // two-letter text become 250 bytes, and 100 bytes over a 73-letter
  // alphabet grow to 150.  The figures then have known exact texts, padding
  // and signs included.
  auto make = [](size_t n, unsigned seed, auto pick) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(pick(rng));
    return s;
  };
  struct Case { std::string data; size_t packed; const char* line; };
  const Case cases[] = {
      {make(1000, 42, [](std::mt19937& r) { return 'a' + (r() % 100 < 1 ? 2 : r() % 2); }), 250,
       " 4.000:1,  2.000 bits/byte, 75.00% saved, 1000 in, 250 out.\n"},
      {make(100, 194, [](std::mt19937& r) { return 'a' + r() % 73; }), 150,
       " 0.667:1, 12.000 bits/byte, -50.00% saved, 100 in, 150 out.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir d;
    writeFile(d / "f", c.data);
    Result r = runVqpak(d, {"-v", "f"});
    ASSERT_EQ(r.status, 0) << r.describe();
    ASSERT_EQ(readFile(d / "f.vqx").value_or("").size(), c.packed);
    EXPECT_EQ(r.err, "  f: " + std::string(6, ' ') + c.line);
  }
}

TEST_F(CliStreams, AnEmptyInputSaysNoDataCompressed) {
  put("e", "");
  Result r = vq({"-v", "e"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "  e: " + std::string(6, ' ') + " no data compressed.\n");
  const std::string z = get("e.vqx");
  EXPECT_EQ(z.size(), 14u);
  EXPECT_EQ(z.substr(0, 4), "VQh9");
  EXPECT_EQ(decompressedBytes(z), "");
}

TEST_F(CliStreams, TheNameColumnFitsTheLongestName) {
  const std::string data(50000, 'x');  // ratio above 10: no blank before it
  put("a", data);
  put("bbbbbbbb", data);
  Result r = vq({"-v", "a", "bbbbbbbb"});
  ASSERT_EQ(r.status, 0) << r.describe();
  const size_t nl = r.err.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.err;
  const std::string first = r.err.substr(0, nl + 1), second = r.err.substr(nl + 1);
  EXPECT_TRUE(parseStatsLine(first, "  a: " + std::string(7, ' ')).has_value()) << first;
  EXPECT_NE(first[12], ' ') << first;
  EXPECT_TRUE(parseStatsLine(second, "  bbbbbbbb: ").has_value()) << second;
}

TEST_F(CliStreams, VerboseDecompressionAndTestEndTheirLines) {
  put("f.vqx", compressedBytes(kData));
  Result t = vq({"-tv", "f.vqx"});
  EXPECT_EQ(t.status, 0) << t.describe();
  EXPECT_EQ(t.err, "  f.vqx:   ok\n");
  Result d = vq({"-dv", "f.vqx"});
  EXPECT_EQ(d.status, 0) << d.describe();
  EXPECT_EQ(d.err, "  f.vqx:   done\n");
  Result s = vqStdin({"-dv"}, compressedBytes(kData));
  EXPECT_EQ(s.status, 0) << s.describe();
  EXPECT_EQ(s.err, "  (stdin): done\n");
  EXPECT_EQ(s.out, kData);
}

}  // namespace
