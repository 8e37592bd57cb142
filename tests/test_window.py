"""create_log_window up to the "<Configure>" binding: re-show path, Toplevel, title, geometry."""

import tkinter
import types
import unittest

import log_manager
from support import (
    DELETED,
    FAKE_ROOT,
    App,
    BadTruth,
    Boom,
    FakeApp,
    FakeHost,
    FakeWidget,
    Falsy,
    Rebind,
    Recorder,
    Store,
    Unformattable,
    Untouchable,
    always_fails,
    build_real,
    destroy_later,
    fails_at,
    failure,
    marked,
    module_entries,
    pump,
    real_tk_host,
    tk_root,
)

TITLE = "Log do Tessaline \U0001f58b\ufe0f"
BUILD = ("log_manager.create_log_window", "log_manager.py")
W, H, X, Y = "log_window_width", "log_window_height", "log_window_x", "log_window_y"
READ = ("read log_window",)


class Text(str):
    def __format__(self, how):
        return "f" + str(self)


class Count(int):
    def __format__(self, how):
        return "f" + int.__repr__(self)

    def __repr__(self):
        return "repr"

    __str__ = __repr__


class FormatsToInt:
    def __format__(self, how):
        return 5


def untouched_host():
    return Rebind(tk=Untouchable("tk"), _=Untouchable("_"), load_config=Untouchable("load_config"))


class ReShow(unittest.TestCase):
    def test_existing_window_is_shown_and_raised_only(self):
        for exists in (True, 1, "yes"):
            with self.subTest(exists=exists):
                recorder = Recorder()
                window = FakeWidget(recorder, exists=exists)
                app = FakeApp(recorder, log_window=window)
                with untouched_host():
                    self.assertIsNone(log_manager.create_log_window(app))
                self.assertEqual(
                    recorder.entries(),
                    [
                        READ,
                        READ,
                        ("window.winfo_exists",),
                        READ,
                        ("window.deiconify",),
                        READ,
                        ("window.lift",),
                    ],
                )
                self.assertIs(app.held["log_window"], window)

    def test_false_or_destroyed_window_is_replaced_and_left_alone(self):
        cases = [
            ("None", lambda host: None, [READ]),
            ("zero", lambda host: 0, [READ]),
            ("empty text", lambda host: "", [READ]),
            ("false object", lambda host: Falsy(), [READ]),
            (
                "destroyed",
                lambda host: FakeWidget(host.recorder, exists=0),
                [READ, READ, ("window.winfo_exists",)],
            ),
        ]
        for name, old_window, prefix in cases:
            with self.subTest(name):
                host = FakeHost(first_steps_only=True)
                app = host.app(log_window=old_window(host))
                self.assertIsNone(host.build(app))
                trace = host.recorder.entries()
                start = trace.index(("window = Toplevel", FAKE_ROOT))
                self.assertEqual(trace[: start - 1], prefix)
                self.assertEqual(host.recorder.names().count("window = Toplevel"), 1)
                self.assertIs(app.held["log_window"], host.widget("window"))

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
        host = FakeHost(first_steps_only=True)
        app = host.app()
        self.assertIsNone(host.build(app))
        window = host.widget("window")
        bound = host.recorder.calls[-1].args[1]
        self.assertEqual(
            host.recorder.entries(),
            [
                READ,
                ("read root",),
                ("window = Toplevel", FAKE_ROOT),
                ("write log_window", window),
                READ,
                ("_", TITLE),
                ("window.title", f"<{TITLE}>"),
                ("load_config",),
                ("config.get", W, 800),
                ("config.get", H, 600),
                READ,
                ("window.winfo_screenwidth",),
                ("config.get", X, 560),
                READ,
                ("window.winfo_screenheight",),
                ("config.get", Y, 240),
                READ,
                ("window.geometry", "800x600+560+240"),
                READ,
                ("window.bind", "<Configure>", bound),
            ],
        )
        self.assertIs(type(bound), type(log_manager.create_log_window))
        self.assertEqual(bound.__qualname__, "create_log_window.<locals>.save_window_geometry")
        other = FakeHost(first_steps_only=True)
        other.build(other.app())
        self.assertIsNot(other.recorder.calls[-1].args[1], bound)

    def test_toplevel_is_looked_up_before_root_is_read(self):
        host = FakeHost(first_steps_only=True)
        tk = host.tk

        class LookedUpTk:
            def __getattr__(self, name):
                host.recorder.step(f"tk.{name} looked up")
                return getattr(tk, name)

        host.build(host.app(), tk=LookedUpTk())
        names = host.recorder.names()
        self.assertEqual(
            names[names.index("tk.Toplevel looked up") :][:3],
            ["tk.Toplevel looked up", "read root", "window = Toplevel"],
        )

    def test_geometry_string(self):
        shown = {"window.winfo_screenwidth", "window.winfo_screenheight", "window.geometry"}
        positions = (("config.get", X), ("config.get", Y))
        for stored, screen, geometry, x_default, y_default in GEOMETRY_CASES:
            with self.subTest(stored=stored, screen=screen):
                host = FakeHost(stored, screen=screen, first_steps_only=True)
                self.assertIsNone(host.build(host.app()))
                calls = [c for c in host.recorder.entries() if c[0] in shown or c[:2] in positions]
                self.assertEqual(
                    calls,
                    [
                        ("window.winfo_screenwidth",),
                        ("config.get", X, x_default),
                        ("window.winfo_screenheight",),
                        ("config.get", Y, y_default),
                        ("window.geometry", geometry),
                    ],
                )
                self.assertIs(type(calls[-1][1]), str)


