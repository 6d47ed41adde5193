// parallel_coder.cpp -- the parallel compression pipeline (see
// parallel_coder.h).
//
// Data flow.  Each block lives in a slot: a coder record with its own
// workspace.  The calling thread gathers input straight into a free slot's
// block array (the stream record's block view is pointed at it), so a block
// is never copied.  At a cut it copies the block's facts (length, CRC)
// into the slot's record (the worker derives the in-use map from the
// bytes), queues the slot on the worker pool and
// appends it to the order ring.  Workers code whole blocks into the bytes
// behind them (code_block_alone).  The calling thread takes finished slots
// from the front of the ring, joins their bits into next_out and returns
// the slot to the free stack.
//
// Ownership.  A slot belongs to the calling thread while free, gathering or
// done, and to the pool between submit and done; the pool's lock is the
// hand-off (see mt/worker_pool.h).  Everything in this record other than
// the pool is touched only by the calling thread.  Fields are tagged with
// who may touch them, in the tags of mt/worker_pool.h.
//
// Memory.  At most threads + 2 slots exist at level 9: one gathering, up to
// `threads` being coded and the rest queued or finished, waiting their
// turn.  Smaller blocks get more slots, up to 4 x threads + 2, within the
// memory of level 9's slots (see slot_count).
// They are allocated as blocks first need them, so a short stream takes
// only what it uses.
// The first slot borrows the workspace the stream allocated at init.
// Once the last block is cut, each slot's memory goes back as its block
// goes out, while the workers still code the blocks behind it: returning
// it all at the end, on one thread, was about 4 % of the wall time of a
// 15-thread run on 214 MB.
//
// Parking.  Blocks differ in coding time (a text block can take three
// times a random one), and blocks go out in order, so one slow block at
// the front of the ring holds every slot behind it: with only two spare
// slots the other workers soon run dry.  A finished block needs only its
// coded bytes, a quarter of its input on typical data, not its 7.5 MB
// workspace.  So when the input side needs a slot and none is free, the
// calling thread copies finished blocks behind the front into chunks of
// a park arena and frees their slots.  The arena has two chunks per worker
// and is taken when a block first needs a slot after all of them exist (a
// point fixed by the block count, so allocation stays the same on every
// run); a block whose coded bytes do not fit a chunk waits in its slot.
#include "encode/parallel_coder.h"

#include <cstring>
#include <new>
#include <thread>

#include "api/stream_support.h"
#include "common/crc.h"
#include "common/debug_check.h"
#include "common/stream_totals.h"
#include "encode/block_coder.h"
#include "encode/extreme.h"
#include "encode/output_joiner.h"
#include "encode/run_length.h"
#include "encode/stream_writer.h"
#include "mt/worker_pool.h"

// A test compiles this file with the probe defined, to let the front block
// finish at the one moment the calling thread cannot see it do so (between
// its look in emit() and its decision to wait); in the library it is
// nothing.
#ifndef VQ_PARALLEL_STUCK_PROBE
#define VQ_PARALLEL_STUCK_PROBE(pool, task) ((void)0)
#endif

