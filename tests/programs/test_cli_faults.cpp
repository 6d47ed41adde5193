// vqpak giving up part-way: interrupts, terminate and hang-up signals while
// an output file is being written, and outputs that cannot be written.  The
// rule under test: an unfinished output is removed while its input still
// exists (and kept, with a warning, when the input has vanished), the input
// is never removed unless its output is complete, and the exit status says
// what went wrong.
//
// The interrupt tests need the program to be stopped at a known point with
// its output file open.  A FIFO as input does that without timing guesses:
// the program (told -f, since a FIFO is not a regular file) blocks reading
// it; the test writes a few bytes, waits (bounded) until the output file
// exists under its temporary name, and only then sends the signal.  An
// unfinished output never has its final name, and whatever is removed
// leaves no temporary file behind either.
#include <gtest/gtest.h>

#include <string.h>

#include <csignal>

#include "run_program.h"

namespace {

using namespace vqtest;

const std::string kData = textBytes(3000);

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class CliFaults : public ::testing::Test {
 protected:
  TempDir dir;
  std::string at(const std::string& name) const { return dir / name; }
  void put(const std::string& name, const std::string& bytes) { writeFile(at(name), bytes); }
  std::string get(const std::string& name) const { return readFile(at(name)).value_or("<missing>"); }

  // Starts vqpak on the FIFO `in`, feeds it `bytes`, and returns once
  // `out` is being written (under its temporary name, in `temp`), with the
  // writer still open so the program stays blocked.
  using Blocked = BlockedRun;
  Blocked startBlocked(std::vector<std::string> args, const std::string& in,
                       const std::string& out, const std::string& bytes) {
    Blocked b = startBlockedOnFifo(dir, std::move(args), in, out, bytes);
    EXPECT_TRUE(bool(b.writer)) << "the program never opened its input";
    EXPECT_TRUE(b.ready) << "the output file never appeared";
    EXPECT_FALSE(exists(at(out))) << "an unfinished output has no final name";
    return b;
  }
};

// ---- Signals during file-to-file work ------------------------------------------

TEST_F(CliFaults, ASignalRemovesTheUnfinishedOutputAndKeepsTheInput) {
  struct Case { const char* label; int sig; std::vector<std::string> flags; const char* in; const char* out; };
  const Case cases[] = {
      {"compress, interrupt", SIGINT, {"-f"}, "p", "p.vqx"},
      {"compress, terminate", SIGTERM, {"-f"}, "p", "p.vqx"},
      {"compress, hang-up", SIGHUP, {"-f"}, "p", "p.vqx"},
      {"decompress, interrupt", SIGINT, {"-df"}, "p.vqx", "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir d;
    RunOptions o;
    ASSERT_EQ(::mkfifo((d / c.in).c_str(), 0644), 0);
    o.args = c.flags;
    o.args.push_back(c.in);
    o.cwd = d.path();
    Child child(vqpakPath(), o);
    child.start();
    Fd writer = openFifoWriter(d / c.in, child);
    ASSERT_TRUE(bool(writer)) << child.wait().describe();
    ASSERT_TRUE(child.waitUntil([&] { return !temporaryOutputIn(d.path(), c.out).empty(); }))
        << child.wait().describe();
    EXPECT_FALSE(exists(d / c.out));
    // Part of a stream (decompressing) or of plain data (compressing).
    const std::string z = compressedBytes(kData);
    ASSERT_TRUE(writeAll(writer.get(), c.flags[0] == "-df" ? z.substr(0, z.size() / 2) : kData));
    ASSERT_TRUE(child.signal(c.sig));
    Result r = child.wait();
    // Cleaned up, then ended by the same signal, so that callers stop too.
    EXPECT_FALSE(r.exited) << r.describe();
    EXPECT_EQ(r.signal, c.sig) << r.describe();
    EXPECT_EQ(r.err, std::string("\nvqpak: Control-C or similar caught, quitting.\n") +
                         "vqpak: Deleting output file " + c.out + ", if it exists.\n");
    EXPECT_FALSE(exists(d / c.out));
    EXPECT_TRUE(exists(d / c.in)) << "the input stays";
    EXPECT_EQ(entriesOf(d.path()), std::vector<std::string>{c.in}) << "no temporary is left";
  }
}

TEST_F(CliFaults, ASignalDuringARegularFileEndsTheProcessByThatSignal) {
  // A regular input, so the program is busy compressing (not blocked on a
  // read) when the signal comes: 32 MB that do not compress, on one
  // thread, keep it at work long after its output appears.
  const std::string big = noiseBytes(32 << 20, 7);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir d;
    writeFile(d / "big", big);
    RunOptions o;
    o.args = {"-1", "-T1", "big"};
    o.cwd = d.path();
    Child child(vqpakPath(), o);
    child.start();
    ASSERT_TRUE(child.waitUntil([&] { return !temporaryOutputIn(d.path(), "big.vqx").empty(); }))
        << child.wait().describe();
    ASSERT_TRUE(child.signal(sig));
    Result r = child.wait();
    EXPECT_FALSE(r.exited) << r.describe();
    EXPECT_EQ(r.signal, sig) << r.describe();
    EXPECT_EQ(entriesOf(d.path()), std::vector<std::string>{"big"}) << "output and temporary gone";
    EXPECT_TRUE(readFile(d / "big") == big) << "the input is intact";
  }
}

TEST_F(CliFaults, ControlCStopsAShellLoopOverFiles) {
  // A terminal's Control-C reaches the whole foreground group: the shell
  // and the vqpak it waits for.  A shell stops its loop only when that
  // command, too, died of the interrupt; had vqpak exited with a status
  // instead, the loop would go on to b and c.  The first file is a FIFO
  // (hence -f), so the interrupt comes while it is surely being worked on.
  ASSERT_EQ(::mkfifo(at("a").c_str(), 0644), 0);
  put("b", kData);
  put("c", kData);
  RunOptions o;
  o.args = {"-c", "for f in a b c; do \"$VQ\" -f \"$f\"; done; echo loop went on >&2"};
  o.env = {{"VQ", vqpakPath()}};
  o.cwd = dir.path();
  o.ownProcessGroup = true;
  Child shell("/bin/bash", o);
  shell.start();
  Fd writer = openFifoWriter(at("a"), shell);
  ASSERT_TRUE(bool(writer)) << shell.wait().describe();
  ASSERT_TRUE(writeAll(writer.get(), kData));
  ASSERT_TRUE(shell.waitUntil([&] { return !temporaryOutputIn(dir.path(), "a.vqx").empty(); }))
      << shell.wait().describe();
  ASSERT_TRUE(shell.signalGroup(SIGINT));
  Result r = shell.wait();
  EXPECT_FALSE(contains(r.err, "loop went on")) << r.describe();
  EXPECT_TRUE(contains(r.err, "Control-C or similar caught")) << r.describe();
  EXPECT_EQ(get("b"), kData) << "the second file is untouched";
  EXPECT_EQ(get("c"), kData);
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(CliFaults, TheOutputStaysPrivateUntilItIsComplete) {
  // Created owner-only, given the input's permissions only at the end; a
  // FIFO read under -f is compressed like any file, and kept afterwards:
  // only a regular file is ever removed.
  Blocked b = startBlocked({"-f", "p"}, "p", "p.vqx", kData);
  ASSERT_FALSE(b.temp.empty());
  EXPECT_EQ(permissionsOf(b.temp), 0600u);
  ASSERT_TRUE(writeAll(b.writer.get(), kData));
  b.writer.reset();
  Result r = b.child->wait();
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(decompressedBytes(get("p.vqx")), kData + kData);
  EXPECT_EQ(permissionsOf(at("p.vqx")), 0644u);
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"p", "p.vqx"}));
}

