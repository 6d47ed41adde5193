// fuzz_decode_diff -- decodes arbitrary bytes with the fast paths and with
// the literal ones (the stream's internal switch) and requires the two to
// agree exactly: every result code, the output bytes, both totals, the input
// left unread, and what three more calls after a failure do.  Each mode is
// run with the input whole and again cut into small pieces with small
// output buffers, so the fast loops' hand-over to the bit-by-bit reads and
// the output stage's stops at a full buffer are both exercised.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "common/internal.h"

namespace {

struct Run {
  std::vector<int> rets;  // each change of result, and the calls after a failure
  std::string out;
  uint64_t totalIn = 0, totalOut = 0;
  size_t unread = 0;
  bool operator==(const Run& o) const {
    return rets == o.rets && out == o.out && totalIn == o.totalIn && totalOut == o.totalOut &&
           unread == o.unread;
  }
};

Run decode(const uint8_t* in, size_t size, int small, bool literal, size_t inPiece, size_t outPiece) {
  Run r;
  vq_stream strm{};
  if (VQX_vqDecompressInit(&strm, 0, small) != VQ_OK) std::abort();
  static_cast<DState*>(strm.state)->literalDecode = literal ? True : False;
  std::string buf(outPiece, '\0');
  size_t pos = 0;
  for (int after_failure = 0; after_failure < 4;) {
    const size_t give = std::min(inPiece, size - pos);
    strm.next_in = (char*)(in + pos);
    strm.avail_in = (unsigned)give;
    strm.next_out = buf.data();
    strm.avail_out = (unsigned)outPiece;
    const int ret = VQX_vqDecompress(&strm);
    const size_t used = give - strm.avail_in, made = outPiece - strm.avail_out;
    pos += used;
    r.out.append(buf, 0, made);
    if (r.rets.empty() || r.rets.back() != ret || ret != VQ_OK) r.rets.push_back(ret);
    if (ret == VQ_STREAM_END) break;
    if (ret != VQ_OK)
      after_failure++;
    else if (used == 0 && made == 0)
      break;  // waits for input that never comes
    // Both paths stop here at the same call when they agree so far.
    if (r.out.size() >= vqfuzz::kOutputCap) break;
  }
  r.totalIn = vqfuzz::total64(strm.total_in_lo32, strm.total_in_hi32);
  r.totalOut = vqfuzz::total64(strm.total_out_lo32, strm.total_out_hi32);
  r.unread = size - pos;
  if (VQX_vqDecompressEnd(&strm) != VQ_OK) std::abort();
  return r;
}

void require_same(const Run& fast, const Run& literal, const char* what) {
  if (fast == literal) return;
  std::fprintf(stderr, "%s: results %zu/%zu, out %zu/%zu, in %llu/%llu, unread %zu/%zu\n", what,
               fast.rets.size(), literal.rets.size(), fast.out.size(), literal.out.size(),
               (unsigned long long)fast.totalIn, (unsigned long long)literal.totalIn, fast.unread,
               literal.unread);
  vqfuzz::fail("fast and literal decoding differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Piece sizes from the input's length, so a finding replays exactly.
  const size_t inPiece = 1 + size % 23;
  const size_t outPiece = 1 + (size * 37) % 997;
  for (int small = 0; small <= 1; small++) {
    require_same(decode(data, size, small, false, SIZE_MAX, 1 << 16),
                 decode(data, size, small, true, SIZE_MAX, 1 << 16), small ? "small, whole" : "fast, whole");
    require_same(decode(data, size, small, false, inPiece, outPiece),
                 decode(data, size, small, true, inPiece, outPiece), small ? "small, pieces" : "fast, pieces");
  }
  return 0;
}
