"""The log window against hostile program output: malformed and unterminated escape
sequences, lines no terminal could show, styles by the thousand, and clears in a flood."""

import _tkinter
import io
import re
import subprocess
import sys
import threading
import unittest
from unittest import mock

from support import (
    PATIENCE,
    App,
    Store,
    build_real,
    descendants,
    pending_timers,
    pump,
    real_tk_host,
)
from test_redirector import TkTestCase
from test_redirector_faults import reported, run_host
from text_area_redirector import TextAreaRedirector

CUT = 10_000  # the redirector's default max_line_chars
# A line over the cut: its start, then " [… N caracteres a mais, não mostrados]".
CUT_LINE = re.compile(r"(.*?)(?: \[… (\d+) caracteres a mais, não mostrados\])?", re.S)
# Tags a log window may hold at any time, whatever was printed: Tk slows down with every tag
# a text widget has, and each takes memory for as long as it lives.
MOST_TAGS = 400

# Escape strings that only a terminator ends (BEL or ST), written without one.
UNTERMINATED = [
    ("OSC title", "\x1b]0;title"),
    ("OSC 8 hyperlink", "\x1b]8;;https://example.invalid/title"),
    ("DCS", "\x1bPq#0;2;0;0;0title"),
    ("APC", "\x1b_title"),
    ("PM", "\x1b^title"),
    ("SOS", "\x1bXtitle"),
]


def numbered(text, pattern=r"^line (\d+)$"):
    return [int(n) for n in re.findall(pattern, text, re.M)]


def colour(n):
    """A 24-bit colour of its own for each n below 2**24 (an odd factor is a bijection)."""
    return (n * 2654435761) & 0xFFFFFF


def in_colour(n, text):
    c = colour(n)
    return f"\x1b[38;2;{c >> 16};{c >> 8 & 255};{c & 255}m{text}\x1b[0m"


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


class MalformedSequenceTests(WindowTestCase):
    def test_a_malformed_sequence_neither_ends_the_window_nor_loses_output(self):
        cases = [
            ("a colon in a cursor move", "\x1b[1:2A"),
            ("a count of 5,000 digits", "\x1b[" + "9" * 5000 + "A"),
            ("a 256-colour index of 5,000 digits", "\x1b[38;5;" + "9" * 5000 + "m"),
            ("a 24-bit colour out of range", "\x1b[38;2;300;0;0m"),
        ]
        after = [f"after {i}" for i in range(5)]
        for name, sequence in cases:
            with self.subTest(name):
                app, terminal = self.open_window()
                sys.stdout.write(sequence + "".join(f"{line}\n" for line in after))
                shown = self.shown_now(app)
                # What went to the terminal instead says why (a traceback, say).
                why = terminal.getvalue()[-600:]
                self.assertEqual(shown.splitlines()[-5:], after, why)
                print("printed later")
                self.assertTrue(self.shown_now(app).endswith("\nprinted later\n"), why)
                self.assertEqual(terminal.getvalue(), "")
                area = app.text_area
                for tag in area.tag_names():
                    for option in ("-foreground", "-background"):
                        value = str(area.tag_cget(tag, option))
                        if value:
                            self.root.winfo_rgb(value)  # raises for a colour Tk refuses


