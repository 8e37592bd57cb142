"""Allocation failures: each single allocation of a build, of every callback, of argument
binding, of hide_log, of the re-show path and of the import is made to fail in turn; and
each allocation from a failing step on when that step's line has no traceback entry yet, so
that the line's first entry, which makes the code object the later ones reuse, is made under
the failure too (the cold family: every run at a line of its own).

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
widget): a crash or a leak is ours only when our frames are above the innermost frame
of the evaluation loop, that is, when no Python code ran between us and the fault, and every
frame between ours and the fault is known. Our build always has its symbols, a distribution's
interpreter often has none: when frames without names lie between ours and the fault, only
the line of ours that called into them can still tell (type creation), and otherwise the
case is unattributed. An interpreter without symbols runs its children with `-X perf`: each
Python function then runs through a trampoline of its own, listed in /tmp/perf-PID.map, and
such a frame stands for the evaluation loop. An unattributed crash or leak, like one without a
C stack at all (no gdb), may be ours: it fails the test as one of ours does, listed with the
reason.
"""

import _testcapi
import ctypes
import faulthandler
import functools
import gc
import glob
import inspect
import json
import linecache
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import types
import unittest
import unittest.mock

CHILD = "--child"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNDER_SANITIZER = os.environ.get("LOG_MANAGER_VARIANT") == "asan"
MAX_ATTEMPTS = 50_000  # far above any operation here: a loop that gets there is a fault
# Runs of one failure that must all leave more held to count as a leak. A cache can grow
# for a while: in the import's create phase one fills at two blocks a run for up to some 30
# runs, at an allocation that moves with the lengths of the paths involved.
LEAK_RUNS = 48
# A frame of ours, as gdb, the sanitizer runtime or a symbolizer writes it: by its function, its
# source place at the end of the line, or its object file. Only there: a frame of CPython's
# may show one of our static objects among its arguments (spec=0x... <log_manager::...>).
OUR_FRAME = re.compile(
    r"^\s*#\d+\s+(?:0x[0-9a-f]+ in )?log_manager::"
    r"|[\s(]\S*src/(?:log_manager|support)/\S+:\d+(?::\d+)?(?: \(discriminator \d+\))?$"
    r"|\(\S*log_manager\.cpython\S*\+0x[0-9a-f]+\)"
)
# A frame whose function nobody could name: gdb's "in ?? ()", or a raw frame of the runtime
# that no symbolizer knew ("#3 0x7f..  (/usr/bin/python3.13+0x1234)").
NAMELESS_FRAME = re.compile(r"^\s*#\d+\s+0x[0-9a-f]+\s+(?:in \?\? \(|\()")
# Where a frame of ours is in our sources
OUR_PLACE = re.compile(r"(\S*src/(?:log_manager|support)/[^\s:]+):(\d+)")
# The C API call that makes a type from a static spec and nothing else, inside which CPython
# 3.13 crashes on its own (judge())
TYPE_FROM_SPEC = "PyType_FromSpec"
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


# The calls of a build into the Tripwire's fakes, by name and count, each at its own line of
# log_manager.py: the failing steps of the cold family, one cold line each.
COLD_STEPS = {
    ("Toplevel", 1): 16,
    ("title", 1): 17,
    ("load_config", 1): 20,
    ("winfo_screenwidth", 1): 23,
    ("winfo_screenheight", 1): 24,
    ("geometry", 1): 26,
    ("bind", 1): 44,
    ("Canvas", 1): 45,
    ("place", 1): 46,
    ("Frame", 1): 48,
    ("place", 2): 49,
    ("lift", 1): 50,
    ("Label", 1): 52,
    ("pack", 1): 53,
    ("ScrolledText", 1): 55,
    ("pack", 2): 65,
    ("TextAreaRedirector", 1): 66,
    ("Frame", 2): 70,
    ("pack", 3): 71,
    ("Button", 1): 86,
    ("pack", 4): 87,
    ("Button", 2): 88,
    ("pack", 5): 89,
    ("Label", 2): 90,
    ("pack", 6): 91,
    ("protocol", 1): 92,
    ("initial_setup_prints", 1): 93,
}
# Runs at one n, each at a cold line of its own, that must all leave more held than a line's
# first entry may for the cold family to count a leak: the interpreter's spare MemoryError
# objects fill up once, not at every run, and each run costs a cold line.
COLD_LEAK_RUNS = 3


class Tripwire:
    """tk, scrolledtext, every widget and the host's functions of a build at once: each
    attribute is a function whose calls are counted by name. The call `at` ((name, count))
    is the failing step: it raises `error`, the step's own exception, after setting the hooks
    to fail allocation n + 1 from there, when an attempt has given it n. Only one Python frame
    lies between that point and the module."""

    def __init__(self):
        import support

        self.error = RuntimeError("the failing step")
        self.left = list(COLD_STEPS)  # the steps whose lines are cold in this process
        self.at, self.n, self.fired, self.calls = None, None, False, {}
        self.watched = [self, self.error]  # for held(); the entries' code objects join it
        # the answers that a build uses; every other call gives a widget, the Tripwire itself
        self.answers = {
            "winfo_screenwidth": 1920,
            "winfo_screenheight": 1080,
            "load_config": {},
            "TextAreaRedirector": support.FakeRedirector(),
        }

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        answer = self.answers.get(name, self)

        def call(*args, **kwargs):
            count = self.calls[name] = self.calls.get(name, 0) + 1
            if (name, count) == self.at:
                self.fired = True
                # its frame object made now: made under the hooks, it may lose the exception
                sys._getframe()
                if self.n is not None:
                    _testcapi.set_nomemory(self.n, self.n + 1)
                raise self.error
            return answer

        return call

    def names(self):
        calls = ("load_config", "save_config", "TextAreaRedirector", "initial_setup_prints")
        return dict(
            tk=self, scrolledtext=self, _=str, **{name: getattr(self, name) for name in calls}
        )

    def arm(self, step):
        """The next run fails at `step`; nothing of an earlier run stays on the exception."""
        self.at, self.calls = step, {}
        self.error.__traceback__ = self.error.__context__ = None


