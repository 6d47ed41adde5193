// blocks.cpp -- the block layer: cut points, runs coded on their own, the
// join, and finding and decoding blocks by range.
//
// Thin wrappers: each call hands its buffers to the library with the GIL
// released and turns the results into tuples, which python/vqpak/blocks.py
// names.  Inputs are any bytes-like object, read in place (a worker coding
// a 64 MiB run must not hold a second copy of it).  Outputs are bytes
// objects sized for the worst case before the GIL is released and shrunk
// afterwards, so the result needs no second copy either.  The library's own
// memory comes from the standard allocator (a null vq_allocator): those
// calls allocate and free within themselves, or in a record freed here.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#include "errors.h"
#include "module_state.h"
#include "object_lock.h"
#include "stream_setup.h"

namespace {

// The cutter's length argument is 32-bit: a longer buffer goes in pieces.
constexpr std::size_t kMaxScan = UINT_MAX;
// Candidates taken from the library per call; the scan resumes after the
// last one, so this bounds only the stack array, not the result.
constexpr unsigned kFindBatch = 4096;
// The end marker (48 bits) and the combined CRC (32) after it.
constexpr unsigned long long kTrailerBits = 80;

// ---- Arguments ------------------------------------------------------------------

// An int argument from any integer object; a value that does not fit an int
// is a ValueError here, the library judges the range that matters.
bool int_field(PyObject *obj, const char *name, int *out) {
  return ranged_int_argument(obj, name, INT_MIN, INT_MAX, out) == 1;
}

bool ull_value(PyObject *obj, const char *name, unsigned long long *out) {
  PyObject *index = PyNumber_Index(obj);
  if (index == nullptr) return false;
  *out = PyLong_AsUnsignedLongLong(index);
  bool ok = !(*out == static_cast<unsigned long long>(-1) && PyErr_Occurred());
  if (!ok && PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "%s must be between 0 and 2**64 - 1, not %S",
                 name, index);
  }
  Py_DECREF(index);
  return ok;
}

// "O&" converter: an unsigned 64-bit integer.
int ull_argument(PyObject *obj, void *out) {
  return ull_value(obj, "bit offset", static_cast<unsigned long long *>(out)) ? 1 : 0;
}

// "O&" converter: a cut as a 4-sequence (offset, run_byte, run_length,
// final), which the Cut named tuple is.
int cut_argument(PyObject *obj, void *out) {
  auto *cut = static_cast<vq_cut *>(out);
  PyObject *seq = PySequence_Fast(obj, "a cut must be a sequence of 4 integers");
  if (seq == nullptr) return 0;
  bool ok = PySequence_Fast_GET_SIZE(seq) == 4;
  if (!ok) {
    PyErr_SetString(PyExc_TypeError, "a cut must be a sequence of 4 integers");
  } else {
    PyObject **items = PySequence_Fast_ITEMS(seq);
    ok = ull_value(items[0], "offset", &cut->offset) &&
         int_field(items[1], "run_byte", &cut->run_byte) &&
         int_field(items[2], "run_length", &cut->run_length) &&
         int_field(items[3], "final", &cut->final);
  }
  Py_DECREF(seq);
  return ok ? 1 : 0;
}

// "O&" converter: an unsigned 32-bit integer (a run's block count or CRC).
int u32_argument(PyObject *obj, void *out) {
  unsigned long long v = 0;
  if (!ull_value(obj, "a block count or CRC", &v)) return 0;
  if (v > UINT_MAX) {
    PyErr_Format(PyExc_ValueError, "%llu does not fit 32 bits", v);
    return 0;
  }
  *static_cast<unsigned *>(out) = static_cast<unsigned>(v);
  return 1;
}

int work_factor_argument(PyObject *obj, void *out) {
  return ranged_int_argument(obj, "work_factor", 0, 250, static_cast<int *>(out));
}

PyObject *cut_tuple(const vq_cut &c) {
  return Py_BuildValue("(Kiii)", c.offset, c.run_byte, c.run_length, c.final);
}

