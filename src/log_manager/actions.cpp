// The callbacks a built window hands to Tk, and hide_log.
#include "log_manager/calls.hpp"

// Lines as in window.cpp: `line` is the source line that a failure's traceback entry names,
// set from the line table.

namespace log_manager {

namespace {

/// `app.log_window` of the record's `app`, both read afresh.
Ref log_window_of(Function* self) {
  return attr(cell_app(self->closure).get(), constants.log_window);
}

/// int(value): an exact int as is, anything else through int().
Ref int_of(PyObject* value) {
  if (PyLong_CheckExact(value)) return Ref::borrow(value);
  return require(PyNumber_Long(value));
}

/// config[key] = int(pieces[index])
void store_integer(PyObject* config, PyObject* key, PyObject* pieces, Py_ssize_t index) {
  Ref piece = require(PySequence_GetItem(pieces, index));
  Ref value = int_of(piece.get());
  require_status(PyObject_SetItem(config, key, value.get()));
}

Py_ssize_t length(PyObject* sequence) {
  const Py_ssize_t n = PyObject_Size(sequence);
  if (n < 0) throw PythonError{};
  return n;
}

/// `app.text_area` of the record's `app`, both read afresh.
Ref text_area_of(Function* self) {
  return attr(cell_app(self->closure).get(), constants.text_area);
}

/// feedback_label.config(text=_(confirmation)); the cell is read before `_` is looked up.
void confirm(Function* self, PyObject* confirmation) {
  Ref label = cell_feedback_label(self->closure);
  Ref text = call(global(constants.underscore).get(), confirmation);
  call_method_kw(label.get(), constants.config, constants.kw_text, {{constants.text, text.get()}});
}

/// log_window.after(1500, reset): a new reset callback on the same record at every click.
void schedule_reset(Function* self, Kind reset) {
  Ref window = log_window_of(self);
  Ref callback = function_new(reset, self->closure, nullptr);
  call_method(window.get(), constants.after, constants.feedback_delay_ms, callback.get());
}

/// feedback_label.config(text="")
Ref blank_feedback(Function* self) {
  Ref label = cell_feedback_label(self->closure);
  return call_method_kw(label.get(), constants.config, constants.kw_text,
                        {{constants.text, constants.empty_str}});
}

}  // namespace

PyObject* save_window_geometry_body(Function* self, PyObject*) noexcept {
  namespace at = lines::save_window_geometry;
  return guarded(Kind::save_window_geometry, at::check_window, [&](int& line) -> Ref {
    if (!truth(log_window_of(self).get())) return none();
    if (!truth(call_method(log_window_of(self).get(), constants.winfo_exists).get())) return none();
    line = at::geom;
    Ref geom = call_method(log_window_of(self).get(), constants.geometry);
    line = at::parts;
    Ref parts = call_method(geom.get(), constants.split, constants.offset_mark);
    line = at::three_parts;
    // An offset from the right or bottom edge ("-" instead of "+") is not stored.
    if (length(parts.get()) != 3) return none();
    line = at::w_h;
    Ref size = require(PySequence_GetItem(parts.get(), 0));
    Ref w_h = call_method(size.get(), constants.split, constants.size_mark);
    line = at::two_sizes;
    if (length(w_h.get()) != 2) return none();
    line = at::load_config;
    Ref config = call(global(constants.load_config).get());
    line = at::store_width;
    store_integer(config.get(), constants.log_window_width, w_h.get(), 0);
    line = at::store_height;
    store_integer(config.get(), constants.log_window_height, w_h.get(), 1);
    line = at::store_x;
    store_integer(config.get(), constants.log_window_x, parts.get(), 1);
    line = at::store_y;
    store_integer(config.get(), constants.log_window_y, parts.get(), 2);
    line = at::save_config;
    call(global(constants.save_config).get(), config.get());
    return none();
  });
}

PyObject* copy_log_body(Function* self, PyObject*) noexcept {
  namespace at = lines::copy_log;
  return guarded(Kind::copy_log, at::text_area_normal, [&](int& line) -> Ref {
    call_method_kw(text_area_of(self).get(), constants.config, constants.kw_state,
                   {{constants.state, constants.normal}});
    line = at::log_text;
    Ref log_text = call_method(text_area_of(self).get(), constants.get, constants.index_start,
                               constants.index_end_1c);
    line = at::text_area_disabled;
    call_method_kw(text_area_of(self).get(), constants.config, constants.kw_state,
                   {{constants.state, constants.disabled}});
    line = at::clipboard_clear;
    call_method(log_window_of(self).get(), constants.clipboard_clear);
    line = at::clipboard_append;
    call_method(log_window_of(self).get(), constants.clipboard_append, log_text.get());
    line = at::confirm;
    confirm(self, constants.copied_text);
    line = at::def_reset;
    schedule_reset(self, Kind::copy_feedback_reset);
    return none();
  });
}

PyObject* copy_feedback_reset_body(Function* self, PyObject*) noexcept {
  return guarded(Kind::copy_feedback_reset, lines::copy_feedback_reset::blank_feedback,
                 [&](int&) -> Ref { return blank_feedback(self); });
}

PyObject* clear_log_body(Function* self, PyObject*) noexcept {
  namespace at = lines::clear_log;
  return guarded(Kind::clear_log, at::text_area_normal, [&](int& line) -> Ref {
    call_method_kw(text_area_of(self).get(), constants.config, constants.kw_state,
                   {{constants.state, constants.normal}});
    line = at::delete_text;
    call_method(text_area_of(self).get(), constants.delete_, constants.index_start,
                constants.index_end);
    line = at::text_area_disabled;
    call_method_kw(text_area_of(self).get(), constants.config, constants.kw_state,
                   {{constants.state, constants.disabled}});
    line = at::confirm;
    confirm(self, constants.cleared_text);
    line = at::def_reset;
    schedule_reset(self, Kind::clear_feedback_reset);
    return none();
  });
}

PyObject* clear_feedback_reset_body(Function* self, PyObject*) noexcept {
  return guarded(Kind::clear_feedback_reset, lines::clear_feedback_reset::blank_feedback,
                 [&](int&) -> Ref { return blank_feedback(self); });
}

// The close callback: hide_log is looked up at each request, before the cell is read.
PyObject* close_request_body(Function* self, PyObject*) noexcept {
  return guarded(Kind::close_request, lines::close_request::hide_log, [&](int&) -> Ref {
    Ref hide_log = global(constants.hide_log);
    Ref app = cell_app(self->closure);
    return call(hide_log.get(), app.get());
  });
}

PyObject* hide_log_body(Function*, PyObject* app) noexcept {
  namespace at = lines::hide_log;
  return guarded(Kind::hide_log, at::check_window, [&](int& line) -> Ref {
    if (!truth(attr(app, constants.log_window).get())) return none();
    line = at::withdraw;
    call_method(attr(app, constants.log_window).get(), constants.withdraw);
    return none();
  });
}

}  // namespace log_manager
