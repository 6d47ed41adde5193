/*
 * vqlib.cpp -- the library's front door: everything a caller touches
 * directly, above the block coders.
 *
 * Sections, in order:
 *   1. Conventions: default memory functions, the type-width check, the
 *      internal-error report, the version text and the result-code names.
 *   2. Compression stream: the run-length front end that gathers input into
 *      blocks, the flush/finish protocol, and the copy-out of coded bytes.
 *   3. Decompression stream: the output stage that walks the inverse
 *      transform vector, undoes run-length coding and checks the CRCs.
 *   4. Buffered file interface: compress into / decompress from a FILE*.
 *   5. One-shot buffer calls and the path/descriptor handle interface.
 *
 * Where the time goes: sections 2 and 3 each own one per-byte loop (taking an
 * input byte into the block; writing an output byte while walking the
 * transform vector).  Both keep their working fields in locals for the length
 * of a call, because every store through a byte pointer may alias any field
 * of the state record and would otherwise force the compiler to reload them
 * all after each byte.  Everything else here runs once per call or per block.
 *
 * All stream memory comes from the caller's vqalloc/vqfree at initialisation
 * (the decoder's transform vector when it reads the stream header); nothing
 * here allocates per block.  The buffered-file records of sections 4 and 5
 * are the one exception to vqalloc: they use the standard allocator.
 */
#include <cstdlib>
#include <cstring>

#include "inverse_transform_fast.h"
#include "lowmem_fast.h"
#include "vqlib_private.h"

/* ==========================================================================
 * 1. Conventions
 * ========================================================================== */

namespace {

void *default_vqalloc(void * /*opaque*/, Int32 items, Int32 size) {
  /* The library always asks with size 1; the product stays a signed 32-bit
   * count, like the arguments, so no request can exceed what a caller's own
   * allocator is able to receive.  The product is formed unsigned and
   * wrapped into Int32, so a foreign caller's oversized request cannot be
   * signed overflow; whatever comes out negative is refused below. */
  Int32 bytes = static_cast<Int32>(static_cast<UInt32>(items) * static_cast<UInt32>(size));
  if (bytes < 0) return nullptr;
  return std::malloc(static_cast<size_t>(bytes));
}

void default_vqfree(void * /*opaque*/, void *addr) {
  if (addr != nullptr) std::free(addr);
}

/* The coders depend on exact widths (CRC arithmetic, 16-bit symbol arrays,
 * byte views of word arrays).  A wrong build cannot compile; the runtime
 * check survives only because both init calls are defined to consult it. */
static_assert(sizeof(Int32) == 4 && sizeof(UInt32) == 4, "32-bit ints");
static_assert(sizeof(UInt16) == 2, "16-bit shorts");
static_assert(sizeof(UChar) == 1, "8-bit chars");

int vq_config_ok() { return 1; }

void install_default_allocator(vq_stream *strm) {
  /* The two hooks are defaulted independently: a caller may supply only a
   * free function (to watch releases) and keep the standard allocator. */
  if (strm->vqalloc == nullptr) strm->vqalloc = default_vqalloc;
  if (strm->vqfree == nullptr) strm->vqfree = default_vqfree;
}

void *vq_alloc(vq_stream *strm, Int32 bytes) {
  return strm->vqalloc(strm->opaque, bytes, 1);
}

void vq_free(vq_stream *strm, void *p) {
  if (p != nullptr) strm->vqfree(strm->opaque, p);
}

/* Adds n freshly moved bytes to a 64-bit total kept as two halves. */
inline void add_to_total(unsigned int *lo, unsigned int *hi, UInt32 n) {
  UInt32 old = *lo;
  *lo = old + n;
  if (*lo < old) (*hi)++;
}

} // namespace

namespace vq_internal {
/* Indexed by the negated result code; the spare entries keep any future or
 * foreign code inside the table. */
const char *const vqerrorstrings[16] = {
    "OK",         "SEQUENCE_ERROR", "PARAM_ERROR",      "MEM_ERROR",
    "DATA_ERROR", "DATA_ERROR_MAGIC", "IO_ERROR",       "UNEXPECTED_EOF",
    "OUTBUFF_FULL", "CONFIG_ERROR", "???",              "???",
    "???",        "???",            "???",              "???"};
} // namespace vq_internal

extern "C" const char *VQX_vqlibVersion(void) { return "1.0.0, 20-Dec-2026"; }

extern "C" void VQX_vq__AssertH__fail(int errcode) {
  std::fprintf(stderr,
               "\n\nvqpak/libvqpak: internal error number %d.\n"
               "This is a bug in vqpak/libvqpak, %s.\n"
               "Please report it to me at: bugs@vqpak.example.  If this happened\n"
               "when you were using some program which uses libvqpak as a\n"
               "component, you should also report this bug to the author(s)\n"
               "of that program.  Please make an effort to report this bug;\n"
               "timely and accurate bug reports eventually lead to higher\n"
               "quality software.  Thanks.  the vqpak maintainers, 20 December 2026.\n"
               "\n",
               errcode, VQX_vqlibVersion());

  /* 1007 is the sort's cross-check of bucket boundaries after millions of
   * memory accesses; when it fires on a known-good build the usual culprit
   * is the machine, so say so. */
  if (errcode == 1007) {
    std::fprintf(stderr,
                 "\n*** A special note about internal error number 1007 ***\n"
                 "\n"
                 "Experience suggests that a common cause of i.e. 1007\n"
                 "is unreliable memory or other hardware.  The 1007 assertion\n"
                 "just happens to cross-check the results of huge numbers of\n"
                 "memory reads/writes, and so acts (unintendedly) as a stress\n"
                 "test of your memory system.\n"
                 "\n"
                 "I suggest the following: try compressing the file again,\n"
                 "possibly monitoring progress in detail with the -vv flag.\n"
                 "\n"
                 "* If the error cannot be reproduced, and/or happens at different\n"
                 "  points in compression, you may have a flaky memory system.\n"
                 "  Try a memory-test program.  Prefer one that runs from boot media:\n"
                 "  such testers are widely available, are usually free of\n"
                 "  charge, and test memory far more thoroughly than the\n"
                 "  power-on self-test of the machine's firmware.\n"
                 "\n"
                 "* If the error can be repeatably reproduced, this is a bug in\n"
                 "  vqpak, and I would very much like to hear about it.  Please\n"
                 "  let me know, and, ideally, save a copy of the file causing the\n"
                 "  problem -- without which I will be unable to investigate it.\n"
                 "\n");
  }

  /* The standard exit, not _exit: buffered output of the host program is
   * flushed, which is what a caller debugging this wants to see. */
  std::exit(3);
}

