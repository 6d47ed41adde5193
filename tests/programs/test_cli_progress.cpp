// The progress line of -v: drawn on a terminal once a file has taken more
// than about a second, wiped before the result, and never written when
// standard error is not a terminal.
//
// Speed must not decide the outcome, so no run relies on being slow: each
// is started, watched until its input read position shows it is inside the
// data loop, then stopped (SIGSTOP) for a little over a second and resumed.
// To the program a second has passed with most of its input still ahead,
// however fast the build.  The same is done with standard error a pipe, so
// that "nothing changes" is shown where the terminal run does show progress.
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "run_program.h"

namespace {

using namespace vqtest;

// Incompressible, so every block costs the sorters and coders real work.
const std::string& bigData() {
  static const std::string data = noiseBytes(8 << 20, 3);
  return data;
}

// The read position of the descriptor `pid` has open on `path`, from
// /proc; -1 while it has none.  Plain readdir, which cannot throw when the
// process closes descriptors (or ends) while its list is being read.
long long inputPosition(pid_t pid, const std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  DIR* fds = ::opendir((proc + "/fd").c_str());
  if (fds == nullptr) return -1;
  long long pos = -1;
  while (const dirent* e = ::readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = proc + "/fd/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
    std::ifstream info(proc + "/fdinfo/" + e->d_name);
    std::string key;
    if (info >> key >> pos && key == "pos:") break;
    pos = -1;
  }
  ::closedir(fds);
  return pos;
}

// What a terminal shows after `bytes`: backspace moves left, carriage
// return to the start, other characters overwrite the cell under the cursor.
// A blank cell looks the same as one never written, so each line is given
// without trailing blanks.
std::string rendered(const std::string& bytes) {
  std::string screen, line;
  size_t col = 0;
  auto trimmed = [](std::string l) { return l.erase(l.find_last_not_of(' ') + 1); };
  for (char c : bytes) {
    if (c == '\b') {
      if (col > 0) col--;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      screen += trimmed(line) + "\n";
      line.clear();
      col = 0;
    } else {
      if (col == line.size()) line += c;
      else line[col] = c;
      col++;
    }
  }
  return screen + trimmed(line);
}

struct Mode {
  const char* label;
  std::vector<std::string> args;
  const char* input;   // the file read, in the case's directory
  bool compressed;     // the input holds bigData() compressed, not plain
};

class CliProgress : public ::testing::TestWithParam<Mode> {
 protected:
  // Runs the mode in a fresh directory with standard error `err`, held
  // for a little over a second once its data loop has begun.
  Result runHeld(Stderr err) {
    const Mode& m = GetParam();
    TempDir d;
    writeFile(d / m.input, m.compressed ? compressedInput() : bigData());
    RunOptions o;
    o.args = m.args;
    o.args.push_back(m.input);
    o.cwd = d.path();
    o.err = err;
    o.out = Stdout::File;
    o.outputFile = "/dev/null";
    Child child(vqpakPath(), o);
    child.start();
    // Past the first chunks: the loop (and its clock) has started.
    char real[PATH_MAX];
    const std::string in = ::realpath((d / m.input).c_str(), real) ? real : d / m.input;
    const bool inside = child.waitUntil([&] { return inputPosition(child.pid(), in) > (64 << 10); });
    EXPECT_TRUE(inside) << "the data loop was never seen running";
    if (inside) {
      EXPECT_TRUE(child.signal(SIGSTOP));
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      EXPECT_TRUE(child.signal(SIGCONT));
    }
    Result r = child.wait();
    EXPECT_EQ(r.status, 0) << r.describe();
    return r;
  }

