// buffered_file.cpp -- the buffered file interface: compress into, or
// decompress from, a FILE* through a staging buffer of VQ_MAX_UNUSED bytes
// (larger for threaded handles, whose calling thread feeds the workers).
//
// The handle records are the one exception to the caller's allocator: they
// use the standard one, since the file calls take no memory hooks.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "api/buffered_file.h"
#include "api/stream_support.h"
#include "common/internal.h"
#include "mt/parallel_decode.h"

namespace {

// Reports a result both to the caller's out-parameter and to the handle,
// each only where it exists.
inline void report(int *vqerror, vqFile *f, int e) {
  if (vqerror != nullptr) *vqerror = e;
  if (f != nullptr) f->lastErr = e;
}

// True only when the next read would hit end of file.  The stream's own EOF
// flag is not consulted: it may lag behind what the next read will see.
Bool myfeof(FILE *f) {
  int c = std::fgetc(f);
  if (c == EOF) return True;
  std::ungetc(c, f);
  return False;
}

vqFile *new_vqfile(FILE *f, Bool writing) {
  auto *b = static_cast<vqFile *>(std::malloc(sizeof(vqFile)));
  if (b == nullptr) return nullptr;
  b->initialisedOk = False;
  b->bufN = 0;
  b->handle = f;
  b->writing = writing;
  b->lastErr = VQ_OK;
  b->pendingErr = VQ_OK;
  b->lendEnd = False;
  b->strm.vqalloc = nullptr;
  b->strm.vqfree = nullptr;
  b->strm.opaque = nullptr;
  b->strm.state = nullptr;
  b->in = b->buf;
  b->inCap = VQ_MAX_UNUSED;
  b->inCapMax = VQ_MAX_UNUSED;
  return b;
}

// The common start of both opens: reports the parameter check, refuses a
// file whose error indicator is set, and makes the handle.  Returns nullptr
// after reporting why.
vqFile *open_handle(int *vqerror, FILE *f, bool params_ok, Bool writing) {
  report(vqerror, nullptr, VQ_OK);
  if (f == nullptr || !params_ok) {
    report(vqerror, nullptr, VQ_PARAM_ERROR);
    return nullptr;
  }
  if (std::ferror(f)) {
    report(vqerror, nullptr, VQ_IO_ERROR);
    return nullptr;
  }
  vqFile *b = new_vqfile(f, writing);
  if (b == nullptr) {
    report(vqerror, nullptr, VQ_MEM_ERROR);
    return nullptr;
  }
  report(vqerror, b, VQ_OK);
  return b;
}

// A writing handle whose file has no error yet; reports why not.
bool writer_usable(int *vqerror, vqFile *b) {
  if (!b->writing) {
    report(vqerror, b, VQ_SEQUENCE_ERROR);
    return false;
  }
  if (std::ferror(b->handle)) {
    report(vqerror, b, VQ_IO_ERROR);
    return false;
  }
  return true;
}

// Writes what the last compression step produced into the staging buffer.
// False on a short write or a file error.
bool write_staged(vqFile *b) {
  size_t n = static_cast<size_t>(b->inCap) - b->strm.avail_out;
  if (n == 0) return true;
  size_t written = std::fwrite(b->in, 1, n, b->handle);
  return written == n && !std::ferror(b->handle);
}

// Points the stream's output at the staging buffer, all of it free.
void stage_output(vqFile *b) {
  b->strm.avail_out = static_cast<unsigned int>(b->inCap);
  b->strm.next_out = b->in;
}

// Output staged per file write by a threaded writer.
constexpr Int32 kThreadedStage = 1 << 18;

} // namespace

extern "C" VQFILE *VQX_vqWriteOpenThreads(int *vqerror, FILE *f,
                                          int blockSize100k, int verbosity,
                                          int workFactor, int threads) {
  vqFile *b = open_handle(
      vqerror, f,
      compress_params_ok(blockSize100k, verbosity, workFactor) && threads >= 0,
      True);
  if (b == nullptr) return nullptr;
  int ret = VQX_vqCompressInit(&b->strm, blockSize100k, verbosity, workFactor);
  if (ret != VQ_OK) {
    report(vqerror, b, ret);
    std::free(b);
    return nullptr;
  }
  // One thread is the stream's default: no call, so the plain open stays
  // exactly what it always was.
  if (threads != 1) {
    ret = VQX_vqCompressSetThreads(&b->strm, threads);
    if (ret != VQ_OK) {
      report(vqerror, b, ret);
      VQX_vqCompressEnd(&b->strm);
      std::free(b);
      return nullptr;
    }
    // Without the larger buffer the small one serves, only slower.
    if (auto *stage = static_cast<Char *>(std::malloc(kThreadedStage))) {
      b->in = stage;
      b->inCap = kThreadedStage;
    }
  }
  b->strm.avail_in = 0;
  b->initialisedOk = True;
  return b;
}

