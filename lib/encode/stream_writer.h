// stream_writer.h -- the stream writer: the 4-byte stream header, the coded
// blocks joined at any bit offset, the end-of-stream marker and the combined
// CRC.
//
// It knows nothing of how a block was coded, so one writer can take the
// bit strings of many block coders in order.
#pragma once

#include "common/bit_writer.h"
#include "common/types.h"
#include "encode/block_coder.h"

// Starts the stream in bw: magic and level digit (level 1..9).
void stream_write_header(BitStreamWriter &bw, Int32 level);

// Appends a block coded on its own at the writer's current bit offset.
void stream_append_block(BitStreamWriter &bw, const CodedBlock &block);

// Ends the stream: end-of-stream marker, the combined CRC, and the last
// partial byte padded with zero bits.
void stream_write_trailer(BitStreamWriter &bw, UInt32 combined_crc);
