// The vqpak program and an input that changes while it is being
// compressed: it must notice, warn naming the file, keep the input, keep
// the output it wrote (a valid stream of exactly what it read) and end with
// status 1.
//
// The change falls between two reads by construction, not by timing: a
// preloaded shim (tests/support/stop_after_first_read.c) stops the program
// with SIGSTOP right after its first read of data; the test waits until the
// process is stopped, changes the file, and lets it go on with SIGCONT.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "run_program.h"

namespace {

using namespace vqtest;

// Far larger than the first read (a threaded run reads 256 KiB at a time),
// so the change always comes with most of the file unread.
const std::string kData = noiseBytes(4 << 20, 7);
constexpr std::size_t kCutTo = 1 << 20;
const std::string kAppended = textBytes(1000);

// Whether the process is stopped (state T in /proc/PID/stat, after the
// command name in parentheses).
bool isStopped(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

// The shim goes in front of everything, the sanitizer runtime of an
// instrumented build included, which would otherwise refuse to start.
RunOptions stoppingOptions(const TempDir& dir, std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.cwd = dir.path();
  o.env.push_back({"LD_PRELOAD", VQPAK_STOP_SHIM});
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.env.push_back({"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                       ":verify_asan_link_order=0"});
  return o;
}

// Runs vqpak with `o`, applies `change` while it is stopped after its first
// read, and returns what it did.
Result runChangingInput(RunOptions o, const std::function<void()>& change) {
  Child child(vqpakPath(), std::move(o));
  child.start();
  const pid_t pid = child.pid();
  if (!child.waitUntil([&] { return isStopped(pid); })) {
    ADD_FAILURE() << "the program never stopped after its first read";
    return child.wait();
  }
  change();
  child.signal(SIGCONT);
  return child.wait();
}

void truncateTo(const std::string& path, std::size_t size) {
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

void appendTo(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Same length, new bytes at the end (not yet read), and a modification
// time of its own: only the time tells this change from no change.
void rewriteTailOf(const std::string& path) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(kData.size() - kAppended.size()));
  f << kAppended;
  f.close();
  setTimes(path, 2000000000, 2000000000);
}

std::string rewrittenData() {
  return kData.substr(0, kData.size() - kAppended.size()) + kAppended;
}

std::string warning(const std::string& in, const std::string& why, const std::string& out) {
  return "vqpak: Input file " + in + " changed while it was being compressed (" + why +
         "); it is not removed, and " + out + " holds the data as they were read.\n";
}

// Fault guarded: a file that shrank while it was compressed was compressed
// up to the point reached, with status 0 and no warning, and its input was
// removed; a file that grew or was rewritten went the same way.  Each case
// changes the file at the same point and says what the output must hold.
TEST(CliChangingInput, AChangedInputIsReportedAndKeptWithTheOutputOfWhatWasRead) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    const char* why;
    std::string output;  // what the output decompresses to
    std::optional<std::string> inputAfter;  // what the input holds; nullopt: gone
  };
  const Case cases[] = {
      {"truncated", [](const std::string& p) { truncateTo(p, kCutTo); }, "it shrank",
       kData.substr(0, kCutTo), kData.substr(0, kCutTo)},
      {"appended to", [](const std::string& p) { appendTo(p, kAppended); }, "it grew",
       kData + kAppended, kData + kAppended},
      {"rewritten in place", rewriteTailOf, "it was modified", rewrittenData(), rewrittenData()},
      {"replaced by a new file",
       [](const std::string& p) {
         writeFile(p + ".new", kAppended);
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       },
       "it was replaced", kData, kAppended},
      {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); },
       "it was removed", kData, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    writeFile(d / "f", kData);
    setTimes(d / "f", 1000000000, 1000000000);
    Result r = runChangingInput(stoppingOptions(d, {"f"}), [&] { c.change(d / "f"); });
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, warning("f", c.why, "f.vqx"));
    EXPECT_EQ(decompressedBytes(readFile(d / "f.vqx").value_or("")), c.output)
        << "the output is a valid stream of what was read";
    EXPECT_EQ(readFile(d / "f"), c.inputAfter) << "the input is kept";
    EXPECT_EQ(temporaryOutputIn(d.path(), "f.vqx"), "");
  }
}