extern "C" VQFILE *VQX_vqWriteOpen(int *vqerror, FILE *f, int blockSize100k,
                                   int verbosity, int workFactor) {
  return VQX_vqWriteOpenThreads(vqerror, f, blockSize100k, verbosity,
                                workFactor, 1);
}

extern "C" void VQX_vqWriteSetExtreme(int *vqerror, VQFILE *vb, int on) {
  auto *b = static_cast<vqFile *>(vb);
  report(vqerror, b, VQ_OK);
  if (b == nullptr) {
    report(vqerror, b, VQ_PARAM_ERROR);
    return;
  }
  if (!writer_usable(vqerror, b)) return;
  report(vqerror, b, VQX_vqCompressSetExtreme(&b->strm, on));
}

extern "C" void VQX_vqWrite(int *vqerror, VQFILE *vb, const void *buf, int len) {
  auto *b = static_cast<vqFile *>(vb);
  report(vqerror, b, VQ_OK);
  if (b == nullptr || buf == nullptr || len < 0) {
    report(vqerror, b, VQ_PARAM_ERROR);
    return;
  }
  if (!writer_usable(vqerror, b)) return;
  if (len == 0) {
    report(vqerror, b, VQ_OK);
    return;
  }

  b->strm.avail_in = static_cast<unsigned int>(len);
  // The stream record's input pointer is not const (its layout is fixed),
  // but the library only ever reads through it.
  b->strm.next_in = const_cast<char *>(static_cast<const char *>(buf));
  for (;;) {
    stage_output(b);
    int ret = VQX_vqCompress(&b->strm, VQ_RUN);
    if (ret != VQ_RUN_OK) {
      report(vqerror, b, ret);
      return;
    }
    if (!write_staged(b)) {
      report(vqerror, b, VQ_IO_ERROR);
      return;
    }
    if (b->strm.avail_in == 0) {
      report(vqerror, b, VQ_OK);
      return;
    }
  }
}

extern "C" void VQX_vqWriteClose64(int *vqerror, VQFILE *vb, int abandon,
                                   unsigned int *nbytes_in_lo32,
                                   unsigned int *nbytes_in_hi32,
                                   unsigned int *nbytes_out_lo32,
                                   unsigned int *nbytes_out_hi32) {
  auto *b = static_cast<vqFile *>(vb);
  if (b == nullptr) {
    report(vqerror, b, VQ_OK);
    return;
  }
  if (!writer_usable(vqerror, b)) return;
  if (nbytes_in_lo32 != nullptr) *nbytes_in_lo32 = 0;
  if (nbytes_in_hi32 != nullptr) *nbytes_in_hi32 = 0;
  if (nbytes_out_lo32 != nullptr) *nbytes_out_lo32 = 0;
  if (nbytes_out_hi32 != nullptr) *nbytes_out_hi32 = 0;

  // After a failed write the stream is left unfinished rather than given a
  // trailer that would make a damaged file look complete.
  if (abandon == 0 && b->lastErr == VQ_OK) {
    for (;;) {
      stage_output(b);
      int ret = VQX_vqCompress(&b->strm, VQ_FINISH);
      if (ret != VQ_FINISH_OK && ret != VQ_STREAM_END) {
        report(vqerror, b, ret);
        return;
      }
      if (!write_staged(b)) {
        report(vqerror, b, VQ_IO_ERROR);
        return;
      }
      if (ret == VQ_STREAM_END) break;
    }
  }

  if (abandon == 0 && !std::ferror(b->handle)) {
    std::fflush(b->handle);
    if (std::ferror(b->handle)) {
      report(vqerror, b, VQ_IO_ERROR);
      return;
    }
  }

  if (nbytes_in_lo32 != nullptr) *nbytes_in_lo32 = b->strm.total_in_lo32;
  if (nbytes_in_hi32 != nullptr) *nbytes_in_hi32 = b->strm.total_in_hi32;
  if (nbytes_out_lo32 != nullptr) *nbytes_out_lo32 = b->strm.total_out_lo32;
  if (nbytes_out_hi32 != nullptr) *nbytes_out_hi32 = b->strm.total_out_hi32;

  report(vqerror, b, VQ_OK);
  VQX_vqCompressEnd(&b->strm);
  if (b->in != b->buf) std::free(b->in);
  std::free(b);
}

