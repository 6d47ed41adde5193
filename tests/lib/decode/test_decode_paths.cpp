// The fast decoding paths against the literal ones.  Every stream is decoded
// twice per mode, once with the stream's literal switch on, and the two runs
// must agree on everything a caller can see: each result code, the bytes
// accounted as written, both totals, the input left, and what further calls
// after a failure return.  The streams are valid, truncated and bit-flipped
// versions of corpus-like data, fed whole and in small pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "decode_driver.h"
#include "streamwriter.h"
#include "common/internal.h"
#include "decode/huffman_fast.h"

namespace {

using vqtest::kAll;

struct Outcome {
  std::vector<int> rets;  // every result, then three more calls after a failure
  std::string out;
  uint64_t totalIn = 0, totalOut = 0;
  size_t unread = 0;
  bool operator==(const Outcome& o) const {
    return rets == o.rets && out == o.out && totalIn == o.totalIn && totalOut == o.totalOut &&
           unread == o.unread;
  }
};

// Like vqtest::decodeStream, with the path chosen and the result of every
// call kept; after a failure three more calls go in on the same buffers.
// `checked` sets the switch VQX_vqDecompressSetThreads sets on sequential
// streams: each block is walked once for its CRC before it is written.
Outcome decode(const std::string& in, int small, bool literal, size_t inPiece, size_t outPiece,
               bool checked = false, Int32 isa = kSymbolsAny) {
  Outcome r;
  vq_stream strm{};
  EXPECT_EQ(VQX_vqDecompressInit(&strm, 0, small), VQ_OK);
  static_cast<DState*>(strm.state)->literalDecode = literal ? True : False;
  static_cast<DState*>(strm.state)->checkFirst = checked ? True : False;
  static_cast<DState*>(strm.state)->symbolIsaLimit = isa;
  size_t pos = 0;
  std::string buf;
  for (int extra = 0; extra < 4;) {
    const size_t give = std::min(inPiece, in.size() - pos);
    strm.next_in = const_cast<char*>(in.data()) + pos;
    strm.avail_in = (unsigned)give;
    buf.assign(outPiece, '\0');
    strm.next_out = buf.data();
    strm.avail_out = (unsigned)outPiece;
    const int ret = VQX_vqDecompress(&strm);
    const size_t used = give - strm.avail_in;
    const size_t made = outPiece - strm.avail_out;
    pos += used;
    r.out.append(buf, 0, made);
    if (r.rets.empty() || r.rets.back() != ret || ret != VQ_OK) r.rets.push_back(ret);
    if (ret == VQ_STREAM_END) break;
    if (ret != VQ_OK) extra++;  // three more calls after a failure
    else if (used == 0 && made == 0) break;
    if (r.out.size() > (64u << 20)) break;
  }
  r.totalIn = vqtest::total64(strm.total_in_lo32, strm.total_in_hi32);
  r.totalOut = vqtest::total64(strm.total_out_lo32, strm.total_out_hi32);
  r.unread = in.size() - pos;
  VQX_vqDecompressEnd(&strm);
  return r;
}

// Both paths, both modes, plain and checked, for one way of feeding the
// stream.  The fast path is taken once per build of the symbol loop: as
// this processor runs it, then kept to each older instruction set down to
// the build's baseline.
void expectSameEveryMode(const std::string& stream, size_t inPiece, size_t outPiece,
                         const std::string& what) {
  for (int small = 0; small <= 1; small++) {
    for (bool checked : {false, true}) {
      const Outcome literal = decode(stream, small, true, inPiece, outPiece, checked);
      for (Int32 isa : {kSymbolsAny, kSymbolsNoWide, kSymbolsBaseline}) {
        const Outcome fast = decode(stream, small, false, inPiece, outPiece, checked, isa);
        EXPECT_TRUE(fast == literal) << what << ", small " << small << (checked ? ", checked" : "")
                                     << ", symbol loop " << isa << ", pieces " << inPiece
                                     << "/" << outPiece << ": results " << fast.rets.size()
                                     << " vs " << literal.rets.size() << ", out " << fast.out.size()
                                     << " vs " << literal.out.size() << ", in " << fast.totalIn
                                     << " vs " << literal.totalIn;
      }
    }
  }
}

std::string compress(const std::string& data, int level) {
  std::string out(data.size() + data.size() / 50 + 1000, '\0');
  unsigned len = (unsigned)out.size();
  EXPECT_EQ(VQX_vqBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                     (unsigned)data.size(), level, 0, 0),
            VQ_OK);
  out.resize(len);
  return out;
}

