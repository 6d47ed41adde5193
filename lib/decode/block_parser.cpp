// block_parser.cpp -- the block decoder: a resumable parser that turns the
// compressed bit stream into, for each block, the symbols of the inverse
// Burrows-Wheeler transform, then hands the block to the inverse transform
// (inverse_transform.cpp), which builds the vector and walks it.
//
// Design.  The caller may hand us input one byte at a time, so every point
// where bits are needed is a numbered state.  VQX_decompress is one big
// switch over the state; each read is a case label placed exactly where the
// read happens in straight-line code (even inside loops), so resuming means
// jumping back into the middle of the loop nest.  The "take bits" step stores
// the state first and, when the input runs dry, saves the working variables
// and returns; the next call jumps back to the same read and retries it.
// Bits already moved into the bit buffer stay there, so nothing is lost.
//
// For that jump to be legal and cheap, every variable that lives across a
// read is declared before the switch (the `Work` record, copied from and back
// to the save_ fields of DState once per call), and the work done between
// reads is kept in small helper functions that contain no case labels.
//
// Speed.  The symbol loop is the hot path of decoding: a Huffman symbol is
// read one bit at a time against the per-length limit table (codes are at
// most 20 bits, so the walk is short), and the move-to-front list
// (mtf_decode.h) is segmented so that a far move shifts at most 15 bytes
// plus one byte per segment in front instead of up to 255 bytes.
#include <cstring>

#include "common/internal.h"
#include "decode/huffman_fast.h"
#include "decode/inverse_transform.h"
#include "decode/mtf_decode.h"
#include "entropy/decode_tables.h"

