// extreme.h -- the smallest-output mode's region coder: a gathered block
// (the region) coded whole and cut into smaller blocks, keeping whichever
// gives fewer bits.
//
// The input stage cuts regions exactly where the default mode cuts blocks;
// this coder may then send a region as several blocks.  Machine code and
// tables change their statistics every few hundred kB, and a block per
// such stretch codes about a tenth smaller than one full block, while text
// gains from the longer contexts of the full block.  Any cut at a boundary
// of the run-length stage's tokens gives blocks that every reader takes
// (each block's runs decode on their own), and the region's bytes are the
// blocks' bytes joined, so the stream decodes to the same input.
#pragma once

#include <cstddef>

#include "encode/block_coder.h"
#include "encode/encoder_state.h"

// A coded region: its bit string, how many blocks it holds and their CRCs
// folded in order (folded as the stream folds them, starting from 0), so
// that the stream's combined CRC is rotl(combined, nblocks) ^ crc_fold.
struct CodedRegion {
  CodedBlock coded;
  Int32 nblocks;
  UInt32 crc_fold;
};

// Takes the trial coder's record, workspace and output buffer (about the
// size of the stream's own workspace again) through the stream's
// allocator, with the settings of s.  Null when memory runs out.
ExtremeCoder *extreme_coder_create(const EState *s);
void extreme_coder_destroy(vq_stream *strm, ExtremeCoder *x);

// The bytes extreme_coder_create takes for a stream whose blocks hold up
// to `cap` bytes.
std::size_t extreme_coder_memory(Int32 cap);

// Codes the region gathered in s (s->block, s->nblock >= 1, s->blockCRC
// finished) whole in s's workspace and in pieces in x's, and returns the
// smaller.  The result stays valid until either is used for the next
// region.  The same region always gives the same bits.
CodedRegion code_region(EState *s, ExtremeCoder *x);

// A threaded stream's helpers: `count` records, each with a workspace for
// pieces (about 2 MB at level 9), taken through the stream's allocator.
// Null when memory runs out.  Destroyed only once the pool has stopped.
struct ExtremeHelpers;
namespace vq_mt { class WorkerPool; }
ExtremeHelpers *extreme_helpers_create(const EState *s, Int32 count);
// What extreme_helpers_create takes through vqalloc for `count` helpers of a
// stream whose blocks hold `capacity` bytes.
std::size_t extreme_helpers_memory(Int32 capacity, Int32 count);
void extreme_helpers_destroy(vq_stream *strm, ExtremeHelpers *b);
// The regions x codes are open to b's helpers from now on.
void extreme_coder_share(ExtremeCoder *x, ExtremeHelpers *b);
// The calling thread queued a region for the workers.
void extreme_region_queued(ExtremeHelpers *b);
// Queues every idle helper on pool when a region has pieces to take and no
// region waits for a worker.  Calling thread only.
void extreme_helpers_offer(ExtremeHelpers *b, vq_mt::WorkerPool &pool);

// The stream's combined CRC after a coded region.
inline UInt32 combine_region_crc(UInt32 combined, const CodedRegion &r) {
  const Int32 k = r.nblocks % 32;
  const UInt32 rotated = k == 0 ? combined : (combined << k) | (combined >> (32 - k));
  return rotated ^ r.crc_fold;
}

// The single-threaded stream's step for a region of an extreme stream
// (s->xc set, s->nblock >= 1): codes it, then frames it into the bits the
// stream hands out (s->bw, which then writes to the trial coder's stream
// buffer): the header before the first region, the trailer after the last.
void compress_region_in_stream(EState *s, Bool is_last_block);
