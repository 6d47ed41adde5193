// A threaded decoder that gets no thread at all (thread creation fails, as
// at a process's thread limit) decodes every block on the calling thread,
// with the same bytes and end as ever.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "run_program.h"

namespace {

// Fault guarded: the first job was queued before its worker was started;
// when no worker could be started the job stayed queued with nobody to run
// it, and the chain waited for it forever.
TEST(ParallelWithoutThreads, EveryBlockIsDecodedOnTheCallingThread) {
  vqtest::RunOptions o;
  o.env.push_back({"LD_PRELOAD", VQPAK_NO_THREADS_SHIM});
  // the shim goes in front of a sanitizer runtime, which would otherwise
  // refuse to start
  const char *asan = std::getenv("ASAN_OPTIONS");
  o.env.push_back({"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                       ":verify_asan_link_order=0"});
  o.timeout = std::chrono::milliseconds(30000);
  const vqtest::Result r = vqtest::runProgram(VQPAK_THREADED_DECODE, o);
  EXPECT_FALSE(r.timedOut) << "the decoder waited for a worker that never started";
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
}

} // namespace
