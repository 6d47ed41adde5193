// module_state.h -- what one instance of the _vqpak module owns: its
// exception classes and its two types.
//
// The module keeps no C-level globals (it supports being loaded into
// several interpreters), so everything a method needs is reached through
// the module that created its type.
#ifndef VQPAK_PY_MODULE_STATE_H
#define VQPAK_PY_MODULE_STATE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

struct ModuleState {
  PyObject *error;             // VQError(OSError): every library result
  PyObject *eof_error;         // VQEOFError(VQError, EOFError): truncation
  PyObject *memory_error;      // VQMemoryError(VQError, MemoryError)
  PyTypeObject *compressor_type;
  PyTypeObject *decompressor_type;
  PyTypeObject *cutter_type;   // the block layer's (blocks.cpp)
  PyTypeObject *joiner_type;
};

inline ModuleState *state_of_module(PyObject *module) {
  return static_cast<ModuleState *>(PyModule_GetState(module));
}

// Our types are not subclassable, so an instance's type is always the one
// the module made, and it knows its module.
inline ModuleState *state_of_instance(PyObject *self) {
  return static_cast<ModuleState *>(PyType_GetModuleState(Py_TYPE(self)));
}

// Type creation, one per file that defines the type.
PyTypeObject *make_compressor_type(PyObject *module);
PyTypeObject *make_decompressor_type(PyObject *module);

// The block layer (blocks.cpp): its two types, functions and constants.
bool add_block_layer(PyObject *module, ModuleState *state);

#endif
