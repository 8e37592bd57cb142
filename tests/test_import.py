"""Import-time behaviour of log_manager. The module can be initialised once per process,
so the cases run in fresh interpreters against fake host modules in a private folder: one per
case that imports the module, and one for a table of checks that can follow each other."""

import json
import os
import sys
import tempfile
import textwrap
import unittest

import log_manager
from support import run_python

MODULE_FILE = os.path.abspath(log_manager.__file__)
MODULE_DIR = os.path.dirname(MODULE_FILE)

BOUND = [
    "tk",
    "scrolledtext",
    "sys",
    "i18n",
    "_",
    "TextAreaRedirector",
    "initial_setup_prints",
    "load_config",
    "save_config",
    "create_log_window",
    "hide_log",
    "__test__",
]
DUNDERS = [
    "__builtins__",
    "__doc__",
    "__file__",
    "__loader__",
    "__name__",
    "__package__",
    "__spec__",
]
INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)
REINITIALISATION = (
    "Module 'log_manager' has already been imported. Re-initialisation is not supported."
)

# The module under test is built for the interpreter that runs the tests; the children make
# it meet the next minor version.
VERSION_MISMATCH = (
    "compile time Python version {0}.{1} of module 'log_manager' does not match runtime "
    "version {0}.{2}".format(*sys.version_info[:2], sys.version_info[1] + 1)
)

# Each fake host module notes in builtins that its body ran and which of its functions were
# called; builtins keeps the notes when the module is dropped from sys.modules.
HOST_HEADER = (
    "import builtins\n"
    "builtins.__dict__.setdefault('host_runs', []).append(__name__)\n"
    "host_calls = builtins.__dict__.setdefault('host_calls', [])\n"
)
HOST_MODULES = {
    "i18n": "def _(text):\n    host_calls.append('_')\n    return text\n",
    "text_area_redirector": (
        "class TextAreaRedirector:\n"
        "    def __init__(self, widget, window):\n"
        "        host_calls.append('TextAreaRedirector')\n"
    ),
    "app_logger": "def initial_setup_prints(app):\n    host_calls.append('initial_setup_prints')\n",
    "config_manager": (
        "def load_config():\n    host_calls.append('load_config')\n    return {}\n\n"
        "def save_config(config):\n    host_calls.append('save_config')\n"
    ),
}

# Helpers available to every case script.
CASE_HELPERS = r'''
import builtins, importlib, json, os, sys

def failure(action):
    """What `action()` raised, with the module's own traceback entries, or None."""
    try:
        action()
    except BaseException as exc:
        found = []
        tb = exc.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            if code.co_filename == "log_manager.py":
                found.append([code.co_name, code.co_filename, tb.tb_lineno])
            tb = tb.tb_next
        return {"type": type(exc).__name__, "msg": str(exc), "entries": found}
    return None

def load():
    import log_manager
    return log_manager

def restore_host():
    """Writes every host module as it should be, removes the other modules a case put in
    the host folder, and forgets the loaded ones."""
    for entry in os.listdir(HOST):
        name, path = entry.removesuffix(".py"), os.path.join(HOST, entry)
        if name in HOST_MODULES:
            continue
        if os.path.isdir(path):
            for inner in os.listdir(path):
                os.remove(os.path.join(path, inner))
            os.rmdir(path)
        else:
            os.remove(path)
        for loaded in [key for key in sys.modules if key == name or key.startswith(name + ".")]:
            del sys.modules[loaded]
    for name, body in HOST_MODULES.items():
        with open(os.path.join(HOST, name + ".py"), "w") as f:
            f.write(HOST_HEADER + body)
        sys.modules.pop(name, None)
    # Only the host folder's finder: importlib.invalidate_caches() would also import
    # importlib.metadata, a third of a second under the sanitizer.
    finder = sys.path_importer_cache.get(HOST)
    if finder is not None:
        finder.invalidate_caches()

def tail(module):
    return list(vars(module))[-len(BOUND):]

def emit(**result):
    print("RESULT " + json.dumps(result))

def report(part, **result):
    """The result of one check of a child that runs several."""
    emit(part=part, result=result)
'''


def write_host(folder, **overrides):
    """Fills `folder` with the fake host modules; an override replaces a body, None leaves it
    out, and any other name adds a module (a "package/module" name, a package's module)."""
    for name, body in dict(HOST_MODULES, **overrides).items():
        if body is not None:
            path = os.path.join(folder, *name.split("/")) + ".py"
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(HOST_HEADER + body)