namespace {

// Chunks of the park arena per worker.  With one, a slow block at the
// front still held the input side often enough to idle the workers: with
// probes on block start, end and the calling thread's waits, 15 threads,
// level 9, 214 MB, workers sat idle while it waited 20-47 ms each per run;
// with two, 6-11 ms; with three, 4-9 ms.  Two take 1 MB more per thread at
// level 9 (only what is parked is ever touched: peak RSS rose 3 MB).
constexpr Int32 kChunksPerThread = 2;

// One block in the order ring: in a slot (chunk < 0), or parked, its coded
// bytes copied into a chunk of the park arena and its slot freed.
struct OrderEntry {
  Int32 slot;
  Int32 chunk;
  long long nbits; // of a parked block
  CodedRegion region; // of a parked block of an extreme stream
};

struct CoderSlot : vq_mt::PoolTask {
  // [fixed] the block's coder record (es->ws is the slot's arrays); what
  // it points to is [job]: the caller fills the block and its facts
  // before submit, the worker sorts and codes in it until done
  EState *es;
  CodedBlock coded;  // [job] the worker's result, valid once done
  bool borrowed_ws;  // [fixed] es->ws is the stream's own workspace (and xc its own)
  ExtremeCoder *xc;  // [fixed] an extreme stream's trial coder, else null; its arrays [job]
  CodedRegion region; // [job] an extreme stream's result, valid once done
};

// Runs in a worker thread: the slot is the worker's until it is done.
//
// Coding a block cannot fail, so the result has no error for the joiner
// to check.  Everything it writes was allocated with the slot, before the
// block was queued: the sort's arrays and the coded bytes live in the
// slot's workspace, sized for the largest block of the level (the coded
// bytes go behind the block, in room for three blocks, and no block codes
// to more than vq_format::max_block_bits: about 2.5 bytes a byte),
// and an extreme stream's trial copies in its coder, sized when that was
// made.  Nothing on the way allocates, reads input beyond the gathered
// block, or has a result that depends on the data other than the bits.
// The only checks are the internal-error asserts of the sorter and the
// code-length builder, which no input reaches (they end the process on a
// bug, in every thread alike).  A stage that could fail here would need
// an error in CodedBlock, checked where the joiner takes the slot.
void code_slot(vq_mt::PoolTask *task) {
  auto *slot = static_cast<CoderSlot *>(task);
  if (slot->xc != nullptr) {
    slot->region = code_region(slot->es, slot->xc);
    slot->coded = slot->region.coded;
    return;
  }
  slot->coded = code_block_alone(slot->es);
}

} // namespace

struct ParallelCoder {
  ParallelCoder(std::thread *thread_store, Int32 threads)
      : pool(thread_store, threads) {}

  // [caller], all of it but the slots (tagged in CoderSlot) and the pool
  // (tagged in mt/worker_pool.h)
  vq_stream *strm = nullptr;
  Int32 max_slots = 0;
  Int32 nslots = 0; // slots[0..nslots) have been made (es null once released)
  CoderSlot *slots = nullptr;
  Int32 *free_stack = nullptr;
  Int32 nfree = 0;
  OrderEntry *order = nullptr; // ring of blocks in block order
  Int32 ring_size = 0;          // max_slots + nchunks
  Int32 order_head = 0;
  Int32 order_count = 0;
  Int32 threads = 0;
  // The park arena (see Parking above): nchunks chunks of chunk_bytes,
  // behind the stack of free chunk numbers.  Null until first needed.
  UChar *arena = nullptr;
  Int32 *free_chunks = nullptr;
  Int32 nfree_chunks = 0;
  Int32 nchunks = 0;
  Int32 chunk_bytes = 0;
  Int32 gathering = -1; // the slot the run-length stage fills, or none
  BlockWorkspace own_ws{};
  std::thread *thread_store = nullptr;
  vq_mt::WorkerPool pool;
  ExtremeHelpers *helpers = nullptr; // an extreme stream's, from its first slot
  OutputJoiner joiner;

  UChar header[8];
  UChar trailer[16];
  bool header_joined = false;
  bool point_cut = false;      // the flush or finish point has been cut
  bool trailer_queued = false; // the last block is cut; trailer is built
  bool trailer_joined = false;
  bool trailer_written = false; // an extreme stream's, once all is out
  bool stream_done = false;    // the final padded byte is out
  int error = VQ_OK;
};

