"""The host's settings: one JSON object in the user's configuration directory, kept in memory.

HOST_APP_CONFIG_FILE, when set, names the file; otherwise it is settings.json in a folder of
our own under $XDG_CONFIG_HOME (or ~/.config). The file is read once per path; after that
load_config() hands out the current mapping, and save_config() records a new one and leaves
the disk to a background writer that writes at most once per WRITE_INTERVAL (the first change
after a quiet spell at once), so that a window being dragged costs no disk write per event.
flush() and the end of the process write what is still pending.

A missing file means "no settings yet". A corrupt one is moved aside under a new name and
reported once on stderr; the window geometry keys are checked, since a hand-edited value
must not leave the log window half-built. A write that fails is reported once per distinct
problem and retried later; the recorded settings stay in memory meanwhile.
"""
import atexit
import contextlib
import json
import os
import sys
import tempfile
import threading
import time

APP_FOLDER = "host_app"
FILE_NAME = "settings.json"

WRITE_INTERVAL = 0.5  # seconds between the starts of two writes of one file
RETRY_INTERVAL = 5.0  # after a failed write
MAX_DEPTH = 100  # deeper files count as corrupt: indenting them grows with the square of the depth

# X11 keeps window sizes and positions in 16 bits.
WINDOW_KEYS = {
    "log_window_width": (1, 32767),
    "log_window_height": (1, 32767),
    "log_window_x": (-32768, 32767),
    "log_window_y": (-32768, 32767),
}

# The C encoder handles indentation too, so the text is made in its final, readable form while
# the caller waits: a few microseconds, and a value JSON cannot hold fails in the caller's hands.
_ENCODER = json.JSONEncoder(indent=2, sort_keys=True, ensure_ascii=False)


class _Store:
    """One settings file: its current mapping and the text still to be written."""

    def __init__(self, path, current, recorded=None):
        self.file = os.path.abspath(path)
        self.current = current
        self.recorded = recorded  # the text of the latest mapping accepted, to skip repeats
        self.pending = None
        self.next_write = 0.0
        self.io_lock = threading.Lock()  # one write of this file at a time, in order
        self.reported = set()  # write problems already reported since the last success


_lock = threading.Lock()
_wake = threading.Condition(_lock)
_stores = {}  # by config_path(); read without the lock on the fast path
_dirty = set()
_writer = None
_closing = False


def config_path():
    """Where the settings live, read afresh so that a changed environment takes effect."""
    explicit = os.environ.get("HOST_APP_CONFIG_FILE")
    if explicit:
        return explicit
    base = os.environ.get("XDG_CONFIG_HOME", "")
    if not os.path.isabs(base):  # a relative value is invalid and must be ignored
        base = os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, APP_FOLDER, FILE_NAME)


def load_config():
    """The current settings: the same dict on every call; the file is read only the first time."""
    store = _stores.get(config_path())
    if store is None:
        store = _open(config_path())
    return store.current


def save_config(config):
    """Makes `config` the current settings and schedules the file to be written.

    TypeError or ValueError (a value JSON cannot hold, a circular reference) reach the caller
    and leave the current settings as they were.
    """
    if not isinstance(config, dict):
        raise TypeError(f"settings must be a dict, not {type(config).__name__}")
    text = _ENCODER.encode(config) + "\n"
    path = config_path()
    with _lock:
        store = _stores.get(path)
        if store is None:
            store = _stores[path] = _Store(path, config)
        store.current = config
        if text == store.recorded:
            return
        store.recorded = store.pending = text
        if store not in _dirty:  # otherwise the writer already knows when it is due
            _dirty.add(store)
            _start_writer()
            _wake.notify()
        late = _closing
    if late:  # the flush at exit has run already: nothing else would write this
        _write_pending(store, final=True)


def flush():
    """Writes every pending change now and returns when the files are written (or reported)."""
    with _lock:
        stores = list(_stores.values())
    for store in stores:
        _write_pending(store, final=True)


def _start_writer():
    global _writer
    if _writer is None and not _closing:
        _writer = threading.Thread(target=_write_when_due, name="settings-writer", daemon=True)
        _writer.start()


def _write_when_due():
    while True:
        with _lock:
            while True:
                if _closing:
                    return
                now = time.monotonic()
                due = [store for store in _dirty if store.next_write <= now]
                if due:
                    break
                soonest = min((store.next_write for store in _dirty), default=None)
                _wake.wait(None if soonest is None else soonest - now)
        for store in due:
            try:
                _write_pending(store, final=False)
            except Exception:  # the writer must outlive anything one write does
                pass


def _write_pending(store, final):
    with store.io_lock:
        with _lock:
            if _closing and not final:
                return
            text, store.pending = store.pending, None
            _dirty.discard(store)
            if text is None:
                return
            store.next_write = time.monotonic() + WRITE_INTERVAL
        failure = _write_file(store.file, text)
        if failure is None:
            store.reported.clear()
            return
        with _lock:
            if store.pending is None:  # keep it for a retry unless something newer came
                store.pending = text
                store.next_write = time.monotonic() + RETRY_INTERVAL
                _dirty.add(store)
                _wake.notify()
        step, exc = failure
        problem = (step, type(exc), getattr(exc, "errno", None))
        if problem not in store.reported:
            store.reported.add(problem)
            reason = getattr(exc, "strerror", None) or exc
            _report(f"Settings not saved to {store.file}: {step} failed: {reason}; "
                    "they are kept in memory and saving will be retried.")


