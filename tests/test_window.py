"""create_log_window up to the "<Configure>" binding: re-show path, Toplevel, title, geometry."""

import contextlib
import io
import tkinter
import types
import unittest

import log_manager
from support import (
    DELETED,
    App,
    BadTruth,
    Boom,
    Falsy,
    Rebind,
    Store,
    failure,
    kept_streams,
    module_entries,
    pump,
    tk_root,
)

TITLE = "Log do Tessaline \U0001f58b\ufe0f"
BUILD = ("log_manager.create_log_window", "log_manager.py")
W, H, X, Y = "log_window_width", "log_window_height", "log_window_x", "log_window_y"
READ = ("read", "log_window")


class LayoutReached(Exception):
    """The fake tk has only Toplevel: being asked for another widget class means the
    build went past its first steps, which is where this file stops looking."""


class Root:
    def __repr__(self):
        return "<root>"


ROOT = Root()


class Untouchable:
    """A module global that fails the test at any use."""

    def __init__(self, what):
        self.what = what

    def __getattr__(self, name):
        raise AssertionError(f"{self.what}.{name} used")

    def __call__(self, *args, **kwargs):
        raise AssertionError(f"{self.what} called")


class Text(str):
    def __format__(self, how):
        return "f" + str(self)


class Count(int):
    def __format__(self, how):
        return "f" + int.__repr__(self)

    def __repr__(self):
        return "repr"

    __str__ = __repr__


class Unformattable:
    def __format__(self, how):
        raise Boom("format")


class FormatsToInt:
    def __format__(self, how):
        return 5


class FakeWindow:
    """Logs its calls into the shared trace; `fail` maps a method name to the exception class
    it raises (a class, so that every raise is a fresh instance: one instance raised again
    keeps the traceback entries of each earlier raise)."""

    def __init__(self, trace, master=None, screen=(1920, 1080), fail=(), exists=True):
        self.trace, self.master, self.screen, self.exists = trace, master, screen, exists
        self.fail = dict(fail)

    def _record(self, name, args, kwargs, result=""):
        self.trace.append((name, *args, kwargs) if kwargs else (name, *args))
        if name in self.fail:
            raise self.fail[name]
        return result

    def winfo_exists(self, *args, **kwargs):
        return self._record("winfo_exists", args, kwargs, self.exists)

    def deiconify(self, *args, **kwargs):
        return self._record("deiconify", args, kwargs)

    def lift(self, *args, **kwargs):
        return self._record("lift", args, kwargs)

    def title(self, *args, **kwargs):
        return self._record("title", args, kwargs)

    def geometry(self, *args, **kwargs):
        return self._record("geometry", args, kwargs)

    def bind(self, *args, **kwargs):
        return self._record("bind", args, kwargs)

    def winfo_screenwidth(self, *args, **kwargs):
        return self._record("winfo_screenwidth", args, kwargs, self.screen[0])

    def winfo_screenheight(self, *args, **kwargs):
        return self._record("winfo_screenheight", args, kwargs, self.screen[1])


class HostApp:
    """Logs reads and writes of root and log_window; read number `fail_read` of log_window
    raises, and with `readonly` storing a window raises."""

    def __init__(self, trace, log_window=None, fail_read=None, readonly=False):
        self.trace, self.window = trace, log_window
        self.fail_read, self.readonly = fail_read, readonly
        self.reads = 0

    @property
    def root(self):
        self.trace.append(("read", "root"))
        return ROOT

    @property
    def log_window(self):
        self.trace.append(READ)
        self.reads += 1
        if self.reads == self.fail_read:
            raise Boom(f"read {self.reads} of log_window")
        return self.window

    @log_window.setter
    def log_window(self, value):
        self.trace.append(("write", "log_window"))
        if self.readonly:
            raise Boom("log_window is read-only")
        self.window = value


