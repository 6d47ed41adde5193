// Handle interface: the file-like calls opened by path, by standard input or
// output, or by descriptor, with a mode string read character by character.
//
// Standard input and output are redirected only inside forked children, so
// the test runner's own streams are never touched; the children report
// through their exit status, since assertions cannot cross the fork.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "file_fixtures.h"
#include "vqlib.h"

namespace {

using vqtest::Bytes;
using vqtest::compress;
using vqtest::Kind;
using vqtest::readFile;
using vqtest::sample;
using vqtest::ScratchDir;
using vqtest::writeFile;

// Reads a handle to its end, `piece` bytes per call.  Returns false when a
// call reports an error (its -1 is left in *last).
bool readAll(VQFILE* b, Bytes& out, int piece = 4096, int* last = nullptr) {
  Bytes buf(static_cast<size_t>(piece));
  for (;;) {
    int n = VQX_vqread(b, buf.data(), piece);
    if (last != nullptr) *last = n;
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buf.data(), buf.data() + n);
  }
}

bool writeAll(VQFILE* b, const Bytes& data, int piece = 3000) {
  for (size_t at = 0; at < data.size(); at += static_cast<size_t>(piece)) {
    int n = static_cast<int>(std::min(data.size() - at, static_cast<size_t>(piece)));
    if (VQX_vqwrite(b, const_cast<char*>(data.data()) + at, n) != n) return false;
  }
  return true;
}