TEST_F(CliFaults, QuietInterruptStillRemovesTheOutput) {
  Blocked b = startBlocked({"-fq", "p"}, "p", "p.vqx", kData);
  ASSERT_TRUE(b.child->signal(SIGINT));
  Result r = b.child->wait();
  EXPECT_EQ(r.signal, SIGINT) << r.describe();
  EXPECT_EQ(r.err, "\nvqpak: Control-C or similar caught, quitting.\n");
  EXPECT_FALSE(exists(at("p.vqx")));
  EXPECT_TRUE(exists(at("p")));
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"p"});
}

TEST_F(CliFaults, AnInterruptAfterTheInputVanishedKeepsTheOutput) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "noisy");
    TempDir d;
    ASSERT_EQ(::mkfifo((d / "p").c_str(), 0644), 0);
    RunOptions o;
    o.args = {quiet ? "-fq" : "-f", "p"};
    o.cwd = d.path();
    Child child(vqpakPath(), o);
    child.start();
    Fd writer = openFifoWriter(d / "p", child);
    ASSERT_TRUE(bool(writer)) << child.wait().describe();
    ASSERT_TRUE(child.waitUntil([&] { return !temporaryOutputIn(d.path(), "p.vqx").empty(); }))
        << child.wait().describe();
    ASSERT_TRUE(writeAll(writer.get(), kData));
    ASSERT_EQ(::unlink((d / "p").c_str()), 0);
    ASSERT_TRUE(child.signal(SIGINT));
    Result r = child.wait();
    EXPECT_EQ(r.signal, SIGINT) << r.describe();
    // The four warning lines are written whatever -q says.
    EXPECT_EQ(r.err,
              "\nvqpak: Control-C or similar caught, quitting.\n"
              "vqpak: WARNING: deletion of output file suppressed\n"
              "vqpak:    since input file no longer exists.  Output file\n"
              "vqpak:    `p.vqx' may be incomplete.\n"
              "vqpak:    I suggest doing an integrity test (vqpak -tv) of it.\n");
    // The partial output is moved to the name the warning gives.
    EXPECT_TRUE(exists(d / "p.vqx"));
    EXPECT_EQ(entriesOf(d.path()), std::vector<std::string>{"p.vqx"});
  }
}

