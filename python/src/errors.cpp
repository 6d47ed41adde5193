// errors.cpp -- result codes as exception classes, names and messages.
//
// VQError derives from OSError, as the standard compression modules report
// damaged data.  Two codes get a second base so that code written for those
// modules keeps working: truncated input is also an EOFError, and the
// library's failed allocation also a MemoryError.
#include "errors.h"

#include <array>
#include <string>

#include "vqlib.h"

namespace {

// Maps integer result codes to Python exception objects. A constant table supplies each known
// code's name and text, while the class comes from the module state, so make_error_classes must
// have filled that state before an error is built. error_for only builds an instance; raise_result
// and raise_result_at_bit build through it, set the exception and return null, so a caller can
// return their result directly. All of this works on Python objects and needs the GIL held.
struct ResultInfo {
  int code;
  const char *name;
  const char *explanation;
};

// The array's size is deduced from the rows, so a new code needs only a new row. The search takes
// the first match, so a repeated code would hide the later row.
constexpr std::array kResults{
    ResultInfo{VQ_OK, "OK", "success"},
    ResultInfo{VQ_RUN_OK, "RUN_OK", "success"},
    ResultInfo{VQ_FLUSH_OK, "FLUSH_OK", "success"},
    ResultInfo{VQ_FINISH_OK, "FINISH_OK", "success"},
    ResultInfo{VQ_STREAM_END, "STREAM_END", "end of stream"},
    ResultInfo{VQ_SEQUENCE_ERROR, "SEQUENCE_ERROR",
               "call out of sequence for this stream"},
    ResultInfo{VQ_PARAM_ERROR, "PARAM_ERROR", "invalid parameter"},
    ResultInfo{VQ_MEM_ERROR, "MEM_ERROR", "out of memory"},
    ResultInfo{VQ_DATA_ERROR, "DATA_ERROR",
               "compressed data are damaged (a block or stream check failed)"},
    ResultInfo{VQ_DATA_ERROR_MAGIC, "DATA_ERROR_MAGIC",
               "not compressed data (bad stream header)"},
    ResultInfo{VQ_IO_ERROR, "IO_ERROR", "input/output error"},
    ResultInfo{VQ_UNEXPECTED_EOF, "UNEXPECTED_EOF",
               "compressed data ended before the end-of-stream marker"},
    ResultInfo{VQ_OUTBUFF_FULL, "OUTBUFF_FULL", "output buffer full"},
    ResultInfo{VQ_CONFIG_ERROR, "CONFIG_ERROR",
               "library built for a platform with other type sizes"},
};

// The pointer refers to the constant table, so nobody frees it. Null means the code has no row,
// and callers must handle that.
const ResultInfo *find_result(int code) {
  for (const ResultInfo &info : kResults) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

// Returns a borrowed reference. Both special classes derive from state->error, so catching that
// one class covers every result.
PyObject *class_for(ModuleState *state, int code) {
  if (code == VQ_UNEXPECTED_EOF) return state->eof_error;
  if (code == VQ_MEM_ERROR) return state->memory_error;
  return state->error;
}

// PyErr_NewExceptionWithDoc takes a tuple of bases for multiple
// inheritance; the class keeps its own references.
PyObject *new_class(const char *name, const char *doc, PyObject *base1,
                    PyObject *base2) {
  PyObject *bases = base2 != nullptr ? PyTuple_Pack(2, base1, base2)
                                     : PyTuple_Pack(1, base1);
  if (bases == nullptr) return nullptr;
  PyObject *cls = PyErr_NewExceptionWithDoc(name, doc, bases, nullptr);
  // Dropped before cls is looked at, so the tuple is released on failure too.
  Py_DECREF(bases);
  return cls;
}

}  // namespace

const char *result_name(int code) {
  const ResultInfo *info = find_result(code);
  return info != nullptr ? info->name : "UNKNOWN";
}

bool make_error_classes(PyObject *module, ModuleState *state) {
  // Must come first, as the other two classes use it as a base. After a later failure the classes
  // already made stay in the state, where module_clear releases them.
  state->error = new_class(
      "vqpak.VQError",
      "A result code of the library; `code` is its number, `name` its name.",
      PyExc_OSError, nullptr);
  if (state->error == nullptr) return false;
  state->eof_error = new_class(
      "vqpak.VQEOFError",
      "Compressed data ended before the end-of-stream marker.", state->error,
      PyExc_EOFError);
  if (state->eof_error == nullptr) return false;
  state->memory_error =
      new_class("vqpak.VQMemoryError",
                "The library could not get the memory it needs.", state->error,
                PyExc_MemoryError);
  if (state->memory_error == nullptr) return false;
  // AddObjectRef takes its own reference, so the state keeps the one it holds.
  return PyModule_AddObjectRef(module, "VQError", state->error) == 0 &&
         PyModule_AddObjectRef(module, "VQEOFError", state->eof_error) == 0 &&
         PyModule_AddObjectRef(module, "VQMemoryError",
                               state->memory_error) == 0;
}

// With no detail, VQ_STREAM_END gives "STREAM_END: end of stream". A code without a row, such as
// kBindingNoMemory, gives "UNKNOWN: unexpected result -1000" and the general class.
PyObject *error_for(ModuleState *state, int code, const char *detail) {
  const ResultInfo *info = find_result(code);
  const char *name = info != nullptr ? info->name : "UNKNOWN";
  std::string message = name;
  message += ": ";
  if (detail != nullptr) {
    message += detail;
  } else if (info != nullptr) {
    message += info->explanation;
  } else {
    message += "unexpected result " + std::to_string(code);
  }
  PyObject *exc = PyObject_CallFunction(class_for(state, code), "s",
                                        message.c_str());
  if (exc == nullptr) return nullptr;
  PyObject *code_obj = PyLong_FromLong(code);
  PyObject *name_obj = PyUnicode_FromString(name);
  // The null tests come first, so no attribute is set from an object that could not be made.
  bool ok = code_obj != nullptr && name_obj != nullptr &&
            PyObject_SetAttrString(exc, "code", code_obj) == 0 &&
            PyObject_SetAttrString(exc, "name", name_obj) == 0;
  Py_XDECREF(code_obj);
  Py_XDECREF(name_obj);
  if (!ok) {
    Py_DECREF(exc);
    return nullptr;
  }
  return exc;
}

PyObject *raise_result(ModuleState *state, int code) {
  if (code == kBindingNoMemory) return PyErr_NoMemory();
  PyObject *exc = error_for(state, code, nullptr);
  // When building failed, the exception error_for left set is the one the caller sees.
  if (exc != nullptr) {
    PyErr_SetObject(class_for(state, code), exc);
    Py_DECREF(exc);
  }
  return nullptr;
}

PyObject *raise_result_at_bit(ModuleState *state, int code,
                              unsigned long long bit) {
  if (code == kBindingNoMemory) return PyErr_NoMemory();
  const ResultInfo *info = find_result(code);
  // For VQ_DATA_ERROR_MAGIC at bit 32 the message ends "(bad stream header) (the block at bit
  // 32)".
  std::string detail = info != nullptr ? info->explanation : "unexpected result";
  detail += " (the block at bit " + std::to_string(bit) + ")";
  PyObject *exc = error_for(state, code, detail.c_str());
  if (exc == nullptr) return nullptr;
  PyObject *bit_obj = PyLong_FromUnsignedLongLong(bit);
  if (bit_obj == nullptr || PyObject_SetAttrString(exc, "bit", bit_obj) != 0) {
    Py_XDECREF(bit_obj);
    Py_DECREF(exc);
    return nullptr;
  }
  Py_DECREF(bit_obj);
  PyErr_SetObject(class_for(state, code), exc);
  Py_DECREF(exc);
  return nullptr;
}