// ---- corpus-like inputs, made here -------------------------------------------

std::string textLike(size_t n, unsigned seed) {
  static const char* words[] = {"the ",   "block ", "sorting ", "of ",   "rotations ", "is ",
                                "a ",     "\n",     "lossless ", "and ", "transform ", "zero ",
                                "runs ",  "table ", "<tag>",     "</tag>\n"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 16];
  s.resize(n);
  return s;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = (char)rng();
  return s;
}

// Skewed bytes with repeats of earlier stretches, like machine code.
std::string codeLike(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    if (s.size() > 64 && rng() % 3 == 0) {
      const size_t from = rng() % (s.size() - 32), len = 4 + rng() % 28;
      s += s.substr(from, len);
    } else {
      const unsigned r = rng() % 100;
      s += (char)(r < 30 ? 0 : r < 45 ? 0xff : r < 60 ? 0x48 : (int)(rng() % 256));
    }
  }
  s.resize(n);
  return s;
}

// Runs of every length around the 4-byte threshold, long fills, a short
// period and a long one.
std::string repetitive(size_t n) {
  std::string s;
  for (int len = 1; len < 300 && s.size() < n / 4; len++) s += std::string((size_t)len, (char)('a' + len % 7));
  while (s.size() < n / 2) s += "ab";
  s += std::string(n / 8, '\0');
  std::string unit;
  for (int i = 0; i < 1000; i++) unit += (char)((i * 7919) % 251);
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

struct Input {
  const char* name;
  std::string data;
};

const std::vector<Input>& inputs() {
  static const std::vector<Input> all = {
      {"text", textLike(230000, 1)},
      {"random", randomBytes(120000, 2)},
      {"code", codeLike(150000, 3)},
      {"repetitive", repetitive(260000)},
      {"short text", textLike(3000, 4)},
      {"one byte", "x"},
  };
  return all;
}

// ---- the differential tests --------------------------------------------------

TEST(DecodePaths, ValidStreamsAgreeFedWholeAndInPieces) {
  for (const Input& in : inputs()) {
    for (int level : {1, 9}) {
      const std::string stream = compress(in.data, level);
      const std::string what = std::string(in.name) + " level " + std::to_string(level);
      const Outcome whole = decode(stream, 0, false, kAll, 1 << 16);
      EXPECT_EQ(whole.out, in.data) << what;
      expectSameEveryMode(stream, kAll, 1 << 16, what);
      expectSameEveryMode(stream, 5000, 4096, what);
      expectSameEveryMode(stream, 13, 7, what);
    }
  }
}

TEST(DecodePaths, OneByteAtATimeAgrees) {
  for (const Input& in : inputs()) {
    if (in.data.size() > 150000) continue;  // one call per byte each way: keep it short
    const std::string stream = compress(in.data, 1);
    expectSameEveryMode(stream, 1, 1, in.name);
  }
}

TEST(DecodePaths, TruncatedStreamsAgree) {
  for (const Input& in : inputs()) {
    const std::string stream = compress(in.data, 1);
    std::mt19937 rng(11);
    std::vector<size_t> cuts = {0, 1, 3, 4, 5, 10, stream.size() / 2, stream.size() - 11,
                                stream.size() - 5, stream.size() - 1};
    for (int i = 0; i < 6; i++) cuts.push_back(rng() % stream.size());
    for (size_t cut : cuts) {
      if (cut >= stream.size()) continue;
      const std::string what = std::string(in.name) + " cut at " + std::to_string(cut);
      expectSameEveryMode(stream.substr(0, cut), kAll, 1 << 16, what);
      expectSameEveryMode(stream.substr(0, cut), 100, 333, what);
    }
  }
}

TEST(DecodePaths, BitFlippedStreamsAgree) {
  for (const Input& in : inputs()) {
    const std::string stream = compress(in.data, 1);
    std::mt19937 rng(23);
    for (int i = 0; i < 40; i++) {
      // Half of the flips land in the first 200 bytes, where the headers and
      // code tables are.
      const size_t span = i % 2 ? stream.size() : std::min<size_t>(stream.size(), 200);
      const size_t bit = rng() % (span * 8);
      const std::string bad = vqtest::flipBit(stream, bit);
      const std::string what = std::string(in.name) + " bit " + std::to_string(bit);
      expectSameEveryMode(bad, kAll, 1 << 16, what);
      if (i < 4) expectSameEveryMode(bad, 64, 100, what);
    }
  }
}

// Hand-made blocks the encoder never writes.
TEST(DecodePaths, RandomisedAndDamagedBlocksAgree) {
  const std::string text = textLike(60000, 5);
  // A column that is no block's sorted column: its walk runs round several
  // short cycles instead of one through every position.
  const std::string column = randomBytes(40000, 6);
  vqtest::BlockPlan cycles = vqtest::planFromBlockBytes(column, 0);
  {
    std::array<bool, 256> inUse = cycles.inUse;
    cycles.symbols = vqtest::mtfSymbols(column, inUse);
    cycles.origPtr = 12345;
    cycles.useMinimalSelectors();
  }
  // Block bytes that end in four equal bytes: the walk ends inside a run
  // and fetches its count, and one more byte, from beyond the block.
  auto runAtEnd = [](size_t n) {
    const std::string b = textLike(n, 7) + "zzzz";
    return vqtest::planFromBlockBytes(b, 0);
  };
  vqtest::BlockPlan shifted = vqtest::planBlock(textLike(30000, 8));
  shifted.origPtr = (shifted.origPtr + 1) % 30000;
  // Too few selectors: the group check fails in the middle of the block
  // data, after the fast loop has read symbols, and the call after it
  // resumes from the state those reads left.
  auto fewSelectors = [](const std::string& data, size_t keep) {
    vqtest::BlockPlan p = vqtest::planBlock(data);
    p.selectorMtf.resize(keep);
    return p;
  };

  const std::vector<std::pair<std::string, std::string>> streams = {
      {"randomised", vqtest::streamBytes(1, {vqtest::planBlock(text, true)})},
      {"randomised, two blocks",
       vqtest::streamBytes(1, {vqtest::planBlock(text, true), vqtest::planBlock(text.substr(99))})},
      {"several cycles", vqtest::streamBytes(1, {cycles})},
      {"several cycles, randomised",
       vqtest::streamBytes(1, {[&] { auto p = cycles; p.randomised = true; return p; }()})},
      {"origPtr moved", vqtest::streamBytes(1, {shifted})},
      {"selectors run out", vqtest::streamBytes(1, {fewSelectors(textLike(20000, 9), 37)})},
      {"selectors run out near runs", vqtest::streamBytes(1, {fewSelectors(repetitive(20000), 9)})},
      {"run at the end, short block", vqtest::streamBytes(1, {runAtEnd(3000)})},
      {"run at the end", vqtest::streamBytes(1, {runAtEnd(30000)})},
      {"run at the end, randomised",
       vqtest::streamBytes(1, {[&] { auto p = runAtEnd(30000); p.randomised = true; return p; }()})},
  };
  for (const auto& [name, stream] : streams) {
    expectSameEveryMode(stream, kAll, 1 << 16, name);
    expectSameEveryMode(stream, kAll, 1, name);
    expectSameEveryMode(stream, 7, 4096, name);
  }
}

}  // namespace

