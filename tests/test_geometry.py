"""save_window_geometry: every "<Configure>" of the log window stores its size and position."""

import contextlib
import io
import tkinter
import types
import unittest

import config_manager
import log_manager
from support import (
    DELETED,
    App,
    BadTruth,
    Boom,
    Rebind,
    failure,
    kept_streams,
    module_entries,
    pump,
    tk_root,
)

SAVE = ("log_manager.create_log_window.save_window_geometry", "log_manager.py")
W, H, X, Y = "log_window_width", "log_window_height", "log_window_x", "log_window_y"
KEYS = (W, H, X, Y)


class LayoutReached(Exception):
    """The fake tk has only Toplevel: the build went past the binding, which is all we need."""


class Store:
    """In-memory configuration: load hands out a fresh mapping, save keeps what it is given."""

    def __init__(self, data=()):
        self.data = dict(data)
        self.loaded, self.saved = [], []

    def load(self):
        config = dict(self.data)
        self.loaded.append(config)
        return config

    def save(self, config):
        self.saved.append(config)
        self.data = dict(config)

    def geometry(self):
        return tuple(self.data.get(key) for key in KEYS)


def failing(*args, **kwargs):
    raise Boom("host function")


class CapturingToplevel(tkinter.Toplevel):
    """A real Toplevel that keeps the first function bound to its "<Configure>"."""

    def bind(self, *args, **kwargs):
        if args[:1] == ("<Configure>",) and len(args) > 1:
            vars(self).setdefault("on_configure", args[1])
        return super().bind(*args, **kwargs)


@contextlib.contextmanager
def real_tk_host(store=None):
    """Real tkinter (through CapturingToplevel). The build steps after the binding get
    stand-ins, so that only the geometry is at play; without a store the host's own
    configuration is used."""
    if store is None:
        store = types.SimpleNamespace(
            load=config_manager.load_config, save=config_manager.save_config
        )
    tk = types.SimpleNamespace(**vars(tkinter))
    tk.Toplevel = CapturingToplevel
    names = dict(
        tk=tk, TextAreaRedirector=lambda *args: io.StringIO(), initial_setup_prints=lambda app: None
    )
    names.update(load_config=store.load, save_config=store.save)
    with kept_streams(), Rebind(**names):
        yield


