"""Allocation failures: each single allocation of a build, of every callback, of argument
binding, of hide_log, of the re-show path and of the import is made to fail in turn.

`_testcapi.set_nomemory(n, n + 1)` makes allocation number n + 1 after the call fail and
no other. Every case must end in a MemoryError (with at most our own traceback entries on
it) or in its defined result, never lose its exception, never leave a reference behind, and
a build must still work once the hooks are gone.

Each operation family runs in a child process, under gdb when it is installed, since a crash
ends the process. The child notes in a file which n it is about to try and how each one
ended; while the hooks are active nothing is printed or written. When the child dies, the
parent judges the C stack and carries on after that n; a leak is judged by the C stack of
the failing allocation, which gdb takes in the same child, at the last run that settles it.
CPython 3.13 and tkinter have
faults of their own under these failures (a crash in dict iteration and in type creation,
exceptions lost as a frame is left, references kept by a failed tuple resize or a half-made
widget): a crash or a leak counts as ours only when our frames are above the innermost frame
of the evaluation loop, that is, when no Python code ran between us and the fault.
"""

import _testcapi
import faulthandler
import functools
import gc
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import types
import unittest

CHILD = "--child"
UNDER_SANITIZER = os.environ.get("LOG_MANAGER_VARIANT") == "asan"
MAX_ATTEMPTS = 50_000  # far above any operation here: a loop that gets there is a fault
# Runs of one failure that must all leave more held to count as a leak. A cache can grow
# for a while: in the import's create phase one fills at two blocks a run for up to some 30
# runs, at an allocation that moves with the lengths of the paths involved.
LEAK_RUNS = 48
OUR_FRAMES = re.compile(r"src/log_manager/|src/support/|log_manager\.cpython|log_manager::")
TRACEBACK_NAMES = {
    "create_log_window": "log_manager.create_log_window",
    "hide_log": "log_manager.hide_log",
    "save_window_geometry": "log_manager.create_log_window.save_window_geometry",
    "copy_log": "log_manager.create_log_window.copy_log",
    "clear_log": "log_manager.create_log_window.clear_log",
    "lambda": "log_manager.create_log_window.copy_log.lambda",
    "lambda1": "log_manager.create_log_window.clear_log.lambda1",
    "lambda2": "log_manager.create_log_window.lambda2",
}
# How our function objects show in CPython's messages about a callable
OUR_CALLABLE = re.compile(
    r"<function (?:create_log_window|hide_log)(?:\.<locals>\.[\w.<>]+)? at 0x"
)
SYSTEM_ERRORS = (
    "error return without exception set",
    "result with an exception set",
    "returned NULL without setting an exception",
)


# ---------------------------------------------------------------------------------------
# Child side: the operations, and the loop that fails each of their allocations in turn.


def ignore(*args, **kwargs):
    return 0


class Widget:
    """Any fake widget: the methods a build and the callbacks use answer as Tk would."""

    def __init__(self, host, *args, **options):
        self.host = host
        self.options = options

    def winfo_exists(self):
        return 1

    def winfo_screenwidth(self):
        return 1920

    def winfo_screenheight(self):
        return 1080

    def geometry(self, *args):
        return "800x600+10+20"

    def get(self, *args):
        return "log text\n"

    def bind(self, event, func):
        self.host.bound = func

    def protocol(self, name, func):
        self.host.close = func

    def after(self, ms, func):
        self.host.resets.append(func)

    def __getattr__(self, name):
        return ignore


class FakeHost:
    """A fake tk whose widgets note the callbacks they are given."""

    def __init__(self):
        self.bound = self.close = None
        self.commands, self.resets = [], []
        widget = functools.partial(Widget, self)
        self.tk = types.SimpleNamespace(
            Toplevel=widget, Canvas=widget, Frame=widget, Label=widget, Button=self.button
        )
        self.scrolledtext = types.SimpleNamespace(ScrolledText=widget)

    def button(self, *args, **options):
        self.commands.append(options["command"])
        return Widget(self)

    def names(self, store):
        import support  # in the child, where the import family imports nothing first

        return dict(
            tk=self.tk,
            scrolledtext=self.scrolledtext,
            _=str,
            load_config=store.load,
            save_config=store.save,
            TextAreaRedirector=support.FakeRedirector,
            initial_setup_prints=ignore,
        )


class App:
    def __init__(self, root=None):
        self.root = root
        self.log_window = None
        self.text_area = None


