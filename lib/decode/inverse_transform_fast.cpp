// inverse_transform_fast.cpp -- fast mode's walk and output stage (see the
// header for the split).
//
// Notation.  Fetch j (1-based) of the literal walk is the byte held at p_j,
// where p_0 = origPtr and p_j = link(p_{j-1}).  That byte is also F(p_{j-1}):
// position p lies in the sorted column's bucket of byte F(p), and the link
// into p comes from that bucket.  F is monotone in p, so it is found from a
// small table and the bucket starts (cftab) without touching the vector.
//
// Many chains.  A step of one chain waits for its load to come back from the
// cache; 16 or 32 chains in one loop keep as many loads in flight, which
// here makes a step about ten times cheaper.  They need starting points
// whose place in the output is known: every position kSegment apart from
// origPtr is a mark, and a chain walks from a mark until it meets the
// start of another (see Chains).  The walk goes once: each chain logs the
// bytes it passes (see "The log" below), so when all chains are walked,
// following them from origPtr gives each one's place in the output and its
// bytes are copied there from the log, sequential traffic instead of a
// second random pass.
// An intact block is one cycle through all n positions.  Damaged data can
// make several shorter cycles; then the chains followed from origPtr do not
// add up to n, and the block is walked with one chain, exactly as the
// literal walk goes (fetch j into the low byte of entry j - 1, then one
// sequential pass packs those bytes to the front).
//
// Memory.  With a lent log (DState::walk_log: the block-holding decoder's
// held buffer, idle while its block is walked) the walk needs nothing
// beyond it and the vector; without one, the log lives in the vector's
// free low bytes, so the streaming decoder still needs 4 bytes per block
// position and nothing else.  Either way no decoder allocates more than
// before; the walk's records (chains, the log's chunk links and side
// chunks, the lanes' tiles: 57 kB with a lent log, 59 kB without) are on
// the stack.
#include "decode/inverse_transform_fast.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/cpu_features.h"

#if VQ_HAVE_ISA(SSE2)
#include <emmintrin.h>
#endif

#include "common/crc.h"
#include "common/debug_check.h"
#include "decode/stretch_scan.h"

namespace vq_fast {
namespace {

constexpr int kLinkShift = 8;           // entry: byte | link << 8, as built
// Marks every 512 positions: at 1024 the last chains of a block whose
// cycle meets the marks unevenly straggled (repetitive.bin: lanes idle a
// third of its rounds, walk 0.98 against 0.64 ns per byte).
constexpr Int32 kSegmentBits = 9;
constexpr Int32 kSegment = 1 << kSegmentBits;
constexpr Int32 kMaxMarks = (vq_format::kMaxBlockBytes - 1) / kSegment + 1;  // and so chains
static_assert(kMaxMarks < 32768, "marks and chains are numbered in 16 bits");
// Chains walked at once: with the held log 32 (walk 0.92 against 0.98 ns
// per byte at 16), with the vector log 16 (1.43 against 1.86 at 32: its
// steps look F up, and twice as many crowd the processor's window).
template <int Stride>
constexpr int kLanes = Stride == 1 ? 32 : 16;
constexpr int kMaxLanes = 32;
constexpr int kRound = 32;              // steps of every lane between checks
constexpr int kChunkBits = 8;           // F table: one bucket per 256 positions
constexpr Int32 kMaxChunks = (vq_format::kMaxBlockBytes >> kChunkBits) + 1;

// F(p): the bucket of the chunk's first position, then forward over the
// (rare) bucket starts inside the chunk.
struct ByteOf {
  const Int32 *cftab;
  UChar chunk[kMaxChunks];

