"""The host's settings: one JSON object in the user's configuration directory, kept in memory.

HOST_APP_CONFIG_FILE, when set, names the file; otherwise it is settings.json in a folder of
our own under $XDG_CONFIG_HOME (or ~/.config). Without an absolute home folder that is not "/"
(from $HOME, else the password entry) there is no file: the settings of the run stay in memory.
The file is read once per path; after that load_config() hands out the same mapping, and
save_config() records which keys it changes and leaves the disk to a background writer that
writes at most once per WRITE_INTERVAL (the first change after a quiet spell at once), so that
a window being dragged costs no disk write per event. flush() and the end of the process write
what is still pending; at the end the process waits for the file's lock only briefly.

Other instances of the application may share the file, so a write never replaces it with this
instance's mapping: under the writers' lock it reads the file again and applies only the keys
that this instance's saves changed since its last write, so the last save of a key wins,
whichever instance made it. The file mechanics (checked read, lock, atomic replace, set-aside,
sweep) are config_file's; this module decides what to write and when, and tells the user.

A corrupt file is moved aside and reported once on stderr. A file that cannot be read, is not
a regular file, or is read-only is never written over: it is reported once and the settings
stay in memory until it can be. A write that fails is reported once per distinct problem and
retried. The log window's geometry keys are checked when read and when saved (WINDOW_RULES),
since a bad value must not leave the log window half-built or end the process.
"""

import atexit
import json
import os
import pwd
import sys
import threading
import time
from typing import NamedTuple

from . import config_file

APP_FOLDER = "host_app"
FILE_NAME = "settings.json"

WRITE_INTERVAL = 0.5  # seconds between the starts of two writes of one file
RETRY_INTERVAL = 5.0  # after a failed write
LOCK_TIMEOUT = 5.0  # a writer holds the lock for milliseconds; this long means it is stuck
EXIT_TIMEOUT = 0.5  # at exit the process ends soon, whatever another process does with the lock
MAX_FILE_SIZE = config_file.MAX_SIZE


class WholeNumber(NamedTuple):
    """What a setting must be: an int (not a bool, not a float) from `low` to `high`."""

    low: int
    high: int

    def admits(self, value):
        return type(value) is int and self.low <= value <= self.high

    def __str__(self):
        return f"a whole number from {self.low} to {self.high}"


# The log window's geometry, which log_manager builds its window from. Sizes: the log window
# ends the process (Xlib: BadValue or BadAlloc from X_CreatePixmap) once it is 32708 pixels wide
# or high (measured on Xvfb; plain tkinter dies the same way), and how close to that a window
# may come depends on its layout. Half of it stays well clear and is still larger than any
# screen. Positions: X11 keeps them in 16 bits; larger ones wrap around.
WINDOW_RULES = {
    "log_window_width": WholeNumber(1, 16384),
    "log_window_height": WholeNumber(1, 16384),
    "log_window_x": WholeNumber(-32768, 32767),
    "log_window_y": WholeNumber(-32768, 32767),
}

READ_STEP = "reading it first"


class _Store:
    """One settings path: the mapping handed out and the changes not yet in the file.

    `saved` holds each key's line of the file as the latest save (or the read) left it, which
    tells the next save which keys it changes; `changes` holds those changed since the last
    write (None: deleted), the only keys a write puts into the file. `rules` are checks that
    a key's value must pass, at the read and at every save.
    """

    def __init__(self, path, rules):
        self.file = None if path is None else os.path.abspath(path)  # None: memory only
        self.rules = rules
        self.current = {}
        self.saved = {}
        self.changes = {}
        self.next_write = 0.0
        self.io_lock = threading.Lock()  # one write of this file at a time, in order
        self.reported = set()  # problems already reported since the last good write
        self.swept = False  # stale temporary files are looked for at the first write

    def lines_of(self, config):
        """The file's lines for `config`; the TypeError or ValueError of the first key that
        may not be saved carries that key as `setting` (None: the whole is too large)."""
        lines = {}
        for key, value in config.items():
            try:
                lines[key] = config_file.line(key, value)
                rule = self.rules.get(key)
                if rule is not None and not rule.admits(value):
                    raise ValueError(f"setting {key} refused: {_shown(value)} is not {rule}")
            except (TypeError, ValueError) as exc:
                exc.setting = key
                raise
        size = config_file.size_over_limit(lines)
        if size is not None:
            exc = ValueError(
                f"settings of {size} bytes are more than a settings file may hold "
                f"({MAX_FILE_SIZE} bytes)"
            )
            exc.setting = None
            raise exc
        return lines

    def record(self, config, lines):
        """Makes `config` current and notes the keys whose lines changed; whether anything is
        left to write. Under the writer's lock."""
        self.current = config
        if self.file is None:
            self.saved = lines
            return False
        for key, text in lines.items():
            if self.saved.get(key) != text:
                self.changes[key] = text
        for key in self.saved.keys() - lines.keys():
            self.changes[key] = None
        self.saved = lines
        return bool(self.changes)

    def put_back(self, config, key):
        """Undoes in the current mapping what a refused save would have set: `key`, or every
        changed key when the whole was refused. The next window must not be built from a
        value that the file could not hold. Under the writer's lock."""
        keys = [key] if key is not None else [k for k in config | self.saved if not self._same(k)]
        for key in keys:
            if key in self.saved:
                config[key] = self._value(key)
            else:
                config.pop(key, None)

    def _same(self, key):
        try:
            return config_file.line(key, self.current[key]) == self.saved.get(key)
        except (KeyError, TypeError, ValueError):
            return False

    def _value(self, key):
        # The rare way back from a line: only for a refused save.
        return json.loads(self.saved[key][len(config_file.line(key, None)) - len("null") :])


