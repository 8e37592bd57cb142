"""hide_log, and the close callback that routes a window's close request to it."""

import io
import sys
import tkinter
import types
import unittest

import log_manager
from support import (
    DELETED,
    App,
    BadTruth,
    Boom,
    FakeWidget,
    Falsy,
    Rebind,
    Recorder,
    Store,
    always_fails,
    callback_errors,
    close_request,
    destroy_later,
    failure,
    fake_app,
    module_entries,
    pump,
    real_tk_host,
    tk_root,
)

HIDE = ("log_manager.hide_log", "log_manager.py")
CLOSE = ("log_manager.create_log_window.lambda2", "log_manager.py", 92)


READ = ("read log_window",)


def fake_window(**state):
    window = FakeWidget(Recorder(), **state)
    window.answer("withdraw", "ignored")
    return window


def destroyed_window():
    window = tkinter.Toplevel(tk_root())
    window.destroy()
    return window


class HideLog(unittest.TestCase):
    def test_no_window_calls_nothing(self):
        for value in (None, 0, "", Falsy()):
            with self.subTest(log_window=value):
                app = fake_app(value)
                self.assertIsNone(log_manager.hide_log(app))
                self.assertEqual(app.recorder.entries(), [READ])

    def test_window_is_withdrawn(self):
        app = fake_app(fake_window())
        self.assertIsNone(log_manager.hide_log(app))
        self.assertEqual(app.recorder.entries(), [READ, READ, ("window.withdraw",)])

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
            ("no log_window attribute", lambda: types.SimpleNamespace(), AttributeError, 96),
            ("truth test", lambda: fake_app(BadTruth()), Boom, 96),
            ("first read", lambda: fake_app(fake_window(), fail_read=1), Boom, 96),
            ("second read", lambda: fake_app(fake_window(), fail_read=2), Boom, 97),
            ("withdraw", lambda: fake_app(fake_window(fails=["withdraw"])), Boom, 97),
            ("no withdraw", lambda: fake_app(object()), AttributeError, 97),
            ("destroyed window", lambda: fake_app(destroyed_window()), tkinter.TclError, 97),
        ]
        for name, make_app, kind, line in cases:
            with self.subTest(name):
                exc = failure(log_manager.hide_log, make_app())
                self.assertIs(type(exc), kind)
                self.assertEqual(module_entries(exc), [(*HIDE, line)])


class TextSink(io.StringIO):
    """The redirector: writes into the text area as the host's does, and keeps a copy."""

    def __init__(self, text_area, window):
        super().__init__()
        self.text_area = text_area

    def write(self, text):
        self.text_area.configure(state="normal")
        self.text_area.insert("end", text)
        self.text_area.configure(state="disabled")
        return super().write(text)


class CloseRequest(unittest.TestCase):
    def setUp(self):
        self.root = tk_root()
        self.enterContext(
            real_tk_host(
                Store(),
                TextAreaRedirector=TextSink,
                initial_setup_prints=lambda app: print("started"),
            )
        )
        self.app = App(self.root)
        log_manager.create_log_window(self.app)
        self.window = self.app.log_window
        self.close_callback = self.window.handed["WM_DELETE_WINDOW"][-1]
        destroy_later(self, self.window)
        self.assertTrue(pump(self.root, self.window.winfo_ismapped))

    def text(self):
        return self.app.text_area.get("1.0", "end-1c")

    def test_close_request_hides_and_the_next_call_shows_the_same_window(self):
        redirector = sys.stdout
        close_request(self.window)
        self.assertTrue(pump(self.root, lambda: not self.window.winfo_ismapped()))
        self.assertEqual(self.window.wm_state(), "withdrawn")
        self.assertTrue(self.window.winfo_exists())
        self.assertIs(self.app.log_window, self.window)
        self.assertIs(sys.stdout, redirector)
        self.assertIs(sys.stderr, redirector)
        print("while hidden")
        log_manager.create_log_window(self.app)
        self.assertIs(self.app.log_window, self.window)
        self.assertTrue(pump(self.root, self.window.winfo_ismapped))
        self.assertEqual(self.text(), "started\nwhile hidden\n")

    def test_close_callback_runs_hide_log_as_bound_at_the_request(self):
        calls = []

        def hide(app):
            calls.append(app)
            return "hidden"

        callback = self.close_callback
        self.assertEqual(
            (callback.__name__, callback.__qualname__),
            ("lambda2", "create_log_window.<locals>.<lambda>"),
        )
        self.assertIsNone(callback())
        self.assertEqual(self.window.wm_state(), "withdrawn")
        self.window.deiconify()
        with Rebind(hide_log=hide):
            close_request(self.window)
            self.assertTrue(pump(self.root, lambda: calls))
            self.assertEqual(calls, [self.app])
            self.assertEqual(self.window.wm_state(), "normal")
            self.assertEqual(callback(), "hidden")

    def test_failures(self):
        cases = [
            (
                "hide_log undefined",
                dict(hide_log=DELETED),
                NameError,
                "name 'hide_log' is not defined",
                [CLOSE],
            ),
            ("hide_log raises", dict(hide_log=always_fails), Boom, "host function", [CLOSE]),
            ("withdraw fails inside hide_log", {}, AttributeError, None, [CLOSE, (*HIDE, 97)]),
        ]
        callback = self.close_callback
        for name, names, kind, message, expected in cases:
            with self.subTest(name), Rebind(**names):
                self.app.log_window = self.window if names else object()
                exc = failure(callback)
                self.assertIs(type(exc), kind)
                if message is not None:
                    self.assertEqual(str(exc), message)
                self.assertEqual(module_entries(exc), expected)
        self.app.log_window = self.window

    def test_failure_inside_a_close_request_is_reported_and_the_window_stays(self):
        reported = callback_errors(self, self.root)
        with Rebind(hide_log=DELETED):
            close_request(self.window)
            self.assertTrue(pump(self.root, lambda: reported))
        self.assertIs(type(reported[0]), NameError)
        self.assertEqual(module_entries(reported[0]), [CLOSE])
        self.assertEqual(self.window.wm_state(), "normal")
        self.assertTrue(self.window.winfo_exists())

    def test_arguments_are_refused_before_anything_runs(self):
        callback = self.close_callback
        cases = [
            ((1,), {}, "lambda2() takes no arguments (1 given)"),
            ((), {"app": self.app}, "lambda2() takes no keyword arguments"),
            ((1,), {"app": self.app}, "lambda2() takes no keyword arguments"),
        ]
        for args, kwargs, message in cases:
            with self.subTest(message, args=args):
                exc = failure(callback, *args, **kwargs)
                self.assertIs(type(exc), TypeError)
                self.assertEqual(str(exc), message)
                self.assertEqual(module_entries(exc), [])
                self.assertEqual(self.window.wm_state(), "normal")


if __name__ == "__main__":
    unittest.main()
