// run_program.h -- run a built program as a child process and capture what it
// does: standard output, standard error, exit status or terminating signal.
//
// The program tests drive vqpak exactly as a user or a script would, so this
// helper owns everything about process plumbing and nothing about vqpak:
//
//   - The child is started with fork + execve from argument vectors prepared
//     before the fork (no shell, no quoting: test data never passes through a
//     command string).  Between fork and exec the child only calls
//     async-signal-safe functions.
//   - argv[0] is chosen separately from the executable path, so invocation
//     names ("vqunpak", a 1025-character name, an empty argument vector) can
//     be tried without creating links.
//   - The environment is the test's own minus VQPAK and VQPA, plus whatever
//     the case sets, so a developer's settings never leak into a result.
//   - Standard input can be given bytes (fed through a pipe while output is
//     drained, so large inputs cannot deadlock), a file, the null device, a
//     pipe left open for the test to write to, or a pseudo-terminal.
//     Standard output can be captured, sent to a file (/dev/full) or to a
//     pseudo-terminal, whose output is drained and captured too; standard
//     error is captured through a pipe or a pseudo-terminal.
//   - Resource limits (RLIMIT_FSIZE) and ignored signals (SIGXFSZ) can be
//     set in the child only, and the child can lead a process group of its
//     own (for signalling a shell and its commands together).
//   - Every wait is bounded; a child that outlives its deadline is killed
//     and the result says so, so a hanging program fails a test instead of
//     hanging the suite.
//
// TempDir and the small file functions at the end build fixtures and inspect
// what a run left behind.
#ifndef VQPAK_TESTS_RUN_PROGRAM_H
#define VQPAK_TESTS_RUN_PROGRAM_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vqlib.h"

extern char** environ;

namespace vqtest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Where the child's standard input comes from.
enum class Stdin {
  Null,      // /dev/null
  Bytes,     // the bytes in RunOptions::input, through a pipe that is then closed
  File,      // the file named by RunOptions::inputFile
  OpenPipe,  // a pipe the test writes to and closes through Child
  Terminal,  // the slave side of a fresh pseudo-terminal
};

// Where the child's standard output goes.
enum class Stdout {
  Capture,   // a pipe, collected into Result::out
  File,      // the file named by RunOptions::outputFile (opened for writing)
  Terminal,  // a pseudo-terminal in raw mode, collected into Result::out
};

// Where the child's standard error goes.
enum class Stderr {
  Capture,   // a pipe, collected into Result::err
  Terminal,  // a pseudo-terminal in raw mode, collected into Result::err
};

struct RunOptions {
  std::vector<std::string> args;          // arguments after argv[0]
  std::optional<std::string> argv0;       // default: the program path
  bool emptyArgv = false;                 // exec with no argv[0] at all
  std::vector<std::pair<std::string, std::string>> env;  // added variables
  std::string cwd;                        // default: the test's cwd
  Stdin in = Stdin::Null;
  std::string input;                      // for Stdin::Bytes
  std::string inputFile;                  // for Stdin::File
  Stdout out = Stdout::Capture;
  std::string outputFile;                 // for Stdout::File
  Stderr err = Stderr::Capture;
  std::optional<rlim_t> fileSizeLimit;    // RLIMIT_FSIZE in the child
  bool ignoreSigxfsz = false;             // SIGXFSZ ignored in the child
  bool ownProcessGroup = false;           // the child leads a new process group
  milliseconds timeout{60000};            // kill the child after this
};

struct Result {
  std::string out;
  std::string err;
  bool exited = false;   // ended through exit(); `status` is valid
  int status = -1;       // exit status
  int signal = 0;        // terminating signal, when killed
  bool timedOut = false; // the helper killed it at the deadline
  // The child's minor page faults: a count of the memory it touched
  // afresh, which a test can bound where a fault made a program take and
  // drop memory over and over.
  long minorFaults = 0;

  // For failure messages: everything a reader needs to see what happened.
  std::string describe() const {
    std::ostringstream s;
    if (timedOut) s << "[timed out] ";
    if (exited) s << "exit status " << status;
    else s << "killed by signal " << signal;
    s << "\n--- stderr ---\n" << err << "--- stdout (" << out.size() << " bytes) ---\n";
    if (out.size() <= 400) s << out;
    return s.str();
  }
};