  ByteOf(const Int32 *cf, Int32 n) : cftab(cf) {
    Int32 b = 0;
    for (Int32 c = 0; (c << kChunkBits) < n; c++) {
      while (cf[b + 1] <= (c << kChunkBits)) b++;
      chunk[c] = (UChar)b;
    }
  }
  UChar operator()(UInt32 p) const {
    Int32 b = chunk[p >> kChunkBits];
    while (cftab[b + 1] <= (Int32)p) b++;
    return (UChar)b;
  }
};

// Links each position to the next one of the walk, as the literal builder
// does: place cf[byte]++ of the sorted column links to p.
//
// Two halves at once.  Where one byte repeats, each step's cf[byte]++ waits
// on the last one's store; linking the second half beside the first gives
// two such chains in flight.  The second half's places start where the
// first half leaves them, the bucket starts plus the first half's counts,
// which a pass over its bytes gives (four tallies, so that a repeated byte
// does not make that pass a chain too).  Link stage, -dc -T1, ns per byte:
// text.txt 1.24 -> 1.03, source.tar 1.13 -> 1.00, machine-code.bin 0.75 ->
// 0.71; random.bin, which has no repeats to wait on, 0.60 -> 0.70 for the
// counting pass.  The result is the literal order exactly: each half's
// positions take their bucket places in increasing order, the first
// half's before the second's.
void build_links(UInt32 *tt, const Int32 *cftab, Int32 n) {
  const Int32 m = n / 2;
  Int32 tally[4][256] = {};
  Int32 p = 0;
  for (; p + 4 <= m; p += 4)
    for (Int32 k = 0; k < 4; k++) tally[k][tt[p + k] & 0xff]++;
  for (; p < m; p++) tally[0][tt[p] & 0xff]++;
  Int32 first[256], second[256];
  for (Int32 b = 0; b < 256; b++) {
    first[b] = cftab[b];
    second[b] = cftab[b] + tally[0][b] + tally[1][b] + tally[2][b] + tally[3][b];
  }
  // HOT: the OR leaves every entry's low byte, which the halves read, as it
  // was.
  for (p = 0; p < m; p++) {
    const UChar a = (UChar)(tt[p] & 0xff), b = (UChar)(tt[m + p] & 0xff);
    tt[first[a]++] |= (UInt32)p << kLinkShift;
    tt[second[b]++] |= (UInt32)(m + p) << kLinkShift;
  }
  for (p = 2 * m; p < n; p++) {  // an odd block's last position
    const UChar uc = (UChar)(tt[p] & 0xff);
    tt[second[uc]++] |= (UInt32)p << kLinkShift;
  }
}

// Where in memory an entry's low 8 bits lie: its block byte, later a fetch.
constexpr size_t kLowByte = std::endian::native == std::endian::little ? 0 : 3;

inline void put_fetch(UInt32 *tt, Int32 j, UChar b) {
  reinterpret_cast<UChar *>(tt)[4 * (size_t)j + kLowByte] = b;
}

// One chain: fetches 1..n + 2; the last two go straight to extra[].
void walk_one_chain(UInt32 *tt, const ByteOf &byte_of, UInt32 orig, Int32 n, UChar extra[2]) {
  UInt32 pos = orig;
  // HOT (small or damaged blocks only): one dependent load per byte.
  for (Int32 j = 0; j < n; j++) {
    const UChar b = byte_of(pos);
    pos = tt[pos] >> kLinkShift;
    put_fetch(tt, j, b);
  }
  extra[0] = byte_of(pos);
  pos = tt[pos] >> kLinkShift;
  extra[1] = byte_of(pos);
}

#if VQ_HAVE_ISA(SSE2)  // x86: little-endian, the low byte comes first
// The low bytes of entries src[0..16), in order.
inline __m128i low_bytes16(const UInt32 *src) {
  const __m128i low = _mm_set1_epi32(0xff);
  const __m128i *in = reinterpret_cast<const __m128i *>(src);
  const __m128i a = _mm_and_si128(_mm_loadu_si128(in), low);
  const __m128i b = _mm_and_si128(_mm_loadu_si128(in + 1), low);
  const __m128i c = _mm_and_si128(_mm_loadu_si128(in + 2), low);
  const __m128i d = _mm_and_si128(_mm_loadu_si128(in + 3), low);
  // 32-bit lanes of 0..255 narrow exactly through both packs.
  return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

// The low bytes of entries src[0..16) into dst[0..16).  All sixteen
// entries are loaded before the store, so dst may overlap them.
inline void pack16_low_bytes(const UInt32 *src, UChar *dst) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), low_bytes16(src));
}
#endif

// Packs the low bytes of entries 0..n-1 to the front of the vector: byte j
// moves down from 4j.  Sixteen entries at a time are loaded before their
// sixteen bytes are stored, and those bytes lie within entries already
// loaded, so no store overtakes a byte still to be read.
void pack_fetches(UInt32 *tt, Int32 n) {
  UChar *const buf = reinterpret_cast<UChar *>(tt);
  Int32 j = 0;
#if VQ_HAVE_ISA(SSE2)
  for (; j + 16 <= n; j += 16) pack16_low_bytes(tt + j, buf + j);
#endif
  for (; j < n; j++) buf[j] = buf[4 * (size_t)j + kLowByte];
}

// The log.  While a lane walks it writes each byte it passes to its log,
// in walk order, so that one pass both measures the chains and keeps
// their bytes.  The log is cut into chunks of kLogChunk bytes, handed out
// by a bump counter as the lanes fill them; a lane's chains follow each
// other through its chain of chunks.  The lanes together log at most n
// bytes (each position of a cycle through a mark lies in one chain), and
// each lane leaves at most one chunk partly used, so floor(n / kLogChunk)
// chunks in the block-sized store and one more per lane in the record suffice.
//
// Two stores, one walk:
//  - in the vector (Log<4>, VectorStep): the low byte of every entry, free
//    once the links are built.  It needs no memory beyond the vector, but
//    the byte of a step is then F(p) from the bucket table, as in
//    walk_one_chain.
//  - lent (Log<1>, HeldStep): a separate block-sized buffer, when the
//    owner lends one.  The entries keep their own bytes, so a step's byte
//    comes with the link in the one load: the entry at p holds the block
//    byte at p, which is fetch j when p = p_j.  The log then holds each
//    byte one fetch earlier than the vector log does, which the placement
//    undoes.  Fewer instructions per step, and a log a quarter the size.
constexpr Int32 kLogChunkBits = 8;
constexpr Int32 kLogChunk = 1 << kLogChunkBits;
template <int Stride>
constexpr Int32 kSideChunks = kLanes<Stride>;
constexpr Int32 kMaxLogChunks = (vq_format::kMaxBlockBytes >> kLogChunkBits) + kMaxLanes;
static_assert(kMaxLogChunks < 32768, "chunk links are 16 bits");
static_assert(kLogChunk % kRound == 0 && kRound <= kLogChunk, "a round's bytes span two chunks at most");

