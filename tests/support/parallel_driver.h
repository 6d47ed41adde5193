// parallel_driver.h -- drives a compression stream the way a caller with
// small buffers would: input offered in chunks of a fixed size, output taken
// in chunks of another, flushes at chosen offsets.  Records what had been
// handed out when each flush completed, so tests can compare the threaded
// and single-threaded streams call by call as well as byte by byte.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "vqlib.h"

namespace vqtest {

struct DriveOptions {
  int level = 1;
  int threads = -1; // -1: never call VQX_vqCompressSetThreads
  size_t in_chunk = 1 << 20;
  size_t out_chunk = 1 << 20;
  std::vector<size_t> flush_at; // ascending input offsets
  int verbosity = 0;
};

struct DriveResult {
  int error = 0;                     // first negative result, 0 if none
  std::string out;
  std::vector<size_t> out_at_flush;  // output size when each flush completed
};

inline DriveResult drive_compress(const std::string &in, const DriveOptions &o) {
  DriveResult r;
  vq_stream strm{};
  int ret = VQX_vqCompressInit(&strm, o.level, o.verbosity, 0);
  if (ret != VQ_OK) {
    r.error = ret;
    return r;
  }
  if (o.threads >= 0) {
    ret = VQX_vqCompressSetThreads(&strm, o.threads);
    if (ret != VQ_OK) {
      r.error = ret;
      VQX_vqCompressEnd(&strm);
      return r;
    }
  }
  std::vector<char> buf(o.out_chunk);
  // Runs one action over in[from, to) until it reports `done`.  RUN is
  // offered in_chunk bytes at a time; a flush or finish fixes its bytes at
  // once, as the protocol requires.
  auto run = [&](int action, size_t from, size_t to, int done) {
    size_t pos = from;
    for (;;) {
      if (action == VQ_RUN && pos == to) return true;
      size_t give = action == VQ_RUN ? std::min(o.in_chunk, to - pos) : to - pos;
      strm.next_in = const_cast<char *>(in.data()) + pos;
      strm.avail_in = static_cast<unsigned>(give);
      strm.next_out = buf.data();
      strm.avail_out = static_cast<unsigned>(buf.size());
      const int res = VQX_vqCompress(&strm, action);
      pos += give - strm.avail_in;
      r.out.append(buf.data(), buf.size() - strm.avail_out);
      if (res < 0) {
        r.error = res;
        return false;
      }
      if (action != VQ_RUN && res == done) return true;
    }
  };
  size_t pos = 0;
  bool ok = true;
  for (size_t f : o.flush_at) {
    ok = ok && run(VQ_RUN, pos, f, VQ_RUN_OK) && run(VQ_FLUSH, f, f, VQ_RUN_OK);
    if (ok) r.out_at_flush.push_back(r.out.size());
    pos = f;
  }
  ok = ok && run(VQ_RUN, pos, in.size(), VQ_RUN_OK) &&
       run(VQ_FINISH, in.size(), in.size(), VQ_STREAM_END);
  VQX_vqCompressEnd(&strm);
  return r;
}

// Mixed data that exercises every stage: text-like words, long runs (some
// longer than the run-length stage's 255-byte cap, some across block
// boundaries at level 1) and incompressible stretches.
inline std::string mixed_data(size_t n, unsigned seed = 7) {
  static const char *const kWords[] = {"block ", "sort ", "the ", "stream ",
                                       "of ", "bits ", "coder\n", "and "};
  std::string s;
  s.reserve(n + 1024);
  unsigned x = seed;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  while (s.size() < n) {
    const unsigned kind = next() % 10;
    if (kind < 6) {
      for (int i = 0; i < 40; i++) s += kWords[next() % 8];
    } else if (kind < 8) {
      s.append(1 + next() % 700, static_cast<char>('a' + next() % 3));
    } else {
      for (int i = 0; i < 600; i++) s += static_cast<char>(next());
    }
  }
  s.resize(n);
  return s;
}

} // namespace vqtest
