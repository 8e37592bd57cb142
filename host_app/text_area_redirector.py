"""A text stream that shows everything written to it in a read-only Tk text widget."""

import atexit
import codecs
import io
import itertools
import os
import re
import sys
import threading
import time
import tkinter
import traceback
import weakref

from i18n import _

DEFAULT_MAX_LINES = 50_000
# Tk lays out a logical line as a whole, in time that grows with the square of its length:
# "see end" after a 10,000-character line costs about 3 ms, after 100,000 about 160 ms, after
# a million 18 s. So a line longer than this shows its start and a marker with the count of
# the characters left out.
DEFAULT_MAX_LINE_CHARS = 10_000
# What is queued but not shown yet is kept within about twice the widget's cap; beyond it,
# the oldest lines, which the widget could no longer show anyway, go to the original stdout.
_QUEUE_CHARS_PER_LINE = 200
# How often the Tk thread collects what other threads wrote. Tk must not be called from
# those threads, so they cannot wake it; a short timer is the price, about 50 cheap calls
# a second.
POLL_MS = 20
# Once per this many queued writes, a writer thread checks that the Tk thread still lives and
# lets go of the interpreter lock for a moment (as a file's write does whenever it reaches the
# disk): otherwise a thread printing flat out keeps the Tk thread waiting up to the switch
# interval at every return from Tcl, and the whole user interface lags.
_CHECK_EVERY = 1024
_CUT_MARKER = " [… {count} caracteres a mais, não mostrados]"
_SURROGATES = re.compile("[\ud800-\udfff]")

# The widget work of one batch, done in Tcl. While another thread prints, every return from
# Tcl to Python on the Tk thread waits for the interpreter lock (up to the switch interval,
# 5 ms by default), so a batch makes one such return, not one per Tk call.
#
# A batch is counted as seen once an idle pass has run after it, since Tk redraws in the
# idle pass: text inserted when the event loop has stopped for good is never drawn, so at
# exit it goes to the original stdout as well. `last` is where our own insertions left the
# widget's end: anything else there (the log was emptied) makes us re-read its last line.
_TCL = r"""
namespace eval ::log_redirector {
    variable timer
    variable drawn
    variable last
    proc show {take w mode text serial cap} {
        variable last
        set follow [expr {$mode eq "replace" || [lindex [$w yview] 1] >= 1.0}]
        $w configure -state normal
        switch -- $mode {
            replace { $w delete 1.0 end }
            rewrite { $w delete {end-1c linestart} end-1c }
        }
        $w insert end $text
        scan [$w index end-1c] %d.%d line column
        set lines [expr {$column ? $line : $line - 1}]
        if {$lines > $cap} { $w delete 1.0 [expr {$lines - $cap + 1}].0 }
        $w configure -state disabled
        if {$follow} { $w see end }
        set last($take) [$w index end-1c]
        after idle [list set ::log_redirector::drawn($take) $serial]
    }
    proc deliver {take w cap} {
        variable drawn
        variable last
        if {[catch {
            set seen [expr {[info exists drawn($take)] ? $drawn($take) : 0}]
            set line {}
            set changed [expr {![info exists last($take)] || [$w index end-1c] ne $last($take)}]
            if {$changed} { set line [$w get {end-1c linestart} end-1c] }
            set batch [$take $seen $changed $line]
            if {$batch eq "stop"} {
                stop $take
            } elseif {[llength $batch] == 3} {
                show $take $w {*}$batch $cap
            }
        }]} {
            # The widget refused the batch: the text goes to the original stream instead.
            stop $take
            catch {$take gone}
        }
    }
    proc tick {take w cap ms} {
        variable timer
        set timer($take) [after $ms [list ::log_redirector::tick $take $w $cap $ms]]
        deliver $take $w $cap
    }
    proc stop {take} {
        variable timer
        if {[info exists timer($take)]} {
            after cancel $timer($take)
            unset timer($take)
        }
        # Not at once: the command may be the one running now.
        after idle [list ::log_redirector::forget $take]
    }
    proc forget {take} {
        variable drawn
        variable last
        catch {rename $take {}}
        unset -nocomplain drawn($take) last($take)
    }
    proc seen {take} {
        variable drawn
        expr {[info exists drawn($take)] ? $drawn($take) : 0}
    }
}
"""

_get_ident = threading.get_ident
_sleep = time.sleep
_names = itertools.count(1)
_live = weakref.WeakSet()