namespace {

// The decoder's working variables.  They are plain locals in spirit; the
// record exists only so they can be saved and restored in one place.
struct Work {
  Int32 i, j, t;
  Int32 alphaSize, nGroups, nSelectors, EOB;
  Int32 groupNo, groupPos, nextSym;
  Int32 nblockMAX, nblock;
  Int32 es, N; // zero-run sum and weight of its next digit
  Int32 curr; // running code length
  Int32 zt; // kept across calls; no other use
  Int32 zn, zvec, zj;
  Int32 gSel, gMinlen;
  Int32 *gLimit, *gBase, *gPerm;
};

void load_work(const DState *s, Work &w) {
  w.i = s->save_i;
  w.j = s->save_j;
  w.t = s->save_t;
  w.alphaSize = s->save_alphaSize;
  w.nGroups = s->save_nGroups;
  w.nSelectors = s->save_nSelectors;
  w.EOB = s->save_EOB;
  w.groupNo = s->save_groupNo;
  w.groupPos = s->save_groupPos;
  w.nextSym = s->save_nextSym;
  w.nblockMAX = s->save_nblockMAX;
  w.nblock = s->save_nblock;
  w.es = s->save_es;
  w.N = s->save_N;
  w.curr = s->save_curr;
  w.zt = s->save_zt;
  w.zn = s->save_zn;
  w.zvec = s->save_zvec;
  w.zj = s->save_zj;
  w.gSel = s->save_gSel;
  w.gMinlen = s->save_gMinlen;
  w.gLimit = s->save_gLimit;
  w.gBase = s->save_gBase;
  w.gPerm = s->save_gPerm;
}

void store_work(DState *s, const Work &w) {
  s->save_i = w.i;
  s->save_j = w.j;
  s->save_t = w.t;
  s->save_alphaSize = w.alphaSize;
  s->save_nGroups = w.nGroups;
  s->save_nSelectors = w.nSelectors;
  s->save_EOB = w.EOB;
  s->save_groupNo = w.groupNo;
  s->save_groupPos = w.groupPos;
  s->save_nextSym = w.nextSym;
  s->save_nblockMAX = w.nblockMAX;
  s->save_nblock = w.nblock;
  s->save_es = w.es;
  s->save_N = w.N;
  s->save_curr = w.curr;
  s->save_zt = w.zt;
  s->save_zn = w.zn;
  s->save_zvec = w.zvec;
  s->save_zj = w.zj;
  s->save_gSel = w.gSel;
  s->save_gMinlen = w.gMinlen;
  s->save_gLimit = w.gLimit;
  s->save_gBase = w.gBase;
  s->save_gPerm = w.gPerm;
}

// A fresh stream starts from all-zero working variables: the record comes
// from the caller's allocator and is not zero-filled.
void clear_saved(DState *s) {
  Work w{};
  store_work(s, w);
}

// Hands back a vector this record already holds.  Only a call repeated
// after a failed allocation finds one: it reads another level byte and
// allocates afresh, and the old vector would otherwise be lost.
template <class T> void release_vector(vq_stream *strm, T *&v) {
  if (v != nullptr) strm->vqfree(strm->opaque, v);
  v = nullptr;
}

// The vectors' sizes for n block positions: 16-bit symbols and a 4-bit
// half of each link low-memory, one 32-bit entry per position otherwise.
constexpr Int32 ll16_bytes(Int32 n) { return n * (Int32)sizeof(UInt16); }
constexpr Int32 ll4_bytes(Int32 n) { return (1 + n) / 2; }
constexpr Int32 tt_bytes(Int32 n) { return n * (Int32)sizeof(UInt32); }

// Transform vector for the whole stream, sized once from the level (and
// kept for the joined streams after it while their level is the same).
Int32 allocate_vectors(DState *s) {
  vq_stream *strm = s->strm;
  const Int32 n = vq_format::kBlockUnit * s->blockSize100k;
  if (s->vectorLevel == s->blockSize100k) return VQ_OK;
  s->vectorLevel = 0;
  release_vector(strm, s->tt);
  release_vector(strm, s->ll16);
  release_vector(strm, s->ll4);
  if (s->smallDecompress) {
    s->ll16 = (UInt16 *)strm->vqalloc(strm->opaque, ll16_bytes(n), 1);
    s->ll4 = (UChar *)strm->vqalloc(strm->opaque, ll4_bytes(n), 1);
    if (s->ll16 == nullptr || s->ll4 == nullptr) return VQ_MEM_ERROR;
  } else {
    s->tt = (UInt32 *)strm->vqalloc(strm->opaque, tt_bytes(n), 1);
    if (s->tt == nullptr) return VQ_MEM_ERROR;
  }
  s->vectorLevel = s->blockSize100k;
  return VQ_OK;
}

// Hot: appends `count` copies of byte uc to the block, failing once the
// block would exceed its size limit.
inline bool store_run(DState *s, Int32 &nblock, Int32 nblockMAX, UChar uc,
                      Int32 count) {
  if (s->smallDecompress) {
    for (; count > 0; count--) {
      if (nblock >= nblockMAX) return false;
      s->ll16[nblock++] = (UInt16)uc;
    }
  } else {
    for (; count > 0; count--) {
      if (nblock >= nblockMAX) return false;
      s->tt[nblock++] = (UInt32)uc;
    }
  }
  return true;
}

// Hook to the table-driven symbol loop (huffman_fast.cpp), called at a
// symbol boundary: in a zero run or not, before the group change and read
// of the next symbol.  Returns true when it took symbols; *stopped_in_run
// then says which boundary it stopped at, and the caller jumps to that
// read.  With little input left the bit-by-bit reads are cheaper, and they
// are what makes a one-byte-per-call feed work.
bool run_fast_symbols(DState *s, Work &w, bool in_run, bool first, bool *stopped_in_run) {
  if (s->literalDecode || s->strm->avail_in < vq_fast::kFastMinInput ||
      !vq_fast::worth_fast_symbols(w.nSelectors))
    return false;
  vq_fast::SymbolLoop lp{w.groupNo, w.groupPos, w.nSelectors, w.gSel,  w.gMinlen,
                         w.gLimit,  w.gBase,    w.gPerm,      w.nblock, w.nblockMAX,
                         w.EOB,     w.es,       w.N,          in_run,   first,
                         w.zn,      w.zvec,     w.nextSym};
  if (vq_fast::decode_symbols_fast(s, lp) == 0) return false;
  w.groupNo = lp.groupNo;
  w.groupPos = lp.groupPos;
  w.gSel = lp.gSel;
  w.gMinlen = lp.gMinlen;
  w.gLimit = lp.gLimit;
  w.gBase = lp.gBase;
  w.gPerm = lp.gPerm;
  w.nblock = lp.nblock;
  w.es = lp.es;
  w.N = lp.N;
  w.zn = lp.zn;
  w.zvec = lp.zvec;
  w.nextSym = lp.nextSym;
  *stopped_in_run = lp.in_run;
  return true;
}

} // namespace