namespace detail {

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) { reset(); fd_ = std::exchange(o.fd_, -1); }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() { if (fd_ >= 0) ::close(fd_); fd_ = -1; }
 private:
  int fd_ = -1;
};

[[noreturn]] inline void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline std::pair<Fd, Fd> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe");
  return {Fd(p[0]), Fd(p[1])};
}

// A pseudo-terminal pair.  The slave is put in raw mode so that bytes pass
// unchanged (no newline translation) and isatty() is true in the child.
inline std::pair<Fd, Fd> makeTerminal() {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) fail("posix_openpt");
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) fail("grantpt/unlockpt");
  const char* name = ::ptsname(master.get());
  if (name == nullptr) fail("ptsname");
  Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) fail("open pty slave");
  termios t{};
  if (::tcgetattr(slave.get(), &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(slave.get(), TCSANOW, &t);
  }
  return {std::move(master), std::move(slave)};
}

// The test process must survive a child that exits before reading all of
// its standard input: writes then fail with EPIPE instead of killing us.
inline void ignoreSigpipeOnce() {
  static const bool done = [] { ::signal(SIGPIPE, SIG_IGN); return true; }();
  (void)done;
}

inline std::vector<std::string> childEnvironment(const RunOptions& o) {
  std::vector<std::string> env;
  // A variable the case sets replaces the inherited one: getenv would
  // otherwise find the inherited value first.
  auto setByCase = [&](std::string_view v) {
    for (const auto& [k, value] : o.env)
      if (v.starts_with(k + "=")) return true;
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("VQPAK=") || v.starts_with("VQPA=") || setByCase(v)) continue;
    env.emplace_back(v);
  }
  for (const auto& [k, v] : o.env) env.push_back(k + "=" + v);
  return env;
}

