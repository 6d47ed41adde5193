// compressor.cpp -- the incremental Compressor type and one-shot compress().
//
// Both drive one compression stream the same way: VQ_RUN over each piece
// of input, then VQ_FINISH until the end of the stream, so a file written
// in pieces is byte for byte the file compressed in one go (and the file
// the command-line program writes).  The library runs with the GIL
// released; the object's lock keeps two threads off one stream.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "buffers.h"
#include "errors.h"
#include "module_state.h"
#include "object_lock.h"
#include "stream_setup.h"

namespace {

// First output allocation: most calls produce less than this, and growing
// doubles it, so large inputs need few reallocations.
constexpr std::size_t kFirstOutput = 64 * 1024;

// Feeds all of `in` with VQ_RUN.  Output of a block that does not fit the
// current window stays in the stream and comes out on a later call; the
// loop stops once the input is taken, because a VQ_RUN with nothing to do
// is refused by the library.  GIL released.
int run_all(vq_stream &s, InputCursor in, OutBuffer &out) {
  while (in.left() > 0) {
    if (!out.expose(s)) return kBindingNoMemory;
    in.expose(s);
    int r = VQX_vqCompress(&s, VQ_RUN);
    in.take_back(s);
    out.take_back(s);
    if (r != VQ_RUN_OK) return r;
  }
  return VQ_RUN_OK;
}

// Ends the stream: the last block, the trailer, and whatever output an
// earlier call left pending.  GIL released.
int finish_all(vq_stream &s, OutBuffer &out) {
  char none = 0;
  for (;;) {
    if (!out.expose(s)) return kBindingNoMemory;
    s.next_in = &none;
    s.avail_in = 0;
    int r = VQX_vqCompress(&s, VQ_FINISH);
    out.take_back(s);
    if (r != VQ_FINISH_OK) return r;
  }
}

// Init plus the thread count and the mode, as every compressing stream
// here starts.
int open_stream(vq_stream &s, int level, int threads, bool extreme) {
  prepare_stream_record(s);
  int r = VQX_vqCompressInit(&s, level, 0, 0);
  if (r != VQ_OK) return r;
  r = set_compress_threads(s, threads);
  if (r == VQ_OK && extreme) r = VQX_vqCompressSetExtreme(&s, 1);
  if (r != VQ_OK) VQX_vqCompressEnd(&s);
  return r;
}

// ---- Compressor ---------------------------------------------------------------

struct CompressorObject {
  PyObject_HEAD
  // Lives inside the object, which never moves: the library keeps a
  // back-pointer to the record.
  vq_stream strm;
  bool open;      // strm holds a stream that needs VQX_vqCompressEnd
  bool finished;  // flush() has run, or a call failed
  int failed;     // the result that ended the stream early, or 0
  PyThread_type_lock lock;
};

PyObject *compressor_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"level", "threads", "extreme", nullptr};
  int level = 9;
  int threads = 0;
  int extreme = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&O&$p:Compressor",
                                   const_cast<char **>(keywords), level_argument,
                                   &level, threads_argument, &threads, &extreme)) {
    return nullptr;
  }

  auto *self = reinterpret_cast<CompressorObject *>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->lock = PyThread_allocate_lock();
  if (self->lock == nullptr) {
    Py_DECREF(self);
    PyErr_SetString(PyExc_MemoryError, "cannot allocate a lock");
    return nullptr;
  }
  int r = without_gil([&] { return open_stream(self->strm, level, threads, extreme != 0); });
  if (r != VQ_OK) {
    Py_DECREF(self);
    return raise_result(static_cast<ModuleState *>(PyType_GetModuleState(type)), r);
  }
  self->open = true;
  return reinterpret_cast<PyObject *>(self);
}

