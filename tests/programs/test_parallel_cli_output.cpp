// The program's decompression output at several thread counts, large
// enough to pass through many of the threaded decoder's held blocks and
// the output buffer.  These run the program itself, so under the
// thread-sanitizing build they check the program's threaded runs for races
// too.
#include <gtest/gtest.h>

#include "run_program.h"

namespace {

using namespace vqtest;

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class CliThreadedOutput : public ::testing::Test {
 protected:
  TempDir dir;
  std::string at(const std::string& name) const { return dir / name; }
  void put(const std::string& name, const std::string& bytes) { writeFile(at(name), bytes); }
  std::string get(const std::string& name) const { return readFile(at(name)).value_or("<missing>"); }
};

// Output of several megabytes: to a file and to a pipe, on one thread and
// on several, with joined streams so that one run carries on across a
// stream boundary.
TEST_F(CliThreadedOutput, LargeOutputIsWholeAtEveryThreadCount) {
  const std::string a = textBytes(5'000'000), b = textBytes(1'300'000);
  put("big.vqx", compressedBytes(a) + compressedBytes(b));
  for (const char* threads : {"-T1", "-T2", "-T5"}) {
    SCOPED_TRACE(threads);
    Result piped = runVqpak(dir, {"-dc", threads, "big.vqx"});
    ASSERT_EQ(piped.status, 0) << piped.describe();
    EXPECT_TRUE(piped.out == a + b) << "piped output differs";
    Result filed = runVqpak(dir, {"-dk", "-f", threads, "big.vqx"});
    ASSERT_EQ(filed.status, 0) << filed.describe();
    EXPECT_TRUE(get("big") == a + b) << "file output differs";
  }
}

// A write that fails part-way through a large output while the workers
// decode ahead: the run ends with the write's own reason, the partial
// output is removed and the input kept.
TEST_F(CliThreadedOutput, AWriteFailingMidwayEndsTheRun) {
  const std::string data = textBytes(6'000'000);
  const std::string packed = compressedBytes(data);
  put("big.vqx", packed);
  RunOptions o;
  o.fileSizeLimit = 3'000'000;
  o.ignoreSigxfsz = true; // the write then fails with EFBIG
  Result r = runVqpak(dir, {"-d", "-T4", "big.vqx"}, o);
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_TRUE(contains(r.err, "\nvqpak: I/O or other error, bailing out.  Possible reason follows.\n"
                              "vqpak: File too large\n"))
      << r.err;
  EXPECT_FALSE(readFile(at("big")).has_value());
  EXPECT_TRUE(get("big.vqx") == packed);
}

} // namespace
