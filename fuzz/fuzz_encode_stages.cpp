// fuzz_encode_stages -- the encoder's fast stages against their plain
// forms on fuzzer-chosen bytes: the span CRC by carry-less folding against
// the table CRC, the in-use map taken from the block against one marked
// byte by byte, every move-to-front path this processor can run against
// the portable one, and the same for the input run-length stage.
//
// The entropy stage makes a round trip: from the symbols' counts it
// chooses the tables, their code lengths and a table per group, and writes
// the map, selectors, lengths and coded symbols; a plain bit-by-bit reader
// here takes that apart again and must find the same map and symbols, and
// every table a prefix code within the longest length the format allows.
// Nothing else checks the tables and selectors directly: a stream round
// trip shows only that the decoder reads what the encoder wrote, not that
// the code is sound when the decoder would accept it anyway.
//
// Parameters (read from the end, see vqfuzz::Reader): one byte for where
// the CRC span is cut in two (a fraction of the length) and, in its top
// bit, whether the move-to-front order is the block's real rotation order
// or a shuffle of it; then four for the CRC's start value (low byte
// first); the rest is the block.  The real order gives the zero runs
// and small ranks of sorted data, the shuffle the large ranks of random
// data; the coding stages only follow ptr, so any permutation is valid.
// The run-length stage takes the whole rest as input, in calls of a size
// taken from the start value, and when its low bit is set repeated until
// it fills more than two blocks, so that the cuts fall in every state.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/crc.h"
#include "common/internal.h"
#include "encode/block_coder.h"
#include "encode/run_length.h"
#include "bitreader.h"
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

// The symbols' groups of 50 dealt to 1..6 tables as the seed says, each
// table's counts then built into lengths: all tables at once, as a pass
// does, against the plain builder one table at a time.
void check_code_lengths(const MtfResult &mtf, uint32_t seed) {
  const Int32 tables = 1 + static_cast<Int32>(seed % VQ_N_GROUPS);
  const Int32 alpha = mtf.n_in_use + 2;
  std::vector<std::vector<Int32>> freq(tables, std::vector<Int32>(alpha, 0));
  for (size_t i = 0; i < mtf.symbols.size(); i++)
    freq[(i / VQ_G_SIZE + (seed >> 8)) % tables][mtf.symbols[i]]++;
  std::vector<std::vector<UChar>> len(tables, std::vector<UChar>(alpha, 0));
  UChar *lens[VQ_N_GROUPS];
  const Int32 *freqs[VQ_N_GROUPS];
  for (Int32 t = 0; t < tables; t++) {
    lens[t] = len[t].data();
    freqs[t] = freq[t].data();
  }
  vq_internal::make_code_lengths_together(lens, freqs, tables, alpha, 17);
  for (Int32 t = 0; t < tables; t++) {
    std::vector<UChar> plain(alpha, 0);
    VQX_hbMakeCodeLengths(plain.data(), freq[t].data(), alpha, 17);
    if (plain != len[t]) vqfuzz::fail("code lengths built together differ from the plain builder's");
    std::vector<Int32> want(alpha), got(alpha);
    const Int32 minLen = *std::min_element(plain.begin(), plain.end());
    const Int32 maxLen = *std::max_element(plain.begin(), plain.end());
    VQX_hbAssignCodes(want.data(), plain.data(), minLen, maxLen, alpha);
    vq_internal::assign_codes(got.data(), plain.data(), alpha);
    if (got != want) vqfuzz::fail("one-pass codes differ from the canonical assignment");
  }
}

// The canonical code of one table, read back: codes are handed out in
// order of length, then of symbol, as the encoder assigns them.
struct PlainCode {
  std::vector<UChar> len;
  // Decodes one symbol, a bit at a time; -1 if no code matches within 20
  // bits.
  Int32 read(vqtest::BitReader &in) const {
    UInt32 code = 0;
    for (Int32 l = 1; l <= 20; l++) {
      code = code << 1 | in.bit();
      UInt32 first = 0;  // the first code of length l
      for (Int32 k = 1; k < l; k++) first = (first + count(k)) << 1;
      if (code - first < count(l)) {
        UInt32 rank = code - first;
        for (Int32 v = 0; v < static_cast<Int32>(len.size()); v++)
          if (len[v] == l && rank-- == 0) return v;
      }
    }
    return -1;
  }
  UInt32 count(Int32 l) const { return static_cast<UInt32>(std::count(len.begin(), len.end(), l)); }
};