STEP_LINES = {
    "window.winfo_exists": 12,
    "window.deiconify": 13,
    "window.lift": 14,
    "window = Toplevel": 16,
    "write log_window": 16,
    "_": 17,
    "window.title": 17,
    "load_config": 20,
    "window.winfo_screenwidth": 23,
    "window.winfo_screenheight": 24,
    "window.geometry": 26,
    "window.bind": 44,
}
GET_LINES = {W: 21, H: 22, X: 23, Y: 24}


def step_line(call):
    return GET_LINES[call.args[0]] if call.name == "config.get" else STEP_LINES.get(call.name, 0)


def shown_window(**state):
    return lambda host: host.app(log_window=FakeWidget(host.recorder, **state))


def reading_fails(nth, shown=False):
    """The nth read of log_window raises; with `shown`, the app holds a window."""

    def app(host):
        host.fail("read log_window", nth=nth)
        return host.app(log_window=FakeWidget(host.recorder) if shown else None)

    return app


NEW, KEPT = "the new window", "what was there"

FAILURES = [
    # name, line, exception, app.log_window afterwards, setup
    (
        "no log_window attribute",
        12,
        AttributeError,
        KEPT,
        dict(app=lambda host: types.SimpleNamespace(root=FAKE_ROOT)),
    ),
    (
        "truth test of log_window",
        12,
        Boom,
        KEPT,
        dict(app=lambda host: host.app(log_window=BadTruth())),
    ),
    ("winfo_exists", 12, Boom, KEPT, dict(app=shown_window(fails=["winfo_exists"]))),
    ("truth test of winfo_exists", 12, Boom, KEPT, dict(app=shown_window(exists=BadTruth()))),
    (
        "second read",
        12,
        Boom,
        KEPT,
        dict(app=reading_fails(2, shown=True)),
    ),
    (
        "read for deiconify",
        13,
        Boom,
        KEPT,
        dict(app=reading_fails(3, shown=True)),
    ),
    ("deiconify", 13, Boom, KEPT, dict(app=shown_window(fails=["deiconify"]))),
    (
        "read for lift",
        14,
        Boom,
        KEPT,
        dict(app=reading_fails(4, shown=True)),
    ),
    ("lift", 14, Boom, KEPT, dict(app=shown_window(fails=["lift"]))),
    (
        "no root attribute",
        16,
        AttributeError,
        KEPT,
        dict(app=lambda host: types.SimpleNamespace(log_window=None)),
    ),
    ("tk undefined", 16, NameError, KEPT, dict(names={"tk": DELETED})),
    ("tk without Toplevel", 16, AttributeError, KEPT, dict(names={"tk": types.SimpleNamespace()})),
    ("Toplevel", 16, Boom, KEPT, dict(arm=fails_at("window = Toplevel"))),
    ("storing log_window", 16, Boom, KEPT, dict(arm=fails_at("write log_window"))),
    ("read for the title", 17, Boom, NEW, dict(app=reading_fails(2))),
    ("_ undefined", 17, NameError, NEW, dict(names={"_": DELETED})),
    ("_", 17, Boom, NEW, dict(names={"_": always_fails})),
    ("title", 17, Boom, NEW, dict(arm=fails_at("window.title"))),
    ("load_config undefined", 20, NameError, NEW, dict(names={"load_config": DELETED})),
    ("load_config", 20, Boom, NEW, dict(names={"load_config": always_fails})),
    ("config without get", 21, AttributeError, NEW, dict(config=object())),
    ("get of the width", 21, Boom, NEW, dict(arm=fails_at("config.get", args=[W]))),
    ("get of the height", 22, Boom, NEW, dict(arm=fails_at("config.get", args=[H]))),
    ("read for the screen width", 23, Boom, NEW, dict(app=reading_fails(3))),
    ("winfo_screenwidth", 23, Boom, NEW, dict(arm=fails_at("window.winfo_screenwidth"))),
    ("width stored as text", 23, TypeError, NEW, dict(stored={W: "800"})),
    ("width as text, position stored", 23, TypeError, NEW, dict(stored={W: "800", X: 1, Y: 2})),
    ("difference without floor division", 23, TypeError, NEW, dict(stored={W: 800j})),
    (
        "get of the horizontal position",
        23,
        Boom,
        NEW,
        dict(arm=fails_at("config.get", args=[X])),
    ),
    ("read for the screen height", 24, Boom, NEW, dict(app=reading_fails(4))),
    ("winfo_screenheight", 24, Boom, NEW, dict(arm=fails_at("window.winfo_screenheight"))),
    ("height stored as text", 24, TypeError, NEW, dict(stored={H: "600"})),
    ("get of the vertical position", 24, Boom, NEW, dict(arm=fails_at("config.get", args=[Y]))),
    ("read for the geometry", 26, Boom, NEW, dict(app=reading_fails(5))),
    ("format raises", 26, Boom, NEW, dict(stored={X: Unformattable()})),
    ("format gives no text", 26, TypeError, NEW, dict(stored={Y: FormatsToInt()})),
    ("geometry", 26, Boom, NEW, dict(arm=fails_at("window.geometry"))),
    ("read for the binding", 44, Boom, NEW, dict(app=reading_fails(6))),
    ("bind", 44, Boom, NEW, dict(arm=fails_at("window.bind"))),
]