namespace {

using vq_internal::copy_input_until_stop;
using vq_internal::flush_rl;
using vq_internal::prepare_new_block;

template <typename T>
T *alloc_array(vq_stream *strm, Int32 count) {
  return static_cast<T *>(vq_alloc(strm, static_cast<Int32>(sizeof(T)) * count));
}

void free_slot_memory(vq_stream *strm, CoderSlot &slot) {
  if (slot.es == nullptr) return;
  if (!slot.borrowed_ws) {
    extreme_coder_destroy(strm, slot.xc);
    vq_free(strm, slot.es->ws.arr1);
    vq_free(strm, slot.es->ws.arr2);
    vq_free(strm, slot.es->ws.ftab);
  }
  vq_free(strm, slot.es);
  slot.es = nullptr;
}

// Gives slot k a coder record and workspace; false when memory runs out
// (nothing is kept then).
bool make_slot(ParallelCoder &p, const EState *s, Int32 k) {
  vq_stream *strm = p.strm;
  CoderSlot &slot = p.slots[k];
  new (&slot) CoderSlot{};
  slot.run = code_slot;
  slot.es = static_cast<EState *>(vq_alloc(strm, sizeof(EState)));
  if (slot.es == nullptr) return false;
  BlockWorkspace ws = p.own_ws;
  slot.borrowed_ws = (k == 0);
  if (!slot.borrowed_ws) {
    const Int32 n = p.own_ws.capacity;
    ws.arr1 = alloc_array<UInt32>(strm, BlockWorkspace::order_words(n));
    ws.arr2 = alloc_array<UInt32>(strm, BlockWorkspace::block_words(n));
    ws.ftab = alloc_array<UInt32>(strm, BlockWorkspace::kFtabWords);
    if (ws.arr1 == nullptr || ws.arr2 == nullptr || ws.ftab == nullptr) {
      vq_free(strm, ws.arr1);
      vq_free(strm, ws.arr2);
      vq_free(strm, ws.ftab);
      vq_free(strm, slot.es);
      slot.es = nullptr;
      return false;
    }
  }
  // Only the settings the coder reads; the block's facts come at each cut.
  EState *es = slot.es;
  es->strm = strm;
  es->par = nullptr;
  es->workFactor = s->workFactor;
  es->verbosity = s->verbosity;
  es->blockSize100k = s->blockSize100k;
  es->nblockMAX = s->nblockMAX;
  es->extreme = s->extreme;
  es->xc = nullptr;
  es->search_best = nullptr;
  attach_workspace(es, ws);
  if (s->extreme) {
    // The first slot borrows the stream's trial coder with its workspace.
    slot.xc = slot.borrowed_ws ? s->xc : extreme_coder_create(es);
    if (p.helpers == nullptr && slot.xc != nullptr) p.helpers = extreme_helpers_create(s, p.threads - 1);
    if (slot.xc == nullptr || p.helpers == nullptr) {
      free_slot_memory(strm, slot);
      return false;
    }
    extreme_coder_share(slot.xc, p.helpers);
  }
  return true;
}

bool make_arena(ParallelCoder &p);

// A new slot while fewer than max_slots exist, else a free one, else -1.
// New before free: the workspaces a stream takes then depend only on how
// many blocks it has had (one per block up to max_slots), never on how
// fast the workers were, so its memory use is the same on every run.
Int32 acquire_slot(ParallelCoder &p, const EState *s) {
  if (p.nslots < p.max_slots) {
    if (!make_slot(p, s, p.nslots)) {
      p.error = VQ_MEM_ERROR;
      return -1;
    }
    return p.nslots++;
  }
  if (p.arena == nullptr && !make_arena(p)) {
    p.error = VQ_MEM_ERROR;
    return -1;
  }
  if (p.nfree > 0) return p.free_stack[--p.nfree];
  return -1;
}

OrderEntry &ring_at(ParallelCoder &p, Int32 i) {
  return p.order[(p.order_head + i) % p.ring_size];
}

// The oldest block still in a slot at the front of the ring, else null.
CoderSlot *oldest(ParallelCoder &p) {
  if (p.order_count == 0 || ring_at(p, 0).chunk >= 0) return nullptr;
  return &p.slots[ring_at(p, 0).slot];
}

// Room for a block coded at about 8 bits a byte plus its tables; data
// that codes larger (it never does in practice) just is not parked.
constexpr Int32 park_chunk_bytes(Int32 nblockMAX) { return nblockMAX + nblockMAX / 16 + 4096; }

// The arena: the stack of free chunk numbers, 64-aligned, then the chunks.
// At the most threads a stream allows, 256, it is under 500 MB: inside the
// allocator's int.
constexpr Int32 park_head_bytes(Int32 nchunks) {
  return (nchunks * static_cast<Int32>(sizeof(Int32)) + 63) & ~63;
}
constexpr Int32 park_arena_bytes(Int32 nchunks, Int32 nblockMAX) {
  return park_head_bytes(nchunks) + nchunks * park_chunk_bytes(nblockMAX);
}

// Takes the park arena; false when memory runs out.
bool make_arena(ParallelCoder &p) {
  const Int32 head = park_head_bytes(p.nchunks);
  p.chunk_bytes = park_chunk_bytes(p.slots[0].es->nblockMAX);
  p.arena = static_cast<UChar *>(vq_alloc(p.strm, park_arena_bytes(p.nchunks, p.slots[0].es->nblockMAX)));
  if (p.arena == nullptr) return false;
  p.free_chunks = reinterpret_cast<Int32 *>(p.arena);
  for (Int32 c = 0; c < p.nchunks; c++) p.free_chunks[c] = c;
  p.nfree_chunks = p.nchunks;
  p.arena += head;
  return true;
}

// Parks every finished block behind the front that fits a free chunk.
// True when a slot was freed.
bool park_finished(ParallelCoder &p) {
  bool freed = false;
  for (Int32 i = 1; i < p.order_count && p.nfree_chunks > 0; i++) {
    OrderEntry &e = ring_at(p, i);
    if (e.chunk >= 0) continue;
    CoderSlot &slot = p.slots[e.slot];
    if (!p.pool.is_done(&slot)) continue;
    const long long bytes = (slot.coded.nbits + 7) >> 3;
    if (bytes > p.chunk_bytes) continue;
    VQ_DEBUG_CHECK(p.nfree < p.max_slots);
    e.chunk = p.free_chunks[--p.nfree_chunks];
    e.nbits = slot.coded.nbits;
    e.region = slot.region;
    std::memcpy(p.arena + static_cast<std::size_t>(e.chunk) * p.chunk_bytes,
                slot.coded.bytes, static_cast<std::size_t>(bytes));
    p.free_stack[p.nfree++] = e.slot;
    freed = true;
  }
  return freed;
}

// Ends the gathered block: the CRCs in block order, then the block goes to
// the workers.  An empty block codes to nothing, so it is not sent.
void cut_block(ParallelCoder &p, EState *s) {
  if (s->nblock > 0) {
    VQ_FINALISE_CRC(s->blockCRC);
    // An extreme stream learns its blocks' CRCs from the coder, and folds
    // them in as the blocks go out (emit).
    if (!s->extreme) s->combinedCRC = crc_combine(s->combinedCRC, s->blockCRC);
    CoderSlot &slot = p.slots[p.gathering];
    EState *es = slot.es;
    es->nblock = s->nblock;
    es->blockCRC = s->blockCRC;
    es->blockNo = s->blockNo;
    if (!p.pool.submit(&slot)) {
      p.error = VQ_MEM_ERROR;
      return;
    }
    VQ_DEBUG_CHECK(p.order_count < p.ring_size && p.gathering < p.nslots);
    if (p.helpers != nullptr) extreme_region_queued(p.helpers);
    ring_at(p, p.order_count) = OrderEntry{p.gathering, -1, 0, {}};
    p.order_count++;
    p.gathering = -1;
  }
  prepare_new_block(s);
}

// A slot whose block went out: free for the next block, or, once the last
// block is cut, its memory returned (see Memory above).
void release_slot(ParallelCoder &p, Int32 k) {
  CoderSlot &slot = p.slots[k];
  if (p.trailer_queued && !slot.borrowed_ws) {
    free_slot_memory(p.strm, slot);
  } else {
    VQ_DEBUG_CHECK(p.nfree < p.max_slots);
    p.free_stack[p.nfree++] = k;
  }
}

void write_trailer(ParallelCoder &p, const EState *s) {
  BitStreamWriter bw;
  bw.start(p.trailer);
  stream_write_trailer(bw, s->combinedCRC);
}

void reach_point(ParallelCoder &p, EState *s) {
  flush_rl(s);
  cut_block(p, s);
  p.point_cut = true;
  if (s->mode == VQ_M_FINISHING) {
    if (!s->extreme) write_trailer(p, s);
    p.trailer_queued = true;
    // No block will need a slot again: what is free now goes back at once,
    // the rest as their blocks go out (release_slot).
    Int32 kept = 0;
    for (Int32 i = 0; i < p.nfree; i++) {
      CoderSlot &slot = p.slots[p.free_stack[i]];
      if (slot.borrowed_ws)
        p.free_stack[kept++] = p.free_stack[i];
      else
        free_slot_memory(p.strm, slot);
    }
    p.nfree = kept;
  }
}

// The input side: takes input into the gathering slot and cuts blocks.
bool gather(ParallelCoder &p, EState *s) {
  const bool running = s->mode == VQ_M_RUNNING;
  if (!running && p.point_cut) return false;
  const bool nothing_to_take =
      running ? s->strm->avail_in == 0
              : (s->avail_in_expect == 0 && is_empty_rl(s));
  if (p.gathering < 0) {
    if (nothing_to_take) {
      // No bytes to gather: a flush point can be cut without a slot.
      if (running) return false;
      reach_point(p, s);
      return true;
    }
    p.gathering = acquire_slot(p, s);
    if (p.gathering < 0 && p.error == VQ_OK && park_finished(p))
      p.gathering = acquire_slot(p, s);
    if (p.gathering < 0) return false;
    attach_workspace(s, p.slots[p.gathering].es->ws);
  }
  const bool took = copy_input_until_stop(s);
  if (!running && s->avail_in_expect == 0) {
    reach_point(p, s);
    return true;
  }
  if (s->nblock >= s->nblockMAX) {
    cut_block(p, s);
    return true;
  }
  return took;
}

// The output side: header, finished blocks in order, trailer, last byte.
bool emit(ParallelCoder &p, EState *s) {
  vq_stream *strm = p.strm;
  UChar *out = reinterpret_cast<UChar *>(strm->next_out);
  UInt32 avail = strm->avail_out;
  const UInt32 avail_at_entry = avail;

  if (!p.header_joined) p.header_joined = p.joiner.join(p.header, 32, out, avail);
  while (p.header_joined && p.order_count > 0) {
    const OrderEntry &e = ring_at(p, 0);
    if (e.chunk >= 0) {
      const UChar *bytes = p.arena + static_cast<std::size_t>(e.chunk) * p.chunk_bytes;
      if (!p.joiner.join(bytes, e.nbits, out, avail)) break;
      if (s->extreme) s->combinedCRC = combine_region_crc(s->combinedCRC, e.region);
      VQ_DEBUG_CHECK(p.nfree_chunks < p.nchunks);
      p.free_chunks[p.nfree_chunks++] = e.chunk;
    } else {
      CoderSlot &slot = p.slots[e.slot];
      if (!p.pool.is_done(&slot)) break;
      if (!p.joiner.join(slot.coded.bytes, slot.coded.nbits, out, avail)) break;
      if (s->extreme) s->combinedCRC = combine_region_crc(s->combinedCRC, slot.region);
      release_slot(p, e.slot);
    }
    p.order_head = (p.order_head + 1) % p.ring_size;
    p.order_count--;
  }
  if (p.trailer_queued && p.order_count == 0 && p.free_chunks != nullptr) {
    vq_free(strm, p.free_chunks);
    p.free_chunks = nullptr;
    p.arena = nullptr;
    p.nfree_chunks = 0;
  }
  if (p.header_joined && p.order_count == 0 && p.trailer_queued && !p.stream_done) {
    // Every block is out, so an extreme stream's combined CRC is whole.
    if (s->extreme && !p.trailer_written) {
      write_trailer(p, s);
      p.trailer_written = true;
    }
    if (!p.trailer_joined) p.trailer_joined = p.joiner.join(p.trailer, 80, out, avail);
    if (p.trailer_joined) p.stream_done = p.joiner.finish(out, avail);
  }

  const UInt32 n = avail_at_entry - avail;
  strm->next_out = reinterpret_cast<char *>(out);
  strm->avail_out = avail;
  add_to_total(&strm->total_out_lo32, &strm->total_out_hi32, n);
  return n > 0;
}

} // namespace

