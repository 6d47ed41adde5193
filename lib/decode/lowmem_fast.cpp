// lowmem_fast.cpp -- low-memory mode's vector build and output (see the
// header).
//
// The cycle reversal.  The build first links every position p to LF(p), the
// previous position of the walk, and then reverses the cycle through
// origPtr so the links run forwards.  The literal code does that in one
// chain.  Here every multiple of kSegment, and origPtr, is a mark: a first
// pass of lock-step chains measures, from each mark, the way to the next
// mark (reading only); then the segments met by following the marks from
// origPtr -- exactly the cycle the literal code reverses, however damaged
// the block -- are reversed by lock-step chains.  Each starts from the link
// of its mark saved in the first pass, because the chain that ends at that
// mark overwrites it.
#include "decode/lowmem_fast.h"

#include <cstring>

#include "common/crc.h"

namespace vq_fast {
namespace {

constexpr Int32 kSegmentBits = 11;
constexpr Int32 kSegment = 1 << kSegmentBits;
constexpr Int32 kMaxSegments = 900000 / kSegment + 2;
constexpr int kLanes = 8;
constexpr Int32 kMinLaneBlock = 8 * kSegment;

inline UInt32 get_ll(const DState *s, UInt32 i) { return GET_LL(s, i); }
inline void set_ll(DState *s, UInt32 i, UInt32 v) { SET_LL(s, i, v); }

inline bool is_mark(UInt32 p, UInt32 orig) { return (p & (kSegment - 1)) == 0 || p == orig; }
inline Int32 segment_of(UInt32 p, UInt32 orig) { return p == orig ? 0 : 1 + (Int32)(p >> kSegmentBits); }

struct Segments {
  Int32 count;
  UInt32 start[kMaxSegments];
  UInt32 first[kMaxSegments];  // the start's link before any reversal
  Int32 next[kMaxSegments];
};

// Pass 1: from every mark, the mark the links run into.
void measure(const DState *s, UInt32 orig, Segments &sg) {
  Int32 seg_next = 0;
  auto take = [&] {
    while (seg_next > 0 && seg_next < sg.count && sg.start[seg_next] == orig) seg_next++;
    return seg_next < sg.count ? seg_next++ : -1;
  };
  UInt32 pos[kLanes];
  Int32 seg[kLanes];
  Int32 active = 0;
  for (int k = 0; k < kLanes; k++) {
    seg[k] = take();
    if (seg[k] >= 0) {
      pos[k] = sg.first[seg[k]] = get_ll(s, sg.start[seg[k]]);
      active++;
    } else {
      pos[k] = 0;
    }
  }
  // HOT: lock-step chains; pos is always one step past a segment's start.
  while (active == kLanes) {
    bool hit = false;
    for (int k = 0; k < kLanes; k++) hit |= is_mark(pos[k], orig);
    if (hit) {
      for (int k = 0; k < kLanes; k++) {
        if (!is_mark(pos[k], orig)) continue;
        sg.next[seg[k]] = segment_of(pos[k], orig);
        seg[k] = take();
        if (seg[k] < 0) {
          active--;
          pos[k] = 0;
          continue;
        }
        pos[k] = sg.first[seg[k]] = get_ll(s, sg.start[seg[k]]);
      }
      if (active < kLanes) break;
      continue;
    }
#pragma GCC unroll 8
    for (int k = 0; k < kLanes; k++) pos[k] = get_ll(s, pos[k]);
  }
  // No segment is left to hand out: the lanes still walking go on
  // together, each stopping at its mark.
  while (active > 0) {
    for (int k = 0; k < kLanes; k++) {
      if (seg[k] < 0) continue;
      if (is_mark(pos[k], orig)) {
        sg.next[seg[k]] = segment_of(pos[k], orig);
        seg[k] = -1;
        active--;
        continue;
      }
      pos[k] = get_ll(s, pos[k]);
    }
  }
}

// Pass 2: reverses the segments of origPtr's cycle.  A lane holds the
// previous position and the current one; each step saves the current one's
// link, points it back, and moves on, until it has pointed its end mark back.
void reverse(DState *s, const Segments &sg) {
  Int32 on_cycle[kMaxSegments];
  Int32 count = 0;
  Int32 g = 0;
  do {
    on_cycle[count++] = g;
    g = sg.next[g];
  } while (g != 0 && count < sg.count);

  Int32 taken = 0;
  UInt32 prev[kLanes], cur[kLanes];
  Int32 active = 0;
  auto start_lane = [&](int k) {
    if (taken >= count) return false;
    const Int32 seg = on_cycle[taken++];
    prev[k] = sg.start[seg];
    cur[k] = sg.first[seg];
    return true;
  };
  // cur == a mark other than... every segment ends at a mark; a lane is done
  // once it has pointed that mark back.
  bool live[kLanes];
  for (int k = 0; k < kLanes; k++) active += (live[k] = start_lane(k));
  const UInt32 orig = sg.start[0];
  // HOT: lock-step reversal chains.
  while (active > 0) {
    for (int k = 0; k < kLanes; k++) {
      if (!live[k]) continue;
      const UInt32 c = cur[k];
      const UInt32 nxt = get_ll(s, c);
      set_ll(s, c, prev[k]);
      if (is_mark(c, orig)) {
        if (!start_lane(k)) {
          live[k] = false;
          active--;
        }
        continue;
      }
      prev[k] = c;
      cur[k] = nxt;
    }
  }
}

// Bucket of each 256-position chunk's first position, for byte_at().
void build_chunks(DState *s, Int32 n) {
  Int32 b = 0;
  for (Int32 c = 0; (c << 8) < n; c++) {
    while (s->cftab[b + 1] <= (c << 8)) b++;
    s->fChunk[c] = (UChar)b;
  }
}

// The byte of position p: its chunk's bucket, then forward over the bucket
// starts inside the chunk (empty buckets included).
inline Int32 byte_at(const DState *s, UInt32 p) {
  Int32 b = s->fChunk[p >> 8];
  while (s->cftab[b + 1] <= (Int32)p) b++;
  return b;
}

inline void add_to_total(vq_stream *strm, UInt32 n) {
  const UInt32 lo = strm->total_out_lo32;
  strm->total_out_lo32 = lo + n;
  if (strm->total_out_lo32 < lo) strm->total_out_hi32++;
}

}  // namespace

void build_small_vector(DState *s, Int32 nblock) {
  Int32 cf[256];
  std::memcpy(cf, s->cftab, sizeof cf);
  for (Int32 p = 0; p < nblock; p++) {
    const UChar uc = (UChar)s->ll16[p];
    set_ll(s, (UInt32)p, (UInt32)cf[uc]++);
  }
  const UInt32 orig = (UInt32)s->origPtr;
  if (nblock >= kMinLaneBlock) {
    Segments sg;
    sg.count = 1 + (nblock + kSegment - 1) / kSegment;
    sg.start[0] = orig;
    for (Int32 k = 1; k < sg.count; k++) sg.start[k] = (UInt32)(k - 1) << kSegmentBits;
    measure(s, orig, sg);
    reverse(s, sg);
  } else {
    UInt32 i = orig, j = get_ll(s, i);
    do {
      const UInt32 tmp = get_ll(s, j);
      set_ll(s, j, i);
      i = j;
      j = tmp;
    } while (i != orig);
  }
  build_chunks(s, nblock);
  s->tPos = orig;
  s->k0 = byte_at(s, s->tPos);
  s->tPos = get_ll(s, s->tPos);
  s->nblock_used = 1;
}

Bool output_small(DState *s) {
  vq_stream *strm = s->strm;
  UChar out_ch = s->state_out_ch;
  Int32 out_len = s->state_out_len;
  Int32 used = s->nblock_used;
  Int32 k0 = s->k0;
  UInt32 t_pos = s->tPos;
  Int32 to_go = s->rand.n_to_go, r_pos = s->rand.t_pos;
  const bool randomised = s->blockRandomised;
  UChar *next = reinterpret_cast<UChar *>(strm->next_out);
  UChar *const start = next;
  UInt32 avail = strm->avail_out;
  const Int32 end = s->save_nblock + 1;
  const UInt32 limit = 100000u * (UInt32)s->blockSize100k;
  Bool corrupt = False;
  Int32 k1;

  // One step of the walk, as the literal fetch: fails on a position out of
  // range (only damaged data), applies the randomisation mask.
#define VQ_SMALL_FETCH(dst)                                                   \
  do {                                                                        \
    if (t_pos >= limit) {                                                     \
      corrupt = True;                                                         \
      goto save_and_return;                                                   \
    }                                                                         \
    Int32 k_ = byte_at(s, t_pos);                                             \
    t_pos = get_ll(s, t_pos);                                                 \
    if (randomised) {                                                         \
      if (to_go == 0) {                                                       \
        to_go = VQX_rNums[r_pos];                                             \
        if (++r_pos == 512) r_pos = 0;                                        \
      }                                                                       \
      to_go--;                                                                \
      k_ ^= to_go == 1 ? 1 : 0;                                               \
    }                                                                         \
    used++;                                                                   \
    (dst) = k_;                                                               \
  } while (0)

  // HOT: the literal byte-counting output stage, statement for statement,
  // with runs written in bulk and the CRC taken once at the end.
  for (;;) {
    for (;;) {
      if (avail == 0) goto save_and_return;
      if (out_len == 0) break;
      const UInt32 n = (UInt32)out_len < avail ? (UInt32)out_len : avail;
      std::memset(next, out_ch, n);
      next += n;
      avail -= n;
      out_len -= (Int32)n;
    }
    if (used == end) goto save_and_return;
    if (used > end) {
      corrupt = True;
      goto save_and_return;
    }

    out_len = 1;
    out_ch = (UChar)k0;
    VQ_SMALL_FETCH(k1);
    if (used == end) continue;
    if (k1 != k0) { k0 = k1; continue; }

    out_len = 2;
    VQ_SMALL_FETCH(k1);
    if (used == end) continue;
    if (k1 != k0) { k0 = k1; continue; }

    out_len = 3;
    VQ_SMALL_FETCH(k1);
    if (used == end) continue;
    if (k1 != k0) { k0 = k1; continue; }

    VQ_SMALL_FETCH(k1);
    out_len = k1 + 4;
    VQ_SMALL_FETCH(k0);
  }
#undef VQ_SMALL_FETCH

save_and_return:
  s->calculatedBlockCRC = crc_update_span(s->calculatedBlockCRC, start, (size_t)(next - start));
  add_to_total(strm, (UInt32)(next - start));
  s->state_out_ch = out_ch;
  s->state_out_len = out_len;
  s->nblock_used = used;
  s->k0 = k0;
  s->tPos = t_pos;
  s->rand.n_to_go = to_go;
  s->rand.t_pos = r_pos;
  strm->next_out = reinterpret_cast<char *>(next);
  strm->avail_out = avail;
  return corrupt;
}

}  // namespace vq_fast
