// extreme.cpp -- the smallest-output mode's region coder (see extreme.h).
//
// Candidates.  A region is coded whole, as two blocks cut where its byte
// statistics change most (when that change is large), and as pieces of
// about 50 kB, of which each pair of like pieces is also tried as one
// block; the fewest bits win.  On the shared corpus (26.8 MB at level 9:
// 2.52 % in all) the pieces took machine code 13 % and tables 7.4 % below
// the default, and the cut at a change another 0.2 % of the whole, where
// files meet inside a region; text, markup and source keep the whole block
// and gain only from the table search.  Pieces of 100 kB alone gave
// 2.30 %, of 50 kB 2.46 %.  Keeping the smaller per region never loses
// against the default, whose block is the whole candidate, and the table
// search inside each coding (entropy stage) starts from the default tables
// too.
//
// Cost.  The pieces' sorts together cost about what the whole block's
// does; the table search adds about a fifth to each coding.  The pieces
// give up early where they fall behind, which saves most of their cost on
// text: about 2.4 times the default's CPU time on the corpus.
//
// Cut points.  Piece k ends at the first token boundary at or after k
// times the piece size.  A boundary needs only a local look: position i
// starts a token when its byte differs from the one before, and the four
// bytes before are not four equal ones (which would make byte i a run's
// count).  That misses a few true boundaries and never takes a false one;
// a stretch with none (a 255-byte run of the byte 251, repeated) simply
// stays in one piece.
#include "encode/extreme.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "api/stream_support.h"
#include "common/crc.h"
#include "common/internal.h"
#include "encode/stream_writer.h"
#include "mt/worker_pool.h"

namespace {

constexpr Int32 kMaxPieces = 2 * vq_format::kMaxLevel + 1;

// The pieces' bit strings, each from a byte boundary of x->joined, so
// that any of them can be joined to the output again.  Piece k has its own
// stretch of x->joined, fixed by where it starts in the region, so that
// pieces can be coded in any order and by any thread.
struct CodedPieces {
  Int32 count;
  Int32 offset[kMaxPieces];   // bytes into x->joined
  Int32 room[kMaxPieces];     // bytes piece k may take there
  long long bits[kMaxPieces]; // -1: coded larger than its room
  UInt32 crc[kMaxPieces];
  long long total;
};

} // namespace

struct ExtremeCoder {
  EState *es;        // the pieces' coder record, with its own workspace
  UChar *joined;     // the pieces' bit strings, joined
  Int32 joined_cap;  // bytes of joined
  UChar *split;      // the region as two blocks cut where it changes
  // The single-threaded stream's output: header, region, trailer.
  UChar *stream_out;
  // The table search's record, for the pieces and the whole region alike
  // (they are coded one after the other).
  TableSearchBest search;
  // A threaded stream's helpers (see ExtremeHelpers), else null.  While a
  // region is open to them, everything below is guarded by their mutex.
  ExtremeHelpers *helpers;
  ExtremeCoder *next_open; // the helpers' list of open regions
  const UChar *region;     // the region's block bytes, read-only meanwhile
  Int32 blockNo;
  Int32 ends[kMaxPieces];
  Int32 claimed;   // pieces [0, claimed) are taken by the owner or a helper
  Int32 in_flight; // pieces a helper is coding now
  bool closed;     // the owner needs no more pieces
  bool ready[kMaxPieces];
  CodedPieces pieces;
};

// Idle workers of a threaded stream code the pieces of regions whose owner
// is still busy with the whole block or the cut at a change.  Each region
// is one worker's task, so once fewer regions are left than workers (the
// end of a stream, or a slow region holding the output), the rest of the
// workers would sit idle while the last regions run their candidates one
// after another.  Which thread codes a piece never changes its bits, and
// the owner still decides in piece order, so the output stays the same.
struct ExtremeHelper : vq_mt::PoolTask {
  ExtremeHelpers *board;
  EState *es;             // its own record and workspace (pieces only)
  bool submitted;         // touched by the calling thread only
  long long queued_before; // regions queued before it (calling thread's)
  TableSearchBest search;
};

