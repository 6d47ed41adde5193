// block_layer.cpp -- the public block layer: cut points, runs of blocks
// coded on their own, and the join that frames them into one stream.
//
// Every step is the stream encoder's own code, driven in a different
// order: the cutter is the input stage (encode/run_length.cpp) without the
// coder, a run is the input stage and the block coder from a cut point on
// (encode/block_coder.cpp, as the threaded coder uses it), and the join is
// the stream writer (encode/stream_writer.cpp).  So the bytes cannot drift
// from the stream's: nothing here decides where a block ends or what it
// holds.
//
// What a cut carries.  When a block fills, the input stage still holds the
// run it was reading; that run is the start of the next block.  A cut is
// the input offset plus that run, which is all the state one block passes
// to the next: the rest of the stage starts empty with each block.  (The
// stage's cuts in fact always hold exactly one byte: a block grows only
// when a run is written, which happens when a different byte, or the
// 256th equal one, arrives and becomes the new pending run.  The bulk
// steps stop short of the block's end, so they never fill it.)
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "api/stream_support.h"
#include "common/internal.h"
#include "encode/block_coder.h"
#include "encode/run_length.h"
#include "encode/stream_writer.h"
#include "mt/block_job.h"
#include "mt/marker_scan.h"

namespace {

using vq_internal::copy_input_until_stop;
using vq_internal::flush_rl;
using vq_internal::prepare_new_block;

// The stream record's input counts are 32-bit; longer inputs go in by
// pieces of this size, which the input stage resumes across exactly.
constexpr unsigned long long kFeedPiece = 1ull << 30;

void set_hooks(vq_stream *strm, const vq_allocator *alloc) {
  std::memset(strm, 0, sizeof *strm);
  if (alloc != nullptr) {
    strm->vqalloc = alloc->vqalloc;
    strm->vqfree = alloc->vqfree;
    strm->opaque = alloc->opaque;
  }
}

bool cut_ok(const vq_cut *c) {
  if (c->run_length < 0 || c->run_length > 255) return false;
  if (c->run_length > 0 && (c->run_byte < 0 || c->run_byte > 255)) return false;
  return c->final == 0 || c->final == VQ_CUT_FINAL || c->final == VQ_CUT_FINAL_ONE_CALL;
}

void load_run(EState *s, const vq_cut *c) {
  s->state_in_ch = c->run_length > 0 ? static_cast<UInt32>(c->run_byte) : 256u;
  s->state_in_len = c->run_length;
}

// Whether the stage's pending run is the one the cut names.
bool run_matches(const EState *s, const vq_cut *c) {
  if (c->run_length == 0) return s->state_in_ch == 256 && s->state_in_len == 0;
  return s->state_in_ch == static_cast<UInt32>(c->run_byte) && s->state_in_len == c->run_length;
}

vq_cut cut_here(const EState *s, unsigned long long offset, int final) {
  vq_cut c{};
  c.offset = offset;
  c.run_length = s->state_in_ch < 256 ? s->state_in_len : 0;
  c.run_byte = c.run_length > 0 ? static_cast<int>(s->state_in_ch) : 0;
  c.final = final;
  return c;
}

} // namespace

// ---- Cutter ---------------------------------------------------------------------

struct vq_cutter {
  vq_stream strm; // the input stage's view of the input and the hooks
  EState *s;      // with the block array alone: nothing here sorts
  unsigned long long taken;
  int one_call;
  // A block that filled exactly at the end of a piece: for a one-call
  // stream it is a cut only if more input follows (else the last run goes
  // into it), so it is held until the next piece or the end says which.
  bool held;
  vq_cut held_cut;
  bool ended;
};

namespace {

void free_cutter(vq_cutter *c) {
  vq_stream hooks = c->strm;
  if (c->s != nullptr) vq_free(&hooks, c->s->ws.arr2);
  vq_free(&hooks, c->s);
  c->~vq_cutter();
  vq_free(&hooks, c);
}

} // namespace

