// The vqpak command line: short and long flags and how they combine, the
// two environment variables, invocation names that select decompression,
// the help, licence and redundant-flag texts, and the limits on names.
// Effects are observed from outside: the level digit of the stream header
// shows the block size, the library's progress lines show the verbosity,
// and files appear or stay as the chosen mode says.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "run_program.h"

namespace {

using namespace vqtest;

// At 3000 bytes this fits in one block even at the smallest block size of 100k, so tests that use
// it can expect a single "block 1" line and differ between levels only in what the header shows.
const std::string kData = textBytes(3000);

// Holds the name vqpak, so it matches only runs invoked under that name; the test for another
// invocation name spells out its own line.
const std::string kUsageLine = "   usage: vqpak [flags and input files in any order]\n";

// googletest builds a new fixture object for each test, so each one starts with its own TempDir.
// Loops inside a test share that directory, and files left by one turn are still there in the next
// unless the test writes them again or makes a TempDir of its own.
class CliFlags : public ::testing::Test {
 protected:
  TempDir dir;
  std::string at(const std::string& name) const { return dir / name; }
  // The program runs with the test directory as its base, so an argument "f" names the same file
  // that put("f", ...) wrote.
  Result vq(std::vector<std::string> args, RunOptions o = {}) {
    return runVqpak(dir, std::move(args), std::move(o));
  }
  // Compresses standard input (kData) to standard output.
  Result vqStdin(std::vector<std::string> args, RunOptions o = {}) {
    // These two settings replace whatever input the caller put into the options; the environment,
    // argv0 and emptyArgv pass through unchanged.
    o.in = Stdin::Bytes;
    o.input = kData;
    return vq(std::move(args), std::move(o));
  }
  void put(const std::string& name, const std::string& bytes) { writeFile(at(name), bytes); }
  // A file that does not exist reads as "<missing>", so comparing the result with expected bytes
  // also proves that the file is there, without a separate check.
  std::string get(const std::string& name) const { return readFile(at(name)).value_or("<missing>"); }
};

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// ---- Defaults -----------------------------------------------------------------

TEST_F(CliFlags, NoArgumentsCompressesStandardInputToStandardOutput) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-"}, std::vector<std::string>{"-c"},
        std::vector<std::string>{"-z"}}) {
    // The first case has no arguments at all, so args[0] may only be read after the empty check.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    Result r = vqStdin(args);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    // Three fixed characters and then the level digit: without a level flag the block size is 9,
    // that is 900k.
    EXPECT_EQ(r.out.substr(0, 4), "VQh9");
    EXPECT_EQ(decompressedBytes(r.out), kData);
  }
}

TEST_F(CliFlags, DecompressionFromStandardInputInEveryBlockMode) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-d"}, std::vector<std::string>{"-ds"},
        std::vector<std::string>{"--decompress", "--small"}, std::vector<std::string>{"-dc"}}) {
    SCOPED_TRACE(args[0]);
    RunOptions o;
    o.in = Stdin::Bytes;
    // The stream is made at level 3 and the runs name no level, so the decoder has to take the
    // block size from the stream and not from its own default.
    o.input = compressedBytes(kData, 3);
    Result r = vq(args, o);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.out, kData);
  }
}

TEST_F(CliFlags, AnEmptyArgumentVectorStillWorks) {
  RunOptions o;
  // The program gets no argv[0] either, so it has to find its invocation name, and from it the
  // operation, without one. It must then act like a plain vqpak and compress.
  o.emptyArgv = true;
  Result r = vqStdin({}, o);
  EXPECT_TRUE(r.exited) << r.describe();
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(decompressedBytes(r.out), kData);
}

// ---- Block size -------------------------------------------------------------------