template <int Stride>
struct Log {
  UChar *store;         // chunk c byte i at store[Stride * (c * kLogChunk + i)]
  Int32 store_chunks;   // chunks in the store; chunks from here on are side[]
  Int32 taken = 0;
  int16_t chunk_next[kMaxLogChunks];  // the lane's chunk after this one
  UChar side[kSideChunks<Stride>][kLogChunk * Stride];

  UChar *chunk_start(Int32 c) {
    VQ_DEBUG_CHECK(c >= 0 && c < store_chunks + kSideChunks<Stride>);
    return c < store_chunks ? store + Stride * ((size_t)c << kLogChunkBits) : side[c - store_chunks];
  }
};

// Chains.  Every mark (see mark_of) may start a chain; a lane walks one
// chain at a time, from its mark until it runs into a mark that already
// starts a chain.  A mark it merely passes, one no lane has taken yet, it
// takes (so no lane starts there later) and walks on: a chain ends only
// where it meets another, about L * log(n / (L * kSegment)) + L (L lanes)
// times in a block instead of once per mark.  Each position has one
// predecessor, so a lane can meet only the start of a chain, never its
// middle.  The lane that ended takes the lowest mark nobody has taken.
struct Chains {
  UInt32 first;          // mark i is position first + i * kSegment
  Int32 marks;
  Int32 count = 0;
  Int32 queue_next = 0;  // no mark below it is free
  UChar taken[kMaxMarks];
  int16_t starting_at[kMaxMarks];  // the chain that starts at mark i, or -1
  Int32 len[kMaxMarks];
  int16_t end[kMaxMarks];          // the mark the chain ran into
  Int32 log_at[kMaxMarks];       // its first byte: chunk << kLogChunkBits | index
  Int32 offset[kMaxMarks];       // its first byte's place in the output

  Chains(UInt32 orig, Int32 n)
      : first(orig & (kSegment - 1)),
        marks((Int32)((UInt32)(n - 1 - first) >> kSegmentBits) + 1) {
    std::memset(taken, 0, (size_t)marks);
    std::fill(starting_at, starting_at + marks, (int16_t)-1);
  }
  // The lowest mark nobody has taken, or -1.
  Int32 next_free() {
    VQ_DEBUG_CHECK(queue_next >= 0 && queue_next <= marks);
    while (queue_next < marks && taken[queue_next]) queue_next++;
    return queue_next < marks ? queue_next : -1;
  }
};

// The marks are the positions congruent to origPtr modulo kSegment, so the
// test is one mask and compare, and mark p is number p / kSegment.
inline Int32 mark_of(UInt32 p) { return (Int32)(p >> kSegmentBits); }

// A whole round's bytes of one lane into its log.
template <int Stride>
inline void put_round(UChar *at, const UChar *src) {
  if constexpr (Stride == 1) {
    std::memcpy(at, src, kRound);
#if VQ_HAVE_ISA(SSE2)
  } else if constexpr (Stride == 4) {
    // Into the low bytes of the entries, sixteen at a time: loads and
    // whole stores instead of a byte store each, which fill the store
    // queue while the walk's loads wait behind it (walk 1.6 against 1.5
    // ns per byte).
    static_assert(kRound % 16 == 0 && kLowByte == 0, "whole entries, low byte first");
    const __m128i zero = _mm_setzero_si128(), keep = _mm_set1_epi32(~0xff);
    for (int i = 0; i < kRound; i += 16) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
      const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
      const __m128i w[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                            _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
      __m128i *e = reinterpret_cast<__m128i *>(at + 4 * i);
      for (int j = 0; j < 4; j++)
        _mm_storeu_si128(e + j, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(e + j), keep), w[j]));
    }
#endif
  } else {
    for (Int32 i = 0; i < kRound; i++) at[Stride * i] = src[i];
  }
}

// The lanes' cold state, touched once a round: each lane's chain, the
// bytes it has logged in all (a lane's chunks are full but for the last,
// so that count also says where in its chunk it is) and where the next
// one goes.
template <int Stride>
struct LaneLogs {
  Log<Stride> &log;
  Chains &ch;
  static constexpr int L = kLanes<Stride>;
  Int32 chain[L] = {}, from[L] = {}, logged[L] = {}, chunk[L] = {};
  UChar *at[L] = {};

