// The function type shared by all eight functions: vectorcall, argument binding, attributes, GC.
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "log_manager/log_manager.hpp"

namespace log_manager {

namespace {

enum class Convention { one_required, one_optional, none };

using Body = PyObject* (*)(Function*, PyObject*) noexcept;

struct FunctionSpec {
  const char* c_name;  // for the binding messages
  PyObject* Constants::*name;
  PyObject* Constants::*qualname;
  PyObject* Constants::*doc;  // nullptr: None
  PyObject* Constants::*param;
  int first_line;
  Convention convention;
  Body body;
};

constexpr FunctionSpec specs[] = {
    {"create_log_window", &Constants::create_log_window, &Constants::create_log_window,
     &Constants::doc_create_log_window, &Constants::app, 11, Convention::one_required,
     create_log_window_body},
    {"save_window_geometry", &Constants::save_window_geometry,
     &Constants::qual_save_window_geometry, nullptr, &Constants::event, 29,
     Convention::one_optional, save_window_geometry_body},
    {"copy_log", &Constants::copy_log, &Constants::qual_copy_log, nullptr, nullptr, 72,
     Convention::none, copy_log_body},
    {"lambda", &Constants::lambda, &Constants::qual_copy_log_lambda, nullptr, nullptr, 79,
     Convention::none, copy_log_lambda_body},
    {"clear_log", &Constants::clear_log, &Constants::qual_clear_log, nullptr, nullptr, 80,
     Convention::none, clear_log_body},
    {"lambda1", &Constants::lambda1, &Constants::qual_clear_log_lambda, nullptr, nullptr, 85,
     Convention::none, clear_log_lambda1_body},
    {"lambda2", &Constants::lambda2, &Constants::qual_lambda2, nullptr, nullptr, 92,
     Convention::none, lambda2_body},
    {"hide_log", &Constants::hide_log, &Constants::hide_log, &Constants::doc_hide_log,
     &Constants::app, 95, Convention::one_required, hide_log_body},
};
static_assert(std::size(specs) == static_cast<size_t>(Kind::count));

const FunctionSpec& spec_of(const Function* self) { return specs[static_cast<int>(self->kind)]; }

[[gnu::cold]] void positional_count_error(const FunctionSpec& spec, Py_ssize_t given) {
  const char* word = spec.convention == Convention::one_required ? "exactly" : "at most";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               spec.c_name, word, static_cast<Py_ssize_t>(1), "", given);
  throw PythonError{};
}

/// True when a keyword names the parameter: identity first, then string equality.
bool names_param(PyObject* keyword, PyObject* param) {
  if (keyword == param) return true;
  return require_status(PyObject_RichCompareBool(keyword, param, Py_EQ)) != 0;
}

/// The general binding of the one parameter; returns it borrowed, NULL for an omitted `event`.
[[gnu::cold]] PyObject* bind_slow(const FunctionSpec& spec, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  const bool required = spec.convention == Convention::one_required;
  if (nkw == 0) {
    if (required ? nargs != 1 : nargs > 1) positional_count_error(spec, nargs);
    return nargs == 1 ? args[0] : nullptr;
  }
  if (nargs > 1) positional_count_error(spec, nargs);
  PyObject* param = K.*spec.param;
  PyObject* value = nargs == 1 ? args[0] : nullptr;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
    if (!PyUnicode_Check(keyword)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.c_name);
      throw PythonError{};
    }
    const bool matches = names_param(keyword, param);
    if (matches && value == nullptr) {
      value = args[nargs + i];
    } else if (matches) {
      // Filled by position or by an earlier keyword that is equal to this one but another
      // object (a str subclass with its own hash, say).
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                   spec.c_name, keyword);
      throw PythonError{};
    } else {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.c_name,
                   keyword);
      throw PythonError{};
    }
  }
  if (value == nullptr && required) positional_count_error(spec, 0);
  return value;
}

constexpr const char* recursion_where = " while calling a Python object";

/// The part of this thread's stack that a call may not start in: its lowest `margin` bytes.
/// The interpreter's limit of 10,000 C levels alone is not enough: a build through a host
/// property that calls it again takes about 700 bytes a level, so 10,000 levels fill a default
/// 8 MiB stack, and a thread with a smaller one overflows long before.
struct StackEdge {
  std::uintptr_t low = 0;
  std::uintptr_t floor = 0;  // low + margin; both 0 when the stack is unknown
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
    return found;
  }();
  return edge;
}

/// Enters one call level: false, with RecursionError set, when the interpreter's limit is
/// reached or this thread's stack is nearly full. A call running on a stack of its own (a
/// coroutine library's, say) is outside the thread's and left to the interpreter's count.
bool enter_call() {
  const char here = 0;
  const auto address = reinterpret_cast<std::uintptr_t>(&here);
  const StackEdge edge = stack_edge();
  if (address >= edge.low && address < edge.floor) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", recursion_where);
    return false;
  }
  return Py_EnterRecursiveCall(recursion_where) == 0;
}

