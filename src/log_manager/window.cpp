// create_log_window: the re-show path and the build of a new window.
#include "log_manager/calls.hpp"

// How the bodies read: they follow the statements of the module's source, `log_manager.py`,
// whose line numbers are what the module's tracebacks show for its functions. Each body keeps
// the line of the statement it is at in the variable that `guarded` hands it, set from the
// line table (kinds.hpp) before the steps of each statement (`line = at::shadow;`), so that
// when a step fails, `guarded` adds the traceback entry that names that line; a helper's
// failure counts for the line of the statement that called it.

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
  Ref pieces = require(PyTuple_Pack(7, w.get(), K.size_mark, h.get(), K.offset_mark, left.get(),
                                    K.offset_mark, top.get()));
  return require(PyUnicode_Join(K.empty_str, pieces.get()));
}

/// The default position: (screen size - window size) // 2, screen size from the new window.
Ref centred(PyObject* app, PyObject* screen_method, PyObject* size) {
  Ref screen = call_method(log_window(app).get(), screen_method);
  Ref difference = require(PyNumber_Subtract(screen.get(), size));
  return require(PyNumber_FloorDivide(difference.get(), K.centre_divisor));
}

/// `_(text)`, `_` looked up at this use.
Ref translated(PyObject* text) { return call(global(K.underscore).get(), text); }

/// One of the two action buttons of the bar; they differ in text, command and colours.
Ref button(PyObject* btn_frame, PyObject* text, PyObject* command, PyObject* bg,
           PyObject* active_bg) {
  Ref button_class = attr(global(K.tk).get(), K.Button);
  Ref label = translated(text);
  return call_kw(button_class.get(), btn_frame, K.kw_button,
                 {{K.text, label.get()},
                  {K.command, command},
                  {K.font, K.font_button},
                  {K.bg, bg},
                  {K.fg, K.colour_fff},
                  {K.relief, K.flat},
                  {K.padx, K.button_padx},
                  {K.pady, K.button_pady},
                  {K.activebackground, active_bg},
                  {K.activeforeground, K.colour_fff}});
}

}  // namespace

