// The module's process-wide state and the layouts of its two object types.
#pragma once

#include "log_manager/kinds.hpp"
#include "support/ref.hpp"

#include <cstdint>

namespace log_manager {

using support::PythonError;
using support::Ref;

/// Everything the module holds, once per process, never released.
struct State {
  bool has_interpreter_id = false;
  std::int64_t interpreter_id = 0;
  PyObject* module = nullptr;       // set while initialised (and during the exec phase)
  void* module_state = nullptr;     // the module's (empty) state block as last seen
  PyObject* module_dict = nullptr;  // the globals of every function
  PyObject* builtins = nullptr;
  PyTypeObject* function_type = nullptr;
  PyTypeObject* scope_type = nullptr;
};
extern State state;

// scope.cpp: the closure record of one create_log_window call.
struct Scope {
  PyObject_HEAD
  PyObject* app;  // cells: NULL while empty
  PyObject* feedback_label;
};
void make_scope_type();
/// A fresh record with two empty cells, from the free list when it has one.
Ref scope_new();
/// The object in the record's `app` cell, or the free-variable NameError.
Ref cell_app(Scope* scope);
Ref cell_feedback_label(Scope* scope);

// function.cpp: the one type of all eight kinds.
struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Kind kind;
  Scope* closure;      // owned; NULL for the module functions
  PyObject* defaults;  // owned; NULL shows as None
  PyObject* weakrefs;  // the weak references to it, kept by the interpreter
};
void make_function_type();
/// A new function object of `kind`; `closure` and `defaults` may be NULL (both borrowed).
Ref function_new(Kind kind, Scope* closure, PyObject* defaults);

// module.cpp
/// A module global, else a builtin, else NameError; looked up afresh at every use.
Ref global(PyObject* name);

// traceback.cpp: each adds one entry to the traceback of the exception being raised and never
// fails on its own (an entry that cannot be made replaces the exception with its own error).
void add_traceback(Kind kind, int line) noexcept;
/// An entry of the import ("init log_manager").
void add_import_traceback(int line) noexcept;

}  // namespace log_manager
