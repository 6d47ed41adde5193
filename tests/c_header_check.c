/* The public header must compile as strict C; this file is built with
   -std=c99 -pedantic so any C++ that creeps into vqlib.h breaks the build,
   and the c_header_c89/c99/c11 tests compile it -pedantic -Werror at each
   standard, so that no construct newer than C89 (or a warning) creeps in. */
#include "vqlib.h"

int vqpak_c_header_check(void) {
  vq_stream s = {0};
  vq_cut cut = {0};
  vq_run run = {0};
  vq_join join = {0};
  vq_decoded decoded = {0};
  vq_block_mark mark = {0};
  vq_allocator alloc = {0};
  vq_cutter *cutter = 0;
  return (int)sizeof(s) + VQ_OK + VQ_MAX_UNUSED + (int)sizeof(cut) + (int)sizeof(run) +
         (int)sizeof(join) + (int)sizeof(decoded) + (int)sizeof(mark) + (int)sizeof(alloc) + (cutter == 0) +
         VQ_CUT_FINAL + VQ_MARK_END;
}