  // False when the log is used up, which only links that are no
  // permutation could do.
  bool open_chunk(int k) {
    if (log.taken == log.store_chunks + kSideChunks<Stride>) return false;
    chunk[k] = log.taken++;
    at[k] = log.chunk_start(chunk[k]);
    return true;
  }
  // Lane k takes mark `mark` and starts a chain there; returns its position.
  UInt32 start_chain(int k, Int32 mark) {
    // A chain per mark at most: each start takes one that was free.
    VQ_DEBUG_CHECK(mark >= 0 && mark < ch.marks && !ch.taken[mark] && ch.count < ch.marks);
    const Int32 c = ch.count++;
    ch.taken[mark] = 1;
    ch.starting_at[mark] = (int16_t)c;
    ch.log_at[c] = chunk[k] << kLogChunkBits | (logged[k] & (kLogChunk - 1));
    chain[k] = c;
    from[k] = logged[k];
    return ch.first + ((UInt32)mark << kSegmentBits);
  }
  void end_chain(int k, Int32 mark) {
    VQ_DEBUG_CHECK(mark >= 0 && mark < ch.marks && logged[k] >= from[k]);
    ch.len[chain[k]] = logged[k] - from[k];
    ch.end[chain[k]] = (int16_t)mark;
  }
  // Appends len (at most kRound) bytes to lane k's log.
  bool append(int k, const UChar *src, Int32 len) {
    // The lane's write pointer is where its count says, inside its chunk.
    VQ_DEBUG_CHECK(len >= 0 && len <= kRound &&
                   at[k] == log.chunk_start(chunk[k]) + Stride * (logged[k] & (kLogChunk - 1)));
    if (len == kRound && kLogChunk - (logged[k] & (kLogChunk - 1)) > kRound) {
      // Most rounds: the whole round, within the chunk.
      put_round<Stride>(at[k], src);
      at[k] += Stride * kRound;
      logged[k] += kRound;
      return true;
    }
    while (len > 0) {
      const Int32 room = kLogChunk - (logged[k] & (kLogChunk - 1));
      const Int32 piece = len < room ? len : room;
      if constexpr (Stride == 1) {
        std::memcpy(at[k], src, (size_t)piece);
      } else {
        for (Int32 i = 0; i < piece; i++) at[k][Stride * i] = src[i];
      }
      at[k] += Stride * piece;
      logged[k] += piece;
      src += piece;
      len -= piece;
      if ((logged[k] & (kLogChunk - 1)) == 0) {
        const Int32 full = chunk[k];
        if (!open_chunk(k)) return false;
        log.chunk_next[full] = (int16_t)chunk[k];
      }
    }
    return true;
  }
};

// A round: every lane steps kRound times, each step's entry kept in the
// tile (row r, column k: what lane k took in step r), whose low byte is
// the byte the lane logs and whose upper bits are its next position.
template <int L>
using Tile = UInt32[kRound][L];

// One step's tile entry, from the entry e at position p, and when the
// tile is taken in.  Held log: the entry as loaded, its own byte with the
// link, taken in while the next round is walked (see Pending).  Vector
// log: the low byte, perhaps already the log's, replaced by F(p) from the
// bucket table; its tile is taken in after its own round, because its
// steps are long enough that the slices between them crowded the walk's
// loads out of the processor's window: 1.94 against 1.55 ns per byte
// (and F found in the slices instead, 2.1).
struct HeldStep {
  static constexpr bool kOverlap = true;
  UInt32 operator()(UInt32 e, UInt32) const { return e; }
};
struct VectorStep {
  static constexpr bool kOverlap = false;
  const ByteOf &byte_of;
  UInt32 operator()(UInt32 e, UInt32 p) const { return (e & ~0xffu) | byte_of(p); }
};

// The lanes whose next position after row `row` is a mark, as bits.
template <int L>
inline UInt32 lane_marks(const UInt32 *row, UInt32 orig) {
  const UInt32 field = (UInt32)(kSegment - 1) << kLinkShift;
  const UInt32 want = (orig & (kSegment - 1)) << kLinkShift;
  UInt32 bits = 0;
  int k = 0;
#if VQ_HAVE_ISA(SSE2)
  const __m128i f = _mm_set1_epi32((int)field), w = _mm_set1_epi32((int)want);
  for (; k + 16 <= L; k += 16) {
    const __m128i *in = reinterpret_cast<const __m128i *>(row + k);
    const auto eq = [&](int i) { return _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(in + i), f), w); };
    const __m128i lo = _mm_packs_epi32(eq(0), eq(1)), hi = _mm_packs_epi32(eq(2), eq(3));
    bits |= (UInt32)_mm_movemask_epi8(_mm_packs_epi16(lo, hi)) << k;
  }
#endif
  for (; k < L; k++) bits |= (UInt32)((row[k] & field) == want) << k;
  return bits;
}
static_assert(kMaxLanes <= 32, "lane sets are 32-bit masks");