extern "C" void VQX_vqWriteClose(int *vqerror, VQFILE *b, int abandon,
                                 unsigned int *nbytes_in,
                                 unsigned int *nbytes_out) {
  VQX_vqWriteClose64(vqerror, b, abandon, nbytes_in, nullptr, nbytes_out,
                     nullptr);
}

namespace {

// Read-ahead of a threaded reader per worker: more than a level-9 block
// compresses to in ordinary data, so every worker can have one in hand.
constexpr Int32 kReadAheadPerThread = 1 << 20;

// Read-ahead of a reader whose stream decodes on the calling thread alone
// (one thread, low memory, or per-block verbose lines): nothing looks
// ahead there, so this only spares read calls.
constexpr Int32 kSoloReadAhead = 1 << 16;

// The read-ahead a reader of `threads` threads takes, by what its stream
// will do with it (see VQX_vqDecompressSetThreads).
Int32 read_ahead_size(int threads, int small, int verbosity) {
  const Int32 workers = vq_mt::resolve_thread_count(threads);
  if (workers <= 1 || small != 0 || verbosity >= 2) return kSoloReadAhead;
  return (workers + 2) * kReadAheadPerThread;
}

VQFILE *open_reader(int *vqerror, FILE *f, int verbosity, int small,
                    const void *unused, int nUnused, int threads) {
  const bool threaded = threads >= 0;
  const bool unused_ok =
      (unused == nullptr && nUnused == 0) ||
      (unused != nullptr && nUnused >= 0 && (threaded || nUnused <= VQ_MAX_UNUSED));
  vqFile *b = open_handle(vqerror, f,
                          decompress_params_ok(small, verbosity) && unused_ok,
                          False);
  if (b == nullptr) return nullptr;
  // A low-memory or verbose stream decodes on the calling thread whatever
  // the count, and reads as the plain reader does, through the handle's
  // own 5000 bytes (unless it is handed more than that to start with).
  const bool sequential = small != 0 || verbosity >= 2;
  if (threaded && !(sequential && nUnused <= VQ_MAX_UNUSED)) {
    const Int32 cap = std::max(nUnused, kSoloReadAhead);
    b->inCapMax = std::max(cap, read_ahead_size(threads, small, verbosity));
    b->in = static_cast<Char *>(std::malloc(static_cast<size_t>(cap)));
    if (b->in == nullptr) {
      report(vqerror, b, VQ_MEM_ERROR);
      std::free(b);
      return nullptr;
    }
    b->inCap = cap;
  }
  // bytes the caller read past the end of a previous stream start this one
  if (nUnused > 0) std::memcpy(b->in, unused, static_cast<size_t>(nUnused));
  b->bufN = nUnused;

  int ret = VQX_vqDecompressInit(&b->strm, verbosity, small);
  if (ret == VQ_OK && threaded) {
    ret = VQX_vqDecompressSetThreads(&b->strm, threads);
    if (ret != VQ_OK) VQX_vqDecompressEnd(&b->strm);
  }
  if (ret != VQ_OK) {
    report(vqerror, b, ret);
    if (b->in != b->buf) std::free(b->in);
    std::free(b);
    return nullptr;
  }
  b->strm.avail_in = static_cast<unsigned int>(b->bufN);
  b->strm.next_in = b->in;
  b->initialisedOk = True;
  return b;
}

// Tops up a threaded reader's input once less than half of it is left:
// reads a quarter of the buffer behind the unconsumed bytes, which move to
// the front (the decoder expects them again, unchanged) only when there is
// no room behind them, so moves stay rare.  A quarter, not all of it, so
// that the first call returns to the decoder after a few blocks' worth:
// reading the whole read-ahead into fresh memory first held back every
// worker for longer than a block takes to decode.
//
// The buffer starts at kSoloReadAhead and takes its full size only once
// the stream has started a worker: until then nothing looks ahead (every
// block so far was parsed in place), and a file of tiny streams or tiny
// blocks would only have touched megabytes of fresh pages.  If the larger
// buffer cannot be had, the small one goes on serving, only slower.
void grow_read_ahead(vqFile *b) {
  if (b->inCap >= b->inCapMax || !decompress_wants_lookahead(&b->strm)) return;
  auto *bigger = static_cast<Char *>(std::malloc(static_cast<size_t>(b->inCapMax)));
  if (bigger == nullptr) return;
  const size_t left = b->strm.avail_in;
  std::memcpy(bigger, b->strm.next_in, left);
  std::free(b->in);
  b->in = bigger;
  b->inCap = b->inCapMax;
  b->bufN = static_cast<Int32>(left);
  b->strm.next_in = bigger;
}

bool read_ahead(vqFile *b) {
  grow_read_ahead(b);
  const size_t left = b->strm.avail_in;
  const size_t cap = static_cast<size_t>(b->inCap);
  if (left >= cap / 2 || myfeof(b->handle)) return true;
  const size_t piece = cap / 4;
  size_t from = static_cast<size_t>(b->strm.next_in - b->in);
  if (cap - from - left < piece) {
    std::memmove(b->in, b->strm.next_in, left);
    from = 0;
  }
  const size_t n = std::fread(b->in + from + left, 1, piece, b->handle);
  if (std::ferror(b->handle)) return false;
  b->bufN = static_cast<Int32>(from + left + n);
  b->strm.avail_in = static_cast<unsigned int>(left + n);
  b->strm.next_in = b->in + from;
  return true;
}

} // namespace

