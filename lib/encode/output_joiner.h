// output_joiner.h -- joins bit strings one after another straight into the
// caller's output buffer, each starting at the bit where the previous one
// ended, and stops wherever the buffer is full.
//
// The parallel stream codes every block into a bit string of its own, so
// the stream is their concatenation at arbitrary bit offsets.  Joining into
// an intermediate buffer and copying that out would touch every output byte
// twice; this writes each output byte once, into next_out.
//
// Why it is fast: with the join offset at a byte boundary the bytes are a
// plain memcpy; otherwise eight bytes at a time are loaded big-endian,
// shifted right by the offset with the pending bits above them, and stored
// big-endian: one load, two shifts and one store per eight output bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/types.h"

class OutputJoiner {
 public:
  // Copies as much of the first nbits bits of src as fits in out/avail
  // (both advanced).  Bits past nbits in src's last byte must be zero, as
  // the bit writer leaves them.  Returns true when the whole string has
  // been taken; up to 7 of its bits may then still be pending, to be joined
  // with the next string.  Call again with the same string until it
  // returns true.
  bool join(const UChar *src, long long nbits, UChar *&out, UInt32 &avail) {
    const long long whole = nbits >> 3;
    if (done_ < whole) {
      long long k = whole - done_;
      if (k > avail) k = avail;
      copy_shifted(src + done_, static_cast<size_t>(k), out);
      done_ += k;
      avail -= static_cast<UInt32>(k);
      if (done_ < whole) return false;
    }
    const Int32 rest = static_cast<Int32>(nbits & 7);
    if (rest > 0) {
      // The string's last partial byte joins the pending bits; when they
      // make a whole byte, it needs a place in the output.
      const UInt32 last = src[whole];
      if (pending_bits_ + rest >= 8) {
        if (avail == 0) return false;
        *out++ = static_cast<UChar>(pending_ | (last >> pending_bits_));
        avail--;
        pending_ = (last << (8 - pending_bits_)) & 0xff;
        pending_bits_ += rest - 8;
      } else {
        pending_ |= last >> pending_bits_;
        pending_bits_ += rest;
      }
    }
    done_ = 0;
    return true;
  }

  // Ends the joined stream: the pending bits go out as one byte padded with
  // zero bits.  True when nothing is left.
  bool finish(UChar *&out, UInt32 &avail) {
    if (pending_bits_ == 0) return true;
    if (avail == 0) return false;
    *out++ = static_cast<UChar>(pending_);
    avail--;
    pending_ = 0;
    pending_bits_ = 0;
    return true;
  }

 private:
  // count whole bytes of src, each shifted right by the pending bit count
  // with the pending bits above it.
  void copy_shifted(const UChar *src, size_t count, UChar *&out) {
    if (pending_bits_ == 0) {
      if (count > 0) std::memcpy(out, src, count);
      out += count;
      return;
    }
    const Int32 p = pending_bits_;
    std::uint64_t carry = pending_;
    size_t i = 0;
    // HOT: eight output bytes per step.
    for (; i + 8 <= count; i += 8) {
      const std::uint64_t w = load_be64(src + i);
      store_be64(out + i, (carry << 56) | (w >> p));
      carry = (w << (64 - p)) >> 56;
    }
    for (; i < count; i++) {
      const UInt32 b = src[i];
      out[i] = static_cast<UChar>(carry | (b >> p));
      carry = (b << (8 - p)) & 0xff;
    }
    pending_ = static_cast<UInt32>(carry);
    out += count;
  }

  static std::uint64_t load_be64(const UChar *p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little)
      w = __builtin_bswap64(w);
    return w;
  }
  static void store_be64(UChar *p, std::uint64_t w) {
    if constexpr (std::endian::native == std::endian::little)
      w = __builtin_bswap64(w);
    std::memcpy(p, &w, 8);
  }

  UInt32 pending_ = 0;     // pending bits at the top of a byte, zero below
  Int32 pending_bits_ = 0; // 0..7
  long long done_ = 0;     // whole bytes of the current string taken
};
