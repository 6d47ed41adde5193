// mtf_encode.cpp -- the encoder's move-to-front and zero-run stage: the
// sorted block becomes a string of 16-bit symbols (RUNA/RUNB digits for runs
// of front-of-list results, position + 1 otherwise, EOB last) and their
// frequencies.
//
// Why it is fast: move-to-front on binary data walks far down the list; the
// walk is a memchr plus a memmove (many bytes per step) instead of a byte
// loop.  The symbols are written over the rotation order they are computed
// from (see common/workspace.h), so nothing is allocated.
#include <cstring>

#include "common/internal.h"

namespace vq_internal {

void make_maps_e(EState *s) {
  s->nInUse = 0;
  for (Int32 i = 0; i < 256; i++)
    if (s->inUse[i]) {
      s->unseqToSeq[i] = static_cast<UChar>(s->nInUse);
      s->nInUse++;
    }
}

namespace {

// The symbols overlay the rotation order they are computed from (see
// common/workspace.h), so the same bytes are read as 32-bit entries and
// written as 16-bit symbols in one loop.  Storing through memcpy tells the
// compiler the two views may alias; it compiles to one 16-bit store.
[[gnu::always_inline]] inline void put_symbol(UChar *symbols, Int32 i, UInt16 v) {
  std::memcpy(symbols + 2 * static_cast<size_t>(i), &v, sizeof v);
}

// Writes a run of zPend >= 1 front-of-list results as bijective base-2
// digits, least significant first: RUNA weighs 1 and RUNB 2 at each digit.
// Returns the new write index.
inline Int32 flush_zero_run(EState *s, UChar *mtfv, Int32 wr, Int32 zPend) {
  zPend--;
  for (;;) {
    const UInt16 sym = (zPend & 1) ? VQ_RUNB : VQ_RUNA;
    put_symbol(mtfv, wr++, sym);
    s->mtfFreq[sym]++;
    if (zPend < 2) break;
    zPend = (zPend - 2) / 2;
  }
  return wr;
}

} // namespace

void generate_mtf_values(EState *s) {
  make_maps_e(s);
  const Int32 EOB = s->nInUse + 1;
  for (Int32 i = 0; i <= EOB; i++) s->mtfFreq[i] = 0;

  const UInt32 *ptr = s->ptr;
  const UChar *block = s->block;
  UChar *const mtfv = reinterpret_cast<UChar *>(s->mtfv);
  const Int32 nblock = s->nblock;

  // The whole list is kept as a permutation of 0..255: entries past nInUse
  // never move and never match, so memchr below needs no length bound and
  // never reads an unset byte.
  UChar yy[256];
  for (Int32 i = 0; i < 256; i++) yy[i] = static_cast<UChar>(i);

  // mtfv overlays ptr.  After reading ptr[0..i] at most i + 1 symbols have
  // been written (a run of k results takes at most k digits), so every
  // 16-bit store lands in bytes of ptr entries already consumed.
  Int32 wr = 0;
  Int32 zPend = 0;
  for (Int32 i = 0; i < nblock; i++) {
    // Hot: once per block byte.
    Int32 j = static_cast<Int32>(ptr[i]) - 1;
    if (j < 0) j += nblock;
    const UChar ll_i = s->unseqToSeq[block[j]];

    if (yy[0] == ll_i) {
      zPend++;
      continue;
    }
    if (zPend > 0) {
      wr = flush_zero_run(s, mtfv, wr, zPend);
      zPend = 0;
    }

    // Move ll_i to the front.  Position 1 is by far the commonest move, so
    // it is a swap; otherwise find the entry with memchr and shift the
    // prefix with memmove, both of which run many bytes per step on the
    // long walks that binary data produces.
    Int32 p;
    if (yy[1] == ll_i) {
      yy[1] = yy[0];
      p = 1;
    } else {
      p = static_cast<Int32>(
          static_cast<const UChar *>(std::memchr(yy + 2, ll_i, 254)) - yy);
      std::memmove(yy + 1, yy, static_cast<size_t>(p));
    }
    yy[0] = ll_i;

    put_symbol(mtfv, wr++, static_cast<UInt16>(p + 1));
    s->mtfFreq[p + 1]++;
  }
  if (zPend > 0) wr = flush_zero_run(s, mtfv, wr, zPend);

  put_symbol(mtfv, wr++, static_cast<UInt16>(EOB));
  s->mtfFreq[EOB]++;
  s->nMTF = wr;
}

} // namespace vq_internal