TEST_F(CliFlags, BlockSizeFromFlagsAndEnvironment) {
  // An empty string for either variable means that the test does not set it. The level is kept as
  // a character because it is compared directly with the fourth byte of the output.
  struct Case { std::vector<std::string> args; std::string vqpakEnv, vqpaEnv; char level; };
  // The words of VQPAK, then of VQPA, then of the command line form one list. Short flags are
  // applied over the whole list first, and long flags in a second pass. So VQPAK="--best" with -1
  // sets 1 and then 9. The cap of -s comes last: "--small -7" sets 7 and is cut to 2, while "-s1"
  // stays at 1.
  const Case cases[] = {
      {{}, "", "", '9'},
      {{"-1"}, "", "", '1'},
      {{"-5"}, "", "", '5'},
      {{"-53"}, "", "", '3'},            // later digit in a group wins
      {{"-4", "-7"}, "", "", '7'},       // later word wins
      {{"--fast"}, "", "", '1'},
      {{"--fast", "-9"}, "", "", '1'},   // long flags apply after all short ones
      {{"--best", "-1"}, "", "", '9'},
      {{"-1", "--best"}, "", "", '9'},
      {{"-s"}, "", "", '2'},             // small caps compression at 2
      {{"-9s"}, "", "", '2'},
      {{"--small", "-7"}, "", "", '2'},
      {{"-s1"}, "", "", '1'},            // below the cap it stays
      {{"-1"}, "", "-4", '1'},
      {{}, "-1", "", '1'},
      {{"-9"}, "-1", "", '9'},           // the command line wins over VQPAK
      {{"-1"}, "--best", "", '9'},       // ... but a long flag beats a short one
      {{}, "-3", "-4", '4'},             // VQPA is read after VQPAK
      {{}, " \t-6\n\v\f\r", "", '6'},    // every kind of white space separates
      {{}, "-2 -k", "", '2'},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE("args: " + label + " VQPAK='" + c.vqpakEnv + "' VQPA='" + c.vqpaEnv + "'");
    RunOptions o;
    if (!c.vqpakEnv.empty()) o.env.push_back({"VQPAK", c.vqpakEnv});
    if (!c.vqpaEnv.empty()) o.env.push_back({"VQPA", c.vqpaEnv});
    Result r = vqStdin(c.args, o);
    ASSERT_EQ(r.status, 0) << r.describe();
    // This must be an ASSERT, since out[3] below would otherwise be read past the end of a short
    // output.
    ASSERT_GE(r.out.size(), 4u);
    EXPECT_EQ(r.out.substr(0, 3), "VQh");
    EXPECT_EQ(r.out[3], c.level);
    EXPECT_EQ(decompressedBytes(r.out), kData);
  }
}

