// Entry point, the create and exec phases, the module statements and the import helpers.
#include "log_manager/calls.hpp"

#include <initializer_list>

namespace log_manager {

State state;

Ref global(PyObject* name) {
  PyObject* value;
  const int found = PyDict_GetItemRef(state.module_dict, name, &value);
  if (found > 0) return Ref::steal(value);
  if (found < 0) PyErr_Clear();
  if (require_status(PyObject_GetOptionalAttr(state.builtins, name, &value)) > 0) {
    return Ref::steal(value);
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  throw PythonError{};
}

namespace {

void bind_global(PyObject* name, PyObject* value) {
  require_status(PyDict_SetItem(state.module_dict, name, value));
}

/// True when a loaded module's `__spec__` marks it as still being imported.
bool still_initializing(PyObject* module) {
  PyObject* raw;
  if (PyObject_GetOptionalAttr(module, constants.dunder_spec, &raw) <= 0) return false;
  Ref spec = Ref::steal(raw);
  if (PyObject_GetOptionalAttr(spec.get(), constants.initializing, &raw) <= 0) return false;
  Ref initializing = Ref::steal(raw);
  return PyObject_IsTrue(initializing.get()) != 0;  // an error counts as "not usable"
}

Ref import_level0(PyObject* name, PyObject* fromlist) {
  Ref locals = require(PyDict_New());
  return require(
      PyImport_ImportModuleLevelObject(name, state.module_dict, locals.get(), fromlist, 0));
}

/// `import name`: the loaded module when it is complete, else through the import machinery.
/// An entry None is CPython's "import halted": the machinery refuses it with
/// ModuleNotFoundError, at this import's line, where binding it would fail only at a later use.
Ref plain_import(PyObject* name) {
  Ref loaded = Ref::steal(PyImport_GetModule(name));
  const bool usable = loaded && loaded.get() != Py_None && !still_initializing(loaded.get());
  if (usable && !PyErr_Occurred()) return loaded;
  PyErr_Clear();
  return import_level0(name, nullptr);
}

/// `from module_name import names...`: each name is bound under itself, in order.
void from_import(PyObject* module_name, std::initializer_list<PyObject*> names) {
  Ref fromlist = require(PyList_New(0));
  for (PyObject* name : names) require_status(PyList_Append(fromlist.get(), name));
  Ref module = import_level0(module_name, fromlist.get());
  for (PyObject* name : names) {
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      // A submodule of that name that is already loaded will do.
      Ref own_name = Ref::steal(PyModule_GetNameObject(module.get()));
      if (own_name) {
        Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", own_name.get(), name));
        if (full) value = Ref::steal(PyImport_GetModule(full.get()));
      }
    }
    if (!value) {
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
      throw PythonError{};
    }
    bind_global(name, value.get());
  }
}

/// Warns when the running interpreter is not the version this module was compiled for.
void check_version() {
  const unsigned long runtime = Py_Version >> 16;
  if (runtime == ((static_cast<unsigned long>(PY_MAJOR_VERSION) << 8) | PY_MINOR_VERSION)) return;
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compile time Python version %d.%d of module 'log_manager' does not match "
                "runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, static_cast<int>(runtime >> 8),
                static_cast<int>(runtime & 0xff));
  require_status(PyErr_WarnEx(PyExc_RuntimeWarning, message, 1));
}

/// Stores `module` in sys.modules under "log_manager" unless that key has an entry; true when
/// it stored it.
bool register_in_sys_modules(PyObject* module) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyObject* raw;
  const bool present =
      require_status(PyMapping_GetOptionalItem(modules, constants.log_manager, &raw)) > 0;
  Ref existing = Ref::steal(raw);
  if (present) return false;
  require_status(PyObject_SetItem(modules, constants.log_manager, module));
  return true;
}

/// After a failed exec phase: removes the entry that register_in_sys_modules made, if it still
/// holds the dropped `module`. The import system removes only the entry under the name it imported,
/// so after an import as another name (pkg.log_manager) this one stayed, and a later
/// `import log_manager` returned the half-made module. The pending exception passes on as it
/// is; an error of the removal itself is dropped.
void unregister_from_sys_modules(PyObject* module) noexcept {
  Ref pending = Ref::steal(PyErr_GetRaisedException());
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyObject* raw;
  if (PyMapping_GetOptionalItem(modules, constants.log_manager, &raw) > 0) {
    Ref entry = Ref::steal(raw);
    if (entry.get() == module) PyObject_DelItem(modules, constants.log_manager);
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending.release());
}