extern "C" int VQX_vqCutterNew(vq_cutter **cutter, int blockSize100k, int one_call,
                               const vq_allocator *alloc) {
  if (cutter == nullptr || !level_ok(blockSize100k) || (one_call != 0 && one_call != 1))
    return VQ_PARAM_ERROR;
  vq_stream hooks;
  set_hooks(&hooks, alloc);
  install_default_allocator(&hooks);
  void *mem = vq_alloc(&hooks, static_cast<Int32>(sizeof(vq_cutter)));
  if (mem == nullptr) return VQ_MEM_ERROR;
  auto *c = new (mem) vq_cutter{};
  c->strm = hooks;
  c->one_call = one_call;
  void *smem = vq_alloc(&hooks, static_cast<Int32>(sizeof(EState)));
  if (smem == nullptr) {
    free_cutter(c);
    return VQ_MEM_ERROR;
  }
  std::memset(smem, 0, sizeof(EState));
  c->s = static_cast<EState *>(smem);
  EState *s = c->s;
  s->strm = &c->strm;
  s->direction = StreamDirection::kCompress;
  const Int32 n = vq_format::kBlockUnit * blockSize100k;
  s->ws = BlockWorkspace{nullptr, nullptr, nullptr, n};
  // The block's bytes alone: the input stage's stores all fall below n
  // (it cuts 19 short and its bulk stores stop short of that, see
  // encode/run_length.cpp); the margin costs nothing.  The coder's views of
  // the array (ranks, scratch, output) are never used here.
  s->ws.arr2 = static_cast<UInt32 *>(vq_alloc(&hooks, n + VQ_N_OVERSHOOT + 128));
  if (s->ws.arr2 == nullptr) {
    free_cutter(c);
    return VQ_MEM_ERROR;
  }
  compress_state_start(s, blockSize100k, 0, VQ_DEFAULT_WORK_FACTOR);
  *cutter = c;
  return VQ_OK;
}

extern "C" int VQX_vqCutterScan(vq_cutter *c, const char *buf, unsigned int len,
                                unsigned int *taken, vq_cut *cut, int *found) {
  if (c == nullptr || (buf == nullptr && len > 0) || taken == nullptr || cut == nullptr ||
      found == nullptr)
    return VQ_PARAM_ERROR;
  if (c->ended) return VQ_SEQUENCE_ERROR;
  *taken = 0;
  *found = 0;
  if (len == 0) return VQ_OK;
  if (c->held) {
    // More input follows the full block: it was a cut after all.
    c->held = false;
    *cut = c->held_cut;
    *found = 1;
    return VQ_OK;
  }
  EState *s = c->s;
  c->strm.next_in = const_cast<char *>(buf); // only ever read through
  c->strm.avail_in = len;
  copy_input_until_stop(s);
  *taken = len - c->strm.avail_in;
  c->taken += *taken;
  if (s->nblock < s->nblockMAX) return VQ_OK;
  const vq_cut here = cut_here(s, c->taken, 0);
  prepare_new_block(s);
  if (c->one_call && c->strm.avail_in == 0) {
    c->held = true;
    c->held_cut = here;
    return VQ_OK;
  }
  *cut = here;
  *found = 1;
  return VQ_OK;
}

extern "C" int VQX_vqCutterEnd(vq_cutter *c, vq_cut *end) {
  if (c == nullptr || end == nullptr) return VQ_PARAM_ERROR;
  if (c->ended) return VQ_SEQUENCE_ERROR;
  c->ended = true;
  // A held full block is the last one: its run goes into it.
  c->held = false;
  *end = cut_here(c->s, c->taken,
                  c->one_call ? VQ_CUT_FINAL_ONE_CALL : VQ_CUT_FINAL);
  return VQ_OK;
}

extern "C" void VQX_vqCutterFree(vq_cutter *c) {
  if (c != nullptr) free_cutter(c);
}

// ---- Runs of blocks ---------------------------------------------------------------

namespace {

// Where a run's bits go: the caller's buffer, by whole bytes as blocks are
// appended, the last few bits pending.  The writer's byte count is 32-bit,
// so its start moves up after each block and the count stays small.
struct RunSink {
  BitStreamWriter bw;
  unsigned long long written = 0; // bytes before bw.out
  unsigned long long cap;
  vq_run run{};

