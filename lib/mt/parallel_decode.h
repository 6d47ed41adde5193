// parallel_decode.h -- the block-holding decoder behind a decompression
// stream that was given a thread count (see parallel_decode.cpp).
#pragma once

#include <cstddef>

#include "decode/decoder_state.h"

struct ParallelDecoder;

namespace vq_mt {

// The worker count for a requested n: n itself, or for 0 the cores this
// process may run on; at most kMaxDecodeThreads.
int resolve_thread_count(int n);
inline constexpr int kMaxDecodeThreads = 64;

// Makes s's block-holding decoder for `threads` >= 1 workers.  VQ_OK or
// VQ_MEM_ERROR.  Nothing is started until the stream header is read.
int parallel_create(DState *s, int threads);

// True once the decoder has taken input (the thread count is fixed then).
bool parallel_started(const DState *s);

// True once the stream decodes blocks on workers, or has blocks large
// enough for them: its input is then worth reading well ahead.
bool parallel_wants_lookahead(const DState *s);

// True while a decoded block has bytes the caller has not had yet.
bool parallel_holds_output(const DState *s);

// VQX_vqDecompress for such a stream.
int parallel_decompress(DState *s);

// VQX_vqDecompressLend for such a stream: lends the next verified bytes
// (none with a result other than VQ_OK, or when input is needed).
int parallel_lend(DState *s, const UChar **bytes, std::size_t *len);

// After the stream's end: readies the decoder for the next joined stream,
// keeping its workers, memory and look-ahead.  False (nothing changed)
// when the stream has not ended cleanly.
bool parallel_next_stream(DState *s);

// VQX_vqDecompressBlockMark and VQX_vqDecompressStartAt for such a stream
// (the mark already checked for what it can hold).
int parallel_block_mark(const DState *s, vq_block_mark *mark);
int parallel_start_at(DState *s, const vq_block_mark &mark);

// Stops and joins the workers and frees everything; s->par becomes null.
// The stream's level once its header (or a start at a block) gave it,
// else the largest.
Int32 parallel_level(const DState *s);

// The most bytes the threaded decoder can take through the stream's
// allocator for a stream of the level, with its worker count: all its
// workers started, every slot and input copy used, the window grown to its
// most and the lending buffer taken.  The stream's own record is not
// counted here.
std::size_t parallel_memory(const DState *s, Int32 level);

void parallel_destroy(DState *s);

} // namespace vq_mt
