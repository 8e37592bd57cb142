"""A text stream that shows everything written to it in a read-only Tk text widget."""
import atexit
import io
import itertools
import sys
import threading
import time
import traceback
import weakref

import tkinter

DEFAULT_MAX_LINES = 50_000
# How often the Tk thread collects what other threads wrote. Tk must not be called from
# those threads, so they cannot wake it; a short timer is the price, about 50 cheap calls
# a second.
POLL_MS = 20
# Once per this many queued writes, a writer thread checks that the Tk thread still lives and
# lets go of the interpreter lock for a moment (as a file's write does whenever it reaches the
# disk): otherwise a thread printing flat out keeps the Tk thread waiting up to the switch
# interval at every return from Tcl, and the whole user interface lags.
_CHECK_EVERY = 1024

# The widget work of one batch, done in Tcl. While another thread prints, every return from
# Tcl to Python on the Tk thread waits for the interpreter lock (up to the switch interval,
# 5 ms by default), so a batch makes one such return, not one per Tk call.
_TCL = r"""
namespace eval ::log_redirector {
    variable timer
    proc show {w mode text cap} {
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
    }
    proc deliver {take w cap} {
        set batch {}
        if {[catch {
            set batch [$take]
            if {[llength $batch] == 2} { show $w {*}$batch $cap }
        }]} {
            # Hand the text back, so that it still reaches the original stream.
            stop $take
            catch {$take gone [lindex $batch 1]}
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
        after idle [list catch [list rename $take {}]]
    }
}
"""

_get_ident = threading.get_ident
_sleep = time.sleep
_names = itertools.count(1)
_live = weakref.WeakSet()


