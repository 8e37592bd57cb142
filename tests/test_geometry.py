"""save_window_geometry: every "<Configure>" of the log window stores its size and position."""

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
    FakeApp,
    FakeHost,
    Pieces,
    Rebind,
    Store,
    always_fails,
    callback_errors,
    destroy_later,
    failure,
    module_entries,
    pump,
    real_tk_host,
    tk_root,
)

SAVE = ("log_manager.create_log_window.save_window_geometry", "log_manager.py")
W, H, X, Y = "log_window_width", "log_window_height", "log_window_x", "log_window_y"
KEYS = (W, H, X, Y)


def stored_geometry(store):
    return tuple(store.data.get(key) for key in KEYS)


class RealWindow(unittest.TestCase):
    """Windows on the Xvfb screen, which has no window manager to move them about."""

    def setUp(self):
        self.root = tk_root()
        self.errors = callback_errors(self, self.root)
        self.store = Store(history=True)
        self.enterContext(real_tk_host(self.store))

    def build(self, app=None):
        app = app or App(self.root)
        log_manager.create_log_window(app)
        window = app.log_window
        destroy_later(self, window)
        return app, window

    def move(self, window, geometry):
        window.geometry(geometry)
        w_h, x, y = geometry.split("+")
        expected = (*map(int, w_h.split("x")), int(x), int(y))
        self.assertTrue(
            pump(self.root, lambda: stored_geometry(self.store) == expected),
            (geometry, stored_geometry(self.store)),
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
        loads, stored = len(self.store.loaded), stored_geometry(self.store)
        window.geometry("300x200-10+20")
        self.assertTrue(pump(self.root, lambda: "300x200-10+20" in seen), seen)
        self.assertEqual(len(self.store.loaded), loads)
        self.assertEqual(stored_geometry(self.store), stored)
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
        self.assertEqual(stored_geometry(self.store), (300, 200, 40, 50))
        self.assertEqual(self.errors, [])

    def test_destroyed_window_stores_nothing(self):
        _, window = self.build()
        save_window_geometry = window.handed["<Configure>"][0]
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
        self.addCleanup(config_manager.reset_for_tests)  # its writer thread ends with the test
        with real_tk_host():
            _, window = self.build()
            window.geometry("321x123+12+-3")
            expected = {W: 321, H: 123, X: 12, Y: -3}
            current = lambda: {key: config_manager.load_config().get(key) for key in KEYS}
            self.assertTrue(pump(self.root, lambda: current() == expected), current())
            self.assertEqual(self.errors, [])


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
        self.store = Store(history=True)
        host = self.host = FakeHost(first_steps_only=True)
        names = {
            **host.names,
            "_": str,
            "load_config": self.store.load,
            "save_config": self.store.save,
        }
        self.enterContext(Rebind(**names))
        self.app = App(root="root")
        host.build(self.app, **names)
        self.window = self.app.log_window
        self.save_window_geometry = self.window.bindings["<Configure>"]
        self.store.loaded.clear()

    def window_calls(self):
        return [name for name in self.host.recorder.names() if name.startswith("window.")]

    def test_reported_geometry(self):
        for reply, stored, error in geometry_cases():
            with self.subTest(reply=reply):
                self.store.data = {}
                self.store.loaded.clear()
                self.store.saved.clear()
                self.window.reported_geometry = reply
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
                self.host.recorder.clear()
                self.app.log_window = log_window
                self.assertIsNone(self.save_window_geometry())
                self.assertEqual(self.store.loaded, [])
                self.assertEqual(self.window_calls(), ["window.winfo_exists"] if log_window else [])

    def test_log_window_is_read_once_per_step(self):
        # The truth test, winfo_exists and geometry() each read app.log_window once.
        app = FakeApp(self.host.recorder, root="root")
        self.host.build(app, _=str, load_config=self.store.load, save_config=self.store.save)
        window = app.held["log_window"]
        window.reported_geometry = "800x600+100+50"
        save_window_geometry = window.bindings["<Configure>"]
        for name, spoil, reads in [
            ("stored", lambda: None, 3),
            ("destroyed", lambda: setattr(window, "exists", 0), 2),
            ("None", lambda: app.held.update(log_window=None), 1),
        ]:
            with self.subTest(name):
                spoil()
                self.host.recorder.clear()
                self.assertIsNone(save_window_geometry())
                self.assertEqual(self.host.recorder.names().count("read log_window"), reads)

    def test_failures_around_the_configuration(self):
        def no_log_window():
            del self.app.log_window

        def set_log_window(value):
            return lambda: setattr(self.app, "log_window", value)

        self.window.reported_geometry = "800x600+100+50"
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
            ("load_config", None, {"load_config": always_fails}, Boom, 37),
            ("save_config undefined", None, {"save_config": DELETED}, NameError, 42),
            ("save_config", None, {"save_config": always_fails}, Boom, 42),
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