extern "C" VQFILE *VQX_vqReadOpen(int *vqerror, FILE *f, int verbosity,
                                  int small, const void *unused, int nUnused) {
  return open_reader(vqerror, f, verbosity, small, unused, nUnused, -1);
}

extern "C" VQFILE *VQX_vqReadOpenThreads(int *vqerror, FILE *f, int verbosity,
                                         int small, const void *unused, int nUnused,
                                         int threads) {
  if (threads < 0) {
    report(vqerror, nullptr, VQ_PARAM_ERROR);
    return nullptr;
  }
  return open_reader(vqerror, f, verbosity, small, unused, nUnused, threads);
}

namespace {

// Ends a read call on an error.  Bytes the call already produced by a
// stream that writes only verified blocks are good, so they go to the
// caller now and the error waits for the next call: a caller that gives up
// on the error alone would otherwise lose them.  Other streams' bytes are
// dropped with the error, as they always were.
int read_failed(int *vqerror, vqFile *b, int len, int code) {
  const int produced = len - static_cast<int>(b->strm.avail_out);
  if (produced == 0 || !decompress_verifies_output(&b->strm)) {
    report(vqerror, b, code);
    return 0;
  }
  b->pendingErr = code;
  report(vqerror, b, VQ_OK);
  return produced;
}

// Fills the reader's input when it has run dry (or, for one with a
// read-ahead buffer, once it runs low); false on a read error.
bool fill_input(vqFile *b) {
  if (b->in != b->buf) return read_ahead(b);
  if (b->strm.avail_in == 0 && !myfeof(b->handle)) {
    const size_t n = std::fread(b->buf, 1, VQ_MAX_UNUSED, b->handle);
    if (std::ferror(b->handle)) return false;
    b->bufN = static_cast<Int32>(n);
    b->strm.avail_in = static_cast<unsigned int>(b->bufN);
    b->strm.next_in = b->buf;
  }
  return true;
}

// What both read calls answer before decoding anything: bad arguments, a
// writing handle, an error kept for this call, and the end of a stream
// whose last bytes a lending call handed out.  True when the call is
// answered (with *vqerror set).
bool read_answered_first(int *vqerror, vqFile *b, bool bad_args) {
  report(vqerror, b, VQ_OK);
  if (b == nullptr || bad_args) {
    report(vqerror, b, VQ_PARAM_ERROR);
    return true;
  }
  if (b->writing) {
    report(vqerror, b, VQ_SEQUENCE_ERROR);
    return true;
  }
  if (b->pendingErr != VQ_OK) {
    report(vqerror, b, b->pendingErr);
    return true;
  }
  if (b->lendEnd) {
    b->lendEnd = False;
    report(vqerror, b, VQ_STREAM_END);
    return true;
  }
  return false;
}

} // namespace

extern "C" int VQX_vqRead(int *vqerror, VQFILE *vb, void *buf, int len) {
  auto *b = static_cast<vqFile *>(vb);
  if (read_answered_first(vqerror, b, buf == nullptr || len < 0)) return 0;
  if (len == 0) {
    report(vqerror, b, VQ_OK);
    return 0;
  }

  b->strm.avail_out = static_cast<unsigned int>(len);
  b->strm.next_out = static_cast<char *>(buf);
  for (;;) {
    if (std::ferror(b->handle) || !fill_input(b))
      return read_failed(vqerror, b, len, VQ_IO_ERROR);

    int ret = VQX_vqDecompress(&b->strm);
    if (ret != VQ_OK && ret != VQ_STREAM_END) return read_failed(vqerror, b, len, ret);
    // The end-of-file probe goes last: it reads from the file, and while
    // buffered input remains or the caller's buffer is full the answer is
    // not needed.  Probing anyway would block on a pipe whose writer is
    // still open (holding back output we already have) and, on a
    // non-blocking descriptor, leave an error indicator behind that fails
    // the next call.
    if (ret == VQ_OK && b->strm.avail_in == 0 && b->strm.avail_out > 0 &&
        myfeof(b->handle)) {
      // The probe sees end of file and read errors alike; only a clean end
      // of file means the compressed data were cut short.
      return read_failed(vqerror, b, len,
                         std::ferror(b->handle) ? VQ_IO_ERROR : VQ_UNEXPECTED_EOF);
    }
    if (ret == VQ_STREAM_END) {
      report(vqerror, b, VQ_STREAM_END);
      return len - static_cast<int>(b->strm.avail_out);
    }
    if (b->strm.avail_out == 0) {
      report(vqerror, b, VQ_OK);
      return len;
    }
  }
}