class Op:
    """One operation: `prepare()` (hooks off) returns the callable, the argument values and
    the keyword names (or None) of one vectorcall;
    `check(result, error)` says what is wrong with an outcome, or None."""

    def __init__(self, name, prepare, normal=None, error=None, entries=(), after=None, once=False):
        self.name, self.prepare, self.after, self.once = name, prepare, after, once
        self.normal = normal  # check of a normal result, or None for "returns None"
        self.error = error  # (type, message) when the defined outcome is an exception
        self.entries = set(entries)  # traceback names of ours a MemoryError may carry

    def check(self, result, error):
        """(outcome, what is wrong or None)."""
        if error is None:
            if self.error is not None:
                return "wrong", f"returned {result!r} instead of raising {self.error[0].__name__}"
            problem = (
                self.normal(result)
                if self.normal is not None
                else None
                if result is None
                else f"returned {result!r}"
            )
            return ("normal", None) if problem is None else ("wrong", problem)
        ours = our_entries(error)
        for exc in chain(error):
            if isinstance(exc, SystemError) and any(s in str(exc) for s in SYSTEM_ERRORS):
                if OUR_CALLABLE.search(str(exc)):
                    return "wrong", f"one of ours lost its exception: {exc}"
                # Python code (CPython's, tkinter's, a fake's) or a C function of theirs lost
                # it: CPython 3.13 drops the exception when it cannot make a frame object
                # while the exception leaves a frame.
                return "lost elsewhere", None
        if isinstance(error, MemoryError):
            names = [name for name, line in ours]
            if not set(names) <= self.entries or len(names) != len(set(names)):
                return "wrong", f"MemoryError with the traceback entries {ours}"
            return "memory", None
        if (
            self.error is not None
            and type(error) is self.error[0]
            and (self.error[1] is None or str(error) == self.error[1])
        ):
            return "defined error", None
        return "wrong", f"{type(error).__name__}: {error} (entries {ours})"


def chain(exc):
    seen = []
    while exc is not None and not any(exc is s for s in seen):
        seen.append(exc)
        exc = exc.__cause__ or exc.__context__
    return seen


def our_entries(exc):
    out = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == "log_manager.py":
            out.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return out