// The same check wherever the output goes and however the file is named:
// the warning and the status, while the bytes read still make a valid
// stream.  (-k keeps the input anyway; the warning still comes.)
TEST(CliChangingInput, AShrunkInputIsReportedInEveryMode) {
  struct Case {
    std::vector<std::string> args;
    bool fromStdin;
    std::string in, tail;
  };
  const std::string toStdout = "the output holds the data as they were read.\n";
  const Case cases[] = {
      {{"-c", "f"}, false, "f", toStdout},
      {{}, true, "(stdin)", toStdout},
      {{"-k", "f"}, false, "f", "it is not removed, and f.vqx holds the data as they were read.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + (c.args.empty() ? "" : " " + c.args[0]));
    TempDir d;
    writeFile(d / "f", kData);
    RunOptions o = stoppingOptions(d, c.args);
    if (c.fromStdin) {
      o.in = Stdin::File;
      o.inputFile = d / "f";
    }
    Result r = runChangingInput(o, [&] { truncateTo(d / "f", kCutTo); });
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, "vqpak: Input file " + c.in +
                         " changed while it was being compressed (it shrank); " + c.tail);
    const std::string z = c.args.size() == 2 && c.args[0] == "-k"
                              ? readFile(d / "f.vqx").value_or("")
                              : r.out;
    EXPECT_EQ(decompressedBytes(z), kData.substr(0, kCutTo));
    EXPECT_EQ(readFile(d / "f"), kData.substr(0, kCutTo));
  }
}

// The stop itself is no change: a run stopped and continued without one
// ends as any other, and the next file after a changed one is still done.
TEST(CliChangingInput, AnUnchangedInputIsRemovedAsUsualAndAChangeDoesNotStopTheRun) {
  {
    TempDir d;
    writeFile(d / "f", kData);
    Result r = runChangingInput(stoppingOptions(d, {"f"}), [] {});
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(decompressedBytes(readFile(d / "f.vqx").value_or("")), kData);
    EXPECT_FALSE(exists(d / "f"));
  }
  {
    TempDir d;
    writeFile(d / "f", kData);
    writeFile(d / "g", kAppended);
    Result r = runChangingInput(stoppingOptions(d, {"f", "g"}), [&] { appendTo(d / "f", "x"); });
    EXPECT_EQ(r.status, 1) << r.describe();
    EXPECT_EQ(r.err, warning("f", "it grew", "f.vqx"));
    EXPECT_EQ(readFile(d / "f"), kData + "x");
    EXPECT_EQ(decompressedBytes(readFile(d / "g.vqx").value_or("")), kAppended);
    EXPECT_FALSE(exists(d / "g"));
  }
}

// A kernel file reports a size of 0 but has content, and nothing about it
// changes while it is read: that is no change (the size check alone once
// called it a file that grew, with status 1).
TEST(CliChangingInput, AFileOfNoReportedSizeWithContentIsNoChange) {
  TempDir d;
  Result r = runVqpak(d, {"-c", "/proc/self/status"});
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  EXPECT_NE(decompressedBytes(r.out).value_or("").find("Name:"), std::string::npos);
}

// Fault guarded: after decompressing, the input's name was removed
// whatever it named by then, so a compressed file put in its place while
// the old one was being read was lost.  The name is removed only while it
// still leads to the file that was read, unchanged.
TEST(CliChangingInput, ADecompressedInputReplacedMeanwhileIsKept) {
  TempDir d;
  const std::string z = compressedBytes(kData);
  const std::string newer = compressedBytes(kAppended);
  writeFile(d / "f.vqx", z);
  Result r = runChangingInput(stoppingOptions(d, {"-d", "f.vqx"}), [&] {
    writeFile(d / "new", newer);
    ASSERT_EQ(::rename((d / "new").c_str(), (d / "f.vqx").c_str()), 0);
  });
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.err, "vqpak: Input file f.vqx changed while it was being decompressed (it was "
                   "replaced); it is not removed, and f holds the data as they were read.\n");
  EXPECT_EQ(readFile(d / "f"), kData);
  EXPECT_EQ(readFile(d / "f.vqx"), newer);
}

}  // namespace