namespace {

// How many slots a stream may take.  A worker that finds no block queued
// sleeps until the calling thread gathers one, and at level 1 the blocks
// queued ahead cover only a few milliseconds of the workers' time: any
// hold-up of the calling thread starves them all.  So smaller blocks get
// more slots, up to 4 x threads + 2, as many as fit in the memory of level
// 9's threads + 2 workspaces.  With probes on block start and end (15
// threads, level 1, 214 MB, loaded machine, three runs each), the workers'
// idle time with no block queued was 67-381 ms each at 2 x threads + 2
// slots and 9-50 ms at 4 x threads + 2; at threads + 2, 276-456 ms.
Int32 slot_count(Int32 threads, Int32 capacity) {
  auto words = [](long long c) {
    return BlockWorkspace::order_words(static_cast<Int32>(c)) +
           static_cast<long long>(BlockWorkspace::block_words(static_cast<Int32>(c))) +
           BlockWorkspace::kFtabWords;
  };
  const long long level9 = words(9LL * vq_format::kBlockUnit);
  const long long fit = (threads + 2LL) * level9 / words(capacity);
  return static_cast<Int32>(fit < 4LL * threads + 2 ? fit : 4LL * threads + 2);
}

} // namespace

int parallel_coder_create(EState *s, Int32 threads) {
  vq_stream *strm = s->strm;
  auto *mem = vq_alloc(strm, sizeof(ParallelCoder));
  auto *thread_store = alloc_array<std::thread>(strm, threads);
  const Int32 max_slots = slot_count(threads, s->ws.capacity);
  auto *slots = alloc_array<CoderSlot>(strm, max_slots);
  auto *free_stack = alloc_array<Int32>(strm, max_slots);
  const Int32 nchunks = kChunksPerThread * threads;
  auto *order = alloc_array<OrderEntry>(strm, max_slots + nchunks);
  if (mem == nullptr || thread_store == nullptr || slots == nullptr ||
      free_stack == nullptr || order == nullptr) {
    vq_free(strm, mem);
    vq_free(strm, thread_store);
    vq_free(strm, slots);
    vq_free(strm, free_stack);
    vq_free(strm, order);
    return VQ_MEM_ERROR;
  }
  auto *p = new (mem) ParallelCoder(thread_store, threads);
  p->strm = strm;
  p->max_slots = max_slots;
  p->slots = slots;
  p->free_stack = free_stack;
  p->order = order;
  p->nchunks = nchunks;
  p->ring_size = max_slots + nchunks;
  p->threads = threads;
  p->thread_store = thread_store;
  p->own_ws = s->ws;
  BitStreamWriter bw;
  bw.start(p->header);
  stream_write_header(bw, s->blockSize100k);
  bw.finish(); // the writer holds the last byte back until told
  s->par = p;
  return VQ_OK;
}