struct ExtremeHelpers {
  std::mutex mutex;
  std::condition_variable piece_ready;
  ExtremeCoder *open = nullptr; // oldest first
  long long queued = 0; // regions queued so far
  long long opened = 0; // regions whose pieces were opened so far
  // Calling thread only: the helpers were offered since the last region
  // was queued.
  bool offered = false;
  Int32 capacity = 0;           // the largest piece a helper takes
  Int32 count = 0;
  ExtremeHelper *helper = nullptr;
};

namespace {

// Pieces are the smallest level's block; regions shorter than two pieces'
// worth of a tenth of that are not cut (too little to pay for the tables).
constexpr Int32 kPieceBytes = vq_format::kBlockUnit / 2;
constexpr Int32 kMinPieceBytes = vq_format::kBlockUnit / 10;
constexpr long long kGiveUpPercent = 1;
constexpr long long kFarBehindPercent = 20;
// Stream header, trailer and the bits pending from the region before.
constexpr Int32 kFramingBytes = 32;

bool starts_token(const UChar *b, Int32 i) {
  if (b[i] == b[i - 1]) return false;
  return !(b[i - 4] == b[i - 1] && b[i - 3] == b[i - 1] && b[i - 2] == b[i - 1]);
}

// Piece ends for a region of n bytes: ends[0..count), the last one n.
Int32 piece_ends(const UChar *b, Int32 n, Int32 *ends) {
  Int32 pieces = (n + kPieceBytes - 1) / kPieceBytes;
  if (pieces < 2) pieces = n / kMinPieceBytes >= 2 ? 2 : 1;
  if (pieces > kMaxPieces) pieces = kMaxPieces;
  Int32 count = 0;
  Int32 from = 0;
  for (Int32 k = 1; k < pieces; k++) {
    Int32 i = static_cast<Int32>(static_cast<long long>(n) * k / pieces);
    if (i < from + 4) i = from + 4;
    const Int32 limit = static_cast<Int32>(static_cast<long long>(n) * (k + 1) / pieces);
    while (i < limit && !starts_token(b, i)) i++;
    if (i >= limit) continue;
    ends[count++] = i;
    from = i;
  }
  ends[count++] = n;
  return count;
}

// The CRC of the input bytes that block bytes b[0..n) stand for: after
// four equal bytes the next is a count of further copies.
UInt32 piece_crc(const UChar *b, Int32 n) {
  CrcGather crc(kCrcStart);
  Int32 literal = 0; // start of the bytes not yet added
  Int32 run = 0;
  Int32 prev = -1;
  for (Int32 i = 0; i < n; i++) {
    if (run == 4) {
      crc.add(b + literal, static_cast<std::size_t>(i - literal));
      crc.repeat(static_cast<UChar>(prev), b[i]);
      literal = i + 1;
      run = 0;
      prev = -1;
    } else if (b[i] == prev) {
      run++;
    } else {
      prev = b[i];
      run = 1;
    }
  }
  crc.add(b + literal, static_cast<std::size_t>(n - literal));
  return ~crc.value();
}

// Codes block bytes [from, to) of the region at `block` as one block in
// the coder es; the bits stay in its workspace until its next block.
CodedBlock code_bytes(EState *es, const UChar *block, Int32 blockNo, Int32 from, Int32 to,
                      UInt32 *crc) {
  const Int32 n = to - from;
  std::memcpy(es->block, block + from, static_cast<std::size_t>(n));
  es->nblock = n;
  es->blockCRC = *crc = piece_crc(block + from, n);
  es->blockNo = blockNo;
  return code_block_alone(es);
}

CodedBlock code_piece(const EState *s, ExtremeCoder *x, Int32 from, Int32 to, UInt32 *crc) {
  return code_bytes(x->es, s->block, s->blockNo, from, to, crc);
}

Int32 piece_start(const ExtremeCoder *x, Int32 k) { return k == 0 ? 0 : x->ends[k - 1]; }

// Codes piece k in es into its stretch of x->joined.  Reads only what
// stays fixed while the region is open, so a helper runs it unlocked.
void code_piece_k(EState *es, ExtremeCoder *x, Int32 k) {
  CodedPieces &p = x->pieces;
  UInt32 crc;
  const CodedBlock c = code_bytes(es, x->region, x->blockNo, piece_start(x, k), x->ends[k], &crc);
  const long long bytes = (c.nbits + 7) >> 3;
  p.crc[k] = crc;
  p.bits[k] = bytes > p.room[k] ? -1 : c.nbits;
  if (p.bits[k] >= 0) std::memcpy(x->joined + p.offset[k], c.bytes, static_cast<std::size_t>(bytes));
}

// Lays out the pieces' stretches.  Each holds its piece at a little over
// 8 bits a byte plus its tables, so together they fit joined_cap.
void open_pieces(const EState *s, ExtremeCoder *x, const Int32 *ends, Int32 count) {
  CodedPieces &p = x->pieces;
  p.count = count;
  Int32 at = 0;
  for (Int32 k = 0; k < count; k++) {
    x->ends[k] = ends[k];
    x->ready[k] = false;
    const Int32 n = ends[k] - (k == 0 ? 0 : ends[k - 1]);
    p.offset[k] = at;
    p.room[k] = n + n / 8 + 8192;
    at += p.room[k];
  }
  x->region = s->block;
  x->blockNo = s->blockNo;
  x->claimed = 0;
  x->in_flight = 0;
  x->closed = false;
  x->next_open = nullptr;
}

// Opens the region's pieces to the helpers, once the whole block's bits
// are known.  Opened at once, the helpers coded the pieces of text regions
// that their owner then gave up after a few: on a loaded machine (load 11,
// 15 threads, 26.8 MB) that made the stream slower than with no helpers,
// 196 ms against 177 ms.
void open_pieces_to_helpers(ExtremeCoder *x) {
  if (x->helpers == nullptr) return;
  ExtremeHelpers &b = *x->helpers;
  std::lock_guard<std::mutex> lock(b.mutex);
  b.opened++;
  b.piece_ready.notify_all();
  if (x->pieces.count < 2) return;
  ExtremeCoder **tail = &b.open;
  while (*tail != nullptr) tail = &(*tail)->next_open;
  *tail = x;
}

// Piece k, coded here unless a helper has taken it (then waited for).
// False when it did not fit its stretch.
bool piece_ready(ExtremeCoder *x, Int32 k) {
  if (x->helpers == nullptr) {
    code_piece_k(x->es, x, k);
    return x->pieces.bits[k] >= 0;
  }
  ExtremeHelpers &b = *x->helpers;
  std::unique_lock<std::mutex> lock(b.mutex);
  if (x->claimed <= k) {
    x->claimed = k + 1;
    lock.unlock();
    code_piece_k(x->es, x, k);
    lock.lock();
    x->ready[k] = true;
  }
  b.piece_ready.wait(lock, [&] { return x->ready[k]; });
  return x->pieces.bits[k] >= 0;
}

// Takes the region off the helpers' list once the pieces it coded are in:
// its buffers are the next region's after this.
void close_pieces(ExtremeCoder *x) {
  if (x->helpers == nullptr) return;
  ExtremeHelpers &b = *x->helpers;
  std::unique_lock<std::mutex> lock(b.mutex);
  x->closed = true;
  b.piece_ready.wait(lock, [&] { return x->in_flight == 0; });
  for (ExtremeCoder **at = &b.open; *at != nullptr; at = &(*at)->next_open)
    if (*at == x) {
      *at = x->next_open;
      break;
    }
}

// The oldest open region whose next piece a helper can take, else null.
// Under b's mutex.
ExtremeCoder *region_to_help(const ExtremeHelpers &b) {
  ExtremeCoder *x = b.open;
  while (x != nullptr && (x->closed || x->claimed == x->pieces.count ||
                          x->ends[x->claimed] - piece_start(x, x->claimed) > b.capacity))
    x = x->next_open;
  return x;
}

// Runs in a worker: codes the next untaken piece of the oldest open region
// until none is left, or a queued region wants the worker.
void run_helper(vq_mt::PoolTask *task) {
  auto *h = static_cast<ExtremeHelper *>(task);
  ExtremeHelpers &b = *h->board;
  std::unique_lock<std::mutex> lock(b.mutex);
  // The pool runs tasks in order: the regions queued before this helper
  // have a worker, and it waits for them to open their pieces; one queued
  // after it still waits for a worker, and takes this one back.
  for (;;) {
    if (b.queued > h->queued_before && b.opened < b.queued) return;
    ExtremeCoder *x = region_to_help(b);
    if (x == nullptr && b.opened < h->queued_before) {
      b.piece_ready.wait(lock);
      continue;
    }
    if (x == nullptr) return;
    const Int32 k = x->claimed++;
    x->in_flight++;
    lock.unlock();
    code_piece_k(h->es, x, k);
    lock.lock();
    x->ready[k] = true;
    x->in_flight--;
    b.piece_ready.notify_all();
  }
}

// Checks the pieces in order, coding or waiting for each.  Gives up
// (false) once the pieces pass `beat` bits or a stretch, or once a
// quarter or more of the region is coded and the pieces so far cost more
// than their share of the whole block's bits `whole` by kGiveUpPercent:
// where one block codes best (text, source, markup) the pieces fall behind
// from the start, and going on would double the mode's time there for
// nothing (on the corpus this lost 0.01 % of the gain and saved a fifth of
// the time).  Pieces more than kFarBehindPercent behind give up at once:
// one-core CPU time of the mode on the corpus at level 9 went from 0.93 s
// to 0.87 s, with the same output at levels 1, 5 and 9 for each file, all
// of them joined, and eight copies joined.  At 5 % the eight copies came
// out 0.09 % larger, and at 1-3 % level 5 lost 0.1-0.3 %: a region that
// starts as text can end as machine code.
bool code_pieces(const EState *s, ExtremeCoder *x, long long whole, long long beat) {
  CodedPieces &out = x->pieces;
  out.total = 0;
  for (Int32 k = 0; k < out.count; k++) {
    if (!piece_ready(x, k)) return false;
    out.total += out.bits[k];
    const Int32 from = x->ends[k];
    if (out.total >= beat) return false;
    const long long share = whole * from / s->nblock;
    if (4LL * from >= s->nblock && out.total * 100 > share * (100 + kGiveUpPercent)) return false;
    if (out.total * 100 > share * (100 + kFarBehindPercent)) return false;
  }
  return true;
}

// Whether pieces k and k + 1 code within kAlikePercent bits per byte of
// each other: only such pairs are tried as one block.  Pairs that differ
// more were seldom smaller as one block on the corpus: skipping them
// halved what the pairs cost and lost 0.01 % of the corpus's size.
constexpr long long kAlikePercent = 5;

bool alike_pair(const CodedPieces &p, const Int32 *ends, Int32 k) {
  const long long n0 = ends[k] - (k == 0 ? 0 : ends[k - 1]);
  const long long n1 = ends[k + 1] - ends[k];
  // Bits per byte, cross-multiplied.
  const long long r0 = p.bits[k] * n1, r1 = p.bits[k + 1] * n0;
  const long long gap = r0 > r1 ? r0 - r1 : r1 - r0;
  return gap * 100 <= kAlikePercent * (r0 < r1 ? r0 : r1);
}

// Joins the pieces into x->split, each pair of them as one block where
// that is smaller: on machine code one block of 100 kB beat its two halves
// about a third of the time, 0.8 % of the file.  Tried only once the
// pieces have beaten the other candidates (whose buffer this reuses), so
// text pays nothing for it.  The blocks' CRCs go to crcs[], their count to
// *nblocks; returns the bits.
long long join_pieces(const EState *s, ExtremeCoder *x, const Int32 *ends, const CodedPieces &p,
                      UInt32 *crcs, Int32 *nblocks) {
  BitStreamWriter out;
  out.start(x->split);
  Int32 n = 0;
  for (Int32 k = 0; k < p.count; k += 2) {
    if (k + 1 < p.count && p.count > 2 && alike_pair(p, ends, k)) {
      UInt32 crc;
      const CodedBlock pair = code_piece(s, x, k == 0 ? 0 : ends[k - 1], ends[k + 1], &crc);
      if (pair.nbits < p.bits[k] + p.bits[k + 1]) {
        out.append(pair.bytes, pair.nbits);
        crcs[n++] = crc;
        continue;
      }
    }
    for (Int32 j = k; j < k + 2 && j < p.count; j++) {
      out.append(x->joined + p.offset[j], p.bits[j]);
      crcs[n++] = p.crc[j];
    }
  }
  *nblocks = n;
  const long long bits = out.bit_count();
  out.finish();
  return bits;
}

// The point where the region's byte statistics change most: the cut (on a
// chunk boundary) that lowers the order-0 cost of the two sides below the
// whole's by the most bits, or -1 when no cut saves kChangeGainPercent of
// them.  Where two files or sections meet inside a region this finds the
// seam, which 50 kB pieces only come near.  The costs are sums of
// c log2 c, kept up to date as each chunk moves from the right side to the
// left, so only the counts a chunk touches are recomputed.
constexpr Int32 kChangeChunk = 16384;
constexpr Int32 kChangeGainPercent = 3;

// log2 in 16 fractional bits, from the leading bit and a table of the
// next eight: integers only, so the cut is the same on every machine and
// the library needs no maths library.  Errs by under 0.006, far below what
// moves a cut.
struct Log2Table {
  Int32 frac[256];
  constexpr Log2Table() : frac() {
    for (int i = 0; i < 256; i++) {
      // log2((256 + i) / 256) by repeated squaring, one bit per step.
      unsigned __int128 m = static_cast<unsigned __int128>(256 + i) << 24; // 1.32
      Int32 f = 0;
      for (int bit = 15; bit >= 0; bit--) {
        m = (m * m) >> 32;
        if (m >= (static_cast<unsigned __int128>(1) << 33)) {
          m >>= 1;
          f |= 1 << bit;
        }
      }
      frac[i] = f;
    }
  }
};
constexpr Log2Table kLog2;

long long log2_q16(UInt32 x) {
  const Int32 e = 31 - __builtin_clz(x);
  const UInt32 top = e >= 8 ? (x >> (e - 8)) & 0xff : (x << (8 - e)) & 0xff;
  return (static_cast<long long>(e) << 16) + kLog2.frac[top];
}

long long c_log_c(Int32 c) { return c > 0 ? c * log2_q16(static_cast<UInt32>(c)) : 0; }

Int32 change_point(const UChar *b, Int32 n) {
  if (n < 4 * kChangeChunk) return -1;
  Int32 right[256] = {};
  Int32 left[256] = {};
  for (Int32 i = 0; i < n; i++) right[b[i]]++;
  long long sum_right = 0, sum_left = 0;
  for (Int32 v = 0; v < 256; v++) sum_right += c_log_c(right[v]);
  // Cost of c bytes with sum s: c log2 c - s.
  const long long whole = c_log_c(n) - sum_right;
  long long best_gain = whole * kChangeGainPercent / 100;
  Int32 best_at = -1;
  for (Int32 at = kChangeChunk; at + kChangeChunk <= n; at += kChangeChunk) {
    Int32 chunk[256] = {};
    for (Int32 i = at - kChangeChunk; i < at; i++) chunk[b[i]]++;
    for (Int32 v = 0; v < 256; v++) {
      if (chunk[v] == 0) continue;
      sum_left += c_log_c(left[v] + chunk[v]) - c_log_c(left[v]);
      sum_right += c_log_c(right[v] - chunk[v]) - c_log_c(right[v]);
      left[v] += chunk[v];
      right[v] -= chunk[v];
    }
    const long long sides = c_log_c(at) - sum_left + c_log_c(n - at) - sum_right;
    if (whole - sides > best_gain) {
      best_gain = whole - sides;
      best_at = at;
    }
  }
  if (best_at < 0) return -1;
  // Forward to a token boundary, within the chunk after.
  for (Int32 i = best_at; i < best_at + kChangeChunk && i < n; i++)
    if (starts_token(b, i)) return i;
  return -1;
}

// The region as two blocks cut at `cut`, into x->split; -1 once they pass
// `beat` bits or the buffer.
long long code_split(const EState *s, ExtremeCoder *x, Int32 cut, long long beat, UInt32 *crcs) {
  BitStreamWriter joined;
  joined.start(x->split);
  for (Int32 k = 0; k < 2; k++) {
    const CodedBlock p = code_piece(s, x, k == 0 ? 0 : cut, k == 0 ? cut : s->nblock, &crcs[k]);
    if (joined.n + (p.nbits >> 3) + 16 > x->joined_cap) return -1;
    joined.append(p.bytes, p.nbits);
    if (joined.bit_count() >= beat) return -1;
  }
  const long long bits = joined.bit_count();
  joined.finish();
  return bits;
}

UInt32 fold_crcs(const UInt32 *crcs, Int32 count) {
  UInt32 fold = 0;
  for (Int32 k = 0; k < count; k++) fold = crc_combine(fold, crcs[k]);
  return fold;
}

// Each of the trial coder's output buffers: pieces code at most a little
// over 8 bits a byte plus their tables.
constexpr Int32 trial_output_bytes(Int32 cap) { return cap + cap / 8 + kMaxPieces * 8192; }

} // namespace

