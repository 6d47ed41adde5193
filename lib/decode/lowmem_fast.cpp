// lowmem_fast.cpp -- low-memory mode's vector build and output (see the
// header).
//
// The cycle reversal.  The build first links every position p to LF(p), the
// previous position of the walk, and then reverses the cycle through
// origPtr so the links run forwards.  The literal code does that in one
// chain.  Here every multiple of kSegment, and origPtr, is a mark: a first
// pass of lock-step chains measures, from each mark, the way to the next
// mark and its length (reading only); then the segments met by following
// the marks from origPtr -- exactly the cycle the literal code reverses,
// however damaged the block -- are reversed by lock-step chains.  Each
// starts from the link of its mark saved in the first pass, because the
// chain that ends at that mark overwrites it.
//
// The pieces.  Once the lengths are known, so is the place in the walk of
// every position the reversal passes, and it records the position of every
// kWalkPiece-th fetch (LowmemWalk).  Fetch j is the byte of p_{j-1}, where
// p_0 = origPtr and each p links to the next; the reversal meets p_i at
// i = (place of its segment's start mark) - (steps taken).  The output
// stage then has the walk filled, a window of kWalkLanes pieces at a time,
// by lock-step chains from those positions, and undoes the run-length
// coding from the window, copying stretches without runs in bulk.  One
// chain waits on a cache miss for most of its steps: on the shared corpus
// at level 9 a block's walk and output took about a third of the time they
// took by one chain, step by step.  That is what lets a checked stream
// walk each block twice (once for its CRC, once to write it) in less time
// than one walk took before.  The pieces exist only when the walk from
// origPtr is one cycle through all n positions.  A block that is one
// string repeated goes round a shorter cycle several times, and a damaged
// one may go round any cycle; those are walked step by step, as the
// literal stage walks them (a short cycle stays in the cache anyway).
#include "decode/lowmem_fast.h"

#include <cstring>

#include "common/crc.h"
#include "common/debug_check.h"
#include "decode/stretch_scan.h"

