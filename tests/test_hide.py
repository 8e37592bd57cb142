"""hide_log: withdraws the window that app.log_window names, and only that."""
import tkinter
import types
import unittest

import log_manager
from support import App, BadTruth, Boom, Falsy, failure, module_entries, pump, tk_root

HIDE = ("log_manager.hide_log", "log_manager.py")


class FakeWindow:
    def __init__(self, trace, error=None):
        self.trace, self.error = trace, error

    def withdraw(self, *args, **kwargs):
        self.trace.append(("withdraw", args, kwargs))
        if self.error:
            raise self.error
        return "ignored"


class TracedApp:
    """Logs each read of log_window; read number `fail_read` raises."""

    def __init__(self, trace, window, fail_read=None):
        self.trace, self.window, self.fail_read = trace, window, fail_read

    @property
    def log_window(self):
        self.trace.append("read")
        if self.trace.count("read") == self.fail_read:
            raise Boom("read of log_window")
        return self.window


def destroyed_window():
    window = tkinter.Toplevel(tk_root())
    window.destroy()
    return window


class HideLog(unittest.TestCase):
    def test_no_window_calls_nothing(self):
        for value in (None, 0, "", Falsy()):
            with self.subTest(log_window=value):
                trace = []
                self.assertIsNone(log_manager.hide_log(TracedApp(trace, value)))
                self.assertEqual(trace, ["read"])

    def test_window_is_withdrawn(self):
        trace = []
        self.assertIsNone(log_manager.hide_log(TracedApp(trace, FakeWindow(trace))))
        self.assertEqual(trace, ["read", "read", ("withdraw", (), {})])

    def test_real_window_shown_then_hidden(self):
        root = tk_root()
        window = tkinter.Toplevel(root)
        self.addCleanup(window.destroy)
        self.assertTrue(pump(root, window.winfo_ismapped))
        app = App(root)
        app.log_window = window
        for state in ("shown", "hidden"):
            with self.subTest(state):
                self.assertIsNone(log_manager.hide_log(app))
                self.assertEqual(window.wm_state(), "withdrawn")
                self.assertTrue(pump(root, lambda: not window.winfo_ismapped()))
                self.assertIs(app.log_window, window)
                self.assertTrue(window.winfo_exists())

    def test_failures(self):
        cases = [
            ("no log_window attribute", lambda trace: types.SimpleNamespace(), AttributeError, 96),
            ("truth test", lambda trace: TracedApp(trace, BadTruth()), Boom, 96),
            ("first read", lambda trace: TracedApp(trace, FakeWindow(trace), 1), Boom, 96),
            ("second read", lambda trace: TracedApp(trace, FakeWindow(trace), 2), Boom, 97),
            ("withdraw", lambda trace: TracedApp(trace, FakeWindow(trace, Boom())), Boom, 97),
            ("no withdraw", lambda trace: TracedApp(trace, object()), AttributeError, 97),
            ("destroyed window", lambda trace: TracedApp(trace, destroyed_window()),
             tkinter.TclError, 97),
        ]
        for name, make_app, kind, line in cases:
            with self.subTest(name):
                exc = failure(log_manager.hide_log, make_app([]))
                self.assertIs(type(exc), kind)
                self.assertEqual(module_entries(exc), [(*HIDE, line)])


if __name__ == "__main__":
    unittest.main()
