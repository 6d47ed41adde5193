// run_length.cpp -- the encoder's input stage: takes the caller's bytes
// into the block, coding runs of 4..255 equal bytes as four copies and a
// count, and keeps the block CRC.  The in-use map of the block bytes is
// not kept here: the block coder derives it from the block in one pass
// (encode/block_coder.h), which in the parallel mode runs in the worker.
//
// Where the time goes: this is the encoder's one per-byte loop, and in the
// parallel mode it is the calling thread's work that every worker waits
// on.  So it is kept to bulk steps: a stretch with no run of four equal
// bytes enters the block as it is, found and copied sixteen bytes per
// compare (take_verbatim), and a long run is counted sixteen bytes per
// compare against the repeated byte, rather than one branchy step per
// byte.  It keeps
// its working fields in a small record of locals (RunFront) for the length
// of a call, because every store through a byte pointer may alias any field
// of the state record and would otherwise force the compiler to reload them
// all after each byte.
//
// Data dense in runs (machine code has a run of four or more zeros every
// eight bytes or so) would stop those bulk steps at every run; on
// processors with 64-byte compares it goes through windows instead
// (take_windows): one compare marks every byte that equals its
// predecessor, bit operations on that mask find each run of four, and the
// run is coded without leaving the window.  The portable steps stay as
// the other path, and the tests and fuzzers hold both to the byte rules.
//
// The block CRC is not kept per byte.  The bytes that enter the block in
// one call are, in order, the run pending from before the call and then a
// prefix of the caller's input, so after the loop the CRC is brought up to
// date over that input span in one call (crc_update_span, common/crc.h).
#include "encode/run_length.h"

#include <cstring>

#include "common/cpu_features.h"

#if VQ_HAVE_ISA(SSE2)
#include <emmintrin.h>
#endif
#if VQ_HAVE_ISA(X86_64)
#include <immintrin.h>
#define VQ_RL_HAVE_WINDOWS 1
#endif

#include "common/internal.h"
#include "common/stream_totals.h"

void init_rl(EState *s) {
  s->state_in_ch = 256;
  s->state_in_len = 0;
}

Bool is_empty_rl(EState *s) {
  return (s->state_in_ch < 256 && s->state_in_len > 0) ? False : True;
}

