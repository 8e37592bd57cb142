"""The outbox: the writers' queue, its lifecycle states, and what reaches the original stdout.

The original stdout is a stand-in that records each write and flush, so that the tests see
what a terminal gets and when.
"""

import itertools
import os
import signal
import sys
import threading
import unittest
from unittest import mock

from outbox import DETACHED, FINALISING, FORKED, LIVE, Outbox


class Terminal:
    """An original stdout: `got` is what was written, `events` the writes and flushes."""

    def __init__(self, on_write=None):
        self.got = ""
        self.events = []
        self.on_write = on_write

    def write(self, text):
        if self.on_write:
            self.on_write(text)
        self.got += text
        self.events.append(("write", text))
        return len(text)

    def flush(self):
        self.events.append(("flush",))


class OutboxCase(unittest.TestCase):
    def setUp(self):
        self.terminal = Terminal()
        self.enterContext(mock.patch.object(sys, "__stdout__", self.terminal))
        self.absorbed = []

    def outbox(self, max_writes=100, max_chars=10_000):
        def absorb(text):
            self.absorbed.append(text)
            return f"<spilled {len(text)}>"

        return Outbox(absorb, max_writes, max_chars)


class LiveTests(OutboxCase):
    def test_writes_wait_for_the_tk_thread_which_takes_them_in_order(self):
        outbox = self.outbox()
        for text in ["a", "b\n", "c"]:
            outbox.put(text)
        self.assertEqual(self.terminal.got, "")
        got = outbox.collect(lambda text, more: (text.upper(), "to stdout"))
        self.assertEqual((got, self.terminal.got), ("AB\nC", "to stdout"))
        self.assertEqual(outbox.collect(lambda text, more: (repr(text), "")), "''")
        outbox.flush()  # nothing waits for the terminal while LIVE
        self.assertEqual(self.terminal.events, [("write", "to stdout")])

    def test_the_tk_thread_takes_a_share_and_need_not_wait_for_a_busy_writer(self):
        outbox = self.outbox()
        for text in "abcde":
            outbox.put(text)
        got = outbox.collect(lambda text, more: ((text, more), ""), most=2)
        self.assertEqual(got, ("ab", True))
        # A writer feeding the model (the queue over its bound) holds the lock meanwhile.
        holding, done = threading.Event(), threading.Event()

        def writer():
            with outbox._locked:
                holding.set()
                done.wait(10)

        thread = threading.Thread(target=writer)
        thread.start()
        holding.wait(10)
        try:
            self.assertIsNone(outbox.collect(lambda text, more: ("no", ""), wait=False))
        finally:
            done.set()
            thread.join()
        got = outbox.collect(lambda text, more: ((text, more), ""), wait=False)
        self.assertEqual(got, ("cde", False))

    def test_a_queue_over_its_bound_is_absorbed_by_the_writer(self):
        cases = [
            ("writes", 5, 10_000, ["x"] * 6, ["xxxxxx"]),
            ("characters", 100, 10, ["abcdef"] * 2, ["abcdefabcdef"]),
        ]
        for name, max_writes, max_chars, writes, absorbed in cases:
            with self.subTest(name):
                self.absorbed.clear()
                self.terminal.got = ""
                outbox = self.outbox(max_writes, max_chars)
                for text in writes:
                    outbox.put(text)
                self.assertEqual(self.absorbed, absorbed)
                self.assertEqual(self.terminal.got, f"<spilled {len(absorbed[0])}>")
                self.assertEqual(outbox.state, LIVE)


class DetachedTests(OutboxCase):
    def test_what_the_widget_will_not_show_then_the_queue_then_every_write(self):
        outbox = self.outbox()
        outbox.put("queued\n")
        outbox.detach(lambda: "inserted, never drawn\n")
        outbox.put("after\n")
        outbox.detach(lambda: "never asked twice\n")
        outbox.put("and after that\n")
        self.assertEqual(outbox.state, DETACHED)
        self.assertEqual(
            self.terminal.got, "inserted, never drawn\nqueued\nafter\nand after that\n"
        )
        self.assertIsNone(outbox.collect(lambda text, more: ("no", "")))

    def test_a_signal_handler_that_writes_during_a_hand_over_comes_after_it(self):
        # The handler runs on the thread that holds the lock, in the middle of its write to
        # the terminal: its text must wait until that write is done, not cut into it.
        outbox = self.outbox()
        outbox.detach(lambda: "")
        sent = []

        def on_write(text):
            if not sent:
                sent.append(text)
                os.kill(os.getpid(), signal.SIGUSR1)

        self.terminal.on_write = on_write
        previous = signal.signal(signal.SIGUSR1, lambda *_: outbox.put("from the handler\n"))
        self.addCleanup(signal.signal, signal.SIGUSR1, previous)
        outbox.put("interrupted\n")
        outbox.put("next\n")
        self.assertEqual(self.terminal.got, "interrupted\nfrom the handler\nnext\n")


