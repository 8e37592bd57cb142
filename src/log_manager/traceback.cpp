// Traceback entries: one frame per failure, with a code object kept per name and line.
#include "log_manager/names.hpp"
#include "log_manager/objects.hpp"

#include <frameobject.h>  // PyFrame_New

namespace log_manager {

namespace {

constexpr int import_entry = kind_count;  // the entries of the import come after the kinds
// No line of the line table lies past last_source_line: it is their highest.
constexpr int cached_lines = last_source_line + 1;

// Kept for the life of the process, like the rest of the module's state.
PyObject* code_cache[kind_count + 1][cached_lines];

const char* entry_name(int entry) {
  return entry == import_entry ? "init log_manager" : kind_rows[entry].traceback_name;
}

void add_entry(int entry, int line) noexcept {
  // The code object and the frame are made with the pending exception set aside: PyFrame_New
  // refuses to run while one is set. If either cannot be made, its error replaces the pending one.
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  // A line past the source is not expected; it still gets its own (uncached) code object.
  const bool cached = line > 0 && line < cached_lines;
  Ref uncached;
  PyObject* code = cached ? code_cache[entry][line] : nullptr;
  if (code == nullptr) {
    code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(source_file, entry_name(entry), line));
    if (code == nullptr) return;
    if (cached) {
      code_cache[entry][line] = code;
    } else {
      uncached = Ref::steal(code);
    }
  }
  Ref frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
      PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), state.module_dict, nullptr)));
  if (!frame) return;
  PyErr_SetRaisedException(pending.release());
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace

void add_traceback(Kind kind, int line) noexcept { add_entry(static_cast<int>(kind), line); }

void add_import_traceback(int line) noexcept { add_entry(import_entry, line); }

}  // namespace log_manager