  bool append(const CodedBlock &b) {
    const unsigned long long need = static_cast<unsigned long long>(bw.live) + b.nbits;
    if (written + static_cast<unsigned long long>(bw.n) + (need + 7) / 8 > cap) return false;
    bw.append(b.bytes, b.nbits);
    written += static_cast<unsigned long long>(bw.n);
    bw.out += bw.n;
    bw.n = 0;
    run.nbits += static_cast<unsigned long long>(b.nbits);
    return true;
  }
};

// Codes the gathered block and appends it.  VQ_OK or VQ_OUTBUFF_FULL.
int code_into(EState *s, RunSink &sink) {
  VQ_FINALISE_CRC(s->blockCRC);
  sink.run.crc = crc_combine(sink.run.crc, s->blockCRC);
  sink.run.nblocks++;
  const CodedBlock b = code_block_alone(s);
  if (!sink.append(b)) return VQ_OUTBUFF_FULL;
  prepare_new_block(s);
  return VQ_OK;
}

// The stream's work loop (api/compress_stream.cpp) from cut `from` to cut
// `to`, with the same order of tests: a finishing call's input that ends
// exactly as a block fills puts the last run into that block, a running
// call's cuts it there.  Every cut the input passes must be where the loop
// cuts, which is how cuts out of order or of another input are found.
int code_between(EState *s, const char *input, unsigned long long len, const vq_cut *to,
                 RunSink &sink) {
  vq_stream *strm = s->strm;
  unsigned long long left = len;
  strm->avail_in = 0;
  for (;;) {
    if (strm->avail_in == 0 && left > 0) {
      const unsigned long long piece = left < kFeedPiece ? left : kFeedPiece;
      strm->next_in = const_cast<char *>(input + (len - left)); // only read
      strm->avail_in = static_cast<unsigned int>(piece);
      left -= piece;
    }
    copy_input_until_stop(s);
    const bool exhausted = strm->avail_in == 0 && left == 0;
    const bool full = s->nblock >= s->nblockMAX;
    if (exhausted && (to->final == VQ_CUT_FINAL_ONE_CALL || (!full && to->final != 0))) {
      if (!run_matches(s, to)) return VQ_PARAM_ERROR;
      flush_rl(s);
      return s->nblock > 0 ? code_into(s, sink) : VQ_OK;
    }
    if (full) {
      const int r = code_into(s, sink);
      if (r != VQ_OK) return r;
      if (exhausted && to->final == 0) return run_matches(s, to) ? VQ_OK : VQ_PARAM_ERROR;
      continue;
    }
    // The input ran out inside a block: `to` is not where a block starts.
    if (exhausted) return VQ_PARAM_ERROR;
  }
}

} // namespace

extern "C" int VQX_vqCodeRun(const char *input, unsigned long long len, const vq_cut *from,
                             const vq_cut *to, int blockSize100k, int workFactor,
                             const vq_allocator *alloc, unsigned char *dest,
                             unsigned long long destCap, vq_run *run) {
  if ((input == nullptr && len > 0) || from == nullptr || to == nullptr || run == nullptr ||
      (dest == nullptr && destCap > 0) || !level_ok(blockSize100k) ||
      !work_factor_ok(workFactor) || !cut_ok(from) || !cut_ok(to) || from->final != 0)
    return VQ_PARAM_ERROR;
  // The input begins with the carried run, checked against the bytes: a
  // run that is not the input's would code bytes the input does not hold.
  const auto carried = static_cast<unsigned long long>(from->run_length);
  if (from->offset < carried || to->offset < from->offset ||
      to->offset - from->offset != len - carried || len < carried)
    return VQ_PARAM_ERROR;
  for (unsigned long long i = 0; i < carried; i++)
    if (static_cast<unsigned char>(input[i]) != from->run_byte) return VQ_PARAM_ERROR;
  vq_stream strm;
  set_hooks(&strm, alloc);
  int r = VQX_vqCompressInit(&strm, blockSize100k, 0, workFactor);
  if (r != VQ_OK) return r;
  auto *s = static_cast<EState *>(strm.state);
  load_run(s, from);
  if (len == carried && to->final == 0) {
    // Two equal cuts: an empty run.
    const bool same = run_matches(s, to);
    VQX_vqCompressEnd(&strm);
    if (!same) return VQ_PARAM_ERROR;
    *run = vq_run{};
    return VQ_OK;
  }
  RunSink sink;
  sink.bw.start(dest);
  sink.cap = destCap;
  r = code_between(s, input + carried, len - carried, to, sink);
  VQX_vqCompressEnd(&strm);
  if (r != VQ_OK) return r;
  sink.bw.finish(); // the room for this byte was counted with the last block
  *run = sink.run;
  return VQ_OK;
}

// ---- Join -------------------------------------------------------------------------

