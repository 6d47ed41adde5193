// block_coder.h -- the block coder: one gathered block in, its bit string
// out, with no stream framing.
//
// The block's facts are in the coder's record: the bytes after the
// run-length stage (s->block, s->nblock), the in-use map (s->inUse) and the
// block CRC (s->blockCRC, finished).  Everything the coder touches is that
// record and its workspace, so coders with records of their own can run
// side by side; joining their bit strings is the stream writer's job.
#pragma once

#include "common/types.h"
#include "encode/encoder_state.h"

// A coded block: bytes (the last one padded with zero bits) and the exact
// number of bits that belong to the block.
struct CodedBlock {
  const UChar *bytes;
  long long nbits;
};

// Sets s->inUse from the block's bytes, block[0..nblock): a value is in use
// exactly when it occurs there (run bytes and run counts alike).  Done once
// per block by the coder rather than per byte by the run-length stage,
// which keeps that stage's loop down to copying and comparing.
void mark_block_in_use(EState *s);

// The two steps of coding a block (nblock >= 1).  They are separate because
// the sort uses the bytes behind the block as scratch, and those bytes are
// where the coded output goes: nothing may be written there before the sort.
//
// sort_gathered_block: the rotation order and s->origPtr, and the last
// column where the sort gives it (s->last_column_ready).
// write_sorted_block: into s->bw, wherever that writer stands (its out must
// not lie in the block's bytes): block marker, block CRC, randomised flag,
// origPtr, then the in-use map, tables, selectors and symbols.
void sort_gathered_block(EState *s);
void write_sorted_block(EState *s);

// write_sorted_block is three stages in turn: write_block_head (the block's
// fixed fields), then vq_internal::generate_mtf_values (move-to-front and
// zero runs) and vq_internal::send_mtf_values (tables and symbols).
void write_block_head(EState *s);

// Both steps into a bit string of its own, starting at bit 0 of the
// workspace's output area.  The result stays valid until the workspace is
// used for the next block.
CodedBlock code_block_alone(EState *s);