class RealWindow(unittest.TestCase):
    """Windows on the Xvfb screen, which has no window manager to move them about."""

    def setUp(self):
        self.root = tk_root()
        self.errors = []
        self.root.report_callback_exception = lambda kind, exc, tb: self.errors.append(exc)
        self.addCleanup(vars(self.root).pop, "report_callback_exception")
        self.store = Store()
        self.enterContext(real_tk_host(self.store))

    def build(self, app=None):
        app = app or App(self.root)
        log_manager.create_log_window(app)
        window = app.log_window
        self.addCleanup(lambda: window.winfo_exists() and window.destroy())
        return app, window

    def move(self, window, geometry):
        window.geometry(geometry)
        w_h, x, y = geometry.split("+")
        expected = (*map(int, w_h.split("x")), int(x), int(y))
        self.assertTrue(
            pump(self.root, lambda: self.store.geometry() == expected),
            (geometry, self.store.geometry()),
        )

    def watch(self, window):
        """Geometries seen by a handler that Tk runs after the module's, for the same event."""
        seen = []
        window.bind("<Configure>", lambda event: seen.append(window.geometry()), add="+")
        return seen

    def test_moves_and_resizes_are_stored_as_integers(self):
        _, window = self.build()
        for geometry in ("300x200+40+50", "310x220+-8+-8", "260x180+0+0", "280x190+45+55"):
            with self.subTest(geometry):
                self.move(window, geometry)
                self.assertEqual({type(self.store.data[key]) for key in KEYS}, {int})
                self.assertIs(self.store.saved[-1], self.store.loaded[-1])
        self.assertEqual(self.errors, [])

    def test_offset_from_the_right_edge_is_not_stored(self):
        _, window = self.build()
        self.move(window, "280x190+30+40")
        seen = self.watch(window)
        loads, stored = len(self.store.loaded), self.store.geometry()
        window.geometry("300x200-10+20")
        self.assertTrue(pump(self.root, lambda: "300x200-10+20" in seen), seen)
        self.assertEqual(len(self.store.loaded), loads)
        self.assertEqual(self.store.geometry(), stored)
        self.assertEqual(self.errors, [])

    def test_event_of_an_inner_widget_stores_the_window(self):
        _, window = self.build()
        self.move(window, "300x200+40+50")
        inner = tkinter.Frame(window)
        inner_sizes = []
        inner.bind("<Configure>", lambda event: inner_sizes.append((event.width, event.height)))
        saves = len(self.store.saved)
        inner.place(x=0, y=0, width=50, height=40)
        self.assertTrue(
            pump(self.root, lambda: (50, 40) in inner_sizes and len(self.store.saved) > saves)
        )
        self.assertEqual(self.store.geometry(), (300, 200, 40, 50))
        self.assertEqual(self.errors, [])

    def test_destroyed_window_stores_nothing(self):
        _, window = self.build()
        save_window_geometry = window.on_configure
        window.destroy()
        loads = len(self.store.loaded)
        self.assertIsNone(save_window_geometry())
        self.assertIsNone(save_window_geometry(object()))
        self.assertEqual(len(self.store.loaded), loads)

    def test_configuration_without_item_assignment(self):
        _, window = self.build()
        self.assertTrue(pump(self.root, lambda: self.store.saved))
        saves = len(self.store.saved)
        with Rebind(load_config=lambda: types.MappingProxyType({})):
            window.geometry("290x180+20+30")
            self.assertTrue(pump(self.root, lambda: self.errors))
        self.assertEqual({type(exc) for exc in self.errors}, {TypeError})
        self.assertEqual(module_entries(self.errors[0]), [(*SAVE, 38)])
        self.assertEqual(len(self.store.saved), saves)

    def test_other_keys_pass_back_unchanged(self):
        self.store.data = {"theme": "escuro", "recent": ["a.txt", "b.txt"], X: 7}
        _, window = self.build()
        self.move(window, "300x200+40+50")
        self.assertEqual(
            self.store.data,
            {"theme": "escuro", "recent": ["a.txt", "b.txt"], W: 300, H: 200, X: 40, Y: 50},
        )

    def test_next_window_opens_where_the_last_was(self):
        app, window = self.build()
        self.move(window, "333x222+44+55")
        window.destroy()
        _, again = self.build(app)
        self.assertIsNot(again, window)
        self.assertTrue(
            pump(self.root, lambda: again.geometry() == "333x222+44+55"), again.geometry()
        )

    def test_host_configuration(self):
        with real_tk_host():
            _, window = self.build()
            window.geometry("321x123+12+-3")
            expected = {W: 321, H: 123, X: 12, Y: -3}
            current = lambda: {key: config_manager.load_config().get(key) for key in KEYS}
            self.assertTrue(pump(self.root, lambda: current() == expected), current())
            self.assertEqual(self.errors, [])


class FakeWindow:
    """Reports `reply` (or raises it) as its geometry; logs the calls made to read it."""

    def __init__(self, master):
        self.reply, self.exists, self.calls = None, True, []

    def title(self, text):
        pass

    def winfo_screenwidth(self):
        return 1920

    def winfo_screenheight(self):
        return 1080

    def bind(self, sequence, function):
        self.on_configure = function

    def winfo_exists(self):
        self.calls.append("winfo_exists")
        if isinstance(self.exists, Exception):
            raise self.exists
        return self.exists

    def geometry(self, *args):
        if args:
            return ""
        self.calls.append("geometry")
        if isinstance(self.reply, Exception):
            raise self.reply
        return self.reply


class Pieces:
    """A geometry reply whose split gives chosen results, per separator."""

    def __init__(self, by_separator):
        self.by_separator = by_separator

    def split(self, separator):
        return self.by_separator[separator]

    def __repr__(self):
        return f"Pieces({self.by_separator!r})"


class FakeTk:
    def Toplevel(self, master):
        return FakeWindow(master)

    def __getattr__(self, name):
        raise LayoutReached(name)