class Op:
    """One operation: `prepare()` (hooks off) returns the callable, the argument values and
    the keyword names (or None) of one vectorcall;
    `check(result, error)` says what is wrong with an outcome, or None."""

    def __init__(
        self, name, prepare, normal=None, error=None, entries=(), after=None, once=False, trip=None
    ):
        self.name, self.prepare, self.after, self.once = name, prepare, after, once
        self.normal = normal  # check of a normal result, or None for "returns None"
        self.error = error  # (type, message) when the defined outcome is an exception
        self.entries = set(entries)  # traceback names of ours a MemoryError may carry
        # The Tripwire of an operation whose failing step sets the hooks (run_cold_attempts),
        # and the line that its step is at: the one line that entries of ours may name.
        self.trip, self.line = trip, None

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
        astray = self.line is not None and any(line != self.line for name, line in ours)
        if isinstance(error, MemoryError):
            names = [name for name, line in ours]
            if not set(names) <= self.entries or len(names) != len(set(names)) or astray:
                return "wrong", f"MemoryError with the traceback entries {ours}"
            return "memory", None
        if (
            self.error is not None
            and type(error) is self.error[0]
            and (self.error[1] is None or str(error) == self.error[1])
        ):
            if self.line is not None and (astray or len(ours) != 1):
                # the step's own exception comes through only with its entry made
                return "wrong", f"{type(error).__name__} with the traceback entries {ours}"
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

    def cold(self):
        """A build whose failing step is at a line without a traceback entry yet: the entry
        made there is the line's first, which makes the code object the later ones reuse.
        The other families fail a step's allocations at lines made warm by earlier runs."""
        trip = Tripwire()
        names, create = trip.names(), self.lm.create_log_window
        trip.watched += [self.lm.__dict__, create]  # a frame of ours holds the globals
        entry = "log_manager.create_log_window"
        op = None

        def prepare():
            step = trip.left.pop(0)
            trip.arm(step)
            trip.fired = False
            op.line = COLD_STEPS[step]
            self.rebind(names)
            return create, (App(),), None

        def after(func, args):
            """Fails the step once more with the hooks off, at a line now warm: the entry comes
            from the cache. Its code object joins what held() watches."""
            self.restore()
            if not trip.fired:
                return None  # run_cold_attempts says so and stops
            trip.arm(trip.at)
            try:
                create(App())
                return "the build went past its failing step"
            except BaseException as exc:
                if exc is not trip.error:
                    return f"once the line is warm: {exc!r}"
                if our_entries(exc) != [(entry, op.line)]:
                    return f"once the line is warm: the entries {our_entries(exc)}"
                tb = exc.__traceback__
                while tb.tb_frame.f_code.co_filename != "log_manager.py":
                    tb = tb.tb_next
                trip.watched.append(tb.tb_frame.f_code)
                del tb
            finally:
                self.restore()
                trip.arm(None)
            return None

        op = Op(
            "build failing at a cold step",
            prepare,
            entries={entry},
            error=(RuntimeError, str(trip.error)),
            after=after,
            trip=trip,
        )
        return [op]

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
        os.pwrite(WATCH, b"%20d\n" % n, 0)  # for the debugger, leaving nothing allocated
        os.getppid()  # the debugger watching this child stops at the failing allocation...
    if op.trip is None:
        set_nomemory(n, n + 1)
    else:
        op.trip.n = n  # its failing step sets the hooks, n counting from there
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
    if op.trip is not None:
        op.trip.n = None
    if mark:
        os.getppid()  # ... of this run only
    outcome, problem = op.check(result, error)
    trace = None
    if problem is not None and error is not None:
        import traceback

        trace = "".join(traceback.format_exception(error))
    if op.after is not None:
        late = op.after(func, args)  # what is wrong with the state it left, if anything
        if late is not None and problem is None:
            outcome, problem = "wrong", late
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


