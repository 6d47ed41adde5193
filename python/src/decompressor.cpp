// decompressor.cpp -- the incremental Decompressor type.
//
// One object decodes one stream at a time.  It takes input in pieces of
// any size and hands out at most max_length bytes per call; input it could
// not use yet (because the output limit was reached) is kept inside the
// object and used first on the next call.  At the end of the stream the
// bytes behind it become `unused_data`, where the caller finds the next
// joined stream, and next_stream() goes on with it in the same object,
// which keeps its decoder's memory and threads (a new object per stream
// cost a decoder's setup per stream: seconds for a file of many tiny ones).
//
// The module's decompress() decodes all joined streams of its data in one
// call, with one record and the GIL released throughout.
//
// `needs_input` follows the usual rule: False while the object can still
// produce output without new input.  The decoder holds a whole block, so
// that is also the case when all input was taken but the output limit cut
// a block short.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <structmember.h>

#include "buffers.h"
#include "errors.h"
#include "module_state.h"
#include "object_lock.h"
#include "stream_setup.h"

namespace {

// A 900 kB block comes out of one call; start at a size that holds much of
// it without waste for small streams.
constexpr std::size_t kFirstOutput = 256 * 1024;

struct DecompressorObject {
  PyObject_HEAD
  vq_stream strm;  // never moves: the library keeps a back-pointer
  bool open;       // strm holds a stream that needs VQX_vqDecompressEnd
  char eof;        // char, as the member table exposes it as a bool
  char needs_input;
  int failed;      // the error code that ended the stream, or 0
  // Input received but not yet consumed, on the raw allocator.
  char *kept;
  std::size_t kept_size;
  PyObject *unused_data;  // bytes; b"" until the end of the stream
  PyThread_type_lock lock;
};

// Drives the decoder until the output limit, the end of the stream, an
// error, or until it wants more input than there is.  GIL released.
int decode(vq_stream &s, InputCursor &in, OutBuffer &out) {
  for (;;) {
    if (out.at_limit()) return VQ_OK;
    if (!out.expose(s)) return kBindingNoMemory;
    in.expose(s);
    int r = VQX_vqDecompress(&s);
    std::size_t used = in.take_back(s);
    std::size_t wrote = out.take_back(s);
    if (r != VQ_OK) return r;
    // Room was left in the window, so the decoder stopped for input; go on
    // only if part of the input was held back by the window size.  The
    // progress test is a guard against spinning on a stuck stream.
    if (s.avail_out > 0 && (in.left() == 0 || (used == 0 && wrote == 0))) {
      return VQ_OK;
    }
  }
}

// Keeps in.left() bytes from in.data() for the next call.  The bytes may
// lie inside `kept` itself, hence memmove.
bool keep_rest(DecompressorObject *self, const InputCursor &in) {
  if (in.left() > self->kept_size) {
    void *grown = PyMem_RawRealloc(self->kept, in.left());
    if (grown == nullptr) return false;
    // `in` pointed at caller data, not at the old `kept`, when it grew.
    self->kept = static_cast<char *>(grown);
  }
  std::memmove(self->kept, in.data(), in.left());
  self->kept_size = in.left();
  return true;
}

// Appends new input behind what is kept, so the decoder sees one run.
bool append_kept(DecompressorObject *self, const Py_buffer &data) {
  std::size_t total = self->kept_size + static_cast<std::size_t>(data.len);
  void *grown = PyMem_RawRealloc(self->kept, total);
  if (grown == nullptr) return false;
  self->kept = static_cast<char *>(grown);
  std::memcpy(self->kept + self->kept_size, data.buf,
              static_cast<std::size_t>(data.len));
  self->kept_size = total;
  return true;
}

void release_stream(DecompressorObject *self) {
  if (self->open) VQX_vqDecompressEnd(&self->strm);
  self->open = false;
}

PyObject *decompressor_new(PyTypeObject *type, PyObject *args,
                           PyObject *kwargs) {
  static const char *keywords[] = {"threads", "small", nullptr};
  int threads = 0;
  int small = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&p:Decompressor",
                                   const_cast<char **>(keywords),
                                   threads_argument, &threads, &small)) {
    return nullptr;
  }

  auto *self = reinterpret_cast<DecompressorObject *>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->needs_input = 1;
  self->unused_data = PyBytes_FromStringAndSize(nullptr, 0);
  self->lock = PyThread_allocate_lock();
  if (self->unused_data == nullptr || self->lock == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  prepare_stream_record(self->strm);
  int r = VQX_vqDecompressInit(&self->strm, 0, small);
  if (r == VQ_OK) {
    self->open = true;
    r = set_decompress_threads(self->strm, threads);
  }
  if (r != VQ_OK) {
    Py_DECREF(self);
    return raise_result(static_cast<ModuleState *>(PyType_GetModuleState(type)), r);
  }
  return reinterpret_cast<PyObject *>(self);
}