class FakeConfig(dict):
    """What load_config returns: logs its get calls; the get of `fail_key` raises."""

    def __init__(self, trace, stored, fail_key=None):
        super().__init__(stored)
        self.trace, self.fail_key = trace, fail_key

    def get(self, *args, **kwargs):
        self.trace.append(("get", *args, kwargs) if kwargs else ("get", *args))
        if args and args[0] == self.fail_key:
            raise Boom(f"get {self.fail_key}")
        return dict.get(self, *args, **kwargs)


class FakeTk:
    def __init__(self, host):
        self.host = host

    def Toplevel(self, *args, **kwargs):
        return self.host.make_window(args, kwargs)

    def __getattr__(self, name):
        raise LayoutReached(name)


class FakeHost:
    """Fake tk, `_` and load_config for one build, all logging into one trace."""

    def __init__(
        self,
        stored=(),
        fail_key=None,
        screen=(1920, 1080),
        fail=(),
        toplevel_error=None,
        config=None,
    ):
        self.trace, self.windows = [], []
        self.window_options = dict(screen=screen, fail=fail)
        self.toplevel_error = toplevel_error
        self.config = FakeConfig(self.trace, stored, fail_key) if config is None else config
        self.tk = FakeTk(self)

    def make_window(self, args, kwargs):
        self.trace.append(("Toplevel", *args, kwargs) if kwargs else ("Toplevel", *args))
        if self.toplevel_error is not None:
            raise self.toplevel_error
        window = FakeWindow(self.trace, args[0] if args else None, **self.window_options)
        self.windows.append(window)
        return window

    def translate(self, text):
        self.trace.append(("_", text))
        return f"<{text}>"

    def load_config(self):
        self.trace.append(("load_config",))
        return self.config

    def app(self, **kwargs):
        return HostApp(self.trace, **kwargs)

    def build(self, app, **names):
        names = {"tk": self.tk, "_": self.translate, "load_config": self.load_config, **names}
        with Rebind(**names):
            try:
                return log_manager.create_log_window(app)
            except LayoutReached:
                return None


def untouched_host():
    return Rebind(tk=Untouchable("tk"), _=Untouchable("_"), load_config=Untouchable("load_config"))


@contextlib.contextmanager
def real_tk_host(store):
    """Real tkinter with an in-memory configuration. The steps after the binding (widgets,
    output capture) get stand-ins, so that the checks here stay about the first steps."""
    with (
        kept_streams(),
        Rebind(
            load_config=store.load,
            save_config=store.save,
            _=lambda text: f"<{text}>",
            TextAreaRedirector=lambda *args: io.StringIO(),
            initial_setup_prints=lambda app: None,
        ),
    ):
        yield


def destroy_later(test, window):
    test.addCleanup(lambda: window.winfo_exists() and window.destroy())


class ReShow(unittest.TestCase):
    def test_existing_window_is_shown_and_raised_only(self):
        for exists in (True, 1, "yes"):
            with self.subTest(exists=exists):
                trace = []
                window = FakeWindow(trace, exists=exists)
                app = HostApp(trace, log_window=window)
                with untouched_host():
                    self.assertIsNone(log_manager.create_log_window(app))
                self.assertEqual(
                    trace, [READ, READ, ("winfo_exists",), READ, ("deiconify",), READ, ("lift",)]
                )
                self.assertIs(app.window, window)

    def test_false_or_destroyed_window_is_replaced_and_left_alone(self):
        cases = [
            ("None", lambda trace: None, [READ]),
            ("zero", lambda trace: 0, [READ]),
            ("empty text", lambda trace: "", [READ]),
            ("false object", lambda trace: Falsy(), [READ]),
            (
                "destroyed",
                lambda trace: FakeWindow(trace, exists=0),
                [READ, READ, ("winfo_exists",)],
            ),
        ]
        for name, old_window, prefix in cases:
            with self.subTest(name):
                host = FakeHost()
                old = old_window(host.trace)
                app = host.app(log_window=old)
                self.assertIsNone(host.build(app))
                start = host.trace.index(("Toplevel", ROOT))
                self.assertEqual(host.trace[: start - 1], prefix)
                self.assertEqual(len(host.windows), 1)
                self.assertIs(app.window, host.windows[0])

    def test_withdrawn_real_window_is_mapped_again(self):
        root = tk_root()
        window = tkinter.Toplevel(root)
        destroy_later(self, window)
        self.assertTrue(pump(root, window.winfo_ismapped))
        window.withdraw()
        app = App(root)
        app.log_window = window
        with untouched_host():
            self.assertIsNone(log_manager.create_log_window(app))
        self.assertEqual(window.wm_state(), "normal")
        self.assertTrue(pump(root, window.winfo_ismapped))
        self.assertIs(app.log_window, window)


