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

// PyArg "O&" converter for level and thread counts: any integer (or
// object with __index__) is taken, and values beyond long long saturate so
// that the range checks below report them as ValueError rather than the
// OverflowError a plain "i" would raise.  Non-integers are a TypeError.
inline int int_argument(PyObject *obj, void *out) {
  PyObject *index = PyNumber_Index(obj);
  if (index == nullptr) return 0;
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (overflow != 0) value = overflow > 0 ? LLONG_MAX : LLONG_MIN;
  *static_cast<long long *>(out) = value;
  return 1;
}

// ValueError unless 1 <= level <= 9; false with the exception set.
inline bool check_level(long long level) {
  if (level >= 1 && level <= 9) return true;
  PyErr_Format(PyExc_ValueError, "level must be between 1 and 9, not %lld", level);
  return false;
}

// ValueError unless 0 <= threads <= INT_MAX (0 means every available core).
inline bool check_threads(long long threads) {
  if (threads >= 0 && threads <= INT_MAX) return true;
  PyErr_Format(PyExc_ValueError, "threads must be between 0 and %d, not %lld",
               INT_MAX, threads);
  return false;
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
