"""Output capture: every build points sys.stdout and sys.stderr at one new redirector for
its text area, and ends with initial_setup_prints(app)."""

import io
import sys
import unittest

import app_logger
import log_manager
import text_area_redirector
from support import (
    App,
    Boom,
    Rebind,
    Store,
    Untouchable,
    always_fails,
    build_real,
    close_request,
    descendants,
    failure,
    log_text,
    module_entries,
    pump,
    real_tk_host,
    tk_root,
)

BUILD = ("log_manager.create_log_window", "log_manager.py")


class Capture(unittest.TestCase):
    def setUp(self):
        self.root = tk_root()
        self.addCleanup(self.forget_reported_exception)
        self.made = []
        self.enterContext(real_tk_host(Store(), TextAreaRedirector=self.make_redirector))

    @staticmethod
    def forget_reported_exception():
        # tkinter's error report keeps the last exception, and with it the test's frames
        for name in ("last_exc", "last_type", "last_value", "last_traceback"):
            vars(sys).pop(name, None)

    def make_redirector(self, *args, **kwargs):
        redirector = text_area_redirector.TextAreaRedirector(*args, **kwargs)
        self.made.append((args, kwargs, redirector))
        return redirector

    def build(self, app):
        return build_real(self, app)

    def assert_redirected_to(self, app, index=-1):
        args, kwargs, redirector = self.made[index]
        self.assertEqual(args, (app.text_area, app.log_window))
        self.assertEqual(kwargs, {})
        self.assertIs(sys.stdout, redirector)
        self.assertIs(sys.stderr, redirector)

    def test_one_redirector_for_both_streams(self):
        app = App(self.root)
        self.assertIsNone(self.build(app))
        self.assertEqual(len(self.made), 1)
        self.assert_redirected_to(app)
        self.assertNotIn("redirector", vars(app))
        print("saída")
        sys.stderr.write("erro ✓\n")
        self.assertEqual(log_text(app), "saída\nerro ✓\n")

    def test_initial_setup_prints_output_shows_in_the_new_window(self):
        calls = []

        def rebound(app):
            calls.append((app, sys.stdout is self.made[-1][2], sys.stderr is sys.stdout))
            print("primeira linha")
            print("aviso", file=sys.stderr)

        def summary(app):
            stream = io.StringIO()
            saved, sys.stdout = sys.stdout, stream
            try:
                app_logger.initial_setup_prints(app)
            finally:
                sys.stdout = saved
            return stream.getvalue()

        cases = [("rebound", rebound), ("the host's", app_logger.initial_setup_prints)]
        for name, prints in cases:
            with self.subTest(name):
                app = App(self.root)
                with Rebind(initial_setup_prints=prints):
                    self.build(app)
                if prints is rebound:
                    self.assertEqual(calls, [(app, True, True)])
                    self.assertEqual(log_text(app), "primeira linha\naviso\n")
                else:
                    # the first line carries the time; the rest is the same for every call
                    shown, expected = log_text(app), summary(app)
                    self.assertEqual(shown.splitlines()[1:], expected.splitlines()[1:])
                    self.assertEqual(len(shown.splitlines()), len(expected.splitlines()))
                print("depois")
                self.assertTrue(log_text(app).endswith("\ndepois\n"))
                app.log_window.destroy()

    def test_window_shown_again_keeps_the_streams_and_calls_no_host_function(self):
        app = App(self.root)
        self.build(app)
        host_stdout, host_stderr = io.StringIO(), io.StringIO()
        sys.stdout, sys.stderr = host_stdout, host_stderr
        made = len(self.made)
        with Rebind(
            TextAreaRedirector=Untouchable("TextAreaRedirector"),
            initial_setup_prints=Untouchable("initial_setup_prints"),
        ):
            for state in ("shown", "hidden"):
                with self.subTest(state):
                    if state == "hidden":
                        log_manager.hide_log(app)
                    self.assertIsNone(log_manager.create_log_window(app))
                    self.assertIs(sys.stdout, host_stdout)
                    self.assertIs(sys.stderr, host_stderr)
        self.assertEqual(len(self.made), made)
        self.assertEqual((host_stdout.getvalue(), host_stderr.getvalue()), ("", ""))

    def test_host_streams_are_replaced_and_never_put_back(self):
        host_stdout, host_stderr = io.StringIO(), io.StringIO()
        sys.stdout, sys.stderr = host_stdout, host_stderr
        app = App(self.root)
        self.build(app)
        window = app.log_window

        def close():
            self.assertTrue(pump(self.root, window.winfo_viewable))
            close_request(window)
            self.assertTrue(pump(self.root, lambda: window.wm_state() == "withdrawn"))

        steps = [
            ("built", lambda: None),
            ("hidden", lambda: log_manager.hide_log(app)),
            ("shown again", lambda: log_manager.create_log_window(app)),
            ("closed by the window manager", close),
        ]
        for name, step in steps:
            with self.subTest(name):
                step()
                self.assert_redirected_to(app)
        self.assertEqual(window.wm_state(), "withdrawn")
        print("escondida")
        self.assertEqual(log_text(app), "escondida\n")
        self.assertEqual((host_stdout.getvalue(), host_stderr.getvalue()), ("", ""))

    def test_build_after_the_window_was_destroyed_installs_a_new_redirector(self):
        app = App(self.root)
        self.build(app)
        first_window, first_text = app.log_window, app.text_area
        first_window.destroy()
        self.build(app)
        self.assertEqual(len(self.made), 2)
        self.assertIsNot(app.log_window, first_window)
        self.assertIsNot(app.text_area, first_text)
        self.assert_redirected_to(app)
        self.assertIsNot(sys.stdout, self.made[0][2])
        print("nova janela")
        self.assertEqual(log_text(app), "nova janela\n")

    def test_exception_from_initial_setup_prints_passes_unchanged(self):
        error = Boom("start-up summary")

        def prints(app):
            print("antes")
            raise error

        app = App(self.root)
        with Rebind(initial_setup_prints=prints):
            exc = failure(self.build, app)
        self.assertIs(exc, error)
        self.assertEqual(module_entries(exc), [(*BUILD, 93)])
        # the build is complete: buttons, feedback label and close handler are there
        window = app.log_window
        classes = [w.winfo_class() for w in descendants(window)]
        self.assertEqual(classes.count("Button"), 2)
        self.assertEqual(classes.count("Label"), 2)
        self.assertTrue(window.protocol("WM_DELETE_WINDOW"))
        self.assert_redirected_to(app)
        print("depois")
        self.assertEqual(log_text(app), "antes\ndepois\n")

    def test_traceback_of_a_failing_button_command_lands_in_the_log(self):
        app = App(self.root)
        self.build(app)
        print("a apagar")
        self.assertTrue(log_text(app).endswith("a apagar\n"))
        # tkinter's own error report, which writes to sys.stderr
        self.assertNotIn("report_callback_exception", vars(self.root))
        # "Limpar Log", not "Copiar Log": this file leaves the clipboard alone
        clear = next(
            w
            for w in descendants(app.log_window)
            if w.winfo_class() == "Button" and w.cget("text") == "Limpar Log"
        )

        with Rebind(_=always_fails):
            clear.invoke()
        shown = log_text(app)
        self.assertTrue(shown.startswith("Exception in Tkinter callback\n"), shown)
        self.assertIn(
            'File "log_manager.py", line 84, in log_manager.create_log_window.clear_log', shown
        )
        self.assertTrue(shown.endswith("Boom: host function\n"), shown)


if __name__ == "__main__":
    unittest.main()
