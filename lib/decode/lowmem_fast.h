// lowmem_fast.h -- low-memory mode's vector build and output, faster.
//
// Low-memory mode keeps 20-bit links in 2.5 bytes per position and no block
// bytes at all, so its literal paths spend their time in two places: the
// build reverses the link cycle through origPtr one dependent load at a
// time, and the output finds each byte by an eight-probe search of the
// bucket starts.  Here the reversal runs eight chains at once over segments
// between marks, the walk runs eight chains at once over pieces whose first
// positions the reversal noted (DState::walk), and the byte comes from a
// small per-block table of the buckets plus, rarely, a step or two.  Nothing
// is added per position and the pieces live in space the block parser
// leaves idle, so the mode's memory bound stays as it was.
#ifndef VQPAK_LOWMEM_FAST_H
#define VQPAK_LOWMEM_FAST_H

#include "decode/decoder_state.h"

namespace vq_fast {

// In place of the literal low-memory builder: same links, same first fetch.
void build_small_vector(DState *s, Int32 nblock);

// In place of the literal low-memory output stage (byte-counting form):
// same bytes, counters, CRC and corrupt verdicts.
Bool output_small(DState *s);

// Forgets the walked window, so that output_small walks the block again
// from its first fetch once the walk's fields in s are set back to what
// the build left.  The vectors and pieces are only read by the walk.
void restart_window(DState *s);

}  // namespace vq_fast

#endif  // VQPAK_LOWMEM_FAST_H
