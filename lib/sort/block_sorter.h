// block_sorter.h -- the block sorter's interface: block bytes in, rotation
// order and origPtr out.
//
// order[i] is the start of the i-th smallest cyclic rotation of the block
// (compared as unsigned bytes); origPtr is the index at which order[i] == 0.
// All memory is the caller's workspace; which sort runs is decided in one
// place, sort_block().
#pragma once

#include "common/types.h"
#include "common/workspace.h"

// work_factor is the caller's 1..250 (the stream has already replaced 0 by
// the default); it sets how much the main sort may try before giving up.
// Sorts the nblock >= 1 bytes at ws.block() into ws.order() and returns
// origPtr.  The block bytes are left as they were (the fallback sort
// rebuilds them); the rest of the workspace is scratch.
//
// on_sort_done, when given, is called with ctx after each sort that ran
// (the benchmark times the sorts apart this way, without a copy of the
// choice); the library passes none.
enum class SortKind { kMain, kFallback, kSuffix, kKeys };
using SortDoneHook = void (*)(void *ctx, SortKind kind);

//
// column_ready, when given, asks for the block's last column too (the byte
// before each rotation, in sorted order) where the sort that runs gives it
// at no cost: it is then at ws.last_column(nblock) and *column_ready is
// true.  Otherwise *column_ready is false and that area holds garbage.
Int32 sort_block(const BlockWorkspace &ws, Int32 nblock, Int32 work_factor,
                 Int32 verbosity, SortDoneHook on_sort_done = nullptr,
                 void *ctx = nullptr, bool *column_ready = nullptr);
