// fuzz_start_at -- takes arbitrary bytes as a stream (or joined streams,
// often damaged) and decodes each stream in three ways that must agree:
//
//   - by range: VQX_vqDecodeBlocks chained from the first block to the end
//     in calls of uneven reach and room, against the stream decoder on
//     threads (which also writes only verified blocks): the same bytes,
//     the same kind of ending (the end, a data error, the end of input)
//     and, at the end, the same next stream.  Every range call is checked
//     against VQX_vqCheckBlocks over the blocks it decoded, and a block by
//     block check against one over the whole stream; VQX_vqFindBlocks must
//     list every block start and the end marker the chain passed.
//   - from a mark: the block marks a sequential decode passes, noted after
//     every call with small output windows; a fresh record started at a few
//     of them (VQX_vqDecompressStartAt), sequential and on one and two
//     workers, must give exactly the bytes from the mark on, the same
//     result and the same marks after it as the decode from the start did
//     (the sequential one's for the sequential record, the threaded one's
//     for the threaded ones, which hold back a block until it is verified).
//
// Piece sizes come from the input's length, so a finding replays exactly.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

using vqfuzz::fail;

// Past this much output of one stream the comparisons stop: more output
// only repeats the same paths, and a few bytes may stand for megabytes.
constexpr size_t kCap = 256u << 10;
constexpr int kTruncated = -100;  // pseudo-result: input ended mid-stream
constexpr int kCapped = -101;     // pseudo-result: stopped at kCap

enum Kind { kEnd, kDataError, kEndOfInput, kOther };

Kind kind_of_stream(int ret) {
  if (ret == VQ_STREAM_END) return kEnd;
  if (ret == VQ_DATA_ERROR || ret == VQ_DATA_ERROR_MAGIC) return kDataError;
  if (ret == kTruncated) return kEndOfInput;
  return kOther;
}

vq_allocator pool_allocator() {
  return vq_allocator{&vqfuzz::BlockPool::alloc, &vqfuzz::BlockPool::release, &vqfuzz::pool()};
}

bool same_mark(const vq_block_mark& a, const vq_block_mark& b) {
  return a.bit == b.bit && a.out == b.out && a.crc == b.crc && a.nblocks == b.nblocks && a.level == b.level;
}

uint32_t fold(uint32_t crc, unsigned nblocks, uint32_t run_crc) {
  const unsigned k = nblocks % 32;
  return (k == 0 ? crc : (crc << k) | (crc >> (32 - k))) ^ run_crc;
}

// ---- The stream decoder ---------------------------------------------------

struct StreamResult {
  int ret = 0;
  std::string out;
  size_t used = 0;  // input bytes the stream took
  std::vector<vq_block_mark> marks;
};

// Decodes the record's current stream from `in` until its end, an error,
// the end of the input or the cap, noting each new block mark.
// Marks count the stream's bytes from its start: out_base is where this
// record's output began.
StreamResult decode_stream(vq_stream& s, const uint8_t* in, size_t n, size_t in_piece, size_t out_piece,
                           unsigned long long out_base = 0, size_t first_out = 0) {
  StreamResult r;
  static std::vector<char> buf;
  buf.resize(out_piece);
  for (;;) {
    const size_t give = std::min(in_piece, n - r.used);
    s.next_in = (char*)(in + r.used);
    s.avail_in = (unsigned)give;
    const size_t room = r.out.empty() && first_out != 0 ? first_out : out_piece;
    s.next_out = buf.data();
    s.avail_out = (unsigned)room;
    const int ret = VQX_vqDecompress(&s);
    const size_t used = give - s.avail_in, made = room - s.avail_out;
    r.used += used;
    r.out.append(buf.data(), made);
    vq_block_mark m{};
    const int mr = VQX_vqDecompressBlockMark(&s, &m);
    if (mr == VQ_OK) {
      if (r.marks.empty() || !same_mark(r.marks.back(), m)) {
        if (!r.marks.empty() && (m.bit <= r.marks.back().bit || m.nblocks <= r.marks.back().nblocks ||
                                 m.out <= r.marks.back().out))
          fail("block marks do not advance");
        if (m.out > out_base + r.out.size() || m.bit < 32 || m.level < 1 || m.level > 9) fail("block mark out of place");
        r.marks.push_back(m);
      }
    } else if (mr != VQ_SEQUENCE_ERROR || !r.marks.empty()) {
      fail("block mark refused");
    }
    if (ret != VQ_OK) {
      r.ret = ret;
      return r;
    }
    if (used == 0 && made == 0) {
      if (r.used != n) fail("decoder made no progress with input and output space");
      r.ret = kTruncated;
      return r;
    }
    if (r.out.size() >= kCap) {
      r.ret = kCapped;
      return r;
    }
  }
}

