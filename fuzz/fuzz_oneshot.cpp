// fuzz_oneshot -- the one-shot calls with destinations around the exact
// size.  Compression must fit exactly when the destination holds the
// stream, give the same bytes as the stream interface, and report a full
// destination otherwise.  Decompression is tried on the intact stream, on
// it cut short, with garbage behind it, with a bit flipped, and on raw
// bytes; each verdict must match what the stream decoder says about the
// same bytes.
//
// Compression works on the input's data; decompression mostly on the
// sample streams (fuzz_common.h), whose data is known, so that a run costs
// one decode rather than a compression first.
//
// Parameters, in the order read (from the end, see vqfuzz::Reader): mode,
// decoder mode and level; two bytes for where to cut or flip; how the
// destination is sized.  The rest is data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_common.h"

namespace {

enum class Mode { kCompress, kWhole, kCut, kGarbage, kFlip, kRaw };

// A heap block of exactly n bytes (at least one, so that a zero capacity
// still passes a real pointer), so the sanitizer traps a write past it.
struct Exact {
  explicit Exact(size_t n) : p(static_cast<char*>(std::malloc(n == 0 ? 1 : n))) {}
  ~Exact() { std::free(p); }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  char* p;
};

// A capacity near `need`: exact, short by some, roomy by some, or tiny.
unsigned capacity(size_t need, uint8_t how, uint16_t amount) {
  switch (how % 4) {
    case 0: return (unsigned)need;
    case 1: return need == 0 ? 0 : (unsigned)(need - 1 - amount % need);
    case 2: return (unsigned)(need + amount % 64);
    default: return amount % 16;
  }
}

void check_compress(const std::string& data, int level, uint8_t how, uint16_t amount, const std::string& want) {
  const unsigned cap = capacity(want.size(), how, amount);
  Exact dest(cap);
  Exact src(data.size());
  std::memcpy(src.p, data.data(), data.size());
  unsigned len = cap;
  const int r = VQX_vqBuffToBuffCompress(dest.p, &len, src.p, (unsigned)data.size(), level, 0, 0);
  if (cap >= want.size()) {
    if (r != VQ_OK) vqfuzz::fail("compress into a large enough destination failed");
    if (len != want.size() || std::memcmp(dest.p, want.data(), len) != 0)
      vqfuzz::fail("one-shot compression differs from the stream interface");
  } else if (r != VQ_OUTBUFF_FULL) {
    vqfuzz::fail("compress into a short destination did not report it full");
  }
  if (std::memcmp(src.p, data.data(), data.size()) != 0) vqfuzz::fail("compress wrote into its source");
}

// The stream decoder's verdict on `src`, against which the one-shot call is
// judged: its result, and its output when it reached the end.
void check_decompress(const std::string& src_bytes, int small, uint8_t how, uint16_t amount) {
  const vqfuzz::Outcome ref =
      vqfuzz::decode((const uint8_t*)src_bytes.data(), src_bytes.size(), small, SIZE_MAX, 1 << 16);
  if (ref.ret == vqfuzz::kCapped) return;  // more output than worth checking
  const unsigned cap = capacity(ref.out.size(), how, amount);
  Exact dest(cap);
  Exact src(src_bytes.size());
  std::memcpy(src.p, src_bytes.data(), src_bytes.size());
  unsigned len = cap;
  const int r = VQX_vqBuffToBuffDecompress(dest.p, &len, src.p, (unsigned)src_bytes.size(), small, 0);
  if (std::memcmp(src.p, src_bytes.data(), src_bytes.size()) != 0) vqfuzz::fail("decompress wrote into its source");

  if (ref.ret == VQ_STREAM_END) {
    if (cap >= ref.out.size()) {
      if (r != VQ_OK) vqfuzz::fail("decompress of a whole stream failed");
      if (len != ref.out.size() || std::memcmp(dest.p, ref.out.data(), len) != 0)
        vqfuzz::fail("one-shot output differs from the stream decoder's");
    } else if (r != VQ_OUTBUFF_FULL) {
      vqfuzz::fail("decompress into a short destination did not report it full");
    }
    return;
  }
  if (ref.ret == VQ_OK) {  // the input ran out before the end of the stream
    // Everything the cut source holds fits (also exactly): the source is
    // what ended.  Otherwise the destination filled first.
    if (cap >= ref.out.size()) {
      if (r != VQ_UNEXPECTED_EOF) vqfuzz::fail("cut source not reported as an unexpected end");
    } else if (r != VQ_OUTBUFF_FULL) {
      vqfuzz::fail("cut source into a small destination: wrong result");
    }
    return;
  }
  // A data error: the same error, unless the destination filled first.
  // The reference's output is no bound here: the call that finds a bad
  // block CRC does not count the block's bytes it already wrote.
  if (r != ref.ret && r != VQ_OUTBUFF_FULL) vqfuzz::fail("decompress result differs from the stream decoder's");
}

// A whole sample stream, perhaps with garbage behind it: its data back
// exactly when it fits, a full destination otherwise.  Known answers, so
// no reference decode is needed.
void check_whole(const std::string& src_bytes, const std::string& want, int small, uint8_t how, uint16_t amount) {
  const unsigned cap = capacity(want.size(), how, amount);
  Exact dest(cap);
  Exact src(src_bytes.size());
  std::memcpy(src.p, src_bytes.data(), src_bytes.size());
  unsigned len = cap;
  const int r = VQX_vqBuffToBuffDecompress(dest.p, &len, src.p, (unsigned)src_bytes.size(), small, 0);
  if (cap >= want.size()) {
    if (r != VQ_OK || len != want.size() || std::memcmp(dest.p, want.data(), len) != 0)
      vqfuzz::fail("a whole stream did not come back exactly");
  } else if (r != VQ_OUTBUFF_FULL) {
    vqfuzz::fail("decompress into a short destination did not report it full");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  vqfuzz::Reader in(raw, size);
  const uint8_t flags = in.byte();
  const uint16_t where = in.u16();
  const uint8_t sizing = in.byte();
  const int small = flags & 1;
  const Mode mode = static_cast<Mode>((flags >> 1) % 6);
  std::string data = in.rest();

  switch (mode) {
    case Mode::kCompress: {
      // The data itself, at level 1 or 2 (small levels: see clamp_level).
      const int level = 1 + ((flags >> 4) & 1);
      const std::string stream = vqfuzz::compress((const uint8_t*)data.data(), data.size(), level, 30);
      check_compress(data, level, sizing, where, stream);
      break;
    }
    case Mode::kRaw:
      vqfuzz::clamp_level((uint8_t*)data.data(), data.size());
      check_decompress(data, small, sizing, where);
      break;
    default: {
      // A sample stream, whole or damaged; which one from the data's first byte.
      const std::vector<vqfuzz::Sample>& all = vqfuzz::samples();
      const vqfuzz::Sample& sample = all[(data.empty() ? 0 : (uint8_t)data[0]) % all.size()];
      std::string src = sample.stream;
      switch (mode) {
        case Mode::kCut: src.resize(where % src.size()); break;
        case Mode::kGarbage: src += data.substr(0, 1 + where % 64); break;
        case Mode::kFlip: src[(where >> 3) % src.size()] ^= (char)(1 << (where & 7)); break;
        default: break;
      }
      vqfuzz::clamp_level((uint8_t*)src.data(), src.size());  // a flip can raise it
      if (mode == Mode::kWhole || mode == Mode::kGarbage) {
        check_whole(src, sample.data, small, sizing, where);
      } else {
        check_decompress(src, small, sizing, where);
      }
      break;
    }
  }
  vqfuzz::pool().require_all_returned();
  return 0;
}
