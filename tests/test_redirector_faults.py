"""The output path on a bad day: odd text, exit, signals, fork, huge lines, a busy Tk thread."""

import gc
import io
import re
import sys
import tempfile
import threading
import tkinter
import unittest
import weakref
from tkinter import scrolledtext
from unittest import mock

from runner import without_module

import text_area_redirector
from support import run_python
from test_redirector import TkTestCase
from text_area_redirector import TextAreaRedirector

# A host in a fresh interpreter: a shown log widget whose redirector is sys.stdout/stderr.
# `shown()` lets the loop run until the other threads have ended and all output is in the
# widget and drawn, then returns the widget's text; `when_shown(func)` calls func from the
# loop at that point.
HOST = """
import os, sys, threading, time, tkinter, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
from tkinter import scrolledtext
from event_pump import pump
from text_area_redirector import TextAreaRedirector
root = tkinter.Tk()
area = scrolledtext.ScrolledText(root, state="disabled", wrap="word")
area.pack()
redirector = TextAreaRedirector(area, root, **OPTIONS)
sys.stdout = sys.stderr = redirector

def settled():
    # The other threads have ended; then everything queued is shown (flush on the Tk thread)
    # and drawn (the idle pass after it), since what is inserted but not drawn would go to
    # the terminal at exit.
    if threading.active_count() > 1:
        return False
    redirector.flush()
    root.update_idletasks()
    return True

def shown(until=settled):
    pump(root, until, 60)
    settled()
    return area.get("1.0", "end-1c")

def when_shown(func):
    root.after(5, lambda: func() if settled() else when_shown(func))

def report(text):
    sys.__stderr__.write(f"SHOWN {text!r}\\n")
"""


def run_host(code, options="{}", env=None, timeout=120):
    # The host runs without the module: under the sanitizers that spares it the slow unwinder
    # and the leak check, which only ever concern the module.
    env = {**without_module(), **(env or {})}
    return run_python(HOST.replace("**OPTIONS", f"**{options}") + code, env=env, timeout=timeout)


def reported(done):
    """The widget texts a child reported, in order, and its other stderr lines."""
    texts, rest = [], []
    for line in done.stderr.splitlines():
        if line.startswith("SHOWN "):
            texts.append(eval(line[6:]))  # our own repr()
        else:
            rest.append(line)
    return texts, rest


