// key_sort.h -- the rotation order of a block with no long repeats, by a
// radix pass on two bytes and a sort of cached eight-byte keys.
//
// Meant for blocks that look random: their rotations part after three
// bytes or so, so the two-byte buckets are small and the next eight bytes,
// read once into a key, nearly always decide.  A block of n distinct
// rotations has one sorted order, so this yields exactly what the other
// sorts yield; a block with equal rotations (a whole repetition), and any
// block whose rotations share too long prefixes to be cheap, is declined.
#ifndef VQ_SORT_KEY_SORT_H
#define VQ_SORT_KEY_SORT_H

#include <cstdint>
#include <span>

namespace vq_internal {

// Bytes past the block's end that the sort writes (a copy of its first
// bytes, so that keys read across the end without wrapping).
inline constexpr int32_t kKeySortOvershoot = 16;

// Sorts the rotations of block[0..n) into ptr[0..n) and stores the row of
// rotation 0 in *orig_ptr.  n must be at least kKeySortOvershoot, and
// block must have kKeySortOvershoot writable bytes behind it, which are
// overwritten; the block itself is only read.  buckets needs 65536 words.
// Returns false, with ptr and buckets clobbered, when a two-byte bucket is
// large, when telling rotations apart needs many more bytes than a random
// block does, or when two rotations are equal.  Allocates nothing.
// How the keys of a small bucket are ranked: with the widest compares the
// processor has, or portably (for tests, which compare the two).
enum class KeyRankPath { kAuto, kPortable };

bool sort_rotations_by_keys(uint8_t *block, int32_t n, uint32_t *ptr,
                            std::span<uint32_t> buckets, int32_t *orig_ptr,
                            KeyRankPath path = KeyRankPath::kAuto);

// Whether kAuto ranks with the wide compares on this processor, as the
// feature override leaves it (for the tests of that override).
bool key_rank_uses_compares();

} // namespace vq_internal

#endif // VQ_SORT_KEY_SORT_H
