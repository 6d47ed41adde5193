// block_job.cpp -- a block decoded on its own (see block_job.h): the parser
// started at a bit offset, the transform vector walked into a buffer, and
// the run-length stage checked and folded into the block CRC without
// writing its output.
//
// Why this order of work: the expanded bytes of a block can be ~50 times
// its held bytes, so nothing stores them; the CRC pass walks the runs and
// notes where each count sits, which is also what the caller's copy-out
// needs to do memcpy + memset instead of a byte-by-byte walk.
#include "mt/block_job.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/crc.h"
#include "common/internal.h"
#include "decode/inverse_transform.h"

namespace vq_mt {
namespace {

// Pulls the block's bytes out of the transform vector in output order.
// The first byte (already de-randomised) and the position of the second
// were fetched when the vector was built.  The links of a built vector all
// point below nblock (they partition the counted positions), so no range
// check is needed here.
void transform_to_buffer(DState *d, UChar *out) {
  const Int32 n = d->save_nblock;
  // The fast output preparation has already walked the vector (many chains
  // at once) and left the block's bytes in output order, de-randomised, at
  // its start; only the literal preparation leaves links to follow.
  if (!d->literalDecode) {
    std::memcpy(out, reinterpret_cast<const UChar *>(d->tt), static_cast<std::size_t>(n));
    return;
  }
  const UInt32 *tt = d->tt;
  UInt32 pos = d->tPos;
  out[0] = static_cast<UChar>(d->k0);
  if (!d->blockRandomised) {
    // HOT: one dependent load per byte; the walk is latency bound.
    for (Int32 i = 1; i < n; i++) {
      const UInt32 e = tt[pos];
      out[i] = static_cast<UChar>(e & 0xff);
      pos = e >> 8;
    }
  } else {
    for (Int32 i = 1; i < n; i++) {
      const UInt32 e = tt[pos];
      out[i] = static_cast<UChar>((e & 0xff) ^ d->rand.next());
      pos = e >> 8;
    }
  }
}

inline std::uint64_t load_u64(const UChar *p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first k in [j, n - 3) where x[k..k+3] are four equal bytes, or n.
Int32 find_four_equal(const UChar *x, Int32 j, Int32 n) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    // HOT: eight starts per step.  Byte k of e is zero exactly when the
    // four bytes from j + k are equal; the zero-byte test flags every zero
    // byte and, through its borrows, possibly bytes above one, so the
    // lowest flag is always a true one.
    while (j + 11 <= n) {
      const std::uint64_t a = load_u64(x + j), b = load_u64(x + j + 1),
                          c = load_u64(x + j + 2), d = load_u64(x + j + 3);
      const std::uint64_t e = (a ^ b) | (b ^ c) | (c ^ d);
      const std::uint64_t zero = (e - kOnes) & ~e & kHighs;
      if (zero != 0) return j + std::countr_zero(zero) / 8;
      j += 8;
    }
  }
  for (; j + 3 < n; j++)
    if (x[j] == x[j + 1] && x[j + 1] == x[j + 2] && x[j + 2] == x[j + 3]) return j;
  return n;
}

// The run-length stage over held bytes x[0..n): runs of up to four equal
// bytes are literal; four equal bytes are followed by a count of further
// copies.  A run start is a byte change or the byte after a count, so the
// first place where four equal bytes begin is always a run start -- which
// lets the literal stretch be searched for it directly, and the stretch
// (with the four bytes) and the run go to the CRC gatherer, which hands
// the folding CRC long spans.
// Returns false when the block ends inside a run (its count would lie
// beyond the block), the case the sequential output stage reports as
// corrupt.
bool check_runs(const UChar *x, Int32 n, Int32 *runs, Int32 *nruns,
                UInt32 *crc_out) {
  CrcGather crc(kCrcStart);
  Int32 r = 0;
  Int32 i = 0;
  while (i < n) {
    const Int32 j = find_four_equal(x, i, n);
    if (j == n) {
      crc.add(x + i, static_cast<std::size_t>(n - i));
      break;
    }
    crc.add(x + i, static_cast<std::size_t>(j + 4 - i));
    if (j + 4 >= n) return false;
    crc.repeat(x[j], x[j + 4]);
    runs[r++] = j + 4;
    i = j + 5;
  }
  *nruns = r;
  *crc_out = ~crc.value();
  return true;
}

// Where a block held in its parser keeps its run positions: in the
// vector's words behind its bytes, which are dead once the walk has put
// the bytes at the front (or, in literal mode, copied them out).  A
// vector of n positions has 3n bytes there, room for the n / 5 + 1
// counts a block can have, so such an owner needs no array of its own:
// at level 9 that saved 0.7 MB, of which the corpus touched 0.45 MB.
Int32 *runs_in_vector(const JobRecord &j) {
  const Int32 n = j.d->save_nblock;
  static_assert(sizeof(UInt32) == sizeof(Int32));
  return reinterpret_cast<Int32 *>(j.d->tt + (static_cast<std::size_t>(n) + 3) / 4);
}

// Where an expanding job keeps the run positions of a block it holds
// unexpanded: behind the block's bytes in the held buffer, word aligned.
Int32 *runs_behind_bytes(UChar *held, Int32 nblock) {
  const std::size_t at = (static_cast<std::size_t>(nblock) + 3) & ~std::size_t{3};
  return reinterpret_cast<Int32 *>(held + at);
}

// An expanding job's output stage, once the block checked out: the block
// expanded into the held buffer when it fits, else its bytes and run
// positions moved there for the caller's cursor.  The bytes (and the
// positions) are in the parser's vector, or the bytes already in `held`
// for the literal walk, which cannot expand in place.
void expand_block(JobRecord &j) {
  JobResult &res = j.result;
  // the bytes less their counts, plus the copies each count asks for
  std::size_t copies = 0;
  for (Int32 r = 0; r < res.nruns; r++) copies += j.bytes[j.runs[r]];
  res.out_len = static_cast<std::size_t>(res.nblock - res.nruns) + copies;
  const std::size_t room = expand_room(j.d->blockSize100k);
  if (res.out_len <= room && j.bytes != j.held) {
    HeldCursor c;
    c.start(j);
    c.write(j.held, res.out_len);
    res.flat = true;
    j.bytes = j.held;
    j.runs = nullptr;
    return;
  }
  if (j.bytes != j.held) std::memcpy(j.held, j.bytes, static_cast<std::size_t>(res.nblock));
  Int32 *runs = runs_behind_bytes(j.held, res.nblock);
  std::memmove(runs, j.runs, static_cast<std::size_t>(res.nruns) * sizeof(Int32));
  j.bytes = j.held;
  j.runs = runs;
}

// After the parser has read a whole block: the output checks and the CRC.
void finish_block(JobRecord &j) {
  DState *d = j.d;
  JobResult &res = j.result;
  if ((j.hold_in_parser || j.expand) && !d->literalDecode) {
    j.bytes = reinterpret_cast<const UChar *>(d->tt);
  } else {
    transform_to_buffer(d, j.held);
    j.bytes = j.held;
  }
  if (j.hold_in_parser || j.expand) j.runs = runs_in_vector(j);
  UInt32 crc = 0;
  if (!check_runs(j.bytes, d->save_nblock, j.runs, &res.nruns, &crc) ||
      crc != d->storedBlockCRC) {
    res.outcome = JobOutcome::Failed;
    res.code = VQ_DATA_ERROR;
    return;
  }
  res.outcome = JobOutcome::Block;
  res.block_crc = crc;
  res.nblock = d->save_nblock;
  if (j.expand) expand_block(j);
}

} // namespace

