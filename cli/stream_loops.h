// stream_loops.h -- the three data loops over the buffered file interface:
// compress one stream, decompress a run of joined streams, test them.
//
// Each gets two already open streams from the per-file operations, moves
// the data, finishes the streams (flush, metadata for a file output, close)
// and gives up through failure.h on every error that is not a property of
// the data.
#ifndef VQPAK_CLI_STREAM_LOOPS_H
#define VQPAK_CLI_STREAM_LOOPS_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "options.h"
#include "run_state.h"

namespace vqpak_cli {

// What compress_stream took from its input: the bytes, and the input's
// status (fstat) just after the last read, so that the caller can tell
// whether the file changed while it was read.
struct InputRead {
  std::uint64_t bytes = 0;
  struct stat at_end {};
};

// Compresses all of `in` into `out`; returns only on success, with a file
// output sealed (see durable_output.h) and both streams closed.
InputRead compress_stream(const Options &opt, const RunState &run, std::FILE *in,
                          std::FILE *out);

enum class Decoded {
  Complete,         // every byte decoded (or passed through under -f)
  TrailingIgnored,  // complete streams, then bytes that start none
  NotCompressed,    // the first stream lacks the signature; both streams closed
};

// Decodes the joined streams of `z` into `out`; a file output is sealed
// (see durable_output.h) and closed.
Decoded uncompress_stream(const Options &opt, const RunState &run, std::FILE *z,
                          std::FILE *out);

// True when every stream decoded cleanly; false after a damaged, cut or
// non-compressed input, with the message written and the input closed.
bool test_stream(const Options &opt, const RunState &run, std::FILE *z);

}  // namespace vqpak_cli

#endif  // VQPAK_CLI_STREAM_LOOPS_H