// Everything the mode can take once every slot and the arena exist: the
// records parallel_coder_create takes, a coder record per slot, a workspace
// (and an extreme stream's trial coder) per slot but the first, which
// borrows the stream's own, and the arena.
std::size_t parallel_coder_memory(const EState *s) {
  const ParallelCoder *p = s->par;
  if (p == nullptr) return 0;
  const std::size_t threads = static_cast<std::size_t>(p->threads);
  const std::size_t slots = static_cast<std::size_t>(p->max_slots);
  const std::size_t nchunks = static_cast<std::size_t>(p->nchunks);
  const std::size_t records = sizeof(ParallelCoder) + threads * sizeof(std::thread) +
                              slots * (sizeof(CoderSlot) + sizeof(Int32)) +
                              (slots + nchunks) * sizeof(OrderEntry);
  std::size_t per_slot = BlockWorkspace::bytes(p->own_ws.capacity);
  if (s->extreme) per_slot += extreme_coder_memory(p->own_ws.capacity);
  const std::size_t helpers =
      s->extreme ? extreme_helpers_memory(p->own_ws.capacity, p->threads - 1) : 0;
  return records + slots * sizeof(EState) + (slots - 1) * per_slot + helpers +
         static_cast<std::size_t>(park_arena_bytes(p->nchunks, s->nblockMAX));
}