def run_cold_attempts(op, start, note, stacks=False):
    """run_attempts for an operation whose failing step is cold: each run fails at a step
    whose line has no traceback entry yet in this process. A run may leave held the code
    object of that line's entry, and nothing more; a leak is more, at COLD_LEAK_RUNS runs of
    one n in a row. Returns None when done, or the n to go on from in a fresh process when
    this one has too few cold lines left."""
    import array

    trip, watched = op.trip, op.trip.watched
    level = array.array("q", [0, 0])
    # Each run is measured against the level that the run before it left, taken inside
    # attempt() as its own is; the first of a process, against the one taken here, may need
    # more runs.
    cost = entry_cost(level, watched, op.entries)
    n = start
    while n < MAX_ATTEMPTS:
        if len(trip.left) < COLD_LEAK_RUNS:
            return n
        for run in range(COLD_LEAK_RUNS):
            level[1] = level[0]
            mark = stacks and run == COLD_LEAK_RUNS - 1
            record = attempt(op, n, note, level, watched, mark)
            if mark:
                note({"n": n, "marked": True})
            if run == 0:
                note(record)
                consumed = record["consumed"]
            del record
            if not trip.fired:
                note({"n": n, "problem": "the failing step was not reached"})
                return None
            if level[0] - level[1] <= cost:
                break
        else:
            note({"n": n, "held": level[0] - level[1] - cost})
        if not consumed:
            return None
        n += 1
    note({"n": n, "problem": f"no end after {n} allocations"})
    return None


def entry_cost(level, watched, names):
    """What a line's first traceback entry may leave held: a code object made as the entries
    are (PyCode_NewEmpty), one more reference to it (the module's cache) and, as an entry's
    code object joins `watched`, its count of references. Made here, not taken from a first
    entry of the module's: a fault that leaks at every first entry would be in that figure."""
    import ctypes

    new_empty = ctypes.pythonapi.PyCode_NewEmpty
    new_empty.restype = ctypes.py_object
    new_empty.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    (name,) = names
    for line in (1, 2):  # the first also interns the names
        held(level, watched)
        level[1] = level[0]
        watched.append(new_empty(b"log_manager.py", name.encode(), line))
        held(level, watched)
    return level[0] - level[1] + 1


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


# In a child whose debugger takes the stacks of leaks: the file that tells it n, Family.GDB_WATCH
WATCH = None


def child_main(argv):
    global WATCH
    family, first_op, start, log_path = argv[0], int(argv[1]), int(argv[2]), argv[3]
    stacks = argv[4:] == ["stacks"]  # a debugger takes the stacks of leaks
    faulthandler.enable()
    if stacks:
        WATCH = os.open(log_path + ".watch", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)

    def note(record):
        record.setdefault("op", index)
        os.write(log, (json.dumps(record) + "\n").encode())

    index = first_op
    note({"pid": os.getpid()})  # the name of its perf map, if it has one (-X perf)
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
        begin = start if index == first_op else 0
        if op.trip is not None:
            n = run_cold_attempts(op, begin, note, stacks)
            if n is not None:
                note({"stopped": index, "resume": n})
                break
            continue
        n = run_attempts(op, begin, note, stacks)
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


# What gdb prints at the failing allocation of a marked run (Family.GDB_WATCH)
STACK = re.compile(
    r"^STACK OF THE FAILING ALLOCATION (-?\d+)\n(.*?)^END OF THE STACK\n", re.M | re.S
)


VERDICTS = {True: "OURS", False: "not ours", None: "UNATTRIBUTED"}


def c_frames(text):
    """The frames of the first C stack in `text`, innermost first: gdb's backtrace, or the
    first stack of a sanitizer report (the place of the error, not where the memory was
    allocated or freed)."""
    frames = []
    for frame in re.findall(r"^\s*#\d+ .*$", text, re.M):
        if frames and re.match(r"\s*#0 ", frame):
            break
        frames.append(frame)
    return frames


def called_on_line(frame):
    """The C API functions called on the source line of a frame of ours (none when the frame
    names no place): what it was running when the frames inside it have no names."""
    place = OUR_PLACE.search(frame)
    if place is None:
        return set()
    path = os.path.join(ROOT, place.group(1))  # as it is when absolute
    return set(re.findall(r"\b(Py\w+)\s*\(", linecache.getline(path, int(place.group(2)))))


def judge(frames, text="", python_code=()):
    """(ours, why) for a C stack, innermost frame first: a crash, or a failing allocation;
    ours is True, False, or None when the stack cannot tell. Frames below the innermost frame
    of the evaluation loop do not count: above it, Python code was running (CPython's,
    tkinter's, a fake's) and called whatever failed. `text` is the rest of what the child
    wrote (a debug interpreter's fatal error names a callable); `python_code` the child's
    perf trampolines (perf_map), whose frames count as the evaluation loop's."""
    top, ran = [], None
    for frame in frames:
        ran = python_function(frame, python_code)
        if "_PyEval_EvalFrameDefault" in frame or ran:
            break
        top.append(frame)
    first = next((i for i, f in enumerate(top) if OUR_FRAME.search(f)), None)
    if first is None:
        inside = f" ({ran} was running)" if ran else ""
        return False, f"no frame of ours above the evaluation loop{inside}"
    inside = top[:first]  # what our innermost frame had called
    if any(re.search(r"\btype_ready\b", f) for f in inside):
        # CPython 3.13.0: one allocation failing while PyType_FromSpec fills the new type's
        # dictionary leaves it with freed keys, and the next insertion crashes. The stdlib's
        # _json and _queue crash the same way when their import is failed this way.
        return False, "inside CPython's type creation"
    if any("_Py_CheckFunctionResult" in f for f in inside):
        # A debug interpreter stops at a result without an exception (or the reverse); the
        # callable at fault is named in the SystemError it logs first.
        culprit = re.search(
            r"SystemError: (.*) (?:returned NULL without setting an exception"
            r"|returned a result with an exception set)",
            text,
        )
        if culprit and not OUR_CALLABLE.search(culprit.group(1)):
            return False, f"{culprit.group(1)} lost its exception"
    nameless = sum(1 for f in inside if NAMELESS_FRAME.search(f))
    if not nameless:
        return True, "our frames above the evaluation loop"
    # Names missing (a distribution's interpreter without its symbols): the frames inside may
    # be one of the faults above, or ours to answer for. The line of ours that called into
    # them still says which call it was. PyType_FromSpec is given a static spec and nothing
    # else, and none of our code ran inside it: a crash there is CPython's own, the type
    # creation fault above.
    place = OUR_PLACE.search(top[first])
    where = f"{os.path.basename(place.group(1))}:{place.group(2)}" if place else "unknown"
    if TYPE_FROM_SPEC in called_on_line(top[first]):
        return False, (
            f"inside CPython's type creation: {TYPE_FROM_SPEC} called at {where}, "
            f"{nameless} frame(s) inside it without symbols"
        )
    return None, (
        f"{nameless} frame(s) without symbols between the fault and ours (called at {where}): "
        "CPython's or a library's, which may or may not have been given something wrong"
    )


