"""A text stream that shows everything written to it in a read-only Tk text widget, as a
terminal would show it.

Three pieces do the work: `terminal_model` turns text and escape sequences into edits of the
widget's lines, `outbox` queues what the writers write and owns every hand-over to the
original standard output, and `tk_adapter` applies the edits on the Tk thread.
"""

import atexit
import codecs
import io
import os
import sys
import threading
import time
import weakref

from log_terminal import Terminal, Writer

from ..i18n import _
from .outbox import LIVE, Outbox
from .tk_adapter import TkAdapter

DEFAULT_MAX_LINES = 50_000
# Tk lays out a logical line as a whole, in time that grows with the square of its length:
# "see end" after a 10,000-character line costs about 3 ms, after 100,000 about 160 ms, after
# a million 18 s. So a line longer than this shows its start and a marker with the count of
# the characters left out.
DEFAULT_MAX_LINE_CHARS = 10_000
# Tk keeps about 1.6 bytes of memory a character it holds: 20 million characters held, the
# process took 57 MB resident in all, 50 million 102 MB; 50,000 lines of 10,000 characters
# printed flat out end at 116 MB, 150 MB at the peak (bench/redirector_memory.py --width
# 10000), where without a bound they took 742 MB. The line cap still rules ordinary output:
# 50,000 lines of 80 characters are 4 million.
DEFAULT_MAX_CHARS = 20_000_000
# What is queued but not shown yet is kept within about twice the widget's cap; beyond it,
# the oldest lines, which the widget could no longer show anyway, go to the original stdout.
_QUEUE_CHARS_PER_LINE = 200
# Once per this many queued writes (a power of two), a writer thread checks the queue's bound
# and that the Tk thread still lives, and lets go of the interpreter lock for a moment (as a
# file's write does whenever it reaches the disk): otherwise a thread printing flat out
# keeps the Tk thread waiting up to the switch interval at every return from Tcl, and the
# whole user interface lags.
_CHECK_EVERY = 1024
# The first writes since the Tk thread took the queue look at their thread: on the Tk thread
# they are shown at the end of the callback that wrote them. Past these, a flood is being
# shown by the timer anyway.
_LOOKED_AT = 64
# Writes longer than this count towards the queue's bound in characters; shorter ones are
# bounded by the count of writes.
_COUNTED = 128
_CUT_MARKER = " [… {count} caracteres a mais, não mostrados]"

_get_ident = threading.get_ident
_sleep = time.sleep
_live = weakref.WeakSet()


def _marker(count):
    # `_` looked up at each use, as everywhere in the host.
    return _(_CUT_MARKER).format(count=count)


class _LogBuffer(io.BufferedIOBase):
    """`redirector.buffer`: bytes written here are decoded with the stream's encoding and
    errors and shown like text (for code that writes bytes to sys.stdout.buffer)."""

    def __init__(self, text_stream):
        super().__init__()
        self._text = text_stream
        self._lock = threading.RLock()  # re-entrant: a signal handler may write meanwhile
        self._decoder = None

    @property
    def raw(self):
        raise AttributeError("the log window has no raw stream")

    def writable(self):
        return True

    def write(self, data):
        data = memoryview(data).tobytes()
        with self._lock:
            if self._decoder is None:
                self._decoder = codecs.getincrementaldecoder(self._text.encoding)(self._text.errors)
            text = self._decoder.decode(data)
        if text:
            self._text.write(text)
        return len(data)

    def flush(self):
        self._text.flush()

    def detach(self):
        raise io.UnsupportedOperation("the log window's buffer cannot be detached")

    def fileno(self):
        return _original_fileno()


def _original_fileno():
    """The descriptor of the process's original standard output, for what must write to a file
    descriptor itself (faulthandler's crash report, a subprocess given sys.stdout): it reaches
    the terminal, not the window, as in a notebook kernel. io.UnsupportedOperation when that
    stream is gone or has none."""
    stream = sys.__stdout__
    try:
        if stream is None:
            raise io.UnsupportedOperation("the original standard output is gone")
        return stream.fileno()
    except (AttributeError, OSError, ValueError) as error:
        raise io.UnsupportedOperation(
            "the log window has no file descriptor, and the original standard output has none"
        ) from error


