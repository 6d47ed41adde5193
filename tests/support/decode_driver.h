// decode_driver.h -- drives a decompression stream over a whole input with
// chosen piece sizes for input and output, and reports everything a test
// may compare: the last result, the bytes accounted in total_out, both
// totals and the input left unread.
#ifndef VQPAK_TESTS_DECODE_DRIVER_H
#define VQPAK_TESTS_DECODE_DRIVER_H

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "vqlib.h"

namespace vqtest {

struct DecodeOutcome {
  int ret = 0;          // last result; kStuck if a call made no progress
  std::string out;      // bytes the calls reported as written (via avail_out)
  uint64_t totalIn = 0;
  uint64_t totalOut = 0;
  size_t unread = 0;    // input bytes never consumed
  long calls = 0;

  bool operator==(const DecodeOutcome& o) const {
    return ret == o.ret && out == o.out && totalIn == o.totalIn && totalOut == o.totalOut &&
           unread == o.unread;
  }
};

constexpr int kStuck = -100;
constexpr size_t kAll = std::numeric_limits<size_t>::max();

inline uint64_t total64(unsigned lo, unsigned hi) { return ((uint64_t)hi << 32) | lo; }

// Calls VQX_vqDecompress until it returns anything but VQ_OK, or until the
// input is used up and a call makes no progress (a truncated stream ends
// with ret == VQ_OK).  Each call sees at most inPiece input bytes and
// outPiece bytes of output space.  `outLimit` stops a runaway output.
inline DecodeOutcome decodeStream(const std::string& in, int small, size_t inPiece = kAll,
                                  size_t outPiece = 1 << 16, int verbosity = 0,
                                  size_t outLimit = 64u << 20) {
  DecodeOutcome r;
  vq_stream strm{};
  if (VQX_vqDecompressInit(&strm, verbosity, small) != VQ_OK) {
    r.ret = kStuck;
    return r;
  }
  size_t pos = 0;
  std::string buf;
  for (;;) {
    const size_t give = std::min(inPiece, in.size() - pos);
    strm.next_in = const_cast<char*>(in.data()) + pos;
    strm.avail_in = (unsigned)give;
    buf.assign(outPiece, '\0');
    strm.next_out = buf.data();
    strm.avail_out = (unsigned)outPiece;
    r.ret = VQX_vqDecompress(&strm);
    r.calls++;
    const size_t used = give - strm.avail_in;
    const size_t made = outPiece - strm.avail_out;
    pos += used;
    r.out.append(buf, 0, made);
    if (r.ret != VQ_OK) break;
    if (used == 0 && made == 0 && (pos == in.size() || give > 0)) {
      if (pos != in.size()) r.ret = kStuck;
      break;
    }
    if (r.out.size() > outLimit) break;
  }
  r.totalIn = total64(strm.total_in_lo32, strm.total_in_hi32);
  r.totalOut = total64(strm.total_out_lo32, strm.total_out_hi32);
  r.unread = in.size() - pos;
  VQX_vqDecompressEnd(&strm);
  return r;
}

}  // namespace vqtest

#endif  // VQPAK_TESTS_DECODE_DRIVER_H
