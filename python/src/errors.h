// errors.h -- turning the library's result codes into Python exceptions.
//
// Every failure a caller can see names its result code in the message
// ("DATA_ERROR: ..."), and carries it as `code` (the integer) and `name`
// (the text) on the exception, so scripts can branch without parsing text.
#ifndef VQPAK_PY_ERRORS_H
#define VQPAK_PY_ERRORS_H

#include "module_state.h"

// Not a library code: the binding itself ran out of memory for its own
// buffers.  Reported as a plain MemoryError, as any Python allocation is.
inline constexpr int kBindingNoMemory = -1000;

// "DATA_ERROR" for VQ_DATA_ERROR, and so on; "UNKNOWN" outside the table.
const char *result_name(int code);

// Creates the exception classes in `state`; false with an exception set.
bool make_error_classes(PyObject *module, ModuleState *state);

// A new exception instance for `code` (null with an exception set if even
// that fails).  `detail`, when not null, replaces the standard explanation.
PyObject *error_for(ModuleState *state, int code, const char *detail);

// Raises the exception for `code`; always returns null for chaining.
PyObject *raise_result(ModuleState *state, int code);

// Raises the exception for `code` met at the block that starts at `bit`:
// the message names the offset, and the exception carries it as `bit`.
PyObject *raise_result_at_bit(ModuleState *state, int code, unsigned long long bit);

#endif
