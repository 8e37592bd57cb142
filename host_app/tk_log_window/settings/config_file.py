"""The settings file on disk: its JSON form, a checked read, the writers' lock, the atomic
replace, the set-aside of a corrupt file and the sweep of temporary files that dead writers left.

Nothing here knows what the settings mean or when they are written: config_manager decides
that. A step of a write that fails raises Failed, which names the step.
"""

import contextlib
import errno
import fcntl
import hashlib
import json
import math
import os
import re
import secrets
import stat
import time
from typing import NamedTuple

# Settings are a few dozen short values, some kB at most; a MiB is far beyond what any host
# stores and still parses in milliseconds, while a file of hundreds of MB took seconds to open
# the window and to save each move. Anything larger is not settings and is set aside unread.
MAX_SIZE = 1 << 20
MAX_DEPTH = 100  # deeper files count as corrupt: indenting them grows with the square of the depth
STALE_AGE = 6 * 3600  # a temporary file this old (or this far in the future) is left over
LOCK_POLL = 0.01  # seconds between two tries of a lock that another process holds

# Values nested in a setting, in their final, readable form: indented, keys sorted, and only
# what every JSON reader takes (no NaN or Infinity).
_NESTED = json.JSONEncoder(indent=2, sort_keys=True, ensure_ascii=False, allow_nan=False)
_STRING = json.encoder.encode_basestring
# The longest tail a temporary name adds: ".<pid of up to 10 digits>.<16 hex digits>.tmp".
_TEMP_TAIL = 32
_TEMP_NAME = re.compile(r"\.(?P<stem>.+)\.(?P<pid>[1-9][0-9]{0,9})\.[0-9a-f]{16}\.tmp")


class Corrupt(Exception):
    """The file holds something other than settings; `reason` says what."""

    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


class NotRegular(OSError):
    """Something at the settings path that is not a file: never read, never written over."""


class Failed(Exception):
    """A step of a write failed: `step` says which, `error` is why."""

    def __init__(self, step, error):
        super().__init__(step, error)
        self.step = step
        self.error = error


class Cancelled(Exception):
    """A wait for the lock given up because the caller asked for it."""


class Contents(NamedTuple):
    mapping: dict
    status: os.stat_result
    data: bytes


@contextlib.contextmanager
def step(name):
    """Tags whatever goes wrong inside with the step it went wrong at."""
    try:
        yield
    except (Failed, Cancelled):
        raise
    except Exception as exc:
        raise Failed(name, exc) from exc


# The file's form.


def line(key, value):
    """The file's line for one setting; TypeError or ValueError when the key is not a string or
    strict JSON cannot hold the value, or a read would refuse it (too deep, too long a number)."""
    if not isinstance(key, str):
        raise TypeError(f"setting names must be strings, not {type(key).__name__}")
    return f"  {_STRING(key)}: {_value_text(value)}"


def _value_text(value):
    kind = type(value)
    if kind is str:
        return _STRING(value)
    if kind is int:
        return int.__repr__(value)  # ValueError past 4300 digits, which no read would take
    if kind is float:
        if not math.isfinite(value):
            raise ValueError(f"{value!r} is not a number that JSON can hold")
        return float.__repr__(value)
    if value is None:
        return "null"
    if kind is bool:
        return "true" if value else "false"
    if isinstance(value, (dict, list, tuple)) and _deeper_than(value, MAX_DEPTH - 1):
        raise ValueError(f"a setting is nested more than {MAX_DEPTH - 1} levels deep")
    # Each nested line one level further in, as it sits inside the file's object. JSON keeps
    # line breaks inside strings escaped, so every raw one is indentation.
    return _NESTED.encode(value).replace("\n", "\n  ")


def text(lines):
    """The file's bytes for settings given as their lines (see line())."""
    if not lines:
        return b"{}\n"
    body = ",\n".join(lines[key] for key in sorted(lines))
    # Lone surrogates (from "\ud800" in a file or a caller's string) cannot go to UTF-8 as they
    # are; written as JSON escapes they mean the same and the file stays valid.
    return ("{\n" + body + "\n}\n").encode("utf-8", "backslashreplace")