// The 400000 bytes are more than the 200k that a block holds under the compression cap of 2, so a
// cap that reached the decoder would have to show on this level 9 stream.
TEST_F(CliFlags, SmallWhileDecompressingLeavesTheBlockSizeAlone) {
  // -s with -d must not turn the run into a compression or cap anything
  // visible; the data come back whole through the low-memory decoder.
  put("f.vqx", compressedBytes(textBytes(400000), 9));
  // The -k keeps f.vqx in place, because the -ts run below reads the same file again.
  Result r = vq({"-ds", "-k", "f.vqx"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(get("f"), textBytes(400000));
  Result t = vq({"-ts", "f.vqx"});
  EXPECT_EQ(t.status, 0) << t.describe();
}

// ---- Verbosity --------------------------------------------------------------------

TEST_F(CliFlags, VerbosityCountsFlagsAndStopsAtFour) {
  // Level-4 progress lines of the block sorter appear from four verbose
  // flags on; more than four must still be a valid verbosity for the library.
  struct Case { std::vector<std::string> args; bool level4; };
  // Short and long forms add to one count: the last row gives 2 + 1 + 1 + 1 + 1 = 6, the same as
  // six separate -v. Three is the last count without the sorter's lines.
  const Case cases[] = {
      {{"-vvv"}, false},
      {{"-vvvv"}, true},
      {{"-vvvvvv"}, true},
      {{"-v", "-v", "-v", "-v", "-v", "-v"}, true},
      {{"-vv", "--verbose", "-v", "--verbose", "-v"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    // With a directory for each case, the f.vqx read at the end can only come from this run and
    // not from an earlier one.
    TempDir d;
    writeFile(d / "f", kData);
    std::vector<std::string> args = c.args;
    args.push_back("f");
    Result r = runVqpak(d, args);
    ASSERT_EQ(r.status, 0) << r.describe();
    // Comparing with the expected flag checks both ways: the line must appear from four on and
    // must be absent at three. The CRC line below is already there at three.
    EXPECT_EQ(contains(r.err, "        bucket sorting ...\n"), c.level4) << r.err;
    EXPECT_TRUE(contains(r.err, "    block 1: crc = 0x")) << r.err;
    EXPECT_EQ(decompressedBytes(readFile(d / "f.vqx").value_or("")), kData);
  }
}

// ---- Help, licence and notes ------------------------------------------------------

TEST_F(CliFlags, HelpPrintsUsageAndEndsSuccessfully) {
  put("f", kData);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, std::vector<std::string>{"--help"},
        std::vector<std::string>{"f", "-h"}, std::vector<std::string>{"-kh", "f"}}) {
    SCOPED_TRACE(args[0]);
    Result r = vq(args);
    EXPECT_EQ(r.status, 0) << r.describe();
    // Asked for, the text is the run's output: a pager or $(...) gets it.
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "\n\n" + kUsageLine + "\n   -h --help           print this message\n"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "   -1 .. -9            set block size to 100k .. 900k\n"));
    EXPECT_TRUE(contains(r.out, "   -T --threads=N      work on N threads (0, the default: all cores);\n"));
    EXPECT_TRUE(contains(r.out, "   If invoked as `vqpak', default action is to compress.\n"));
    EXPECT_TRUE(contains(r.out, "   short flags, so `-v -4' means the same as -v4 or -4v, &c.\n\n"));
  }
  EXPECT_EQ(get("f"), kData) << "help ends the run before any file";
  EXPECT_FALSE(exists(at("f.vqx")));
}

TEST_F(CliFlags, UsageNamesTheInvocation) {
  RunOptions o;
  o.argv0 = "/opt/tools/vqunpak";
  Result r = vq({"--help"}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(contains(r.out, "   usage: vqunpak [flags and input files in any order]\n")) << r.out;
}

TEST_F(CliFlags, LicenceIsPrintedAndNothingElseHappens) {
  // Standard input holds data, and a file is named: neither is touched, and
  // a flag after the licence flag changes nothing.
  for (const char* flag : {"-L", "-V", "--license", "--version", "-kV"}) {
    for (bool with_file : {false, true}) {
      SCOPED_TRACE(testing::Message() << flag << (with_file ? " f" : ""));
      put("f", kData);
      std::vector<std::string> args{flag};
      if (with_file) args.push_back("f");
      Result r = vqStdin(args);
      EXPECT_TRUE(r.exited) << r.describe();
      EXPECT_EQ(r.status, 0) << r.describe();
      EXPECT_TRUE(contains(r.out, "\n   Copyright (C) 2026 the vqpak maintainers.\n")) << r.out;
      EXPECT_TRUE(contains(r.out, "\n   in the vqpak-1.0.0 source distribution.\n")) << r.out;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.find("VQh"), std::string::npos) << "standard input is not compressed";
      EXPECT_EQ(get("f"), kData);
      EXPECT_FALSE(exists(at("f.vqx")));
    }
  }
  // Nothing is read: an input that never ends does not hold the program up.
  RunOptions o;
  o.in = Stdin::OpenPipe;
  Result r = vq({"--version"}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(r.out.starts_with("vqpak, a lossless block-sorting file compressor.  Version "))
      << r.out;
}

// Fault: the requested texts went to standard error, so `vqpak --help |
// less` and `v=$(vqpak --version)` got nothing.  Each flag's text is on
// standard output alone, with the first line the banner.
TEST_F(CliFlags, RequestedHelpAndVersionGoToStandardOutputOnly) {
  const std::string banner = "vqpak, a lossless block-sorting file compressor.  Version ";
  for (const char* flag : {"-h", "--help", "-V", "--version", "-L", "--license"}) {
    SCOPED_TRACE(flag);
    Result r = vq({flag});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(banner)) << r.out;
  }
}

