// The function type shared by all eight functions: vectorcall, argument binding, attributes, GC.
#include "log_manager/calls.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace log_manager {

namespace {

const KindRow& row_of(const Function* self) { return row_of(self->kind); }

// The refusals below set the error and return; no C++ exception, since a caller that catches
// a TypeError in a loop would pay for the unwinding on every call.

[[gnu::cold]] void positional_count_error(const KindRow& row, Py_ssize_t given) {
  if (row.convention == Convention::one_required) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes exactly 1 positional argument (%zd given)",
                 row.name, given);
  } else {
    PyErr_Format(PyExc_TypeError, "%.200s() takes at most 1 positional argument (%zd given)",
                 row.name, given);
  }
}

/// 1 when a keyword names the parameter (identity first, then string equality), 0 when it
/// does not, -1 with the comparison's error set.
int names_param(PyObject* keyword, PyObject* param) {
  if (keyword == param) return 1;
  return PyObject_RichCompareBool(keyword, param, Py_EQ);
}

/// The general binding of the one parameter: true with `*bound` borrowed (NULL for an omitted
/// `event`), false with the refusal's error set.
[[gnu::cold]] bool bind_slow(const KindRow& row, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, PyObject** bound) {
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  const bool required = row.convention == Convention::one_required;
  if (nkw == 0 ? (required ? nargs != 1 : nargs > 1) : nargs > 1) {
    positional_count_error(row, nargs);
    return false;
  }
  PyObject* param = objects_of(row.kind).parameter;
  PyObject* value = nargs == 1 ? args[0] : nullptr;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
    if (!PyUnicode_Check(keyword)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", row.name);
      return false;
    }
    const int matches = names_param(keyword, param);
    if (matches < 0) return false;
    if (matches == 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", row.name,
                   keyword);
      return false;
    }
    if (value != nullptr) {
      // Filled by position or by an earlier keyword that is equal to this one but another
      // object (a str subclass with its own hash, say).
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                   row.name, keyword);
      return false;
    }
    value = args[nargs + i];
  }
  if (value == nullptr && required) {
    positional_count_error(row, 0);
    return false;
  }
  *bound = value;
  return true;
}

// Worded as the interpreter's own refusal, which adds the place that Py_EnterRecursiveCall is
// given to "maximum recursion depth exceeded".
constexpr char recursion_message[] =
    "maximum recursion depth exceeded while calling a Python object";
constexpr const char* recursion_where =
    recursion_message + std::string_view(recursion_message).find(" while");

/// The part of this thread's stack that a call may not start in: its lowest quarter, at most
/// 1 MiB. Checked instead of the interpreter's count of C levels (as CPython 3.14 does), which
/// is no guard here: a build through a host property that calls it again takes about 700 bytes
/// a level, so the 10,000 levels allowed fill a default 8 MiB stack, and a thread with a smaller
/// one overflows long before. It is also cheaper, and this runs on every call.
struct StackEdge {
  std::uintptr_t low = 0;  // all 0 when the stack is unknown
  std::uintptr_t floor = 0;
  std::uintptr_t high = 0;
};

StackEdge stack_edge() {
  thread_local const StackEdge edge = [] {
    StackEdge found;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return found;
    void* low = nullptr;
    std::size_t size = 0;
    const int failed = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (failed != 0 || low == nullptr) return found;
    found.low = reinterpret_cast<std::uintptr_t>(low);
    found.floor = found.low + std::min<std::size_t>(std::size_t{1} << 20, size / 4);
    found.high = found.low + size;
    return found;
  }();
  return edge;
}

// Calls of these functions in progress, in all threads together (the GIL guards it). Only a
// call made while another is in progress can be a recursion through the host, so the first
// one skips the stack check and its thread-local look-up: that is the common call.
int calls_in_progress = 0;

/// Guards one call against unbounded recursion through the host: refused with RecursionError
/// when it would start near the end of its thread's stack. A call running on a stack of its
/// own (a coroutine library's, say), or on a thread whose stack is unknown, is counted against
/// the interpreter's limit instead.
class RecursionGuard {
 public:
  RecursionGuard() {
    if (calls_in_progress++ == 0) {
      ok_ = true;
      return;
    }
    // The frame's address, not a local's: with AddressSanitizer's fake stack on
    // (detect_stack_use_after_return, the default of GCC 14's runtime) a local whose address is
    // taken lives outside the thread's stack, and the check fell back to the interpreter's
    // count, which a small stack does not survive.
    const auto address = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const StackEdge edge = stack_edge();
    if (address < edge.low || address >= edge.high) {
      counted_ = ok_ = Py_EnterRecursiveCall(recursion_where) == 0;
    } else if (address >= edge.floor) {
      ok_ = true;
    } else {
      PyErr_SetString(PyExc_RecursionError, recursion_message);
    }
  }
  ~RecursionGuard() {
    --calls_in_progress;
    if (counted_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  bool ok_ = false;
  bool counted_ = false;
};

/// Vectorcall of the functions with one parameter, one instance per kind so that the common
/// call, one positional argument, goes straight to its body.
template <Kind kind>
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
  const RecursionGuard guard;
  if (!guard) return nullptr;
  constexpr const KindRow& row = row_of(kind);
  auto* self = reinterpret_cast<Function*>(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* value;
  // One positional argument, or one keyword that is the parameter's own interned name.
  const bool direct = kwnames == nullptr
                          ? nargs == 1
                          : nargs == 0 && PyTuple_GET_SIZE(kwnames) == 1 &&
                                PyTuple_GET_ITEM(kwnames, 0) == objects_of(kind).parameter;
  if (direct) [[likely]] {
    value = args[0];
  } else {
    if (!bind_slow(row, args, nargs, kwnames, &value)) {
      add_traceback(kind, row.first_line);
      return nullptr;
    }
    if (value == nullptr) value = Py_None;  // an omitted `event`, whatever __defaults__ says
  }
  Ref held = Ref::borrow(value);
  return row.body(self, held.get());
}

PyObject* function_vectorcall_no_args(PyObject* callable, PyObject* const*, size_t nargsf,
                                      PyObject* kwnames) noexcept {
  const RecursionGuard guard;
  if (!guard) return nullptr;
  auto* self = reinterpret_cast<Function*>(callable);
  const KindRow& row = row_of(self);
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", row.name);
    return nullptr;
  }
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs > 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", row.name, nargs);
    return nullptr;
  }
  return row.body(self, nullptr);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  auto* fn = reinterpret_cast<Function*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(fn->closure);
  Py_VISIT(fn->defaults);
  return 0;
}