struct Stream {
  size_t start;  // its first byte in the input
  StreamResult seq, par;
};

void init(vq_stream& s, int threads) {
  s = vq_stream{};
  vqfuzz::pool().attach(s);
  if (VQX_vqDecompressInit(&s, 0, 0) != VQ_OK) fail("init");
  if (threads > 0 && VQX_vqDecompressSetThreads(&s, threads) != VQ_OK) fail("threads");
}

// Every stream of the input, decoded from its header on one record,
// sequentially and on one worker.
std::vector<Stream> decode_all(const uint8_t* in, size_t n, size_t in_piece, size_t out_piece) {
  std::vector<Stream> all;
  vq_stream seq, par;
  init(seq, 0);
  init(par, 1);
  for (size_t start = 0;;) {
    Stream st{start, decode_stream(seq, in + start, n - start, in_piece, out_piece),
              decode_stream(par, in + start, n - start, in_piece, out_piece)};
    all.push_back(st);
    // The sequential decoder writes a damaged block's bytes before its
    // check fails, so it may reach the cap where the threaded one stops.
    if (st.seq.ret == kCapped || st.par.ret == kCapped) break;
    if (st.seq.ret != st.par.ret) {
      std::fprintf(stderr, "stream at %zu: sequential %d after %zu bytes out, threaded %d after %zu\n", start,
                   st.seq.ret, st.seq.out.size(), st.par.ret, st.par.out.size());
      fail("sequential and threaded results differ");
    }
    if (st.seq.ret != VQ_STREAM_END) break;
    if (st.seq.used != st.par.used || st.seq.out != st.par.out) fail("sequential and threaded streams differ");
    start += st.seq.used;
    if (start == n) break;
    if (VQX_vqDecompressNext(&seq) != VQ_OK || VQX_vqDecompressNext(&par) != VQ_OK) fail("next stream refused");
  }
  VQX_vqDecompressEnd(&seq);
  VQX_vqDecompressEnd(&par);
  return all;
}

// ---- By range -------------------------------------------------------------

struct RangeResult {
  Kind kind = kOther;
  bool capped = false;
  std::string out;
  unsigned long long nbytes = 0;
  unsigned nblocks = 0;
  uint32_t crc = 0;
  unsigned long long end_bit = 32;  // after the end marker, on kEnd
  std::vector<unsigned long long> starts;  // of each verified block, then the end marker
};

Kind kind_of_range(int ret) {
  if (ret == VQ_DATA_ERROR || ret == VQ_DATA_ERROR_MAGIC) return kDataError;
  if (ret == VQ_UNEXPECTED_EOF) return kEndOfInput;
  return kOther;
}

// The checked count of the same call must be the decode's.
void require_check_agrees(const char* src, size_t n, int level, unsigned long long from, unsigned long long to,
                          int from_start, int ret, unsigned long long len, const vq_decoded& info) {
  const vq_allocator a = pool_allocator();
  unsigned long long nbytes = ~0ull;
  vq_decoded ci{};
  const int cr = VQX_vqCheckBlocks(src, n, level, from, to, from_start, &a, &nbytes, &ci);
  if (cr != (ret == VQ_OUTBUFF_FULL ? VQ_OK : ret)) fail("check and decode results differ");
  if (nbytes != len || ci.nblocks != info.nblocks || ci.crc != info.crc || ci.end_bit != info.end_bit ||
      ci.stream_end != info.stream_end || (info.stream_end && ci.stored_crc != info.stored_crc))
    fail("check and decode counts differ");
}