class TextAreaRedirector(io.TextIOBase):
    """Stands in for sys.stdout and sys.stderr while the log window exists.

    Any thread may write. Writes only queue their text; the thread that made the redirector
    (the Tk thread) inserts the queue in one joined batch per turn of its event loop, so a
    write costs a lock and an append however fast the application prints. A terminal's
    carriage return is honoured (the current line is written over), the widget keeps at most
    `max_lines` lines, and the view follows new output only while it is scrolled to the end.
    The widget is "disabled" except around our own insertions, so nobody can type into it.
    Once the widget is gone (or the Tk thread has ended), text goes to the process's original
    standard output instead: nothing is lost and no writer gets an exception.
    """

    encoding = "utf-8"
    errors = "strict"

    def __init__(self, text_area, window, max_lines=DEFAULT_MAX_LINES):
        super().__init__()
        if max_lines < 1:
            raise ValueError("max_lines must be at least 1")
        self.text_area = text_area
        self.window = window
        self.max_lines = max_lines
        # Writers only append, which is atomic; taking text out, and everything after the
        # widget is gone, happens under the lock.
        self._queue = []
        self._lock = threading.Lock()
        # print() makes two writes a line: this many queued writes are about twice the lines
        # the widget keeps, the point where the oldest are dropped.
        self._queue_limit = 4 * max_lines
        self._replace = False  # the queue dropped its oldest lines: the widget starts afresh
        self._gone = False
        self._column = None  # where a carriage return left the cursor; None: at the line's end
        self._tk_thread = threading.current_thread()
        self._tk_ident = self._tk_thread.ident
        self._tk = text_area.tk
        # The text widget's own Tk path: str() of a ScrolledText names its frame instead.
        self._path = text_area._w
        self._idle_queued = False  # only the Tk thread reads or sets it
        self._take_command = f"log_redirector_{next(_names)}"
        self._tk.eval(_TCL)
        self._tk.createcommand(self._take_command, self._take)
        text_area.bind("<Destroy>", self._on_destroy, "+")
        self._tk.call("::log_redirector::tick", self._take_command, self._path, max_lines,
                      POLL_MS)
        _live.add(self)

    # The stream interface.

    def writable(self):
        return True

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        queue = self._queue
        queue.append(text)
        queued = len(queue)
        if queued > self._queue_limit:  # also once the widget is gone: the limit is then -1
            if self._write_slowly():
                return len(text)
        if _get_ident() == self._tk_ident:
            if not self._idle_queued:
                self._idle_queued = True
                try:
                    self._tk.call("after", "idle", "::log_redirector::deliver",
                                  self._take_command, self._path, self.max_lines)
                except tkinter.TclError:  # the whole Tk application is gone
                    self.detach_widget()
        elif not queued % _CHECK_EVERY:
            if not self._tk_thread.is_alive():
                self.detach_widget()
            else:
                _sleep(0)
        return len(text)

    def _write_slowly(self):
        """Hands the queue to the original stream once the widget is gone (and says so), or
        drops the oldest lines of a queue that has outgrown the widget's cap."""
        with self._lock:
            if self._gone:
                # Checked after the append: a detach that ran in between has not seen the text.
                _to_original_stdout(self._take_queue())
                return True
            if len(self._queue) > self._queue_limit:
                text = self._take_queue()
                if text.count("\n") > self.max_lines:
                    text = self._newest_lines(text)
                    self._replace = True
                self._queue.insert(0, text)
            return False

    def flush(self):
        """On the Tk thread, shows everything queued now; elsewhere the Tk thread soon will."""
        if self._gone:
            _flush_original_stdout()
            return
        if _get_ident() != self._tk_ident:
            return
        batch = self._take()
        if batch:
            try:
                self._tk.call("::log_redirector::show", self._path, *batch, self.max_lines)
            except tkinter.TclError:
                self.detach_widget(batch[1])

    def close(self):
        if not self.closed:
            self.detach_widget()
        super().close()

    # Leaving the widget.

    def detach_widget(self, unshown=""):
        """From now on sends queued and future text to the original standard output."""
        with self._lock:
            if self._gone:
                return
            self._gone = True
            self._queue_limit = -1
            # Inside the lock, so that a writer's later text cannot overtake this.
            _to_original_stdout(unshown + self._take_queue())
        if _get_ident() == self._tk_ident:
            try:
                self._tk.call("::log_redirector::stop", self._take_command)
            except (tkinter.TclError, RuntimeError):
                pass  # the interpreter is already gone, and its timers and commands with it

    def _take_queue(self):
        # Only as many as are there now: writers may go on appending meanwhile, and each
        # slice operation is atomic with respect to their appends.
        queue = self._queue
        taken = len(queue)
        text = "".join(queue[:taken])
        del queue[:taken]
        return text

    def _on_destroy(self, event):
        self.detach_widget()

    # The Tk thread's side.

    def _take(self, *problem):
        """The next batch as (mode, text) for the Tcl side, or "" when there is none.

        Called by the polling timer (in Tcl, which reports a failed batch back through
        `problem`) and by flush(). An exception here would become a Tk background error,
        so it is reported here instead, on the terminal, where it can be read.
        """
        self._idle_queued = False
        try:
            if problem:  # ("gone", text the widget did not take)
                self.detach_widget(problem[1] if len(problem) > 1 else "")
                return ""
            with self._lock:
                if self._gone or (not self._queue and not self._replace):
                    return ""
                text = self._take_queue()
                replace, self._replace = self._replace, False
            if text.count("\n") > self.max_lines:
                text = self._newest_lines(text)
                replace = True
            if replace:
                self._column = None
            if self._column is None and "\r" not in text:
                return ("replace" if replace else "append", text)
            current = "" if replace else self.text_area.get("end-1c linestart", "end-1c")
            return ("replace" if replace else "rewrite", self._rewrite(current, text))
        except Exception:
            traceback.print_exc(file=sys.__stderr__)
            self.detach_widget()
            return ""

    def _newest_lines(self, text):
        # Lines older than the newest max_lines would be trimmed from the widget anyway; the
        # widget then has to start afresh, since even its current line is among them.
        return "\n".join(text.rsplit("\n", self.max_lines + 1)[1:])

    def _rewrite(self, current, text):
        """The new text of the current line and the lines after it, as a terminal shows it."""
        first, *rest = text.split("\n")
        column = len(current) if self._column is None else min(self._column, len(current))
        line, column = _overwrite(current, column, first)
        lines = [line]
        for piece in rest:
            line, column = _overwrite("", 0, piece)
            lines.append(line)
        self._column = None if column == len(line) else column
        return "\n".join(lines)


def _overwrite(line, column, piece):
    """Writes `piece` (no newline) into `line` from `column` the way a terminal does."""
    first, *returns = piece.split("\r")
    if first:
        line = line[:column] + first + line[column + len(first):]
        column += len(first)
    if returns:
        # Each return goes back to the start; a later segment at least as long as an earlier
        # one covers it completely, so only ever longer ones, read backwards, can show.
        kept, longest = [], -1
        for segment in reversed(returns):
            if len(segment) > longest:
                kept.append(segment)
                longest = len(segment)
        for segment in reversed(kept):
            line = segment + line[len(segment):]
        column = len(returns[-1])
    return line, column


def _to_original_stdout(text):
    stream = sys.__stdout__
    if stream is None or not text:
        return
    try:
        stream.write(text)
    except (OSError, ValueError):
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
    # The event loop has stopped for good: whatever is still queued can only reach the terminal.
    for redirector in list(_live):
        redirector.detach_widget()
    _flush_original_stdout()