class _Writer:
    """The background thread that writes each store's changes once they are due, with the
    lock that guards the stores' mappings and changes."""

    def __init__(self):
        self.lock = threading.Lock()
        self.wake = threading.Condition(self.lock)
        self.due = set()  # stores with changes; each one's next_write says when
        self.thread = None
        self.closing = threading.Event()  # set at exit: lock waits end, nothing is scheduled

    def schedule(self, store):
        """Under the lock: has the store written when due; False once closing, when nothing
        would write it but the caller."""
        if self.closing.is_set():
            return False
        if store not in self.due:
            self.due.add(store)
            if self.thread is None:
                self.thread = threading.Thread(target=self.run, name="settings-writer", daemon=True)
                self.thread.start()
            self.wake.notify()
        return True

    def run(self):
        faults = set()
        me = threading.current_thread()
        while True:
            with self.lock:
                while True:
                    if self.closing.is_set() or self.thread is not me:  # exit, or a reset
                        return
                    now = time.monotonic()
                    due = [store for store in self.due if store.next_write <= now]
                    if due:
                        break
                    soonest = min((store.next_write for store in self.due), default=None)
                    self.wake.wait(None if soonest is None else soonest - now)
            for store in due:
                try:
                    _write(store, time.monotonic() + LOCK_TIMEOUT, self.closing)
                except Exception as exc:  # the writer must outlive anything one write does
                    if type(exc) not in faults:
                        faults.add(type(exc))
                        _report(f"Settings writer: unexpected {type(exc).__name__}: {exc}")


_stores = {}  # by config_path(); read without the lock on the fast path
_writer = _Writer()


def config_path():
    """Where the settings live, read afresh so that a changed environment takes effect.

    None when there is nowhere: a relative or root folder would scatter the file into the
    working directory or the file system's root.
    """
    explicit = os.environ.get("HOST_APP_CONFIG_FILE")
    if explicit:
        return explicit
    base = os.environ.get("XDG_CONFIG_HOME", "")
    if not os.path.isabs(base):  # a relative value is invalid and must be ignored
        home = _home()
        if home is None:
            return None
        base = os.path.join(home, ".config")
    return os.path.join(base, APP_FOLDER, FILE_NAME)


def _home():
    home = os.environ.get("HOME", "")
    if not _usable_home(home):
        home = _passwd_home(os.getuid())
    return home if _usable_home(home) else None


def _usable_home(folder):
    return os.path.isabs(folder) and folder.strip("/") != ""


def _passwd_home(uid):
    try:
        return pwd.getpwuid(uid).pw_dir
    except (KeyError, OSError):  # a uid without an entry
        return ""


def load_config():
    """The current settings: the same dict on every call; the file is read only the first time."""
    return _store(config_path(), read=True).current


def save_config(config):
    """Makes `config` the current settings and schedules the keys it changed to be written.

    TypeError or ValueError (a value strict JSON cannot hold, a circular reference, a log
    window key out of its range, more than a settings file may hold) reach the caller and
    leave the current settings as they were: in the mapping that load_config() hands out, the
    refused values are put back.
    """
    if not isinstance(config, dict):
        raise TypeError(f"settings must be a dict, not {type(config).__name__}")
    store = _store(config_path(), read=False)
    try:
        lines = store.lines_of(config)
    except (TypeError, ValueError) as exc:
        with _writer.lock:
            if config is store.current:
                store.put_back(config, exc.setting)
        raise
    with _writer.lock:
        late = store.record(config, lines) and not _writer.schedule(store)
    if late:  # the flush at exit has run already: nothing else would write this
        _write(store, time.monotonic() + EXIT_TIMEOUT, None, at_exit=True)


