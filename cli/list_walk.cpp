// list_walk.cpp -- the block walk behind -l: a window over the input, the
// blocks in it checked on several threads, and the chain that decides
// which of those checks belong to the input's real blocks.
//
// Why every marker is decoded.  The chain must know where each block ends,
// which only its parse tells, and parsing is most of the cost of checking.
// So each batch finds the markers in the window and checks a block at the
// markers ahead of the chain, a growing round of them at a time on all
// threads at once (a block depends on nothing before it but its stream's
// level); the chain walks from its position, taking the check made where
// it stands and moving to that block's end.
// Checks made at markers that lie in coded data by chance are never
// reached by the chain and are simply dropped; they cost one failed parse
// each, and a writer's stream holds almost none.
//
// The window.  Only bytes from the chain's position on are kept: when the
// chain reaches the end of what the window holds (a block cut by its end,
// or a marker past the last one the batch checked), the bytes before the
// position are dropped, the window is filled up again and the next batch
// starts there.  A block starting at the front of a full window that still
// does not end in it is longer than the window, and no writer makes one.
#include "list_walk.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "failure.h"
#include "vqlib.h"

namespace vqpak_cli {
namespace {

constexpr std::uint64_t kHeaderBytes = 4;  // "VQh" and the level digit
constexpr std::uint64_t kMarkerBits = 48;
const unsigned char kBlockMarker[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
const unsigned char kEndMarker[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

// Markers checked per batch.  A writer's window of 64 MB holds a few
// hundred blocks, but a crafted one can hold a marker every 6 bytes; this
// keeps the batch's records (64 bytes a marker: 4 MB) bounded either way.
constexpr std::size_t kMaxCandidates = std::size_t(1) << 16;

int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned h = std::thread::hardware_concurrency();
  return h > 0 ? static_cast<int>(h) : 1;
}

// One thread's memory for its checks.  Every VQX_vqCheckBlocks call takes
// the same few buffers (5.3 MB at level 9); kept between calls they are
// taken from the system, and touched afresh, once per thread rather than
// once per block.
class CachedHeap {
 public:
  CachedHeap() = default;
  CachedHeap(const CachedHeap &) = delete;
  CachedHeap &operator=(const CachedHeap &) = delete;
  ~CachedHeap() {
    for (const Entry &e : entries_) std::free(e.p);
  }

  vq_allocator hooks() { return vq_allocator{&take, &give_back, this}; }

 private:
  struct Entry {
    void *p;
    std::size_t n;
    bool used;
  };

  // Called from inside the library: nothing may throw through it.
  static void *take(void *opaque, int items, int size) {
    auto *h = static_cast<CachedHeap *>(opaque);
    const std::size_t n = static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
    for (Entry &e : h->entries_) {
      if (!e.used && e.n == n) {
        e.used = true;
        return e.p;
      }
    }
    void *p = std::malloc(n);
    if (p == nullptr) return nullptr;
    try {
      h->entries_.push_back(Entry{p, n, true});
    } catch (const std::bad_alloc &) {
      std::free(p);
      return nullptr;
    }
    return p;
  }

  static void give_back(void *opaque, void *p) {
    auto *h = static_cast<CachedHeap *>(opaque);
    for (Entry &e : h->entries_) {
      if (e.p == p) {
        e.used = false;
        return;
      }
    }
  }

  std::vector<Entry> entries_;
};

// The input from `base()` on, as far as it has been read.
class Window {
 public:
  explicit Window(std::FILE *f) : f_(f), buf_(new char[kListWindowBytes]) {}

  // Drops the bytes before absolute offset `from` and reads until the
  // window is full or the input ends.
  void refill(std::uint64_t from) {
    if (from > base_) {
      const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(from - base_, len_));
      std::memmove(buf_.get(), buf_.get() + drop, len_ - drop);
      len_ -= drop;
      base_ += drop;
    }
    while (!eof_ && len_ < kListWindowBytes) {
      const std::size_t n = std::fread(buf_.get() + len_, 1, kListWindowBytes - len_, f_);
      len_ += n;
      if (n == 0) {
        if (std::ferror(f_)) io_error();
        eof_ = true;
      }
    }
  }

  // Reads the rest of the input, keeping none of it; returns how many
  // bytes there were from absolute offset `from` on.
  std::uint64_t count_to_end(std::uint64_t from) {
    std::uint64_t n = end() - from;
    while (!eof_) {
      refill(end());
      n += len_;
    }
    return n;
  }

  const char *data() const { return buf_.get(); }
  std::size_t size() const { return len_; }
  std::uint64_t base() const { return base_; }
  std::uint64_t end() const { return base_ + len_; }
  bool eof() const { return eof_; }
  bool full() const { return len_ == kListWindowBytes; }
  unsigned char byte_at(std::uint64_t abs) const {
    return static_cast<unsigned char>(buf_[static_cast<std::size_t>(abs - base_)]);
  }

 private:
  std::FILE *f_;
  std::unique_ptr<char[]> buf_;
  std::uint64_t base_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

// The check made at one marker.
struct Check {
  int code = VQ_OK;
  vq_decoded info{};
  unsigned long long bytes = 0;
};

class Walker {
 public:
  Walker(std::FILE *in, int threads, BlockSink *sink)
      : win_(in), threads_(threads > 0 ? threads : usable_cores()), sink_(sink),
        heaps_(static_cast<std::size_t>(threads_)) {}

  WalkSummary run() {
    win_.refill(0);
    for (;;) {
      const bool go = at_header_ ? header() : batch();
      if (!go) break;
    }
    return sum_;
  }

 private:
  void fault(Fault f, std::uint64_t bit, std::string text) {
    sum_.fault = f;
    sum_.fault_bit = bit;
    sum_.fault_text = std::move(text);
  }

  std::string in_stream(const char *what) const {
    return "stream " + std::to_string(sum_.streams) + ": " + what;
  }
  std::string block_text(const char *what) const {
    return in_stream("block ") + std::to_string(block_no_ + 1) + " " + what;
  }

  void tell(std::uint64_t block, std::uint64_t bit, std::uint64_t bits, std::uint64_t bytes,
            bool ok) {
    if (sink_ == nullptr) return;
    BlockFact f;
    f.stream = sum_.streams;
    f.block = block;
    f.bit = bit;
    f.bits = bits;
    f.bytes = bytes;
    f.ok = ok;
    sink_->fact(f);
  }

  // At a byte boundary where a stream may start: the next header, the
  // clean end of the input, or bytes after the last stream.  The rule is
  // decompression's: bytes that cannot begin a header end the input as
  // ignored garbage (for the first stream: not compressed data); a prefix
  // of a header cut by the end is a cut stream.  False when the walk ends.
  bool header() {
    const std::uint64_t at = pos_ / 8;
    if (win_.end() < at + kHeaderBytes && !win_.eof()) win_.refill(at);
    const std::uint64_t avail = std::min<std::uint64_t>(kHeaderBytes, win_.end() - at);
    if (avail == 0 && sum_.streams > 0) return false;
    bool prefix_ok = true;
    for (std::uint64_t i = 0; i < avail; i++) {
      const unsigned char c = win_.byte_at(at + i);
      prefix_ok = prefix_ok && (i < 3 ? c == static_cast<unsigned char>("VQh"[i])
                                      : c >= '1' && c <= '9');
    }
    if (!prefix_ok) {
      if (sum_.streams == 0) {
        fault(Fault::NotCompressed, 0, "bad magic number (file not created by vqpak)");
      } else {
        sum_.trailing_at = at;
        sum_.trailing = win_.count_to_end(at);
      }
      return false;
    }
    if (avail < kHeaderBytes) {
      fault(Fault::Truncated, 8 * at,
            "file ends unexpectedly in the header of stream " + std::to_string(sum_.streams + 1));
      return false;
    }
    level_ = win_.byte_at(at + 3) - '0';
    sum_.streams++;
    sum_.levels |= 1u << level_;
    pos_ = 8 * (at + kHeaderBytes);
    at_header_ = false;
    block_no_ = 0;
    combined_ = 0;
    return true;
  }

  // Where no marker starts at the chain's position.  True when the window
  // only ends too soon to tell (a new batch then starts there).
  bool no_marker(std::uint64_t rel) {
    const std::uint64_t total = 8 * static_cast<std::uint64_t>(win_.size());
    const std::uint64_t have = rel < total ? total - rel : 0;
    if (have >= kMarkerBits) {
      fault(Fault::Damaged, pos_, block_text("should start here, but no block or end marker does"));
      return false;
    }
    if (!win_.eof()) return true;
    // The input ends inside the 48 bits: cut, if they begin a marker.
    bool block_ok = true, end_ok = true;
    for (std::uint64_t i = 0; i < have; i++) {
      const std::uint64_t b = rel + i;
      const unsigned bit = (static_cast<unsigned char>(win_.data()[b / 8]) >> (7 - b % 8)) & 1u;
      block_ok = block_ok && bit == ((kBlockMarker[i / 8] >> (7 - i % 8)) & 1u);
      end_ok = end_ok && bit == ((kEndMarker[i / 8] >> (7 - i % 8)) & 1u);
    }
    if (block_ok || end_ok)
      fault(Fault::Truncated, pos_, in_stream("file ends unexpectedly before the end marker"));
    else
      fault(Fault::Damaged, pos_, block_text("should start here, but no block or end marker does"));
    return false;
  }

  // Finds the markers from the chain's position to the end of the window
  // (at most kMaxCandidates); `full` tells whether the list stopped short.
  std::size_t find_candidates(bool &full) {
    cand_.resize(kMaxCandidates);
    unsigned n = 0;
    const int r = VQX_vqFindBlocks(win_.data(), win_.size(), pos_ - 8 * win_.base(),
                                   8 * static_cast<std::uint64_t>(win_.size()), cand_.data(),
                                   nullptr, static_cast<unsigned>(kMaxCandidates), &n);
    if (r != VQ_OK && r != VQ_OUTBUFF_FULL) panic("list:find blocks");
    full = r == VQ_OUTBUFF_FULL;
    return n;
  }

  // Makes sure candidate k is checked at the current level: checks it and
  // the next ones, `chunk_` in all, on all threads.  The chunk starts at a
  // few per thread and doubles while the level stays, so a window of one
  // stream's blocks is checked in a few rounds, while a file of tiny
  // streams of alternating levels wastes at most a chunk per stream on
  // checks made at the wrong level.
  void ensure_checked(std::size_t k, std::size_t n) {
    if (checked_[k] == level_) return;
    todo_.clear();
    for (std::size_t j = k; j < n && todo_.size() < chunk_; j++)
      if (checked_[j] != level_) todo_.push_back(j);
    chunk_ = std::min<std::size_t>(2 * chunk_, kMaxCandidates);
    std::atomic<std::size_t> next{0};
    const char *data = win_.data();
    const std::size_t len = win_.size();
    const int level = level_;
    auto work = [&](CachedHeap *heap) {
      const vq_allocator hooks = heap->hooks();
      for (;;) {
        const std::size_t t = next.fetch_add(1, std::memory_order_relaxed);
        if (t >= todo_.size()) return;
        Check &c = checks_[todo_[t]];
        const unsigned long long at = cand_[todo_[t]];
        c.code = VQX_vqCheckBlocks(data, len, level, at, at + 1, 0, &hooks, &c.bytes, &c.info);
      }
    };
    const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(threads_), todo_.size());
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < want; t++) {
      // A thread that cannot start only lowers the parallelism.
      try {
        pool.emplace_back(work, &heaps_[t]);
      } catch (const std::system_error &) {
        break;
      }
    }
    work(&heaps_[0]);
    for (std::thread &t : pool) t.join();
    for (std::size_t j : todo_) checked_[j] = static_cast<signed char>(level_);
  }

