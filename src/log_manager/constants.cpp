// Every interned name, text, integer, tuple and code object, made once at import.
#include "log_manager/calls.hpp"

#include <cstring>

namespace log_manager {

Constants constants{};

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

Ref new_int(long value) { return require(PyLong_FromLong(value)); }

}  // namespace

void make_constants() {
  keep(constants.empty_tuple, require(PyTuple_New(0)));
  keep(constants.empty_str, plain_text(""));
#define LOG_MANAGER_MAKE(field, text) keep(constants.field, identifier(text));
  LOG_MANAGER_HOST_NAMES(LOG_MANAGER_MAKE)
  LOG_MANAGER_IDENTIFIERS(LOG_MANAGER_MAKE)
#undef LOG_MANAGER_MAKE
  for (const KindRow& row : kind_rows) {
    KindObjects& objects = constants.kinds[static_cast<int>(row.kind)];
    keep(objects.name, identifier(row.name));
    keep(objects.qualname, identifier(row.qualname));
    if (row.convention != Convention::none) {
      keep(objects.parameter, identifier(row.varnames.front()));
    }
  }
#define LOG_MANAGER_MAKE(field, text) keep(constants.field, plain_text(text));
  LOG_MANAGER_TEXTS(LOG_MANAGER_MAKE)
#undef LOG_MANAGER_MAKE
  for (const KindRow& row : kind_rows) {
    if (row.doc != nullptr) {
      keep(constants.kinds[static_cast<int>(row.kind)].doc, plain_text(row.doc));
    }
  }
#define LOG_MANAGER_MAKE(field, value) keep(constants.field, new_int(value));
  LOG_MANAGER_INTEGERS(LOG_MANAGER_MAKE)
#undef LOG_MANAGER_MAKE
}

void make_tuples() {
  keep(constants.get_width, tuple(constants.log_window_width, constants.default_width));
  keep(constants.get_height, tuple(constants.log_window_height, constants.default_height));
  keep(constants.defaults_none, tuple(Py_None));
  Ref title_size = new_int(16);
  Ref text_size = new_int(11);
  Ref ui_size = new_int(10);
  keep(constants.font_title, tuple(constants.font_ui, title_size.get(), constants.bold));
  keep(constants.font_text, tuple(constants.font_mono, text_size.get()));
  keep(constants.font_button, tuple(constants.font_ui, ui_size.get(), constants.bold));
  keep(constants.font_feedback, tuple(constants.font_ui, ui_size.get()));
  keep(constants.pad_below, pair(0, 12));
  keep(constants.pad_bar, pair(0, 8));
  keep(constants.pad_copy, pair(0, 10));
  keep(constants.pad_feedback, pair(10, 0));
  keep(constants.kw_replace_code,
       tuple(constants.co_argcount, constants.co_nlocals, constants.co_varnames));
  keep(constants.kw_shadow,
       tuple(constants.width, constants.height, constants.bg, constants.highlightthickness));
  keep(constants.kw_main_frame, tuple(constants.bg, constants.padx, constants.pady,
                                      constants.highlightthickness, constants.highlightbackground));
  keep(constants.kw_label, tuple(constants.text, constants.font, constants.bg, constants.fg));
  keep(constants.kw_text_area, tuple(constants.state, constants.wrap, constants.bg, constants.fg,
                                     constants.font, constants.relief, constants.borderwidth,
                                     constants.height));
  keep(constants.kw_bg, tuple(constants.bg));
  keep(constants.kw_button, tuple(constants.text, constants.command, constants.font, constants.bg,
                                  constants.fg, constants.relief, constants.padx, constants.pady,
                                  constants.activebackground, constants.activeforeground));
  keep(constants.kw_place_shadow, tuple(constants.x, constants.y));
  keep(constants.kw_place_main_frame,
       tuple(constants.x, constants.y, constants.width, constants.height));
  keep(constants.kw_pady, tuple(constants.pady));
  keep(constants.kw_pack_text_area, tuple(constants.expand, constants.fill, constants.pady));
  keep(constants.kw_fill_pady, tuple(constants.fill, constants.pady));
  keep(constants.kw_side_padx, tuple(constants.side, constants.padx));
  keep(constants.kw_side, tuple(constants.side));
  keep(constants.kw_state, tuple(constants.state));
  keep(constants.kw_text, tuple(constants.text));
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
    Ref argcount = new_int(argcount_of(row));
    Ref nlocals = require(PyLong_FromSsize_t(PyTuple_GET_SIZE(names.get())));
    Ref code = call_method_kw(empty.get(), constants.replace, constants.kw_replace_code,
                              {{constants.co_argcount, argcount.get()},
                               {constants.co_nlocals, nlocals.get()},
                               {constants.co_varnames, names.get()}});
    keep(constants.kinds[static_cast<int>(row.kind)].code, std::move(code));
  }
}

}  // namespace log_manager