inline std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> p;
  for (std::string& w : words) p.push_back(w.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace detail

// A running child.  start() launches it; the test may then write to its
// standard input (Stdin::OpenPipe), watch its standard error, signal it, and
// finally wait() for the Result.  The destructor kills and reaps a child the
// test forgot, so no process outlives its test.
class Child {
 public:
  Child(std::string program, RunOptions opts)
      : program_(std::move(program)), opts_(std::move(opts)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      if (opts_.ownProcessGroup) ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  void start() {
    detail::ignoreSigpipeOnce();
    deadline_ = Clock::now() + opts_.timeout;

    // Everything the child needs is prepared here, before fork.
    std::vector<std::string> argvWords;
    if (!opts_.emptyArgv) argvWords.push_back(opts_.argv0.value_or(program_));
    for (const std::string& a : opts_.args) argvWords.push_back(a);
    std::vector<std::string> envWords = detail::childEnvironment(opts_);
    std::vector<char*> argv = detail::pointers(argvWords);
    std::vector<char*> envp = detail::pointers(envWords);

    detail::Fd inChild, outChild;
    switch (opts_.in) {
      case Stdin::Null: inChild = openOrFail("/dev/null", O_RDONLY); break;
      case Stdin::File: inChild = openOrFail(opts_.inputFile, O_RDONLY); break;
      case Stdin::Bytes:
      case Stdin::OpenPipe: {
        auto [r, w] = detail::makePipe();
        inChild = std::move(r);
        stdinWrite_ = std::move(w);
        // Feeding must never block the drain loop (Bytes); OpenPipe writes
        // are small and made by the test, so they may block.
        if (opts_.in == Stdin::Bytes) ::fcntl(stdinWrite_.get(), F_SETFL, O_NONBLOCK);
        break;
      }
      case Stdin::Terminal: {
        auto [m, s] = detail::makeTerminal();
        inTerminal_ = std::move(m);
        inChild = std::move(s);
        break;
      }
    }
    switch (opts_.out) {
      case Stdout::Capture: {
        auto [r, w] = detail::makePipe();
        outRead_ = std::move(r);
        outChild = std::move(w);
        break;
      }
      case Stdout::File:
        outChild = openOrFail(opts_.outputFile, O_WRONLY | O_CREAT | O_TRUNC);
        break;
      case Stdout::Terminal: {
        auto [m, s] = detail::makeTerminal();
        outRead_ = std::move(m);
        outChild = std::move(s);
        break;
      }
    }
    auto [errR, errW] = opts_.err == Stderr::Terminal ? detail::makeTerminal() : detail::makePipe();
    errRead_ = std::move(errR);
    const char* cwd = opts_.cwd.empty() ? nullptr : opts_.cwd.c_str();
    const bool limit = opts_.fileSizeLimit.has_value();
    rlimit rl{};
    if (limit) rl.rlim_cur = rl.rlim_max = *opts_.fileSizeLimit;
    const bool ignoreXfsz = opts_.ignoreSigxfsz;
    const bool ownGroup = opts_.ownProcessGroup;

    pid_ = ::fork();
    if (pid_ < 0) detail::fail("fork");
    if (pid_ == 0) {
      // Child: only async-signal-safe calls from here to execve.  The
      // descriptors were made close-on-exec; dup2 clears that on 0, 1, 2.
      if (::dup2(inChild.get(), 0) < 0 || ::dup2(outChild.get(), 1) < 0 ||
          ::dup2(errW.get(), 2) < 0)
        ::_exit(126);
      if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
      if (ownGroup && ::setpgid(0, 0) != 0) ::_exit(126);
      if (limit && ::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(126);
      // Ignored dispositions survive exec; give the program a clean slate.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) ::sigaction(s, &dfl, nullptr);
      if (ignoreXfsz) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ign, nullptr);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(program_.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    // Parent: the child's ends are closed by the Fd destructors here.  The
    // group is also set from this side, so that it exists before the first
    // signalGroup whichever process runs first (an error after the child's
    // exec is harmless: the child set it itself).
    if (ownGroup) ::setpgid(pid_, pid_);
  }

  pid_t pid() const { return pid_; }

  // Stdin::OpenPipe: write bytes to the child's standard input (blocking).
  bool writeStdin(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(stdinWrite_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void closeStdin() { stdinWrite_.reset(); }

  bool signal(int sig) { return pid_ > 0 && !reaped_ && ::kill(pid_, sig) == 0; }

  // RunOptions::ownProcessGroup: signals the child's whole group, as a
  // terminal's Control-C reaches a shell and the command it waits for.
  bool signalGroup(int sig) {
    return opts_.ownProcessGroup && pid_ > 0 && !reaped_ && ::kill(-pid_, sig) == 0;
  }

  // Polls (in short steps, bounded by `limit`) until `ready` holds, reading
  // the child's output meanwhile.  Returns false at the bound or when the
  // child ended first; true when the condition was met.
  bool waitUntil(const std::function<bool()>& ready, milliseconds limit = milliseconds(20000)) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (ready()) return true;
      if (!pumpOnce(10)) {
        if (exitedNow()) return ready();
      }
    }
    return ready();
  }

  // Standard error collected so far (for waiting on a progress message).
  const std::string& errSoFar() const { return result_.err; }

  // Feeds the remaining input, drains both outputs until they close, reaps
  // the child, and returns what it did.  Kills the child at the deadline.
  Result wait() {
    while (outRead_ || errRead_) {
      if (Clock::now() >= deadline_) {
        ::kill(pid_, SIGKILL);
        result_.timedOut = true;
        break;
      }
      pumpOnce(50);
    }
    reap();
    // After a kill at the deadline, collect what was already written.
    while ((outRead_ || errRead_) && pumpOnce(0)) {}
    return result_;
  }

 private:
  static detail::Fd openOrFail(const std::string& path, int flags) {
    detail::Fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    if (!fd) detail::fail("open " + path);
    return fd;
  }

  // One poll round: feed stdin bytes, read stdout and stderr.  Returns true
  // when anything moved.
  bool pumpOnce(int timeoutMs) {
    const bool feeding = opts_.in == Stdin::Bytes && bool(stdinWrite_);
    if (feeding && fed_ == opts_.input.size()) stdinWrite_.reset();  // all fed: EOF
    std::vector<pollfd> fds;
    if (opts_.in == Stdin::Bytes && stdinWrite_) fds.push_back({stdinWrite_.get(), POLLOUT, 0});
    if (outRead_) fds.push_back({outRead_.get(), POLLIN, 0});
    if (errRead_) fds.push_back({errRead_.get(), POLLIN, 0});
    if (fds.empty()) {
      std::this_thread::sleep_for(milliseconds(timeoutMs));
      return false;
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return false;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (stdinWrite_ && p.fd == stdinWrite_.get()) {
        ssize_t w = ::write(p.fd, opts_.input.data() + fed_, opts_.input.size() - fed_);
        if (w > 0) fed_ += static_cast<size_t>(w);
        // The child closed its input early: it will not read the rest.
        else if (w < 0 && errno != EAGAIN && errno != EINTR) stdinWrite_.reset();
      } else if (outRead_ && p.fd == outRead_.get()) {
        if (!drain(outRead_, result_.out)) outRead_.reset();
      } else if (errRead_ && p.fd == errRead_.get()) {
        if (!drain(errRead_, result_.err)) errRead_.reset();
      }
    }
    return true;
  }

  // Reads what is available; false at end of file.  A pseudo-terminal
  // master reports EIO once the slave is closed, which is its end of file.
  // The terminal's output only closes when every slave descriptor is gone,
  // including the one the child's standard input may hold.
  static bool drain(detail::Fd& fd, std::string& into) {
    char buf[65536];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  bool exitedNow() {
    if (reaped_) return true;
    int st;
    struct rusage usage {};
    pid_t r = ::wait4(pid_, &st, WNOHANG, &usage);
    if (r == pid_) {
      result_.minorFaults = usage.ru_minflt;
      record(st);
      return true;
    }
    return false;
  }

  void reap() {
    while (!reaped_) {
      if (exitedNow()) break;
      if (Clock::now() >= deadline_ + milliseconds(5000)) {
        ::kill(pid_, SIGKILL);
        result_.timedOut = true;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  void record(int st) {
    reaped_ = true;
    if (WIFEXITED(st)) { result_.exited = true; result_.status = WEXITSTATUS(st); }
    if (WIFSIGNALED(st)) { result_.exited = false; result_.signal = WTERMSIG(st); }
  }

  std::string program_;
  RunOptions opts_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  Clock::time_point deadline_;
  detail::Fd stdinWrite_, outRead_, errRead_, inTerminal_;
  size_t fed_ = 0;
  Result result_;
};

using Fd = detail::Fd;

// Opens the writing end of the FIFO `path` once `child` has opened it for
// reading.  A non-blocking open fails with ENXIO while nobody reads, so this
// retries (bounded) until the reader is there, the child ended, or time is
// up; then the descriptor is made blocking.  Invalid when it never opened.
inline Fd openFifoWriter(const std::string& path, Child& child,
                         milliseconds limit = milliseconds(20000)) {
  Fd fd;
  child.waitUntil(
      [&] {
        if (!fd) fd = Fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return bool(fd);
      },
      limit);
  if (fd) ::fcntl(fd.get(), F_SETFL, 0);
  return fd;
}

// Writes all of `bytes` to a descriptor; false on failure.
inline bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Runs a program to completion.
inline Result runProgram(const std::string& program, RunOptions opts) {
  Child c(program, std::move(opts));
  c.start();
  return c.wait();
}

// ---- Files and directories ------------------------------------------------

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at
// the end of the test.
class TempDir {
 public:
  TempDir() {
    const char* base = ::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vqpak-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) detail::fail("mkdtemp");
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// The whole file, or nullopt when it cannot be opened.
inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// True when anything (a dangling symbolic link included) has the name.
inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline struct stat statOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) detail::fail("stat " + path);
  return st;
}

inline mode_t permissionsOf(const std::string& path) { return statOf(path).st_mode & 07777; }

inline void setTimes(const std::string& path, time_t atime, time_t mtime, long nsec = 0) {
  timespec t[2] = {{atime, nsec}, {mtime, nsec}};
  if (::utimensat(AT_FDCWD, path.c_str(), t, 0) != 0) detail::fail("utimensat " + path);
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The temporary file under which vqpak writes the file-to-file output `out`
// (a name in `dir`) until it is complete: ".OUT." and six more characters.
// Empty when there is none.
inline std::string temporaryOutputIn(const std::string& dir, const std::string& out) {
  const std::string prefix = "." + out + ".";
  for (const std::string& name : entriesOf(dir))
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) return dir + "/" + name;
  return "";
}

// Polls for a name to appear, up to `limit`.
inline bool waitForFile(const std::string& path, milliseconds limit = milliseconds(20000)) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (exists(path)) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return exists(path);
}

// Deterministic bytes that do not compress (a 64-bit LCG's high bytes).
inline std::string noiseBytes(size_t n, uint64_t seed = 1) {
  std::string s(n, '\0');
  uint64_t x = seed;
  for (char& c : s) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(x >> 56);
  }
  return s;
}

// Readable text that compresses well but is not a single run.
inline std::string textBytes(size_t n) {
  static const std::string words =
      "the quick brown fox jumps over the lazy dog while seven wizards box "
      "and the five boxing wizards jump quickly over a sleeping cat\n";
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += words;
  s.resize(n);
  return s;
}


// ---- The vqpak program ----------------------------------------------------
//
// The program tests make their compressed fixtures with the library linked
// into the test, so a fault in the program's compressor cannot hide a fault
// in its decompressor (and the reverse).

#if defined(VQPAK_BIN)
inline std::string vqpakPath() { return VQPAK_BIN; }
// The links that select decompression sit next to the program.
inline std::string siblingOfVqpak(const std::string& name) {
  return std::filesystem::path(VQPAK_BIN).parent_path().string() + "/" + name;
}
// Runs vqpak to completion inside `dir` (names in `args` are relative to it).
inline Result runVqpak(const TempDir& dir, std::vector<std::string> args, RunOptions o = {}) {
  o.args = std::move(args);
  if (o.cwd.empty()) o.cwd = dir.path();
  return runProgram(vqpakPath(), std::move(o));
}

// vqpak started in `dir` with `args` on the FIFO `in` (created here, mode
// 0644; -f must be among the flags, since a FIFO is not a regular file),
// stopped at a known point: it has opened the FIFO, its output `out` is
// being written under its temporary name (`temp`), and it blocks reading
// after `bytes`, because `writer` stays open.  `ready` says whether all of
// that came true within the bounded waits.
struct BlockedRun {
  std::unique_ptr<Child> child;
  Fd writer;
  std::string temp;
  bool ready = false;
};

inline BlockedRun startBlockedOnFifo(const TempDir& dir, std::vector<std::string> args,
                                     const std::string& in, const std::string& out,
                                     const std::string& bytes) {
  // Explicit permissions: mkfifo's are cut by the umask.
  if (::mkfifo((dir / in).c_str(), 0644) != 0 || ::chmod((dir / in).c_str(), 0644) != 0)
    detail::fail("mkfifo " + in);
  RunOptions o;
  o.args = std::move(args);
  o.cwd = dir.path();
  BlockedRun b;
  b.child = std::make_unique<Child>(vqpakPath(), o);
  b.child->start();
  b.writer = openFifoWriter(dir / in, *b.child);
  if (!b.writer) return b;
  if (!b.child->waitUntil([&] { return !(b.temp = temporaryOutputIn(dir.path(), out)).empty(); }))
    return b;
  b.ready = writeAll(b.writer.get(), bytes);
  return b;
}
#endif

// One compressed stream of `data` at block-size level `level`.
inline std::string compressedBytes(const std::string& data, int level = 9) {
  std::string out(data.size() + data.size() / 50 + 1024, '\0');
  unsigned int len = static_cast<unsigned int>(out.size());
  int rc = VQX_vqBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                    static_cast<unsigned int>(data.size()), level, 0, 0);
  if (rc != VQ_OK) throw std::runtime_error("VQX_vqBuffToBuffCompress failed: " + std::to_string(rc));
  out.resize(len);
  return out;
}

// Decodes every stream in `bytes` (one after another, as the program does);
// nullopt when any of them is damaged or the data is not compressed at all.
inline std::optional<std::string> decompressedBytes(const std::string& bytes) {
  std::string result;
  size_t pos = 0;
  do {
    vq_stream s{};
    if (VQX_vqDecompressInit(&s, 0, 0) != VQ_OK) return std::nullopt;
    s.next_in = const_cast<char*>(bytes.data()) + pos;
    s.avail_in = static_cast<unsigned int>(bytes.size() - pos);
    int rc;
    char buf[65536];
    do {
      s.next_out = buf;
      s.avail_out = sizeof buf;
      rc = VQX_vqDecompress(&s);
      result.append(buf, sizeof buf - s.avail_out);
    } while (rc == VQ_OK && (s.avail_in > 0 || s.avail_out == 0));
    pos = bytes.size() - s.avail_in;
    VQX_vqDecompressEnd(&s);
    if (rc != VQ_STREAM_END) return std::nullopt;
  } while (pos < bytes.size());
  return result;
}

}  // namespace vqtest

#endif  // VQPAK_TESTS_RUN_PROGRAM_H