namespace {

enum JoinStage { kJoinOpen = 1, kJoinEnded = 2 };

BitStreamWriter join_writer(const vq_join *j, unsigned char *dest) {
  BitStreamWriter bw;
  bw.start(dest);
  bw.buff = j->pending;
  bw.live = j->npending;
  return bw;
}

// Writes out the whole bytes and keeps the rest in the record.
void join_keep(vq_join *j, BitStreamWriter &bw, unsigned long long *destLen) {
  while (bw.live >= 8) {
    bw.out[bw.n] = static_cast<UChar>(bw.buff >> 24);
    bw.n++;
    bw.buff <<= 8;
    bw.live -= 8;
  }
  j->pending = bw.buff;
  j->npending = bw.live;
  *destLen = static_cast<unsigned long long>(bw.n);
}

bool join_live(const vq_join *j) {
  return j->stage == kJoinOpen && level_ok(j->level) && j->npending >= 0 && j->npending < 8;
}

} // namespace

extern "C" int VQX_vqJoinInit(vq_join *j, int blockSize100k, unsigned char *dest,
                              unsigned long long *destLen) {
  if (j == nullptr || dest == nullptr || destLen == nullptr || !level_ok(blockSize100k))
    return VQ_PARAM_ERROR;
  if (*destLen < 4) return VQ_OUTBUFF_FULL;
  std::memset(j, 0, sizeof *j);
  j->level = blockSize100k;
  j->stage = kJoinOpen;
  BitStreamWriter bw = join_writer(j, dest);
  stream_write_header(bw, blockSize100k);
  join_keep(j, bw, destLen);
  return VQ_OK;
}

extern "C" int VQX_vqJoinRun(vq_join *j, const unsigned char *bits, const vq_run *run,
                             unsigned char *dest, unsigned long long *destLen) {
  if (j == nullptr || run == nullptr || destLen == nullptr ||
      (run->nbits > 0 && (bits == nullptr || dest == nullptr)))
    return VQ_PARAM_ERROR;
  if (j->stage == kJoinEnded) return VQ_SEQUENCE_ERROR;
  if (!join_live(j)) return VQ_PARAM_ERROR;
  const unsigned long long out = (static_cast<unsigned long long>(j->npending) + run->nbits) / 8;
  if (out > *destLen) return VQ_OUTBUFF_FULL;
  // The stream folds each block CRC into a one-bit rotation of the value
  // so far, so a run of k blocks folds in as a k-bit rotation and an xor.
  const unsigned k = run->nblocks % 32;
  j->crc = (k == 0 ? j->crc : ((j->crc << k) | (j->crc >> (32 - k)))) ^ run->crc;
  // By pieces, so that the writer's 32-bit byte count never overflows.
  unsigned long long done = 0;
  unsigned long long total = 0;
  while (done < run->nbits) {
    const unsigned long long piece =
        run->nbits - done < 8 * kFeedPiece ? run->nbits - done : 8 * kFeedPiece;
    BitStreamWriter bw = join_writer(j, dest + total);
    bw.append(bits + done / 8, static_cast<long long>(piece));
    unsigned long long n = 0;
    join_keep(j, bw, &n);
    total += n;
    done += piece;
  }
  *destLen = total;
  return VQ_OK;
}

extern "C" int VQX_vqJoinEnd(vq_join *j, unsigned char *dest, unsigned long long *destLen) {
  if (j == nullptr || dest == nullptr || destLen == nullptr) return VQ_PARAM_ERROR;
  if (j->stage == kJoinEnded) return VQ_SEQUENCE_ERROR;
  if (!join_live(j)) return VQ_PARAM_ERROR;
  if (*destLen < static_cast<unsigned long long>(10 + (j->npending > 0 ? 1 : 0)))
    return VQ_OUTBUFF_FULL;
  BitStreamWriter bw = join_writer(j, dest);
  stream_write_trailer(bw, j->crc);
  *destLen = static_cast<unsigned long long>(bw.n);
  j->stage = kJoinEnded;
  j->pending = 0;
  j->npending = 0;
  return VQ_OK;
}

// ---- Finding and decoding blocks by range ----------------------------------------

namespace {

// A marker needs its 48 bits inside the input; the last bytes are scanned
// from a zero-padded copy, as the fast scan reads 8 bytes at each start.
constexpr std::size_t kScanTail = 16;

struct CandidateList {
  unsigned long long *bits;
  int *kinds;
  unsigned int max;
  unsigned int n = 0;
  unsigned long long from, to, limit; // limit: the last bit a marker may start at, plus 1
  bool overflow = false;

  bool operator()(std::uint64_t bit, vq_mt::MarkerKind kind) {
    if (bit < from || bit >= to || bit >= limit) return true;
    if (n == max) {
      overflow = true;
      return false;
    }
    bits[n] = bit;
    if (kinds != nullptr) kinds[n] = kind == vq_mt::MarkerKind::Block ? VQ_MARK_BLOCK : VQ_MARK_END;
    n++;
    return true;
  }
};

} // namespace

