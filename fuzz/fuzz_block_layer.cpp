// fuzz_block_layer -- compresses in pieces with the block layer (cutter,
// coded runs, join) and requires the stream the stream interface makes from
// the same input, byte for byte: fed with VQ_RUN and then finished, for a
// cutter made with one_call 0, or VQX_vqBuffToBuffCompress, for one_call 1.
// The two differ only on an input that ends exactly where a block fills,
// which is why the data can be blown up past a block's size.
//
// Parameters, in the order read (from the end, see vqfuzz::Reader): mode
// (bits 0-1 level (1, 1, 2, 3), bit 2 one_call, bit 3 expand, bit 4 probe
// the output limits); work factor (mod 251); two bytes of cutter piece
// size - 1; which cuts start runs (bit i % 8 for cut i; the first cut
// always does); with expand, copies - 1 and two bytes cut off the end.  The rest is the data: with
// expand, the body with every 0xff b n read as n + 1 copies of b, repeated
// that many times and cut short, so the fuzzer can land the end on either
// side of a block's last position and put long runs across the cut.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

using vqfuzz::fail;

// Bytes the expanded data may reach: past three level-1 blocks a run only
// sorts more of the same, at a few milliseconds a block.
constexpr size_t kMaxData = 330000;

vq_allocator pool_allocator() {
  return vq_allocator{&vqfuzz::BlockPool::alloc, &vqfuzz::BlockPool::release, &vqfuzz::pool()};
}

std::string expand(const std::string& body, int copies, size_t trim) {
  std::string one;
  for (size_t i = 0; i < body.size() && one.size() < kMaxData; i++) {
    if ((uint8_t)body[i] == 0xff && i + 2 < body.size()) {
      one.append((size_t)(uint8_t)body[i + 2] + 1, body[i + 1]);
      i += 2;
    } else {
      one.push_back(body[i]);
    }
  }
  std::string all;
  for (int c = 0; c < copies && all.size() < kMaxData; c++) all += one;
  if (all.size() > kMaxData) all.resize(kMaxData);
  all.resize(all.size() - std::min(trim, all.size()));
  return all;
}

// Every cut point of `in`: its start, each block start, its end, found
// over pieces of `piece` bytes.  Checks what the cutter promises of them.
std::vector<vq_cut> cut_all(const std::string& in, int level, int one_call, size_t piece) {
  const vq_allocator a = pool_allocator();
  vq_cutter* c = nullptr;
  if (VQX_vqCutterNew(&c, level, one_call, &a) != VQ_OK) fail("cutter refused");
  std::vector<vq_cut> cuts(1, vq_cut{});
  for (size_t at = 0; at < in.size();) {
    const size_t n = std::min(piece, in.size() - at);
    size_t off = 0;
    for (;;) {
      unsigned taken = 0;
      int found = 0;
      vq_cut cut{};
      if (VQX_vqCutterScan(c, in.data() + at + off, (unsigned)(n - off), &taken, &cut, &found) != VQ_OK)
        fail("cutter scan");
      if (taken > n - off) fail("cutter took more than it was given");
      off += taken;
      if (!found) {
        if (off != n) fail("cutter found nothing but left bytes");
        break;
      }
      const vq_cut& last = cuts.back();
      if (cut.final != 0 || cut.offset != at + off || cut.offset <= last.offset || cut.run_length < 0 ||
          cut.run_length > 255 || (unsigned long long)cut.run_length > cut.offset)
        fail("cut out of place");
      for (int k = 1; k <= cut.run_length; k++)
        if ((uint8_t)in[cut.offset - k] != (uint8_t)cut.run_byte) fail("cut's run is not the input's");
      cuts.push_back(cut);
    }
    at += n;
  }
  vq_cut end{};
  if (VQX_vqCutterEnd(c, &end) != VQ_OK) fail("cutter end");
  if (end.offset != in.size() || end.final != (one_call ? VQ_CUT_FINAL_ONE_CALL : VQ_CUT_FINAL))
    fail("end point");
  vq_cut again{};
  if (VQX_vqCutterEnd(c, &again) != VQ_SEQUENCE_ERROR) fail("second cutter end accepted");
  VQX_vqCutterFree(c);
  cuts.push_back(end);
  return cuts;
}

struct Coded {
  std::vector<unsigned char> bits;
  vq_run run{};
};

Coded code(const std::string& in, const vq_cut& from, const vq_cut& to, int level, int wf, bool probe) {
  const vq_allocator a = pool_allocator();
  const unsigned long long begin = from.offset - (unsigned)from.run_length;
  const unsigned long long len = to.offset - begin;
  Coded c;
  c.bits.assign(VQX_vqCompressBound((unsigned)len) + 1, 0);
  if (VQX_vqCodeRun(in.data() + begin, len, &from, &to, level, wf, &a, c.bits.data(), c.bits.size(), &c.run) !=
      VQ_OK)
    fail("code run");
  const size_t used = (size_t)((c.run.nbits + 7) / 8);
  if (used > c.bits.size()) fail("run longer than its buffer");
  c.bits.resize(used);
  if (probe && used > 0) {
    // Exactly the room it needs is enough, one byte less is not.
    Coded exact;
    exact.bits.assign(used, 0);
    if (VQX_vqCodeRun(in.data() + begin, len, &from, &to, level, wf, &a, exact.bits.data(), used, &exact.run) !=
            VQ_OK ||
        exact.bits != c.bits || exact.run.nbits != c.run.nbits || exact.run.crc != c.run.crc ||
        exact.run.nblocks != c.run.nblocks)
      fail("run coded into exact room differs");
    std::vector<unsigned char> small(used - 1);
    vq_run r{};
    if (VQX_vqCodeRun(in.data() + begin, len, &from, &to, level, wf, &a, small.data(), small.size(), &r) !=
        VQ_OUTBUFF_FULL)
      fail("run coded into too little room");
  }
  return c;
}