GEOMETRY_CASES = [
    # stored, screen, geometry set, horizontal default, vertical default
    ({}, (1920, 1080), "800x600+560+240", 560, 240),
    ({W: 1000, H: 700}, (1280, 1024), "1000x700+140+162", 140, 162),
    ({W: 1035}, (1024, 769), "1035x600+-6+84", -6, 84),
    ({X: "100", Y: "50"}, (1920, 1080), "800x600+100+50", 560, 240),
    ({W: 640, H: 480, X: -8, Y: -8}, (1920, 1080), "640x480+-8+-8", 640, 300),
    ({W: 800.0}, (1920, 1080), "800.0x600+560.0+240", 560.0, 240),
    ({X: Text("100")}, (1920, 1080), "800x600+f100+240", 560, 240),
    ({W: Count(700)}, (1920, 1080), "f700x600+610+240", 610, 240),
    ({H: True}, (1920, 1080), "800xTrue+560+539", 560, 539),
    ({X: None}, (1920, 1080), "800x600+None+240", 560, 240),
]


class FirstSteps(unittest.TestCase):
    def test_order_of_calls(self):
        host = FakeHost()
        app = host.app()
        self.assertIsNone(host.build(app))
        bound = host.trace[-1][2]
        self.assertEqual(
            host.trace,
            [
                READ,
                ("read", "root"),
                ("Toplevel", ROOT),
                ("write", "log_window"),
                READ,
                ("_", TITLE),
                ("title", f"<{TITLE}>"),
                ("load_config",),
                ("get", W, 800),
                ("get", H, 600),
                READ,
                ("winfo_screenwidth",),
                ("get", X, 560),
                READ,
                ("winfo_screenheight",),
                ("get", Y, 240),
                READ,
                ("geometry", "800x600+560+240"),
                READ,
                ("bind", "<Configure>", bound),
            ],
        )
        self.assertIs(type(bound), type(log_manager.create_log_window))
        self.assertEqual(bound.__qualname__, "create_log_window.<locals>.save_window_geometry")
        other = FakeHost()
        other.build(other.app())
        self.assertIsNot(other.trace[-1][2], bound)

    def test_geometry_string(self):
        shown = {"winfo_screenwidth", "winfo_screenheight", "geometry"}
        for stored, screen, geometry, x_default, y_default in GEOMETRY_CASES:
            with self.subTest(stored=stored, screen=screen):
                host = FakeHost(stored=stored, screen=screen)
                self.assertIsNone(host.build(host.app()))
                calls = [
                    c for c in host.trace if c[0] in shown or c[:2] in (("get", X), ("get", Y))
                ]
                self.assertEqual(
                    calls,
                    [
                        ("winfo_screenwidth",),
                        ("get", X, x_default),
                        ("winfo_screenheight",),
                        ("get", Y, y_default),
                        ("geometry", geometry),
                    ],
                )
                self.assertIs(type(calls[-1][1]), str)


STEP_LINES = {
    "winfo_exists": 12,
    "deiconify": 13,
    "lift": 14,
    "Toplevel": 16,
    "write": 16,
    "_": 17,
    "title": 17,
    "load_config": 20,
    "winfo_screenwidth": 23,
    "winfo_screenheight": 24,
    "geometry": 26,
    "bind": 44,
}
GET_LINES = {W: 21, H: 22, X: 23, Y: 24}


