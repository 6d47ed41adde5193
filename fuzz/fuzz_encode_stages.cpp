// fuzz_encode_stages -- the encoder's fast stages against their plain
// forms on fuzzer-chosen bytes: the span CRC by carry-less folding against
// the table CRC, the in-use map taken from the block against one marked
// byte by byte, and every move-to-front path this processor can run against
// the portable one.
//
// Input layout: byte 0 = where the CRC span is cut in two (a fraction of
// the length) and, in its top bit, whether the move-to-front order is the
// block's real rotation order or a shuffle of it; bytes 1-4 = the CRC's
// start value; the rest is the block.  The real order gives the zero runs
// and small ranks of sorted data, the shuffle the large ranks of random
// data; the coding stages only follow ptr, so any permutation is valid.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/crc.h"
#include "common/internal.h"
#include "encode/block_coder.h"
#include "fuzz_common.h"
#include "sort/block_sorter.h"

namespace {

void check_crc(const uint8_t *p, size_t n, uint32_t start, size_t cut) {
  const uint32_t want = crc_update_span_table(crc_update_span_table(start, p, cut), p + cut, n - cut);
  if (crc_update_span(start, p, n) != want) vqfuzz::fail("span CRC differs from the table CRC");
  if (!crc_fold_available()) return;
  const uint32_t folded = crc_update_span_fold(crc_update_span_fold(start, p, cut), p + cut, n - cut);
  if (folded != want) vqfuzz::fail("folded CRC differs from the table CRC");
}

struct MtfResult {
  Int32 n_in_use = 0;
  std::vector<UInt16> symbols;
  std::vector<Int32> freq;
  bool operator==(const MtfResult &) const = default;
};

// One path over the block and order in s; ptr is restored first, because
// the symbols are written over it.
bool run_mtf(vq_internal::MtfPath path, EState *s, const std::vector<UInt32> &ptr,
             MtfResult *out, bool from_column = false) {
  std::memcpy(s->ptr, ptr.data(), ptr.size() * sizeof(UInt32));
  // The column as the suffix sorter leaves it: the stage then reads it
  // instead of the block through the order.
  const size_t n = ptr.size();
  if (from_column) {
    UChar *column = s->ws.last_column(s->nblock);
    for (size_t i = 0; i < n; i++) column[i] = s->block[(ptr[i] + n - 1) % n];
  }
  s->last_column_ready = from_column;
  const bool ran = vq_internal::generate_mtf_values_on(path, s);
  s->last_column_ready = false;
  if (!ran) return false;
  out->n_in_use = s->nInUse;
  out->symbols.assign(s->mtfv, s->mtfv + s->nMTF);
  out->freq.assign(s->mtfFreq, s->mtfFreq + s->nInUse + 2);
  return true;
}

void check_stages(const uint8_t *block, Int32 n, bool shuffle, uint32_t seed) {
  vq_stream strm{};
  vqfuzz::pool().attach(strm);
  if (VQX_vqCompressInit(&strm, 1, 0, 30) != VQ_OK) vqfuzz::fail("init");
  auto *s = static_cast<EState *>(strm.state);
  std::memcpy(s->block, block, static_cast<size_t>(n));
  s->nblock = n;

  mark_block_in_use(s);
  std::array<bool, 256> seen{};
  for (Int32 i = 0; i < n; i++) seen[block[i]] = true;
  for (int v = 0; v < 256; v++)
    if ((s->inUse[v] != False) != seen[v]) vqfuzz::fail("in-use map differs from the block's values");

  sort_block(s->ws, n, 30, 0);
  std::vector<UInt32> ptr(s->ptr, s->ptr + n);
  if (shuffle) {
    for (Int32 i = n - 1; i > 0; i--) {
      seed = seed * 1103515245u + 12345u;
      std::swap(ptr[i], ptr[(seed >> 8) % static_cast<uint32_t>(i + 1)]);
    }
  }

  MtfResult want;
  if (!run_mtf(vq_internal::MtfPath::kPortable, s, ptr, &want)) vqfuzz::fail("portable path refused");
  for (auto path : {vq_internal::MtfPath::kWide, vq_internal::MtfPath::kRegisters}) {
    MtfResult got;
    if (run_mtf(path, s, ptr, &got) && !(got == want)) vqfuzz::fail("move-to-front path differs");
  }
  for (auto path : {vq_internal::MtfPath::kPortable, vq_internal::MtfPath::kWide,
                    vq_internal::MtfPath::kRegisters}) {
    MtfResult got;
    if (run_mtf(path, s, ptr, &got, true) && !(got == want))
      vqfuzz::fail("move-to-front from the column differs");
  }
  VQX_vqCompressEnd(&strm);
  vqfuzz::pool().require_all_returned();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6) return 0;
  const uint8_t *body = data + 5;
  const size_t n = size - 5;
  uint32_t start;
  std::memcpy(&start, data + 1, 4);
  check_crc(body, n, start, n * (data[0] & 0x7f) / 127);
  // A level-1 block holds up to 100000 - 19 bytes.
  const Int32 block_n = static_cast<Int32>(n < 99981 ? n : 99981);
  check_stages(body, block_n, (data[0] & 0x80) != 0, start);
  return 0;
}