# The address gdb or the sanitizer runtime writes for a frame.
FRAME_ADDRESS = re.compile(r"^\s*#\d+\s+(0x[0-9a-f]+)\b")


def python_function(frame, python_code):
    """The Python function whose perf trampoline `frame` is in, or None."""
    found = FRAME_ADDRESS.match(frame) if python_code else None
    if found is not None:
        address = int(found.group(1), 16)
        for start, end, name in python_code:
            if start <= address < end:
                return name
    return None


def perf_map(pid, remove=True):
    """[(start, end, name)] of the trampolines a child run with -X perf wrote to
    /tmp/perf-PID.map (the file goes, unless not `remove`); [] without one."""
    path = f"/tmp/perf-{pid}.map"
    code = []
    try:
        with open(path) as f:
            for line in f:
                start, size, name = line.rstrip("\n").split(" ", 2)
                code.append((int(start, 16), int(start, 16) + int(size, 16), name))
    except (OSError, ValueError):
        return []
    if remove:
        os.unlink(path)
    return code


def has_symbols(path):
    """Whether the ELF file at `path` keeps its symbol table (.symtab): gdb then names
    every function of it, a stripped one only those it exports."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:5] != b"\x7fELF\x02":  # 64-bit ELF only; anything else: assume so
                return True
            (shoff,) = struct.unpack_from("<Q", head, 0x28)
            shentsize, shnum, shstrndx = struct.unpack_from("<HHH", head, 0x3A)
            f.seek(shoff)
            table = f.read(shentsize * shnum)
            sections = [struct.unpack_from("<IIQQQQ", table, i * shentsize) for i in range(shnum)]
            names_at, names_size = sections[shstrndx][4], sections[shstrndx][5]
            f.seek(names_at)
            names = f.read(names_size)
    except (OSError, struct.error, IndexError):
        return True
    return any(names[s[0] : names.index(b"\0", s[0])] == b".symtab" for s in sections)


def evaluation_loop_file():
    """The file that holds CPython's evaluation loop: libpython or the executable."""

    class DlInfo(ctypes.Structure):
        _fields_ = [
            ("dli_fname", ctypes.c_char_p),
            ("dli_fbase", ctypes.c_void_p),
            ("dli_sname", ctypes.c_char_p),
            ("dli_saddr", ctypes.c_void_p),
        ]

    info = DlInfo()
    address = ctypes.cast(ctypes.pythonapi._PyEval_EvalFrameDefault, ctypes.c_void_p)
    if not ctypes.CDLL(None).dladdr(address, ctypes.byref(info)) or not info.dli_fname:
        return os.path.realpath(sys.executable)
    name = os.fsdecode(info.dli_fname)
    return name if os.path.isabs(name) else os.path.realpath(sys.executable)


def perf_flags():
    """-X perf for the children when the interpreter has no symbols and supports it."""
    if not hasattr(sys, "activate_stack_trampoline") or not hasattr(
        ctypes.pythonapi, "_PyEval_EvalFrameDefault"
    ):
        return []
    return [] if has_symbols(evaluation_loop_file()) else ["-X", "perf"]


def python_judge(text):
    """Without a C stack (no gdb) the crash cannot be laid at anyone's door: faulthandler's
    Python frames end where C code took over, ours or CPython's alike."""
    frames = re.findall(r'^\s*File "(.*)", line (\d+) in (\w+)$', text, re.M)
    where = f"{os.path.basename(frames[0][0])}:{frames[0][1]}" if frames else "unknown"
    return None, f"no C stack without gdb; innermost Python frame {where}"


_gdb = []


def usable_gdb():
    """(gdb, whether it runs Python), gdb being None when it is not installed or may not run
    a program here (a container may forbid ptrace)."""
    if not _gdb:
        gdb, python = shutil.which("gdb"), False
        if gdb is not None:
            try:
                env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
                out = subprocess.run(
                    [gdb, "-nx", "-batch", "-q", "-ex", "python print('gdb runs Python')"]
                    + ["-ex", "run", "--args", sys.executable, "-c", "pass"],
                    capture_output=True,
                    text=True,
                    timeout=120,
                    stdin=subprocess.DEVNULL,
                    env=env,
                )
                if "exited normally" not in out.stdout + out.stderr:
                    gdb = None
                python = re.search(r"^gdb runs Python$", out.stdout, re.M) is not None
            except (OSError, subprocess.TimeoutExpired):
                gdb = None
        _gdb.append((gdb, gdb is not None and python))
    return _gdb[0]