class Child:
    """The environment of one child: the module, the fakes and, when asked, a real Tk."""

    def __init__(self):
        import log_manager
        import support  # here: the import family's children import nothing first

        self.lm = log_manager
        self.real = {name: getattr(log_manager, name) for name in ("tk", "scrolledtext")}
        self.store = support.Store()
        self.streams = sys.stdout, sys.stderr
        self.root = None
        self.kept_windows = []  # the real windows that the operations of a family work on

    def tk_root(self):
        if self.root is None:
            import tkinter

            self.root = tkinter.Tk()
            self.root.withdraw()
        return self.root

    def host_names(self, host):
        import support

        return (
            host.names(self.store)
            if host is not None
            else dict(
                self.real,
                _=str,
                load_config=self.store.load,
                save_config=self.store.save,
                TextAreaRedirector=support.FakeRedirector,
                initial_setup_prints=ignore,
            )
        )

    def rebind(self, names):
        for name, value in names.items():
            setattr(self.lm, name, value)

    def fake_build(self):
        """A window of fake widgets with its callbacks: (host, app)."""
        host, app = FakeHost(), App()
        self.rebind(host.names(self.store))
        self.lm.create_log_window(app)
        host.commands[0]()  # one click, for a feedback reset callback of each kind
        host.commands[1]()
        self.restore()
        return host, app

    def tk_build(self):
        import tkinter

        self.rebind(self.host_names(None))
        app = App(self.tk_root())
        self.lm.create_log_window(app)
        self.restore()
        assert isinstance(app.log_window, tkinter.Toplevel)
        self.kept_windows.append(app.log_window)
        return app

    def restore(self):
        sys.stdout, sys.stderr = self.streams

    def destroy(self, app):
        window = app.log_window
        if window is not None and hasattr(window, "destroy") and window.winfo_exists():
            window.destroy()
        if self.root is not None:
            # A Toplevel whose making failed half way is among the root's children already:
            # tkinter's to release, not the module's.
            for name, widget in list(self.root.children.items()):
                if widget not in self.kept_windows:
                    try:
                        widget.destroy()
                    except Exception:
                        pass
                    self.root.children.pop(name, None)

    # The families. Each returns its operations.

    def build(self):
        lm = self.lm

        def fake():
            host = FakeHost()
            self.rebind(host.names(self.store))
            return lm.create_log_window, (App(),), None

        def tk():
            self.rebind(self.host_names(None))
            return lm.create_log_window, (App(self.tk_root()),), None

        def after(func, args):
            self.restore()
            self.destroy(args[0])

        entry = {"log_manager.create_log_window"}
        return [
            Op("fake host", fake, entries=entry, after=after),
            Op("real Tk", tk, entries=entry, after=after),
        ]

    def callbacks(self):
        host, app = self.fake_build()
        self.registered = []
        tk_app = self.tk_build()
        made = {
            func.__name__: func for func in self.registered if type(func) is type(self.lm.hide_log)
        }
        self.registered = None  # what the attempts register is theirs to release
        window = tk_app.log_window
        resets = []
        window.after = lambda ms, func: resets.append(func)  # one click each, to get its reset
        made["copy_log"]()
        made["clear_log"]()
        del window.after
        self.restore()
        funcs = {
            "fake host": (
                host.bound,
                host.commands[0],
                host.commands[1],
                host.resets[0],
                host.resets[1],
                host.close,
            ),
            "real Tk": (
                made["save_window_geometry"],
                made["copy_log"],
                made["clear_log"],
                resets[0],
                resets[1],
                made["lambda2"],
            ),
        }
        kinds = [
            ("save_window_geometry", "log_manager.create_log_window.save_window_geometry"),
            ("copy_log", "log_manager.create_log_window.copy_log"),
            ("clear_log", "log_manager.create_log_window.clear_log"),
            ("reset of copy_log", "log_manager.create_log_window.copy_log.lambda"),
            ("reset of clear_log", "log_manager.create_log_window.clear_log.lambda1"),
            ("close callback", "log_manager.create_log_window.lambda2"),
        ]
        ops = []
        for where, callbacks in funcs.items():
            names = host.names(self.store) if where == "fake host" else self.host_names(None)
            for (kind, entry), func in zip(kinds, callbacks):
                entries = {entry, "log_manager.hide_log"} if kind == "close callback" else {entry}
                # a reset callback hands back what the label's config returned
                normal = None
                if kind.startswith("reset"):
                    config_result = 0 if where == "fake host" else None
                    normal = lambda result, expected=config_result: (
                        None if result == expected else f"returned {result!r}"
                    )
                ops.append(
                    Op(
                        f"{kind} ({where})",
                        self.calling(func, names),
                        entries=entries,
                        normal=normal,
                        after=self.after_callback(tk_app, host),
                    )
                )
        self.keep = app, tk_app
        return ops

    def calling(self, func, names):
        def prepare():
            self.rebind(names)
            return func, (), None

        return prepare

    def after_callback(self, app, host):
        def after(func, args):
            self.restore()
            self.store.data.clear()
            del host.resets[2:]
            # the real window's pending resets would pile up; they are not what is tested here
            window = app.log_window
            for timer in window.tk.splitlist(window.tk.call("after", "info")):
                window.after_cancel(timer)

        return after

    def binding(self):
        host, app = self.fake_build()
        self.rebind(host.names(self.store))
        lm, hide, shown = self.lm, self.lm.hide_log, App()
        shown.log_window = Widget(host)
        none = App()

        class Name(str):
            pass

        equal = "".join(["a", "p", "p"])
        # (case, function, positional values, keyword names (a tuple: one vectorcall) or a
        # keyword dictionary (the ordinary call protocol), the TypeError's text or None)
        cases = [
            ("hide_log(app)", hide, (none,), None, None),
            ("hide_log(app=app)", hide, (), {"app": none}, None),
            ("hide_log(app=app), vectorcall", hide, (none,), ("app",), None),
            ("hide_log(<equal, not interned>=app)", hide, (), {equal: none}, None),
            ("hide_log(<equal, not interned>=app), vectorcall", hide, (none,), (equal,), None),
            ("hide_log(<str subclass>=app)", hide, (), {Name("app"): none}, None),
            ("partial(hide_log, app)()", functools.partial(hide, none), (), None, None),
            (
                "hide_log()",
                hide,
                (),
                None,
                "hide_log() takes exactly 1 positional argument (0 given)",
            ),
            (
                "hide_log(app, app)",
                hide,
                (none, none),
                None,
                "hide_log() takes exactly 1 positional argument (2 given)",
            ),
            (
                "hide_log(app, app=app)",
                hide,
                (none, none),
                ("app",),
                "hide_log() got multiple values for keyword argument 'app'",
            ),
            (
                "hide_log(application=app)",
                hide,
                (none,),
                ("application",),
                "hide_log() got an unexpected keyword argument 'application'",
            ),
            (
                "hide_log with the keyword name 1",
                hide,
                (none,),
                (1,),
                "hide_log() keywords must be strings",
            ),
            (
                "hide_log with the keyword dict {1: app}",
                hide,
                (),
                {1: none},
                "keywords must be strings",
            ),
            ("create_log_window(app=app), shown", lm.create_log_window, (shown,), ("app",), None),
            (
                "create_log_window()",
                lm.create_log_window,
                (),
                None,
                "create_log_window() takes exactly 1 positional argument (0 given)",
            ),
            (
                "create_log_window(app, app=app)",
                lm.create_log_window,
                (shown, shown),
                ("app",),
                "create_log_window() got multiple values for keyword argument 'app'",
            ),
            ("save_window_geometry()", host.bound, (), None, None),
            ("save_window_geometry(event=None)", host.bound, (None,), ("event",), None),
            (
                "save_window_geometry(1, 2)",
                host.bound,
                (1, 2),
                None,
                "save_window_geometry() takes at most 1 positional argument (2 given)",
            ),
            ("copy_log()", host.commands[0], (), None, None),
            (
                "copy_log(1)",
                host.commands[0],
                (1,),
                None,
                "copy_log() takes no arguments (1 given)",
            ),
            (
                "clear_log(x=1)",
                host.commands[1],
                (1,),
                ("x",),
                "clear_log() takes no keyword arguments",
            ),
            ("lambda2(x=1)", host.close, (1,), ("x",), "lambda2() takes no keyword arguments"),
        ]
        ops = []
        for name, func, args, keywords, message in cases:
            target = func.func if isinstance(func, functools.partial) else func
            entry = TRACEBACK_NAMES[target.__name__]
            if isinstance(keywords, dict):
                # through the function's tp_call, which takes a tuple and a dictionary
                func, args, keywords = _testcapi.pyvectorcall_call, (func, args, keywords), None
            ops.append(
                Op(
                    name,
                    lambda call=(func, args, keywords): call,
                    entries={entry},
                    error=None if message is None else (TypeError, message),
                    after=self.after_plain,
                )
            )
        self.keep = host, app
        return ops

    def hide(self):
        import tkinter

        host, app = self.fake_build()
        tk_app = self.tk_build()
        gone = App(self.tk_root())
        gone.log_window = tkinter.Toplevel(self.tk_root())
        gone.log_window.destroy()
        entries = {"log_manager.hide_log"}
        hide = self.lm.hide_log
        ops = [
            Op("no window", lambda: (hide, (App(),), None), entries=entries),
            Op("fake window", lambda: (hide, (app,), None), entries=entries),
            Op("real window", lambda: (hide, (tk_app,), None), entries=entries),
            Op(
                "destroyed real window",
                lambda: (hide, (gone,), None),
                entries=entries,
                error=(tkinter.TclError, None),
            ),
        ]
        self.keep = host, app, tk_app, gone
        return ops

    def reshow(self):
        host, app = self.fake_build()
        tk_app = self.tk_build()
        tk_app.log_window.withdraw()
        show = self.lm.create_log_window
        entries = {"log_manager.create_log_window"}
        names = host.names(self.store)

        def fake():
            self.rebind(names)
            return show, (app,), None

        def tk():
            self.rebind(self.host_names(None))
            return show, (tk_app,), None

        def withdraw(func, args):
            tk_app.log_window.withdraw()

        ops = [
            Op("fake window", fake, entries=entries),
            Op("withdrawn real window", tk, entries=entries, after=withdraw),
        ]
        self.keep = host, app, tk_app
        return ops

    def after_plain(self, func, args):
        self.restore()
        self.store.data.clear()


