// The vqpak program and the files it is given: which output name each input
// gets, which inputs and outputs it refuses (and what the force flag
// changes), terminals on the wrong side, and the metadata a new output
// inherits.  Every case runs the built program in a fresh directory and
// checks its messages, its exit status and the files it left.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "run_program.h"

namespace {

using namespace vqtest;

// The plain content that the tests store, compress and expect back. Its compressed form is made
// with compressedBytes(kData), so one constant can check both directions.
const std::string kData = textBytes(3000);

// GoogleTest builds a new fixture for each test, so dir starts empty every time. It is still
// shared by all runs within one test; loops whose cases would disturb each other create their own
// TempDir d and call runVqpak directly, because at, put, get and vq refer to dir.
class CliFiles : public ::testing::Test {
 protected:
  TempDir dir;
  std::string at(const std::string& name) const { return dir / name; }
  Result vq(std::vector<std::string> args, RunOptions o = {}) {
    return runVqpak(dir, std::move(args), std::move(o));
  }
  void put(const std::string& name, const std::string& bytes) { writeFile(at(name), bytes); }
  // A file that is absent reads as the text "<missing>", which differs from the expected contents,
  // so a comparison fails with a readable message instead of needing a separate existence check.
  std::string get(const std::string& name) const { return readFile(at(name)).value_or("<missing>"); }
};

// ---- Output names when decompressing --------------------------------------

TEST_F(CliFiles, DecompressionNamesTheOutputFromTheSuffix) {
  // guessed is true when the suffix was recognised and the output name derived from it; false
  // means ".out" was appended and a note is due.
  struct Case { const char* in; const char* out; bool guessed; };
  // It is the last suffix that counts: a.vqx.gz ends in .gz, so it becomes a.vqx.gz.out although
  // .vqx occurs inside it. The two tar forms are replaced rather than stripped, so a.tvqx gives
  // a.tar and not a.
  const Case cases[] = {
      {"a.vqx", "a", true},       {"a.vq", "a", true},
      {"a.tvqx", "a.tar", true},  {"a.tvq", "a.tar", true},
      {"a.bin", "a.bin.out", false}, {"a.vqx.gz", "a.vqx.gz.out", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Several rows share an output name (a.vqx and a.vq both give a). In a common directory the
    // second would be refused because its output already exists.
    TempDir d;
    writeFile(d / c.in, compressedBytes(kData));
    Result r = runVqpak(d, {"-d", c.in});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(readFile(d / c.out), kData);
    EXPECT_FALSE(exists(d / c.in)) << "input is removed after success";
    const std::string note = std::string("vqpak: Can't guess original name for ") + c.in +
                             " -- using " + c.out + "\n";
    // The note is not an error: the status checked above is 0 in both cases. With a recognised
    // suffix standard error must be completely empty.
    EXPECT_EQ(r.err, c.guessed ? "" : note);
  }
}

// Quiet drops the message but not the fallback, so the data still lands in a.bin.out.
TEST_F(CliFiles, QuietSuppressesTheCantGuessNote) {
  put("a.bin", compressedBytes(kData));
  Result r = vq({"-dq", "a.bin"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(get("a.bin.out"), kData);
}

// Stripping .vqx from the name .vqx leaves an empty output name, which is why the message has
// nothing between "file" and the colon. The input must survive, since nothing was produced from
// it.
TEST_F(CliFiles, ANameThatIsOnlyTheSuffixCannotGetAnOutput) {
  put(".vqx", compressedBytes(kData));
  Result r = vq({"-d", ".vqx"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, "vqpak: Can't create output file : No such file or directory.\n");
  EXPECT_EQ(get(".vqx"), compressedBytes(kData));
}

// ---- Compressed suffixes are refused for compression ------------------------

TEST_F(CliFiles, CompressingANameWithACompressedSuffixIsRefused) {
  // Neither force nor standard output lifts this refusal. With -c no output name is needed at all,
  // yet the suffix of the input is still checked.
  const std::vector<std::vector<std::string>> modes = {{}, {"-f"}, {"-c"}, {"-cf"}};
  for (const char* suffix : {".vqx", ".vq", ".tvqx", ".tvq"}) {
    for (const auto& flags : modes) {
      const std::string name = std::string("a") + suffix;
      SCOPED_TRACE(name + (flags.empty() ? "" : " " + flags[0]));
      TempDir d;
      // The content is plain data under a compressed name, so the refusal can come from the name
      // alone and not from looking at the bytes.
      writeFile(d / name, kData);
      std::vector<std::string> args = flags;
      args.push_back(name);
      Result r = runVqpak(d, args);
      EXPECT_EQ(r.status, 1) << r.describe();
      EXPECT_EQ(r.err, "vqpak: Input file " + name + " already has " + suffix + " suffix.\n");
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(readFile(d / name), kData);
      EXPECT_FALSE(exists(d / (name + ".vqx")));
    }
  }
}

// Quiet hides the explanation but not the failure: the status stays 1, which is then the caller's
// sole sign that nothing was compressed.
TEST_F(CliFiles, QuietRefusesACompressedSuffixSilently) {
  put("a.vq", kData);
  Result r = vq({"-q", "a.vq"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(at("a.vq.vqx")));
}

// ---- Inputs that cannot be used --------------------------------------------

TEST_F(CliFiles, AMissingInputIsReported) {
  // The expected text is kept per row because the modes word it differently: with -t it says
  // "Can't open input", without the word "file".
  struct Case { std::vector<std::string> args; std::string message; };
  const Case cases[] = {
      {{"nope"}, "vqpak: Can't open input file nope: No such file or directory.\n"},
      {{"-c", "nope"}, "vqpak: Can't open input file nope: No such file or directory.\n"},
      {{"-d", "nope.vqx"}, "vqpak: Can't open input file nope.vqx: No such file or directory.\n"},
      {{"-t", "nope.vqx"}, "vqpak: Can't open input nope.vqx: No such file or directory.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Result r = vq(c.args);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(exists(at("nope.vqx")));
  EXPECT_FALSE(exists(at("nope.vqx.out")));
}

// The exit status covers the whole run. The failure on nope leaves it at 1 even though f, handled
// afterwards, is compressed completely and removed.
TEST_F(CliFiles, AMissingInputDoesNotStopTheNextFile) {
  put("f", kData);
  Result r = vq({"nope", "f"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, "vqpak: Can't open input file nope: No such file or directory.\n");
  EXPECT_EQ(decompressedBytes(get("f.vqx")), kData);
  EXPECT_FALSE(exists(at("f")));
}

TEST_F(CliFiles, ADirectoryIsRefusedInEveryMode) {
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  // This directory serves twice: as the input of the -d and -t rows, and as an existing entry
  // under the output name of dir. Since compressing dir must still report the directory, that
  // check has to come before the one for an existing output.
  ASSERT_EQ(::mkdir(at("dir.vqx").c_str(), 0755), 0);
  const std::vector<std::vector<std::string>> cases = {
      {"dir"}, {"-f", "dir"}, {"-c", "dir"}, {"-d", "dir.vqx"}, {"-df", "dir.vqx"}, {"-t", "dir.vqx"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Result r = vq(args);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, "vqpak: Input file " + args.back() + " is a directory.\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(exists(at("dir.vqx.out")));
  EXPECT_FALSE(exists(at("dir.vqx.vqx")));
}

// Both links have valid targets with suitable contents, so being a link is the one reason left to
// refuse them. The link texts are relative and resolve within dir.
TEST_F(CliFiles, ASymbolicLinkIsRefusedWithoutForce) {
  put("target", kData);
  put("target2.vqx", compressedBytes(kData));
  ASSERT_EQ(::symlink("target", at("link").c_str()), 0);
  ASSERT_EQ(::symlink("target2.vqx", at("link2.vqx").c_str()), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link"}, std::vector<std::string>{"-d", "link2.vqx"}}) {
    Result r = vq(args);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, "vqpak: Input file " + args.back() + " is not a normal file.\n");
  }
  EXPECT_TRUE(exists(at("link")));
  EXPECT_FALSE(exists(at("link.vqx")));
  EXPECT_FALSE(exists(at("link2")));
  Result q = vq({"-q", "link"});
  EXPECT_EQ(q.status, 1);
  EXPECT_EQ(q.err, "") << "the not-a-normal-file note obeys -q";
}

// Following the link applies to the data and the permissions, while removal applies to the name
// given. Mode 0640 is set on the target so that the output's mode can be traced to it, and the
// target must outlive the link.
TEST_F(CliFiles, ForceFollowsASymbolicLinkAndRemovesTheLinkOnly) {
  put("target", kData);
  ASSERT_EQ(::chmod(at("target").c_str(), 0640), 0);
  ASSERT_EQ(::symlink("target", at("link").c_str()), 0);
  Result r = vq({"-f", "link"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(decompressedBytes(get("link.vqx")), kData);
  EXPECT_EQ(permissionsOf(at("link.vqx")), 0640u) << "the output takes the target's status";
  EXPECT_FALSE(exists(at("link")));
  EXPECT_EQ(get("target"), kData);
}

// /dev/null has no known suffix, so with -d a note about the guessed name could otherwise come
// first; comparing the whole of standard error rules that out.
TEST_F(CliFiles, DevicesAreRefusedInFileToFileMode) {
  // Refused before any note about the output name.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/dev/null"}, std::vector<std::string>{"-d", "/dev/null"}}) {
    Result r = vq(args);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, "vqpak: Input file /dev/null is not a normal file.\n");
  }
}

// Fault guarded: with -f a device node or a FIFO was read, its output
// written, and then the node itself was unlinked as if it were a file's
// last name: `vqpak -f /dev/null`, run as root, removed /dev/null.  -f still
// reads such an input, but only a regular file is ever removed.
TEST_F(CliFiles, ForceReadsASpecialFileButNeverRemovesIt) {
  // The device is the case that did the harm, and making one needs root (the
  // suite runs as root in CI); elsewhere a FIFO, which was removed just the
  // same, stands in for it.
  const bool root = ::geteuid() == 0;
  struct Case { const char* flag; const char* node; const char* out; bool fifo; std::string feed; };
  const std::vector<Case> cases = {
      {"-f", "n", "n.vqx", !root, ""},
      {"-df", "n.vqx", "n", !root, ""},
      {"-f", "p", "p.vqx", true, kData},
      {"-df", "p.vqx", "p", true, compressedBytes(kData)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " on a " + (c.fifo ? "FIFO" : "character device"));
    TempDir d;
    const std::string node = d / c.node;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(node.c_str(), 0644), 0);
    } else {
      ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0)
          << "the null device's numbers";
    }
    RunOptions o;
    o.args = {c.flag, c.node};
    o.cwd = d.path();
    Child child(vqpakPath(), o);
    child.start();
    if (c.fifo) {
      Fd writer = openFifoWriter(node, child);
      ASSERT_TRUE(bool(writer)) << child.wait().describe();
      EXPECT_TRUE(writeAll(writer.get(), c.feed));
    }
    Result r = child.wait();
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    struct stat st {};
    const bool kept = ::lstat(node.c_str(), &st) == 0;
    EXPECT_TRUE(kept) << "the node was removed";
    EXPECT_TRUE(!kept || (c.fifo ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode)));
    const std::string out = readFile(d / c.out).value_or("<missing>");
    const bool compressedOut = std::string(c.flag) == "-f";
    const std::string plain = compressedOut ? decompressedBytes(out).value_or("<bad>") : out;
    EXPECT_EQ(plain, c.feed.empty() ? "" : kData);
  }
}

TEST_F(CliFiles, AFifoIsRefusedWithoutForce) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);
  // The child is driven by hand instead of through runVqpak because the test has to act while the
  // program runs: opening a FIFO for reading normally blocks until a writer opens it too.
  RunOptions o;
  o.args = {"pipe"};
  o.cwd = dir.path();
  Child c(vqpakPath(), o);
  c.start();
  // The program may open the name to see that it exists; be its writer if
  // it does, so that open returns.
  Fd writer = openFifoWriter(at("pipe"), c, milliseconds(3000));
  // Whether a writer was obtained is deliberately not asserted, as a program that refuses the FIFO
  // by its file type need never open it. The outcome is judged by the status and message alone.
  Result r = c.wait();
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, "vqpak: Input file pipe is not a normal file.\n");
  EXPECT_FALSE(exists(at("pipe.vqx")));
}

TEST_F(CliFiles, ANamedFifoIsOpenedOnlyOnce) {
  // A writer like `cat data > fifo`: it writes everything as soon as a
  // reader has the FIFO open, then closes.  Had the program opened the name
  // once just to see that it exists and closed it again, the data would be
  // gone (or the writer killed) and the real open would wait for ever.
  const std::string z = compressedBytes(kData);
  // When outIsCompressed is set, the output is decompressed before it is compared with expect;
  // otherwise it must equal expect byte for byte, which for -t means no output at all.
  struct Case {
    const char* flag;
    const char* fifo;
    std::string feed;
    const char* out;  // none: standard output
    bool outIsCompressed;
    std::string expect;  // after decompressing, when the output is compressed
  };
  // The rows that write to a file carry -f, because a FIFO is not a regular file and would be
  // refused there. The -c, -dc and -t rows need no force.
  const Case cases[] = {
      {"-dc", "p.vqx", z, nullptr, false, kData},
      {"-c", "p", kData, nullptr, true, kData},
      {"-t", "p.vqx", z, nullptr, false, ""},
      {"-df", "p.vqx", z, "p", false, kData},
      {"-f", "p", kData, "p.vqx", true, kData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    TempDir d;
    ASSERT_EQ(::mkfifo((d / c.fifo).c_str(), 0644), 0);
    RunOptions o;
    o.args = {c.flag, c.fifo};
    o.cwd = d.path();
    // Bounds a run that would otherwise hang if the program opened the FIFO a second time and
    // found no writer.
    o.timeout = milliseconds(10000);
    Child child(vqpakPath(), o);
    child.start();
    {
      // The writer lives in its own block so that it closes before child.wait(). The program sees
      // end of file only once the last writer has closed; with this one still open, both sides
      // would wait for each other.
      Fd writer = openFifoWriter(d / c.fifo, child);
      ASSERT_TRUE(bool(writer)) << child.wait().describe();
      EXPECT_TRUE(writeAll(writer.get(), c.feed));
    }
    Result r = child.wait();
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    const std::string got = c.out != nullptr ? readFile(d / c.out).value_or("<missing>") : r.out;
    if (c.outIsCompressed)
      EXPECT_EQ(decompressedBytes(got), c.expect);
    else
      EXPECT_EQ(got, c.expect);
  }
}

// The count in the message leaves out the name given on the command line: one extra link makes two
// names in total but is reported as "1 other link". The two rows also cover the singular and
// plural wording.
TEST_F(CliFiles, ExtraHardLinksAreRefusedWithoutForce) {
  struct Case { int extra; const char* message; };
  const Case cases[] = {{1, "vqpak: Input file f has 1 other link.\n"},
                        {2, "vqpak: Input file f has 2 other links.\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    for (bool decompress : {false, true}) {
      // A refused run leaves all its links behind, so in a shared directory the next ::link to
      // other0 would fail because that name exists.
      TempDir d;
      const std::string name = decompress ? "f.vqx" : "f";
      writeFile(d / name, decompress ? compressedBytes(kData) : kData);
      for (int i = 0; i < c.extra; i++)
        ASSERT_EQ(::link((d / name).c_str(), (d / ("other" + std::to_string(i))).c_str()), 0);
      std::vector<std::string> args;
      if (decompress) args.push_back("-d");
      args.push_back(name);
      Result r = runVqpak(d, args);
      EXPECT_EQ(r.status, 1) << r.describe();
      std::string msg = c.message;
      // The spaces in the search text matter: a bare "f" would match inside "file" first. With
      // them, "Input file f has 1 other link." becomes "Input file f.vqx has 1 other link."
      if (decompress) msg.replace(msg.find(" f "), 3, " f.vqx ");
      EXPECT_EQ(r.err, msg);
      EXPECT_TRUE(exists(d / name));
      EXPECT_FALSE(exists(d / (decompress ? "f" : "f.vqx")));
    }
  }
}

// Removing the input unlinks one name; the data stays reachable through other, unchanged.
TEST_F(CliFiles, ForceCompressesAFileWithOtherLinksAndRemovesOnlyItsName) {
  put("f", kData);
  ASSERT_EQ(::link(at("f").c_str(), at("other").c_str()), 0);
  Result r = vq({"-f", "f"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(decompressedBytes(get("f.vqx")), kData);
  EXPECT_FALSE(exists(at("f")));
  EXPECT_EQ(get("other"), kData);
}

// ---- Existing outputs -------------------------------------------------------

TEST_F(CliFiles, AnExistingOutputIsKeptWithoutForceAndReplacedWithIt) {
  // An empty expectOut marks the compressing row, whose output is checked by decompressing it and
  // not by comparing compressed bytes.
  struct Case { std::vector<std::string> flags; std::string in, out, inBytes, expectOut; };
  const Case cases[] = {
      {{}, "f", "f.vqx", kData, ""},
      {{"-d"}, "f.vqx", "f", compressedBytes(kData), kData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    {
      TempDir d;
      writeFile(d / c.in, c.inBytes);
      writeFile(d / c.out, "precious");
      std::vector<std::string> args = c.flags;
      args.push_back(c.in);
      Result r = runVqpak(d, args);
      EXPECT_EQ(r.status, 1) << r.describe();
      EXPECT_EQ(r.err, "vqpak: Output file " + c.out + " already exists.\n");
      EXPECT_EQ(readFile(d / c.out), "precious");
      EXPECT_EQ(readFile(d / c.in), c.inBytes);
    }
    {
      // The forced run gets a new directory with the same two files, so it does not depend on what
      // the refused run left.
      TempDir d;
      writeFile(d / c.in, c.inBytes);
      writeFile(d / c.out, "precious");
      std::vector<std::string> args = c.flags;
      args.push_back("-f");
      args.push_back(c.in);
      Result r = runVqpak(d, args);
      EXPECT_EQ(r.status, 0) << r.describe();
      EXPECT_EQ(r.err, "");
      std::string out = readFile(d / c.out).value_or("");
      // "<bad>" replaces output that cannot be decompressed, so such output shows up as a mismatch
      // with kData.
      EXPECT_EQ(c.expectOut.empty() ? decompressedBytes(out).value_or("<bad>") : out, kData);
      EXPECT_FALSE(exists(d / c.in));
    }
  }
}

// Fault guarded: under -f an empty directory under the output name was
// removed (the removal of an existing output fell back to rmdir), and the
// output took its place.  A directory is never removed: the file is refused
// with a message naming it, and the next file is still processed.
TEST_F(CliFiles, ForceNeverRemovesADirectoryUnderTheOutputName) {
  struct Case { const char* flag; std::string in, out, inBytes, next, nextOut; };
  const Case cases[] = {
      {"-f", "f", "f.vqx", kData, "g", "g.vqx"},
      {"-df", "f.vqx", "f", compressedBytes(kData), "g.vqx", "g"},
  };
  for (const Case& c : cases) {
    for (bool empty : {true, false}) {
      SCOPED_TRACE(c.in + (empty ? " (empty directory)" : " (directory with a file)"));
      TempDir d;
      writeFile(d / c.in, c.inBytes);
      writeFile(d / c.next, c.inBytes);
      ASSERT_EQ(::mkdir((d / c.out).c_str(), 0755), 0);
      if (!empty) writeFile(d / c.out + "/inside", "precious");
      Result r = runVqpak(d, {c.flag, c.in, c.next});
      EXPECT_EQ(r.status, 1) << r.describe();
      EXPECT_EQ(r.err, "vqpak: Output file " + c.out + " is a directory.\n");
      struct stat st {};
      ASSERT_EQ(::lstat((d / c.out).c_str(), &st), 0) << "the directory is still there";
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      if (!empty) {
        EXPECT_EQ(readFile(d / c.out + "/inside"), "precious");
      }
      EXPECT_EQ(readFile(d / c.in), c.inBytes) << "a refused input is kept";
      EXPECT_EQ(temporaryOutputIn(d.path(), c.out), "") << "no temporary is left";
      // The refusal is per file: the next one is done as usual.
      const std::string nextOut = readFile(d / c.nextOut).value_or("<missing>");
      EXPECT_EQ(c.inBytes == kData ? decompressedBytes(nextOut).value_or("<bad>") : nextOut, kData);
      EXPECT_FALSE(exists(d / c.next));
    }
  }
}

// ---- Terminals ----------------------------------------------------------------

TEST_F(CliFiles, CompressedDataIsNeverWrittenToOrReadFromATerminal) {
  put("f", kData);
  put("f.vqx", compressedBytes(kData));
  // The terminal is placed on whichever side carries compressed data: the output when compressing,
  // the input when decompressing or testing. what is the middle of the message, and argv0 its
  // prefix, since the program reports under the name it was started with.
  struct Case { std::string argv0; std::vector<std::string> args; Stdin in; Stdout out; std::string what; };
  const Case cases[] = {
      {"vqpak", {}, Stdin::Bytes, Stdout::Terminal, "write compressed data to"},
      {"vqpak", {"-c", "f"}, Stdin::Null, Stdout::Terminal, "write compressed data to"},
      {"vqpak", {"-d"}, Stdin::Terminal, Stdout::Capture, "read compressed data from"},
      {"vqpak", {"-t"}, Stdin::Terminal, Stdout::Capture, "read compressed data from"},
      {"vqcat", {}, Stdin::Terminal, Stdout::Capture, "read compressed data from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0 + " " + (c.args.empty() ? "" : c.args[0]));
    RunOptions o;
    o.argv0 = c.argv0;
    o.in = c.in;
    o.input = kData;
    o.out = c.out;
    Result r = runVqpak(dir, c.args, o);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, c.argv0 + ": I won't " + c.what + " a terminal.\n" + c.argv0 +
                         ": For help, type: `" + c.argv0 + " --help'.\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(get("f"), kData) << "a refused input is kept";
  EXPECT_EQ(get("f.vqx"), compressedBytes(kData));
}

// The counterpart of the refusals above: plain data may go to a terminal, and no -f is needed for
// it.
TEST_F(CliFiles, DecompressingToATerminalIsAllowed) {
  put("f.vqx", compressedBytes(kData));
  RunOptions o;
  o.out = Stdout::Terminal;
  Result r = vq({"-dc", "f.vqx"}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.out, kData);
  EXPECT_TRUE(exists(at("f.vqx")));
}

// ---- Metadata and the removal of inputs ----------------------------------------

TEST_F(CliFiles, TheOutputInheritsPermissionsAndTimes) {
  // Times with distinct fractions: both are kept to the nanosecond.
  const time_t atime = 1000000000, mtime = 1234567890;
  // Neither fraction is a whole number of microseconds, so a copy with less precision would show:
  // 123456789 would come back as 123456000.
  const long atime_ns = 700000001, mtime_ns = 123456789;
  for (mode_t mode : {0644u, 0640u, 0604u, 0755u}) {
    for (bool decompress : {false, true}) {
      // std::oct makes the trace print 644; without it the same mode would appear as 420.
      SCOPED_TRACE(testing::Message() << std::oct << mode << (decompress ? " -d" : ""));
      TempDir d;
      const std::string in = decompress ? "f.vqx" : "f", out = decompress ? "f" : "f.vqx";
      writeFile(d / in, decompress ? compressedBytes(kData) : kData);
      ASSERT_EQ(::chmod((d / in).c_str(), mode), 0);
      // The access time comes first and the modification time second, as utimensat expects. They
      // are set after the file is written, because writing would move the modification time again.
      const timespec times[2] = {{atime, atime_ns}, {mtime, mtime_ns}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (d / in).c_str(), times, 0), 0);
      std::vector<std::string> args;
      if (decompress) args.push_back("-d");
      args.push_back(in);
      Result r = runVqpak(d, args);
      ASSERT_EQ(r.status, 0) << r.describe();
      struct stat st = statOf(d / out);
      // The mask drops the file-type bits from st_mode and keeps the permission bits along with
      // set-user-ID, set-group-ID and sticky, so an unexpected special bit fails too.
      EXPECT_EQ(st.st_mode & 07777, mode);
      // Reading the input may itself move its access time on some file systems, so the value
      // expected is the one from before the run.
      EXPECT_EQ(st.st_atim.tv_sec, atime);
      EXPECT_EQ(st.st_atim.tv_nsec, atime_ns);
      EXPECT_EQ(st.st_mtim.tv_sec, mtime);
      EXPECT_EQ(st.st_mtim.tv_nsec, mtime_ns);
      EXPECT_FALSE(exists(d / in));
    }
  }
}

TEST_F(CliFiles, TheOutputInheritsTheOwnerWhereThatIsAllowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs privileges";
  put("f", kData);
  // User and group get different numbers so that swapping them would be noticed.
  ASSERT_EQ(::chown(at("f").c_str(), 1234, 2345), 0);
  Result r = vq({"f"});
  ASSERT_EQ(r.status, 0) << r.describe();
  struct stat st = statOf(at("f.vqx"));
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
}

TEST_F(CliFiles, KeepLeavesTheInputInPlace) {
  put("f", kData);
  Result r = vq({"-k", "f"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(get("f"), kData);
  // With -k the original f is still there, so decompressing f.vqx would be refused over an
  // existing output. Renaming it to g.vqx makes the output g, a free name.
  ASSERT_EQ(::rename(at("f.vqx").c_str(), at("g.vqx").c_str()), 0);
  r = vq({"--keep", "-d", "g.vqx"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(get("g"), kData);
  EXPECT_TRUE(exists(at("g.vqx")));
}

// The two inputs have different stems so that f.vqx and g are unused names; either one appearing
// would prove that a file was created despite -c.
TEST_F(CliFiles, ToStandardOutputNoFileIsCreatedOrRemoved) {
  put("f", kData);
  put("g.vqx", compressedBytes(kData));
  Result c = vq({"-c", "f"});
  EXPECT_EQ(c.status, 0) << c.describe();
  EXPECT_EQ(decompressedBytes(c.out), kData);
  Result d = vq({"-dc", "g.vqx"});
  EXPECT_EQ(d.status, 0) << d.describe();
  EXPECT_EQ(d.out, kData);
  EXPECT_EQ(get("f"), kData);
  EXPECT_TRUE(exists(at("g.vqx")));
  EXPECT_FALSE(exists(at("f.vqx")));
  EXPECT_FALSE(exists(at("g")));
}

}  // namespace
