// Traceback entries: one frame per failure, with a code object kept per name and line.
#include <iterator>

#include "log_manager/log_manager.hpp"

#include <frameobject.h>  // PyFrame_New

namespace log_manager {

namespace {

constexpr const char* traceback_names[] = {
    "log_manager.create_log_window",
    "log_manager.create_log_window.save_window_geometry",
    "log_manager.create_log_window.copy_log",
    "log_manager.create_log_window.copy_log.lambda",
    "log_manager.create_log_window.clear_log",
    "log_manager.create_log_window.clear_log.lambda1",
    "log_manager.create_log_window.lambda2",
    "log_manager.hide_log",
    "init log_manager",
};
static_assert(std::size(traceback_names) == static_cast<size_t>(Where::count));

constexpr int max_line = 100;  // the module's source ends at line 97

// Kept for the life of the process, like the rest of the module's state.
PyObject* code_cache[static_cast<int>(Where::count)][max_line];

}  // namespace

void add_traceback(Where where, int line) noexcept {
  if (line <= 0 || line >= max_line) line = 1;
  // The code object and the frame are made with the pending exception set aside: PyFrame_New
  // refuses to run while one is set. If either cannot be made, its error replaces the pending one.
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  PyObject*& code = code_cache[static_cast<int>(where)][line];
  if (code == nullptr) {
    code = reinterpret_cast<PyObject*>(
        PyCode_NewEmpty("log_manager.py", traceback_names[static_cast<int>(where)], line));
    if (code == nullptr) return;
  }
  Ref frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
      PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), state.module_dict, nullptr)));
  if (!frame) return;
  PyErr_SetRaisedException(pending.release());
  PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace log_manager
