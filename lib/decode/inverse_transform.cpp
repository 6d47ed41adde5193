// inverse_transform.cpp -- the decoder's last stage: the transform vector
// of a parsed block is built and walked here, undoing the block's run-length
// coding on the way out and keeping its CRC.
//
// Two vectors: the fast one holds each byte in the low 8 bits of a 32-bit
// entry with the link to the next position on top; the low-memory one keeps
// 20-bit links split over 16-bit and 4-bit arrays and finds each byte by a
// search of the cumulative counts.
//
// Where the time goes: the walk of a plain block in the fast vector is the
// inner loop of decompression.  It keeps its working fields in locals for
// the length of a call, because every store through a byte pointer may
// alias any field of the state record and would otherwise force the
// compiler to reload them all after each byte.
#include "decode/inverse_transform.h"

#include <cstring>

#include "common/internal.h"
#include "common/stream_totals.h"
#include "decode/inverse_transform_fast.h"
#include "decode/lowmem_fast.h"

namespace {

// Low-memory vector: link each position to the next one in F order, then
// reverse the cycle through origPtr so the walk runs in output order.
void build_small_vector(DState *s, Int32 nblock) {
  std::memcpy(s->cftabCopy, s->cftab, sizeof(s->cftab));
  for (Int32 p = 0; p < nblock; p++) {
    const UChar uc = (UChar)s->ll16[p];
    SET_LL(s, p, (UInt32)s->cftabCopy[uc]);
    s->cftabCopy[uc]++;
  }
  // The links form a permutation of 0..nblock-1 (the counts were checked),
  // so this walk comes back to origPtr.
  Int32 i = s->origPtr;
  Int32 j = (Int32)GET_LL(s, i);
  do {
    const Int32 tmp = (Int32)GET_LL(s, j);
    SET_LL(s, j, (UInt32)i);
    i = j;
    j = tmp;
  } while (i != s->origPtr);

  s->tPos = (UInt32)s->origPtr;
  s->nblock_used = 0;
  s->k0 = VQX_indexIntoF((Int32)s->tPos, s->cftab);
  s->tPos = GET_LL(s, s->tPos);
  s->nblock_used++;
}

// Fast vector: the byte stays in the low 8 bits, the link goes on top.
// This consumes cftab, which the fast output stage does not need.
void build_fast_vector(DState *s, Int32 nblock) {
  UInt32 *const tt = s->tt;
  for (Int32 p = 0; p < nblock; p++) {
    const UChar uc = (UChar)(tt[p] & 0xff);
    tt[s->cftab[uc]] |= (UInt32)p << 8;
    s->cftab[uc]++;
  }
  s->tPos = tt[s->origPtr] >> 8;
  s->nblock_used = 0;
  s->tPos = tt[s->tPos];
  s->k0 = (Int32)(s->tPos & 0xff);
  s->tPos >>= 8;
  s->nblock_used++;
}

// After EOB: checks the block, builds the counts and the transform vector,
// fetches the first byte and hands the block to the output stage.
Int32 complete_block(DState *s, Int32 nblock) {
  if (s->origPtr < 0 || s->origPtr >= nblock) return VQ_DATA_ERROR;
  // Every count within [0, nblock], and then the sums: being sums of
  // non-negative counts (at most 256 x 900000, no overflow), they rise
  // monotonically from 0, so all of them lie in [0, nblock] and in order
  // exactly when the last does.  Tested as one flag, without a branch per
  // entry: these tables cost as much as a whole block of a few bytes.
  bool bad = false;
  for (Int32 v = 0; v < 256; v++) bad |= s->unzftab[v] < 0 || s->unzftab[v] > nblock;
  if (bad) return VQ_DATA_ERROR;
  s->cftab[0] = 0;
  for (Int32 v = 1; v <= 256; v++) s->cftab[v] = s->cftab[v - 1] + s->unzftab[v - 1];
  if (s->cftab[256] > nblock) return VQ_DATA_ERROR;

  s->state_out_len = 0;
  s->state_out_ch = 0;
  VQ_INITIALISE_CRC(s->calculatedBlockCRC);
  s->state = VQ_X_OUTPUT;
  if (s->verbosity >= 2) VPrintf("rt+rld");

  if (s->blockRandomised) {
    s->rand.reset();
  }
  if (!s->smallDecompress && !s->literalDecode) {
    // fast mode: walks the whole block now, randomisation included
    vq_fast::fetch_block(s, nblock);
    return VQ_OK;
  }
  if (s->smallDecompress && !s->literalDecode)
    vq_fast::build_small_vector(s, nblock);
  else if (s->smallDecompress)
    build_small_vector(s, nblock);
  else
    build_fast_vector(s, nblock);
  if (s->blockRandomised) s->k0 ^= static_cast<Int32>(s->rand.next());
  return VQ_OK;
}

// One step of the walk.  Returns false when the position is out of the
// vector's range, which only damaged data can produce.
template <bool Small>
inline bool fetch_byte(DState *s, Int32 *out) {
  const UInt32 limit = 100000u * static_cast<UInt32>(s->blockSize100k);
  if (s->tPos >= limit) return false;
  Int32 k;
  if constexpr (Small) {
    k = VQX_indexIntoF(static_cast<Int32>(s->tPos), s->cftab);
    s->tPos = GET_LL(s, s->tPos);
  } else {
    UInt32 e = s->tt[s->tPos];
    k = static_cast<Int32>(e & 0xff);
    s->tPos = e >> 8;
  }
  if (s->blockRandomised) k ^= static_cast<Int32>(s->rand.next());
  s->nblock_used++;
  *out = k;
  return true;
}

// The output stage for low-memory mode and for randomised blocks: works on
// the state fields directly and counts bytes one at a time.  Returns True
// when the block data turn out to be corrupt.
template <bool Small>
Bool walk_generic(DState *s) {
  vq_stream *strm = s->strm;
  const Int32 end = s->save_nblock + 1;
  Int32 k1;

  for (;;) {
    // write out the current run
    for (;;) {
      if (strm->avail_out == 0) return False;
      if (s->state_out_len == 0) break;
      *reinterpret_cast<UChar *>(strm->next_out) = s->state_out_ch;
      VQ_UPDATE_CRC(s->calculatedBlockCRC, s->state_out_ch);
      s->state_out_len--;
      strm->next_out++;
      strm->avail_out--;
      add_to_total(&strm->total_out_lo32, &strm->total_out_hi32, 1);
    }

    if (s->nblock_used == end) return False;
    // past the end: the block stopped after four equal bytes, so the count
    // and the following byte were fetched from beyond it
    if (s->nblock_used > end) return True;

    // start a run; after each equal byte see whether the run goes on
    s->state_out_len = 1;
    s->state_out_ch = static_cast<UChar>(s->k0);
    if (!fetch_byte<Small>(s, &k1)) return True;
    if (s->nblock_used == end) continue;
    if (k1 != s->k0) { s->k0 = k1; continue; }

    s->state_out_len = 2;
    if (!fetch_byte<Small>(s, &k1)) return True;
    if (s->nblock_used == end) continue;
    if (k1 != s->k0) { s->k0 = k1; continue; }

    s->state_out_len = 3;
    if (!fetch_byte<Small>(s, &k1)) return True;
    if (s->nblock_used == end) continue;
    if (k1 != s->k0) { s->k0 = k1; continue; }

    // four equal bytes: the next one counts further copies
    if (!fetch_byte<Small>(s, &k1)) return True;
    s->state_out_len = k1 + 4;
    if (!fetch_byte<Small>(s, &s->k0)) return True;
  }
}

Bool walk_small(DState *s) {
  return walk_generic<true>(s);
}

// HOT: the fast output stage of a plain (not randomised) block, the inner
// loop of decompression.  All working fields live in locals for the whole
// call and go back into the state once, on the way out; on a corrupt block
// nothing is stored back (the stream can only be ended then).  The output
// space is tested only while a run is pending, so a call with none may still
// fetch the next run before it returns -- the bytes written over the whole
// block are the same.
Bool walk_fast(DState *s) {
  if (s->blockRandomised) return walk_generic<false>(s);

  vq_stream *strm = s->strm;
  UInt32 c_calculatedBlockCRC = s->calculatedBlockCRC;
  UChar c_state_out_ch = s->state_out_ch;
  Int32 c_state_out_len = s->state_out_len;
  Int32 c_nblock_used = s->nblock_used;
  Int32 c_k0 = s->k0;
  const UInt32 *c_tt = s->tt;
  UInt32 c_tPos = s->tPos;
  UChar *cs_next_out = reinterpret_cast<UChar *>(strm->next_out);
  UInt32 cs_avail_out = strm->avail_out;
  const Int32 ro_blockSize100k = s->blockSize100k;
  const Int32 s_save_nblockPP = s->save_nblock + 1;

  const UInt32 avail_out_INIT = cs_avail_out;
  const UInt32 tt_limit = 100000u * static_cast<UInt32>(ro_blockSize100k);
  Int32 k1;

// One step of the walk through tt: low byte is the output byte, the upper
// 24 bits the next position.  The range check keeps damaged links inside
// the vector.
#define VQ_FAST_FETCH(dst)                                                    \
  do {                                                                        \
    if (c_tPos >= tt_limit) return True;                                      \
    UInt32 e_ = c_tt[c_tPos];                                                 \
    (dst) = static_cast<Int32>(e_ & 0xff);                                    \
    c_tPos = e_ >> 8;                                                         \
    c_nblock_used++;                                                          \
  } while (0)

  for (;;) {
    // HOT: one iteration per output byte
    while (c_state_out_len > 0) {
      if (cs_avail_out == 0) goto save_and_return;
      *cs_next_out = c_state_out_ch;
      VQ_UPDATE_CRC(c_calculatedBlockCRC, c_state_out_ch);
      c_state_out_len--;
      cs_next_out++;
      cs_avail_out--;
    }

    // the over-run test comes first here; it cannot coincide with the end
    // test, so the order does not change the result
    if (c_nblock_used > s_save_nblockPP) return True;
    if (c_nblock_used == s_save_nblockPP) goto save_and_return;

    c_state_out_len = 1;
    c_state_out_ch = static_cast<UChar>(c_k0);
    VQ_FAST_FETCH(k1);
    // a differing byte is by far the common case, so test it first; if it
    // was fetched past the block end it is never written
    if (k1 != c_k0) { c_k0 = k1; continue; }
    if (c_nblock_used == s_save_nblockPP) continue;

    c_state_out_len = 2;
    VQ_FAST_FETCH(k1);
    if (k1 != c_k0) { c_k0 = k1; continue; }
    if (c_nblock_used == s_save_nblockPP) continue;

    c_state_out_len = 3;
    VQ_FAST_FETCH(k1);
    if (k1 != c_k0) { c_k0 = k1; continue; }
    if (c_nblock_used == s_save_nblockPP) continue;

    VQ_FAST_FETCH(k1);
    c_state_out_len = k1 + 4;
    VQ_FAST_FETCH(c_k0);
  }
#undef VQ_FAST_FETCH

save_and_return:
  add_to_total(&strm->total_out_lo32, &strm->total_out_hi32,
               avail_out_INIT - cs_avail_out);
  s->calculatedBlockCRC = c_calculatedBlockCRC;
  s->state_out_ch = c_state_out_ch;
  s->state_out_len = c_state_out_len;
  s->nblock_used = c_nblock_used;
  s->k0 = c_k0;
  s->tPos = c_tPos;
  strm->next_out = reinterpret_cast<char *>(cs_next_out);
  strm->avail_out = cs_avail_out;
  return False;
}


} // namespace

