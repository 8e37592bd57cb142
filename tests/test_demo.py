"""The demo application: as a program (start, quit, screenshot) and its buttons, in-process."""

import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST_APP = os.path.join(ROOT, "host_app")
HAS_MODULE = importlib.util.find_spec("log_manager") is not None
GEOMETRY_KEYS = ["log_window_width", "log_window_height", "log_window_x", "log_window_y"]
# The demo's main() with the progress bar's 50 steps taking 0.3 s instead of 3 s: the
# screenshot waits for its end, not for its pace.
QUICK_PROGRESS = """
import functools, sys
import demo
demo.DemoApp = functools.partial(demo.DemoApp, progress_seconds=0.3)
sys.exit(demo.main(sys.argv[1:]))
"""
# Runs a host program (argv[1:]) on the real Tk, opens its log window (the demo with
# --open-log does so itself, the README's example through its "Log" button) and moves it; the
# moment the window has stored that geometry, the program gets SIGNUM, as from a `kill` right
# after a drag.
SIGNAL_AFTER_MOVE = """
import os, runpy, signal, sys, threading, tkinter
import log_manager

SIGNUM = int(os.environ["SIGNUM"])
MOVE = (633, 411, 77, 55)
KEYS = ("log_window_width", "log_window_height", "log_window_x", "log_window_y")
save = log_manager.save_config


def save_then_signal(config):
    save(config)
    if tuple(config.get(key) for key in KEYS) == MOVE:
        os.kill(os.getpid(), SIGNUM)


def move_once_shown(root):
    windows = [w for w in root.winfo_children() if isinstance(w, tkinter.Toplevel)]
    if not windows:
        [log] = [w for w in root.winfo_children() if isinstance(w, tkinter.Button)
                 and w.cget("text") == "Log"]
        log.invoke()
    elif windows[0].winfo_viewable():
        windows[0].geometry("{}x{}+{}+{}".format(*MOVE))
        return
    root.after(20, move_once_shown, root)


def mainloop(root, n=0):
    root.after(20, move_once_shown, root)
    real_mainloop(root, n)


log_manager.save_config = save_then_signal
real_mainloop, tkinter.Misc.mainloop = tkinter.Misc.mainloop, mainloop
deadline = threading.Timer(60, os._exit, (3,))  # never hang the suite
deadline.daemon = True
deadline.start()
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

if HAS_MODULE:
    import gc
    import tkinter as tk
    from tkinter import scrolledtext

    import config_manager
    import demo
    import text_area_redirector
    from support import UNDER_SANITIZER, kept_streams, log_text, pump, tk_root


def has_screenshot_tool():
    return bool(shutil.which("import") or (shutil.which("xwd") and shutil.which("convert")))


@unittest.skipUnless(HAS_MODULE, "the compiled log_manager module is not on the import path")
class DemoProgramTests(unittest.TestCase):
    def run_demo(self, *args, quick_progress=False, **env):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        settings = os.path.join(tmp.name, "settings.json")
        env = dict(os.environ, HOST_APP_CONFIG_FILE=settings, **env)
        program = ["-c", QUICK_PROGRESS] if quick_progress else [os.path.join(HOST_APP, "demo.py")]
        done = subprocess.run(
            [sys.executable, *program, *args],
            capture_output=True,
            text=True,
            env=env,
            timeout=120,
        )
        return done, settings

    def test_opens_the_log_window_and_exits_by_itself(self):
        done, settings = self.run_demo("--open-log", "--exit-after", "0.3")
        self.assertEqual(done.returncode, 0, done.stderr)
        # Once the log window captures output, a traceback would land in stdout at exit.
        self.assertNotIn("Traceback", done.stdout + done.stderr)
        # The window was mapped: it stored its geometry on the way.
        with open(settings, encoding="utf-8") as f:
            self.assertLessEqual(set(GEOMETRY_KEYS), json.load(f).keys())

    def test_screenshot_is_a_png(self):
        if not has_screenshot_tool():
            self.skipTest("no screenshot tool installed")
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        png = os.path.join(tmp.name, "screen.png")
        done, _ = self.run_demo("--screenshot", png, quick_progress=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"Screenshot saved to {png}", done.stdout)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    @unittest.skipUnless(os.environ.get("DISPLAY"), "without a display the demo needs Xvfb")
    def test_screenshot_without_a_tool_says_why_and_fails(self):
        empty = tempfile.TemporaryDirectory()
        self.addCleanup(empty.cleanup)
        png = os.path.join(empty.name, "screen.png")
        done, _ = self.run_demo("--screenshot", png, quick_progress=True, PATH=empty.name)
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("Screenshot not saved: no screenshot tool", done.stderr)
        self.assertFalse(os.path.exists(png))


@unittest.skipUnless(HAS_MODULE, "the compiled log_manager module is not on the import path")
@unittest.skipUnless(os.environ.get("DISPLAY"), "needs a display")
class EndingSignalTests(unittest.TestCase):
    """SIGTERM and SIGHUP end the demo and the README's example through their exit handlers,
    which write the log window's last place, instead of ending the process outright."""

    def test_the_geometry_is_on_disk_after_a_signal_right_after_a_move(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        example = os.path.join(tmp.name, "example.py")
        subprocess.run(
            [sys.executable, os.path.join(ROOT, ".ci", "check_package.py"), "extract"]
            + [os.path.join(ROOT, "README.md"), example],
            check=True,
        )
        programs = [
            ("demo", [os.path.join(HOST_APP, "demo.py"), "--open-log"], 128),
            ("README example", [example], None),
        ]
        for name, program, status in programs:
            for signum in (signal.SIGTERM, signal.SIGHUP):
                with self.subTest(name, signal=signum.name):
                    settings = os.path.join(tmp.name, f"{name} {signum.name}.json")
                    done = subprocess.run(
                        [sys.executable, "-c", SIGNAL_AFTER_MOVE, *program],
                        capture_output=True,
                        text=True,
                        timeout=120,
                        env=dict(
                            os.environ, HOST_APP_CONFIG_FILE=settings, SIGNUM=str(int(signum))
                        ),
                    )
                    expected = 0 if status is None else status + signum
                    self.assertEqual(done.returncode, expected, done.stderr[-2000:])
                    with open(settings, encoding="utf-8") as f:
                        stored = json.load(f)
                    self.assertEqual([stored.get(k) for k in GEOMETRY_KEYS], [633, 411, 77, 55])


@unittest.skipUnless(HAS_MODULE, "the compiled log_manager module is not on the import path")
class DemoButtonTests(unittest.TestCase):
    """Drives the demo's buttons on a real Tk and reads what reaches the log window."""

    def setUp(self):
        self.root = tk_root()
        self.enterContext(kept_streams())
        if UNDER_SANITIZER:
            # Every allocation is several times slower there; a shorter bulk job checks the
            # same thing (its last lines arrive, in order) in a tenth of the time.
            self.enterContext(mock.patch.object(demo, "BULK_LINES", 10_000))
        self.app = demo.DemoApp(self.root, progress_seconds=0.3)
        self.addCleanup(self.close_app)
        self.press("open")

    def close_app(self):
        self.app.close()
        if self.app.log_exists():
            self.app.log_window.destroy()
        self.app.frame.destroy()
        # The log window's moves went to the host's settings store: its writer thread ends
        # with the test.
        config_manager.reset_for_tests()
        # tkinter's error report keeps the last exception, and with it the demo's frames.
        for name in ("last_exc", "last_type", "last_value", "last_traceback"):
            vars(sys).pop(name, None)
        # The shared root's close handler keeps each test's app alive (tkinter never drops a
        # replaced handler), and unittest keeps each test case: neither may keep its windows.
        self.app.log_window = self.app.text_area = None
        # Nor the app itself, or every test leaves one behind: drop the handler's command.
        handler = self.root.protocol("WM_DELETE_WINDOW")
        self.root.protocol("WM_DELETE_WINDOW", "")
        self.root.deletecommand(handler)
        self.app = None

    def press(self, name):
        self.app.buttons[name].invoke()

    def wait_for_log(self, *parts, timeout=120.0):
        """The log's text once it holds all of `parts` (fails at the deadline)."""
        shown = pump(self.root, lambda: all(p in log_text(self.app) for p in parts), timeout)
        text = log_text(self.app)
        self.assertTrue(shown, f"{parts!r} not in the log; it ends with {text[-500:]!r}")
        return text

    def wait_until_idle(self, name, timeout=120.0):
        """Waits until the job has ended and the demo has given its button back."""
        job, button = self.app.jobs[name], self.app.buttons[name]
        self.assertTrue(
            pump(
                self.root,
                lambda: not job.running and str(button.cget("state")) == "normal",
                timeout,
            ),
            f"{job.title} still running",
        )

    def test_threads_print_every_line_in_order_and_a_second_click_adds_nothing(self):
        n = demo.LINES_PER_WORKER
        # Threads switch after almost every bytecode, as on a loaded machine: a line written
        # in two pieces then has another thread's text in the middle.
        interval = sys.getswitchinterval()
        self.addCleanup(sys.setswitchinterval, interval)
        sys.setswitchinterval(1e-6)
        self.press("threads")
        self.app.start_job("threads")  # a second click that the disabled button would stop
        self.assertIn("ignored", self.app.status.get())
        self.wait_until_idle("threads")
        sys.setswitchinterval(interval)
        last = [f"worker-{k}: line {n} of {n}" for k in range(1, demo.WORKERS + 1)]
        text = self.wait_for_log(*last)
        seen = {}
        for worker, seq in re.findall(rf"^(worker-\d+): line (\d+) of {n}$", text, re.M):
            seen.setdefault(worker, []).append(int(seq))
        expected = list(range(1, n + 1))
        # What differs, rather than a diff of four 250-item lists.
        wrong = {w: [i for i, s in enumerate(seq, 1) if s != i][:5] for w, seq in seen.items()}
        odd = [line for line in text.split("\n") if "worker-" in line and "worker-" in line[1:]]
        self.assertEqual(
            seen,
            {f"worker-{k}": expected for k in range(1, demo.WORKERS + 1)},
            f"first wrong places {wrong}; merged lines {odd[:5]}",
        )

    def test_progress_bar_ends_as_one_line(self):
        self.press("progress")
        self.wait_until_idle("progress")
        print("after the bar")
        text = self.wait_for_log("after the bar")
        self.assertNotIn("\r", text)
        bars = [line for line in text.split("\n") if "Progress" in line]
        self.assertEqual(bars, ["Progress [" + "#" * demo.BAR_WIDTH + "] 100%"])
        self.assertTrue(text.endswith(bars[0] + "\nafter the bar\n"), text[-200:])

    def test_output_of_the_tk_thread_reaches_the_log(self):
        cases = [
            ("stdout", "Message 1 on standard output"),
            ("stderr", "Message 2 on standard error"),
            ("exception", "DemoError: exception 1, raised on purpose in a Tk callback"),
        ]
        for name, line in cases:
            with self.subTest(name):
                self.press(name)
                self.wait_for_log(line + "\n")
        text = log_text(self.app)
        traceback = text[text.index("Traceback (most recent call last):") :]
        self.assertIn("in raise_exception", traceback)

    def test_bulk_output_ends_with_its_last_lines_in_order(self):
        self.press("bulk")
        self.wait_until_idle("bulk", timeout=120)
        text = self.wait_for_log(f"Bulk line {demo.BULK_LINES} of {demo.BULK_LINES}\n")
        numbers = [int(n) for n in re.findall(r"^Bulk line (\d+) of \d+$", text[-100_000:], re.M)]
        tail = numbers[-1000:]
        self.assertEqual(tail, list(range(demo.BULK_LINES - 999, demo.BULK_LINES + 1)))

    def test_move_then_destroy_and_open_rebuilds_at_the_saved_geometry(self):
        # Moved once it is on screen, as a person would: its own map events are then on
        # their way and must not undo the move.
        self.assertTrue(pump(self.root, self.app.log_window.winfo_viewable))
        self.press("move")
        width, height, x, y = self.app.moved_to
        geometry = f"{width}x{height}+{x}+{y}"

        def saved():
            return [config_manager.load_config().get(k) for k in GEOMETRY_KEYS]

        self.assertTrue(pump(self.root, lambda: saved() == [width, height, x, y]), saved())
        self.assertEqual(self.app.log_window.geometry(), geometry)

        old = self.app.log_window
        self.press("destroy")
        self.assertIsNone(self.app.log_window)
        self.assertFalse(old.winfo_exists())
        self.press("open")
        window = self.app.log_window
        self.assertTrue(
            pump(self.root, lambda: window.winfo_viewable() and window.geometry() == geometry),
            window.geometry(),
        )
        self.press("stdout")
        self.wait_for_log("Message 1 on standard output")

    def test_a_job_ending_while_the_watch_looks_gives_its_button_back(self):
        job = self.app.jobs["bulk"]
        reads = iter([True])  # running at the first look, ended at every later one

        class EndsWhileWatched(demo.Job):
            running = property(lambda self: next(reads, False))

        job.__class__ = EndsWhileWatched
        self.addCleanup(setattr, job, "__class__", demo.Job)
        self.app.buttons["bulk"].configure(state="disabled")
        self.app._watch()
        # Either this look gave the button back, or it goes on watching so that a later one
        # does; stopping with the button disabled would leave it so for good.
        watching = self.app.watch_id is not None
        given_back = str(self.app.buttons["bulk"].cget("state")) == "normal"
        self.assertTrue(watching or given_back)

    def test_windows_built_and_destroyed_are_released(self):
        def alive(kind):
            gc.collect()
            return [o for o in gc.get_objects() if isinstance(o, kind)]

        for _ in range(5):
            self.press("stdout")
            self.wait_for_log("on standard output")
            self.press("destroy")
            self.press("open")
        self.press("destroy")
        self.root.update()
        for kind in (tk.Toplevel, scrolledtext.ScrolledText):
            with self.subTest(kind.__name__):
                self.assertEqual([w for w in alive(kind) if not w.winfo_exists()], [])
        # A thread keeps the sys.stderr it was made under (threading does), so a redirector
        # may outlive its window; it must not keep the window's widgets.
        holding = [
            r
            for r in alive(text_area_redirector.TextAreaRedirector)
            if r.text_area is not None or r.window is not None
        ]
        self.assertEqual(holding, [])

    def test_copy_and_clear_press_the_log_windows_buttons(self):
        print("something to copy")
        self.wait_for_log("something to copy")
        cases = [
            ("copy", lambda: self.root.clipboard_get() == log_text(self.app)),
            ("clear", lambda: log_text(self.app) == ""),
        ]
        for name, done in cases:
            with self.subTest(name):
                self.root.clipboard_clear()
                self.press(name)
                self.assertTrue(pump(self.root, done))
        self.press("destroy")
        for name in ("copy", "clear"):
            with self.subTest(name, log_window=None):
                self.press(name)
                self.assertIn("Open the log first", self.app.status.get())


if __name__ == "__main__":
    unittest.main()
