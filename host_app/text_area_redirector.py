"""A text stream that shows everything written to it in a read-only Tk text widget."""
import atexit
import io
import itertools
import sys
import threading
import traceback
import weakref

import tkinter

DEFAULT_MAX_LINES = 50_000
# How often the Tk thread collects what other threads wrote. Tk must not be called from
# those threads, so they cannot wake it; a short timer is the price, about 50 cheap calls
# a second.
POLL_MS = 20
# A writer thread checks whether the Tk thread still lives once per this many queued writes.
_LIVENESS_EVERY = 1024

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
        self._lock = threading.Lock()
        self._pending = []
        self._pending_lines = 0
        self._replace = False  # the queue dropped its oldest lines: the widget starts afresh
        self._gone = False
        self._column = None  # where a carriage return left the cursor; None: at the line's end
        self._tk_thread = threading.current_thread()
        self._tk_ident = self._tk_thread.ident
        self._tk = text_area.tk
        self._idle_queued = False  # only the Tk thread reads or sets it
        self._command = f"log_redirector_{next(_names)}"
        self._tk.createcommand(self._command, self._on_timer)
        self._timer = None
        self._destroy_binding = text_area.bind("<Destroy>", self._on_destroy, "+")
        self._start_timer()
        _live.add(self)

    # The stream interface.

    def writable(self):
        return True

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        with self._lock:
            if self._gone:
                _to_original_stdout(text)
                return len(text)
            pending = self._pending
            pending.append(text)
            if "\n" in text:
                self._pending_lines += text.count("\n")
                if self._pending_lines > 2 * self.max_lines:
                    self._drop_oldest_pending()
            queued = len(pending)
        if threading.get_ident() == self._tk_ident:
            if not self._idle_queued:
                self._idle_queued = True
                try:
                    self._tk.call("after", "idle", self._command, "idle")
                except tkinter.TclError:  # the whole Tk application is gone
                    self.detach_widget()
        elif queued % _LIVENESS_EVERY == 0 and not self._tk_thread.is_alive():
            self.detach_widget()
        return len(text)

    def flush(self):
        """On the Tk thread, shows everything queued now; elsewhere the Tk thread soon will."""
        if threading.get_ident() == self._tk_ident and not self._gone:
            self._show_pending()
        elif self._gone:
            _flush_original_stdout()

    def close(self):
        if not self.closed:
            self.detach_widget()
        super().close()

    # Leaving the widget.

    def detach_widget(self):
        """From now on sends queued and future text to the original standard output."""
        with self._lock:
            if self._gone:
                return
            self._gone = True
            text = "".join(self._pending)
            self._pending.clear()
            self._pending_lines = 0
            # Inside the lock, so that a writer's later text cannot overtake this.
            _to_original_stdout(text)
        if threading.get_ident() == self._tk_ident:
            self._stop_tk_work()

    def _stop_tk_work(self):
        try:
            if self._timer is not None:
                self._tk.call("after", "cancel", self._timer)
            self._tk.deletecommand(self._command)
        except (tkinter.TclError, RuntimeError):
            pass  # the interpreter is already gone, and its timers and commands with it
        self._timer = None

    def _on_destroy(self, event):
        self.detach_widget()

    # The Tk thread's side.

    def _start_timer(self):
        self._timer = self._tk.call("after", POLL_MS, self._command)

    def _on_timer(self, reason="poll"):
        # Called by Tcl: an exception here would become a Tk background error, so report it
        # ourselves, where it can be read even if the widget is what failed.
        try:
            if reason == "idle":
                self._idle_queued = False
            else:
                self._timer = None
            if self._gone:
                self._stop_tk_work()
                return
            self._show_pending()
            if reason != "idle" and not self._gone:
                self._start_timer()
        except Exception:
            traceback.print_exc(file=sys.__stderr__)
            self.detach_widget()
            self._stop_tk_work()

    def _show_pending(self):
        with self._lock:
            if not self._pending and not self._replace:
                return
            if self._pending_lines > self.max_lines:
                self._drop_oldest_pending(keep=self.max_lines)
            text = "".join(self._pending)
            self._pending.clear()
            self._pending_lines = 0
            replace, self._replace = self._replace, False
        try:
            self._insert(text, replace)
        except tkinter.TclError:
            # The widget went away without our <Destroy> handler (its interpreter was deleted).
            with self._lock:
                self._pending.insert(0, text)
            self.detach_widget()

    def _drop_oldest_pending(self, keep=None):
        # Lines older than the newest max_lines would be trimmed from the widget anyway.
        keep = self.max_lines if keep is None else keep
        parts = "".join(self._pending).rsplit("\n", keep + 1)
        self._pending[:] = ["\n".join(parts[1:])]
        self._pending_lines = keep
        self._replace = True

    def _insert(self, text, replace):
        area = self.text_area
        following = replace or area.yview()[1] >= 1.0
        area.configure(state="normal")
        try:
            if replace:
                area.delete("1.0", "end")
                self._column = None
            if self._column is None and "\r" not in text:
                area.insert("end", text)
            else:
                self._insert_over_current_line(text)
            self._trim()
        finally:
            area.configure(state="disabled")
        if following:
            area.see("end")

    def _insert_over_current_line(self, text):
        area = self.text_area
        first, *rest = text.split("\n")
        current = area.get("end-1c linestart", "end-1c")
        column = len(current) if self._column is None else min(self._column, len(current))
        line, column = _overwrite(current, column, first)
        lines = []
        for piece in rest:
            line_of_piece, column = _overwrite("", 0, piece)
            lines.append(line_of_piece)
        last = lines[-1] if lines else line
        self._column = None if column == len(last) else column
        tail = "\n".join(lines)
        if rest:
            tail = "\n" + tail
        if line.startswith(current):
            area.insert("end", line[len(current):] + tail)
        else:
            area.delete("end-1c linestart", "end-1c")
            area.insert("end", line + tail)

    def _trim(self):
        line, column = map(int, self.text_area.index("end-1c").split("."))
        lines = line if column else line - 1  # an empty last line is only the cursor's place
        if lines > self.max_lines:
            self.text_area.delete("1.0", f"{lines - self.max_lines + 1}.0")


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
