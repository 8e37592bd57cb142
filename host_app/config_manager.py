"""The host's settings: one JSON object in the user's configuration directory, kept in memory.

HOST_APP_CONFIG_FILE, when set, names the file; otherwise it is settings.json in a folder of
our own under $XDG_CONFIG_HOME (or ~/.config). Without an absolute home folder that is not "/"
(from $HOME, else the password entry) there is no file: the settings of the run stay in memory.
The file is read once per path; after that load_config() hands out the current mapping, and
save_config() records a new one and leaves the disk to a background writer that writes at most
once per WRITE_INTERVAL (the first change after a quiet spell at once), so that a window being
dragged costs no disk write per event. flush() and the end of the process write what is still
pending.

Other instances of the application may share the file, so a write never replaces it with this
instance's mapping: under an advisory lock it reads the file again and applies only the keys
this instance set or deleted since it last read or wrote them. A symbolic link is written
through, and the file keeps its mode.

A missing file means "no settings yet". A corrupt one (or one too large to be settings) is
moved aside under a new name and reported once on stderr; the window geometry keys are checked,
since a hand-edited value must not leave the log window half-built or end the process. A file
that exists but cannot be read, is not a regular file, or is read-only is never written over:
it is reported once and the settings stay in memory until it can be. A write that fails is
reported once per distinct problem and retried later.
"""

import atexit
import contextlib
import errno
import fcntl
import json
import os
import pwd
import re
import secrets
import stat
import sys
import threading
import time

APP_FOLDER = "host_app"
FILE_NAME = "settings.json"

WRITE_INTERVAL = 0.5  # seconds between the starts of two writes of one file
RETRY_INTERVAL = 5.0  # after a failed write
MAX_DEPTH = 100  # deeper files count as corrupt: indenting them grows with the square of the depth
# Settings are a few dozen short values, some kB at most; a MiB is far beyond what any host
# stores and still parses in milliseconds, while a file of hundreds of MB took seconds to open
# the window and to save each move. Anything larger is not settings and is set aside unread.
MAX_FILE_SIZE = 1 << 20
LOCK_TIMEOUT = 5.0  # a writer holds the lock for milliseconds; this long means it is stuck
STALE_AGE = 6 * 3600  # a temporary file this old is left over, whatever process it names
MAX_STORES = 8  # paths remembered at once; the application itself uses one

# Sizes: the log window ends the process (Xlib: BadValue or BadAlloc from X_CreatePixmap) once
# it is 32708 pixels wide or high (measured on Xvfb; plain tkinter dies the same way), and how
# close to that a window may come depends on its layout. Half of it stays well clear and is
# still larger than any screen. Positions: X11 keeps them in 16 bits; larger ones wrap around.
WINDOW_KEYS = {
    "log_window_width": (1, 16384),
    "log_window_height": (1, 16384),
    "log_window_x": (-32768, 32767),
    "log_window_y": (-32768, 32767),
}

# The C encoder handles indentation too, so the text is made in its final, readable form while
# the caller waits: a few microseconds, and a value JSON cannot hold fails in the caller's hands.
_ENCODER = json.JSONEncoder(indent=2, sort_keys=True, ensure_ascii=False)
# One value as compact text: what tells whether a key changed (1, 1.0 and true all differ).
_VALUE = json.JSONEncoder(sort_keys=True, ensure_ascii=False)

READ_STEP = "reading it first"
# Ours, named after the writing process so that one left by a crash can be told from a live one.
_TEMP_NAME = re.compile(r"\.(?P<base>.+)\.(?P<pid>[1-9][0-9]{0,9})\.[0-9a-f]{16}\.tmp")


class _Store:
    """One settings file: its current mapping and the text still to be written."""

    def __init__(self, path, current, on_disk=(), recorded=None):
        self.file = None if path is None else os.path.abspath(path)  # None: memory only
        self.current = current
        self.recorded = recorded  # the text of the latest mapping accepted, to skip repeats
        # Each key's value as text, as this instance last read or wrote it: its changes are
        # what differs from this, and only those go onto what another instance may have written.
        self.written = {key: _VALUE.encode(value) for key, value in dict(on_disk).items()}
        self.pending = None
        self.next_write = 0.0
        self.io_lock = threading.Lock()  # one write of this file at a time, in order
        self.reported = set()  # write problems already reported since the last success
        self.swept = False  # stale temporary files are looked for at the first write