Int32 start_block_output(DState *s, Int32 nblock) { return complete_block(s, nblock); }

Bool walk_block(DState *s) {
  // The literal stages stay selectable per stream: they are the reference
  // the fast ones are checked against.
  if (s->literalDecode) return s->smallDecompress ? walk_small(s) : walk_fast(s);
  return s->smallDecompress ? vq_fast::output_small(s) : vq_fast::output_block(s);
}

namespace {

// Everything an output stage changes as it walks, to walk a block again.
// Every walk only reads the vectors, so these fields alone say where it is.
struct WalkPoint {
  UChar out_ch;
  Int32 out_len, used, k0;
  UInt32 t_pos, crc;
  RandMask rand;
  char *next_out;
  unsigned avail_out, total_lo, total_hi;
};

WalkPoint walk_point(const DState *s) {
  const vq_stream *strm = s->strm;
  return {s->state_out_ch, s->state_out_len, s->nblock_used, s->k0,
          s->tPos, s->calculatedBlockCRC, s->rand, strm->next_out,
          strm->avail_out, strm->total_out_lo32, strm->total_out_hi32};
}

void rewind_walk(DState *s, const WalkPoint &w) {
  vq_stream *strm = s->strm;
  s->state_out_ch = w.out_ch;
  s->state_out_len = w.out_len;
  s->nblock_used = w.used;
  s->k0 = w.k0;
  s->tPos = w.t_pos;
  s->calculatedBlockCRC = w.crc;
  s->rand = w.rand;
  strm->next_out = w.next_out;
  strm->avail_out = w.avail_out;
  strm->total_out_lo32 = w.total_lo;
  strm->total_out_hi32 = w.total_hi;
  if (s->smallDecompress && !s->literalDecode) vq_fast::restart_window(s);
}

// Where the checking walk writes, on the stack: small enough to stay in
// the cache while the walk rewrites it, large enough that an output
// stage's per-call costs (its fields in and out, one CRC call) come rarely.
constexpr unsigned kCheckSink = 16384;

} // namespace

Bool check_block(DState *s, UInt32 *crc) {
  const WalkPoint start = walk_point(s);
  vq_stream *strm = s->strm;
  char sink[kCheckSink];
  Bool corrupt;
  // Each call walks until the sink is full, so every turn moves on.
  do {
    strm->next_out = sink;
    strm->avail_out = kCheckSink;
    corrupt = walk_block(s);
  } while (!corrupt && !block_written(s));
  *crc = ~s->calculatedBlockCRC;
  rewind_walk(s, start);
  return corrupt;
}

extern "C" Int32 VQX_indexIntoF(Int32 indx, Int32 *cftab) {
  // Always eight probes: 256 buckets, halved each time.
  Int32 nb = 0, na = 256;
  do {
    const Int32 mid = (nb + na) >> 1;
    if (indx >= cftab[mid])
      nb = mid;
    else
      na = mid;
  } while (na - nb != 1);
  return nb;
}