namespace vq_fast {
namespace {

constexpr Int32 kSegmentBits = 11;
constexpr Int32 kSegment = 1 << kSegmentBits;
constexpr Int32 kMaxSegments = vq_format::kMaxBlockBytes / kSegment + 2;
constexpr int kLanes = 8;
constexpr Int32 kMinLaneBlock = 8 * kSegment;
static_assert((kWalkWindow & (kWalkWindow - 1)) == 0, "windows are aligned by a mask");

inline UInt32 get_ll(const DState *s, UInt32 i) { return GET_LL(s, i); }
inline void set_ll(DState *s, UInt32 i, UInt32 v) { SET_LL(s, i, v); }

inline bool is_mark(UInt32 p, UInt32 orig) { return (p & (kSegment - 1)) == 0 || p == orig; }
inline Int32 segment_of(UInt32 p, UInt32 orig) { return p == orig ? 0 : 1 + (Int32)(p >> kSegmentBits); }

struct Segments {
  Int32 count;
  UInt32 start[kMaxSegments];
  UInt32 first[kMaxSegments];  // the start's link before any reversal
  Int32 next[kMaxSegments];
  Int32 len[kMaxSegments];     // links from the start to the next mark
};

// Records the position of fetch index `at` (fetch at + 1) when a piece
// starts there.  The index is never negative for a walk of a permutation;
// the test keeps a mistake from writing outside the table.
inline void note_piece(UInt32 *piece_start, Int32 at, UInt32 p) {
  VQ_DEBUG_CHECK(at < 0 || (at >> kWalkPieceBits) < kMaxWalkPieces);
  if ((at & (kWalkPiece - 1)) == 0 && at >= 0) piece_start[at >> kWalkPieceBits] = p;
}

// Pass 1: from every mark, the mark the links run into, and how far.  The
// lanes step together, so one clock counts the steps of all of them.
void measure(const DState *s, UInt32 orig, Segments &sg) {
  Int32 seg_next = 0;
  auto take = [&] {
    VQ_DEBUG_CHECK(sg.count <= kMaxSegments && seg_next >= 0 && seg_next <= sg.count);
    while (seg_next > 0 && seg_next < sg.count && sg.start[seg_next] == orig) seg_next++;
    return seg_next < sg.count ? seg_next++ : -1;
  };
  UInt32 pos[kLanes];
  Int32 seg[kLanes], began[kLanes];
  Int32 clock = 0;
  Int32 active = 0;
  auto start = [&](int k) {
    seg[k] = take();
    if (seg[k] < 0) return false;
    pos[k] = sg.first[seg[k]] = get_ll(s, sg.start[seg[k]]);
    began[k] = clock;
    return true;
  };
  auto finish = [&](int k) {
    VQ_DEBUG_CHECK(seg[k] >= 0 && seg[k] < sg.count && clock >= began[k]);
    sg.next[seg[k]] = segment_of(pos[k], orig);
    sg.len[seg[k]] = clock - began[k] + 1;
  };
  for (int k = 0; k < kLanes; k++) {
    if (start(k))
      active++;
    else
      pos[k] = 0;
  }
  // HOT: lock-step chains; pos is always one step past a segment's start.
  while (active == kLanes) {
    bool hit = false;
    for (int k = 0; k < kLanes; k++) hit |= is_mark(pos[k], orig);
    if (hit) {
      for (int k = 0; k < kLanes; k++) {
        if (!is_mark(pos[k], orig)) continue;
        finish(k);
        if (!start(k)) {
          active--;
          pos[k] = 0;
        }
      }
      if (active < kLanes) break;
      continue;
    }
#pragma GCC unroll 8
    for (int k = 0; k < kLanes; k++) pos[k] = get_ll(s, pos[k]);
    clock++;
  }
  // No segment is left to hand out: the lanes still walking go on
  // together, each stopping at its mark.
  while (active > 0) {
    for (int k = 0; k < kLanes; k++) {
      if (seg[k] < 0) continue;
      if (is_mark(pos[k], orig)) {
        finish(k);
        seg[k] = -1;
        active--;
        continue;
      }
      pos[k] = get_ll(s, pos[k]);
    }
    clock++;
  }
}

// The segments met by following the marks from origPtr, in that order, with
// the place in the forward walk of the mark each starts from: origPtr is
// fetch index n (the walk comes round to it after n fetches), and each
// segment's end mark lies its length earlier.
struct Cycle {
  Int32 count;
  Int32 seg[kMaxSegments];
  Int32 at[kMaxSegments];
  bool whole;  // one cycle through all n positions
};

void follow_cycle(const Segments &sg, Int32 n, Cycle &cy) {
  Int32 g = 0, at = n;
  cy.count = 0;
  do {
    cy.seg[cy.count] = g;
    cy.at[cy.count] = at;
    cy.count++;
    at -= sg.len[g];
    g = sg.next[g];
  } while (g != 0 && cy.count < sg.count);
  cy.whole = g == 0 && at == 0;
}

// Pass 2: reverses the segments of origPtr's cycle.  A lane holds the
// previous position and the current one; each step saves the current one's
// link, points it back, and moves on, until it has pointed its end mark
// back.  On the way it notes the pieces' first positions.
void reverse(DState *s, const Segments &sg, const Cycle &cy, UInt32 *piece_start) {
  Int32 taken = 0;
  UInt32 prev[kLanes], cur[kLanes];
  Int32 at[kLanes];  // place of cur in the forward walk
  Int32 active = 0;
  auto start_lane = [&](int k) {
    if (taken >= cy.count) return false;
    const Int32 seg = cy.seg[taken];
    VQ_DEBUG_CHECK(cy.count <= kMaxSegments && seg >= 0 && seg < sg.count);
    at[k] = cy.at[taken] - 1;
    taken++;
    prev[k] = sg.start[seg];
    cur[k] = sg.first[seg];
    return true;
  };
  bool live[kLanes];
  for (int k = 0; k < kLanes; k++) active += (live[k] = start_lane(k));
  const UInt32 orig = sg.start[0];
  // One step of lane k: save the link of cur, point it back, note a piece.
  auto step = [&](int k) {
    const UInt32 c = cur[k];
    const UInt32 nxt = get_ll(s, c);
    set_ll(s, c, prev[k]);
    note_piece(piece_start, at[k], c);
    prev[k] = c;
    cur[k] = nxt;
    at[k]--;
  };
  // HOT: while every lane has a segment, they step in lock-step with no
  // branch but the loop's; a lane that has just pointed its end mark back
  // (prev is the mark) takes the next segment, which is rare.
  while (active == kLanes) {
    bool hit = false;
#pragma GCC unroll 8
    for (int k = 0; k < kLanes; k++) {
      step(k);
      hit |= is_mark(prev[k], orig);
    }
    if (!hit) continue;
    for (int k = 0; k < kLanes; k++) {
      if (!is_mark(prev[k], orig) || start_lane(k)) continue;
      live[k] = false;
      active--;
    }
  }
  // The last segments: the lanes still walking go on together.
  while (active > 0) {
    for (int k = 0; k < kLanes; k++) {
      if (!live[k]) continue;
      step(k);
      if (is_mark(prev[k], orig) && !start_lane(k)) {
        live[k] = false;
        active--;
      }
    }
  }
}

// The literal reversal in one chain, for small blocks, noting the pieces'
// first positions.  True when the cycle through origPtr holds all n
// positions.
bool reverse_one_chain(DState *s, UInt32 orig, Int32 n, UInt32 *piece_start) {
  UInt32 i = orig, j = get_ll(s, i);
  Int32 at = n;  // place of j in the forward walk, once decremented
  do {
    const UInt32 tmp = get_ll(s, j);
    set_ll(s, j, i);
    note_piece(piece_start, --at, j);
    i = j;
    j = tmp;
  } while (i != orig);
  return at == 0;
}

// Bucket of each chunk's first position, for byte_at().  Chunks of 256
// positions at level 9; a block of 4 kB of text, with some 60 buckets of 70
// positions, took four times as many steps per byte with them as with
// chunks of 2 (bench/shapes, 2,000 streams of 4 kB).
void build_chunks(DState *s, Int32 n) {
  LowmemWalk &w = s->walk;
  Int32 shift = 0;
  while (((n - 1) >> shift) >= kMaxChunks) shift++;
  w.chunk_shift = shift;
  Int32 b = 0;
  for (Int32 c = 0; (c << shift) < n; c++) {
    while (s->cftab[b + 1] <= (c << shift)) b++;
    w.chunk_bucket[c] = (UChar)b;
  }
}

// The byte of position p: its chunk's bucket, then forward over the bucket
// starts inside the chunk (empty buckets included).  The table's address
// and shift are held here, for loops whose byte stores could otherwise make
// the compiler fetch them again at every step.
struct ByteOf {
  const UChar *bucket;
  const Int32 *cftab;
  Int32 shift;