namespace {

// The front end's working set, copied out of the EState for the length of a
// gathering loop so that it lives in registers (see the file header).
struct RunFront {
  UChar *block;
  Int32 nblock;
  UInt32 crc;
  UInt32 ch; // pending byte, 256 when none
  Int32 len; // pending run length, 0..255
};

RunFront load_front(EState *s) {
  return RunFront{s->block, s->nblock, s->blockCRC, s->state_in_ch,
                  s->state_in_len};
}

void store_front(EState *s, const RunFront &f) {
  s->nblock = f.nblock;
  s->blockCRC = f.crc;
  s->state_in_ch = f.ch;
  s->state_in_len = f.len;
}

// Writes the pending run into the block: up to three bytes literally, a
// longer run as four copies and a count of the rest.  The CRC is the
// caller's to keep (see the file header).
//
// Branch-free, because run lengths in text and code alternate between 2, 3
// and longer and a switch on them mispredicts: four copies and the count
// byte are always stored and the block grows by the length or by five.
// Stores past the new end fall in the block's slack (the block is cut at
// least 19 bytes short of its array) and are overwritten by what follows.
[[gnu::always_inline]] inline void put_run(RunFront &f) {
  const UInt32 four = static_cast<UInt32>(f.ch) * 0x01010101u;
  UChar *b = f.block + f.nblock;
  std::memcpy(b, &four, 4);
  b[4] = static_cast<UChar>(f.len - 4);
  f.nblock += f.len < 4 ? f.len : 5;
}

// The CRC covers the original bytes, so it takes the run at its full
// length.
UInt32 crc_of_run(UInt32 crc, UChar c, Int32 len) {
  for (Int32 i = 0; i < len; i++) VQ_UPDATE_CRC(crc, c);
  return crc;
}

void add_pair_to_block(EState *s) {
  RunFront f = load_front(s);
  f.crc = crc_of_run(f.crc, static_cast<UChar>(f.ch), f.len);
  put_run(f);
  store_front(s, f);
}

// Brings the CRC up to date after a gathering loop: `committed` bytes
// entered the block, the first of them from the run pending before the
// loop (pend_len bytes of pend_ch), the rest from the input at `in`.
UInt32 crc_of_committed(UInt32 crc, UInt32 pend_ch, Int32 pend_len, const UChar *in,
                        long long committed) {
  if (committed <= 0) return crc;
  const Int32 from_run = committed < pend_len ? static_cast<Int32>(committed) : pend_len;
  crc = crc_of_run(crc, static_cast<UChar>(pend_ch), from_run);
  return crc_update_span(crc, in, static_cast<std::size_t>(committed - from_run));
}

// The byte-at-a-time rules, which define what the bulk steps must match.
// The gathering loop uses them where those steps stop: at the end of a run
// of four or more, and for the last few bytes before the block is full.
// The first branch is a lone pending byte followed by a different one.
[[gnu::always_inline]] inline void take_byte(RunFront &f, UInt32 b) {
  if (b != f.ch && f.len == 1) {
    UChar c = static_cast<UChar>(f.ch);
    f.block[f.nblock] = c;
    f.nblock++;
    f.ch = b;
  } else if (b != f.ch || f.len == 255) {
    // a new byte value, or a run at its 255-byte cap: the 256th equal byte
    // starts a fresh run
    if (f.ch < 256) put_run(f);
    f.ch = b;
    f.len = 1;
  } else {
    f.len++;
  }
}

// The number of bytes at the front of in[0..limit) that equal c.
UInt32 run_stretch(UChar c, const UChar *in, UInt32 limit) {
  UInt32 j = 0;
#if VQ_HAVE_ISA(SSE2)
  // Sixteen bytes against the repeated byte at once; the first clear bit
  // of the equality mask ends the run.
  const __m128i cc = _mm_set1_epi8(static_cast<char>(c));
  for (; j + 16 <= limit; j += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + j));
    const unsigned ne = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, cc))) & 0xffffu;
    if (ne != 0) return j + static_cast<UInt32>(__builtin_ctz(ne));
  }
#endif
  while (j < limit && in[j] == c) j++;
  return j;
}

// Verbatim stretches.  A run of one to three equal bytes enters the block
// exactly as it stands; only the fourth equal byte in a row changes
// anything (the run then becomes four copies and a count).  So up to the
// first byte that completes a run of four, the block receives the pending
// run and the input unchanged, less the last run, which stays pending
// because it may go on.  Text and code have a short run every 8..30 bytes
// but rarely one of four, so this one copy replaces most of the per-run
// steps, and their mispredicted branches, of the byte-at-a-time rules.

// Two bits of history: bit 1 says whether the byte before position j equals
// its predecessor, bit 0 the same for the byte before that.  (Only the
// vector loop reads the mask; the portable build has none.)
[[maybe_unused]] constexpr UInt32 kRepeatsBoth = 3;

// The length of the run ending just before position j, given the history
// bits there (three at most: a fourth would have stopped the stretch).
constexpr Int32 run_before(UInt32 history) {
  const UInt32 last = (history >> 1) & 1;
  return static_cast<Int32>(1 + last + (last & history));
}