void parallel_coder_destroy(EState *s) {
  ParallelCoder *p = s->par;
  if (p == nullptr) return;
  vq_stream *strm = p->strm;
  // Joined first: no worker may still be writing into a slot we free.
  p->pool.stop();
  for (Int32 k = 0; k < p->nslots; k++) free_slot_memory(strm, p->slots[k]);
  if (s->xc != nullptr) extreme_coder_share(s->xc, nullptr);
  extreme_helpers_destroy(strm, p->helpers);
  attach_workspace(s, p->own_ws);
  vq_free(strm, p->slots);
  vq_free(strm, p->free_stack);
  vq_free(strm, p->order);
  if (p->free_chunks != nullptr) vq_free(strm, p->free_chunks);
  vq_free(strm, p->thread_store);
  p->~ParallelCoder();
  vq_free(strm, p);
  s->par = nullptr;
}

Bool parallel_handle_compress(EState *s) {
  ParallelCoder &p = *s->par;
  bool progress = false;
  for (;;) {
    if (p.error != VQ_OK) break;
    // Taken before looking at the blocks, so that a wait below cannot miss
    // one that finishes meanwhile.
    const unsigned long long finished = p.pool.finished_count();
    // Output first: it frees slots for the input side.
    bool step = emit(p, s);
    step = gather(p, s) || step;
    progress = progress || step;
    if (step) continue;
    // Stuck.  Waiting for the oldest block helps only when its bytes have
    // somewhere to go; a running stream waits only while input is left or
    // the call has done nothing yet, so that it returns to its caller
    // rather than idle while the workers run.
    //
    // Whether the front block is done is not asked here: it may have
    // finished since emit() looked, and returning then would end a flush or
    // finish call with nothing moved (a run call with VQ_PARAM_ERROR) while
    // its bytes are ready.  The wait returns at once for a finished block,
    // and the next round emits it.
    const bool want_more = s->mode != VQ_M_RUNNING ||
                           s->strm->avail_in > 0 || !progress;
    CoderSlot *next = oldest(p);
    if (next != nullptr) VQ_PARALLEL_STUCK_PROBE(p.pool, next);
    if (!want_more || next == nullptr || !p.header_joined ||
        s->strm->avail_out == 0)
      break;
    // An extreme stream lends idle workers to the pieces of its running
    // regions, and looks again whenever a task ends.
    if (p.helpers != nullptr) {
      extreme_helpers_offer(p.helpers, p.pool);
      p.pool.wait_any(next, finished);
      continue;
    }
    // When the input side waits for a slot and a chunk is free, any block
    // finishing lets it go on (it is parked); else only the front can.
    if (p.gathering < 0 && p.nfree_chunks > 0)
      p.pool.wait_any(next, finished);
    else
      p.pool.wait(next);
  }
  return progress ? True : False;
}

bool parallel_flush_unfinished(EState *s) {
  const ParallelCoder &p = *s->par;
  if (s->avail_in_expect > 0 || !p.point_cut || p.order_count > 0 ||
      !p.header_joined)
    return true;
  return s->mode == VQ_M_FINISHING && !p.stream_done;
}

void parallel_flush_done(EState *s) { s->par->point_cut = false; }

int parallel_error(const EState *s) {
  return s->par != nullptr ? s->par->error : VQ_OK;
}