std::size_t expand_room(Int32 level) {
  const std::size_t n = 100000u * static_cast<std::size_t>(level);
  return ((n + 3) & ~std::size_t{3}) + 4 * (n / 5 + 1);
}

void job_init(JobRecord &j, Int32 level) {
  DState *d = j.d;
  d->strm = &j.io;
  d->state = VQ_X_BLKHDR_1;
  d->br.reset();
  d->blockSize100k = level;
  d->smallDecompress = False;
  d->currBlockNo = 0;
  d->verbosity = 0;
  d->ll16 = nullptr;
  d->ll4 = nullptr;
}

void job_begin(JobRecord &j, std::uint64_t start_bit, UChar first) {
  DState *d = j.d;
  d->state = VQ_X_BLKHDR_1;
  // The held buffer is idle until the block is walked: the walk keeps its
  // log there (the bytes then go to the front of the vector).
  d->walk_log = j.held;
  // Prime the bit reader with the unread bits of the first byte, as if the
  // parser had just taken them from the input.
  const Int32 skip = static_cast<Int32>(start_bit & 7);
  d->br.buff = first;
  d->br.live = skip == 0 ? 0 : 8 - skip;
  j.result = JobResult{};
  j.result.fetched = start_bit / 8 + (skip == 0 ? 0 : 1);
}

