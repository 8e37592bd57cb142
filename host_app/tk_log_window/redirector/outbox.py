"""Output on its way to the log widget: the writers' queue and its bound, the one lifecycle
state, and every hand-over to the process's original standard output.

States, each left only for a later one:
    LIVE        writes are queued for the Tk thread, which collects them
    DETACHED    the widget is gone (or refused a batch, or the Tk thread ended): text goes
                to the original stdout at once
    FINALISING  the process is exiting: the thread that finalises hands everything over;
                other threads only queue, since finalisation may freeze them at any moment
                (a frozen thread keeps whatever it holds for ever)
    FORKED      in a child made by fork(): whole lines go to the child's stdout, each at once,
                so that the lines of several children do not mix
"""

import sys
import threading
import time

LIVE = "live"
DETACHED = "detached"
FINALISING = "finalising"
FORKED = "forked child"

# How long the finalising thread waits for the lock: while it switches to FINALISING (at exit,
# when the other threads still run and a holder may be slow), and once FINALISING, when a
# holder that does not let go was frozen by finalisation.
_WAIT_AT_EXIT = 5.0
_FROZEN_AFTER = 0.25
# At exit, daemon threads may go on writing as fast as the finalising thread hands over, so
# it would never find the queue empty. What was queued is handed over at once; what they
# write afterwards only for this long, and the rest at the final flush, when finalisation
# has frozen them (their queue stays bounded meanwhile, see `put`).
_DRAIN_AT_EXIT = 0.5
# A writer that finds the queue over half its bound waits up to this long, a moment at a time,
# for the Tk thread to take it; then it goes on, and only past the whole bound does it feed the
# model itself (which trims the oldest lines the widget never had: they go to the terminal). A
# program that prints faster than Tk can show then runs at about Tk's pace while the widget
# keeps every line, no single write waits much longer than this, and a Tk thread that is busy
# elsewhere holds up nobody for good.
_WAIT_FOR_TK = 0.004

_get_ident = threading.get_ident
_sleep = time.sleep
_monotonic = time.monotonic


class _Locked:
    """The outbox's lock, entered as `with outbox._locked as nested`. A signal handler runs on
    the thread it interrupts, so the holder itself may come back: it gets the lock (it is
    re-entrant) and `nested` tells it to leave the interrupted work alone."""

    __slots__ = ("_lock", "_depth", "_owned", "_outbox")

    def __init__(self, outbox):
        self._lock = threading.RLock()
        self._depth = 0
        self._owned = []
        self._outbox = outbox

    def try_enter(self):
        """As `__enter__` when the lock is free or ours; None, holding nothing, when another
        thread has it (then `__exit__` must not be called)."""
        if not self._lock.acquire(blocking=False):
            return None
        self._owned.append(True)
        self._depth += 1
        return self._depth > 1

    def __enter__(self):
        outbox = self._outbox
        if outbox.state is FINALISING or outbox._finaliser == _get_ident():
            wait = _FROZEN_AFTER if outbox.state is FINALISING else _WAIT_AT_EXIT
            try:
                got = self._lock.acquire(timeout=wait)
            except PythonFinalizationError:  # 3.14 and later, rather than wait for it
                got = False
            if not got:
                # Held by a thread that finalisation froze: nobody else runs any more.
                self._owned.append(False)
                return False
        else:
            self._lock.acquire()
        self._owned.append(True)
        self._depth += 1
        return self._depth > 1

    def __exit__(self, *exc):
        if self._owned.pop():
            self._depth -= 1
            self._lock.release()


class _HandOver:
    """`outbox.queue` once the outbox has left LIVE: appending hands the text over."""

    __slots__ = ("_outbox",)

    def __init__(self, outbox):
        self._outbox = outbox

    def append(self, text):
        self._outbox.put(text)

    def __len__(self):
        return 1