TEST_F(CliFaults, OutsideFileToFileModeSignalsKeepTheirDefaultAction) {
  // With -v the name column is written just before the data loop starts,
  // which tells the test that the program is past its set-up.
  struct Case { const char* label; std::vector<std::string> args; Stdin in; };
  const Case cases[] = {
      {"stdin to stdout", {"-v"}, Stdin::OpenPipe},
      {"file to stdout", {"-v", "-c", "p"}, Stdin::Null},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir d;
    ASSERT_EQ(::mkfifo((d / "p").c_str(), 0644), 0);
    RunOptions o;
    o.args = c.args;
    o.cwd = d.path();
    o.in = c.in;
    Child child(vqpakPath(), o);
    child.start();
    // The FIFO's writer stays open and silent, so the program blocks.
    Fd writer;
    if (c.in == Stdin::Null) {
      writer = openFifoWriter(d / "p", child);
      ASSERT_TRUE(bool(writer)) << child.wait().describe();
    } else {
      ASSERT_TRUE(child.writeStdin(kData));
    }
    ASSERT_TRUE(child.waitUntil([&] { return contains(child.errSoFar(), ": "); }))
        << child.wait().describe();
    ASSERT_TRUE(child.signal(SIGINT));
    Result r = child.wait();
    EXPECT_FALSE(r.exited) << r.describe();
    EXPECT_EQ(r.signal, SIGINT) << r.describe();
    EXPECT_FALSE(contains(r.err, "Control-C")) << r.err;
    EXPECT_TRUE(exists(d / "p"));
  }
}

// ---- Memory-access faults ----------------------------------------------------------

