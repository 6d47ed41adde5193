// bit_reader.h -- the decoder's resumable MSB-first bit reader.
//
// The caller may hand over input one byte at a time, so a read that finds
// too few bits simply fails; the bytes pulled into the buffer so far stay
// there, and the same read is retried on the next call.  Nothing is lost
// and nothing is read twice.
#pragma once

#include "common/types.h"

struct BitStreamReader {
  UInt32 buff; // pending bits, right-aligned
  Int32 live;  // number of pending bits

  void reset() {
    buff = 0;
    live = 0;
  }

  // The reader of a stream started mid-byte: the first `bits` (0..7) of
  // the next byte are not the stream's.  live goes negative by that much,
  // so the byte's fetch brings it to 8 - bits and take() masks the dropped
  // bits off with the rest above `live`: no extra test on the read path.
  void drop_first(Int32 bits) {
    buff = 0;
    live = -bits;
  }

  // Takes n (1..20) bits, most significant first, into *v.  Returns false
  // when strm's input ran out first.  live stays below n + 8 <= 28, so the
  // 32-bit buffer never overflows.
  bool take(vq_stream *strm, Int32 nbits, Int32 *v) {
    for (;;) {
      if (live >= nbits) {
        *v = static_cast<Int32>((buff >> (live - nbits)) & ((1u << nbits) - 1));
        live -= nbits;
        return true;
      }
      if (strm->avail_in == 0) return false;
      buff = (buff << 8) | static_cast<UInt32>(static_cast<UChar>(*strm->next_in));
      live += 8;
      strm->next_in++;
      strm->avail_in--;
      strm->total_in_lo32++;
      if (strm->total_in_lo32 == 0) strm->total_in_hi32++;
    }
  }
};