// What extreme_coder_create takes, buffer by buffer.
std::size_t extreme_coder_memory(Int32 cap) {
  const std::size_t out = static_cast<std::size_t>(trial_output_bytes(cap));
  return sizeof(ExtremeCoder) + sizeof(EState) + 2 * out + (out + kFramingBytes) +
         BlockWorkspace::bytes(cap);
}

ExtremeCoder *extreme_coder_create(const EState *s) {
  vq_stream *strm = s->strm;
  auto *x = static_cast<ExtremeCoder *>(vq_alloc(strm, sizeof(ExtremeCoder)));
  if (x == nullptr) return nullptr;
  const Int32 cap = s->ws.capacity;
  x->joined_cap = trial_output_bytes(cap);
  x->es = static_cast<EState *>(vq_alloc(strm, sizeof(EState)));
  x->joined = static_cast<UChar *>(vq_alloc(strm, x->joined_cap));
  x->split = static_cast<UChar *>(vq_alloc(strm, x->joined_cap));
  x->stream_out = static_cast<UChar *>(vq_alloc(strm, x->joined_cap + kFramingBytes));
  x->helpers = nullptr;
  BlockWorkspace ws{nullptr, nullptr, nullptr, cap};
  ws.arr1 = static_cast<UInt32 *>(vq_alloc(strm, 4 * BlockWorkspace::order_words(cap)));
  ws.arr2 = static_cast<UInt32 *>(vq_alloc(strm, 4 * BlockWorkspace::block_words(cap)));
  ws.ftab = static_cast<UInt32 *>(vq_alloc(strm, 4 * BlockWorkspace::kFtabWords));
  if (x->es == nullptr || x->joined == nullptr || x->split == nullptr || x->stream_out == nullptr || ws.arr1 == nullptr || ws.arr2 == nullptr ||
      ws.ftab == nullptr) {
    vq_free(strm, ws.arr1);
    vq_free(strm, ws.arr2);
    vq_free(strm, ws.ftab);
    vq_free(strm, x->joined);
    vq_free(strm, x->split);
    vq_free(strm, x->stream_out);
    vq_free(strm, x->es);
    vq_free(strm, x);
    return nullptr;
  }
  EState *es = x->es;
  es->strm = strm;
  es->par = nullptr;
  es->xc = nullptr;
  es->extreme = True;
  es->search_best = &x->search;
  es->workFactor = s->workFactor;
  es->verbosity = s->verbosity;
  es->blockSize100k = s->blockSize100k;
  es->nblockMAX = s->nblockMAX;
  attach_workspace(es, ws);
  return x;
}

