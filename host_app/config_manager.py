"""The host's settings: one JSON object in the user's configuration directory.

HOST_APP_CONFIG_FILE, when set, names the file; otherwise it is settings.json in a folder of
our own under $XDG_CONFIG_HOME (or ~/.config). A missing file means "no settings yet"; a
corrupt one is reported once on stderr and treated the same, and the next save replaces it.
"""
import json
import os
import sys
import tempfile

APP_FOLDER = "host_app"
FILE_NAME = "settings.json"

# Corrupt files already reported, by (path, mtime, size), so that a window being dragged
# does not repeat the same complaint at every geometry it stores.
_reported = set()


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
    """The stored settings as a new dict; empty when there are none or they are unreadable."""
    path = config_path()
    try:
        with open(path, "rb") as f:
            raw = f.read()
            signature = (path, os.fstat(f.fileno()).st_mtime_ns, len(raw))
    except FileNotFoundError:
        return {}
    except OSError as e:
        print(f"Settings not read from {path}: {e.strerror or e}; using defaults.",
              file=sys.stderr)
        return {}
    try:
        config = json.loads(raw.decode("utf-8"))
        if not isinstance(config, dict):
            raise ValueError(f"expected a JSON object, found {type(config).__name__}")
    except ValueError as e:  # JSONDecodeError and UnicodeDecodeError are ValueErrors
        if signature not in _reported:
            _reported.add(signature)
            print(f"Settings file {path} is corrupt ({e}); using defaults.", file=sys.stderr)
        return {}
    return config


def save_config(config):
    """Writes the settings; readers see either the old file or the new one, never a part."""
    path = config_path()
    # Serialise first: a value JSON cannot hold must not cost the stored settings.
    text = json.dumps(config, indent=2, sort_keys=True, ensure_ascii=False) + "\n"
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp",
                                dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
