// stream_memory.cpp -- VQX_vqStreamMemory: the most a live stream of either
// direction can take through its hooks.
//
// Each allocating stage reports its own figure from the sizes it allocates
// with (encode/parallel_coder.cpp, encode/extreme.cpp, decode/block_parser.cpp,
// mt/parallel_decode.cpp, ...); this only finds the direction and adds.
#include "api/stream_support.h"
#include "common/internal.h"

extern "C" int VQX_vqStreamMemory(vq_stream *strm, unsigned long long *most) {
  if (most == nullptr) return VQ_PARAM_ERROR;
  if (const EState *e = live_state<EState>(strm)) {
    *most = compress_stream_memory(e);
    return VQ_OK;
  }
  if (const DState *d = live_state<DState>(strm)) {
    *most = decompress_stream_memory(d);
    return VQ_OK;
  }
  return VQ_PARAM_ERROR;
}