// With a pending run of at most three bytes (or none), takes input up to
// limit bytes or to the first byte that would complete a run of four,
// whichever comes first, as above.  Returns the bytes taken.
//
// The caller keeps limit <= the block's room less the pending length, so
// that every byte taken is one the byte-at-a-time rules would also have
// taken (the block is not full before it) and the stores below, which run
// up to sixteen bytes past the stretch, stay inside the block's room.
UInt32 take_verbatim(RunFront &f, const UChar *in, UInt32 limit) {
  const Int32 len0 = f.ch < 256 ? f.len : 0;
  // The block receives the pending run (four copies stored, len0 kept)
  // and then in[k] at dst[k].
  UChar *const out = f.block + f.nblock;
  const UInt32 four = static_cast<UInt32>(f.ch & 0xff) * 0x01010101u;
  std::memcpy(out, &four, 4);
  UChar *const dst = out + len0;
  // Whether in[-1] and in[-2], the pending run's bytes, repeat theirs.
  UInt32 history = (len0 >= 2 ? 2u : 0u) | (len0 >= 3 ? 1u : 0u);
  UInt32 j = 0;
  UInt32 stop = limit;
  // Position 0 by itself: its predecessor is the pending byte, not input.
  {
    const UInt32 m = (history | (UInt32(in[0] == f.ch) << 2));
    if (m == 7) return 0;
    dst[0] = in[0];
    history = m >> 1;
    j = 1;
  }
#if VQ_HAVE_ISA(SSE2)
  // HOT: sixteen bytes per step.  eq bit i: in[j + i] equals in[j + i - 1].
  // With the two history bits below it, bit i of m & m >> 1 & m >> 2 says
  // that in[j + i] ends a run of four.  The bytes are stored before the
  // test; any past the stop are overwritten later.
  for (; j + 16 <= limit; j += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + j));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + j - 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j), x);
    const UInt32 eq = static_cast<UInt32>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    const UInt32 m = (eq << 2) | history;
    const UInt32 fourth = m & (m >> 1) & (m >> 2);
    if (fourth != 0) {
      const int i = __builtin_ctz(fourth);
      stop = j + static_cast<UInt32>(i);
      history = (m >> i) & kRepeatsBoth;
      goto stopped;
    }
    history = (eq >> 14) & kRepeatsBoth;
  }
#endif
  for (; j < limit; j++) {
    const UInt32 m = history | (UInt32(in[j] == in[j - 1]) << 2);
    if (m == 7) {
      stop = j;
      break;
    }
    dst[j] = in[j];
    history = m >> 1;
  }
  // Reached by the vector loop's early exit alone, so unused without it.
stopped: __attribute__((unused));
  // All of the pending run and in[0..stop) but the last run is committed.
  const Int32 last = run_before(history);
  f.nblock += len0 + static_cast<Int32>(stop) - last;
  f.ch = in[stop - 1];
  f.len = last;
  return stop;
}

#ifdef VQ_RL_HAVE_WINDOWS
#define VQ_RL_TARGET gnu::target("avx512f,avx512bw,bmi")

// The window's bytes from c on, zeros after: a masked load reads (and
// may fault on) nothing past the window's 64 bytes.
[[VQ_RL_TARGET]] inline __m512i window_from(const UChar *window, UInt32 c) {
  return _mm512_maskz_loadu_epi8(~UInt64(0) >> c, window + c);
}