def run_child(parts, host, **env):
    """Runs the parts of a case script, each dedented on its own, in a fresh interpreter that
    finds the module and the host modules in `host`, with `env` added to its environment;
    returns what it emitted, and its exit status and output for a failure message."""
    script = "\n".join(
        [
            f"HOST = {host!r}",
            f"SO_PATH = {MODULE_FILE!r}",
            f"HOST_HEADER = {HOST_HEADER!r}",
            f"HOST_MODULES = {HOST_MODULES!r}",
            f"BOUND = {BOUND!r}",
            CASE_HELPERS,
        ]
        + [textwrap.dedent(part) for part in parts]
    )
    env = dict(env, PYTHONPATH=os.pathsep.join([host, MODULE_DIR]), PYTHONDONTWRITEBYTECODE="1")
    proc = run_python(script, env=env)
    results = [
        json.loads(line[len("RESULT ") :])
        for line in proc.stdout.splitlines()
        if line.startswith("RESULT ")
    ]
    output = f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return results, output


class ImportCase(unittest.TestCase):
    """Runs case scripts in a fresh interpreter that finds the module and fake host modules."""

    def host_folder(self, **overrides):
        """A folder of fake host modules (see write_host)."""
        tmp = tempfile.TemporaryDirectory(prefix="log_manager_host.")
        self.addCleanup(tmp.cleanup)
        write_host(tmp.name, **overrides)
        return tmp.name

    def run_case(self, *parts, host=None):
        """Runs a case script in a child of its own and returns what it emitted."""
        results, output = run_child(parts, host or self.host_folder())
        if not results:
            self.fail(f"case gave no result ({output})")
        return results[0]

    def assertFailure(self, problem, exc_type, message, line):
        self.assertIsNotNone(problem, "no exception")
        self.assertEqual((problem["type"], problem["msg"]), (exc_type, message))
        self.assertEqual(problem["entries"], [["init log_manager", "log_manager.py", line]])


