// span_writer.h -- writes decoded output on a thread of its own.
//
// With the decoding workers running, the thread that calls the library is
// the one they all wait on, and writing a file is most of what is left of
// its time: write(2) into the page cache took 65 ms of its 150 ms on 214 MB
// at 15 threads, longer than a worker's whole share.  So here the calling
// thread only copies each lent span into one of a few buffers (a memcpy
// into memory it keeps warm: about a third of the write's cost) and a
// writer thread writes the full buffers in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace vqpak_cli {

class SpanWriter {
 public:
  // Writes to `out`'s descriptor, after what `out` has buffered.
  explicit SpanWriter(std::FILE *out);
  // Waits for what was handed over (errors then go unreported: call
  // drain() first on every path that reports).
  ~SpanWriter();
  SpanWriter(const SpanWriter &) = delete;
  SpanWriter &operator=(const SpanWriter &) = delete;

  // Takes a copy of the bytes; the program's I/O error if a write failed.
  void put(const void *bytes, std::size_t n);
  // Returns once everything put is written; the I/O error if a write failed.
  void drain();

 private:
  static constexpr int kBuffers = 4;
  static constexpr std::size_t kBufferBytes = std::size_t(1) << 20;

  void hand_over();  // the filling buffer goes to the writer
  void run();        // the writer thread
  [[noreturn]] void failed();

  int fd_;
  std::vector<char> buf_[kBuffers];
  std::size_t len_[kBuffers] = {};
  int fill_ = 0;     // the buffer this thread fills (owned by it)
  // under mu_: buffers [next_, next_ + queued_) wait for the writer
  int next_ = 0, queued_ = 0;
  bool stop_ = false;
  int error_ = 0;    // errno of the first failed write
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::thread thread_;
};

}  // namespace vqpak_cli
