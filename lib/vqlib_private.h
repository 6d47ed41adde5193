/*
 * vqlib_private.h -- what the library's sources share and callers never see:
 * the fixed-width type names, the format constants, the compression and
 * decompression state records and the library-wide internal functions.
 *
 * The state records are plain data with their fields in a fixed order; the
 * compressed bytes depend on every step of the coders that use them, so the
 * layout is kept simple and explicit rather than hidden behind classes.
 *
 * Linkage: the VQX_ internal functions and the two format tables have C
 * linkage and are exported by the shared library (benchmarks and tests time
 * and probe the stages directly); they are no part of the public interface.
 * Everything else the library defines is hidden.  The helpers declared in the
 * `vq_internal` block at the end are visible only inside the static library,
 * for unit tests.
 */
#ifndef VQLIB_PRIVATE_H
#define VQLIB_PRIVATE_H

#include <cstdint>
#include <cstdio>

#include "vqlib.h"

/* ---- Fixed-width names used throughout ---------------------------------- */

typedef char Char;
typedef unsigned char Bool;
typedef unsigned char UChar;
typedef int32_t Int32;
typedef uint32_t UInt32;
typedef int16_t Int16;
typedef uint16_t UInt16;
typedef int IntNative;

#define True ((Bool)1)
#define False ((Bool)0)

static_assert(sizeof(Int32) == 4 && sizeof(UInt32) == 4, "Int32 must be 32 bits");
static_assert(sizeof(UInt16) == 2, "UInt16 must be 16 bits");
static_assert(sizeof(UChar) == 1, "UChar must be 8 bits");

/* ---- Format constants and shared limits --------------------------------- */

#define VQ_HDR_V 0x56 /* 'V' */
#define VQ_HDR_Q 0x51 /* 'Q' */
#define VQ_HDR_h 0x68 /* 'h' */
#define VQ_HDR_0 0x30 /* '0': level digits are '1'..'9' */

#define VQ_MAX_ALPHA_SIZE 258
#define VQ_MAX_CODE_LEN 23

#define VQ_RUNA 0
#define VQ_RUNB 1

#define VQ_N_GROUPS 6
#define VQ_G_SIZE 50
#define VQ_N_ITERS 4

#define VQ_MAX_SELECTORS (2 + (900000 / VQ_G_SIZE))
static_assert(VQ_MAX_SELECTORS == 18002, "selector capacity");

#define VQ_N_OVERSHOOT 34 /* block bytes repeated past the end for the sort */

/* Two 48-bit markers, as the byte sequences the writer emits. */
#define VQ_BLOCK_MAGIC_HI 0x3141UL
#define VQ_BLOCK_MAGIC_LO 0x59265359UL
#define VQ_EOS_MAGIC_HI 0x1772UL
#define VQ_EOS_MAGIC_LO 0x45385090UL

/* ---- Shared tables (constant; exported) ---------------------------------- */

extern "C" {
VQ_API extern const UInt32 VQX_crc32Table[256];
VQ_API extern const Int32 VQX_rNums[512];
}

/* One step of the MSB-first table CRC: fold byte `cha` into `crcVar`. */
#define VQ_UPDATE_CRC(crcVar, cha)                                            \
  do {                                                                        \
    (crcVar) = ((crcVar) << 8) ^                                              \
               VQX_crc32Table[((crcVar) >> 24) ^ ((UChar)(cha))];             \
  } while (0)

#define VQ_INITIALISE_CRC(crcVar) ((crcVar) = 0xffffffffUL)
#define VQ_FINALISE_CRC(crcVar) ((crcVar) = ~(crcVar))

/* ---- Internal-error report ----------------------------------------------- */

extern "C" [[noreturn]] VQ_API void VQX_vq__AssertH__fail(int errcode);

#define VQ_ASSERT_H(cond, errcode)                                            \
  do {                                                                        \
    if (!(cond)) VQX_vq__AssertH__fail(errcode);                              \
  } while (0)

/* Diagnostics: library progress lines go to stderr, only when asked for. */
#define VPrintf(...) std::fprintf(stderr, __VA_ARGS__)

/* ---- Compression state --------------------------------------------------- */

/* modes of the compression protocol */
#define VQ_M_IDLE 1
#define VQ_M_RUNNING 2
#define VQ_M_FLUSHING 3
#define VQ_M_FINISHING 4

/* work phases */
#define VQ_S_OUTPUT 1
#define VQ_S_INPUT 2

#define VQ_N_RADIX 2
#define VQ_N_QSORT 12
#define VQ_N_SHELL 18

struct EState {
  vq_stream *strm; /* back-pointer to the owning record */

  Int32 mode;
  Int32 state;

  UInt32 avail_in_expect;

