// stream_support.h -- what every stream entry point shares: the caller's
// memory hooks with their defaults, the liveness check of a stream record,
// and the parameter checks of the public calls.
#pragma once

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

// Every entry point on a live stream checks the record this way: a record
// copied or moved after init has a back-pointer that no longer matches.
template <typename State>
State *live_state(vq_stream *strm) {
  if (strm == nullptr) return nullptr;
  auto *s = static_cast<State *>(strm->state);
  if (s == nullptr || s->strm != strm) return nullptr;
  return s;
}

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