std::string faultText(bool compressing) {
  const char* tail =
      "   Section 4.3 of the user's manual describes the info a useful\n"
      "   bug report should have.  If the manual is available on your\n"
      "   system, please try and read it before mailing me.  If you don't\n"
      "   have the manual or can't be bothered to read it, mail me anyway.\n"
      "\n";
  if (compressing)
    return std::string(
               "\nvqpak: Caught a SIGSEGV or SIGBUS whilst compressing.\n\n"
               "   Possible causes are (most likely first):\n"
               "   (1) This computer has unreliable memory or cache hardware\n"
               "       (a surprisingly common problem; try a different machine.)\n"
               "   (2) A bug in the compiler used to create this executable\n"
               "       (unlikely, if you didn't compile vqpak yourself.)\n"
               "   (3) A real bug in vqpak -- I hope this should never be the case.\n"
               "   The user's manual, Section 4.3, has more info on (1) and (2).\n"
               "   \n"
               "   If you suspect this is a bug in vqpak, or are unsure about (1)\n"
               "   or (2), please report the problem to bugs@vqpak.example.\n") +
           tail;
  return std::string(
             "\nvqpak: Caught a SIGSEGV or SIGBUS whilst decompressing.\n\n"
             "   Possible causes are (most likely first):\n"
             "   (1) The compressed data is corrupted, and vqpak's usual checks\n"
             "       failed to detect this.  Try vqpak -tvv my_file.vqx.\n"
             "   (2) This computer has unreliable memory or cache hardware\n"
             "       (a surprisingly common problem; try a different machine.)\n"
             "   (3) A bug in the compiler used to create this executable\n"
             "       (unlikely, if you didn't compile vqpak yourself.)\n"
             "   (4) A real bug in vqpak -- I hope this should never be the case.\n"
             "   The user's manual, Section 4.3, has more info on (2) and (3).\n"
             "   \n"
             "   If you suspect this is a bug in vqpak, or are unsure about (2)\n"
             "   or (3), please report the problem to bugs@vqpak.example.\n") +
         tail;
}