def _write_file(path, text):
    """Replaces the file atomically; returns None, or (what failed, the exception)."""
    # Lone surrogates (from "\ud800" in a file or a caller's string) cannot go to UTF-8 as
    # they are; written as JSON escapes they mean the same and the file stays valid.
    data = text.encode("utf-8", "backslashreplace")
    folder = os.path.dirname(path)
    step = f"creating the folder {folder}"
    try:
        os.makedirs(folder, exist_ok=True)
        step = f"creating a temporary file in {folder}"
        fd, temp = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".tmp",
                                    dir=folder)
        try:
            step = f"writing a temporary file in {folder}"
            with open(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            step = "renaming the temporary file over it"
            os.replace(temp, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temp)
            raise
    except Exception as exc:
        return step, exc
    # The rename is only durable once the folder is on disk too; some file systems cannot
    # sync a folder, which does not make the save a failure.
    with contextlib.suppress(OSError):
        dir_fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
    return None


def _open(path):
    messages = []
    with _lock:
        store = _stores.get(path)
        if store is None:
            store = _stores[path] = _read(path, messages)
    for message in messages:
        _report(message)
    return store


def _read(path, messages):
    """A store for `path` holding what the file says, after the checks."""
    file = os.path.abspath(path)
    try:
        with open(file, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return _Store(path, {})
    except OSError as exc:
        messages.append(f"Settings not read from {file}: {exc.strerror or exc}; "
                        "using the defaults.")
        return _Store(path, {})
    try:
        config = _parse(raw)
    except ValueError as exc:
        messages.append(_set_aside(file, str(exc)))
        return _Store(path, {})
    for key, (low, high) in WINDOW_KEYS.items():
        if key in config:
            value = config[key]
            if type(value) is not int or not low <= value <= high:
                del config[key]
                messages.append(f"Setting {key} in {file} ignored: {_shown(value)} is "
                                f"not a whole number from {low} to {high}.")
    # A file that said no more than this mapping need not be written again for it.
    return _Store(path, config, None if messages else _ENCODER.encode(config) + "\n")


def _parse(raw):
    if not raw.strip():
        raise ValueError("it is empty")
    too_deep = ValueError(f"it is nested more than {MAX_DEPTH} levels deep")
    try:
        config = json.loads(raw.decode("utf-8-sig"))
    except RecursionError:
        raise too_deep from None
    except ValueError as exc:  # JSONDecodeError and UnicodeDecodeError are ValueErrors
        raise ValueError(" ".join(str(exc).split()) or type(exc).__name__) from None
    if _deeper_than(config, MAX_DEPTH):
        raise too_deep
    if not isinstance(config, dict):
        raise ValueError(f"it holds a JSON {_JSON_NAMES.get(type(config), 'value')}, "
                         "not an object")
    return config


_JSON_NAMES = {list: "array", str: "string", int: "number", float: "number", bool: "boolean",
               type(None): "null"}


def _shown(value):
    """A value as the file spells it, cut short: the file may hold anything."""
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) <= 60 else text[:45] + "..." + text[-10:]


def _deeper_than(value, limit):
    stack = [(value, 1)]
    while stack:
        value, depth = stack.pop()
        if isinstance(value, (dict, list)):
            if depth > limit:
                return True
            children = value.values() if isinstance(value, dict) else value
            stack.extend((child, depth + 1) for child in children)
    return False


def _set_aside(file, reason):
    """Moves a corrupt file to a name of its own; returns the line that reports it."""
    stamp = time.strftime("%Y%m%d-%H%M%S")
    for n in range(1, 1000):
        aside = f"{file}.corrupt-{stamp}" + (f"-{n}" if n > 1 else "")
        try:
            _move_without_overwriting(file, aside)
        except FileExistsError:
            continue
        except OSError as exc:
            return (f"Settings file {file} is corrupt ({reason}); it could not be moved to "
                    f"{aside} ({exc.strerror or exc}) and will be replaced at the next save; "
                    "using the defaults.")
        return (f"Settings file {file} is corrupt ({reason}); moved it to {aside}; "
                "using the defaults.")
    return f"Settings file {file} is corrupt ({reason}); using the defaults."


def _move_without_overwriting(source, target):
    # rename() would silently replace an earlier copy; a hard link refuses to.
    try:
        os.link(source, target)
    except FileExistsError:
        raise
    except OSError:  # no hard links on this file system
        if os.path.lexists(target):
            raise FileExistsError(target) from None
        os.rename(source, target)
        return
    os.unlink(source)


def _report(message):
    stream = sys.stderr
    if stream is not None:
        with contextlib.suppress(Exception):
            print(message, file=stream)


def _at_exit():
    global _closing, _writer
    with _lock:
        _closing = True
        _wake.notify_all()
        writer, _writer = _writer, None
    flush()
    # A daemon thread still running at exit is never cleaned up; this one has nothing left
    # to do, so it is let finish first.
    if writer is not None:
        writer.join(timeout=5)


atexit.register(_at_exit)