def step_line(call):
    return GET_LINES[call[1]] if call[0] == "get" else STEP_LINES.get(call[0], 0)


def shown_window(**options):
    return lambda host: host.app(log_window=FakeWindow(host.trace, **options))


def failing(*args, **kwargs):
    raise Boom("host function")


NEW, KEPT = "the new window", "what was there"

FAILURES = [
    # name, line, exception, app.log_window afterwards, setup
    (
        "no log_window attribute",
        12,
        AttributeError,
        KEPT,
        dict(app=lambda host: types.SimpleNamespace(root=ROOT)),
    ),
    (
        "truth test of log_window",
        12,
        Boom,
        KEPT,
        dict(app=lambda host: host.app(log_window=BadTruth())),
    ),
    ("winfo_exists", 12, Boom, KEPT, dict(app=shown_window(fail={"winfo_exists": Boom}))),
    ("truth test of winfo_exists", 12, Boom, KEPT, dict(app=shown_window(exists=BadTruth()))),
    (
        "second read",
        12,
        Boom,
        KEPT,
        dict(app=lambda host: host.app(log_window=FakeWindow(host.trace), fail_read=2)),
    ),
    (
        "read for deiconify",
        13,
        Boom,
        KEPT,
        dict(app=lambda host: host.app(log_window=FakeWindow(host.trace), fail_read=3)),
    ),
    ("deiconify", 13, Boom, KEPT, dict(app=shown_window(fail={"deiconify": Boom}))),
    (
        "read for lift",
        14,
        Boom,
        KEPT,
        dict(app=lambda host: host.app(log_window=FakeWindow(host.trace), fail_read=4)),
    ),
    ("lift", 14, Boom, KEPT, dict(app=shown_window(fail={"lift": Boom}))),
    (
        "no root attribute",
        16,
        AttributeError,
        KEPT,
        dict(app=lambda host: types.SimpleNamespace(log_window=None)),
    ),
    ("tk undefined", 16, NameError, KEPT, dict(names={"tk": DELETED})),
    ("tk without Toplevel", 16, AttributeError, KEPT, dict(names={"tk": types.SimpleNamespace()})),
    ("Toplevel", 16, Boom, KEPT, dict(toplevel_error=Boom)),
    ("storing log_window", 16, Boom, KEPT, dict(app=lambda host: host.app(readonly=True))),
    ("read for the title", 17, Boom, NEW, dict(app=lambda host: host.app(fail_read=2))),
    ("_ undefined", 17, NameError, NEW, dict(names={"_": DELETED})),
    ("_", 17, Boom, NEW, dict(names={"_": failing})),
    ("title", 17, Boom, NEW, dict(fail={"title": Boom})),
    ("load_config undefined", 20, NameError, NEW, dict(names={"load_config": DELETED})),
    ("load_config", 20, Boom, NEW, dict(names={"load_config": failing})),
    ("config without get", 21, AttributeError, NEW, dict(config=object())),
    ("get of the width", 21, Boom, NEW, dict(fail_key=W)),
    ("get of the height", 22, Boom, NEW, dict(fail_key=H)),
    ("read for the screen width", 23, Boom, NEW, dict(app=lambda host: host.app(fail_read=3))),
    ("winfo_screenwidth", 23, Boom, NEW, dict(fail={"winfo_screenwidth": Boom})),
    ("width stored as text", 23, TypeError, NEW, dict(stored={W: "800"})),
    ("width as text, position stored", 23, TypeError, NEW, dict(stored={W: "800", X: 1, Y: 2})),
    ("difference without floor division", 23, TypeError, NEW, dict(stored={W: 800j})),
    ("get of the horizontal position", 23, Boom, NEW, dict(fail_key=X)),
    ("read for the screen height", 24, Boom, NEW, dict(app=lambda host: host.app(fail_read=4))),
    ("winfo_screenheight", 24, Boom, NEW, dict(fail={"winfo_screenheight": Boom})),
    ("height stored as text", 24, TypeError, NEW, dict(stored={H: "600"})),
    ("get of the vertical position", 24, Boom, NEW, dict(fail_key=Y)),
    ("read for the geometry", 26, Boom, NEW, dict(app=lambda host: host.app(fail_read=5))),
    ("format raises", 26, Boom, NEW, dict(stored={X: Unformattable()})),
    ("format gives no text", 26, TypeError, NEW, dict(stored={Y: FormatsToInt()})),
    ("geometry", 26, Boom, NEW, dict(fail={"geometry": Boom})),
    ("read for the binding", 44, Boom, NEW, dict(app=lambda host: host.app(fail_read=6))),
    ("bind", 44, Boom, NEW, dict(fail={"bind": Boom})),
]


