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
  // The staging buffer: `buf`, or for a threaded handle a larger one of its
  // own -- a reader's input (the decoder can only look ahead as far as its
  // input goes), a writer's output (one file write per many blocks' bytes,
  // not per 5000, on the thread that also feeds the workers).
  Char *in;
  Int32 inCap;
  // A reader's error met after the same call had produced bytes: the call
  // hands those out first, and every later call reports this.
  Int32 pendingErr;
  // a lending read handed out a stream's last bytes with its end, which
  // the next lending read reports
  Bool lendEnd;
  // A threaded reader's full read-ahead: `in` starts small and grows to
  // this once the stream's workers run (see read_ahead).
  Int32 inCapMax;
};

