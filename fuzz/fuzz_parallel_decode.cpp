// fuzz_parallel_decode -- decodes arbitrary bytes with the sequential
// decoder and with the threaded one (one worker, then three), call by call
// with the same input and output pieces, and checks that the threaded one
// behaves the same.  After each stream's end the sequential decoder starts
// the next joined stream on a fresh record, the other one on the same
// record (VQX_vqDecompressNext); a last run does that with a sequential
// record too.  Per stream:
//   - while it reports VQ_OK, each call consumed, wrote and reported
//     exactly what the sequential decoder's call did;
//   - VQ_STREAM_END at the same call with the same totals;
//   - on an error, the sequential decoder ends with the same error after
//     the same number of input bytes, and everything the threaded one
//     wrote is a prefix of what the sequential one wrote (it holds back a
//     block until its CRC is verified, so it may stop earlier).
//
// Every record takes its memory from the shared pool (fuzz_common.h), which
// the threaded decoder allows: only the calling thread allocates.  So each
// run also checks that the end calls gave every block back.
//
// Then the paths that skip the copy into a caller's buffer against the
// literal decoder on the first stream: the lending call (whole blocks
// lent in place, the rest from a buffer) and the one-shot call (whole
// blocks copied into dest by workers) must give the same result and
// input consumed, and bytes that are a prefix of the literal decoder's
// (all of them on a clean end).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "decode/decoder_state.h"

namespace {

using vqfuzz::fail;

constexpr size_t kOutputCap = 32u << 20;

struct Decoder {
  vq_stream strm{};
  const uint8_t *in;
  size_t size;
  size_t pos = 0;
  std::string out;

  // threads < 0: a sequential record that goes on to joined streams with
  // VQX_vqDecompressNext; 0: one that starts afresh for each
  Decoder(const uint8_t *data, size_t n, int threads)
      : in(data), size(n), reuse(threads != 0) {
    vqfuzz::pool().attach(strm);
    if (VQX_vqDecompressInit(&strm, 0, 0) != VQ_OK) fail("init");
    if (threads > 0 && VQX_vqDecompressSetThreads(&strm, threads) != VQ_OK) fail("threads");
  }
  ~Decoder() { VQX_vqDecompressEnd(&strm); }

  // After VQ_STREAM_END: ready for the next joined stream.
  void next_stream() {
    if (reuse) {
      if (VQX_vqDecompressNext(&strm) != VQ_OK) fail("next stream refused");
      return;
    }
    VQX_vqDecompressEnd(&strm);
    strm = vq_stream{};
    vqfuzz::pool().attach(strm);
    if (VQX_vqDecompressInit(&strm, 0, 0) != VQ_OK) fail("init");
  }
  bool reuse;

  struct Step {
    int ret;
    size_t used, made;
    uint64_t total_in;
  };

  Step call(size_t in_piece, size_t out_piece) {
    std::string buf(out_piece, '\0');
    const size_t give = std::min(in_piece, size - pos);
    strm.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(in)) + pos;
    strm.avail_in = static_cast<unsigned>(give);
    strm.next_out = buf.data();
    strm.avail_out = static_cast<unsigned>(out_piece);
    Step s;
    s.ret = VQX_vqDecompress(&strm);
    s.used = give - strm.avail_in;
    s.made = out_piece - strm.avail_out;
    pos += s.used;
    out.append(buf, 0, s.made);
    s.total_in = (uint64_t(strm.total_in_hi32) << 32) | strm.total_in_lo32;
    return s;
  }
};

void compare(const uint8_t *data, size_t size, int threads, size_t in_piece, size_t out_piece) {
  Decoder seq(data, size, 0), par(data, size, threads);
  for (;;) {
    const Decoder::Step a = seq.call(in_piece, out_piece);
    const Decoder::Step b = par.call(in_piece, out_piece);
    if (seq.out.size() > kOutputCap) return;
    if (b.ret == VQ_OK || b.ret == VQ_STREAM_END) {
      if (a.ret != b.ret) fail("result differs");
      if (a.used != b.used || a.total_in != b.total_in) fail("input consumed differs");
      // Only the bytes of this call: what came before was compared
      // already, and comparing the whole output each time made small
      // output pieces cost the square of the output (minutes per input).
      if (a.made != b.made || seq.out.size() != par.out.size() ||
          seq.out.compare(seq.out.size() - a.made, a.made, par.out, par.out.size() - b.made,
                          b.made) != 0)
        fail("output differs");
      if (b.ret == VQ_STREAM_END) {
        if (seq.pos == size) return;
        seq.next_stream();
        par.next_stream();
        continue;
      }
      if (a.used == 0 && a.made == 0 && seq.pos == size) return;  // cut short
      continue;
    }
    // the threaded decoder stopped with an error: the sequential one must
    // reach the same one at the same input position
    Decoder::Step last = a;
    while (last.ret == VQ_OK) {
      if (seq.out.size() > kOutputCap) return;
      const size_t before = seq.pos, made_before = seq.out.size();
      last = seq.call(in_piece, out_piece);
      if (last.ret == VQ_OK && seq.pos == before && seq.out.size() == made_before &&
          seq.pos == size)
        fail("sequential decoder ends without the error");
    }
    if (last.ret != b.ret) fail("error differs");
    if (last.total_in != b.total_in) fail("input consumed at the error differs");
    if (seq.out.compare(0, par.out.size(), par.out) != 0) fail("output is not a prefix");
    return;
  }
}

