// bit_writer.h -- the MSB-first bit writer, shared by the block coder and
// the stream writer, and the join that appends one coded bit string to
// another at any bit offset.
//
// Why it is fast: pending bits are kept left-aligned in a 32-bit word and
// whole bytes are drained *before* a field is added, never after.  At most
// 7 bits are pending on entry, so any field of up to 24 bits fits without a
// second check: one short loop and one shift-or per symbol.  The join moves
// 24 bits per step through the same path (byte-aligned joins are a plain
// copy), so joining a block costs a small fraction of coding it.
//
// WideBitWriter is a bulk path for long runs of fields: a 64-bit
// accumulator that stores four bytes at a time, so most fields cost one
// shift-or and a rarely taken branch.  BatchBitWriter, the path the coded
// symbols and selectors take, is faster still: fields of at most 17 bits,
// each given with its code already left-aligned, three added between
// stores, and every store a whole 8-byte word without a test (see its
// comment).  Both borrow a BitStreamWriter's state and hand it back in
// exactly the form the byte-at-a-time writer would have reached, so the
// bytes counted as written (and handed to the caller between blocks) do
// not depend on which path wrote them.
#pragma once

#include <cstring>

#include "common/debug_check.h"
#include "common/load_bytes.h"
#include "common/types.h"

struct BitStreamWriter {
  // The widest field put() takes: at most 7 bits are pending once whole
  // bytes are drained, and the field must fit the rest of the 32-bit word.
  static constexpr Int32 kMaxField = 24;
  static_assert(7 + kMaxField <= 32, "a field fits beside the undrained bits");

  UChar *out;  // output bytes; the caller guarantees the room
  Int32 n;     // bytes written to out
  UInt32 buff; // pending bits, left-aligned; zero below them
  Int32 live;  // number of pending bits

  // Starts an empty bit string at out.
  void start(UChar *dest) {
    out = dest;
    n = 0;
    buff = 0;
    live = 0;
  }

  // HOT: once per coded symbol.  Caller guarantees 1 <= nbits <= 24 and
  // v < 2^nbits.
  [[gnu::always_inline]] void put(Int32 nbits, UInt32 v) {
    // A wider value would be ORed over the bits written before it.
    VQ_DEBUG_CHECK(nbits >= 1 && nbits <= kMaxField && (v >> nbits) == 0);
    while (live >= 8) {
      out[n] = static_cast<UChar>(buff >> 24);
      n++;
      buff <<= 8;
      live -= 8;
    }
    buff |= v << (32 - live - nbits);
    live += nbits;
  }

  void put_u8(UChar c) { put(8, c); }

  void put_u32(UInt32 u) {
    put(8, (u >> 24) & 0xff);
    put(8, (u >> 16) & 0xff);
    put(8, (u >> 8) & 0xff);
    put(8, u & 0xff);
  }

  void put_bytes(const UChar *bytes, Int32 count) {
    for (Int32 i = 0; i < count; i++) put_u8(bytes[i]);
  }

  // Exact length of the bit string so far.
  long long bit_count() const { return 8LL * n + live; }

  // Drains everything; the last partial byte goes out with its low bits
  // zero (buff is zero below the pending bits).
  void finish() {
    while (live > 0) {
      out[n] = static_cast<UChar>(buff >> 24);
      n++;
      buff <<= 8;
      live -= 8;
    }
    live = 0;
  }

  // Appends the first nbits bits of src (MSB first; bits past nbits in the
  // last byte are ignored).  src must not overlap the bytes this writes.
  void append(const UChar *src, long long nbits) {
    // Drain whole pending bytes first, so that a byte-aligned writer can
    // take whole bytes straight across.
    while (live >= 8) {
      out[n] = static_cast<UChar>(buff >> 24);
      n++;
      buff <<= 8;
      live -= 8;
    }
    const long long whole = nbits / 8;
    if (live == 0) {
      // An empty block string may come with no bytes at all (src null).
      if (whole > 0) std::memcpy(out + n, src, static_cast<size_t>(whole));
      n += static_cast<Int32>(whole);
    } else {
      // Three bytes per step through the ordinary field path.
      long long i = 0;
      for (; i + 3 <= whole; i += 3)
        put(24, (UInt32(src[i]) << 16) | (UInt32(src[i + 1]) << 8) | src[i + 2]);
      for (; i < whole; i++) put(8, src[i]);
    }
    const Int32 rest = static_cast<Int32>(nbits % 8);
    if (rest > 0) put(rest, static_cast<UInt32>(src[whole]) >> (8 - rest));
  }
};

// Hands a bulk writer's bits (n whole bytes in out, then live pending bits
// left-aligned in buff) back to bw.  The byte-at-a-time writer drains whole
// bytes only before a field, so after a last field of last_nbits bits it
// has written exactly (bits - last_nbits) / 8 whole bytes; bw is left in
// that state.  That point may lie behind the bulk writer's (bytes it stored
// past it stay in out: bw will store the same values there again) or ahead
// of it (whole bytes still pending there are stored now).
inline void hand_back_bits(UChar *out, Int32 n, UInt64 buff, Int32 live, BitStreamWriter &bw,
                           Int32 last_nbits) {
  const long long bits = 8LL * n + live;
  const Int32 keep_n = static_cast<Int32>((bits - last_nbits) / 8);
  // The pending bits seen from byte keep_n on.
  UInt64 tail = buff;
  for (Int32 i = n; i < keep_n; i++) {
    out[i] = static_cast<UChar>(tail >> 56);
    tail <<= 8;
  }
  for (Int32 i = n - 1; i >= keep_n; i--) tail = (tail >> 8) | (static_cast<UInt64>(out[i]) << 56);
  bw.n = keep_n;
  bw.live = static_cast<Int32>(bits - 8LL * keep_n);
  bw.buff = static_cast<UInt32>(tail >> 32);
}