class _Corrupt(Exception):
    """The file holds something other than settings; `reason` says what."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


class _Failed(Exception):
    """A step of a write failed: `step` says which, `error` is why."""

    def __init__(self, step, error):
        super().__init__(step, error)
        self.step = step
        self.error = error


class _NotRegular(OSError):
    """Something at the settings path that is not a file: never read, never written over."""


_lock = threading.Lock()
_wake = threading.Condition(_lock)
_stores = {}  # by config_path(); read without the lock on the fast path
_dirty = set()
_writer = None
_closing = False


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
    path = config_path()
    store = _stores.get(path)
    if store is None:
        store = _open(path)
    return store.current


def save_config(config):
    """Makes `config` the current settings and schedules the file to be written.

    TypeError or ValueError (a value JSON cannot hold, a circular reference, more than a
    settings file may hold) reach the caller and leave the current settings as they were.
    """
    if not isinstance(config, dict):
        raise TypeError(f"settings must be a dict, not {type(config).__name__}")
    text = _ENCODER.encode(config) + "\n"
    # A character takes at most 6 bytes (an escaped lone surrogate), so most texts need no count.
    if len(text) > MAX_FILE_SIZE // 6 and len(_file_bytes(text)) > MAX_FILE_SIZE:
        raise ValueError(
            f"settings of {len(_file_bytes(text))} bytes are more than a settings "
            f"file may hold ({MAX_FILE_SIZE} bytes)"
        )
    path = config_path()
    messages = []
    late = False
    with _lock:
        store = _stores.get(path)
        if store is None:
            store = _remember(path, _unread_store(path, config, messages))
        store.current = config
        if text != store.recorded:
            store.recorded = text
            if store.file is not None:
                store.pending = text
                if store not in _dirty:  # otherwise the writer already knows when it is due
                    _dirty.add(store)
                    _start_writer()
                    _wake.notify()
                late = _closing
    for message in messages:
        _report(message)
    if late:  # the flush at exit has run already: nothing else would write this
        _write_pending(store, final=True)


def flush():
    """Writes every pending change now and returns when the files are written (or reported)."""
    with _lock:
        stores = list(dict.fromkeys([*_stores.values(), *_dirty]))
    for store in stores:
        if store.file is not None:
            _write_pending(store, final=True)


def _start_writer():
    global _writer
    if _writer is None and not _closing:
        _writer = threading.Thread(target=_write_when_due, name="settings-writer", daemon=True)
        _writer.start()


def _write_when_due():
    faults = set()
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
            except Exception as exc:  # the writer must outlive anything one write does
                if type(exc) not in faults:
                    faults.add(type(exc))
                    _report(f"Settings writer: unexpected {type(exc).__name__}: {exc}")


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
        try:
            failure = _write_file(store, text)
        except Exception as exc:  # a fault of our own must not take the change with it
            failure = _Failed("saving", exc)
        if failure is None:
            return
        with _lock:
            if store.pending is None:  # keep it for a retry unless something newer came
                store.pending = text
                store.next_write = time.monotonic() + RETRY_INTERVAL
                _dirty.add(store)
                _wake.notify()
        _report_once(
            store,
            _problem(failure.step, failure.error),
            f"Settings not saved to {store.file}: {failure.step} failed: "
            f"{_reason(failure.error)}; they are kept in memory and saving will be "
            "retried.",
        )


def _report_once(store, problem, message):
    """Reports a problem of the store's file the first time since its last successful write."""
    if problem not in store.reported:
        store.reported.add(problem)
        _report(message)


def _problem(step, exc):
    """What makes two failures the same problem, to be reported once."""
    return step, type(exc), getattr(exc, "errno", None)


def _reason(exc):
    return getattr(exc, "strerror", None) or str(exc) or type(exc).__name__


