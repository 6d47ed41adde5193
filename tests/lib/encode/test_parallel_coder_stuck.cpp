// The threaded compressor's calling thread, when a call can move nothing
// itself, decides between waiting for the front block and returning.  A
// front block that finishes after the output side looked at it but before
// that decision must still go out in the same call.
//
// Fault guarded (found by the AFL++ run of fuzz_sequence, once in about
// eight million runs; minimised: two workers, one byte taken by a run call
// that also wrote the header, then finish with four bytes of room per
// call): the decision asked the pool again whether the front
// block was done and, when it just had finished, returned.  A flush or
// finish call that had only cut its block then came back with FLUSH_OK or
// FINISH_OK having taken no input and written nothing, with the block's
// bytes ready (and a run call stuck the same way would have returned
// VQ_PARAM_ERROR).  The window is a few instructions wide, so this file
// builds the parallel coder with a probe there that lets the front block
// finish at exactly that moment on every call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mt/worker_pool.h"
#include "vqlib.h"

namespace {
void finish_front(vq_mt::WorkerPool &pool, const vq_mt::PoolTask *front) { pool.wait(front); }
} // namespace

#define VQ_PARALLEL_STUCK_PROBE(pool, task) finish_front(pool, task)
// This program's own copy of the parallel coder (the library's is not
// linked in, as every symbol it would bring is defined here).
// GCC takes an included file for a header and warns that the coder's
// record has fields of file-local types; here that file is this program.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
#include "encode/parallel_coder.cpp"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

struct Call {
  int ret;
  unsigned in_used;
  unsigned out_made;
};

// Data taken by one run call (which also writes the stream header), then
// the closing action driven to its end with `room` bytes of output space
// per call.
std::vector<Call> run_then(int action, int threads, const std::string &data, unsigned room,
                           std::string &out) {
  vq_stream strm{};
  std::vector<Call> calls;
  if (VQX_vqCompressInit(&strm, 1, 0, 0) != VQ_OK) return calls;
  if (threads > 1 && VQX_vqCompressSetThreads(&strm, threads) != VQ_OK) return calls;
  std::string buf(room, '\0');
  strm.next_in = const_cast<char *>(data.data());
  strm.avail_in = static_cast<unsigned>(data.size());
  int next_action = VQ_RUN;
  const int done = action == VQ_FLUSH ? VQ_RUN_OK : VQ_STREAM_END;
  for (int i = 0; i < 10000; i++) {
    const unsigned in_before = strm.avail_in;
    strm.next_out = buf.data();
    strm.avail_out = room;
    const int r = VQX_vqCompress(&strm, next_action);
    calls.push_back({r, in_before - strm.avail_in, room - strm.avail_out});
    out.append(buf, 0, room - strm.avail_out);
    if (next_action == VQ_RUN) {
      next_action = action;
      continue;
    }
    if (r != VQ_FLUSH_OK && r != VQ_FINISH_OK) break;
  }
  if (calls.back().ret == done && action == VQ_FLUSH) {
    // Ends the stream so both outputs are whole streams to compare.
    for (int r = VQ_FINISH_OK; r == VQ_FINISH_OK;) {
      strm.next_out = buf.data();
      strm.avail_out = room;
      r = VQX_vqCompress(&strm, VQ_FINISH);
      out.append(buf, 0, room - strm.avail_out);
    }
  }
  VQX_vqCompressEnd(&strm);
  return calls;
}

TEST(ParallelCoderStuckCall, FlushOrFinishEmitsTheBlockThatFinishedBeforeItsWait) {
  struct Case {
    const char *name;
    int action;
    int done;
  };
  const Case cases[] = {{"flush", VQ_FLUSH, VQ_RUN_OK}, {"finish", VQ_FINISH, VQ_STREAM_END}};
  const std::string data = "hello, hello, hello";
  for (const Case &c : cases) {
    for (unsigned room : {1u, 4u, 7u, 64u}) {
      SCOPED_TRACE(std::string(c.name) + ", room " + std::to_string(room));
      std::string threaded, single;
      const std::vector<Call> calls = run_then(c.action, 2, data, room, threaded);
      run_then(c.action, 1, data, room, single);
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(calls.back().ret, c.done);
      // Every call after the run has output space, so each must move bytes.
      for (size_t i = 1; i < calls.size(); i++) {
        EXPECT_GT(calls[i].in_used + calls[i].out_made, 0u) << "call " << i << " returned " << calls[i].ret
                                                            << " having moved nothing";
      }
      EXPECT_EQ(threaded, single);
    }
  }
}

} // namespace