// Decodes blocks from bit 32 on in calls that reach `step` bits on (one
// block at a time for step 1, all for 0) into `room` bytes, growing the
// room when a block does not fit.
RangeResult decode_range(const char* src, size_t n, int level, unsigned long long step, size_t room) {
  const vq_allocator a = pool_allocator();
  RangeResult r;
  static std::vector<char> dest;
  for (int call = 0;; call++) {
    const unsigned long long from = r.end_bit;
    const unsigned long long to = step == 0 || call % 3 == 2 ? ~0ull : from + step;
    const int from_start = call == 0 ? 1 : 0;
    if (dest.size() < room) dest.resize(room);
    unsigned long long len = room;
    vq_decoded info{};
    const int ret = VQX_vqDecodeBlocks(src, n, level, from, to, from_start, &a, dest.data(), &len, &info);
    if (len > room) fail("range decode wrote past its room");
    require_check_agrees(src, n, level, from, ret == VQ_OUTBUFF_FULL ? info.end_bit : to, from_start, ret, len,
                         info);
    r.out.append(dest.data(), len);
    r.nblocks += info.nblocks;
    r.crc = fold(r.crc, info.nblocks, info.crc);
    if (info.nblocks > 0 && info.end_bit <= from) fail("range decode went back");
    r.end_bit = info.end_bit;
    if (ret == VQ_OUTBUFF_FULL) {
      if (info.nblocks == 0) room *= 2;  // the next block needs more
    } else if (ret != VQ_OK) {
      r.kind = kind_of_range(ret);
      return r;
    } else if (info.stream_end) {
      // Ranges after the first do not see the stored combined CRC checked.
      r.kind = from_start || info.stored_crc == r.crc ? kEnd : kDataError;
      return r;
    } else if (info.nblocks == 0) {
      fail("range decode stopped short of its end without a result");
    }
    if (r.out.size() >= kCap) {
      r.capped = true;
      return r;
    }
  }
}

// Block by block with VQX_vqCheckBlocks, noting every block's start, against
// one check over the whole stream.
RangeResult check_by_block(const char* src, size_t n, int level) {
  const vq_allocator a = pool_allocator();
  RangeResult r;
  for (int call = 0; call < 100000; call++) {
    const unsigned long long from = r.end_bit;
    unsigned long long nbytes = 0;
    vq_decoded info{};
    const int ret = VQX_vqCheckBlocks(src, n, level, from, from + 1, call == 0, &a, &nbytes, &info);
    if (info.nblocks > 1) fail("a check of one block passed several");
    r.nbytes += nbytes;
    r.nblocks += info.nblocks;
    r.crc = fold(r.crc, info.nblocks, info.crc);
    r.end_bit = info.end_bit;
    r.starts.push_back(from);
    if (ret != VQ_OK) {
      r.kind = kind_of_range(ret);
      r.starts.pop_back();  // not a block that passed its checks
      break;
    }
    if (info.stream_end) {
      r.kind = call == 0 || info.stored_crc == r.crc ? kEnd : kDataError;
      if (r.kind != kEnd) {
        r.end_bit = from;
        r.starts.pop_back();  // the combined CRC failed: not an end that passed
      }
      break;
    }
    if (info.nblocks != 1) fail("a check of one block passed none");
  }
  unsigned long long nbytes = 0;
  vq_decoded whole{};
  const int ret = VQX_vqCheckBlocks(src, n, level, 32, ~0ull, 1, &a, &nbytes, &whole);
  const Kind k = ret == VQ_OK && whole.stream_end ? kEnd : kind_of_range(ret);
  if (k != r.kind || nbytes != r.nbytes || whole.nblocks != r.nblocks || whole.crc != r.crc ||
      (k == kEnd && whole.end_bit != r.end_bit))
    fail("checking block by block differs from checking the whole stream");
  return r;
}

