// stream_writer.cpp -- the stream's framing around the coded blocks.
//
// Block bit strings are not byte-aligned, so each is joined at the bit
// offset where the previous one ended; the join shifts 24 bits per step
// (see common/bit_writer.h), not one bit at a time.
#include "encode/stream_writer.h"

#include "common/format.h"

void stream_write_header(BitStreamWriter &bw, Int32 level) {
  bw.put_bytes(vq_format::kStreamMagic, 3);
  bw.put_u8(static_cast<UChar>(vq_format::kLevelDigitBase + level));
}

void stream_append_block(BitStreamWriter &bw, const CodedBlock &block) {
  bw.append(block.bytes, block.nbits);
}

void stream_write_trailer(BitStreamWriter &bw, UInt32 combined_crc) {
  bw.put_bytes(vq_format::kEndMagic, 6);
  bw.put_u32(combined_crc);
  bw.finish();
}
