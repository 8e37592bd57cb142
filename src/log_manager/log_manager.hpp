// The module's process-wide state, its constants, the closure record and the call helpers.
#pragma once

#include <cstdint>
#include <new>

#include "host/host.hpp"
#include "support/ref.hpp"

namespace log_manager {

using support::PythonError;
using support::Ref;
using support::require;
using support::require_status;

// Identifiers: made interned. (field, text)
#define LOG_MANAGER_IDENTIFIERS(X)                                              \
  X(log_manager, "log_manager")                                                 \
  X(tk, "tk")                                                                   \
  X(tkinter, "tkinter")                                                         \
  X(scrolledtext, "scrolledtext")                                               \
  X(sys, "sys")                                                                 \
  X(create_log_window, "create_log_window")                                     \
  X(hide_log, "hide_log")                                                       \
  X(save_window_geometry, "save_window_geometry")                               \
  X(copy_log, "copy_log")                                                       \
  X(clear_log, "clear_log")                                                     \
  X(lambda, "lambda")                                                           \
  X(lambda1, "lambda1")                                                         \
  X(lambda2, "lambda2")                                                         \
  X(code_lambda, "<lambda>")                                                    \
  X(qual_save_window_geometry, "create_log_window.<locals>.save_window_geometry") \
  X(qual_copy_log, "create_log_window.<locals>.copy_log")                       \
  X(qual_copy_log_lambda, "create_log_window.<locals>.copy_log.<locals>.<lambda>") \
  X(qual_clear_log, "create_log_window.<locals>.clear_log")                     \
  X(qual_clear_log_lambda, "create_log_window.<locals>.clear_log.<locals>.<lambda>") \
  X(qual_lambda2, "create_log_window.<locals>.<lambda>")                        \
  X(dunder_test, "__test__")                                                    \
  X(dunder_spec, "__spec__")                                                    \
  X(initializing, "_initializing")                                              \
  X(Toplevel, "Toplevel")                                                       \
  X(Canvas, "Canvas")                                                           \
  X(Frame, "Frame")                                                             \
  X(Label, "Label")                                                             \
  X(Button, "Button")                                                           \
  X(ScrolledText, "ScrolledText")                                               \
  X(title, "title")                                                             \
  X(geometry, "geometry")                                                       \
  X(bind, "bind")                                                               \
  X(winfo_exists, "winfo_exists")                                               \
  X(winfo_screenwidth, "winfo_screenwidth")                                     \
  X(winfo_screenheight, "winfo_screenheight")                                   \
  X(deiconify, "deiconify")                                                     \
  X(lift, "lift")                                                               \
  X(withdraw, "withdraw")                                                       \
  X(place, "place")                                                             \
  X(pack, "pack")                                                               \
  X(config, "config")                                                           \
  X(get, "get")                                                                 \
  X(delete_, "delete")                                                          \
  X(clipboard_clear, "clipboard_clear")                                         \
  X(clipboard_append, "clipboard_append")                                       \
  X(after, "after")                                                             \
  X(protocol, "protocol")                                                       \
  X(std_out, "stdout")                                                          \
  X(std_err, "stderr")                                                          \
  X(split, "split")                                                             \
  X(replace, "replace")                                                         \
  X(co_argcount, "co_argcount")                                                 \
  X(co_nlocals, "co_nlocals")                                                   \
  X(co_varnames, "co_varnames")                                                 \
  X(app, "app")                                                                 \
  X(event, "event")                                                             \
  X(width, "width")                                                             \
  X(height, "height")                                                           \
  X(x, "x")                                                                     \
  X(y, "y")                                                                     \
  X(bg, "bg")                                                                   \
  X(fg, "fg")                                                                   \
  X(highlightthickness, "highlightthickness")                                   \
  X(highlightbackground, "highlightbackground")                                 \
  X(padx, "padx")                                                               \
  X(pady, "pady")                                                               \
  X(text, "text")                                                               \
  X(font, "font")                                                               \
  X(state, "state")                                                             \
  X(wrap, "wrap")                                                               \
  X(relief, "relief")                                                           \
  X(borderwidth, "borderwidth")                                                 \
  X(command, "command")                                                         \
  X(activebackground, "activebackground")                                       \
  X(activeforeground, "activeforeground")                                       \
  X(expand, "expand")                                                           \
  X(fill, "fill")                                                               \
  X(side, "side")                                                               \
  X(normal, "normal")                                                           \
  X(disabled, "disabled")                                                       \
  X(word, "word")                                                               \
  X(flat, "flat")                                                               \
  X(both, "both")                                                               \
  X(left, "left")                                                               \
  X(right, "right")                                                             \
  X(bold, "bold")                                                               \
  X(wm_delete_window, "WM_DELETE_WINDOW")                                       \
  X(geom, "geom")                                                               \
  X(parts, "parts")                                                             \
  X(w_h, "w_h")                                                                 \
  X(log_text, "log_text")                                                       \
  X(shadow, "shadow")                                                           \
  X(main_frame, "main_frame")                                                   \
  X(title_label, "title_label")                                                 \
  X(redirector, "redirector")                                                   \
  X(btn_frame, "btn_frame")                                                     \
  X(btn_copy, "btn_copy")                                                       \
  X(btn_clear, "btn_clear")                                                     \
  X(feedback_label, "feedback_label")

// Plain texts: decoded from UTF-8. (field, text)
#define LOG_MANAGER_TEXTS(X)                                  \
  X(window_title, "Log do Tessaline \xF0\x9F\x96\x8B\xEF\xB8\x8F") \
  X(copy_text, "Copiar Log")                                  \
  X(clear_text, "Limpar Log")                                 \
  X(copied_text, "Copiado!")                                  \
  X(cleared_text, "Log limpo!")                               \
  X(doc_create_log_window, "create_log_window(app)")          \
  X(doc_hide_log, "hide_log(app)")                            \
  X(colour_shadow, "#F8FAFC")                                 \
  X(colour_white, "#ffffff")                                  \
  X(colour_ring, "#E2E8F0")                                   \
  X(colour_blue, "#2563EB")                                   \
  X(colour_text, "#222")                                      \
  X(colour_fff, "#fff")                                       \
  X(colour_blue_active, "#1746A2")                            \
  X(colour_slate, "#64748B")                                  \
  X(colour_slate_active, "#475569")                           \
  X(font_ui, "Segoe UI")                                      \
  X(font_mono, "Segoe UI Mono")                               \
  X(index_start, "1.0")                                       \
  X(index_end_1c, "end-1c")                                   \
  X(index_end, "end")                                         \
  X(configure_event, "<Configure>")                           \
  X(plus, "+")                                                \
  X(dot, ".")                                                 \
  X(times, "x")                                               \
  X(file_name, "log_manager.py")

#define LOG_MANAGER_INTEGERS(X) \
  X(i0, 0) X(i2, 2) X(i6, 6) X(i8, 8) X(i10, 10) X(i11, 11) X(i12, 12) X(i16, 16) X(i20, 20) \
  X(i800, 800) X(i600, 600) X(i1500, 1500)

// Values, and the keyword names of every keyword call (kw_...), in the order they are passed.
#define LOG_MANAGER_TUPLES(X) \
  X(get_width) X(get_height) X(defaults_none) X(font_title) X(font_text) X(font_button) \
  X(font_feedback) X(pad_0_12) X(pad_0_8) X(pad_0_10) X(pad_10_0) X(kw_replace_code) \
  X(kw_shadow) X(kw_main_frame) X(kw_label) X(kw_text_area) X(kw_bg) X(kw_button) \
  X(kw_place_shadow) X(kw_place_main_frame) X(kw_pady) X(kw_pack_text_area) X(kw_fill_pady) \
  X(kw_side_padx) X(kw_side) X(kw_state) X(kw_text)

/// Every constant, made once by the exec phase and shared by all calls.
struct Constants {
#define LOG_MANAGER_FIELD(field, ...) PyObject* field;
  LOG_MANAGER_HOST_NAMES(LOG_MANAGER_FIELD)
  LOG_MANAGER_IDENTIFIERS(LOG_MANAGER_FIELD)
  LOG_MANAGER_TEXTS(LOG_MANAGER_FIELD)
  LOG_MANAGER_INTEGERS(LOG_MANAGER_FIELD)
  LOG_MANAGER_TUPLES(LOG_MANAGER_FIELD)
#undef LOG_MANAGER_FIELD
  PyObject* empty_tuple;
  PyObject* empty_bytes;
  PyObject* empty_str;
};
extern Constants K;

/// The eight kinds of function object; all share one type.
enum class Kind : int {
  create_log_window,
  save_window_geometry,
  copy_log,
  copy_log_lambda,
  clear_log,
  clear_log_lambda1,
  lambda2,
  hide_log,
  count
};

/// Whose traceback entry: the import, or one of the functions (same order as Kind).
enum class Where : int { create_log_window, save_window_geometry, copy_log, copy_log_lambda,
                         clear_log, clear_log_lambda1, lambda2, hide_log, init, count };

inline Where where_of(Kind kind) { return static_cast<Where>(static_cast<int>(kind)); }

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
  PyObject* code[static_cast<int>(Kind::count)] = {};
};
extern State state;