class Failures(unittest.TestCase):
    def test_fails_at(self):
        for name, line, error, kept, setup in FAILURES:
            with self.subTest(name, line=line):
                setup = dict(setup)
                make_app, names = setup.pop("app", None), setup.pop("names", {})
                arm = setup.pop("arm", None)
                host = FakeHost(first_steps_only=True, **setup)
                if arm:
                    arm(host)
                app = make_app(host) if make_app else host.app()
                stored = (
                    (lambda: app.held["log_window"])
                    if isinstance(app, FakeApp)
                    else (lambda: getattr(app, "log_window", None))
                )
                before = stored()
                exc = failure(lambda: host.build(app, **names))
                self.assertIs(type(exc), error)
                self.assertEqual(module_entries(exc), [(*BUILD, line)])
                made = host.recorder.names().count("window = Toplevel")
                if kept is NEW:
                    self.assertEqual(made, 1)
                    self.assertIs(stored(), host.widget("window"))
                else:
                    self.assertIs(stored(), before)
                # nothing after the failing step ran
                self.assertLessEqual(max(map(step_line, host.recorder.calls), default=0), line)


class RealTk(unittest.TestCase):
    def setUp(self):
        self.root = tk_root()
        self.store = Store()
        self.enterContext(real_tk_host(self.store, _=marked))

    def build(self, app):
        return build_real(self, app)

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