/* ==========================================================================
 * 2. Compression stream
 * ========================================================================== */

namespace {

/* Every entry point on a live stream checks the record this way: a record
 * copied or moved after init has a back-pointer that no longer matches. */
template <typename State>
State *live_state(vq_stream *strm) {
  if (strm == nullptr) return nullptr;
  auto *s = static_cast<State *>(strm->state);
  if (s == nullptr || s->strm != strm) return nullptr;
  return s;
}

void init_RL(EState *s) {
  s->state_in_ch = 256;
  s->state_in_len = 0;
}

Bool isempty_RL(EState *s) {
  return (s->state_in_ch < 256 && s->state_in_len > 0) ? False : True;
}

/* The front end's working set, copied out of the EState for the length of a
 * gathering loop so that it lives in registers (see the file header). */
struct RunFront {
  UChar *block;
  Bool *inUse;
  Int32 nblock;
  UInt32 crc;
  UInt32 ch;  /* pending byte, 256 when none */
  Int32 len;  /* pending run length, 0..255 */
};

RunFront load_front(EState *s) {
  return RunFront{s->block, s->inUse, s->nblock, s->blockCRC, s->state_in_ch,
                  s->state_in_len};
}

void store_front(EState *s, const RunFront &f) {
  s->nblock = f.nblock;
  s->blockCRC = f.crc;
  s->state_in_ch = f.ch;
  s->state_in_len = f.len;
}

/* Writes the pending run into the block: up to three bytes literally, a
 * longer run as four copies and a count of the rest.  The CRC covers the
 * original bytes, so it is fed the full run length. */
[[gnu::always_inline]] inline void put_run(RunFront &f) {
  UChar c = static_cast<UChar>(f.ch);
  for (Int32 i = 0; i < f.len; i++) VQ_UPDATE_CRC(f.crc, c);
  f.inUse[c] = True;
  UChar *b = f.block + f.nblock;
  switch (f.len) {
    case 1:
      b[0] = c;
      f.nblock += 1;
      break;
    case 2:
      b[0] = c;
      b[1] = c;
      f.nblock += 2;
      break;
    case 3:
      b[0] = c;
      b[1] = c;
      b[2] = c;
      f.nblock += 3;
      break;
    default:
      f.inUse[f.len - 4] = True;
      b[0] = c;
      b[1] = c;
      b[2] = c;
      b[3] = c;
      b[4] = static_cast<UChar>(f.len - 4);
      f.nblock += 5;
      break;
  }
}

void add_pair_to_block(EState *s) {
  RunFront f = load_front(s);
  put_run(f);
  store_front(s, f);
}

/* HOT: the per-byte step of the front end, inlined into both gathering
 * loops.  The first branch is the common case of text-like data -- a lone
 * pending byte followed by a different one -- and appends it directly
 * instead of going through the general run writer. */
[[gnu::always_inline]] inline void take_byte(RunFront &f, UInt32 b) {
  if (b != f.ch && f.len == 1) {
    UChar c = static_cast<UChar>(f.ch);
    VQ_UPDATE_CRC(f.crc, c);
    f.inUse[c] = True;
    f.block[f.nblock] = c;
    f.nblock++;
    f.ch = b;
  } else if (b != f.ch || f.len == 255) {
    /* a new byte value, or a run at its 255-byte cap: the 256th equal byte
     * starts a fresh run */
    if (f.ch < 256) put_run(f);
    f.ch = b;
    f.len = 1;
  } else {
    f.len++;
  }
}

Bool copy_output_until_stop(EState *s) {
  vq_stream *strm = s->strm;
  UInt32 pending = static_cast<UInt32>(s->numZ - s->state_out_pos);
  UInt32 n = pending < strm->avail_out ? pending : strm->avail_out;
  if (n == 0) return False;
  std::memcpy(strm->next_out, s->zbits + s->state_out_pos, n);
  s->state_out_pos += static_cast<Int32>(n);
  strm->next_out += n;
  strm->avail_out -= n;
  add_to_total(&strm->total_out_lo32, &strm->total_out_hi32, n);
  return True;
}

} // namespace

/* The three steps a block passes on its way in; they are also driven
 * directly by the benchmark, so they live in vq_internal. */
namespace vq_internal {

void prepare_new_block(EState *s) {
  s->nblock = 0;
  s->numZ = 0;
  s->state_out_pos = 0;
  VQ_INITIALISE_CRC(s->blockCRC);
  for (int i = 0; i < 256; i++) s->inUse[i] = False;
  s->blockNo++;
}

void flush_RL(EState *s) {
  if (s->state_in_ch < 256) add_pair_to_block(s);
  init_RL(s);
}

Bool copy_input_until_stop(EState *s) {
  vq_stream *strm = s->strm;
  const UChar *in = reinterpret_cast<const UChar *>(strm->next_in);
  UInt32 avail = strm->avail_in;
  const UInt32 avail_at_entry = avail;
  const Int32 nblockMAX = s->nblockMAX;
  RunFront f = load_front(s);

  if (s->mode == VQ_M_RUNNING) {
    /* HOT: one iteration per input byte */
    while (f.nblock < nblockMAX && avail > 0) {
      take_byte(f, *in);
      in++;
      avail--;
    }
  } else {
    /* flushing or finishing: stop exactly at the point fixed by the caller */
    UInt32 expect = s->avail_in_expect;
    /* HOT: one iteration per input byte */
    while (f.nblock < nblockMAX && avail > 0 && expect > 0) {
      take_byte(f, *in);
      in++;
      avail--;
      expect--;
    }
    s->avail_in_expect = expect;
  }

  store_front(s, f);
  UInt32 taken = avail_at_entry - avail;
  strm->next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
  strm->avail_in = avail;
  add_to_total(&strm->total_in_lo32, &strm->total_in_hi32, taken);
  return taken > 0 ? True : False;
}

} // namespace vq_internal

