// Every interned name, text, integer, tuple and code object, made once at import.
#include <cstring>

#include "log_manager/log_manager.hpp"

namespace log_manager {

Constants K{};

namespace {

/// Stores a freshly made constant, releasing one that an earlier, failed exec phase made.
void keep(PyObject*& slot, Ref value) { Py_XSETREF(slot, value.release()); }

Ref identifier(const char* text) {
  Ref s = require(PyUnicode_InternFromString(text));
  if (PyObject_Hash(s.get()) == -1) throw PythonError{};
  return s;
}

Ref plain_text(const char* text) {
  Ref s = require(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(strlen(text)), nullptr));
  if (PyObject_Hash(s.get()) == -1) throw PythonError{};
  return s;
}

template <class... Items>
Ref tuple(Items... items) {
  return require(PyTuple_Pack(sizeof...(Items), items...));
}

}  // namespace

void make_constants() {
  keep(K.empty_tuple, require(PyTuple_New(0)));
  keep(K.empty_bytes, require(PyBytes_FromStringAndSize("", 0)));
  keep(K.empty_str, plain_text(""));
#define LOG_MANAGER_MAKE(field, text) keep(K.field, identifier(text));
  LOG_MANAGER_HOST_NAMES(LOG_MANAGER_MAKE)
  LOG_MANAGER_IDENTIFIERS(LOG_MANAGER_MAKE)
#undef LOG_MANAGER_MAKE
#define LOG_MANAGER_MAKE(field, text) keep(K.field, plain_text(text));
  LOG_MANAGER_TEXTS(LOG_MANAGER_MAKE)
#undef LOG_MANAGER_MAKE
#define LOG_MANAGER_MAKE(field, value) keep(K.field, require(PyLong_FromLong(value)));
  LOG_MANAGER_INTEGERS(LOG_MANAGER_MAKE)
#undef LOG_MANAGER_MAKE
}

void make_tuples() {
  keep(K.get_width, tuple(K.log_window_width, K.i800));
  keep(K.get_height, tuple(K.log_window_height, K.i600));
  keep(K.defaults_none, tuple(Py_None));
  keep(K.font_title, tuple(K.font_ui, K.i16, K.bold));
  keep(K.font_text, tuple(K.font_mono, K.i11));
  keep(K.font_button, tuple(K.font_ui, K.i10, K.bold));
  keep(K.font_feedback, tuple(K.font_ui, K.i10));
  keep(K.pad_0_12, tuple(K.i0, K.i12));
  keep(K.pad_0_8, tuple(K.i0, K.i8));
  keep(K.pad_0_10, tuple(K.i0, K.i10));
  keep(K.pad_10_0, tuple(K.i10, K.i0));
  keep(K.kw_replace_code, tuple(K.co_argcount, K.co_nlocals, K.co_varnames));
  keep(K.kw_shadow, tuple(K.width, K.height, K.bg, K.highlightthickness));
  keep(K.kw_main_frame, tuple(K.bg, K.padx, K.pady, K.highlightthickness, K.highlightbackground));
  keep(K.kw_label, tuple(K.text, K.font, K.bg, K.fg));
  keep(K.kw_text_area, tuple(K.state, K.wrap, K.bg, K.fg, K.font, K.relief, K.borderwidth));
  keep(K.kw_bg, tuple(K.bg));
  keep(K.kw_button, tuple(K.text, K.command, K.font, K.bg, K.fg, K.relief, K.padx, K.pady,
                          K.activebackground, K.activeforeground));
  keep(K.kw_place_shadow, tuple(K.x, K.y));
  keep(K.kw_place_main_frame, tuple(K.x, K.y, K.width, K.height));
  keep(K.kw_pady, tuple(K.pady));
  keep(K.kw_pack_text_area, tuple(K.expand, K.fill, K.pady));
  keep(K.kw_fill_pady, tuple(K.fill, K.pady));
  keep(K.kw_side_padx, tuple(K.side, K.padx));
  keep(K.kw_side, tuple(K.side));
  keep(K.kw_state, tuple(K.state));
  keep(K.kw_text, tuple(K.text));
}

namespace {

struct CodeSpec {
  Kind kind;
  const char* name;
  int first_line;
  int argcount;
};

// Code objects serve introspection only: never executed.
constexpr CodeSpec code_specs[] = {
    {Kind::create_log_window, "create_log_window", 11, 1},
    {Kind::save_window_geometry, "save_window_geometry", 29, 1},
    {Kind::copy_log, "copy_log", 72, 0},
    {Kind::copy_log_lambda, "<lambda>", 79, 0},
    {Kind::clear_log, "clear_log", 80, 0},
    {Kind::clear_log_lambda1, "<lambda>", 85, 0},
    {Kind::lambda2, "<lambda>", 92, 0},
    {Kind::hide_log, "hide_log", 95, 1},
};

/// Parameter names first, then the function's locals.
Ref varnames(Kind kind) {
  switch (kind) {
    case Kind::create_log_window:
      return tuple(K.app, K.config, K.width, K.height, K.x, K.y, K.save_window_geometry,
                   K.shadow, K.main_frame, K.title_label, K.redirector, K.btn_frame, K.copy_log,
                   K.clear_log, K.btn_copy, K.btn_clear, K.feedback_label);
    case Kind::save_window_geometry:
      return tuple(K.event, K.geom, K.parts, K.w_h, K.config);
    case Kind::copy_log:
      return tuple(K.log_text);
    case Kind::hide_log:
      return tuple(K.app);
    default:
      return Ref::borrow(K.empty_tuple);
  }
}

}  // namespace

void make_code_objects() {
  for (const CodeSpec& spec : code_specs) {
    Ref empty = require(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty("log_manager.py", spec.name, spec.first_line)));
    Ref names = varnames(spec.kind);
    Ref argcount = require(PyLong_FromLong(spec.argcount));
    Ref nlocals = require(PyLong_FromSsize_t(PyTuple_GET_SIZE(names.get())));
    Ref code = call_method_kw(empty.get(), K.replace, K.kw_replace_code, argcount.get(),
                              nlocals.get(), names.get());
    keep(state.code[static_cast<int>(spec.kind)], std::move(code));
  }
}

}  // namespace log_manager