// VQX_vqRead's loop around a lending call.  Bytes are lent with VQ_OK only:
// those a verifying stream lends with an error go out first, the error
// with the next call, and the others' bytes that come with an error are
// dropped with it, as VQX_vqRead drops them.
extern "C" int VQX_vqReadLend(int *vqerror, VQFILE *vb, const void **buf) {
  auto *b = static_cast<vqFile *>(vb);
  if (buf != nullptr) *buf = nullptr;
  if (read_answered_first(vqerror, b, buf == nullptr)) return 0;
  for (;;) {
    if (std::ferror(b->handle) || !fill_input(b)) {
      report(vqerror, b, VQ_IO_ERROR);
      return 0;
    }
    const char *bytes = nullptr;
    unsigned int n = 0;
    const int ret = VQX_vqDecompressLend(&b->strm, &bytes, &n);
    if (ret != VQ_OK && ret != VQ_STREAM_END) {
      // as read_failed: a verifying stream's bytes before the error are good
      if (n == 0 || !decompress_verifies_output(&b->strm)) {
        report(vqerror, b, ret);
        return 0;
      }
      b->pendingErr = ret;
    }
    if (n > 0) {
      // the stream's last bytes: the end comes with the next call, which
      // finds it without taking more input
      if (ret == VQ_STREAM_END) b->lendEnd = True;
      *buf = bytes;
      report(vqerror, b, VQ_OK);
      return static_cast<int>(n);
    }
    if (ret == VQ_STREAM_END) {
      report(vqerror, b, VQ_STREAM_END);
      return 0;
    }
    // as in VQX_vqRead: the end-of-file probe only once the input is spent
    if (b->strm.avail_in == 0 && myfeof(b->handle)) {
      report(vqerror, b, std::ferror(b->handle) ? VQ_IO_ERROR : VQ_UNEXPECTED_EOF);
      return 0;
    }
  }
}

extern "C" void VQX_vqReadGetUnused(int *vqerror, VQFILE *vb, void **unused,
                                    int *nUnused) {
  auto *b = static_cast<vqFile *>(vb);
  if (b == nullptr) {
    report(vqerror, b, VQ_PARAM_ERROR);
    return;
  }
  if (b->lastErr != VQ_STREAM_END) {
    report(vqerror, b, VQ_SEQUENCE_ERROR);
    return;
  }
  if (unused == nullptr || nUnused == nullptr) {
    report(vqerror, b, VQ_PARAM_ERROR);
    return;
  }
  report(vqerror, b, VQ_OK);
  *nUnused = static_cast<int>(b->strm.avail_in);
  *unused = b->strm.next_in;
}

extern "C" void VQX_vqReadNextStream(int *vqerror, VQFILE *vb) {
  auto *b = static_cast<vqFile *>(vb);
  if (b == nullptr || b->writing) {
    report(vqerror, b, b == nullptr ? VQ_PARAM_ERROR : VQ_SEQUENCE_ERROR);
    return;
  }
  // The stream itself knows whether it ended (the handle's last result may
  // be VQX_vqReadGetUnused's since).  The bytes after its end stay where
  // they are, at next_in: they are the next stream's first input.
  report(vqerror, b, b->pendingErr != VQ_OK || b->lendEnd ? VQ_SEQUENCE_ERROR : VQX_vqDecompressNext(&b->strm));
}

extern "C" void VQX_vqReadClose(int *vqerror, VQFILE *vb) {
  auto *b = static_cast<vqFile *>(vb);
  report(vqerror, b, VQ_OK);
  if (b == nullptr) {
    report(vqerror, b, VQ_OK);
    return;
  }
  if (b->writing) {
    report(vqerror, b, VQ_SEQUENCE_ERROR);
    return;
  }
  if (b->initialisedOk) VQX_vqDecompressEnd(&b->strm);
  if (b->in != b->buf) std::free(b->in);
  std::free(b);
}