def geometry_cases():
    saved = lambda w, h, x, y: {W: w, H: h, X: x, Y: y}
    return [
        # reply, stored, (error, line, keys assigned before it)
        ("800x600+100+50", saved(800, 600, 100, 50), None),
        ("800x600+-8+-8", saved(800, 600, -8, -8), None),
        (" 800 x600+ 1 +2\n", saved(800, 600, 1, 2), None),
        (Pieces({"+": [Pieces({"x": [800, 6.9]}), True, "2"]}), saved(800, 6, 1, 2), None),
        ("800x600-10+20", None, None),
        ("800x600+1+2+3", None, None),
        ("1x2x3+4+5", None, None),
        ("800+1+2", None, None),
        ("", None, None),
        ("ax600+1+2", None, (ValueError, 38, {})),
        ("800.5x600+1+2", None, (ValueError, 38, {})),
        ("800xb+1+2", None, (ValueError, 39, {W: 800})),
        ("800x600+c+2", None, (ValueError, 40, {W: 800, H: 600})),
        ("800x600+1+d", None, (ValueError, 41, {W: 800, H: 600, X: 1})),
        (b"800x600+1+2", None, (TypeError, 33, None)),
        (Pieces({"+": (piece for piece in "abc")}), None, (TypeError, 34, None)),
        (Pieces({"+": [5, "1", "2"]}), None, (AttributeError, 35, None)),
        (Pieces({"+": [Pieces({"x": iter("ab")}), "1", "2"]}), None, (TypeError, 36, None)),
        (Boom("geometry"), None, (Boom, 31, None)),
    ]


class DirectCalls(unittest.TestCase):
    """The bound function called by hand, on a fake window that reports chosen geometries."""

    def setUp(self):
        self.store = Store()
        self.enterContext(
            Rebind(tk=FakeTk(), _=str, load_config=self.store.load, save_config=self.store.save)
        )
        self.app = App(root="root")
        try:
            log_manager.create_log_window(self.app)
        except LayoutReached:
            pass
        self.window = self.app.log_window
        self.save_window_geometry = self.window.on_configure
        self.store.loaded.clear()

    def test_reported_geometry(self):
        for reply, stored, error in geometry_cases():
            with self.subTest(reply=reply):
                self.store.data = {}
                self.store.loaded.clear()
                self.store.saved.clear()
                self.window.reply = reply
                if error is None:
                    self.assertIsNone(self.save_window_geometry())
                    if stored is not None:
                        # twice the same: loaded and saved twice, with or without an event
                        self.assertIsNone(self.save_window_geometry(event=object()))
                    loads = 0 if stored is None else 2
                    self.assertEqual(len(self.store.loaded), loads)
                    self.assertEqual(self.store.saved, [stored] * loads)
                    for config in self.store.saved:
                        self.assertEqual({type(value) for value in config.values()}, {int})
                    continue
                kind, line, assigned = error
                exc = failure(self.save_window_geometry, None)
                self.assertIs(type(exc), kind)
                self.assertEqual(module_entries(exc), [(*SAVE, line)])
                self.assertEqual(self.store.saved, [])
                self.assertEqual(self.store.loaded, [] if assigned is None else [assigned])

    def test_no_usable_window(self):
        cases = [("None", None), ("false object", 0), ("destroyed", self.window)]
        self.window.exists = 0
        for name, log_window in cases:
            with self.subTest(name):
                self.window.calls.clear()
                self.app.log_window = log_window
                self.assertIsNone(self.save_window_geometry())
                self.assertEqual(self.store.loaded, [])
                self.assertEqual(self.window.calls, ["winfo_exists"] if log_window else [])

    def test_failures_around_the_configuration(self):
        def no_log_window():
            del self.app.log_window

        def set_log_window(value):
            return lambda: setattr(self.app, "log_window", value)

        self.window.reply = "800x600+100+50"
        cases = [
            ("no log_window attribute", no_log_window, {}, AttributeError, 30),
            ("truth test of log_window", set_log_window(BadTruth()), {}, Boom, 30),
            ("winfo_exists", lambda: setattr(self.window, "exists", Boom()), {}, Boom, 30),
            (
                "truth test of winfo_exists",
                lambda: setattr(self.window, "exists", BadTruth()),
                {},
                Boom,
                30,
            ),
            ("load_config undefined", None, {"load_config": DELETED}, NameError, 37),
            ("load_config", None, {"load_config": failing}, Boom, 37),
            ("save_config undefined", None, {"save_config": DELETED}, NameError, 42),
            ("save_config", None, {"save_config": failing}, Boom, 42),
        ]
        for name, spoil, names, kind, line in cases:
            with self.subTest(name):
                self.app.log_window, self.window.exists = self.window, True
                if spoil:
                    spoil()
                with Rebind(**names):
                    exc = failure(self.save_window_geometry)
                self.assertIs(type(exc), kind)
                self.assertEqual(module_entries(exc), [(*SAVE, line)])
                self.assertEqual(self.store.saved, [])


if __name__ == "__main__":
    unittest.main()