extern "C" int VQX_vqFindBlocks(const char *src, unsigned long long srcLen,
                                unsigned long long fromBit, unsigned long long toBit,
                                unsigned long long *bits, int *kinds, unsigned int maxFound,
                                unsigned int *nFound) {
  if ((src == nullptr && srcLen > 0) || nFound == nullptr || (bits == nullptr && maxFound > 0))
    return VQ_PARAM_ERROR;
  *nFound = 0;
  if (srcLen < 6) return VQ_OK;
  const auto *buf = reinterpret_cast<const std::uint8_t *>(src);
  CandidateList list{bits, kinds, maxFound, 0, fromBit, toBit, 8 * srcLen - 48 + 1, false};
  const unsigned long long last_byte = (toBit + 7) / 8 < srcLen ? (toBit + 7) / 8 : srcLen;
  const unsigned long long first_byte = fromBit / 8;
  if (first_byte >= last_byte) return VQ_OK;
  // The bulk with the fast scan, where 8 bytes follow every start.
  const unsigned long long bulk_end =
      srcLen > kScanTail ? std::min(last_byte, srcLen - kScanTail) : first_byte;
  std::size_t at = static_cast<std::size_t>(first_byte);
  if (bulk_end > first_byte)
    at = vq_mt::scan_markers(buf, at, static_cast<std::size_t>(bulk_end), 0, list);
  if (!list.overflow && at < last_byte) {
    // The tail from a padded copy (the zeros cannot complete a marker
    // that the limit allows: it must lie inside the input).
    UChar tail[2 * kScanTail + 8] = {};
    const std::size_t from = at;
    const std::size_t n = static_cast<std::size_t>(srcLen - from);
    std::memcpy(tail, buf + from, n < 2 * kScanTail ? n : 2 * kScanTail);
    vq_mt::scan_markers_bytewise(tail, 0, static_cast<std::size_t>(last_byte - from), from, list);
  }
  *nFound = list.n;
  return list.overflow ? VQ_OUTBUFF_FULL : VQ_OK;
}

namespace {

// One parser for the length of a call, in the caller's memory.
struct RangeDecoder {
  vq_stream hooks;
  vq_mt::JobRecord job;

  int open(const vq_allocator *alloc, Int32 level) {
    set_hooks(&hooks, alloc);
    install_default_allocator(&hooks);
    const std::size_t n = static_cast<std::size_t>(vq_format::kBlockUnit) * level;
    auto *d = static_cast<DState *>(vq_alloc(&hooks, static_cast<Int32>(sizeof(DState))));
    if (d == nullptr) return VQ_MEM_ERROR;
    std::memset(static_cast<void *>(d), 0, sizeof(DState));
    job.d = d;
    d->tt = static_cast<UInt32 *>(vq_alloc(&hooks, static_cast<Int32>(4 * n)));
    job.held = static_cast<UChar *>(vq_alloc(&hooks, static_cast<Int32>(n)));
    job.runs = static_cast<Int32 *>(vq_alloc(&hooks, static_cast<Int32>(4 * (n / 5 + 1))));
    if (d->tt == nullptr || job.held == nullptr || job.runs == nullptr) return VQ_MEM_ERROR;
    vq_mt::job_init(job, level);
    return VQ_OK;
  }

  ~RangeDecoder() {
    if (job.d != nullptr) vq_free(&hooks, job.d->tt);
    vq_free(&hooks, job.d);
    vq_free(&hooks, job.held);
    vq_free(&hooks, job.runs);
  }

