// Every interned name, text, integer, tuple and code object, made once at import.
#include <cstring>

#include "log_manager/calls.hpp"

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

/// A padding pair (small ints are the interpreter's own shared objects).
Ref pair(long first, long second) {
  Ref a = require(PyLong_FromLong(first));
  Ref b = require(PyLong_FromLong(second));
  return tuple(a.get(), b.get());
}

Ref integer(long value) { return require(PyLong_FromLong(value)); }

}  // namespace

void make_constants() {
  keep(K.empty_tuple, require(PyTuple_New(0)));
  keep(K.empty_str, plain_text(""));
#define LOG_MANAGER_MAKE(field, text) keep(K.field, identifier(text));
  LOG_MANAGER_HOST_NAMES(LOG_MANAGER_MAKE)
  LOG_MANAGER_IDENTIFIERS(LOG_MANAGER_MAKE)
#undef LOG_MANAGER_MAKE
  for (const KindRow& row : kind_rows) {
    KindObjects& objects = K.kinds[static_cast<int>(row.kind)];
    keep(objects.name, identifier(row.name));
    keep(objects.qualname, identifier(row.qualname));
    if (row.convention != Convention::none) {
      keep(objects.parameter, identifier(row.varnames.front()));
    }
  }
#define LOG_MANAGER_MAKE(field, text) keep(K.field, plain_text(text));
  LOG_MANAGER_TEXTS(LOG_MANAGER_MAKE)
#undef LOG_MANAGER_MAKE
  for (const KindRow& row : kind_rows) {
    if (row.doc != nullptr) keep(K.kinds[static_cast<int>(row.kind)].doc, plain_text(row.doc));
  }
#define LOG_MANAGER_MAKE(field, value) keep(K.field, integer(value));
  LOG_MANAGER_INTEGERS(LOG_MANAGER_MAKE)
#undef LOG_MANAGER_MAKE
}

void make_tuples() {
  keep(K.get_width, tuple(K.log_window_width, K.default_width));
  keep(K.get_height, tuple(K.log_window_height, K.default_height));
  keep(K.defaults_none, tuple(Py_None));
  Ref title_size = integer(16);
  Ref text_size = integer(11);
  Ref ui_size = integer(10);
  keep(K.font_title, tuple(K.font_ui, title_size.get(), K.bold));
  keep(K.font_text, tuple(K.font_mono, text_size.get()));
  keep(K.font_button, tuple(K.font_ui, ui_size.get(), K.bold));
  keep(K.font_feedback, tuple(K.font_ui, ui_size.get()));
  keep(K.pad_below, pair(0, 12));
  keep(K.pad_bar, pair(0, 8));
  keep(K.pad_copy, pair(0, 10));
  keep(K.pad_feedback, pair(10, 0));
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

Ref varnames_of(const KindRow& row) {
  Ref names = require(PyTuple_New(static_cast<Py_ssize_t>(row.varnames.size())));
  Py_ssize_t i = 0;
  for (const char* name : row.varnames) PyTuple_SET_ITEM(names.get(), i++, identifier(name).release());
  return names;
}

}  // namespace

// Code objects serve introspection only: never executed.
void make_code_objects() {
  for (const KindRow& row : kind_rows) {
    Ref empty = require(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(source_file, row.code_name, row.first_line)));
    Ref names = varnames_of(row);
    Ref argcount = integer(argcount_of(row));
    Ref nlocals = require(PyLong_FromSsize_t(PyTuple_GET_SIZE(names.get())));
    Ref code = call_method_kw(empty.get(), K.replace, K.kw_replace_code,
                              {{K.co_argcount, argcount.get()},
                               {K.co_nlocals, nlocals.get()},
                               {K.co_varnames, names.get()}});
    keep(K.kinds[static_cast<int>(row.kind)].code, std::move(code));
  }
}

}  // namespace log_manager