// Every block start the chain passed is among VQX_vqFindBlocks' candidates,
// found in scans of at most `max_found`.
void require_found(const char* src, size_t n, const RangeResult& chain, unsigned max_found) {
  std::vector<unsigned long long> bits(max_found), found;
  std::vector<int> kinds(max_found), found_kinds;
  for (unsigned long long from = 0;;) {
    unsigned nfound = ~0u;
    const int ret = VQX_vqFindBlocks(src, n, from, 8ull * n, bits.data(), kinds.data(), max_found, &nfound);
    if ((ret != VQ_OK && ret != VQ_OUTBUFF_FULL) || nfound > max_found) fail("find blocks");
    for (unsigned i = 0; i < nfound; i++) {
      if (bits[i] < from || (!found.empty() && bits[i] <= found.back()) || bits[i] + 48 > 8ull * n ||
          (kinds[i] != VQ_MARK_BLOCK && kinds[i] != VQ_MARK_END))
        fail("block candidates out of order or range");
      found.push_back(bits[i]);
      found_kinds.push_back(kinds[i]);
    }
    if (ret == VQ_OK) break;
    if (nfound != max_found) fail("find blocks full but short");
    from = bits[max_found - 1] + 1;
  }
  for (size_t i = 0; i < chain.starts.size(); i++) {
    const auto at = std::lower_bound(found.begin(), found.end(), chain.starts[i]);
    if (at == found.end() || *at != chain.starts[i]) fail("a block start the chain passed was not found");
    const bool is_end = chain.kind == kEnd && i + 1 == chain.starts.size();
    if (found_kinds[at - found.begin()] != (is_end ? VQ_MARK_END : VQ_MARK_BLOCK)) fail("block start of the wrong kind");
  }
}

void by_range(const uint8_t* in, size_t n, const std::vector<Stream>& streams, size_t size) {
  for (const Stream& st : streams) {
    const char* src = (const char*)in + st.start;
    const size_t len = n - st.start;
    if (len < 4 || src[0] != 'V' || src[1] != 'Q' || src[2] != 'h' || src[3] < '1' || src[3] > '9') {
      if (len >= 4 && st.par.ret != VQ_DATA_ERROR_MAGIC) fail("a bad header was not refused");
      return;
    }
    const int level = src[3] - '0';
    const StreamResult& ref = st.par;
    const unsigned long long steps[3] = {0, 1, 1 + (size * 97) % 20000};
    const RangeResult chain = decode_range(src, len, level, steps[size % 3], 1 + (size * 31) % 6000);
    if (!chain.capped && ref.ret != kCapped) {
      if (chain.kind != kind_of_stream(ref.ret)) {
        std::fprintf(stderr, "stream at %zu: range kind %d, stream result %d\n", st.start, chain.kind, ref.ret);
        fail("range and stream decoding end differently");
      }
      if (chain.out != ref.out) fail("range and stream decoding give different bytes");
      if (chain.kind == kEnd && (chain.end_bit + 7) / 8 != ref.used) fail("range and stream end at different bytes");
    } else if (chain.out.compare(0, std::min(chain.out.size(), ref.out.size()), ref.out, 0,
                                 std::min(chain.out.size(), ref.out.size())) != 0) {
      fail("range and stream decoding give different bytes");
    }
    if (chain.capped) return;
    const RangeResult checked = check_by_block(src, len, level);
    if (checked.kind != chain.kind || checked.nblocks != chain.nblocks || checked.crc != chain.crc ||
        checked.nbytes != chain.out.size())
      fail("check and decode of the stream differ");
    require_found(src, len, checked, 1 + (unsigned)(size % 5));
    if (ref.ret != VQ_STREAM_END) return;
  }
}

// ---- From a mark ----------------------------------------------------------

