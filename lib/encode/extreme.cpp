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

#include <cstring>
#include <new>

#include "api/stream_support.h"
#include "common/crc.h"
#include "common/internal.h"
#include "encode/stream_writer.h"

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
};

namespace {

// Pieces are the smallest level's block; regions shorter than two pieces'
// worth of a tenth of that are not cut (too little to pay for the tables).
constexpr Int32 kPieceBytes = vq_format::kBlockUnit / 2;
constexpr Int32 kMinPieceBytes = vq_format::kBlockUnit / 10;
constexpr Int32 kMaxPieces = 2 * vq_format::kMaxLevel + 1;
constexpr long long kGiveUpPercent = 1;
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

// Codes block bytes [from, to) of s's region as one block in the trial
// coder; the bits stay in its workspace until its next block.
CodedBlock code_piece(const EState *s, ExtremeCoder *x, Int32 from, Int32 to, UInt32 *crc) {
  EState *es = x->es;
  const Int32 n = to - from;
  std::memcpy(es->block, s->block + from, static_cast<std::size_t>(n));
  es->nblock = n;
  es->blockCRC = *crc = piece_crc(s->block + from, n);
  es->blockNo = s->blockNo;
  return code_block_alone(es);
}

// The pieces' bit strings, each from a byte boundary of x->joined, so
// that any of them can be joined to the output again.
struct CodedPieces {
  Int32 count;
  Int32 offset[kMaxPieces];   // bytes into x->joined
  long long bits[kMaxPieces];
  UInt32 crc[kMaxPieces];
  long long total;
};

// Codes the region as the pieces ends[] gives into x->joined.  Gives up
// (false) once the pieces pass `beat` bits or the buffer, or once a
// quarter or more of the region is coded and the pieces so far cost more
// than their share of the whole block's bits `whole` by kGiveUpPercent:
// where one block codes best (text, source, markup) the pieces fall behind
// from the start, and going on would double the mode's time there for
// nothing (on the corpus this lost 0.01 % of the gain and saved a fifth of
// the time).
bool code_pieces(const EState *s, ExtremeCoder *x, const Int32 *ends, Int32 count,
                 long long whole, long long beat, CodedPieces &out) {
  Int32 at = 0;
  Int32 from = 0;
  out.total = 0;
  out.count = count;
  for (Int32 k = 0; k < count; k++) {
    const CodedBlock p = code_piece(s, x, from, ends[k], &out.crc[k]);
    const Int32 bytes = static_cast<Int32>((p.nbits + 7) >> 3);
    if (at + bytes > x->joined_cap) return false;
    std::memcpy(x->joined + at, p.bytes, static_cast<std::size_t>(bytes));
    out.offset[k] = at;
    out.bits[k] = p.nbits;
    at += bytes;
    out.total += p.nbits;
    from = ends[k];
    if (out.total >= beat) return false;
    const long long share = whole * from / s->nblock;
    if (4LL * from >= s->nblock && out.total * 100 > share * (100 + kGiveUpPercent)) return false;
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
  const CodedBlock whole = code_block_alone(s);
  CodedRegion best{whole, 1, s->blockCRC};
  const Int32 cut = change_point(s->block, s->nblock);
  if (cut > 0) {
    UInt32 crcs[2];
    const long long bits = code_split(s, x, cut, best.coded.nbits, crcs);
    if (bits >= 0) best = CodedRegion{CodedBlock{x->split, bits}, 2, fold_crcs(crcs, 2)};
  }
  Int32 ends[kMaxPieces];
  const Int32 count = piece_ends(s->block, s->nblock, ends);
  if (count < 2) return best;
  CodedPieces pieces;
  if (!code_pieces(s, x, ends, count, whole.nbits, best.coded.nbits, pieces)) return best;
  UInt32 crcs[kMaxPieces];
  Int32 nblocks = 0;
  const long long bits = join_pieces(s, x, ends, pieces, crcs, &nblocks);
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