// constants.cpp
void make_constants();
void make_tuples();
void make_code_objects();

// traceback.cpp
/// Adds one entry to the traceback of the exception being raised; never fails on its own.
void add_traceback(Where where, int line) noexcept;

// module.cpp
/// A module global, else a builtin, else NameError; looked up afresh at every use.
Ref global(PyObject* name);

// scope.cpp: the closure record of one create_log_window call.
struct Scope {
  PyObject_HEAD
  PyObject* app;             // cells: NULL while empty
  PyObject* feedback_label;
};
void make_scope_type();
/// A fresh record with two empty cells, from the free list when it has one.
Ref scope_new();
/// The object in the record's `app` cell, or the free-variable NameError.
Ref cell_app(Scope* scope);
Ref cell_feedback_label(Scope* scope);

// function.cpp
struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Kind kind;
  Scope* closure;      // owned; NULL for the module functions
  PyObject* defaults;  // owned; NULL shows as None
};
void make_function_type();
/// A new function object of `kind`; `closure` and `defaults` may be NULL (both borrowed).
Ref function_new(Kind kind, Scope* closure, PyObject* defaults);

// Bodies: the bound argument (or NULL for functions without parameters) is borrowed.
PyObject* create_log_window_body(Function* self, PyObject* app) noexcept;
PyObject* save_window_geometry_body(Function* self, PyObject* event) noexcept;
PyObject* copy_log_body(Function* self, PyObject*) noexcept;
PyObject* copy_log_lambda_body(Function* self, PyObject*) noexcept;
PyObject* clear_log_body(Function* self, PyObject*) noexcept;
PyObject* clear_log_lambda1_body(Function* self, PyObject*) noexcept;
PyObject* lambda2_body(Function* self, PyObject*) noexcept;
PyObject* hide_log_body(Function* self, PyObject* app) noexcept;