// Rows r0..r0+15 of a round's bytes, lanes g..g+15, lane by lane:
// out[g + k][r0 + i] = rows[r0 + i][g + k].
template <int L>
inline void transpose16(const UChar (&rows)[kRound][L], int r0, int g, UChar (&out)[L][kRound]) {
#if VQ_HAVE_ISA(SSE2)
  __m128i x[16], y[16];
  for (int i = 0; i < 16; i++) x[i] = _mm_load_si128(reinterpret_cast<const __m128i *>(rows[r0 + i] + g));
  // Four perfect shuffles of the rows transpose a 16 by 16 byte matrix.
  for (int round = 0; round < 4; round++) {
    for (int i = 0; i < 8; i++) {
      y[2 * i] = _mm_unpacklo_epi8(x[i], x[i + 8]);
      y[2 * i + 1] = _mm_unpackhi_epi8(x[i], x[i + 8]);
    }
    for (int i = 0; i < 16; i++) x[i] = y[i];
  }
  for (int k = 0; k < 16; k++) _mm_storeu_si128(reinterpret_cast<__m128i *>(out[g + k] + r0), x[k]);
#else
  for (int i = 0; i < 16; i++)
    for (int k = 0; k < 16; k++) out[g + k][r0 + i] = rows[r0 + i][g + k];
#endif
}
static_assert(kLanes<1> % 16 == 0 && kLanes<4> % 16 == 0 && kRound % 16 == 0,
              "16 by 16 byte blocks");

// A round's tile taken in: the marks met (row by row, so each lane's in
// walk order), the rows' low bytes packed and transposed, and each lane's
// run stored in its log, in kRound slices (work).
//
// With the held log this happens while the next round is walked.  The
// tile is complete then, so none of it waits for a load still in flight,
// and a slice comes after each row of the walk, so that the processor
// always has the walk's next loads in view: taken in all at once after
// its round, it cost a third of the walk (1.15 against 1.0 ns per byte).
//
// A lane whose chain ended in that round has already walked the next one
// on past its end; that round's steps of the lane are not kept (real
// leaves it out), and the lane starts its next chain a round later.  A
// mark taken meanwhile by such a start may have been passed by another
// lane in the round being walked: that lane then meets it, as it should.
template <int Stride>
struct Pending {
  static constexpr int L = kLanes<Stride>;
  static_assert(L % (kRound / 2) == 0, "a slice per row: two rows, or some lanes");
  Chains &ch;
  LaneLogs<Stride> &ln;
  const UInt32 orig;
  const Tile<L> *tile = nullptr;
  UInt32 real = 0;   // lanes whose columns in the tile are steps of their chains
  UInt32 ended = 0;  // of those, the lanes that met a mark already taken
  Int32 steps[L] = {}, met[L] = {};
  bool log_full = false;
  alignas(16) UChar rows[kRound][L] = {};
  alignas(16) UChar bytes[L][kRound] = {};

  void begin(const Tile<L> *t, UInt32 lanes) {
    tile = t;
    real = lanes;
    ended = 0;
    std::fill(steps, steps + L, kRound);
  }
  // Slice r: rows 2r and 2r + 1 in the first half, the logs of the lanes
  // kLanesPerSlice (r - kRound / 2)... in the second.
  static constexpr int kLanesPerSlice = L / (kRound / 2);
  void work(int r) {
    if (real == 0) return;
    if (r < kRound / 2) {
      take_row(2 * r);
      take_row(2 * r + 1);
      if ((2 * r + 2) % 16 == 0)
        for (int g = 0; g < L; g += 16) transpose16<L>(rows, 2 * r + 2 - 16, g, bytes);
      return;
    }
    for (int j = 0; j < kLanesPerSlice; j++) {
      const int k = (r - kRound / 2) * kLanesPerSlice + j;
      if (real >> k & 1) log_full |= !ln.append(k, bytes[k], steps[k]);
    }
  }
  void take_all() {
    for (int r = 0; r < kRound; r++) work(r);
  }
  void take_row(int r) {
    const UInt32 *row = (*tile)[r];
#if VQ_HAVE_ISA(SSE2)
    for (int g = 0; g < L; g += 16) pack16_low_bytes(row + g, rows[r] + g);
#else
    for (int k = 0; k < L; k++) rows[r][k] = (UChar)row[k];
#endif
    for (UInt32 hit = lane_marks<L>(row, orig) & real & ~ended; hit != 0; hit &= hit - 1) {
      const int k = std::countr_zero(hit);
      const Int32 mark = mark_of(row[k] >> kLinkShift);
      VQ_DEBUG_CHECK(mark >= 0 && mark < ch.marks);
      if (!ch.taken[mark]) {
        ch.taken[mark] = 1;
        continue;
      }
      steps[k] = r + 1;
      met[k] = mark;
      ended |= 1u << k;
    }
  }
};

// Nothing to take in between the rows.
struct NoWork {
  void work(int) {}
};