std::string join(const std::vector<Coded>& runs, int level, bool probe) {
  std::string z;
  vq_join j;
  unsigned char buf[16];
  unsigned long long n = sizeof buf;
  if (VQX_vqJoinInit(&j, level, buf, &n) != VQ_OK || n != 4) fail("join init");
  z.append((const char*)buf, n);
  std::vector<unsigned char> out;
  for (const Coded& r : runs) {
    out.assign(r.run.nbits / 8 + 1, 0);
    if (probe && r.run.nbits >= 8) {  // a run of fewer bits may all wait in the join's record
      unsigned long long none = 0;
      if (VQX_vqJoinRun(&j, r.bits.data(), &r.run, out.data(), &none) != VQ_OUTBUFF_FULL || none != 0)
        fail("join run into no room");
    }
    n = out.size();
    if (VQX_vqJoinRun(&j, r.bits.data(), &r.run, out.data(), &n) != VQ_OK || n > out.size()) fail("join run");
    z.append((const char*)out.data(), n);
  }
  n = sizeof buf;
  if (VQX_vqJoinEnd(&j, buf, &n) != VQ_OK || n > 11) fail("join end");
  z.append((const char*)buf, n);
  n = sizeof buf;
  if (VQX_vqJoinEnd(&j, buf, &n) != VQ_SEQUENCE_ERROR) fail("second join end accepted");
  return z;
}

// The stream interface as the program drives it: the input with VQ_RUN in
// 5000-byte calls, then VQ_FINISH with none.
std::string run_then_finish(const std::string& in, int level, int wf) {
  vq_stream s{};
  vqfuzz::pool().attach(s);
  if (VQX_vqCompressInit(&s, level, 0, wf) != VQ_OK) fail("compress init");
  std::string z;
  std::vector<char> buf(1 << 16);
  size_t at = 0;
  auto drain = [&](int action) {
    for (;;) {
      s.next_out = buf.data();
      s.avail_out = (unsigned)buf.size();
      const int r = VQX_vqCompress(&s, action);
      z.append(buf.data(), buf.size() - s.avail_out);
      if (action == VQ_RUN) {
        if (r != VQ_RUN_OK) fail("compress run");
        if (s.avail_in == 0) return;
      } else {
        if (r == VQ_STREAM_END) return;
        if (r != VQ_FINISH_OK) fail("compress finish");
      }
    }
  };
  while (at < in.size()) {
    const size_t n = std::min<size_t>(5000, in.size() - at);
    s.next_in = (char*)in.data() + at;
    s.avail_in = (unsigned)n;
    drain(VQ_RUN);
    at += n;
  }
  s.next_in = nullptr;
  s.avail_in = 0;
  drain(VQ_FINISH);
  VQX_vqCompressEnd(&s);
  return z;
}

std::string one_shot(const std::string& in, int level, int wf) {
  std::string z(VQX_vqCompressBound((unsigned)in.size()), '\0');
  unsigned n = (unsigned)z.size();
  if (VQX_vqBuffToBuffCompress(z.data(), &n, in.data(), (unsigned)in.size(), level, 0, wf) != VQ_OK)
    fail("one-shot compress");
  z.resize(n);
  return z;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vqfuzz::Reader rd(data, size);
  const uint8_t mode = rd.byte();
  static const int kLevels[4] = {1, 1, 2, 3};
  const int level = kLevels[mode & 3];
  const int one_call = (mode >> 2) & 1;
  const bool probe = (mode & 16) != 0;
  const int wf = rd.byte() % 251;
  const size_t piece = 1 + (size_t)rd.u16();
  const uint8_t starts = rd.byte();
  std::string in;
  if (mode & 8) {
    const int copies = 1 + rd.byte();
    const size_t trim = rd.u16();
    in = expand(rd.rest(), copies, trim);
  } else {
    in = rd.rest();
  }

  const std::vector<vq_cut> cuts = cut_all(in, level, one_call, piece);
  std::vector<Coded> runs;
  for (size_t i = 0; i + 1 < cuts.size();) {
    size_t j = i + 1;
    while (j + 1 < cuts.size() && !((starts >> (j % 8)) & 1)) j++;
    runs.push_back(code(in, cuts[i], cuts[j], level, wf, probe));
    if (runs.back().run.nblocks == 0 && !in.empty()) fail("a run of no blocks");
    i = j;
  }
  const std::string pieces = join(runs, level, probe);
  const std::string whole = one_call ? one_shot(in, level, wf) : run_then_finish(in, level, wf);
  if (pieces != whole) {
    std::fprintf(stderr, "%zu bytes at level %d, one_call %d, %zu cuts: %zu bytes joined, %zu whole\n", in.size(),
                 level, one_call, cuts.size(), pieces.size(), whole.size());
    fail("compressing in pieces differs from compressing whole");
  }
  vqfuzz::pool().require_all_returned();
  return 0;
}