namespace {

using vq_internal::copy_input_until_stop;
using vq_internal::flush_RL;
using vq_internal::prepare_new_block;

/* Alternates between handing out the coded block and gathering the next,
 * until the caller's output is full, its input is used up, or the flush or
 * finish point has been reached. */
Bool handle_compress(vq_stream *strm) {
  Bool progress_in = False;
  Bool progress_out = False;
  EState *s = static_cast<EState *>(strm->state);

  for (;;) {
    if (s->state == VQ_S_OUTPUT) {
      progress_out |= copy_output_until_stop(s);
      if (s->state_out_pos < s->numZ) break;
      if (s->mode == VQ_M_FINISHING && s->avail_in_expect == 0 &&
          isempty_RL(s))
        break; /* the stream is complete; stay in the output phase */
      prepare_new_block(s);
      s->state = VQ_S_INPUT;
      if (s->mode == VQ_M_FLUSHING && s->avail_in_expect == 0 &&
          isempty_RL(s))
        break; /* the flush is complete */
    }

    if (s->state == VQ_S_INPUT) {
      progress_in |= copy_input_until_stop(s);
      if (s->mode != VQ_M_RUNNING && s->avail_in_expect == 0) {
        flush_RL(s);
        VQX_compressBlock(s, s->mode == VQ_M_FINISHING ? True : False);
        s->state = VQ_S_OUTPUT;
      } else if (s->nblock >= s->nblockMAX) {
        VQX_compressBlock(s, False);
        s->state = VQ_S_OUTPUT;
      } else if (s->strm->avail_in == 0) {
        break;
      }
    }
  }
  return (progress_in || progress_out) ? True : False;
}

/* Still inside a flush or finish: expected input left, a pending run, or
 * coded bytes not yet handed out. */
bool flush_unfinished(EState *s) {
  return s->avail_in_expect > 0 || !isempty_RL(s) ||
         s->state_out_pos < s->numZ;
}

void release_estate(vq_stream *strm, EState *s) {
  vq_free(strm, s->arr1);
  vq_free(strm, s->arr2);
  vq_free(strm, s->ftab);
  vq_free(strm, s);
}

} // namespace

extern "C" int VQX_vqCompressInit(vq_stream *strm, int blockSize100k,
                                  int verbosity, int workFactor) {
  if (!vq_config_ok()) return VQ_CONFIG_ERROR;
  if (strm == nullptr || blockSize100k < 1 || blockSize100k > 9 ||
      workFactor < 0 || workFactor > 250)
    return VQ_PARAM_ERROR;
  if (workFactor == 0) workFactor = 30;
  install_default_allocator(strm);

  auto *s = static_cast<EState *>(vq_alloc(strm, sizeof(EState)));
  if (s == nullptr) return VQ_MEM_ERROR;
  s->strm = strm;
  s->arr1 = nullptr;
  s->arr2 = nullptr;
  s->ftab = nullptr;

  const Int32 n = 100000 * blockSize100k;
  s->arr1 = static_cast<UInt32 *>(vq_alloc(strm, n * 4));
  s->arr2 = static_cast<UInt32 *>(vq_alloc(strm, (n + VQ_N_OVERSHOOT) * 4));
  s->ftab = static_cast<UInt32 *>(vq_alloc(strm, 65537 * 4));
  if (s->arr1 == nullptr || s->arr2 == nullptr || s->ftab == nullptr) {
    release_estate(strm, s); /* strm->state is deliberately left alone */
    return VQ_MEM_ERROR;
  }

  s->blockNo = 0;
  s->state = VQ_S_INPUT;
  s->mode = VQ_M_RUNNING;
  s->combinedCRC = 0;
  s->blockSize100k = blockSize100k;
  /* Stop gathering 19 short of the block size: one input step appends at
   * most 5 bytes and the closing run flush 5 more, so a block never
   * overflows its 100000 x level bytes. */
  s->nblockMAX = n - 19;
  s->verbosity = verbosity;
  s->workFactor = workFactor;

  /* Seven views over three arrays: the sort fills ptr (arr1), the symbol
   * coder then overwrites it as 16-bit mtfv, and each block's coded bytes
   * are written into arr2 right behind the block itself. */
  s->block = reinterpret_cast<UChar *>(s->arr2);
  s->mtfv = reinterpret_cast<UInt16 *>(s->arr1);
  s->zbits = nullptr;
  s->ptr = s->arr1;

  strm->state = s;
  strm->total_in_lo32 = 0;
  strm->total_in_hi32 = 0;
  strm->total_out_lo32 = 0;
  strm->total_out_hi32 = 0;
  init_RL(s);
  prepare_new_block(s);
  return VQ_OK;
}