class SharedChildCase(ImportCase):
    """Checks that share one child, run once for the class: each check leaves the child as the
    next one needs it and reports its result under its own part name."""

    @classmethod
    def shared_parts(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        tmp = tempfile.TemporaryDirectory(prefix="log_manager_host.")
        cls.addClassCleanup(tmp.cleanup)
        write_host(tmp.name)
        results, cls.shared_output = run_child(cls.shared_parts(), tmp.name)
        cls.shared_results = {r["part"]: r["result"] for r in results}

    def part(self, name):
        if name not in self.shared_results:
            self.fail(f"the shared child gave no result for {name!r} ({self.shared_output})")
        return self.shared_results[name]


class HostModuleFailureTests(ImportCase):
    FAILURES = [
        # label, host module overrides (None: absent), exception, message, line
        # (a tkinter in the host folder comes before the standard library's)
        (
            "tkinter without scrolledtext",
            {"tkinter": "Tk = None\n"},
            "ImportError",
            "cannot import name scrolledtext",
            2,
        ),
        (
            "tkinter.scrolledtext raising while it runs",
            {"tkinter/__init__": "", "tkinter/scrolledtext": "raise LookupError('no Text')\n"},
            "LookupError",
            "no Text",
            2,
        ),
        ("i18n missing", {"i18n": None}, "ModuleNotFoundError", "No module named 'i18n'", 4),
        (
            "i18n raising while it runs",
            {"i18n": "raise LookupError('catalogue broken')\n"},
            "LookupError",
            "catalogue broken",
            4,
        ),
        (
            "i18n without _",
            {"i18n": "gettext = None\n"},
            "AttributeError",
            "module 'i18n' has no attribute '_'",
            5,
        ),
        (
            "text_area_redirector missing",
            {"text_area_redirector": None},
            "ModuleNotFoundError",
            "No module named 'text_area_redirector'",
            7,
        ),
        (
            "text_area_redirector without TextAreaRedirector",
            {"text_area_redirector": "Redirector = object\n"},
            "ImportError",
            "cannot import name TextAreaRedirector",
            7,
        ),
        (
            "app_logger missing",
            {"app_logger": None},
            "ModuleNotFoundError",
            "No module named 'app_logger'",
            8,
        ),
        (
            "app_logger without initial_setup_prints",
            {"app_logger": ""},
            "ImportError",
            "cannot import name initial_setup_prints",
            8,
        ),
        (
            "config_manager missing",
            {"config_manager": None},
            "ModuleNotFoundError",
            "No module named 'config_manager'",
            9,
        ),
        (
            "config_manager without load_config",
            {"config_manager": "def save_config(config):\n    pass\n"},
            "ImportError",
            "cannot import name load_config",
            9,
        ),
        (
            "config_manager without save_config",
            {"config_manager": "def load_config():\n    return {}\n"},
            "ImportError",
            "cannot import name save_config",
            9,
        ),
    ]

    def test_failure_leaves_module_uninitialised(self):
        for label, overrides, exc_type, message, line in self.FAILURES:
            with self.subTest(label):
                result = self.run_case(
                    """
                    first = failure(load)
                    left_in_sys_modules = "log_manager" in sys.modules
                    restore_host()
                    module = load()
                    emit(first=first, left_in_sys_modules=left_in_sys_modules,
                         tail=tail(module),
                         fresh_hosts=module._ is sys.modules["i18n"]._
                         and module.save_config is sys.modules["config_manager"].save_config
                         and module.scrolledtext is sys.modules["tkinter.scrolledtext"])
                """,
                    host=self.host_folder(**overrides),
                )
                self.assertFailure(result["first"], exc_type, message, line)
                self.assertFalse(result["left_in_sys_modules"])
                # The retry ran every statement again, against the repaired host modules.
                self.assertEqual(result["tail"], BOUND)
                self.assertTrue(result["fresh_hosts"])

    # Failures in the module's statements, early and late, for the retry below.
    RETRIED = [
        ("i18n missing", {"i18n": None}, "ModuleNotFoundError"),
        (
            "config_manager without save_config",
            {"config_manager": "def load_config():\n    return {}\n"},
            "ImportError",
        ),
    ]

    ATTEMPTS = 300

    def test_retried_failures_keep_no_memory(self):
        # Each attempt runs the whole exec phase again on a new module object, which must let
        # go of what the attempt before made. Under PYTHONMALLOC=malloc (the sanitizer run) the
        # interpreter counts no blocks, and tracemalloc counts them instead.
        for label, overrides, exc_type in self.RETRIED:
            with self.subTest(label):
                result = self.run_case(
                    f"""
                    import gc, tracemalloc
                    traced = sys.getallocatedblocks() == 0
                    if traced:
                        tracemalloc.start()

                    def blocks():
                        gc.collect()
                        if traced:
                            return len(tracemalloc.take_snapshot().traces)
                        return sys.getallocatedblocks()

                    def attempts(times):
                        for _ in range(times):
                            problem = failure(load)
                            if problem is None or problem["type"] != {exc_type!r}:
                                raise AssertionError(problem)

                    attempts({self.ATTEMPTS})
                    before = blocks()
                    attempts({self.ATTEMPTS})
                    emit(grown=blocks() - before, traced=traced)
                """,
                    host=self.host_folder(**overrides),
                )
                # Measured over 300 attempts after 300 more: 2 to 14 blocks; what tracemalloc
                # counts (every allocation, not only the small blocks) still moves by some 200
                # (up to 324 after a shorter warm-up), the import system's own. One kept by each
                # attempt shows as 300 more; what the exec phase makes is some 77 an attempt.
                bound = 3 * self.ATTEMPTS if result["traced"] else self.ATTEMPTS
                self.assertLess(result["grown"], bound, "kept by the attempts")

    SUBMODULES = [
        # label, host module overrides, sys.modules key of the stand-in, global, error
        (
            "save_config from a loaded submodule",
            {"config_manager": "def load_config():\n    return {}\n"},
            "config_manager.save_config",
            "save_config",
            None,
        ),
        (
            "TextAreaRedirector from a loaded submodule",
            {"text_area_redirector": ""},
            "text_area_redirector.TextAreaRedirector",
            "TextAreaRedirector",
            None,
        ),
        (
            "attribute read raising something else",
            {
                "config_manager": (
                    "def load_config():\n    return {}\n\n"
                    "def __getattr__(name):\n"
                    "    if name == 'save_config':\n"
                    "        raise LookupError(name)\n"
                    "    raise AttributeError(name)\n"
                )
            },
            "config_manager.save_config",
            "save_config",
            "cannot import name save_config",
        ),
    ]

    def test_missing_name_falls_back_to_loaded_submodule(self):
        for label, overrides, key, name, error in self.SUBMODULES:
            with self.subTest(label):
                result = self.run_case(
                    f"""
                    stand_in = type(sys)("stand_in")
                    sys.modules[{key!r}] = stand_in
                    problem = failure(load)
                    emit(problem=problem, bound=problem is None
                         and getattr(sys.modules["log_manager"], {name!r}) is stand_in)
                """,
                    host=self.host_folder(**overrides),
                )
                if error is None:
                    self.assertIsNone(result["problem"])
                    self.assertTrue(result["bound"])
                else:
                    self.assertFailure(result["problem"], "ImportError", error, 9)

    # The plain imports: source line, module name, global bound.
    PLAIN_IMPORTS = [(1, "tkinter", "tk"), (3, "sys", "sys"), (4, "i18n", "i18n")]

    def test_module_still_initialising_is_imported_again(self):
        # On a loaded module whose __spec__ marks it as initialising, CPython waits for that
        # import to finish, visibly as a call of importlib's _lock_unlock_module: once in the
        # look-up of the table of loaded modules, and once more in the import machinery. Each
        # wait notes how many of the module's globals were bound by then, which tells the
        # statement that waited (the from-import of line 2 waits on tkinter, too).
        for initializing in (True, False):
            result = self.run_case(f"""
                import _frozen_importlib, types
                waits = []
                original = _frozen_importlib._lock_unlock_module
                def recording(name):
                    module = sys.modules.get("log_manager")
                    waits.append([name, module and sum(bound in vars(module) for bound in BOUND)])
                    return original(name)
                stand_ins = {{}}
                for name in ("tkinter", "sys", "i18n"):
                    stand_ins[name] = types.ModuleType(name)
                    stand_ins[name].__spec__ = types.SimpleNamespace(
                        name=name, _initializing={initializing!r})
                stand_ins["tkinter"].scrolledtext = types.ModuleType("tkinter.scrolledtext")
                stand_ins["i18n"]._ = str
                real_sys = sys
                _frozen_importlib._lock_unlock_module = recording
                sys.modules.update(stand_ins)
                problem = failure(load)
                real_sys.modules["sys"] = real_sys
                _frozen_importlib._lock_unlock_module = original
                module = sys.modules["log_manager"]
                emit(problem=problem, waits=waits,
                     bound=[name for name, stand_in in stand_ins.items()
                            if getattr(module, "tk" if name == "tkinter" else name) is stand_in],
                     ran="i18n" in getattr(builtins, "host_runs", []))
            """)
            with self.subTest(initializing=initializing):
                self.assertIsNone(result["problem"])
                # Whichever way, what is bound is the entry: the machinery returns it too.
                self.assertEqual(result["bound"], ["tkinter", "sys", "i18n"])
                self.assertFalse(result["ran"])
                for line, name, bound_as in self.PLAIN_IMPORTS:
                    with self.subTest(line=line):
                        waits = result["waits"].count([name, BOUND.index(bound_as)])
                        self.assertEqual(waits, 2 if initializing else 0, result["waits"])

    # The table's entry None means "import halted": refused at the import's own line, with
    # the import system's ModuleNotFoundError, rather than bound.
    NONE_ENTRIES = [
        # module name, line of its import
        ("tkinter", 1),
        ("sys", 3),
        ("i18n", 4),
    ]

    def test_none_entry_halts_the_import_at_its_line(self):
        for name, line in self.NONE_ENTRIES:
            with self.subTest(name):
                result = self.run_case(f"""
                    import tkinter.scrolledtext  # it imports sys itself
                    modules = sys.modules
                    saved = modules.get({name!r})
                    modules[{name!r}] = None
                    problem = failure(load)
                    modules[{name!r}] = saved
                    emit(problem=problem, left="log_manager" in modules)
                """)
                message = f"import of {name} halted; None in sys.modules"
                self.assertFailure(result["problem"], "ModuleNotFoundError", message, line)
                self.assertFalse(result["left"])


class LoadedModuleTests(SharedChildCase):
    """The loaded module, then importing it again: one child imports the module once, and
    each repeat leaves it loaded and registered, as the next one expects it."""

    REPEATS = [
        ("import while loaded", "again = load()"),
        ("import after removal from sys.modules", "del sys.modules['log_manager']\nagain = load()"),
        ("reload", "again = importlib.reload(first)"),
    ]

    @classmethod
    def shared_parts(cls):
        parts = [
            """
            import tkinter, tkinter.scrolledtext
            module = load()
            names = list(vars(module))
            hosts = {name: sys.modules[name] for name in HOST_MODULES}
            report(
                "globals",
                head=sorted(names[:-len(BOUND)]),
                before_tail=names[-len(BOUND) - 1],
                tail=names[-len(BOUND):],
                doc=module.__doc__,
                name=module.__name__,
                file=os.path.realpath(module.__file__),
                package=module.__package__,
                loader_of_spec=module.__loader__ is module.__spec__.loader,
                spec_name=module.__spec__.name,
                builtins_module=module.__builtins__ is builtins,
                test=[type(module.__test__).__name__, module.__test__],
                identities={
                    "tk": module.tk is tkinter,
                    "scrolledtext": module.scrolledtext is tkinter.scrolledtext,
                    "sys": module.sys is sys,
                    "i18n": module.i18n is hosts["i18n"],
                    "_": module._ is hosts["i18n"]._,
                    "TextAreaRedirector": (
                        module.TextAreaRedirector
                        is hosts["text_area_redirector"].TextAreaRedirector),
                    "initial_setup_prints":
                        module.initial_setup_prints is hosts["app_logger"].initial_setup_prints,
                    "load_config": module.load_config is hosts["config_manager"].load_config,
                    "save_config": module.save_config is hosts["config_manager"].save_config,
                },
                functions=[module.create_log_window.__name__, module.hide_log.__name__],
                host_calls=builtins.host_calls,
            )
            first = module
            """
        ]
        row = textwrap.dedent("""
            names = list(vars(first))
            before = {name: getattr(first, name) for name in BOUND}
            marker = object()
            first.load_config = marker
            # Were the statements run again, the host modules would run again too.
            for name in HOST_MODULES:
                sys.modules.pop(name, None)
            runs = len(builtins.host_runs)
            try:
            ACTION
            except Exception as exc:
                again = repr(exc)
            report(LABEL,
                   same=again is first,
                   registered=sys.modules.get("log_manager") is first,
                   host_runs=builtins.host_runs[runs:],
                   kept=first.load_config is marker,
                   changed=[name for name in BOUND if name != "load_config"
                            and getattr(first, name) is not before[name]],
                   same_names=list(vars(first)) == names)
            # A failed row leaves the module registered for the next all the same.
            sys.modules["log_manager"] = first
        """)
        for label, action in cls.REPEATS:
            parts.append(
                row.replace("ACTION", textwrap.indent(action, "    ")).replace("LABEL", repr(label))
            )
        # Measured against a reload, which makes the same calls but the create phase's.
        parts.append("""
            import gc

            def blocks_after(action, times=400):
                for _ in range(50):
                    action()
                gc.collect()
                before = sys.getallocatedblocks()
                for _ in range(times):
                    action()
                gc.collect()
                return sys.getallocatedblocks() - before

            def reimport():
                del sys.modules["log_manager"]
                load()

            def least(action, bound):
                # Other threads (the settings writer, the interpreter's own) may allocate
                # meanwhile: a leak shows in every measure, such noise not in all three.
                found = blocks_after(action)
                for _ in range(2):
                    if found < bound:
                        break
                    found = min(found, blocks_after(action))
                return found

            reload = blocks_after(lambda: importlib.reload(first))
            report("memory", reimport=least(reimport, reload + 100), reload=reload)
        """)
        return parts

    def test_globals_after_import(self):
        result = self.part("globals")
        # The import system and the module share the dunders; their order is the import
        # system's, but __builtins__ is set by the module right before its statements.
        self.assertEqual(result["head"], DUNDERS)
        self.assertEqual(result["before_tail"], "__builtins__")
        self.assertEqual(result["tail"], BOUND)
        self.assertIsNone(result["doc"])
        self.assertEqual(result["name"], "log_manager")
        self.assertEqual(result["file"], os.path.realpath(MODULE_FILE))
        self.assertEqual(result["package"], "")
        self.assertTrue(result["loader_of_spec"])
        self.assertEqual(result["spec_name"], "log_manager")
        self.assertTrue(result["builtins_module"])
        self.assertEqual(result["test"], ["dict", {}])
        self.assertEqual([k for k, same in result["identities"].items() if not same], [])
        self.assertEqual(result["functions"], ["create_log_window", "hide_log"])
        self.assertEqual(result["host_calls"], [], "the import called the host")

    def test_repeat_runs_no_statement(self):
        for label, _ in self.REPEATS:
            with self.subTest(label):
                self.assertEqual(
                    self.part(label),
                    {
                        "same": True,
                        "registered": True,
                        "host_runs": [],
                        "kept": True,
                        "changed": [],
                        "same_names": True,
                    },
                )

    def test_repeated_imports_keep_no_memory(self):
        # 400 imports: a leak of one block an import is 400 more than the reload's.
        result = self.part("memory")
        self.assertLess(result["reimport"], result["reload"] + 100, result)


class CreatePhaseTests(SharedChildCase):
    """The create phase alone, then exec phases on the objects it made: one child, as only the
    last check runs an exec phase, and a create phase leaves nothing behind but the
    interpreter's claim."""

    SPECS = [
        # label, spec attributes beside name and origin (as source), expected module
        # attributes or (exception, message)
        (
            "name and origin only",
            {},
            {"__loader__": None, "__file__": "SO", "__package__": None, "__path__": "ABSENT"},
        ),
        (
            "search locations None",
            {"submodule_search_locations": "None"},
            {"__loader__": None, "__file__": "SO", "__package__": None, "__path__": "ABSENT"},
        ),
        (
            "search locations given",
            {"submodule_search_locations": "['somewhere']"},
            {"__loader__": None, "__file__": "SO", "__package__": None, "__path__": ["somewhere"]},
        ),
        (
            "loader and parent given",
            {"loader": "LOADER", "parent": "'host'"},
            {"__loader__": "LOADER", "__file__": "SO", "__package__": "host", "__path__": "ABSENT"},
        ),
        (
            "origin gone after the file was found",
            {"origin": "ReadOnce(SO_PATH)"},
            {"__loader__": None, "__file__": "ABSENT", "__package__": None, "__path__": "ABSENT"},
        ),
        (
            "parent raising another error",
            {"parent": "Raising(ValueError('no parent'))"},
            ("ValueError", "no parent"),
        ),
    ]

    @classmethod
    def shared_parts(cls):
        parts = [
            """
            import _imp, importlib.util
            LOADER = object()

            class ReadOnce:
                # The import system reads the origin once to find the file.
                def __init__(self, value):
                    self.value, self.reads = value, 0
                def __get__(self, spec, owner=None):
                    self.reads += 1
                    if self.reads > 1:
                        raise AttributeError("origin")
                    return self.value

            class Raising:
                def __init__(self, exc):
                    self.exc = exc
                def __get__(self, spec, owner=None):
                    raise self.exc

            def show(module, attr):
                if attr not in vars(module):
                    return "ABSENT"
                value = vars(module)[attr]
                return "LOADER" if value is LOADER else "SO" if value == SO_PATH else value

            def create(label, Spec):
                made = []
                problem = failure(lambda: made.append(_imp.create_dynamic(Spec())))
                report(label, problem=problem, name=made and made[0].__name__,
                       attrs=made and {attr: show(made[0], attr) for attr in
                                       ("__loader__", "__file__", "__package__", "__path__")})
            """
        ]
        for label, attributes, _ in cls.SPECS:
            extra = "".join(f"{name!r}: {source}, " for name, source in attributes.items())
            parts.append(
                f'create({label!r}, type("Spec", (), '
                f'{{"name": "log_manager", "origin": SO_PATH, {extra}}}))'
            )
        parts.append("""
            spec = importlib.util.find_spec("log_manager")
            one = _imp.create_dynamic(spec)
            two = _imp.create_dynamic(spec)
            distinct = one is not two
            first_exec = _imp.exec_dynamic(one)
            third = _imp.create_dynamic(spec)
            runs = len(builtins.host_runs)
            refused = failure(lambda: _imp.exec_dynamic(two))
            marker = object()
            one.load_config = marker
            again = _imp.exec_dynamic(one)
            registered = sys.modules.get("log_manager") is one
            del sys.modules["log_manager"]
            report("exec of another module object",
                   distinct=distinct, first_exec=first_exec, third_is_one=third is one,
                   refused=refused and [refused["type"], refused["msg"]],
                   two_bound=[name for name in BOUND if name in vars(two)],
                   again=again, kept=one.load_config is marker,
                   host_runs=builtins.host_runs[runs:], registered=registered,
                   import_gives_one=load() is one)
        """)
        return parts

    def test_spec_attributes_copied(self):
        for label, _, expected in self.SPECS:
            with self.subTest(label):
                result = self.part(label)
                if isinstance(expected, tuple):
                    self.assertEqual(
                        result["problem"] and [result["problem"]["type"], result["problem"]["msg"]],
                        list(expected),
                    )
                else:
                    self.assertIsNone(result["problem"])
                    self.assertEqual(result["name"], "log_manager")
                    self.assertEqual(result["attrs"], expected)

    def test_exec_of_another_module_object_refused(self):
        self.assertEqual(
            self.part("exec of another module object"),
            {
                "distinct": True,  # no module is recorded before an exec starts
                "first_exec": 0,
                "third_is_one": True,
                "refused": ["RuntimeError", REINITIALISATION],
                "two_bound": [],
                "again": 0,  # the same object: nothing is redone
                "kept": True,
                "host_runs": [],
                "registered": True,
                "import_gives_one": True,
            },
        )


class RegistrationTests(ImportCase):
    """The key the module is registered under, whatever name its spec gave."""

    def alias_package(self):
        """A folder with the package `alias`, whose submodule log_manager is the module: the
        file's entry point fixes the last part of a spec name, so another name is a dotted one."""
        package = tempfile.TemporaryDirectory(prefix="log_manager_pkg.")
        self.addCleanup(package.cleanup)
        os.mkdir(os.path.join(package.name, "alias"))
        open(os.path.join(package.name, "alias", "__init__.py"), "w").close()
        os.symlink(MODULE_FILE, os.path.join(package.name, "alias", os.path.basename(MODULE_FILE)))
        return package.name

    def test_loaded_module_is_registered_as_log_manager(self):
        package = self.alias_package()
        from_spec = """
            import importlib.util
            spec = importlib.util.spec_from_file_location("alias.log_manager", SO_PATH)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
        """
        cases = [
            ("spec under another name", "", from_spec, {"fixed": "module", "alias": "absent"}),
            (
                "entry under log_manager already there",
                "sys.modules['log_manager'] = placeholder",
                from_spec,
                {"fixed": "placeholder", "alias": "absent"},
            ),
            (
                "import as a package's submodule",
                "",
                f"sys.path.insert(0, {package!r})\n"
                "import alias.log_manager\n"
                "module = sys.modules['alias.log_manager']\n",
                {"fixed": "module", "alias": "module"},
            ),
        ]
        for label, setup, load_code, expected in cases:
            with self.subTest(label):
                result = self.run_case(
                    """
                    placeholder = object()
                """,
                    setup,
                    load_code,
                    """
                    def who(key):
                        entry = sys.modules.get(key)
                        return ("module" if entry is module else "placeholder"
                                if entry is placeholder else "absent" if entry is None else "other")
                    emit(fixed=who("log_manager"), alias=who("alias.log_manager"),
                         name=module.__name__, function_module=module.create_log_window.__module__,
                         tail=tail(module))
                """,
                )
                self.assertEqual(
                    result,
                    dict(
                        expected,
                        name="alias.log_manager",
                        function_module="log_manager",
                        tail=BOUND,
                    ),
                )

    # A host module that puts its own entry under log_manager while the import runs it.
    REPLACING = (
        "import sys\n"
        "sys.modules['log_manager'] = sys.modules['__main__'].placeholder\n"
        "raise LookupError('catalogue broken')\n"
    )
    FAILED_UNDER_ANOTHER_NAME = [
        # label, setup, i18n's body (None: missing), exception, entry under log_manager left
        ("nothing there before", "", None, "ModuleNotFoundError", "absent"),
        (
            "an entry there before",
            "sys.modules['log_manager'] = placeholder",
            None,
            "ModuleNotFoundError",
            "placeholder",
        ),
        ("an entry put there meanwhile", "", REPLACING, "LookupError", "placeholder"),
    ]

    def test_failed_import_under_another_name_takes_back_its_entry(self):
        # The failed exec phase removes the entry under log_manager that it made, and only
        # that: an entry it did not make, or that replaced its own, stays.
        package = self.alias_package()
        for label, setup, i18n, exc_type, left in self.FAILED_UNDER_ANOTHER_NAME:
            with self.subTest(label):
                result = self.run_case(
                    f"""
                    placeholder = object()
                    {setup}
                    sys.path.insert(0, {package!r})
                    problem = failure(lambda: importlib.import_module("alias.log_manager"))
                    entry = sys.modules.get("log_manager", "absent")
                    left = "placeholder" if entry is placeholder else (
                        entry if entry == "absent" else type(entry).__name__)
                    retried = None
                    if left == "absent":
                        restore_host()
                        module = importlib.import_module("alias.log_manager")
                        import log_manager
                        retried = [log_manager is module, tail(log_manager)]
                    emit(problem=problem and problem["type"], left=left, retried=retried)
                """,
                    host=self.host_folder(i18n=i18n),
                )
                self.assertEqual(result["problem"], exc_type)
                self.assertEqual(result["left"], left)
                if left == "absent":
                    # The retry under the other name registers its own module.
                    self.assertEqual(result["retried"], [True, BOUND])


class OneInitialisationTests(ImportCase):
    def test_second_interpreter_refused(self):
        cases = [
            ("after the main interpreter's import succeeded", {}, None),
            ("after the main interpreter's import failed", {"i18n": None}, "ModuleNotFoundError"),
        ]
        for label, overrides, first_error in cases:
            with self.subTest(label):
                result = self.run_case(
                    """
                    import _interpreters
                    first = failure(load)
                    interp = _interpreters.create("legacy")
                    # run_string reports an uncaught exception as a snapshot, it does not raise.
                    paths = [HOST, os.path.dirname(SO_PATH)]
                    snapshot = _interpreters.run_string(
                        interp, f"import sys\\nsys.path[:0] = {paths!r}\\nimport log_manager\\n")
                    _interpreters.destroy(interp)
                    restore_host()
                    module = failure(load) or tail(load())
                    emit(first=first and first["type"],
                         second=snapshot and [snapshot.type.__name__, snapshot.msg],
                         main_after=module)
                """,
                    host=self.host_folder(**overrides),
                )
                self.assertEqual(result["first"], first_error)
                self.assertEqual(result["second"], ["ImportError", INTERPRETER_CHANGE])
                # The refusal left the main interpreter's claim and module in place.
                self.assertEqual(result["main_after"], BOUND)

    def test_first_import_in_a_sub_interpreter(self):
        # The interpreter that imports first owns the module, a sub-interpreter as well as
        # the main one; the main one is then refused.
        result = self.run_case("""
            import _interpreters
            interp = _interpreters.create("legacy")
            paths = [HOST, os.path.dirname(SO_PATH)]
            snapshot = _interpreters.run_string(interp, (
                f"import sys\\nsys.path[:0] = {paths!r}\\nimport log_manager\\n"
                f"assert list(vars(log_manager))[-{len(BOUND)}:] == {BOUND!r}\\n"))
            main = failure(load)
            _interpreters.destroy(interp)
            emit(sub=snapshot and [snapshot.type.__name__, snapshot.msg],
                 main=main and [main["type"], main["msg"]])
        """)
        self.assertEqual(result, {"sub": None, "main": ["ImportError", INTERPRETER_CHANGE]})


class VersionCheckTests(ImportCase):
    """No interpreter reports another version, so the child rewrites the version number
    that libpython exports, Py_Version, around the import. The warnings filters are the
    point of each case, so each has a child of its own, started with its filter."""

    RUNTIME_VERSION = """
        import ctypes, mmap, sys

        def protection_of(address):
            with open("/proc/self/maps") as maps:
                for line in maps:
                    span, perms = line.split()[:2]
                    start, end = (int(x, 16) for x in span.split("-"))
                    if start <= address < end:
                        return ((mmap.PROT_READ if perms[0] == "r" else 0)
                                | (mmap.PROT_WRITE if perms[1] == "w" else 0)
                                | (mmap.PROT_EXEC if perms[2] == "x" else 0))
            raise LookupError(hex(address))

        # Writes Py_Version, read-only data, and returns the value it had.
        def set_runtime_version(value):
            cell = ctypes.c_ulong.in_dll(ctypes.pythonapi, "Py_Version")
            page = ctypes.addressof(cell) & ~(mmap.PAGESIZE - 1)
            protection = protection_of(page)
            mprotect = ctypes.CDLL(None, use_errno=True).mprotect
            mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
            if mprotect(page, mmap.PAGESIZE, protection | mmap.PROT_WRITE) != 0:
                raise OSError(ctypes.get_errno(), "mprotect")
            old, cell.value = cell.value, value
            if mprotect(page, mmap.PAGESIZE, protection) != 0:
                raise OSError(ctypes.get_errno(), "mprotect")
            return old

        # The next minor version, final release.
        ANOTHER = (sys.version_info[0] << 24) | ((sys.version_info[1] + 1) << 16) | 0xF0
    """

    def run_version_case(self, warnings_filter, script):
        results, output = run_child(
            [self.RUNTIME_VERSION, script], self.host_folder(), PYTHONWARNINGS=warnings_filter
        )
        if not results:
            self.fail(f"case gave no result ({output})")
        return results[0]

    def test_other_version_warns_and_imports(self):
        result = self.run_version_case(
            "default::RuntimeWarning",
            """
            import warnings
            with warnings.catch_warnings(record=True) as caught:
                original = set_runtime_version(ANOTHER)
                problem = failure(load)
                set_runtime_version(original)
            emit(problem=problem, caught=[[w.category.__name__, str(w.message)] for w in caught],
                 tail=problem is None and tail(sys.modules["log_manager"]))
            """,
        )
        self.assertIsNone(result["problem"])
        self.assertEqual(result["caught"], [["RuntimeWarning", VERSION_MISMATCH]])
        self.assertEqual(result["tail"], BOUND)

    def test_other_version_fails_under_error_filter(self):
        result = self.run_version_case(
            "error::RuntimeWarning",
            """
            original = set_runtime_version(ANOTHER)
            problem = failure(load)
            set_runtime_version(original)
            left_in_sys_modules = "log_manager" in sys.modules
            emit(problem=problem, left_in_sys_modules=left_in_sys_modules,
                 retry=failure(load) or tail(sys.modules["log_manager"]))
            """,
        )
        # The warning is the exception, before the module's statements: no entry of its own.
        self.assertEqual(
            result["problem"], {"type": "RuntimeWarning", "msg": VERSION_MISMATCH, "entries": []}
        )
        self.assertFalse(result["left_in_sys_modules"])
        self.assertEqual(result["retry"], BOUND)


if __name__ == "__main__":
    unittest.main()