  // Parses the block (or end marker) at `bit`, feeding the input in pieces
  // the parser's 32-bit count can take.
  void parse_at(const UChar *buf, unsigned long long len, unsigned long long bit) {
    const unsigned long long skip = (bit & 7) != 0 ? 1 : 0;
    vq_mt::job_begin(job, bit, buf[bit / 8]);
    unsigned long long at = bit / 8 + skip;
    do {
      const unsigned long long piece = len - at < kFeedPiece ? len - at : kFeedPiece;
      vq_mt::job_feed(job, buf + at, static_cast<std::size_t>(piece), at);
      at += piece;
    } while (job.result.outcome == vq_mt::JobOutcome::NeedsInput && at < len);
  }
};

// The bytes a held block stands for: its bytes less its run counts, plus
// the copies each count asks for (see HeldCursor::write).
unsigned long long held_size(const vq_mt::JobRecord &job) {
  const vq_mt::JobResult &res = job.result;
  unsigned long long n = static_cast<unsigned long long>(res.nblock - res.nruns);
  for (Int32 r = 0; r < res.nruns; r++) n += job.bytes[job.runs[r]];
  return n;
}

// The work of VQX_vqDecodeBlocks and VQX_vqCheckBlocks: with `count_only`
// the blocks' bytes are counted, not written.  *written: the bytes of the
// whole blocks decoded.
int decode_range(const char *src, unsigned long long srcLen, int blockSize100k,
                 unsigned long long startBit, unsigned long long endBit, int fromStreamStart,
                 const vq_allocator *alloc, bool count_only, char *dest,
                 unsigned long long cap, unsigned long long *written, vq_decoded *info) {
  *written = 0;
  *info = vq_decoded{};
  info->end_bit = startBit;
  if (startBit >= endBit) return VQ_OK;
  if (startBit >= 8 * srcLen) return VQ_UNEXPECTED_EOF;
  RangeDecoder dec;
  int r = dec.open(alloc, blockSize100k);
  if (r != VQ_OK) return r;
  const auto *buf = reinterpret_cast<const UChar *>(src);
  while (info->end_bit < endBit) {
    if (info->end_bit >= 8 * srcLen) return VQ_UNEXPECTED_EOF;
    dec.parse_at(buf, srcLen, info->end_bit);
    const vq_mt::JobResult &res = dec.job.result;
    switch (res.outcome) {
    case vq_mt::JobOutcome::NeedsInput:
      return VQ_UNEXPECTED_EOF;
    case vq_mt::JobOutcome::Failed:
      return res.code;
    case vq_mt::JobOutcome::StreamEnd:
      // The stream's own last check, where this range saw all its blocks.
      if (fromStreamStart && res.stored_combined != info->crc) return VQ_DATA_ERROR;
      info->stream_end = 1;
      info->stored_crc = res.stored_combined;
      info->end_bit = 8 * res.fetched - static_cast<unsigned long long>(dec.job.d->br.live);
      return VQ_OK;
    case vq_mt::JobOutcome::Block:
      break;
    }
    // Verified: the block's bytes may go out, whole or not at all.
    if (count_only) {
      *written += held_size(dec.job);
    } else {
      vq_mt::HeldCursor cursor;
      cursor.start(dec.job);
      unsigned long long at = *written;
      std::size_t room = static_cast<std::size_t>(cap - at);
      while (!cursor.done() && room > 0) {
        const std::size_t n = cursor.write(reinterpret_cast<UChar *>(dest) + at, room);
        at += n;
        room -= n;
        if (n == 0) break;
      }
      if (!cursor.done()) return VQ_OUTBUFF_FULL;
      *written = at;
    }
    info->nblocks++;
    info->crc = crc_combine(info->crc, res.block_crc);
    info->end_bit = res.end_bit;
  }
  return VQ_OK;
}

} // namespace

extern "C" int VQX_vqDecodeBlocks(const char *src, unsigned long long srcLen, int blockSize100k,
                                  unsigned long long startBit, unsigned long long endBit,
                                  int fromStreamStart, const vq_allocator *alloc, char *dest,
                                  unsigned long long *destLen, vq_decoded *info) {
  if (src == nullptr || destLen == nullptr || info == nullptr ||
      (dest == nullptr && *destLen > 0) || !level_ok(blockSize100k) ||
      (fromStreamStart != 0 && fromStreamStart != 1))
    return VQ_PARAM_ERROR;
  const unsigned long long cap = *destLen;
  return decode_range(src, srcLen, blockSize100k, startBit, endBit, fromStreamStart, alloc,
                      false, dest, cap, destLen, info);
}

extern "C" int VQX_vqCheckBlocks(const char *src, unsigned long long srcLen, int blockSize100k,
                                 unsigned long long startBit, unsigned long long endBit,
                                 int fromStreamStart, const vq_allocator *alloc,
                                 unsigned long long *nbytes, vq_decoded *info) {
  if (src == nullptr || nbytes == nullptr || info == nullptr || !level_ok(blockSize100k) ||
      (fromStreamStart != 0 && fromStreamStart != 1))
    return VQ_PARAM_ERROR;
  return decode_range(src, srcLen, blockSize100k, startBit, endBit, fromStreamStart, alloc,
                      true, nullptr, 0, nbytes, info);
}