// Reads what send_mtf_values wrote and checks it against the symbols.
void read_back_entropy(const std::vector<UChar> &bits, const EState *s, const MtfResult &mtf) {
  vqtest::BitReader in(bits);
  // The in-use map: 16 group flags, then 16 flags for each group flagged.
  const UInt32 groups = in.bits(16);
  for (Int32 g = 0; g < 16; g++) {
    const bool flagged = (groups >> (15 - g)) & 1;
    for (Int32 j = 0; j < 16; j++) {
      const bool used = flagged && in.bit() != 0;
      if (used != (s->inUse[g * 16 + j] != False)) vqfuzz::fail("entropy: the written map differs");
    }
  }
  const Int32 alpha = mtf.n_in_use + 2;
  const Int32 nGroups = static_cast<Int32>(in.bits(3));
  const Int32 nSelectors = static_cast<Int32>(in.bits(15));
  if (nGroups < 2 || nGroups > VQ_N_GROUPS) vqfuzz::fail("entropy: table count out of range");
  const Int32 nMTF = static_cast<Int32>(mtf.symbols.size());
  if (nSelectors != (nMTF + VQ_G_SIZE - 1) / VQ_G_SIZE) vqfuzz::fail("entropy: not one selector per group");
  // Selectors, move-to-front coded in unary.
  std::vector<UChar> order(nGroups), selector(nSelectors);
  for (Int32 t = 0; t < nGroups; t++) order[t] = static_cast<UChar>(t);
  for (Int32 i = 0; i < nSelectors; i++) {
    Int32 j = 0;
    while (in.bit() != 0)
      if (++j >= nGroups) vqfuzz::fail("entropy: selector past the last table");
    selector[i] = order[j];
    std::rotate(order.begin(), order.begin() + j, order.begin() + j + 1);
  }
  // Code lengths, each a walk from the last: "10" up, "11" down, "0" done.
  std::vector<PlainCode> table(nGroups);
  for (PlainCode &code : table) {
    Int32 curr = static_cast<Int32>(in.bits(5));
    for (Int32 v = 0; v < alpha; v++) {
      while (in.bit() != 0) curr += in.bit() == 0 ? 1 : -1;
      // The encoder promises 17; the decoder takes up to 20.
      if (curr < 1 || curr > 17) vqfuzz::fail("entropy: a code length out of range");
      code.len.push_back(static_cast<UChar>(curr));
    }
    // Kraft: the lengths must leave no code a prefix of another.
    UInt64 space = 0;
    for (UChar l : code.len) space += UInt64{1} << (17 - l);
    if (space > UInt64{1} << 17) vqfuzz::fail("entropy: the code lengths are not a prefix code");
  }
  for (Int32 i = 0; i < nMTF; i++) {
    const Int32 v = table[selector[i / VQ_G_SIZE]].read(in);
    if (v != mtf.symbols[i]) vqfuzz::fail("entropy: a coded symbol reads back wrong");
  }
  // The last byte's unused bits are the only ones left.
  if (in.remaining() >= 8) vqfuzz::fail("entropy: bits written past the last symbol");
}

