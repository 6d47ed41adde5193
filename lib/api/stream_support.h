// stream_support.h -- what every stream entry point shares: the caller's
// memory hooks with their defaults, the liveness check of a stream record,
// and the parameter checks of the public calls.
#pragma once

#include <cstddef>
#include <cstring>

#include "common/format.h"
#include "common/types.h"

// Fills in whichever of the caller's two hooks is missing.
void install_default_allocator(vq_stream *strm);

inline void *vq_alloc(vq_stream *strm, Int32 bytes) {
  return strm->vqalloc(strm->opaque, bytes, 1);
}

inline void vq_free(vq_stream *strm, void *p) {
  if (p != nullptr) strm->vqfree(strm->opaque, p);
}

struct EState;
struct DState;

// The leading fields both state records share (see StreamDirection).
struct StateHead {
  vq_stream *strm;
  StreamDirection direction;
};

template <typename State>
constexpr StreamDirection direction_of();
template <>
constexpr StreamDirection direction_of<EState>() { return StreamDirection::kCompress; }
template <>
constexpr StreamDirection direction_of<DState>() { return StreamDirection::kDecompress; }

// Every entry point on a live stream checks the record this way: a record
// copied or moved after init has a back-pointer that no longer matches, and
// a record of the other direction has the other tag.  The head is copied
// out as bytes, which is defined whichever record the pointer really
// addresses (both begin with the same two fields).
template <typename State>
State *live_state(vq_stream *strm) {
  static_assert(offsetof(State, strm) == offsetof(StateHead, strm) &&
                offsetof(State, direction) == offsetof(StateHead, direction));
  if (strm == nullptr || strm->state == nullptr) return nullptr;
  StateHead head;
  std::memcpy(&head, strm->state, sizeof head);
  if (head.strm != strm || head.direction != direction_of<State>()) return nullptr;
  return static_cast<State *>(strm->state);
}

// A compression record's gathering state as a new stream starts it: no
// block yet, no run pending, the protocol running.  s->ws must be set; the
// stream's init and the block layer's cutter (which has the block array
// alone) both start here.
void compress_state_start(EState *s, int blockSize100k, int verbosity, int workFactor);

// The most bytes a live stream can take through its hooks with its
// settings as they stand (see VQX_vqStreamMemory).
std::size_t compress_stream_memory(const EState *s);
std::size_t decompress_stream_memory(const DState *s);

// After a VQX_vqDecompress call that returned VQ_OK: true when the stream
// holds decoded bytes it could not deliver for want of output space, false
// when it stopped only because its input ran out.
bool decompress_holds_output(vq_stream *strm);

// True when the stream writes a block's bytes only once its CRC has been
// verified (so every byte it wrote before an error is good).
bool decompress_verifies_output(vq_stream *strm);

// True once the stream decodes blocks on workers, which want input read
// well ahead of the block being written out.
bool decompress_wants_lookahead(vq_stream *strm);

// ---- Parameter checks ----------------------------------------------------------
//
// Each public call accepts exactly these ranges; they are written once here
// so that the stream, file and one-shot calls cannot drift apart.

inline bool level_ok(int level) {
  return level >= vq_format::kMinLevel && level <= vq_format::kMaxLevel;
}
inline bool work_factor_ok(int work_factor) {
  return work_factor >= 0 && work_factor <= VQ_MAX_WORK_FACTOR;
}
inline bool verbosity_ok(int verbosity) {
  return verbosity >= 0 && verbosity <= VQ_MAX_VERBOSITY;
}
inline bool small_ok(int small) { return small == 0 || small == 1; }

// The compression calls above the stream (file, one-shot) also check the
// verbosity; the stream's own init does not, and keeps it as given.
inline bool compress_params_ok(int level, int verbosity, int work_factor) {
  return level_ok(level) && verbosity_ok(verbosity) && work_factor_ok(work_factor);
}
inline bool decompress_params_ok(int small, int verbosity) {
  return small_ok(small) && verbosity_ok(verbosity);
}

// 0 asks for the default work factor.
constexpr int effective_work_factor(int work_factor) {
  return work_factor == 0 ? VQ_DEFAULT_WORK_FACTOR : work_factor;
}

// Both init calls are defined to consult the build's type widths; a wrong
// build cannot compile (see common/types.h), so the answer is fixed.
inline int vq_config_ok() { return 1; }
