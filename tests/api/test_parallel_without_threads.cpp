// A threaded decoder that gets no thread at all (thread creation fails, as
// at a process's thread limit) decodes every block on the calling thread,
// with the same bytes and end as ever.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "log_text.h"
#include "run_program.h"
#include "stream_compress.h"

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

// The program's shim environment, shared by the tests below.
vqtest::RunOptions without_threads() {
  vqtest::RunOptions o;
  o.env.push_back({"LD_PRELOAD", VQPAK_NO_THREADS_SHIM});
  const char *asan = std::getenv("ASAN_OPTIONS");
  o.env.push_back({"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                       ":verify_asan_link_order=0"});
  o.timeout = std::chrono::milliseconds(30000);
  return o;
}

// Fault guarded: the program writes a threaded decode's output on a thread
// of its own, and when that thread could not start, std::thread's
// exception ended the process ("terminate called ...") with nothing
// written; it must write on the calling thread instead.
TEST(ParallelWithoutThreads, TheProgramDecodesWithoutItsWriterThread) {
  const std::string data = vqtest::log_text(700000, 5);
  vqtest::RunOptions o = without_threads();
  o.args = {"-dc", "-T4"};
  o.in = vqtest::Stdin::Bytes;
  o.input = vqtest::compress_whole(data, 1);
  const vqtest::Result r = vqtest::runProgram(VQPAK_BIN, o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_TRUE(r.out == data) << "output of " << r.out.size() << " bytes, not the input's "
                             << data.size();
}

} // namespace