class ForkedChildTests(OutboxCase):
    def test_whole_lines_each_flushed_a_partial_line_held_until_flush(self):
        outbox = self.outbox()
        outbox.put("the parent's, queued at the fork\n")
        outbox.after_fork_in_child()
        self.assertEqual(outbox.state, FORKED)
        steps = [
            # write, what the terminal has got since the step before
            ("part", []),
            ("ial\nnext", [("write", "partial\n"), ("flush",)]),
            (" line\n", [("write", "next line\n"), ("flush",)]),
            ("a\nb\nc", [("write", "a\nb\n"), ("flush",)]),
            (None, [("write", "c"), ("flush",)]),  # flush()
            ("end", []),
            (False, [("write", "end")]),  # the child exits: finalise
        ]
        for write, events in steps:
            with self.subTest(write=write):
                self.terminal.events.clear()
                if write is None:
                    outbox.flush()
                elif write is False:
                    outbox.finalise(lambda: "the parent's widget: never the child's business")
                else:
                    outbox.put(write)
                self.assertEqual(self.terminal.events[: len(events)], events)
                if write is not False:
                    self.assertEqual(len(self.terminal.events), len(events))
        self.assertNotIn("parent", self.terminal.got)


class FinalisingTests(OutboxCase):
    def test_other_threads_only_queue_and_the_finalising_thread_hands_over(self):
        outbox = self.outbox()
        outbox.put("before\n")
        outbox.finalise(lambda: "unshown\n")
        self.assertEqual(outbox.state, FINALISING)
        written = []

        def daemon():
            outbox.put("from a daemon\n")
            outbox.flush()
            written.append(self.terminal.got)

        thread = threading.Thread(target=daemon)
        thread.start()
        thread.join()
        self.assertEqual(written, ["unshown\nbefore\n"])  # it wrote nothing itself
        outbox.flush()
        self.assertEqual(self.terminal.got, "unshown\nbefore\nfrom a daemon\n")

    def test_threads_writing_as_fast_as_it_hands_over_do_not_hold_the_exit(self):
        outbox = self.outbox()
        outbox.put("before\n")
        lines = itertools.count()

        def on_write(text):
            # While the terminal takes a write, a daemon thread writes another line.
            daemon = threading.Thread(target=outbox.put, args=(f"daemon {next(lines)}\n",))
            daemon.start()
            daemon.join()

        self.terminal.on_write = on_write
        with mock.patch("outbox._DRAIN_AT_EXIT", 0.05):
            outbox.finalise(lambda: "unshown\n")  # never returned before
        self.assertTrue(self.terminal.got.startswith("unshown\nbefore\n"))
        # Finalisation has frozen the daemons: the final flush hands the rest over.
        self.terminal.on_write = None
        outbox.flush()
        got = self.terminal.got.splitlines()
        self.assertEqual(got[2:], [f"daemon {n}" for n in range(len(got) - 2)])
        self.assertGreater(len(got), 3)

    def test_a_lock_that_refuses_to_wait_at_finalisation_does_not_stop_the_exit(self):
        # From 3.14, waiting for a lock that a thread frozen by finalisation holds raises
        # instead of timing out: the final flush hands over all the same, raising nothing.
        class HeldByAFrozenThread:
            def acquire(self, blocking=True, timeout=-1):
                if not blocking:
                    return False
                raise PythonFinalizationError("cannot acquire lock at interpreter finalization")

            def release(self):
                raise AssertionError("released a lock it never had")

        outbox = self.outbox()
        outbox.finalise(lambda: "")
        outbox._locked._lock = HeldByAFrozenThread()
        outbox.put("at exit\n")
        outbox.flush()
        self.assertEqual(self.terminal.got, "at exit\n")

    def test_a_thread_frozen_while_holding_the_lock_does_not_stop_the_exit(self):
        # A daemon thread that finalisation froze in the middle of a write to the terminal
        # keeps the lock for ever: the final flush must go on without it.
        outbox = self.outbox()
        outbox.detach(lambda: "")
        inside, frozen = threading.Event(), threading.Event()

        def on_write(text):
            if text == "from the daemon\n":
                inside.set()
                frozen.wait()

        self.terminal.on_write = on_write
        thread = threading.Thread(target=outbox.put, args=("from the daemon\n",), daemon=True)
        thread.start()
        self.assertTrue(inside.wait(10))
        try:
            outbox.finalise(lambda: "")
            outbox.put("at exit\n")
            outbox.flush()
            self.assertIn("at exit\n", self.terminal.got)
        finally:
            frozen.set()
            thread.join()


if __name__ == "__main__":
    unittest.main()