class UnterminatedStringTests(WindowTestCase):
    """A string left open ends at the next line feed (or CAN, SUB, the 8-bit ST); what it
    held is never shown."""

    def test_lines_after_an_unterminated_string_are_shown(self):
        expected = [f"line {i}" for i in range(1000)]
        for name, opener in UNTERMINATED:
            with self.subTest(name):
                app, terminal = self.open_window()
                print(opener)  # as a program that forgot the terminator would
                for line in expected:
                    print(line)
                shown = self.shown_now(app)
                self.assertEqual([line for line in shown.splitlines() if line], expected)

    def test_cancel_substitute_and_the_8_bit_terminator_end_a_string(self):
        for ending_name, ending in [("CAN", "\x18"), ("SUB", "\x1a"), ("8-bit ST", "\x9c")]:
            for name, opener in UNTERMINATED:
                with self.subTest(name, ended_by=ending_name):
                    app, terminal = self.open_window()
                    sys.stdout.write(f"{opener}{ending}after\n")
                    shown = self.shown_now(app)
                    self.assertTrue(shown.endswith("after\n"), repr(shown[-200:]))
                    self.assertNotIn("title", shown)

    def test_a_window_destroyed_after_one_loses_and_repeats_no_line(self):
        child = """
print(OPENER)
for i in range(500):
    print(f"line {i}")
report(shown())
for i in range(500, 750):
    print(f"line {i}")  # queued when the window goes
root.destroy()
for i in range(750, 1000):
    print(f"line {i}")
"""
        for name, opener in UNTERMINATED:
            with self.subTest(name):
                done = run_host(child.replace("OPENER", repr(opener)))
                texts, rest = reported(done)
                self.assertEqual((done.returncode, rest), (0, []), done.stderr[-2000:])
                pattern = r"line (\d+)$"
                on_terminal = numbered(done.stdout, pattern)
                got = numbered(texts[0], pattern) + on_terminal
                self.assertEqual(got, list(range(1000)), f"{len(on_terminal)} on the terminal")


class ClearTests(WindowTestCase):
    def test_clearing_during_a_coloured_flood_drops_only_what_was_shown(self):
        app, terminal = self.open_window()
        area, window = app.text_area, app.log_window
        known = pending_timers(self.root)
        # The clear button's feedback resets, cancelled before the window goes.
        self.addCleanup(lambda: [window.after_cancel(t) for t in pending_timers(self.root) - known])
        clear = next(
            w
            for w in descendants(window)
            if w.winfo_class() == "Button" and w.cget("text") == "Limpar Log"
        )
        count, clears = 40_000, 8
        each = count // clears
        done_clears = [threading.Event() for _ in range(clears)]

        def flood():
            # Each part once the clear before it is done, so that every clear has something
            # new to come in meanwhile.
            for k in range(clears):
                if k:
                    done_clears[k - 1].wait(PATIENCE)
                for n in range(k * each, (k + 1) * each):
                    print(f"\x1b[3{n % 7 + 1}m{n:05d}\x1b[0m coloured")

        worker = threading.Thread(target=flood)
        worker.start()
        self.addCleanup(worker.join)
        self.addCleanup(lambda: [event.set() for event in done_clears])
        # One event at a time: a clear comes as soon as something new is shown, which is
        # while a batch is still going in, if it goes in by pieces.
        one_event = lambda: self.root.tk.dooneevent(_tkinter.DONT_WAIT)
        something = lambda: one_event() >= 0 and re.search(r"\d", area.get("1.0", "3.0"))
        cleared = []
        for k in range(clears):
            self.assertTrue(pump(None, something), f"nothing new shown before clear {k + 1}")
            cleared.append(area.get("1.0", "end-1c"))
            clear.invoke()
            done_clears[k].set()
        self.assertTrue(pump(self.root, lambda: not worker.is_alive()))
        final = self.shown_now(app)

        pattern = r"^(\d{5})\b"
        shown = numbered("\n".join(cleared), pattern) + numbered(final, pattern)
        on_terminal = numbered(terminal.getvalue(), pattern)
        for name, numbers in [("shown", shown), ("on the terminal", on_terminal)]:
            with self.subTest(f"{name}: in order, each once"):
                wrong = [(a, b) for a, b in zip(numbers, numbers[1:]) if b <= a]
                self.assertEqual(wrong[:3], [])
        everywhere = sorted(shown + on_terminal)
        missing = sorted(set(range(count)) - set(everywhere))
        twice = [a for a, b in zip(everywhere, everywhere[1:]) if a == b]
        self.assertEqual(
            (missing[:5], len(missing), twice[:5]),
            ([], 0, []),
            f"{len(shown)} shown, {len(on_terminal)} on the terminal",
        )