@functools.cache
def allocator_hooks():
    """(_testcapi's file, the offsets in it of the allocator functions that set_nomemory()
    installs), for gdb to stop at in a child, where the file is mapped elsewhere: a
    distribution's _testcapi has no symbols to find them by. Found in this process, so that
    the children import nothing more than they did; None when they cannot be found."""
    try:
        import ctypes

        class Allocator(ctypes.Structure):  # PyMemAllocatorEx
            _fields_ = [
                (f, ctypes.c_void_p) for f in ("ctx", "malloc", "calloc", "realloc", "free")
            ]

        get = ctypes.pythonapi.PyMem_GetAllocator
        get.argtypes, get.restype = [ctypes.c_int, ctypes.POINTER(Allocator)], None
        found = set()
        _testcapi.set_nomemory(2**31 - 1)  # the hooks in place, failing nothing within reach
        try:
            for domain in range(3):  # raw, mem, object: the same three functions in each
                allocator = Allocator()
                get(domain, ctypes.byref(allocator))
                found |= {allocator.malloc, allocator.calloc, allocator.realloc}
        finally:
            _testcapi.remove_mem_hooks()
        library = os.path.realpath(_testcapi.__file__)
        base = mapped_at(f"/proc/{os.getpid()}/maps", library)
    except (ImportError, AttributeError, OSError):
        return None
    if base is None or not all(base <= address for address in found):
        return None
    return library, sorted(address - base for address in found)


def mapped_at(maps, library):
    """Where `library` starts in a process, from its /proc/PID/maps (the same rule in gdb)."""
    starts = []
    with open(maps) as f:
        for line in f:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].strip() == library:
                starts.append(int(fields[0].split("-")[0], 16))
    return min(starts, default=None)