namespace vq_internal {
// Byte values of the block in increasing order; their count is nInUse.
void make_maps_d(DState *s) {
  s->nInUse = 0;
  for (Int32 v = 0; v < 256; v++)
    if (s->inUse[v]) s->seqToUnseq[s->nInUse++] = (UChar)v;
}

// The old level's vectors go before the new level's are taken, so one
// level's are all a record holds at once.
std::size_t decoder_vector_bytes(Int32 level, Bool small) {
  const Int32 n = vq_format::kBlockUnit * level;
  return small ? static_cast<std::size_t>(ll16_bytes(n)) + static_cast<std::size_t>(ll4_bytes(n))
               : static_cast<std::size_t>(tt_bytes(n));
}

// A stream started at one of its blocks: the parser waits at that block's
// marker with what the header would have set up -- the level, the
// transform vector for it and fresh working variables.
Int32 decompress_start_at_block(DState *s, Int32 level) {
  s->blockSize100k = level;
  const Int32 r = allocate_vectors(s);
  if (r != VQ_OK) return r;
  clear_saved(s);
  s->state = VQ_X_BLKHDR_1;
  return VQ_OK;
}
} // namespace vq_internal


// ---- The resumable decoder ----------------------------------------------
//
// READ_BITS(S, var, n) is one read at state S.  It records S first, so a
// call that runs out of input ends in S and the next call's switch lands on
// the case label right here and retries the read.  The [[fallthrough]]
// marks the intended entry into the label from the straight-line path.
#define DONE(code)                                                            \
  do {                                                                        \
    retVal = (code);                                                          \
    goto save_and_return;                                                     \
  } while (0)

#define READ_BITS(lbl, var, n)                                                \
  s->state = (lbl);                                                           \
  [[fallthrough]];                                                            \
  case (lbl):                                                                 \
    if (!s->br.take(s->strm, (n), &(var))) DONE(VQ_OK);

#define READ_BYTE(lbl, var) READ_BITS(lbl, var, 8)
#define READ_BIT(lbl, var) READ_BITS(lbl, var, 1)

// Reads the next byte of a marker and fails unless it is `expect`.
#define EXPECT_BYTE(lbl, expect, err)                                         \
  READ_BYTE(lbl, uc);                                                         \
  if (uc != (expect)) DONE(err);

// Shifts one more byte into a big-endian field.
#define READ_FIELD_BYTE(lbl, field)                                           \
  READ_BYTE(lbl, uc);                                                         \
  (field) = ((field) << 8) | (UInt32)uc;

// Decodes one Huffman symbol into `dest`, switching to the next group's
// table every 50 symbols.  lbl1 reads the shortest code, lbl2 each further
// bit.  Hot: this runs once per symbol of every block.
#define GET_SYMBOL(lbl1, lbl2, dest)                                          \
  if (w.groupPos == 0) {                                                      \
    w.groupNo++;                                                              \
    if (w.groupNo >= w.nSelectors) DONE(VQ_DATA_ERROR);                       \
    w.groupPos = VQ_G_SIZE;                                                   \
    w.gSel = s->selector[w.groupNo];                                          \
    w.gMinlen = s->minLens[w.gSel];                                           \
    w.gLimit = &s->limit[w.gSel][0];                                          \
    w.gPerm = &s->perm[w.gSel][0];                                            \
    w.gBase = &s->base[w.gSel][0];                                            \
  }                                                                           \
  w.groupPos--;                                                               \
  w.zn = w.gMinlen;                                                           \
  READ_BITS(lbl1, w.zvec, w.zn);                                              \
  for (;;) {                                                                  \
    if (w.zn > vq_format::kMaxSymbolBits) DONE(VQ_DATA_ERROR);                \
    if (w.zvec <= w.gLimit[w.zn]) break;                                      \
    w.zn++;                                                                   \
    READ_BIT(lbl2, w.zj);                                                     \
    w.zvec = (w.zvec << 1) | w.zj;                                            \
  }                                                                           \
  if (w.zvec - w.gBase[w.zn] < 0 ||                                           \
      w.zvec - w.gBase[w.zn] >= VQ_MAX_ALPHA_SIZE)                            \
    DONE(VQ_DATA_ERROR);                                                      \
  (dest) = w.gPerm[w.zvec - w.gBase[w.zn]];

