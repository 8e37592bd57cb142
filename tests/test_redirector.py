"""The host's output redirector: the text stream behind sys.stdout and sys.stderr."""

import _tkinter
import io
import sys
import threading
import time
import tkinter
import unittest
from tkinter import scrolledtext
from unittest import mock

from runner import without_module

import log_manager
from log_terminal import PALETTE
from support import (
    PATIENCE,
    UNDER_SANITIZER,
    App,
    Rebind,
    Store,
    pump,
    real_tk_host,
    run_python,
    tk_root,
)
from text_area_redirector import TextAreaRedirector

TITLE = "Log do Tessaline \U0001f58b\ufe0f"


def destroy_quietly(widget):
    try:
        widget.destroy()
    except tkinter.TclError:  # already gone, with its whole application
        pass


class TkTestCase(unittest.TestCase):
    root = None

    @classmethod
    def setUpClass(cls):
        try:
            cls.root = tk_root()
        except tkinter.TclError as e:
            raise unittest.SkipTest(f"no display: {e}") from None

    def make_text_area(self, master=None):
        window = tkinter.Toplevel(master or self.root)
        self.addCleanup(destroy_quietly, window)
        window.geometry("300x120")
        text_area = scrolledtext.ScrolledText(window, state="disabled", wrap="word")
        text_area.pack(fill="both", expand=True)
        window.update()
        return window, text_area

    def make_redirector(self, **options):
        window, text_area = self.make_text_area()
        return TextAreaRedirector(text_area, window, **options), text_area

    def shown(self, text_area):
        self.root.update()
        return text_area.get("1.0", "end-1c")

    def one_piece_a_turn(self):
        """Each turn of the event loop inserts one piece of a batch, however fast the machine."""
        turn_ms = self.root.tk.call("set", "::log_redirector::TURN_MS")
        self.root.tk.call("set", "::log_redirector::TURN_MS", 0)
        self.addCleanup(self.root.tk.call, "set", "::log_redirector::TURN_MS", turn_ms)

    def shown_after(self, writes, batched, **options):
        """The text shown after `writes` to a new redirector, each flushed at once (the Tk
        thread keeping up) unless `batched` (all of them in one batch)."""
        redirector, text_area = self.make_redirector(**options)
        for text in writes:
            redirector.write(text)
            if not batched:
                redirector.flush()
        return self.shown(text_area)


class StreamTests(TkTestCase):
    def test_it_is_a_text_stream(self):
        redirector, _ = self.make_redirector()
        self.assertIsInstance(redirector, io.TextIOBase)
        cases = [
            ("writable", redirector.writable(), True),
            ("readable", redirector.readable(), False),
            ("isatty", redirector.isatty(), False),
            ("encoding", redirector.encoding, "utf-8"),
            ("errors", redirector.errors, "replace"),
            ("write's count", redirector.write("ação 🖋️\n"), 8),
        ]
        for name, got, expected in cases:
            with self.subTest(name):
                self.assertEqual(got, expected)
        for wrong in [b"bytes\n", None, 3]:
            with self.subTest(wrong=wrong), self.assertRaises(TypeError):
                redirector.write(wrong)

    def test_output_waits_for_the_event_loop_unless_flushed_on_its_thread(self):
        redirector, text_area = self.make_redirector()
        redirector.write("queued\n")
        self.assertEqual(text_area.get("1.0", "end-1c"), "")
        redirector.flush()
        self.assertEqual(text_area.get("1.0", "end-1c"), "queued\n")
        redirector.write("by the loop\n")
        self.assertEqual(self.shown(text_area), "queued\nby the loop\n")
        self.assertEqual(str(text_area.cget("state")), "disabled")


