// The module log_terminal: the Terminal type, its Batch, the Style it hands out, and the
// palette and width helpers the host's tests and Tk side use.
#include "support/ref.hpp"  // Python.h first

#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "terminal/screen.hpp"
#include "terminal/writer.hpp"

namespace log_terminal {
namespace {

using support::PythonError;
using support::Ref;
using support::require;
using support::require_status;
using terminal::Screen;
using terminal::Style;

struct ModuleState {
  PyTypeObject* terminal_type;
  PyTypeObject* batch_type;
  PyTypeObject* style_type;
  PyObject* combining;         // unicodedata's
  PyObject* category;
  PyObject* east_asian_width;
  terminal::Widths* widths;
};

ModuleState* state_of(PyObject* module) {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// Below this many characters a text is parsed without letting go of the interpreter lock:
// taking it back can cost a switch interval (5 ms) while another thread runs Python code.
constexpr Py_ssize_t kParseAside = 16384;
// A batch goes to Tk in pieces of about this many lines; Tcl inserts one at a time.
constexpr std::size_t kPieceLines = 2000;
constexpr std::size_t kPieceBytes = 1 << 18;

/// Runs `body`; a C++ exception that crossed it becomes a Python error (MemoryError for
/// bad_alloc). For the functions that let go of the interpreter lock and take it back, or run
/// Python code (which may do so), on any thread. They are not noexcept: on 3.13 a daemon thread
/// that takes it back while the interpreter exits is ended by pthread_exit, whose forced unwind
/// must pass (a noexcept frame would turn it into std::terminate), and must find no Ref alive
/// in our frames (releasing it without the interpreter lock would break it). No C++ exception
/// of ours leaves them.
template <class F>
auto unwindable(F&& body, decltype(body()) failed) -> decltype(body()) {
  try {
    return body();
  } catch (const PythonError&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  }
  return failed;
}

/// unwindable(), for a function handed to CPython that runs no Python code and keeps the
/// interpreter lock.
template <class F>
auto guarded(F&& body, decltype(body()) failed) noexcept -> decltype(body()) {
  try {
    return unwindable(std::forward<F>(body), failed);
  } catch (...) {
    // Nothing leaves a noexcept function; and no terminate path is compiled in, which would
    // tie the module to a newer C++ runtime (GCC 14's __cxa_call_terminate).
    PyErr_SetString(PyExc_SystemError, "an unknown C++ exception in log_terminal");
    return failed;
  }
}

/// `new T(args...)`, with MemoryError for an allocation that fails.
template <class T, class... Args>
T* make(Args&&... args) {
  try {
    return new T(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    throw PythonError{};
  }
}

// Widths.

int width_from_database(ModuleState* st, char32_t c) {
  Ref ch = require(PyUnicode_FromOrdinal(static_cast<int>(c)));
  Ref combining = require(PyObject_CallOneArg(st->combining, ch.get()));
  if (PyLong_AsLong(combining.get()) != 0) return 0;
  Ref category = require(PyObject_CallOneArg(st->category, ch.get()));
  for (const char* zero : {"Mn", "Me", "Cf"}) {
    if (PyUnicode_CompareWithASCIIString(category.get(), zero) == 0) return 0;
  }
  Ref east = require(PyObject_CallOneArg(st->east_asian_width, ch.get()));
  for (const char* wide : {"W", "F"}) {
    if (PyUnicode_CompareWithASCIIString(east.get(), wide) == 0) return 2;
  }
  return 1;
}

/// Looks up, with the interpreter lock, the width of every code point of `text` not known yet.
void learn_widths(ModuleState* st, PyObject* text) {
  if (PyUnicode_IS_ASCII(text)) return;
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char32_t c = PyUnicode_READ(kind, data, i);
    if (c < 0xa0 || (c >= 0xd800 && c <= 0xdfff) || st->widths->known(c)) continue;
    st->widths->set(c, width_from_database(st, c));
  }
}

std::u32string code_points(PyObject* text) {
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  std::u32string out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    char32_t c = PyUnicode_READ(kind, data, i);
    if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
    out.push_back(c);
  }
  return out;
}

// Style.

PyStructSequence_Field style_fields[] = {
    {"fg", "the foreground as \"#rrggbb\", or None for the widget's own"},
    {"bg", "the background as \"#rrggbb\", or None for the widget's own"},
    {"bold", nullptr},
    {"italic", nullptr},
    {"underline", nullptr},
    {"reverse", nullptr},
    {nullptr, nullptr},
};

PyStructSequence_Desc style_desc = {
    "log_terminal.Style",
    "How a run of text looks: (fg, bg, bold, italic, underline, reverse). The plain style is "
    "None, not a Style.",
    style_fields,
    6,
};

Ref colour_text(long rgb) {
  if (rgb < 0) return Ref::borrow(Py_None);
  char text[8];
  PyOS_snprintf(text, sizeof text, "#%06lx", rgb & 0xffffff);
  return require(PyUnicode_FromString(text));
}

Ref make_style(ModuleState* st, Style s) {
  if (s == terminal::kPlain) return Ref::borrow(Py_None);
  Ref style = require(PyStructSequence_New(st->style_type));
  PyStructSequence_SetItem(style.get(), 0, colour_text(terminal::foreground(s)).release());
  PyStructSequence_SetItem(style.get(), 1, colour_text(terminal::background(s)).release());
  const Style flags[] = {terminal::kBold, terminal::kItalic, terminal::kUnderline,
                         terminal::kReverse};
  for (int k = 0; k < 4; ++k) {
    PyStructSequence_SetItem(style.get(), 2 + k, Py_NewRef((s & flags[k]) ? Py_True : Py_False));
  }
  return style;
}

Ref tag_name(Style s) {
  return require(PyUnicode_FromFormat("log_style_%llx", static_cast<unsigned long long>(s)));
}

// Text out, with the markers of cut lines.

Ref default_marker(unsigned long long count) {
  char text[96];
  PyOS_snprintf(text, sizeof text, " [\xe2\x80\xa6 %llu caracteres a mais, n\xc3\xa3o mostrados]",
                count);
  return require(PyUnicode_FromString(text));
}

/// The marker's text for `hidden` characters, from the terminal's `marker` callable. The
/// count is no Ref while the marker runs: see unwindable().
Ref marker_text(PyObject* marker, std::uint64_t hidden) {
  if (marker == nullptr || marker == Py_None) {
    return default_marker(static_cast<unsigned long long>(hidden));
  }
  PyObject* count = PyLong_FromUnsignedLongLong(hidden);
  if (count == nullptr) throw PythonError{};
  PyObject* made = PyObject_CallOneArg(marker, count);
  Py_DECREF(count);
  Ref text = require(made);
  if (!PyUnicode_Check(text.get())) {
    PyErr_Format(PyExc_TypeError, "the marker must return str, not %.200s",
                 Py_TYPE(text.get())->tp_name);
    throw PythonError{};
  }
  return text;
}

void append_marker(std::string& out, PyObject* marker, std::uint64_t hidden) {
  Ref text = marker_text(marker, hidden);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) {
    // A lone surrogate in the marker: shown replaced, as everywhere.
    PyErr_Clear();
    Ref bytes = require(PyUnicode_AsEncodedString(text.get(), "utf-8", "replace"));
    out.append(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return;
  }
  out.append(utf8, static_cast<std::size_t>(size));
}

Ref text_of(const std::string& utf8) {
  return require(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
}

Ref segments_text(PyObject* marker, const std::vector<terminal::Segment>& segments) {
  std::string out;
  for (const auto& segment : segments) {
    out += segment.text;
    if (segment.hidden != 0) append_marker(out, marker, segment.hidden);
  }
  return text_of(out);
}

// The terminal's lock. Parsing a large text, and putting a large batch together, run without
// the interpreter lock and take this one there, letting go of it before they take the
// interpreter lock back; everything else takes it with the interpreter lock held. So a thread
// waiting for it never waits for one that needs the interpreter lock.

struct TerminalObject {
  PyObject_HEAD
  Screen* screen;
  std::mutex* lock;
  PyObject* module;
  PyObject* marker;
  std::uint64_t max_lines, cut, max_chars, screen_lines;
};

class Held {
 public:
  explicit Held(TerminalObject* self) : lock_(*self->lock) { lock_.lock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { lock_.unlock(); }

 private:
  std::mutex& lock_;
};

ModuleState* state_of(TerminalObject* self) { return state_of(self->module); }

// Batch.

struct BatchObject {
  PyObject_HEAD
  PyObject* module;
  PyObject* pieces;  // list of str
  PyObject* marker;
  terminal::Batch* batch;
  char replace;
  unsigned long long trim, row, first;
};

void batch_dealloc(PyObject* op) {
  auto* self = reinterpret_cast<BatchObject*>(op);
  PyTypeObject* type = Py_TYPE(op);
  delete self->batch;
  Py_XDECREF(self->pieces);
  Py_XDECREF(self->marker);
  Py_XDECREF(self->module);
  type->tp_free(op);
  Py_DECREF(type);
}

/// The batch's text as Tk gets it, in pieces of whole lines, the markers made.
Ref batch_pieces(PyObject* marker, const terminal::Batch& batch) {
  Ref pieces = require(PyList_New(0));
  std::size_t next_marker = 0;
  for (std::size_t k = 0; k < batch.pieces.size(); ++k) {
    const std::string& piece = batch.pieces[k];
    if (next_marker == batch.markers.size() || batch.markers[next_marker].piece != k) {
      if (!piece.empty()) require_status(PyList_Append(pieces.get(), text_of(piece).get()));
      continue;
    }
    std::string with_markers;  // a cut line here: rare
    std::size_t at = 0;
    for (; next_marker < batch.markers.size() && batch.markers[next_marker].piece == k;
         ++next_marker) {
      const terminal::Marker& m = batch.markers[next_marker];
      with_markers.append(piece, at, m.offset - at);
      append_marker(with_markers, marker, m.hidden);
      at = m.offset;
    }
    with_markers.append(piece, at, std::string::npos);
    require_status(PyList_Append(pieces.get(), text_of(with_markers).get()));
  }
  return pieces;
}

PyObject* batch_text(PyObject* op, PyObject*) noexcept {
  auto* self = reinterpret_cast<BatchObject*>(op);
  return guarded(
      [&]() -> PyObject* {
        Ref empty = require(PyUnicode_FromStringAndSize("", 0));
        return require(PyUnicode_Join(empty.get(), self->pieces)).release();
      },
      nullptr);
}

/// [(text, style)] of the whole batch, neighbours of one style joined: what the widget shows.
PyObject* batch_runs(PyObject* op, void*) {
  auto* self = reinterpret_cast<BatchObject*>(op);
  return unwindable(
      [&]() -> PyObject* {
        ModuleState* st = state_of(self->module);
        struct Piece {
          std::u32string text;
          Style style;
        };
        std::vector<Piece> pieces;
        auto add = [&](const std::u32string& text, Style style) {
          if (text.empty()) return;
          if (!pieces.empty() && pieces.back().style == style) {
            pieces.back().text += text;
          } else {
            pieces.push_back(Piece{text, style});
          }
        };
        // Each line's text (its marker included) from the text the widget gets.
        Ref whole = Ref::steal(batch_text(op, nullptr));
        if (!whole) throw PythonError{};
        const std::u32string all = code_points(whole.get());
        const auto& lines = self->batch->lines;
        std::size_t begin = 0;
        for (std::size_t k = 0; k < lines.size(); ++k) {
          const auto& line = lines[k];
          std::size_t end = all.find(U'\n', begin);
          if (end == std::u32string::npos || k + 1 == lines.size()) end = all.size();
          const std::u32string cps = all.substr(begin, end - begin);
          begin = end + 1;
          std::uint32_t at = 0;
          for (const auto& run : line.runs) {
            add(cps.substr(at, run.cp_start - at), terminal::kPlain);
            add(cps.substr(run.cp_start, run.cp_length), run.style);
            at = run.cp_start + run.cp_length;
          }
          add(cps.substr(std::min<std::size_t>(at, cps.size())), terminal::kPlain);
          if (k + 1 < lines.size()) add(U"\n", line.eol);
        }
        Ref runs = require(PyList_New(0));
        for (const auto& piece : pieces) {
          Ref text = require(PyUnicode_FromKindAndData(
              PyUnicode_4BYTE_KIND, piece.text.data(), static_cast<Py_ssize_t>(piece.text.size())));
          Ref style = make_style(st, piece.style);
          Ref pair = require(PyTuple_Pack(2, text.get(), style.get()));
          require_status(PyList_Append(runs.get(), pair.get()));
        }
        return runs.release();
      },
      nullptr);
}

PyObject* batch_repr(PyObject* op) {
  auto* self = reinterpret_cast<BatchObject*>(op);
  return unwindable(
      [&]() -> PyObject* {
        Ref runs = Ref::steal(batch_runs(op, nullptr));
        if (!runs) throw PythonError{};
        return require(PyUnicode_FromFormat("Batch(replace=%s, trim=%llu, row=%llu, runs=%R)",
                                            self->replace ? "True" : "False", self->trim,
                                            self->row, runs.get()))
            .release();
      },
      nullptr);
}

PyMemberDef batch_members[] = {
    {"replace", Py_T_BOOL, offsetof(BatchObject, replace) , Py_READONLY,
     "empty the widget first"},
    {"trim", Py_T_ULONGLONG, offsetof(BatchObject, trim), Py_READONLY,
     "else delete its oldest `trim` lines"},
    {"row", Py_T_ULONGLONG, offsetof(BatchObject, row), Py_READONLY,
     "then delete from the start of line `row` (from 0, after the trim) to the end, and insert"},
    {"first", Py_T_ULONGLONG, offsetof(BatchObject, first), Py_READONLY,
     "the number of the widget's first line after it, counted from 0"},
    {"pieces", Py_T_OBJECT_EX, offsetof(BatchObject, pieces), Py_READONLY,
     "the text to insert, in pieces of whole lines"},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef batch_getset[] = {
    {"runs", batch_runs, nullptr, "[(text, style)]: the text to insert with its styles", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef batch_methods[] = {
    {"text", batch_text, METH_NOARGS, "The text to insert, whole."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot batch_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(batch_repr)},
    {Py_tp_members, batch_members},
    {Py_tp_getset, batch_getset},
    {Py_tp_methods, batch_methods},
    {Py_tp_doc, const_cast<char*>(
                    "One edit of the widget. In order: with `replace`, empty it; else delete its "
                    "oldest `trim` lines; then delete from the start of line `row` to the end, "
                    "and insert the text there.")},
    {0, nullptr},
};

PyType_Spec batch_spec = {
    "log_terminal.Batch",
    sizeof(BatchObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    batch_slots,
};

// Terminal.

std::uint64_t limit_argument(PyObject* value, const char* name, bool none_is_zero) {
  if (value == nullptr || (none_is_zero && value == Py_None)) return 0;
  const long long n = PyLong_AsLongLong(value);
  if (n == -1 && PyErr_Occurred()) throw PythonError{};
  if (n < 1) {
    PyErr_Format(PyExc_ValueError, "%s must be at least 1", name);
    throw PythonError{};
  }
  return static_cast<std::uint64_t>(n);
}

PyObject* terminal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded(
      [&]() -> PyObject* {
        static const char* keywords[] = {"max_lines", "max_line_chars", "max_chars", "marker",
                                         "screen_lines", "wide_twice", nullptr};
        PyObject *max_lines, *max_line_chars, *max_chars = nullptr, *marker = Py_None;
        PyObject* screen_lines = nullptr;
        int wide_twice = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOp:Terminal",
                                         const_cast<char**>(keywords), &max_lines,
                                         &max_line_chars, &max_chars, &marker, &screen_lines,
                                         &wide_twice)) {
          throw PythonError{};
        }
        const std::uint64_t lines = limit_argument(max_lines, "max_lines", false);
        const std::uint64_t cut = limit_argument(max_line_chars, "max_line_chars", false);
        const std::uint64_t chars = limit_argument(max_chars, "max_chars", true);
        const std::uint64_t screen =
            screen_lines == nullptr ? 200 : limit_argument(screen_lines, "screen_lines", false);
        if (marker != Py_None && !PyCallable_Check(marker)) {
          PyErr_SetString(PyExc_TypeError, "marker must be callable or None");
          throw PythonError{};
        }
        PyObject* owner = PyType_GetModule(type);
        if (owner == nullptr) throw PythonError{};
        Ref made = require(type->tp_alloc(type, 0));
        auto* self = reinterpret_cast<TerminalObject*>(made.get());
        self->module = Py_NewRef(owner);
        self->marker = Py_NewRef(marker);
        self->max_lines = lines;
        self->cut = cut;
        self->max_chars = chars;
        self->screen_lines = screen;
        self->lock = make<std::mutex>();
        self->screen = make<Screen>(lines, cut, chars, screen, *state_of(owner)->widths, wide_twice != 0);
        return made.release();
      },
      nullptr);
}

int terminal_traverse(PyObject* op, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<TerminalObject*>(op);
  Py_VISIT(Py_TYPE(op));
  Py_VISIT(self->module);
  Py_VISIT(self->marker);
  return 0;
}

int terminal_clear(PyObject* op) {
  auto* self = reinterpret_cast<TerminalObject*>(op);
  Py_CLEAR(self->marker);
  return 0;
}

void terminal_dealloc(PyObject* op) {
  auto* self = reinterpret_cast<TerminalObject*>(op);
  PyTypeObject* type = Py_TYPE(op);
  PyObject_GC_UnTrack(op);
  terminal_clear(op);
  delete self->screen;
  delete self->lock;
  // The module last: the screen refers to its widths.
  Py_CLEAR(self->module);
  type->tp_free(op);
  Py_DECREF(type);
}

PyObject* terminal_feed(PyObject* op, PyObject* text) {
  auto* self = reinterpret_cast<TerminalObject*>(op);
  return unwindable(
      [&]() -> PyObject* {
        if (!PyUnicode_Check(text)) {
          PyErr_Format(PyExc_TypeError, "feed() argument must be str, not %.200s",
                       Py_TYPE(text)->tp_name);
          throw PythonError{};
        }
        learn_widths(state_of(self), text);
        const int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
        bool failed = false;
        auto parse = [&] {
          std::lock_guard<std::mutex> held(*self->lock);
          try {
            switch (kind) {
              case PyUnicode_1BYTE_KIND:
                self->screen->feed(static_cast<const Py_UCS1*>(data), n);
                break;
              case PyUnicode_2BYTE_KIND:
                self->screen->feed(static_cast<const Py_UCS2*>(data), n);
                break;
              default:
                self->screen->feed(static_cast<const Py_UCS4*>(data), n);
                break;
            }
          } catch (const std::bad_alloc&) {
            failed = true;
          }
        };
        // `text` stays alive and unchanged (the caller holds it) while it is parsed.
        if (PyUnicode_GET_LENGTH(text) < kParseAside) {
          parse();
        } else {
          Py_BEGIN_ALLOW_THREADS
          parse();
          Py_END_ALLOW_THREADS
        }
        if (failed) return PyErr_NoMemory();
        Py_RETURN_NONE;
      },
      nullptr);
}

PyObject* terminal_take(PyObject* op, PyObject*) {
  auto* self = reinterpret_cast<TerminalObject*>(op);
  return unwindable(
      [&]() -> PyObject* {
        ModuleState* st = state_of(self);
        auto* batch = make<terminal::Batch>();
        bool any = false;
        bool failed = false;
        auto take = [&] {
          std::lock_guard<std::mutex> held(*self->lock);
          try {
            any = self->screen->take(*batch, kPieceLines, kPieceBytes);
          } catch (const std::bad_alloc&) {
            failed = true;
          }
        };
        bool large;
        {
          Held held(self);
          large = self->screen->lines_to_take() >= kPieceLines;
        }
        if (large) {
          // Put together without the interpreter lock: the program that prints goes on.
          Py_BEGIN_ALLOW_THREADS
          take();
          Py_END_ALLOW_THREADS
        } else {
          take();
        }
        if (failed) {
          delete batch;
          PyErr_NoMemory();
          throw PythonError{};
        }
        if (!any) {
          delete batch;
          Py_RETURN_NONE;
        }
        Ref made = Ref::steal(PyType_GenericAlloc(st->batch_type, 0));
        if (!made) {
          delete batch;
          throw PythonError{};
        }
        auto* out = reinterpret_cast<BatchObject*>(made.get());
        out->batch = batch;
        out->module = Py_NewRef(self->module);
        out->marker = Py_NewRef(self->marker);
        out->replace = static_cast<char>(batch->replace ? 1 : 0);
        out->trim = batch->trim;
        out->row = batch->row;
        out->first = batch->first;
        try {
          out->pieces = batch_pieces(self->marker, *batch).release();
        } catch (...) {
          // The widget gets none of it: what the batch held is unshown again.
          Held held(self);
          self->screen->not_taken(batch->first + batch->row);
          throw;
        }
        return made.release();
      },
      nullptr);
}

/// The text of the segments that `part` takes from the screen, markers made.
template <class Part>
PyObject* segments_of(PyObject* op, Part part) {
  auto* self = reinterpret_cast<TerminalObject*>(op);
  return unwindable(
      [&]() -> PyObject* {
        std::vector<terminal::Segment> segments;
        {
          Held held(self);
          segments = part(*self->screen);
        }
        return segments_text(self->marker, segments).release();
      },
      nullptr);
}

PyObject* terminal_spilled(PyObject* op, PyObject*) {
  return segments_of(op, [](Screen& screen) { return screen.spilled(); });
}

PyObject* terminal_unshown(PyObject* op, PyObject*) {
  return segments_of(op, [](Screen& screen) { return screen.unshown(); });
}

/// A row number, or Screen::kNone for None.
std::uint64_t row_argument(PyObject* row) {
  if (row == Py_None) return Screen::kNone;
  const long long n = PyLong_AsLongLong(row);
  if (n == -1 && PyErr_Occurred()) throw PythonError{};
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

PyObject* terminal_keep_from(PyObject* op, PyObject* row) noexcept {
  auto* self = reinterpret_cast<TerminalObject*>(op);
  return guarded(
      [&]() -> PyObject* {
        const std::uint64_t n = row_argument(row);
        Held held(self);
        self->screen->keep_from(n);
        Py_RETURN_NONE;
      },
      nullptr);
}

PyObject* terminal_settle(PyObject* op, PyObject* row) noexcept {
  auto* self = reinterpret_cast<TerminalObject*>(op);
  return guarded(
      [&]() -> PyObject* {
        const std::uint64_t n = row_argument(row);
        Held held(self);
        self->screen->settle(n);
        Py_RETURN_NONE;
      },
      nullptr);
}

PyObject* terminal_adopt(PyObject* op, PyObject* const* args, Py_ssize_t nargs) noexcept {
  auto* self = reinterpret_cast<TerminalObject*>(op);
  return guarded(
      [&]() -> PyObject* {
        if (nargs != 3 || !PyUnicode_Check(args[2])) {
          PyErr_SetString(PyExc_TypeError, "adopt(lines, chars, last_line: str)");
          throw PythonError{};
        }
        const std::uint64_t lines = row_argument(args[0]);
        const std::uint64_t chars = row_argument(args[1]);
        learn_widths(state_of(self), args[2]);
        const std::u32string last_line = code_points(args[2]);
        Held held(self);
        self->screen->adopt(lines, chars, last_line);
        Py_RETURN_NONE;
      },
      nullptr);
}

Ref tk_index(std::uint64_t line, std::uint64_t character) {
  if (character == terminal::kLineEnd) {
    return require(PyUnicode_FromFormat("%llu.end", static_cast<unsigned long long>(line)));
  }
  return require(PyUnicode_FromFormat("%llu.%llu", static_cast<unsigned long long>(line),
                                      static_cast<unsigned long long>(character)));
}

/// (created, changes, deleted): [(tag, Style)] to configure, then [("add" or "remove", tag,
/// index, index, ...)] for Tk's `tag` command, then the tags to delete.
PyObject* terminal_tags(PyObject* op, PyObject* const* args, Py_ssize_t nargs) noexcept {
  auto* self = reinterpret_cast<TerminalObject*>(op);
  return guarded(
      [&]() -> PyObject* {
        if (nargs != 3) {
          PyErr_SetString(PyExc_TypeError, "tags(top, bottom, margin)");
          throw PythonError{};
        }
        const std::uint64_t top = row_argument(args[0]);
        const std::uint64_t bottom = row_argument(args[1]);
        const std::uint64_t margin = row_argument(args[2]);
        terminal::TagPlan plan;
        {
          Held held(self);
          plan = self->screen->tags(top, bottom, margin);
        }
        ModuleState* st = state_of(self);
        Ref created = require(PyList_New(0));
        for (Style s : plan.created) {
          Ref pair = require(PyTuple_Pack(2, tag_name(s).get(), make_style(st, s).get()));
          require_status(PyList_Append(created.get(), pair.get()));
        }
        Ref changes = require(PyList_New(0));
        for (const auto& change : plan.changes) {
          Ref items = require(PyList_New(0));
          Ref verb = require(
              PyUnicode_FromString(change.verb == terminal::TagChange::add ? "add" : "remove"));
          require_status(PyList_Append(items.get(), verb.get()));
          require_status(PyList_Append(items.get(), tag_name(change.style).get()));
          for (std::size_t k = 0; k + 1 < change.ranges.size(); k += 2) {
            require_status(
                PyList_Append(items.get(), tk_index(change.ranges[k], change.ranges[k + 1]).get()));
          }
          require_status(PyList_Append(changes.get(), items.get()));
        }
        Ref deleted = require(PyList_New(0));
        for (Style s : plan.deleted) require_status(PyList_Append(deleted.get(), tag_name(s).get()));
        return require(PyTuple_Pack(3, created.get(), changes.get(), deleted.get())).release();
      },
      nullptr);
}

PyObject* terminal_tags_in_use(PyObject* op, PyObject*) noexcept {
  auto* self = reinterpret_cast<TerminalObject*>(op);
  return guarded(
      [&]() -> PyObject* {
        Held held(self);
        return PyLong_FromSize_t(self->screen->tags_in_use());
      },
      nullptr);
}

PyMethodDef terminal_methods[] = {
    {"feed", terminal_feed, METH_O, "Takes text as a program wrote it."},
    {"take", terminal_take, METH_NOARGS,
     "The widget's edit since the last one, a Batch, or None when there is none."},
    {"spilled", terminal_spilled, METH_NOARGS,
     "The lines trimmed before the widget had them as they were, or while kept (see "
     "keep_from), each with its newline, in order; they are forgotten here."},
    {"keep_from", terminal_keep_from, METH_O,
     "Lines from `row` on keep their text until they are trimmed, which spills them, and "
     "`unshown` gives them; None: only the lines an edit can still reach. While lines are "
     "spilling, every line held is kept, whatever `row` says."},
    {"settle", terminal_settle, METH_O,
     "The flood is over (everything written is drawn): lines stop spilling as a whole, and "
     "lines from `row` on are kept, as keep_from."},
    {"unshown", terminal_unshown, METH_NOARGS,
     "The text, without styles, of the lines kept and of those changed since the last batch, "
     "to the end: what the widget will not show after all."},
    {"adopt", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(terminal_adopt)),
     METH_FASTCALL,
     "adopt(lines, chars, last_line): the widget was changed behind our back (emptied, say): "
     "it now holds `lines` lines and `chars` characters, the last being `last_line`. What it "
     "showed is forgotten; what it has not had yet carries on from its new end."},
    {"tags", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(terminal_tags)),
     METH_FASTCALL,
     "tags(top, bottom, margin): the tag changes that leave the widget's rows top to bottom "
     "(from 0), and `margin` rows around them, tagged with their styles, and every other row "
     "without: (created, changes, deleted). Only while the widget holds the last batch whole."},
    {"tags_in_use", terminal_tags_in_use, METH_NOARGS, "How many styles' tags text carries."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef terminal_members[] = {
    {"max_lines", Py_T_ULONGLONG, offsetof(TerminalObject, max_lines), Py_READONLY, nullptr},
    {"cut", Py_T_ULONGLONG, offsetof(TerminalObject, cut), Py_READONLY,
     "the columns a line shows at most"},
    {"screen_lines", Py_T_ULONGLONG, offsetof(TerminalObject, screen_lines), Py_READONLY,
     "the newest lines the cursor reaches"},
    {"marker", Py_T_OBJECT_EX, offsetof(TerminalObject, marker), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot terminal_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(terminal_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(terminal_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(terminal_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(terminal_clear)},
    {Py_tp_methods, terminal_methods},
    {Py_tp_members, terminal_members},
    {Py_tp_doc, const_cast<char*>(
                    "Terminal(max_lines, max_line_chars, max_chars=None, marker=None, "
                    "screen_lines=200, wide_twice=False)\n\n"
                    "The lines a terminal shows for what was fed, and the widget's edits to show "
                    "them. The widget keeps the newest `max_lines` lines and at most `max_chars` "
                    "characters; a line shows at most `max_line_chars` columns (and characters), "
                    "followed by marker(count), the count of the rest. `wide_twice`: Tk counts "
                    "a character beyond the BMP as two in its indices.")},
    {0, nullptr},
};

PyType_Spec terminal_spec = {
    "log_terminal.Terminal",
    sizeof(TerminalObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    terminal_slots,
};

// Module functions.

PyObject* module_colour_256(PyObject*, PyObject* arg) noexcept {
  return guarded(
      [&]() -> PyObject* {
        const long n = PyLong_AsLong(arg);
        if (n == -1 && PyErr_Occurred()) throw PythonError{};
        if (n < 0 || n > 255) {
          PyErr_SetString(PyExc_ValueError, "a colour of the 256-colour palette is 0 to 255");
          throw PythonError{};
        }
        return colour_text(terminal::colour_256(static_cast<unsigned>(n))).release();
      },
      nullptr);
}

PyObject* module_char_width(PyObject* module, PyObject* arg) noexcept {
  return guarded(
      [&]() -> PyObject* {
        if (!PyUnicode_Check(arg) || PyUnicode_GET_LENGTH(arg) != 1) {
          PyErr_SetString(PyExc_TypeError, "char_width() takes one character");
          throw PythonError{};
        }
        learn_widths(state_of(module), arg);
        return PyLong_FromLong(state_of(module)->widths->of(PyUnicode_READ_CHAR(arg, 0)));
      },
      nullptr);
}

PyObject* module_text_width(PyObject* module, PyObject* arg) noexcept {
  return guarded(
      [&]() -> PyObject* {
        if (!PyUnicode_Check(arg)) {
          PyErr_SetString(PyExc_TypeError, "text_width() takes a str");
          throw PythonError{};
        }
        learn_widths(state_of(module), arg);
        std::uint64_t column = 0;
        for (char32_t c : code_points(arg)) {
          column = c == U'\t' ? column / 8 * 8 + 8
                              : column + static_cast<std::uint64_t>(state_of(module)->widths->of(c));
        }
        return PyLong_FromUnsignedLongLong(column);
      },
      nullptr);
}

PyMethodDef module_methods[] = {
    {"colour_256", module_colour_256, METH_O,
     "The colour of index `n` of the 256-colour palette, as \"#rrggbb\"."},
    {"char_width", module_char_width, METH_O,
     "Columns a character takes on a terminal: 2 East Asian wide or fullwidth, 0 combining "
     "marks and other zero-width characters, else 1."},
    {"text_width", module_text_width, METH_O,
     "Display columns of `text` (no controls), tabs taken as they are at the line start."},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) noexcept {
  return guarded(
      [&]() -> int {
        ModuleState* st = state_of(module);
        st->widths = make<terminal::Widths>();
        Ref unicodedata = require(PyImport_ImportModule("unicodedata"));
        st->combining = require(PyObject_GetAttrString(unicodedata.get(), "combining")).release();
        st->category = require(PyObject_GetAttrString(unicodedata.get(), "category")).release();
        st->east_asian_width =
            require(PyObject_GetAttrString(unicodedata.get(), "east_asian_width")).release();
        st->style_type = reinterpret_cast<PyTypeObject*>(
            require(reinterpret_cast<PyObject*>(PyStructSequence_NewType(&style_desc))).release());
        st->batch_type = reinterpret_cast<PyTypeObject*>(
            require(PyType_FromModuleAndSpec(module, &batch_spec, nullptr)).release());
        st->terminal_type = reinterpret_cast<PyTypeObject*>(
            require(PyType_FromModuleAndSpec(module, &terminal_spec, nullptr)).release());
        // Names made here, not by PyModule_Add*: those are immortal, and leak at exit.
        auto add = [&](const char* name, PyObject* value) {
          Ref key = require(PyUnicode_InternFromString(name));
          require_status(PyObject_SetAttr(module, key.get(), value));
        };
        add("Style", reinterpret_cast<PyObject*>(st->style_type));
        add("Batch", reinterpret_cast<PyObject*>(st->batch_type));
        add("Terminal", reinterpret_cast<PyObject*>(st->terminal_type));
        add("Writer", require(make_writer_type(module)).get());
        Ref palette = require(PyTuple_New(16));
        for (unsigned k = 0; k < 16; ++k) {
          PyTuple_SET_ITEM(palette.get(), k, colour_text(terminal::palette(k)).release());
        }
        add("PALETTE", palette.get());
        add("SCREEN_LINES", require(PyLong_FromLong(200)).get());
        add("TAB_WIDTH", require(PyLong_FromLong(8)).get());
        return 0;
      },
      -1);
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* st = state_of(module);
  Py_VISIT(st->terminal_type);
  Py_VISIT(st->batch_type);
  Py_VISIT(st->style_type);
  Py_VISIT(st->combining);
  Py_VISIT(st->category);
  Py_VISIT(st->east_asian_width);
  return 0;
}

int module_clear(PyObject* module) {
  ModuleState* st = state_of(module);
  Py_CLEAR(st->terminal_type);
  Py_CLEAR(st->batch_type);
  Py_CLEAR(st->style_type);
  Py_CLEAR(st->combining);
  Py_CLEAR(st->category);
  Py_CLEAR(st->east_asian_width);
  return 0;
}

void module_free(void* module) {
  module_clear(static_cast<PyObject*>(module));
  ModuleState* st = state_of(static_cast<PyObject*>(module));
  delete st->widths;
  st->widths = nullptr;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "log_terminal",
    "What a terminal shows for what a program writes, as edits of a Tk text widget's lines: "
    "the log window's terminal model, parsed without the interpreter lock.",
    sizeof(ModuleState),
    module_methods,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace
}  // namespace log_terminal

PyMODINIT_FUNC PyInit_log_terminal() { return PyModuleDef_Init(&log_terminal::module_def); }
