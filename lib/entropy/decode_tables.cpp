// decode_tables.cpp -- the decoder's side of the coding tables: the
// selectors back from their move-to-front positions, and each table's
// limit/base/perm rows (built by the canonical-code helper in huffman.cpp)
// from its code lengths.  Symbols are then read against these rows in the
// block parser's resumable loop.
#include "entropy/decode_tables.h"

#include "common/internal.h"

// Undoes the move-to-front coding of the selectors in place.  Indices are
// below nGroups <= 6, so the list is a handful of bytes.
void decode_selectors(DState *s, Int32 nGroups, Int32 nSelectors) {
  UChar pos[VQ_N_GROUPS];
  for (Int32 v = 0; v < nGroups; v++) pos[v] = (UChar)v;
  for (Int32 i = 0; i < nSelectors; i++) {
    Int32 v = s->selectorMtf[i];
    const UChar tmp = pos[v];
    for (; v > 0; v--) pos[v] = pos[v - 1];
    pos[0] = tmp;
    s->selector[i] = tmp;
  }
}

// Builds the limit/base/perm rows of every table from its code lengths.
void build_decode_tables(DState *s, Int32 nGroups, Int32 alphaSize) {
  for (Int32 t = 0; t < nGroups; t++) {
    Int32 minLen = 32, maxLen = 0;
    for (Int32 i = 0; i < alphaSize; i++) {
      if (s->len[t][i] > maxLen) maxLen = s->len[t][i];
      if (s->len[t][i] < minLen) minLen = s->len[t][i];
    }
    VQX_hbCreateDecodeTables(&s->limit[t][0], &s->base[t][0], &s->perm[t][0],
                             &s->len[t][0], minLen, maxLen, alphaSize);
    s->minLens[t] = minLen;
  }
}

