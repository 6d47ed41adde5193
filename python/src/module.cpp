// module.cpp -- the _vqpak extension module: its definition, its state
// and the module-level functions.
//
// Multi-phase initialisation with heap types and per-module state, so the
// module holds no C globals and can be loaded by several interpreters.
// The Python package `vqpak` re-exports everything here and adds
// decompress() over joined streams and the file interface.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "errors.h"
#include "module_state.h"
#include "vqlib.h"

PyObject *vqpak_compress(PyObject *module, PyObject *args, PyObject *kwargs);
PyObject *vqpak_decompress(PyObject *module, PyObject *args, PyObject *kwargs);

namespace {

// error_for(code, detail=None): the exception the module raises for a
// result code.  The package uses it to report UNEXPECTED_EOF, which no
// single stream call can see: only the caller knows the input has ended.
PyObject *vqpak_error_for(PyObject *module, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"code", "detail", nullptr};
  int code = 0;
  const char *detail = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "i|z:error_for",
                                   const_cast<char **>(keywords), &code,
                                   &detail)) {
    return nullptr;
  }
  return error_for(state_of_module(module), code, detail);
}

// METH_VARARGS | METH_KEYWORDS functions have three parameters; the method
// table stores them as two-parameter PyCFunction.  The detour through a
// plain function pointer type keeps the compiler's cast warning quiet.
template <typename F>
PyCFunction as_cfunction(F *f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef module_functions[] = {
    {"compress", as_cfunction(vqpak_compress), METH_VARARGS | METH_KEYWORDS,
     "compress($module, data, level=9, threads=0, *, extreme=False)\n--\n\n"
     "Compress data into one complete stream; returns bytes.  extreme makes\n"
     "the smallest stream, for about 2.4 times the time."},
    {"decompress", as_cfunction(vqpak_decompress), METH_VARARGS | METH_KEYWORDS,
     "decompress($module, data, threads=0, small=False)\n--\n\n"
     "Decompress every joined stream in data (see vqpak.decompress)."},
    {"error_for", as_cfunction(vqpak_error_for), METH_VARARGS | METH_KEYWORDS,
     "error_for($module, code, detail=None)\n--\n\n"
     "The exception instance the module raises for a library result code."},
    {nullptr, nullptr, 0, nullptr},
};

bool add_int(PyObject *module, const char *name, int value) {
  return PyModule_AddIntConstant(module, name, value) == 0;
}

int module_exec(PyObject *module) {
  ModuleState *state = state_of_module(module);
  if (!make_error_classes(module, state)) return -1;
  state->compressor_type = make_compressor_type(module);
  if (state->compressor_type == nullptr ||
      PyModule_AddType(module, state->compressor_type) != 0) {
    return -1;
  }
  state->decompressor_type = make_decompressor_type(module);
  if (state->decompressor_type == nullptr ||
      PyModule_AddType(module, state->decompressor_type) != 0) {
    return -1;
  }
  if (!add_block_layer(module, state)) return -1;
  // The result codes a caller may meet as VQError.code.
  bool ok = add_int(module, "SEQUENCE_ERROR", VQ_SEQUENCE_ERROR) &&
            add_int(module, "PARAM_ERROR", VQ_PARAM_ERROR) &&
            add_int(module, "MEM_ERROR", VQ_MEM_ERROR) &&
            add_int(module, "DATA_ERROR", VQ_DATA_ERROR) &&
            add_int(module, "DATA_ERROR_MAGIC", VQ_DATA_ERROR_MAGIC) &&
            add_int(module, "IO_ERROR", VQ_IO_ERROR) &&
            add_int(module, "UNEXPECTED_EOF", VQ_UNEXPECTED_EOF) &&
            add_int(module, "OUTBUFF_FULL", VQ_OUTBUFF_FULL) &&
            add_int(module, "CONFIG_ERROR", VQ_CONFIG_ERROR);
  if (!ok) return -1;
  return PyModule_AddStringConstant(module, "LIBRARY_VERSION",
                                    VQX_vqlibVersion());
}

int module_traverse(PyObject *module, visitproc visit, void *arg) {
  ModuleState *state = state_of_module(module);
  Py_VISIT(state->error);
  Py_VISIT(state->eof_error);
  Py_VISIT(state->memory_error);
  Py_VISIT(state->compressor_type);
  Py_VISIT(state->decompressor_type);
  Py_VISIT(state->cutter_type);
  Py_VISIT(state->joiner_type);
  return 0;
}

int module_clear(PyObject *module) {
  ModuleState *state = state_of_module(module);
  Py_CLEAR(state->error);
  Py_CLEAR(state->eof_error);
  Py_CLEAR(state->memory_error);
  Py_CLEAR(state->compressor_type);
  Py_CLEAR(state->decompressor_type);
  Py_CLEAR(state->cutter_type);
  Py_CLEAR(state->joiner_type);
  return 0;
}

void module_free(void *module) { module_clear(static_cast<PyObject *>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_vqpak",
    "Compiled core of the vqpak package: the stream types, compress() and\n"
    "the block layer.",
    sizeof(ModuleState),
    module_functions,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

PyMODINIT_FUNC PyInit__vqpak(void) { return PyModuleDef_Init(&module_def); }