void decompressor_dealloc(PyObject *obj) {
  auto *self = reinterpret_cast<DecompressorObject *>(obj);
  release_stream(self);
  PyMem_RawFree(self->kept);
  Py_XDECREF(self->unused_data);
  if (self->lock != nullptr) PyThread_free_lock(self->lock);
  PyTypeObject *type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

// After the call: record the end of the stream, or keep what is left.
bool settle(DecompressorObject *self, int r, const InputCursor &in,
            const OutBuffer &out) {
  if (r == VQ_STREAM_END) {
    PyObject *rest = PyBytes_FromStringAndSize(
        in.data(), static_cast<Py_ssize_t>(in.left()));
    if (rest == nullptr) return false;
    Py_SETREF(self->unused_data, rest);
    self->eof = 1;
    self->needs_input = 0;
    // Let go of the kept input (already copied into unused_data where it
    // mattered); the record stays for next_stream().
    PyMem_RawFree(self->kept);
    self->kept = nullptr;
    self->kept_size = 0;
    return true;
  }
  if (in.left() > 0) {
    self->needs_input = 0;
    return keep_rest(self, in);
  }
  self->kept_size = 0;
  // A full window may hide more output of the block in hand.
  self->needs_input = out.at_limit() ? 0 : 1;
  return true;
}

PyObject *decompress_locked(DecompressorObject *self, const Py_buffer &data,
                            Py_ssize_t max_length) {
  ModuleState *state = state_of_instance(reinterpret_cast<PyObject *>(self));
  if (self->eof) {
    PyErr_SetString(PyExc_EOFError, "End of stream already reached");
    return nullptr;
  }
  // A stream that failed once stays failed: the library's record is gone.
  if (self->failed != 0) return raise_result(state, self->failed);

  if (self->kept_size > 0 && !append_kept(self, data)) return PyErr_NoMemory();
  InputCursor in = self->kept_size > 0
                       ? InputCursor(self->kept, self->kept_size)
                       : InputCursor(static_cast<const char *>(data.buf),
                                     static_cast<std::size_t>(data.len));
  OutBuffer out(max_length < 0 ? -1 : max_length, kFirstOutput);
  int r = without_gil([&] { return decode(self->strm, in, out); });
  if (r == VQ_OK || r == VQ_STREAM_END) {
    PyObject *result = out.to_bytes();
    if (result != nullptr && settle(self, r, in, out)) return result;
    Py_XDECREF(result);
    r = kBindingNoMemory;
  }
  // Whatever the reason, bytes the decoder already gave up (output of this
  // call, or input it took) are gone, so the stream cannot go on.
  self->failed = r;
  self->needs_input = 0;
  release_stream(self);
  // The record was given threads, so it writes only blocks that passed their
  // CRC: the bytes of this call are good.  They go out now, and the error
  // with the next call, as the library's reader does; raising here would
  // throw away verified data that may exist nowhere else.
  if (r != kBindingNoMemory && out.size() > 0) {
    PyObject *result = out.to_bytes();
    if (result != nullptr) return result;
    PyErr_Clear();
  }
  return raise_result(state, r);
}

PyObject *decompressor_decompress(PyObject *obj, PyObject *args,
                                  PyObject *kwargs) {
  static const char *keywords[] = {"data", "max_length", nullptr};
  auto *self = reinterpret_cast<DecompressorObject *>(obj);
  Py_buffer data;
  Py_ssize_t max_length = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:decompress",
                                   const_cast<char **>(keywords), &data,
                                   &max_length)) {
    return nullptr;
  }
  PyObject *result;
  {
    ObjectLockGuard guard(self->lock);
    result = decompress_locked(self, data, max_length);
  }
  PyBuffer_Release(&data);
  return result;
}

