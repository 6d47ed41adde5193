// decmem -- where a decompression stream's memory goes: decodes one file
// through the stream interface with counting allocation hooks and prints
// the library's peak live bytes, how many allocations it made (and how
// many after its first block was out, which should be none), and, for
// every allocation still live before the end call (all of them are kept
// for the stream's life), its size and how much of it was ever touched
// (resident pages, from mincore: peak RSS counts touched pages only).
//
//   decmem [--small] [--verbosity N] [--chunk BYTES] FILE.vq THREADS
//     THREADS: as VQX_vqDecompressSetThreads; -1 = never called.
//     --chunk: the caller's output buffer (default 5000, the program's).
//
// The process's own peak RSS is printed too, with its value before the
// stream was made, so that the library's share of a whole program's peak
// can be told from the runtime's.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "vqlib.h"

namespace {

struct Counter {
  std::map<void *, std::size_t> live;
  std::size_t bytes = 0, peak = 0;
  long allocs = 0, frees = 0;
};

void *count_alloc(void *opaque, int items, int size) {
  auto *c = static_cast<Counter *>(opaque);
  const std::size_t n = static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
  void *p = std::malloc(n);
  if (p == nullptr) return nullptr;
  c->live[p] = n;
  c->bytes += n;
  c->peak = std::max(c->peak, c->bytes);
  c->allocs++;
  return p;
}

void count_free(void *opaque, void *p) {
  auto *c = static_cast<Counter *>(opaque);
  if (p == nullptr) return;
  auto it = c->live.find(p);
  if (it != c->live.end()) {
    c->bytes -= it->second;
    c->live.erase(it);
  }
  c->frees++;
  std::free(p);
}

// Bytes of [p, p + n) in pages that are resident.
std::size_t resident(void *p, std::size_t n) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t lo = a & ~(page - 1), hi = (a + n + page - 1) & ~(page - 1);
  std::vector<unsigned char> v((hi - lo) / page);
  if (mincore(reinterpret_cast<void *>(lo), hi - lo, v.data()) != 0) return 0;
  std::size_t r = 0;
  for (unsigned char b : v) r += (b & 1) ? page : 0;
  return std::min(r, n + 2 * page);
}

long status_kib(const char *field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

} // namespace

int main(int argc, char **argv) {
  int small = 0, verbosity = 0;
  std::size_t chunk = 5000;
  int a = 1;
  for (; a < argc && argv[a][0] == '-' && argv[a][1] == '-'; a++) {
    const std::string opt = argv[a];
    if (opt == "--small") small = 1;
    else if (opt == "--verbosity" && a + 1 < argc) verbosity = std::atoi(argv[++a]);
    else if (opt == "--chunk" && a + 1 < argc) chunk = std::strtoul(argv[++a], nullptr, 10);
    else break;
  }
  if (argc - a != 2 || chunk == 0) {
    std::fprintf(stderr, "usage: decmem [--small] [--verbosity N] [--chunk BYTES] FILE.vq THREADS\n");
    return 2;
  }
  std::ifstream f(argv[a], std::ios::binary);
  const std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const int threads = std::atoi(argv[a + 1]);
  std::vector<char> out(chunk);
  const long hwm_before = status_kib("VmHWM:");

  Counter c;
  vq_stream strm{};
  strm.vqalloc = count_alloc;
  strm.vqfree = count_free;
  strm.opaque = &c;
  if (VQX_vqDecompressInit(&strm, verbosity, small) != VQ_OK ||
      (threads >= 0 && VQX_vqDecompressSetThreads(&strm, threads) != VQ_OK)) {
    std::fprintf(stderr, "decmem: init failed\n");
    return 1;
  }
  strm.next_in = const_cast<char *>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());
  long allocs_after_first_block = -1;
  unsigned long long total = 0;
  int ret;
  do {
    strm.next_out = out.data();
    strm.avail_out = static_cast<unsigned>(out.size());
    ret = VQX_vqDecompress(&strm);
    total += out.size() - strm.avail_out;
    vq_block_mark mark;
    if (allocs_after_first_block < 0 && VQX_vqDecompressBlockMark(&strm, &mark) == VQ_OK &&
        mark.nblocks >= 1)
      allocs_after_first_block = c.allocs;
  } while (ret == VQ_OK);
  if (ret != VQ_STREAM_END) {
    std::fprintf(stderr, "decmem: decoding failed: %s\n", VQX_vqResultName(ret));
    return 1;
  }

  // Live allocations by size: count, bytes, touched bytes.
  std::map<std::size_t, std::array<std::size_t, 2>> by_size;
  std::size_t touched = 0;
  for (const auto &[p, n] : c.live) {
    const std::size_t r = resident(p, n);
    by_size[n][0]++;
    by_size[n][1] += r;
    touched += r;
  }
  std::printf("decoded %llu bytes; threads %d%s, verbosity %d\n", total, threads,
              small ? ", small" : "", verbosity);
  std::printf("library: peak live %zu bytes (%.2f MiB), live at end %zu in %zu allocations,"
              " touched %.2f MiB\n",
              c.peak, c.peak / 1048576.0, c.bytes, c.live.size(), touched / 1048576.0);
  std::printf("allocations %ld, frees %ld, allocations after the first block %ld\n", c.allocs,
              c.frees, allocs_after_first_block < 0 ? -1 : c.allocs - allocs_after_first_block);
  std::printf("%12s %6s %12s\n", "size", "count", "touched");
  for (auto it = by_size.rbegin(); it != by_size.rend(); ++it)
    std::printf("%12zu %6zu %12zu\n", it->first, it->second[0], it->second[1]);
  std::printf("process peak RSS %ld KiB (%ld before the stream)\n", status_kib("VmHWM:"),
              hwm_before);
  VQX_vqDecompressEnd(&strm);
  if (c.bytes != 0) {
    std::fprintf(stderr, "decmem: %zu bytes not freed\n", c.bytes);
    return 1;
  }
  return 0;
}
