// The callbacks a built window hands to Tk, and hide_log.
#include "log_manager/calls.hpp"

// Lines as in window.cpp: `line` is the source line that a failure's traceback entry names.

namespace log_manager {

namespace {

/// `app.log_window` of the record's `app`, both read afresh.
Ref log_window_of(Function* self) { return attr(cell_app(self->closure).get(), K.log_window); }

/// An exact int as is, anything else through int().
Ref integer(PyObject* value) {
  if (PyLong_CheckExact(value)) return Ref::borrow(value);
  return require(PyNumber_Long(value));
}

/// config[key] = int(pieces[index])
void store_integer(PyObject* config, PyObject* key, PyObject* pieces, Py_ssize_t index) {
  Ref piece = require(PySequence_GetItem(pieces, index));
  Ref value = integer(piece.get());
  require_status(PyObject_SetItem(config, key, value.get()));
}

Py_ssize_t length(PyObject* sequence) {
  const Py_ssize_t n = PyObject_Size(sequence);
  if (n < 0) throw PythonError{};
  return n;
}

/// `app.text_area` of the record's `app`, both read afresh.
Ref text_area_of(Function* self) { return attr(cell_app(self->closure).get(), K.text_area); }

/// feedback_label.config(text=_(confirmation)); the cell is read before `_` is looked up.
void confirm(Function* self, PyObject* confirmation) {
  Ref label = cell_feedback_label(self->closure);
  Ref text = call(global(K.underscore).get(), confirmation);
  call_method_kw(label.get(), K.config, K.kw_text, {{K.text, text.get()}});
}

/// log_window.after(1500, reset): a new reset callback on the same record at every click.
void schedule_reset(Function* self, Kind reset) {
  Ref window = log_window_of(self);
  Ref callback = function_new(reset, self->closure, nullptr);
  call_method(window.get(), K.after, K.feedback_delay_ms, callback.get());
}

/// feedback_label.config(text="")
Ref blank_feedback(Function* self) {
  Ref label = cell_feedback_label(self->closure);
  return call_method_kw(label.get(), K.config, K.kw_text, {{K.text, K.empty_str}});
}

}  // namespace

PyObject* save_window_geometry_body(Function* self, PyObject*) noexcept {
  int line = 30;
  return guarded(Kind::save_window_geometry, line, [&]() -> Ref {
    if (!truth(log_window_of(self).get())) return none();
    if (!truth(call_method(log_window_of(self).get(), K.winfo_exists).get())) return none();
    line = 31;
    Ref geom = call_method(log_window_of(self).get(), K.geometry);
    line = 33;
    Ref parts = call_method(geom.get(), K.split, K.offset_mark);
    line = 34;
    // An offset from the right or bottom edge ("-" instead of "+") is not stored.
    if (length(parts.get()) != 3) return none();
    line = 35;
    Ref size = require(PySequence_GetItem(parts.get(), 0));
    Ref w_h = call_method(size.get(), K.split, K.size_mark);
    line = 36;
    if (length(w_h.get()) != 2) return none();
    line = 37;
    Ref config = call(global(K.load_config).get());
    line = 38;
    store_integer(config.get(), K.log_window_width, w_h.get(), 0);
    line = 39;
    store_integer(config.get(), K.log_window_height, w_h.get(), 1);
    line = 40;
    store_integer(config.get(), K.log_window_x, parts.get(), 1);
    line = 41;
    store_integer(config.get(), K.log_window_y, parts.get(), 2);
    line = 42;
    call(global(K.save_config).get(), config.get());
    return none();
  });
}

PyObject* copy_log_body(Function* self, PyObject*) noexcept {
  int line = 73;
  return guarded(Kind::copy_log, line, [&]() -> Ref {
    call_method_kw(text_area_of(self).get(), K.config, K.kw_state, {{K.state, K.normal}});
    line = 74;
    Ref log_text = call_method(text_area_of(self).get(), K.get, K.index_start, K.index_end_1c);
    line = 75;
    call_method_kw(text_area_of(self).get(), K.config, K.kw_state, {{K.state, K.disabled}});
    line = 76;
    call_method(log_window_of(self).get(), K.clipboard_clear);
    line = 77;
    call_method(log_window_of(self).get(), K.clipboard_append, log_text.get());
    line = 78;
    confirm(self, K.copied_text);
    line = first_line_of(Kind::copy_feedback_reset);
    schedule_reset(self, Kind::copy_feedback_reset);
    return none();
  });
}

PyObject* copy_feedback_reset_body(Function* self, PyObject*) noexcept {
  const int line = first_line_of(Kind::copy_feedback_reset);
  return guarded(Kind::copy_feedback_reset, line, [&]() -> Ref { return blank_feedback(self); });
}

PyObject* clear_log_body(Function* self, PyObject*) noexcept {
  int line = 81;
  return guarded(Kind::clear_log, line, [&]() -> Ref {
    call_method_kw(text_area_of(self).get(), K.config, K.kw_state, {{K.state, K.normal}});
    line = 82;
    call_method(text_area_of(self).get(), K.delete_, K.index_start, K.index_end);
    line = 83;
    call_method_kw(text_area_of(self).get(), K.config, K.kw_state, {{K.state, K.disabled}});
    line = 84;
    confirm(self, K.cleared_text);
    line = first_line_of(Kind::clear_feedback_reset);
    schedule_reset(self, Kind::clear_feedback_reset);
    return none();
  });
}

PyObject* clear_feedback_reset_body(Function* self, PyObject*) noexcept {
  const int line = first_line_of(Kind::clear_feedback_reset);
  return guarded(Kind::clear_feedback_reset, line, [&]() -> Ref { return blank_feedback(self); });
}

// The close callback: hide_log is looked up at each request, before the cell is read.
PyObject* close_request_body(Function* self, PyObject*) noexcept {
  const int line = first_line_of(Kind::close_request);
  return guarded(Kind::close_request, line, [&]() -> Ref {
    Ref hide_log = global(K.hide_log);
    Ref app = cell_app(self->closure);
    return call(hide_log.get(), app.get());
  });
}

PyObject* hide_log_body(Function*, PyObject* app) noexcept {
  int line = 96;
  return guarded(Kind::hide_log, line, [&]() -> Ref {
    if (!truth(attr(app, K.log_window).get())) return none();
    line = 97;
    call_method(attr(app, K.log_window).get(), K.withdraw);
    return none();
  });
}

}  // namespace log_manager