extern "C" int VQX_vqCompress(vq_stream *strm, int action) {
  EState *s = live_state<EState>(strm);
  if (s == nullptr) return VQ_PARAM_ERROR;

  for (;;) {
    switch (s->mode) {
      case VQ_M_IDLE:
        return VQ_SEQUENCE_ERROR;

      case VQ_M_RUNNING:
        if (action == VQ_RUN)
          return handle_compress(strm) ? VQ_RUN_OK : VQ_PARAM_ERROR;
        if (action == VQ_FLUSH) {
          /* the flush covers exactly the input presented now */
          s->avail_in_expect = strm->avail_in;
          s->mode = VQ_M_FLUSHING;
          continue;
        }
        if (action == VQ_FINISH) {
          s->avail_in_expect = strm->avail_in;
          s->mode = VQ_M_FINISHING;
          continue;
        }
        return VQ_PARAM_ERROR;

      case VQ_M_FLUSHING:
        if (action != VQ_FLUSH) return VQ_SEQUENCE_ERROR;
        if (s->avail_in_expect != strm->avail_in) return VQ_SEQUENCE_ERROR;
        handle_compress(strm);
        if (flush_unfinished(s)) return VQ_FLUSH_OK;
        s->mode = VQ_M_RUNNING;
        return VQ_RUN_OK;

      case VQ_M_FINISHING:
        if (action != VQ_FINISH) return VQ_SEQUENCE_ERROR;
        if (s->avail_in_expect != strm->avail_in) return VQ_SEQUENCE_ERROR;
        if (!handle_compress(strm)) return VQ_SEQUENCE_ERROR;
        if (flush_unfinished(s)) return VQ_FINISH_OK;
        s->mode = VQ_M_IDLE;
        return VQ_STREAM_END;

      default:
        /* the mode is only ever set to the four values above */
        return VQ_PARAM_ERROR;
    }
  }
}

extern "C" int VQX_vqCompressEnd(vq_stream *strm) {
  EState *s = live_state<EState>(strm);
  if (s == nullptr) return VQ_PARAM_ERROR;
  release_estate(strm, s);
  strm->state = nullptr;
  return VQ_OK;
}

/* ==========================================================================
 * 3. Decompression stream
 * ========================================================================== */

namespace {

/* The next randomisation mask bit: a countdown refilled from the table, the
 * bit set when the countdown stands at 1. */
inline UInt32 next_rand_mask(DState *s) {
  if (s->rNToGo == 0) {
    s->rNToGo = VQX_rNums[s->rTPos];
    s->rTPos++;
    if (s->rTPos == 512) s->rTPos = 0;
  }
  s->rNToGo--;
  return s->rNToGo == 1 ? 1u : 0u;
}

/* One step of the walk.  Returns false when the position is out of the
 * vector's range, which only damaged data can produce. */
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
  if (s->blockRandomised) k ^= static_cast<Int32>(next_rand_mask(s));
  s->nblock_used++;
  *out = k;
  return true;
}

/* The output stage for low-memory mode and for randomised blocks: works on
 * the state fields directly and counts bytes one at a time.  Returns True
 * when the block data turn out to be corrupt. */
template <bool Small>
Bool unRLE_obuf_to_output_generic(DState *s) {
  vq_stream *strm = s->strm;
  const Int32 end = s->save_nblock + 1;
  Int32 k1;

  for (;;) {
    /* write out the current run */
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
    /* past the end: the block stopped after four equal bytes, so the count
     * and the following byte were fetched from beyond it */
    if (s->nblock_used > end) return True;

    /* start a run; after each equal byte see whether the run goes on */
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

    /* four equal bytes: the next one counts further copies */
    if (!fetch_byte<Small>(s, &k1)) return True;
    s->state_out_len = k1 + 4;
    if (!fetch_byte<Small>(s, &s->k0)) return True;
  }
}

Bool unRLE_obuf_to_output_SMALL(DState *s) {
  return unRLE_obuf_to_output_generic<true>(s);
}

/* HOT: the fast output stage of a plain (not randomised) block, the inner
 * loop of decompression.  All working fields live in locals for the whole
 * call and go back into the state once, on the way out; on a corrupt block
 * nothing is stored back (the stream can only be ended then).  The output
 * space is tested only while a run is pending, so a call with none may still
 * fetch the next run before it returns -- the bytes written over the whole
 * block are the same. */