  explicit ByteOf(const DState *s) : bucket(s->walk.chunk_bucket), cftab(s->cftab), shift(s->walk.chunk_shift) {}
  Int32 operator()(UInt32 p) const {
    Int32 b = bucket[p >> shift];
    while (cftab[b + 1] <= (Int32)p) b++;
    return b;
  }
};

inline void add_to_total(vq_stream *strm, UInt32 n) {
  const UInt32 lo = strm->total_out_lo32;
  strm->total_out_lo32 = lo + n;
  if (strm->total_out_lo32 < lo) strm->total_out_hi32++;
}

// `lanes` chains from start[0..lanes), len steps each; chain k's bytes go
// to out[k * kWalkPiece ..].  HOT: with kWalkLanes lanes this is the walk
// of a whole window, and the chains' loads are independent, so their
// misses overlap.
[[gnu::always_inline]] inline void walk_pieces(const DState *s, const UInt32 *start, UChar *out,
                                               Int32 lanes, Int32 len) {
  VQ_DEBUG_CHECK(lanes >= 1 && lanes <= kWalkLanes && len >= 0 && len <= kWalkPiece);
  const ByteOf byte_at(s);
  UInt32 pos[kWalkLanes];
  for (Int32 k = 0; k < lanes; k++) pos[k] = start[k];
  for (Int32 t = 0; t < len; t++) {
#pragma GCC unroll 8
    for (Int32 k = 0; k < lanes; k++) {
      out[k * kWalkPiece + t] = (UChar)byte_at(pos[k]);
      pos[k] = get_ll(s, pos[k]);
    }
  }
}

// Fills the window of fetch indices lo .. lo + kWalkWindow - 1 (fetches
// lo + 1 ..).  It must be the window after the one filled last, or the
// first, as the randomisation mask runs on from there.
// Indices n and n + 1 are fetched past the block's end by a block that ends
// in a run: the walk has come round its cycle, so they are the bytes of
// origPtr and of the position after it.
[[gnu::noinline]] void fill_window(DState *s, Int32 lo) {
  LowmemWalk &w = s->walk;
  const Int32 n = s->save_nblock;
  UChar *const out = w.window;
  const UInt32 *const start = w.piece_start + (lo >> kWalkPieceBits);
  VQ_DEBUG_CHECK(lo >= 0 && (lo & (kWalkWindow - 1)) == 0);
  if (lo + kWalkWindow <= n) {
    walk_pieces(s, start, out, kWalkLanes, kWalkPiece);
  } else {
    const Int32 left = n > lo ? n - lo : 0;
    const Int32 full = left >> kWalkPieceBits, part = left & (kWalkPiece - 1);
    if (full > 0) walk_pieces(s, start, out, full, kWalkPiece);
    if (part > 0) walk_pieces(s, start + full, out + full * kWalkPiece, 1, part);
    const ByteOf byte_at(s);
    UInt32 p = w.piece_start[0];
    for (Int32 i = n; i < n + 2; i++) {
      if (i >= lo && i < lo + kWalkWindow) out[i - lo] = (UChar)byte_at(p);
      p = get_ll(s, p);
    }
  }
  if (s->blockRandomised) {
    const Int32 filled = (n + 2 < lo + kWalkWindow ? n + 2 : lo + kWalkWindow) - lo;
    for (Int32 j = 0; j < filled; j++) out[j] ^= (UChar)w.window_rand.next();
  }
  w.window_hi = lo + kWalkWindow;
}

// Fetches from the walked windows.
struct WindowFetch {
  static constexpr bool kBuffered = true;
  DState *s;
  const UChar *window;
  Int32 lo, hi;