// HOT: the walk's inner loop.  A step reads the lane's position from the
// tile's row before (a first-level cache hit), loads its entry and stores
// it in the tile: no log write, no end test.  Those are a Pending's work,
// perhaps the previous round's, a slice per row; steps no lane should have
// walked (past its chain's end, or of a lane with no chain) are simply not
// kept.  Sixteen positions kept as locals do not stay in registers beside
// that work, and spilled they cost a store more per step (vector log 1.49
// against 1.43 ns per byte; the held log the same).
template <int L, class Step, class Work>
inline void walk_round(const UInt32 *tt, const Step &step, UInt32 (&pos)[L], Tile<L> &tile,
                       Work &work) {
#pragma GCC unroll 32
  for (int k = 0; k < L; k++) {
    const UInt32 e = tt[pos[k]];
    tile[0][k] = step(e, pos[k]);
  }
  work.work(0);
  for (int r = 1; r < kRound; r++) {
#pragma GCC unroll 32
    for (int k = 0; k < L; k++) {
      const UInt32 p = tile[r - 1][k] >> kLinkShift;
      tile[r][k] = step(tt[p], p);
    }
    work.work(r);
  }
  for (int k = 0; k < L; k++) pos[k] = tile[kRound - 1][k] >> kLinkShift;
}

// The one pass: every chain walked once, its length, the mark it runs
// into and its bytes in the log.  False when the log ran out.
template <int Stride, class Step>
bool walk_chains(const UInt32 *tt, const Step &step, UInt32 orig, Chains &ch, Log<Stride> &log) {
  constexpr int L = kLanes<Stride>;
  LaneLogs<Stride> ln{log, ch};
  UInt32 pos[L] = {};  // a lane with no chain walks on from anywhere, unheeded
  UInt32 real = 0;          // lanes whose steps in the round about to be walked are kept
  for (int k = 0; k < L; k++) {
    if (!ln.open_chunk(k)) return false;
    // Lane 0 starts at origPtr's own mark: no chain then runs through it,
    // so the placement can start there.
    const Int32 mark = k == 0 ? mark_of(orig) : ch.next_free();
    if (mark < 0) continue;
    pos[k] = ln.start_chain(k, mark);
    real |= 1u << k;
  }
  Tile<L> tiles[2];
  Pending<Stride> pend{ch, ln, orig};
  pend.begin(nullptr, 0);
  for (int cur = 0; real != 0 || pend.real != 0; cur ^= 1) {
    UInt32 kept;  // lanes whose steps in the round just walked are still to be taken in
    if constexpr (Step::kOverlap) {
      walk_round(tt, step, pos, tiles[cur], pend);
      kept = real & ~pend.ended;
    } else {
      NoWork none;
      walk_round(tt, step, pos, tiles[cur], none);
      pend.begin(&tiles[cur], real);
      pend.take_all();
      kept = 0;
    }
    if (pend.log_full) return false;
    // The lanes whose chains ended start new ones.
    real &= ~pend.ended;
    for (UInt32 m = pend.ended; m != 0; m &= m - 1) {
      const int k = std::countr_zero(m);
      ln.end_chain(k, pend.met[k]);
      const Int32 mark = ch.next_free();
      if (mark < 0) continue;
      pos[k] = ln.start_chain(k, mark);
      real |= 1u << k;
    }
    pend.begin(&tiles[cur], kept);
  }
  return true;
}

// Places the chains in output order from origPtr; false unless they form
// one cycle of exactly n fetches.
bool place_chains(Chains &ch, UInt32 orig, Int32 n) {
  const Int32 first = mark_of(orig);
  Int32 c = ch.starting_at[first], off = 0;
  for (Int32 hops = 0; hops < ch.count && c >= 0; hops++) {
    ch.offset[c] = off;
    off += ch.len[c];
    if (ch.end[c] == first) return off == n;
    if (off >= n) return false;
    c = ch.starting_at[ch.end[c]];
  }
  return false;
}

// Packs the vector log's bytes of entries 0..m-1 (m a multiple of 16) to
// bytes 3n.. of the vector, from the top down: the sixteen bytes of entries
// i..i+15 go to 3n + i, at or above byte 4i, so they never overwrite an
// entry still to be read.  The fetches can then be copied to the front.
void pack_log_high(UInt32 *tt, Int32 m, Int32 n) {
  UChar *const dst = reinterpret_cast<UChar *>(tt) + 3 * (size_t)n;
  Int32 i = m;
#if VQ_HAVE_ISA(SSE2)
  while (i >= 16) {
    i -= 16;
    pack16_low_bytes(tt + i, dst + i);
  }
#endif
  const UChar *const bytes = reinterpret_cast<const UChar *>(tt);
  while (i > 0) {
    i--;
    dst[i] = bytes[4 * (size_t)i + kLowByte];
  }
}

// The log with every chunk read as plain bytes.
struct PackedLog {
  const UChar *store;
  Int32 store_chunks;
  const int16_t *chunk_next;
  const UChar *side;  // side chunk c at side[c * kLogChunk]

  // Copies len bytes that begin at log address `at` to `to`, chunk piece by
  // chunk piece; returns the address after them.
  Int32 copy(UChar *to, Int32 at, Int32 len) const {
    Int32 chunk = at >> kLogChunkBits, index = at & (kLogChunk - 1);
    while (len > 0) {
      const UChar *from = chunk < store_chunks
                              ? store + ((size_t)chunk << kLogChunkBits)
                              : side + ((size_t)(chunk - store_chunks) << kLogChunkBits);
      const Int32 piece = len < kLogChunk - index ? len : kLogChunk - index;
      VQ_DEBUG_CHECK(chunk >= 0 && index >= 0 && piece > 0);
      std::memcpy(to, from + index, (size_t)piece);
      to += piece;
      len -= piece;
      index += piece;
      if (index == kLogChunk) {
        chunk = chunk_next[chunk];
        index = 0;
      }
    }
    return chunk << kLogChunkBits | index;
  }
};