void extreme_coder_destroy(vq_stream *strm, ExtremeCoder *x) {
  if (x == nullptr) return;
  vq_free(strm, x->es->ws.arr1);
  vq_free(strm, x->es->ws.arr2);
  vq_free(strm, x->es->ws.ftab);
  vq_free(strm, x->es);
  vq_free(strm, x->joined);
  vq_free(strm, x->split);
  vq_free(strm, x->stream_out);
  vq_free(strm, x);
}

CodedRegion code_region(EState *s, ExtremeCoder *x) {
  s->search_best = &x->search;
  // Helpers code the pieces while this thread codes the cut.
  Int32 ends[kMaxPieces];
  const Int32 count = piece_ends(s->block, s->nblock, ends);
  open_pieces(s, x, ends, count);
  const CodedBlock whole = code_block_alone(s);
  open_pieces_to_helpers(x);
  CodedRegion best{whole, 1, s->blockCRC};
  const Int32 cut = change_point(s->block, s->nblock);
  if (cut > 0) {
    UInt32 crcs[2];
    const long long bits = code_split(s, x, cut, best.coded.nbits, crcs);
    if (bits >= 0) best = CodedRegion{CodedBlock{x->split, bits}, 2, fold_crcs(crcs, 2)};
  }
  const bool pieces_win = count >= 2 && code_pieces(s, x, whole.nbits, best.coded.nbits);
  close_pieces(x);
  if (!pieces_win) return best;
  UInt32 crcs[kMaxPieces];
  Int32 nblocks = 0;
  const long long bits = join_pieces(s, x, ends, x->pieces, crcs, &nblocks);
  return CodedRegion{CodedBlock{x->split, bits}, nblocks, fold_crcs(crcs, nblocks)};
}