// A bytes object of `size` bytes to be filled without the GIL.
PyObject *new_bytes(unsigned long long size) {
  if (size > static_cast<unsigned long long>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  return PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
}

// Shrinks `*bytes` to `size` (no larger than it is); false with an
// exception set, and *bytes released, on failure.
bool trim_bytes(PyObject **bytes, unsigned long long size) {
  return _PyBytes_Resize(bytes, static_cast<Py_ssize_t>(size)) == 0;
}

unsigned char *bytes_data(PyObject *bytes) {
  return reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(bytes));
}

ModuleState *state_of_type(PyTypeObject *type) {
  return static_cast<ModuleState *>(PyType_GetModuleState(type));
}

// ---- Cutter ----------------------------------------------------------------------

struct CutterObject {
  PyObject_HEAD
  vq_cutter *cutter;  // null once closed
  bool ended;
  PyThread_type_lock lock;  // scan() runs without the GIL
};

PyObject *cutter_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"level", "one_call", nullptr};
  int level = 9;
  int one_call = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&p:Cutter",
                                   const_cast<char **>(keywords), level_argument,
                                   &level, &one_call)) {
    return nullptr;
  }
  auto *self = reinterpret_cast<CutterObject *>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->lock = PyThread_allocate_lock();
  if (self->lock == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  vq_cutter *cutter = nullptr;
  int r = without_gil(
      [&] { return VQX_vqCutterNew(&cutter, level, one_call, nullptr); });
  if (r != VQ_OK) {
    Py_DECREF(self);
    return raise_result(state_of_type(type), r);
  }
  self->cutter = cutter;
  return reinterpret_cast<PyObject *>(self);
}

void cutter_dealloc(PyObject *obj) {
  auto *self = reinterpret_cast<CutterObject *>(obj);
  VQX_vqCutterFree(self->cutter);
  if (self->lock != nullptr) PyThread_free_lock(self->lock);
  PyTypeObject *type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

bool cutter_usable(CutterObject *self) {
  if (self->cutter != nullptr && !self->ended) return true;
  if (self->cutter == nullptr) {
    PyErr_SetString(PyExc_ValueError, "the cutter is closed");
  } else {
    raise_result(state_of_instance(reinterpret_cast<PyObject *>(self)),
                 VQ_SEQUENCE_ERROR);
  }
  return false;
}

// Every cut in buf[0, len).  A found cut leaves the rest of the buffer to
// be presented again; a call that takes nothing and finds nothing would
// loop, which the library rules out for len > 0, but the guard is cheap.
int scan_all(vq_cutter *cutter, const char *buf, std::size_t len,
             std::vector<vq_cut> &cuts) {
  std::size_t at = 0;
  while (at < len) {
    std::size_t piece = len - at < kMaxScan ? len - at : kMaxScan;
    unsigned taken = 0;
    int found = 0;
    vq_cut cut{};
    int r = VQX_vqCutterScan(cutter, buf + at, static_cast<unsigned>(piece),
                             &taken, &cut, &found);
    if (r != VQ_OK) return r;
    at += taken;
    if (found) {
      try {
        cuts.push_back(cut);
      } catch (const std::bad_alloc &) {
        return kBindingNoMemory;
      }
    } else if (taken == 0) {
      return VQ_SEQUENCE_ERROR;
    }
  }
  return VQ_OK;
}

PyObject *cutter_scan(PyObject *obj, PyObject *arg) {
  auto *self = reinterpret_cast<CutterObject *>(obj);
  Py_buffer data;
  if (PyObject_GetBuffer(arg, &data, PyBUF_SIMPLE) != 0) return nullptr;
  PyObject *result = nullptr;
  {
    ObjectLockGuard guard(self->lock);
    if (cutter_usable(self)) {
      std::vector<vq_cut> cuts;
      int r = without_gil([&] {
        return scan_all(self->cutter, static_cast<const char *>(data.buf),
                        static_cast<std::size_t>(data.len), cuts);
      });
      if (r != VQ_OK) {
        raise_result(state_of_instance(obj), r);
      } else if ((result = PyList_New(static_cast<Py_ssize_t>(cuts.size()))) != nullptr) {
        for (std::size_t i = 0; i < cuts.size(); i++) {
          PyObject *item = cut_tuple(cuts[i]);
          if (item == nullptr) {
            Py_CLEAR(result);
            break;
          }
          PyList_SET_ITEM(result, static_cast<Py_ssize_t>(i), item);
        }
      }
    }
  }
  PyBuffer_Release(&data);
  return result;
}

PyObject *cutter_end(PyObject *obj, PyObject *) {
  auto *self = reinterpret_cast<CutterObject *>(obj);
  ObjectLockGuard guard(self->lock);
  if (!cutter_usable(self)) return nullptr;
  vq_cut end{};
  int r = VQX_vqCutterEnd(self->cutter, &end);
  if (r != VQ_OK) return raise_result(state_of_instance(obj), r);
  self->ended = true;
  return cut_tuple(end);
}

PyObject *cutter_close(PyObject *obj, PyObject *) {
  auto *self = reinterpret_cast<CutterObject *>(obj);
  ObjectLockGuard guard(self->lock);  // a scan in progress finishes first
  VQX_vqCutterFree(self->cutter);
  self->cutter = nullptr;
  Py_RETURN_NONE;
}

PyMethodDef cutter_methods[] = {
    {"scan", cutter_scan, METH_O,
     "scan(data) -> list of (offset, run_byte, run_length, final)\n\n"
     "The block starts found in this next piece of the input."},
    {"end", cutter_end, METH_NOARGS,
     "end() -> (offset, run_byte, run_length, final)\n\nThe input's end point."},
    {"close", cutter_close, METH_NOARGS, "close()\n\nRelease the cutter's memory."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot cutter_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(cutter_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(cutter_dealloc)},
    {Py_tp_methods, cutter_methods},
    {Py_tp_doc, const_cast<char *>("_Cutter(level=9, one_call=False): see vqpak.blocks.Cutter")},
    {0, nullptr},
};

PyType_Spec cutter_type_def = {
    "vqpak._Cutter",
    sizeof(CutterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    cutter_slots,
};

// ---- Join --------------------------------------------------------------------------

enum class JoinState { kNew, kOpen, kEnded };

struct JoinerObject {
  PyObject_HEAD
  vq_join join;
  JoinState state;
  int level;
  PyThread_type_lock lock;  // add() shifts a whole run without the GIL
};

PyObject *joiner_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"level", nullptr};
  int level = 9;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O&:Joiner",
                                   const_cast<char **>(keywords), level_argument,
                                   &level)) {
    return nullptr;
  }
  auto *self = reinterpret_cast<JoinerObject *>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->level = level;
  self->state = JoinState::kNew;
  self->lock = PyThread_allocate_lock();
  if (self->lock == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject *>(self);
}

