// decoder_state.h -- the decompression stream's record: the parser's
// resumable state and saved working variables, the block's tables, the
// move-to-front list and the inverse transform vector with its walk.
#pragma once

#include "common/bit_reader.h"
#include "common/format.h"
#include "common/rand_mask.h"
#include "common/types.h"

enum : Int32 {
  VQ_X_IDLE = 1,
  VQ_X_OUTPUT = 2,
  VQ_X_MAGIC_1 = 10,
  VQ_X_MAGIC_2 = 11,
  VQ_X_MAGIC_3 = 12,
  VQ_X_MAGIC_4 = 13,
  VQ_X_BLKHDR_1 = 14,
  VQ_X_BLKHDR_2 = 15,
  VQ_X_BLKHDR_3 = 16,
  VQ_X_BLKHDR_4 = 17,
  VQ_X_BLKHDR_5 = 18,
  VQ_X_BLKHDR_6 = 19,
  VQ_X_BCRC_1 = 20,
  VQ_X_BCRC_2 = 21,
  VQ_X_BCRC_3 = 22,
  VQ_X_BCRC_4 = 23,
  VQ_X_RANDBIT = 24,
  VQ_X_ORIGPTR_1 = 25,
  VQ_X_ORIGPTR_2 = 26,
  VQ_X_ORIGPTR_3 = 27,
  VQ_X_MAPPING_1 = 28,
  VQ_X_MAPPING_2 = 29,
  VQ_X_SELECTOR_1 = 30,
  VQ_X_SELECTOR_2 = 31,
  VQ_X_SELECTOR_3 = 32,
  VQ_X_CODING_1 = 33,
  VQ_X_CODING_2 = 34,
  VQ_X_CODING_3 = 35,
  VQ_X_MTF_1 = 36,
  VQ_X_MTF_2 = 37,
  VQ_X_MTF_3 = 38,
  VQ_X_MTF_4 = 39,
  VQ_X_MTF_5 = 40,
  VQ_X_MTF_6 = 41,
  VQ_X_ENDHDR_2 = 42,
  VQ_X_ENDHDR_3 = 43,
  VQ_X_ENDHDR_4 = 44,
  VQ_X_ENDHDR_5 = 45,
  VQ_X_ENDHDR_6 = 46,
  VQ_X_CCRC_1 = 47,
  VQ_X_CCRC_2 = 48,
  VQ_X_CCRC_3 = 49,
  VQ_X_CCRC_4 = 50,
};

inline constexpr Int32 MTFA_SIZE = 4096;
inline constexpr Int32 MTFL_SIZE = 16;

// Index width of the fast decoder's first-level code tables
// (decode/huffman_fast.cpp): codes up to this long take one lookup, longer
// ones a short walk.
inline constexpr Int32 kFastSymBits = 10;

// The first-level table of one code table, by the next kFastSymBits bits:
// the symbol they start with in the low half of an entry, the zero-run
// digits they hold in the high half (see symbol_loop.h), so that one load
// gives both.
struct FastCodeTable {
  UInt32 code[1 << kFastSymBits];
};

struct ParallelDecoder;

// Whether the block being written has been walked and its CRC checked.
enum class BlockCheck : UChar { kUnchecked, kPassed, kFailed };

// The low-memory fast walk (decode/lowmem_fast.cpp).  The vector build
// records the position of every kWalkPiece-th step of the walk; from those,
// kWalkLanes chains fill a window of kWalkLanes pieces of the fetch
// sequence at once, so that their cache misses overlap, and the output
// stage reads its fetches from the window.
inline constexpr Int32 kWalkPieceBits = 10;
inline constexpr Int32 kWalkPiece = 1 << kWalkPieceBits;
inline constexpr Int32 kWalkLanes = 8;
inline constexpr Int32 kWalkWindow = kWalkLanes * kWalkPiece;
inline constexpr Int32 kMaxWalkPieces =
    vq_format::kMaxLevel * vq_format::kBlockUnit / kWalkPiece + 1;

// Entries of the table of buckets by position (LowmemWalk::chunk_bucket).
inline constexpr Int32 kMaxChunks = (vq_format::kMaxLevel * vq_format::kBlockUnit >> 8) + 1;