def note_registrations(child):
    """Keeps every callable tkinter registers as a Tcl command: the real window's callbacks."""
    import tkinter

    child.registered = None  # a list while a family looks for the callbacks of a build
    register = tkinter.Misc._register

    def noting(self, func, subst=None, needcleanup=1):
        if child.registered is not None:
            child.registered.append(func)
        return register(self, func, subst, needcleanup)

    tkinter.Misc._register = noting


def held(level, watched):
    """Puts in `level[0]` what a leaked reference shows in: the total reference count of a
    debug interpreter, else the interpreter's allocated blocks (none under the sanitizer's
    malloc) plus the references to the objects an operation works on, which a leaked
    reference to an object that lives on anyway changes. An array keeps the figure without
    an int object of its own."""
    gc.collect()
    if hasattr(sys, "gettotalrefcount"):
        level[0] = sys.gettotalrefcount()
        return
    level[0] = sys.getallocatedblocks()
    for obj in watched:
        level[0] += sys.getrefcount(obj)


def reachable(roots, depth=3, limit=300):
    """The objects within `depth` references of `roots` that an operation may hold a
    reference to too many of: instances, our functions and records, containers."""
    plain = (
        str,
        bytes,
        int,
        float,
        bool,
        type,
        types.ModuleType,
        types.FunctionType,
        types.BuiltinFunctionType,
        types.CodeType,
        types.MethodType,
        type(None),
    )
    seen, found, layer = set(), [], list(roots)
    for _ in range(depth):
        following = []
        for obj in layer:
            if id(obj) in seen or isinstance(obj, plain) or len(found) >= limit:
                continue
            seen.add(id(obj))
            found.append(obj)
            following.extend(gc.get_referents(obj))
            following.extend(getattr(obj, "__dict__", {}).values())
        layer = following
    return found