struct Whole {
  int ret = VQ_OK; // the last result: VQ_OK when the input ran out first
  std::string out;
  uint64_t total_in = 0;
};

uint64_t total_in(const vq_stream &strm) {
  return (uint64_t(strm.total_in_hi32) << 32) | strm.total_in_lo32;
}

// The first stream with the literal decoder (threads < 0, the oracle) or
// with the threaded one's lending call, in input pieces of in_piece.
Whole decode_first(const uint8_t *data, size_t size, int threads, size_t in_piece) {
  Whole w;
  vq_stream strm{};
  if (VQX_vqDecompressInit(&strm, 0, 0) != VQ_OK) fail("init");
  if (threads < 0) static_cast<DState *>(strm.state)->literalDecode = True;
  if (threads > 0 && VQX_vqDecompressSetThreads(&strm, threads) != VQ_OK) fail("threads");
  std::string buf(1 << 16, '\0');
  size_t pos = 0;
  while (w.out.size() <= kOutputCap) {
    const size_t give = std::min(in_piece, size - pos);
    strm.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(data)) + pos;
    strm.avail_in = static_cast<unsigned>(give);
    size_t made;
    if (threads < 0) {
      strm.next_out = buf.data();
      strm.avail_out = static_cast<unsigned>(buf.size());
      w.ret = VQX_vqDecompress(&strm);
      made = buf.size() - strm.avail_out;
      w.out.append(buf, 0, made);
    } else {
      const char *bytes = nullptr;
      unsigned n = 0;
      w.ret = VQX_vqDecompressLend(&strm, &bytes, &n);
      if (n > 0 && w.ret != VQ_OK) fail("bytes lent with a result other than VQ_OK");
      made = n;
      w.out.append(bytes == nullptr ? "" : bytes, n);
    }
    const size_t used = give - strm.avail_in;
    pos += used;
    if (w.ret != VQ_OK || (used == 0 && made == 0 && pos == size)) break;
  }
  w.total_in = total_in(strm);
  VQX_vqDecompressEnd(&strm);
  return w;
}

void compare_uncopied(const uint8_t *data, size_t size) {
  const Whole oracle = decode_first(data, size, -1, SIZE_MAX);
  if (oracle.out.size() > kOutputCap) return;
  const size_t in_piece = 1 + size % 5000;
  for (size_t piece : {SIZE_MAX, in_piece}) {
    const Whole lent = decode_first(data, size, 3, piece);
    if (lent.ret != oracle.ret) fail("lending: result differs");
    if (lent.total_in != oracle.total_in) fail("lending: input consumed differs");
    if (oracle.out.compare(0, lent.out.size(), lent.out) != 0) fail("lending: not a prefix");
    if (lent.ret == VQ_STREAM_END && lent.out.size() != oracle.out.size())
      fail("lending: output differs");
  }
  // one byte more than the stream holds: room is never what stops it
  const char kUntouched = '\x5a';
  std::string dest(oracle.out.size() + 1, kUntouched);
  unsigned len = static_cast<unsigned>(dest.size());
  const int r = VQX_vqBuffToBuffDecompressThreads(dest.data(), &len,
                                                  reinterpret_cast<const char *>(data),
                                                  static_cast<unsigned>(size), 0, 0, 3);
  const int want = oracle.ret == VQ_STREAM_END ? VQ_OK
                   : oracle.ret == VQ_OK       ? VQ_UNEXPECTED_EOF
                                               : oracle.ret;
  if (r != want) fail("one-shot: result differs");
  if (r == VQ_OK && (len != oracle.out.size() || dest.compare(0, len, oracle.out) != 0))
    fail("one-shot: output differs");
  // what dest holds is a prefix of the stream's bytes, then untouched
  size_t k = 0;
  while (k < oracle.out.size() && dest[k] == oracle.out[k]) k++;
  for (size_t i = k; i < dest.size(); i++)
    if (dest[i] != kUntouched && r != VQ_OK) fail("one-shot: bytes beyond the verified prefix");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  compare(data, size, 1, SIZE_MAX, 1 << 16);
  compare(data, size, 3, SIZE_MAX, 1 << 16);
  // piece sizes from the input's length, so a finding replays exactly
  const size_t in_piece = 1 + size % 7;
  const size_t out_piece = size % 4 == 0 ? 1 + size % 7 : 1 + (size * 37) % 4093;
  compare(data, size, 3, in_piece, out_piece);
  compare(data, size, -1, in_piece, out_piece);
  compare_uncopied(data, size);
  vqfuzz::pool().require_all_returned();
  return 0;
}