// After eof: the next joined stream, from unused_data on.
PyObject *next_stream_locked(DecompressorObject *self) {
  ModuleState *state = state_of_instance(reinterpret_cast<PyObject *>(self));
  if (!self->eof) {
    PyErr_SetString(PyExc_ValueError, "next_stream() before the end of the stream");
    return nullptr;
  }
  char *rest = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(self->unused_data, &rest, &n) < 0) return nullptr;
  if (n > 0) {
    self->kept = static_cast<char *>(PyMem_RawMalloc(static_cast<std::size_t>(n)));
    if (self->kept == nullptr) return PyErr_NoMemory();
    std::memcpy(self->kept, rest, static_cast<std::size_t>(n));
    self->kept_size = static_cast<std::size_t>(n);
  }
  const int r = VQX_vqDecompressNext(&self->strm);
  if (r != VQ_OK) return raise_result(state, r);
  PyObject *empty = PyBytes_FromStringAndSize(nullptr, 0);
  if (empty == nullptr) return nullptr;
  Py_SETREF(self->unused_data, empty);
  self->eof = 0;
  self->needs_input = n > 0 ? 0 : 1;
  Py_RETURN_NONE;
}

PyObject *decompressor_next_stream(PyObject *obj, PyObject *) {
  auto *self = reinterpret_cast<DecompressorObject *>(obj);
  ObjectLockGuard guard(self->lock);
  return next_stream_locked(self);
}

// The mark of the block the output last reached, as (level, bit, out,
// crc, nblocks), or None before the stream has reached one.  For VQFile's
// map of the blocks it passed: a new Decompressor started at such a mark
// goes on from that block.
PyObject *decompressor_block_mark(PyObject *obj, PyObject *) {
  auto *self = reinterpret_cast<DecompressorObject *>(obj);
  vq_block_mark m;
  int r;
  {
    ObjectLockGuard guard(self->lock);
    r = self->open ? VQX_vqDecompressBlockMark(&self->strm, &m) : VQ_SEQUENCE_ERROR;
  }
  if (r != VQ_OK) Py_RETURN_NONE;
  return Py_BuildValue("(iKKkk)", m.level, m.bit, m.out, static_cast<unsigned long>(m.crc),
                       static_cast<unsigned long>(m.nblocks));
}

// Starts a fresh object's stream at a mark _block_mark() gave.
PyObject *decompressor_start_at(PyObject *obj, PyObject *args) {
  auto *self = reinterpret_cast<DecompressorObject *>(obj);
  vq_block_mark m;
  unsigned long crc = 0, nblocks = 0;
  if (!PyArg_ParseTuple(args, "(iKKkk):_start_at", &m.level, &m.bit, &m.out, &crc, &nblocks))
    return nullptr;
  if (crc > 0xffffffffUL || nblocks > 0xffffffffUL) {
    PyErr_SetString(PyExc_ValueError, "_start_at: crc and nblocks are 32-bit");
    return nullptr;
  }
  m.crc = static_cast<unsigned int>(crc);
  m.nblocks = static_cast<unsigned int>(nblocks);
  int r;
  {
    ObjectLockGuard guard(self->lock);
    r = self->open ? VQX_vqDecompressStartAt(&self->strm, &m) : VQ_SEQUENCE_ERROR;
    if (r == VQ_MEM_ERROR) {
      // a record that could not take its memory can only be ended
      self->failed = r;
      release_stream(self);
    }
  }
  if (r != VQ_OK) return raise_result(state_of_instance(obj), r);
  Py_RETURN_NONE;
}

// The joined streams of `in`, all of them: VQ_STREAM_END after the last
// one (bytes after it that do not start a stream are ignored, as long as a
// stream came before them), otherwise the error that stopped decoding.
// Empty input is no stream at all and gives no bytes.  GIL released.
int decode_joined(vq_stream &s, InputCursor &in, OutBuffer &out) {
  for (int streams = 0; in.left() > 0; streams++) {
    const int r = decode(s, in, out);
    if (r == VQ_DATA_ERROR_MAGIC && streams > 0) break;
    if (r == VQ_OK) return VQ_UNEXPECTED_EOF;
    if (r != VQ_STREAM_END) return r;
    if (in.left() > 0 && VQX_vqDecompressNext(&s) != VQ_OK) return VQ_SEQUENCE_ERROR;
  }
  return VQ_STREAM_END;
}