def attempt(op, n, note, level, watched, mark=False):
    """One run of `op` with allocation n failing; `level` gets what is held afterwards."""
    set_nomemory, remove_mem_hooks = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    # Called from C, which checks the result: a Python frame in between would lose the
    # exception itself when a frame object cannot be made as the exception leaves it.
    vectorcall = _testcapi.pyobject_vectorcall
    func, args, kwnames = op.prepare()
    gc.collect()
    note({"n": n, "begin": True})
    result = error = None
    consumed = False
    if mark:
        os.getppid()  # the debugger watching this child stops at the failing allocation...
    set_nomemory(n, n + 1)
    try:
        result = vectorcall(func, args, kwnames)
    except BaseException as exc:
        error = exc
    try:
        # More allocations than n: one of them fails if the operation left allocation n + 1
        # unused, that is, if it ran to its end without a failure.
        for _ in range(n + 2):
            bytearray(64)
        consumed = True
    except MemoryError:
        pass
    remove_mem_hooks()
    if mark:
        os.getppid()  # ... of this run only
    outcome, problem = op.check(result, error)
    trace = None
    if problem is not None and error is not None:
        import traceback

        trace = "".join(traceback.format_exception(error))
    if op.after is not None:
        op.after(func, args)
    del func, args, result, error
    held(level, watched)  # before the record below is made
    record = {"n": n, "outcome": outcome, "consumed": consumed}
    if problem is not None:
        record["problem"] = problem
        record["traceback"] = trace or ""
    return record


def run_attempts(op, start, note, stacks=False):
    """Fails allocation n for n = start, start + 1, ... until one runs with no failure
    injected, noting each outcome; with `stacks`, the run that settles a leak is marked for
    the debugger to take the C stack of its failing allocation."""
    import array

    level = array.array("q", [0, 0])  # [what an attempt leaves held, the one before]
    func, args, kwnames = op.prepare()
    watched = reachable([func, *args])
    del func, args, kwnames
    n, first = start, True
    while n < MAX_ATTEMPTS:
        record = attempt(op, n, note, level, watched)
        note(record)
        consumed, outcome = record["consumed"], record["outcome"]
        del record
        if not op.once and (first or level[0] > level[1]):
            # Caches grow until they are full (a traceback entry's code object is made once,
            # the interpreter keeps up to 16 spare MemoryError objects); a leak grows at every
            # run in which the same allocation fails.
            for run in range(LEAK_RUNS):
                level[1] = level[0]
                mark = stacks and run == LEAK_RUNS - 1
                attempt(op, n, note, level, watched, mark)
                if mark:
                    note({"n": n, "marked": True})
                if level[0] <= level[1]:
                    break
            else:
                note({"n": n, "held": level[0] - level[1]})
        level[1] = level[0]
        first = False
        if not consumed:
            return n
        if op.once and outcome == "normal":
            return n  # the operation cannot run again in this process
        n += 1
    note({"n": n, "problem": f"no end after {n} allocations"})
    return n


def import_family():
    """The create and the exec phase in this fresh interpreter, with what they import loaded."""
    import _imp
    import importlib.util
    import tkinter.scrolledtext  # noqa: F401

    import app_logger  # noqa: F401
    import config_manager  # noqa: F401
    import i18n  # noqa: F401
    import text_area_redirector  # noqa: F401

    spec = importlib.util.find_spec("log_manager")
    made = []

    def create():
        return _imp.create_dynamic, (spec,), None

    def created(module):
        if type(module) is not types.ModuleType or module.__name__ != "log_manager":
            return f"create phase gave {module!r}"
        return None

    def execute():
        sys.modules.pop("log_manager", None)  # as the import system does after a failure
        made[:] = [_imp.create_dynamic(spec)]
        return _imp.exec_dynamic, (made[0],), None

    def executed(result):
        module = made[0]
        if (
            result != 0
            or sys.modules.get("log_manager") is not module
            or not callable(getattr(module, "create_log_window", None))
        ):
            return f"exec phase gave {result!r}, module {module!r}"
        return None

    return [
        Op("create phase", create, normal=created),
        Op("exec phase", execute, normal=executed, entries={"init log_manager"}, once=True),
    ]


def child_main(argv):
    family, first_op, start, log_path = argv[0], int(argv[1]), int(argv[2]), argv[3]
    stacks = argv[4:] == ["stacks"]  # a debugger takes the stacks of leaks
    faulthandler.enable()
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)

    def note(record):
        record.setdefault("op", index)
        os.write(log, (json.dumps(record) + "\n").encode())

    index = first_op
    gc.disable()  # a collection started by an allocation would make the counts drift
    if family == "import":
        ops, child = import_family(), None
    else:
        child = Child()
        note_registrations(child)
        ops = getattr(child, family)()
    # Everything made so far lives to the end: the collections that each attempt runs, to
    # free what the failure left in cycles, need not go through it again (a millisecond each).
    gc.collect()
    gc.freeze()
    for index in range(first_op, len(ops)):
        op = ops[index]
        note({"op": index, "name": op.name})
        n = run_attempts(op, start if index == first_op else 0, note, stacks)
        if op.once:
            note({"stopped": index, "n": n})
            break
    # With the hooks removed, a build still works in the same process.
    note({"final": final_build(child or Child())})


def final_build(child):
    try:
        host, app = child.fake_build()
        if not isinstance(app.log_window, Widget) or len(host.commands) != 2:
            return "fake build incomplete"
        if child.root is not None:
            child.destroy(child.tk_build())
    except BaseException as exc:
        return f"{type(exc).__name__}: {exc}"
    return "ok"