void joiner_dealloc(PyObject *obj) {
  auto *self = reinterpret_cast<JoinerObject *>(obj);
  if (self->lock != nullptr) PyThread_free_lock(self->lock);
  PyTypeObject *type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

// The join calls in their order: begin once, add any number, end once.
bool joiner_in(JoinerObject *self, JoinState wanted) {
  if (self->state == wanted) return true;
  raise_result(state_of_instance(reinterpret_cast<PyObject *>(self)), VQ_SEQUENCE_ERROR);
  return false;
}

PyObject *joiner_begin(PyObject *obj, PyObject *) {
  auto *self = reinterpret_cast<JoinerObject *>(obj);
  ObjectLockGuard guard(self->lock);
  if (!joiner_in(self, JoinState::kNew)) return nullptr;
  unsigned char out[4];
  unsigned long long n = sizeof out;
  int r = VQX_vqJoinInit(&self->join, self->level, out, &n);
  if (r != VQ_OK) return raise_result(state_of_instance(obj), r);
  self->state = JoinState::kOpen;
  return PyBytes_FromStringAndSize(reinterpret_cast<char *>(out),
                                   static_cast<Py_ssize_t>(n));
}

PyObject *joiner_add(PyObject *obj, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"bits", "nbits", "nblocks", "crc", nullptr};
  auto *self = reinterpret_cast<JoinerObject *>(obj);
  Py_buffer bits;
  vq_run run{};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*O&O&O&:add",
                                   const_cast<char **>(keywords), &bits, ull_argument,
                                   &run.nbits, u32_argument, &run.nblocks, u32_argument,
                                   &run.crc)) {
    return nullptr;
  }
  PyObject *result = nullptr;
  // The library reads (nbits + 7) / 8 bytes of `bits`: a short buffer
  // would be read past its end.
  if (run.nbits / 8 + (run.nbits % 8 != 0) > static_cast<unsigned long long>(bits.len)) {
    PyErr_Format(PyExc_ValueError, "the run's bits hold %zd bytes, fewer than %llu bits",
                 bits.len, run.nbits);
  } else {
    ObjectLockGuard guard(self->lock);
    if (joiner_in(self, JoinState::kOpen) &&
        (result = new_bytes(run.nbits / 8 + 1)) != nullptr) {
      unsigned long long n = run.nbits / 8 + 1;
      int r = without_gil([&] {
        return VQX_vqJoinRun(&self->join, static_cast<const unsigned char *>(bits.buf),
                             &run, bytes_data(result), &n);
      });
      if (r != VQ_OK) {
        Py_CLEAR(result);
        raise_result(state_of_instance(obj), r);
      } else if (!trim_bytes(&result, n)) {
        result = nullptr;
      }
    }
  }
  PyBuffer_Release(&bits);
  return result;
}