class ManyStylesTests(WindowTestCase):
    def colours(self, area, index):
        """The line at `index`, the colour it is shown in and the one it was printed in."""
        text = area.get(f"{index} linestart", f"{index} lineend")
        n = int(re.fullmatch(r"line (\d+)", text)[1])
        shown = ""
        for tag in reversed(area.tag_names(f"{index} linestart")):  # the highest first
            shown = str(area.tag_cget(tag, "-foreground"))
            if shown:
                break
        rgb = self.root.winfo_rgb
        return text, shown and rgb(shown), rgb(f"#{colour(n):06x}")

    def test_thousands_of_colours_leave_few_tags_and_the_right_ones_on_screen(self):
        def one_write():  # 10,000 lines, each in a colour of its own
            sys.stdout.write("".join(in_colour(n, f"line {n}") + "\n" for n in range(10_000)))
            return 10_000

        def a_worker_flood():
            worker = threading.Thread(
                target=lambda: [print(in_colour(n, f"line {n}")) for n in range(20_000)]
            )
            worker.start()
            self.addCleanup(worker.join)
            return 20_000

        for name, write in [
            ("10,000 colours in one write", one_write),
            ("a new colour every line, from a worker", a_worker_flood),
        ]:
            with self.subTest(name):
                app, terminal = self.open_window()
                area = app.text_area
                self.assertTrue(pump(self.root, app.log_window.winfo_viewable))
                fired = []
                self.root.after(1, fired.append, True)
                last = f"line {write() - 1}"
                self.assertTrue(
                    pump(self.root, lambda: area.get("end-2l linestart", "end-1c") == last + "\n")
                )
                self.assertTrue(pump(self.root, lambda: fired))  # the event loop turned
                for where, index in [("last line", "end-2l"), ("top of the view", "@0,0")]:
                    with self.subTest(where):
                        pump(self.root, lambda: len(set(self.colours(area, index)[1:])) == 1)
                        text, shown, printed_in = self.colours(area, index)
                        self.assertEqual(shown, printed_in, text)
                tags = area.tag_names()
                self.assertLessEqual(len(tags), MOST_TAGS, f"{len(tags)} tags")
                self.assertEqual(terminal.getvalue(), "")


class LongLineTests(unittest.TestCase):
    def test_lines_no_terminal_could_show_are_cut(self):
        cases = [
            # name, what is written (as code), its start, the most the marker may count
            (
                "a character and 1,000,000 combining marks",
                '"e" + "\\u0301" * 1_000_000',
                "e",
                None,
            ),
            # Cursor moves stop at the last shown column.
            ("a cursor move far past the cut", '"start\\x1b[99999999999C|right edge"', "start", 11),
        ]
        for name, text, start, most_counted in cases:
            with self.subTest(name):
                # In a child: a widget that has the whole line takes Tk minutes to lay out
                # under the sanitizer's allocator, which the limit then ends.
                try:
                    done = run_host(
                        f"sys.stdout.write({text} + '\\nnext\\n')\nreport(shown())\n",
                        timeout=PATIENCE,
                    )
                except subprocess.TimeoutExpired:
                    self.fail(f"the widget was still busy with the line after {PATIENCE:g} s")
                texts, rest = reported(done)
                self.assertEqual((done.returncode, rest), (0, []), done.stderr[-2000:])
                lines = texts[0].split("\n")
                self.assertEqual(lines[1:], ["next", ""])
                shown, counted = CUT_LINE.fullmatch(lines[0]).groups()
                self.assertLessEqual(len(shown), CUT, f"{len(lines[0])} characters in all")
                self.assertTrue(shown.startswith(start), shown[:20])
                if most_counted is not None:
                    self.assertLessEqual(int(counted or 0), most_counted, lines[0][-80:])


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
