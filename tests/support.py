"""Shared helpers of the test suites: the module, subprocesses, a Tk root, fakes, tracebacks."""

import contextlib
import ctypes
import ctypes.util
import gc
import os
import subprocess
import sys
import textwrap
import time
import tkinter

import log_manager

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST_APP = os.path.join(ROOT, "host_app")
UNDER_SANITIZER = os.environ.get("LOG_MANAGER_VARIANT") == "asan"

_root = None


def tk_root():
    """One real, withdrawn Tk root per test process."""
    global _root
    if _root is None:
        _root = tkinter.Tk()
        _root.withdraw()
    return _root


class App:
    """The smallest application object the module works with."""

    def __init__(self, root=None):
        self.root = root if root is not None else tk_root()
        self.log_window = None


def pump(root, until, timeout=5.0):
    """Runs the Tk event loop until `until()` is true or the deadline passes."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        root.update()
        if until():
            return True
        time.sleep(0.005)
    root.update()
    return until()


class _ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


_xlib = None


def close_request(window):
    """Sends `window` the close request a window manager sends when its close button is
    clicked (a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW) and lets Tk handle it."""
    global _xlib
    if _xlib is None:
        _xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        _xlib.XOpenDisplay.restype = ctypes.c_void_p
        _xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        _xlib.XInternAtom.restype = ctypes.c_ulong
        _xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        _xlib.XSendEvent.argtypes = [
            ctypes.c_void_p,
            ctypes.c_ulong,
            ctypes.c_int,
            ctypes.c_long,
            ctypes.POINTER(_XEvent),
        ]
        _xlib.XFlush.argtypes = [ctypes.c_void_p]
        _xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = _xlib.XOpenDisplay(window.winfo_screen().encode())
    if not display:
        raise RuntimeError("cannot open the X display")
    try:
        event = _XEvent()
        message = event.xclient
        message.type = 33  # ClientMessage
        message.window = int(window.wm_frame(), 16)
        message.message_type = _xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        message.format = 32
        message.data[0] = _xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        message.data[1] = 0  # CurrentTime
        _xlib.XSendEvent(display, message.window, 0, 0, ctypes.byref(event))
        _xlib.XFlush(display)
    finally:
        _xlib.XCloseDisplay(display)


def pending_timers(root):
    """Tk's pending `after` timers, leaving out the redirector's own polling timer."""
    timers = set()
    for timer in root.tk.splitlist(root.tk.call("after", "info")):
        script = root.tk.splitlist(root.tk.call("after", "info", timer))[0]
        if "log_redirector" not in str(script):
            timers.add(timer)
    return timers


def log_text(app):
    """What the log window shows once the output queued on this thread has been inserted."""
    app.root.update_idletasks()
    return app.text_area.get("1.0", "end-1c")


@contextlib.contextmanager
def kept_streams():
    """Puts sys.stdout and sys.stderr back afterwards: every build installs a redirector there."""
    streams = sys.stdout, sys.stderr
    try:
        yield
    finally:
        sys.stdout, sys.stderr = streams


class Store:
    """An in-memory configuration: its load and save stand in for the host's."""

    def __init__(self, data=()):
        self.data = dict(data)

    def load(self):
        return dict(self.data)

    def save(self, config):
        self.data = dict(config)


def record_of(func):
    """The closure record among what the collector sees of a nested function."""
    records = [r for r in gc.get_referents(func) if type(r).__name__ == "create_log_window_scope"]
    if len(records) != 1:
        raise AssertionError(f"expected one closure record, found {records!r}")
    return records[0]


def entries(exc):
    """The traceback of `exc` as (name, file, line) triples, innermost last."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        out.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return out


def module_entries(exc):
    """Only the entries that the module itself added."""
    return [e for e in entries(exc) if e[1] == "log_manager.py"]


def run_python(code, *, env=None, timeout=60):
    """Runs `code` in a fresh interpreter with the suite's import path and environment."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
    )


class Rebind:
    """Context manager that rebinds module globals of log_manager and restores them."""

    _missing = object()

    def __init__(self, **names):
        self.names = names
        self.saved = {}

    def __enter__(self):
        for name, value in self.names.items():
            self.saved[name] = log_manager.__dict__.get(name, self._missing)
            if value is self._missing:
                log_manager.__dict__.pop(name, None)
            else:
                setattr(log_manager, name, value)
        return self

    def __exit__(self, *exc):
        for name, value in self.saved.items():
            if value is self._missing:
                log_manager.__dict__.pop(name, None)
            else:
                setattr(log_manager, name, value)
        return False


DELETED = Rebind._missing


class Boom(Exception):
    """Injected by a fake; the module has to pass it on unchanged."""


class BadTruth:
    """A value whose truth test raises."""

    def __bool__(self):
        raise Boom("truth test")


class Falsy:
    """A false log_window that fails the test if the module uses it any further."""

    def __bool__(self):
        return False

    def __getattr__(self, name):
        raise AssertionError(f"{name} read on a false log_window")


def failure(call, *args, **kwargs):
    """The exception `call` raises, with its traceback (assertRaises drops it)."""
    try:
        call(*args, **kwargs)
    except Exception as exc:
        return exc
    raise AssertionError(f"{getattr(call, '__name__', call)} did not fail")
