// compress_stream.cpp -- the compression stream: init, the run/flush/
// finish protocol that alternates between gathering a block and handing out
// its coded bytes, and end.
//
// The stages themselves live elsewhere: the input run-length stage in
// encode/run_length.cpp, the per-block coder and stream framing in
// encode/block_coder.cpp and encode/stream_writer.cpp.  A stream given
// two or more threads hands each call's work to encode/parallel_coder.cpp
// instead; the protocol (modes, result codes) is the same code for both.
#include <cstring>

#include "api/stream_support.h"
#include "common/internal.h"
#include "common/stream_totals.h"
#include "encode/extreme.h"
#include "encode/parallel_coder.h"
#include "encode/run_length.h"
#include "mt/worker_pool.h"

namespace {

Bool copy_output_until_stop(EState *s) {
  vq_stream *strm = s->strm;
  UInt32 pending = static_cast<UInt32>(s->bw.n - s->state_out_pos);
  UInt32 n = pending < strm->avail_out ? pending : strm->avail_out;
  if (n == 0) return False;
  std::memcpy(strm->next_out, s->bw.out + s->state_out_pos, n);
  s->state_out_pos += static_cast<Int32>(n);
  strm->next_out += n;
  strm->avail_out -= n;
  add_to_total(&strm->total_out_lo32, &strm->total_out_hi32, n);
  return True;
}


using vq_internal::copy_input_until_stop;
using vq_internal::flush_rl;
using vq_internal::prepare_new_block;

// Alternates between handing out the coded block and gathering the next,
// until the caller's output is full, its input is used up, or the flush or
// finish point has been reached.
Bool handle_compress(vq_stream *strm) {
  Bool progress_in = False;
  Bool progress_out = False;
  EState *s = static_cast<EState *>(strm->state);

  for (;;) {
    if (s->state == VQ_S_OUTPUT) {
      progress_out |= copy_output_until_stop(s);
      if (s->state_out_pos < s->bw.n) break;
      if (s->mode == VQ_M_FINISHING && s->avail_in_expect == 0 &&
          is_empty_rl(s))
        break; // the stream is complete; stay in the output phase
      prepare_new_block(s);
      s->state = VQ_S_INPUT;
      if (s->mode == VQ_M_FLUSHING && s->avail_in_expect == 0 &&
          is_empty_rl(s))
        break; // the flush is complete
    }

    if (s->state == VQ_S_INPUT) {
      progress_in |= copy_input_until_stop(s);
      if (s->mode != VQ_M_RUNNING && s->avail_in_expect == 0) {
        flush_rl(s);
        VQX_compressBlock(s, s->mode == VQ_M_FINISHING ? True : False);
        s->state = VQ_S_OUTPUT;
      } else if (s->nblock >= s->nblockMAX) {
        VQX_compressBlock(s, False);
        s->state = VQ_S_OUTPUT;
      } else if (s->strm->avail_in == 0) {
        break;
      }
    }
  }
  return (progress_in || progress_out) ? True : False;
}

// Still inside a flush or finish: expected input left, a pending run, or
// coded bytes not yet handed out.
bool flush_unfinished(EState *s) {
  if (s->par != nullptr) return parallel_flush_unfinished(s);
  return s->avail_in_expect > 0 || !is_empty_rl(s) ||
         s->state_out_pos < s->bw.n;
}

// One call's work on whichever path the stream is on.
Bool compress_step(EState *s) {
  return s->par != nullptr ? parallel_handle_compress(s)
                           : handle_compress(s->strm);
}

// More threads than this are not started: the slot arrays stay small and
// the figure stays far inside the allocator's int sizes.
constexpr int kMaxThreads = 256;

void release_estate(vq_stream *strm, EState *s) {
  parallel_coder_destroy(s);
  extreme_coder_destroy(strm, s->xc);
  vq_free(strm, s->ws.arr1);
  vq_free(strm, s->ws.arr2);
  vq_free(strm, s->ws.ftab);
  vq_free(strm, s);
}

} // namespace

extern "C" int VQX_vqCompressInit(vq_stream *strm, int blockSize100k,
                                  int verbosity, int workFactor) {
  if (!vq_config_ok()) return VQ_CONFIG_ERROR;
  if (strm == nullptr || !level_ok(blockSize100k) || !work_factor_ok(workFactor))
    return VQ_PARAM_ERROR;
  workFactor = effective_work_factor(workFactor);
  install_default_allocator(strm);

  auto *s = static_cast<EState *>(vq_alloc(strm, sizeof(EState)));
  if (s == nullptr) return VQ_MEM_ERROR;
  s->strm = strm;
  s->par = nullptr;
  s->xc = nullptr;
  s->extreme = False;
  s->search_best = nullptr;
  s->direction = StreamDirection::kCompress;
  const Int32 n = vq_format::kBlockUnit * blockSize100k;
  auto words = [strm](Int32 count) {
    return static_cast<UInt32 *>(vq_alloc(strm, count * 4));
  };
  BlockWorkspace &ws = s->ws;
  ws = BlockWorkspace{nullptr, nullptr, nullptr, n};
  ws.arr1 = words(BlockWorkspace::order_words(n));
  ws.arr2 = words(BlockWorkspace::block_words(n));
  ws.ftab = words(BlockWorkspace::kFtabWords);
  if (ws.arr1 == nullptr || ws.arr2 == nullptr || ws.ftab == nullptr) {
    release_estate(strm, s); // strm->state is deliberately left alone
    return VQ_MEM_ERROR;
  }

  compress_state_start(s, blockSize100k, verbosity, workFactor);
  s->compress_started = False;

  strm->state = s;
  strm->total_in_lo32 = 0;
  strm->total_in_hi32 = 0;
  strm->total_out_lo32 = 0;
  strm->total_out_hi32 = 0;
  return VQ_OK;
}