Bool unRLE_obuf_to_output_FAST(DState *s) {
  if (s->blockRandomised) return unRLE_obuf_to_output_generic<false>(s);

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

/* One step of the walk through tt: low byte is the output byte, the upper
 * 24 bits the next position.  The range check keeps damaged links inside
 * the vector. */
#define VQ_FAST_FETCH(dst)                                                    \
  do {                                                                        \
    if (c_tPos >= tt_limit) return True;                                      \
    UInt32 e_ = c_tt[c_tPos];                                                 \
    (dst) = static_cast<Int32>(e_ & 0xff);                                    \
    c_tPos = e_ >> 8;                                                         \
    c_nblock_used++;                                                          \
  } while (0)

  for (;;) {
    /* HOT: one iteration per output byte */
    while (c_state_out_len > 0) {
      if (cs_avail_out == 0) goto save_and_return;
      *cs_next_out = c_state_out_ch;
      VQ_UPDATE_CRC(c_calculatedBlockCRC, c_state_out_ch);
      c_state_out_len--;
      cs_next_out++;
      cs_avail_out--;
    }

    /* the over-run test comes first here; it cannot coincide with the end
     * test, so the order does not change the result */
    if (c_nblock_used > s_save_nblockPP) return True;
    if (c_nblock_used == s_save_nblockPP) goto save_and_return;

    c_state_out_len = 1;
    c_state_out_ch = static_cast<UChar>(c_k0);
    VQ_FAST_FETCH(k1);
    /* a differing byte is by far the common case, so test it first; if it
     * was fetched past the block end it is never written */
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

extern "C" int VQX_vqDecompressInit(vq_stream *strm, int verbosity,
                                    int small) {
  if (!vq_config_ok()) return VQ_CONFIG_ERROR;
  if (strm == nullptr || (small != 0 && small != 1) || verbosity < 0 ||
      verbosity > 4)
    return VQ_PARAM_ERROR;
  install_default_allocator(strm);

  auto *s = static_cast<DState *>(vq_alloc(strm, sizeof(DState)));
  if (s == nullptr) return VQ_MEM_ERROR;
  s->strm = strm;
  strm->state = s;
  s->state = VQ_X_MAGIC_1;
  s->bsLive = 0;
  s->bsBuff = 0;
  s->calculatedCombinedCRC = 0;
  strm->total_in_lo32 = 0;
  strm->total_in_hi32 = 0;
  strm->total_out_lo32 = 0;
  strm->total_out_hi32 = 0;
  s->smallDecompress = static_cast<Bool>(small);
  s->literalDecode = False;
  /* the transform vector is sized by the level in the stream header, so the
   * decoder allocates it when it gets there */
  s->ll4 = nullptr;
  s->ll16 = nullptr;
  s->tt = nullptr;
  s->currBlockNo = 0;
  s->verbosity = verbosity;
  return VQ_OK;
}

extern "C" int VQX_vqDecompress(vq_stream *strm) {
  DState *s = live_state<DState>(strm);
  if (s == nullptr) return VQ_PARAM_ERROR;

  /* Alternate: the decoder runs until a block is ready (or input runs out),
   * the output stage writes it until the caller's space runs out. */
  while (true) {
    if (s->state == VQ_X_IDLE) return VQ_SEQUENCE_ERROR;

    if (s->state == VQ_X_OUTPUT) {
      /* the literal stages stay selectable per stream: they are the
       * reference the fast ones are checked against */
      Bool corrupt = s->literalDecode     ? (s->smallDecompress ? unRLE_obuf_to_output_SMALL(s)
                                                                : unRLE_obuf_to_output_FAST(s))
                     : s->smallDecompress ? vq_fast::output_small(s)
                                          : vq_fast::output_block(s);
      if (corrupt) return VQ_DATA_ERROR;
      if (s->nblock_used != s->save_nblock + 1 || s->state_out_len != 0)
        return VQ_OK; /* output space used up mid-block */

      VQ_FINALISE_CRC(s->calculatedBlockCRC);
      if (s->verbosity >= 3)
        VPrintf(" {0x%08x, 0x%08x}", s->storedBlockCRC, s->calculatedBlockCRC);
      if (s->verbosity >= 2) VPrintf("]");
      if (s->calculatedBlockCRC != s->storedBlockCRC) return VQ_DATA_ERROR;
      s->calculatedCombinedCRC =
          (s->calculatedCombinedCRC << 1) | (s->calculatedCombinedCRC >> 31);
      s->calculatedCombinedCRC ^= s->calculatedBlockCRC;
      s->state = VQ_X_BLKHDR_1;
    }

    if (s->state >= VQ_X_MAGIC_1) {
      Int32 r = VQX_decompress(s);
      if (r == VQ_STREAM_END) {
        if (s->verbosity >= 3)
          VPrintf("\n    combined CRCs: stored = 0x%08x, computed = 0x%08x",
                  s->storedCombinedCRC, s->calculatedCombinedCRC);
        if (s->calculatedCombinedCRC != s->storedCombinedCRC)
          return VQ_DATA_ERROR;
        return r;
      }
      if (s->state != VQ_X_OUTPUT) return r;
    }
  }

  VQX_vq__AssertH__fail(6001); /* the loop above only ends by returning */
}

extern "C" int VQX_vqDecompressEnd(vq_stream *strm) {
  DState *s = live_state<DState>(strm);
  if (s == nullptr) return VQ_PARAM_ERROR;
  vq_free(strm, s->tt);
  vq_free(strm, s->ll16);
  vq_free(strm, s->ll4);
  vq_free(strm, s);
  strm->state = nullptr;
  return VQ_OK;
}

/* ==========================================================================
 * 4. Buffered file interface
 * ========================================================================== */

namespace {

/* One handle.  The stream record is embedded, so the handle must never move
 * (it does not: it is allocated once and handed out by pointer). */
struct vqFile {
  FILE *handle;
  Char buf[VQ_MAX_UNUSED];
  Int32 bufN;
  Bool writing;
  vq_stream strm;
  Int32 lastErr;
  Bool initialisedOk;
};

/* Reports a result both to the caller's out-parameter and to the handle,
 * each only where it exists. */
inline void report(int *vqerror, vqFile *f, int e) {
  if (vqerror != nullptr) *vqerror = e;
  if (f != nullptr) f->lastErr = e;
}

/* True only when the next read would hit end of file.  The stream's own EOF
 * flag is not consulted: it may lag behind what the next read will see. */
Bool myfeof(FILE *f) {
  int c = std::fgetc(f);
  if (c == EOF) return True;
  std::ungetc(c, f);
  return False;
}

vqFile *new_vqfile(FILE *f, Bool writing) {
  auto *b = static_cast<vqFile *>(std::malloc(sizeof(vqFile)));
  if (b == nullptr) return nullptr;
  b->initialisedOk = False;
  b->bufN = 0;
  b->handle = f;
  b->writing = writing;
  b->lastErr = VQ_OK;
  b->strm.vqalloc = nullptr;
  b->strm.vqfree = nullptr;
  b->strm.opaque = nullptr;
  b->strm.state = nullptr;
  return b;
}

/* Writes what the last compression step produced into the staging buffer.
 * False on a short write or a file error. */
bool write_staged(vqFile *b) {
  size_t n = VQ_MAX_UNUSED - b->strm.avail_out;
  if (n == 0) return true;
  size_t written = std::fwrite(b->buf, 1, n, b->handle);
  return written == n && !std::ferror(b->handle);
}

} // namespace

extern "C" VQFILE *VQX_vqWriteOpen(int *vqerror, FILE *f, int blockSize100k,
                                   int verbosity, int workFactor) {
  report(vqerror, nullptr, VQ_OK);
  if (f == nullptr || blockSize100k < 1 || blockSize100k > 9 ||
      workFactor < 0 || workFactor > 250 || verbosity < 0 || verbosity > 4) {
    report(vqerror, nullptr, VQ_PARAM_ERROR);
    return nullptr;
  }
  if (std::ferror(f)) {
    report(vqerror, nullptr, VQ_IO_ERROR);
    return nullptr;
  }
  vqFile *b = new_vqfile(f, True);
  if (b == nullptr) {
    report(vqerror, nullptr, VQ_MEM_ERROR);
    return nullptr;
  }
  report(vqerror, b, VQ_OK);
  if (workFactor == 0) workFactor = 30;
  int ret = VQX_vqCompressInit(&b->strm, blockSize100k, verbosity, workFactor);
  if (ret != VQ_OK) {
    report(vqerror, b, ret);
    std::free(b);
    return nullptr;
  }
  b->strm.avail_in = 0;
  b->initialisedOk = True;
  return b;
}

extern "C" void VQX_vqWrite(int *vqerror, VQFILE *vb, void *buf, int len) {
  auto *b = static_cast<vqFile *>(vb);
  report(vqerror, b, VQ_OK);
  if (b == nullptr || buf == nullptr || len < 0) {
    report(vqerror, b, VQ_PARAM_ERROR);
    return;
  }
  if (!b->writing) {
    report(vqerror, b, VQ_SEQUENCE_ERROR);
    return;
  }
  if (std::ferror(b->handle)) {
    report(vqerror, b, VQ_IO_ERROR);
    return;
  }
  if (len == 0) {
    report(vqerror, b, VQ_OK);
    return;
  }

  b->strm.avail_in = static_cast<unsigned int>(len);
  b->strm.next_in = static_cast<char *>(buf);
  for (;;) {
    b->strm.avail_out = VQ_MAX_UNUSED;
    b->strm.next_out = b->buf;
    int ret = VQX_vqCompress(&b->strm, VQ_RUN);
    if (ret != VQ_RUN_OK) {
      report(vqerror, b, ret);
      return;
    }
    if (!write_staged(b)) {
      report(vqerror, b, VQ_IO_ERROR);
      return;
    }
    if (b->strm.avail_in == 0) {
      report(vqerror, b, VQ_OK);
      return;
    }
  }
}

extern "C" void VQX_vqWriteClose64(int *vqerror, VQFILE *vb, int abandon,
                                   unsigned int *nbytes_in_lo32,
                                   unsigned int *nbytes_in_hi32,
                                   unsigned int *nbytes_out_lo32,
                                   unsigned int *nbytes_out_hi32) {
  auto *b = static_cast<vqFile *>(vb);
  if (b == nullptr) {
    report(vqerror, b, VQ_OK);
    return;
  }
  if (!b->writing) {
    report(vqerror, b, VQ_SEQUENCE_ERROR);
    return;
  }
  if (std::ferror(b->handle)) {
    report(vqerror, b, VQ_IO_ERROR);
    return;
  }
  if (nbytes_in_lo32 != nullptr) *nbytes_in_lo32 = 0;
  if (nbytes_in_hi32 != nullptr) *nbytes_in_hi32 = 0;
  if (nbytes_out_lo32 != nullptr) *nbytes_out_lo32 = 0;
  if (nbytes_out_hi32 != nullptr) *nbytes_out_hi32 = 0;

  /* After a failed write the stream is left unfinished rather than given a
   * trailer that would make a damaged file look complete. */
  if (abandon == 0 && b->lastErr == VQ_OK) {
    for (;;) {
      b->strm.avail_out = VQ_MAX_UNUSED;
      b->strm.next_out = b->buf;
      int ret = VQX_vqCompress(&b->strm, VQ_FINISH);
      if (ret != VQ_FINISH_OK && ret != VQ_STREAM_END) {
        report(vqerror, b, ret);
        return;
      }
      if (!write_staged(b)) {
        report(vqerror, b, VQ_IO_ERROR);
        return;
      }
      if (ret == VQ_STREAM_END) break;
    }
  }

  if (abandon == 0 && !std::ferror(b->handle)) {
    std::fflush(b->handle);
    if (std::ferror(b->handle)) {
      report(vqerror, b, VQ_IO_ERROR);
      return;
    }
  }

  if (nbytes_in_lo32 != nullptr) *nbytes_in_lo32 = b->strm.total_in_lo32;
  if (nbytes_in_hi32 != nullptr) *nbytes_in_hi32 = b->strm.total_in_hi32;
  if (nbytes_out_lo32 != nullptr) *nbytes_out_lo32 = b->strm.total_out_lo32;
  if (nbytes_out_hi32 != nullptr) *nbytes_out_hi32 = b->strm.total_out_hi32;

  report(vqerror, b, VQ_OK);
  VQX_vqCompressEnd(&b->strm);
  std::free(b);
}

extern "C" void VQX_vqWriteClose(int *vqerror, VQFILE *b, int abandon,
                                 unsigned int *nbytes_in,
                                 unsigned int *nbytes_out) {
  VQX_vqWriteClose64(vqerror, b, abandon, nbytes_in, nullptr, nbytes_out,
                     nullptr);
}

extern "C" VQFILE *VQX_vqReadOpen(int *vqerror, FILE *f, int verbosity,
                                  int small, void *unused, int nUnused) {
  report(vqerror, nullptr, VQ_OK);
  if (f == nullptr || (small != 0 && small != 1) || verbosity < 0 ||
      verbosity > 4 || (unused == nullptr && nUnused != 0) ||
      (unused != nullptr && (nUnused < 0 || nUnused > VQ_MAX_UNUSED))) {
    report(vqerror, nullptr, VQ_PARAM_ERROR);
    return nullptr;
  }
  if (std::ferror(f)) {
    report(vqerror, nullptr, VQ_IO_ERROR);
    return nullptr;
  }
  vqFile *b = new_vqfile(f, False);
  if (b == nullptr) {
    report(vqerror, nullptr, VQ_MEM_ERROR);
    return nullptr;
  }
  report(vqerror, b, VQ_OK);
  /* bytes the caller read past the end of a previous stream start this one */
  if (nUnused > 0) std::memcpy(b->buf, unused, static_cast<size_t>(nUnused));
  b->bufN = nUnused;

  int ret = VQX_vqDecompressInit(&b->strm, verbosity, small);
  if (ret != VQ_OK) {
    report(vqerror, b, ret);
    std::free(b);
    return nullptr;
  }
  b->strm.avail_in = static_cast<unsigned int>(b->bufN);
  b->strm.next_in = b->buf;
  b->initialisedOk = True;
  return b;
}

extern "C" int VQX_vqRead(int *vqerror, VQFILE *vb, void *buf, int len) {
  auto *b = static_cast<vqFile *>(vb);
  report(vqerror, b, VQ_OK);
  if (b == nullptr || buf == nullptr || len < 0) {
    report(vqerror, b, VQ_PARAM_ERROR);
    return 0;
  }
  if (b->writing) {
    report(vqerror, b, VQ_SEQUENCE_ERROR);
    return 0;
  }
  if (len == 0) {
    report(vqerror, b, VQ_OK);
    return 0;
  }

  b->strm.avail_out = static_cast<unsigned int>(len);
  b->strm.next_out = static_cast<char *>(buf);
  for (;;) {
    if (std::ferror(b->handle)) {
      report(vqerror, b, VQ_IO_ERROR);
      return 0;
    }
    if (b->strm.avail_in == 0 && !myfeof(b->handle)) {
      size_t n = std::fread(b->buf, 1, VQ_MAX_UNUSED, b->handle);
      if (std::ferror(b->handle)) {
        report(vqerror, b, VQ_IO_ERROR);
        return 0;
      }
      b->bufN = static_cast<Int32>(n);
      b->strm.avail_in = static_cast<unsigned int>(b->bufN);
      b->strm.next_in = b->buf;
    }

    int ret = VQX_vqDecompress(&b->strm);
    if (ret != VQ_OK && ret != VQ_STREAM_END) {
      report(vqerror, b, ret);
      return 0;
    }
    /* The end-of-file probe goes last: it reads from the file, and while
     * buffered input remains or the caller's buffer is full the answer is
     * not needed.  Probing anyway would block on a pipe whose writer is
     * still open (holding back output we already have) and, on a
     * non-blocking descriptor, leave an error indicator behind that fails
     * the next call. */
    if (ret == VQ_OK && b->strm.avail_in == 0 && b->strm.avail_out > 0 &&
        myfeof(b->handle)) {
      report(vqerror, b, VQ_UNEXPECTED_EOF);
      return 0;
    }
    if (ret == VQ_STREAM_END) {
      report(vqerror, b, VQ_STREAM_END);
      return len - static_cast<int>(b->strm.avail_out);
    }
    if (b->strm.avail_out == 0) {
      report(vqerror, b, VQ_OK);
      return len;
    }
  }
}

extern "C" void VQX_vqReadGetUnused(int *vqerror, VQFILE *vb, void **unused,
                                    int *nUnused) {
  auto *b = static_cast<vqFile *>(vb);
  if (b == nullptr) {
    report(vqerror, b, VQ_PARAM_ERROR);
    return;
  }
  if (b->lastErr != VQ_STREAM_END) {
    report(vqerror, b, VQ_SEQUENCE_ERROR);
    return;
  }
  if (unused == nullptr || nUnused == nullptr) {
    report(vqerror, b, VQ_PARAM_ERROR);
    return;
  }
  report(vqerror, b, VQ_OK);
  *nUnused = static_cast<int>(b->strm.avail_in);
  *unused = b->strm.next_in;
}

extern "C" void VQX_vqReadClose(int *vqerror, VQFILE *vb) {
  auto *b = static_cast<vqFile *>(vb);
  report(vqerror, b, VQ_OK);
  if (b == nullptr) {
    report(vqerror, b, VQ_OK);
    return;
  }
  if (b->writing) {
    report(vqerror, b, VQ_SEQUENCE_ERROR);
    return;
  }
  if (b->initialisedOk) VQX_vqDecompressEnd(&b->strm);
  std::free(b);
}

/* ==========================================================================
 * 5. One-shot buffer calls and the handle interface
 * ========================================================================== */

extern "C" int VQX_vqBuffToBuffCompress(char *dest, unsigned int *destLen,
                                        char *source, unsigned int sourceLen,
                                        int blockSize100k, int verbosity,
                                        int workFactor) {
  if (dest == nullptr || destLen == nullptr || source == nullptr ||
      blockSize100k < 1 || blockSize100k > 9 || verbosity < 0 ||
      verbosity > 4 || workFactor < 0 || workFactor > 250)
    return VQ_PARAM_ERROR;
  if (workFactor == 0) workFactor = 30;

  vq_stream strm;
  strm.vqalloc = nullptr;
  strm.vqfree = nullptr;
  strm.opaque = nullptr;
  int ret = VQX_vqCompressInit(&strm, blockSize100k, verbosity, workFactor);
  if (ret != VQ_OK) return ret;

  strm.next_in = source;
  strm.next_out = dest;
  strm.avail_in = sourceLen;
  strm.avail_out = *destLen;

  /* one finishing call either fits the whole stream or proves it does not */
  ret = VQX_vqCompress(&strm, VQ_FINISH);
  if (ret == VQ_FINISH_OK) {
    VQX_vqCompressEnd(&strm);
    return VQ_OUTBUFF_FULL;
  }
  if (ret != VQ_STREAM_END) {
    VQX_vqCompressEnd(&strm);
    return ret;
  }
  *destLen -= strm.avail_out;
  VQX_vqCompressEnd(&strm);
  return VQ_OK;
}

extern "C" int VQX_vqBuffToBuffDecompress(char *dest, unsigned int *destLen,
                                          char *source, unsigned int sourceLen,
                                          int small, int verbosity) {
  if (dest == nullptr || destLen == nullptr || source == nullptr ||
      (small != 0 && small != 1) || verbosity < 0 || verbosity > 4)
    return VQ_PARAM_ERROR;

  vq_stream strm;
  strm.vqalloc = nullptr;
  strm.vqfree = nullptr;
  strm.opaque = nullptr;
  int ret = VQX_vqDecompressInit(&strm, verbosity, small);
  if (ret != VQ_OK) return ret;

  strm.next_in = source;
  strm.next_out = dest;
  strm.avail_in = sourceLen;
  strm.avail_out = *destLen;

  ret = VQX_vqDecompress(&strm);
  if (ret == VQ_OK) {
    /* stopped early: either the input ran out or the output did */
    bool input_ended = strm.avail_out > 0;
    VQX_vqDecompressEnd(&strm);
    return input_ended ? VQ_UNEXPECTED_EOF : VQ_OUTBUFF_FULL;
  }
  if (ret != VQ_STREAM_END) {
    VQX_vqDecompressEnd(&strm);
    return ret;
  }
  *destLen -= strm.avail_out;
  VQX_vqDecompressEnd(&strm);
  return VQ_OK;
}

namespace {

bool is_std_stream(FILE *f) { return f == stdin || f == stdout; }

VQFILE *vqopen_or_vqdopen(const char *path, int fd, const char *mode,
                          int open_mode) {
  bool writing = false;
  int blockSize100k = 9;
  int smallMode = 0;
  const int verbosity = 0;
  const int workFactor = 30;

  if (mode == nullptr) return nullptr;
  for (const char *m = mode; *m != '\0'; m++) {
    switch (*m) {
      case 'r': writing = false; break;
      case 'w': writing = true; break;
      case 's': smallMode = 1; break;
      default:
        if (*m >= '0' && *m <= '9') blockSize100k = *m - '0';
        break; /* anything else is ignored, as in the standard open modes */
    }
  }
  const char *fmode = writing ? "wb" : "rb";

  FILE *fp = nullptr;
  if (open_mode == 0) {
    if (path == nullptr || path[0] == '\0')
      fp = writing ? stdout : stdin;
    else
      fp = std::fopen(path, fmode);
  } else {
    fp = fdopen(fd, fmode);
  }
  if (fp == nullptr) return nullptr;

  int vqerr = VQ_OK;
  VQFILE *b;
  if (writing) {
    if (blockSize100k < 1) blockSize100k = 1;
    if (blockSize100k > 9) blockSize100k = 9;
    b = VQX_vqWriteOpen(&vqerr, fp, blockSize100k, verbosity, workFactor);
  } else {
    char unused[VQ_MAX_UNUSED];
    b = VQX_vqReadOpen(&vqerr, fp, verbosity, smallMode, unused, 0);
  }
  if (b == nullptr) {
    if (!is_std_stream(fp)) std::fclose(fp);
    return nullptr;
  }
  return b;
}

} // namespace

extern "C" VQFILE *VQX_vqopen(const char *path, const char *mode) {
  return vqopen_or_vqdopen(path, -1, mode, 0);
}

extern "C" VQFILE *VQX_vqdopen(int fd, const char *mode) {
  return vqopen_or_vqdopen(nullptr, fd, mode, 1);
}

extern "C" int VQX_vqread(VQFILE *vb, void *buf, int len) {
  auto *b = static_cast<vqFile *>(vb);
  if (b == nullptr) return -1;
  /* the end of the stream is sticky: later calls do not touch the file */
  if (b->lastErr == VQ_STREAM_END) return 0;
  int vqerr;
  int n = VQX_vqRead(&vqerr, b, buf, len);
  return (vqerr == VQ_OK || vqerr == VQ_STREAM_END) ? n : -1;
}

extern "C" int VQX_vqwrite(VQFILE *b, void *buf, int len) {
  if (b == nullptr) return -1;
  int vqerr;
  VQX_vqWrite(&vqerr, b, buf, len);
  return vqerr == VQ_OK ? len : -1;
}

extern "C" int VQX_vqflush(VQFILE * /*b*/) {
  /* Compressed bytes can only leave at block boundaries; forcing a block out
   * here would change the stream, so flushing is deliberately a no-op. */
  return 0;
}

extern "C" void VQX_vqclose(VQFILE *vb) {
  auto *b = static_cast<vqFile *>(vb);
  if (b == nullptr) return;
  FILE *fp = b->handle;
  if (b->writing) {
    int vqerr;
    VQX_vqWriteClose(&vqerr, b, 0, nullptr, nullptr);
    if (vqerr != VQ_OK) {
      VQX_vqWriteClose(&vqerr, b, 1, nullptr, nullptr);
      if (vqerr != VQ_OK) {
        /* The abandoning close refuses a file whose error indicator is set,
         * which would leak the handle and its stream's work arrays: this
         * call is the caller's last chance, so release them here. */
        VQX_vqCompressEnd(&b->strm);
        std::free(b);
      }
    }
  } else {
    int vqerr;
    VQX_vqReadClose(&vqerr, b);
  }
  if (!is_std_stream(fp)) std::fclose(fp);
}

extern "C" const char *VQX_vqerror(VQFILE *vb, int *errnum) {
  auto *b = static_cast<vqFile *>(vb);
  int e = (b == nullptr) ? VQ_PARAM_ERROR : b->lastErr;
  if (e > 0) e = 0; /* progress codes such as VQ_STREAM_END read as "OK" */
  if (errnum != nullptr) *errnum = e;
  if (e < -15) return "???"; /* not a code of this library */
  return vq_internal::vqerrorstrings[-e];
}