int function_clear(PyObject* self) noexcept {
  auto* fn = reinterpret_cast<Function*>(self);
  Py_CLEAR(fn->closure);
  Py_CLEAR(fn->defaults);
  return 0;
}

// The trashcan defers the release of a long chain of functions and records (a host can make
// one) so that it does not overflow the C stack.
void function_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, function_dealloc)
  // As a Python function: weak references are cleared, and their callbacks run, first.
  if (reinterpret_cast<Function*>(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  PyTypeObject* type = Py_TYPE(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

PyObject* function_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>",
                              objects_of(reinterpret_cast<Function*>(self)->kind).qualname, self);
}

PyObject* get_name(PyObject* self, void*) noexcept {
  return Py_NewRef(objects_of(reinterpret_cast<Function*>(self)->kind).name);
}

PyObject* get_qualname(PyObject* self, void*) noexcept {
  return Py_NewRef(objects_of(reinterpret_cast<Function*>(self)->kind).qualname);
}

PyObject* get_doc(PyObject* self, void*) noexcept {
  PyObject* doc = objects_of(reinterpret_cast<Function*>(self)->kind).doc;
  return Py_NewRef(doc != nullptr ? doc : Py_None);
}

PyObject* get_globals(PyObject*, void*) noexcept { return Py_NewRef(state.module_dict); }

PyObject* get_code(PyObject* self, void*) noexcept {
  return Py_NewRef(objects_of(reinterpret_cast<Function*>(self)->kind).code);
}

PyObject* get_defaults(PyObject* self, void*) noexcept {
  PyObject* defaults = reinterpret_cast<Function*>(self)->defaults;
  return Py_NewRef(defaults != nullptr ? defaults : Py_None);
}

// None, as for a Python function without keyword-only parameters: with it, inspect takes the
// object for a function and reads its signature from __code__ and __defaults__.
PyObject* get_kwdefaults(PyObject*, void*) noexcept { return Py_NewRef(Py_None); }

// Introspection only: binding never reads the defaults.
int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
  if (value == nullptr || value == Py_None) {
    Py_CLEAR(reinterpret_cast<Function*>(self)->defaults);
    return 0;
  }
  if (!PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  Py_XSETREF(reinterpret_cast<Function*>(self)->defaults, Py_NewRef(value));
  return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// No __module__ here: the type's own, "log_manager" from the name in function_spec, answers
// for the instances too. A descriptor of that name would hide it from the type itself.

/// The qualified name, as for a builtin function: copy and deepcopy then give the function
/// itself, and pickle stores it as a global of log_manager by that name, which a nested
/// function's "<locals>" makes pickle refuse as it refuses a nested Python function.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
  return Py_NewRef(objects_of(reinterpret_cast<Function*>(self)->kind).qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "log_manager.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

/// The vectorcall of a kind, by its row's calling convention.
template <Kind kind>
constexpr vectorcallfunc vectorcall_for() {
  if constexpr (row_of(kind).convention == Convention::none) {
    return function_vectorcall_no_args;
  } else {
    return function_vectorcall<kind>;
  }
}

template <int... I>
constexpr auto make_vectorcalls(std::integer_sequence<int, I...>) {
  return std::array<vectorcallfunc, kind_count>{vectorcall_for<static_cast<Kind>(I)>()...};
}
constexpr auto vectorcalls = make_vectorcalls(std::make_integer_sequence<int, kind_count>{});

}  // namespace

void make_function_type() {
  if (state.function_type != nullptr) return;  // kept from an earlier exec phase that failed
  state.function_type = make_type(&function_spec);
}

Ref function_new(Kind kind, Scope* closure, PyObject* defaults) {
  Function* fn = PyObject_GC_New(Function, state.function_type);
  if (fn == nullptr) throw PythonError{};
  fn->vectorcall = vectorcalls[static_cast<int>(kind)];
  fn->kind = kind;
  fn->closure = reinterpret_cast<Scope*>(Py_XNewRef(reinterpret_cast<PyObject*>(closure)));
  fn->defaults = Py_XNewRef(defaults);
  fn->weakrefs = nullptr;
  PyObject_GC_Track(fn);
  return Ref::steal(reinterpret_cast<PyObject*>(fn));
}

}  // namespace log_manager
