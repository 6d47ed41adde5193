// fuzz_common.h -- what the fuzz targets share: a reusing allocator, the
// stream drivers, and the checks' failure report.
//
// Why the allocator: a decoder record takes up to 3.6 MB and an encoder
// record 7 MB, and under AddressSanitizer every such allocation is a fresh
// mapping whose pages fault in one by one and are unmapped again at the end
// call.  Handing the same blocks back through vqalloc/vqfree takes that off
// every run.  Blocks that wait in the pool are poisoned, so a use after the
// end call still traps, and each run checks that every block came back, so
// a leak is caught at the run that made it rather than at exit.
#ifndef VQPAK_FUZZ_COMMON_H
#define VQPAK_FUZZ_COMMON_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// clang says so through __has_feature, gcc (which builds the stored-input
// replays) through __SANITIZE_ADDRESS__.
#if defined(__SANITIZE_ADDRESS__)
#define VQFUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQFUZZ_ASAN 1
#endif
#endif
#ifdef VQFUZZ_ASAN
#include <sanitizer/asan_interface.h>
#define VQFUZZ_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VQFUZZ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#ifndef VQFUZZ_POISON
#define VQFUZZ_POISON(p, n) ((void)(p), (void)(n))
#define VQFUZZ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "vqlib.h"

namespace vqfuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Blocks of exactly the sizes the library asks for, kept for the next
// record.  A fuzz process runs one input at a time, so this needs no lock;
// it lives in the target, never in the library, which keeps no writable
// global state of its own.
class BlockPool {
 public:
  static void* alloc(void* opaque, int items, int size) {
    return static_cast<BlockPool*>(opaque)->take(static_cast<size_t>(items) * static_cast<size_t>(size));
  }
  static void release(void* opaque, void* p) { static_cast<BlockPool*>(opaque)->give_back(p); }

  // Points a fresh record's hooks at this pool.
  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  // The pool dies with the process, before the leak check runs; what it
  // still keeps must go with it or the check would blame the library.
  ~BlockPool() {
    for (Block& b : blocks_) {
      if (!b.busy) {
        VQFUZZ_UNPOISON(b.p, b.size);
        std::free(b.p);
      }
    }
  }

  void attach(vq_stream& strm) {
    strm.vqalloc = &BlockPool::alloc;
    strm.vqfree = &BlockPool::release;
    strm.opaque = this;
  }
  // Every block handed out must be back by the end of a run.
  void require_all_returned() const {
    for (const Block& b : blocks_) {
      if (b.busy) fail("a stream's memory was not released by its end call");
    }
  }

 private:
  struct Block {
    void* p;
    size_t size;
    bool busy;
  };
  // Past this the pool stops keeping blocks: a target that cycles through
  // many sizes must not grow without bound.
  static constexpr size_t kKeepBytes = size_t(128) << 20;
  // The library must not read memory it never wrote.  A reused block starts
  // like a fresh one from the sanitizer's allocator (its first 4 KB filled
  // with 0xbe), so such a read behaves the same on replay.
  static constexpr size_t kFillBytes = 4096;

  void* take(size_t n) {
    for (Block& b : blocks_) {
      if (!b.busy && b.size == n) {
        VQFUZZ_UNPOISON(b.p, n);
        std::memset(b.p, 0xbe, std::min(n, kFillBytes));
        b.busy = true;
        return b.p;
      }
    }
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) return nullptr;
    if (kept_ + n <= kKeepBytes) {
      blocks_.push_back({p, n, true});
      kept_ += n;
    }
    return p;
  }
  void give_back(void* p) {
    for (Block& b : blocks_) {
      if (b.p == p) {
        if (!b.busy) fail("a block was freed twice");
        b.busy = false;
        VQFUZZ_POISON(p, b.size);
        return;
      }
    }
    std::free(p);
  }

  std::vector<Block> blocks_;
  size_t kept_ = 0;
};

// One pool per fuzz process.
inline BlockPool& pool() {
  static BlockPool p;
  return p;
}

// Stops a decode once this much output has been produced: a few hundred
// input bytes can legitimately stand for gigabytes, and past the first
// blocks more output only repeats the same paths.
constexpr size_t kOutputCap = 32u << 10;
constexpr int kCapped = 100;  // pseudo-result: stopped at the cap

struct Outcome {
  int ret = 0;
  std::string out;  // bytes the calls reported as written
  uint64_t total_in = 0, total_out = 0;
};

inline uint64_t total64(unsigned lo, unsigned hi) { return ((uint64_t)hi << 32) | lo; }

