// fuzz_decode_diff -- decodes arbitrary bytes with the fast paths and with
// the literal ones (the stream's internal switch; the fast symbol loop as
// this processor runs it and kept to each older instruction set) and
// requires them to agree exactly: every result code, the output bytes,
// both totals, the input left unread, and what three more calls after a
// failure do.  Each mode is run with the input whole and again cut into
// small pieces with small output buffers, so the fast loops' hand-over to
// the bit-by-bit reads and the output stage's stops at a full buffer are
// both exercised.
//
// The same bytes also make a block for the whole-block walk alone, which
// streams of fuzz size rarely reach with its many chains (they start at
// 8192 positions): the data repeated up to 64 times, its sorted column
// (an intact block, or several cycles when the repeat makes equal
// rotations) or the data itself as the column (cycles of any shape), and
// origPtr anywhere.  Its fetches, with the log in the vector and in a lent
// buffer, must be the literal walk's; and the low-memory build and output
// stage (the lock-step reversal noting the walk's pieces, the windows walked
// by several chains), checking the block and then writing it, must write,
// count and judge it as the literal low-memory stage does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "common/internal.h"
#include "decode/inverse_transform_fast.h"
#include "walk_reference.h"

namespace {

struct Run {
  std::vector<int> rets;  // each change of result, and the calls after a failure
  std::string out;
  uint64_t totalIn = 0, totalOut = 0;
  size_t unread = 0;
  bool operator==(const Run& o) const {
    return rets == o.rets && out == o.out && totalIn == o.totalIn && totalOut == o.totalOut &&
           unread == o.unread;
  }
};

Run decode(const uint8_t* in, size_t size, int small, bool literal, size_t inPiece, size_t outPiece,
           bool checked = false, Int32 isa = kSymbolsAny) {
  Run r;
  vq_stream strm{};
  vqfuzz::pool().attach(strm);
  if (VQX_vqDecompressInit(&strm, 0, small) != VQ_OK) std::abort();
  static_cast<DState*>(strm.state)->literalDecode = literal ? True : False;
  static_cast<DState*>(strm.state)->checkFirst = checked ? True : False;
  static_cast<DState*>(strm.state)->symbolIsaLimit = isa;
  std::string buf(outPiece, '\0');
  size_t pos = 0;
  for (int after_failure = 0; after_failure < 4;) {
    const size_t give = std::min(inPiece, size - pos);
    strm.next_in = (char*)(in + pos);
    strm.avail_in = (unsigned)give;
    strm.next_out = buf.data();
    strm.avail_out = (unsigned)outPiece;
    const int ret = VQX_vqDecompress(&strm);
    const size_t used = give - strm.avail_in, made = outPiece - strm.avail_out;
    pos += used;
    r.out.append(buf, 0, made);
    if (r.rets.empty() || r.rets.back() != ret || ret != VQ_OK) r.rets.push_back(ret);
    if (ret == VQ_STREAM_END) break;
    if (ret != VQ_OK)
      after_failure++;
    else if (used == 0 && made == 0)
      break;  // waits for input that never comes
    // Both paths stop here at the same call when they agree so far.
    if (r.out.size() >= vqfuzz::kOutputCap) break;
  }
  r.totalIn = vqfuzz::total64(strm.total_in_lo32, strm.total_in_hi32);
  r.totalOut = vqfuzz::total64(strm.total_out_lo32, strm.total_out_hi32);
  r.unread = size - pos;
  if (VQX_vqDecompressEnd(&strm) != VQ_OK) std::abort();
  return r;
}

void require_same(const Run& fast, const Run& literal, const char* what) {
  if (fast == literal) return;
  std::fprintf(stderr, "%s: results %zu/%zu, out %zu/%zu, in %llu/%llu, unread %zu/%zu\n", what,
               fast.rets.size(), literal.rets.size(), fast.out.size(), literal.out.size(),
               (unsigned long long)fast.totalIn, (unsigned long long)literal.totalIn, fast.unread,
               literal.unread);
  vqfuzz::fail("fast and literal decoding differ");
}

int first_failure(const Run& r) {
  for (int ret : r.rets)
    if (ret != VQ_OK) return ret;
  return VQ_OK;
}

// A checked run against the plain one over the same input and pieces.
void require_checked(const Run& checked, const Run& plain, const char* what) {
  const size_t common = std::min(checked.out.size(), plain.out.size());
  if (checked.out.compare(0, common, plain.out, 0, common) != 0) vqfuzz::fail(what);
  // A run stopped by the output cap says nothing more.
  if (checked.out.size() >= vqfuzz::kOutputCap || plain.out.size() >= vqfuzz::kOutputCap) return;
  if (checked.out.size() > plain.out.size()) vqfuzz::fail(what);
  if (first_failure(checked) != first_failure(plain) || checked.totalIn != plain.totalIn ||
      checked.unread != plain.unread)
    vqfuzz::fail(what);
  if (first_failure(plain) == VQ_STREAM_END && !(checked == plain)) vqfuzz::fail(what);
}

using Bytes = std::vector<UChar>;

Bytes fast_walk(const Bytes& column, UInt32 orig, bool randomised, bool lend_log) {
  const vqtest::FastFetches got = vqtest::fast_fetches(column, orig, randomised, lend_log);
  if (got.k0 != got.bytes[0] || got.nblock_used != 1) vqfuzz::fail("walk: first fetch not taken");
  // The right bytes from one chain where the many should have walked hide
  // a fault of the chains.
  if (got.by_lanes != vqtest::walks_by_lanes(column, orig)) vqfuzz::fail("walk: wrong number of chains");
  return got.bytes;
}

// Parameters (read from the end, see vqfuzz::Reader; the stream decodes
// above take the whole input): one byte with bits 0-5 copies - 1, bit 6
// sorted column, bit 7 randomised; then three for origPtr (24 bits, high
// byte first, taken modulo n; all ones keeps the sort's own); the rest is
// the data.
void compare_walks(const uint8_t* data, size_t size, size_t outPiece) {
  if (size < 5) return;
  vqfuzz::Reader rd(data, size);
  const uint8_t shape = rd.byte();
  const int copies = 1 + (shape & 63);
  const bool sorted = (shape & 64) != 0, randomised = (shape & 128) != 0;
  UInt32 want_orig = 0;
  for (int k = 0; k < 3; k++) want_orig = want_orig << 8 | rd.byte();
  Bytes block;
  for (int i = 0; i < copies; i++) block.insert(block.end(), rd.data(), rd.data() + rd.left());
  if (block.size() > 40000) block.resize(40000);  // keeps a run short
  UInt32 orig = 0;
  const Bytes column = sorted ? vqtest::sorted_column(block, &orig) : block;
  if (!sorted || want_orig != 0xffffff) orig = want_orig % (UInt32)column.size();
  const Bytes want = vqtest::literal_fetches(column, orig, randomised);
  if (fast_walk(column, orig, randomised, false) != want) vqfuzz::fail("walk, log in the vector");
  if (fast_walk(column, orig, randomised, true) != want) vqfuzz::fail("walk, lent log");
  if (!(vqtest::small_output(column, orig, randomised, false, outPiece) ==
        vqtest::small_output(column, orig, randomised, true, outPiece)))
    vqfuzz::fail("low-memory walk");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Piece sizes from the input's length, so a finding replays exactly.
  const size_t inPiece = 1 + size % 23;
  const size_t outPiece = 1 + (size * 37) % 997;
  for (int small = 0; small <= 1; small++) {
    for (auto [in, out] : {std::pair<size_t, size_t>{SIZE_MAX, 1 << 16}, {inPiece, outPiece}}) {
      const bool whole = in == SIZE_MAX;
      const Run literal = decode(data, size, small, true, in, out);
      require_same(decode(data, size, small, false, in, out), literal,
                   small ? (whole ? "small, whole" : "small, pieces") : (whole ? "fast, whole" : "fast, pieces"));
      require_same(decode(data, size, small, false, in, out, false, kSymbolsNoWide), literal,
                   "shuffle symbol loop");
      require_same(decode(data, size, small, false, in, out, false, kSymbolsBaseline), literal,
                   "baseline symbol loop");
      const Run checked = decode(data, size, small, true, in, out, true);
      require_same(decode(data, size, small, false, in, out, true), checked, "checked, fast and literal");
      require_checked(checked, literal, "checked against plain");
    }
  }
  compare_walks(data, size, outPiece);
  vqfuzz::pool().require_all_returned();
  return 0;
}
