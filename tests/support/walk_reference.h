// walk_reference.h -- the inverse transform's walk twice over, for the tests
// and the fuzz target that compare them: the literal walk, obviously right,
// and the decoder's fast fetch_block on a record set up as the block parser
// leaves it; and the low-memory output stage over a column, on either path.
#ifndef VQPAK_TESTS_WALK_REFERENCE_H
#define VQPAK_TESTS_WALK_REFERENCE_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/internal.h"
#include "decode/inverse_transform.h"
#include "decode/inverse_transform_fast.h"
#include "sort/block_sorter.h"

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
  bool by_lanes = false;  // walked in many chains, not one
};

// The length of origPtr's cycle through the column's links: n exactly
// when the block is intact (one cycle through every position).
inline std::size_t cycle_length(const WalkBytes &column, UInt32 orig) {
  Int32 cf[256] = {};
  for (UChar b : column) cf[b]++;
  for (Int32 v = 0, sum = 0; v < 256; v++) {
    const Int32 c = cf[v];
    cf[v] = sum;
    sum += c;
  }
  std::vector<UInt32> link(column.size());
  for (std::size_t p = 0; p < column.size(); p++)
    link[static_cast<std::size_t>(cf[column[p]]++)] = static_cast<UInt32>(p);
  std::size_t len = 0;
  UInt32 p = orig;
  do {
    p = link[p];
    len++;
  } while (p != orig);
  return len;
}

// Whether fetch_block must walk the column in many chains: an intact block
// of kMinLaneBlock positions or more (falling back to one chain there
// gives the same bytes, only slowly, and hides faults of the chains).
inline bool walks_by_lanes(const WalkBytes &column, UInt32 orig) {
  return column.size() >= static_cast<std::size_t>(vq_fast::kMinLaneBlock) &&
         cycle_length(column, orig) == column.size();
}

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
  return FastFetches{WalkBytes(bytes, bytes + n + 2), d->k0, d->nblock_used,
                     d->walkedByLanes != False};
}

// The encoder's sorted column of a block (its last column) and origPtr.
inline WalkBytes sorted_column(const WalkBytes &block, UInt32 *orig) {
  vq_stream strm{};
  if (VQX_vqCompressInit(&strm, 9, 0, 30) != VQ_OK) return {};
  const BlockWorkspace ws = static_cast<EState *>(strm.state)->ws;
  std::memcpy(ws.block(), block.data(), block.size());
  const Int32 n = static_cast<Int32>(block.size());
  *orig = static_cast<UInt32>(sort_block(ws, n, 30, 0));
  WalkBytes column(block.size());
  for (Int32 i = 0; i < n; i++) {
    const UInt32 r = ws.order()[i];
    column[static_cast<std::size_t>(i)] = block[r == 0 ? static_cast<std::size_t>(n) - 1 : r - 1];
  }
  VQX_vqCompressEnd(&strm);
  return column;
}

// What the low-memory output stage made of a block: its bytes, written
// outPiece at a time, whether it found the block corrupt, its CRC, and what
// the checking walk before it reported.
struct SmallOutput {
  std::string out;
  UInt32 total = 0;  // the bytes the stage counted
  bool corrupt = false;
  UInt32 crc = 0;
  bool check_corrupt = false;
  UInt32 check_crc = 0;
  bool by_pieces = false;  // the fast path walked the block by its pieces
  bool operator==(const SmallOutput &o) const {
    return out == o.out && total == o.total && corrupt == o.corrupt && crc == o.crc &&
           check_corrupt == o.check_corrupt && check_crc == o.check_crc;
  }
};

// The column's vector built and walked in low-memory mode, on a record set
// up as the block parser leaves it (literal: the reference paths).  The
// block is first checked (walked without writing), then written.
inline SmallOutput small_output(const WalkBytes &column, UInt32 orig, bool randomised, bool literal,
                                std::size_t outPiece) {
  const Int32 n = static_cast<Int32>(column.size());
  auto d = std::make_unique<DState>();
  std::vector<UInt16> ll16(column.begin(), column.end());
  std::vector<UChar> ll4((column.size() + 1) / 2);
  vq_stream strm{};
  d->strm = &strm;
  d->ll16 = ll16.data();
  d->ll4 = ll4.data();
  d->smallDecompress = True;
  d->literalDecode = literal ? True : False;
  d->blockRandomised = randomised ? True : False;
  d->blockSize100k = (n + 99999) / 100000;
  d->origPtr = static_cast<Int32>(orig);
  d->save_nblock = n;
  for (UChar b : column) d->unzftab[b]++;
  SmallOutput r;
  if (start_block_output(d.get(), n) != VQ_OK) {
    r.corrupt = r.check_corrupt = true;
    return r;
  }
  r.by_pieces = !literal && d->walk.lanes != False;
  r.check_corrupt = check_block(d.get(), &r.check_crc) != False;
  std::string buf(outPiece, '\0');
  while (!r.corrupt && !block_written(d.get())) {
    strm.next_out = buf.data();
    strm.avail_out = static_cast<unsigned>(outPiece);
    r.corrupt = walk_block(d.get()) != False;
    r.out.append(buf, 0, outPiece - strm.avail_out);
    if (r.out.size() > (64u << 20)) break;  // a runaway walk; the comparison shows it
  }
  r.crc = ~d->calculatedBlockCRC;
  r.total = strm.total_out_lo32;
  return r;
}

} // namespace vqtest

#endif // VQPAK_TESTS_WALK_REFERENCE_H