PyObject *joiner_end(PyObject *obj, PyObject *) {
  auto *self = reinterpret_cast<JoinerObject *>(obj);
  ObjectLockGuard guard(self->lock);
  if (!joiner_in(self, JoinState::kOpen)) return nullptr;
  unsigned char out[11];
  unsigned long long n = sizeof out;
  int r = VQX_vqJoinEnd(&self->join, out, &n);
  if (r != VQ_OK) return raise_result(state_of_instance(obj), r);
  self->state = JoinState::kEnded;
  return PyBytes_FromStringAndSize(reinterpret_cast<char *>(out),
                                   static_cast<Py_ssize_t>(n));
}

template <typename F>
PyCFunction as_cfunction(F *f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef joiner_methods[] = {
    {"begin", joiner_begin, METH_NOARGS, "begin() -> bytes: the stream's header"},
    {"add", as_cfunction(joiner_add), METH_VARARGS | METH_KEYWORDS,
     "add(bits, nbits, nblocks, crc) -> bytes: the whole bytes ready"},
    {"end", joiner_end, METH_NOARGS,
     "end() -> bytes: end marker, combined CRC and padding"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot joiner_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(joiner_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(joiner_dealloc)},
    {Py_tp_methods, joiner_methods},
    {Py_tp_doc, const_cast<char *>("_Joiner(level=9): see vqpak.blocks.Joiner")},
    {0, nullptr},
};

PyType_Spec joiner_type_def = {
    "vqpak._Joiner",
    sizeof(JoinerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    joiner_slots,
};

// ---- Runs ------------------------------------------------------------------------------

PyObject *code_run(PyObject *module, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"data", "start", "stop", "level", "work_factor", nullptr};
  Py_buffer data;
  vq_cut from{};
  vq_cut to{};
  int level = 9;
  int work_factor = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*O&O&|O&O&:code_run",
                                   const_cast<char **>(keywords), &data,
                                   cut_argument, &from, cut_argument, &to,
                                   level_argument, &level, work_factor_argument,
                                   &work_factor)) {
    return nullptr;
  }
  const auto len = static_cast<unsigned long long>(data.len);
  const unsigned long long cap = VQX_vqCompressBound(len);
  PyObject *bits = new_bytes(cap);
  vq_run run{};
  PyObject *result = nullptr;
  if (bits != nullptr) {
    int r = without_gil([&] {
      return VQX_vqCodeRun(static_cast<const char *>(data.buf), len, &from, &to, level,
                           work_factor, nullptr, bytes_data(bits), cap, &run);
    });
    if (r != VQ_OK) {
      Py_CLEAR(bits);
      raise_result(state_of_module(module), r);
    } else if (trim_bytes(&bits, run.nbits / 8 + (run.nbits % 8 != 0))) {
      result = Py_BuildValue("(NKII)", bits, run.nbits, run.nblocks, run.crc);
    }
  }
  PyBuffer_Release(&data);
  return result;
}

// ---- Finding and decoding by range -------------------------------------------------

using Candidate = std::pair<unsigned long long, int>;

