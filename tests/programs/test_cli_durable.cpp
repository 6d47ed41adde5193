// vqpak's outputs survive crashes, races and limits: a file-to-file output
// is written under a temporary name and only takes its final name when it
// is complete, so whatever kills the program leaves no partial file under
// that name; a file that takes the name meanwhile is never replaced
// without -f; and a file-size limit is an ordinary write error, not a
// silent death.
//
// As in the fault tests, a FIFO as input stops the program at a known
// point (startBlockedOnFifo): it blocks reading while its temporary output
// exists.
#include <gtest/gtest.h>

#include <csignal>

#include "run_program.h"

namespace {

using namespace vqtest;

const std::string kData = textBytes(3000);

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// ---- Crashes -------------------------------------------------------------------

TEST(CliDurable, AKillMidWayLeavesNoFileUnderTheFinalName) {
  const std::string z = compressedBytes(textBytes(200000));
  struct Case { const char* label; std::vector<std::string> args; const char* in; const char* out; std::string bytes; };
  const Case cases[] = {
      {"compressing", {"-f", "p"}, "p", "p.vqx", textBytes(100000)},
      {"decompressing", {"-df", "p.vqx"}, "p.vqx", "p", z.substr(0, z.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir d;
    BlockedRun b = startBlockedOnFifo(d, c.args, c.in, c.out, c.bytes);
    ASSERT_TRUE(b.ready) << b.child->wait().describe();
    ASSERT_TRUE(b.child->signal(SIGKILL));
    Result r = b.child->wait();
    EXPECT_FALSE(r.exited) << r.describe();
    EXPECT_FALSE(exists(d / c.out)) << "a partial output under the final name";
    // What a crash may leave: the input and at most the temporary file.
    const std::string tempName = b.temp.substr(b.temp.rfind('/') + 1);
    EXPECT_EQ(entriesOf(d.path()), (std::vector<std::string>{tempName, c.in}));
  }
}

TEST(CliDurable, ACompletedRunLeavesOnlyTheOutput) {
  for (bool decompress : {false, true}) {
    SCOPED_TRACE(decompress ? "-d" : "compress");
    TempDir d;
    writeFile(d / (decompress ? "f.vqx" : "f"), decompress ? compressedBytes(kData) : kData);
    Result r = runVqpak(d, {decompress ? "-d" : "-z", decompress ? "f.vqx" : "f"});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(entriesOf(d.path()), std::vector<std::string>{decompress ? "f" : "f.vqx"});
  }
}

// ---- A file that takes the output's name meanwhile ------------------------------

TEST(CliDurable, AFileThatTakesTheOutputNameMeanwhileIsNeverReplaced) {
  // Without -f the input must be a regular file, so the program is caught
  // mid-way by stopping it once its temporary output exists; the input is
  // large enough, and the run held to one thread, so that it is still
  // compressing then however fast the build is.
  TempDir d;
  const std::string big = noiseBytes(32 << 20, 3);
  writeFile(d / "big", big);
  RunOptions o;
  o.args = {"-T1", "big"};
  o.cwd = d.path();
  Child child(vqpakPath(), o);
  child.start();
  ASSERT_TRUE(child.waitUntil([&] { return !temporaryOutputIn(d.path(), "big.vqx").empty(); }))
      << child.wait().describe();
  ASSERT_TRUE(child.signal(SIGSTOP));
  ASSERT_FALSE(exists(d / "big.vqx")) << "the run ended before it was stopped";
  writeFile(d / "big.vqx", "precious");
  ASSERT_TRUE(child.signal(SIGCONT));
  Result r = child.wait();
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, "vqpak: Output file big.vqx already exists.\n");
  EXPECT_EQ(readFile(d / "big.vqx"), "precious");
  EXPECT_EQ(readFile(d / "big"), big);
  EXPECT_EQ(entriesOf(d.path()), (std::vector<std::string>{"big", "big.vqx"})) << "no temporary is left";
}

TEST(CliDurable, UnderForceTheCompleteOutputReplacesAFileThatAppearedMeanwhile) {
  TempDir d;
  BlockedRun b = startBlockedOnFifo(d, {"-f", "p"}, "p", "p.vqx", kData);
  ASSERT_TRUE(b.ready) << b.child->wait().describe();
  writeFile(d / "p.vqx", "precious");
  b.writer.reset();
  Result r = b.child->wait();
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(decompressedBytes(readFile(d / "p.vqx").value_or("")), kData);
  // The FIFO stays: only a regular file is removed after its output.
  EXPECT_EQ(entriesOf(d.path()), (std::vector<std::string>{"p", "p.vqx"}));
}

TEST(CliDurable, AnOutputNameThatCannotBeTakenIsRefusedBeforeAnyWork) {
  // The final name is only taken by the last rename; it is still refused
  // up front, with the message its exclusive creation would give.
  const std::string longName(252, 'n');
  struct Case { const char* label; std::string in; std::string err; bool danglingLink; };
  const Case cases[] = {
      {"a dangling link", "f", "vqpak: Can't create output file f.vqx: File exists.\n", true},
      {"a name too long", longName,
       "vqpak: Can't create output file " + longName + ".vqx: File name too long.\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir d;
    writeFile(d / c.in, kData);
    if (c.danglingLink) {
      ASSERT_EQ(::symlink("target", (d / (c.in + ".vqx")).c_str()), 0);
    }
    Result r = runVqpak(d, {c.in});
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(readFile(d / c.in), kData);
    std::vector<std::string> expect = {c.in};
    if (c.danglingLink) expect.push_back(c.in + ".vqx");
    EXPECT_EQ(entriesOf(d.path()), expect) << "nothing created, not even through the link";
  }
}

// ---- File-size limits ------------------------------------------------------------

TEST(CliDurable, AFileSizeLimitIsAnOrdinaryWriteError) {
  // SIGXFSZ keeps its default action here, as from a shell with ulimit -f:
  // the program must not die of it.
  const std::string big = noiseBytes(300000, 5);
  struct Case { std::vector<std::string> args; std::string in, out, bytes; };
  const Case cases[] = {
      {{"big"}, "big", "big.vqx", big},
      {{"-d", "big.vqx"}, "big.vqx", "big", compressedBytes(big)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    TempDir d;
    writeFile(d / c.in, c.bytes);
    RunOptions o;
    o.fileSizeLimit = 20000;
    Result r = runVqpak(d, c.args, o);
    EXPECT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, "\nvqpak: I/O or other error, bailing out.  Possible reason follows.\n"
                     "vqpak: File too large\n"
                     "\tInput file = " + c.in + ", output file = " + c.out + "\n"
                     "vqpak: Deleting output file " + c.out + ", if it exists.\n");
    EXPECT_EQ(readFile(d / c.in), c.bytes);
    EXPECT_EQ(entriesOf(d.path()), std::vector<std::string>{c.in}) << "the partial output is removed";
  }
}

TEST(CliDurable, StandardOutputWrittenBeforeAFailureStays) {
  // The program never removes what it wrote to standard output, even when
  // that is a file: it cannot know what else the file holds.
  TempDir d;
  const std::string big = noiseBytes(300000, 7);
  writeFile(d / "big", big);
  RunOptions o;
  o.fileSizeLimit = 20000;
  o.out = Stdout::File;
  o.outputFile = d / "out";
  Result r = runVqpak(d, {"-c", "big"}, o);
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_TRUE(contains(r.err, "vqpak: File too large\n")) << r.err;
  EXPECT_EQ(statOf(d / "out").st_size, 20000);
  EXPECT_EQ(readFile(d / "big"), big);
}

}  // namespace