// Feeds `in` in pieces of in_piece bytes with out_piece bytes of output
// space per call, until a result other than VQ_OK, the end of the input
// with no further progress, or `cap` bytes of output.
inline Outcome decode(const uint8_t* in, size_t size, int small, size_t in_piece, size_t out_piece,
                      size_t cap = kOutputCap) {
  Outcome r;
  vq_stream strm{};
  pool().attach(strm);
  if (VQX_vqDecompressInit(&strm, 0, small) != VQ_OK) std::abort();
  // One output buffer per process, grown as needed: the run's own cost,
  // not the allocator's, is what the fuzzer should spend its time on.
  static std::vector<char> buf;
  if (buf.size() < out_piece) buf.resize(out_piece);
  size_t pos = 0;
  for (;;) {
    const size_t give = std::min(in_piece, size - pos);
    strm.next_in = (char*)(in + pos);
    strm.avail_in = (unsigned)give;
    strm.next_out = buf.data();
    strm.avail_out = (unsigned)out_piece;
    r.ret = VQX_vqDecompress(&strm);
    const size_t used = give - strm.avail_in, made = out_piece - strm.avail_out;
    pos += used;
    r.out.append(buf.data(), made);
    if (r.ret != VQ_OK) break;
    if (used == 0 && made == 0 && pos == size) break;  // truncated: waits for input
    if (used == 0 && made == 0) {
      std::fprintf(stderr, "decoder made no progress with input and output space\n");
      std::abort();
    }
    if (r.out.size() >= cap) {
      r.ret = kCapped;
      break;
    }
  }
  r.total_in = total64(strm.total_in_lo32, strm.total_in_hi32);
  r.total_out = total64(strm.total_out_lo32, strm.total_out_hi32);
  if (r.total_in != pos || r.total_out != r.out.size()) {
    std::fprintf(stderr, "totals disagree with the bytes moved\n");
    std::abort();
  }
  if (VQX_vqDecompressEnd(&strm) != VQ_OK) std::abort();
  return r;
}

// Compresses `in` in one finishing call through the pool; the stream the
// structured targets build their inputs from.
inline std::string compress(const uint8_t* in, size_t n, int level, int work_factor) {
  vq_stream strm{};
  pool().attach(strm);
  if (VQX_vqCompressInit(&strm, level, 0, work_factor) != VQ_OK) fail("compress init");
  std::string out;
  char buf[4096];
  strm.next_in = (char*)in;
  strm.avail_in = (unsigned)n;
  for (;;) {
    strm.next_out = buf;
    strm.avail_out = sizeof buf;
    const int r = VQX_vqCompress(&strm, VQ_FINISH);
    out.append(buf, sizeof buf - strm.avail_out);
    if (r == VQ_STREAM_END) break;
    if (r != VQ_FINISH_OK) fail("compress");
  }
  VQX_vqCompressEnd(&strm);
  return out;
}

// Streams whose header names level 3 to 9 are decoded as level 1: the
// level only bounds the block size, and a run code of a few bytes fills a
// whole block, so at level 9 most of a run went on writing 900,000 copies
// of one byte.  Other header digits are left alone, so their refusal is
// still fuzzed.  Works on the target's own copy of the input.
inline void clamp_level(uint8_t* in, size_t size) {
  if (size >= 4 && in[3] >= '3' && in[3] <= '9') in[3] = '1';
}

// A fixed set of valid streams with their data, made once per process:
// the targets about what surrounds a stream (joining, cutting, trailing
// bytes, destination sizes) take them from here instead of compressing on
// every run, which costs a millisecond a block under the sanitizers.  They
// are kept small, since decoding is the cost that remains: joined, their
// boundaries still fall anywhere in the buffered reader's 5000-byte reads.
struct Sample {
  std::string data;
  std::string stream;
};

inline const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = [] {
    std::vector<Sample> v;
    uint32_t x = 12345;
    auto next = [&x] { return x = x * 1103515245u + 12345u; };
    auto noise = [&](size_t n) {
      std::string s(n, '\0');
      for (char& c : s) c = (char)(next() >> 16);
      return s;
    };
    auto words = [&](size_t n) {
      static const char* w[] = {"block ", "stream ", "run ", "the ", "of ", "sort\n", "table ", "zero "};
      std::string s;
      while (s.size() < n) s += w[(next() >> 16) % 8];
      s.resize(n);
      return s;
    };
    const std::string inputs[] = {"", "a", "hello, hello", std::string(300, 'z'), words(100), words(2000),
                                  noise(40), noise(700), noise(1800), words(9000),
                                  std::string(5000, '\0') + "end"};
    int level = 1;
    for (const std::string& in : inputs) {
      v.push_back({in, compress((const uint8_t*)in.data(), in.size(), level, 30)});
      level = 3 - level;  // 1 and 2 by turns
    }
    return v;
  }();
  return all;
}

inline bool is_prefix(const std::string& a, const std::string& b) {
  return a.size() <= b.size() && b.compare(0, a.size(), a) == 0;
}

// Every target's parameter reader.  Parameters are read off the END of a
// fuzz input, last byte first, and the data is what is left at the front:
// a valid stream, or any seed file, with parameter bytes appended is still
// that stream to a target, so seeds need no per-target prefix and a
// mutation of the parameters leaves the data where it was.  Past the start
// of the input every read gives 0, so any input, even an empty one, is a
// valid script.  To write an input by hand, append the parameters in the
// reverse of the order they are read (see behind()).
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t byte() { return end_ > p_ ? *--end_ : 0; }
  // Little-endian: the first byte read is the low one.
  uint16_t u16() {
    const unsigned lo = byte();
    return (uint16_t)(lo | (unsigned)byte() << 8);
  }
  uint32_t u32() {
    const uint32_t lo = u16();
    return lo | (uint32_t)u16() << 16;
  }
  // The next n bytes of the data (fewer at its end), from the front.
  std::string take(size_t n) {
    n = std::min(n, left());
    std::string s((const char*)p_, n);
    p_ += n;
    return s;
  }
  std::string rest() { return take(left()); }
  // The data not yet taken, in place.
  const uint8_t* data() const { return p_; }
  size_t left() const { return (size_t)(end_ - p_); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// An input for a Reader: the data, then the parameters given here in the
// order the target reads them, stored back to front.
inline std::string behind(const std::string& data, const std::string& params) {
  return data + std::string(params.rbegin(), params.rend());
}

}  // namespace vqfuzz

#endif  // VQPAK_FUZZ_COMMON_H