// The entropy stage on the symbols of the portable move-to-front path.
void check_entropy(EState *s, const std::vector<UInt32> &ptr, const MtfResult &want) {
  MtfResult again;
  if (!run_mtf(vq_internal::MtfPath::kPortable, s, ptr, &again)) vqfuzz::fail("portable path refused");
  // A symbol takes at most 17 bits, and the batch writer stores whole
  // words past its last field.
  std::vector<UChar> out(static_cast<size_t>(s->nMTF) * 17 / 8 + 4096);
  s->bw.start(out.data());
  vq_internal::send_mtf_values(s);
  s->bw.finish();
  out.resize(static_cast<size_t>(s->bw.n));
  s->bw.out = nullptr;
  try {
    read_back_entropy(out, s, want);
  } catch (const std::out_of_range &) {
    vqfuzz::fail("entropy: the reader ran past the written bits");
  }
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
  check_code_lengths(want, seed);
  if (n > 0) check_entropy(s, ptr, want);
  VQX_vqCompressEnd(&strm);
  vqfuzz::pool().require_all_returned();
}

// The blocks one run-length path makes of `in`, offered `chunk` bytes a
// call: each block's bytes and CRC, then the bytes the stage took in all.
std::vector<std::vector<UChar>> run_length_blocks(vq_internal::RunPath path,
                                                  const std::vector<UChar> &in, size_t chunk,
                                                  bool *ran) {
  vq_stream strm{};
  vqfuzz::pool().attach(strm);
  if (VQX_vqCompressInit(&strm, 1, 0, 30) != VQ_OK) vqfuzz::fail("init");
  auto *s = static_cast<EState *>(strm.state);
  std::vector<std::vector<UChar>> blocks;
  auto cut = [&] {
    std::vector<UChar> b(s->block, s->block + s->nblock);
    const UInt32 crc = s->blockCRC;
    for (int k = 0; k < 4; k++) b.push_back(static_cast<UChar>(crc >> (8 * k)));
    blocks.push_back(std::move(b));
    vq_internal::prepare_new_block(s);
  };
  *ran = true;
  for (size_t pos = 0; pos < in.size() && *ran; pos += chunk) {
    strm.next_in = const_cast<char *>(reinterpret_cast<const char *>(in.data() + pos));
    strm.avail_in = static_cast<unsigned>(std::min(chunk, in.size() - pos));
    while (strm.avail_in > 0 || s->nblock >= s->nblockMAX) {
      Bool took = False;
      if (!vq_internal::copy_input_until_stop_on(path, s, &took)) {
        *ran = false;
        break;
      }
      if (s->nblock >= s->nblockMAX) cut();
      else if (strm.avail_in > 0) vqfuzz::fail("run-length stage stopped with input and room left");
    }
  }
  if (*ran) {
    vq_internal::flush_rl(s);
    cut();
    const unsigned long long total = strm.total_in_lo32 | (unsigned long long)strm.total_in_hi32 << 32;
    if (total != in.size()) vqfuzz::fail("run-length stage took the wrong number of bytes");
  }
  VQX_vqCompressEnd(&strm);
  vqfuzz::pool().require_all_returned();
  return blocks;
}

void check_run_length(const uint8_t *body, size_t n, uint32_t start) {
  std::vector<UChar> in(body, body + n);
  if ((start & 1) != 0 && n > 0)
    while (in.size() < 220000) in.insert(in.end(), body, body + n);
  const size_t chunk = 1 + (start >> 1) % 70000;
  bool ran = false;
  const auto want = run_length_blocks(vq_internal::RunPath::kPortable, in, chunk, &ran);
  if (!ran) vqfuzz::fail("portable run-length path refused");
  const auto got = run_length_blocks(vq_internal::RunPath::kWindows, in, chunk, &ran);
  if (ran && got != want) vqfuzz::fail("run-length paths differ");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6) return 0;
  vqfuzz::Reader rd(data, size);
  const uint8_t shape = rd.byte();
  const uint32_t start = rd.u32();
  const uint8_t *body = rd.data();
  const size_t n = rd.left();
  check_crc(body, n, start, n * (shape & 0x7f) / 127);
  // A level-1 block holds up to 100000 - 19 bytes.
  const Int32 block_n = static_cast<Int32>(n < 99981 ? n : 99981);
  check_stages(body, block_n, (shape & 0x80) != 0, start);
  check_run_length(body, n, start);
  return 0;
}
