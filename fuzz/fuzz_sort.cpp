// fuzz_sort -- the suffix sorter and the key sort against the literal sorts
// on fuzzer-chosen blocks, both searches for the least rotation against the
// literal order's first row, the direct sort of the LMS suffixes against a
// plain sort of them, the period search and the periodic sort (on the
// block and on the data repeated several times, whole and with one byte
// changed, and with a tail) against the literal order, and whole streams made with the fast
// sorts allowed against streams made with the literal sorts only.
//
// Parameters (read from the end, see vqfuzz::Reader): the shape (low 2
// bits: the data is repeated 1-4 times; bit 2: one more copy of a prefix is
// appended, making it near-periodic; bits 3-7: level and work factor of the
// stream comparison), then the prefix length; the rest is the data.  Repetition is how the fuzzer reaches
// blocks with equal rotations, which the suffix sorter must decline.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/internal.h"
#include "fuzz_common.h"
#include "sort/block_sorter.h"
#include "sort/key_sort.h"
#include "sort/lms_sort.h"
#include "sort/periodic_sort.h"
#include "sort/suffix_sort.h"

namespace {

// Does the block have equal rotations (a whole repetition of a shorter
// string)?  Quadratic in the divisors, fine for fuzz sizes.
bool is_repetition(const std::string &b) {
  const size_t n = b.size();
  for (size_t p = 1; p < n; p++)
    if (n % p == 0 && std::memcmp(b.data(), b.data() + p, n - p) == 0) return true;
  return false;
}

struct Sorted {
  std::vector<UInt32> ptr;
  Int32 orig = -1;
};

// The encoder's own sort, in a level-1 stream's work arrays.
Sorted block_sort(const std::string &block, bool literal) {
  vq_stream strm{};
  vqfuzz::pool().attach(strm);
  if (VQX_vqCompressInit(&strm, 1, 0, 30) != VQ_OK) vqfuzz::fail("init");
  BlockWorkspace ws = static_cast<EState *>(strm.state)->ws;
  ws.literal_sorts_only = literal;
  std::memcpy(ws.block(), block.data(), block.size());
  const Int32 n = static_cast<Int32>(block.size());
  Sorted r;
  r.orig = sort_block(ws, n, 30, 0);
  if (std::memcmp(ws.block(), block.data(), block.size()) != 0) vqfuzz::fail("sort changed the block");
  r.ptr.assign(ws.order(), ws.order() + n);
  VQX_vqCompressEnd(&strm);
  return r;
}

std::string compress(const std::string &in, int level, int work_factor, bool literal) {
  vq_stream strm{};
  vqfuzz::pool().attach(strm);
  if (VQX_vqCompressInit(&strm, level, 0, work_factor) != VQ_OK) vqfuzz::fail("init");
  static_cast<EState *>(strm.state)->ws.literal_sorts_only = literal;
  std::string out(in.size() + in.size() / 50 + 1024, '\0');
  strm.next_in = const_cast<char *>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());
  strm.next_out = out.data();
  strm.avail_out = static_cast<unsigned>(out.size());
  if (VQX_vqCompress(&strm, VQ_FINISH) != VQ_STREAM_END) vqfuzz::fail("compress");
  out.resize(out.size() - strm.avail_out);
  VQX_vqCompressEnd(&strm);
  return out;
}

// The suffix sorter tries the direct LMS sort only on blocks far larger
// than the fuzzer's, so it is checked here on the block as a text: what it
// accepts must be the plain suffix order (end marker below every byte) of
// the LMS positions, whatever the bytes past the end.
void check_lms_sort(const std::string &block) {
  const auto *t = reinterpret_cast<const uint8_t *>(block.data());
  const int32_t n = static_cast<int32_t>(block.size());
  std::vector<bool> is_s(block.size(), false);
  for (int32_t i = n - 2; i >= 0; i--)
    is_s[i] = t[i] < t[i + 1] || (t[i] == t[i + 1] && is_s[i + 1]);
  std::vector<uint32_t> bits((block.size() + 31) / 32, 0);
  std::vector<int32_t> lms;
  std::vector<int32_t> want_per_byte(256, 0);
  for (int32_t i = 1; i < n; i++) {
    if (is_s[i] && !is_s[i - 1]) {
      bits[i / 32] |= uint32_t{1} << (i % 32);
      lms.push_back(i);
      want_per_byte[t[i]]++;
    }
  }
  const std::string padded = block + std::string(8, '\xff');
  bool sorted_plainly = false;
  // Both ways of placing small groups: by rank (where the processor has
  // the compares) and by comparisons.
  for (auto path : {vq_internal::LmsRankPath::kAuto, vq_internal::LmsRankPath::kPortable}) {
    std::vector<int32_t> sa(block.size()), space(70000), per_byte(256);
    const int32_t n1 = vq_internal::sort_lms_suffixes(
        reinterpret_cast<const uint8_t *>(padded.data()), n, bits.data(), sa.data(), space.data(),
        space.size(), per_byte.data(), path);
    if (n1 < 0) continue; // declined: the induced stages take such blocks
    if (n1 != static_cast<int32_t>(lms.size())) vqfuzz::fail("lms sort: wrong count");
    // Accepted means the common prefixes are short, so the plain sort is too.
    if (!sorted_plainly) {
      std::sort(lms.begin(), lms.end(), [&](int32_t a, int32_t b) {
        return std::lexicographical_compare(t + a, t + n, t + b, t + n);
      });
      sorted_plainly = true;
    }
    if (!std::equal(lms.begin(), lms.end(), sa.begin())) vqfuzz::fail("lms sort: order differs");
    if (per_byte != want_per_byte) vqfuzz::fail("lms sort: per-byte counts differ");
  }
}