void compress_region_in_stream(EState *s, Bool is_last_block) {
  VQ_FINALISE_CRC(s->blockCRC);
  // The coder writes its own bit strings with s->bw; the stream's bits
  // pending from the region before wait aside meanwhile.
  const BitStreamWriter stream_bits = s->bw;
  const CodedRegion r = code_region(s, s->xc);
  s->bw = stream_bits;
  s->combinedCRC = combine_region_crc(s->combinedCRC, r);
  if (s->verbosity >= 2)
    VPrintf("    block %d: crc = 0x%08x, combined CRC = 0x%08x, "
            "size = %d, sent as %d block(s)\n",
            s->blockNo, s->blockCRC, s->combinedCRC, s->nblock, r.nblocks);
  // The bytes written so far are all handed out by now.
  s->bw.out = s->xc->stream_out;
  s->bw.n = 0;
  if (s->blockNo == 1) {
    VQX_bsInitWrite(s);
    stream_write_header(s->bw, s->blockSize100k);
  }
  s->bw.append(r.coded.bytes, r.coded.nbits);
  if (is_last_block) {
    if (s->verbosity >= 2) VPrintf("    final combined CRC = 0x%08x\n   ", s->combinedCRC);
    stream_write_trailer(s->bw, s->combinedCRC);
  }
}

