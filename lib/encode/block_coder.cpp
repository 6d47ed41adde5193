// block_coder.cpp -- turns one gathered block into its bit string, and the
// single-threaded stream's per-block step that frames it.
//
// The coding stages run in this order, all inside the block's workspace:
// the in-use map from the block's bytes (one pass, kept out of the
// run-length stage's loop), the block sorter (lib/sort), move-to-front
// and zero-run coding (mtf_encode.cpp), then table selection and
// transmission (lib/entropy/table_select.cpp).  Nothing is allocated per block: the
// symbols are written over the sorted order they are computed from, and the
// output bytes go behind the block's own bytes once the sort is done.
//
// The single-threaded stream codes each block straight into the stream's
// own bit writer, so no join is needed there; code_block_alone is the same
// coder writing a bit string of its own, for joining by the stream writer.
#include "encode/block_coder.h"

#include <cstring>

#include "common/internal.h"
#include "encode/extreme.h"
#include "encode/stream_writer.h"
#include "sort/block_sorter.h"

void mark_block_in_use(EState *s) {
  // Four maps, one per byte position mod 4, so that neighbouring bytes of
  // equal value do not store to the same place one after the other; they
  // are OR-ed at the end.  No counting, no branches: one store per byte.
  constexpr int kLanes = 4;
  UChar seen[kLanes][256];
  std::memset(seen, 0, sizeof seen);
  const UChar *b = s->block;
  const Int32 n = s->nblock;
  Int32 i = 0;
  // HOT: once per block byte, four bytes per step.
  for (; i + kLanes <= n; i += kLanes) {
    seen[0][b[i]] = 1;
    seen[1][b[i + 1]] = 1;
    seen[2][b[i + 2]] = 1;
    seen[3][b[i + 3]] = 1;
  }
  for (; i < n; i++) seen[0][b[i]] = 1;
  for (int v = 0; v < 256; v++)
    s->inUse[v] = (seen[0][v] | seen[1][v] | seen[2][v] | seen[3][v]) ? True : False;
}

void sort_gathered_block(EState *s) {
  s->origPtr = sort_block(s->ws, s->nblock, s->workFactor, s->verbosity, nullptr, nullptr,
                          &s->last_column_ready);
}

void write_block_head(EState *s) {
  s->bw.put_bytes(vq_format::kBlockMagic, 6);
  s->bw.put_u32(s->blockCRC);
  // Randomised flag: this writer never randomises.
  s->bw.put(1, 0);
  s->bw.put(24, static_cast<UInt32>(s->origPtr));
}

void write_sorted_block(EState *s) {
  write_block_head(s);
  vq_internal::generate_mtf_values(s);
  vq_internal::send_mtf_values(s);
}

CodedBlock code_block_alone(EState *s) {
  mark_block_in_use(s);
  sort_gathered_block(s);
  s->bw.start(s->ws.coded_output(s->nblock));
  write_sorted_block(s);
  const long long nbits = s->bw.bit_count();
  s->bw.finish();
  return CodedBlock{s->bw.out, nbits};
}

// ---- Exported stage entry points ---------------------------------------------

void VQX_bsInitWrite(EState *s) {
  s->bw.live = 0;
  s->bw.buff = 0;
}

// One block of the single-threaded stream: the CRCs, the sort, the stream
// header before the first block and the trailer after the last.  An empty
// block (a stream or flush with no input) writes only framing.
void VQX_compressBlock(EState *s, Bool is_last_block) {
  if (s->extreme && s->nblock > 0) {
    compress_region_in_stream(s, is_last_block);
    return;
  }
  if (s->nblock > 0) {
    VQ_FINALISE_CRC(s->blockCRC);
    s->combinedCRC = crc_combine(s->combinedCRC, s->blockCRC);
    // The first block shares its output area with the stream header.
    if (s->blockNo > 1) s->bw.n = 0;

    if (s->verbosity >= 2)
      VPrintf("    block %d: crc = 0x%08x, combined CRC = 0x%08x, "
              "size = %d\n",
              s->blockNo, s->blockCRC, s->combinedCRC, s->nblock);

    mark_block_in_use(s);
    sort_gathered_block(s);
  }

  // Output goes behind the block's bytes; everything the sort kept there
  // is dead by now.
  s->bw.out = s->ws.coded_output(s->nblock);

  if (s->blockNo == 1) {
    VQX_bsInitWrite(s);
    stream_write_header(s->bw, s->blockSize100k);
  }

  if (s->nblock > 0) write_sorted_block(s);

  if (is_last_block) {
    if (s->verbosity >= 2)
      VPrintf("    final combined CRC = 0x%08x\n   ", s->combinedCRC);
    stream_write_trailer(s->bw, s->combinedCRC);
  }
}

// ---- Bit writer entry points for the stage tests -----------------------------

namespace vq_internal {

void bs_put_bits(EState *s, Int32 n, UInt32 v) { s->bw.put(n, v); }
void bs_put_u32(EState *s, UInt32 u) { s->bw.put_u32(u); }
void bs_put_u8(EState *s, UChar c) { s->bw.put_u8(c); }
void bs_finish(EState *s) { s->bw.finish(); }

} // namespace vq_internal
