// handle.cpp -- the path and descriptor handle interface: open by path or
// descriptor with a mode string, read, write, close and error text, all
// over the buffered file calls.
#include <cstdio>
#include <cstdlib>

#include "api/buffered_file.h"
#include "common/internal.h"

namespace {

bool is_std_stream(FILE *f) { return f == stdin || f == stdout; }

VQFILE *vqopen_or_vqdopen(const char *path, int fd, const char *mode,
                          int open_mode) {
  bool writing = false;
  int blockSize100k = 9;
  int smallMode = 0;
  const int verbosity = 0;
  const int workFactor = 30;

  if (mode == nullptr) return nullptr;
  for (const char *m = mode; *m != '\0'; m++) {
    switch (*m) {
      case 'r': writing = false; break;
      case 'w': writing = true; break;
      case 's': smallMode = 1; break;
      default:
        if (*m >= '0' && *m <= '9') blockSize100k = *m - '0';
        break; // anything else is ignored, as in the standard open modes
    }
  }
  const char *fmode = writing ? "wb" : "rb";

  FILE *fp = nullptr;
  if (open_mode == 0) {
    if (path == nullptr || path[0] == '\0')
      fp = writing ? stdout : stdin;
    else
      fp = std::fopen(path, fmode);
  } else {
    fp = fdopen(fd, fmode);
  }
  if (fp == nullptr) return nullptr;

  int vqerr = VQ_OK;
  VQFILE *b;
  if (writing) {
    if (blockSize100k < 1) blockSize100k = 1;
    if (blockSize100k > 9) blockSize100k = 9;
    b = VQX_vqWriteOpen(&vqerr, fp, blockSize100k, verbosity, workFactor);
  } else {
    char unused[VQ_MAX_UNUSED];
    b = VQX_vqReadOpen(&vqerr, fp, verbosity, smallMode, unused, 0);
  }
  if (b == nullptr) {
    if (!is_std_stream(fp)) std::fclose(fp);
    return nullptr;
  }
  return b;
}

} // namespace

extern "C" VQFILE *VQX_vqopen(const char *path, const char *mode) {
  return vqopen_or_vqdopen(path, -1, mode, 0);
}

extern "C" VQFILE *VQX_vqdopen(int fd, const char *mode) {
  return vqopen_or_vqdopen(nullptr, fd, mode, 1);
}

extern "C" int VQX_vqread(VQFILE *vb, void *buf, int len) {
  auto *b = static_cast<vqFile *>(vb);
  if (b == nullptr) return -1;
  // the end of the stream is sticky: later calls do not touch the file
  if (b->lastErr == VQ_STREAM_END) return 0;
  int vqerr;
  int n = VQX_vqRead(&vqerr, b, buf, len);
  return (vqerr == VQ_OK || vqerr == VQ_STREAM_END) ? n : -1;
}

extern "C" int VQX_vqwrite(VQFILE *b, const void *buf, int len) {
  if (b == nullptr) return -1;
  int vqerr;
  VQX_vqWrite(&vqerr, b, buf, len);
  return vqerr == VQ_OK ? len : -1;
}

extern "C" int VQX_vqflush(VQFILE * /*b*/) {
  // Compressed bytes can only leave at block boundaries; forcing a block out
  // here would change the stream, so flushing is deliberately a no-op.
  return 0;
}

extern "C" void VQX_vqclose(VQFILE *vb) {
  auto *b = static_cast<vqFile *>(vb);
  if (b == nullptr) return;
  FILE *fp = b->handle;
  if (b->writing) {
    int vqerr;
    VQX_vqWriteClose(&vqerr, b, 0, nullptr, nullptr);
    if (vqerr != VQ_OK) {
      VQX_vqWriteClose(&vqerr, b, 1, nullptr, nullptr);
      if (vqerr != VQ_OK) {
        // The abandoning close refuses a file whose error indicator is set,
        // which would leak the handle and its stream's work arrays: this
        // call is the caller's last chance, so release them here.
        VQX_vqCompressEnd(&b->strm);
        if (b->in != b->buf) std::free(b->in);
        std::free(b);
      }
    }
  } else {
    int vqerr;
    VQX_vqReadClose(&vqerr, b);
  }
  if (!is_std_stream(fp)) std::fclose(fp);
}

extern "C" const char *VQX_vqerror(VQFILE *vb, int *errnum) {
  auto *b = static_cast<vqFile *>(vb);
  int e = (b == nullptr) ? VQ_PARAM_ERROR : b->lastErr;
  if (e > 0) e = 0; // progress codes such as VQ_STREAM_END read as "OK"
  if (errnum != nullptr) *errnum = e;
  if (e < -15) return "???"; // not a code of this library
  return vq_internal::result_names[-e];
}
