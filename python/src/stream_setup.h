// stream_setup.h -- what every stream the module opens shares: the
// allocation hooks, argument checks and the thread count.
#ifndef VQPAK_PY_STREAM_SETUP_H
#define VQPAK_PY_STREAM_SETUP_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "vqlib.h"

// The library's memory goes through Python's raw allocator: it is safe
// without the GIL (the library allocates inside calls that run without it)
// and shows up in tracemalloc like the rest of the process's memory.
inline void *py_stream_alloc(void *, int items, int size) {
  if (items < 0 || size < 0) return nullptr;
  return PyMem_RawMalloc(static_cast<std::size_t>(items) *
                         static_cast<std::size_t>(size));
}
inline void py_stream_free(void *, void *addr) { PyMem_RawFree(addr); }

inline void prepare_stream_record(vq_stream &s) {
  std::memset(&s, 0, sizeof s);
  s.vqalloc = py_stream_alloc;
  s.vqfree = py_stream_free;
}

// PyArg "O&" converters for the level and the thread count, each writing an
// int.  Any integer (or object with __index__) is taken, and one out of
// range is a ValueError rather than the OverflowError a plain "i" would
// raise.  The message quotes the object given, not a converted copy, so
// that 2**70 is named as itself and not as a saturated long long.
// Non-integers are a TypeError.
inline int ranged_int_argument(PyObject *obj, const char *name, long long low,
                               long long high, int *out) {
  PyObject *index = PyNumber_Index(obj);
  if (index == nullptr) return 0;
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  bool failed = value == -1 && PyErr_Occurred() != nullptr;
  bool in_range = !failed && overflow == 0 && value >= low && value <= high;
  if (in_range) {
    *out = static_cast<int>(value);
  } else if (!failed) {
    PyErr_Format(PyExc_ValueError, "%s must be between %lld and %lld, not %S",
                 name, low, high, index);
  }
  Py_DECREF(index);
  return in_range ? 1 : 0;
}

// 1 <= level <= 9.
inline int level_argument(PyObject *obj, void *out) {
  return ranged_int_argument(obj, "level", 1, 9, static_cast<int *>(out));
}

// 0 <= threads <= INT_MAX (0 means every available core).
inline int threads_argument(PyObject *obj, void *out) {
  return ranged_int_argument(obj, "threads", 0, INT_MAX, static_cast<int *>(out));
}

// ---- The thread count: the one place it reaches the library -----------------
//
// A stream takes its thread count after its init call and before its first
// work call.  Every count writes the same bytes; 0 means every core.

inline int set_compress_threads(vq_stream &s, int threads) {
  return VQX_vqCompressSetThreads(&s, threads);
}

inline int set_decompress_threads(vq_stream &s, int threads) {
  return VQX_vqDecompressSetThreads(&s, threads);
}

#endif
