// parallel_decode.cpp -- the block-holding decoder: decompresses one stream
// with worker threads while keeping every observable of the sequential
// decoder -- output bytes, result codes and how much input each call
// consumes -- except that a block's bytes reach the caller only after its
// CRC has been verified.
//
// How it works.  The calling thread copies input into its own window,
// scans it for block and end markers at every bit offset
// (mt/marker_scan.h) and hands each block candidate to a worker as a job
// (mt/block_job.h): the ordinary block parser started at that offset over a
// private copy of the bytes, then the inverse transform into a held buffer
// and the CRC check.  Candidates are only guesses -- compressed data may
// contain a marker -- so a job's result is accepted only along the chain:
// the first block starts at bit 32, each next one exactly where the
// previous one ended.  When no usable job sits at the chain's next start
// (a damaged marker, a job that ran out of bytes, or input arriving in
// small pieces), the calling thread parses there itself with a resumable
// parser of its own, so every error is the sequential decoder's.
//
// Input consumption.  The sequential decoder takes a byte only when it
// needs its bits, so while block k is being written out it has consumed
// exactly ceil(end_bit_k / 8) bytes; it reads into block k+1 only once
// block k is fully written, and when it runs out of input it has consumed
// all of it.  `consumed` tracks that figure and every call reports it; the
// bytes copied beyond it (the look-ahead) are, by the stream contract,
// presented again at next_in on the next call, and are skipped by count.
//
// Threads.  Jobs run on the library's worker pool (mt/worker_pool.h),
// which shares the decoder's mutex: a job's end (its slot's phase, its
// input copy given back, the count of ended jobs) is recorded by the
// task's finish step under that one lock, in the same step as the pool
// marks the task done.  Workers never call the caller's allocator: every
// buffer is allocated here, in the calling thread, and each worker's
// parser before the pool can start that worker.  A slot (a block's held
// buffers) is touched by a worker only while it is Running and by the
// caller only otherwise; the phase changes under the mutex.  A job's input
// copy comes from a smaller pool: it is claimed at dispatch and given back
// by the worker when the job ends (under the mutex), so blocks that wait
// for the chain hold no input.  The caller keeps the workers fed: it hands
// out jobs on every call while a block is written out, and whenever a job
// ends while it waits for the chain's.  Each field below is tagged with
// who may touch it, in the tags of mt/worker_pool.h; for a slot, [job]
// means a worker while the slot is Running or Copying.
//
// Memory is taken as the stream shows it is needed, not all at the header:
// a worker (with its parser) is started only when a job waits and every
// running worker is busy, a slot's held buffers and an input copy are
// allocated the first time one is claimed, and the input window starts at
// four blocks' bound and doubles when it fills while its bytes are wanted
// (see window_may_grow), up to room for every worker.
// So a short stream costs about what one worker needs, whatever the thread
// count, and a long one reaches the full figure only if it keeps the
// workers busy.  Each of these allocations is made once and kept until the
// end; a failed one ends the stream with VQ_MEM_ERROR, like a failed one at
// the header.
#include "mt/parallel_decode.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "api/stream_support.h"
#include "common/debug_check.h"
#include "common/internal.h"
#include "common/stream_totals.h"
#include "mt/block_job.h"
#include "mt/marker_scan.h"
#include "mt/worker_pool.h"

struct ParallelDecoder;

namespace {

using vq_mt::HeldCursor;
using vq_mt::JobOutcome;
using vq_mt::JobRecord;
using vq_mt::MarkerKind;

// Most input copied into the window per refill.  A caller that hands over
// a whole file at once would otherwise wait for all of it to be copied and
// scanned before the first job went out; in pieces, the first jobs start
// after one piece and the rest is taken while they run (see advance_chain).
constexpr std::size_t kIngestPiece = std::size_t(1) << 20;

// The window of a decoder without workers.  Only its in-place parse reads
// the window, and that parse resumes over pieces of any size, so the
// window need not hold a block: it only saves a call per piece.  Its
// pages are all touched, so it is kept to the reader's 64 kB read size:
// 256 kB decoded the corpus no faster at one thread and cost 192 kB more.
constexpr std::size_t kSoloWindow = std::size_t(1) << 16;

// Fewest bits a block must span (to the next marker) to go to a worker.
// Below it, handing the block over -- a copy of its bytes, a wake-up each
// way, the result read back on another core -- costs about what decoding
// it in place does, and a stream of tiny blocks (one per flush, or a run
// of joined tiny streams) would otherwise spend far longer handing blocks
// around than decoding them.
constexpr std::uint64_t kMinJobBits = 4096 * 8;

// Candidates kept at once; when full the scan waits.  Nothing depends on
// the scan being ahead (the chain can always be parsed in place), so this
// only bounds memory against data full of false markers.
constexpr std::size_t kMaxCandidates = 4096;

// Slots of the most workers (see allocate_for_level); the thread count is
// capped at kMaxDecodeThreads before it gets here.
constexpr int kMaxSlots = 3 * vq_mt::kMaxDecodeThreads + 2;

// Filling: the calling thread is copying the job's input, outside the
// lock, into a buffer it has claimed; no worker can see it yet.
// CopyQueued, Copying: a held block the chain has passed, whose expanded
// bytes a worker copies into the caller's buffer (see defer_copy); Done
// after that, like a finished job behind the chain.
enum class Phase : UChar { Free, Filling, Queued, Running, Done, Held, CopyQueued, Copying };

// A slot is a block in flight: from dispatch until the chain has passed
// it.  Its input copy lives in a separate, smaller pool of buffers that
// it needs only while Filling, Queued or Running, so a finished block
// waiting for the chain holds no input: slots are cheap enough to keep
// many more than there are workers.
struct Slot : vq_mt::PoolTask {
  ParallelDecoder *owner = nullptr; // [fixed]
  JobRecord job; // [job] (its buffers [fixed], see JobRecord)
  // [mu] the job's private copy of its input (pool buffer) and which one,
  // while Filling/Queued/Running: claimed by the caller, given back by the
  // worker as the job ends; the bytes themselves are [job]
  UChar *data = nullptr;
  int buffer = -1;
  // [fixed] written while Filling (copy_to while Held), read-only until the
  // slot is Free again: the job's input range, its first bit, and for
  // CopyQueued where its bytes go
  std::size_t data_len = 0;
  std::uint64_t data_abs = 0; // absolute index of data[0]
  std::uint64_t start_bit = 0;
  UChar *copy_to = nullptr;
  Phase phase = Phase::Free; // [mu]
};

} // namespace

// The workers see only the group headed "the workers", and through it
// their slots; everything else is the calling thread's.
struct ParallelDecoder {
  vq_stream *strm = nullptr; // [caller]
  int threads = 1; // [caller] the most workers; 1: none, the calling thread decodes alone

  // [caller] stream header
  Int32 header_seen = 0;
  Int32 level = 0;
  std::uint64_t bound_bits = 0;
  std::size_t bound_bytes = 0;

  // [caller] the input window: bytes [in_base, in_end) of the stream
  UChar *in = nullptr;
  std::size_t in_cap = 0;
  std::size_t in_cap_max = 0; // the window doubles up to this
  std::uint64_t in_base = 0, in_end = 0;
  std::uint64_t consumed = 0; // what the sequential decoder would have taken

  // [caller] the current call's input not yet copied
  const UChar *src = nullptr;
  std::size_t src_left = 0;

  // [caller] marker candidates in increasing order: [cand_lo, cand_hi), next to
  // dispatch at cand_next
  std::uint64_t *cand_bit = nullptr;
  MarkerKind *cand_kind = nullptr;
  std::size_t cand_lo = 0, cand_hi = 0, cand_next = 0;
  std::uint64_t scan_q = 0; // next byte position to scan
  // where the last candidate a worker could take was found, and how far
  // the scan skips from there (see scan)
  std::uint64_t useful_at = 0, skip_to = 0;

