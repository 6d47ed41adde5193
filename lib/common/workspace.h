// workspace.h -- the encoder's three work arrays, and the one place that
// knows which views of them alias which bytes.
//
// Nothing is allocated per block, so one block passes through every stage
// of the encoder inside these arrays (capacity = level x 100000 bytes):
//
//   order   (32-bit x capacity)      the sorted rotation order.  The
//           fallback sort keeps its position map here too.  The move-to-
//           front stage then writes its 16-bit symbols over it, in place:
//           symbol k lands in bytes of order entries already read (see
//           mtf_encode.cpp), which is why the view is safe.
//   block   (32-bit x (capacity + overshoot), seen as bytes)  the gathered
//           block, its first bytes repeated past the end for the sort, and,
//           2-aligned behind those, the main sort's 16-bit ranks.  The
//           fallback sort keeps 32-bit classes over the same bytes and
//           rebuilds the block bytes from a histogram when done.  Once the
//           block is sorted the bytes behind it are dead, so a block's coded
//           output is written there.  Before it is, the suffix sorter's last
//           scan leaves the block's last column (one byte per rotation) at
//           the top end of the array for the move-to-front stage, clear of
//           its own scratch and of the block head already written at the
//           bottom of the coded output.
//   ftab    (32-bit x 65537)         the main sort's radix table, or the
//           fallback sort's bit table of bucket starts, or the suffix
//           sorter's LMS bits.
//
// The suffix sorter writes the order into `order` as well; its scratch (the
// block rotated, then bucket counters) is the words of `block` behind the
// block bytes and their repeated copy, where the main sort keeps its ranks.
//
// Strict aliasing holds throughout: each stage reads and writes an array
// through one type, or through bytes (which may alias anything).  The one
// place where two wider views meet in one loop -- 16-bit symbols stored
// over 32-bit order entries -- stores through memcpy (mtf_encode.cpp).
// The suffix sorter's direct LMS sort (lms_sort.cpp) caches 64-bit words in
// its scratch for the length of one call; it begins their life there
// explicitly and no other view touches them meanwhile.
#pragma once

#include <cstddef>
#include <span>

#include "common/format.h"
#include "common/types.h"

struct BlockWorkspace {
  UInt32 *arr1; // order, then symbols
  UInt32 *arr2; // block bytes, overshoot and ranks; or classes; then output
  UInt32 *ftab; // radix table or bucket bits
  Int32 capacity;
  // Sort every block with the literal main and fallback sorts only: the
  // oracle that tests and benchmarks check and time the suffix sorter
  // against.  The library never sets it.
  bool literal_sorts_only = false;

  static constexpr Int32 kFtabWords = 65537;
  static constexpr Int32 order_words(Int32 capacity) { return capacity; }
  static constexpr Int32 block_words(Int32 capacity) {
    return capacity + VQ_N_OVERSHOOT;
  }
  // The three arrays' bytes together: every owner allocates exactly these
  // words, and the stream's memory report adds them up from here.
  static constexpr std::size_t bytes(Int32 capacity) {
    return 4 * (static_cast<std::size_t>(order_words(capacity)) +
                static_cast<std::size_t>(block_words(capacity)) + kFtabWords);
  }

  UInt32 *order() const { return arr1; }
  UInt32 *position_map() const { return arr1; }
  UInt16 *symbols() const { return reinterpret_cast<UInt16 *>(arr1); }
  UChar *block() const { return reinterpret_cast<UChar *>(arr2); }
  UInt32 *classes() const { return arr2; }
  UInt32 *radix_table() const { return ftab; }
  UInt32 *bucket_bits() const { return ftab; }

  // The ranks go behind the block and its repeated bytes, 2-aligned.
  UInt16 *ranks(Int32 nblock) const {
    Int32 i = nblock + VQ_N_OVERSHOOT;
    if (i & 1) i++;
    return reinterpret_cast<UInt16 *>(block() + i);
  }

  // The suffix sorter's scratch: whole words of arr2 behind the block and
  // its repeated bytes, and the radix table for its bits.
  std::span<UInt32> suffix_scratch(Int32 nblock) const {
    const size_t used = (static_cast<size_t>(nblock) + VQ_N_OVERSHOOT + 3) / 4;
    const size_t words = static_cast<size_t>(block_words(capacity));
    return {arr2 + used, words > used ? words - used : 0};
  }
  std::span<UInt32> suffix_bits() const { return {ftab, static_cast<size_t>(kFtabWords)}; }

  // Where a sorted block's coded bytes go.
  UChar *coded_output(Int32 nblock) const { return block() + nblock; }
  // The last column of a sorted block, as bytes: kLastColumnBefore bytes of
  // room in front of it and kLastColumnAfter behind it (for whole-vector
  // reads), ending at the top of the block array.  For any nblock up to the
  // capacity it starts more than 2 * nblock + 64 bytes above the block, so
  // the block, the suffix sorter's rotated copy of it (which its last scan
  // reads while writing the column) and the first bytes of the coded
  // output stay untouched.
  static constexpr Int32 kLastColumnBefore = 16;
  static constexpr Int32 kLastColumnAfter = 64;
  UChar *last_column(Int32 nblock) const {
    const size_t top = 4 * static_cast<size_t>(block_words(capacity));
    return block() + top - kLastColumnAfter - static_cast<size_t>(nblock);
  }
};
