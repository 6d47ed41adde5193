// stream_compress.h -- compresses a string through the stream interface,
// flushing at chosen offsets, for tests and fuzz seeds that need streams
// with block boundaries in known places.
#pragma once

#include <string>
#include <vector>

#include "vqlib.h"

namespace vqtest {

// One VQX_vqBuffToBuffCompress call with room for any input; "" on failure.
inline std::string compress_whole(const std::string& data, int level) {
  std::string out(data.size() + data.size() / 50 + 1000, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  if (VQX_vqBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                               static_cast<unsigned>(data.size()), level, 0, 0) != VQ_OK)
    return "";
  out.resize(len);
  return out;
}

// Compresses `in` at `level`, flushing after each offset in `flushAt`
// (ascending) and finishing at the end.  Returns the stream, or "" on any
// failure.
inline std::string compressWithFlushes(const std::string& in, int level,
                                       const std::vector<size_t>& flushAt = {}) {
  vq_stream strm{};
  if (VQX_vqCompressInit(&strm, level, 0, 0) != VQ_OK) return "";
  std::string out;
  std::vector<char> buf(1 << 16);
  auto drive = [&](int action, size_t from, size_t to, int done) {
    strm.next_in = const_cast<char*>(in.data()) + from;
    strm.avail_in = static_cast<unsigned>(to - from);
    for (;;) {
      strm.next_out = buf.data();
      strm.avail_out = static_cast<unsigned>(buf.size());
      const int r = VQX_vqCompress(&strm, action);
      out.append(buf.data(), buf.size() - strm.avail_out);
      if (r < 0) return false;
      if (r == done) return true;
    }
  };
  size_t pos = 0;
  bool ok = true;
  for (size_t f : flushAt) {
    ok = ok && drive(VQ_FLUSH, pos, f, VQ_RUN_OK);
    pos = f;
  }
  ok = ok && drive(VQ_FINISH, pos, in.size(), VQ_STREAM_END);
  VQX_vqCompressEnd(&strm);
  return ok ? out : "";
}

}  // namespace vqtest
