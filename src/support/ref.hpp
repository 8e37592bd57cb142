// Strong-reference owner for PyObject* and the "a Python error is set" exception.
//
// Rules: a Ref owns exactly one strong reference or nothing. Make one with Ref::steal (from a
// new reference) or Ref::borrow (takes a new reference to a borrowed one). It never converts
// to PyObject* by itself: get() lends the pointer, release() hands the reference over. A raw
// PyObject* parameter is always borrowed. PythonError carries nothing: the error stays set in
// the interpreter, and whoever catches it returns NULL or -1 to CPython. A debug build checks
// at each throw that an error is set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <utility>

namespace support {

struct PythonError {
  PythonError() noexcept { assert(PyErr_Occurred() != nullptr && "no Python error is set"); }
};

class Ref {
 public:
  Ref() noexcept = default;
  Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = obj_;
      obj_ = other.obj_;
      other.obj_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(obj_); }

  static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
  static Ref borrow(PyObject* obj) noexcept { return Ref(Py_XNewRef(obj)); }

  PyObject* get() const noexcept { return obj_; }
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  void reset() noexcept { Py_CLEAR(obj_); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

/// A new reference from the C API, or PythonError when it returned NULL with the error set.
inline Ref require(PyObject* result) {
  if (result == nullptr) throw PythonError{};
  return Ref::steal(result);
}

/// A status from the C API (-1 with the error set), else the status itself.
inline int require_status(int status) {
  if (status < 0) throw PythonError{};
  return status;
}

}  // namespace support