  // [caller] the chain
  std::uint64_t chain_bit = 32;
  UInt32 combined_crc = 0;
  UInt32 blocks = 0; // written in this stream (with those before a start at a block)

  // [caller] Block marks (VQX_vqDecompressBlockMark).  A window bit plus mark_shift
  // is a bit of the stream's own frame, modulo 2^64: a joined stream starts
  // after the record's first byte, one started at a block before it.  The
  // stream's output starts after mark_out_base bytes.
  std::uint64_t mark_shift = 0;
  std::uint64_t mark_out_base = 0;
  vq_block_mark reached{}; // the block the output last reached
  bool has_reached = false;

  // [caller] the calling thread's own resumable parse at the chain's next
  // start (never queued)
  Slot head;
  bool head_active = false;
  std::uint64_t head_next = 0; // next byte the head parse takes

  // [caller] the block being written out: its expanded bytes [flat_pos, flat_len)
  // when a worker expanded it, else what the cursor has left
  Slot *held = nullptr;
  const UChar *flat = nullptr;
  std::size_t flat_pos = 0, flat_len = 0;
  HeldCursor cursor;

  // [caller] A lending call (parallel_lend) hands the caller the held block's bytes
  // in place instead of writing them: the flat span whole, what the cursor
  // has left through lend_buf.  The block stays held, its slot unchanged,
  // until the call after the one that lent its last bytes.
  bool lending = false;
  const UChar *lent = nullptr;
  std::size_t lent_len = 0;
  UChar *lend_buf = nullptr;

  Int32 sticky = VQ_OK; // an error, reported again on every later call
  bool ended = false;

  // the workers
  // [fixed] the slot records (each slot's fields tagged in Slot), and
  // their count; set at the header, or at a new level once the workers
  // are joined
  Slot *slots = nullptr;
  int nslots = 0;
  // [caller] the pool of job input copies (a worker sees its own through
  // its slot's data); each allocated, under mu, when first claimed
  UChar **buffers = nullptr;
  bool *buffer_busy = nullptr; // [mu] claimed by a slot not yet Done
  int nbuffers = 0;            // [caller]
  // [fixed] one per worker: parser and transform vector; entry i is
  // written before the pool may start worker i and freed after it is
  // joined
  DState **parsers = nullptr;
  // [caller] the pool (its own fields tagged in mt/worker_pool.h), made at
  // the header with room for every worker; it shares mu
  vq_mt::WorkerPool *pool = nullptr;
  std::thread *thread_store = nullptr;
  bool threads_failed = false; // [caller] no thread could be started: no more tries
  // [caller] a failed allocation after the header; the call then returns it
  Int32 alloc_error = VQ_OK;
  int copies_pending = 0; // [mu] blocks queued or being copied out

  // What lets a dispatch or a reclaim do more than the last one did.  The
  // calling thread runs both on every call (a call may write only a few
  // kB), and most calls nothing has changed for them: they are then
  // skipped without taking the lock.
  // [atomic] raised by a worker under mu as a job or copy ends; read by
  // the caller without it, relaxed.  The count is exact once the caller
  // has taken mu since (the lock orders the two), as it does at every
  // chain step; until then a stale one only puts off a dispatch or a
  // reclaim
  std::atomic<std::uint64_t> jobs_ended{0};
  std::uint64_t slots_freed = 0; // [caller]
  // [caller] with slots_freed, how many slots are in use, so
  // that the per-block searches of the slots are skipped when none is (in
  // a stream of blocks all parsed in place, they were most of its time)
  std::uint64_t slots_claimed = 0;
  std::uint64_t cand_stored = 0; // [caller] candidates found, ever
  // [caller] the last dispatch's look, and the last reclaim's
  struct Progress {
    std::uint64_t ended, freed, in_end, stored;
    bool operator==(const Progress &) const = default;
  };
  bool dispatch_stuck = false; // the last dispatch left candidates behind
  bool stuck_for_bytes = false; // ... at one that needs more input
  bool stuck_on_large = false;  // ... and spans kMinJobBits at least
  Progress stuck_at{};         // and this was the progress then
  std::uint64_t reclaimed_chain = 0, reclaimed_ended = 0;

  std::mutex mu; // the decoder's and its pool's
  std::condition_variable done_cv; // with mu: a job or copy ended
};

