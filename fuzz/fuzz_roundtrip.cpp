// fuzz_roundtrip -- compresses arbitrary bytes with parameters taken from
// the input (level, work factor, piece size, an optional flush) and
// requires both decoding modes to give them back exactly.
//
// Parameters (read from the end, see vqfuzz::Reader): the level and flags,
// then the work factor; the rest is the data.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"

namespace {

// Drives one compression action over in[from, to) until `done` comes back.
bool drive(vq_stream& strm, const uint8_t* in, size_t from, size_t to, size_t piece, int action, int done,
           std::string& out) {
  char buf[4096];
  size_t pos = from;
  if (action == VQ_RUN && pos == to) return true;
  for (;;) {
    // VQ_RUN may take input in any pieces; a flush or finish must see all
    // of its bytes at once.
    const size_t give = action == VQ_RUN ? std::min(piece, to - pos) : to - pos;
    strm.next_in = (char*)(in + pos);
    strm.avail_in = (unsigned)give;
    strm.next_out = buf;
    strm.avail_out = sizeof buf;
    const int r = VQX_vqCompress(&strm, action);
    out.append(buf, sizeof buf - strm.avail_out);
    pos += give - strm.avail_in;
    if (r < 0) return false;
    if (action == VQ_RUN ? pos == to : r == done) return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  vqfuzz::Reader rd(data, size);
  const uint8_t flags = rd.byte(), wf = rd.byte();
  const int level = 1 + flags % 9;
  const bool flush = (flags & 0x80) != 0;
  const int work_factor = wf % 251;
  const uint8_t* in = rd.data();
  const size_t n = rd.left();
  const size_t piece = 1 + wf % 97;

  vq_stream strm{};
  vqfuzz::pool().attach(strm);
  if (VQX_vqCompressInit(&strm, level, 0, work_factor) != VQ_OK) vqfuzz::fail("init");
  std::string stream;
  const size_t a = flush ? n / 3 : n, b = flush ? 2 * n / 3 : n;
  if (!drive(strm, in, 0, a, piece, VQ_RUN, VQ_RUN_OK, stream)) vqfuzz::fail("run");
  if (flush && !drive(strm, in, a, b, piece, VQ_FLUSH, VQ_RUN_OK, stream)) vqfuzz::fail("flush");
  if (!drive(strm, in, b, n, piece, VQ_FINISH, VQ_STREAM_END, stream)) vqfuzz::fail("finish");
  if (vqfuzz::total64(strm.total_in_lo32, strm.total_in_hi32) != n) vqfuzz::fail("compressed input total");
  if (vqfuzz::total64(strm.total_out_lo32, strm.total_out_hi32) != stream.size()) vqfuzz::fail("compressed output total");
  VQX_vqCompressEnd(&strm);

  const std::string expect((const char*)in, n);
  for (int small : {0, 1}) {
    const vqfuzz::Outcome r =
        vqfuzz::decode((const uint8_t*)stream.data(), stream.size(), small, SIZE_MAX, 1 << 16);
    if (r.ret != VQ_STREAM_END) vqfuzz::fail("round trip did not end the stream");
    if (r.out != expect) vqfuzz::fail("round trip changed the data");
    if (r.total_in != stream.size()) vqfuzz::fail("round trip left input unread");
  }
  vqfuzz::pool().require_all_returned();
  return 0;
}