/// Counts a call against the recursion limits, as CPython's builtins do: a host whose
/// attribute calls one of these functions again ends in RecursionError, not a crash.
class RecursionGuard {
 public:
  RecursionGuard() : entered_(enter_call()) {}
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  bool entered_;
};

/// Vectorcall of the functions with one parameter, one instance per kind so that the common
/// call, one positional argument, goes straight to its body.
template <Kind kind>
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
  const RecursionGuard guard;
  if (!guard) return nullptr;
  constexpr const FunctionSpec& spec = specs[static_cast<int>(kind)];
  auto* self = reinterpret_cast<Function*>(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* value;
  // One positional argument, or one keyword that is the parameter's own interned name.
  const bool direct = kwnames == nullptr
                          ? nargs == 1
                          : nargs == 0 && PyTuple_GET_SIZE(kwnames) == 1 &&
                                PyTuple_GET_ITEM(kwnames, 0) == K.*spec.param;
  if (direct) [[likely]] {
    value = args[0];
  } else {
    try {
      value = bind_slow(spec, args, nargs, kwnames);
    } catch (const PythonError&) {
      add_traceback(where_of(kind), spec.first_line);
      return nullptr;
    }
    if (value == nullptr) value = Py_None;  // an omitted `event`, whatever __defaults__ says
  }
  Ref held = Ref::borrow(value);
  return spec.body(self, held.get());
}

PyObject* function_vectorcall_no_args(PyObject* callable, PyObject* const*, size_t nargsf,
                                      PyObject* kwnames) noexcept {
  const RecursionGuard guard;
  if (!guard) return nullptr;
  auto* self = reinterpret_cast<Function*>(callable);
  const FunctionSpec& spec = spec_of(self);
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() %s", spec.c_name, "takes no keyword arguments");
    return nullptr;
  }
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs > 0) {
    PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", spec.c_name, "takes no arguments",
                 nargs);
    return nullptr;
  }
  return spec.body(self, nullptr);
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
  PyTypeObject* type = Py_TYPE(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
  Py_TRASHCAN_END
}

PyObject* function_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>",
                              K.*spec_of(reinterpret_cast<Function*>(self)).qualname, self);
}

PyObject* get_name(PyObject* self, void*) noexcept {
  return Py_NewRef(K.*spec_of(reinterpret_cast<Function*>(self)).name);
}

PyObject* get_qualname(PyObject* self, void*) noexcept {
  return Py_NewRef(K.*spec_of(reinterpret_cast<Function*>(self)).qualname);
}

PyObject* get_doc(PyObject* self, void*) noexcept {
  const FunctionSpec& spec = spec_of(reinterpret_cast<Function*>(self));
  return Py_NewRef(spec.doc != nullptr ? K.*spec.doc : Py_None);
}

PyObject* get_module(PyObject*, void*) noexcept { return Py_NewRef(K.log_manager); }

PyObject* get_globals(PyObject*, void*) noexcept { return Py_NewRef(state.module_dict); }

PyObject* get_code(PyObject* self, void*) noexcept {
  return Py_NewRef(state.code[static_cast<int>(reinterpret_cast<Function*>(self)->kind)]);
}

PyObject* get_defaults(PyObject* self, void*) noexcept {
  PyObject* defaults = reinterpret_cast<Function*>(self)->defaults;
  return Py_NewRef(defaults != nullptr ? defaults : Py_None);
}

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
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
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

vectorcallfunc vectorcall_of(Kind kind) {
  switch (kind) {
    case Kind::create_log_window:
      return function_vectorcall<Kind::create_log_window>;
    case Kind::save_window_geometry:
      return function_vectorcall<Kind::save_window_geometry>;
    case Kind::hide_log:
      return function_vectorcall<Kind::hide_log>;
    default:
      return function_vectorcall_no_args;
  }
}

}  // namespace

void make_function_type() {
  if (state.function_type != nullptr) return;  // kept from an earlier exec phase that failed
  state.function_type =
      reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&function_spec)).release());
}

Ref function_new(Kind kind, Scope* closure, PyObject* defaults) {
  Function* fn = PyObject_GC_New(Function, state.function_type);
  if (fn == nullptr) throw PythonError{};
  fn->vectorcall = vectorcall_of(kind);
  fn->kind = kind;
  fn->closure = reinterpret_cast<Scope*>(Py_XNewRef(reinterpret_cast<PyObject*>(closure)));
  fn->defaults = Py_XNewRef(defaults);
  PyObject_GC_Track(fn);
  return Ref::steal(reinterpret_cast<PyObject*>(fn));
}

}  // namespace log_manager
