// vqscale: how compression scales with the thread count.  Compresses one
// file in memory with each thread count, several rounds, and reports the
// median MB/s, the speed-up over one thread, the peak resident memory and
// whether the output equals the one-thread output byte for byte.
//
// Each run is a forked child, so its peak RSS is its own (the input buffer,
// shared with the parent, counts once it is read; the output buffer counts
// too).  Rounds go over all thread counts in turn, so a change in the
// machine's load falls on every row alike rather than on one.
//
//   vqscale [--level L] [--threads 1,2,4,8,15] [--rounds N] FILE
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vqlib.h"

namespace {

struct RunResult {
  double seconds = 0;
  unsigned long long out_size = 0;
  unsigned long long digest = 0;
  long peak_rss_kb = 0;
  double cpu_seconds = 0; // user + system time of the whole child
  int result = 0;         // the library's result code
  bool ok = false;
};

unsigned long long fnv1a(const char *p, size_t n) {
  unsigned long long h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  return h;
}

// In the child: compress, send (seconds, size, digest) up the pipe.
[[noreturn]] void child_run(std::vector<char> &in, int level, int threads, int fd) {
  std::vector<char> out(in.size() + in.size() / 50 + 1024);
  unsigned len = static_cast<unsigned>(out.size());
  const auto t0 = std::chrono::steady_clock::now();
  const int r = VQX_vqBuffToBuffCompressThreads(out.data(), &len, in.data(),
                                                static_cast<unsigned>(in.size()),
                                                level, 0, 0, threads);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  RunResult res;
  res.ok = r == VQ_OK;
  res.result = r;
  res.seconds = secs;
  res.out_size = len;
  res.digest = res.ok ? fnv1a(out.data(), len) : 0;
  const ssize_t w = write(fd, &res, sizeof res);
  _exit(w == static_cast<ssize_t>(sizeof res) ? 0 : 1);
}

RunResult run_once(std::vector<char> &in, int level, int threads) {
  int fds[2];
  RunResult res;
  if (pipe(fds) != 0) return res;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child_run(in, level, threads, fds[1]);
  }
  close(fds[1]);
  const ssize_t got = read(fds[0], &res, sizeof res);
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  if (got != static_cast<ssize_t>(sizeof res)) res.ok = false;
  // A failed run is reported, not just counted: the table says FAILED and
  // this says why.
  if (!res.ok)
    std::fprintf(stderr, "vqscale: %d threads: %s (result %d, wait status %#x)\n",
                 threads, got == static_cast<ssize_t>(sizeof res) ? "failed" : "no result",
                 res.result, status);
  res.peak_rss_kb = ru.ru_maxrss;
  res.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return res;
}

std::vector<int> parse_list(const char *s) {
  std::vector<int> v;
  for (const char *p = s; *p;) {
    v.push_back(std::atoi(p));
    while (*p && *p != ',') p++;
    if (*p == ',') p++;
  }
  return v;
}

} // namespace

int main(int argc, char **argv) {
  int level = 9;
  int rounds = 3;
  std::vector<int> threads = {1, 2, 4, 8, 15};
  const char *path = nullptr;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--level" && i + 1 < argc) level = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--threads" && i + 1 < argc) threads = parse_list(argv[++i]);
    else if (a[0] != '-') path = argv[i];
    else {
      std::fprintf(stderr, "usage: vqscale [--level L] [--threads 1,2,4] [--rounds N] FILE\n");
      return 2;
    }
  }
  if (path == nullptr) {
    std::fprintf(stderr, "vqscale: no input file\n");
    return 2;
  }
  std::vector<char> in;
  if (FILE *f = std::fopen(path, "rb")) {
    std::fseek(f, 0, SEEK_END);
    in.resize(static_cast<size_t>(std::ftell(f)));
    std::rewind(f);
    in.resize(std::fread(in.data(), 1, in.size(), f));
    std::fclose(f);
  }
  if (in.empty()) {
    std::fprintf(stderr, "vqscale: cannot read %s\n", path);
    return 2;
  }

  std::vector<std::vector<RunResult>> runs(threads.size());
  for (int r = 0; r < rounds; r++)
    for (size_t t = 0; t < threads.size(); t++) runs[t].push_back(run_once(in, level, threads[t]));

  const double mb = static_cast<double>(in.size()) / 1e6;
  std::printf("input %s: %.1f MB, level %d, %d rounds, median of each\n", path, mb, level, rounds);
  // "cores" is the child's CPU time over its compress time: how many
  // cores it actually had, which on a shared machine can be fewer than
  // its threads.
  std::printf("%8s %10s %9s %7s %12s %12s  %s\n", "threads", "MB/s", "speed-up", "cores",
              "peak RSS MB", "output B", "same bytes as first row");
  double base = 0;
  unsigned long long first_digest = 0;
  for (size_t t = 0; t < threads.size(); t++) {
    std::vector<double> secs;
    std::vector<double> cores;
    long rss = 0;
    bool ok = true;
    for (const auto &x : runs[t]) {
      ok = ok && x.ok;
      secs.push_back(x.seconds);
      cores.push_back(x.cpu_seconds / x.seconds);
      rss = std::max(rss, x.peak_rss_kb);
    }
    std::sort(secs.begin(), secs.end());
    const double med = secs[secs.size() / 2];
    std::sort(cores.begin(), cores.end());
    const double med_cores = cores[cores.size() / 2];
    const double rate = mb / med;
    if (t == 0) {
      base = rate;
      first_digest = runs[t][0].digest;
    }
    bool same = ok;
    for (const auto &x : runs[t]) same = same && x.digest == first_digest;
    std::printf("%8d %10.1f %8.2fx %7.1f %12.1f %12llu  %s\n", threads[t], rate, rate / base,
                med_cores, rss / 1024.0, runs[t][0].out_size, ok ? (same ? "yes" : "NO") : "FAILED");
  }
  return 0;
}