namespace {

// Helpers take pieces of up to four times the piece size (a piece runs to
// the next token boundary, so it may pass its share), in a workspace that
// size: at level 9 about 2 MB each rather than the 7.5 MB of a block's.
constexpr Int32 kHelperPieceBytes = 4 * kPieceBytes;

void free_helper(vq_stream *strm, ExtremeHelper &h) {
  if (h.es == nullptr) return;
  vq_free(strm, h.es->ws.arr1);
  vq_free(strm, h.es->ws.arr2);
  vq_free(strm, h.es->ws.ftab);
  vq_free(strm, h.es);
  h.es = nullptr;
}

bool make_helper(const EState *s, ExtremeHelpers *b, ExtremeHelper &h) {
  vq_stream *strm = s->strm;
  h.run = run_helper;
  h.board = b;
  h.submitted = false;
  h.es = static_cast<EState *>(vq_alloc(strm, sizeof(EState)));
  if (h.es == nullptr) return false;
  const Int32 cap = b->capacity;
  BlockWorkspace ws{nullptr, nullptr, nullptr, cap};
  ws.arr1 = static_cast<UInt32 *>(vq_alloc(strm, 4 * BlockWorkspace::order_words(cap)));
  ws.arr2 = static_cast<UInt32 *>(vq_alloc(strm, 4 * BlockWorkspace::block_words(cap)));
  ws.ftab = static_cast<UInt32 *>(vq_alloc(strm, 4 * BlockWorkspace::kFtabWords));
  EState *es = h.es;
  es->ws = ws;
  if (ws.arr1 == nullptr || ws.arr2 == nullptr || ws.ftab == nullptr) {
    free_helper(strm, h);
    return false;
  }
  es->strm = strm;
  es->par = nullptr;
  es->xc = nullptr;
  es->extreme = True;
  es->search_best = &h.search;
  es->workFactor = s->workFactor;
  es->verbosity = s->verbosity;
  es->blockSize100k = s->blockSize100k;
  es->nblockMAX = s->nblockMAX;
  attach_workspace(es, ws);
  return true;
}

} // namespace