void job_feed(JobRecord &j, const UChar *data, std::size_t len,
              std::uint64_t data_abs) {
  DState *d = j.d;
  JobResult &res = j.result;
  j.io.next_in = reinterpret_cast<char *>(const_cast<UChar *>(data));
  j.io.avail_in = static_cast<unsigned int>(len);
  const Int32 r = VQX_decompress(d);
  res.fetched = data_abs + static_cast<std::uint64_t>(
                               reinterpret_cast<const UChar *>(j.io.next_in) - data);
  if (r == VQ_STREAM_END) {
    res.outcome = JobOutcome::StreamEnd;
    res.stored_combined = d->storedCombinedCRC;
    return;
  }
  if (r != VQ_OK) {
    res.outcome = JobOutcome::Failed;
    res.code = r;
    return;
  }
  if (d->state != VQ_X_OUTPUT) {
    res.outcome = JobOutcome::NeedsInput;
    return;
  }
  res.end_bit = res.fetched * 8 - static_cast<std::uint64_t>(d->br.live);
  finish_block(j);
}

void HeldCursor::start(const JobRecord &j) {
  bytes = j.bytes;
  runs = j.runs;
  nblock = j.result.nblock;
  nruns = j.result.nruns;
  pos = 0;
  run = 0;
  fill = 0;
}

namespace {

// Copies of at most 16 bytes as two overlapping word stores (the first and
// the last eight or four bytes), so that no byte outside [0, k) is read
// or written.  Data with many short runs (code, tables) alternates
// stretches and fills of a few bytes, where a call to the C library's copy
// or fill per piece cost more than the bytes.
constexpr std::size_t kShortPiece = 16;

inline void copy_short(UChar *to, const UChar *from, std::size_t k) {
  if (k >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + k - 8, from + k - 8, 8);
  } else if (k >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + k - 4, from + k - 4, 4);
  } else {
    for (std::size_t i = 0; i < k; i++) to[i] = from[i];
  }
}

inline void fill_short(UChar *to, UChar c, std::size_t k) {
  UChar splat[8];
  std::memset(splat, c, sizeof splat);
  copy_short(to, splat, k < 8 ? k : 8);
  if (k > 8) copy_short(to + k - 8, splat, 8);
}

} // namespace

std::size_t HeldCursor::write(UChar *out, std::size_t room) {
  std::size_t written = 0;
  // HOT: once per run of the block, on the calling thread, which every
  // worker waits on.
  for (;;) {
    if (fill > 0) {
      const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(fill), room - written);
      if (k <= kShortPiece) {
        fill_short(out + written, fill_ch, k);
      } else {
        std::memset(out + written, fill_ch, k);
      }
      written += k;
      fill -= static_cast<Int32>(k);
      if (fill > 0) return written;
    }
    // literal bytes up to the next count (or the block end)
    const Int32 stop = run < nruns ? runs[run] : nblock;
    if (pos < stop) {
      const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(stop - pos), room - written);
      if (k <= kShortPiece) {
        copy_short(out + written, bytes + pos, k);
      } else {
        std::memcpy(out + written, bytes + pos, k);
      }
      written += k;
      pos += static_cast<Int32>(k);
      if (pos < stop) return written;
    }
    if (run == nruns) return written;
    // the count: further copies of the byte before it
    fill_ch = bytes[stop - 1];
    fill = bytes[stop];
    pos = stop + 1;
    run++;
  }
}

} // namespace vq_mt