// Copies every chain's bytes to its place in the output.  `lag` is 1 for
// the held log, whose bytes are each one fetch early: the chain at the
// start of the output then puts its first byte (fetch n, the byte at
// origPtr) last.
void copy_chains(UChar *out, const Chains &ch, const PackedLog &log, Int32 n, Int32 lag) {
  for (Int32 c = 0; c < ch.count; c++) {
    const Int32 len = ch.len[c];
    if (len == 0) continue;
    Int32 at = ch.log_at[c], to = ch.offset[c] - lag, take = len;
    VQ_DEBUG_CHECK(to >= -1 && to + take <= n);
    if (to < 0) {
      at = log.copy(out + n - 1, at, 1);
      to = 0;
      take--;
    }
    log.copy(out + to, at, take);
  }
}

// Side chunks of the vector log have its stride of 4; this packs them in
// place (byte i moves down from 4i, never over one still to be read).
void pack_side(UChar *side, Int32 bytes) {
  for (Int32 i = 0; i < bytes; i++) side[i] = side[4 * (size_t)i];
}

// A whole block walked in many chains, one pass; when the chains form
// one cycle of n, fetches 1..n end up as bytes at the front of the vector.
// False, with the vector's links intact, otherwise.  Two functions, so
// that each log's record is on the stack only when it is used.
[[gnu::noinline]] bool walk_lanes_lent(UInt32 *tt, UInt32 orig, Int32 n, UChar *held) {
  Chains ch(orig, n);
  Log<1> log;
  log.store = held;
  log.store_chunks = n >> kLogChunkBits;
  if (!walk_chains(tt, HeldStep{}, orig, ch, log) || !place_chains(ch, orig, n)) return false;
  const PackedLog packed{held, log.store_chunks, log.chunk_next, &log.side[0][0]};
  copy_chains(reinterpret_cast<UChar *>(tt), ch, packed, n, 1);
  return true;
}

[[gnu::noinline]] bool walk_lanes_in_vector(UInt32 *tt, const ByteOf &byte_of, UInt32 orig,
                                            Int32 n) {
  Chains ch(orig, n);
  UChar *const bytes = reinterpret_cast<UChar *>(tt);
  Log<4> log;
  log.store = bytes + kLowByte;
  log.store_chunks = n >> kLogChunkBits;
  if (!walk_chains(tt, VectorStep{byte_of}, orig, ch, log) || !place_chains(ch, orig, n))
    return false;
  pack_log_high(tt, log.store_chunks << kLogChunkBits, n);
  pack_side(&log.side[0][0], kSideChunks<4> * kLogChunk);
  const PackedLog packed{bytes + 3 * (size_t)n, log.store_chunks, log.chunk_next, &log.side[0][0]};
  copy_chains(bytes, ch, packed, n, 0);
  return true;
}

bool walk_lanes(UInt32 *tt, const ByteOf &byte_of, UInt32 orig, Int32 n, UChar *held) {
  return held != nullptr ? walk_lanes_lent(tt, orig, n, held)
                         : walk_lanes_in_vector(tt, byte_of, orig, n);
}

// The literal walk's randomisation countdown, applied to fetches in order.
void apply_randomisation(UChar *out, Int32 count) {
  Int32 to_go = 0, t_pos = 0;
  for (Int32 j = 0; j < count; j++) {
    if (to_go == 0) {
      to_go = VQX_rNums[t_pos];
      if (++t_pos == 512) t_pos = 0;
    }
    to_go--;
    if (to_go == 1) out[j] ^= 1;
  }
}

inline void add_to_total(vq_stream *strm, UInt32 n) {
  const UInt32 lo = strm->total_out_lo32;
  strm->total_out_lo32 = lo + n;
  if (strm->total_out_lo32 < lo) strm->total_out_hi32++;
}

