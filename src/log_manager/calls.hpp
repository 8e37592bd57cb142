// The steps the bodies are written in: each a thin checked layer over the object protocol,
// failing with PythonError (the error set); and `guarded`, the boundary back to CPython.
#pragma once

// Python.h comes before every other header (CPython's rule: it sets feature macros, such as
// _POSIX_C_SOURCE, that the standard headers read); the project's headers include it first.
#include "log_manager/names.hpp"
#include "log_manager/objects.hpp"

#include <cstddef>
#include <new>

namespace log_manager {

using support::require;
using support::require_status;

/// Called in a `catch (...)` at a boundary to CPython: leaves the Python error of a
/// PythonError as it is, and sets MemoryError for a failed C++ allocation, SystemError for any
/// other C++ exception.
inline void set_error_from_caught() noexcept {
  try {
    throw;
  } catch (const PythonError&) {  // NOLINT(bugprone-empty-catch): its error is already set
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "log_manager: unexpected C++ exception");
  }
}

/// Runs `body` (returning Ref, throwing PythonError) at the boundary to CPython. The body is
/// handed the source line it is at, `first_line` to begin with, and sets it from the line
/// table before each statement; on failure the traceback entry of `kind` for the line it had
/// reached is added and NULL returned.
template <class Body>
PyObject* guarded(Kind kind, int first_line, Body&& body) noexcept {
  int line = first_line;
  try {
    return body(line).release();
  } catch (...) {
    set_error_from_caught();
  }
  add_traceback(kind, line);
  return nullptr;
}

/// A new heap type. Under an allocation failure CPython 3.13's PyType_FromSpec can return NULL
/// with no error set; that is reported as the MemoryError it is.
inline PyTypeObject* make_type(PyType_Spec* spec) {
  PyObject* type = PyType_FromSpec(spec);
  if (type == nullptr) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    throw PythonError{};
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

inline Ref none() { return Ref::borrow(Py_None); }

inline Ref attr(PyObject* obj, PyObject* name) { return require(PyObject_GetAttr(obj, name)); }

inline void set_attr(PyObject* obj, PyObject* name, PyObject* value) {
  require_status(PyObject_SetAttr(obj, name, value));
}

inline bool truth(PyObject* obj) { return require_status(PyObject_IsTrue(obj)) != 0; }

/// callable(*args)
template <class... Args>
Ref call(PyObject* callable, Args... args) {
  PyObject* argv[] = {nullptr, args...};
  return require(PyObject_Vectorcall(callable, argv + 1,
                                     sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// self.name(*args)
template <class... Args>
Ref call_method(PyObject* self, PyObject* name, Args... args) {
  PyObject* argv[] = {self, args...};
  return require(PyObject_VectorcallMethod(
      name, argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// One keyword argument at a call site: its name (an interned constant) and its value.
struct Keyword {
  PyObject* name;
  PyObject* value;
};

/// The constant tuple `kwnames` is passed to vectorcall with the values of `keywords`; it must
/// hold exactly their names, in their order. Checked at every call (a few compares): a tuple
/// out of step with its call site fails the step instead of pairing a value with another name
/// or reading past the arguments.
template <std::size_t N>
void check_keywords(PyObject* kwnames, const Keyword (&keywords)[N]) {
  bool same = PyTuple_GET_SIZE(kwnames) == static_cast<Py_ssize_t>(N);
  for (std::size_t i = 0; same && i < N; ++i) {
    same = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(i)) == keywords[i].name;
  }
  if (!same) {
    PyErr_SetString(PyExc_SystemError, "log_manager: keyword names out of step with the call");
    throw PythonError{};
  }
}

/// The argument vector of a keyword call: `lead` (a slot or self, then positionals), then the
/// keyword values.
template <std::size_t L, std::size_t N>
struct KeywordArgv {
  PyObject* items[L + N];
};

template <std::size_t L, std::size_t N>
KeywordArgv<L, N> keyword_argv(PyObject* const (&lead)[L], PyObject* kwnames,
                               const Keyword (&keywords)[N]) {
  check_keywords(kwnames, keywords);
  KeywordArgv<L, N> argv;
  for (std::size_t i = 0; i < L; ++i) argv.items[i] = lead[i];
  for (std::size_t i = 0; i < N; ++i) argv.items[L + i] = keywords[i].value;
  return argv;
}

/// callable(positional, name=value...), the names passed as the constant tuple `kwnames`.
template <std::size_t N>
Ref call_kw(PyObject* callable, PyObject* positional, PyObject* kwnames,
            const Keyword (&keywords)[N]) {
  auto argv = keyword_argv({nullptr, positional}, kwnames, keywords);
  return require(PyObject_Vectorcall(callable, argv.items + 1,
                                     1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

/// self.name(name=value...), as call_kw.
template <std::size_t N>
Ref call_method_kw(PyObject* self, PyObject* name, PyObject* kwnames,
                   const Keyword (&keywords)[N]) {
  auto argv = keyword_argv({self}, kwnames, keywords);
  return require(
      PyObject_VectorcallMethod(name, argv.items, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace log_manager
