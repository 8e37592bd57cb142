"""The host's output redirector: the text stream behind sys.stdout and sys.stderr."""

import io
import sys
import threading
import tkinter
import unittest
from tkinter import scrolledtext
from unittest import mock

from runner import without_module

from support import pump, run_python, tk_root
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
        with self.assertRaises(io.UnsupportedOperation):
            redirector.fileno()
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
        self.assertTrue(pump(self.root, lambda: not any(t.is_alive() for t in threads), 60))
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
        redirector, text_area = self.make_redirector()
        calls = []
        real_call = text_area.tk.call

        def recording_call(*args):
            calls.append(threading.current_thread())
            return real_call(*args)

        with mock.patch.object(
            redirector, "_tk", mock.Mock(call=recording_call, wraps=redirector._tk)
        ):
            thread = threading.Thread(
                target=lambda: [redirector.write(f"{i}\n") for i in range(3000)]
            )
            thread.start()
            thread.join()
        self.assertEqual(calls, [])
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
            with self.subTest(name):
                redirector, text_area = self.make_redirector(max_lines=cap)
                for batch in batches:
                    for text in batch:
                        redirector.write(text)
                    self.assertLessEqual(len(redirector._queue), 4 * cap + 1)
                    redirector.flush()
                shown = self.shown(text_area)
                self.assertEqual(shown.splitlines(), [str(i) for i in range(200, 300)])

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