PyObject* create_log_window_body(Function*, PyObject* app) noexcept {
  namespace at = lines::create_log_window;
  // Until its first statement the call is at its first line: a record it cannot have fails there.
  return guarded(Kind::create_log_window, first_line_of(Kind::create_log_window),
                 [&](int& line) -> Ref {
    Ref record = scope_new();
    auto* scope = reinterpret_cast<Scope*>(record.get());
    scope->app = Py_NewRef(app);

    line = at::check_window;
    if (window_usable(app)) {
      line = at::deiconify;
      call_method(log_window(app).get(), K.deiconify);
      line = at::lift;
      call_method(log_window(app).get(), K.lift);
      return none();
    }

    line = at::new_toplevel;
    {
      Ref toplevel = attr(global(K.tk).get(), K.Toplevel);
      Ref root = attr(app, K.root);
      Ref window = call(toplevel.get(), root.get());
      set_attr(app, K.log_window, window.get());
    }

    line = at::title;
    {
      Ref window = log_window(app);
      Ref title = translated(K.window_title);
      call_method(window.get(), K.title, title.get());
    }

    line = at::load_config;
    Ref config = call(global(K.load_config).get());
    line = at::width;
    Ref width = require(PyObject_Call(attr(config.get(), K.get).get(), K.get_width, nullptr));
    line = at::height;
    Ref height = require(PyObject_Call(attr(config.get(), K.get).get(), K.get_height, nullptr));
    line = at::x;
    Ref x = call_method(config.get(), K.get, K.log_window_x,
                        centred(app, K.winfo_screenwidth, width.get()).get());
    line = at::y;
    Ref y = call_method(config.get(), K.get, K.log_window_y,
                        centred(app, K.winfo_screenheight, height.get()).get());

    line = at::geometry;
    {
      Ref window = log_window(app);
      Ref geometry = geometry_string(width.get(), height.get(), x.get(), y.get());
      call_method(window.get(), K.geometry, geometry.get());
    }

    line = at::def_save_window_geometry;
    Ref save_window_geometry = function_new(Kind::save_window_geometry, scope, K.defaults_none);
    line = at::bind_configure;
    call_method(log_window(app).get(), K.bind, K.configure_event, save_window_geometry.get());

    line = at::shadow;
    Ref shadow;
    {
      Ref canvas = attr(global(K.tk).get(), K.Canvas);
      Ref window = log_window(app);
      shadow = call_kw(canvas.get(), window.get(), K.kw_shadow,
                       {{K.width, width.get()},
                        {K.height, height.get()},
                        {K.bg, K.colour_shadow},
                        {K.highlightthickness, K.no_highlight}});
    }
    line = at::place_shadow;
    call_method_kw(shadow.get(), K.place, K.kw_place_shadow,
                   {{K.x, K.shadow_offset}, {K.y, K.shadow_offset}});

    line = at::main_frame;
    Ref main_frame;
    {
      Ref frame = attr(global(K.tk).get(), K.Frame);
      Ref window = log_window(app);
      main_frame = call_kw(frame.get(), window.get(), K.kw_main_frame,
                           {{K.bg, K.colour_white},
                            {K.padx, K.card_padding},
                            {K.pady, K.card_padding},
                            {K.highlightthickness, K.ring_thickness},
                            {K.highlightbackground, K.colour_ring}});
    }
    line = at::place_main_frame;
    call_method_kw(main_frame.get(), K.place, K.kw_place_main_frame,
                   {{K.x, K.card_origin},
                    {K.y, K.card_origin},
                    {K.width, width.get()},
                    {K.height, height.get()}});
    line = at::lift_main_frame;
    call_method(main_frame.get(), K.lift);

    line = at::title_label;
    Ref title_label;
    {
      Ref label = attr(global(K.tk).get(), K.Label);
      Ref text = translated(K.window_title);
      title_label = call_kw(label.get(), main_frame.get(), K.kw_label,
                            {{K.text, text.get()},
                             {K.font, K.font_title},
                             {K.bg, K.colour_white},
                             {K.fg, K.colour_blue}});
    }
    line = at::pack_title_label;
    call_method_kw(title_label.get(), K.pack, K.kw_pady, {{K.pady, K.pad_below}});

    line = at::text_area;
    {
      Ref scrolled_text = attr(global(K.scrolledtext).get(), K.ScrolledText);
      Ref text_area = call_kw(scrolled_text.get(), main_frame.get(), K.kw_text_area,
                              {{K.state, K.disabled},
                               {K.wrap, K.word},
                               {K.bg, K.colour_shadow},
                               {K.fg, K.colour_text},
                               {K.font, K.font_text},
                               {K.relief, K.flat},
                               {K.borderwidth, K.no_border}});
      set_attr(app, K.text_area, text_area.get());
    }
    line = at::pack_text_area;
    call_method_kw(attr(app, K.text_area).get(), K.pack, K.kw_pack_text_area,
                   {{K.expand, Py_True}, {K.fill, K.both}, {K.pady, K.pad_below}});

    line = at::redirector;
    Ref redirector;
    {
      Ref make_redirector = global(K.TextAreaRedirector);
      Ref text_area = attr(app, K.text_area);
      Ref window = log_window(app);
      redirector = call(make_redirector.get(), text_area.get(), window.get());
    }
    line = at::redirect_stdout;
    set_attr(global(K.sys).get(), K.std_out, redirector.get());
    line = at::redirect_stderr;
    set_attr(global(K.sys).get(), K.std_err, redirector.get());

    line = at::btn_frame;
    Ref btn_frame;
    {
      Ref frame = attr(global(K.tk).get(), K.Frame);
      btn_frame = call_kw(frame.get(), main_frame.get(), K.kw_bg, {{K.bg, K.colour_white}});
    }
    line = at::pack_btn_frame;
    call_method_kw(btn_frame.get(), K.pack, K.kw_fill_pady,
                   {{K.fill, K.fill_x}, {K.pady, K.pad_bar}});

    line = at::def_copy_log;
    Ref copy_log = function_new(Kind::copy_log, scope, nullptr);
    line = at::def_clear_log;
    Ref clear_log = function_new(Kind::clear_log, scope, nullptr);

    line = at::btn_copy;
    Ref btn_copy = button(btn_frame.get(), K.copy_text, copy_log.get(), K.colour_blue,
                          K.colour_blue_active);
    line = at::pack_btn_copy;
    call_method_kw(btn_copy.get(), K.pack, K.kw_side_padx,
                   {{K.side, K.left}, {K.padx, K.pad_copy}});
    line = at::btn_clear;
    Ref btn_clear = button(btn_frame.get(), K.clear_text, clear_log.get(), K.colour_slate,
                           K.colour_slate_active);
    line = at::pack_btn_clear;
    call_method_kw(btn_clear.get(), K.pack, K.kw_side, {{K.side, K.left}});

    line = at::feedback_label;
    {
      Ref label = attr(global(K.tk).get(), K.Label);
      scope->feedback_label = call_kw(label.get(), btn_frame.get(), K.kw_label,
                                      {{K.text, K.empty_str},
                                       {K.font, K.font_feedback},
                                       {K.bg, K.colour_white},
                                       {K.fg, K.colour_blue}})
                                  .release();
    }
    line = at::pack_feedback_label;
    call_method_kw(Ref::borrow(scope->feedback_label).get(), K.pack, K.kw_side_padx,
                   {{K.side, K.right}, {K.padx, K.pad_feedback}});

    line = at::def_close_callback;
    {
      Ref window = log_window(app);
      Ref close_callback = function_new(Kind::close_request, scope, nullptr);
      call_method(window.get(), K.protocol, K.wm_delete_window, close_callback.get());
    }

    line = at::initial_setup_prints;
    call(global(K.initial_setup_prints).get(), cell_app(scope).get());
    return none();
  });
}

}  // namespace log_manager