  /* the three work arrays; seven views alias them (see ptr/block/mtfv) */
  UInt32 *arr1;
  UInt32 *arr2;
  UInt32 *ftab;
  Int32 origPtr;

  UInt32 *ptr;  /* == arr1: sorted rotation order */
  UChar *block; /* == arr2 as bytes: the gathered block */
  UInt16 *mtfv; /* == arr1 as 16-bit units: the coded symbols */
  UChar *zbits; /* output bytes of the current block, behind the block */

  Int32 workFactor;

  /* run-length front end */
  UInt32 state_in_ch;
  Int32 state_in_len;
  Int32 rNToGo; /* unused by compression */
  Int32 rTPos;  /* unused by compression */

  Int32 nblock;
  Int32 nblockMAX;
  Int32 numZ;
  Int32 state_out_pos;

  Int32 nInUse;
  Bool inUse[256];
  UChar unseqToSeq[256];

  /* bit writer */
  UInt32 bsBuff;
  Int32 bsLive;

  UInt32 blockCRC;
  UInt32 combinedCRC;

  Int32 verbosity;
  Int32 blockNo;
  Int32 blockSize100k;

  Int32 nMTF;
  Int32 mtfFreq[VQ_MAX_ALPHA_SIZE];
  UChar selector[VQ_MAX_SELECTORS];
  UChar selectorMtf[VQ_MAX_SELECTORS];

  UChar len[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];
  Int32 code[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];
  Int32 rfreq[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];
  UInt32 len_pack[VQ_MAX_ALPHA_SIZE][4];
};

/* ---- Decompression state ------------------------------------------------- */

#define VQ_X_IDLE 1
#define VQ_X_OUTPUT 2

#define VQ_X_MAGIC_1 10
#define VQ_X_MAGIC_2 11
#define VQ_X_MAGIC_3 12
#define VQ_X_MAGIC_4 13
#define VQ_X_BLKHDR_1 14
#define VQ_X_BLKHDR_2 15
#define VQ_X_BLKHDR_3 16
#define VQ_X_BLKHDR_4 17
#define VQ_X_BLKHDR_5 18
#define VQ_X_BLKHDR_6 19
#define VQ_X_BCRC_1 20
#define VQ_X_BCRC_2 21
#define VQ_X_BCRC_3 22
#define VQ_X_BCRC_4 23
#define VQ_X_RANDBIT 24
#define VQ_X_ORIGPTR_1 25
#define VQ_X_ORIGPTR_2 26
#define VQ_X_ORIGPTR_3 27
#define VQ_X_MAPPING_1 28
#define VQ_X_MAPPING_2 29
#define VQ_X_SELECTOR_1 30
#define VQ_X_SELECTOR_2 31
#define VQ_X_SELECTOR_3 32
#define VQ_X_CODING_1 33
#define VQ_X_CODING_2 34
#define VQ_X_CODING_3 35
#define VQ_X_MTF_1 36
#define VQ_X_MTF_2 37
#define VQ_X_MTF_3 38
#define VQ_X_MTF_4 39
#define VQ_X_MTF_5 40
#define VQ_X_MTF_6 41
#define VQ_X_ENDHDR_2 42
#define VQ_X_ENDHDR_3 43
#define VQ_X_ENDHDR_4 44
#define VQ_X_ENDHDR_5 45
#define VQ_X_ENDHDR_6 46
#define VQ_X_CCRC_1 47
#define VQ_X_CCRC_2 48
#define VQ_X_CCRC_3 49
#define VQ_X_CCRC_4 50

#define MTFA_SIZE 4096
#define MTFL_SIZE 16

/* Index width of the fast decoder's first-level code tables: codes up to
 * this long take one lookup, longer ones a short walk. */
#define VQ_FAST_SYM_BITS 10

struct DState {
  vq_stream *strm;

  Int32 state;

  /* output stage: the run being written */
  UChar state_out_ch;
  Int32 state_out_len;
  Bool blockRandomised;
  Int32 rNToGo;
  Int32 rTPos;

  /* bit reader */
  UInt32 bsBuff;
  Int32 bsLive;

  Int32 blockSize100k;
  Bool smallDecompress;
  Int32 currBlockNo;
  Int32 verbosity;

  /* inverse transform */
  Int32 origPtr;
  UInt32 tPos;
  Int32 k0;
  Int32 unzftab[256];
  Int32 nblock_used;
  Int32 cftab[257];
  Int32 cftabCopy[257];

  UInt32 *tt;   /* fast mode */
  UInt16 *ll16; /* low-memory mode: low 16 bits of each link */
  UChar *ll4;   /* low-memory mode: high 4 bits, two per byte */
  /* low-memory fast path (lowmem_fast.cpp): bucket of every 256th position */
  UChar fChunk[(900000 >> 8) + 1];

