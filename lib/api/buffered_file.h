// buffered_file.h -- the handle behind VQFILE, shared by the buffered file
// calls and the path/descriptor handle calls built on them.
#pragma once

#include <cstdio>

#include "common/types.h"

// One handle.  The stream record is embedded, so the handle must never move
// (it does not: it is allocated once and handed out by pointer).
struct vqFile {
  FILE *handle;
  Char buf[VQ_MAX_UNUSED];
  Int32 bufN;
  Bool writing;
  vq_stream strm;
  Int32 lastErr;
  Bool initialisedOk;
  // Input buffer of a reader: `buf`, or for a threaded reader a larger one
  // of its own (the decoder can only look ahead as far as its input goes).
  Char *in;
  Int32 inCap;
};

