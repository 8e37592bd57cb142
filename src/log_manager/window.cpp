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

/// `_(text)`, `_` looked up at this use.
Ref translated(PyObject* text) { return call(global(K.underscore).get(), text); }

/// One of the two action buttons of the bar; they differ in text, command and colours.
Ref button(PyObject* btn_frame, PyObject* text, PyObject* command, PyObject* bg,
           PyObject* active_bg) {
  Ref button_class = attr(global(K.tk).get(), K.Button);
  Ref label = translated(text);
  return call_kw(button_class.get(), K.kw_button, btn_frame, label.get(), command,
                 K.font_button, bg, K.colour_fff, K.flat, K.i16, K.i6, active_bg, K.colour_fff);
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
      Ref title = translated(K.window_title);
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

    line = 45;
    Ref shadow;
    {
      Ref canvas = attr(global(K.tk).get(), K.Canvas);
      Ref window = log_window(app);
      shadow = call_kw(canvas.get(), K.kw_shadow, window.get(), width.get(), height.get(),
                       K.colour_shadow, K.i0);
    }
    line = 46;
    call_method_kw(shadow.get(), K.place, K.kw_place_shadow, K.i8, K.i8);

    line = 48;
    Ref main_frame;
    {
      Ref frame = attr(global(K.tk).get(), K.Frame);
      Ref window = log_window(app);
      main_frame = call_kw(frame.get(), K.kw_main_frame, window.get(), K.colour_white, K.i20,
                           K.i20, K.i2, K.colour_ring);
    }
    line = 49;
    call_method_kw(main_frame.get(), K.place, K.kw_place_main_frame, K.i0, K.i0, width.get(),
                   height.get());
    line = 50;
    call_method(main_frame.get(), K.lift);

    line = 52;
    Ref title_label;
    {
      Ref label = attr(global(K.tk).get(), K.Label);
      Ref text = translated(K.window_title);
      title_label = call_kw(label.get(), K.kw_label, main_frame.get(), text.get(), K.font_title,
                            K.colour_white, K.colour_blue);
    }
    line = 53;
    call_method_kw(title_label.get(), K.pack, K.kw_pady, K.pad_0_12);

    line = 55;
    {
      Ref scrolled_text = attr(global(K.scrolledtext).get(), K.ScrolledText);
      Ref text_area = call_kw(scrolled_text.get(), K.kw_text_area, main_frame.get(), K.disabled,
                              K.word, K.colour_shadow, K.colour_text, K.font_text, K.flat, K.i0);
      set_attr(app, K.text_area, text_area.get());
    }
    line = 65;
    call_method_kw(attr(app, K.text_area).get(), K.pack, K.kw_pack_text_area, Py_True, K.both,
                   K.pad_0_12);

    line = 66;
    Ref redirector;
    {
      Ref make_redirector = global(K.TextAreaRedirector);
      Ref text_area = attr(app, K.text_area);
      Ref window = log_window(app);
      redirector = call(make_redirector.get(), text_area.get(), window.get());
    }
    line = 67;
    set_attr(global(K.sys).get(), K.std_out, redirector.get());
    line = 68;
    set_attr(global(K.sys).get(), K.std_err, redirector.get());

    line = 70;
    Ref btn_frame;
    {
      Ref frame = attr(global(K.tk).get(), K.Frame);
      btn_frame = call_kw(frame.get(), K.kw_bg, main_frame.get(), K.colour_white);
    }
    line = 71;
    call_method_kw(btn_frame.get(), K.pack, K.kw_fill_pady, K.x, K.pad_0_8);

    line = 72;
    Ref copy_log = function_new(Kind::copy_log, scope, nullptr);
    line = 80;
    Ref clear_log = function_new(Kind::clear_log, scope, nullptr);

    line = 86;
    Ref btn_copy = button(btn_frame.get(), K.copy_text, copy_log.get(), K.colour_blue,
                          K.colour_blue_active);
    line = 87;
    call_method_kw(btn_copy.get(), K.pack, K.kw_side_padx, K.left, K.pad_0_10);
    line = 88;
    Ref btn_clear = button(btn_frame.get(), K.clear_text, clear_log.get(), K.colour_slate,
                           K.colour_slate_active);
    line = 89;
    call_method_kw(btn_clear.get(), K.pack, K.kw_side, K.left);

    line = 90;
    {
      Ref label = attr(global(K.tk).get(), K.Label);
      scope->feedback_label = call_kw(label.get(), K.kw_label, btn_frame.get(), K.empty_str,
                                      K.font_feedback, K.colour_white, K.colour_blue)
                                  .release();
    }
    line = 91;
    call_method_kw(Ref::borrow(scope->feedback_label).get(), K.pack, K.kw_side_padx, K.right,
                   K.pad_10_0);

    line = 92;
    {
      Ref window = log_window(app);
      Ref close_callback = function_new(Kind::lambda2, scope, nullptr);
      call_method(window.get(), K.protocol, K.wm_delete_window, close_callback.get());
    }

    line = 93;
    call(global(K.initial_setup_prints).get(), cell_app(scope).get());
    return none();
  });
}

}  // namespace log_manager