  UInt32 storedBlockCRC;
  UInt32 storedCombinedCRC;
  UInt32 calculatedBlockCRC;
  UInt32 calculatedCombinedCRC;

  /* block header */
  Int32 nInUse;
  Bool inUse[256];
  Bool inUse16[16];
  UChar seqToUnseq[256];

  /* segmented move-to-front list */
  UChar mtfa[MTFA_SIZE];
  Int32 mtfbase[256 / MTFL_SIZE];
  UChar selector[VQ_MAX_SELECTORS];
  UChar selectorMtf[VQ_MAX_SELECTORS];
  UChar len[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];

  Int32 limit[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];
  Int32 base[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];
  Int32 perm[VQ_N_GROUPS][VQ_MAX_ALPHA_SIZE];
  Int32 minLens[VQ_N_GROUPS];

  /* working variables of the resumable decoder, saved across calls */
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

  /* fast symbol loop (huffman_fast.cpp): one first-level table per code
   * table, rebuilt for every block */
  UInt16 fastSym[VQ_N_GROUPS][1 << VQ_FAST_SYM_BITS];
  /* True: decode with the literal bit-by-bit and byte-by-byte paths only.
   * They are the reference the fast paths are checked against. */
  Bool literalDecode;
};

/* Low-memory transform vector access: 20-bit links over ll16 and ll4. */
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

/* ---- Library-wide internal functions (C linkage, exported) --------------- */

extern "C" {
/* block sorting: fills s->ptr and s->origPtr for s->nblock >= 1 bytes */
VQ_API void VQX_blockSort(EState *s);

/* block assembly: sorts, codes and bit-packs the gathered block */
VQ_API void VQX_compressBlock(EState *s, Bool is_last_block);
VQ_API void VQX_bsInitWrite(EState *s);

/* Huffman code construction */
VQ_API void VQX_hbMakeCodeLengths(UChar *len, Int32 *freq, Int32 alphaSize,
                                  Int32 maxLen);
VQ_API void VQX_hbAssignCodes(Int32 *code, UChar *length, Int32 minLen,
                              Int32 maxLen, Int32 alphaSize);
VQ_API void VQX_hbCreateDecodeTables(Int32 *limit, Int32 *base, Int32 *perm,
                                     UChar *length, Int32 minLen,
                                     Int32 maxLen, Int32 alphaSize);

/* block decoder */
VQ_API Int32 VQX_indexIntoF(Int32 indx, Int32 *cftab);
VQ_API Int32 VQX_decompress(DState *s);
}

/* ---- Stage entry points (hidden; for the unit tests of the static build) --
 *
 * These are the private steps of the block encoder.  They have internal
 * names and hidden visibility, so the shared library does not export them,
 * but the static library lets tests drive one stage at a time.
 */
namespace vq_internal {
/* bit writer */
void bsW(EState *s, Int32 n, UInt32 v);
void bsPutUInt32(EState *s, UInt32 u);
void bsPutUChar(EState *s, UChar c);
void bsFinishWrite(EState *s);
/* move-to-front and zero-run coding */
void makeMaps_e(EState *s);
void generateMTFValues(EState *s);
/* table selection and transmission */
void sendMTFValues(EState *s);
/* sorting stages */
void fallbackSort(UInt32 *fmap, UInt32 *eclass, UInt32 *bhtab, Int32 nblock,
                  Int32 verb);
void mainSort(UInt32 *ptr, UChar *block, UInt16 *quadrant, UInt32 *ftab,
              Int32 nblock, Int32 verb, Int32 *budget);
Bool mainGtU(UInt32 i1, UInt32 i2, UChar *block, UInt16 *quadrant,
             UInt32 nblock, Int32 *budget);
void mainSimpleSort(UInt32 *ptr, UChar *block, UInt16 *quadrant, Int32 nblock,
                    Int32 lo, Int32 hi, Int32 d, Int32 *budget);
UChar mmed3(UChar a, UChar b, UChar c);
void mainQSort3(UInt32 *ptr, UChar *block, UInt16 *quadrant, Int32 nblock,
                Int32 loSt, Int32 hiSt, Int32 dSt, Int32 *budget);
/* decoder */
void makeMaps_d(DState *s);
/* compression front end (the benchmark drives blocks through these) */
void prepare_new_block(EState *s);
void flush_RL(EState *s);
Bool copy_input_until_stop(EState *s);
/* result-code names, indexed by the negated code (positive codes read as 0) */
extern const char *const vqerrorstrings[16];
} // namespace vq_internal

#endif /* VQLIB_PRIVATE_H */