// The smallest period of the block if at most a quarter of it, else 0, by
// the failure function (the smallest period is n minus the longest border).
int32_t short_period_plainly(const std::string &b) {
  const size_t n = b.size();
  std::vector<size_t> border(n + 1, 0);
  size_t k = 0;
  for (size_t i = 1; i < n; i++) {
    while (k > 0 && b[i] != b[k]) k = border[k];
    if (b[i] == b[k]) k++;
    border[i + 1] = k;
  }
  const size_t p = n - border[n];
  return n >= 64 && 4 * p <= n ? static_cast<int32_t>(p) : 0;
}

// Picks between the two stretch searches where both could apply, from
// the data, so that both are reached.
unsigned shape_of(const std::string &b) { return b.empty() ? 0 : static_cast<uint8_t>(b[b.size() / 2]); }

// The period search against the failure function, and where it finds a
// stretch the periodic sort, called directly (the suffix sorter reaches it
// only where the least-rotation search gives up, which fuzz-sized blocks
// rarely make it do), against the literal order.
void check_periodic(const std::string &block, const Sorted &literal) {
  const auto *t = reinterpret_cast<const uint8_t *>(block.data());
  const Int32 n = static_cast<Int32>(block.size());
  vq_internal::PeriodicPrefix stretch = vq_internal::find_periodic_prefix(t, n);
  std::string rotated(block.size(), '\0');
  if (stretch.period == 0 || (stretch.length < n && (shape_of(block) & 1) != 0))
    stretch = vq_internal::find_periodic_stretch_at_end(t, n, reinterpret_cast<uint8_t *>(rotated.data()));
  if (stretch.period == 0) return; // none, or it gave up
  // The stretch, in the block rotated to its start.
  const std::string v = block.substr(stretch.start) + block.substr(0, stretch.start);
  if (stretch.length > n || stretch.length < 2 * stretch.period) vqfuzz::fail("stretch out of range");
  if (std::memcmp(v.data(), v.data() + stretch.period, static_cast<size_t>(stretch.length - stretch.period)) != 0 ||
      (stretch.length < n && v[stretch.length] == v[stretch.length - stretch.period]))
    vqfuzz::fail("stretch is not a maximal periodic one");
  if (stretch.length == n && stretch.period != short_period_plainly(block))
    vqfuzz::fail("short period differs");
  std::vector<uint32_t> ptr(block.size());
  std::vector<uint32_t> scratch(vq_internal::suffix_sort_scratch_words(n));
  std::vector<uint32_t> bits(vq_internal::suffix_sort_bit_words(n));
  std::string column(block.size(), '\0');
  Int32 orig = -1;
  const bool took = vq_internal::sort_periodic_rotations(
      t, n, stretch, ptr.data(), scratch, bits, &orig, vq_internal::LmsDirect::kTry,
      reinterpret_cast<uint8_t *>(column.data()));
  if (stretch.length == n && took == is_repetition(block))
    vqfuzz::fail("periodic sort: accepted a repetition or declined a block");
  if (!took) return;
  if (orig != literal.orig || ptr != literal.ptr) vqfuzz::fail("periodic sort differs");
  for (Int32 i = 0; i < n; i++)
    if (column[i] != block[(literal.ptr[i] + n - 1) % n]) vqfuzz::fail("periodic sort: last column differs");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  vqfuzz::Reader rd(data, size);
  const uint8_t shape = rd.byte(), prefix = rd.byte();
  const int copies = 1 + (shape & 3);
  const bool near = (shape & 4) != 0;
  const std::string unit = rd.rest();
  std::string block;
  for (int i = 0; i < copies; i++) block += unit;
  if (near) block += unit.substr(0, prefix % unit.size());
  // The encoder's sort runs in a level-1 stream's arrays: at most a level-1
  // block (the repeats above can make long inputs longer than that).
  constexpr size_t kMaxBlock = 100000 - 19;
  if (block.size() > kMaxBlock) block.resize(kMaxBlock);

  // The sorters on the block itself.
  const Sorted literal = block_sort(block, true);
  const Sorted fast = block_sort(block, false);
  if (fast.orig != literal.orig || fast.ptr != literal.ptr) vqfuzz::fail("encoder sort differs");

  const Int32 n = static_cast<Int32>(block.size());
  // Both least-rotation searches: the start of the smallest rotation, the
  // literal order's first row, or -1 for a repetition.  The linear one
  // alone, since on fuzz-sized blocks the candidate pass rarely gives up.
  const Int32 least_wanted = is_repetition(block) ? -1 : static_cast<Int32>(literal.ptr[0]);
  for (auto path : {vq_internal::LeastRotationPath::kAuto, vq_internal::LeastRotationPath::kLinearOnly})
    if (vq_internal::least_rotation_start(reinterpret_cast<const uint8_t *>(block.data()), n, path) !=
        least_wanted)
      vqfuzz::fail("least rotation differs");

  std::vector<uint32_t> ptr(block.size());
  std::vector<uint32_t> scratch(vq_internal::suffix_sort_scratch_words(n));
  std::vector<uint32_t> bits(vq_internal::suffix_sort_bit_words(n));
  Int32 orig = -1;
  std::string column(block.size(), '\0');
  const bool took = vq_internal::sort_rotations_fast(
      reinterpret_cast<const uint8_t *>(block.data()), n, ptr.data(), scratch, bits, &orig,
      vq_internal::LmsDirect::kTry, reinterpret_cast<uint8_t *>(column.data()));
  if (took == is_repetition(block)) vqfuzz::fail("accepted a repetition or declined a block");
  if (took && (orig != literal.orig || ptr != literal.ptr)) vqfuzz::fail("suffix sort differs");
  if (took)
    for (Int32 i = 0; i < n; i++)
      if (column[i] != block[(literal.ptr[i] + n - 1) % n]) vqfuzz::fail("last column differs");

  // The key sort on any block, not only the random-looking ones the
  // encoder gives it: whatever it accepts must be the order, and it must
  // never accept a repetition.
  if (n >= vq_internal::kKeySortOvershoot) {
    std::string copy = block + std::string(vq_internal::kKeySortOvershoot, '\0');
    std::vector<uint32_t> buckets(65537);
    Int32 key_orig = -1;
    const bool keyed = vq_internal::sort_rotations_by_keys(
        reinterpret_cast<uint8_t *>(copy.data()), n, ptr.data(), buckets, &key_orig);
    if (keyed && is_repetition(block)) vqfuzz::fail("key sort accepted a repetition");
    if (keyed && (key_orig != literal.orig || ptr != literal.ptr)) vqfuzz::fail("key sort differs");
    if (copy.compare(0, block.size(), block) != 0) vqfuzz::fail("key sort changed the block");
    // The portable ranking decides exactly as the processor's widest.
    const bool keyed_portably = vq_internal::sort_rotations_by_keys(
        reinterpret_cast<uint8_t *>(copy.data()), n, ptr.data(), buckets, &key_orig,
        vq_internal::KeyRankPath::kPortable);
    if (keyed_portably != keyed) vqfuzz::fail("key sort paths disagree");
    if (keyed && (key_orig != literal.orig || ptr != literal.ptr)) vqfuzz::fail("portable key sort differs");
  }

  check_lms_sort(block);
  check_periodic(block, literal);
  // The unit repeated often enough for the periodic sort, whole and with
  // one byte changed (the data picks which): a period that the change
  // breaks must not be reported.
  if (!unit.empty() && unit.size() * 7 <= kMaxBlock) {
    std::string many;
    for (int i = 0; i < 6; i++) many += unit;
    many += unit.substr(0, prefix % unit.size());
    check_periodic(many, block_sort(many, true));
    many[(static_cast<size_t>(prefix) * 7919 + static_cast<uint8_t>(unit[0])) % many.size()] ^= 1;
    check_periodic(many, block_sort(many, true));
    // And repeated further, then cut by a tail of the data's last bytes:
    // the stretch with a tail.
    if (unit.size() * 24 <= kMaxBlock) {
      std::string tailed;
      for (int i = 0; i < 20; i++) tailed += unit;
      tailed += unit.substr(0, prefix % unit.size());
      tailed += unit.substr(unit.size() - std::min<size_t>(unit.size(), 1 + prefix % 7));
      check_periodic(tailed, block_sort(tailed, true));
      // The tail as a head: the stretch runs to the block's end.
      std::string headed = tailed.substr(tailed.size() - std::min<size_t>(unit.size(), 1 + prefix % 7)) +
                           tailed.substr(0, tailed.size() - std::min<size_t>(unit.size(), 1 + prefix % 7));
      check_periodic(headed, block_sort(headed, true));
    }
  }

  // Whole streams (the run-length stage reshapes the block on the way).
  const int level = 1 + (shape >> 3) % 3;
  const int work_factor = (shape >> 5) == 0 ? 1 : 30 * (shape >> 5);
  if (compress(block, level, work_factor, false) != compress(block, level, work_factor, true))
    vqfuzz::fail("streams differ");
  vqfuzz::pool().require_all_returned();
  return 0;
}