class _Line:
    """The line the output is being written on, as a terminal holds it: the characters that
    are shown (at most the cut), the length it really has, and the cursor."""

    __slots__ = ("shown", "length", "column")

    def __init__(self, shown="", column=None):
        self.shown = shown
        self.length = len(shown)
        self.column = column  # None: at the end of the line

    def put(self, piece, cut):
        """Writes `piece` (no newline; carriage returns allowed) the way a terminal does."""
        first, *returns = piece.split("\r")
        if first:
            self._overwrite(first, self.length if self.column is None else self.column, cut)
        if returns:
            # Each return goes back to the start; a later segment at least as long as an
            # earlier one covers it completely, so only ever longer ones, read backwards, show.
            kept, longest = [], -1
            for segment in reversed(returns):
                if len(segment) > longest:
                    kept.append(segment)
                    longest = len(segment)
            for segment in reversed(kept):
                self._overwrite(segment, 0, cut)
            self.column = len(returns[-1])
        if self.column is not None and self.column >= self.length:
            self.column = None

    def _overwrite(self, segment, column, cut):
        end = column + len(segment)
        if column < cut:
            shown = self.shown
            self.shown = (shown[:column] + segment[: cut - column] + shown[end:])[:cut]
        self.length = max(self.length, end)
        self.column = end

    def render(self):
        hidden = self.length - len(self.shown)
        if hidden <= 0:
            return self.shown
        return self.shown + _(_CUT_MARKER).format(count=hidden)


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
        raise io.UnsupportedOperation("the log window has no file descriptor")


class _Guard:
    """The redirector's lock. A signal handler runs on the thread it interrupts, so the
    holder itself may come back for the lock: it gets it (the lock is re-entrant), and
    `with guard as nested` tells it that it interrupted the holder, whose work it must leave
    alone. Between the acquire and the count, nothing has been touched yet either way."""

    __slots__ = ("_lock", "_depth")

    def __init__(self):
        self._lock = threading.RLock()
        self._depth = 0

    def __enter__(self):
        self._lock.acquire()
        self._depth += 1
        return self._depth > 1

    def __exit__(self, *exc):
        self._depth -= 1
        self._lock.release()


class _Take:
    """The Tcl command's Python side. It holds the redirector weakly, so that Tcl's timer does
    not keep a redirector, its widget and its window alive once nothing else uses them."""

    __slots__ = ("_redirector",)

    def __init__(self, redirector):
        self._redirector = weakref.ref(redirector)

    def __call__(self, *args):
        redirector = self._redirector()
        if redirector is None:
            return "stop"
        return redirector._take(*args)


