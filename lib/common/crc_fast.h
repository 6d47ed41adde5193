// crc_fast.h -- the stream CRC over a run of bytes, eight bytes per step.
//
// The one-byte table step makes every byte wait for the previous one's
// lookup.  Here eight bytes are folded at once through eight tables (table k
// holds a byte's effect k bytes further on), so the eight lookups of a step
// are independent and the dependency chain is one step per eight bytes.
// Same polynomial, bit order and running value as VQ_UPDATE_CRC, so the two
// can be mixed freely (crc.h has the byte step).
#ifndef VQPAK_CRC_FAST_H
#define VQPAK_CRC_FAST_H

#include <cstddef>

#include "common/types.h"

namespace vq_fast {

// Folds n bytes at p into the running CRC value crc (not finalised).
UInt32 crc_update_bytes(UInt32 crc, const UChar *p, size_t n);

}  // namespace vq_fast

#endif  // VQPAK_CRC_FAST_H
