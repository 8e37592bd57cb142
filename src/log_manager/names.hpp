// Every constant the module makes at import: interned names, texts, integers and tuples.
#pragma once

#include "host/host.hpp"
#include "log_manager/kinds.hpp"
#include "support/ref.hpp"

namespace log_manager {

// Identifiers: made interned and hashed. (field, text)
#define LOG_MANAGER_IDENTIFIERS(X)                  \
  X(log_manager, "log_manager")                     \
  X(tk, "tk")                                       \
  X(tkinter, "tkinter")                             \
  X(scrolledtext, "scrolledtext")                   \
  X(sys, "sys")                                     \
  X(create_log_window, "create_log_window")         \
  X(hide_log, "hide_log")                           \
  X(dunder_test, "__test__")                        \
  X(dunder_spec, "__spec__")                        \
  X(initializing, "_initializing")                  \
  X(Toplevel, "Toplevel")                           \
  X(Canvas, "Canvas")                               \
  X(Frame, "Frame")                                 \
  X(Label, "Label")                                 \
  X(Button, "Button")                               \
  X(ScrolledText, "ScrolledText")                   \
  X(title, "title")                                 \
  X(geometry, "geometry")                           \
  X(bind, "bind")                                   \
  X(winfo_exists, "winfo_exists")                   \
  X(winfo_screenwidth, "winfo_screenwidth")         \
  X(winfo_screenheight, "winfo_screenheight")       \
  X(deiconify, "deiconify")                         \
  X(lift, "lift")                                   \
  X(withdraw, "withdraw")                           \
  X(place, "place")                                 \
  X(pack, "pack")                                   \
  X(config, "config")                               \
  X(get, "get")                                     \
  X(delete_, "delete")                              \
  X(clipboard_clear, "clipboard_clear")             \
  X(clipboard_append, "clipboard_append")           \
  X(after, "after")                                 \
  X(protocol, "protocol")                           \
  X(std_out, "stdout")                              \
  X(std_err, "stderr")                              \
  X(split, "split")                                 \
  X(replace, "replace")                             \
  X(co_argcount, "co_argcount")                     \
  X(co_nlocals, "co_nlocals")                       \
  X(co_varnames, "co_varnames")                     \
  X(width, "width")                                 \
  X(height, "height")                               \
  X(x, "x")                                         \
  X(y, "y")                                         \
  X(bg, "bg")                                       \
  X(fg, "fg")                                       \
  X(highlightthickness, "highlightthickness")       \
  X(highlightbackground, "highlightbackground")     \
  X(padx, "padx")                                   \
  X(pady, "pady")                                   \
  X(text, "text")                                   \
  X(font, "font")                                   \
  X(state, "state")                                 \
  X(wrap, "wrap")                                   \
  X(relief, "relief")                               \
  X(borderwidth, "borderwidth")                     \
  X(command, "command")                             \
  X(activebackground, "activebackground")           \
  X(activeforeground, "activeforeground")           \
  X(expand, "expand")                               \
  X(fill, "fill")                                   \
  X(side, "side")                                   \
  X(normal, "normal")                               \
  X(disabled, "disabled")                           \
  X(word, "word")                                   \
  X(flat, "flat")                                   \
  X(both, "both")                                   \
  X(fill_x, "x")                                    \
  X(left, "left")                                   \
  X(right, "right")                                 \
  X(bold, "bold")                                   \
  X(wm_delete_window, "WM_DELETE_WINDOW")

// Plain texts: decoded from UTF-8 and hashed. (field, text)
#define LOG_MANAGER_TEXTS(X)                                       \
  X(window_title, "Log do Tessaline \xF0\x9F\x96\x8B\xEF\xB8\x8F") \
  X(copy_text, "Copiar Log")                                       \
  X(clear_text, "Limpar Log")                                      \
  X(copied_text, "Copiado!")                                       \
  X(cleared_text, "Log limpo!")                                    \
  X(colour_shadow, "#F8FAFC")                                      \
  X(colour_white, "#ffffff")                                       \
  X(colour_ring, "#E2E8F0")                                        \
  X(colour_blue, "#2563EB")                                        \
  X(colour_text, "#222")                                           \
  X(colour_fff, "#fff")                                            \
  X(colour_blue_active, "#1746A2")                                 \
  X(colour_slate, "#64748B")                                       \
  X(colour_slate_active, "#475569")                                \
  X(font_ui, "Segoe UI")                                           \
  X(font_mono, "Segoe UI Mono")                                    \
  X(index_start, "1.0")                                            \
  X(index_end_1c, "end-1c")                                        \
  X(index_end, "end")                                              \
  X(configure_event, "<Configure>")                                \
  X(offset_mark, "+")                                              \
  X(size_mark, "x")

// Integers, named by what they are for. (field, value)
#define LOG_MANAGER_INTEGERS(X)                                                              \
  X(default_width, 800) X(default_height, 600) X(centre_divisor, 2) X(shadow_offset, 8)     \
  X(no_highlight, 0) X(card_padding, 20) X(ring_thickness, 2) X(card_origin, 0)              \
  X(no_border, 0) X(button_padx, 16) X(button_pady, 6) X(feedback_delay_ms, 1500)          \
  X(text_area_lines, 1)

// Values made of the constants above, and the keyword names of every keyword call (kw_...),
// in the order the call site pairs them with their values.
#define LOG_MANAGER_TUPLES(X)                                                                 \
  X(get_width) X(get_height) X(defaults_none) X(font_title) X(font_text) X(font_button)      \
  X(font_feedback) X(pad_below) X(pad_bar) X(pad_copy) X(pad_feedback) X(kw_replace_code)    \
  X(kw_shadow) X(kw_main_frame) X(kw_label) X(kw_text_area) X(kw_bg) X(kw_button)            \
  X(kw_place_shadow) X(kw_place_main_frame) X(kw_pady) X(kw_pack_text_area) X(kw_fill_pady) \
  X(kw_side_padx) X(kw_side) X(kw_state) X(kw_text)

/// What each function kind shows of itself, made from its row of the kind table.
struct KindObjects {
  PyObject* name;       // __name__, interned
  PyObject* qualname;   // __qualname__, interned
  PyObject* doc;        // __doc__; NULL shows as None
  PyObject* parameter;  // the interned parameter name; NULL without parameters
  PyObject* code;       // __code__
};

/// Every constant, made once by the exec phase and shared by all calls.
struct Constants {
#define LOG_MANAGER_FIELD(field, ...) PyObject* field;
  LOG_MANAGER_HOST_NAMES(LOG_MANAGER_FIELD)
  LOG_MANAGER_IDENTIFIERS(LOG_MANAGER_FIELD)
  LOG_MANAGER_TEXTS(LOG_MANAGER_FIELD)
  LOG_MANAGER_INTEGERS(LOG_MANAGER_FIELD)
  LOG_MANAGER_TUPLES(LOG_MANAGER_FIELD)
#undef LOG_MANAGER_FIELD
  PyObject* empty_tuple;
  PyObject* empty_str;
  KindObjects kinds[kind_count];
};
extern Constants constants;

inline const KindObjects& objects_of(Kind kind) { return constants.kinds[static_cast<int>(kind)]; }

/// The names, texts, integers and the kinds' names and docs (before the function type).
void make_constants();
/// The tuples (after the function type).
void make_tuples();
/// The code objects of the eight kinds.
void make_code_objects();

}  // namespace log_manager