void from_mark(const uint8_t* in, size_t n, const Stream& st, const vq_block_mark& m, size_t in_piece,
               size_t out_piece) {
  const size_t at = st.start + (size_t)(m.bit / 8);
  if (at > n) fail("mark past the input");
  for (int threads = 0; threads <= 2; threads++) {
    const StreamResult& ref = threads == 0 ? st.seq : st.par;
    if (ref.ret == kCapped) return;
    vq_stream s;
    init(s, threads);
    if (VQX_vqDecompressStartAt(&s, &m) != VQ_OK) fail("start at a mark refused");
    // The sequential decoder writes a damaged block's bytes up to the call
    // that finds the damage, so how many depends on where the output
    // windows fall: with the whole input at hand every call of the decode
    // from the start filled its window, and a first window that ends where
    // one of those did lines the two up.
    const size_t first = out_piece - (size_t)(m.out % out_piece);
    const StreamResult got = decode_stream(s, in + at, n - at, in_piece, out_piece, m.out, first);
    const bool aligned = in_piece == SIZE_MAX || got.ret == VQ_STREAM_END || threads > 0;
    VQX_vqDecompressEnd(&s);
    if (got.ret == kCapped) continue;
    const std::string tail = m.out < ref.out.size() ? ref.out.substr((size_t)m.out) : std::string();
    if (got.ret != ref.ret) {
      std::fprintf(stderr, "threads %d, mark at bit %llu: result %d, from the start %d\n", threads,
                   (unsigned long long)m.bit, got.ret, ref.ret);
      fail("started at a mark, the result differs");
    }
    if (aligned ? got.out != tail
                : got.out.compare(0, std::min(got.out.size(), tail.size()), tail, 0,
                                  std::min(got.out.size(), tail.size())) != 0) {
      std::fprintf(stderr, "threads %d, mark at bit %llu (out %llu, block %u): %zu bytes, from the start %zu, result %d\n",
                   threads, (unsigned long long)m.bit, (unsigned long long)m.out, m.nblocks, got.out.size(),
                   tail.size(), got.ret);
      fail("started at a mark, the bytes differ");
    }
    if (got.ret == VQ_STREAM_END && at - st.start + got.used != ref.used) fail("started at a mark, the input taken differs");
    if (threads == 0 && aligned) {
      // The marks it passes are the ones the decode from the start passed.
      auto it = std::find_if(ref.marks.begin(), ref.marks.end(), [&](const vq_block_mark& r) { return same_mark(r, m); });
      if (it == ref.marks.end()) fail("mark lost");
      // A window that ends where a block does leaves the record already at
      // the next block, so a record whose first call wrote its whole first
      // block never names the mark it started at.
      if (!got.marks.empty() && !same_mark(got.marks.front(), m)) ++it;
      const std::vector<vq_block_mark> after(it, ref.marks.end());
      if (got.marks.size() != after.size() ||
          !std::equal(got.marks.begin(), got.marks.end(), after.begin(), same_mark))
      {
        std::fprintf(stderr, "mark at bit %llu: %zu marks after it, from the start %zu\n", (unsigned long long)m.bit,
                     got.marks.size(), after.size());
        for (const auto* l : {&got.marks, &after})
          for (const vq_block_mark& k : *l)
            std::fprintf(stderr, "  %s: bit %llu out %llu crc %08x block %u\n", l == &after ? "from the start" : "from the mark",
                         (unsigned long long)k.bit, (unsigned long long)k.out, k.crc, k.nblocks);
        fail("started at a mark, the marks after it differ");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  vqfuzz::clamp_level(in.data(), in.size());
  const size_t in_piece = size % 2 ? SIZE_MAX : 1 + (size * 13) % 3001;
  const size_t out_piece = 1 + (size * 7) % 61;
  const std::vector<Stream> streams = decode_all(in.data(), size, in_piece, out_piece);
  by_range(in.data(), size, streams, size);
  // A few marks: the last of every stream, and one more in the first.
  for (const Stream& st : streams) {
    const std::vector<vq_block_mark>& ms = st.seq.marks;
    if (ms.empty()) continue;
    from_mark(in.data(), size, st, ms.back(), in_piece, out_piece);
    if (&st == &streams.front() && ms.size() > 1) from_mark(in.data(), size, st, ms[size % (ms.size() - 1)], in_piece, out_piece);
  }
  vqfuzz::pool().require_all_returned();
  return 0;
}
