// fuzz_reader -- the buffered reader over a file of joined streams, driven
// as a caller decoding every stream in the file would: open, read until the
// end of a stream, hand the bytes read past it to the next open through
// VQX_vqReadGetUnused, and stop at the end of the file or the first error.
//
// The file is up to four of the sample streams (fuzz_common.h) back to
// back, then either nothing, the last stream cut short, garbage, zeros, or
// it is raw bytes altogether.  Every sample stream must come back exactly,
// a cut one as a prefix ending in VQ_UNEXPECTED_EOF, and whatever follows
// the samples must give the results and output that the stream decoder
// gives walking the same bytes stream by stream.
//
// The caller is either the plain reader, a new one per stream as above,
// or one threaded reader (one to three threads) for the whole file, going
// from stream to stream with VQX_vqReadNextStream.  A threaded reader
// writes only verified blocks, so before an error it may deliver less than
// the stream decoder, never other bytes.
//
// Parameters, in the order read (from the end, see vqfuzz::Reader): flags
// (small, ending, threads in the top two bits), the stream count, two bytes
// for where to cut, eight read sizes, a byte per stream picking its sample;
// the rest is the garbage or raw bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

constexpr size_t kReadCap = 64u << 10;

enum class Ending { kClean, kCut, kGarbage, kZeros, kRaw };

// One stream as the caller saw it.
struct Piece {
  int ret = 0;  // VQ_STREAM_END or the error that stopped it
  std::string out;
};

// The stream decoder walking the file: each stream from where the previous
// one ended, until the end of the file or the first stream that does not
// end.  Its "waiting for input" is the reader's unexpected end.
std::vector<Piece> reference(const std::string& file, int small) {
  std::vector<Piece> pieces;
  size_t pos = 0;
  do {
    const vqfuzz::Outcome r = vqfuzz::decode((const uint8_t*)file.data() + pos, file.size() - pos, small, SIZE_MAX, 1 << 16);
    pieces.push_back({r.ret == VQ_OK ? VQ_UNEXPECTED_EOF : r.ret, r.out});
    if (r.ret != VQ_STREAM_END) break;
    pos += r.total_in;
  } while (pos < file.size());
  return pieces;
}

// Reads one stream to its end or an error, in reads of the sizes given.
// Returns false once kReadCap bytes of output have been read in all.
bool read_stream(VQFILE* b, Piece& p, size_t& total, const uint8_t (&sizes)[8], int turn) {
  static char buf[4096];
  int err = VQ_OK;
  for (int i = 0; err == VQ_OK; i++) {
    const int len = 1 + sizes[(turn + i) % 8] * 16;  // 1 to 4081 bytes
    const int n = VQX_vqRead(&err, b, buf, len);
    if (n < 0 || n > len) vqfuzz::fail("read count out of range");
    if (err != VQ_OK && err != VQ_STREAM_END && n != 0) vqfuzz::fail("a failed read reported bytes");
    p.out.append(buf, (size_t)n);
    total += (size_t)n;
    if (total >= kReadCap) {
      p.ret = vqfuzz::kCapped;
      return false;
    }
  }
  p.ret = err;
  return true;
}

bool at_eof(FILE* f) {
  const int c = std::fgetc(f);
  if (c == EOF) return true;
  std::ungetc(c, f);
  return false;
}

// One threaded reader for every stream of the file.
std::vector<Piece> read_all_threaded(FILE* f, int small, int threads, const uint8_t (&sizes)[8]) {
  std::vector<Piece> pieces;
  size_t total = 0;
  int err = 0;
  VQFILE* b = VQX_vqReadOpenThreads(&err, f, 0, small, nullptr, 0, threads);
  if (b == nullptr || err != VQ_OK) vqfuzz::fail("threaded reader did not open");
  for (int turn = 0;; turn++) {
    Piece p;
    const bool more = read_stream(b, p, total, sizes, turn);
    pieces.push_back(p);
    if (!more || p.ret != VQ_STREAM_END) break;
    void* rest = nullptr;
    int n_rest = -1;
    VQX_vqReadGetUnused(&err, b, &rest, &n_rest);
    if (err != VQ_OK || n_rest < 0 || (n_rest > 0 && rest == nullptr))
      vqfuzz::fail("unused bytes not handed out");
    if (n_rest == 0 && at_eof(f)) break;
    VQX_vqReadNextStream(&err, b);
    if (err != VQ_OK) vqfuzz::fail("next stream refused after the end of a stream");
  }
  VQX_vqReadClose(&err, b);
  return pieces;
}

// The caller.  Stops at kReadCap bytes of output, more than any sample
// holds, so that garbage standing for gigabytes cannot stall a run.
std::vector<Piece> read_all(FILE* f, int small, const uint8_t (&sizes)[8]) {
  std::vector<Piece> pieces;
  std::string unused;
  size_t total = 0;
  for (int turn = 0;; turn++) {
    int err = 0;
    VQFILE* b = VQX_vqReadOpen(&err, f, 0, small, unused.empty() ? nullptr : unused.data(), (int)unused.size());
    if (b == nullptr || err != VQ_OK) vqfuzz::fail("reader did not open");
    Piece p;
    read_stream(b, p, total, sizes, turn);
    pieces.push_back(p);
    if (p.ret != VQ_STREAM_END) {
      VQX_vqReadClose(&err, b);
      return pieces;
    }
    void* rest = nullptr;
    int n_rest = -1;
    VQX_vqReadGetUnused(&err, b, &rest, &n_rest);
    if (err != VQ_OK || n_rest < 0 || n_rest > VQ_MAX_UNUSED || (n_rest > 0 && rest == nullptr))
      vqfuzz::fail("unused bytes not handed out");
    unused.assign((const char*)rest, (size_t)n_rest);  // they live in the handle
    VQX_vqReadClose(&err, b);
    if (err != VQ_OK) vqfuzz::fail("close after the end of a stream failed");
    if (unused.empty() && at_eof(f)) return pieces;
  }
}