// Every candidate in [from, to), batch by batch.
int find_all(const char *src, unsigned long long len, unsigned long long from,
             unsigned long long to, std::vector<Candidate> &found) {
  unsigned long long bits[kFindBatch];
  int kinds[kFindBatch];
  for (;;) {
    unsigned n = 0;
    int r = VQX_vqFindBlocks(src, len, from, to, bits, kinds, kFindBatch, &n);
    if (r != VQ_OK && r != VQ_OUTBUFF_FULL) return r;
    try {
      for (unsigned i = 0; i < n; i++) found.emplace_back(bits[i], kinds[i]);
    } catch (const std::bad_alloc &) {
      return kBindingNoMemory;
    }
    if (r == VQ_OK) return VQ_OK;
    from = bits[n - 1] + 1;
  }
}

PyObject *find_blocks(PyObject *module, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"data", "from_bit", "to_bit", nullptr};
  Py_buffer data;
  unsigned long long from = 0;
  PyObject *to_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|O&O:find_blocks",
                                   const_cast<char **>(keywords), &data, ull_argument,
                                   &from, &to_obj)) {
    return nullptr;
  }
  const auto len = static_cast<unsigned long long>(data.len);
  unsigned long long to = 8 * len;
  PyObject *result = nullptr;
  if (to_obj == Py_None || ull_value(to_obj, "to_bit", &to)) {
    std::vector<Candidate> found;
    int r = without_gil([&] {
      return find_all(static_cast<const char *>(data.buf), len, from, to, found);
    });
    if (r != VQ_OK) {
      raise_result(state_of_module(module), r);
    } else if ((result = PyList_New(static_cast<Py_ssize_t>(found.size()))) != nullptr) {
      for (std::size_t i = 0; i < found.size(); i++) {
        PyObject *item = Py_BuildValue("(Ki)", found[i].first, found[i].second);
        if (item == nullptr) {
          Py_CLEAR(result);
          break;
        }
        PyList_SET_ITEM(result, static_cast<Py_ssize_t>(i), item);
      }
    }
  }
  PyBuffer_Release(&data);
  return result;
}

// A block's CRCs fold into the stream's value as VQX_vqJoinRun folds runs.
unsigned fold(unsigned acc, unsigned crc, unsigned nblocks) {
  const unsigned k = nblocks % 32;
  return (k == 0 ? acc : ((acc << k) | (acc >> (32 - k)))) ^ crc;
}

// What a range decode gathered over its calls.
struct RangeTotal {
  unsigned long long written = 0;
  unsigned long long bit;  // where the next block starts, or the failing one
  unsigned nblocks = 0;
  unsigned crc = 0;
  bool stream_end = false;
  unsigned stored_crc = 0;
};

// The first output size: decoded data are mostly a few times the coded
// size; a smaller guess costs a few doublings, each resuming at a block.
unsigned long long first_capacity(unsigned long long len, unsigned long long start,
                                  unsigned long long end) {
  unsigned long long stop = end < 8 * len ? end : 8 * len;
  unsigned long long coded = stop > start ? (stop - start) / 8 : 0;
  unsigned long long guess = coded < (1ull << 40) ? 4 * coded : coded;
  return guess < (1u << 20) ? (1u << 20) : guess;
}

// Decodes [start, end) into *out, growing it (with the GIL) whenever the
// next block does not fit, and resuming at that block.  The combined CRC
// is checked here rather than by the library, so that one rule holds
// however many calls the output took.
int decode_range(const Py_buffer &data, int level, unsigned long long end,
                 bool from_stream_start, PyObject **out, RangeTotal &total) {
  const auto *src = static_cast<const char *>(data.buf);
  const auto len = static_cast<unsigned long long>(data.len);
  for (;;) {
    unsigned long long cap = static_cast<unsigned long long>(PyBytes_GET_SIZE(*out));
    unsigned long long n = cap - total.written;
    vq_decoded info{};
    char *dest = PyBytes_AS_STRING(*out) + total.written;
    int r = without_gil([&] {
      return VQX_vqDecodeBlocks(src, len, level, total.bit, end, 0, nullptr, dest, &n, &info);
    });
    total.written += n;
    total.crc = fold(total.crc, info.crc, info.nblocks);
    total.nblocks += info.nblocks;
    total.bit = info.end_bit;
    if (r == VQ_OUTBUFF_FULL) {
      if (cap > static_cast<unsigned long long>(PY_SSIZE_T_MAX) / 2 ||
          _PyBytes_Resize(out, static_cast<Py_ssize_t>(2 * cap)) != 0) {
        return kBindingNoMemory;
      }
      continue;
    }
    if (r != VQ_OK) return r;
    if (info.stream_end) {
      total.stream_end = true;
      total.stored_crc = info.stored_crc;
      if (from_stream_start && info.stored_crc != total.crc) {
        total.bit = info.end_bit - kTrailerBits;  // the end marker's
        return VQ_DATA_ERROR;
      }
    }
    return VQ_OK;
  }
}

