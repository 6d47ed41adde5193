// counting_alloc.h -- a vqalloc/vqfree pair for tests that watch a stream's
// memory: it counts calls, remembers every request, tracks which blocks are
// still live (so a leak, a double release or a foreign pointer shows up) with
// the bytes live at most, and can be told to fail one particular allocation.
//
// Use:
//   CountingAlloc mem;          // or CountingAlloc mem(3): the 3rd call fails
//   vq_stream strm{};
//   mem.install(strm);          // sets vqalloc, vqfree and opaque = &mem
//   ... VQX_vqCompressInit(&strm, ...) ...
//   EXPECT_EQ(mem.live(), 0u);  // after the end call
//
// The record is the `opaque` pointer, so the library must pass opaque through
// unchanged for the counts to add up; a wrong (null or foreign) opaque fails
// the magic check, so the allocation returns null instead of being counted.
#ifndef VQPAK_TESTS_COUNTING_ALLOC_H
#define VQPAK_TESTS_COUNTING_ALLOC_H

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "vqlib.h"

struct CountingAlloc {
  struct Request {
    int items;
    int size;
  };

  explicit CountingAlloc(int failOnCall = 0) : fail_on_call(failOnCall) {}
  CountingAlloc(const CountingAlloc &) = delete;
  CountingAlloc &operator=(const CountingAlloc &) = delete;
  ~CountingAlloc() {
    for (void *p : blocks) std::free(p);  // keep a failing test leak-free
  }

  void install(vq_stream &s) {
    s.vqalloc = &CountingAlloc::alloc;
    s.vqfree = &CountingAlloc::release;
    s.opaque = this;
  }

  size_t live() const { return blocks.size(); }

  // 1-based number of the allocation call that returns null; 0: none fails.
  int fail_on_call = 0;
  int alloc_calls = 0;
  int free_calls = 0;
  int faults = 0;  // a release of a pointer that is not live (double or foreign)
  std::vector<Request> requests;
  std::set<void *> blocks;
  // bytes of the live blocks, now and at most so far
  size_t live_bytes = 0;
  size_t peak_bytes = 0;
  std::map<void *, size_t> block_bytes;

  static void *alloc(void *opaque, int items, int size) {
    CountingAlloc *self = from(opaque);
    if (self == nullptr) return nullptr;
    self->alloc_calls++;
    self->requests.push_back({items, size});
    if (self->alloc_calls == self->fail_on_call) return nullptr;
    const size_t n = static_cast<size_t>(items) * static_cast<size_t>(size);
    void *p = std::malloc(n);
    if (p != nullptr) {
      self->blocks.insert(p);
      self->block_bytes[p] = n;
      self->live_bytes += n;
      self->peak_bytes = std::max(self->peak_bytes, self->live_bytes);
    }
    return p;
  }

  static void release(void *opaque, void *addr) {
    CountingAlloc *self = from(opaque);
    if (self == nullptr) return;
    self->free_calls++;
    if (self->blocks.erase(addr) == 0) {
      self->faults++;
      return;
    }
    self->live_bytes -= self->block_bytes[addr];
    self->block_bytes.erase(addr);
    std::free(addr);
  }

 private:
  static constexpr std::uint64_t kMagic = 0x5651616c6c6f6321ull;
  std::uint64_t magic = kMagic;

  static CountingAlloc *from(void *opaque) {
    auto *self = static_cast<CountingAlloc *>(opaque);
    if (self == nullptr || self->magic != kMagic) return nullptr;
    return self;
  }
};

#endif  // VQPAK_TESTS_COUNTING_ALLOC_H