/// The module's statements, each bound before the next runs; `line` follows them.
void run_statements(int& line) {
  namespace at = lines::init;
  line = at::import_tkinter;
  bind_global(constants.tk, plain_import(constants.tkinter).get());
  line = at::import_scrolledtext;
  from_import(constants.tkinter, {constants.scrolledtext});
  line = at::import_sys;
  bind_global(constants.sys, plain_import(constants.sys).get());
  line = at::import_i18n;
  bind_global(constants.i18n, plain_import(constants.i18n).get());
  line = at::read_underscore;
  bind_global(constants.underscore, attr(global(constants.i18n).get(), constants.underscore).get());
  line = at::import_text_area_redirector;
  from_import(constants.text_area_redirector, {constants.TextAreaRedirector});
  line = at::import_app_logger;
  from_import(constants.app_logger, {constants.initial_setup_prints});
  line = at::import_config_manager;
  from_import(constants.config_manager, {constants.load_config, constants.save_config});
  line = at::def_create_log_window;
  bind_global(constants.create_log_window,
              function_new(Kind::create_log_window, nullptr, nullptr).get());
  line = at::def_hide_log;
  bind_global(constants.hide_log, function_new(Kind::hide_log, nullptr, nullptr).get());
  line = at::new_test_dict;
  Ref test = require(PyDict_New());
  bind_global(constants.dunder_test, test.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1 && PyErr_Occurred()) return nullptr;
  if (!state.has_interpreter_id) {
    state.interpreter_id = id;
    state.has_interpreter_id = true;
  } else if (state.interpreter_id != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (state.module != nullptr) return Py_NewRef(state.module);

  // The constants may not exist yet: this runs before the first exec phase.
  try {
    Ref name = require(PyObject_GetAttrString(spec, "name"));
    Ref module = require(PyModule_NewObject(name.get()));
    PyObject* dict = PyModule_GetDict(module.get());  // borrowed, lives with the module
    struct Copy {
      const char* from;
      const char* to;
      bool keep_none;
    };
    constexpr Copy copies[] = {{"loader", "__loader__", true},
                               {"origin", "__file__", true},
                               {"parent", "__package__", true},
                               {"submodule_search_locations", "__path__", false}};
    for (const Copy& copy : copies) {
      PyObject* raw;
      if (require_status(PyObject_GetOptionalAttrString(spec, copy.from, &raw)) == 0) continue;
      Ref value = Ref::steal(raw);
      if (!copy.keep_none && value.get() == Py_None) continue;
      require_status(PyDict_SetItemString(dict, copy.to, value.get()));
    }
    return module.release();
  } catch (...) {
    set_error_from_caught();
    return nullptr;
  }
}

/// The import machinery gives the module a new state block each time the create phase hands
/// back the initialised module again, and forgets the one before; nothing else holds it.
void release_forgotten_state(PyObject* module) {
  void* current = PyModule_GetState(module);
  if (state.module_state != nullptr && state.module_state != current) {
    PyMem_Free(state.module_state);
  }
  state.module_state = current;
}

int module_exec(PyObject* module) noexcept {
  if (state.module != nullptr) {
    if (state.module == module) {
      release_forgotten_state(module);
      return 0;
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'log_manager' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  bool constants_made = false;
  bool registered = false;
  int line = lines::init::prepare;
  try {
    state.module = Py_NewRef(module);
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (dict == nullptr) throw PythonError{};
    Py_XSETREF(state.module_dict, Py_NewRef(dict));
    Py_XSETREF(state.builtins, require(PyImport_AddModuleRef("builtins")).release());
    require_status(PyObject_SetAttrString(module, "__builtins__", state.builtins));
    check_version();
    make_constants();
    constants_made = true;
    make_function_type();
    registered = register_in_sys_modules(module);
    make_tuples();
    make_code_objects();
    make_scope_type();
    run_statements(line);
    state.module_state = PyModule_GetState(module);
    return 0;
  } catch (...) {
    set_error_from_caught();
    if (constants_made) add_import_traceback(line);
    if (registered) unregister_from_sys_modules(module);
  }
  // Not initialised: the next import runs the whole phase again on a new module object.
  // The dictionary and the builtins stay until then, for functions that outlive this one.
  Py_CLEAR(state.module);
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "log_manager",
    nullptr,
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace log_manager

PyMODINIT_FUNC PyInit_log_manager() { return PyModuleDef_Init(&log_manager::module_def); }