@contextlib.contextmanager
def _step(name):
    """Tags whatever goes wrong inside with the step it went wrong at."""
    try:
        yield
    except _Failed:
        raise
    except Exception as exc:
        raise _Failed(name, exc) from exc


def _write_file(store, text):
    """Puts this instance's changes into the file; returns None, or the _Failed step."""
    snapshot = json.loads(text)
    changed, deleted, written = _changes(store.written, snapshot)
    if not changed and not deleted:
        return None
    # Through a symbolic link to its target, so that the link stays a link.
    target = os.path.realpath(store.file)
    folder = os.path.dirname(target)
    try:
        with _step(f"creating the folder {folder}"):
            os.makedirs(folder, exist_ok=True)
        with _step(f"locking {_lock_path(target)}"):
            lock = _acquire(_lock_path(target))
        try:
            _merge_into(store, target, snapshot, changed, deleted)
        finally:
            os.close(lock)  # which releases the lock
    except _Failed as failure:
        return failure
    store.written = written
    store.reported.clear()
    _sync_folder(folder)
    return None


def _merge_into(store, target, snapshot, changed, deleted):
    """Applies the changes to what the file holds now and replaces it. Runs under the lock.

    With no file (or a corrupt one) left to merge with, this instance's view is all there is.
    """
    with _step(READ_STEP):
        on_disk, status = _current_content(store, target)
    if on_disk is None:
        on_disk, changed = {}, snapshot
    with _step("checking that it may be written over"):
        _require_writable(target, status)
    if not store.swept:
        store.swept = True
        _sweep_stale_temps(os.path.dirname(target), os.path.basename(target))
    on_disk.update(changed)
    for key in deleted:
        on_disk.pop(key, None)
    _replace(target, _file_bytes(_ENCODER.encode(on_disk) + "\n"), status)


def _changes(before, snapshot):
    """The keys set (with their values) and deleted since `before`, and the new `before`."""
    now = {key: _VALUE.encode(value) for key, value in snapshot.items()}
    changed = {key: snapshot[key] for key, value in now.items() if before.get(key) != value}
    deleted = [key for key in before if key not in now]
    return changed, deleted, now


def _file_bytes(text):
    # Lone surrogates (from "\ud800" in a file or a caller's string) cannot go to UTF-8 as
    # they are; written as JSON escapes they mean the same and the file stays valid.
    return text.encode("utf-8", "backslashreplace")


def _current_content(store, target):
    """What the file holds now and its status; (None, None) if nothing usable is there (a
    corrupt file is moved aside). Raises OSError when the file cannot be read or is not a
    regular file. Runs under the lock.
    """
    try:
        found = _read_file(target)
    except _Corrupt as exc:
        # Once: one that cannot be moved is replaced, but a failing write retries this.
        message = _set_aside(target, exc.reason, store.file)
        _report_once(store, ("corrupt", exc.reason), message)
        return None, None
    return found or (None, None)


def _require_writable(target, status):
    if status is None:
        return
    if not status.st_mode & 0o222 or not os.access(target, os.W_OK, effective_ids=True):
        # Root may write anything; a file with no write bit was still made read-only on purpose.
        raise PermissionError(errno.EACCES, "it is read-only")


