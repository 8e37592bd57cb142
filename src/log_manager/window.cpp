// create_log_window: the re-show path and the build of a new window.
#include "log_manager/log_manager.hpp"

namespace log_manager {

namespace {

/// The window that `app.log_window` names, read afresh at every use.
Ref log_window(PyObject* app) { return attr(app, K.log_window); }

/// True when `app.log_window` is set and Tk still knows the window.
bool window_usable(PyObject* app) {
  if (!truth(log_window(app).get())) return false;
  return truth(call_method(log_window(app).get(), K.winfo_exists).get());
}

/// One geometry value as text: str as is, int and float by repr, anything else by format().
Ref geometry_text(PyObject* value) {
  if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
  if (PyLong_CheckExact(value) || PyFloat_CheckExact(value)) return require(PyObject_Repr(value));
  return require(PyObject_Format(value, K.empty_str));
}

/// "WIDTHxHEIGHT+X+Y"
Ref geometry_string(PyObject* width, PyObject* height, PyObject* x, PyObject* y) {
  Ref w = geometry_text(width);
  Ref h = geometry_text(height);
  Ref left = geometry_text(x);
  Ref top = geometry_text(y);
  Ref pieces = require(PyTuple_Pack(7, w.get(), K.times, h.get(), K.plus, left.get(), K.plus,
                                    top.get()));
  return require(PyUnicode_Join(K.empty_str, pieces.get()));
}

/// The default position: (screen size - window size) // 2, screen size from the new window.
Ref centred(PyObject* app, PyObject* screen_method, PyObject* size) {
  Ref screen = call_method(log_window(app).get(), screen_method);
  Ref difference = require(PyNumber_Subtract(screen.get(), size));
  return require(PyNumber_FloorDivide(difference.get(), K.i2));
}

}  // namespace

PyObject* create_log_window_body(Function*, PyObject* app) noexcept {
  int line = 11;
  return guarded(Where::create_log_window, line, [&]() -> Ref {
    Ref record = scope_new();
    auto* scope = reinterpret_cast<Scope*>(record.get());
    scope->app = Py_NewRef(app);

    line = 12;
    if (window_usable(app)) {
      line = 13;
      call_method(log_window(app).get(), K.deiconify);
      line = 14;
      call_method(log_window(app).get(), K.lift);
      return none();
    }

    line = 16;
    {
      Ref toplevel = attr(global(K.tk).get(), K.Toplevel);
      Ref root = attr(app, K.root);
      Ref window = call(toplevel.get(), root.get());
      set_attr(app, K.log_window, window.get());
    }

    line = 17;
    {
      Ref window = log_window(app);
      Ref title = call(global(K.underscore).get(), K.window_title);
      call_method(window.get(), K.title, title.get());
    }

    line = 20;
    Ref config = call(global(K.load_config).get());
    line = 21;
    Ref width = require(PyObject_Call(attr(config.get(), K.get).get(), K.get_width, nullptr));
    line = 22;
    Ref height = require(PyObject_Call(attr(config.get(), K.get).get(), K.get_height, nullptr));
    line = 23;
    Ref x = call_method(config.get(), K.get, K.log_window_x,
                        centred(app, K.winfo_screenwidth, width.get()).get());
    line = 24;
    Ref y = call_method(config.get(), K.get, K.log_window_y,
                        centred(app, K.winfo_screenheight, height.get()).get());

    line = 26;
    {
      Ref window = log_window(app);
      Ref geometry = geometry_string(width.get(), height.get(), x.get(), y.get());
      call_method(window.get(), K.geometry, geometry.get());
    }

    line = 29;
    Ref save_window_geometry = function_new(Kind::save_window_geometry, scope, K.defaults_none);
    line = 44;
    call_method(log_window(app).get(), K.bind, K.configure_event, save_window_geometry.get());

    return none();
  });
}

}  // namespace log_manager
