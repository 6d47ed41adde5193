// fuzz_common.h -- the stream drivers the fuzz targets share.
#ifndef VQPAK_FUZZ_COMMON_H
#define VQPAK_FUZZ_COMMON_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vqlib.h"

namespace vqfuzz {

// Stops a decode once this much output has been produced: a few hundred
// input bytes can legitimately stand for gigabytes.
constexpr size_t kOutputCap = 256u << 10;
constexpr int kCapped = 100;  // pseudo-result: stopped at the cap

struct Outcome {
  int ret = 0;
  std::string out;  // bytes the calls reported as written
  uint64_t totalIn = 0, totalOut = 0;
};

inline uint64_t total64(unsigned lo, unsigned hi) { return ((uint64_t)hi << 32) | lo; }

// Feeds `in` in pieces of inPiece bytes with outPiece bytes of output
// space per call, until a result other than VQ_OK, the end of the input
// with no further progress, or the output cap.
inline Outcome decode(const uint8_t* in, size_t size, int small, size_t inPiece, size_t outPiece) {
  Outcome r;
  vq_stream strm{};
  if (VQX_vqDecompressInit(&strm, 0, small) != VQ_OK) std::abort();
  std::string buf(outPiece, '\0');
  size_t pos = 0;
  for (;;) {
    const size_t give = std::min(inPiece, size - pos);
    strm.next_in = (char*)(in + pos);
    strm.avail_in = (unsigned)give;
    strm.next_out = buf.data();
    strm.avail_out = (unsigned)outPiece;
    r.ret = VQX_vqDecompress(&strm);
    const size_t used = give - strm.avail_in, made = outPiece - strm.avail_out;
    pos += used;
    r.out.append(buf, 0, made);
    if (r.ret != VQ_OK) break;
    if (used == 0 && made == 0 && pos == size) break;  // truncated: waits for input
    if (used == 0 && made == 0) {
      std::fprintf(stderr, "decoder made no progress with input and output space\n");
      std::abort();
    }
    if (r.out.size() >= kOutputCap) {
      r.ret = kCapped;
      break;
    }
  }
  r.totalIn = total64(strm.total_in_lo32, strm.total_in_hi32);
  r.totalOut = total64(strm.total_out_lo32, strm.total_out_hi32);
  if (r.totalIn != pos || r.totalOut != r.out.size()) {
    std::fprintf(stderr, "totals disagree with the bytes moved\n");
    std::abort();
  }
  if (VQX_vqDecompressEnd(&strm) != VQ_OK) std::abort();
  return r;
}

inline bool isPrefix(const std::string& a, const std::string& b) {
  return a.size() <= b.size() && b.compare(0, a.size(), a) == 0;
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace vqfuzz

#endif  // VQPAK_FUZZ_COMMON_H
