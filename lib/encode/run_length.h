// run_length.h -- the encoder's input stage (see run_length.cpp).
//
// A block passes three steps on its way in: prepare_new_block empties it,
// copy_input_until_stop takes input until the block is full or the flush
// or finish point is reached, and flush_rl writes the pending run.  They
// live in vq_internal because the benchmark also drives them directly.
#pragma once

#include "encode/encoder_state.h"

// No pending run.
void init_rl(EState *s);
// True when no run is pending.
Bool is_empty_rl(EState *s);

namespace vq_internal {
void prepare_new_block(EState *s);
void flush_rl(EState *s);
Bool copy_input_until_stop(EState *s);
// The same on one chosen path (the portable one runs everywhere), so tests
// cover every path this machine can run; false, and nothing done, where
// the processor lacks it.  *took is copy_input_until_stop's result.
enum class RunPath { kPortable, kWindows };
bool copy_input_until_stop_on(RunPath path, EState *s, Bool *took);
// The path copy_input_until_stop takes on this processor, as the feature
// override leaves it.
RunPath chosen_run_path();
} // namespace vq_internal