def flush():
    """Writes every pending change now and returns when the files are written (or reported)."""
    if _writer.closing.is_set():  # from an exit handler that runs after the store's own
        _write_all(time.monotonic() + EXIT_TIMEOUT, None, at_exit=True)
    else:
        _write_all(time.monotonic() + LOCK_TIMEOUT, _writer.closing)


def _write_all(deadline, cancel, at_exit=False):
    for store in list(_stores.values()):
        _write(store, deadline, cancel, at_exit)


def reset_for_tests():
    """For test suites only: writes what is pending, ends the background writer (the next save
    starts another), then forgets every path, so that the next load_config() reads its file
    again as a new process would, and no thread outlives the test."""
    flush()
    with _writer.lock:
        _stores.clear()
        _writer.due.clear()
        thread, _writer.thread = _writer.thread, None
        _writer.wake.notify_all()
    if thread is not None:
        thread.join()


def _store(path, read):
    """The store of `path`, made on first use: from the file when `read`, else empty (a save
    before any load need not read what it is about to write over key by key)."""
    store = _stores.get(path)
    if store is not None:
        return store
    messages = []
    made = _read(path, messages) if read or path is None else _Store(path, WINDOW_RULES)
    with _writer.lock:
        store = _stores.setdefault(path, made)
    if store is made:  # another thread may have made it first; its messages are the ones
        for message in messages:
            _report(message)
    return store


def _read(path, messages):
    """A store for `path` holding what the file says, after the checks."""
    store = _Store(path, WINDOW_RULES)
    if path is None:
        messages.append(
            "Settings kept in memory only: there is no home folder to keep them "
            "in (HOME is not an absolute folder, and the user's password entry "
            "gives none)."
        )
        return store
    try:
        found = _load_file(store.file, messages)
    except OSError as exc:
        store.reported.add(_problem(READ_STEP, exc))  # the writer meets the same problem
        messages.append(
            f"Settings not read from {store.file}: {_reason(exc)}; this run's settings "
            "are kept in memory, and saved there once it can be read."
        )
        return store
    if found is None:
        return store
    config = dict(found.mapping)
    for key, rule in store.rules.items():
        if key in config and not rule.admits(config[key]):
            del config[key]
            # Removed from the file at the next write, so that it is not reported at each start.
            store.changes[key] = None
            messages.append(
                f"Setting {key} in {store.file} ignored: {_shown(found.mapping[key])} is "
                f"not {rule}."
            )
    store.current = config
    store.saved = config_file.lines_of(config)
    return store


def _load_file(file, messages):
    """The file's Contents at start-up, a corrupt one moved aside; None if there is none."""
    try:
        return config_file.read(file)
    except config_file.Corrupt as exc:
        reason = exc.reason
    target = os.path.realpath(file)
    try:
        with config_file.locked(target, time.monotonic() + LOCK_TIMEOUT):
            # Under the lock, since a writer may have replaced it with good settings meanwhile.
            try:
                return config_file.read(file)
            except config_file.Corrupt as exc:
                messages.append(_set_aside(target, exc.reason, file))
                return None
    except config_file.Failed as failure:
        messages.append(
            f"Settings file {file} is corrupt ({reason}); it could not be moved "
            f"aside ({_reason(failure.error)}) and will be replaced at the next save; "
            "using the defaults."
        )
        return None


def _write(store, deadline, cancel, at_exit=False):
    """One write of the store's changes, waiting for the lock until `deadline` at most (or
    until `cancel` is set); a failure is reported, and the changes kept for a retry."""
    if store.file is None:
        return
    if not store.io_lock.acquire(timeout=max(0.0, deadline - time.monotonic())):
        stuck = config_file.Failed("waiting for the write in progress", TimeoutError("too long"))
        _report_failure(store, stuck, at_exit)
        return
    try:
        with _writer.lock:
            taken, view = store.changes, store.saved
            store.changes = {}
            _writer.due.discard(store)
            if not taken:
                return
            store.next_write = time.monotonic() + WRITE_INTERVAL
        try:
            _write_file(store, taken, view, deadline, cancel)
            store.reported.clear()
            return
        except config_file.Cancelled:
            failure = None  # the exit is near, and writes what is left itself
        except config_file.Failed as exc:
            failure = exc
        except Exception as exc:  # a fault of our own must not take the change with it
            failure = config_file.Failed("saving", exc)
        with _writer.lock:
            for key, text in taken.items():
                store.changes.setdefault(key, text)  # a newer save of the key wins
            if failure is not None:
                store.next_write = time.monotonic() + RETRY_INTERVAL
            _writer.due.add(store)
            _writer.wake.notify()
        if failure is not None:  # before the next write of the file can start, or flush() end
            _report_failure(store, failure, at_exit)
    finally:
        store.io_lock.release()


