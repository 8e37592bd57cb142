// The eight kinds of function object, one row each: everything that differs between them;
// and the lines of the module's source that their traceback entries name.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

namespace log_manager {

struct Function;

/// C++ names by role; the Python names are in the rows.
enum class Kind : std::uint8_t {
  create_log_window,
  save_window_geometry,
  copy_log,
  copy_feedback_reset,  // clears the feedback after "Copiado!"
  clear_log,
  clear_feedback_reset,  // clears the feedback after "Log limpo!"
  close_request,         // the window's close button
  hide_log,
};
inline constexpr int kind_count = 8;

/// How a kind binds its arguments: one parameter (required, or optional as `event`), or none.
enum class Convention : std::uint8_t { one_required, one_optional, none };

/// A body runs once the arguments are bound; `argument` is the bound one (borrowed), or NULL.
using Body = PyObject* (*)(Function* self, PyObject* argument) noexcept;

PyObject* create_log_window_body(Function* self, PyObject* app) noexcept;
PyObject* save_window_geometry_body(Function* self, PyObject* event) noexcept;
PyObject* copy_log_body(Function* self, PyObject*) noexcept;
PyObject* copy_feedback_reset_body(Function* self, PyObject*) noexcept;
PyObject* clear_log_body(Function* self, PyObject*) noexcept;
PyObject* clear_feedback_reset_body(Function* self, PyObject*) noexcept;
PyObject* close_request_body(Function* self, PyObject*) noexcept;
PyObject* hide_log_body(Function* self, PyObject* app) noexcept;

/// The file that the module's code objects and traceback entries name.
inline constexpr char source_file[] = "log_manager.py";
inline constexpr char lambda_code_name[] = "<lambda>";

// The lines of that source, by step, grouped by the function the step is in (`init`: the
// module's own statements, run by the import), each function's steps in source order. A
// failing step's traceback entry names its line. This is the one place a line is written: the
// kind rows below take their first lines from here, and the import and every body set their
// current line from here (as `lines::FUNCTION::STEP`). Checked at the end of this file.
// (function, step, line)
#define LOG_MANAGER_SOURCE_LINES(X)                                                        \
  X(init, prepare, 1) /* the exec phase's own steps before the first statement */          \
  X(init, import_tkinter, 1)                                                               \
  X(init, import_scrolledtext, 2)                                                          \
  X(init, import_sys, 3)                                                                   \
  X(init, import_i18n, 4)                                                                  \
  X(init, read_underscore, 5)                                                              \
  X(init, import_text_area_redirector, 7)                                                  \
  X(init, import_app_logger, 8)                                                            \
  X(init, import_config_manager, 9)                                                        \
  X(init, def_create_log_window, 11)                                                       \
  X(init, def_hide_log, 95)                                                                \
  X(init, new_test_dict, 1)                                                                \
  X(create_log_window, check_window, 12)                                                   \
  X(create_log_window, deiconify, 13)                                                      \
  X(create_log_window, lift, 14)                                                           \
  X(create_log_window, new_toplevel, 16)                                                   \
  X(create_log_window, title, 17)                                                          \
  X(create_log_window, load_config, 20)                                                    \
  X(create_log_window, width, 21)                                                          \
  X(create_log_window, height, 22)                                                         \
  X(create_log_window, x, 23)                                                              \
  X(create_log_window, y, 24)                                                              \
  X(create_log_window, geometry, 26)                                                       \
  X(create_log_window, def_save_window_geometry, 29)                                       \
  X(create_log_window, bind_configure, 44)                                                 \
  X(create_log_window, shadow, 45)                                                         \
  X(create_log_window, place_shadow, 46)                                                   \
  X(create_log_window, main_frame, 48)                                                     \
  X(create_log_window, place_main_frame, 49)                                               \
  X(create_log_window, lift_main_frame, 50)                                                \
  X(create_log_window, title_label, 52)                                                    \
  X(create_log_window, pack_title_label, 53)                                               \
  X(create_log_window, text_area, 55)                                                      \
  X(create_log_window, pack_text_area, 65)                                                 \
  X(create_log_window, redirector, 66)                                                     \
  X(create_log_window, redirect_stdout, 67)                                                \
  X(create_log_window, redirect_stderr, 68)                                                \
  X(create_log_window, btn_frame, 70)                                                      \
  X(create_log_window, pack_btn_frame, 71)                                                 \
  X(create_log_window, def_copy_log, 72)                                                   \
  X(create_log_window, def_clear_log, 80)                                                  \
  X(create_log_window, btn_copy, 86)                                                       \
  X(create_log_window, pack_btn_copy, 87)                                                  \
  X(create_log_window, btn_clear, 88)                                                      \
  X(create_log_window, pack_btn_clear, 89)                                                 \
  X(create_log_window, feedback_label, 90)                                                 \
  X(create_log_window, pack_feedback_label, 91)                                            \
  X(create_log_window, def_close_callback, 92)                                             \
  X(create_log_window, initial_setup_prints, 93)                                           \
  X(save_window_geometry, check_window, 30)                                                \
  X(save_window_geometry, geom, 31)                                                        \
  X(save_window_geometry, parts, 33)                                                       \
  X(save_window_geometry, three_parts, 34)                                                 \
  X(save_window_geometry, w_h, 35)                                                         \
  X(save_window_geometry, two_sizes, 36)                                                   \
  X(save_window_geometry, load_config, 37)                                                 \
  X(save_window_geometry, store_width, 38)                                                 \
  X(save_window_geometry, store_height, 39)                                                \
  X(save_window_geometry, store_x, 40)                                                     \
  X(save_window_geometry, store_y, 41)                                                     \
  X(save_window_geometry, save_config, 42)                                                 \
  X(copy_log, text_area_normal, 73)                                                        \
  X(copy_log, log_text, 74)                                                                \
  X(copy_log, text_area_disabled, 75)                                                      \
  X(copy_log, clipboard_clear, 76)                                                         \
  X(copy_log, clipboard_append, 77)                                                        \
  X(copy_log, confirm, 78)                                                                 \
  X(copy_log, def_reset, 79)                                                               \
  X(copy_feedback_reset, blank_feedback, 79)                                               \
  X(clear_log, text_area_normal, 81)                                                       \
  X(clear_log, delete_text, 82)                                                            \
  X(clear_log, text_area_disabled, 83)                                                     \
  X(clear_log, confirm, 84)                                                                \
  X(clear_log, def_reset, 85)                                                              \
  X(clear_feedback_reset, blank_feedback, 85)                                              \
  X(close_request, hide_log, 92)                                                           \
  X(hide_log, check_window, 96)                                                            \
  X(hide_log, withdraw, 97)

// clang-tidy would put `step` in parentheses; it is the name declared, not an expression.
namespace lines {
#define LOG_MANAGER_LINE(function, step, line)                                \
  namespace function {                                                        \
  inline constexpr int step = line; /* NOLINT(bugprone-macro-parentheses) */ \
  }
LOG_MANAGER_SOURCE_LINES(LOG_MANAGER_LINE)
#undef LOG_MANAGER_LINE
}  // namespace lines

/// One step of the table for the checks: the index of its function (a Kind, or kind_count
/// for the module's statements) and its line.
struct SourceLine {
  int function;
  int line;
};

namespace line_functions {
using enum Kind;
inline constexpr Kind init = static_cast<Kind>(kind_count);
}  // namespace line_functions

inline constexpr SourceLine source_lines[] = {
#define LOG_MANAGER_LINE(function, step, line) \
  {static_cast<int>(line_functions::function), line},
    LOG_MANAGER_SOURCE_LINES(LOG_MANAGER_LINE)
#undef LOG_MANAGER_LINE
};

consteval int highest_source_line() {
  int highest = 0;
  for (const SourceLine& step : source_lines) highest = step.line > highest ? step.line : highest;
  return highest;
}

/// The last line of the source, and so the bound of the traceback entries' cache of code
/// objects (one per line): no line of the table lies beyond it.
inline constexpr int last_source_line = highest_source_line();

struct KindRow {
  // The small fields together: apart, each would be padded to a pointer's width.
  Kind kind;
  Convention convention;
  int first_line;              // of its code object, and of a binding refusal's entry
  const char* name;            // __name__, and the name the binding refusals give
  const char* qualname;        // __qualname__ and repr
  const char* traceback_name;  // the name of its traceback entries
  const char* code_name;       // __code__.co_name
  std::span<const char* const> varnames;  // the parameter first (if any), then the locals
  const char* doc;                        // nullptr: None
  Body body;
};

namespace varnames {
inline constexpr const char* create_log_window[] = {
    "app", "config", "width", "height", "x", "y", "save_window_geometry", "shadow",
    "main_frame", "title_label", "redirector", "btn_frame", "copy_log", "clear_log",
    "btn_copy", "btn_clear", "feedback_label"};
inline constexpr const char* save_window_geometry[] = {"event", "geom", "parts", "w_h", "config"};
inline constexpr const char* copy_log[] = {"log_text"};
inline constexpr const char* hide_log[] = {"app"};
}  // namespace varnames

inline constexpr KindRow kind_rows[] = {
    {Kind::create_log_window, Convention::one_required, lines::init::def_create_log_window,
     "create_log_window", "create_log_window", "log_manager.create_log_window",
     "create_log_window", varnames::create_log_window, "create_log_window(app)",
     create_log_window_body},
    {Kind::save_window_geometry, Convention::one_optional,
     lines::create_log_window::def_save_window_geometry, "save_window_geometry",
     "create_log_window.<locals>.save_window_geometry",
     "log_manager.create_log_window.save_window_geometry", "save_window_geometry",
     varnames::save_window_geometry, nullptr, save_window_geometry_body},
    {Kind::copy_log, Convention::none, lines::create_log_window::def_copy_log, "copy_log",
     "create_log_window.<locals>.copy_log", "log_manager.create_log_window.copy_log", "copy_log",
     varnames::copy_log, nullptr, copy_log_body},
    {Kind::copy_feedback_reset, Convention::none, lines::copy_log::def_reset, "lambda",
     "create_log_window.<locals>.copy_log.<locals>.<lambda>",
     "log_manager.create_log_window.copy_log.lambda", lambda_code_name, {}, nullptr,
     copy_feedback_reset_body},
    {Kind::clear_log, Convention::none, lines::create_log_window::def_clear_log, "clear_log",
     "create_log_window.<locals>.clear_log", "log_manager.create_log_window.clear_log",
     "clear_log", {}, nullptr, clear_log_body},
    {Kind::clear_feedback_reset, Convention::none, lines::clear_log::def_reset, "lambda1",
     "create_log_window.<locals>.clear_log.<locals>.<lambda>",
     "log_manager.create_log_window.clear_log.lambda1", lambda_code_name, {}, nullptr,
     clear_feedback_reset_body},
    {Kind::close_request, Convention::none, lines::create_log_window::def_close_callback,
     "lambda2", "create_log_window.<locals>.<lambda>", "log_manager.create_log_window.lambda2",
     lambda_code_name, {}, nullptr, close_request_body},
    {Kind::hide_log, Convention::one_required, lines::init::def_hide_log, "hide_log", "hide_log",
     "log_manager.hide_log", "hide_log", varnames::hide_log, "hide_log(app)", hide_log_body},
};

constexpr const KindRow& row_of(Kind kind) { return kind_rows[static_cast<int>(kind)]; }

/// What the order of the rows used to guarantee by hand.
consteval bool rows_consistent() {
  if (std::size(kind_rows) != static_cast<std::size_t>(kind_count)) return false;
  for (int i = 0; i < kind_count; ++i) {
    const KindRow& row = kind_rows[i];
    if (static_cast<int>(row.kind) != i) return false;  // a row's place is its kind
    // A kind with a parameter names it first among its variables.
    if (row.convention != Convention::none && row.varnames.empty()) return false;
  }
  return true;
}
static_assert(rows_consistent(), "the kind table is out of step with Kind");

/// The number of positional parameters (the code object's co_argcount).
constexpr int argcount_of(const KindRow& row) { return row.convention == Convention::none ? 0 : 1; }

/// The statement of the module that makes `kind`, and the first line of its code.
constexpr int first_line_of(Kind kind) { return row_of(kind).first_line; }

/// The first line of a function of the line table: its row's; 1 for the module's statements.
constexpr int first_line_of_function(int function) {
  return function == kind_count ? 1 : kind_rows[function].first_line;
}

/// The last line of a function of the line table: that of its last step; the module's
/// statements span the whole source.
consteval int last_line_of_function(int function) {
  if (function == kind_count) return last_source_line;
  int last = first_line_of_function(function);
  for (const SourceLine& step : source_lines) {
    if (step.function == function && step.line > last) last = step.line;
  }
  return last;
}

/// What the line table promises: a function's steps lie at or after its first line and, for
/// the eight kinds, in source order; and no step lies in the body of a function nested in its
/// own (a function at the lines after its first line, up to its last step). The module's
/// statements are not in order: the first and last sit on line 1.
consteval bool source_lines_consistent() {
  int previous[kind_count + 1] = {};
  for (const SourceLine& step : source_lines) {
    const int own = step.function;
    if (step.line < first_line_of_function(own)) return false;
    if (own != kind_count && step.line < previous[own]) return false;
    previous[own] = step.line;
    for (int other = 0; other < kind_count; ++other) {
      const int first = first_line_of_function(other);
      const int last = last_line_of_function(other);
      const bool nested = other != own && first >= first_line_of_function(own) &&
                          last <= last_line_of_function(own);
      if (nested && step.line > first && step.line <= last) return false;
    }
  }
  return true;
}
static_assert(source_lines_consistent(), "the line table is out of step with the kind rows");

}  // namespace log_manager
