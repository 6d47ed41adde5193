// encoder_state.h -- the compression stream's record: the protocol mode,
// the run-length stage's pending run, the gathered block's facts, the work
// arrays and the block coder's tables.
//
// Plain data with its fields in a fixed order; the compressed bytes depend
// on every step of the coders that use it, so the layout is kept simple and
// explicit rather than hidden behind classes.
#pragma once

#include "common/bit_writer.h"
#include "common/format.h"
#include "common/types.h"
#include "common/workspace.h"

// modes of the compression protocol
enum : Int32 {
  VQ_M_IDLE = 1,
  VQ_M_RUNNING = 2,
  VQ_M_FLUSHING = 3,
  VQ_M_FINISHING = 4,
};

// work phases
enum : Int32 {
  VQ_S_OUTPUT = 1,
  VQ_S_INPUT = 2,
};


struct ParallelCoder; // encode/parallel_coder.h
struct ExtremeCoder;  // encode/extreme.h

// The thorough table search's best candidate so far (entropy stage): its
// total bits, table count, lengths and selectors.
struct TableSearchBest {
  long long bits;
  Int32 nGroups;
  UChar len[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];
  UChar selector[VQ_MAX_SELECTORS];
};

struct EState {
  vq_stream *strm; // back-pointer to the owning record
  StreamDirection direction; // always kCompress (see live_state)

  Int32 mode;
  Int32 state;

  UInt32 avail_in_expect;

  // the work arrays (see common/workspace.h for their views)
  BlockWorkspace ws;
  Int32 origPtr;

  // views of ws, cached for the stages (set by attach_workspace)
  UInt32 *ptr; // sorted rotation order
  UChar *block; // the gathered block
  UInt16 *mtfv; // the coded symbols, over ptr
  // The sort left the block's last column at ws.last_column(nblock), so
  // the move-to-front stage need not gather it.
  bool last_column_ready;

  Int32 workFactor;

  // run-length front end
  UInt32 state_in_ch;
  Int32 state_in_len;

  Int32 nblock;
  Int32 nblockMAX;
  Int32 state_out_pos;

  Int32 nInUse;
  Bool inUse[256];
  UChar unseqToSeq[256];

  // bit writer of the stream; the current block's bytes go to bw.out
  BitStreamWriter bw;

  UInt32 blockCRC;
  UInt32 combinedCRC;

  Int32 verbosity;
  Int32 blockNo;
  Int32 blockSize100k;

  Int32 nMTF;
  Int32 mtfFreq[VQ_MAX_ALPHA_SIZE];
  UChar selector[VQ_MAX_SELECTORS];
  UChar selectorMtf[VQ_MAX_SELECTORS];

  UChar len[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];
  Int32 code[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];
  Int32 rfreq[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];

  // Smallest output within the format: blocks cut and tables chosen by
  // trial (encode/extreme.h, the table search in the entropy stage).  Off
  // by default, which keeps every byte of the heuristic's output.
  Bool extreme;
  // The table search's record while extreme (the trial coder's), else null.
  TableSearchBest *search_best;
  // The trial coder of an extreme stream's single-threaded path, or null.
  ExtremeCoder *xc;

  // The parallel mode's record, or null on the single-threaded path.
  ParallelCoder *par;
  // A compress call has been made: the thread count is fixed from then on.
  Bool compress_started;
};

// Points the stage views of s at the arrays of ws.
inline void attach_workspace(EState *s, const BlockWorkspace &ws) {
  s->ws = ws;
  s->ptr = ws.order();
  s->block = ws.block();
  s->mtfv = ws.symbols();
  s->last_column_ready = false;
  s->bw.out = nullptr;
}