PyObject *decode_blocks(PyObject *module, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"data", "level", "start_bit", "end_bit",
                                   "from_stream_start", nullptr};
  Py_buffer data;
  int level = 9;
  RangeTotal total;
  PyObject *end_obj = Py_None;
  int from_stream_start = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*O&O&O|p:decode_blocks",
                                   const_cast<char **>(keywords), &data, level_argument,
                                   &level, ull_argument, &total.bit, &end_obj,
                                   &from_stream_start)) {
    return nullptr;
  }
  const auto len = static_cast<unsigned long long>(data.len);
  unsigned long long end = ULLONG_MAX;
  PyObject *result = nullptr;
  PyObject *out = nullptr;
  if ((end_obj == Py_None || ull_value(end_obj, "end_bit", &end)) &&
      (out = new_bytes(first_capacity(len, total.bit, end))) != nullptr) {
    ModuleState *state = state_of_module(module);
    // _PyBytes_Resize releases `out` when it fails.
    int r = decode_range(data, level, end, from_stream_start != 0, &out, total);
    if (r == kBindingNoMemory && out == nullptr) {
      PyErr_Clear();
      PyErr_NoMemory();
    } else if (r != VQ_OK) {
      Py_CLEAR(out);
      raise_result_at_bit(state, r, total.bit);
    } else if (trim_bytes(&out, total.written)) {
      result = Py_BuildValue("(NKIIOI)", out, total.bit, total.nblocks, total.crc,
                             total.stream_end ? Py_True : Py_False, total.stored_crc);
      out = nullptr;
    }
  }
  Py_XDECREF(out);
  PyBuffer_Release(&data);
  return result;
}

PyMethodDef block_functions[] = {
    {"_code_run", as_cfunction(code_run), METH_VARARGS | METH_KEYWORDS,
     "_code_run(data, start, stop, level=9, work_factor=0)\n"
     "-> (bits, nbits, nblocks, crc): see vqpak.blocks.code_run"},
    {"_find_blocks", as_cfunction(find_blocks), METH_VARARGS | METH_KEYWORDS,
     "_find_blocks(data, from_bit=0, to_bit=None) -> [(bit, kind)]"},
    {"_decode_blocks", as_cfunction(decode_blocks), METH_VARARGS | METH_KEYWORDS,
     "_decode_blocks(data, level, start_bit, end_bit, from_stream_start=False)\n"
     "-> (data, end_bit, nblocks, crc, stream_end, stored_crc)"},
    {nullptr, nullptr, 0, nullptr},
};

bool add_type(PyObject *module, PyType_Spec *spec, PyTypeObject **slot) {
  *slot = reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, spec, nullptr));
  return *slot != nullptr && PyModule_AddType(module, *slot) == 0;
}

}  // namespace

bool add_block_layer(PyObject *module, ModuleState *state) {
  return add_type(module, &cutter_type_def, &state->cutter_type) &&
         add_type(module, &joiner_type_def, &state->joiner_type) &&
         PyModule_AddFunctions(module, block_functions) == 0 &&
         PyModule_AddIntConstant(module, "MARK_BLOCK", VQ_MARK_BLOCK) == 0 &&
         PyModule_AddIntConstant(module, "MARK_END", VQ_MARK_END) == 0 &&
         PyModule_AddIntConstant(module, "CUT_FINAL", VQ_CUT_FINAL) == 0 &&
         PyModule_AddIntConstant(module, "CUT_FINAL_ONE_CALL", VQ_CUT_FINAL_ONE_CALL) == 0;
}
