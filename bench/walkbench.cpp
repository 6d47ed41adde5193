// walkbench.cpp -- the fast decoder's whole-block walk (fetch_block) alone,
// on the real level-9 blocks of each file, one core.
//
// Each file is cut into blocks by the encoder's input stage and sorted as
// the encoder sorts them; each block's sorted column is then walked
// repeatedly by fetch_block, with its log lent (as the block-holding
// decoders do) and kept in the vector (as the streaming decoder does),
// alternating.  fetch_block links the vector first; the "link" column
// times that loop alone, so the walk's own cost is the difference.  Whole
// decoding buries the walk under the symbol stages; this shows it alone.
// Every walk's output is checked against the literal walk once.
//
// Usage: walkbench [--reps N] FILE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/internal.h"
#include "decode/inverse_transform_fast.h"
#include "encode/run_length.h"
#include "walk_reference.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<UChar>;

struct Block {
  Bytes column;
  UInt32 orig = 0;
};

// The file's level-9 blocks as the encoder cuts and sorts them.
std::vector<Block> blocks_of(const std::vector<char> &in) {
  vq_stream strm{};
  if (VQX_vqCompressInit(&strm, 9, 0, 0) != VQ_OK) std::exit(1);
  auto *s = static_cast<EState *>(strm.state);
  strm.next_in = const_cast<char *>(in.data());
  strm.avail_in = static_cast<unsigned>(in.size());
  std::vector<Block> out;
  bool last = false;
  while (!last) {
    Bool took = False;
    vq_internal::copy_input_until_stop_on(vq_internal::RunPath::kPortable, s, &took);
    last = strm.avail_in == 0;
    if (last) vq_internal::flush_rl(s);
    if (s->nblock > 0) {
      Block b;
      b.column = vqtest::sorted_column(Bytes(s->block, s->block + s->nblock), &b.orig);
      out.push_back(std::move(b));
    }
    vq_internal::prepare_new_block(s);
  }
  VQX_vqCompressEnd(&strm);
  return out;
}

// A record set up as the block parser leaves it, for one block.
struct Walker {
  std::unique_ptr<DState> d = std::make_unique<DState>();
  std::vector<UInt32> tt;
  Bytes log;
  Int32 cftab[257];

  explicit Walker(const Block &b) : tt(b.column.size()), log(b.column.size()) {
    Int32 count[256] = {};
    for (UChar c : b.column) count[c]++;
    cftab[0] = 0;
    for (Int32 v = 0; v < 256; v++) cftab[v + 1] = cftab[v] + count[v];
    d->origPtr = static_cast<Int32>(b.orig);
    d->blockRandomised = False;
  }
  // Seconds for one fetch_block (the vector's reset not counted).
  double walk(const Block &b, bool lend) {
    std::copy(b.column.begin(), b.column.end(), tt.begin());
    std::memcpy(d->cftab, cftab, sizeof cftab);
    d->tt = tt.data();
    d->walk_log = lend ? log.data() : nullptr;
    const auto t0 = Clock::now();
    vq_fast::fetch_block(d.get(), static_cast<Int32>(b.column.size()));
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // Seconds for the linking loop fetch_block starts with, alone.
  double link(const Block &b) {
    std::copy(b.column.begin(), b.column.end(), tt.begin());
    Int32 cf[256];
    std::memcpy(cf, cftab, sizeof cf);
    const Int32 n = static_cast<Int32>(b.column.size());
    const auto t0 = Clock::now();
    for (Int32 p = 0; p < n; p++) {
      const UChar uc = static_cast<UChar>(tt[p] & 0xff);
      tt[cf[uc]++] |= static_cast<UInt32>(p) << 8;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    asm volatile("" : : "r"(tt.data()) : "memory");
    return s;
  }
  bool same(const Block &b) const {
    const Bytes want = vqtest::literal_fetches(b.column, b.orig, false);
    return std::memcmp(tt.data(), want.data(), want.size()) == 0;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  int reps = 7;
  std::vector<std::string> names;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) reps = std::atoi(argv[++i]);
    else names.emplace_back(argv[i]);
  }
  if (names.empty() || reps < 1) {
    std::fprintf(stderr, "usage: walkbench [--reps N] FILE...\n");
    return 2;
  }
  std::printf("# ns per block byte, medians of %d runs; walk = fetch_block - link\n", reps);
  std::printf("%-20s %7s | %6s | %7s %6s | %7s %6s\n", "file", "MB", "link", "lent", "walk",
              "vector", "walk");
  double all_bytes = 0, all_link = 0, all_lent = 0, all_vec = 0;
  for (const std::string &name : names) {
    std::ifstream f(name, std::ios::binary);
    const std::vector<char> data{std::istreambuf_iterator<char>(f), {}};
    const std::vector<Block> blocks = blocks_of(data);
    double bytes = 0, link = 0, lent = 0, vec = 0;
    for (const Block &b : blocks) {
      Walker w(b);
      std::vector<double> tl, tv, tk;
      for (int r = 0; r < reps; r++) {
        tl.push_back(w.walk(b, true));
        if (r == 0 && !w.same(b)) {
          std::fprintf(stderr, "%s: wrong walk, lent log\n", name.c_str());
          return 1;
        }
        tv.push_back(w.walk(b, false));
        if (r == 0 && !w.same(b)) {
          std::fprintf(stderr, "%s: wrong walk, log in the vector\n", name.c_str());
          return 1;
        }
        tk.push_back(w.link(b));
      }
      bytes += (double)b.column.size();
      link += median(tk);
      lent += median(tl);
      vec += median(tv);
    }
    const std::string base = name.substr(name.find_last_of('/') + 1);
    std::printf("%-20s %7.2f | %6.2f | %7.2f %6.2f | %7.2f %6.2f\n", base.c_str(), bytes / 1e6,
                link / bytes * 1e9, lent / bytes * 1e9, (lent - link) / bytes * 1e9,
                vec / bytes * 1e9, (vec - link) / bytes * 1e9);
    std::fflush(stdout);
    all_bytes += bytes;
    all_link += link;
    all_lent += lent;
    all_vec += vec;
  }
  std::printf("%-20s %7.2f | %6.2f | %7.2f %6.2f | %7.2f %6.2f\n", "all", all_bytes / 1e6,
              all_link / all_bytes * 1e9, all_lent / all_bytes * 1e9,
              (all_lent - all_link) / all_bytes * 1e9, all_vec / all_bytes * 1e9,
              (all_vec - all_link) / all_bytes * 1e9);
  return 0;
}
