// Compiled, never run: a C++ caller holding only const input buffers must
// be able to call every function that reads input, without casts, under
// -Wall -Wextra -Werror.
#include <cstdio>
#include <string>

#include "vqlib.h"

int compress_const(const std::string &in, char *out, unsigned int *outLen) {
  return VQX_vqBuffToBuffCompress(out, outLen, in.data(), static_cast<unsigned int>(in.size()),
                                  9, 0, 0);
}

int decompress_const(const std::string &in, char *out, unsigned int *outLen) {
  return VQX_vqBuffToBuffDecompress(out, outLen, in.data(), static_cast<unsigned int>(in.size()),
                                    0, 0);
}

void write_const(VQFILE *w, VQFILE *h, const std::string &data) {
  int err = VQ_OK;
  VQX_vqWrite(&err, w, data.data(), static_cast<int>(data.size()));
  (void)VQX_vqwrite(h, data.data(), static_cast<int>(data.size()));
}

VQFILE *reopen_with_const_unused(FILE *f, const std::string &unused) {
  int err = VQ_OK;
  return VQX_vqReadOpen(&err, f, 0, 0, unused.data(), static_cast<int>(unused.size()));
}