// Output of a plain block: mirrors the literal fast output stage (the state
// goes back only on a clean return, the space is tested only while a run is
// pending).  Its fetch is a buffer read; on top of that, stretches without
// runs are copied in bulk, and the CRC is taken over the written bytes once.
Bool output_plain(DState *s) {
  vq_stream *strm = s->strm;
  const UChar *const buf = reinterpret_cast<const UChar *>(s->tt);
  UChar out_ch = s->state_out_ch;
  Int32 out_len = s->state_out_len;
  Int32 used = s->nblock_used;
  Int32 k0 = s->k0;
  UChar *next = reinterpret_cast<UChar *>(strm->next_out);
  UChar *const start = next;
  UInt32 avail = strm->avail_out;
  const Int32 end = s->save_nblock + 1;
  Int32 k1;

#define VQ_BUF_FETCH(dst) ((dst) = buf[used++])

  for (;;) {
    if (out_len > 0) {
      if (avail == 0) goto save_and_return;
      const UInt32 n = (UInt32)out_len < avail ? (UInt32)out_len : avail;
      std::memset(next, out_ch, n);
      next += n;
      avail -= n;
      out_len -= (Int32)n;
      if (out_len > 0) goto save_and_return;
    }
    if (used > end) return True;
    if (used == end) goto save_and_return;

    // Each byte differing from the next is a run of one: the literal stage
    // writes it on the next turn.  Take all such turns at once while space
    // lasts (k0 is always the last fetch, buf[used - 1]).
    if (avail > 0) {
      const Int32 lim = (UInt32)(end - used) < avail ? end : used + (Int32)avail;
      const Int32 stop = stretch_end(buf, used, lim);
      if (stop > used) {
        const UInt32 n = (UInt32)(stop - used);
        std::memcpy(next, buf + used - 1, n);
        next += n;
        avail -= n;
        used = stop;
        k0 = buf[used - 1];
        continue;
      }
    }

    out_len = 1;
    out_ch = (UChar)k0;
    VQ_BUF_FETCH(k1);
    if (k1 != k0) { k0 = k1; continue; }
    if (used == end) continue;

    out_len = 2;
    VQ_BUF_FETCH(k1);
    if (k1 != k0) { k0 = k1; continue; }
    if (used == end) continue;

    out_len = 3;
    VQ_BUF_FETCH(k1);
    if (k1 != k0) { k0 = k1; continue; }
    if (used == end) continue;

    VQ_BUF_FETCH(k1);
    out_len = k1 + 4;
    VQ_BUF_FETCH(k0);
  }

save_and_return:
  s->calculatedBlockCRC = crc_update_span(s->calculatedBlockCRC, start, (size_t)(next - start));
  add_to_total(strm, (UInt32)(next - start));
  s->state_out_ch = out_ch;
  s->state_out_len = out_len;
  s->nblock_used = used;
  s->k0 = k0;
  strm->next_out = reinterpret_cast<char *>(next);
  strm->avail_out = avail;
  return False;
}

// Output of a randomised block: mirrors the literal byte-counting output
// stage (space tested before anything else, the state kept on every
// return, corrupt ones included), with bulk fills for runs.
Bool output_randomised(DState *s) {
  vq_stream *strm = s->strm;
  const UChar *const buf = reinterpret_cast<const UChar *>(s->tt);
  UChar out_ch = s->state_out_ch;
  Int32 out_len = s->state_out_len;
  Int32 used = s->nblock_used;
  Int32 k0 = s->k0;
  UChar *next = reinterpret_cast<UChar *>(strm->next_out);
  UChar *const start = next;
  UInt32 avail = strm->avail_out;
  const Int32 end = s->save_nblock + 1;
  Int32 k1;
  Bool corrupt = False;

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
    VQ_BUF_FETCH(k1);
    if (used == end) continue;
    if (k1 != k0) { k0 = k1; continue; }

    out_len = 2;
    VQ_BUF_FETCH(k1);
    if (used == end) continue;
    if (k1 != k0) { k0 = k1; continue; }

    out_len = 3;
    VQ_BUF_FETCH(k1);
    if (used == end) continue;
    if (k1 != k0) { k0 = k1; continue; }

    VQ_BUF_FETCH(k1);
    out_len = k1 + 4;
    VQ_BUF_FETCH(k0);
  }
#undef VQ_BUF_FETCH

save_and_return:
  s->calculatedBlockCRC = crc_update_span(s->calculatedBlockCRC, start, (size_t)(next - start));
  add_to_total(strm, (UInt32)(next - start));
  s->state_out_ch = out_ch;
  s->state_out_len = out_len;
  s->nblock_used = used;
  s->k0 = k0;
  strm->next_out = reinterpret_cast<char *>(next);
  strm->avail_out = avail;
  return corrupt;
}

}  // namespace

void fetch_block(DState *s, Int32 nblock) {
  UInt32 *const tt = s->tt;
  const UInt32 orig = (UInt32)s->origPtr;
  build_links(tt, s->cftab, nblock);
  const ByteOf byte_of(s->cftab, nblock);
  UChar extra[2];
  UChar *const buf = reinterpret_cast<UChar *>(tt);
  s->walkedByLanes = nblock >= kMinLaneBlock && walk_lanes(tt, byte_of, orig, nblock, s->walk_log);
  if (s->walkedByLanes) {
    // One cycle of n: fetches n + 1 and n + 2 are fetches 1 and 2 again.
    extra[0] = buf[0];
    extra[1] = buf[1];
  } else {
    walk_one_chain(tt, byte_of, orig, nblock, extra);
    pack_fetches(tt, nblock);
  }
  buf[nblock] = extra[0];
  buf[nblock + 1] = extra[1];
  if (s->blockRandomised) apply_randomisation(buf, nblock + 2);
  s->tPos = 0;
  s->k0 = buf[0];
  s->nblock_used = 1;
}

Bool output_block(DState *s) {
  return s->blockRandomised ? output_randomised(s) : output_plain(s);
}

}  // namespace vq_fast