def _fixed_font(text_area):
    """The font to show the text in when the family the text area asks for is not installed
    and Tk's stand-in is not a fixed font (the module asks for "Segoe UI Mono", which Linux
    lacks, and Tk picks a proportional one): the platform's fixed font at the same size, so
    that columns line up as on a terminal. None when the text area's own font will do."""
    tk = text_area.tk
    font = text_area.cget("font")
    asked = tk.splitlist(font)
    family = str(tk.call("font", "actual", font, "-family"))
    if not asked or family.lower() == str(asked[0]).lower():
        return None
    if str(tk.call("font", "metrics", font, "-fixed")) == "1":
        return None
    size = tk.call("font", "actual", font, "-size")
    return (str(tk.call("font", "actual", "TkFixedFont", "-family")), size)


class TextAreaRedirector(io.TextIOBase):
    """Stands in for sys.stdout and sys.stderr while the log window exists.

    Any thread may write. Writes only queue their text; the thread that runs Tk inserts the
    queue in one batch per turn of its event loop, so a write costs an append however fast
    the application prints. The widget shows what a terminal shows (carriage returns,
    backspaces, tabs, cursor moves within the newest lines, colours and other styles; other
    escape sequences are consumed), keeps the newest `max_lines` lines and at most
    `max_chars` characters, shows a line longer than `max_line_chars` as its start and the
    count of the rest, and follows new output only while its view is at the end. The widget
    is "disabled" except around our own edits, so nobody can type into it.

    Nothing written is lost: what the widget cannot show goes to the process's original
    standard output instead. That is text written once the widget is gone, the Tk thread has
    ended, the process exits (text inserted but never drawn, because the event loop had
    stopped, included) or the process was forked (in the child), and the oldest lines that
    the widget could never show. Characters that cannot be shown (lone surrogates) are
    replaced, on the terminal escaped.
    """

    encoding = "utf-8"
    # Bytes written to `buffer` that are not UTF-8, and lone surrogates, are shown replaced.
    errors = "replace"
    name = "<log window>"
    mode = "w"
    newlines = None
    line_buffering = False
    write_through = False
    _outbox = None  # until the constructor has accepted its arguments

    def __init__(
        self,
        text_area,
        window,
        max_lines=DEFAULT_MAX_LINES,
        max_line_chars=DEFAULT_MAX_LINE_CHARS,
        max_chars=DEFAULT_MAX_CHARS,
    ):
        super().__init__()
        for limit, value in [
            ("max_lines", max_lines),
            ("max_line_chars", max_line_chars),
            ("max_chars", max_chars),
        ]:
            if value < 1:
                raise ValueError(f"{limit} must be at least 1")
        self.text_area = text_area
        self.window = window
        self.max_lines = max_lines
        self.max_line_chars = max_line_chars
        self.max_chars = max_chars
        self._buffer = _LogBuffer(self)
        # Tcl 8.6 counts a character beyond the BMP as two in the widget's indices.
        wide_twice = int(text_area.tk.call("string", "length", "\U0001f600")) == 2
        model = Terminal(
            max_lines, max_line_chars, max_chars, marker=_marker, wide_twice=wide_twice
        )

        def absorb(text):
            if _get_ident() == self._tk_ident:
                # What was drawn since the last batch is not kept for the terminal any more.
                self._adapter.drawn()
            model.feed(text)
            return model.spilled()

        # print() makes two writes a line: this many queued writes are about twice the lines
        # the widget keeps.
        queue_chars = min(2 * max_lines * _QUEUE_CHARS_PER_LINE, max_chars // 2)
        self._outbox = Outbox(absorb, 4 * max_lines, max(queue_chars, 4 * max_line_chars))
        # The fixed font goes on the text we insert, not on the widget, whose options are
        # the module's.
        self._adapter = TkAdapter(
            text_area, model, self._outbox, self._refused, font=_fixed_font(text_area)
        )
        self._tk_ident = self._adapter.tk_ident
        # Checked often enough to keep a small cap's bound too.
        every = min(_CHECK_EVERY, max(1, self._outbox.max_writes // 4))
        self._check_mask = (1 << (every.bit_length() - 1)) - 1
        # As little as can be for the common case, print() calls it twice a line: the text is
        # queued, and only the first writes since the Tk thread took the queue, every
        # _CHECK_EVERY-th one and a large one get a look (_after_write).
        self.write = Writer(self._outbox, self._after_write, self._check_mask, _LOOKED_AT, _COUNTED)
        text_area.bind("<Destroy>", self._on_destroy, "+")
        self._adapter.start()
        _live.add(self)

    # The stream interface.

    @property
    def buffer(self):
        return self._buffer

    def writable(self):
        return True

    def write(self, text):
        # The instance's own `write`, made by the constructor, is what print() calls: this is
        # for a call through the class.
        return self.__dict__["write"](text)

    def _after_write(self, text, queued):
        """The first writes since the Tk thread took the queue, every _CHECK_EVERY-th one,
        and a large one."""
        outbox = self._outbox
        if outbox.state is not LIVE:
            return  # handed over by the append already
        on_tk_thread = _get_ident() == self._tk_ident
        if len(text) > _COUNTED:
            outbox.count(len(text), may_wait=not on_tk_thread)
        if queued <= _LOOKED_AT and on_tk_thread:
            # Shown at the end of this turn of the event loop (after a callback that printed).
            if not self._adapter.schedule():  # the whole Tk application is gone
                self.detach_widget()
        if not queued & self._check_mask:
            if queued > outbox.wait_writes:
                outbox.put("", may_wait=not on_tk_thread)
            if not on_tk_thread:
                if not self._adapter.tk_thread.is_alive():
                    self.detach_widget()
                else:
                    _sleep(0)

    def flush(self):
        """On the Tk thread, shows everything queued now; elsewhere the Tk thread soon will.
        Once the widget is gone, hands everything over to the original stdout."""
        if self._outbox is None:
            return  # made by a constructor that refused its arguments
        if self._outbox.state is not LIVE:
            self._outbox.flush()
        elif _get_ident() == self._tk_ident and not self._adapter.deliver_now():
            self.detach_widget()

    def fileno(self):
        return _original_fileno()

    def reconfigure(
        self, *, encoding=None, errors=None, newline=None, line_buffering=None, write_through=None
    ):
        """Accepted as a TextIOWrapper accepts it; only `errors` changes anything (how the
        bytes written to `buffer` are decoded), since text is shown, never encoded."""
        if encoding is not None and codecs.lookup(encoding).name != "utf-8":
            raise io.UnsupportedOperation("the log window shows text; its encoding is UTF-8")
        if errors is not None:
            codecs.lookup_error(errors)
            self.errors = errors
            self._buffer._decoder = None
        if line_buffering is not None:
            self.line_buffering = bool(line_buffering)
        if write_through is not None:
            self.write_through = bool(write_through)

    def close(self):
        # Also called by the finaliser of a redirector whose constructor refused its
        # arguments, which has no outbox.
        if not self.closed and self._outbox is not None:
            self.detach_widget()
        super().close()

    # Leaving the widget.

    def detach_widget(self):
        """From now on sends queued and future text to the original standard output; so does
        text shown but not drawn yet, which nobody will see now."""
        self._leave(self._outbox.detach)

    def _leave(self, how):
        adapter = self._adapter
        on_tk_thread = _get_ident() == self._tk_ident

        def unshown():  # under the outbox's lock
            if on_tk_thread:
                adapter.drawn()
            # Lines trimmed that nobody handed over yet come first: a writer that fed the model
            # may have been stopped by the exit before it passed them on.
            return adapter.model.spilled() + adapter.model.unshown()

        how(unshown)
        if not adapter.stopped:
            # The widget and its window are no longer ours to keep alive.
            self.text_area = self.window = None
            if on_tk_thread:
                adapter.stop()

    def _on_destroy(self, event):
        self.detach_widget()

    def _refused(self, message):
        self.detach_widget()

    def _finalise(self):
        self._leave(self._outbox.finalise)

    def _after_fork_in_child(self):
        # The child must never touch the parent's Tk (its X connection is the parent's).
        self._tk_ident = None
        self._outbox.after_fork_in_child()


@atexit.register
def _hand_over_at_exit():
    # The event loop has stopped for good: whatever is still queued, and what was inserted
    # but never drawn, can only reach the terminal.
    for redirector in list(_live):
        redirector._finalise()


def _after_fork_in_child():
    for redirector in list(_live):
        redirector._after_fork_in_child()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
