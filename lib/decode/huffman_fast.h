// huffman_fast.h -- the table-driven symbol loop of the block decoder.
//
// The resumable parser (block_parser.cpp) reads every Huffman code one bit at
// a time so that it can stop anywhere.  While plenty of input is at hand that
// is wasted care: this loop decodes the same symbols with one table lookup
// each from a 64-bit bit buffer held in locals, and does the move-to-front
// and run bookkeeping inline.  It never reports an error and never reads the
// end-of-block symbol: whenever the next symbol is one it does not handle
// plainly (a bad code, a group or block limit about to be broken, the end of
// the block, or fewer than 8 input bytes left), it stops *before* that symbol
// with the decoder's variables exactly as the bit-by-bit path would have them
// there, and the bit-by-bit path carries on.  So every check, result code and
// input count stays the literal decoder's own.
#ifndef VQPAK_HUFFMAN_FAST_H
#define VQPAK_HUFFMAN_FAST_H

#include "decode/decoder_state.h"

namespace vq_fast {

// The variables of the block-data loop that the fast loop advances.  The
// literal decoder keeps them in its own work record and copies them in and
// out around a call.
struct SymbolLoop {
  Int32 groupNo, groupPos, nSelectors;
  Int32 gSel, gMinlen;
  Int32 *gLimit, *gBase, *gPerm;
  Int32 nblock, nblockMAX, EOB;
  Int32 es, N;  // zero run being read (valid while in_run)
  bool in_run;  // stopped inside a zero run, before its next digit
  bool first;   // the next symbol is the block's first
  // What the last symbol's reads leave behind, as the literal decoder has
  // it: a call repeated after a later error resumes from these.
  Int32 zn, zvec, nextSym;
};

// Builds the first-level lookup tables of the block's nGroups code tables
// from their limit/base/perm rows; symbols from eob (the end-of-block
// symbol) up are left out.  Once per block, before the first symbol.
void build_symbol_tables(DState *s, Int32 nGroups, Int32 eob);

// Decodes symbols while it safely can; returns how many it consumed (0 when
// it could not take even one).  Needs build_symbol_tables for this block.
// When it took symbols, s->state is the read state of the last one, as the
// literal decoder would have left it.
Int32 decode_symbols_fast(DState *s, SymbolLoop &loop);

// The loop decode_symbols_fast takes for a record that allows every loop
// (symbolIsaLimit kSymbolsAny), as the processor and the feature override
// leave it; for the tests of that override.
enum class SymbolLoopKind { kBaseline, kFrontInRegister, kWide };
SymbolLoopKind chosen_symbol_loop();

// The input the fast loop needs before it starts at all; below this the
// bit-by-bit path is the cheaper one.
inline constexpr UInt32 kFastMinInput = 16;

// Fewest selectors (groups of 50 symbols) for which a block takes the fast
// symbol loop.  Its setup -- a first-level table per code table, the list
// flattened and back -- costs about what the literal decoder takes for a
// few hundred symbols, so a block of a few bytes (one per flush, say) was
// decoded several times slower than before the loop existed.
inline constexpr Int32 kFastMinSelectors = 4;
inline bool worth_fast_symbols(Int32 nSelectors) { return nSelectors >= kFastMinSelectors; }

}  // namespace vq_fast

#endif  // VQPAK_HUFFMAN_FAST_H