  static const std::string& compressedInput() {
    static const std::string z = compressedBytes(bigData(), 1);
    return z;
  }
};

TEST_P(CliProgress, ATerminalSeesProgressThatIsWipedBeforeTheResult) {
  const Result tty = runHeld(Stderr::Terminal);
  const Result pipe = runHeld(Stderr::Capture);
  const std::string name = std::string("  ") + GetParam().input + ": ";

  // With a pipe, the line is what it always was: the name, then the result.
  ASSERT_TRUE(pipe.err.starts_with(name)) << pipe.err;
  EXPECT_EQ(pipe.err.find('\b'), std::string::npos) << pipe.err;
  EXPECT_EQ(pipe.err.find("MB/s"), std::string::npos) << pipe.err;

  // On the terminal the text was drawn after the name...
  const size_t drawn = tty.err.find("%, ");
  ASSERT_NE(drawn, std::string::npos) << tty.err;
  EXPECT_TRUE(tty.err.substr(0, drawn).starts_with(name)) << tty.err;
  EXPECT_NE(tty.err.find(" MB/s", drawn), std::string::npos) << tty.err;
  // ...and what remains on the screen is exactly the plain line.
  EXPECT_EQ(rendered(tty.err), rendered(pipe.err)) << tty.err;
  // Wiped, not merely overwritten by a longer result: blanks came first.
  const size_t result = tty.err.rfind('\b');
  ASSERT_NE(result, std::string::npos);
  // The plain line is the (padded) name column and then exactly that.
  const std::string tail = tty.err.substr(result + 1);
  ASSERT_TRUE(pipe.err.ends_with(tail)) << tail;
  const std::string column = pipe.err.substr(0, pipe.err.size() - tail.size());
  EXPECT_TRUE(column.starts_with(name) &&
              column.find_first_not_of(' ', name.size()) == std::string::npos)
      << "[" << column << "]";
}

// One thread each, so that a fast build is still in its data loop when the
// test looks for it.
INSTANTIATE_TEST_SUITE_P(
    Modes, CliProgress,
    ::testing::Values(Mode{"compress", {"-v", "-1", "-k", "-T1"}, "big", false},
                      Mode{"decompress", {"-v", "-d", "-k", "-T1"}, "big.vqx", true},
                      Mode{"test", {"-v", "-t", "-T1"}, "big.vqx", true}),
    [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.label); });

// Holds a running child for a little over a second.
void hold(Child& child) {
  EXPECT_TRUE(child.signal(SIGSTOP));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(child.signal(SIGCONT));
}

RunOptions onTerminal(const TempDir& d, std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.cwd = d.path();
  o.err = Stderr::Terminal;
  o.out = Stdout::File;
  o.outputFile = "/dev/null";
  return o;
}

TEST(CliProgressOff, MoreVerboseShowsNone) {
  // At -vv the block details fill the line themselves.
  TempDir d;
  writeFile(d / "big", bigData());
  Child child(vqpakPath(), onTerminal(d, {"-vv", "-1", "-c", "big"}));
  child.start();
  char real[PATH_MAX];
  ASSERT_NE(::realpath((d / "big").c_str(), real), nullptr);
  ASSERT_TRUE(child.waitUntil([&] { return inputPosition(child.pid(), real) > (64 << 10); }))
      << child.wait().describe();
  hold(child);
  Result r = child.wait();
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_NE(r.err.find("block 1: crc ="), std::string::npos) << "the details are there";
  EXPECT_EQ(r.err.find("MB/s"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\b'), std::string::npos) << r.err;
}

TEST(CliProgressOff, DecompressingToATerminalShowsNone) {
  // The text goes to the same screen as the data, which the backspaces
  // would eat into.
  TempDir d;
  writeFile(d / "big.vqx", compressedBytes(bigData(), 1));
  RunOptions o = onTerminal(d, {"-dcv", "big.vqx"});
  o.out = Stdout::Terminal;
  Child child(vqpakPath(), o);
  child.start();
  char real[PATH_MAX];
  ASSERT_NE(::realpath((d / "big.vqx").c_str(), real), nullptr);
  ASSERT_TRUE(child.waitUntil([&] { return inputPosition(child.pid(), real) > (64 << 10); }))
      << child.wait().describe();
  hold(child);
  Result r = child.wait();
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(r.out == bigData()) << "the data reach the terminal unchanged";
  EXPECT_EQ(r.err.find("MB/s"), std::string::npos) << r.err;
}

TEST(CliProgressOff, AnInputOfUnknownSizeShowsNone) {
  // A pipe has no size to take a percentage of.  Once the first megabyte
  // is written (all but a pipe's buffer of it read), the loop is running.
  TempDir d;
  RunOptions o = onTerminal(d, {"-v", "-1"});
  o.in = Stdin::OpenPipe;
  Child child(vqpakPath(), o);
  child.start();
  ASSERT_TRUE(child.writeStdin(bigData().substr(0, 1 << 20)));
  hold(child);
  ASSERT_TRUE(child.writeStdin(bigData().substr(1 << 20, 1 << 20)));
  child.closeStdin();
  Result r = child.wait();
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_TRUE(r.err.starts_with("  (stdin): ")) << r.err;
  EXPECT_NE(r.err.find(" 2097152 in, "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("MB/s"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\b'), std::string::npos) << r.err;
}

}  // namespace