# ---------------------------------------------------------------------------------------
# Parent side: runs a family's children, restarting after a crash, and judges the outcomes.


# What gdb prints at the failing allocation of a marked run (Family.GDB_STACKS)
STACK = re.compile(
    r"^STACK OF THE FAILING ALLOCATION (-?\d+)\n(.*?)^END OF THE STACK\n", re.M | re.S
)


def c_frames(text):
    return re.findall(r"^\s*#\d+ .*$", text, re.M)


def judge(frames, text=""):
    """(ours, why) for a C stack, innermost frame first: a crash, or a failing allocation.
    Frames below the innermost frame of the evaluation loop do not count: above it, Python
    code was running (CPython's, tkinter's, a fake's) and called whatever failed. `text` is
    the rest of what the child wrote (a debug interpreter's fatal error names a callable)."""
    top = []
    for frame in frames:
        if "_PyEval_EvalFrameDefault" in frame:
            break
        top.append(frame)
    first = next((i for i, f in enumerate(top) if OUR_FRAMES.search(f)), None)
    if first is None:
        return False, "no frame of ours above the evaluation loop"
    if any(re.search(r"\btype_ready\b", f) for f in top[:first]):
        # CPython 3.13.0: one allocation failing while PyType_FromSpec fills the new type's
        # dictionary leaves it with freed keys, and the next insertion crashes. The stdlib's
        # _json and _queue crash the same way when their import is failed this way.
        return False, "inside CPython's type creation"
    if any("_Py_CheckFunctionResult" in f for f in top[:first]):
        # A debug interpreter stops at a result without an exception (or the reverse); the
        # callable at fault is named in the SystemError it logs first.
        culprit = re.search(
            r"SystemError: (.*) (?:returned NULL without setting an exception"
            r"|returned a result with an exception set)",
            text,
        )
        if culprit and not OUR_CALLABLE.search(culprit.group(1)):
            return False, f"{culprit.group(1)} lost its exception"
    return True, "our frames above the evaluation loop"


def python_judge(text):
    """Without a C stack (no gdb) the crash cannot be laid at anyone's door: faulthandler's
    Python frames end where C code took over, ours or CPython's alike."""
    frames = re.findall(r'^\s*File "(.*)", line (\d+) in (\w+)$', text, re.M)
    where = f"{os.path.basename(frames[0][0])}:{frames[0][1]}" if frames else "unknown"
    return None, f"no C stack without gdb; innermost Python frame {where}"


_gdb = []


def usable_gdb():
    """gdb, when it is installed and may run a program here (a container may forbid ptrace)."""
    if not _gdb:
        gdb = shutil.which("gdb")
        if gdb is not None:
            try:
                env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
                out = subprocess.run(
                    [
                        gdb,
                        "-nx",
                        "-batch",
                        "-q",
                        "-ex",
                        "run",
                        "--args",
                        sys.executable,
                        "-c",
                        "pass",
                    ],
                    capture_output=True,
                    text=True,
                    timeout=120,
                    stdin=subprocess.DEVNULL,
                    env=env,
                )
                if "exited normally" not in out.stdout + out.stderr:
                    gdb = None
            except (OSError, subprocess.TimeoutExpired):
                gdb = None
        _gdb.append(gdb)
    return _gdb[0]


_watch = []


def can_watch_allocations(gdb):
    """Whether gdb knows _testcapi's failure hook and its counters (debugging information),
    and so can stop at the allocation that it makes fail."""
    if not _watch:
        known = False
        library = getattr(_testcapi, "__file__", None)
        if gdb and library:
            try:
                out = subprocess.run(
                    [gdb, "-nx", "-batch", "-ex", "break fm_nomemory"]
                    + ["-ex", "print FmData.count == FmData.start", library],
                    capture_output=True,
                    text=True,
                    timeout=120,
                    stdin=subprocess.DEVNULL,
                    env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
                ).stdout
                known = re.search(r"^Breakpoint 1 at .*\n\$1 = [01]$", out, re.M) is not None
            except (OSError, subprocess.TimeoutExpired):
                pass
        _watch.append(known)
    return _watch[0]


