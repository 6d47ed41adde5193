// block_job.h -- one block decoded on its own: the stream's block parser
// started at any bit offset, the inverse transform into a buffer of the
// block's bytes before their run-length stage, and the check of the block
// CRC without storing the expanded bytes.
//
// Every check and every error of a job is the sequential decoder's own: the
// parser is the same resumable parser, started in its block-marker state
// with the bit reader primed to the offset.  Only the output stage differs:
// instead of writing the expanded block as it walks, the job keeps the
// unexpanded bytes (at most 100000 x level) and where their run counts are,
// so a caller can copy the block out later with memcpy and memset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decode/decoder_state.h"

namespace vq_mt {

enum class JobOutcome {
  Block,      // a block decoded and verified (its bytes are held)
  StreamEnd,  // the end marker and the stored combined CRC were read
  Failed,     // the parser, the output checks or the block CRC failed
  NeedsInput, // the bytes ran out first
};

// What a job leaves behind.  Bit and byte positions are absolute in the
// stream (bit 0 is the first bit of its header).  All of it is [job] (the
// tags of mt/worker_pool.h): written by whoever runs the job, read by the
// owner only once the job is reported done.
struct JobResult {
  JobOutcome outcome = JobOutcome::NeedsInput;
  Int32 code = VQ_OK;      // the error for Failed
  std::uint64_t fetched = 0; // bytes the parser had taken at the end
  std::uint64_t end_bit = 0; // for Block: the bit after the block
  UInt32 block_crc = 0;    // for Block: its verified CRC
  UInt32 stored_combined = 0; // for StreamEnd
  Int32 nblock = 0;        // for Block: bytes held
  Int32 nruns = 0;         // for Block: run counts among them
  // For Block of an expanding job: the block's expanded bytes, all of them
  // at the start of `held` (flat), or none (the block is held unexpanded).
  bool flat = false;
  std::size_t out_len = 0; // for Block: the bytes the block expands to
};

// A job's private record: a parser with its own transform vector, and the
// buffers that hold a decoded block.  All of it is allocated by the owner.
// Tagged as in mt/worker_pool.h: a record the owner never queues (the
// calling thread's own parse) is the owner's alone.
struct JobRecord {
  // [job] the parser (a worker binds its own at the job's start) and its
  // view of the job's input
  DState *d = nullptr;
  vq_stream io{};
  // [fixed] the held buffer, allocated by the owner before the first job;
  // the bytes in it are [job]
  UChar *held = nullptr;   // 100000 x level bytes
  // [job] where the run positions are: the owner's buffer, or one the job
  // points at inside its parser's vector or behind the held bytes
  Int32 *runs = nullptr;   // 100000 x level / 5 + 1 indices
  // Set by an owner whose parser stays its own until the block has been
  // written out (the calling thread's in-place parse): the fast output
  // preparation leaves the block's bytes at the start of the transform
  // vector, and the block is then held right there, without a copy; its
  // run positions go behind them in the vector, so such an owner leaves
  // `runs` null (the job points it there).  [fixed]
  bool hold_in_parser = false;
  // Set by an owner whose `held` buffer has expand_room() bytes (and no
  // `runs`): a worker of the threaded decoder.  The job then also does the
  // run-length stage, into `held`, so the block's bytes leave as one
  // plain span (result.flat) and the thread that hands them out has no
  // per-run work left.  A block that expands beyond the buffer is held
  // unexpanded instead, its run positions behind its bytes in `held`.
  // [fixed]
  bool expand = false;
  const UChar *bytes = nullptr; // [job] for Block: where the held bytes are
  JobResult result;             // [job]
};

// The size of an expanding owner's held buffer for blocks of the level:
// room for a block's bytes and its run positions (the unexpanded form),
// and so for any block that expands to at most that many bytes -- all but
// blocks dominated by long runs.
std::size_t expand_room(Int32 level);

// Prepares d (already allocated, tt set) for blocks of the given level.
void job_init(JobRecord &j, Int32 level);

// Starts a parse at absolute bit `start_bit`; `first` is that bit's byte.
// The parse then takes bytes from the byte after it.
void job_begin(JobRecord &j, std::uint64_t start_bit, UChar first);

// Feeds `len` more bytes (the ones right after those fed before) to the
// parse begun by job_begin and runs it as far as they go.  `data_abs` is
// the absolute index of data[0].  On a decoded block, runs the inverse
// transform and the checks.  Sets j.result; its outcome tells what happened.
void job_feed(JobRecord &j, const UChar *data, std::size_t len,
              std::uint64_t data_abs);

// Writes a held block out: the caller's side of the run-length stage.
// Resumable at any output size.  [caller], all of it: it is started only
// from a job reported done.
struct HeldCursor {
  const UChar *bytes = nullptr;
  const Int32 *runs = nullptr;
  Int32 nblock = 0, nruns = 0;
  Int32 pos = 0;     // next held byte to copy
  Int32 run = 0;     // next run count
  Int32 fill = 0;    // copies of fill_ch still to write
  UChar fill_ch = 0;

  void start(const JobRecord &j); // an unexpanded block
  void clear() { *this = HeldCursor{}; } // nothing to write
  bool done() const { return fill == 0 && pos == nblock && run == nruns; }
  // Writes up to `room` bytes to out; returns how many it wrote.
  std::size_t write(UChar *out, std::size_t room);
};

} // namespace vq_mt