// A text that cannot be written is a failure, as any lost output is.
TEST_F(CliFlags, AHelpTextThatCannotBeWrittenFails) {
  for (const char* flag : {"--help", "--version"}) {
    SCOPED_TRACE(flag);
    RunOptions o;
    o.out = Stdout::File;
    o.outputFile = "/dev/full";
    Result r = vq({flag}, o);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, "vqpak: can't write to standard output: No space left on device\n"))
        << r.err;
  }
}

TEST_F(CliFlags, ABadFlagBesideTheLicenceFlagStillFails) {
  // The licence flag ends the run only once every word is known to be good.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-V", "--frobnicate"}, std::vector<std::string>{"-x", "-L"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Result r = vqStdin(args);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, "Bad flag")) << r.err;
    // At most the licence, printed as its flag was met; never compressed data.
    EXPECT_EQ(r.out.find("VQh"), std::string::npos) << r.out;
  }
}

TEST_F(CliFlags, RedundantFlagsOnlyPrintANote) {
  for (const char* flag : {"--repetitive-fast", "--repetitive-best"}) {
    Result r = vqStdin({flag});
    EXPECT_EQ(r.status, 0) << r.describe();
    // The whole of standard error is compared, so the note must be the only output there;
    // --exponential below is accepted with no note at all.
    EXPECT_EQ(r.err, std::string("vqpak: ") + flag + " is redundant in versions 0.9.5 and above\n");
    EXPECT_EQ(r.out.substr(0, 4), "VQh9");
    EXPECT_EQ(decompressedBytes(r.out), kData);
  }
  Result e = vqStdin({"--exponential"});
  EXPECT_EQ(e.status, 0) << e.describe();
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(decompressedBytes(e.out), kData);
}