struct LowmemWalk {
  // The byte of a position is its bucket in the sorted column: the bucket
  // of the chunk's first position, then a step over each bucket start
  // inside the chunk.  Chunks are 2^chunk_shift positions, as few as make
  // at most kMaxChunks of them, so that a small block, where buckets are
  // short, has short chunks too and the steps stay rare.
  UChar chunk_bucket[kMaxChunks];
  Int32 chunk_shift;
  // piece_start[k]: the position whose byte is fetch k * kWalkPiece + 1
  UInt32 piece_start[kMaxWalkPieces];
  // fetches window_hi - kWalkWindow + 1 .. window_hi, randomisation applied
  UChar window[kWalkWindow];
  Int32 window_hi; // 0 until the block's first window is filled
  RandMask window_rand; // the mask's state before fetch window_hi + 1
  // The walk from origPtr is one cycle through all positions, and the
  // pieces are recorded; otherwise (a block of one string repeated, or
  // damaged data) the walk goes step by step.
  Bool lanes;
};

struct DState {
  vq_stream *strm;
  StreamDirection direction; // always kDecompress (see live_state)

  // Set when the caller asked for threads: the whole stream then goes
  // through the block-holding decoder (mt/parallel_decode.cpp).
  ParallelDecoder *par;

  Int32 state;

  // output stage: the run being written
  UChar state_out_ch;
  Int32 state_out_len;
  Bool blockRandomised;
  RandMask rand;

  BitStreamReader br;

  Int32 blockSize100k;
  // the level the transform vectors were allocated for (0: none yet); a
  // joined stream of the same level keeps them
  Int32 vectorLevel;
  // the last call returned VQ_STREAM_END: the next joined stream may start
  Bool streamEnded;
  Bool smallDecompress;
  Int32 currBlockNo;
  Int32 verbosity;

  // inverse transform
  Int32 origPtr;
  UInt32 tPos;
  Int32 k0;
  Int32 unzftab[256];
  Int32 nblock_used;
  Int32 cftab[257];
  Int32 cftabCopy[257];

  UInt32 *tt; // fast mode
  // Fast mode: nullptr, or an owner's buffer of 100000 x level bytes that
  // is free while a block is walked (the block-holding decoder lends its
  // held buffer); given one, the walk logs its bytes there instead of in
  // the vector, which makes each step cheaper (decode/inverse_transform_fast.cpp).
  UChar *walk_log;
  // Fast mode: whether fetch_block walked the last block in many chains
  // (an intact block of vq_fast::kMinLaneBlock positions or more always
  // is) or, the block being small or of several cycles, in one.  Only
  // tests and benchmarks read it: the output is the same either way.
  Bool walkedByLanes;
  UInt16 *ll16; // low-memory mode: low 16 bits of each link
  UChar *ll4; // low-memory mode: high 4 bits, two per byte

  // Set by VQX_vqDecompressSetThreads on a stream that stays on this
  // sequential decoder: every block is then walked once without writing,
  // to check its CRC, before its bytes are written (api/decompress_stream.cpp).
  Bool checkFirst;
  BlockCheck blockCheck; // the current block's verdict, while checkFirst

  // Block marks (VQX_vqDecompressBlockMark) on this sequential decoder.
  // The input starts at stream bit markBaseBit (0, or the byte a stream
  // started at a block begins with) after markBaseOut bytes of output;
  // parseBlockBit is where the block being parsed starts, and `reached`
  // the mark of the block the output last reached (when hasReached).
  UInt64 markBaseBit;
  UInt64 markBaseOut;
  UInt64 parseBlockBit;
  vq_block_mark reached;
  Bool hasReached;

  UInt32 storedBlockCRC;
  UInt32 storedCombinedCRC;
  UInt32 calculatedBlockCRC;
  UInt32 calculatedCombinedCRC;

  // block header
  Int32 nInUse;
  Bool inUse[256];
  Bool inUse16[16];
  UChar seqToUnseq[256];

