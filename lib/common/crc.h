// crc.h -- the stream's CRC: 32-bit polynomial 0x04C11DB7, most significant
// bit first, start 0xffffffff, final complement.  One table lookup folds a
// whole byte into the running value; the table is in crc_table.cpp.  Spans
// of bytes go through crc_update_span: sixteen bytes per carry-less
// multiply where the processor has one (crc_fold.cpp), else eight bytes per
// table step (crc_bytes.cpp), which also serves as the reference for it.
//
// The block CRC covers a block's original bytes; the combined CRC folds the
// block CRCs of a stream together in order (rotate left by one, xor).
#pragma once

#include <cstddef>
#include <cstring>

#include "common/types.h"

extern "C" {
VQ_API extern const UInt32 VQX_crc32Table[256];
}

inline constexpr UInt32 kCrcStart = 0xffffffffu;

[[gnu::always_inline]] inline UInt32 crc_update(UInt32 crc, UChar b) {
  return (crc << 8) ^ VQX_crc32Table[(crc >> 24) ^ b];
}

// The CRC after the n bytes at bytes, from crc; the same value as n
// byte-wise updates.  Takes the fastest way this processor offers.
UInt32 crc_update_span(UInt32 crc, const UChar *bytes, std::size_t n);

// The same value by eight-byte table steps, on every processor.
UInt32 crc_update_span_table(UInt32 crc, const UChar *bytes, std::size_t n);

// True when crc_update_span_fold may be called here: an x86 processor with
// the carry-less multiply and byte shuffle instructions.
bool crc_fold_available();

// The same value by carry-less multiply folding; only where
// crc_fold_available() says so.
UInt32 crc_update_span_fold(UInt32 crc, const UChar *bytes, std::size_t n);

// Collects short spans and runs of one byte into a buffer and takes the span
// CRC over it once the buffer is full.  The run-length stage hands out a
// stretch of literal bytes, then a run, then a stretch: on text most of
// them are far shorter than the 64 bytes the folding CRC needs, and the
// table CRC over them cost 4.6 % of decoding.  Copying them into a buffer
// that stays in L1 costs far less than the table steps it saves.  Spans of
// kDirectBytes or more skip the copy.
class CrcGather {
 public:
  explicit CrcGather(UInt32 crc) : crc_(crc) {}
  CrcGather(const CrcGather &) = delete;
  CrcGather &operator=(const CrcGather &) = delete;

  void add(const UChar *bytes, std::size_t n) {
    if (n >= kDirectBytes) {
      flush();
      crc_ = crc_update_span(crc_, bytes, n);
      return;
    }
    if (fill_ + n > kBufferBytes) flush();
    std::memcpy(buffer_ + fill_, bytes, n);
    fill_ += n;
  }

  // n copies of b; n below kDirectBytes (a run count is at most 255).
  void repeat(UChar b, std::size_t n) {
    if (fill_ + n > kBufferBytes) flush();
    std::memset(buffer_ + fill_, b, n);
    fill_ += n;
  }

  // The CRC after everything added so far.
  UInt32 value() {
    flush();
    return crc_;
  }

  static constexpr std::size_t kBufferBytes = 2048;
  static constexpr std::size_t kDirectBytes = 512;

 private:
  void flush() {
    crc_ = crc_update_span(crc_, buffer_, fill_);
    fill_ = 0;
  }

  UInt32 crc_;
  std::size_t fill_ = 0;
  UChar buffer_[kBufferBytes];
};

inline UInt32 crc_combine(UInt32 combined, UInt32 block_crc) {
  return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

// Statement forms, for code that keeps its CRC in a named variable.
#define VQ_UPDATE_CRC(crcVar, cha) ((crcVar) = crc_update((crcVar), (UChar)(cha)))
#define VQ_INITIALISE_CRC(crcVar) ((crcVar) = kCrcStart)
#define VQ_FINALISE_CRC(crcVar) ((crcVar) = ~(crcVar))
