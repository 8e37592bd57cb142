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
Ref log_window(PyObject* app) { return attr(app, constants.log_window); }

/// True when `app.log_window` is set and Tk still knows the window.
bool window_usable(PyObject* app) {
  if (!truth(log_window(app).get())) return false;
  return truth(call_method(log_window(app).get(), constants.winfo_exists).get());
}

/// One geometry value as text: str as is, int and float by repr, anything else by format().
Ref geometry_text(PyObject* value) {
  if (PyUnicode_CheckExact(value)) return Ref::borrow(value);
  if (PyLong_CheckExact(value) || PyFloat_CheckExact(value)) return require(PyObject_Repr(value));
  return require(PyObject_Format(value, constants.empty_str));
}

/// "WIDTHxHEIGHT+X+Y"
Ref geometry_string(PyObject* width, PyObject* height, PyObject* x, PyObject* y) {
  Ref w = geometry_text(width);
  Ref h = geometry_text(height);
  Ref left = geometry_text(x);
  Ref top = geometry_text(y);
  Ref pieces = require(PyTuple_Pack(7, w.get(), constants.size_mark, h.get(), constants.offset_mark,
                                    left.get(), constants.offset_mark, top.get()));
  return require(PyUnicode_Join(constants.empty_str, pieces.get()));
}

/// The default position: (screen size - window size) // 2, screen size from the new window.
Ref centred(PyObject* app, PyObject* screen_method, PyObject* size) {
  Ref screen = call_method(log_window(app).get(), screen_method);
  Ref difference = require(PyNumber_Subtract(screen.get(), size));
  return require(PyNumber_FloorDivide(difference.get(), constants.centre_divisor));
}

/// `_(text)`, `_` looked up at this use.
Ref translated(PyObject* text) { return call(global(constants.underscore).get(), text); }

/// One of the two action buttons of the bar; they differ in text, command and colours.
Ref button(PyObject* btn_frame, PyObject* text, PyObject* command, PyObject* bg,
           PyObject* active_bg) {
  Ref button_class = attr(global(constants.tk).get(), constants.Button);
  Ref label = translated(text);
  return call_kw(button_class.get(), btn_frame, constants.kw_button,
                 {{constants.text, label.get()},
                  {constants.command, command},
                  {constants.font, constants.font_button},
                  {constants.bg, bg},
                  {constants.fg, constants.colour_fff},
                  {constants.relief, constants.flat},
                  {constants.padx, constants.button_padx},
                  {constants.pady, constants.button_pady},
                  {constants.activebackground, active_bg},
                  {constants.activeforeground, constants.colour_fff}});
}

}  // namespace