  std::size_t first_chunk() const { return 2 * static_cast<std::size_t>(threads_); }

  // The end marker checked at the chain's position: the combined CRC, the
  // padding, then the next header.  False when the walk ends; otherwise
  // the walk goes on in this batch unless at_header_ is left set (the
  // header is not wholly in the window).
  bool stream_end(const Check &c) {
    const std::uint64_t end = 8 * win_.base() + c.info.end_bit;
    const bool crc_ok = c.info.stored_crc == combined_;
    tell(0, pos_, end - pos_, 0, crc_ok);
    if (!crc_ok) {
      fault(Fault::Damaged, pos_, in_stream("combined CRC error at the end marker"));
      return false;
    }
    if (end % 8 != 0) {
      const unsigned pad_mask = (1u << (8 - end % 8)) - 1;
      if ((win_.byte_at(end / 8) & pad_mask) != 0 && sum_.odd_padding++ == 0)
        sum_.first_odd_padding_bit = end;
    }
    pos_ = (end + 7) / 8 * 8;
    sum_.compressed = pos_ / 8;
    at_header_ = true;
    // A header wholly in the window needs no refill, so this batch's
    // checks stay valid: a file of many small streams is not rescanned
    // once per stream.
    if (win_.end() < pos_ / 8 + kHeaderBytes && !win_.eof()) return true;
    const int old_level = level_;
    if (!header()) return false;
    if (level_ != old_level) chunk_ = first_chunk();
    return true;
  }