void compressor_dealloc(PyObject *obj) {
  auto *self = reinterpret_cast<CompressorObject *>(obj);
  if (self->open) VQX_vqCompressEnd(&self->strm);
  if (self->lock != nullptr) PyThread_free_lock(self->lock);
  PyTypeObject *type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

// After flush() or a failure the stream is released; later calls say why
// they cannot go on instead of handing the library a dead record.
PyObject *refuse_finished(CompressorObject *self) {
  if (self->failed != 0) {
    return raise_result(state_of_instance(reinterpret_cast<PyObject *>(self)),
                        self->failed);
  }
  PyErr_SetString(PyExc_ValueError, "Compressor has been flushed");
  return nullptr;
}

// Ends the stream after `r` stopped it; part of the input may be in the
// stream and part of its output lost, so it cannot be continued.
PyObject *fail(CompressorObject *self, int r) {
  VQX_vqCompressEnd(&self->strm);
  self->open = false;
  self->finished = true;
  self->failed = r;
  return raise_result(state_of_instance(reinterpret_cast<PyObject *>(self)), r);
}

PyObject *compressor_compress(PyObject *obj, PyObject *arg) {
  auto *self = reinterpret_cast<CompressorObject *>(obj);
  Py_buffer data;
  if (PyObject_GetBuffer(arg, &data, PyBUF_SIMPLE) != 0) return nullptr;
  ObjectLockGuard guard(self->lock);
  PyObject *result = nullptr;
  if (self->finished) {
    refuse_finished(self);
  } else {
    OutBuffer out(-1, kFirstOutput);
    InputCursor in(static_cast<const char *>(data.buf),
                   static_cast<std::size_t>(data.len));
    int r = without_gil([&] { return run_all(self->strm, in, out); });
    if (r == VQ_RUN_OK) result = out.to_bytes();
    // Output that cannot be handed over is lost to the stream as surely as
    // output the library failed to make.
    if (result == nullptr) fail(self, r == VQ_RUN_OK ? kBindingNoMemory : r);
  }
  PyBuffer_Release(&data);
  return result;
}

PyObject *compressor_flush(PyObject *obj, PyObject *) {
  auto *self = reinterpret_cast<CompressorObject *>(obj);
  ObjectLockGuard guard(self->lock);
  if (self->finished) return refuse_finished(self);
  OutBuffer out(-1, kFirstOutput);
  int r = without_gil([&] { return finish_all(self->strm, out); });
  if (r != VQ_STREAM_END) return fail(self, r);
  VQX_vqCompressEnd(&self->strm);
  self->open = false;
  self->finished = true;
  return out.to_bytes();
}

PyMethodDef compressor_methods[] = {
    {"compress", compressor_compress, METH_O,
     "compress($self, data, /)\n--\n\n"
     "Feed data to the compressor; returns the compressed bytes that are\n"
     "ready (often b'' until a block fills).  Call flush() at the end."},
    {"flush", compressor_flush, METH_NOARGS,
     "flush($self, /)\n--\n\n"
     "Finish the stream and return the rest of the compressed data.\n"
     "The compressor cannot be used afterwards."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot compressor_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(compressor_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(compressor_dealloc)},
    {Py_tp_methods, compressor_methods},
    {Py_tp_doc,
     const_cast<char *>(
         "Compressor(level=9, threads=0, *, extreme=False)\n--\n\n"
         "Incremental compressor: compress() pieces of data, then flush().\n"
         "level 1-9 sets the block size (100 kB each); threads 0 means every\n"
         "available core.  The output does not depend on threads.  extreme\n"
         "makes the smallest output, for about 2.4 times the time.")},
    {0, nullptr},
};

PyType_Spec compressor_type_def = {
    "vqpak.Compressor",
    sizeof(CompressorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    compressor_slots,
};

}  // namespace

PyTypeObject *make_compressor_type(PyObject *module) {
  return reinterpret_cast<PyTypeObject *>(
      PyType_FromModuleAndSpec(module, &compressor_type_def, nullptr));
}

// ---- compress() -----------------------------------------------------------------

PyObject *vqpak_compress(PyObject *module, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"data", "level", "threads", "extreme", nullptr};
  Py_buffer data;
  int level = 9;
  int threads = 0;
  int extreme = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|O&O&$p:compress",
                                   const_cast<char **>(keywords), &data,
                                   level_argument, &level, threads_argument,
                                   &threads, &extreme)) {
    return nullptr;
  }
  PyObject *result = nullptr;
  OutBuffer out(-1, kFirstOutput);
  InputCursor in(static_cast<const char *>(data.buf),
                 static_cast<std::size_t>(data.len));
  int r = without_gil([&] {
    vq_stream s;
    int rc = open_stream(s, level, threads, extreme != 0);
    if (rc != VQ_OK) return rc;
    rc = run_all(s, in, out);
    if (rc == VQ_RUN_OK) rc = finish_all(s, out);
    VQX_vqCompressEnd(&s);
    return rc;
  });
  if (r == VQ_STREAM_END) {
    result = out.to_bytes();
  } else {
    raise_result(state_of_module(module), r);
  }
  PyBuffer_Release(&data);
  return result;
}