TEST_F(CliFlags, ThreadCountFromFlagsAndEnvironmentGivesTheSameBytes) {
  // Several blocks at -1, so that the threads have blocks to share.
  const std::string big = textBytes(700'000);
  RunOptions plain;
  plain.in = Stdin::Bytes;
  plain.input = big;
  // The single-thread run is the reference. It is decompressed and checked first, so that the
  // cases below are compared with a stream known to hold the right data.
  const Result ref = vq({"-1", "-T1"}, plain);
  ASSERT_EQ(ref.status, 0) << ref.describe();
  ASSERT_EQ(decompressedBytes(ref.out), big);
  struct Case { std::vector<std::string> args; std::string vqpakEnv; };
  const Case cases[] = {
      {{"-1"}, ""},                      // the default: every core
      {{"-1", "-T4"}, ""},
      {{"-1", "-T", "3"}, ""},           // the count as the next word
      {{"-1T", "2"}, ""},                // ... also after other flags
      {{"-T0", "-1"}, ""},
      {{"-1", "--threads=16"}, ""},
      {{"-1"}, "-T 5"},                  // in the environment words too
      {{"-1"}, "-T"},                    // ... with the count on the command line
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE("args: " + label + " VQPAK='" + c.vqpakEnv + "'");
    RunOptions o = plain;
    if (!c.vqpakEnv.empty()) o.env.push_back({"VQPAK", c.vqpakEnv});
    std::vector<std::string> args = c.args;
    // Environment words come before those of the command line, so the count must be the first
    // argument to follow the -T directly: the full list is then -T 7 -1. Placed after -1, it would
    // not be the next word.
    if (c.vqpakEnv == "-T") args.insert(args.begin(), "7");
    const Result r = vq(args, o);
    ASSERT_EQ(r.status, 0) << r.describe();
    // Testing the comparison as a boolean keeps a failure from printing two large binary strings,
    // which EXPECT_EQ would do.
    EXPECT_TRUE(r.out == ref.out) << "output differs from -T1";
  }
}

TEST_F(CliFlags, ExtremeFromFlagsAndEnvironmentGivesOneSmallerStream) {
  const std::string big = textBytes(700'000);
  RunOptions plain;
  plain.in = Stdin::Bytes;
  plain.input = big;
  const Result def = vq({"-1", "-T1"}, plain);
  const Result ref = vq({"-1", "-T1", "-e"}, plain);
  ASSERT_EQ(ref.status, 0) << ref.describe();
  ASSERT_EQ(decompressedBytes(ref.out), big);
  EXPECT_LT(ref.out.size(), def.out.size());
  struct Case { std::vector<std::string> args; std::string vqpakEnv; };
  const Case cases[] = {
      {{"-1", "--extreme"}, ""},
      {{"-1e"}, ""},
      {{"-e1", "-T", "3"}, ""},  // threads give the same bytes
      {{"-1"}, "-e"},            // in the environment words too
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE("args: " + label + " VQPAK='" + c.vqpakEnv + "'");
    RunOptions o = plain;
    if (!c.vqpakEnv.empty()) o.env.push_back({"VQPAK", c.vqpakEnv});
    const Result r = vq(c.args, o);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_TRUE(r.out == ref.out) << "output differs from -e -T1";
  }
  const Result help = vq({"-h"});
  EXPECT_TRUE(contains(help.out, "   -e --extreme        smaller output for about 2.4 x the time\n"))
      << help.out;
}

// If the 4 were also taken as a name, the run would complain that it cannot open it and end with
// status 1, so the empty error output is what proves the point.
TEST_F(CliFlags, AThreadCountIsNeverAFileName) {
  put("f", kData);
  Result r = vq({"-T", "4", "f"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(decompressedBytes(readFile(at("f.vqx")).value_or("")), kData);
  // -kT: the T ends the group, so "2" is its count, not a file.
  put("g", kData);
  r = vq({"-kT", "2", "g"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  // The k earlier in the group must still count although the T after it takes the next word: g
  // stays beside g.vqx.
  EXPECT_EQ(get("g"), kData);
  EXPECT_TRUE(exists(at("g.vqx")));
}

TEST_F(CliFlags, ABadThreadCountIsABadFlag) {
  put("f", kData);
  struct Case { std::vector<std::string> args; std::string named; };
  const Case cases[] = {
      {{"f", "-Tx"}, "-Tx"},
      {{"f", "-T-1"}, "-T-1"},
      {{"f", "-T", "many"}, "-T many"},
      {{"f", "-T"}, "-T"},               // no word left for the count
      {{"f", "--threads="}, "--threads="},
      {{"f", "--threads=2x"}, "--threads=2x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    Result r = vq(c.args);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, "vqpak: Bad flag `" + c.named + "'\n")) << r.err;
  }
  EXPECT_EQ(get("f"), kData);
  EXPECT_FALSE(exists(at("f.vqx")));
}

// Fault: -T99999 was a "Bad flag" followed by the whole help, which does not
// say what is wrong with it, while -T1000 was taken.  Too large a count is
// now refused on one line naming the range, and nothing else happens.
TEST_F(CliFlags, AThreadCountOutOfRangeNamesTheRange) {
  put("f", kData);
  struct Case { std::vector<std::string> args; std::string named; };
  const Case cases[] = {
      {{"f", "-T12345"}, "-T12345"},
      {{"f", "-T99999"}, "-T99999"},
      {{"f", "-T", "10000"}, "-T 10000"},
      {{"f", "--threads=99999999999999999999999"}, "--threads=99999999999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    Result r = vq(c.args);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, "vqpak: " + c.named + ": the thread count must be in the range [0, 9999]\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(get("f"), kData);
  EXPECT_FALSE(exists(at("f.vqx")));
  // The ends of the range, and leading zeros, are counts.
  for (const char* ok : {"-T9999", "-T0", "-T00002"}) {
    SCOPED_TRACE(ok);
    Result r = vqStdin({ok});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(decompressedBytes(r.out), kData);
  }
}

// ---- Bad flags and conflicts -----------------------------------------------------

TEST_F(CliFlags, ABadFlagNamesTheWholeWordAndStopsEverything) {
  put("f", kData);
  // The words cover different ways to be wrong: an unknown letter alone or after good ones, a
  // digit outside 1 to 9, a dash inside a group, a value on a flag that takes none, wrong case,
  // and three dashes, which are neither "--" nor a long flag.
  for (const char* word :
       {"-x", "-kx", "-0", "-v-", "-qx", "--frobnicate", "--fast=1", "--Stdout", "---"}) {
    SCOPED_TRACE(word);
    Result r = vq({"f", word});
    EXPECT_EQ(r.status, 1) << r.describe();
    const std::string msg = std::string("vqpak: Bad flag `") + word + "'\n";
    // An ASSERT is needed because the next line cuts the text at the position found; with no
    // match, substr would throw.
    ASSERT_TRUE(contains(r.err, msg)) << r.err;
    EXPECT_TRUE(contains(r.err.substr(r.err.find(msg)), kUsageLine)) << "usage follows the message";
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(get("f"), kData);
  EXPECT_FALSE(exists(at("f.vqx")));
}

TEST_F(CliFlags, FlagsBeforeTheBadOneInAGroupTakeEffect) {
  // The licence (on standard output) is printed before the bad flag is met.
  Result r = vq({"-Lx"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_TRUE(contains(r.out, "Copyright (C) 2026 the vqpak maintainers.")) << r.out;
  EXPECT_TRUE(r.err.starts_with("vqpak: Bad flag `-Lx'\n")) << r.err;
}

TEST_F(CliFlags, BadWordsInTheEnvironmentAreBadFlagsToo) {
  // Bytes of 128 and above never split a word, whatever the locale says.
  struct Case { const char* env; const char* word; };
  // In some 8-bit character sets 0x85 and 0xa0 count as white space. If one of them split the
  // word, "-k" or "-1" would be left as a good flag and the expected message, which includes the
  // byte, would not appear.
  const Case cases[] = {{"-9 --nonsense", "--nonsense"}, {"-k\x85", "-k\x85"}, {"-1\xa0", "-1\xa0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    RunOptions o;
    o.env = {{"VQPAK", c.env}};
    Result r = vqStdin({}, o);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, std::string("vqpak: Bad flag `") + c.word + "'\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliFlags, StdoutAndTestCannotBeCombined) {
  put("f.vqx", compressedBytes(kData));
  // Order, short or long form, and the presence of a file make no difference. The message stands
  // alone, without the usage text that follows a bad flag.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-ct", "f.vqx"}, std::vector<std::string>{"-t", "-c"},
        std::vector<std::string>{"-tc"}, std::vector<std::string>{"--stdout", "--test", "f.vqx"},
        std::vector<std::string>{"-c", "--test"}}) {
    // The modulo keeps the index valid for the one-word case: 1 % 1 is 0, so "-tc" is simply shown
    // twice.
    SCOPED_TRACE(args[0] + " " + args[1 % args.size()]);
    Result r = vqStdin(args);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, "vqpak: -c and -t cannot be used together.\n");
    EXPECT_EQ(r.out, "");
  }
}

// ---- File names and "--" ------------------------------------------------------------

TEST_F(CliFlags, DoubleDashMakesTheFollowingWordsFileNames) {
  put("-x", kData);
  put("f", kData);
  Result r = vq({"--", "-x", "--", "f"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "") << "a second \"--\" is not a file name";
  EXPECT_EQ(decompressedBytes(get("-x.vqx")), kData);
  EXPECT_EQ(decompressedBytes(get("f.vqx")), kData);
}

TEST_F(CliFlags, FlagsAfterDoubleDashAreNotApplied) {
  Result r = vq({"--", "-v", "--decompress"});
  EXPECT_EQ(r.status, 1) << r.describe();
  // Comparing the full text shows two things: -v added no progress lines, and the failure on the
  // first name did not keep the second from being tried.
  EXPECT_EQ(r.err,
            "vqpak: Can't open input file -v: No such file or directory.\n"
            "vqpak: Can't open input file --decompress: No such file or directory.\n");
}

TEST_F(CliFlags, ALoneDashIsIgnored) {
  put("f", kData);
  // With a real file named as well, a dash that stood for standard input or for a file called "-"
  // would leave output or an error behind.
  Result r = vq({"-", "f", "-"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(decompressedBytes(get("f.vqx")), kData);
}

TEST_F(CliFlags, EnvironmentFileNamesComeBeforeCommandLineOnes) {
  for (const char* n : {"a", "b", "c"}) put(n, kData);
  RunOptions o;
  // The two spaces must count as one separator; an empty word between them would turn up as a
  // third name that cannot be opened.
  o.env = {{"VQPAK", "a  b"}};
  // With -v each file gets a line that starts with its name, and the positions of these lines in
  // the error output give the order of processing.
  Result r = vq({"-v", "c"}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  const size_t a = r.err.find("  a: "), b = r.err.find("  b: "), c = r.err.find("  c: ");
  // These must be ASSERTs: npos is the largest size_t, so a missing name would still pass the
  // "less than" checks below.
  ASSERT_NE(a, std::string::npos) << r.err;
  ASSERT_NE(b, std::string::npos) << r.err;
  ASSERT_NE(c, std::string::npos) << r.err;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  for (const char* n : {"a", "b", "c"}) EXPECT_TRUE(exists(at(std::string(n) + ".vqx"))) << n;
}

TEST_F(CliFlags, LongFlagsMatchTheirShortForms) {
  put("f", kData);
  Result r = vq({"--compress", "--keep", "--quiet", "f"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(exists(at("f")));
  put("f.vqx", compressedBytes(kData));
  // --force is needed here because --keep in the run before left f in place, and the output would
  // go to that existing name.
  r = vq({"--force", "--decompress", "f.vqx"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(get("f"), kData);
  put("g.vqx", compressedBytes(kData));
  // Writing to standard output leaves g.vqx where it is, so the --test run below can use it.
  r = vq({"--decompress", "--stdout", "g.vqx"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, kData);
  r = vq({"--test", "g.vqx"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(exists(at("g.vqx")));
}

// ---- Invocation names ---------------------------------------------------------------

TEST_F(CliFlags, TheInvocationNameSelectsTheOperation) {
  enum Mode { ToFile, ToStdout, Compress };
  struct Case { std::string exe, argv0; std::vector<std::string> flags; Mode mode; };
  // The first two rows run the programs installed beside vqpak; the others run vqpak itself under
  // an invented argv0. "unpak" and "cat" are found inside longer names, in lower or upper case.
  // The flags then adjust what the name chose: vqunpak with -c still decompresses but to standard
  // output, and vqcat with -z compresses.
  const Case cases[] = {
      {siblingOfVqpak("vqunpak"), siblingOfVqpak("vqunpak"), {}, ToFile},
      {siblingOfVqpak("vqcat"), siblingOfVqpak("vqcat"), {}, ToStdout},
      {vqpakPath(), "/usr/local/bin/my-vqunpak-2", {}, ToFile},
      {vqpakPath(), "XUNPAKX", {}, ToFile},
      {vqpakPath(), "qcat", {}, ToStdout},
      {vqpakPath(), "QXCAT", {}, ToStdout},
      {vqpakPath(), "prefix-vqcat", {}, ToStdout},
      {vqpakPath(), "vqpak", {"-d"}, ToFile},
      {vqpakPath(), "vqunpak", {"-c"}, ToStdout},
      {vqpakPath(), "vqcat", {"-z"}, Compress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0);
    TempDir d;
    writeFile(d / "f.vqx", compressedBytes(kData));
    RunOptions o;
    // The name the program sees is set apart from the file that is run, which lets one executable
    // be tried under many names.
    o.argv0 = c.argv0;
    o.cwd = d.path();
    o.args = c.flags;
    o.args.push_back("f.vqx");
    Result r = runProgram(c.exe, o);
    if (c.mode == Compress) {
      // Compression refuses the suffix, naming the program after its last "/".
      const std::string prog = c.argv0.substr(c.argv0.rfind('/') + 1);
      EXPECT_EQ(r.status, 1) << r.describe();
      EXPECT_EQ(r.err, prog + ": Input file f.vqx already has .vqx suffix.\n");
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    if (c.mode == ToFile) {
      // readFile gives an optional, and an empty one is unequal to any string, so a missing output
      // file fails here too.
      EXPECT_EQ(readFile(d / "f"), kData);
      EXPECT_FALSE(exists(d / "f.vqx"));
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out, kData);
      EXPECT_TRUE(exists(d / "f.vqx"));
      EXPECT_FALSE(exists(d / "f"));
    }
  }
}

TEST_F(CliFlags, MessagesArePrefixedWithTheNameAfterTheLastSlash) {
  RunOptions o;
  // Only the directory part is dropped; the dot and what follows it stay in the prefix.
  o.argv0 = "/some/where/odd.name";
  Result r = vq({"nope"}, o);
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, "odd.name: Can't open input file nope: No such file or directory.\n");
}

// ---- Name limits --------------------------------------------------------------------

std::string longNameMessage(const std::string& name) {
  // The name is quoted in full, however long, and the prefix is fixed and not built from the
  // invocation name.
  return "vqpak: file name\n`" + name +
         "'\nis suspiciously (more than 1024 chars) long.\n"
         "Try using a reasonable file name instead.  Sorry! :-)\n";
}

// A real file whose name relative to the test directory is exactly `len`
// characters: four nested directories of 200 characters, then the file.
std::string makeLongPath(const TempDir& d, size_t len) {
  std::string rel;
  for (int i = 0; i < 4; i++) {
    rel += std::string(200, static_cast<char>('p' + i));
    // Each directory is made before the slash and the next name are added, since mkdir needs the
    // parent to exist.
    if (::mkdir((d / rel).c_str(), 0755) != 0) throw std::runtime_error("mkdir");
    rel += "/";
  }
  // The four directories with their slashes take 4 * 201 = 804 characters, so len must be greater
  // than that or the subtraction wraps. For 1024 the file name gets 220 characters, which, even
  // with .vqx added, stays below the usual limit of 255 for one name.
  rel += std::string(len - rel.size(), 'f');
  writeFile(d / rel, kData);
  return rel;
}

TEST_F(CliFlags, ANameOfExactly1024CharactersIsAccepted) {
  // The limit applies to the name as given: the output name, at 1028 characters, is over it and
  // must still be created.
  const std::string name = makeLongPath(dir, 1024);
  ASSERT_EQ(name.size(), 1024u);
  Result r = vq({name});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(decompressedBytes(get(name + ".vqx")), kData);
}

TEST_F(CliFlags, ALongerNameEndsTheRun) {
  // One character over the limit, and no such file exists: the length message, not "Can't open",
  // shows that the length is checked before any attempt to open it.
  const std::string name(1025, 'n');
  put("f", kData);
  Result r = vq({name, "f"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, longNameMessage(name));
  EXPECT_FALSE(exists(at("f.vqx"))) << "the run ends at the long name";
}

TEST_F(CliFlags, ALongInvocationNameEndsTheRunBeforeAnyFlag) {
  RunOptions o;
  o.argv0 = std::string(1025, 'v');
  Result r = vq({"--help"}, o);
  EXPECT_EQ(r.status, 1) << r.describe();
  // The exact text matters: had the flags been looked at, --help would have printed the usage and
  // ended with 0. The options were passed by value, so argv0 is still intact here.
  EXPECT_EQ(r.err, longNameMessage(*o.argv0));
}

TEST_F(CliFlags, TheLongNameMessageAlwaysSaysVqpak) {
  RunOptions o;
  o.argv0 = "vqunpak";
  const std::string name(1500, 'n');
  Result r = vq({name}, o);
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, longNameMessage(name));
}

// Unlike a command line name, which ends the run at 1025 characters, this word of 2000 is
// shortened and the run goes on without a message.
TEST_F(CliFlags, ALongEnvironmentWordIsCutTo1024Characters) {
  // The first 1024 characters name a real file; the 976 after them must
  // be dropped, neither kept in the name nor made into a second word.
  const std::string name = makeLongPath(dir, 1024);
  RunOptions o;
  o.env = {{"VQPAK", name + std::string(976, 'x')}};
  Result r = vq({}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(decompressedBytes(get(name + ".vqx")), kData);
}

}  // namespace
