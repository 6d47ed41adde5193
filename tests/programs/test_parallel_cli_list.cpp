// vqpak -l on several threads: the blocks of a window are checked side by
// side, so the listing must not depend on the thread count, for sound and
// damaged inputs alike.  In the suites' parallel label, so that the
// ThreadSanitizer build runs the listing's threads too.
#include <gtest/gtest.h>

#include "false_markers.h"
#include "run_program.h"

namespace {

using namespace vqtest;

TEST(ParallelCliList, TheListingIsTheSameAtEveryThreadCount) {
  TempDir dir;
  const std::string a = compressedBytes(falseMarkerInput(420000, FalseMarker::End), 1);
  const std::string b = compressedBytes(noiseBytes(300000, 9), 2);
  std::string damaged = a + b;
  damaged[a.size() + b.size() / 2] = (char)(damaged[a.size() + b.size() / 2] ^ 0x10);
  writeFile(dir / "sound.vqx", a + b + a);
  writeFile(dir / "damaged.vqx", damaged);
  for (const char* name : {"sound.vqx", "damaged.vqx"}) {
    SCOPED_TRACE(name);
    const Result one = runVqpak(dir, {"-lv", "-T1", name});
    ASSERT_TRUE(one.exited) << one.describe();
    EXPECT_EQ(one.status, std::string(name) == "sound.vqx" ? 0 : 2) << one.describe();
    for (const char* threads : {"-T2", "-T7", "-T0"}) {
      SCOPED_TRACE(threads);
      const Result r = runVqpak(dir, {"-lv", threads, name});
      EXPECT_EQ(r.status, one.status) << r.describe();
      EXPECT_EQ(r.out, one.out);
      EXPECT_EQ(r.err, one.err);
    }
  }
}

}  // namespace
