// inverse_transform_fast.h -- fast mode's inverse transform and output.
//
// The literal output stage walks the transform vector one dependent load
// per output byte, interleaved with the run-length undo and a byte-wise CRC.
// Fast mode instead splits the work in two:
//  1. fetch_block, once per block: the whole fetch sequence of the walk is
//     written to the front of the vector, by 16 or 32 chains at a time, so
//     as many cache misses are in flight instead of one, in a single random
//     pass whose bytes are logged and then copied into place;
//  2. output_block, per call: the run-length undo reads those bytes
//     sequentially, copies stretches without runs in bulk, fills runs, and
//     folds the written bytes into the CRC eight at a time.
// Step 2 mirrors the literal output stage statement for statement (its
// fetches become buffer reads), so output, counters, CRC and the point where
// a damaged block is reported stay the same.  Memory is the literal fast
// vector's, 4 bytes per block position, and nothing else (or, to make the
// walk cheaper, also a block-sized buffer the caller already owns; see
// DState::walk_log).
#ifndef VQPAK_INVERSE_TRANSFORM_FAST_H
#define VQPAK_INVERSE_TRANSFORM_FAST_H

#include "decode/decoder_state.h"

namespace vq_fast {

// Blocks of fewer positions are walked in one chain.
constexpr Int32 kMinLaneBlock = 8192;

// After the block's bytes are in s->tt and s->cftab holds the bucket
// starts: links the vector, replaces it by the walk's fetch sequence, 1 to
// n + 2 (randomisation applied), as bytes from the start of s->tt, and makes
// the first fetch, as the literal vector builder does.
void fetch_block(DState *s, Int32 nblock);

// The output stage over that buffer.  Returns True when the block data turn
// out to be corrupt.
Bool output_block(DState *s);

}  // namespace vq_fast

#endif  // VQPAK_INVERSE_TRANSFORM_FAST_H