TEST_F(CliFaults, AMemoryFaultIsReportedAndTheOutputRemoved) {
  // The catcher runs from a signal, so this also shows that its cleanup
  // works without stdio: the text arrives whole, the output goes away.
  const std::string advice =
      "\nIt is possible that the compressed file(s) have become corrupted.\n"
      "You can use the -tvv option to test integrity of such files.\n"
      "\nYou can use the `vqpakrecover' program to attempt to recover\n"
      "data from undamaged sections of corrupted files.\n\n";
  struct Case { const char* label; int sig; std::vector<std::string> flags; const char* in; const char* out; int status; };
  const Case cases[] = {
      {"compress, SIGSEGV", SIGSEGV, {"-f"}, "p", "p.vqx", 3},
      {"decompress, SIGBUS", SIGBUS, {"-df"}, "p.vqx", "p", 2},
      {"compress quietly", SIGSEGV, {"-fq"}, "p", "p.vqx", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir d;
    ASSERT_EQ(::mkfifo((d / c.in).c_str(), 0644), 0);
    RunOptions o;
    o.args = c.flags;
    o.args.push_back(c.in);
    o.args.push_back("other");  // never reached
    o.cwd = d.path();
    Child child(vqpakPath(), o);
    child.start();
    Fd writer = openFifoWriter(d / c.in, child);
    ASSERT_TRUE(bool(writer)) << child.wait().describe();
    ASSERT_TRUE(child.waitUntil([&] { return !temporaryOutputIn(d.path(), c.out).empty(); }))
        << child.wait().describe();
    const bool compressing = c.status == 3;
    const bool quiet = c.flags[0] == "-fq";
    ASSERT_TRUE(child.signal(c.sig));
    Result r = child.wait();
    EXPECT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(r.status, c.status) << r.describe();
    std::string expect = faultText(compressing);
    if (!quiet) {
      expect += std::string("\tInput file = ") + c.in + ", output file = " + c.out + "\n";
      if (!compressing) expect += advice;
      expect += std::string("vqpak: Deleting output file ") + c.out + ", if it exists.\n";
      expect +=
          "vqpak: WARNING: some files have not been processed:\n"
          "vqpak:    2 specified on command line, 1 not processed yet.\n\n";
    }
    EXPECT_EQ(r.err, expect);
    EXPECT_FALSE(exists(d / c.out));
    EXPECT_TRUE(exists(d / c.in));
    EXPECT_EQ(entriesOf(d.path()), std::vector<std::string>{c.in});
  }
}

// ---- Outputs that cannot be written ------------------------------------------------

RunOptions withFileSizeLimit(rlim_t bytes) {
  RunOptions o;
  o.fileSizeLimit = bytes;
  o.ignoreSigxfsz = true;  // the write then fails with EFBIG instead
  return o;
}

TEST_F(CliFaults, AWriteErrorRemovesThePartialOutputAndKeepsTheInput) {
  struct Case { std::vector<std::string> flags; std::string in, out, bytes; };
  const std::string big = noiseBytes(300000, 5);
  // Decompression on one thread and on several (where the library's
  // workers decode while the program writes) must end the same way.
  const Case cases[] = {
      {{}, "big", "big.vqx", big},
      {{"-d", "-T1"}, "big.vqx", "big", compressedBytes(big)},
      {{"-d", "-T3"}, "big.vqx", "big", compressedBytes(big)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    TempDir d;
    writeFile(d / c.in, c.bytes);
    std::vector<std::string> args = c.flags;
    args.push_back(c.in);
    Result r = runVqpak(d, args, withFileSizeLimit(20000));
    EXPECT_EQ(r.status, 1) << r.describe();
    // The reason is the failed write's own.
    EXPECT_TRUE(contains(r.err, "\nvqpak: I/O or other error, bailing out.  Possible reason follows.\n"
                                "vqpak: File too large\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "\n\tInput file = " + c.in + ", output file = " + c.out + "\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "vqpak: Deleting output file " + c.out + ", if it exists.\n")) << r.err;
    EXPECT_FALSE(exists(d / c.out));
    EXPECT_EQ(readFile(d / c.in), c.bytes);
  }
}

TEST_F(CliFaults, AFullStandardOutputIsAnIOError) {
  put("f", kData);
  put("f.vqx", compressedBytes(kData));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-c", "f"}, std::vector<std::string>{"-dc", "f.vqx", "-T1"},
        std::vector<std::string>{"-dc", "f.vqx", "-T3"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    RunOptions o;
    o.out = Stdout::File;
    o.outputFile = "/dev/full";
    Result r = runVqpak(dir, args, o);
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_TRUE(contains(r.err, "\nvqpak: I/O or other error, bailing out.  Possible reason follows.\n"
                                "vqpak: No space left on device\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "\tInput file = " + args[1] + ", output file = (stdout)\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "Deleting")) << "nothing to delete on standard output";
  }
  EXPECT_EQ(get("f"), kData);
  EXPECT_TRUE(exists(at("f.vqx")));
}

TEST_F(CliFaults, AnIOErrorEndsTheRunAndCountsTheFilesLeft) {
  put("a", kData);
  put("b", noiseBytes(300000, 11));
  put("c", kData);
  Result r = runVqpak(dir, {"a", "b", "c"}, withFileSizeLimit(20000));
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_TRUE(contains(r.err,
                       "vqpak: WARNING: some files have not been processed:\n"
                       "vqpak:    3 specified on command line, 1 not processed yet.\n\n"))
      << r.err;
  EXPECT_EQ(decompressedBytes(get("a.vqx")), kData) << "the first file was finished";
  EXPECT_FALSE(exists(at("a")));
  EXPECT_FALSE(exists(at("b.vqx")));
  EXPECT_TRUE(exists(at("b")));
  EXPECT_FALSE(exists(at("c.vqx")));
  EXPECT_EQ(get("c"), kData);
}

TEST_F(CliFaults, TheStatusNeverDropsAfterAnEarlierWorseFailure) {
  // A non-compressed file (status 2) and then a write error (status 1).
  put("p.vqx", kData);
  put("big.vqx", compressedBytes(noiseBytes(300000, 13)));
  Result r = runVqpak(dir, {"-d", "p.vqx", "big.vqx"}, withFileSizeLimit(20000));
  EXPECT_EQ(r.status, 2) << r.describe();
  EXPECT_TRUE(contains(r.err, "vqpak: p.vqx is not a vqpak file.\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "I/O or other error")) << r.err;
  EXPECT_FALSE(exists(at("big")));
}

}  // namespace