  // segmented move-to-front list
  UChar mtfa[MTFA_SIZE];
  Int32 mtfbase[256 / MTFL_SIZE];
  UChar selector[VQ_MAX_SELECTORS];
  // The selector list as read is dead once it is decoded into selector[],
  // until the next block header.  Meanwhile its space holds, one after the
  // other, the fast symbol loop's first-level tables (decode/huffman_fast.cpp:
  // built after the selectors are decoded, used until the block's last
  // symbol) and the low-memory walk's pieces and window (from the vector
  // build to the block's last byte), so that they cost little or no memory.
  union {
    UChar selectorMtf[VQ_MAX_SELECTORS];
    FastCodeTable fastCode[VQ_N_GROUPS];
    LowmemWalk walk;
  };
  UChar len[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];

  Int32 limit[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];
  Int32 base[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];
  Int32 perm[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];
  Int32 minLens[VQ_N_GROUPS];

  // working variables of the resumable decoder, saved across calls
  Int32 save_i;
  Int32 save_j;
  Int32 save_t;
  Int32 save_alphaSize;
  Int32 save_nGroups;
  Int32 save_nSelectors;
  Int32 save_EOB;
  Int32 save_groupNo;
  Int32 save_groupPos;
  Int32 save_nextSym;
  Int32 save_nblockMAX;
  Int32 save_nblock;
  Int32 save_es;
  Int32 save_N;
  Int32 save_curr;
  Int32 save_zt;
  Int32 save_zn;
  Int32 save_zvec;
  Int32 save_zj;
  Int32 save_gSel;
  Int32 save_gMinlen;
  Int32 *save_gLimit;
  Int32 *save_gBase;
  Int32 *save_gPerm;

  // True: decode with the literal bit-by-bit and byte-by-byte paths only.
  // They are the reference the fast paths are checked against.
  Bool literalDecode;
  // How new an instruction set the fast symbol loop may use
  // (SymbolIsaLimit); within it the stream takes the newest its processor
  // has.  Tests raise it so that on a newer processor every older loop is
  // compared with the literal decoder too.
  Int32 symbolIsaLimit;
  // What VQX_vqDecompressLend lends from on the sequential path (taken at
  // its first call).  Last, with the field below, so that no field the
  // decoding loops use moves: placed among them, it cost the one-thread
  // decoder 2%.
  UChar *lend_buf;
  // The first failure of this stream (VQ_OK while there is none).  Every
  // later call returns it without reading or writing, as the threaded
  // decoder does, so a caller that calls again sees the same stream state.
  Int32 failedWith;
};

// Limits on the instruction sets of the fast symbol loop, which is built
// for 64-byte byte permutes, a 16-byte byte shuffle and the build's
// baseline.  None is zero, so that a decoder record set up by zeroing it
// (the threaded decoder's parsers) takes the fastest loop.
enum SymbolIsaLimit : Int32 { kSymbolsAny = 0, kSymbolsNoWide = 1, kSymbolsBaseline = 2 };

// Low-memory transform vector access: 20-bit links over ll16 and ll4.
#define SET_LL4(s, i, n)                                                      \
  do {                                                                        \
    if (((i) & 0x1) == 0)                                                     \
      (s)->ll4[(i) >> 1] = (UChar)(((s)->ll4[(i) >> 1] & 0xf0) | (n));        \
    else                                                                      \
      (s)->ll4[(i) >> 1] = (UChar)(((s)->ll4[(i) >> 1] & 0x0f) | ((n) << 4)); \
  } while (0)

#define GET_LL4(s, i) ((((UInt32)((s)->ll4[(i) >> 1])) >> (((i) << 2) & 0x4)) & 0xF)

#define SET_LL(s, i, n)                                                       \
  do {                                                                        \
    (s)->ll16[i] = (UInt16)((n) & 0x0000ffff);                                \
    SET_LL4(s, i, ((n) >> 16));                                               \
  } while (0)

#define GET_LL(s, i) (((UInt32)(s)->ll16[i]) | (GET_LL4(s, i) << 16))

static_assert(sizeof(LowmemWalk) <= VQ_MAX_SELECTORS,
              "the low-memory walk fits in the selector list's space");
