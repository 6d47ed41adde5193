// object_lock.h -- one lock per compressor or decompressor object.
//
// Each call releases the GIL while the library works, so without a lock of
// its own an object shared between threads could be driven by two of them
// at once, which the library forbids for one stream.  Waiting for the lock
// is done with the GIL released as well: the holder needs the GIL back to
// finish its call.
#ifndef VQPAK_PY_OBJECT_LOCK_H
#define VQPAK_PY_OBJECT_LOCK_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

class ObjectLockGuard {
 public:
  explicit ObjectLockGuard(PyThread_type_lock lock) : lock_(lock) {
    if (!PyThread_acquire_lock(lock_, NOWAIT_LOCK)) {
      Py_BEGIN_ALLOW_THREADS
      PyThread_acquire_lock(lock_, WAIT_LOCK);
      Py_END_ALLOW_THREADS
    }
  }
  ~ObjectLockGuard() { PyThread_release_lock(lock_); }
  ObjectLockGuard(const ObjectLockGuard &) = delete;
  ObjectLockGuard &operator=(const ObjectLockGuard &) = delete;

 private:
  PyThread_type_lock lock_;
};

// Runs `work` with the GIL released (it must not touch Python objects).
template <typename Work>
auto without_gil(Work &&work) {
  PyThreadState *saved = PyEval_SaveThread();
  auto result = work();
  PyEval_RestoreThread(saved);
  return result;
}

#endif