namespace {

// A helper codes pieces only, so its workspace is a piece's, not a block's.
Int32 helper_capacity(Int32 capacity) {
  return capacity < kHelperPieceBytes ? capacity : kHelperPieceBytes;
}

} // namespace

std::size_t extreme_helpers_memory(Int32 capacity, Int32 count) {
  const std::size_t one = sizeof(ExtremeHelper) + sizeof(EState) +
                          BlockWorkspace::bytes(helper_capacity(capacity));
  return sizeof(ExtremeHelpers) + static_cast<std::size_t>(count) * one;
}

ExtremeHelpers *extreme_helpers_create(const EState *s, Int32 count) {
  vq_stream *strm = s->strm;
  void *mem = vq_alloc(strm, sizeof(ExtremeHelpers));
  auto *helper = static_cast<ExtremeHelper *>(vq_alloc(strm, static_cast<Int32>(sizeof(ExtremeHelper)) * count));
  if (mem == nullptr || helper == nullptr) {
    vq_free(strm, mem);
    vq_free(strm, helper);
    return nullptr;
  }
  auto *b = new (mem) ExtremeHelpers;
  b->helper = helper;
  b->capacity = helper_capacity(s->ws.capacity);
  for (Int32 i = 0; i < count; i++) {
    new (&helper[i]) ExtremeHelper{};
    if (!make_helper(s, b, helper[i])) {
      b->count = i;
      extreme_helpers_destroy(strm, b);
      return nullptr;
    }
  }
  b->count = count;
  return b;
}