namespace {

// A block whose move-to-front column is `column` over the bytes 'a'..'d'
// (no sorted column, so its CRC and walk fail, alike on both paths: what
// these blocks test is the symbol data).
vqtest::BlockPlan planForColumn(const std::string& column) {
  vqtest::BlockPlan p;
  for (char c = 'a'; c <= 'd'; c++) p.inUse[(unsigned char)c] = true;
  p.symbols = vqtest::mtfSymbols(column, p.inUse);
  p.useFixedLengths();
  p.useMinimalSelectors();
  return p;
}

// n bytes that are all values at list position 1: one symbol per byte.
std::string alternating(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += (char)('a' + i % 2);
  return s;
}

// Where the symbol loop stops on its own: at the end of the block or at a
// bad code, each placed at a group's first symbol, at its last, and at
// either symbol of the pairs the loop reads per refill; and a zero run
// that ends at, just short of, or past the end of the 100000-entry vector,
// where the run can no longer be written with whole 8-entry stores.
TEST(DecodePaths, StopsAtGroupEdgesAndTheVectorEndAgree) {
  std::vector<std::pair<std::string, vqtest::BlockPlan>> blocks;
  // The first symbol is the value 'b' at position 1, so n bytes make n
  // symbols before the end of block.
  for (size_t n : {49, 50, 51, 99, 100, 101, 1000})
    blocks.push_back({"end of block after " + std::to_string(n), planForColumn(alternating(n))});
  for (size_t at : {0, 1, 2, 48, 49, 50, 51, 100, 777}) {
    vqtest::BlockPlan p = planForColumn(alternating(1200));
    p.symbols[at] = vqtest::kBadCode;
    blocks.push_back({"bad code at " + std::to_string(at), p});
  }
  const size_t kVector = 100000;
  for (size_t gap : {0, 1, 2, 7, 8, 9, 20}) {
    for (size_t run : {1, 2, 7, 8, 9, 30}) {
      if (gap + run + 1 > kVector) continue;
      // Values up to the run, the run, then one value, leaving `gap`
      // entries of the vector unused.
      std::string column = alternating(kVector - gap - run - 1);
      column += std::string(run, column.back());
      column += column.back() == 'a' ? 'b' : 'a';
      blocks.push_back({"gap " + std::to_string(gap) + ", run " + std::to_string(run),
                        planForColumn(column)});
    }
  }
  for (size_t over : {0, 1, 2, 9}) {
    // A run that ends one entry short of the end, exactly at it, or past
    // it, then values: the first value fits only in the first case.  The
    // values go on well past the vector's end, so a loop that missed the
    // overflow would read on and consume more input than the literal path.
    std::string column = alternating(kVector - 5);
    column += std::string(4 + over, column.back());
    column += 'c';
    column += alternating(300);
    blocks.push_back({"run ending " + std::to_string(over) + " from the end, then values",
                      planForColumn(column)});
  }
  for (const auto& [name, plan] : blocks) {
    const std::string stream = vqtest::streamBytes(1, {plan});
    expectSameEveryMode(stream, kAll, 1 << 16, name);
    expectSameEveryMode(stream, 9, 4096, name);
  }
}

// The column whose move-to-front distances over all 256 bytes are `moves`
// (0: the front byte again, which makes a zero run).
std::string columnForMoves(const std::vector<int>& moves) {
  std::string list, column;
  for (int v = 0; v < 256; v++) list += (char)v;
  for (int d : moves) {
    const char c = list[(size_t)d];
    list.erase((size_t)d, 1);
    list.insert(list.begin(), c);
    column += c;
  }
  return column;
}

// Moves of every distance, so that each place where a list held in
// registers of 16 or 64 bytes splits (15/16, 63/64, 127/128, 191/192, the
// last place 255) is taken and crossed, up and down, between zero runs of
// odd and even lengths; fed in pieces just above the loop's least input,
// so that it hands back and resumes every few symbols.
TEST(DecodePaths, MovesOfEveryDistanceAgree) {
  std::vector<std::pair<std::string, std::vector<int>>> cases;
  std::vector<int> up, down, split, mixed;
  for (int d = 1; d < 256; d++) up.push_back(d);
  for (int d = 255; d >= 1; d--) down.push_back(d);
  for (int round = 0; round < 4; round++)
    for (int d : {15, 16, 17, 63, 64, 65, 127, 128, 129, 191, 192, 193, 254, 255, 1, 0, 0, 255, 0})
      split.push_back(d);
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; i++) {
    const int d = (int)(rng() % 256);
    mixed.push_back(d);
    if (d % 7 == 0)  // and a run of 1..5 repeats after it
      for (int k = (int)(rng() % 5); k >= 0; k--) mixed.push_back(0);
  }
  cases = {{"every distance up", up}, {"every distance down", down},
           {"across every split", split}, {"random distances and runs", mixed}};
  for (const auto& [name, moves] : cases) {
    vqtest::BlockPlan p;
    p.inUse.fill(true);
    p.symbols = vqtest::mtfSymbols(columnForMoves(moves), p.inUse);
    p.useFixedLengths();
    p.useMinimalSelectors();
    const std::string stream = vqtest::streamBytes(1, {p});
    expectSameEveryMode(stream, kAll, 1 << 16, name);
    expectSameEveryMode(stream, vq_fast::kFastMinInput + 1, 4096, name);
    expectSameEveryMode(stream, 40, 7, name);
  }
}