def _write_file(store, taken, view, deadline, cancel):
    """Puts the `taken` changes into the file, under the writers' lock. With no file (or a
    corrupt one) left to merge with, this instance's `view`, all its lines, is all there is."""
    # Through a symbolic link to its target, so that the link stays a link.
    target = os.path.realpath(store.file)
    folder = os.path.dirname(target)
    with config_file.step(f"creating the folder {folder}"):
        os.makedirs(folder, exist_ok=True)
    with config_file.locked(target, deadline, cancel):
        with config_file.step(READ_STEP):
            found = _read_again(store, target)
        status = None if found is None else found.status
        with config_file.step("checking that it may be written over"):
            config_file.require_writable(target, status)
        if not store.swept:
            store.swept = True
            config_file.sweep(target)
        if found is None:
            lines = view
        else:
            lines = config_file.lines_of(found.mapping)
            for key, text in taken.items():
                if text is None:
                    lines.pop(key, None)
                else:
                    lines[key] = text
        data = config_file.text(lines)
        if len(data) > MAX_FILE_SIZE:
            raise config_file.Failed(
                "merging with the file",
                ValueError(
                    f"the merged settings would take {len(data)} bytes, more than {MAX_FILE_SIZE}"
                ),
            )
        if found is None or data != found.data:
            config_file.replace(target, data, status)


def _read_again(store, target):
    """What the file holds now; None if nothing usable is there (a corrupt file is moved aside).
    Raises OSError when it cannot be read or is not a regular file."""
    try:
        return config_file.read(target)
    except config_file.Corrupt as exc:
        # Once: one that cannot be moved is replaced, but a failing write retries this.
        _report_once(store, ("corrupt", exc.reason), _set_aside(target, exc.reason, store.file))
        return None


def _set_aside(target, reason, file):
    """Moves a corrupt file aside; returns the line that reports it. `file` is the name the
    settings go by, `target` the file a link leads to."""
    aside, error = config_file.set_aside(target)
    if error is None:
        return (
            f"Settings file {file} is corrupt ({reason}); moved it to {aside}; using the defaults."
        )
    return (
        f"Settings file {file} is corrupt ({reason}); it could not be moved to {aside} "
        f"({_reason(error)}) and will be replaced at the next save; using the defaults."
    )


def _report_failure(store, failure, at_exit):
    problem = _problem(failure.step, failure.error)
    where = f"Settings not saved to {store.file}"
    said = f"{failure.step} failed: {_reason(failure.error)}"
    if at_exit:
        message = (
            f"{where} at exit: {said}; the file keeps what it held before, and this run's "
            "latest changes are lost."
        )
    else:
        message = (
            f"{where}: {said}; they are kept in memory, and saving is retried every "
            f"{RETRY_INTERVAL:g} s."
        )
    # A problem already told (at the read, say) is not told again at exit.
    _report_once(store, problem, message)


def _report_once(store, problem, message):
    """Reports a problem of the store's file the first time since its last good write."""
    if problem not in store.reported:
        store.reported.add(problem)
        _report(message)


def _problem(step, exc):
    """What makes two failures the same problem, to be reported once."""
    return step, type(exc), getattr(exc, "errno", None)


def _reason(exc):
    return getattr(exc, "strerror", None) or str(exc) or type(exc).__name__


def _shown(value):
    """A value as the file spells it, cut short: it may be anything."""
    try:
        text = json.dumps(value, ensure_ascii=False)
    except (TypeError, ValueError, RecursionError):
        text = repr(value)
    return text if len(text) <= 60 else text[:45] + "..." + text[-10:]


_ONE_LINE = str.maketrans({"\n": "\\n", "\r": "\\r"})


def _report(message):
    stream = sys.stderr
    if stream is not None:
        try:
            # One line in one write, so that other threads' text stays apart; a file name may
            # hold a line break.
            stream.write(message.translate(_ONE_LINE) + "\n")
        except Exception:
            pass


def _at_exit():
    with _writer.lock:
        _writer.closing.set()  # ends the writer's wait for the lock, if it is in one
        _writer.wake.notify_all()
        thread = _writer.thread
    deadline = time.monotonic() + EXIT_TIMEOUT
    _write_all(deadline, None, at_exit=True)
    # A daemon thread still running at exit is never cleaned up; this one has nothing left to
    # do, so it is let finish first.
    if thread is not None:
        thread.join(max(0.0, deadline - time.monotonic()))


atexit.register(_at_exit)