class ThreadTests(TkTestCase):
    def test_many_writers_lose_and_reorder_nothing(self):
        redirector, text_area = self.make_redirector()
        writers, lines = 8, 2000
        started = threading.Barrier(writers)

        def write_lines(name):
            started.wait()
            for i in range(lines):
                redirector.write(f"{name} {i}\n")
                if i % 500 == 0:
                    # One write: print()'s separate newline would let other threads'
                    # text in between, which is fine, but not countable by line.
                    print(f"{name} via print\n", end="", file=redirector)

        threads = [threading.Thread(target=write_lines, args=(f"w{n}",)) for n in range(writers)]
        for thread in threads:
            thread.start()
        # The Tk loop runs while they write: batches are taken in the middle of their output.
        self.assertTrue(pump(self.root, lambda: not any(t.is_alive() for t in threads)))
        for thread in threads:
            thread.join()
        total = writers * (lines + lines // 500)
        self.assertTrue(pump(self.root, lambda: text_area.index("end-1c") == f"{total + 1}.0"))
        shown = self.shown(text_area).splitlines()
        for n in range(writers):
            with self.subTest(writer=n):
                mine = [line for line in shown if line.startswith(f"w{n} ")]
                numbers = [int(line.split()[1]) for line in mine if "print" not in line]
                self.assertEqual(numbers, list(range(lines)))
                self.assertEqual(mine.count(f"w{n} via print"), lines // 500)
        self.assertEqual(len(shown), total)

    def test_writes_from_a_thread_never_touch_tk_there(self):
        # A Tcl call from another thread waits for the Tk thread to run it (or raises, with
        # an unthreaded Tcl): with the event loop not running, such a writer would hang.
        redirector, text_area = self.make_redirector()
        failures = []

        def write_lines():
            try:
                for i in range(3000):
                    redirector.write(f"{i}\n")
                redirector.flush()
            except Exception as exc:
                failures.append(exc)

        thread = threading.Thread(target=write_lines, daemon=True)
        thread.start()
        thread.join(30)
        self.assertFalse(thread.is_alive(), "the writer waited for the Tk thread")
        self.assertEqual(failures, [])
        self.assertTrue(pump(self.root, lambda: text_area.get("end-2l", "end-1c") == "2999\n"))


class ShapingTests(TkTestCase):
    def test_line_cap_keeps_the_newest_lines(self):
        cap = 100
        lines = [f"{i}\n" for i in range(300)]
        cases = [
            # name, batches (each shown before the next is written)
            ("small batches", [lines[k : k + 30] for k in range(0, 300, 30)]),
            ("one batch far over the cap", [lines]),
            ("no final newline", [lines[:-1] + ["299"]]),
            # While the Tk thread is busy the queue drops its oldest lines, not the newest.
            ("a queue many times the cap", [lines[:200] * 20 + lines[200:]]),
        ]
        for name, batches in cases:
            for by_timer in (False, True):
                with self.subTest(name, delivered_by="the polling timer" if by_timer else "flush"):
                    redirector, text_area = self.make_redirector(max_lines=cap)
                    terminal = io.StringIO()
                    with mock.patch.object(sys, "__stdout__", terminal):
                        for batch in batches:
                            written = 0
                            for text in batch:
                                redirector.write(text)
                                written += len(text)
                                # What is neither shown nor on the terminal stays bounded.
                                held = written - len(terminal.getvalue())
                                self.assertLessEqual(held, 8 * cap * 4)
                            terminal.seek(0), terminal.truncate()
                            if by_timer:
                                last = batch[-1].rstrip("\n")
                                self.assertTrue(
                                    pump(self.root, lambda: last in text_area.get("end-2l", "end"))
                                )
                            else:
                                redirector.flush()
                    shown = self.shown(text_area)
                    self.assertEqual(shown.splitlines(), [str(i) for i in range(200, 300)])

    def test_lines_beyond_the_cap_in_one_batch_go_to_the_terminal(self):
        # 2 to 3 times the cap at once: the oldest are never in the widget, so they go to the
        # terminal; every line is shown or there, once.
        cap = 100
        for count in (2 * cap + 1, 250, 3 * cap):
            with self.subTest(lines=count):
                redirector, text_area = self.make_redirector(max_lines=cap)
                lines = [f"line {i}\n" for i in range(count)]
                terminal = io.StringIO()
                with mock.patch.object(sys, "__stdout__", terminal):
                    redirector.write("".join(lines))
                    redirector.flush()
                    shown = self.shown(text_area)
                self.assertEqual(shown, "".join(lines[-cap:]))
                self.assertEqual(terminal.getvalue(), "".join(lines[:-cap]))

    def test_carriage_return_rewrites_the_current_line(self):
        cases = [
            ("progress in one write", ["10%\r20%\r100%\n"], "100%\n"),
            (
                "progress across batches",
                ["Progress 10%", "\rProgress 20%", "\rDone        \n"],
                "Done        \n",
            ),
            ("shorter text covers only its own width", ["long line\rshort"], "shortline"),
            ("carriage return before the newline", ["a\r\n", "b\r\n"], "a\nb\n"),
            ("only the current line", ["keep\nold\rnew\n"], "keep\nnew\n"),
            ("cursor stays where the return left it", ["abcdef\rXY", "Z\n"], "XYZdef\n"),
            ("after abc CR xy CR z the cursor is after z", ["abc\rxy\rz", "Q"], "zQc"),
            (
                "thousands of updates stay one line",
                ["".join(f"\r{i:5}/10000" for i in range(10001)) + "\n"],
                "10000/10000\n",
            ),
        ]
        for name, writes, expected in cases:
            for batched in (False, True):
                with self.subTest(name, one_batch=batched):
                    redirector, text_area = self.make_redirector()
                    for text in writes:
                        redirector.write(text)
                        if not batched:
                            redirector.flush()
                    self.assertEqual(self.shown(text_area), expected)

    def test_carriage_return_after_the_log_was_emptied(self):
        redirector, text_area = self.make_redirector()
        redirector.write("abcdef\rX")
        redirector.flush()
        text_area.configure(state="normal")
        text_area.delete("1.0", "end")  # as the clear button does
        text_area.configure(state="disabled")
        redirector.write("YZ\n")
        self.assertEqual(self.shown(text_area), "YZ\n")


class ViewTests(TkTestCase):
    def test_view_stays_put_while_scrolled_up_and_follows_at_the_end(self):
        redirector, text_area = self.make_redirector()
        redirector.write("".join(f"line {i}\n" for i in range(500)))
        self.shown(text_area)
        self.assertEqual(text_area.yview()[1], 1.0)
        text_area.yview_moveto(0.25)
        self.root.update()
        top = text_area.index("@0,0")
        for i in range(500, 1000):
            redirector.write(f"line {i}\n")
        self.shown(text_area)
        self.assertEqual(text_area.index("@0,0"), top)
        self.assertLess(text_area.yview()[1], 1.0)
        text_area.see("end")
        self.root.update()
        redirector.write("newest\n")
        self.shown(text_area)
        self.assertEqual(text_area.yview()[1], 1.0)
        self.assertIsNotNone(text_area.bbox("end-1c linestart -1l"))

    def test_output_printed_right_after_opening_is_followed(self):
        # Printed in the callback that made the window, before it was ever on the screen:
        # whether to follow is not read from a view that nobody has seen.
        def new_window():
            window = tkinter.Toplevel(self.root)
            self.addCleanup(destroy_quietly, window)
            window.geometry("300x120")
            area = scrolledtext.ScrolledText(window, state="disabled", wrap="word")
            area.pack(fill="both", expand=True)
            redirector = TextAreaRedirector(area, window)
            for i in range(300):
                print(f"line {i}", file=redirector)
            return window, area

        def the_modules_window():
            app = App(self.root)
            store = Store()
            self.enterContext(Rebind(load_config=store.load, save_config=store.save))
            with real_tk_host(store, TextAreaRedirector=TextAreaRedirector):
                log_manager.create_log_window(app)
                self.addCleanup(destroy_quietly, app.log_window)
                for i in range(300):
                    print(f"line {i}")
            return app.log_window, app.text_area

        for name, open_and_print in [
            ("a new window", new_window),
            ("the module's window", the_modules_window),
        ]:
            with self.subTest(name):
                window, area = open_and_print()
                self.assertTrue(pump(self.root, window.winfo_viewable))
                self.assertTrue(
                    pump(self.root, lambda: area.get("end-2l", "end-1c") == "line 299\n")
                )
                self.root.update()
                self.assertEqual(area.yview()[1], 1.0)
                self.assertIsNotNone(area.bbox("end-1c linestart -1l"))


class ClearTests(TkTestCase):
    """The log emptied (its "Limpar Log" button) while output waited for the Tk thread."""

    def clear(self, text_area):
        text_area.configure(state="normal")
        text_area.delete("1.0", "end")
        text_area.configure(state="disabled")

    def test_cleared_text_never_comes_back(self):
        cases = [
            # name, options, shown before the clear, written meanwhile by a worker, after it
            ("a line kept going", {}, "cleared...", ["."] * 5, " done\n", "..... done\n"),
            (
                "a line kept going past the queue's bound",
                {"max_lines": 10},
                "cleared...",
                ["."] * 100,
                " done\n",
                "." * 100 + " done\n",
            ),
            (
                "lines past the queue's bound",
                {"max_lines": 10},
                "cleared...",
                ["...\n"] + [f"{i}\n" for i in range(5)] * 10,
                "end\n",
                "".join(f"{i}\n" for i in range(1, 5))
                + "".join(f"{i}\n" for i in range(5))
                + "end\n",
            ),
            ("complete lines", {}, "gone\n", ["new\n"], "", "new\n"),
            # A carriage return makes the queue a rewrite from the widget's last line.
            (
                "the line ended, then a progress line",
                {},
                "cleared...",
                ["more\n", "step 1\rstep 2"],
                "\n",
                "more\nstep 2\n",
            ),
            (
                "kept going, then a carriage return",
                {"max_lines": 10},
                "cleared...",
                ["."] * 50 + ["\rstep 1\n", "step 2"],
                "\n",
                "step 1" + "." * 44 + "\nstep 2\n",
            ),
        ]
        for name, options, before, meanwhile, after, expected in cases:
            with self.subTest(name):
                redirector, text_area = self.make_redirector(**options)
                redirector.write(before)
                self.assertEqual(self.shown(text_area), before)
                worker = threading.Thread(target=lambda: [redirector.write(t) for t in meanwhile])
                worker.start()
                worker.join()  # the Tk thread was busy meanwhile
                self.clear(text_area)
                redirector.write(after)
                self.assertEqual(self.shown(text_area), expected)


class WorkerThreadTests(TkTestCase):
    def run_main_loop_until(self, done, timeout=PATIENCE):
        # tkinter carries a call from another thread over to the Tk thread only while that
        # runs mainloop(), which pump's update() is not.
        deadline = time.monotonic() + timeout

        def check():
            if done() or time.monotonic() > deadline:
                self.root.quit()
            else:
                self.root.after(10, check)

        self.root.after(10, check)
        self.root.mainloop()
        self.assertTrue(done())

    def test_made_from_a_worker_while_the_loop_runs(self):
        def redirector_alone():
            window, area = self.make_text_area()
            redirector = TextAreaRedirector(area, window)
            print("from the worker", file=redirector)
            return redirector, area

        def the_modules_window():
            app = App(self.root)
            log_manager.create_log_window(app)
            self.addCleanup(destroy_quietly, app.log_window)
            print("from the worker")
            return sys.stdout, app.text_area

        for name, build in [
            ("the redirector", redirector_alone),
            ("the module", the_modules_window),
        ]:
            if build is the_modules_window and UNDER_SANITIZER:
                # Tcl keeps data for each thread that frees a Tcl object and releases it only in
                # Tcl_FinalizeThread, which nothing calls for a Python thread; the leak report
                # would name the module's frames, which made the widgets there.
                continue
            with self.subTest(name), real_tk_host(Store(), TextAreaRedirector=TextAreaRedirector):
                made = []

                def worker():
                    try:
                        made.append(build())
                    except BaseException as exc:
                        made.append(exc)

                thread = threading.Thread(target=worker)
                thread.start()
                self.run_main_loop_until(lambda: not thread.is_alive())
                thread.join(PATIENCE)
                redirector, area = made[0]  # an exception here fails the test
                self.assertTrue(
                    pump(self.root, lambda: "from the worker\n" in area.get("1.0", "end"))
                )
                print("from the Tk thread", file=redirector)
                self.assertTrue(self.shown(area).endswith("from the worker\nfrom the Tk thread\n"))


class TerminalTests(TkTestCase):
    """What the real widget shows for what programs print (the model's own tables are in
    test_terminal_model.py; these check that its edits reach Tk as they should)."""

    def test_the_widget_shows_what_a_terminal_shows(self):
        tqdm = ["\r outer 0/2", "\n\r inner 0/3\x1b[A"]
        for outer in range(2):
            tqdm += [f"\n\r inner {inner}/3\x1b[A" for inner in range(1, 4)]
            tqdm.append(f"\r outer {outer + 1}/2")
        cases = [
            ("colours and a title", ["\x1b]0;title\x07\x1b[31mred\x1b[0m ok\n"], "red ok\n"),
            ("erase in line", ["long status line\r\x1b[Kshort"], "short"),
            ("backspace", ["abc\bd"], "abd"),
            ("wide characters", ["中文字\rab"], "ab文字"),
            (
                "two nested progress bars",
                ["first\n", *tqdm, "\n\n"],
                "first\n outer 2/2\n inner 3/3\n",
            ),
            ("cursor up into the middle", ["a\nb\nc\x1b[2A\rX\x1b[2B\n"], "X\nb\nc\n"),
            ("erase below", ["a\nb\nc\x1b[A\r\x1b[J", "d\n"], "a\nd\n"),
        ]
        for name, writes, expected in cases:
            for batched in (False, True):
                with self.subTest(name, one_batch=batched):
                    self.assertEqual(self.shown_after(writes, batched, max_lines=5), expected)

    def tag_option(self, text_area, index, option):
        for tag in reversed(text_area.tag_names(index)):
            value = str(text_area.tag_cget(tag, option))
            if value:
                return value
        return ""

    def test_many_lines_go_in_by_pieces_and_flush_shows_them_at_once(self):
        # Tk takes a while for thousands of lines: all at once would freeze the window.
        lines = [f"\x1b[31m{i}\x1b[0m plain\n" for i in range(3000)]
        expected = "".join(f"{i} plain\n" for i in range(3000))
        redirector, area = self.make_redirector()
        self.one_piece_a_turn()
        seen = []

        def watch():
            seen.append(int(area.index("end-1c").split(".")[0]) - 1)
            if seen[-1] < 3000:
                self.root.after(1, watch)

        redirector.write("".join(lines))
        watch()
        pump(self.root, lambda: seen[-1] >= 3000)
        self.assertEqual(area.get("1.0", "end-1c"), expected)
        self.assertTrue(any(0 < n < 3000 for n in seen), f"only {sorted(set(seen))} seen")
        redirector.close()

        redirector, area = self.make_redirector()
        redirector.write("".join(lines))
        redirector.flush()  # on the Tk thread: everything, now
        self.assertEqual(area.get("1.0", "end-1c"), expected)
        redirector.close()

    def test_scrolled_up_while_a_batch_goes_in_by_pieces_the_view_stays(self):
        redirector, area = self.make_redirector()
        self.one_piece_a_turn()
        print("first", file=redirector)
        pump(self.root, lambda: area.get("1.0", "end-1c") == "first\n")
        redirector.write("".join(f"\x1b[32m{i}\x1b[0m\n" for i in range(3000)))
        pump(self.root, lambda: int(area.index("end-1c").split(".")[0]) > 2)
        area.yview_moveto(0)
        pump(self.root, lambda: area.get("end-2l linestart", "end-1c") == "2999\n")
        self.root.update()
        self.assertEqual(area.yview()[0], 0.0)
        redirector.close()

    def test_text_cleared_while_its_batch_goes_in_by_pieces_drops_only_what_was_shown(self):
        redirector, area = self.make_redirector()
        self.one_piece_a_turn()
        lines = [f"\x1b[32m{i}\x1b[0m\n" for i in range(3000)]
        redirector.write("".join(lines))
        # One event at a time, so that the look comes right after the first piece however
        # slow the machine: one update() may run the timers of all of them.
        one_event = lambda: self.root.tk.dooneevent(_tkinter.DONT_WAIT)
        self.assertTrue(pump(None, lambda: one_event() >= 0 and area.get("1.0", "end-1c") != ""))
        shown = area.get("1.0", "end-1c")
        self.assertLess(shown.count("\n"), 3000)
        area.configure(state="normal")
        area.delete("1.0", "end")
        area.configure(state="disabled")
        print("after the clear", file=redirector)
        self.root.after(200, lambda: None)
        pump(self.root, lambda: "after the clear" in area.get("1.0", "end-1c"))
        for _ in range(20):
            self.root.update()
            time.sleep(0.005)
        # The lines the widget had not shown yet come after all; those it had do not.
        rest = "".join(f"{i}\n" for i in range(shown.count("\n"), 3000))
        self.assertEqual(area.get("1.0", "end-1c"), rest + "after the clear\n")
        redirector.close()

    def test_styles_are_tags_made_once_and_kept_when_lines_go(self):
        redirector, text_area = self.make_redirector(max_lines=3)
        before = set(text_area.tag_names())
        for i in range(1000):
            colour = 31 if i % 2 else 32
            redirector.write(f"\x1b[{colour}mline {i}\x1b[0m plain\n")
        redirector.write("\x1b[1;4mbold\x1b[7mreversed\x1b[0m\n")
        self.assertEqual(
            self.shown(text_area),
            "line 998 plain\nline 999 plain\nboldreversed\n",
        )
        made = set(text_area.tag_names()) - before - {"log_text"}
        self.assertEqual(len(made), 4)  # green, red, bold underlined, and reversed as well
        for index, option, expected in [
            ("1.0", "-foreground", PALETTE[2]),
            ("2.0", "-foreground", PALETTE[1]),
            ("2.8", "-foreground", ""),
            ("3.0", "-underline", "1"),
            ("3.4", "-foreground", str(text_area.cget("background"))),
        ]:
            with self.subTest(index=index, option=option):
                self.assertEqual(self.tag_option(text_area, index, option), expected)
        weight = text_area.tk.call(
            "font", "actual", self.tag_option(text_area, "3.0", "-font"), "-weight"
        )
        self.assertEqual(str(weight), "bold")

    def test_columns_line_up_in_the_modules_window(self):
        # The module asks for "Segoe UI Mono", which Linux lacks: the text is shown in the
        # platform's fixed font at its size, and the widget's own option is left as it is.
        app = App(self.root)
        store = Store()
        # The window's moves, for as long as it lives, go to the store, not to the host's
        # file with its writer thread.
        self.enterContext(Rebind(load_config=store.load, save_config=store.save))
        with real_tk_host(store, TextAreaRedirector=TextAreaRedirector):
            log_manager.create_log_window(app)
            self.addCleanup(destroy_quietly, app.log_window)
            area = app.text_area
            print("iiiiiiiiii|\nMMMMMMMMMM|\na\tb\n12345678b")
            sys.stdout.flush()
        self.assertTrue(pump(self.root, app.log_window.winfo_viewable))
        self.root.update()
        self.assertEqual(str(area.cget("font")), "{Segoe UI Mono} 11")
        families = {str(f).lower() for f in self.root.tk.call("font", "families")}
        if "segoe ui mono" in families:
            self.skipTest("Segoe UI Mono is installed here")
        x = lambda index: area.bbox(index)[0]
        self.assertEqual(x("1.10"), x("2.10"))  # ten "i" as wide as ten "M"
        self.assertEqual(x("3.2"), x("4.8"))  # a tab stop every 8 columns


class LifetimeAndLimitsTests(TkTestCase):
    def redirector_timers(self):
        tk, timers = self.root.tk, []
        for timer in tk.splitlist(tk.call("after", "info")):
            script, kind = tk.splitlist(tk.call("after", "info", timer))
            if str(kind) == "timer" and "log_redirector" in str(script):
                timers.append(timer)
        return timers

    def test_close_stops_the_polling_timer_and_hands_over(self):
        window, text_area = self.make_text_area()
        timers = len(self.redirector_timers())
        redirector = TextAreaRedirector(text_area, window)
        self.assertEqual(len(self.redirector_timers()), timers + 1)
        terminal = io.StringIO()
        with mock.patch.object(sys, "__stdout__", terminal):
            redirector.write("queued\n")
            redirector.close()
            self.assertEqual(len(self.redirector_timers()), timers)
            self.assertTrue(redirector.closed)
        self.assertEqual(terminal.getvalue(), "queued\n")

    def test_the_destroy_binding_is_added_beside_the_hosts_own(self):
        window, text_area = self.make_text_area()
        destroyed = []
        text_area.bind("<Destroy>", lambda event: destroyed.append(event.widget))
        redirector = TextAreaRedirector(text_area, window)
        terminal = io.StringIO()
        with mock.patch.object(sys, "__stdout__", terminal):
            window.destroy()
            redirector.write("after the window\n")
        self.assertEqual(destroyed, [text_area])
        self.assertEqual(terminal.getvalue(), "after the window\n")

    def test_the_widget_keeps_at_most_max_chars_characters_the_newest_lines(self):
        redirector, area = self.make_redirector(max_chars=50)
        terminal = io.StringIO()
        with mock.patch.object(sys, "__stdout__", terminal):
            for i in range(20):
                redirector.write(f"line {i:04d}\n")  # 10 characters, the newline included
                redirector.flush()
                self.root.update_idletasks()
            self.assertEqual(self.shown(area), "".join(f"line {i:04d}\n" for i in range(15, 20)))
            redirector.close()
        self.assertEqual(terminal.getvalue(), "")  # the lines that went had been shown

    def test_limits_below_one_are_refused_quietly(self):
        for options in [
            {"max_lines": 0},
            {"max_line_chars": 0},
            {"max_chars": 0},
            {"max_lines": -5},
        ]:
            with self.subTest(**options), self.assertRaises(ValueError):
                self.make_redirector(**options)
        # The refused object's finaliser has nothing to close: no "Exception ignored".
        done = run_python(
            """
            import gc, tkinter
            from tkinter import scrolledtext
            from text_area_redirector import TextAreaRedirector
            root = tkinter.Tk()
            area = scrolledtext.ScrolledText(root)
            try:
                TextAreaRedirector(area, root, max_lines=0)
            except ValueError as e:
                print(e)
            gc.collect()
            """,
            env=without_module(),
        )
        self.assertEqual(
            (done.returncode, done.stdout, done.stderr), (0, "max_lines must be at least 1\n", "")
        )


class RedirectorTests(TkTestCase):
    def test_write_appends_and_leaves_the_area_read_only(self):
        window, text_area = self.make_text_area()
        redirector = TextAreaRedirector(text_area, window)
        written = ["first line\n", "", "no newline", " and more\n", TITLE + "\n", "ação\t日本\n"]
        for text in written:
            with self.subTest(text=text):
                self.assertEqual(redirector.write(text), len(text))
                self.assertEqual(str(text_area.cget("state")), "disabled")
        print("via", "print", 3, file=redirector, flush=True)
        self.assertEqual(text_area.get("1.0", "end-1c"), "".join(written) + "via print 3\n")

    def test_view_follows_new_output(self):
        window, text_area = self.make_text_area()
        redirector = TextAreaRedirector(text_area, window)
        for i in range(200):
            redirector.write(f"line {i}\n")
        window.update_idletasks()
        self.assertEqual(text_area.yview()[1], 1.0)
        self.assertIsNotNone(text_area.bbox("end-1c"))

    def test_gone_widget_falls_back_to_the_original_stdout(self):
        def destroy_window(window, tk_app):
            window.destroy()

        def destroy_application(window, tk_app):
            tk_app.destroy()

        for name, destroy in [
            ("window destroyed", destroy_window),
            ("Tk application destroyed", destroy_application),
        ]:
            with self.subTest(name):
                tk_app = tkinter.Tk()
                self.addCleanup(destroy_quietly, tk_app)
                tk_app.withdraw()
                window, text_area = self.make_text_area(tk_app)
                redirector = TextAreaRedirector(text_area, window)
                redirector.write("shown\n")
                destroy(window, tk_app)
                original = io.StringIO()
                with mock.patch.object(sys, "__stdout__", original):
                    self.assertEqual(redirector.write("after the window\n"), 17)
                    print("from print", file=redirector, flush=True)
                self.assertEqual(original.getvalue(), "after the window\nfrom print\n")


class AfterTheWidgetTests(TkTestCase):
    def test_queued_text_of_a_destroyed_widget_reaches_the_original_stdout(self):
        window, text_area = self.make_text_area()
        redirector = TextAreaRedirector(text_area, window)
        original = io.StringIO()
        with mock.patch.object(sys, "__stdout__", original):
            thread = threading.Thread(
                target=lambda: [redirector.write(f"{i}\n") for i in range(1000)]
            )
            thread.start()
            thread.join()
            redirector.flush()  # a first part is shown and drawn...
            self.root.update()
            for i in range(1000, 1500):
                redirector.write(f"{i}\n")  # ...the rest is still queued
            window.destroy()
            redirector.write("after\n")
        self.assertEqual(
            original.getvalue(), "".join(f"{i}\n" for i in range(1000, 1500)) + "after\n"
        )

    def test_at_exit_and_after_the_tk_thread_ended_nothing_is_lost(self):
        # A writer that outlives the main thread, and text still queued when the process ends.
        done = run_python(
            """
            import threading, tkinter
            from tkinter import scrolledtext
            from text_area_redirector import TextAreaRedirector
            root = tkinter.Tk()
            area = scrolledtext.ScrolledText(root)
            redirector = TextAreaRedirector(area, root)
            main = threading.main_thread()

            def late_writer():
                main.join()
                for i in range(3000):
                    redirector.write(f"late {i}\\n")

            threading.Thread(target=late_writer).start()
            for i in range(100):
                redirector.write(f"queued {i}\\n")
        """,
            env=without_module(),
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        expected = [f"queued {i}" for i in range(100)] + [f"late {i}" for i in range(3000)]
        self.assertEqual(done.stdout.splitlines(), expected)


if __name__ == "__main__":
    unittest.main()