/// Runs `body` (returning Ref, throwing PythonError) at the boundary to CPython: on failure
/// the traceback entry for the current `line` is added and NULL returned.
template <class Body>
PyObject* guarded(Where where, const int& line, Body&& body) noexcept {
  try {
    return body().release();
  } catch (const PythonError&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "log_manager: unexpected C++ exception");
  }
  add_traceback(where, line);
  return nullptr;
}

// Steps, each a thin checked layer over the object protocol.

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

/// callable(*positional, **dict(zip(kwnames, keyword values))); the values follow the positionals.
template <class... Args>
Ref call_kw(PyObject* callable, PyObject* kwnames, Args... args) {
  PyObject* argv[] = {nullptr, args...};
  const size_t nargs = sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
  return require(
      PyObject_Vectorcall(callable, argv + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

/// self.name(*args)
template <class... Args>
Ref call_method(PyObject* self, PyObject* name, Args... args) {
  PyObject* argv[] = {self, args...};
  return require(PyObject_VectorcallMethod(
      name, argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// self.name(*positional, **keywords), as call_kw.
template <class... Args>
Ref call_method_kw(PyObject* self, PyObject* name, PyObject* kwnames, Args... args) {
  PyObject* argv[] = {self, args...};
  const size_t nargs = 1 + sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
  return require(PyObject_VectorcallMethod(name, argv, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kwnames));
}

}  // namespace log_manager