// Windows of 64 input bytes.  Bit i of the mask e says that in[j + i]
// equals the byte before it, so bit i of e & e << 1 & e << 2 (with the
// bits of the window before shifted in) says that in[j + i] is the fourth
// byte of a run: the only bytes where the output differs from the input.
// Up to such a byte the window goes out as it stands, with the pending
// run's bytes before it (a run of up to three is its own bytes, so the
// byte rules' pending run needs no special case here).  Then the rest of
// the run is counted from the same mask, its count stored, and the next
// fourth byte looked for past the run.
//
// A window's output is at most 80 bytes (sixteen runs of four gain a count
// each), and every copy is one 64-byte store (of the window's bytes from
// some point on) that may run past the bytes it means, overwritten by
// what follows; so a window starts only with 144 bytes of the block's
// room left, and the block never fills here: the byte rules would not
// have cut it either.  A run still going at the
// window's end leaves the windows, pending, to the caller's run count.
//
// Takes bytes from in[0..limit) with a pending run of at most three bytes
// (or none); returns the bytes taken, and leaves f as the byte rules would
// after them (0, f untouched, when not even one window fits).
[[VQ_RL_TARGET]] UInt32 take_windows(RunFront &f, const UChar *in, UInt32 limit,
                                     Int32 nblockMAX) {
  constexpr Int32 kRoom = 80 + 64;
  const Int32 len0 = f.ch < 256 ? f.len : 0;
  if (limit < 65 || f.nblock + len0 + kRoom > nblockMAX) return 0;
  UChar *const block = f.block;
  UChar *const o_last = block + (nblockMAX - kRoom);
  const UInt32 four = static_cast<UInt32>(f.ch & 0xff) * 0x01010101u;
  UChar *o = block + f.nblock;
  std::memcpy(o, &four, 4);
  o += len0;
  // Bits of the window before: e of its last byte (h1) and the one before
  // (h2); e0: e of this window's first byte, from the last compare.
  UInt64 h1 = len0 >= 2 ? 1 : 0, h2 = len0 >= 3 ? 1 : 0;
  UInt64 e0 = (len0 >= 1 && in[0] == f.ch) ? 1 : 0;
  UInt32 j = 0;
  // HOT: one window per step; one trip of the inner loop per run of four.
  while (j + 65 <= limit && o <= o_last) {
    const __m512i x = _mm512_loadu_si512(in + j);
    const __m512i y = _mm512_loadu_si512(in + j + 1);
    const UInt64 next = _mm512_cmpeq_epi8_mask(y, x);  // bit i: e of in[j + i + 1]
    const UInt64 e = next << 1 | e0;
    UInt64 fourth = e & (e << 1 | h1) & (e << 2 | h1 << 1 | h2);
    UInt32 c = 0;  // window bytes before c are out
    while (fourth != 0) {
      const UInt32 q = static_cast<UInt32>(_tzcnt_u64(fourth));
      _mm512_storeu_si512(o, window_from(in + j, c));
      o += q + 1 - c;
      // Bytes of the run after its fourth: the set bits of e above q.
      const UInt64 above = q == 63 ? 0 : e >> (q + 1);
      const UInt32 rest = static_cast<UInt32>(_tzcnt_u64(~above));
      if (q + 1 + rest >= 64) {
        // The run may go on past the window: its four copies come back
        // out of the block and it is pending, as the byte rules hold it.
        f.nblock = static_cast<Int32>(o - 4 - block);
        f.ch = in[j + q];
        f.len = static_cast<Int32>(4 + rest);
        return j + q + 1 + rest;
      }
      *o++ = static_cast<UChar>(rest);
      c = q + 1 + rest;
      fourth &= ~UInt64(0) << c;
    }
    _mm512_storeu_si512(o, window_from(in + j, c));
    o += 64 - c;
    h1 = e >> 63;
    h2 = (e >> 62) & 1;
    e0 = next >> 63;
    j += 64;
  }
  // The window's last run (one to three bytes, no fourth) stays pending.
  const Int32 last = static_cast<Int32>(1 + h1 + (h1 & h2));
  f.nblock = static_cast<Int32>(o - block) - last;
  f.ch = in[j - 1];
  f.len = last;
  return j;
}

bool have_windows() {
  using namespace vq_internal;
  return cpu_has(kCpuAvx512f | kCpuAvx512bw | kCpuBmi);
}
#endif

} // namespace