def _replace(target, data, status):
    """Writes `data` to a temporary file beside `target` and renames it over; the file keeps
    the mode and owner it had (a new one is private to the user)."""
    if len(data) > MAX_FILE_SIZE:
        raise _Failed(
            "merging with the file",
            ValueError(
                f"the merged settings would take {len(data)} bytes, more than {MAX_FILE_SIZE}"
            ),
        )
    folder = os.path.dirname(target)
    with _step(f"creating a temporary file in {folder}"):
        temp, fd = _new_temp(folder, os.path.basename(target))
    try:
        with _step(f"writing a temporary file in {folder}"):
            with open(fd, "wb") as f:
                if status is not None:
                    _keep_owner_and_mode(f.fileno(), status)
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
        with _step("renaming the temporary file over it"):
            os.replace(temp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise


def _new_temp(folder, base):
    for _ in range(100):
        temp = os.path.join(folder, f".{base}.{os.getpid()}.{secrets.token_hex(8)}.tmp")
        try:
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | os.O_NOFOLLOW
            return temp, os.open(temp, flags, 0o600)
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free name for a temporary file")


def _keep_owner_and_mode(fd, status):
    if (status.st_uid, status.st_gid) != (os.geteuid(), os.getegid()):
        # Root saving a user's settings must not leave them root's; others cannot give files away.
        with contextlib.suppress(OSError):
            os.fchown(fd, status.st_uid, status.st_gid)
    os.fchmod(fd, stat.S_IMODE(status.st_mode))


def _sync_folder(folder):
    # The rename is only durable once the folder is on disk too; some file systems cannot
    # sync a folder, which does not make the save a failure.
    with contextlib.suppress(OSError):
        dir_fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)


def _lock_path(target):
    return target + ".lock"


def _acquire(path):
    """The lock every writer of the file takes, as a descriptor to close to release it.

    On a file of its own, since the settings file itself is replaced at each write; given up
    after LOCK_TIMEOUT rather than hang.
    """
    # Readable by all: a lock taken through a read-only descriptor is still a lock, and another
    # user's instance (root's, with the user's HOME) must be able to take it too.
    fd = os.open(
        path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK, 0o644
    )
    try:
        _require_regular(os.fstat(fd))
        deadline = time.monotonic() + LOCK_TIMEOUT
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return fd
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise TimeoutError(
                        errno.ETIMEDOUT, f"another process has held it for {LOCK_TIMEOUT:g} s"
                    ) from None
                time.sleep(0.01)
    except BaseException:
        os.close(fd)
        raise


def _sweep_stale_temps(folder, base):
    """Removes the temporary files of writers that died before their rename.

    Runs under the lock, and writers make their temporary file only while holding it, so none
    of these is being written; the pid check spares one all the same, unless it is old.
    """
    now = time.time()
    with contextlib.suppress(OSError), os.scandir(folder) as entries:
        for entry in entries:
            match = _TEMP_NAME.fullmatch(entry.name)
            if match is None or match["base"] != base:
                continue
            with contextlib.suppress(OSError):
                status = entry.stat(follow_symlinks=False)
                if not stat.S_ISREG(status.st_mode):
                    continue
                if _running(int(match["pid"])) and now - status.st_mtime < STALE_AGE:
                    continue
                os.unlink(entry.path)


