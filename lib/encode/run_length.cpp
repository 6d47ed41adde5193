// run_length.cpp -- the encoder's input stage: takes the caller's bytes
// into the block, coding runs of 4..255 equal bytes as four copies and a
// count, and keeps the block CRC and the in-use map of the block bytes.
//
// Where the time goes: this is the encoder's one per-byte loop.  It keeps
// its working fields in a small record of locals (RunFront) for the length
// of a call, because every store through a byte pointer may alias any field
// of the state record and would otherwise force the compiler to reload them
// all after each byte.
#include "encode/run_length.h"

#include "common/internal.h"
#include "common/stream_totals.h"

void init_rl(EState *s) {
  s->state_in_ch = 256;
  s->state_in_len = 0;
}

Bool is_empty_rl(EState *s) {
  return (s->state_in_ch < 256 && s->state_in_len > 0) ? False : True;
}

namespace {

// The front end's working set, copied out of the EState for the length of a
// gathering loop so that it lives in registers (see the file header).
struct RunFront {
  UChar *block;
  Bool *inUse;
  Int32 nblock;
  UInt32 crc;
  UInt32 ch; // pending byte, 256 when none
  Int32 len; // pending run length, 0..255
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

// Writes the pending run into the block: up to three bytes literally, a
// longer run as four copies and a count of the rest.  The CRC covers the
// original bytes, so it is fed the full run length.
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

// HOT: the per-byte step of the front end, inlined into both gathering
// loops.  The first branch is the common case of text-like data -- a lone
// pending byte followed by a different one -- and appends it directly
// instead of going through the general run writer.
[[gnu::always_inline]] inline void take_byte(RunFront &f, UInt32 b) {
  if (b != f.ch && f.len == 1) {
    UChar c = static_cast<UChar>(f.ch);
    VQ_UPDATE_CRC(f.crc, c);
    f.inUse[c] = True;
    f.block[f.nblock] = c;
    f.nblock++;
    f.ch = b;
  } else if (b != f.ch || f.len == 255) {
    // a new byte value, or a run at its 255-byte cap: the 256th equal byte
    // starts a fresh run
    if (f.ch < 256) put_run(f);
    f.ch = b;
    f.len = 1;
  } else {
    f.len++;
  }
}

} // namespace

// The three steps a block passes on its way in; they are also driven
// directly by the benchmark, so they live in vq_internal.
namespace vq_internal {

void prepare_new_block(EState *s) {
  s->nblock = 0;
  s->bw.n = 0;
  s->state_out_pos = 0;
  VQ_INITIALISE_CRC(s->blockCRC);
  for (int i = 0; i < 256; i++) s->inUse[i] = False;
  s->blockNo++;
}

void flush_rl(EState *s) {
  if (s->state_in_ch < 256) add_pair_to_block(s);
  init_rl(s);
}

Bool copy_input_until_stop(EState *s) {
  vq_stream *strm = s->strm;
  const UChar *in = reinterpret_cast<const UChar *>(strm->next_in);
  UInt32 avail = strm->avail_in;
  const UInt32 avail_at_entry = avail;
  const Int32 nblockMAX = s->nblockMAX;
  RunFront f = load_front(s);

  if (s->mode == VQ_M_RUNNING) {
    // HOT: one iteration per input byte
    while (f.nblock < nblockMAX && avail > 0) {
      take_byte(f, *in);
      in++;
      avail--;
    }
  } else {
    // flushing or finishing: stop exactly at the point fixed by the caller
    UInt32 expect = s->avail_in_expect;
    // HOT: one iteration per input byte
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
