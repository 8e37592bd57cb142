"""The log window against hostile program output: malformed and unterminated escape
sequences, lines no terminal could show, styles by the thousand, and clears in a flood."""

import io
import re
import sys
import threading
import unittest
from unittest import mock

from support import (
    PATIENCE,
    App,
    Store,
    build_real,
    pump,
    real_tk_host,
)
from test_redirector import TkTestCase
from test_redirector_faults import reported, run_host
from text_area_redirector import TextAreaRedirector


def numbered(text, pattern=r"^line (\d+)$"):
    return [int(n) for n in re.findall(pattern, text, re.M)]


class WindowTestCase(TkTestCase):
    def open_window(self):
        """The module's log window, its redirector as sys.stdout and sys.stderr until the test
        ends; returns the app and what reaches the original stdout and stderr meanwhile."""
        app = App(self.root)
        self.enterContext(real_tk_host(Store(), TextAreaRedirector=TextAreaRedirector))
        terminal = io.StringIO()
        self.enterContext(mock.patch.object(sys, "__stdout__", terminal))
        self.enterContext(mock.patch.object(sys, "__stderr__", terminal))
        build_real(self, app)
        self.assertIsInstance(sys.stdout, TextAreaRedirector)
        return app, terminal

    def shown_now(self, app):
        """What the widget holds once everything queued is in, the event loop left alone."""
        sys.stdout.flush()
        return app.text_area.get("1.0", "end-1c")


class DeliveryTests(WindowTestCase):
    """Queued output reaches the widget, or else the terminal, once: past a writer that holds
    the lock, through a flush on the Tk thread, and at exit."""

    def test_a_tick_that_finds_a_writer_holding_the_lock_loses_and_repeats_nothing(self):
        app, terminal = self.open_window()
        redirector = sys.stdout
        holding, release = threading.Event(), threading.Event()

        def writer():
            for i in range(500):
                print(f"line {i}")
            # As a writer holds it while it takes an overgrown queue into the model.
            with redirector._outbox._locked:
                holding.set()
                for i in range(500, 1000):
                    print(f"line {i}")
                release.wait(PATIENCE)

        thread = threading.Thread(target=writer)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(release.set)
        self.assertTrue(holding.wait(PATIENCE))
        # Several polling ticks (one each 20 ms) come and find the lock taken; the event
        # loop goes on meanwhile.
        turned = []
        self.root.after(200, turned.append, True)
        self.assertTrue(pump(self.root, lambda: turned))
        self.assertTrue(thread.is_alive())
        release.set()
        thread.join(PATIENCE)
        area = app.text_area
        self.assertTrue(pump(self.root, lambda: area.get("end-2l", "end-1c") == "line 999\n"))
        self.assertEqual(numbered(area.get("1.0", "end-1c")), list(range(1000)))
        self.assertEqual(terminal.getvalue(), "")

    def test_flush_on_the_tk_thread_shows_more_than_a_turns_share_at_once(self):
        for name, line in [("plain", "line {}"), ("coloured", "\x1b[32mline {}\x1b[0m")]:
            with self.subTest(name):
                app, terminal = self.open_window()
                worker = threading.Thread(
                    target=lambda: [print(line.format(i)) for i in range(3000)]
                )
                worker.start()  # 6,000 writes queued: print makes two
                worker.join()
                self.assertEqual(numbered(self.shown_now(app)), list(range(3000)))

    def test_exit_after_a_drawn_flood_hands_nothing_drawn_over_again(self):
        flood = "def flood():\n    for i in range(10_000):\n        print(f'line {i}')\n"
        cases = [
            ("from the Tk thread", flood + "flood()"),
            ("from a worker", flood + "threading.Thread(target=flood).start()"),
        ]
        for name, code in cases:
            with self.subTest(name):
                done = run_host(f"{code}\nreport(shown())\n", options="{'max_lines': 100}")
                texts, rest = reported(done)
                self.assertEqual((done.returncode, rest), (0, []), done.stderr[-2000:])
                shown = numbered(texts[0])
                self.assertEqual(len(shown), 100)
                self.assertEqual(numbered(done.stdout) + shown, list(range(10_000)))


if __name__ == "__main__":
    unittest.main()