class Family:
    """All children of one operation family, and what they noted."""

    GDB_SETUP = [
        "set startup-with-shell off",
        "set debuginfod enabled off",
        "set print thread-events off",
        "set pagination off",
        "set confirm off",
    ]
    # A marked run (attempt(mark=True)) calls getppid() before and after it: the first call
    # arms a stop at the failing allocation, whose C stack is printed between the markers
    # below, and the second disarms it. Every marked run prints one stack, an empty one when
    # it did not reach the failing allocation.
    GDB_STACKS = [
        "set breakpoint pending on",
        "break fm_nomemory if FmData.count == FmData.start",
        "disable 1",
        "set $armed = 0",
        "set $taken = 0",
        "commands 1",
        "silent",
        'printf "STACK OF THE FAILING ALLOCATION %d\\n", FmData.start',
        "bt 80",
        'printf "END OF THE STACK\\n"',
        "set $taken = 1",
        "disable 1",
        "continue",
        "end",
        "break getppid",
        "commands 2",
        "silent",
        "if $armed",
        "disable 1",
        "set $armed = 0",
        "if !$taken",
        'printf "STACK OF THE FAILING ALLOCATION -1\\nEND OF THE STACK\\n"',
        "end",
        "else",
        "enable 1",
        "set $armed = 1",
        "set $taken = 0",
        "end",
        "continue",
        "end",
    ]

    def __init__(self, name, tmp):
        self.name, self.tmp = name, tmp
        self.log = os.path.join(tmp, name + ".log")
        self.records, self.crashes, self.problems, self.finals, self.leaks = [], [], [], [], []
        self.names = {}
        self.children = 0
        self.gdb = usable_gdb()
        self.stacks = can_watch_allocations(self.gdb)

    def spawn(self, op, start):
        """Runs one child: (output, its new records, sanitizer reports, exited normally)."""
        seen = len(self.read())
        child = [
            sys.executable,
            os.path.abspath(__file__),
            CHILD,
            self.name,
            str(op),
            str(start),
            self.log,
        ] + (["stacks"] if self.stacks else [])
        env = dict(os.environ, PYTHONHASHSEED="0")
        san_dir = None
        if UNDER_SANITIZER:
            # the child's reports are judged here, by the rules of the runner
            san_dir = tempfile.mkdtemp(prefix="san.", dir=self.tmp)
            options = re.sub(
                r"log_path=[^:]*",
                "log_path=" + os.path.join(san_dir, "san"),
                env.get("ASAN_OPTIONS", ""),
            )
            if self.gdb:
                # LeakSanitizer cannot work under a tracer (at exit it stops with a fatal
                # error), and the slow unwinder serves its reports: under gdb a child does
                # without both, and a real Tk build runs five times faster.
                options = re.sub(r"(fast_unwind_on_malloc|detect_leaks)=\d", "", options)
                options += ":fast_unwind_on_malloc=1:detect_leaks=0"
            env["ASAN_OPTIONS"] = options
        args = child
        if self.gdb:
            # Under gdb the C stack is at hand when the child dies. gdb itself gets neither
            # the sanitizer runtime nor a shell: the preload is set for the child alone.
            setup = list(self.GDB_SETUP)
            preload = env.pop("LD_PRELOAD", None)
            if preload:
                setup.append(f"set environment LD_PRELOAD={preload}")
            if self.stacks:
                setup += self.GDB_STACKS
            script = os.path.join(self.tmp, f"{self.name}.gdb")
            with open(script, "w") as f:
                f.write("\n".join(setup + ["run", "bt 60"]) + "\n")
            args = [self.gdb, "-nx", "-batch", "-q", "-x", script, "--args"] + child
        proc = subprocess.run(
            args,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            env=env,
            timeout=1800,
            errors="replace",
        )
        output = proc.stdout + proc.stderr
        if self.gdb:
            exited = (
                re.search(r"^\[Inferior \d+ \(process \d+\) exited normally\]$", output, re.M)
                is not None
            )
        else:
            exited = proc.returncode == 0
        reports = []
        if san_dir is not None:
            from runner import sanitizer_problems

            reports = sanitizer_problems(san_dir)
        return output, self.read()[seen:], reports, exited

    def run(self):
        op, start = 0, 0
        while True:
            self.children += 1
            if self.children > 400:
                self.problems.append("more than 400 children: giving up")
                return
            output, records, reports, exited = self.spawn(op, start)
            output = self.take(records, output)
            final = [r["final"] for r in records if "final" in r]
            if exited and final and not any("leak of" not in r for r in reports):
                self.finals.append(final[0])
                for report in reports:  # leaks that name our sources
                    self.problems.append(f"sanitizer report:\n{report}")
                stops = [r for r in records if "stopped" in r]
                last = [r for r in records if "outcome" in r]
                if stops and last and last[-1]["consumed"]:
                    # an import that went through although an allocation failed in it: the
                    # next one needs a fresh interpreter
                    op, start = stops[-1]["stopped"], last[-1]["n"] + 1
                    continue
                return
            done = {(r["op"], r["n"]) for r in records if "outcome" in r}
            pending = [r for r in records if r.get("begin") and (r["op"], r["n"]) not in done]
            if not pending:
                self.problems.append(
                    "child died outside an attempt:\n" + output[-4000:] + "\n".join(reports)
                )
                return
            where = pending[-1]
            text = "\n".join(reports) + output
            frames = c_frames(text)
            ours, why = judge(frames, text) if frames else python_judge(text)
            self.crashes.append(
                {
                    "op": where["op"],
                    "n": where["n"],
                    "ours": ours,
                    "why": why,
                    "stack": "\n".join(frames[:30]) if frames else text[-3000:],
                }
            )
            op, start = where["op"], where["n"] + 1

    def read(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def take(self, records, output):
        """Takes in one child's records and the stacks gdb took for its leaks; returns the
        rest of its output."""
        stacks = STACK.findall(output)  # one for each marked run, in turn
        marked = None
        for r in records:
            if "name" in r:
                self.names[r["op"]] = r["name"]
            if "outcome" in r:
                self.records.append(r)
            if "marked" in r:
                marked = stacks.pop(0) if stacks else None
            if "held" in r:
                leak = {"op": r["op"], "n": r["n"], "held": r["held"], "ours": None}
                self.leaks.append(leak)
                self.judge_leak(leak, marked)
            elif "problem" in r:
                self.problems.append(
                    f"{self.names.get(r['op'])}, allocation {r['n']}: "
                    f"{r['problem']}\n{r.get('traceback', '')}"
                )
        return STACK.sub("", output)

    def judge_leak(self, leak, stack):
        """A failure that CPython or Tk meets in code run by Python is theirs to release
        (CPython 3.13.0 leaks in _PyTuple_Resize, in the import of an extension...)."""
        if not self.stacks:
            leak["why"] = "no stack without gdb and the debugging information of _testcapi"
            return
        frames = c_frames(stack[1]) if stack else []
        if not frames or "fm_nomemory" not in frames[0] or int(stack[0]) != leak["n"]:
            leak["why"] = "no stack of the failing allocation"
            return
        leak["ours"], leak["why"] = judge(frames, stack[1])
        leak["stack"] = "\n".join(frames[:12])

    def summary(self):
        lines = [f"{self.name}: {self.children} child process(es)"]
        kinds = [
            ("memory", "MemoryError"),
            ("normal", "normal"),
            ("defined error", "defined error"),
            ("lost elsewhere", "exception lost by CPython or Tk"),
            ("wrong", "wrong"),
        ]
        for op, name in sorted(self.names.items()):
            outcomes = [r["outcome"] for r in self.records if r["op"] == op]
            crashes = [c for c in self.crashes if c["op"] == op]
            counts = ", ".join(f"{outcomes.count(k)} {label}" for k, label in kinds)
            lines.append(
                f"  {name}: {len(outcomes) + len(crashes)} allocation points: {counts}, "
                f"{len(crashes)} crash(es), "
                f"{sum(1 for leak in self.leaks if leak['op'] == op)} leak(s)"
            )
        for c in self.crashes:
            verdict = {True: "OURS", False: "not ours", None: "unattributed"}[c["ours"]]
            lines.append(
                f"  crash in {self.names.get(c['op'])} at allocation {c['n']}: "
                f"{verdict} ({c['why']})"
            )
            lines.append("    " + c["stack"].replace("\n", "\n    ")[:2500])
        for leak in self.leaks:
            verdict = {True: "OURS", False: "not ours", None: "unattributed"}[leak["ours"]]
            lines.append(
                f"  leak in {self.names.get(leak['op'])} at allocation {leak['n']}, "
                f"{leak['held']} held per run: {verdict} ({leak['why']})"
            )
            if leak.get("stack"):
                lines.append("    " + leak["stack"].replace("\n", "\n    ")[:2500])
        return "\n".join(lines)


# The module runs in the children alone: a leak hunt that repeats the tests in this process
# (python -m test -R) finds nothing more by running the children again.
FAMILIES = {}


class AllocationFailures(unittest.TestCase):
    """One test per operation family; each allocation of each operation fails once."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="nomemory.", dir=os.environ.get("LOG_MANAGER_TMP"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def check_family(self, name):
        family = FAMILIES.get(name)
        if family is None:
            family = FAMILIES[name] = Family(name, self.tmp)
            family.run()
            sys.stderr.write("\n" + family.summary() + "\n")
            sys.stderr.flush()
        ours = [c for c in family.crashes if c["ours"]]
        self.assertEqual(ours, [], "crashes with our frames on the stack")
        self.assertEqual(family.problems, [])
        self.assertEqual(
            [leak for leak in family.leaks if leak["ours"]],
            [],
            "references left after a failure by our code",
        )
        self.assertTrue(family.finals)
        self.assertEqual(set(family.finals), {"ok"}, "a build after the failures")
        # every operation ran to an attempt without any failure injected
        for op in family.names:
            self.assertIn(
                False, [r["consumed"] for r in family.records if r["op"] == op], family.names[op]
            )

    def test_build(self):
        self.check_family("build")

    def test_callbacks(self):
        self.check_family("callbacks")

    def test_binding(self):
        self.check_family("binding")

    def test_hide(self):
        self.check_family("hide")

    def test_reshow(self):
        self.check_family("reshow")

    def test_import(self):
        self.check_family("import")


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == CHILD:
    child_main(sys.argv[2:])
    sys.exit(0)


if __name__ == "__main__":
    unittest.main()