  // One batch: refills the window from the chain's position, checks every
  // marker in it, and chains as far as the checks go.  False when the walk
  // ends.
  bool batch() {
    if (!win_.eof() && (pos_ / 8 > win_.base() || !win_.full())) win_.refill(pos_ / 8);
    bool list_full = false;
    const std::size_t n = find_candidates(list_full);
    checks_.assign(n, Check{});
    checked_.assign(n, 0);
    chunk_ = first_chunk();
    const std::uint64_t base_bit = 8 * win_.base();
    std::size_t i = 0;
    for (;;) {
      const std::uint64_t rel = pos_ - base_bit;
      while (i < n && cand_[i] < rel) i++;
      if (i == n || cand_[i] != rel) {
        if (i == n && list_full) return true;  // past the listed markers
        return no_marker(rel);
      }
      ensure_checked(i, n);
      const Check &c = checks_[i];
      if (c.code == VQ_OK && c.info.stream_end) {
        if (!stream_end(c)) return false;
        if (at_header_) return true;
        continue;
      }
      if (c.code == VQ_OK) {
        const std::uint64_t end = base_bit + c.info.end_bit;
        block_no_++;
        sum_.blocks++;
        sum_.uncompressed += c.bytes;
        combined_ = ((combined_ << 1) | (combined_ >> 31)) ^ c.info.crc;
        tell(block_no_, pos_, end - pos_, c.bytes, true);
        pos_ = end;
        continue;
      }
      if (c.code == VQ_MEM_ERROR) out_of_memory();
      if (c.code == VQ_UNEXPECTED_EOF && !win_.eof()) {
        if (pos_ / 8 > win_.base() || !win_.full()) return true;
        tell(block_no_ + 1, pos_, 0, 0, false);
        fault(Fault::TooLong, pos_,
              block_text("is longer than the 64 MB window, which no writer makes; not listed"));
        return false;
      }
      tell(block_no_ + 1, pos_, 0, 0, false);
      if (c.code == VQ_UNEXPECTED_EOF)
        fault(Fault::Truncated, pos_, block_text("is cut short: file ends unexpectedly"));
      else
        fault(Fault::Damaged, pos_, block_text("is damaged"));
      return false;
    }
  }

  Window win_;
  int threads_;
  BlockSink *sink_;
  std::vector<CachedHeap> heaps_;
  WalkSummary sum_;
  std::uint64_t pos_ = 0;  // the chain's position: an absolute bit
  bool at_header_ = true;
  int level_ = 0;
  std::uint64_t block_no_ = 0;  // blocks of the current stream so far
  unsigned combined_ = 0;       // their CRCs folded, as the stream folds them
  std::vector<unsigned long long> cand_;  // marker positions, window bits
  std::vector<Check> checks_;             // the check made at each
  std::vector<signed char> checked_;      // at which level (0: none yet)
  std::vector<std::size_t> todo_;         // the candidates of one round
  std::size_t chunk_ = 1;
};

}  // namespace

WalkSummary walk_blocks(std::FILE *in, int threads, BlockSink *sink) {
  return Walker(in, threads, sink).run();
}

}  // namespace vqpak_cli
