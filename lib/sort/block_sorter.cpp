// block_sorter.cpp -- chooses the sort for a block and finds origPtr.
//
// Four sorts live beside each other, because no single one is good on
// every input.  The suffix sorter (suffix_sort.cpp) is linear on any block
// whose rotations are all distinct, and such a block has only one sorted
// order, so it gives exactly what the others would; it takes nearly every
// block.  The key sort (key_sort.cpp) is for random-looking blocks only,
// and it too declines blocks with equal rotations.  The main sort
// (main_sort.cpp) is very fast on data without long repeats but slows on
// them, so it works against a budget; the fallback sort (fallback_sort.cpp)
// costs the same on any block of a given length.
//
// The literal pair decides alone where the order of equal rotations is part
// of the output -- whole repetitions, which the suffix sorter declines --
// and at verbosity 2 and up, whose lines report its work and fallbacks:
// small blocks go straight to the fallback sort, and a main sort that runs
// out of budget is redone by it.  Blocks that look incompressible try the
// key sort (key_sort.cpp) first and then the main sort on a short
// budget, since there they beat the suffix sorter -- unless they visibly
// repeat themselves, where those attempts are slow and fail.  A new sort
// joins them here, and only here.
#include <algorithm>

#include "common/internal.h"
#include "sort/block_sorter.h"
#include "sort/key_sort.h"
#include "sort/sort_predictor.h"
#include "sort/suffix_sort.h"

namespace {

// Below this many bytes the main sort's fixed 65536-bucket overhead is not
// worth it; the fallback sort is used straight away.
constexpr Int32 kMainSortMinBlock = 10000;

void run_fallback(const BlockWorkspace &ws, Int32 nblock, Int32 verbosity) {
  vq_internal::fallback_sort(ws.position_map(), ws.classes(), ws.bucket_bits(),
                             nblock, verbosity);
}

// Returns false when the main sort ran out of budget; the order is garbage
// then.
bool run_main(const BlockWorkspace &ws, Int32 nblock, Int32 work_factor,
              Int32 verbosity) {
  // Callers may pass up to 250, but effort beyond 100 is better spent in
  // the fallback sort, so larger values act as 100.
  const Int32 wfact = std::clamp(work_factor, 1, 100);
  const Int32 budget_init = nblock * ((wfact - 1) / 3);
  Int32 budget = budget_init;

  vq_internal::main_sort(ws.order(), ws.block(), ws.ranks(nblock), ws.radix_table(),
                         nblock, verbosity, &budget);
  if (verbosity >= 3) {
    const Int32 work = budget_init - budget;
    const float ratio = static_cast<float>(work) / static_cast<float>(nblock);
    VPrintf("      %d work, %d block, ratio %5.2f\n", work, nblock,
            static_cast<double>(ratio));
  }
  return budget >= 0;
}

Int32 row_of_rotation_zero(const BlockWorkspace &ws, Int32 nblock) {
  const UInt32 *order = ws.order();
  for (Int32 i = 0; i < nblock; i++)
    if (order[i] == 0) return i;
  VQ_ASSERT_H(false, 1003);
  return -1;
}

// The main sort with a budget far below the work factor's.  If it finishes,
// its order is the one it gives with any larger budget, so the literal one;
// if not, the attempt was short.
bool run_main_briefly(const BlockWorkspace &ws, Int32 nblock) {
  Int32 budget = nblock / 8;
  vq_internal::main_sort(ws.order(), ws.block(), ws.ranks(nblock), ws.radix_table(),
                         nblock, 0, &budget);
  return budget >= 0;
}

} // namespace

Int32 sort_block(const BlockWorkspace &ws, Int32 nblock, Int32 work_factor,
                 Int32 verbosity, SortDoneHook on_sort_done, void *ctx, bool *column_ready) {
  auto done = [&](SortKind kind) {
    if (on_sort_done != nullptr) on_sort_done(ctx, kind);
  };
  if (column_ready != nullptr) *column_ready = false;
  if (!ws.literal_sorts_only && verbosity < 2) {
    if (nblock >= kMainSortMinBlock && vq_internal::looks_incompressible(ws.block(), nblock) &&
        !vq_internal::repeats_itself(ws.block(), nblock)) {
      static_assert(vq_internal::kKeySortOvershoot <= VQ_N_OVERSHOOT,
                    "the block array has room for the key sort's copy");
      Int32 orig_ptr = -1;
      const bool sorted = vq_internal::sort_rotations_by_keys(
          ws.block(), nblock, ws.order(),
          {ws.radix_table(), static_cast<size_t>(BlockWorkspace::kFtabWords)}, &orig_ptr);
      done(SortKind::kKeys);
      if (sorted) return orig_ptr;
      const bool finished = run_main_briefly(ws, nblock);
      done(SortKind::kMain);
      if (finished) return row_of_rotation_zero(ws, nblock);
    }
    const std::span<UInt32> scratch = ws.suffix_scratch(nblock);
    static_assert(vq_internal::suffix_sort_bit_words(vq_format::kMaxBlockBytes) <= BlockWorkspace::kFtabWords,
                  "the radix table holds the suffix sorter's bits");
    Int32 orig_ptr = -1;
    // The column goes where the sorter's scratch is free during its last
    // scan: above the rotated copy of the block, which ends within
    // nblock + VQ_N_OVERSHOOT + 3 bytes of the scratch's start.
    static_assert(VQ_N_OVERSHOOT + 3 < 64, "the column starts above the rotated block");
    UChar *const column = column_ready != nullptr ? ws.last_column(nblock) : nullptr;
    if (scratch.size() >= vq_internal::suffix_sort_scratch_words(nblock) &&
        vq_internal::sort_rotations_fast(
            ws.block(), nblock, ws.order(), scratch, ws.suffix_bits(), &orig_ptr,
            vq_internal::LmsDirect::kTry, column)) {
      done(SortKind::kSuffix);
      if (column_ready != nullptr) *column_ready = true;
      return orig_ptr;
    }
  }

  bool need_fallback = nblock < kMainSortMinBlock;
  if (!need_fallback) {
    need_fallback = !run_main(ws, nblock, work_factor, verbosity);
    done(SortKind::kMain);
    if (need_fallback && verbosity >= 2)
      VPrintf("    too repetitive; using fallback sorting algorithm\n");
  }
  if (need_fallback) {
    run_fallback(ws, nblock, verbosity);
    done(SortKind::kFallback);
  }

  return row_of_rotation_zero(ws, nblock);
}

// Exported wrapper: sorts s->block (s->nblock >= 1 bytes) into s->ptr and
// sets s->origPtr.
extern "C" void VQX_blockSort(EState *s) {
  s->origPtr = sort_block(s->ws, s->nblock, s->workFactor, s->verbosity);
  s->last_column_ready = false;
}