// Lets the fast symbol loop run from here; when it took symbols, carries on
// at the literal read of the boundary where it stopped.
#define FAST_SYMBOLS(in_run, first)                                           \
  if (run_fast_symbols(s, w, (in_run), (first), &fastInRun)) {                \
    if (fastInRun) goto resume_in_run;                                        \
    goto resume_after_value;                                                  \
  }

extern "C" Int32 VQX_decompress(DState *s) {
  using namespace vq_format;
  if (s->state == VQ_X_MAGIC_1) clear_saved(s);

  Work w;
  load_work(s, w);
  Int32 retVal = VQ_OK;
  Int32 uc = 0; // a byte or bit just read; never needed across a read
  bool fastInRun = false;

  switch (s->state) {
    // -- stream header -----------------------------------------------
  case VQ_X_MAGIC_1:
    // The first read of all; the state is already VQ_X_MAGIC_1.
    if (!s->br.take(s->strm, 8, &uc)) DONE(VQ_OK);
    if (uc != kStreamMagic[0]) DONE(VQ_DATA_ERROR_MAGIC);
    EXPECT_BYTE(VQ_X_MAGIC_2, kStreamMagic[1], VQ_DATA_ERROR_MAGIC);
    EXPECT_BYTE(VQ_X_MAGIC_3, kStreamMagic[2], VQ_DATA_ERROR_MAGIC);
    READ_BYTE(VQ_X_MAGIC_4, s->blockSize100k);
    if (s->blockSize100k < kLevelDigitBase + kMinLevel ||
        s->blockSize100k > kLevelDigitBase + kMaxLevel)
      DONE(VQ_DATA_ERROR_MAGIC);
    s->blockSize100k -= kLevelDigitBase;
    {
      const Int32 r = allocate_vectors(s);
      if (r != VQ_OK) DONE(r);
    }

    // -- block marker, or the end-of-stream marker -------------------
    READ_BYTE(VQ_X_BLKHDR_1, uc);
    if (uc == kEndMagic[0]) goto end_of_stream;
    if (uc != kBlockMagic[0]) DONE(VQ_DATA_ERROR);
    EXPECT_BYTE(VQ_X_BLKHDR_2, kBlockMagic[1], VQ_DATA_ERROR);
    EXPECT_BYTE(VQ_X_BLKHDR_3, kBlockMagic[2], VQ_DATA_ERROR);
    EXPECT_BYTE(VQ_X_BLKHDR_4, kBlockMagic[3], VQ_DATA_ERROR);
    EXPECT_BYTE(VQ_X_BLKHDR_5, kBlockMagic[4], VQ_DATA_ERROR);
    EXPECT_BYTE(VQ_X_BLKHDR_6, kBlockMagic[5], VQ_DATA_ERROR);

    s->currBlockNo++;
    if (s->verbosity >= 2) VPrintf("\n    [%d: huff+mtf ", s->currBlockNo);

    s->storedBlockCRC = 0;
    READ_FIELD_BYTE(VQ_X_BCRC_1, s->storedBlockCRC);
    READ_FIELD_BYTE(VQ_X_BCRC_2, s->storedBlockCRC);
    READ_FIELD_BYTE(VQ_X_BCRC_3, s->storedBlockCRC);
    READ_FIELD_BYTE(VQ_X_BCRC_4, s->storedBlockCRC);

    READ_BIT(VQ_X_RANDBIT, uc);
    s->blockRandomised = (uc == 1) ? True : False;

    s->origPtr = 0;
    READ_FIELD_BYTE(VQ_X_ORIGPTR_1, s->origPtr);
    READ_FIELD_BYTE(VQ_X_ORIGPTR_2, s->origPtr);
    READ_FIELD_BYTE(VQ_X_ORIGPTR_3, s->origPtr);
    if (s->origPtr < 0 || s->origPtr > 10 + vq_format::kBlockUnit * s->blockSize100k)
      DONE(VQ_DATA_ERROR);

    // -- symbol map: 16 group bits, then 16 bits per group in use -----
    for (w.i = 0; w.i < 16; w.i++) {
      READ_BIT(VQ_X_MAPPING_1, uc);
      // A call repeated after the empty-map error below resumes here with
      // i already 16; the bit it reads then has no flag to go to.
      if (w.i < 16) s->inUse16[w.i] = (uc == 1) ? True : False;
    }
    std::memset(s->inUse, 0, sizeof(s->inUse));
    for (w.i = 0; w.i < 16; w.i++) {
      if (!s->inUse16[w.i]) continue;
      for (w.j = 0; w.j < 16; w.j++) {
        READ_BIT(VQ_X_MAPPING_2, uc);
        // Likewise after the empty-map error with a group flag set: the
        // repeated call resumes here with both counters at 16.
        if (uc == 1 && w.i < 16 && w.j < 16) s->inUse[w.i * 16 + w.j] = True;
      }
    }
    vq_internal::make_maps_d(s);
    if (s->nInUse == 0) DONE(VQ_DATA_ERROR);
    w.alphaSize = s->nInUse + 2;

    // -- selectors -----------------------------------------------------
    READ_BITS(VQ_X_SELECTOR_1, w.nGroups, vq_format::kTableCountBits);
    if (w.nGroups < 2 || w.nGroups > VQ_N_GROUPS) DONE(VQ_DATA_ERROR);
    READ_BITS(VQ_X_SELECTOR_2, w.nSelectors, vq_format::kSelectorCountBits);
    if (w.nSelectors < 1) DONE(VQ_DATA_ERROR);
    for (w.i = 0; w.i < w.nSelectors; w.i++) {
      w.j = 0;
      for (;;) {
        READ_BIT(VQ_X_SELECTOR_3, uc);
        if (uc == 0) break;
        w.j++;
        if (w.j >= w.nGroups) DONE(VQ_DATA_ERROR);
      }
      // Never true on the way through the loop above; but a call repeated
      // after its error resumes at the read with j == nGroups, and a
      // stored index that large would name a table that does not exist.
      if (w.j >= w.nGroups) DONE(VQ_DATA_ERROR);
      // The 15-bit count may announce more selectors than a block can
      // use (and than the arrays hold).  The surplus is read and checked
      // like any other selector, but only the first VQ_MAX_SELECTORS are
      // kept.
      if (w.i < VQ_MAX_SELECTORS) s->selectorMtf[w.i] = (UChar)w.j;
    }
    // Groups beyond the kept selectors have no table: a block that needs
    // them fails the group check in GET_SYMBOL.
    if (w.nSelectors > VQ_MAX_SELECTORS) w.nSelectors = VQ_MAX_SELECTORS;
    decode_selectors(s, w.nGroups, w.nSelectors);

    // -- code lengths, delta-coded from a 5-bit start ------------------
    for (w.t = 0; w.t < w.nGroups; w.t++) {
      READ_BITS(VQ_X_CODING_1, w.curr, vq_format::kCodeLengthStartBits);
      for (w.i = 0; w.i < w.alphaSize; w.i++) {
        for (;;) {
          // Checked before every bit pair, so a bad start value fails
          // before any further bit of the table is needed.
          if (w.curr < 1 || w.curr > vq_format::kMaxSymbolBits) DONE(VQ_DATA_ERROR);
          READ_BIT(VQ_X_CODING_2, uc);
          if (uc == 0) break;
          READ_BIT(VQ_X_CODING_3, uc);
          if (uc == 0)
            w.curr++;
          else
            w.curr--;
        }
        s->len[w.t][w.i] = (UChar)w.curr;
      }
    }
    build_decode_tables(s, w.nGroups, w.alphaSize);

    // -- block data ----------------------------------------------------
    w.EOB = s->nInUse + 1;
    w.nblockMAX = vq_format::kBlockUnit * s->blockSize100k;
    w.groupNo = -1;
    w.groupPos = 0;
    std::memset(s->unzftab, 0, sizeof(s->unzftab));
    vq_decode::init_mtf_list(s);
    w.nblock = 0;

    if (!s->literalDecode && vq_fast::worth_fast_symbols(w.nSelectors))
      vq_fast::build_symbol_tables(s, w.nGroups, w.EOB);
    FAST_SYMBOLS(false, true);
    GET_SYMBOL(VQ_X_MTF_1, VQ_X_MTF_2, w.nextSym);

    for (;;) {
      if (w.nextSym == w.EOB) break;

      if (w.nextSym == VQ_RUNA || w.nextSym == VQ_RUNB) {
        // A zero run: digits of weight 1, 2, 4, ... in bijective base 2
        // (RUNA adds the weight, RUNB twice it).  At most 21 digits.
        w.es = -1;
        w.N = 1;
        do {
          if (w.N >= 2 * 1024 * 1024) DONE(VQ_DATA_ERROR);
          if (w.nextSym == VQ_RUNA)
            w.es += w.N;
          else
            w.es += 2 * w.N;
          w.N *= 2;
          FAST_SYMBOLS(true, false);
        resume_in_run:
          GET_SYMBOL(VQ_X_MTF_3, VQ_X_MTF_4, w.nextSym);
        } while (w.nextSym == VQ_RUNA || w.nextSym == VQ_RUNB);
        w.es++;
        // The run repeats the list's front, which stays where it is.
        const UChar b = s->seqToUnseq[s->mtfa[s->mtfbase[0]]];
        s->unzftab[b] += w.es;
        if (!store_run(s, w.nblock, w.nblockMAX, b, w.es)) DONE(VQ_DATA_ERROR);
        continue;
      }

      // A move-to-front value m: list position m - 1 comes to the front.
      if (w.nblock >= w.nblockMAX) DONE(VQ_DATA_ERROR);
      {
        const UChar b = s->seqToUnseq[vq_decode::mtf_take_to_front(s, w.nextSym - 1)];
        s->unzftab[b]++;
        store_run(s, w.nblock, w.nblockMAX, b, 1);
      }
      FAST_SYMBOLS(false, false);
    resume_after_value:
      GET_SYMBOL(VQ_X_MTF_5, VQ_X_MTF_6, w.nextSym);
    }

    DONE(start_block_output(s, w.nblock));

    // -- end-of-stream marker and the combined CRC ------------------------
  end_of_stream:
    EXPECT_BYTE(VQ_X_ENDHDR_2, kEndMagic[1], VQ_DATA_ERROR);
    EXPECT_BYTE(VQ_X_ENDHDR_3, kEndMagic[2], VQ_DATA_ERROR);
    EXPECT_BYTE(VQ_X_ENDHDR_4, kEndMagic[3], VQ_DATA_ERROR);
    EXPECT_BYTE(VQ_X_ENDHDR_5, kEndMagic[4], VQ_DATA_ERROR);
    EXPECT_BYTE(VQ_X_ENDHDR_6, kEndMagic[5], VQ_DATA_ERROR);
    s->storedCombinedCRC = 0;
    READ_FIELD_BYTE(VQ_X_CCRC_1, s->storedCombinedCRC);
    READ_FIELD_BYTE(VQ_X_CCRC_2, s->storedCombinedCRC);
    READ_FIELD_BYTE(VQ_X_CCRC_3, s->storedCombinedCRC);
    READ_FIELD_BYTE(VQ_X_CCRC_4, s->storedCombinedCRC);
    s->state = VQ_X_IDLE;
    DONE(VQ_STREAM_END);

  default:
    // Only states 10..50 belong to the decoder.
    VQX_vq__AssertH__fail(4001);
  }

save_and_return:
  store_work(s, w);
  return retVal;
}
