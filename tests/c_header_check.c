/* The public header must compile as strict C; this file is built with
   -std=c99 -pedantic so any C++ that creeps into vqlib.h breaks the build. */
#include "vqlib.h"

int vqpak_c_header_check(void) {
  vq_stream s = {0};
  return (int)sizeof(s) + VQ_OK + VQ_MAX_UNUSED;
}
