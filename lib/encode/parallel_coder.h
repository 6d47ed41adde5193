// parallel_coder.h -- the compression stream's parallel mode: the input
// run-length stage in the calling thread, whole blocks sorted and coded by
// worker threads, and their bit strings joined in order into next_out.
//
// A stream enters this mode through VQX_vqCompressSetThreads with two or
// more threads; without it the stream keeps the single-threaded path of
// compress_stream.cpp, byte for byte and call for call.  The compressed
// bytes are the same either way: blocks are cut at exactly the same input
// positions (the run-length stage is the same code, run in order), each is
// coded by the same block coder, and the joined bit strings are exactly
// the bits the single-threaded writer would have put in a row.
#pragma once

#include <cstddef>

#include "encode/encoder_state.h"

struct ParallelCoder;

// Puts s into the parallel mode with `threads` (>= 2) workers.  Takes the
// control record through the stream's allocator; the block workspaces are
// taken later, one at a time as blocks need them.  VQ_OK or VQ_MEM_ERROR
// (s is then unchanged).
int parallel_coder_create(EState *s, Int32 threads);

// The most bytes the mode takes through the stream's allocator, with its
// thread count and the stream's settings as they stand (extreme or not);
// 0 for a stream without threads.  The stream's own record and workspace
// are not counted here.
std::size_t parallel_coder_memory(const EState *s);

// Stops the workers (running blocks finish, queued ones are dropped), joins
// them and releases everything the mode took.  s is back on its own
// workspace afterwards.
void parallel_coder_destroy(EState *s);

// One compress call's work: takes input, cuts blocks where the single-
// threaded path would, hands them to the workers and hands out finished
// blocks in order.  Waits for a worker only when nothing else can move.
// True when input was taken or output produced.
Bool parallel_handle_compress(EState *s);

// Inside a flush or finish: input, blocks or output still outstanding.
bool parallel_flush_unfinished(EState *s);

// The flush is complete and the stream runs on.
void parallel_flush_done(EState *s);

// VQ_OK, or the error that ended the stream (VQ_MEM_ERROR: a workspace
// could not be allocated or no worker could be started).
int parallel_error(const EState *s);