class OddTextTests(unittest.TestCase):
    def test_lone_surrogates_are_shown_replaced_and_nothing_around_them_is_lost(self):
        bad = "json.loads(r'\"\\ud83d\"')"
        cases = [
            (
                "from a worker",
                f"threading.Thread(target=lambda: [print('before'), "
                f"print({bad}), print('after')]).start()",
            ),
            ("from the Tk thread", f"print('before'); print({bad}); print('after')"),
            (
                "from the Tk thread, flushed",
                f"print('before'); print({bad}, flush=True); print('after', flush=True)",
            ),
            (
                "half pairs written apart",
                "print('before'); sys.stdout.write('\\ud83d');"
                "sys.stdout.write('\\n'); print('after')",
            ),
        ]
        for name, code in cases:
            with self.subTest(name):
                done = run_host(f"import json\n{code}\nreport(shown())\n")
                texts, rest = reported(done)
                self.assertEqual((done.returncode, rest), (0, []), done.stderr)
                self.assertEqual(texts, ["before\n\ufffd\nafter\n"])

    def test_text_gone_to_a_strict_stdout_escapes_only_what_it_cannot_encode(self):
        lines = [f"file {i}\n" for i in range(1000)]
        lines[500] = "file \udcff.txt\n"  # a file name that was not UTF-8 on disk
        done = run_host(
            """
            for text in LINES:
                sys.stdout.write(text)
            root.destroy()
            """.replace("\n            ", "\n").replace("LINES", repr(lines)),
            env={"PYTHONIOENCODING": "utf-8:strict"},
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        expected = [line.rstrip("\n") for line in lines]
        expected[500] = "file \\udcff.txt"
        self.assertEqual(done.stdout.splitlines(), expected)


class ExitTests(unittest.TestCase):
    def test_output_after_the_loop_stopped_for_good_reaches_stdout_once(self):
        after = "for i in range(5000): print(f'after {i}')\nprint('saving ... done', flush=True)"
        cases = [
            (
                "quit, then printing",
                f"""
print('seen in the window')
when_shown(root.quit)
root.mainloop()
{after}
""",
            ),
            (
                "sys.exit from a callback",
                f"""
print('seen in the window')
def finish():
    {after.replace(chr(10), chr(10) + "    ")}
    sys.exit(0)
when_shown(finish)
root.mainloop()
""",
            ),
        ]
        expected = [f"after {i}" for i in range(5000)] + ["saving ... done"]
        for name, code in cases:
            with self.subTest(name):
                # A small cap: most of it also passes through the queue's overflow.
                done = run_host(code, options="{'max_lines': 1000}")
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual(done.stdout.splitlines(), expected)

    def test_daemon_threads_printing_at_exit_neither_hang_nor_lose_what_could_be_shown(self):
        # Finalisation freezes daemon threads wherever they are; one frozen in the middle of
        # handing text over must not keep the exit waiting. Nor may threads that print as fast
        # as the exit hands their text over (a slow terminal makes that sure): the exit once
        # went on handing over as long as they printed, for ever.
        code = """
import re
def spam(k):
    i = 0
    while True:
        print(f"t{k} {i} ====.")
        i += 1
for k in range(4):
    threading.Thread(target=spam, args=(k,), daemon=True).start()
root.after(300, root.quit)
root.mainloop()
report(area.get("1.0", "end-1c"))
"""
        slow_terminal = """
class SlowTerminal:
    def __init__(self, stream):
        self.stream, self.encoding = stream, stream.encoding
    def write(self, text):
        time.sleep(0.002)
        return self.stream.write(text)
    def flush(self):
        self.stream.flush()
sys.__stdout__ = SlowTerminal(sys.__stdout__)
"""
        cases = [
            ("buffered", {}, ""),
            ("PYTHONUNBUFFERED", {"PYTHONUNBUFFERED": "1"}, ""),
            ("a slow terminal", {}, slow_terminal),
        ]
        for name, env, preamble in cases:
            with self.subTest(name):
                done = run_host(preamble + code, env=env, timeout=60)  # hung for ever before
                texts, rest = reported(done)
                self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                self.assertEqual(rest, [])
                widget = dict(re.findall(r"^t(\d) (\d+) ====\.$", texts[0], re.M))
                for k in "0123":
                    numbers = [
                        int(n) for n in re.findall(rf"(?<![0-9a-z])t{k} (\d+) ====\.", done.stdout)
                    ]
                    with self.subTest(thread=k):
                        # In order, each once, and none missing between the window and them;
                        # the first break said plainly (a diff of such lists takes minutes).
                        breaks = [(a, b) for a, b in zip(numbers, numbers[1:]) if b != a + 1]
                        self.assertEqual(breaks[:3], [], f"{len(numbers)} lines on the terminal")
                        self.assertLessEqual(numbers[0], int(widget.get(k, -1)) + 1)


class SignalTests(unittest.TestCase):
    def test_a_handler_that_prints_neither_hangs_nor_loses_lines(self):
        cases = [
            # While the main thread writes to the terminal, under the redirector's lock.
            (
                "SIGTERM with the window gone",
                """
import signal
handled = []
def handler(number, frame):
    handled.append(1)
    print(f"handled {len(handled)}")
signal.signal(signal.SIGTERM, handler)
root.destroy()
def send():
    for _ in range(20):
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(0.01)
sender = threading.Thread(target=send)
sender.start()
i = 0
while sender.is_alive() or i < 2000:
    print(f"main {i}")
    i += 1
sender.join()
print(f"main done {i}")
""",
                "stdout",
            ),
            # 200 signals a second while the loop runs and a worker prints.
            (
                "SIGALRM at 200 Hz with the loop running",
                """
import signal
ticks = []
def handler(number, frame):
    ticks.append(1)
    print(f"tick {len(ticks)}")
signal.signal(signal.SIGALRM, handler)
def work():
    for i in range(20000):
        print(f"work {i}")
threading.Thread(target=work).start()
signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
shown(until=lambda: threading.active_count() == 1 and len(ticks) >= 100)
signal.setitimer(signal.ITIMER_REAL, 0, 0)
report(shown())
sys.__stderr__.write(f"TICKS {len(ticks)}\\n")
""",
                "widget",
            ),
        ]
        for name, code, where in cases:
            with self.subTest(name):
                done = run_host(code, timeout=60)
                texts, rest = reported(done)
                self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                if where == "stdout":
                    # A handler's text may land between the two writes of an interrupted
                    # print(), as it does on a terminal.
                    out = done.stdout
                    handled = [int(k) for k in re.findall(r"handled (\d+)", out)]
                    self.assertEqual(handled, list(range(1, len(handled) + 1)))
                    self.assertTrue(handled)
                    main = re.findall(r"main (\d+)", out)
                    count = int(re.search(r"main done (\d+)", out)[1])
                    self.assertEqual(main, [str(i) for i in range(count)])
                else:
                    ticks = int(rest[-1].split()[1])
                    self.assertGreater(ticks, 50)
                    text = texts[-1]
                    # A handler may interrupt the one before it, between its count and its
                    # print, so only each tick's being there once is certain.
                    self.assertEqual(
                        sorted(int(k) for k in re.findall(r"tick (\d+)", text)),
                        list(range(1, ticks + 1)),
                    )
                    self.assertEqual(
                        re.findall(r"work (\d+)", text), [str(i) for i in range(20000)]
                    )


class ForkTests(unittest.TestCase):
    def test_children_write_to_stdout_and_leave_the_parents_window_alone(self):
        cases = [
            (
                "multiprocessing, fork start method",
                """
import multiprocessing
def child(k):
    for i in range(10):
        print(f"child {k} line {i}")
context = multiprocessing.get_context("fork")
children = [context.Process(target=child, args=(k,)) for k in range(3)]
for c in children: c.start()
for c in children: c.join()
expected = sorted(f"child {k} line {i}" for k in range(3) for i in range(10))
""",
            ),
            (
                "os.fork in a worker, children leave through os._exit",
                """
def forker():
    for k in range(40):
        pid = os.fork()
        if pid == 0:
            print(f"child {k}")
            os._exit(0)
        os.waitpid(pid, 0)
worker = threading.Thread(target=forker)
worker.start()
shown()  # the loop runs while the worker forks
expected = sorted(f"child {k}" for k in range(40))
""",
            ),
            (
                "a child that ends normally",
                """
pid = os.fork()
if pid == 0:
    print("child says goodbye")
    sys.exit(0)
os.waitpid(pid, 0)
expected = ["child says goodbye"]
""",
            ),
        ]
        for name, code in cases:
            with self.subTest(name):
                done = run_host(
                    "print('parent before')\nshown()\n"
                    + code
                    + """
print("parent after")
report(shown())
sys.__stderr__.write("EXPECTED " + repr(expected) + "\\n")
""",
                    timeout=120,
                )
                texts, rest = reported(done)
                self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                self.assertNotIn("X connection", done.stderr)
                expected = eval(rest[-1][len("EXPECTED ") :])
                self.assertEqual(sorted(done.stdout.splitlines()), expected)
                self.assertEqual(texts, ["parent before\nparent after\n"])


class ForkedChildTests(unittest.TestCase):
    """A child made by fork() writes whole lines to its own stdout, each at once."""

    def test_lines_go_out_one_by_one_and_a_partial_line_waits(self):
        # The child's lines are interleaved with text written to file descriptor 1 directly,
        # which shows when each reached it.
        child = """
pid = os.fork()
if pid == 0:
    def direct(n):
        os.write(1, f"[direct {n}]\\n".encode())
    print("partial", end="")
    direct(1)
    print(" rest")
    direct(2)
    print("flushed", end="", flush=True)
    direct(3)
    print(" tail", end="")
    sys.exit(0)
os.waitpid(pid, 0)
"""
        expected = "[direct 1]\npartial rest\n[direct 2]\nflushed[direct 3]\n tail"
        for unbuffered in (False, True):
            with self.subTest(PYTHONUNBUFFERED=unbuffered):
                env = {"PYTHONUNBUFFERED": "1"} if unbuffered else {}
                done = run_host(child, env=env)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual(done.stdout, expected)

    def test_no_hang_when_the_fork_came_while_another_thread_held_the_lock(self):
        # The window is gone, so a worker's line goes to the terminal under the lock; the
        # terminal holds it there while the main thread forks.
        done = run_host(
            """
real = sys.__stdout__
entered, release = threading.Event(), threading.Event()

class Slow:
    def write(self, text):
        if text.startswith("worker"):
            entered.set()
            release.wait()
        return real.write(text)

    def flush(self):
        real.flush()

sys.__stdout__ = Slow()
root.destroy()
worker = threading.Thread(target=print, args=("worker line",))
worker.start()
entered.wait()
pid = os.fork()
if pid == 0:
    sys.__stdout__ = real
    print("child line")
    sys.stdout.flush()
    os._exit(0)
os.waitpid(pid, 0)
release.set()
worker.join()
sys.__stdout__ = real
""",
        )
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(done.stdout, "child line\nworker line\n")


class UndrawnTests(TkTestCase):
    """Text inserted but not drawn (the event loop has stopped) reaches the terminal when
    the widget goes; text that was drawn never does."""

    def test_only_what_was_never_drawn_goes_to_the_terminal(self):
        cap = 10
        redirector, area = self.make_redirector(max_lines=cap)
        terminal = io.StringIO()
        with mock.patch.object(sys, "__stdout__", terminal):
            for i in range(30):
                redirector.write(f"drawn {i}\n")
                self.shown(area)  # inserted and drawn, one by one
            # The loop stops: each flush still inserts, nothing is drawn, far past 2 x cap.
            for i in range(50):
                redirector.write(f"undrawn {i}\n")
                redirector.flush()
            self.assertEqual(area.get("1.0", "end-1c").splitlines()[-1], "undrawn 49")
            redirector.close()
        self.assertEqual(terminal.getvalue(), "".join(f"undrawn {i}\n" for i in range(50)))

    def test_drawn_lines_stay_off_the_terminal_when_the_tk_thread_overflows_the_queue(self):
        # A callback that prints far more than the cap, right after a batch was drawn.
        redirector, area = self.make_redirector(max_lines=10)
        terminal = io.StringIO()
        with mock.patch.object(sys, "__stdout__", terminal):
            redirector.write("drawn\n")
            redirector.flush()
            self.root.update_idletasks()
            for i in range(1000):
                redirector.write(f"{i}\n")
            redirector.close()
        self.assertEqual(terminal.getvalue(), "".join(f"{i}\n" for i in range(1000)))

    def test_a_batch_the_widget_refuses_reaches_the_terminal(self):
        redirector, area = self.make_redirector()
        redirector.write("shown\n")
        self.shown(area)
        tk, path = area.tk, area._w
        # The widget stays alive, but its insert fails from now on.
        tk.call("rename", path, f"{path}.real")
        tk.eval(
            f"proc {path} {{args}} {{ if {{[lindex $args 0] eq {{insert}}}} {{ error refused }};"
            f" uplevel 1 [list {path}.real {{*}}$args] }}"
        )

        def restore():
            tk.call("rename", path, "")
            tk.call("rename", f"{path}.real", path)

        self.addCleanup(restore)
        terminal = io.StringIO()
        with mock.patch.object(sys, "__stdout__", terminal):
            redirector.write("refused\n")
            redirector.flush()
            redirector.write("after it\n")
        self.assertEqual(terminal.getvalue(), "refused\nafter it\n")
        self.assertTrue(area.winfo_exists())

    def test_a_fault_inside_delivery_is_reported_and_nothing_is_lost(self):
        redirector, area = self.make_redirector(max_line_chars=10)
        terminal, errors = io.StringIO(), io.StringIO()
        translate = mock.Mock(side_effect=[RuntimeError("translation failed"), "[{count} more]"])
        with (
            mock.patch.object(sys, "__stdout__", terminal),
            mock.patch.object(sys, "__stderr__", errors),
            mock.patch.object(text_area_redirector, "_", translate),
        ):
            redirector.write("0123456789abcdef\n")
            redirector.flush()
            redirector.write("after it\n")
        self.assertIn("RuntimeError: translation failed", errors.getvalue())
        self.assertIn("Traceback", errors.getvalue())
        self.assertEqual(terminal.getvalue(), "0123456789[6 more]\nafter it\n")


class OverflowTests(TkTestCase):
    def test_a_queue_over_its_bound_keeps_the_start_of_the_widgets_last_line(self):
        cap = 10
        cases = [
            ("the line goes on", ["x"] * 100, "abc" + "x" * 100),
            ("the line ends, many more follow", ["def\n"] + [f"{i}\n" for i in range(60)], None),
        ]
        for name, meanwhile, expected in cases:
            with self.subTest(name):
                redirector, area = self.make_redirector(max_lines=cap)
                redirector.write("abc")
                self.shown(area)
                terminal = io.StringIO()
                with mock.patch.object(sys, "__stdout__", terminal):
                    worker = threading.Thread(
                        target=lambda: [redirector.write(t) for t in meanwhile]
                    )
                    worker.start()
                    worker.join()  # the Tk thread was busy meanwhile
                    redirector.flush()
                    shown = self.shown(area)
                if expected is not None:
                    self.assertEqual((terminal.getvalue(), shown), ("", expected))
                else:
                    # Each line once, the first whole, on the terminal or in the widget.
                    lines = "abcdef\n" + "".join(meanwhile[1:])
                    self.assertEqual(terminal.getvalue() + shown, lines)
                    self.assertEqual(len(shown.splitlines()), cap)


class LongLineTests(TkTestCase):
    def test_a_line_over_the_limit_shows_its_start_and_the_count_of_the_rest(self):
        def marker(count):
            return f" [… {count} caracteres a mais, não mostrados]"

        cases = [
            # name, writes (each shown before the next), expected text
            ("one write", ["0123456789abcdef\n"], "0123456789" + marker(6) + "\n"),
            ("at the limit", ["0123456789\n"], "0123456789\n"),
            (
                "grown by small writes",
                ["0123", "4567", "89ab", "cdef", "\n", "next\n"],
                "0123456789" + marker(6) + "\nnext\n",
            ),
            (
                "still growing: the count follows",
                ["0123456789", "abc", "de"],
                "0123456789" + marker(5),
            ),
            (
                "carriage return rewrites the shown part",
                ["0123456789abcdef\rAB\n"],
                "AB23456789" + marker(6) + "\n",
            ),
            (
                "a return past the limit keeps the length",
                ["0123456789abcdef", "\r", "x" * 12],
                "xxxxxxxxxx" + marker(6),
            ),
            (
                "lines after it are their own",
                ["a" * 25 + "\nshort\n" + "b" * 11 + "\n"],
                "a" * 10 + marker(15) + "\nshort\n" + "b" * 10 + marker(1) + "\n",
            ),
        ]
        for name, writes, expected in cases:
            for batched in (False, True):
                with self.subTest(name, one_batch=batched):
                    got = self.shown_after(writes, batched, max_line_chars=10)
                    self.assertEqual(got, expected)

    def test_the_marker_is_translated(self):
        done = run_host(
            """
print("x" * 10_005)
report(shown())
""",
            env={"HOST_APP_LANG": "en"},
        )
        self.assertEqual(reported(done)[0], ["x" * 10_000 + " [… 5 more characters, not shown]\n"])

    def test_a_huge_line_is_cut_at_the_default_limit(self):
        redirector, area = self.make_redirector()
        redirector.write("x" * 3_000_000 + "\n")
        redirector.write("after\n")
        lines = self.shown(area).split("\n")
        self.assertEqual(lines[0], "x" * 10_000 + " [… 2990000 caracteres a mais, não mostrados]")
        self.assertEqual(lines[1:], ["after", ""])


def numbered_lines(count, width):
    """The lines f"{n:07d}" + "." * width + "\\n" for n in range(count), as one text, made from
    a block of 10,000 lines whose first three digits are filled in: the sanitizer's allocator
    makes a string per line cost more than the test itself."""
    block = "".join(f"\0{n:04d}{'.' * width}\n" for n in range(min(count, 10_000)))
    blocks = [block.replace("\0", f"{k:03d}") for k in range(count // 10_000)]
    rest = block[: (count % 10_000) * (6 + width)].replace("\0", f"{count // 10_000:03d}")
    return "".join([*blocks, rest])


class BusyTkThreadTests(TkTestCase):
    """While the Tk thread shows nothing, the queue stays within the widget's cap and the
    lines it can no longer show go to the original stdout, in order, each once."""

    def test_the_queue_stays_bounded_whatever_the_write_sizes(self):
        cap = 100
        cases = [
            ("many small writes", 20_000, 1),
            ("10,000 lines a write", 30, 10_000),
            ("long lines", 300, 10),
        ]
        for name, writes, per_write in cases:
            with self.subTest(name):
                redirector, area = self.make_redirector(max_lines=cap, max_line_chars=500)
                width = 400 if name == "long lines" else 0
                written = numbered_lines(writes * per_write, width)
                size = per_write * (8 + width)
                texts = [written[i : i + size] for i in range(0, len(written), size)]
                original = io.StringIO()
                biggest = [0]

                def write_all():
                    written = 0
                    for text in texts:
                        redirector.write(text)
                        written += len(text)
                        # Held back: neither shown (the Tk thread shows nothing meanwhile)
                        # nor on the terminal.
                        biggest[0] = max(biggest[0], written - len(original.getvalue()))

                with mock.patch.object(sys, "__stdout__", original):
                    writer = threading.Thread(target=write_all)
                    writer.start()
                    writer.join()
                    redirector.flush()
                    shown = self.shown(area)
                # Within a few times what the widget keeps, whatever was written in all.
                line_chars = 8 + width
                self.assertLessEqual(biggest[0], 5 * cap * max(line_chars, 200) + len(texts[0]))
                # What went to stdout, then what the widget shows: every line, in order, once.
                self.assertSameLines(original.getvalue() + shown, written)
                self.assertLessEqual(len(shown.splitlines()), cap)

    def assertSameLines(self, got, expected):
        if got != expected:
            got, expected = got.splitlines(keepends=True), expected.splitlines(keepends=True)
            first = next(
                (i for i, pair in enumerate(zip(got, expected)) if pair[0] != pair[1]),
                min(len(got), len(expected)),
            )
            self.fail(
                f"{len(got)} lines instead of {len(expected)}, the first difference at line "
                f"{first}: {got[first : first + 3]!r} instead of {expected[first : first + 3]!r}"
            )


class StreamLikeStdoutTests(TkTestCase):
    def test_what_code_expecting_a_real_stdout_finds(self):
        redirector, area = self.make_redirector()
        for name, expected in [
            ("name", "<log window>"),
            ("mode", "w"),
            ("line_buffering", False),
            ("write_through", False),
            ("encoding", "utf-8"),
            ("errors", "replace"),
            ("newlines", None),
            ("closed", False),
        ]:
            with self.subTest(name):
                self.assertEqual(getattr(redirector, name), expected)
        self.assertIsInstance(redirector.buffer, io.BufferedIOBase)

    def test_the_descriptor_is_the_original_stdouts_or_none(self):
        redirector, _ = self.make_redirector()
        with tempfile.TemporaryFile("w") as terminal:
            cases = [
                ("a file", terminal, terminal.fileno()),
                ("no file behind it", io.StringIO(), io.UnsupportedOperation),
                ("gone", None, io.UnsupportedOperation),
            ]
            for name, stdout, expected in cases:
                for stream in (redirector, redirector.buffer):
                    with self.subTest(name, stream=type(stream).__name__):
                        with mock.patch.object(sys, "__stdout__", stdout):
                            if isinstance(expected, int):
                                self.assertEqual(stream.fileno(), expected)
                            else:
                                self.assertRaises(expected, stream.fileno)

    def test_what_needs_a_descriptor_writes_to_the_terminal_with_the_window_open(self):
        # A crash report is written where Python can no longer run, and a subprocess given
        # sys.stdout writes to its descriptor: both reach the terminal, not the window.
        done = run_host(
            """
import faulthandler, subprocess
print("in the window")
subprocess.run([sys.executable, "-c", "print('from a child')"], stdout=sys.stdout, check=True)
faulthandler.enable()
report(shown())
sys.__stdout__.flush()
# What a crash report writes, without a crash (which the sanitizers would take over).
faulthandler.dump_traceback(sys.stdout)
"""
        )
        texts, rest = reported(done)
        self.assertEqual(texts, ["in the window\n"], rest)
        self.assertEqual(done.returncode, 0, rest)
        self.assertIn("from a child\n", done.stdout)
        # 3.14 names the thread too: "Current thread 0x... [python3.14] (most recent ...".
        self.assertRegex(done.stdout, r"Current thread 0x[0-9a-f]+ .*\(most recent call first\)")

    def test_bytes_through_the_buffer_are_shown_as_text(self):
        redirector, area = self.make_redirector()
        buffer = redirector.buffer
        self.assertEqual(buffer.write(b""), 0)
        self.assertEqual(buffer.write(b"caf\xc3"), 4)  # a character split across writes
        buffer.write(b"\xa9\n")
        buffer.write(b"bad \xff byte\n")
        buffer.write(memoryview(b"view\n"))
        buffer.flush()
        self.assertEqual(self.shown(area), "café\nbad \ufffd byte\nview\n")
        redirector.reconfigure(errors="strict", line_buffering=True)
        self.assertEqual((redirector.errors, redirector.line_buffering), ("strict", True))
        with self.assertRaises(UnicodeDecodeError):
            buffer.write(b"\xff")
        with self.assertRaises(io.UnsupportedOperation):
            redirector.reconfigure(encoding="latin-1")
        with self.assertRaises(LookupError):
            redirector.reconfigure(errors="no such handler")


class LifetimeTests(TkTestCase):
    def test_a_destroyed_window_and_its_redirector_are_released(self):
        window = tkinter.Toplevel(self.root)
        area = scrolledtext.ScrolledText(window)
        area.pack()
        redirector = TextAreaRedirector(area, window)
        redirector.write("text\n")
        self.root.update()
        refs = [weakref.ref(o) for o in (window, area, redirector)]
        window.destroy()
        del window, area, redirector
        # A window that is gone is never drawn again: no turn of the loop is needed.
        gc.collect()
        self.assertEqual([r() for r in refs], [None, None, None])


if __name__ == "__main__":
    unittest.main()