bool fdIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Runs `body` in a child process; returns its exit status, or -1 when it
// did not exit normally.
int inChild(const std::function<int()>& body) {
  std::fflush(nullptr);  // nothing buffered may be written twice
  pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    int rc = body();
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -3;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Points descriptor `target` (0 or 1) at `path`.
bool redirect(int target, const std::filesystem::path& path) {
  int fd = target == 0 ? open(path.c_str(), O_RDONLY)
                       : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = dup2(fd, target) == target;
  close(fd);
  return ok;
}

// ---- Mode strings ----------------------------------------------------------

struct WriteMode {
  const char* name;
  const char* mode;
  int level;  // the level the stream header must carry
};

void PrintTo(const WriteMode& c, std::ostream* os) { *os << c.name; }

class HandleWriteMode : public testing::TestWithParam<WriteMode> {};

TEST_P(HandleWriteMode, WritesAStreamAtTheChosenLevel) {
  const WriteMode& m = GetParam();
  ScratchDir dir;
  const Bytes data = sample(Kind::Text, 7000);
  VQFILE* b = VQX_vqopen((dir / "out.vqx").c_str(), m.mode);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(writeAll(b, data));
  VQX_vqclose(b);
  EXPECT_EQ(readFile(dir / "out.vqx"), compress(data, m.level));
}

INSTANTIATE_TEST_SUITE_P(Cases, HandleWriteMode,
                         testing::Values(WriteMode{"W1", "w1", 1},
                                         WriteMode{"W0MeansLevel1", "w0", 1},
                                         WriteMode{"PlainWIsLevel9", "w", 9},
                                         WriteMode{"OtherLettersIgnored", "wb5", 5},
                                         WriteMode{"LastDigitWins", "w19", 9},
                                         WriteMode{"DigitBeforeW", "3w", 3},
                                         WriteMode{"LastDirectionWins", "rw2", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A mode without "w" (or with "r" after it) reads.
TEST(HandleReadMode, EveryModeWithoutAFinalWReads) {
  ScratchDir dir;
  const Bytes data = sample(Kind::Random, 120000);
  writeFile(dir / "in.vqx", compress(data, 1));
  for (const char* mode : {"", "r", "rs", "s", "x9", "wr"}) {
    SCOPED_TRACE(std::string("mode \"") + mode + "\"");
    VQFILE* b = VQX_vqopen((dir / "in.vqx").c_str(), mode);
    ASSERT_NE(b, nullptr);
    Bytes back;
    EXPECT_TRUE(readAll(b, back));
    EXPECT_TRUE(back == data);
    VQX_vqclose(b);
  }
  // Reading never wrote to the file.
  EXPECT_EQ(readFile(dir / "in.vqx"), compress(data, 1));
}

// ---- Opening -----------------------------------------------------------------

TEST(HandleOpen, FailuresGiveNull) {
  ScratchDir dir;
  writeFile(dir / "in.vqx", compress(sample(Kind::Text, 10)));
  EXPECT_EQ(VQX_vqopen((dir / "missing.vqx").c_str(), "r"), nullptr);
  EXPECT_EQ(VQX_vqopen((dir / "no-such-dir" / "x.vqx").c_str(), "w"), nullptr);
  EXPECT_EQ(VQX_vqopen((dir / "in.vqx").c_str(), nullptr), nullptr);
  EXPECT_EQ(VQX_vqdopen(-1, "r"), nullptr);
  int fd = open((dir / "in.vqx").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(VQX_vqdopen(fd, nullptr), nullptr);
  close(fd);
}

struct StdCase {
  const char* name;
  bool writing;
  bool nullPath;  // null instead of ""
};

void PrintTo(const StdCase& c, std::ostream* os) { *os << c.name; }

class HandleStandardStreams : public testing::TestWithParam<StdCase> {};

// An empty or null path means standard output (writing) or standard input
// (reading); closing the handle must leave that stream open for the program.
TEST_P(HandleStandardStreams, EmptyPathMeansStandardStream) {
  const StdCase& c = GetParam();
  ScratchDir dir;
  const Bytes data = sample(Kind::Text, 20000);
  const char* path = c.nullPath ? nullptr : "";
  const std::filesystem::path file = dir / "std.vqx";

  if (c.writing) {
    int rc = inChild([&] {
      if (!redirect(1, file)) return 10;
      VQFILE* b = VQX_vqopen(path, "w1");
      if (b == nullptr) return 11;
      if (!writeAll(b, data)) return 12;
      VQX_vqclose(b);
      if (!fdIsOpen(1)) return 13;
      // Still usable: these bytes land after the stream.
      if (std::fputs("tail", stdout) == EOF || std::fflush(stdout) != 0) return 14;
      return 0;
    });
    ASSERT_EQ(rc, 0);
    Bytes expect = compress(data, 1);
    expect.insert(expect.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(readFile(file), expect);
  } else {
    writeFile(file, vqtest::concat({compress(data, 9), Bytes{'t', 'a', 'i', 'l'}}));
    int rc = inChild([&] {
      if (!redirect(0, file)) return 10;
      VQFILE* b = VQX_vqopen(path, "rs");
      if (b == nullptr) return 11;
      Bytes back;
      if (!readAll(b, back, 1000)) return 12;
      if (back != data) return 13;
      VQX_vqclose(b);
      if (!fdIsOpen(0)) return 14;
      return 0;
    });
    EXPECT_EQ(rc, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HandleStandardStreams,
                         testing::Values(StdCase{"StdoutEmptyPath", true, false},
                                         StdCase{"StdoutNullPath", true, true},
                                         StdCase{"StdinEmptyPath", false, false},
                                         StdCase{"StdinNullPath", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HandleOpen, DescriptorsBothWaysAndClosedByTheHandle) {
  ScratchDir dir;
  const Bytes data = sample(Kind::Random, 50000);
  const std::filesystem::path file = dir / "fd.vqx";

  int wfd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(wfd, 0);
  VQFILE* w = VQX_vqdopen(wfd, "w3");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(writeAll(w, data));
  VQX_vqclose(w);
  EXPECT_FALSE(fdIsOpen(wfd)) << "closing the handle closes its descriptor";
  EXPECT_EQ(readFile(file), compress(data, 3));

  int rfd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(rfd, 0);
  VQFILE* r = VQX_vqdopen(rfd, "r");
  ASSERT_NE(r, nullptr);
  Bytes back;
  EXPECT_TRUE(readAll(r, back));
  EXPECT_TRUE(back == data);
  VQX_vqclose(r);
  EXPECT_FALSE(fdIsOpen(rfd));
}

TEST(HandleOpen, ReadsFromAPipe) {
  const Bytes data = sample(Kind::Text, 30000);
  const Bytes packed = compress(data);
  ASSERT_LT(packed.size(), 60000u) << "must fit the pipe without a second writer";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], packed.data(), packed.size()), static_cast<ssize_t>(packed.size()));
  close(fds[1]);
  VQFILE* r = VQX_vqdopen(fds[0], "r");
  ASSERT_NE(r, nullptr);
  Bytes back;
  EXPECT_TRUE(readAll(r, back, 777));
  EXPECT_TRUE(back == data);
  VQX_vqclose(r);
}

// ---- Reading, errors and their names -------------------------------------------

TEST(HandleRead, EndOfStreamIsStickyAndReadsAsOk) {
  ScratchDir dir;
  const Bytes data = sample(Kind::Text, 1000);
  // Bytes after the stream are not this handle's business.
  writeFile(dir / "s.vqx", vqtest::concat({compress(data), compress(sample(Kind::Text, 99))}));
  VQFILE* b = VQX_vqopen((dir / "s.vqx").c_str(), "r");
  ASSERT_NE(b, nullptr);
  Bytes buf(4000);
  EXPECT_EQ(VQX_vqread(b, buf.data(), 4000), 1000) << "the last piece comes with the end";
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  for (int i = 0; i < 3; i++) EXPECT_EQ(VQX_vqread(b, buf.data(), 4000), 0) << i;
  int errnum = 99;
  EXPECT_STREQ(VQX_vqerror(b, &errnum), "OK");
  EXPECT_EQ(errnum, 0);
  VQX_vqclose(b);
}

TEST(HandleRead, ErrorsAreMinusOneAndNamedByVqerror) {
  const Bytes data = sample(Kind::Text, 20000);
  Bytes crcFlipped = compress(data);
  crcFlipped[11] ^= 0x10;  // inside the first block's CRC
  const Bytes whole = compress(data);
  struct Case {
    const char* name;
    Bytes file;
    int errnum;
    const char* text;
  };
  const Case cases[] = {
      {"BlockCrcMismatch", crcFlipped, VQ_DATA_ERROR, "DATA_ERROR"},
      {"NotCompressed", data, VQ_DATA_ERROR_MAGIC, "DATA_ERROR_MAGIC"},
      {"Truncated", Bytes(whole.begin(), whole.end() - 1), VQ_UNEXPECTED_EOF, "UNEXPECTED_EOF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    writeFile(dir / "bad", c.file);
    VQFILE* b = VQX_vqopen((dir / "bad").c_str(), "r");
    ASSERT_NE(b, nullptr);
    Bytes back;
    int last = 0;
    EXPECT_FALSE(readAll(b, back, 5000, &last));
    EXPECT_EQ(last, -1);
    int errnum = 99;
    EXPECT_STREQ(VQX_vqerror(b, &errnum), c.text);
    EXPECT_EQ(errnum, c.errnum);
    // Without somewhere to store the number, the name still comes back.
    EXPECT_STREQ(VQX_vqerror(b, nullptr), c.text);
    VQX_vqclose(b);
  }
}

TEST(HandleRead, WrongDirectionIsASequenceError) {
  ScratchDir dir;
  writeFile(dir / "in.vqx", compress(sample(Kind::Text, 100)));
  VQFILE* r = VQX_vqopen((dir / "in.vqx").c_str(), "r");
  VQFILE* w = VQX_vqopen((dir / "out.vqx").c_str(), "w");
  ASSERT_NE(r, nullptr);
  ASSERT_NE(w, nullptr);
  char buf[100] = {};
  int errnum = 99;

  EXPECT_EQ(VQX_vqwrite(r, buf, 10), -1);
  EXPECT_STREQ(VQX_vqerror(r, &errnum), "SEQUENCE_ERROR");
  EXPECT_EQ(errnum, VQ_SEQUENCE_ERROR);
  EXPECT_EQ(VQX_vqread(w, buf, 10), -1);
  EXPECT_STREQ(VQX_vqerror(w, &errnum), "SEQUENCE_ERROR");
  EXPECT_EQ(errnum, VQ_SEQUENCE_ERROR);

  // A successful write returns its length and clears the error.
  EXPECT_EQ(VQX_vqwrite(w, buf, 100), 100);
  EXPECT_STREQ(VQX_vqerror(w, &errnum), "OK");
  EXPECT_EQ(errnum, VQ_OK);
  VQX_vqclose(r);
  VQX_vqclose(w);
  EXPECT_EQ(readFile(dir / "out.vqx"), compress(Bytes(100, 0)));
}

TEST(HandleRead, NullHandles) {
  char buf[4];
  VQX_vqclose(nullptr);
  EXPECT_EQ(VQX_vqread(nullptr, buf, 4), -1);
  EXPECT_EQ(VQX_vqwrite(nullptr, buf, 4), -1);
  int errnum = 99;
  EXPECT_STREQ(VQX_vqerror(nullptr, &errnum), "PARAM_ERROR");
  EXPECT_EQ(errnum, VQ_PARAM_ERROR);
}

// ---- Writing -----------------------------------------------------------------

TEST(HandleWrite, FlushWritesNothing) {
  ScratchDir dir;
  const Bytes data = sample(Kind::Text, 10000);
  VQFILE* b = VQX_vqopen((dir / "f.vqx").c_str(), "w");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(writeAll(b, data));
  EXPECT_EQ(VQX_vqflush(b), 0);
  struct stat st {};
  ASSERT_EQ(stat((dir / "f.vqx").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "a flush must not force a block out";
  VQX_vqclose(b);
  // Nor did it change the stream.
  EXPECT_EQ(readFile(dir / "f.vqx"), compress(data));
}

// A writer whose file refuses writes: the failure shows as -1 from a write
// or silently at close; either way close must release everything (the
// sanitizer build's leak checker watches this) and not crash.
TEST(HandleWrite, FailingDeviceIsReportedAndClosedCleanly) {
  const Bytes data = sample(Kind::Random, 400000);
  VQFILE* b = VQX_vqopen("/dev/full", "w1");
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(writeAll(b, data, 50000)) << "blocks came out, so a write must fail";
  int errnum = 99;
  EXPECT_STREQ(VQX_vqerror(b, &errnum), "IO_ERROR");
  EXPECT_EQ(errnum, VQ_IO_ERROR);
  VQX_vqclose(b);
}

}  // namespace
