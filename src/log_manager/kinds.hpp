// The eight kinds of function object, one row each: everything that differs between them.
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
/// The last line of that source. The traceback entries keep a code object per line up to it;
/// the rows' lines are checked against it below.
inline constexpr int last_source_line = 97;
inline constexpr char lambda_code_name[] = "<lambda>";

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
    {Kind::create_log_window, Convention::one_required, 11, "create_log_window",
     "create_log_window", "log_manager.create_log_window", "create_log_window",
     varnames::create_log_window, "create_log_window(app)", create_log_window_body},
    {Kind::save_window_geometry, Convention::one_optional, 29, "save_window_geometry",
     "create_log_window.<locals>.save_window_geometry",
     "log_manager.create_log_window.save_window_geometry", "save_window_geometry",
     varnames::save_window_geometry, nullptr, save_window_geometry_body},
    {Kind::copy_log, Convention::none, 72, "copy_log", "create_log_window.<locals>.copy_log",
     "log_manager.create_log_window.copy_log", "copy_log", varnames::copy_log, nullptr,
     copy_log_body},
    {Kind::copy_feedback_reset, Convention::none, 79, "lambda",
     "create_log_window.<locals>.copy_log.<locals>.<lambda>",
     "log_manager.create_log_window.copy_log.lambda", lambda_code_name, {}, nullptr,
     copy_feedback_reset_body},
    {Kind::clear_log, Convention::none, 80, "clear_log", "create_log_window.<locals>.clear_log",
     "log_manager.create_log_window.clear_log", "clear_log", {}, nullptr, clear_log_body},
    {Kind::clear_feedback_reset, Convention::none, 85, "lambda1",
     "create_log_window.<locals>.clear_log.<locals>.<lambda>",
     "log_manager.create_log_window.clear_log.lambda1", lambda_code_name, {}, nullptr,
     clear_feedback_reset_body},
    {Kind::close_request, Convention::none, 92, "lambda2", "create_log_window.<locals>.<lambda>",
     "log_manager.create_log_window.lambda2", lambda_code_name, {}, nullptr, close_request_body},
    {Kind::hide_log, Convention::one_required, 95, "hide_log", "hide_log", "log_manager.hide_log",
     "hide_log", varnames::hide_log, "hide_log(app)", hide_log_body},
};

constexpr const KindRow& row_of(Kind kind) { return kind_rows[static_cast<int>(kind)]; }

/// What the order of the rows used to guarantee by hand.
consteval bool rows_consistent() {
  if (std::size(kind_rows) != static_cast<std::size_t>(kind_count)) return false;
  for (int i = 0; i < kind_count; ++i) {
    const KindRow& row = kind_rows[i];
    if (static_cast<int>(row.kind) != i) return false;  // a row's place is its kind
    if (row.first_line < 1 || row.first_line > last_source_line) return false;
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

}  // namespace log_manager