def _running(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # someone else's process
        return True
    except (OverflowError, OSError):  # no process can have that number
        return False
    return True


def _open(path):
    messages = []
    with _lock:
        store = _stores.get(path)
        if store is None:
            store = _remember(path, _read(path, messages))
    for message in messages:
        _report(message)
    return store


def _remember(path, store):
    """Keeps `store` for `path`, forgetting the oldest idle stores beyond MAX_STORES: a
    process that goes through many paths (a test suite) must not keep every one."""
    _stores[path] = store
    for old_path in list(_stores):
        if len(_stores) <= MAX_STORES:
            break
        old = _stores[old_path]
        busy = old.pending is not None or old in _dirty or old.io_lock.locked()
        if old is not store and old.file is not None and not busy:
            del _stores[old_path]
    return store


def _unread_store(path, config, messages):
    """A store for a path that is saved to before anything was read from it."""
    if path is None:
        return _read(None, messages)
    return _Store(path, config)


def _read(path, messages):
    """A store for `path` holding what the file says, after the checks."""
    if path is None:
        messages.append(
            "Settings kept in memory only: there is no home folder to keep them "
            "in (HOME is not an absolute folder, and the user's password entry "
            "gives none)."
        )
        return _Store(None, {})
    file = os.path.abspath(path)
    try:
        found = _load_file(file, messages)
    except OSError as exc:
        store = _Store(path, {})
        store.reported.add(_problem(READ_STEP, exc))  # the writer meets the same problem
        messages.append(
            f"Settings not read from {file}: {_reason(exc)}; this run's settings "
            "are kept in memory, and saved there once it can be read."
        )
        return store
    if found is None:
        return _Store(path, {})
    on_disk = found[0]
    config = dict(on_disk)
    for key, (low, high) in WINDOW_KEYS.items():
        if key in config:
            value = config[key]
            if type(value) is not int or not low <= value <= high:
                del config[key]
                messages.append(
                    f"Setting {key} in {file} ignored: {_shown(value)} is "
                    f"not a whole number from {low} to {high}."
                )
    # A file that said no more than this mapping need not be written again for it.
    return _Store(path, config, on_disk, None if messages else _ENCODER.encode(config) + "\n")


def _load_file(file, messages):
    """(mapping, status) of the file at start-up, a corrupt one moved aside; None if none."""
    try:
        return _read_file(file)
    except _Corrupt as exc:
        reason = exc.reason
    target = os.path.realpath(file)
    try:
        lock = _acquire(_lock_path(target))
    except OSError as exc:
        messages.append(
            f"Settings file {file} is corrupt ({reason}); it could not be moved "
            f"aside ({_reason(exc)}) and will be replaced at the next save; "
            "using the defaults."
        )
        return None
    # Under the lock, since a writer may have replaced it with good settings meanwhile.
    try:
        return _read_file(file)
    except _Corrupt as exc:
        messages.append(_set_aside(target, exc.reason, file))
        return None
    finally:
        os.close(lock)


def _read_file(file):
    """(mapping, status) of the file, or None when there is none.

    Raises OSError when it cannot be read or is not a regular file, _Corrupt when it holds
    no settings. A FIFO or a device is never opened, and a huge file never read.
    """
    try:
        status = os.stat(file)
    except (FileNotFoundError, NotADirectoryError):
        return None
    _require_regular(status)
    try:
        fd = os.open(file, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except (FileNotFoundError, NotADirectoryError):
        return None
    with open(fd, "rb") as f:
        status = os.fstat(fd)
        _require_regular(status)  # it may have been swapped since the stat
        if status.st_size > MAX_FILE_SIZE:
            raise _Corrupt(f"it takes {status.st_size} bytes, more than settings ever do")
        raw = f.read(MAX_FILE_SIZE + 1)
    if len(raw) > MAX_FILE_SIZE:
        raise _Corrupt(f"it takes more than {MAX_FILE_SIZE} bytes")
    try:
        return _parse(raw), status
    except ValueError as exc:
        raise _Corrupt(str(exc)) from None


_KINDS = {
    stat.S_IFIFO: "a FIFO",
    stat.S_IFSOCK: "a socket",
    stat.S_IFCHR: "a character device",
    stat.S_IFBLK: "a block device",
}


def _require_regular(status):
    kind = stat.S_IFMT(status.st_mode)
    if kind == stat.S_IFREG:
        return
    if kind == stat.S_IFDIR:
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
    raise _NotRegular(f"it is {_KINDS.get(kind, 'something else')}, not a regular file")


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
        raise ValueError(f"it holds a JSON {_JSON_NAMES.get(type(config), 'value')}, not an object")
    return config


_JSON_NAMES = {
    list: "array",
    str: "string",
    int: "number",
    float: "number",
    bool: "boolean",
    type(None): "null",
}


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


def _set_aside(target, reason, file):
    """Moves a corrupt file to a name of its own, under the lock; returns the line that
    reports it. `file` is the name the settings go by, `target` the file a link leads to."""
    stamp = time.strftime("%Y%m%d-%H%M%S")
    for n in range(1, 1000):
        aside = f"{target}.corrupt-{stamp}" + (f"-{n}" if n > 1 else "")
        try:
            _move_without_overwriting(target, aside)
        except FileExistsError:
            continue
        except OSError as exc:
            return (
                f"Settings file {file} is corrupt ({reason}); it could not be moved to "
                f"{aside} ({exc.strerror or exc}) and will be replaced at the next save; "
                "using the defaults."
            )
        return (
            f"Settings file {file} is corrupt ({reason}); moved it to {aside}; using the defaults."
        )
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
            stream.write(message + "\n")  # one write, so that other threads' text stays apart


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