void require_agree(const std::vector<Piece>& got, const std::vector<Piece>& want) {
  const bool capped = !got.empty() && got.back().ret == vqfuzz::kCapped;
  if (!capped && got.size() != want.size()) vqfuzz::fail("reader and decoder see different stream counts");
  for (size_t i = 0; i < got.size() && i < want.size(); i++) {
    const Piece& g = got[i];
    const Piece& w = want[i];
    if (g.ret == vqfuzz::kCapped || w.ret == vqfuzz::kCapped) {
      if (!vqfuzz::is_prefix(g.out, w.out) && !vqfuzz::is_prefix(w.out, g.out)) vqfuzz::fail("capped outputs differ");
      return;
    }
    if (g.ret != w.ret) vqfuzz::fail("reader and decoder reach different results");
    // A failed read hands out nothing of the call that failed, so before
    // an error the reader may have delivered less than the decoder.
    if (g.ret == VQ_STREAM_END ? g.out != w.out : !vqfuzz::is_prefix(g.out, w.out))
      vqfuzz::fail("reader and decoder deliver different bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  const std::vector<vqfuzz::Sample>& all = vqfuzz::samples();
  vqfuzz::Reader in(raw, size);
  const uint8_t flags = in.byte();
  const int small = flags & 1;
  const Ending ending = static_cast<Ending>((flags >> 1) % 5);
  const int threads = flags >> 6;
  const size_t count = 1 + in.byte() % 4;
  const uint16_t cut = in.u16();
  // One read size per byte; a loop of byte() calls here is unrolled by gcc
  // 12 into a store it wrongly reports as overflowing.
  const uint64_t read_sizes = (uint64_t)in.u32() | (uint64_t)in.u32() << 32;
  uint8_t sizes[8];
  for (int k = 0; k < 8; k++) sizes[k] = (uint8_t)(read_sizes >> (8 * k));
  std::vector<const vqfuzz::Sample*> picked;
  for (size_t i = 0; i < count; i++) picked.push_back(&all[in.byte() % all.size()]);
  std::string extra = in.rest();

  std::string file;
  for (const vqfuzz::Sample* p : picked) file += p->stream;
  size_t whole = count;              // sample streams that are there in full
  size_t samples_end = file.size();  // where the bytes after them start
  switch (ending) {
    case Ending::kCut: {
      const size_t last = picked.back()->stream.size();
      // At least one byte of the last stream stays, and at least one goes.
      file.erase(file.size() - 1 - cut % (last - 1));  // erase: gcc 12 misreads a resize here
      whole = count - 1;
      break;
    }
    case Ending::kGarbage: file += extra.empty() ? std::string("x") : extra; break;
    case Ending::kZeros: file += std::string(1 + cut % 600, '\0'); break;
    case Ending::kRaw:
      vqfuzz::clamp_level((uint8_t*)extra.data(), extra.size());
      file = extra;
      whole = 0;
      samples_end = 0;
      break;
    default: break;
  }

  // fmemopen refuses an empty buffer on some systems; one byte past a
  // zero size, read at once, leaves the stream at the end as an empty file.
  std::string backing = file + '\0';
  FILE* f = fmemopen(backing.data(), file.empty() ? 1 : file.size(), "rb");
  if (f == nullptr) vqfuzz::fail("fmemopen");
  if (file.empty()) std::fgetc(f);
  const std::vector<Piece> got =
      threads == 0 ? read_all(f, small, sizes) : read_all_threaded(f, small, threads, sizes);
  std::fclose(f);
  if (!got.empty() && got.back().ret == vqfuzz::kCapped) return 0;  // stopped early: nothing to compare

  if (got.size() < whole) vqfuzz::fail("a whole stream was not read to its end");
  for (size_t i = 0; i < whole; i++) {
    if (got[i].ret != VQ_STREAM_END || got[i].out != picked[i]->data) vqfuzz::fail("a whole stream came back changed");
  }
  std::vector<Piece> rest(got.begin() + (std::ptrdiff_t)whole, got.end());
  if (ending == Ending::kCut) {
    if (rest.size() != 1 || rest[0].ret != VQ_UNEXPECTED_EOF || !vqfuzz::is_prefix(rest[0].out, picked.back()->data))
      vqfuzz::fail("a cut stream did not end in an unexpected end with a prefix of its data");
  } else if (ending == Ending::kClean) {
    if (!rest.empty()) vqfuzz::fail("a clean file read past its streams");
  } else {
    require_agree(rest, reference(file.substr(samples_end), small));
  }
  vqfuzz::pool().require_all_returned();
  return 0;
}