// The bulk writer (see the file header).  Pending bits are left-aligned in
// a 64-bit word, fewer than 32 of them between fields.
struct WideBitWriter {
  UChar *out;
  Int32 n;     // bytes stored to out
  UInt64 buff; // pending bits, left-aligned; zero below them
  Int32 live;  // number of pending bits, < 32 between fields

  static constexpr Int32 kMaxField = 32;
  static_assert(31 + kMaxField <= 64, "a field fits beside the pending bits");

  // Takes over bw's pending bits (at most 31, left-aligned in 32).
  explicit WideBitWriter(const BitStreamWriter &bw)
      : out(bw.out), n(bw.n), buff(static_cast<UInt64>(bw.buff) << 32), live(bw.live) {}

  // HOT: once per coded symbol.  Caller guarantees 1 <= nbits <= 32 and
  // v < 2^nbits; with fewer than 32 bits pending the field always fits.
  [[gnu::always_inline]] void put(Int32 nbits, UInt32 v) {
    VQ_DEBUG_CHECK(live < 32 && nbits >= 1 && nbits <= kMaxField &&
                   (nbits == 32 || (v >> nbits) == 0));
    buff |= static_cast<UInt64>(v) << (64 - live - nbits);
    live += nbits;
    if (live >= 32) {
      // Four bytes at once, most significant first.
      const UInt32 top = static_cast<UInt32>(buff >> 32);
      out[n] = static_cast<UChar>(top >> 24);
      out[n + 1] = static_cast<UChar>(top >> 16);
      out[n + 2] = static_cast<UChar>(top >> 8);
      out[n + 3] = static_cast<UChar>(top);
      n += 4;
      buff <<= 32;
      live -= 32;
    }
  }

  void hand_back(BitStreamWriter &bw, Int32 last_nbits) const {
    hand_back_bits(out, n, buff, live, bw, last_nbits);
  }
};

// The symbol writer.  A field is given as its code already left-aligned in
// 64 bits (code << (64 - len), see align()) and its length, both looked up
// from tables made once per block: per field one shift right below the
// pending bits, one OR and one add.
//
// Why it is fast: nothing in put() branches.  After a flush at most 7 bits
// are pending, so three fields (7 + 3 * 17 = 58 bits) always fit the 64-bit
// word; the caller calls flush() after every third field at most.  flush()
// stores all eight bytes of the word, whole or not, advances by the whole
// bytes only and keeps the rest pending: a store and three shifts instead
// of a branch on the fill level, which depends on the data and was
// mispredicted often.  The bytes stored past the whole ones are stored
// again by the next flush, so the output needs 8 bytes of room past the
// last byte written (the block's output area has far more).
struct BatchBitWriter {
  static constexpr Int32 kMaxField = 17;
  static constexpr Int32 kFieldsPerFlush = 3;
  static_assert(7 + kFieldsPerFlush * kMaxField <= 64, "fields between flushes fit the word");

  // A code of len bits (1..kMaxField), left-aligned.
  static constexpr UInt64 align(Int32 len, UInt32 code) {
    return static_cast<UInt64>(code) << (64 - len);
  }

  UChar *out;
  Int32 n;     // whole bytes written to out
  UInt64 buff; // pending bits, left-aligned; zero below them
  Int32 live;  // number of pending bits

  // Takes over bw's pending bits (at most 31) and stores the whole bytes
  // among them, so that put() starts from at most 7.
  explicit BatchBitWriter(const BitStreamWriter &bw)
      : out(bw.out), n(bw.n), buff(static_cast<UInt64>(bw.buff) << 32), live(bw.live) {
    flush();
  }

  // HOT: once per coded symbol.  aligned = align(len, code).
  [[gnu::always_inline]] void put(UInt64 aligned, Int32 len) {
    // More than kFieldsPerFlush fields since the last flush would push the
    // word's first bits out.
    VQ_DEBUG_CHECK(len >= 1 && len <= kMaxField && live + len <= 64 &&
                   (aligned << len) == 0);
    buff |= aligned >> live;
    live += len;
  }

  // HOT: after every third field at most.  live < 64 here, so no shift is
  // by the full width.
  [[gnu::always_inline]] void flush() {
    VQ_DEBUG_CHECK(live < 64);
    vq_internal::store_be64(out + n, buff);
    n += live >> 3;
    buff <<= live & ~7;
    live &= 7;
  }

  // Hands the bits back to bw in the state the byte-at-a-time writer would
  // have reached after a last field of last_nbits bits (see hand_back_bits).
  void hand_back(BitStreamWriter &bw, Int32 last_nbits) const {
    hand_back_bits(out, n, buff, live, bw, last_nbits);
  }
};
