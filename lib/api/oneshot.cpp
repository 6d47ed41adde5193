// oneshot.cpp -- the one-shot buffer calls: a whole stream from one buffer
// into another, through a stream record on the stack.
#include "api/stream_support.h"
#include "common/internal.h"


extern "C" int VQX_vqBuffToBuffCompressThreads(
    char *dest, unsigned int *destLen, const char *source, unsigned int sourceLen,
    int blockSize100k, int verbosity, int workFactor, int threads) {
  if (dest == nullptr || destLen == nullptr || source == nullptr ||
      !compress_params_ok(blockSize100k, verbosity, workFactor) || threads < 0)
    return VQ_PARAM_ERROR;

  vq_stream strm;
  strm.vqalloc = nullptr;
  strm.vqfree = nullptr;
  strm.opaque = nullptr;
  int ret = VQX_vqCompressInit(&strm, blockSize100k, verbosity, workFactor);
  if (ret != VQ_OK) return ret;
  // One thread is the stream's default; the plain call makes no extra call.
  if (threads != 1) {
    ret = VQX_vqCompressSetThreads(&strm, threads);
    if (ret != VQ_OK) {
      VQX_vqCompressEnd(&strm);
      return ret;
    }
  }

  strm.next_in = const_cast<char *>(source); // only ever read through
  strm.next_out = dest;
  strm.avail_in = sourceLen;
  strm.avail_out = *destLen;

  // One finishing call either fits the whole stream or proves it does not.
  // A call that could make no progress at all (nothing to take, no room to
  // give) is the stream's sequence error; here it only means no room.
  ret = VQX_vqCompress(&strm, VQ_FINISH);
  if (ret == VQ_FINISH_OK || (ret == VQ_SEQUENCE_ERROR && strm.avail_out == 0)) {
    VQX_vqCompressEnd(&strm);
    return VQ_OUTBUFF_FULL;
  }
  if (ret != VQ_STREAM_END) {
    VQX_vqCompressEnd(&strm);
    return ret;
  }
  *destLen -= strm.avail_out;
  VQX_vqCompressEnd(&strm);
  return VQ_OK;
}

extern "C" int VQX_vqBuffToBuffCompress(char *dest, unsigned int *destLen,
                                        const char *source, unsigned int sourceLen,
                                        int blockSize100k, int verbosity,
                                        int workFactor) {
  return VQX_vqBuffToBuffCompressThreads(dest, destLen, source, sourceLen,
                                         blockSize100k, verbosity, workFactor, 1);
}

namespace {

// threads < 0: the sequential decoder (no thread count is set).
int decompress_buffer(char *dest, unsigned int *destLen, const char *source,
                      unsigned int sourceLen, int small, int verbosity, int threads) {
  if (dest == nullptr || destLen == nullptr || source == nullptr ||
      !decompress_params_ok(small, verbosity))
    return VQ_PARAM_ERROR;

  vq_stream strm;
  strm.vqalloc = nullptr;
  strm.vqfree = nullptr;
  strm.opaque = nullptr;
  int ret = VQX_vqDecompressInit(&strm, verbosity, small);
  if (ret != VQ_OK) return ret;
  if (threads >= 0) {
    ret = VQX_vqDecompressSetThreads(&strm, threads);
    if (ret != VQ_OK) {
      VQX_vqDecompressEnd(&strm);
      return ret;
    }
  }

  strm.next_in = const_cast<char *>(source); // only ever read through
  strm.next_out = dest;
  strm.avail_in = sourceLen;
  strm.avail_out = *destLen;

  ret = VQX_vqDecompress(&strm);
  if (ret == VQ_OK) {
    // Stopped early: either the input ran out or the output did.  A full
    // destination alone proves nothing -- it may be exactly the size of
    // everything the cut source holds -- so the output counts as short only
    // while the decoder still has bytes it could not deliver.
    bool output_short = strm.avail_out == 0 &&
                        (strm.avail_in > 0 || decompress_holds_output(&strm));
    VQX_vqDecompressEnd(&strm);
    return output_short ? VQ_OUTBUFF_FULL : VQ_UNEXPECTED_EOF;
  }
  if (ret != VQ_STREAM_END) {
    VQX_vqDecompressEnd(&strm);
    return ret;
  }
  *destLen -= strm.avail_out;
  VQX_vqDecompressEnd(&strm);
  return VQ_OK;
}

} // namespace

extern "C" int VQX_vqBuffToBuffDecompress(char *dest, unsigned int *destLen,
                                          const char *source, unsigned int sourceLen,
                                          int small, int verbosity) {
  return decompress_buffer(dest, destLen, source, sourceLen, small, verbosity, -1);
}

extern "C" int VQX_vqBuffToBuffDecompressThreads(char *dest, unsigned int *destLen,
                                                 const char *source, unsigned int sourceLen,
                                                 int small, int verbosity, int threads) {
  if (threads < 0) return VQ_PARAM_ERROR;
  return decompress_buffer(dest, destLen, source, sourceLen, small, verbosity, threads);
}
