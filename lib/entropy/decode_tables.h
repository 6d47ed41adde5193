// decode_tables.h -- selectors and decode tables of one block, rebuilt by
// the decoder from what the block header transmitted.
#pragma once

#include "decode/decoder_state.h"

// s->selectorMtf[0..nSelectors) -> s->selector[].
void decode_selectors(DState *s, Int32 nGroups, Int32 nSelectors);

// s->len rows -> s->limit, s->base, s->perm and s->minLens.
void build_decode_tables(DState *s, Int32 nGroups, Int32 alphaSize);