PyObject* create_log_window_body(Function*, PyObject* app) noexcept {
  namespace at = lines::create_log_window;
  // Until its first statement the call is at its own first line: a record it cannot have
  // fails there.
  constexpr int first_line = first_line_of(Kind::create_log_window);
  return guarded(Kind::create_log_window, first_line, [&](int& line) -> Ref {
    Ref record = scope_new();
    auto* scope = reinterpret_cast<Scope*>(record.get());
    scope->app = Py_NewRef(app);

    line = at::check_window;
    if (window_usable(app)) {
      line = at::deiconify;
      call_method(log_window(app).get(), constants.deiconify);
      line = at::lift;
      call_method(log_window(app).get(), constants.lift);
      return none();
    }

    line = at::new_toplevel;
    {
      Ref toplevel = attr(global(constants.tk).get(), constants.Toplevel);
      Ref root = attr(app, constants.root);
      Ref window = call(toplevel.get(), root.get());
      set_attr(app, constants.log_window, window.get());
    }

    line = at::title;
    {
      Ref window = log_window(app);
      Ref title = translated(constants.window_title);
      call_method(window.get(), constants.title, title.get());
    }

    line = at::load_config;
    Ref config = call(global(constants.load_config).get());
    line = at::width;
    Ref width = require(
        PyObject_Call(attr(config.get(), constants.get).get(), constants.get_width, nullptr));
    line = at::height;
    Ref height = require(
        PyObject_Call(attr(config.get(), constants.get).get(), constants.get_height, nullptr));
    line = at::x;
    Ref x = call_method(config.get(), constants.get, constants.log_window_x,
                        centred(app, constants.winfo_screenwidth, width.get()).get());
    line = at::y;
    Ref y = call_method(config.get(), constants.get, constants.log_window_y,
                        centred(app, constants.winfo_screenheight, height.get()).get());

    line = at::geometry;
    {
      Ref window = log_window(app);
      Ref geometry = geometry_string(width.get(), height.get(), x.get(), y.get());
      call_method(window.get(), constants.geometry, geometry.get());
    }

    line = at::def_save_window_geometry;
    Ref save_window_geometry =
        function_new(Kind::save_window_geometry, scope, constants.defaults_none);
    line = at::bind_configure;
    call_method(log_window(app).get(), constants.bind, constants.configure_event,
                save_window_geometry.get());

    line = at::shadow;
    Ref shadow;
    {
      Ref canvas = attr(global(constants.tk).get(), constants.Canvas);
      Ref window = log_window(app);
      shadow = call_kw(canvas.get(), window.get(), constants.kw_shadow,
                       {{constants.width, width.get()},
                        {constants.height, height.get()},
                        {constants.bg, constants.colour_shadow},
                        {constants.highlightthickness, constants.no_highlight}});
    }
    line = at::place_shadow;
    call_method_kw(
        shadow.get(), constants.place, constants.kw_place_shadow,
        {{constants.x, constants.shadow_offset}, {constants.y, constants.shadow_offset}});

    line = at::main_frame;
    Ref main_frame;
    {
      Ref frame = attr(global(constants.tk).get(), constants.Frame);
      Ref window = log_window(app);
      main_frame = call_kw(frame.get(), window.get(), constants.kw_main_frame,
                           {{constants.bg, constants.colour_white},
                            {constants.padx, constants.card_padding},
                            {constants.pady, constants.card_padding},
                            {constants.highlightthickness, constants.ring_thickness},
                            {constants.highlightbackground, constants.colour_ring}});
    }
    line = at::place_main_frame;
    call_method_kw(main_frame.get(), constants.place, constants.kw_place_main_frame,
                   {{constants.x, constants.card_origin},
                    {constants.y, constants.card_origin},
                    {constants.width, width.get()},
                    {constants.height, height.get()}});
    line = at::lift_main_frame;
    call_method(main_frame.get(), constants.lift);

    line = at::title_label;
    Ref title_label;
    {
      Ref label = attr(global(constants.tk).get(), constants.Label);
      Ref text = translated(constants.window_title);
      title_label = call_kw(label.get(), main_frame.get(), constants.kw_label,
                            {{constants.text, text.get()},
                             {constants.font, constants.font_title},
                             {constants.bg, constants.colour_white},
                             {constants.fg, constants.colour_blue}});
    }
    line = at::pack_title_label;
    call_method_kw(title_label.get(), constants.pack, constants.kw_pady,
                   {{constants.pady, constants.pad_below}});

    line = at::text_area;
    {
      Ref scrolled_text = attr(global(constants.scrolledtext).get(), constants.ScrolledText);
      Ref text_area = call_kw(scrolled_text.get(), main_frame.get(), constants.kw_text_area,
                              {{constants.state, constants.disabled},
                               {constants.wrap, constants.word},
                               {constants.bg, constants.colour_shadow},
                               {constants.fg, constants.colour_text},
                               {constants.font, constants.font_text},
                               {constants.relief, constants.flat},
                               {constants.borderwidth, constants.no_border},
                               // One line asked for, so that the button bar packed after it
                               // keeps its room in a card smaller than Tk's default 24 lines;
                               // expand still gives the text area all that is left.
                               {constants.height, constants.text_area_lines}});
      set_attr(app, constants.text_area, text_area.get());
    }
    line = at::pack_text_area;
    call_method_kw(attr(app, constants.text_area).get(), constants.pack,
                   constants.kw_pack_text_area,
                   {{constants.expand, Py_True},
                    {constants.fill, constants.both},
                    {constants.pady, constants.pad_below}});

    line = at::redirector;
    Ref redirector;
    {
      Ref make_redirector = global(constants.TextAreaRedirector);
      Ref text_area = attr(app, constants.text_area);
      Ref window = log_window(app);
      redirector = call(make_redirector.get(), text_area.get(), window.get());
    }
    line = at::redirect_stdout;
    set_attr(global(constants.sys).get(), constants.std_out, redirector.get());
    line = at::redirect_stderr;
    set_attr(global(constants.sys).get(), constants.std_err, redirector.get());

    line = at::btn_frame;
    Ref btn_frame;
    {
      Ref frame = attr(global(constants.tk).get(), constants.Frame);
      btn_frame = call_kw(frame.get(), main_frame.get(), constants.kw_bg,
                          {{constants.bg, constants.colour_white}});
    }
    line = at::pack_btn_frame;
    call_method_kw(btn_frame.get(), constants.pack, constants.kw_fill_pady,
                   {{constants.fill, constants.fill_x}, {constants.pady, constants.pad_bar}});

    line = at::def_copy_log;
    Ref copy_log = function_new(Kind::copy_log, scope, nullptr);
    line = at::def_clear_log;
    Ref clear_log = function_new(Kind::clear_log, scope, nullptr);

    line = at::btn_copy;
    Ref btn_copy = button(btn_frame.get(), constants.copy_text, copy_log.get(),
                          constants.colour_blue, constants.colour_blue_active);
    line = at::pack_btn_copy;
    call_method_kw(btn_copy.get(), constants.pack, constants.kw_side_padx,
                   {{constants.side, constants.left}, {constants.padx, constants.pad_copy}});
    line = at::btn_clear;
    Ref btn_clear = button(btn_frame.get(), constants.clear_text, clear_log.get(),
                           constants.colour_slate, constants.colour_slate_active);
    line = at::pack_btn_clear;
    call_method_kw(btn_clear.get(), constants.pack, constants.kw_side,
                   {{constants.side, constants.left}});

    line = at::feedback_label;
    {
      Ref label = attr(global(constants.tk).get(), constants.Label);
      scope->feedback_label = call_kw(label.get(), btn_frame.get(), constants.kw_label,
                                      {{constants.text, constants.empty_str},
                                       {constants.font, constants.font_feedback},
                                       {constants.bg, constants.colour_white},
                                       {constants.fg, constants.colour_blue}})
                                  .release();
    }
    line = at::pack_feedback_label;
    call_method_kw(Ref::borrow(scope->feedback_label).get(), constants.pack, constants.kw_side_padx,
                   {{constants.side, constants.right}, {constants.padx, constants.pad_feedback}});

    line = at::def_close_callback;
    {
      Ref window = log_window(app);
      Ref close_callback = function_new(Kind::close_request, scope, nullptr);
      call_method(window.get(), constants.protocol, constants.wm_delete_window,
                  close_callback.get());
    }

    line = at::initial_setup_prints;
    call(global(constants.initial_setup_prints).get(), cell_app(scope).get());
    return none();
  });
}

}  // namespace log_manager
