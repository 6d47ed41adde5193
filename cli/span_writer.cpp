// span_writer.cpp -- see span_writer.h.
#include "span_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "failure.h"

namespace vqpak_cli {

SpanWriter::SpanWriter(std::FILE *out) : fd_(fileno(out)) {
  if (std::fflush(out) == EOF) io_error();
  for (auto &b : buf_) b.resize(kBufferBytes);
  thread_ = std::thread([this] { run(); });
}

SpanWriter::~SpanWriter() {
  {
    // Set under the lock, or the writer could test its condition, miss the notify and sleep on,
    // hanging join().
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void SpanWriter::failed() {
  // errno is per thread, so the writer's saved code is copied into this thread's.
  errno = error_;
  io_error();
}

void SpanWriter::hand_over() {
  std::unique_lock<std::mutex> lk(mu_);
  queued_++;
  work_.notify_one();
  // With four queued, the next slot is still the writer's: from fill_ 3 with next_ 0 it would be 0
  // again.
  room_.wait(lk, [this] { return queued_ < kBuffers || error_ != 0; });
  if (error_ != 0) failed();
  fill_ = (fill_ + 1) % kBuffers;
  len_[fill_] = 0;
}

void SpanWriter::put(const void *bytes, std::size_t n) {
  const char *p = static_cast<const char *>(bytes);
  while (n > 0) {
    // With 1,000,000 bytes held and n = 100,000, k is 48,576; the other 51,424 go into the next
    // buffer.
    const std::size_t k = std::min(n, kBufferBytes - len_[fill_]);
    std::memcpy(buf_[fill_].data() + len_[fill_], p, k);
    len_[fill_] += k;
    p += k;
    n -= k;
    if (len_[fill_] == kBufferBytes) hand_over();
  }
}

void SpanWriter::drain() {
  // Only here does a part-filled buffer reach the writer.
  if (len_[fill_] > 0) hand_over();
  std::unique_lock<std::mutex> lk(mu_);
  room_.wait(lk, [this] { return queued_ == 0 || error_ != 0; });
  if (error_ != 0) failed();
}

void SpanWriter::run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    work_.wait(lk, [this] { return queued_ > 0 || stop_; });
    if (queued_ == 0) return;  // stopping, with everything written
    const int i = next_;
    // after a failed write nothing more is written: the run is failing
    const bool skip = error_ != 0;
    // Unlocked, so put() can go on filling; buffer i stays counted in queued_ until written, which
    // keeps it from being refilled.
    lk.unlock();
    const char *p = buf_[i].data();
    std::size_t n = skip ? 0 : len_[i];
    int err = 0;
    while (n > 0) {
      const ssize_t k = ::write(fd_, p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        // A zero return sets no errno, so EIO stands in.
        err = k < 0 ? errno : EIO;
        break;
      }
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    lk.lock();
    if (err != 0 && error_ == 0) error_ = err;
    next_ = (next_ + 1) % kBuffers;
    queued_--;
    room_.notify_one();
  }
}

}  // namespace vqpak_cli
