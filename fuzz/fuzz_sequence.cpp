// fuzz_sequence -- random sequences of run, flush and finish calls on one
// compression record, with output space of a few bytes per call and input
// handed over in random pieces, interleaved with calls the record must
// refuse.  Checked: every call's result is the one its place in the
// sequence calls for, each refused call leaves the record untouched, no
// call stalls, the totals match the bytes moved, and the stream decodes to
// the input and is byte for byte the stream that the same flushes give
// with whole buffers on one thread.  The record under test runs on one
// thread or on worker threads, whose calls must keep the same results.
//
// Parameters, in the order read (from the end, see vqfuzz::Reader): level
// and work factor; number of steps, decoder mode and thread count; two
// bytes per step (action and output size; input length).  The rest is the
// data the steps consume in order from the front.  A final finish takes
// what is left.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

struct Step {
  int action;       // VQ_RUN, VQ_FLUSH or VQ_FINISH
  size_t out_room;  // output space per call
  size_t in_len;    // bytes this step presents
  bool misuse;      // try a call the record must refuse on the way
};

struct Driver {
  vq_stream strm{};
  std::string out;
  uint64_t in_total = 0;

  // One call with `room` bytes of output space.
  int call(int action, size_t room) {
    static char buf[256];
    strm.next_out = buf;
    strm.avail_out = (unsigned)room;
    const int r = VQX_vqCompress(&strm, action);
    out.append(buf, room - strm.avail_out);
    return r;
  }

  // A refused call must move nothing: no input taken, no output made.
  void refused(int action, size_t room) {
    const unsigned in_before = strm.avail_in;
    const size_t out_before = out.size();
    if (call(action, room) != VQ_SEQUENCE_ERROR) vqfuzz::fail("a call out of sequence was accepted");
    if (strm.avail_in != in_before || out.size() != out_before) vqfuzz::fail("a refused call moved bytes");
  }

  // Runs one step over `data` to completion.
  void step(const Step& s, const std::string& data) {
    strm.next_in = (char*)data.data();
    strm.avail_in = (unsigned)data.size();
    if (s.action == VQ_RUN) {
      // A run takes input as it can; output space comes a few bytes at a time.
      while (strm.avail_in > 0) {
        const unsigned in_before = strm.avail_in;
        const size_t out_before = out.size();
        if (call(VQ_RUN, s.out_room) != VQ_RUN_OK) vqfuzz::fail("run not accepted");
        if (strm.avail_in == in_before && out.size() == out_before) vqfuzz::fail("run made no progress");
      }
      return;
    }
    const int busy = s.action == VQ_FLUSH ? VQ_FLUSH_OK : VQ_FINISH_OK;
    const int done = s.action == VQ_FLUSH ? VQ_RUN_OK : VQ_STREAM_END;
    for (bool first = true;; first = false) {
      const unsigned in_before = strm.avail_in;
      const size_t out_before = out.size();
      const int r = call(s.action, s.out_room);
      if (r == done) return;
      if (r != busy) vqfuzz::fail("flush or finish gave the wrong result");
      if (strm.avail_in == in_before && out.size() == out_before) vqfuzz::fail("flush or finish made no progress");
      if (s.misuse && first) {
        // Mid-way, the record holds the other actions and any other amount
        // of input to be refused.
        refused(s.action == VQ_FLUSH ? VQ_FINISH : VQ_FLUSH, s.out_room);
        refused(VQ_RUN, s.out_room);
        if (strm.avail_in > 0) {
          strm.avail_in--;
          refused(s.action, s.out_room);
          strm.avail_in++;
        }
      }
    }
  }
};

// The same steps with whole buffers: one call per run, flush and finish.
std::string with_whole_buffers(const std::vector<Step>& steps, const std::vector<std::string>& inputs, int level, int wf) {
  vq_stream strm{};
  vqfuzz::pool().attach(strm);
  if (VQX_vqCompressInit(&strm, level, 0, wf) != VQ_OK) vqfuzz::fail("init");
  std::string out;
  static std::vector<char> buf(1 << 20);
  for (size_t i = 0; i < steps.size(); i++) {
    // A run with nothing to take makes no progress, which the record
    // answers with VQ_PARAM_ERROR; a caller skips it, as Driver::step does.
    if (steps[i].action == VQ_RUN && inputs[i].empty()) continue;
    strm.next_in = (char*)inputs[i].data();
    strm.avail_in = (unsigned)inputs[i].size();
    strm.next_out = buf.data();
    strm.avail_out = (unsigned)buf.size();
    const int r = VQX_vqCompress(&strm, steps[i].action);
    out.append(buf.data(), buf.size() - strm.avail_out);
    const int done = steps[i].action == VQ_FINISH ? VQ_STREAM_END : VQ_RUN_OK;
    if (r != done || strm.avail_in != 0) vqfuzz::fail("whole-buffer compression did not complete a step");
  }
  VQX_vqCompressEnd(&strm);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  vqfuzz::Reader in(raw, size);
  const uint8_t head = in.byte();
  const int level = 1 + head % 9;
  const int wf = (head / 9) % 251;
  const uint8_t shape = in.byte();
  const size_t count = shape % 32;
  const int small = (shape >> 5) & 1;  // the decoder mode of the round trip
  const int threads = shape >> 6;       // 0: never set; else 2 to 4 workers
  std::vector<Step> steps;
  for (size_t i = 0; i < count; i++) {
    const uint8_t a = in.byte();
    const uint8_t n = in.byte();
    const int action = (a & 2) != 0 ? VQ_FLUSH : VQ_RUN;
    // Mostly a few bytes of output room, sometimes a little more.
    const size_t room = (a & 0x80) != 0 ? 1 + (a >> 2) % 256 : 1 + (a >> 2) % 8;
    steps.push_back({action, room, n, (a & 0x40) != 0});
  }
  steps.push_back({VQ_FINISH, (size_t)(1 + head % 5), SIZE_MAX, (head & 1) != 0});
  std::vector<std::string> inputs;
  for (const Step& s : steps) inputs.push_back(in.take(s.in_len));

  Driver d;
  vqfuzz::pool().attach(d.strm);
  if (VQX_vqCompressInit(&d.strm, level, 0, wf) != VQ_OK) vqfuzz::fail("init");
  if (threads > 0 && VQX_vqCompressSetThreads(&d.strm, threads + 1) != VQ_OK) vqfuzz::fail("threads");
  std::string all;
  for (size_t i = 0; i < steps.size(); i++) {
    d.step(steps[i], inputs[i]);
    all += inputs[i];
  }
  d.refused(VQ_FINISH, 8);  // after the end of the stream nothing is accepted
  if (vqfuzz::total64(d.strm.total_in_lo32, d.strm.total_in_hi32) != all.size()) vqfuzz::fail("input total");
  if (vqfuzz::total64(d.strm.total_out_lo32, d.strm.total_out_hi32) != d.out.size()) vqfuzz::fail("output total");
  VQX_vqCompressEnd(&d.strm);

  if (d.out != with_whole_buffers(steps, inputs, level, wf)) vqfuzz::fail("output depends on the buffer sizes or threads");
  const vqfuzz::Outcome r = vqfuzz::decode((const uint8_t*)d.out.data(), d.out.size(), small, SIZE_MAX, 1 << 16);
  if (r.ret != VQ_STREAM_END || r.out != all || r.total_in != d.out.size()) vqfuzz::fail("round trip");
  vqfuzz::pool().require_all_returned();
  return 0;
}