namespace {

// ---- memory (calling thread only) -----------------------------------------

template <class T> T *alloc_array(vq_stream *strm, std::size_t n) {
  const std::size_t bytes = n * sizeof(T);
  if (bytes > 0x7fffffffu) return nullptr;
  return static_cast<T *>(vq_alloc(strm, static_cast<Int32>(bytes)));
}

// Block positions at the level: a parser's vector has a 32-bit entry for
// each, a block held in its parser a byte.
std::size_t level_positions(Int32 level) { return 100000u * static_cast<std::size_t>(level); }

// A parser record with its transform vector, ready for blocks of the level.
DState *alloc_parser(vq_stream *strm, Int32 level) {
  auto *d = alloc_array<DState>(strm, 1);
  if (d == nullptr) return nullptr;
  std::memset(static_cast<void *>(d), 0, sizeof(DState));
  d->tt = alloc_array<UInt32>(strm, level_positions(level));
  JobRecord setup;
  setup.d = d;
  vq_mt::job_init(setup, level); // the input view is bound per job
  return d;
}

void free_parser(vq_stream *strm, DState *d) {
  if (d != nullptr) vq_free(strm, d->tt);
  vq_free(strm, d);
}

// The buffers a decoded block is held in.  A block held in its parser
// keeps its run positions in the parser's vector (see JobRecord); a
// worker's block is held expanded, or with its run positions, in one
// buffer (JobRecord::expand).
std::size_t held_bytes(bool hold_in_parser, Int32 level) {
  return hold_in_parser ? level_positions(level) : vq_mt::expand_room(level);
}

bool alloc_held(vq_stream *strm, JobRecord &j, Int32 level) {
  if (!j.hold_in_parser) j.expand = true;
  j.held = alloc_array<UChar>(strm, held_bytes(j.hold_in_parser, level));
  return j.held != nullptr;
}

void free_held(vq_stream *strm, JobRecord &j) {
  vq_free(strm, j.held);
  j.held = nullptr;
  j.runs = nullptr;
}

// ---- the workers ----------------------------------------------------------

// Runs a slot's job with a worker's parser.  The parser is only needed
// until the block is held, so it goes with the worker, not with the slot:
// finished blocks waiting for the chain then cost no transform vector.
void run_slot(Slot &sl, DState *d) {
  sl.job.d = d;
  d->strm = &sl.job.io;
  // the job's bytes start with the one holding its first bit; a marker
  // starting mid-byte has the rest of that byte primed into the reader
  const std::size_t off = (sl.start_bit & 7) != 0 ? 1 : 0;
  vq_mt::job_begin(sl.job, sl.start_bit, sl.data[0]);
  vq_mt::job_feed(sl.job, sl.data + off, sl.data_len - off, sl.data_abs + off);
}

// A slot's task, on a worker: a job, or the copy of a held block into the
// caller's buffer (see defer_copy).
void slot_task(vq_mt::PoolTask *task) {
  Slot &sl = *static_cast<Slot *>(task);
  ParallelDecoder *p = sl.owner;
  bool copy;
  {
    std::lock_guard<std::mutex> lk(p->mu);
    VQ_DEBUG_CHECK(sl.phase == Phase::Queued || sl.phase == Phase::CopyQueued);
    copy = sl.phase == Phase::CopyQueued;
    sl.phase = copy ? Phase::Copying : Phase::Running;
  }
  if (copy)
    std::memcpy(sl.copy_to, sl.job.held, sl.job.result.out_len);
  else
    run_slot(sl, p->parsers[sl.worker]);
}

// The end of a slot's task, on its worker, under mu.
void slot_finish(vq_mt::PoolTask *task) {
  Slot &sl = *static_cast<Slot *>(task);
  ParallelDecoder *p = sl.owner;
  if (sl.phase == Phase::Copying) {
    p->copies_pending--;
  } else {
    // the input copy is spent: the next job may have it at once
    p->buffer_busy[sl.buffer] = false;
    sl.buffer = -1;
    sl.data = nullptr;
  }
  sl.phase = Phase::Done;
  p->jobs_ended.fetch_add(1, std::memory_order_relaxed);
  p->done_cv.notify_all();
}

int workers_started(const ParallelDecoder *p) {
  return p->pool != nullptr ? p->pool->threads_started() : 0;
}

// The pool's setup for worker i, on the calling thread, right before the
// pool starts it: the worker's parser, made once and kept for the stream's
// level.  A parser that cannot be allocated is an error (alloc_error), and
// the worker is not started.
bool setup_worker(void *context, int i) {
  auto *p = static_cast<ParallelDecoder *>(context);
  if (p->parsers[i] != nullptr) return true;
  p->parsers[i] = alloc_parser(p->strm, p->level);
  if (p->parsers[i] == nullptr || p->parsers[i]->tt == nullptr) {
    p->alloc_error = VQ_MEM_ERROR;
    return false;
  }
  return true;
}

// Gives a slot set Queued (or CopyQueued) to the pool; mu must not be
// held.  False when it stays with the calling thread: no thread could be
// started at all (the calling thread then parses every block, as without
// workers), or a worker's parser could not be made (alloc_error).
bool submit_slot(ParallelDecoder *p, Slot &sl) {
  if (p->alloc_error != VQ_OK || p->threads_failed) return false;
  if (p->pool->submit(&sl)) return true;
  if (p->alloc_error == VQ_OK) p->threads_failed = true;
  return false;
}

// The most the input window grows to with workers: a block of
// incompressible bytes for every worker and four more (such a block codes
// to a little more than its bytes: 0.5 % more, tables included, on random
// data), and at least the window's first size.  Sizing it by the bound of
// a crafted block, over twice that, let the window of the level-9 corpus
// x8 grow to 36 MB, every page first touched by the calling thread, which
// is what the workers wait on; blocks needing more are parsed in place,
// which reads the window in pieces.
std::size_t window_most(Int32 level, std::size_t bound_bytes, int workers) {
  const std::size_t n = level_positions(level);
  const std::size_t stored = n + n / 16 + 4096;
  return std::max(bound_bytes * 4, stored * static_cast<std::size_t>(workers + 4));
}

// The window's sizes: the first, at four blocks' bound, and each growth
// (see grow_window).
std::size_t first_window(std::size_t bound_bytes, std::size_t most) {
  return std::min(bound_bytes * 4, most);
}
std::size_t grown_window(std::size_t cap, std::size_t most) { return std::min(cap * 2, most); }

// A job's input copy: the most bytes a block of the level spans, with a
// few to spare.
std::size_t job_input_bytes(Int32 level) {
  return static_cast<std::size_t>((vq_format::max_block_bits(level) + 7) / 8 + 8);
}

// Three slots per worker and two more: job times vary a lot with the
// data (an incompressible block takes several times as long as most), so
// while the chain waits for a slow block the workers go on with the
// blocks after it instead of idling with every slot Done.  Input copies
// are needed only until a job ends: one per worker and two queued.
int slot_count(int workers) { return workers > 0 ? 3 * workers + 2 : 0; }
int input_copy_count(int workers) { return workers + 2; }

// The level-sized memory the chain needs before its first block: the
// calling thread's parser with its held buffers, and the window's limits.
// The workers' parsers, held buffers and input copies come as they are
// first used.  VQ_OK or VQ_MEM_ERROR.
Int32 allocate_level_memory(ParallelDecoder *p) {
  vq_stream *strm = p->strm;
  // A job gets this many bytes when they are there; a block that needs
  // more (only crafted ones do) is parsed in place instead.
  p->bound_bits = vq_format::max_block_bits(p->level);
  p->bound_bytes = job_input_bytes(p->level);
  const int workers = p->threads > 1 ? p->threads : 0;
  p->in_cap_max = workers > 0 ? window_most(p->level, p->bound_bytes, workers) : kSoloWindow;
  // the head's parser starts its next block only once this one is out
  p->head.job.hold_in_parser = true;
  p->head.job.d = alloc_parser(strm, p->level);
  if (p->head.job.d == nullptr || p->head.job.d->tt == nullptr ||
      !alloc_held(strm, p->head.job, p->level))
    return VQ_MEM_ERROR;
  p->head.job.d->strm = &p->head.job.io;
  return VQ_OK;
}

// What the decoder needs before its first block, once the level is known:
// the window at its first size, the candidate lists, the level-sized
// memory above, and the records of every slot, input copy and worker
// (without their buffers).  No worker is started yet: one is when a block
// first waits for it.  VQ_OK or VQ_MEM_ERROR (whatever was allocated is
// freed at the end).
Int32 allocate_for_level(ParallelDecoder *p) {
  vq_stream *strm = p->strm;
  const Int32 r = allocate_level_memory(p);
  if (r != VQ_OK) return r;
  const int workers = p->threads > 1 ? p->threads : 0;
  const int nslots = slot_count(workers);
  const int nbuffers = input_copy_count(workers);
  p->in_cap = first_window(p->bound_bytes, p->in_cap_max);
  p->in = alloc_array<UChar>(strm, p->in_cap);
  if (p->in == nullptr) return VQ_MEM_ERROR;
  if (nslots == 0) return VQ_OK;

  p->cand_bit = alloc_array<std::uint64_t>(strm, kMaxCandidates);
  p->cand_kind = alloc_array<MarkerKind>(strm, kMaxCandidates);
  if (p->cand_bit == nullptr || p->cand_kind == nullptr) return VQ_MEM_ERROR;
  p->slots = alloc_array<Slot>(strm, static_cast<std::size_t>(nslots));
  if (p->slots == nullptr) return VQ_MEM_ERROR;
  for (int i = 0; i < nslots; i++) new (&p->slots[i]) Slot();
  p->nslots = nslots;
  p->buffers = alloc_array<UChar *>(strm, static_cast<std::size_t>(nbuffers));
  p->buffer_busy = alloc_array<bool>(strm, static_cast<std::size_t>(nbuffers));
  if (p->buffers == nullptr || p->buffer_busy == nullptr) return VQ_MEM_ERROR;
  for (int i = 0; i < nbuffers; i++) {
    p->buffers[i] = nullptr;
    p->buffer_busy[i] = false;
  }
  p->nbuffers = nbuffers;
  p->parsers = alloc_array<DState *>(strm, static_cast<std::size_t>(workers));
  if (p->parsers == nullptr) return VQ_MEM_ERROR;
  for (int i = 0; i < workers; i++) p->parsers[i] = nullptr;
  for (int i = 0; i < nslots; i++) {
    p->slots[i].owner = p;
    p->slots[i].run = slot_task;
    p->slots[i].finish = slot_finish;
  }
  p->thread_store = alloc_array<std::thread>(strm, static_cast<std::size_t>(workers));
  auto *pool = alloc_array<vq_mt::WorkerPool>(strm, 1);
  if (p->thread_store == nullptr || pool == nullptr) {
    vq_free(strm, pool);
    return VQ_MEM_ERROR;
  }
  p->pool = new (pool) vq_mt::WorkerPool(p->thread_store, workers, p->mu);
  p->pool->set_thread_setup(setup_worker, p);
  return VQ_OK;
}

// The buffers of slot i and input copy b, allocated the first time each is
// claimed; false (with alloc_error set) when memory runs out.
bool provide_job_memory(ParallelDecoder *p, int i, int b) {
  JobRecord &j = p->slots[i].job;
  if (j.held == nullptr && !alloc_held(p->strm, j, p->level)) {
    free_held(p->strm, j);
    p->alloc_error = VQ_MEM_ERROR;
    return false;
  }
  if (p->buffers[b] == nullptr) {
    p->buffers[b] = alloc_array<UChar>(p->strm, p->bound_bytes);
    if (p->buffers[b] == nullptr) {
      p->alloc_error = VQ_MEM_ERROR;
      return false;
    }
  }
  return true;
}

// ---- input window, scan and dispatch (calling thread) -----------------------

// The first byte still needed: the chain's next start, or, while the
// calling thread parses there itself, the byte before the next one it
// takes (the last byte of a block may hold the next block's first bits).
std::uint64_t keep_from(const ParallelDecoder *p) {
  std::uint64_t keep = p->chain_bit / 8;
  if (p->head_active && p->head_next > 0) keep = std::max(keep, p->head_next - 1);
  return keep;
}

// Doubles the window (up to its most), keeping bytes from `keep` on; false
// (with alloc_error set) when memory runs out.  Nothing holds a pointer
// into the window across calls -- jobs have copies, and the in-place parse
// is handed its bytes afresh each time -- so it may move.
bool grow_window(ParallelDecoder *p, std::uint64_t keep) {
  const std::size_t cap = grown_window(p->in_cap, p->in_cap_max);
  UChar *bigger = alloc_array<UChar>(p->strm, cap);
  if (bigger == nullptr) {
    p->alloc_error = VQ_MEM_ERROR;
    return false;
  }
  const std::uint64_t from = std::max(keep, p->in_base);
  std::memcpy(bigger, p->in + (from - p->in_base), static_cast<std::size_t>(p->in_end - from));
  vq_free(p->strm, p->in);
  p->in = bigger;
  p->in_cap = cap;
  p->in_base = from;
  return true;
}

// Whether a fuller window would let more happen now: the in-place parse
// must see all the input, and the scan and dispatch want bytes unless
// the candidates already found wait only for slots.  Growing for input
// nothing can use yet would only take fresh memory: its first touch and
// the release of the old window both cost the calling thread, which
// writes every block out and is the one that must not fall behind.
bool window_may_grow(const ParallelDecoder *p) {
  // No worker yet: every block so far was small enough for the chain to
  // parse in place, which needs no look-ahead.
  if (workers_started(p) == 0) return false;
  if (p->head_active) return true;
  // Every slot holds a block: more input could start no job before one
  // is written out.  Growing then took the level-9 window from 9 to 36 MB
  // on 214 MB of input, its fresh pages touched by this thread, for no
  // gain in speed.
  if (p->slots_claimed - p->slots_freed >= static_cast<std::uint64_t>(p->nslots)) return false;
  if (p->cand_next == p->cand_hi) return true;
  return !p->dispatch_stuck || p->stuck_for_bytes;
}

// Copies more of the call's input into the window, at most kIngestPiece
// bytes; returns the count.

std::size_t ingest(ParallelDecoder *p) {
  if (p->src_left == 0) return 0;
  const std::size_t want = std::min(p->src_left, kIngestPiece);
  std::size_t space = p->in_cap - static_cast<std::size_t>(p->in_end - p->in_base);
  const std::uint64_t keep = keep_from(p);
  // Compact rarely: once half the window is free to drop (so each byte is
  // moved about once), or when the in-place parse needs room to go on (it
  // must see all the input).  Without workers nothing looks ahead, so the
  // window compacts as soon as it can drop at least what it moves (still
  // about one move per byte) and stays in the pages it has touched.
  const std::uint64_t droppable = keep - p->in_base;
  const bool solo_compact = workers_started(p) == 0 && droppable >= kSoloWindow / 2 &&
                            droppable >= p->in_end - keep;
  if (keep > p->in_base && (droppable >= p->in_cap / 2 || solo_compact ||
                            (p->head_active && space < p->src_left))) {
    const std::size_t drop = static_cast<std::size_t>(keep - p->in_base);
    std::memmove(p->in, p->in + drop, static_cast<std::size_t>(p->in_end - keep));
    p->in_base = keep;
    space += drop;
  }
  if (space < want && p->in_cap < p->in_cap_max && window_may_grow(p) && !grow_window(p, keep))
    return 0;
  space = p->in_cap - static_cast<std::size_t>(p->in_end - p->in_base);
  const std::size_t k = std::min(space, want);
  std::memcpy(p->in + (p->in_end - p->in_base), p->src, k);
  p->in_end += k;
  p->src += k;
  p->src_left -= k;
  return k;
}

// Drops the candidates at the list's end that no job can come of, now that
// one at `bit` follows them: a block too short to hand out (it goes to the
// chain), and an end marker that bounds no block that is handed out (the
// candidate after it bounds that block as well, a few bytes later).  Only
// those not yet looked at by a dispatch are dropped.  In a stream of tiny
// blocks or tiny joined streams the list then stays short, where it held
// a candidate per block and every dispatch walked them all.
void drop_useless_candidates(ParallelDecoder *p, std::uint64_t bit) {
  while (p->cand_hi > p->cand_lo && p->cand_hi > p->cand_next) {
    const std::size_t last = p->cand_hi - 1;
    if (p->cand_kind[last] == MarkerKind::Block) {
      if (bit - p->cand_bit[last] >= kMinJobBits) return;
    } else {
      const bool bounds_a_job = last > p->cand_lo &&
                                p->cand_kind[last - 1] == MarkerKind::Block &&
                                p->cand_bit[last] - p->cand_bit[last - 1] >= kMinJobBits;
      if (bounds_a_job) return;
    }
    p->cand_hi--;
  }
}

bool store_candidate(ParallelDecoder *p, std::uint64_t bit, MarkerKind kind) {
  if (p->cand_hi > p->cand_lo && bit <= p->cand_bit[p->cand_hi - 1]) return true;
  // the scan is finding blocks worth handing out (see scan)
  if (p->cand_hi > p->cand_lo && p->cand_kind[p->cand_hi - 1] == MarkerKind::Block &&
      bit - p->cand_bit[p->cand_hi - 1] >= kMinJobBits)
    p->useful_at = bit / 8;
  drop_useless_candidates(p, bit);
  if (p->cand_hi == kMaxCandidates) {
    // Moved down only once half the list is spent, so that each entry
    // moves about once: a stream of tiny blocks (or tiny joined streams)
    // passes a candidate per block, and moving the whole list for each
    // one made that quadratic.  Until then the scan waits.
    if (p->cand_lo < kMaxCandidates / 2) return false;
    const std::size_t n = p->cand_hi - p->cand_lo;
    std::memmove(p->cand_bit, p->cand_bit + p->cand_lo, n * sizeof(std::uint64_t));
    std::memmove(p->cand_kind, p->cand_kind + p->cand_lo, n * sizeof(MarkerKind));
    p->cand_next -= p->cand_lo;
    p->cand_lo = 0;
    p->cand_hi = n;
  }
  p->cand_bit[p->cand_hi] = bit;
  p->cand_kind[p->cand_hi] = kind;
  p->cand_hi++;
  p->cand_stored++;
  return true;
}

// Scanning in vain: once this much input has passed since the end of the
// last block worth handing out (twice what the largest level-9 block
// codes to, so that one incompressible block is never taken for a run in
// vain), the stream is made of blocks too small for a worker
// (or of tiny joined streams), where the scan finds nothing to dispatch
// and costs as much as the in-place parse of the same bytes.  The scan
// then skips as far as it has gone in vain (at most kMaxScanSkip), and
// probes kScanProbe bytes after each skip, so that larger blocks further
// on are found again.  The chain parses what the scan skipped, as it
// parses every small block.
constexpr std::uint64_t kScanVain = std::uint64_t(2) << 20;
constexpr std::uint64_t kMaxScanSkip = std::uint64_t(16) << 20;
constexpr std::uint64_t kScanProbe = std::uint64_t(256) << 10;

void scan(ParallelDecoder *p) {
  // nothing behind the chain is of use
  p->scan_q = std::max({p->scan_q, p->in_base, p->chain_bit / 8});
  const std::uint64_t vain = p->scan_q - std::min(p->scan_q, p->useful_at);
  if (p->scan_q >= p->skip_to + kScanProbe && vain >= kScanVain) {
    p->skip_to = p->scan_q + std::min(vain, kMaxScanSkip);
    // The candidates not yet dispatched would find no successor across the
    // skip, and so pass for blocks large enough for a worker: they are
    // small ones like the rest, and go to the chain.
    p->cand_hi = std::max(p->cand_next, p->cand_lo);
  }
  if (p->scan_q < p->skip_to) {
    if (p->in_end < p->skip_to) return;
    p->scan_q = p->skip_to;
  }
  if (p->in_end < p->scan_q + 8) return;
  const std::size_t from = static_cast<std::size_t>(p->scan_q - p->in_base);
  const std::size_t to = static_cast<std::size_t>(p->in_end - 7 - p->in_base);
  const std::size_t reached = vq_mt::scan_markers(
      p->in, from, to, p->in_base,
      [p](std::uint64_t bit, MarkerKind kind) { return store_candidate(p, bit, kind); });
  p->scan_q = p->in_base + reached;
}

int free_slot(const ParallelDecoder *p, int from) {
  for (int i = from; i < p->nslots; i++)
    if (p->slots[i].phase == Phase::Free) return i;
  return -1;
}

int free_buffer(const ParallelDecoder *p, int from) {
  for (int i = from; i < p->nbuffers; i++)
    if (!p->buffer_busy[i]) return i;
  return -1;
}

// Claims slots and input buffers for the ready block candidates, in stream
// order, and notes each job's input range; returns how many it claimed
// (their slots are listed in `claimed`).  A candidate is ready when its job
// cannot be short of bytes: a whole block's worth follows it, or a later
// marker does (a real block ends at the next one).  Runs under mu.
int claim_jobs(ParallelDecoder *p, int *claimed) {
  int n = 0, si = 0, bi = 0;
  p->stuck_for_bytes = p->stuck_on_large = false;
  for (; p->cand_next < p->cand_hi; p->cand_next++) {
    const std::uint64_t c = p->cand_bit[p->cand_next];
    if (p->cand_kind[p->cand_next] != MarkerKind::Block || c < p->chain_bit ||
        c / 8 < p->in_base)
      continue;
    // the calling thread is parsing there already
    if (p->head_active && c < std::max(p->head_next * 8, p->chain_bit + 1)) continue;
    // a block whose bytes are few is left to the chain, which parses it in
    // place when it gets there
    if (p->cand_next + 1 < p->cand_hi && p->cand_bit[p->cand_next + 1] - c < kMinJobBits)
      continue;
    const bool ready =
        p->cand_next + 1 < p->cand_hi || p->in_end * 8 >= c + p->bound_bits;
    if (!ready) {
      p->stuck_for_bytes = true;
      p->stuck_on_large = p->in_end * 8 >= c + kMinJobBits;
      break;
    }
    si = free_slot(p, si);
    bi = free_buffer(p, bi);
    if (si < 0 || bi < 0) break;
    // Rare (once per slot and per copy in a stream's life), so made under
    // the lock rather than by a protocol of its own.
    if (!provide_job_memory(p, si, bi)) break;
    Slot &sl = p->slots[si];
    // A real block ends where the next marker starts, so its job needs the
    // bytes up to there (a false marker in between only makes the job run
    // short, and the chain then parses that block in place).
    sl.data_abs = c / 8;
    std::uint64_t stop = std::min<std::uint64_t>(p->in_end, sl.data_abs + p->bound_bytes);
    if (p->cand_next + 1 < p->cand_hi)
      stop = std::min<std::uint64_t>(stop, p->cand_bit[p->cand_next + 1] / 8 + 8);
    sl.data_len = static_cast<std::size_t>(stop - sl.data_abs);
    sl.start_bit = c;
    p->useful_at = std::max(p->useful_at, stop);
    sl.buffer = bi;
    sl.data = p->buffers[bi];
    p->buffer_busy[bi] = true;
    sl.phase = Phase::Filling;
    p->slots_claimed++;
    claimed[n++] = si;
  }
  return n;
}

// Hands ready block candidates to the workers.  The input copies are made
// outside the lock: they are the bulk of the work here, and a worker that
// finishes a job must not wait for them to take its next one.
void dispatch(ParallelDecoder *p) {
  if (p->nslots == 0 || p->threads_failed || p->cand_next == p->cand_hi) return;
  // A candidate is left behind for want of bytes (more input or a later
  // candidate), a slot or an input buffer (a job's end); with none of
  // these new, claiming again would claim nothing.
  const ParallelDecoder::Progress now{p->jobs_ended.load(std::memory_order_relaxed),
                                      p->slots_freed, p->in_end, p->cand_stored};
  if (p->dispatch_stuck && now == p->stuck_at) return;
  int claimed[kMaxSlots];
  int n;
  {
    std::lock_guard<std::mutex> lk(p->mu);
    n = claim_jobs(p, claimed);
  }
  p->dispatch_stuck = p->cand_next < p->cand_hi;
  p->stuck_at = now;
  if (n == 0) return;
  // Filling slots and their buffers belong to this thread alone
  for (int k = 0; k < n; k++) {
    Slot &sl = p->slots[claimed[k]];
    std::memcpy(sl.data, p->in + (sl.data_abs - p->in_base), sl.data_len);
  }
  {
    std::lock_guard<std::mutex> lk(p->mu);
    for (int k = 0; k < n; k++) {
      VQ_DEBUG_CHECK(p->slots[claimed[k]].phase == Phase::Filling);
      p->slots[claimed[k]].phase = Phase::Queued;
    }
  }
  for (int k = 0; k < n; k++) {
    Slot &sl = p->slots[claimed[k]];
    if (submit_slot(p, sl)) continue;
    // Not queued after all: the slot and its input copy are free again,
    // and the chain parses the block in place when it gets there.
    std::lock_guard<std::mutex> lk(p->mu);
    p->buffer_busy[sl.buffer] = false;
    sl.buffer = -1;
    sl.data = nullptr;
    sl.phase = Phase::Free;
    p->slots_freed++;
  }
}

// Frees finished jobs the chain has passed, and forgets passed candidates.
void reclaim(ParallelDecoder *p) {
  while (p->cand_lo < p->cand_hi && p->cand_bit[p->cand_lo] < p->chain_bit) p->cand_lo++;
  if (p->cand_next < p->cand_lo) p->cand_next = p->cand_lo;
  if (p->slots_claimed == p->slots_freed) return;
  // Only a chain that moved or a job that ended can make a slot free here.
  const std::uint64_t ended = p->jobs_ended.load(std::memory_order_relaxed);
  if (p->chain_bit == p->reclaimed_chain && ended == p->reclaimed_ended) return;
  p->reclaimed_chain = p->chain_bit;
  p->reclaimed_ended = ended;
  std::lock_guard<std::mutex> lk(p->mu);
  VQ_DEBUG_CHECK(p->slots_freed <= p->slots_claimed);
  for (int i = 0; i < p->nslots; i++) {
    Slot &sl = p->slots[i];
    if (sl.phase == Phase::Done && sl.start_bit < p->chain_bit) {
      sl.phase = Phase::Free;
      p->slots_freed++;
    }
  }
}

// One round of the calling thread's background work; returns the number of
// input bytes it took in.
std::size_t refill(ParallelDecoder *p) {
  const std::size_t k = ingest(p);
  reclaim(p);
  // without workers no candidate is ever used: the chain parses in place
  if (p->nslots > 0) scan(p);
  dispatch(p);
  return k;
}

// ---- the chain (calling thread) ----------------------------------------------

// Step results of the chain: a block is now held, or the call returns `code`.
constexpr Int32 kHeld = 1000;

void hold(ParallelDecoder *p, Slot *sl) {
  p->held = sl;
  p->flat_pos = 0;
  if (sl->job.result.flat) {
    p->flat = sl->job.held;
    p->flat_len = sl->job.result.out_len;
    p->cursor.clear();
  } else {
    p->flat = nullptr;
    p->flat_len = 0;
    p->cursor.start(sl->job);
  }
  p->consumed = sl->job.result.fetched;
  // the chain is at the held block's start until it is written
  const vq_stream *strm = p->strm;
  p->reached.bit = p->chain_bit + p->mark_shift;
  p->reached.out = p->mark_out_base + ((std::uint64_t{strm->total_out_hi32} << 32) |
                                       strm->total_out_lo32);
  p->reached.crc = p->combined_crc;
  p->reached.nblocks = p->blocks;
  p->reached.level = p->level;
  p->has_reached = true;
}

// Ends the stream at its end marker: the combined CRC checks the chain.
Int32 end_of_stream(ParallelDecoder *p, const JobRecord &j) {
  p->consumed = j.result.fetched;
  p->ended = true;
  return j.result.stored_combined == p->combined_crc ? VQ_STREAM_END : VQ_DATA_ERROR;
}

// The calling thread parses at the chain's next start, resuming where an
// earlier call ran out of input.
Int32 parse_in_place(ParallelDecoder *p) {
  JobRecord &j = p->head.job;
  // A stream started at a block that begins mid-byte: that byte is the
  // first input, and the parse cannot begin before it is here.
  while (!p->head_active && (p->chain_bit & 7) != 0 && p->chain_bit / 8 >= p->in_end) {
    if (refill(p) == 0) return VQ_OK;
  }
  if (!p->head_active) {
    const UChar first =
        (p->chain_bit & 7) != 0 ? p->in[p->chain_bit / 8 - p->in_base] : UChar{0};
    vq_mt::job_begin(j, p->chain_bit, first);
    p->head_next = j.result.fetched;
    p->head_active = true;
  }
  for (;;) {
    vq_mt::job_feed(j, p->in + (p->head_next - p->in_base),
                    static_cast<std::size_t>(p->in_end - p->head_next), p->head_next);
    p->head_next = j.result.fetched;
    switch (j.result.outcome) {
    case JobOutcome::Block:
      p->head_active = false;
      hold(p, &p->head);
      return kHeld;
    case JobOutcome::Failed:
      p->consumed = j.result.fetched;
      return j.result.code;
    case JobOutcome::StreamEnd:
      p->head_active = false;
      return end_of_stream(p, j);
    case JobOutcome::NeedsInput:
      if (refill(p) > 0) continue;
      p->consumed = p->in_end;
      return VQ_OK;
    }
  }
}

// The job at the chain's next start, if one was dispatched there.
Slot *job_at_chain(ParallelDecoder *p) {
  if (p->head_active || p->slots_claimed == p->slots_freed) return nullptr;
  for (int i = 0; i < p->nslots; i++) {
    Slot &sl = p->slots[i];
    if (sl.phase != Phase::Free && sl.phase != Phase::Held && sl.start_bit == p->chain_bit)
      return &sl;
  }
  return nullptr;
}

// Moves the chain one step: takes the block at its next start (from a
// worker, waiting for it if need be, or parsed in place).
Int32 advance_chain(ParallelDecoder *p) {
  Slot *sl = nullptr;
  {
    std::unique_lock<std::mutex> lk(p->mu);
    sl = job_at_chain(p);
    // While the chain's job runs, the rest of the call's input is taken
    // in, piece by piece, and every job that ends frees an input buffer:
    // hand out the next candidates then, so the workers stay fed even when
    // a slow block holds up the chain.  The thread sleeps only once a
    // refill took no input.
    bool fed = true;
    while (sl != nullptr && sl->phase != Phase::Done) {
      if (!fed) p->done_cv.wait(lk);
      lk.unlock();
      fed = refill(p) > 0;
      lk.lock();
    }
    if (sl != nullptr) {
      if (sl->job.result.outcome == JobOutcome::Block) sl->phase = Phase::Held;
      else if (sl->job.result.outcome == JobOutcome::NeedsInput) {
        sl->phase = Phase::Free;
        p->slots_freed++;
      }
    }
  }
  if (sl != nullptr) {
    const vq_mt::JobResult &r = sl->job.result;
    switch (r.outcome) {
    case JobOutcome::Block:
      hold(p, sl);
      return kHeld;
    case JobOutcome::Failed:
      p->consumed = r.fetched;
      return r.code;
    case JobOutcome::StreamEnd:
      return end_of_stream(p, sl->job);
    case JobOutcome::NeedsInput:
      break; // parse it in place, with all the bytes there are now
    }
  }
  return parse_in_place(p);
}

// The held block is all out: the chain moves past it.
void finish_held(ParallelDecoder *p) {
  const vq_mt::JobResult &r = p->held->job.result;
  p->combined_crc = crc_combine(p->combined_crc, r.block_crc);
  p->blocks++;
  p->chain_bit = r.end_bit;
  if (p->held != &p->head) {
    std::lock_guard<std::mutex> lk(p->mu);
    // a block being copied out is freed by reclaim once that is done
    if (p->held->phase == Phase::Held) {
      p->held->phase = Phase::Free;
      p->slots_freed++;
    }
  }
  p->held = nullptr;
}

bool held_done(const ParallelDecoder *p) {
  return p->flat_pos == p->flat_len && p->cursor.done();
}

void count_out(vq_stream *strm, std::size_t n) {
  add_to_total(&strm->total_out_lo32, &strm->total_out_hi32, static_cast<UInt32>(n));
}

// Least span worth a worker's copy: below it, the hand-over costs about
// what copying on the calling thread does.
constexpr std::size_t kMinDeferredCopy = std::size_t(1) << 16;

// A whole worker-expanded block that fits the caller's room is copied out
// by a worker, while the calling thread goes on along the chain: the copy
// (and the first touch of the caller's pages) was most of its time when
// one call takes a large buffer, as the one-shot call does.  The call
// returns only once every such copy is done (see wait_for_copies), so the
// caller sees what a copy here would have left.  Queued like a job; the
// slot is Done once copied, and reclaimed as a finished job behind the
// chain is.  True when the block went that way.
bool defer_copy(ParallelDecoder *p, UChar *out, std::size_t room) {
  Slot *sl = p->held;
  const std::size_t n = p->flat_len;
  // (without a running worker, nobody would take the copy)
  if (sl == &p->head || workers_started(p) == 0 || p->flat_pos != 0 ||
      n < kMinDeferredCopy || n > room || !p->cursor.done())
    return false;
  sl->copy_to = out;
  {
    std::lock_guard<std::mutex> lk(p->mu);
    VQ_DEBUG_CHECK(sl->phase == Phase::Held);
    sl->phase = Phase::CopyQueued;
    p->copies_pending++;
  }
  if (!submit_slot(p, *sl)) {
    // still Held: the calling thread copies it, as a smaller block is
    std::lock_guard<std::mutex> lk(p->mu);
    sl->phase = Phase::Held;
    p->copies_pending--;
    return false;
  }
  p->flat_pos = n;
  return true;
}

// Before a call returns: the caller's buffer holds every byte counted out.
void wait_for_copies(ParallelDecoder *p) {
  std::unique_lock<std::mutex> lk(p->mu);
  p->done_cv.wait(lk, [p] { return p->copies_pending == 0; });
}

// Writes the held block out; true when it is all written.
bool write_held(ParallelDecoder *p) {
  vq_stream *strm = p->strm;
  auto *out = reinterpret_cast<UChar *>(strm->next_out);
  if (defer_copy(p, out, strm->avail_out)) {
    const std::size_t n = p->flat_len;
    strm->next_out += n;
    strm->avail_out -= static_cast<unsigned int>(n);
    count_out(strm, n);
    finish_held(p);
    return true;
  }
  std::size_t n = std::min<std::size_t>(p->flat_len - p->flat_pos, strm->avail_out);
  if (n > 0) std::memcpy(out, p->flat + p->flat_pos, n);
  p->flat_pos += n;
  if (p->flat_pos == p->flat_len) n += p->cursor.write(out + n, strm->avail_out - n);
  strm->next_out += n;
  strm->avail_out -= static_cast<unsigned int>(n);
  count_out(strm, n);
  if (!held_done(p)) return false;
  finish_held(p);
  return true;
}

// Size of the buffer a lending call fills from the cursor (blocks the
// calling thread parsed, or that expand beyond a worker's buffer): the
// reader's read size, so that a lend costs a write call per 64 kB.
constexpr std::size_t kLendBuffer = std::size_t(1) << 16;

// The lending call's write_held: lends the held block's next bytes (false:
// the call returns with them), or, once all were lent on an earlier call,
// lets the chain past it (true).
bool lend_held(ParallelDecoder *p) {
  if (held_done(p)) {
    finish_held(p);
    return true;
  }
  if (p->flat_pos < p->flat_len) {
    p->lent = p->flat + p->flat_pos;
    p->lent_len = p->flat_len - p->flat_pos;
    p->flat_pos = p->flat_len;
  } else {
    if (p->lend_buf == nullptr) {
      p->lend_buf = alloc_array<UChar>(p->strm, kLendBuffer);
      if (p->lend_buf == nullptr) {
        p->alloc_error = VQ_MEM_ERROR;
        return false;
      }
    }
    p->lent = p->lend_buf;
    p->lent_len = p->cursor.write(p->lend_buf, kLendBuffer);
  }
  count_out(p->strm, p->lent_len);
  return false;
}

// The stream header, byte by byte as the sequential decoder reads it (no
// look-ahead: the window does not exist before the level is known).
Int32 read_header(ParallelDecoder *p) {
  using namespace vq_format;
  while (p->header_seen < 4) {
    if (p->src_left == 0) return VQ_OK;
    const UChar b = *p->src++;
    p->src_left--;
    p->consumed++;
    p->in_end++;
    if (p->header_seen < 3) {
      if (b != kStreamMagic[p->header_seen]) return VQ_DATA_ERROR_MAGIC;
    } else {
      if (b < kLevelDigitBase + kMinLevel || b > kLevelDigitBase + kMaxLevel)
        return VQ_DATA_ERROR_MAGIC;
      p->level = b - kLevelDigitBase;
    }
    p->header_seen++;
  }
  p->in_base = p->in_end;
  p->scan_q = p->in_end;
  return allocate_for_level(p);
}

// A joined stream of another level.  Its jobs would be parsed within the
// old level's limits and its buffers may be too small, so the workers stop
// and every job and level-sized buffer goes; the window keeps its bytes,
// the candidates after the header stay (they are only positions), and the
// rest is set up again for the new level, as at a first header.  Rare, so
// done plainly rather than buffer by buffer.
Int32 retarget_level(ParallelDecoder *p, Int32 level) {
  vq_stream *strm = p->strm;
  if (p->pool != nullptr) {
    p->pool->stop();
    p->pool->reopen();
  }
  p->slots_freed = p->slots_claimed;
  for (int i = 0; i < p->nslots; i++) {
    free_held(strm, p->slots[i].job);
    p->slots[i].phase = Phase::Free;
    p->slots[i].buffer = -1;
    p->slots[i].data = nullptr;
  }
  for (int i = 0; i < p->nbuffers; i++) {
    vq_free(strm, p->buffers[i]);
    p->buffers[i] = nullptr;
    p->buffer_busy[i] = false;
  }
  for (int i = 0; p->parsers != nullptr && i < p->threads; i++) {
    free_parser(strm, p->parsers[i]);
    p->parsers[i] = nullptr;
  }
  free_parser(strm, p->head.job.d);
  free_held(strm, p->head.job);
  p->head.job.d = nullptr;
  p->cand_next = p->cand_lo;
  p->dispatch_stuck = false;
  p->level = level;
  return allocate_level_memory(p);
}

// The header of a joined stream: the same byte-by-byte checks as the
// first one's, over the window's look-ahead and then the call's input,
// which goes through the window (it exists by now) like any other.
Int32 read_joined_header(ParallelDecoder *p) {
  using namespace vq_format;
  while (p->header_seen < 4) {
    if (p->consumed == p->in_end && ingest(p) == 0) return p->alloc_error;
    const UChar b = p->in[p->consumed - p->in_base];
    p->consumed++;
    p->chain_bit = p->consumed * 8; // the window need not keep the header
    if (p->header_seen < 3) {
      if (b != kStreamMagic[p->header_seen]) return VQ_DATA_ERROR_MAGIC;
    } else {
      if (b < kLevelDigitBase + kMinLevel || b > kLevelDigitBase + kMaxLevel)
        return VQ_DATA_ERROR_MAGIC;
      const Int32 level = b - kLevelDigitBase;
      if (level != p->level) {
        const Int32 r = retarget_level(p, level);
        if (r != VQ_OK) return r;
      }
    }
    p->header_seen++;
  }
  return VQ_OK;
}

Int32 run(ParallelDecoder *p) {
  if (p->header_seen < 4) {
    const Int32 r = p->level == 0 ? read_header(p) : read_joined_header(p);
    if (r != VQ_OK || p->header_seen < 4) return r;
  }
  for (;;) {
    // A held block goes out over many calls; keeping the workers fed
    // meanwhile is what keeps them from idling behind the chain.
    if (p->held != nullptr) {
      refill(p);
      if (p->alloc_error != VQ_OK) return p->alloc_error;
      const bool out = p->lending ? lend_held(p) : write_held(p);
      if (p->alloc_error != VQ_OK) return p->alloc_error;
      if (!out) return VQ_OK;
    }
    refill(p);
    if (p->alloc_error != VQ_OK) return p->alloc_error;
    const Int32 r = advance_chain(p);
    if (p->alloc_error != VQ_OK) return p->alloc_error;
    if (r != kHeld) return r;
  }
}

} // namespace