class Outbox:
    """Pending text between the writers and the Tk thread.

    `absorb(text)` is called under the lock with text taken from the queue, on the Tk thread
    when it collects and on a writer's thread when the queue outgrows its bound (the Tk thread
    is busy); it returns text that must go to the original stdout now.
    """

    def __init__(self, absorb, max_writes, max_chars):
        self.state = LIVE
        self._absorb = absorb
        # Writers append to `queue`: while LIVE the list itself, which is as cheap as a write
        # can be (see `put` for what the writer must look at afterwards), later a _HandOver.
        self.queue = self._queue = []
        self.max_writes = max_writes
        self.wait_writes = max_writes // 2  # past it, a writer may wait (see put)
        # Counted without the lock, so it may miss a write now and then: it only decides when
        # to look at the queue's real size.
        self._queued_chars = 0
        self._max_writes = max_writes
        self._max_chars = max_chars
        self._locked = _Locked(self)
        self._held = ""  # in a forked child: the start of a line not ended yet
        self._finaliser = None
        self._drain_until = 0.0

    # Writers.

    def count(self, chars, may_wait=False):
        """While LIVE, after a write appended to `queue`: the characters of a large write;
        absorbs the queue once it is over its bound (see `put` for `may_wait`)."""
        self._queued_chars += chars
        if self._queued_chars > self._max_chars // 2:
            self.put("", may_wait)

    def _over(self, share=1):
        """Whether the queue is over its bound (or over `share` of it)."""
        return (
            len(self._queue) > self._max_writes * share
            or self._queued_chars > self._max_chars * share
        )

    def put(self, text, may_wait=False):
        """Queues `text` and does what the state asks; `queue.append` plus `count` for large
        writes, and this once in a while (over max_writes), are what LIVE needs. `may_wait`:
        a writer that is not the Tk thread may wait a moment for it (_WAIT_FOR_TK)."""
        queue = self._queue
        if text:
            queue.append(text)
            self._queued_chars += len(text)
        # Looked at after the append: a change of state made meanwhile has not seen the text.
        state = self.state
        if state is LIVE:
            if may_wait:
                deadline = _monotonic() + _WAIT_FOR_TK
                while self._over(0.5) and self.state is LIVE and _monotonic() < deadline:
                    _sleep(0.0005)
            if not self._over():
                return
        elif state is FINALISING and _get_ident() != self._finaliser:
            while self._queued_chars > self._max_chars and self.state is FINALISING:
                _sleep(0.005)  # the queue stays bounded; the finalising thread empties it
            return
        with self._locked as nested:
            if nested:
                # A signal handler interrupted our own work on this thread: the text stays
                # queued, and the interrupted work, or the next write, takes it.
                return
            self._hand_over(overflow=True)

    def _hand_over(self, overflow=False):
        """Under the lock: what the state does with the queue."""
        state = self.state
        if state is LIVE:
            if overflow and self._over():
                self._to_stdout(self._absorb(self._take()))
        elif state is FORKED:
            text = self._held + self._take()
            end = text.rfind("\n") + 1
            self._held = text[end:]
            self._to_stdout(text[:end], flush=True)
        elif state is DETACHED or _get_ident() == self._finaliser:
            # Until nothing is left: a signal handler that wrote while this thread held the
            # lock only queued its text. At exit only until the deadline (_DRAIN_AT_EXIT).
            self._to_stdout(self._take())
            while self._queue and (state is DETACHED or _monotonic() < self._drain_until):
                self._to_stdout(self._take())

    def _take(self, most=None):
        # Only as many as are there now (or `most` writes): writers may go on appending
        # meanwhile, and each slice operation is atomic with respect to their appends.
        queue = self._queue
        taken = len(queue) if most is None else min(most, len(queue))
        text = "".join(queue[:taken])
        del queue[:taken]
        self._queued_chars = 0 if not queue else max(0, self._queued_chars - len(text))
        return text

    def flush(self):
        """Hands over what waits for the original stdout, and flushes it; nothing while LIVE
        (the Tk thread shows the queue) and nothing on a thread that finalisation may freeze.
        """
        state = self.state
        if state is LIVE or (state is FINALISING and _get_ident() != self._finaliser):
            return
        with self._locked as nested:
            if nested:
                return
            if self.state is FORKED:
                text, self._held = self._held + self._take(), ""
                self._to_stdout(text)
            else:
                self._hand_over()
        _flush_stdout()

    # The Tk thread.

    def collect(self, build, most=None, wait=True):
        """Returns build(queued text, whether more is queued), which gives a result and text
        for the original stdout, called under the lock, with at most `most` writes; None
        when the outbox is not LIVE, a signal handler interrupted our own work on this
        thread, or (unless `wait`) a writer holds the lock: one that found the queue over its
        bound feeds the model itself, which may take a while."""
        locked = self._locked
        nested = locked.__enter__() if wait else locked.try_enter()
        if nested is None:
            return None
        try:
            if nested or self.state is not LIVE:
                return None
            text = self._take(most) if self._queue else ""
            result, text = build(text, bool(self._queue))
            self._to_stdout(text)
            return result
        finally:
            locked.__exit__()

    # Changes of state.

    def detach(self, final_text):
        """From now on text goes to the original stdout: first `final_text()` (what the widget
        will not show after all), then the queue."""
        self._leave(DETACHED, final_text)

    def finalise(self, final_text):
        """The process is exiting: as detach, and from now on only this thread writes to the
        original stdout."""
        if self.state is FORKED:
            self.flush()  # a child that exits normally: its last partial line too
            return
        # Before the lock: a thread that holds it may never let go (see _Locked).
        self._finaliser = _get_ident()
        self._drain_until = _monotonic() + _DRAIN_AT_EXIT
        self._leave(FINALISING, final_text)

    def _leave(self, state, final_text):
        with self._locked as nested:
            was = self.state
            if was is FORKED or was is state or was is FINALISING:
                if not nested:
                    self._hand_over()
                return
            self.state = state
            self.queue = _HandOver(self)
            # Only on leaving LIVE: what the widget will not show is handed over once.
            if was is LIVE:
                self._queue.insert(0, final_text())
            if not nested:
                self._hand_over()
            # Else a signal handler interrupted our own work: a later call hands over.

    def after_fork_in_child(self):
        # The parent shows what was queued at the fork; another thread of the parent may have
        # held the lock then, and no thread of the child will ever release it.
        self._locked = _Locked(self)
        self._queue.clear()
        self._queued_chars = 0
        self._held = ""
        self.state = FORKED
        self.queue = _HandOver(self)

    # The original stdout.

    @staticmethod
    def _to_stdout(text, flush=False):
        if not text:
            return
        stream = sys.__stdout__
        if stream is None:
            return
        try:
            try:
                stream.write(text)
            except UnicodeEncodeError:
                # Only the characters the stream cannot take are escaped; all the rest arrives.
                encoding = getattr(stream, "encoding", None) or "utf-8"
                stream.write(text.encode(encoding, "backslashreplace").decode(encoding))
            if flush:
                stream.flush()
        except (OSError, ValueError, UnicodeError):
            pass  # closed or broken: there is nowhere left to show it


def _flush_stdout():
    stream = sys.__stdout__
    if stream is not None:
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