// The three steps a block passes on its way in; they are also driven
// directly by the benchmark, so they live in vq_internal.
namespace vq_internal {

void prepare_new_block(EState *s) {
  s->nblock = 0;
  s->bw.n = 0;
  s->state_out_pos = 0;
  VQ_INITIALISE_CRC(s->blockCRC);
  // The coder sets the map from the block's bytes; until then it is empty.
  for (int i = 0; i < 256; i++) s->inUse[i] = False;
  s->blockNo++;
}

void flush_rl(EState *s) {
  if (s->state_in_ch < 256) add_pair_to_block(s);
  init_rl(s);
}

namespace {

Bool copy_input(EState *s, bool windows) {
  vq_stream *strm = s->strm;
  const UChar *in = reinterpret_cast<const UChar *>(strm->next_in);
  UInt32 avail = strm->avail_in;
  const UInt32 avail_at_entry = avail;
  const Int32 nblockMAX = s->nblockMAX;
  RunFront f = load_front(s);
  const UChar *const in_at_entry = in;
  const Int32 pend_len = f.ch < 256 ? f.len : 0;
  const UInt32 pend_ch = f.ch;

  // Running, the call may take all its input; flushing or finishing, it
  // stops exactly at the point fixed by the caller.
  UInt32 budget = avail;
  if (s->mode != VQ_M_RUNNING && s->avail_in_expect < budget) budget = s->avail_in_expect;
  const UInt32 budget_at_entry = budget;

  while (f.nblock < nblockMAX && budget > 0) {
    const Int32 pending = f.ch < 256 ? f.len : 0;
#ifdef VQ_RL_HAVE_WINDOWS
    if (windows && pending <= 3) {
      const UInt32 k = take_windows(f, in, budget, nblockMAX);
      in += k;
      budget -= k;
      if (k > 0) continue;
    }
#else
    (void)windows;
#endif
    const Int32 room = nblockMAX - f.nblock - pending;
    if (pending <= 3 && room > 0) {
      // Short or no pending run: take the verbatim stretch in bulk.  Near
      // the end of the block (room used up) the byte rules below go on
      // alone, so the cut falls exactly where they put it.
      const UInt32 k = take_verbatim(f, in, budget < UInt32(room) ? budget : UInt32(room));
      in += k;
      budget -= k;
      if (budget == 0) break;
    }
    if (*in == f.ch && f.len < 255) {
      // The pending run goes on: count its bytes in bulk, up to its cap.
      // A run fills no block slot until it is written, so only the budget
      // bounds it.  Exactly take_byte's len++ for each of them.
      const UInt32 cap = static_cast<UInt32>(255 - f.len);
      const UInt32 r = run_stretch(static_cast<UChar>(f.ch), in, budget < cap ? budget : cap);
      f.len += static_cast<Int32>(r);
      in += r;
      budget -= r;
      continue;
    }
    // Once per run of four or more (the byte that ends it, or its 256th
    // equal byte), and near the block's end.
    take_byte(f, *in);
    in++;
    budget--;
  }

  avail -= budget_at_entry - budget;
  if (s->mode != VQ_M_RUNNING) s->avail_in_expect -= budget_at_entry - budget;

  UInt32 taken = avail_at_entry - avail;
  // Bytes in = bytes committed to the block + bytes now pending.
  const long long committed = static_cast<long long>(pend_len) + taken - (f.ch < 256 ? f.len : 0);
  f.crc = crc_of_committed(f.crc, pend_ch, pend_len, in_at_entry, committed);
  store_front(s, f);
  strm->next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
  strm->avail_in = avail;
  add_to_total(&strm->total_in_lo32, &strm->total_in_hi32, taken);
  return taken > 0 ? True : False;
}

} // namespace

RunPath chosen_run_path() {
#ifdef VQ_RL_HAVE_WINDOWS
  if (have_windows()) return RunPath::kWindows;
#endif
  return RunPath::kPortable;
}

Bool copy_input_until_stop(EState *s) { return copy_input(s, chosen_run_path() == RunPath::kWindows); }

bool copy_input_until_stop_on(RunPath path, EState *s, Bool *took) {
  switch (path) {
  case RunPath::kPortable:
    *took = copy_input(s, false);
    return true;
#ifdef VQ_RL_HAVE_WINDOWS
  case RunPath::kWindows:
    if (!have_windows()) return false;
    *took = copy_input(s, true);
    return true;
#endif
  default:
    return false;
  }
}

} // namespace vq_internal