def lines_of(mapping):
    """The lines of a mapping read from a file, which holds nothing line() refuses."""
    return {key: line(key, value) for key, value in mapping.items()}


def size_over_limit(lines):
    """The size of the file these lines make when it is over MAX_SIZE, else None."""
    chars = sum(map(len, lines.values())) + 2 * len(lines) + 4
    # A character takes at most 6 bytes (an escaped lone surrogate): most texts need no count.
    if chars <= MAX_SIZE // 6:
        return None
    size = len(text(lines))
    return size if size > MAX_SIZE else None


# Reading.


def read(path):
    """What the file holds, or None when there is none (nothing there, or a file where a folder
    on the way should be). Raises OSError when it cannot be read or is not a regular file,
    Corrupt when it holds no settings. A FIFO or a device is never opened, a huge file never read.
    """
    try:
        status = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
    _require_regular(status)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except (FileNotFoundError, NotADirectoryError):
        return None
    with open(fd, "rb") as f:
        status = os.fstat(fd)
        _require_regular(status)  # it may have been swapped since the stat
        if status.st_size > MAX_SIZE:
            raise Corrupt(f"it takes {status.st_size} bytes, more than settings ever do")
        data = f.read(MAX_SIZE + 1)
    if len(data) > MAX_SIZE:
        raise Corrupt(f"it takes more than {MAX_SIZE} bytes")
    try:
        return Contents(_parse(data), status, data)
    except ValueError as exc:
        raise Corrupt(str(exc)) from None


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
    raise NotRegular(f"it is {_KINDS.get(kind, 'something else')}, not a regular file")


def _not_json(name):
    raise ValueError(f"it holds {name}, which is not JSON")


def _finite(literal):
    value = float(literal)
    if not math.isfinite(value):  # 1e400: Python reads it as infinity, which JSON cannot hold
        raise ValueError(f"it holds the number {literal[:40]}, too large for a float")
    return value


def _parse(data):
    if not data.strip():
        raise ValueError("it is empty")
    too_deep = ValueError(f"it is nested more than {MAX_DEPTH} levels deep")
    try:
        config = json.loads(data.decode("utf-8-sig"), parse_constant=_not_json, parse_float=_finite)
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


def _deeper_than(value, limit):
    stack = [(value, 1)]
    while stack:
        value, depth = stack.pop()
        if isinstance(value, (dict, list, tuple)):
            if depth > limit:
                return True
            children = value.values() if isinstance(value, dict) else value
            stack.extend((child, depth + 1) for child in children)
    return False


# Names beside the file.


def _name_max(folder):
    try:
        return os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        return 255


def _fitted(base, tail, name_max, head=""):
    """head + base + tail, with `base` cut short and a digest of it added when that would be
    longer than a name may be, so that the longest settings names still have their own."""
    name = head + base + tail
    if len(os.fsencode(name)) <= name_max:
        return name
    digest = "~" + hashlib.sha256(os.fsencode(base)).hexdigest()[:16]
    room = name_max - len(os.fsencode(head + tail + digest))
    return head + os.fsdecode(os.fsencode(base)[: max(room, 1)]) + digest + tail


def lock_path(target):
    folder, base = os.path.split(target)
    return os.path.join(folder, _fitted(base, ".lock", _name_max(folder or ".")))


def _temp_stem(base, name_max):
    # Fitted for the longest tail, so that the stem does not depend on the writer's pid.
    return _fitted(base, "x" * _TEMP_TAIL, name_max, head=".")[1:-_TEMP_TAIL]


# The lock.