class TextAreaRedirector(io.TextIOBase):
    """Stands in for sys.stdout and sys.stderr while the log window exists.

    Any thread may write. Writes only queue their text; the thread that made the redirector
    (the Tk thread) inserts the queue in one joined batch per turn of its event loop, so a
    write costs an append however fast the application prints. A terminal's carriage return
    is honoured (the current line is written over), the widget keeps at most `max_lines`
    lines, a line longer than `max_line_chars` shows its start and the count of the rest, and
    the view follows new output only while it is scrolled to the end. The widget is
    "disabled" except around our own insertions, so nobody can type into it.

    Nothing written is lost: what the widget cannot show goes to the process's original
    standard output instead. That is text queued or written once the widget is gone, the Tk
    thread has ended, the process exits (text inserted but never drawn, because the event
    loop had stopped, included) or the process was forked (in the child), and the oldest
    lines of a queue that outgrew the cap while the Tk thread was busy. Characters that
    cannot be shown (lone surrogates) are replaced, on the terminal escaped.
    """

    encoding = "utf-8"
    # Bytes written to `buffer` that are not UTF-8, and lone surrogates, are shown replaced.
    errors = "replace"
    name = "<log window>"
    mode = "w"
    newlines = None
    line_buffering = False
    write_through = False

    def __init__(
        self, text_area, window, max_lines=DEFAULT_MAX_LINES, max_line_chars=DEFAULT_MAX_LINE_CHARS
    ):
        super().__init__()
        if max_lines < 1:
            raise ValueError("max_lines must be at least 1")
        if max_line_chars < 1:
            raise ValueError("max_line_chars must be at least 1")
        self.text_area = text_area
        self.window = window
        self.max_lines = max_lines
        self.max_line_chars = max_line_chars
        self._buffer = _LogBuffer(self)
        # Writers only append, which is atomic; taking text out, and everything after the
        # widget is gone, happens under the lock.
        self._queue = []
        self._guard = _Guard()
        # print() makes two writes a line: this many queued writes are about twice the lines
        # the widget keeps. `_queued_chars` is counted without the lock, so it may miss a
        # write now and then; it only decides when to look at the queue's real size.
        self._queue_limit = 4 * max_lines
        self._chars_limit = max(2 * max_lines * _QUEUE_CHARS_PER_LINE, 4 * max_line_chars)
        self._queued_chars = 0
        # The output shaped but not shown yet: whole lines from the start of the widget's
        # last line on (`_rendered`), and the line being written (`_line`).
        self._line = _Line()
        self._rendered = []
        self._rendered_lines = 0
        self._rendered_chars = 0
        self._mode = "append"  # how the next batch meets the widget: append, rewrite, replace
        self._base = ""  # the widget's last line, as shown by the last batch
        # Batches inserted but not yet drawn: (serial, text, newlines).
        self._undrawn = []
        self._undrawn_lines = 0
        self._serial = 0
        self._seen = 0
        self._gone = False
        self._released = False  # the widget let go and the Tcl timer stopped
        self._line_flush = False  # in a forked child: each line at once, as a terminal would
        self._tk_thread = threading.current_thread()
        self._tk_ident = self._tk_thread.ident
        self._tk = text_area.tk
        # The text widget's own Tk path: str() of a ScrolledText names its frame instead.
        self._path = text_area._w
        self._idle_queued = False  # only the Tk thread reads or sets it
        self._take_command = f"log_redirector_{next(_names)}"
        self._tk.eval(_TCL)
        self._tk.createcommand(self._take_command, _Take(self))
        text_area.bind("<Destroy>", self._on_destroy, "+")
        self._tk.call("::log_redirector::tick", self._take_command, self._path, max_lines, POLL_MS)
        _live.add(self)

    # The stream interface.

    @property
    def buffer(self):
        return self._buffer

    def writable(self):
        return True

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        queue = self._queue
        queue.append(text)
        self._queued_chars += len(text)
        queued = len(queue)
        # Also every write once the widget is gone: the limits are then -1.
        if queued > self._queue_limit or self._queued_chars > self._chars_limit:
            if self._write_slowly():
                return len(text)
        if _get_ident() == self._tk_ident:
            if not self._idle_queued:
                self._idle_queued = True
                try:
                    self._tk.call(
                        "after",
                        "idle",
                        "::log_redirector::deliver",
                        self._take_command,
                        self._path,
                        self.max_lines,
                    )
                except tkinter.TclError:  # the whole Tk application is gone
                    self.detach_widget()
        elif not queued % _CHECK_EVERY:
            if not self._tk_thread.is_alive():
                self.detach_widget()
            else:
                _sleep(0)
        return len(text)

    def _write_slowly(self):
        """Hands the queue to the original stream once the widget is gone, or shapes a queue
        that has outgrown its limits (the oldest lines then go to the original stream).
        True once the text has gone to the original stream."""
        with self._guard as nested:
            if nested:
                # A signal handler interrupted our own work on this thread: the text stays
                # queued, and the interrupted work, or the next write, takes it.
                return self._gone
            if self._gone:
                # Checked after the append: a detach that ran in between has not seen the text.
                self._drain(everything=not self._line_flush)
                return True
            if len(self._queue) > self._queue_limit or self._queued_chars > self._chars_limit:
                self._shape(self._take_queue())
            return False

    def flush(self):
        """On the Tk thread, shows everything queued now; elsewhere the Tk thread soon will."""
        if self._gone:
            with self._guard as nested:
                if not nested:
                    self._drain()
            _flush_original_stdout()
            return
        if _get_ident() != self._tk_ident:
            return
        try:
            self._tk.call(
                "::log_redirector::deliver", self._take_command, self._path, self.max_lines
            )
        except (tkinter.TclError, RuntimeError):
            self.detach_widget()

    def fileno(self):
        raise io.UnsupportedOperation("the log window has no file descriptor")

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
        if not self.closed:
            self.detach_widget()
        super().close()

    # Leaving the widget.

    def detach_widget(self):
        """From now on sends queued and future text to the original standard output; so does
        text shown but not drawn yet, which nobody will see now."""
        on_tk_thread = _get_ident() == self._tk_ident
        if on_tk_thread and not self._gone:
            try:
                self._seen = max(
                    self._seen, int(self._tk.call("::log_redirector::seen", self._take_command))
                )
            except (tkinter.TclError, RuntimeError, ValueError):
                pass  # the interpreter is gone: everything not reported seen goes out
        with self._guard as nested:
            self._mark_gone()
            if nested:
                return  # a signal handler interrupted our own work: a later call hands over
            # Inside the lock, so that a writer's later text cannot overtake this.
            self._seen_up_to(self._seen)
            undrawn = self._forget_undrawn(lambda entry: True)
            _to_original_stdout("".join(entry[1] for entry in undrawn))
            self._drain()
            if self._released:
                return
            self._released = True
        # The widget and its window are no longer ours to keep alive.
        self.text_area = self.window = None
        if on_tk_thread:
            try:
                self._tk.call("::log_redirector::stop", self._take_command)
            except (tkinter.TclError, RuntimeError):
                pass  # the interpreter is already gone, and its timers and commands with it

    def _mark_gone(self):
        self._gone = True
        self._queue_limit = self._chars_limit = -1  # every write now takes the slow path

    def _drain(self, everything=True):
        # Under the lock, once gone. Until nothing is left: a signal handler that wrote while
        # this thread held the lock only queued its text. A forked child writes whole lines
        # only, as a terminal's line buffering would, so that children's lines do not mix.
        while True:
            text = self._take_rendered() + self._take_queue()
            if not everything:
                end = text.rfind("\n") + 1
                if end < len(text):
                    self._queue.insert(0, text[end:])
                text = text[:end]
            if not text:
                break
            _to_original_stdout(text, self._line_flush)

    def _on_destroy(self, event):
        self.detach_widget()

    def _after_fork_in_child(self):
        # The parent shows what was queued at the fork; the child must never touch the
        # parent's Tk (its X connection is the parent's), so it writes to its stdout.
        self._guard = _Guard()
        self._mark_gone()
        self._released = True
        self._queue.clear()
        self._rendered.clear()
        self._forget_undrawn(lambda entry: True)
        self._line = _Line()
        self._tk_ident = None
        self._line_flush = True

    # Shaping the output: the queue becomes lines as a terminal would show them.

    def _take_queue(self):
        # Only as many as are there now: writers may go on appending meanwhile, and each
        # slice operation is atomic with respect to their appends.
        queue = self._queue
        taken = len(queue)
        text = "".join(queue[:taken])
        del queue[:taken]
        self._queued_chars = 0
        return text

    def _take_rendered(self):
        """Under the lock: the text the next batch shows (in append mode it continues the
        widget's last line, else it starts at that line's start); what is left starts afresh."""
        if self._mode == "append":
            text = "".join(self._rendered)
        else:
            text = "".join(self._rendered) + self._line.render()
        self._rendered.clear()
        self._rendered_lines = self._rendered_chars = 0
        self._mode = "append"
        self._base = self._line.shown
        return text

    def _shape(self, text):
        """Under the lock: adds `text` to what the next batch shows."""
        if not text:
            return
        if not text.isascii():
            try:
                text.encode("utf-8")
            except UnicodeEncodeError:  # Tcl cannot hold lone surrogates
                text = _SURROGATES.sub("\ufffd", text)
        line, cut = self._line, self.max_line_chars
        if self._mode == "append" and self._only_appends(line, text):
            # The common case: the text goes in as it was written.
            self._rendered.append(text)
            start = text.rfind("\n") + 1
            self._line = _Line(text[start:] if start else line.shown + text)
            if start:
                self._rendered_lines += text.count("\n")
            self._rendered_chars += len(text)
        else:
            self._to_rewrite()
            pieces = text.split("\n")
            line.put(pieces[0], cut)
            if len(pieces) > 1:
                done = [line.render()]
                for piece in pieces[1:-1]:
                    if len(piece) <= cut and "\r" not in piece:
                        done.append(piece)
                    else:
                        shaped = _Line()
                        shaped.put(piece, cut)
                        done.append(shaped.render())
                done.append("")
                block = "\n".join(done)
                self._rendered.append(block)
                self._rendered_lines += len(pieces) - 1
                self._rendered_chars += len(block)
                self._line = _Line()
                self._line.put(pieces[-1], cut)
        if self._rendered_lines > 2 * self.max_lines or self._rendered_chars > self._chars_limit:
            self._spill()

    def _only_appends(self, line, text):
        cut = self.max_line_chars
        if line.column is not None or line.length != len(line.shown) or "\r" in text:
            return False
        if len(line.shown) + len(text) <= cut:
            return True
        first = text.find("\n")
        return (
            len(line.shown) + (len(text) if first < 0 else first) <= cut
            and max(map(len, text.split("\n"))) <= cut
        )

    def _to_rewrite(self):
        # Appended text becomes whole lines from the start of the widget's last line, which
        # the batch then rewrites; the line being written stays in `_line`.
        if self._mode != "append":
            return
        joined = self._base + "".join(self._rendered)
        end = joined.rfind("\n") + 1
        self._rendered[:] = [joined[:end]] if end else []
        self._rendered_chars = end
        self._mode = "rewrite"

    def _spill(self):
        """The pending lines outgrew what the widget keeps (the Tk thread is busy): the
        oldest, which it could never show, go to the original stdout; it starts afresh."""
        self._to_rewrite()
        text = "".join(self._rendered)
        parts = text.rsplit("\n", self.max_lines + 1)
        older, kept = "", text
        if len(parts) > self.max_lines + 1:
            older = parts[0] + "\n"
            kept = "\n".join(parts[1:])
        budget = self._chars_limit // 2
        if len(kept) > budget:
            start = kept.find("\n", len(kept) - budget) + 1
            older, kept = older + kept[:start], kept[start:]
        _to_original_stdout(older)
        self._rendered[:] = [kept]
        self._rendered_lines = kept.count("\n")
        self._rendered_chars = len(kept)
        self._mode = "replace"

    # The Tk thread's side.

    def _take(self, *args):
        """The next batch as (mode, text, serial) for the Tcl side, or "" when there is none.

        Called by Tcl's delivery (from the polling timer, an idle callback or flush()) with
        the last batch seen drawn, whether the widget's end moved without us, and if so its
        last line; or with "gone" once the widget refused a batch. An exception here would
        become a Tk background error, so it is reported here instead, on the terminal.
        """
        self._idle_queued = False
        if args[:1] == ("gone",):
            self.detach_widget()
            return ""
        try:
            seen, changed, widget_line = args
            with self._guard as nested:
                # A signal handler that interrupted our own work: the next turn shows it.
                if nested or self._gone:
                    return ""
                self._seen_up_to(int(seen))
                if changed == "1":
                    self._widget_changed(widget_line)
                self._shape(self._take_queue())
                mode = self._mode
                text = self._take_rendered()
                if mode == "append" and not text:
                    return ""
                self._serial += 1
                self._remember_undrawn(text)
                return (mode, text, self._serial)
        except Exception:
            traceback.print_exc(file=sys.__stderr__)
            self.detach_widget()
            return ""

    def _seen_up_to(self, serial):
        self._seen = max(self._seen, serial)
        self._forget_undrawn(lambda entry: entry[0] <= serial)

    def _forget_undrawn(self, condition):
        """Drops the oldest undrawn batches while `condition(batch)` holds; returns them."""
        undrawn = self._undrawn
        count = 0
        while count < len(undrawn) and condition(undrawn[count]):
            self._undrawn_lines -= undrawn[count][2]
            count += 1
        dropped = undrawn[:count]
        del undrawn[:count]
        return dropped

    def _remember_undrawn(self, text):
        newlines = text.count("\n")
        self._undrawn.append((self._serial, text, newlines))
        self._undrawn_lines += newlines
        # While nothing draws (the loop has stopped) the widget keeps only the newest lines:
        # older undrawn text is trimmed from it unseen, so it goes out now, not at exit.
        if self._undrawn_lines > 2 * self.max_lines:
            older = self._forget_undrawn(
                lambda entry: self._undrawn_lines - entry[2] >= self.max_lines
            )
            _to_original_stdout("".join(entry[1] for entry in older))

    def _widget_changed(self, widget_line):
        # The log was emptied (or edited) behind our back: its last line is what counts now.
        if self._mode == "append" and not self._rendered:
            column = self._line.column
            self._line = _Line(
                widget_line, None if column is None else min(column, len(widget_line))
            )
            self._base = widget_line


def _to_original_stdout(text, flush=False):
    stream = sys.__stdout__
    if stream is None or not text:
        return
    try:
        try:
            stream.write(text)
        except UnicodeEncodeError:
            # Only the characters the stream cannot take are escaped; all the rest arrives.
            encoding = getattr(stream, "encoding", None) or "utf-8"
            stream.write(text.encode(encoding, "backslashreplace").decode(encoding))
        if flush and "\n" in text:
            stream.flush()
    except (OSError, ValueError, UnicodeError):
        pass  # closed or broken: there is nowhere left to show it


def _flush_original_stdout():
    stream = sys.__stdout__
    if stream is not None:
        try:
            stream.flush()
        except (OSError, ValueError):
            pass


@atexit.register
def _hand_over_at_exit():
    # The event loop has stopped for good: whatever is still queued, and what was inserted
    # but never drawn, can only reach the terminal.
    for redirector in list(_live):
        redirector.detach_widget()
    _flush_original_stdout()


def _after_fork_in_child():
    for redirector in list(_live):
        redirector._after_fork_in_child()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
