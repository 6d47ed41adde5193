// buffers.h -- the input and output windows a stream is driven through
// while the GIL is released.
//
// The stream record counts in `unsigned int`, while Python objects can be
// larger than 4 GiB, so both sides hand the library at most kMaxWindow
// bytes per call and carry the rest over to the next call.
//
// The output grows on the raw allocator, which needs no GIL; that lets a
// whole compress or decompress call run without touching Python objects,
// and costs one copy into a bytes object at the end, which is small next
// to the transform itself.
#ifndef VQPAK_PY_BUFFERS_H
#define VQPAK_PY_BUFFERS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include "vqlib.h"

inline constexpr std::size_t kMaxWindow = UINT_MAX;

// Compressed or plain input still to be handed to the library.
class InputCursor {
 public:
  InputCursor(const char *data, std::size_t size) : data_(data), left_(size) {}

  std::size_t left() const { return left_; }
  const char *data() const { return data_; }

  // Points the stream's input window at the next piece.  The library never
  // writes through next_in; the field is just not declared const.
  void expose(vq_stream &s) const {
    s.next_in = const_cast<char *>(data_);
    s.avail_in = static_cast<unsigned int>(std::min(left_, kMaxWindow));
  }

  // Takes note of what the last call consumed; returns that count.
  std::size_t take_back(const vq_stream &s) {
    std::size_t used = static_cast<std::size_t>(s.next_in - data_);
    data_ += used;
    left_ -= used;
    return used;
  }

 private:
  const char *data_;
  std::size_t left_;
};

// Output gathered for one call, up to an optional limit.
class OutBuffer {
 public:
  // limit < 0: no limit.
  OutBuffer(Py_ssize_t limit, std::size_t first_size)
      : limit_(limit), first_size_(first_size) {}
  ~OutBuffer() { PyMem_RawFree(data_); }
  OutBuffer(const OutBuffer &) = delete;
  OutBuffer &operator=(const OutBuffer &) = delete;

  std::size_t size() const { return size_; }
  bool at_limit() const {
    return limit_ >= 0 && size_ >= static_cast<std::size_t>(limit_);
  }

  // Makes free room (doubling, so the number of calls stays logarithmic)
  // and points the stream's output window at it.  False when memory ran
  // out.  Must not be called at_limit().
  bool expose(vq_stream &s) {
    if (size_ == capacity_ && !grow()) return false;
    std::size_t room = capacity_ - size_;
    if (limit_ >= 0) room = std::min(room, static_cast<std::size_t>(limit_) - size_);
    s.next_out = data_ + size_;
    s.avail_out = static_cast<unsigned int>(std::min(room, kMaxWindow));
    return true;
  }

  // Takes note of what the last call wrote; returns that count.
  std::size_t take_back(const vq_stream &s) {
    std::size_t wrote = static_cast<std::size_t>(s.next_out - (data_ + size_));
    size_ += wrote;
    return wrote;
  }

  // With the GIL held: the gathered bytes as a new bytes object.
  PyObject *to_bytes() const {
    return PyBytes_FromStringAndSize(data_, static_cast<Py_ssize_t>(size_));
  }

 private:
  bool grow() {
    std::size_t wanted = capacity_ == 0 ? first_size_ : capacity_ * 2;
    if (limit_ >= 0) wanted = std::min(wanted, static_cast<std::size_t>(limit_));
    if (wanted <= capacity_) wanted = capacity_ + 1;
    void *grown = PyMem_RawRealloc(data_, wanted);
    if (grown == nullptr) return false;
    data_ = static_cast<char *>(grown);
    capacity_ = wanted;
    return true;
  }

  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  Py_ssize_t limit_;
  std::size_t first_size_;
};

#endif