@contextlib.contextmanager
def locked(target, deadline, cancel=None):
    """Holds the lock every writer of `target` takes, waiting until `deadline` (a
    time.monotonic() value) at most, and only until `cancel` (a threading.Event) is set.

    On a file of its own, since the settings file itself is replaced at each write. Raises
    Failed when the lock cannot be had, Cancelled when the wait was called off.
    """
    path = lock_path(target)
    with step(f"locking {path}"):
        fd = _acquire(path, deadline, cancel)
    try:
        yield
    finally:
        os.close(fd)  # which releases the lock


def _acquire(path, deadline, cancel):
    # Readable by all: a lock taken through a read-only descriptor is still a lock, and another
    # user's instance (root's, with the user's HOME) must be able to take it too.
    fd = os.open(
        path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK, 0o644
    )
    try:
        _require_regular(os.fstat(fd))
        started = time.monotonic()
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return fd
            except BlockingIOError:
                if cancel is not None and cancel.is_set():
                    raise Cancelled() from None
                now = time.monotonic()
                if now >= deadline:
                    raise TimeoutError(
                        errno.ETIMEDOUT,
                        f"another process has held it for the {now - started:.1f} s waited",
                    ) from None
                wait = min(LOCK_POLL, deadline - now)
                if cancel is None:
                    time.sleep(wait)
                else:
                    cancel.wait(wait)
    except BaseException:
        os.close(fd)
        raise


# Writing. Each of these runs under the lock.


def require_writable(target, status):
    if status is None:
        return
    if not status.st_mode & 0o222 or not os.access(target, os.W_OK, effective_ids=True):
        # Root may write anything; a file with no write bit was still made read-only on purpose.
        raise PermissionError(errno.EACCES, "it is read-only")


def replace(target, data, status):
    """Writes `data` to a temporary file beside `target`, renames it over and syncs the folder;
    the file keeps the mode and owner it had (a new one is private to the user)."""
    folder, base = os.path.split(target)
    with step(f"creating a temporary file in {folder}"):
        temp, fd = _new_temp(folder, base)
    try:
        with step(f"writing a temporary file in {folder}"):
            with open(fd, "wb") as f:
                if status is not None:
                    _keep_owner_and_mode(f.fileno(), status)
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
        with step("renaming the temporary file over it"):
            os.replace(temp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise
    _sync_folder(folder)


def _new_temp(folder, base):
    stem = _temp_stem(base, _name_max(folder))
    for _ in range(100):
        temp = os.path.join(folder, f".{stem}.{os.getpid()}.{secrets.token_hex(8)}.tmp")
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


def sweep(target):
    """Removes the temporary files of writers that died before their rename.

    Writers make their temporary file only while holding the lock, so none of these is being
    written; the pid check spares one all the same, unless its time is far from now.
    """
    folder, base = os.path.split(target)
    stem = _temp_stem(base, _name_max(folder))
    now = time.time()
    with contextlib.suppress(OSError), os.scandir(folder) as entries:
        for entry in entries:
            match = _TEMP_NAME.fullmatch(entry.name)
            if match is None or match["stem"] != stem:
                continue
            with contextlib.suppress(OSError):
                status = entry.stat(follow_symlinks=False)
                if not stat.S_ISREG(status.st_mode):
                    continue
                # A clock set back leaves times in the future: those count by their distance.
                if _running(int(match["pid"])) and abs(now - status.st_mtime) < STALE_AGE:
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


def set_aside(target):
    """Moves a corrupt file to a name of its own beside it, never over an earlier copy.
    Returns (the name, None), or (the name tried, the OSError) when it could not be moved."""
    folder, base = os.path.split(target)
    name_max = _name_max(folder)
    stamp = time.strftime("%Y%m%d-%H%M%S")
    for n in range(1, 1000):
        tail = f".corrupt-{stamp}" + (f"-{n}" if n > 1 else "")
        aside = os.path.join(folder, _fitted(base, tail, name_max))
        try:
            _move_without_overwriting(target, aside)
        except FileExistsError:
            continue
        except OSError as exc:
            return aside, exc
        return aside, None
    return aside, FileExistsError(errno.EEXIST, "every name for a copy is taken")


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