class Family:
    """All children of one operation family, and what they noted."""

    GDB_SETUP = [
        "set startup-with-shell off",
        "set debuginfod enabled off",
        "set print thread-events off",
        "set pagination off",
        "set confirm off",
    ]
    # A marked run (attempt(mark=True)) calls getppid() before and after it. The first call
    # arms breakpoints at _testcapi's allocator hooks (their offsets found here, placed where
    # the child mapped _testcapi) and reads the run's n, which the child wrote just before;
    # they count the hooks' calls from set_nomemory() on, as _testcapi does, and the C stack
    # of call n + 1, the one made to fail, is printed between the markers below. The second
    # call disarms them. Addresses and a count of our own, not _testcapi's names and
    # counters: a distribution's _testcapi has no symbols. Every marked run prints one
    # stack, an empty one when it did not reach the failing allocation.
    GDB_WATCH = """python
class Watch:
    hooks, armed, taken, calls, n = [], False, False, 0, 0


class Hook(gdb.Breakpoint):
    def stop(self):
        Watch.calls += 1
        return Watch.calls == Watch.n + 1


MAPPED_AT


def watch_marker(log):
    if Watch.armed:
        for hook in Watch.hooks:
            hook.enabled = False
        if not Watch.taken:
            gdb.write("STACK OF THE FAILING ALLOCATION -1\\nEND OF THE STACK\\n")
        Watch.armed = False
        return
    if not Watch.hooks:
        base = mapped_at(f"/proc/{gdb.selected_inferior().pid}/maps", LIBRARY)
        for offset in OFFSETS:
            hook = Hook(f"*{base + offset:#x}", internal=True)
            hook.silent = True
            hook.commands = "python watch_taken()\\ncontinue"
            Watch.hooks.append(hook)
    for hook in Watch.hooks:
        hook.enabled = True
    with open(log + ".watch") as f:
        Watch.n = int(f.read())
    Watch.armed, Watch.taken, Watch.calls = True, False, 0


def watch_taken():
    stack = gdb.execute("bt 80", to_string=True)
    gdb.write(f"STACK OF THE FAILING ALLOCATION {Watch.n}\\n{stack}END OF THE STACK\\n")
    gdb.flush()
    Watch.taken = True
    for hook in Watch.hooks:
        hook.enabled = False
end
set breakpoint pending on
break getppid
commands
silent
python watch_marker(FAMILY_LOG)
continue
end"""

    def __init__(self, name, tmp):
        self.name, self.tmp = name, tmp
        self.log = os.path.join(tmp, name + ".log")
        self.records, self.crashes, self.problems, self.finals, self.leaks = [], [], [], [], []
        self.names = {}
        self.children = 0
        # The stacks of failing allocations need gdb's Python for the watch above, and the
        # hooks' places: (_testcapi's file, their offsets in it), or None
        self.gdb, python = usable_gdb()
        self.stacks = python and allocator_hooks()
        self.perf = perf_flags() if self.gdb else []

    def spawn(self, op, start):
        """Runs one child: (output, its new records, sanitizer reports, exited normally)."""
        seen = len(self.read())
        child = [
            sys.executable,
            *self.perf,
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
                library, offsets = self.stacks
                script = self.GDB_WATCH
                for name, text in (
                    ("MAPPED_AT", inspect.getsource(mapped_at)),
                    ("LIBRARY", repr(library)),
                    ("OFFSETS", repr(offsets)),
                    ("FAMILY_LOG", repr(self.log)),
                ):
                    script = script.replace(name, text)
                setup.append(script)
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
            pids = [r["pid"] for r in records if "pid" in r]
            python_code = perf_map(pids[-1]) if self.perf and pids else []
            output = self.take(records, output, python_code)
            final = [r["final"] for r in records if "final" in r]
            if exited and final and not any("leak of" not in r for r in reports):
                self.finals.append(final[0])
                for report in reports:  # leaks that name our sources
                    self.problems.append(f"sanitizer report:\n{report}")
                stops = [r for r in records if "stopped" in r]
                if stops and "resume" in stops[-1]:
                    # out of cold lines: a fresh interpreter has them all cold again
                    op, start = stops[-1]["stopped"], stops[-1]["resume"]
                    continue
                last = [r for r in records if "outcome" in r]
                if stops and last and last[-1]["consumed"]:
                    # an import that went through although an allocation failed in it: the
                    # next one needs a fresh interpreter
                    op, start = stops[-1]["stopped"], last[-1]["n"] + 1
                    continue
                return
            # Died in an attempt when its last record begins one: the first run of an n, or
            # one of the runs that settle a leak, whose crash is as much a crash at n
            pending = records[-1:] if records and records[-1].get("begin") else []
            if not pending:
                self.problems.append(
                    "child died outside an attempt:\n" + output[-4000:] + "\n".join(reports)
                )
                return
            where = pending[-1]
            text = "\n".join(reports) + output
            frames = c_frames(text)
            ours, why = judge(frames, text, python_code) if frames else python_judge(text)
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

    def take(self, records, output, python_code):
        """Takes in one child's records and the stacks gdb took for its leaks (judged with
        the child's perf trampolines); returns the rest of its output."""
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
                self.judge_leak(leak, marked, python_code)
            elif "problem" in r:
                self.problems.append(
                    f"{self.names.get(r['op'])}, allocation {r['n']}: "
                    f"{r['problem']}\n{r.get('traceback', '')}"
                )
        return STACK.sub("", output)

    def judge_leak(self, leak, stack, python_code=()):
        """A failure that CPython or Tk meets in code run by Python is theirs to release
        (CPython 3.13.0 leaks in _PyTuple_Resize, in the import of an extension...)."""
        if not self.stacks:
            why = (
                "no gdb"
                if not self.gdb
                else "gdb runs no Python, or _testcapi's allocator hooks were not found"
            )
            leak["why"] = f"no stack of the failing allocation: {why}"
            return
        frames = c_frames(stack[1]) if stack else []
        if not frames or int(stack[0]) != leak["n"]:
            leak["why"] = "no stack of the failing allocation"
            return
        # The innermost frame is _testcapi's hook, named or not: judged is what called it
        leak["ours"], leak["why"] = judge(frames[1:], stack[1], python_code)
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
            verdict = VERDICTS[c["ours"]]
            lines.append(
                f"  crash in {self.names.get(c['op'])} at allocation {c['n']}: "
                f"{verdict} ({c['why']})"
            )
            lines.append("    " + c["stack"].replace("\n", "\n    ")[:2500])
        for leak in self.leaks:
            verdict = VERDICTS[leak["ours"]]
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
        # What the stacks could not settle may be ours: it fails as ours does, with the reason
        # (no gdb, frames without symbols), rather than passing unseen.
        self.assertEqual(
            [
                f"{kind} at allocation {c['n']}: {c['why']}"
                for kind, cases in (("crash", family.crashes), ("leak", family.leaks))
                for c in cases
                if c["ours"] is None
            ],
            [],
            "crashes or leaks that could not be attributed (the summary above has their stacks)",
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

    def test_cold(self):
        self.check_family("cold")


def source_line(path, text):
    """The number of the line of `path` (under the checkout) that holds `text`."""
    with open(os.path.join(ROOT, path)) as f:
        return next(i for i, line in enumerate(f, 1) if text in line)


class StackJudgement(unittest.TestCase):
    """judge() on stacks as gdb and the sanitizer runtime write them, with and without the
    interpreter's symbols (the pyenv build's, Debian 13's stripped python3.13)."""

    def test_verdicts(self):
        calls = os.path.join(ROOT, "src/log_manager/calls.hpp")
        make_type = f"{calls}:{source_line('src/log_manager/calls.hpp', 'PyType_FromSpec(spec)')}"
        call = f"{calls}:{source_line('src/log_manager/calls.hpp', 'PyObject_Vectorcall(')}"
        ours_so = "/b/module/log_manager.cpython-313-x86_64-linux-gnu.so"
        below = [  # the evaluation loop that called us
            "#9  0x0000000000562662 in _PyEval_EvalFrameDefault ()",
            "#10 0x000000000055cf2c in PyEval_EvalCode ()",
        ]
        cases = [
            # (what, frames innermost first, ours)
            (
                "type creation, named",
                [
                    "#0  unicode_get_hash (o=0xffffffffffffffff) at Objects/dictobject.c:440",
                    "#1  0x7ffff7936d08 in dictresize (mp=0x1) at Objects/dictobject.c:2067",
                    "#2  type_ready (type=0x555555a0acc0, initial=1) at Objects/typeobject.c:8213",
                    f"#3  0x7ffff5fd5e05 in log_manager::make_type (spec=0x1) at {make_type}",
                ]
                + below,
                False,
            ),
            (
                "type creation, the interpreter stripped",
                [
                    "#0  0x00000000005368d1 in ?? ()",
                    "#1  0x00000000005372cc in ?? ()",
                    "#2  0x000000000052c259 in ?? ()",
                    "#3  0x00007ffff3e10ca5 in log_manager::make_type (spec=0x7ffff3e4aba0 "
                    f"<log_manager::(anonymous namespace)::function_spec>) at {make_type}",
                    "#4  log_manager::make_function_type () at /w/src/log_manager/function.cpp:324",
                ]
                + below,
                False,
            ),
            (
                "type creation, the sanitizer's frames",
                [
                    "    #0 0x5368d0  (/usr/bin/python3.13+0x5368d0)",
                    "    #1 0x539cd4  (/usr/bin/python3.13+0x539cd4) (BuildId: 8a1f)",
                    f"    #2 0x7f2e97256ad4 in log_manager::make_type(PyType_Spec*) {make_type}:5",
                    "    #3 0x562661 in _PyEval_EvalFrameDefault ??:?",
                ],
                False,
            ),
            (
                "inside a call of ours, the interpreter stripped",
                [
                    "#0  0x00000000005a85e0 in ?? ()",
                    "#1  0x0000000000546d05 in _PyObject_MakeTpCall ()",
                    f"#2  0x7ffff7847a46 in log_manager::call<_object*> (callable=0x1) at {call}",
                ]
                + below,
                None,
            ),
            (
                "inside a call of ours, a stripped library",
                [
                    "#0  0x00007ffff7a11234 in ?? () from /lib/x86_64-linux-gnu/libtk8.6.so",
                    f"#1  0x7ffff7847a46 in log_manager::call<_object*> (callable=0x1) at {call}",
                ]
                + below,
                None,
            ),
            (
                "inside a call of ours, named",
                [
                    "#0  0x7ffff79a6651 in PyUnicode_New (size=1) at Objects/unicodeobject.c:1329",
                    "#1  0x7ffff78eff3c in _PyObject_MakeTpCall (nargs=1) at Objects/call.c:242",
                    f"#2  0x7ffff72c6b67 in log_manager::call<_object*> (callable=0x1) at {call}",
                ]
                + below,
                True,
            ),
            (
                "in our own code, the interpreter stripped",
                [
                    "#0  log_manager::confirm (self=0x0) at /w/src/log_manager/actions.cpp:40",
                    "#1  0x000000000054c9f2 in ?? ()",
                ]
                + below,
                True,
            ),
            (
                "in our own code, unsymbolized",
                [
                    f"    #0 0x7f2e97256ad4  ({ours_so}+0x6ad4)",
                    "    #1 0x54c9f1  (/usr/bin/python3.13+0x54c9f1)",
                ]
                + below,
                True,
            ),
            (
                "inside a call of ours, unsymbolized",
                [
                    "    #0 0x5a85e0  (/usr/bin/python3.13+0x5a85e0) (BuildId: 8a1f)",
                    f"    #1 0x7f2e97256ad4  ({ours_so}+0x6ad4) (BuildId: 77c0)",
                ]
                + below,
                None,
            ),
            (
                "Python code between ours and the fault",
                [
                    "#0  0x00000000005a85e0 in ?? ()",
                    "#1  0x0000000000543197 in PyObject_GetIter ()",
                    "#2  0x0000000000562f08 in _PyEval_EvalFrameDefault ()",
                    f"#3  0x7ffff7847a46 in log_manager::call<_object*> (callable=0x1) at {call}",
                ],
                False,
            ),
            (
                "one of our objects among the arguments of CPython's frame",
                [
                    "#0  0x0000000000535e9e in ?? ()",
                    "#1  0x0000000000597290 in PyModule_ExecDef (module=0x1, def=0x7ffff5fdf020 "
                    "<log_manager::(anonymous namespace)::module_def>) at Objects/module.c:489",
                ]
                + below,
                False,
            ),
            (
                "ours only in the stack where the memory was freed",
                c_frames(
                    "READ of size 8 at 0x502000000010 thread T0\n"
                    "    #0 0x5368d0 in dict_lookup Objects/dictobject.c:1000\n"
                    "    #1 0x7f0000001000 in start_thread ??:?\n\n"
                    "freed by thread T0 here:\n"
                    "    #0 0x7f0000002000 in free ??:?\n"
                    f"    #1 0x7f2e97256ad4 in log_manager::make_type(PyType_Spec*) {make_type}:5\n"
                ),
                False,
            ),
        ]
        for what, frames, ours in cases:
            with self.subTest(what):
                verdict, why = judge(frames)
                self.assertIs(verdict, ours, why)

    def test_a_perf_trampoline_stands_for_the_evaluation_loop(self):
        # Debian's 3.14 and 3.15 keep no symbols: the frames of the evaluation loop that ran
        # tkinter's Toplevel.__init__ inside our call have no names, its trampoline a place.
        call = f"{ROOT}/src/log_manager/calls.hpp:74"
        python_code = [(0x7FAF4C0DC000, 0x7FAF4C0DC00C, "py::Toplevel.__init__:tkinter")]
        nameless = ["#0  0x00000000005f0e33 in ?? ()", "#1  0x000000000054aa33 in _Py_Dealloc ()"]
        ours = [f"#5  0x00007ffff683d838 in log_manager::call<_object*> (callable=0x1) at {call}"]
        cases = [
            # (what, frames innermost first, ours)
            (
                "Python code ran inside our call",
                [
                    *nameless,
                    "#2  0x00007faf4c0dc008 in ?? ()",
                    "#3  0x000000000057736d in _PyObject_MakeTpCall ()",
                    *ours,
                ],
                False,
            ),
            (
                "no trampoline between",
                [
                    *nameless,
                    "#2  0x00007faf4c0dc00c in ?? ()",
                    "#3  0x000000000057736d in _PyObject_MakeTpCall ()",
                    *ours,
                ],
                None,
            ),
        ]
        for what, frames, expected in cases:
            with self.subTest(what):
                verdict, why = judge(frames, "", python_code)
                self.assertIs(verdict, expected, why)
        path = f"/tmp/perf-{os.getpid()}.map"
        if not os.path.exists(path):  # this process's own map, if it runs with -X perf
            with open(path, "w") as f:
                f.write("7faf4c0dc000 c py::Toplevel.__init__:tkinter\n")
            self.assertEqual(perf_map(os.getpid()), python_code)
            self.assertFalse(os.path.exists(path))


class SanitizerFrames(unittest.TestCase):
    """The runner's symbolization of the runtime's raw frames: GCC 12 writes them as
    "(object+offset)", GCC 14 adds " (BuildId: ...)"; names only where the symbols know them."""

    @classmethod
    def setUpClass(cls):
        modules = glob.glob(os.path.join(os.environ.get("LOG_MANAGER_DIR", ""), "log_manager*.so"))
        if not modules or not shutil.which("nm") or not shutil.which("strip"):
            raise unittest.SkipTest("needs the built module and binutils")
        if not shutil.which("llvm-symbolizer") and not shutil.which("addr2line"):
            raise unittest.SkipTest("no symbolizer")
        cls.module = modules[0]

    def symbols(self, obj, *options):
        """{name: (address, size)} of the functions nm lists for `obj`."""
        import runner  # here, not at the top: the children run this file too

        out = subprocess.run(
            ["nm", "--defined-only", "--print-size", "--demangle", *options, obj],
            capture_output=True,
            text=True,
            check=True,
            env=runner._unsanitized(),
        ).stdout
        return {
            f[3]: (int(f[0], 16), int(f[1], 16))
            for f in (line.split(maxsplit=3) for line in out.splitlines())
            if len(f) == 4 and f[2] in "Tt"
        }

    def test_both_forms_are_named(self):
        import runner

        start, _ = self.symbols(self.module, "--dynamic")["PyInit_log_manager"]
        frame = f"    #1 0x7f0000{start:06x}  ({self.module}+{start:#x})"
        for build_id in ("", " (BuildId: 0e5cf1d2a7b3a44c9d0f6e1b8a2c3d4e5f607182)"):
            with self.subTest(build_id=build_id), tempfile.TemporaryDirectory() as logs:
                with open(os.path.join(logs, "san.1"), "w") as f:
                    f.write(
                        "==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n"
                        f"    #0 0x7f0000000010  (/lib/x86_64-linux-gnu/libc.so.6+0x10){build_id}\n"
                        f"{frame}{build_id}\n"
                    )
                (report,) = runner.sanitizer_problems(logs)
                self.assertRegex(
                    report, r"#1 0x7f0000[0-9a-f]+ in PyInit_log_manager \S*module\.cpp:\d+"
                )
                self.assertNotIn("BuildId", report.splitlines()[2])

    def test_stripped_object_names_no_static_function(self):
        import runner

        local = self.symbols(self.module)
        exported, _ = local["PyInit_log_manager"]
        # A static function after the exported one, which addr2line would name after it
        static = max(
            (address for name, (address, size) in local.items() if address > exported and size),
            default=None,
        )
        self.assertIsNotNone(static)
        with tempfile.TemporaryDirectory() as tmp:
            stripped = os.path.join(tmp, "log_manager.stripped.so")
            subprocess.run(
                ["strip", "--strip-all", "-o", stripped, self.module],
                check=True,
                env=runner._unsanitized(),
            )
            frames = "".join(
                f"    #{i} 0x7f0000{a:06x}  ({stripped}+{a:#x})\n"
                for i, a in enumerate((exported + 4, static + 4))
            )
            # Each symbolizer the runner may use (llvm-symbolizer first, when installed):
            # addr2line is the one that guesses
            which = shutil.which
            for symbolizer, hidden in (("llvm-symbolizer", None), ("addr2line", "llvm-symbolizer")):
                if not which(symbolizer):
                    continue
                with (
                    self.subTest(symbolizer),
                    unittest.mock.patch(
                        "shutil.which",
                        lambda name, hidden=hidden: None if name == hidden else which(name),
                    ),
                ):
                    lines = runner.symbolized(frames).splitlines()
                    self.assertRegex(lines[0], r"#0 0x[0-9a-f]+ in PyInit_log_manager ")
                    self.assertEqual(
                        lines[1], f"    #1 0x7f0000{static + 4:06x}  ({stripped}+{static + 4:#x})"
                    )


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == CHILD:
    child_main(sys.argv[2:])
    sys.exit(0)


if __name__ == "__main__":
    unittest.main()
