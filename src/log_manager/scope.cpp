// The closure record create_log_window_scope: two cells, cyclic GC and a free list of 8.
#include "log_manager/calls.hpp"

namespace log_manager {

namespace {

constexpr int free_list_size = 8;
// Records waiting for reuse: untracked, both cells empty, no reference to the type.
Scope* free_list[free_list_size];
int free_count = 0;

int scope_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  auto* scope = reinterpret_cast<Scope*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(scope->app);
  Py_VISIT(scope->feedback_label);
  return 0;
}

// Breaking a cycle leaves both cells filled with None, never empty.
int scope_clear(PyObject* self) noexcept {
  auto* scope = reinterpret_cast<Scope*>(self);
  Py_XSETREF(scope->app, Py_NewRef(Py_None));
  Py_XSETREF(scope->feedback_label, Py_NewRef(Py_None));
  return 0;
}

// Under the trashcan, as the function's deallocator: a chain of both may be very long.
void scope_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, scope_dealloc)
  auto* scope = reinterpret_cast<Scope*>(self);
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(scope->app);
  Py_CLEAR(scope->feedback_label);
  // Releasing the cells may have run Python code that filled the list meanwhile: count now.
  if (free_count < free_list_size) {
    free_list[free_count++] = scope;
  } else {
    type->tp_free(self);
  }
  Py_DECREF(type);
  Py_TRASHCAN_END
}

PyType_Slot scope_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(scope_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(scope_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(scope_clear)},
    {0, nullptr},
};

PyType_Spec scope_spec = {
    "log_manager.create_log_window_scope",
    sizeof(Scope),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    scope_slots,
};

Ref cell(Scope* scope, PyObject* Scope::*cell, const char* name) {
  PyObject* value = scope != nullptr ? scope->*cell : nullptr;
  if (value == nullptr) {
    PyErr_Format(PyExc_NameError,
                 "free variable '%s' referenced before assignment in enclosing scope", name);
    throw PythonError{};
  }
  return Ref::borrow(value);
}

}  // namespace

void make_scope_type() {
  if (state.scope_type != nullptr) return;  // kept from an earlier exec phase that failed
  state.scope_type = make_type(&scope_spec);
}

Ref scope_new() {
  if (free_count > 0) {
    Scope* scope = free_list[--free_count];
    // Takes a new reference to the type again and resets the reference count.
    PyObject_Init(reinterpret_cast<PyObject*>(scope), state.scope_type);
    PyObject_GC_Track(scope);
    return Ref::steal(reinterpret_cast<PyObject*>(scope));
  }
  Scope* scope = PyObject_GC_New(Scope, state.scope_type);
  if (scope == nullptr) throw PythonError{};
  scope->app = nullptr;
  scope->feedback_label = nullptr;
  PyObject_GC_Track(scope);
  return Ref::steal(reinterpret_cast<PyObject*>(scope));
}

Ref cell_app(Scope* scope) { return cell(scope, &Scope::app, "app"); }

Ref cell_feedback_label(Scope* scope) {
  return cell(scope, &Scope::feedback_label, "feedback_label");
}

}  // namespace log_manager