class Failures(unittest.TestCase):
    def test_failing_step(self):
        for name, line, error, kept, setup in FAILURES:
            with self.subTest(name, line=line):
                setup = dict(setup)
                make_app, names = setup.pop("app", None), setup.pop("names", {})
                host = FakeHost(**setup)
                app = make_app(host) if make_app else host.app()
                stored = (
                    (lambda: app.window)
                    if isinstance(app, HostApp)
                    else (lambda: getattr(app, "log_window", None))
                )
                before = stored()
                exc = failure(lambda: host.build(app, **names))
                self.assertIs(type(exc), error)
                self.assertEqual(module_entries(exc), [(*BUILD, line)])
                if kept is NEW:
                    self.assertEqual(len(host.windows), 1)
                    self.assertIs(stored(), host.windows[0])
                else:
                    self.assertIs(stored(), before)
                # nothing after the failing step ran
                self.assertLessEqual(max(map(step_line, host.trace), default=0), line)


class RealTk(unittest.TestCase):
    def setUp(self):
        self.root = tk_root()
        self.store = Store()
        self.enterContext(real_tk_host(self.store))

    def build(self, app):
        try:
            return log_manager.create_log_window(app)
        finally:
            if isinstance(app.log_window, tkinter.Toplevel):
                destroy_later(self, app.log_window)

    def test_window_on_root_with_title_and_geometry(self):
        sw, sh = self.root.winfo_screenwidth(), self.root.winfo_screenheight()
        cases = [
            ({W: 420, H: 310, X: 33, Y: 44}, "420x310+33+44"),
            ({}, f"800x600+{(sw - 800) // 2}+{(sh - 600) // 2}"),
        ]
        for stored, geometry in cases:
            with self.subTest(geometry):
                self.store.data = dict(stored)
                app = App(self.root)
                self.assertIsNone(self.build(app))
                window = app.log_window
                self.assertIsInstance(window, tkinter.Toplevel)
                self.assertIs(window.master, self.root)
                self.assertEqual(window.title(), f"<{TITLE}>")
                self.assertTrue(
                    pump(self.root, lambda: window.geometry() == geometry), window.geometry()
                )
                window.destroy()

    def test_size_that_is_no_whole_number_fails_at_geometry(self):
        for width in (800.0, 800.5):
            with self.subTest(width=width):
                self.store.data = {W: width}
                app = App(self.root)
                exc = failure(self.build, app)
                self.assertIs(type(exc), tkinter.TclError)
                self.assertEqual(module_entries(exc), [(*BUILD, 26)])
                self.assertIn(f"{width!r}x600+", str(exc))
                self.assertTrue(app.log_window.winfo_exists())
                self.assertEqual(app.log_window.title(), f"<{TITLE}>")

    def test_destroyed_window_is_replaced(self):
        old = tkinter.Toplevel(self.root)
        old.destroy()
        app = App(self.root)
        app.log_window = old
        self.assertIsNone(self.build(app))
        self.assertIsNot(app.log_window, old)
        self.assertTrue(app.log_window.winfo_exists())
        self.assertFalse(old.winfo_exists())


if __name__ == "__main__":
    unittest.main()