PyMethodDef decompressor_methods[] = {
    {"next_stream", decompressor_next_stream, METH_NOARGS,
     "next_stream($self, /)\n--\n\n"
     "After eof: go on with the next joined stream, which starts with\n"
     "unused_data (taken as this object's input, so unused_data becomes\n"
     "b''), keeping the decoder's memory and threads.  ValueError before\n"
     "eof."},
    {"_block_mark", decompressor_block_mark, METH_NOARGS,
     "_block_mark($self, /)\n--\n\n"
     "(level, bit, out, crc, nblocks), or None before any block: where\n"
     "the block the output last reached starts: its bit in the\n"
     "stream, the stream's bytes before it, and the combined CRC and count\n"
     "of the blocks before it.  For VQFile's seeks."},
    {"_start_at", decompressor_start_at, METH_VARARGS,
     "_start_at($self, mark, /)\n--\n\n"
     "Before the first decompress(): decode from the block a mark of\n"
     "_block_mark() names; the input then starts at byte bit // 8 of\n"
     "that stream.  Every check of a decode from the start is made."},
    {"decompress", reinterpret_cast<PyCFunction>(
                       reinterpret_cast<void (*)()>(decompressor_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress($self, data, max_length=-1)\n--\n\n"
     "Decompress data (the next piece of one stream) and return at most\n"
     "max_length bytes of output (no limit when negative).  Input that\n"
     "could not be used yet is kept for the next call; pass b'' to get\n"
     "more output when needs_input is False.  Damage raises VQError;\n"
     "when the call had already decoded good blocks, it returns their\n"
     "bytes (each checked against its CRC) and the next call raises."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef decompressor_members[] = {
    {"eof", T_BOOL, offsetof(DecompressorObject, eof), READONLY,
     "True once the end-of-stream marker has been reached."},
    {"needs_input", T_BOOL, offsetof(DecompressorObject, needs_input),
     READONLY,
     "False while more output can be had without new input."},
    {"unused_data", T_OBJECT_EX, offsetof(DecompressorObject, unused_data),
     READONLY, "Bytes found after the end of the stream."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot decompressor_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(decompressor_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(decompressor_dealloc)},
    {Py_tp_methods, decompressor_methods},
    {Py_tp_members, decompressor_members},
    {Py_tp_doc,
     const_cast<char *>(
         "Decompressor(threads=0, small=False)\n--\n\n"
         "Incremental decompressor of one stream at a time.  For joined\n"
         "streams, call next_stream() after eof.  small=True decodes in\n"
         "about 2.5 bytes per block position instead of 4, at about half\n"
         "the speed, and always in the calling thread.")},
    {0, nullptr},
};

PyType_Spec decompressor_type_def = {
    "vqpak.Decompressor",
    sizeof(DecompressorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    decompressor_slots,
};

}  // namespace

// decompress(data, threads=0, small=False): every joined stream of data.
PyObject *vqpak_decompress(PyObject *module, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"data", "threads", "small", nullptr};
  Py_buffer data;
  int threads = 0;
  int small = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|O&p:decompress",
                                   const_cast<char **>(keywords), &data,
                                   threads_argument, &threads, &small))
    return nullptr;
  ModuleState *state = state_of_module(module);
  PyObject *result = nullptr;
  vq_stream strm;
  prepare_stream_record(strm);
  int r = VQX_vqDecompressInit(&strm, 0, small);
  if (r == VQ_OK) {
    r = set_decompress_threads(strm, threads);
    InputCursor in(static_cast<const char *>(data.buf), static_cast<std::size_t>(data.len));
    OutBuffer out(-1, kFirstOutput);
    if (r == VQ_OK) r = without_gil([&] { return decode_joined(strm, in, out); });
    VQX_vqDecompressEnd(&strm);
    if (r == VQ_STREAM_END) result = out.to_bytes();
  }
  if (r != VQ_STREAM_END) raise_result(state, r);
  PyBuffer_Release(&data);
  return result;
}

PyTypeObject *make_decompressor_type(PyObject *module) {
  return reinterpret_cast<PyTypeObject *>(
      PyType_FromModuleAndSpec(module, &decompressor_type_def, nullptr));
}