void compress_state_start(EState *s, int blockSize100k, int verbosity, int workFactor) {
  s->blockNo = 0;
  s->state = VQ_S_INPUT;
  s->mode = VQ_M_RUNNING;
  s->combinedCRC = 0;
  s->blockSize100k = blockSize100k;
  // Stop gathering 19 short of the block size: one input step appends at
  // most 5 bytes and the closing run flush 5 more, so a block never
  // overflows its 100000 x level bytes.
  s->nblockMAX = vq_format::kBlockUnit * blockSize100k - 19;
  s->verbosity = verbosity;
  s->workFactor = workFactor;
  attach_workspace(s, s->ws);
  init_rl(s);
  prepare_new_block(s);
}

extern "C" int VQX_vqCompress(vq_stream *strm, int action) {
  EState *s = live_state<EState>(strm);
  if (s == nullptr) return VQ_PARAM_ERROR;
  s->compress_started = True;
  // A parallel stream that lost a workspace or its workers stays failed.
  if (parallel_error(s) != VQ_OK) return parallel_error(s);

  for (;;) {
    switch (s->mode) {
      case VQ_M_IDLE:
        return VQ_SEQUENCE_ERROR;

      case VQ_M_RUNNING:
        if (action == VQ_RUN) {
          const Bool progress = compress_step(s);
          if (parallel_error(s) != VQ_OK) return parallel_error(s);
          return progress ? VQ_RUN_OK : VQ_PARAM_ERROR;
        }
        if (action == VQ_FLUSH) {
          // the flush covers exactly the input presented now
          s->avail_in_expect = strm->avail_in;
          s->mode = VQ_M_FLUSHING;
          continue;
        }
        if (action == VQ_FINISH) {
          s->avail_in_expect = strm->avail_in;
          s->mode = VQ_M_FINISHING;
          continue;
        }
        return VQ_PARAM_ERROR;

      case VQ_M_FLUSHING:
        if (action != VQ_FLUSH) return VQ_SEQUENCE_ERROR;
        if (s->avail_in_expect != strm->avail_in) return VQ_SEQUENCE_ERROR;
        compress_step(s);
        if (parallel_error(s) != VQ_OK) return parallel_error(s);
        if (flush_unfinished(s)) return VQ_FLUSH_OK;
        if (s->par != nullptr) parallel_flush_done(s);
        s->mode = VQ_M_RUNNING;
        return VQ_RUN_OK;

      case VQ_M_FINISHING:
        if (action != VQ_FINISH) return VQ_SEQUENCE_ERROR;
        if (s->avail_in_expect != strm->avail_in) return VQ_SEQUENCE_ERROR;
        if (!compress_step(s)) {
          if (parallel_error(s) != VQ_OK) return parallel_error(s);
          return VQ_SEQUENCE_ERROR;
        }
        if (flush_unfinished(s)) return VQ_FINISH_OK;
        s->mode = VQ_M_IDLE;
        return VQ_STREAM_END;

      default:
        // the mode is only ever set to the four values above
        return VQ_PARAM_ERROR;
    }
  }
}

extern "C" int VQX_vqCompressSetThreads(vq_stream *strm, int n) {
  EState *s = live_state<EState>(strm);
  if (s == nullptr || n < 0) return VQ_PARAM_ERROR;
  if (s->compress_started) return VQ_SEQUENCE_ERROR;
  int threads = vq_mt::resolve_threads(n, kMaxThreads);
  // The per-block progress lines come from the coder as it runs; with one
  // coder they stay in block order.
  if (s->verbosity >= 2) threads = 1;
  // The last call before the first compress call decides.
  parallel_coder_destroy(s);
  if (threads == 1) return VQ_OK;
  return parallel_coder_create(s, threads);
}

extern "C" int VQX_vqCompressSetExtreme(vq_stream *strm, int on) {
  EState *s = live_state<EState>(strm);
  if (s == nullptr || on < 0 || on > 1) return VQ_PARAM_ERROR;
  if (s->compress_started) return VQ_SEQUENCE_ERROR;
  if (on == 0) {
    extreme_coder_destroy(strm, s->xc);
    s->xc = nullptr;
    s->extreme = False;
    s->search_best = nullptr;
    return VQ_OK;
  }
  if (s->xc == nullptr) s->xc = extreme_coder_create(s);
  if (s->xc == nullptr) return VQ_MEM_ERROR;
  s->extreme = True;
  return VQ_OK;
}

// The record and workspace init took, the trial coder an extreme stream
// took, and what the threaded mode can take.
std::size_t compress_stream_memory(const EState *s) {
  const Int32 cap = vq_format::kBlockUnit * s->blockSize100k;
  std::size_t bytes = sizeof(EState) + BlockWorkspace::bytes(cap);
  if (s->xc != nullptr) bytes += extreme_coder_memory(cap);
  return bytes + parallel_coder_memory(s);
}

extern "C" int VQX_vqCompressEnd(vq_stream *strm) {
  EState *s = live_state<EState>(strm);
  if (s == nullptr) return VQ_PARAM_ERROR;
  release_estate(strm, s);
  strm->state = nullptr;
  return VQ_OK;
}