void extreme_helpers_destroy(vq_stream *strm, ExtremeHelpers *b) {
  if (b == nullptr) return;
  for (Int32 i = 0; i < b->count; i++) free_helper(strm, b->helper[i]);
  vq_free(strm, b->helper);
  b->~ExtremeHelpers();
  vq_free(strm, b);
}

void extreme_coder_share(ExtremeCoder *x, ExtremeHelpers *b) { x->helpers = b; }

void extreme_region_queued(ExtremeHelpers *b) {
  std::lock_guard<std::mutex> lock(b->mutex);
  b->queued++;
  b->offered = false;
  // A helper waiting for an earlier region leaves the worker to this one.
  b->piece_ready.notify_all();
}

void extreme_helpers_offer(ExtremeHelpers *b, vq_mt::WorkerPool &pool) {
  // Once after each queued region, all of them: they run behind it, by
  // when it has opened its pieces.  Else only as many as there are pieces
  // to take now: a helper that finds nothing wakes the calling thread,
  // which would offer it again at once.
  Int32 pieces_left = b->count;
  if (b->offered) {
    std::lock_guard<std::mutex> lock(b->mutex);
    pieces_left = 0;
    if (region_to_help(*b) != nullptr)
      for (const ExtremeCoder *x = b->open; x != nullptr; x = x->next_open)
        if (!x->closed) pieces_left += x->pieces.count - x->claimed;
  }
  b->offered = true;
  for (Int32 i = 0; i < b->count; i++) {
    ExtremeHelper &h = b->helper[i];
    if (h.submitted && !pool.is_done(&h)) continue;
    if (pieces_left-- == 0) return;
    h.queued_before = b->queued; // written only by the calling thread
    // A helper the pool could not start a thread for is only work left
    // undone by helpers: the owners code every piece nobody took.
    h.submitted = true;
    if (!pool.submit(&h)) return;
  }
}