// A block over 'a'..'d' whose zero-run digits have short codes, so that a
// window of the symbol loop holds up to ten of them: table 0 codes RUNA in
// one bit, RUNB in two and the rest in six (leaving all-ones free, so that
// a bad code is possible), table 1 is fixed at three bits, and the groups
// alternate between the two, so that runs cross table changes.
vqtest::BlockPlan planWithShortRunDigits(std::vector<int> symbols) {
  vqtest::BlockPlan p;
  for (char c = 'a'; c <= 'd'; c++) p.inUse[(unsigned char)c] = true;
  p.symbols = std::move(symbols);
  p.lengths = {{1, 2, 6, 6, 6, 6}, {3, 3, 3, 3, 3, 3}};
  p.selectorMtf.assign((p.symbols.size() + 49) / 50, 1);
  p.selectorMtf[0] = 0;
  return p;
}

// Values each followed by a zero run of `runs[i]` (the column's bytes
// cycle through 'a'..'d', so every value is a move of one place).
std::string columnWithRuns(const std::vector<size_t>& runs) {
  std::string column;
  for (size_t i = 0; i < runs.size(); i++) column += std::string(runs[i] + 1, (char)('a' + i % 4));
  return column;
}

// Zero runs of every length up to 300 and around each power of two (whose
// digits fill a window and spill into the next), at every offset against
// the 50-symbol groups and so at table changes; blocks that end with a run;
// bad codes in the middle of a run's digits and at its first; selectors
// that run out after a run's digits; and runs of
// RUNA digits up to and past the weight limit, where the literal decoder
// reports an error before the 22nd digit.
TEST(DecodePaths, ZeroRunsOfEveryLengthAgree) {
  std::vector<std::pair<std::string, vqtest::BlockPlan>> blocks;
  const std::array<bool, 256> abcd = planForColumn("a").inUse;
  std::vector<size_t> every, powers;
  for (size_t n = 1; n <= 300; n++) every.push_back(n);
  for (size_t k = 1; k <= 17; k++)
    for (size_t n : {(size_t{1} << k) - 2, (size_t{1} << k) - 1, size_t{1} << k, (size_t{1} << k) + 1})
      if (n > 0) powers.push_back(n);
  blocks.push_back({"every run length", planWithShortRunDigits(vqtest::mtfSymbols(columnWithRuns(every), abcd))});
  blocks.push_back({"runs around powers of two", planWithShortRunDigits(vqtest::mtfSymbols(columnWithRuns(powers), abcd))});
  for (size_t tail : {1, 2, 3, 6, 7, 1023, 1024}) {
    std::vector<size_t> runs(60, 3);
    runs.push_back(tail);
    blocks.push_back({"block ends with a run of " + std::to_string(tail),
                      planWithShortRunDigits(vqtest::mtfSymbols(columnWithRuns(runs), abcd))});
  }
  const std::vector<int> sample = vqtest::mtfSymbols(columnWithRuns(every), abcd);
  for (size_t at : {size_t{0}, size_t{1}, size_t{5}, size_t{49}, size_t{50}, size_t{51}, size_t{400}}) {
    // Index `at` among the run digits: the digit itself becomes a bad code.
    std::vector<int> symbols = sample;
    size_t seen = 0;
    for (int& v : symbols)
      if (v <= VQ_RUNB && seen++ == at) {
        v = vqtest::kBadCode;
        break;
      }
    blocks.push_back({"bad code at run digit " + std::to_string(at), planWithShortRunDigits(symbols)});
  }
  for (size_t keep = 4; keep <= 14; keep++) {
    // Selectors that run out at a group's end, mostly after a run digit:
    // the literal decoder fails there before its next read, so the read
    // state the loop leaves for its last digit is what later calls see.
    vqtest::BlockPlan p = planWithShortRunDigits(sample);
    p.selectorMtf.resize(keep);
    blocks.push_back({"selectors end after group " + std::to_string(keep), p});
  }
  for (int digits : {9, 10, 11, 20, 21, 22, 23, 31}) {
    std::vector<int> symbols = {2};  // 'b' from the front, then the run
    symbols.insert(symbols.end(), (size_t)digits, VQ_RUNA);
    for (int i = 0; i < 300; i++) symbols.push_back(2);
    symbols.push_back(6 - 1);  // end of block
    blocks.push_back({std::to_string(digits) + " RUNA digits", planWithShortRunDigits(symbols)});
  }
  for (const auto& [name, plan] : blocks) {
    const std::string stream = vqtest::streamBytes(1, {plan});
    expectSameEveryMode(stream, kAll, 1 << 16, name);
    expectSameEveryMode(stream, vq_fast::kFastMinInput + 1, 4096, name);
    expectSameEveryMode(stream, 40, 7, name);
  }
}

}  // namespace
