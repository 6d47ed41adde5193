// walk_reference.h -- the inverse transform's walk twice over, for the tests
// and the fuzz target that compare them: the literal walk, obviously right,
// and the decoder's fast fetch_block on a record set up as the block parser
// leaves it.
#ifndef VQPAK_TESTS_WALK_REFERENCE_H
#define VQPAK_TESTS_WALK_REFERENCE_H

#include <cstddef>
#include <memory>
#include <vector>

#include "common/internal.h"
#include "decode/inverse_transform_fast.h"

namespace vqtest {

using WalkBytes = std::vector<UChar>;

// The literal walk over a sorted column: link position cf[b]++ of byte b's
// bucket to p, then from origPtr follow the links and take each position's
// byte; n + 2 fetches, as the decoder makes.
inline WalkBytes literal_fetches(const WalkBytes &column, UInt32 orig, bool randomised) {
  const std::size_t n = column.size();
  Int32 cf[256] = {};
  for (UChar b : column) cf[b]++;
  for (Int32 v = 0, sum = 0; v < 256; v++) {
    const Int32 c = cf[v];
    cf[v] = sum;
    sum += c;
  }
  std::vector<UInt32> link(n);
  for (std::size_t p = 0; p < n; p++) link[static_cast<std::size_t>(cf[column[p]]++)] = static_cast<UInt32>(p);
  RandMask mask;
  mask.reset();
  WalkBytes out(n + 2);
  UInt32 p = orig;
  for (UChar &b : out) {
    p = link[p];
    b = static_cast<UChar>(column[p] ^ (randomised ? mask.next() : 0u));
  }
  return out;
}

// What fetch_block left: its n + 2 fetches and the record's first-fetch state.
struct FastFetches {
  WalkBytes bytes;
  Int32 k0 = -1;
  Int32 nblock_used = -1;
};

// fetch_block over the column; with lend_log, a log of exactly n bytes is
// lent, as the threaded decoder lends its held buffer (so a log that runs
// past its store shows under ASan).
inline FastFetches fast_fetches(const WalkBytes &column, UInt32 orig, bool randomised,
                                bool lend_log) {
  const Int32 n = static_cast<Int32>(column.size());
  auto d = std::make_unique<DState>();
  std::vector<UInt32> tt(column.begin(), column.end());
  std::vector<UChar> log(lend_log ? column.size() : 0);
  d->tt = tt.data();
  d->walk_log = lend_log ? log.data() : nullptr;
  d->origPtr = static_cast<Int32>(orig);
  d->blockRandomised = randomised ? True : False;
  Int32 count[256] = {};
  for (UChar b : column) count[b]++;
  d->cftab[0] = 0;
  for (Int32 v = 0; v < 256; v++) d->cftab[v + 1] = d->cftab[v] + count[v];
  vq_fast::fetch_block(d.get(), n);
  const UChar *bytes = reinterpret_cast<const UChar *>(tt.data());
  return FastFetches{WalkBytes(bytes, bytes + n + 2), d->k0, d->nblock_used};
}

} // namespace vqtest

#endif // VQPAK_TESTS_WALK_REFERENCE_H
