// inverse_transform.h -- building and walking a block's transform vector.
#pragma once

#include "decode/decoder_state.h"

// After the block's symbols are in the vector (low bytes) and its counts in
// s->unzftab: checks origPtr and the counts, builds the links, fetches the
// first byte and moves s to the output state.  VQ_OK or VQ_DATA_ERROR.
Int32 start_block_output(DState *s, Int32 nblock);

// Writes block bytes to s->strm's output until it is full or the block is
// done.  Returns True when the block's data turn out to be corrupt.
Bool walk_block(DState *s);

// True when every byte of the block has been written.
inline bool block_written(const DState *s) {
  return s->nblock_used == s->save_nblock + 1 && s->state_out_len == 0;
}

// Before the block's first byte is written: walks the whole block as
// walk_block would, writing nothing and leaving the stream's output, totals
// and the walk as they were.  Returns True when the block's data turn out
// to be corrupt, else sets *crc to the block's finished CRC.
Bool check_block(DState *s, UInt32 *crc);
