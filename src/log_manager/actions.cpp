// The callbacks a built window hands to Tk, and hide_log.
#include "log_manager/log_manager.hpp"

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

}  // namespace

PyObject* save_window_geometry_body(Function* self, PyObject*) noexcept {
  int line = 30;
  return guarded(Where::save_window_geometry, line, [&]() -> Ref {
    if (!truth(log_window_of(self).get())) return none();
    if (!truth(call_method(log_window_of(self).get(), K.winfo_exists).get())) return none();
    line = 31;
    Ref geom = call_method(log_window_of(self).get(), K.geometry);
    line = 33;
    Ref parts = call_method(geom.get(), K.split, K.plus);
    line = 34;
    // An offset from the right or bottom edge ("-" instead of "+") is not stored.
    if (length(parts.get()) != 3) return none();
    line = 35;
    Ref size = require(PySequence_GetItem(parts.get(), 0));
    Ref w_h = call_method(size.get(), K.split, K.times);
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

PyObject* hide_log_body(Function*, PyObject* app) noexcept {
  int line = 96;
  return guarded(Where::hide_log, line, [&]() -> Ref {
    if (!truth(attr(app, K.log_window).get())) return none();
    line = 97;
    call_method(attr(app, K.log_window).get(), K.withdraw);
    return none();
  });
}

}  // namespace log_manager