namespace vq_mt {

int resolve_thread_count(int n) { return resolve_threads(n, kMaxDecodeThreads); }

// The workers for a request of n >= 2 threads.  The calling thread writes
// out every block the workers decode, so the more workers, the busier it
// is: with fourteen it is busy four fifths of the time.  When n workers
// would fill every core of a large machine, one fewer leaves it a core of
// its own, which decodes faster than one more worker competing with it
// (at 15 cores, 14 workers took 10% less time than 15).  On small machines
// the calling thread is mostly idle and every worker counts (at 4 cores,
// one fewer took a fifth more time; at 8 it made no difference), so there
// the request stands.
namespace {
int decode_workers(int n) {
  constexpr int kReserveFromCores = 12;
  const int cores = available_cores();
  return cores >= kReserveFromCores && n >= cores ? cores - 1 : n;
}
} // namespace

int parallel_create(DState *s, int threads) {
  vq_stream *strm = s->strm;
  auto *p = static_cast<ParallelDecoder *>(vq_alloc(strm, sizeof(ParallelDecoder)));
  if (p == nullptr) return VQ_MEM_ERROR;
  try {
    new (p) ParallelDecoder();
  } catch (...) { // a condition variable may fail to initialise
    vq_free(strm, p);
    return VQ_MEM_ERROR;
  }
  p->strm = strm;
  p->threads = threads > 1 ? decode_workers(threads) : threads;
  s->par = p;
  return VQ_OK;
}

bool parallel_started(const DState *s) {
  return s->par != nullptr && (s->par->header_seen > 0 || s->par->sticky != VQ_OK);
}

bool parallel_next_stream(DState *s) {
  ParallelDecoder *p = s->par;
  if (!p->ended || p->sticky != VQ_OK) return false;
  // The end marker's job (if a worker parsed it) is behind the chain now,
  // and goes with the next reclaim.
  p->ended = false;
  p->header_seen = 0;
  p->combined_crc = 0;
  p->blocks = 0;
  p->chain_bit = p->consumed * 8;
  p->mark_shift = 0 - p->chain_bit;
  p->mark_out_base = 0;
  p->has_reached = false;
  return true;
}

int parallel_block_mark(const DState *s, vq_block_mark *mark) {
  const ParallelDecoder *p = s->par;
  if (!p->has_reached) return VQ_SEQUENCE_ERROR;
  *mark = p->reached;
  return VQ_OK;
}

// The chain starts at the block, in a window whose byte 0 holds its first
// bit; everything after is as after a header of that level.
int parallel_start_at(DState *s, const vq_block_mark &mark) {
  ParallelDecoder *p = s->par;
  if (parallel_started(s) || p->level != 0 || p->consumed != 0) return VQ_SEQUENCE_ERROR;
  p->level = mark.level;
  p->header_seen = 4;
  p->chain_bit = mark.bit & 7;
  p->combined_crc = mark.crc;
  p->blocks = mark.nblocks;
  p->mark_shift = mark.bit & ~std::uint64_t{7};
  p->mark_out_base = mark.out;
  const Int32 r = allocate_for_level(p);
  // as after a header: what was taken is freed at the end
  if (r != VQ_OK) p->sticky = r;
  return r;
}

bool parallel_wants_lookahead(const DState *s) {
  const ParallelDecoder *p = s->par;
  if (workers_started(p) > 0) return true;
  // No worker yet, but a block worth handing out is waiting for its bytes,
  // or the one the chain is parsing in place is that large: the blocks of
  // this stream want input well ahead of the chain.
  return p->stuck_on_large ||
         (p->head_active && p->head_next * 8 >= p->chain_bit + kMinJobBits);
}

bool parallel_holds_output(const DState *s) { return s->par->held != nullptr; }

namespace {

int decompress_call(DState *s) {
  ParallelDecoder *p = s->par;
  vq_stream *strm = s->strm;
  if (p->sticky != VQ_OK) return p->sticky;
  if (p->ended) return VQ_SEQUENCE_ERROR;

  // bytes of this call's input that are already in the window
  const std::uint64_t start = p->consumed;
  const std::uint64_t ahead = p->in_end - start;
  const std::size_t skip = static_cast<std::size_t>(
      std::min<std::uint64_t>(ahead, strm->avail_in));
  p->src = reinterpret_cast<const UChar *>(strm->next_in) + skip;
  p->src_left = strm->avail_in - skip;

  Int32 r;
  try {
    r = run(p);
    if (p->nslots > 0) wait_for_copies(p);
  } catch (...) {
    r = VQ_MEM_ERROR; // nothing here throws but the standard library's locks
  }
  const std::uint64_t used =
      std::min<std::uint64_t>(p->consumed - start, strm->avail_in);
  strm->next_in += used;
  strm->avail_in -= static_cast<unsigned int>(used);
  add_to_total(&strm->total_in_lo32, &strm->total_in_hi32, static_cast<UInt32>(used));
  p->src = nullptr;
  p->src_left = 0;
  if (r != VQ_OK && r != VQ_STREAM_END) p->sticky = r;
  return r;
}

} // namespace

int parallel_decompress(DState *s) {
  s->par->lending = false;
  return decompress_call(s);
}

int parallel_lend(DState *s, const UChar **bytes, std::size_t *len) {
  ParallelDecoder *p = s->par;
  p->lending = true;
  p->lent = nullptr;
  p->lent_len = 0;
  const int r = decompress_call(s);
  p->lending = false;
  *bytes = p->lent;
  *len = p->lent_len;
  return r;
}

namespace {

// The window at its largest: while it grows, the old one and the new one
// are both held.  It is taken at the first header and from then on only
// grows from the size it has (a joined stream keeps it, whatever its
// level), so the doublings counted start from there.
std::size_t window_memory(const ParallelDecoder *p, Int32 level, int workers) {
  const std::size_t most = workers > 0 ? window_most(level, job_input_bytes(level), workers) : kSoloWindow;
  std::size_t cap = p->in != nullptr ? p->in_cap : first_window(job_input_bytes(level), most);
  std::size_t peak = cap;
  while (cap < most) {
    const std::size_t next = grown_window(cap, most);
    peak = std::max(peak, cap + next);
    cap = next;
  }
  return peak;
}

} // namespace

Int32 parallel_level(const DState *s) {
  const ParallelDecoder *p = s->par;
  return p->header_seen == 4 && p->level != 0 ? p->level : vq_format::kMaxLevel;
}

// Everything allocate_for_level takes, the lending buffer, and what the
// workers can take: a parser each, a held buffer per slot and every input
// copy.
std::size_t parallel_memory(const DState *s, Int32 level) {
  const ParallelDecoder *p = s->par;
  const int workers = p->threads > 1 ? p->threads : 0;
  std::size_t bytes = sizeof(ParallelDecoder) + sizeof(DState) +
                      level_positions(level) * sizeof(UInt32) + held_bytes(true, level) +
                      window_memory(p, level, workers) + kLendBuffer;
  if (workers == 0) return bytes;
  const auto w = static_cast<std::size_t>(workers);
  const auto nslots = static_cast<std::size_t>(slot_count(workers));
  const auto nbuffers = static_cast<std::size_t>(input_copy_count(workers));
  bytes += kMaxCandidates * (sizeof(std::uint64_t) + sizeof(MarkerKind));
  bytes += nslots * (sizeof(Slot) + sizeof(int) + held_bytes(false, level));
  bytes += nbuffers * (sizeof(UChar *) + sizeof(bool) + job_input_bytes(level));
  bytes += w * (sizeof(DState *) + sizeof(std::thread) + sizeof(DState) +
                level_positions(level) * sizeof(UInt32));
  return bytes;
}

void parallel_destroy(DState *s) {
  ParallelDecoder *p = s->par;
  if (p == nullptr) return;
  vq_stream *strm = s->strm;
  if (p->pool != nullptr) {
    p->pool->~WorkerPool(); // stops and joins the workers
    vq_free(strm, p->pool);
  }
  vq_free(strm, p->thread_store);
  if (p->slots != nullptr) {
    for (int i = 0; i < p->nslots; i++) {
      free_held(strm, p->slots[i].job);
      p->slots[i].~Slot();
    }
    vq_free(strm, p->slots);
  }
  if (p->buffers != nullptr)
    for (int i = 0; i < p->nbuffers; i++) vq_free(strm, p->buffers[i]);
  vq_free(strm, p->buffers);
  vq_free(strm, p->buffer_busy);
  if (p->parsers != nullptr) {
    for (int i = 0; i < p->threads; i++) free_parser(strm, p->parsers[i]);
    vq_free(strm, p->parsers);
  }
  free_parser(strm, p->head.job.d);
  free_held(strm, p->head.job);
  vq_free(strm, p->in);
  vq_free(strm, p->lend_buf);
  vq_free(strm, p->cand_bit);
  vq_free(strm, p->cand_kind);
  p->~ParallelDecoder();
  vq_free(strm, p);
  s->par = nullptr;
}

} // namespace vq_mt
