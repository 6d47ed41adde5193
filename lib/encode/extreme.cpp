// extreme.cpp -- the smallest-output mode's region coder (see extreme.h).
//
// Candidates.  A region is coded whole and as pieces of about 100 kB (the
// smallest level's block): on the shared corpus the pieces won on machine
// code (-11 %) and tables (-8 %), the whole block on text, markup and
// source.  Keeping the smaller per region never loses against the default,
// whose block is the whole candidate coded the same way, and the table
// search inside each coding (entropy stage) starts from the default tables
// too.
//
// Cost.  The pieces' sorts together cost about what the whole block's
// does, so the mode is about twice the default's work; the table search
// adds the rest.  The pieces stop early once their bits pass the whole
// block's, which saves most of their cost on text.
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
  // The single-threaded stream's output: header, region, trailer.
  UChar *stream_out;
  // The table search's record, for the pieces and the whole region alike
  // (they are coded one after the other).
  TableSearchBest search;
};

namespace {

// Pieces are the smallest level's block; regions shorter than two pieces'
// worth of a tenth of that are not cut (too little to pay for the tables).
constexpr Int32 kPieceBytes = vq_format::kBlockUnit;
constexpr Int32 kMinPieceBytes = vq_format::kBlockUnit / 10;
constexpr Int32 kMaxPieces = 2 * vq_format::kMaxLevel;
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

// Codes the region as the pieces ends[] gives, joined in x->joined.  Stops
// (returns -1) once the pieces pass `beat` bits or the buffer.
long long code_pieces(const EState *s, ExtremeCoder *x, const Int32 *ends, Int32 count,
                      long long beat) {
  EState *es = x->es;
  BitStreamWriter joined;
  joined.start(x->joined);
  Int32 from = 0;
  for (Int32 k = 0; k < count; k++) {
    const Int32 n = ends[k] - from;
    std::memcpy(es->block, s->block + from, static_cast<std::size_t>(n));
    es->nblock = n;
    es->blockCRC = piece_crc(s->block + from, n);
    es->blockNo = s->blockNo;
    const CodedBlock piece = code_block_alone(es);
    // Room for the piece and the writer's pending bytes.
    if (joined.n + (piece.nbits >> 3) + 16 > x->joined_cap) return -1;
    joined.append(piece.bytes, piece.nbits);
    if (joined.bit_count() >= beat) return -1;
    from = ends[k];
  }
  const long long bits = joined.bit_count();
  joined.finish();
  return bits;
}

UInt32 fold_piece_crcs(const UChar *b, const Int32 *ends, Int32 count) {
  UInt32 fold = 0;
  Int32 from = 0;
  for (Int32 k = 0; k < count; k++) {
    fold = crc_combine(fold, piece_crc(b + from, ends[k] - from));
    from = ends[k];
  }
  return fold;
}

} // namespace

ExtremeCoder *extreme_coder_create(const EState *s) {
  vq_stream *strm = s->strm;
  auto *x = static_cast<ExtremeCoder *>(vq_alloc(strm, sizeof(ExtremeCoder)));
  if (x == nullptr) return nullptr;
  const Int32 cap = s->ws.capacity;
  // Pieces code at most a little over 8 bits a byte plus their tables.
  x->joined_cap = cap + cap / 8 + kMaxPieces * 8192;
  x->es = static_cast<EState *>(vq_alloc(strm, sizeof(EState)));
  x->joined = static_cast<UChar *>(vq_alloc(strm, x->joined_cap));
  x->stream_out = static_cast<UChar *>(vq_alloc(strm, x->joined_cap + kFramingBytes));
  BlockWorkspace ws{nullptr, nullptr, nullptr, cap};
  ws.arr1 = static_cast<UInt32 *>(vq_alloc(strm, 4 * BlockWorkspace::order_words(cap)));
  ws.arr2 = static_cast<UInt32 *>(vq_alloc(strm, 4 * BlockWorkspace::block_words(cap)));
  ws.ftab = static_cast<UInt32 *>(vq_alloc(strm, 4 * BlockWorkspace::kFtabWords));
  ws.steady_sorts = s->ws.steady_sorts;
  if (x->es == nullptr || x->joined == nullptr || x->stream_out == nullptr || ws.arr1 == nullptr || ws.arr2 == nullptr ||
      ws.ftab == nullptr) {
    vq_free(strm, ws.arr1);
    vq_free(strm, ws.arr2);
    vq_free(strm, ws.ftab);
    vq_free(strm, x->joined);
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
  vq_free(strm, x->stream_out);
  vq_free(strm, x);
}

CodedRegion code_region(EState *s, ExtremeCoder *x) {
  s->search_best = &x->search;
  const CodedBlock whole = code_block_alone(s);
  CodedRegion best{whole, 1, s->blockCRC};
  Int32 ends[kMaxPieces];
  const Int32 count = piece_ends(s->block, s->nblock, ends);
  if (count < 2) return best;
  const long long bits = code_pieces(s, x, ends, count, whole.nbits);
  if (bits < 0) return best;
  return CodedRegion{CodedBlock{x->joined, bits}, count, fold_piece_crcs(s->block, ends, count)};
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