  explicit WindowFetch(DState *st)
      : s(st), window(st->walk.window), lo(st->walk.window_hi - kWalkWindow), hi(st->walk.window_hi) {}
  bool operator()(Int32 &used, Int32 &dst) {
    if (used >= hi) {
      lo = used & ~(kWalkWindow - 1);
      fill_window(s, lo);
      hi = lo + kWalkWindow;
    }
    VQ_DEBUG_CHECK(used >= lo && used - lo < kWalkWindow);
    dst = window[used - lo];
    used++;
    return true;
  }
  void store(DState *) const {}
};

// Fetches step by step, as the literal stage does: fails on a position out
// of range (only damaged data), applies the randomisation mask.
struct ChainFetch {
  static constexpr bool kBuffered = false;
  const DState *s;
  ByteOf byte_at;
  UInt32 t_pos;
  RandMask rand;
  bool randomised;
  UInt32 limit;

  explicit ChainFetch(const DState *st)
      : s(st), byte_at(st), t_pos(st->tPos), rand(st->rand), randomised(st->blockRandomised != False),
        limit(100000u * (UInt32)st->blockSize100k) {}
  bool operator()(Int32 &used, Int32 &dst) {
    if (t_pos >= limit) return false;
    Int32 k = byte_at(t_pos);
    t_pos = get_ll(s, t_pos);
    if (randomised) k ^= (Int32)rand.next();
    used++;
    dst = k;
    return true;
  }
  void store(DState *st) const {
    st->tPos = t_pos;
    st->rand = rand;
  }
};

// A run's copies; most runs are one to three bytes long, where a library
// call costs more than the stores.
inline void put_run(UChar *p, UChar ch, UInt32 n) {
  p[0] = ch;
  if (n > 1) p[1] = ch;
  if (n > 2) p[2] = ch;
  if (n > 3) std::memset(p + 3, ch, n - 3);
}

// HOT: the literal byte-counting output stage, statement for statement,
// with runs written in bulk and the CRC taken once at the end; the fetch
// is the policy's.  Fetches from a window also take stretches without runs
// at once, as the fast mode's buffered stage does.
template <class Fetch>
Bool output_runs(DState *s, Fetch fetch) {
  vq_stream *strm = s->strm;
  UChar out_ch = s->state_out_ch;
  Int32 out_len = s->state_out_len;
  Int32 used = s->nblock_used;
  Int32 k0 = s->k0;
  UChar *next = reinterpret_cast<UChar *>(strm->next_out);
  UChar *const start = next;
  UInt32 avail = strm->avail_out;
  const Int32 end = s->save_nblock + 1;
  Bool corrupt = False;
  Int32 k1;

#define VQ_SMALL_FETCH(dst)                                                   \
  do {                                                                        \
    if (!fetch(used, dst)) {                                                  \
      corrupt = True;                                                         \
      goto save_and_return;                                                   \
    }                                                                         \
  } while (0)

  for (;;) {
    for (;;) {
      if (avail == 0) goto save_and_return;
      if (out_len == 0) break;
      const UInt32 n = (UInt32)out_len < avail ? (UInt32)out_len : avail;
      put_run(next, out_ch, n);
      next += n;
      avail -= n;
      out_len -= (Int32)n;
    }
    if (used == end) goto save_and_return;
    if (used > end) {
      corrupt = True;
      goto save_and_return;
    }

    // Each byte differing from the next is a run of one: the literal stage
    // writes it on the next turn.  Take all such turns at once while space
    // lasts (k0 is always the last fetch; here avail > 0, and the test of
    // used == end, which the literal stage makes first, only ever leaves k0
    // behind, which the block's end no longer reads).
    if constexpr (Fetch::kBuffered) {
      if (used > fetch.lo && used < fetch.hi) {
        Int32 lim = end < fetch.hi ? end : fetch.hi;
        if ((UInt32)(lim - used) > avail) lim = used + (Int32)avail;
        const Int32 from = used - fetch.lo;  // window index of the next fetch
        const Int32 stop = stretch_end(fetch.window, from, lim - fetch.lo);
        if (stop > from) {
          const UInt32 n = (UInt32)(stop - from);
          std::memcpy(next, fetch.window + from - 1, n);
          next += n;
          avail -= n;
          used += (Int32)n;
          k0 = fetch.window[stop - 1];
          continue;
        }
      }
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
  fetch.store(s);
  strm->next_out = reinterpret_cast<char *>(next);
  strm->avail_out = avail;
  return corrupt;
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
  LowmemWalk &w = s->walk;
  if (nblock >= kMinLaneBlock) {
    Segments sg;
    sg.count = 1 + (nblock + kSegment - 1) / kSegment;
    sg.start[0] = orig;
    for (Int32 k = 1; k < sg.count; k++) sg.start[k] = (UInt32)(k - 1) << kSegmentBits;
    measure(s, orig, sg);
    Cycle cy;
    follow_cycle(sg, nblock, cy);
    reverse(s, sg, cy, w.piece_start);
    w.lanes = cy.whole ? True : False;
  } else {
    w.lanes = reverse_one_chain(s, orig, nblock, w.piece_start) ? True : False;
  }
  restart_window(s);
  build_chunks(s, nblock);
  s->tPos = orig;
  s->k0 = ByteOf(s)(s->tPos);
  s->tPos = get_ll(s, s->tPos);
  s->nblock_used = 1;
}

void restart_window(DState *s) {
  s->walk.window_hi = 0;
  s->walk.window_rand.reset();
}

Bool output_small(DState *s) {
  return s->walk.lanes ? output_runs(s, WindowFetch(s)) : output_runs(s, ChainFetch(s));
}

}  // namespace vq_fast
