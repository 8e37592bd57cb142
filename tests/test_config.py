"""The host's settings store: location, cache, throttled atomic writes, bad files, failed writes,
files shared by several instances, and what is at the path when it is not a plain file."""

import contextlib
import errno
import io
import json
import math
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types
import unittest
from unittest import mock

from runner import without_module

import config_manager
from support import pump, run_python

GEOMETRY = {
    "log_window_width": 640,
    "log_window_height": 480,
    "log_window_x": 12,
    "log_window_y": 34,
}


def files(folder):
    """What a folder holds besides the writers' lock file, which stays once made."""
    return sorted(name for name in os.listdir(folder) if not name.endswith(".json.lock"))


def nested(levels):
    """Lists inside lists, `levels` deep."""
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


def once(action):
    """`action` as a cleanup that the test may also run earlier: it runs the first time only."""
    done = []
    return lambda: done or done.append(action())


def strict_json(text):
    """`text` read as every JSON reader would: NaN and Infinity are not JSON."""

    def refuse(name):
        raise ValueError(f"{name} is not JSON")

    return json.loads(text, parse_constant=refuse)


@contextlib.contextmanager
def no_thread_switch():
    """Keeps the background writer from running between the saves made inside, as when they
    come within one write interval: what a write finds then is only their sum."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(100)
    try:
        yield
    finally:
        sys.setswitchinterval(before)


class Writes(list):
    """A stream that keeps each write apart."""

    write = list.append

    def flush(self):
        pass


class PrivateConfigFile(unittest.TestCase):
    """Each test gets its own settings path, in a folder that does not exist yet."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        # Runs before the folder goes: nothing may be left to write into it afterwards.
        self.addCleanup(config_manager.reset_for_tests)
        # The tests write with flush(): the writer's own retry of a failed write, 5 s later on
        # a loaded machine, would come in the middle of a test's repair of the file (between
        # an unlink and a write, say). A test of the retry sets an interval of its own.
        self.enterContext(mock.patch.object(config_manager, "RETRY_INTERVAL", 3600.0))
        self.tmp = tmp.name
        self.use_folder(os.path.join(self.tmp, "nested", "config"))
        self.aliases = 0

    def use_folder(self, folder):
        self.folder = folder
        self.path = os.path.join(folder, "settings.json")
        patcher = mock.patch.dict(os.environ, HOST_APP_CONFIG_FILE=self.path)
        patcher.start()
        self.addCleanup(patcher.stop)

    def write(self, content):
        os.makedirs(self.folder, exist_ok=True)
        with open(self.path, "wb") as f:
            f.write(content.encode("utf-8") if isinstance(content, str) else content)

    def on_disk(self):
        with open(self.path, encoding="utf-8") as f:
            return strict_json(f.read())

    def fresh_load(self):
        """What a new process would read: the same file, under a path the cache has not seen."""
        with self.another_instance():
            return config_manager.load_config()

    def another_instance(self):
        """Inside it, the store works as another instance sharing the file would: through a
        path of its own to the same file, and so with a store of its own."""
        self.aliases += 1
        alias = os.path.join(self.folder, *["."] * self.aliases, "settings.json")
        return mock.patch.dict(os.environ, HOST_APP_CONFIG_FILE=alias)

    @contextlib.contextmanager
    def stderr_lines(self):
        lines = []
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            yield lines
        lines.extend(err.getvalue().splitlines())

    def run_child(self, code, module=False, **env):
        # A child that runs the store alone does without the module, and under the sanitizers
        # without the slow unwinder and the leak check, which only ever concern the module.
        base = {} if module else without_module()
        return run_python(code, env={**base, "HOST_APP_CONFIG_FILE": self.path, **env})


class RoundTripTests(PrivateConfigFile):
    def test_round_trip_creates_the_folder_and_leaves_a_readable_file(self):
        config = config_manager.load_config()
        self.assertEqual(config, {})
        config.update(GEOMETRY, theme="claro", recent=["ação", "日本"], odd="x\ud800y")
        config_manager.save_config(config)
        config_manager.flush()
        self.assertEqual(files(self.folder), ["settings.json"])
        self.assertEqual(self.fresh_load(), config)
        with open(self.path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('\n  "log_window_height": 480,\n  "log_window_width": 640,', text)
        self.assertIn('"ação"', text)
        # A second save replaces the first rather than adding to it.
        config["log_window_x"] = 99
        del config["theme"]
        config_manager.save_config(config)
        config_manager.flush()
        self.assertEqual(self.fresh_load(), config)
        self.assertEqual(files(self.folder), ["settings.json"])

    def test_missing_file_is_empty_and_silent(self):
        def file_on_the_way():
            with open(os.path.join(self.tmp, "blocker"), "w"):
                pass
            self.use_folder(os.path.join(self.tmp, "blocker", "config"))

        for name, make in [
            ("nothing there", lambda: None),
            ("a file where a folder on the way should be", file_on_the_way),
        ]:
            with self.subTest(name):
                make()
                with self.stderr_lines() as err:
                    config = config_manager.load_config()
                self.assertEqual((config, err), ({}, []))

    def test_hand_edited_files_that_load_as_they_are(self):
        cases = [
            ("byte order mark", b'\xef\xbb\xbf{"theme": "claro"}', {"theme": "claro"}),
            ("spacing and CRLF", '\r\n {  "a" :1 ,\r\n"b":[ ] }\r\n', {"a": 1, "b": []}),
            (
                "huge numbers elsewhere",
                '{"seed": 1' + "0" * 400 + ', "f": 1e308}',
                {"seed": 10**400, "f": 1e308},
            ),
            (
                "nested 50 deep",
                '{"tree": ' + "[" * 50 + "]" * 50 + "}",
                {"tree": json.loads("[" * 50 + "]" * 50)},
            ),
            (
                "nested 100 levels, the most a file may be",
                '{"tree": ' + "[" * 99 + "]" * 99 + "}",
                {"tree": nested(99)},
            ),
            ("escapes", r'{"s": "\u00e7\ud800\n"}', {"s": "ç\ud800\n"}),
        ]
        for name, content, expected in cases:
            with self.subTest(name):
                self.use_folder(os.path.join(self.tmp, name))
                self.write(content)
                with self.stderr_lines() as err:
                    config = config_manager.load_config()
                self.assertEqual((config, err), (expected, []))
                # What loads must save and load back the same.
                config["saved"] = True
                config_manager.save_config(config)
                config_manager.flush()
                self.assertEqual(self.fresh_load(), config)

    def test_unusable_settings_raise_and_change_nothing(self):
        circular = {}
        circular["me"] = circular
        cases = [
            ("value JSON cannot hold", {"log_window_width": object()}, TypeError),
            ("not a dict", [("log_window_width", 640)], TypeError),
            ("keys that do not sort", {1: "a", "b": 2}, TypeError),
            ("a name that is not a string", {1: "a"}, TypeError),
            ("circular", circular, ValueError),
            # What other JSON readers reject, or read as something else.
            ("NaN", {"ratio": math.nan}, ValueError),
            ("Infinity", {"ratio": math.inf}, ValueError),
            ("-Infinity, nested", {"recent": [1, {"ratio": -math.inf}]}, ValueError),
            # What the next start would set aside as corrupt.
            ("a number too long to read back", {"seed": 10**5000}, ValueError),
            ("nested deeper than a file may be", {"tree": nested(100)}, ValueError),
        ]
        config_manager.save_config(dict(GEOMETRY))
        config_manager.flush()
        stored = config_manager.load_config()
        for name, config, error in cases:
            with self.subTest(name):
                with self.assertRaises(error):
                    config_manager.save_config(config)
                config_manager.flush()
                self.assertIs(config_manager.load_config(), stored)
                self.assertEqual(self.on_disk(), GEOMETRY)
                self.assertEqual(files(self.folder), ["settings.json"])

    def test_settings_at_the_limits_are_written_and_one_more_is_refused_at_save(self):
        limit = config_manager.MAX_FILE_SIZE
        # {"pad": "..."} takes 16 bytes besides its text; a lone surrogate is written as a
        # 6-byte escape.
        cases = [
            ("1 MiB", {"pad": "x" * (limit - 16)}, {"pad": "x" * (limit - 15)}, limit),
            (
                "1 MiB, with lone surrogates",
                {"pad": "\udc80" * 1000 + "x" * (limit - 6016)},
                {"pad": "\udc80" * 1001 + "x" * (limit - 6016)},
                limit,
            ),
            ("100 levels", {"tree": nested(99)}, {"tree": nested(100)}, None),
        ]
        for name, most, more, size in cases:
            with self.subTest(name):
                self.use_folder(os.path.join(self.tmp, name))
                with self.stderr_lines() as err:
                    config_manager.save_config(most)
                    config_manager.flush()
                    with self.assertRaises(ValueError):
                        config_manager.save_config(more)
                    config_manager.flush()
                    self.assertEqual(self.fresh_load(), most)
                self.assertEqual(err, [])
                if size is not None:
                    self.assertEqual(os.path.getsize(self.path), size)

    def test_default_location_without_the_variable(self):
        home = os.path.join(self.tmp, "home")
        xdg = os.path.join(self.tmp, "xdg")
        cases = [
            (
                "XDG_CONFIG_HOME",
                {"XDG_CONFIG_HOME": xdg, "HOME": home},
                os.path.join(xdg, "host_app", "settings.json"),
            ),
            (
                "relative XDG_CONFIG_HOME ignored",
                {"XDG_CONFIG_HOME": "rel", "HOME": home},
                os.path.join(home, ".config", "host_app", "settings.json"),
            ),
            ("home", {"HOME": home}, os.path.join(home, ".config", "host_app", "settings.json")),
            (
                "empty variable",
                {"HOST_APP_CONFIG_FILE": "", "HOME": home},
                os.path.join(home, ".config", "host_app", "settings.json"),
            ),
        ]
        for name, env, expected in cases:
            with self.subTest(name), mock.patch.dict(os.environ, env):
                if "HOST_APP_CONFIG_FILE" not in env:
                    del os.environ["HOST_APP_CONFIG_FILE"]
                if "XDG_CONFIG_HOME" not in env:
                    os.environ.pop("XDG_CONFIG_HOME", None)
                self.assertEqual(config_manager.config_path(), expected)
                config_manager.save_config({"case": name})
                config_manager.flush()
                with open(expected, encoding="utf-8") as f:
                    self.assertEqual(json.load(f), {"case": name})
                self.assertEqual(config_manager.load_config(), {"case": name})


class CacheTests(PrivateConfigFile):
    def test_later_loads_do_not_read_the_file(self):
        self.write('{"theme": "claro"}')
        first = config_manager.load_config()
        self.write('{"theme": "changed behind its back"}')
        with mock.patch("builtins.open", side_effect=AssertionError("file opened")):
            again = config_manager.load_config()
        self.assertIs(again, first)
        self.assertEqual(again, {"theme": "claro"})

    def test_saved_mapping_becomes_the_current_one_per_path(self):
        first = config_manager.load_config()
        saved = {"theme": "escuro"}
        config_manager.save_config(saved)
        self.assertIs(config_manager.load_config(), saved)
        self.assertIsNot(saved, first)
        # Another path has settings of its own; coming back finds the same mapping again.
        other = os.path.join(self.tmp, "other", "settings.json")
        os.makedirs(os.path.dirname(other))
        with open(other, "w", encoding="utf-8") as f:
            f.write('{"theme": "outro"}')
        with mock.patch.dict(os.environ, HOST_APP_CONFIG_FILE=other):
            self.assertEqual(config_manager.load_config(), {"theme": "outro"})
        self.assertIs(config_manager.load_config(), saved)


class WriteTests(PrivateConfigFile):
    def test_first_change_is_written_without_waiting_for_flush(self):
        config_manager.save_config(dict(GEOMETRY))
        self.assertTrue(pump(None, lambda: os.path.exists(self.path)))
        self.assertEqual(self.on_disk(), GEOMETRY)

    def test_a_change_after_a_quiet_spell_is_written_without_waiting_for_flush(self):
        config = dict(GEOMETRY)
        for x in range(3):
            with self.subTest(x=x):
                if x:  # quiet for longer than a write interval: the writer has gone idle
                    time.sleep(1.5 * config_manager.WRITE_INTERVAL)
                config["log_window_x"] = x
                config_manager.save_config(config)
                self.assertTrue(
                    pump(None, lambda: os.path.exists(self.path) and self.on_disk() == config)
                )

    def test_many_saves_give_few_writes_and_flush_writes_the_last(self):
        config = dict(GEOMETRY)
        pace = threading.Event()
        with mock.patch("os.replace", wraps=os.replace) as replace:
            start = time.monotonic()
            for x in range(200):
                config["log_window_x"] = x
                config_manager.save_config(config)
                pace.wait(0.002)  # saves come as a dragged window sends them, ms apart
            config_manager.flush()
            elapsed = time.monotonic() - start
            self.assertEqual(self.on_disk(), config)
            # At most one write per interval, one to start with and the flush.
            self.assertLessEqual(
                replace.call_count, 2 + int(elapsed / config_manager.WRITE_INTERVAL)
            )
            writes = replace.call_count
            config_manager.save_config(dict(config))  # nothing changed
            config_manager.flush()
            self.assertEqual(replace.call_count, writes)

    def test_saves_from_many_threads_end_with_the_current_mapping_on_disk(self):
        errors = []

        def saver(name):
            try:
                for n in range(200):
                    config_manager.save_config({"thread": name, "n": n})
            except Exception as exc:
                errors.append(exc)

        threads = [threading.Thread(target=saver, args=(name,)) for name in "abcd"]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        config_manager.flush()
        self.assertEqual(errors, [])
        current = config_manager.load_config()
        self.assertEqual(current["n"], 199)
        self.assertEqual(self.fresh_load(), current)

    def test_exit_writes_the_last_change(self):
        cases = [
            (
                "saved while running",
                """
                      import config_manager
                      for n in range(300):
                          config_manager.save_config({"n": n})
                  """,
            ),
            (
                "saved by an exit handler that runs after the store's own",
                """
                      import atexit
                      atexit.register(lambda: config_manager.save_config({"n": 299}))
                      import config_manager
                      config_manager.save_config({"n": 0})
                  """,
            ),
        ]
        for name, code in cases:
            with self.subTest(name):
                self.use_folder(os.path.join(self.tmp, name))
                done = self.run_child(code)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual(self.on_disk(), {"n": 299})
                self.assertEqual(files(self.folder), ["settings.json"])

    def test_a_stuck_lock_holder_neither_holds_up_the_exit_nor_goes_unsaid(self):
        self.write(json.dumps(GEOMETRY))
        holder = subprocess.Popen(
            [sys.executable, "-c", HOLD_LOCK, self.path + ".lock"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), "held\n")
        # However long a write during the run may wait for the lock, the exit waits briefly:
        # a store that waited for it would hold this child up for an hour.
        done = self.run_child("""
            import config_manager
            config_manager.LOCK_TIMEOUT = 3600
            config = config_manager.load_config()
            config["log_window_x"] = 99
            config_manager.save_config(config)
        """)
        self.assertEqual(done.returncode, 0, done.stderr)
        err = done.stderr.splitlines()
        self.assertEqual(len(err), 1, err)
        for part in (self.path, "at exit", "locking", "lost"):
            self.assertIn(part, err[0])
        self.assertEqual(self.on_disk(), GEOMETRY)

    def test_crash_before_the_rename_leaves_the_old_file_intact(self):
        done = self.run_child("""
            import os
            import config_manager
            config_manager.save_config({"version": 1})
            config_manager.flush()
            os.replace = lambda *args, **kwargs: os._exit(3)
            config_manager.save_config({"version": 2, "padding": "x" * 100000})
            config_manager.flush()
            os._exit(0)
        """)
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertEqual(self.on_disk(), {"version": 1})


# Holds the writers' lock (the file named by its argument) until its stdin closes.
HOLD_LOCK = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


class CorruptFileTests(PrivateConfigFile):
    def test_corrupt_file_is_moved_aside_reported_once_and_replaced_by_defaults(self):
        cases = [
            ("not json", b'{"log_window_width": 6'),
            ("empty", b""),
            ("only spaces", b" \n"),
            ("an array", b"[640, 480]"),
            ("a string", b'"settings"'),
            ("not utf-8", b'{"a": "\xff\xfe"}'),
            ("utf-16", '{"a": 1}'.encode("utf-16")),
            ("integer too long to read", b'{"seed": 1' + b"0" * 5000 + b"}"),
            ("nested deeper than any setting", b'{"a": ' + b"[" * 500 + b"]" * 500 + b"}"),
            (
                "nested 101 levels, one more than a file may be",
                b'{"a": ' + b"[" * 100 + b"]" * 100 + b"}",
            ),
            ("NaN, which is not JSON", b'{"ratio": NaN}'),
            ("-Infinity, which is not JSON", b'{"a": [-Infinity]}'),
            ("a number too large for a float", b'{"f": 1e400}'),
            ("nested past the parser", b'{"a": ' + b"[" * 100000 + b"]" * 100000 + b"}"),
        ]
        for name, content in cases:
            with self.subTest(name):
                self.use_folder(os.path.join(self.tmp, name))
                self.write(content)
                with self.stderr_lines() as err:
                    config = config_manager.load_config()
                self.assertEqual(config, {})
                self.assertEqual(len(err), 1, err)
                self.assertIn(self.path, err[0])
                [aside] = files(self.folder)
                self.assertRegex(aside, r"^settings\.json\.corrupt-\d{8}-\d{6}$")
                self.assertIn(os.path.join(self.folder, aside), err[0])
                with open(os.path.join(self.folder, aside), "rb") as f:
                    self.assertEqual(f.read(), content)
                # Once only; and the next save writes good settings in its place.
                with self.stderr_lines() as err:
                    config_manager.load_config()
                    config.update(GEOMETRY)
                    config_manager.save_config(config)
                    config_manager.flush()
                self.assertEqual(err, [])
                self.assertEqual(self.fresh_load(), GEOMETRY)

    def test_earlier_copies_are_never_overwritten(self):
        os.makedirs(self.folder)
        earlier = self.path + ".corrupt-20261222-184500"
        for name in (earlier, earlier + "-2"):
            with open(name, "w") as f:
                f.write("earlier")
        self.write("{broken")
        with (
            mock.patch("time.strftime", return_value="20261222-184500"),
            self.stderr_lines() as err,
        ):
            self.assertEqual(config_manager.load_config(), {})
        self.assertIn(earlier + "-3", err[0])
        for name, content in [
            (earlier, "earlier"),
            (earlier + "-2", "earlier"),
            (earlier + "-3", "{broken"),
        ]:
            with open(name) as f:
                self.assertEqual(f.read(), content)

    def test_file_spoilt_after_start_up_is_moved_aside_by_the_next_write(self):
        self.write(json.dumps({"theme": "claro"}))
        config = config_manager.load_config()
        self.write('{"theme": "cla')  # an editor that does not write atomically, mid-save
        with self.stderr_lines() as err:
            config["language"] = "pt"
            config_manager.save_config(config)
            config_manager.flush()
        self.assertEqual(len(err), 1, err)
        [aside] = [name for name in files(self.folder) if name != "settings.json"]
        self.assertIn(os.path.join(self.folder, aside), err[0])
        with open(os.path.join(self.folder, aside)) as f:
            self.assertEqual(f.read(), '{"theme": "cla')
        self.assertEqual(self.on_disk(), {"theme": "claro", "language": "pt"})

    def test_window_keys_must_be_plausible_integers(self):
        cases = [
            ("log_window_width", "640", True),
            ("log_window_width", "1", True),
            ("log_window_height", "16384", True),
            ("log_window_x", "-32768", True),
            ("log_window_y", "32767", True),
            ("log_window_width", "0", False),
            ("log_window_height", "-5", False),
            ("log_window_width", "16385", False),
            ("log_window_height", "32707", False),
            ("log_window_width", "32767", False),
            ("log_window_width", "32768", False),
            ("log_window_height", "40000", False),
            ("log_window_width", str(2**31 - 1), False),
            ("log_window_x", "-32769", False),
            ("log_window_y", "32768", False),
            ("log_window_x", "1" + "0" * 30, False),
            ("log_window_width", '"800"', False),
            ("log_window_width", "800.0", False),
            ("log_window_height", "6e2", False),
            ("log_window_x", "true", False),
            ("log_window_y", "false", False),
            ("log_window_y", "null", False),
            ("log_window_width", "[800]", False),
            ("log_window_height", '{"h": 600}', False),
        ]
        for key, literal, kept in cases:
            with self.subTest(key=key, value=literal):
                self.use_folder(os.path.join(self.tmp, f"{key} {literal}"))
                self.write(f'{{"theme": "claro", "{key}": {literal}, "other": {literal}}}')
                with self.stderr_lines() as err:
                    config = config_manager.load_config()
                value = json.loads(literal)
                expected = {"theme": "claro", "other": value}
                if kept:
                    self.assertEqual((config, err), (dict(expected, **{key: value}), []))
                    continue
                self.assertEqual(config, expected)
                self.assertEqual(len(err), 1, err)
                self.assertIn(key, err[0])
                self.assertIn(f" {json.dumps(value)} ", err[0])
                self.assertIn(self.path, err[0])

    def test_window_keys_are_checked_at_save_too_and_refused_values_put_back(self):
        cases = [
            ("log_window_width", 16384, True),
            ("log_window_x", -32768, True),
            ("log_window_y", 32767, True),
            ("log_window_width", 800.0, False),
            ("log_window_width", True, False),
            ("log_window_height", -5, False),
            ("log_window_height", 0, False),
            ("log_window_width", "800", False),
            ("log_window_height", None, False),
            ("log_window_width", 16385, False),
            ("log_window_x", 32768, False),
            ("log_window_y", -32769, False),
            ("log_window_x", 1.5, False),
        ]
        for key, value, kept in cases:
            with self.subTest(key=key, value=value):
                self.use_folder(os.path.join(self.tmp, f"{key} {value!r}"))
                self.write(json.dumps({"theme": "claro", **GEOMETRY}))
                config = config_manager.load_config()
                # As log_manager saves a geometry: into the mapping load_config() hands out.
                config[key] = value
                config["theme"] = "escuro"
                if kept:
                    config_manager.save_config(config)
                    config_manager.flush()
                    self.assertEqual(self.on_disk(), config)
                    continue
                with self.assertRaisesRegex(ValueError, key):
                    config_manager.save_config(config)
                # Unless put back, the next log window would be built from the refused value.
                self.assertIs(config_manager.load_config(), config)
                self.assertEqual(config, {"theme": "escuro", **GEOMETRY})
                with self.assertRaisesRegex(ValueError, key):
                    config_manager.save_config({**GEOMETRY, key: value})
                config_manager.flush()
                self.assertEqual(self.on_disk(), {"theme": "claro", **GEOMETRY})
                # The refusal took nothing else with it: the next save writes the rest.
                config_manager.save_config(config)
                config_manager.flush()
                self.assertEqual(self.on_disk(), config)

    def test_a_window_key_dropped_at_start_leaves_the_file_at_the_next_write(self):
        self.write('{"theme": "claro", "log_window_width": 0}')
        with self.stderr_lines() as err:
            config = config_manager.load_config()
        self.assertEqual(len(err), 1, err)
        config["language"] = "pt"
        config_manager.save_config(config)
        config_manager.flush()
        self.assertEqual(self.on_disk(), {"theme": "claro", "language": "pt"})
        with self.stderr_lines() as err:
            self.assertEqual(self.fresh_load(), {"theme": "claro", "language": "pt"})
        self.assertEqual(err, [])

    def test_huge_values_are_reported_cut_short(self):
        self.write('{"log_window_width": "' + "w" * 100000 + '"}')
        with self.stderr_lines() as err:
            self.assertEqual(config_manager.load_config(), {})
        self.assertEqual(len(err), 1, err)
        self.assertLess(len(err[0]), 400)


class FailedWriteTests(PrivateConfigFile):
    def test_failed_writes_are_reported_once_and_retried(self):
        def file_as_folder():
            self.use_folder(os.path.join(self.tmp, "blocker", "config"))
            blocker = os.path.join(self.tmp, "blocker")
            with open(blocker, "w"):
                pass
            return self.tmp, lambda: os.unlink(blocker)

        def folder_as_file():
            os.makedirs(os.path.join(self.path, "inside"))
            return self.path, lambda: shutil.rmtree(self.path)

        def disk_full():
            self.write(json.dumps(GEOMETRY))
            full = mock.patch("os.fsync", side_effect=OSError(errno.ENOSPC, "No space left"))
            full.start()
            return self.folder, full.stop

        cases = [
            ("a file where the folder should be", file_as_folder, "Not a directory"),
            ("a folder where the file should be", folder_as_file, "Is a directory"),
            ("disk full", disk_full, "No space left"),
        ]
        for name, make_problem, reason in cases:
            with self.subTest(name):
                self.use_folder(os.path.join(self.tmp, name))
                watched, undo = make_problem()
                solve = once(undo)
                self.addCleanup(solve)
                before = files(watched)
                config = dict(GEOMETRY)
                with self.stderr_lines() as err:
                    for x in range(30):
                        config["log_window_x"] = x
                        config_manager.save_config(config)
                        config_manager.flush()
                self.assertEqual(len(err), 1, err)
                self.assertIn(self.path, err[0])
                self.assertIn(reason, err[0])
                self.assertIs(config_manager.load_config(), config)
                self.assertEqual(files(watched), before)  # no temporary file
                solve()
                with self.stderr_lines() as err:
                    config_manager.flush()
                self.assertEqual(err, [])
                self.assertEqual(self.fresh_load(), config)

    def test_a_failed_write_is_retried_by_itself_and_never_undoes_a_newer_save(self):
        self.write(json.dumps(GEOMETRY))  # so that the retry merges its changes into a file
        first = {**GEOMETRY, "log_window_x": 1, "log_window_y": 7}
        newer = {**first, "log_window_x": 2, "theme": "claro"}
        real = config_manager._write_file
        attempts = []
        written = threading.Event()

        def failing_twice(*args):
            attempts.append(time.monotonic())
            if len(attempts) == 1:
                config_manager.save_config(newer)  # made while the first write is under way
            if len(attempts) <= 2:
                raise OSError(errno.EIO, "Input/output error")
            real(*args)
            written.set()

        retry = 0.2
        with (
            mock.patch.object(config_manager, "RETRY_INTERVAL", retry),
            mock.patch.object(config_manager, "_write_file", failing_twice),
            self.stderr_lines() as err,
        ):
            config_manager.save_config(first)
            self.assertTrue(pump(None, written.is_set), attempts)
        # x from the newer save, y from the one that failed: each key's last save.
        self.assertEqual(self.on_disk(), newer)
        self.assertEqual(len(err), 1, err)
        self.assertIn("Input/output error", err[0])
        gaps = [later - earlier for earlier, later in zip(attempts, attempts[1:])]
        self.assertTrue(all(gap >= retry for gap in gaps), gaps)

    def test_a_problem_that_comes_back_after_a_good_write_is_reported_again(self):
        config = dict(GEOMETRY)
        with self.stderr_lines() as err:
            for x in range(0, 6, 2):
                with mock.patch("os.fsync", side_effect=OSError(errno.ENOSPC, "No space left")):
                    for n in (x, x + 1):
                        config["log_window_x"] = n
                        config_manager.save_config(config)
                        config_manager.flush()
                config_manager.flush()  # the disk has room again
                self.assertEqual(self.on_disk(), config)
        self.assertEqual(len(err), 3, err)
        self.assertTrue(all("No space left" in line for line in err), err)

    def test_each_report_is_a_line_of_its_own(self):
        def blocked():
            with open(os.path.join(self.tmp, "blocker"), "w"):
                pass
            self.use_folder(os.path.join(self.tmp, "blocker", "a\nb"))
            config_manager.save_config({"theme": "claro"})

        def corrupt():
            self.use_folder(os.path.join(self.tmp, "c\nd", "config"))
            self.write("{broken")
            config_manager.load_config()

        for name, report in [("a failed write", blocked), ("a corrupt file", corrupt)]:
            with self.subTest(name):
                writes = Writes()
                with contextlib.redirect_stderr(writes):
                    report()
                    config_manager.flush()
                self.assertEqual(len(writes), 1, writes)
                self.assertEqual(writes[0].count("\n"), 1, writes)
                self.assertTrue(writes[0].endswith("\n"), writes)

    def test_read_only_folder(self):
        # Root ignores permission bits, so the child gives up its privileges first; the
        # folders on the way must let that user through.
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        self.use_folder(os.path.join(top, "config"))
        self.write(json.dumps({"theme": "claro", **GEOMETRY}))
        os.chmod(top, 0o755)
        os.chmod(self.path, 0o644)
        os.chmod(self.folder, 0o555)
        self.addCleanup(os.chmod, self.folder, stat.S_IRWXU)
        # Without the sanitizer: its log folder is not that user's, and the module is not loaded.
        done = self.run_child(
            """
            import json, os, pwd, sys
            import config_manager
            # Read now what the store and an error report import later: the interpreter may
            # live under root's home, out of that user's reach.
            import encodings.utf_8_sig, traceback
            if os.geteuid() == 0:
                nobody = pwd.getpwnam("nobody")
                try:
                    os.setgroups([])
                    os.setgid(nobody.pw_gid)
                    os.setuid(nobody.pw_uid)
                except OSError:
                    sys.exit(77)
            config = config_manager.load_config()
            for x in range(50):
                config["log_window_x"] = x
                config_manager.save_config(config)
                config_manager.flush()
            print(json.dumps(config_manager.load_config()))
        """,
            LD_PRELOAD="",
        )
        if done.returncode == 77:
            self.skipTest("cannot drop root privileges here")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(
            json.loads(done.stdout), {"theme": "claro", **GEOMETRY, "log_window_x": 49}
        )
        err = done.stderr.splitlines()
        self.assertEqual(len(err), 1, err)
        self.assertIn(self.path, err[0])
        self.assertIn("Permission denied", err[0])
        self.assertEqual(self.on_disk(), {"theme": "claro", **GEOMETRY})
        self.assertEqual(files(self.folder), ["settings.json"])


# A child that loads, changes one key, saves and prints what it holds; with a timeout, since a
# store that opens a FIFO would wait for a writer forever.
LOAD_CHANGE_SAVE = """
    import json
    import config_manager
    config = config_manager.load_config()
    config["language"] = "pt"
    config_manager.save_config(config)
    config_manager.flush()
    print(json.dumps(config_manager.load_config()))
"""


class NeverOverwrittenTests(PrivateConfigFile):
    """A file the store cannot read, or may not write, keeps its content."""

    def test_file_that_cannot_be_read_or_is_read_only_is_kept_and_merged_later(self):
        def symlink_loop():
            os.makedirs(self.folder)
            os.symlink(self.path, self.path)

            def repair():
                os.unlink(self.path)
                self.write(json.dumps({"theme": "claro"}))

            return repair

        def mode(bits):
            def make():
                self.write(json.dumps({"theme": "claro"}))
                os.chmod(self.path, bits)
                return lambda: os.chmod(self.path, 0o644)

            return make

        # As root, mode 000 is readable but still not writable; as anyone else it is not read.
        cases = [
            ("symlink loop", symlink_loop, "Too many levels of symbolic links"),
            ("mode 000", mode(0o000), None),
            ("mode 444", mode(0o444), "read-only"),
        ]
        for name, make_problem, reason in cases:
            with self.subTest(name):
                self.use_folder(os.path.join(self.tmp, name))
                repair = once(make_problem())
                self.addCleanup(repair)
                before = os.lstat(self.path)
                with self.stderr_lines() as err:
                    config = config_manager.load_config()
                    for x in range(5):
                        config["log_window_x"] = x
                        config_manager.save_config(config)
                        config_manager.flush()
                self.assertEqual(len(err), 1, err)
                self.assertIn(self.path, err[0])
                if reason:
                    self.assertIn(reason, err[0])
                self.assertIs(config_manager.load_config(), config)
                after = os.lstat(self.path)
                self.assertEqual(
                    (after.st_ino, after.st_mode, after.st_mtime_ns),
                    (before.st_ino, before.st_mode, before.st_mtime_ns),
                )
                self.assertEqual(files(self.folder), ["settings.json"])
                # Once it can be read and written, this run's change joins what it held.
                repair()
                with self.stderr_lines() as err:
                    config_manager.flush()
                self.assertEqual(err, [])
                self.assertEqual(self.on_disk(), {"theme": "claro", "log_window_x": 4})

    def test_out_of_file_descriptors_at_start_up(self):
        self.write(json.dumps({"theme": "claro", **GEOMETRY}))
        # Without the sanitizer, which needs descriptors of its own.
        done = self.run_child(
            """
            import json, os, resource
            import config_manager
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(64, hard), hard))
            held = []
            try:
                while True:
                    held.append(os.open(os.devnull, os.O_RDONLY))
            except OSError:
                pass
            config = config_manager.load_config()
            for fd in held:
                os.close(fd)
            config["language"] = "pt"
            config_manager.save_config(config)
            config_manager.flush()
            print(json.dumps(config))
        """,
            LD_PRELOAD="",
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout), {"language": "pt"})
        err = done.stderr.splitlines()
        self.assertEqual(len(err), 1, err)
        self.assertIn(self.path, err[0])
        self.assertIn("Too many open files", err[0])
        self.assertEqual(self.on_disk(), {"theme": "claro", **GEOMETRY, "language": "pt"})


class NotAFileTests(PrivateConfigFile):
    def test_what_is_not_a_regular_file_is_refused_without_waiting(self):
        def fifo(path):
            os.mkfifo(path)
            return stat.S_ISFIFO

        def unix_socket(path):
            server = socket.socket(socket.AF_UNIX)
            self.addCleanup(server.close)
            server.bind(path)
            return stat.S_ISSOCK

        def folder(path):
            os.mkdir(path)
            return stat.S_ISDIR

        def link_to_fifo(path):
            os.mkfifo(path + ".fifo")
            os.symlink(path + ".fifo", path)
            return stat.S_ISFIFO

        cases = [
            ("FIFO", fifo, "FIFO"),
            ("socket", unix_socket, "socket"),
            ("folder", folder, "Is a directory"),
            ("link to a FIFO", link_to_fifo, "FIFO"),
        ]
        for name, make, reason in cases:
            with self.subTest(name):
                self.use_folder(os.path.join(self.tmp, name))
                os.makedirs(self.folder)
                still = make(self.path)
                done = run_python(
                    LOAD_CHANGE_SAVE,
                    env={**without_module(), "HOST_APP_CONFIG_FILE": self.path},
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(json.loads(done.stdout), {"language": "pt"})
                err = done.stderr.splitlines()
                self.assertEqual(len(err), 1, err)
                self.assertIn(self.path, err[0])
                self.assertIn(reason, err[0])
                self.assertTrue(still(os.stat(self.path).st_mode))

    def test_file_larger_than_any_settings_is_set_aside_unread(self):
        limit = getattr(config_manager, "MAX_FILE_SIZE", 1 << 20)

        def sized(size):
            text = '{"pad": ""}'
            return text[:-2] + "x" * (size - len(text)) + text[-2:]

        for name, size, kept in [
            ("at the limit", limit, True),
            ("one byte more", limit + 1, False),
            ("a hundred times more", 100 * limit, False),
        ]:
            with self.subTest(name):
                self.use_folder(os.path.join(self.tmp, name))
                self.write(sized(size))
                with self.stderr_lines() as err:
                    config = config_manager.load_config()
                if kept:
                    self.assertEqual((len(config["pad"]), err), (size - 11, []))
                    continue
                self.assertEqual(config, {})
                self.assertEqual(len(err), 1, err)
                [aside] = files(self.folder)
                self.assertRegex(aside, r"^settings\.json\.corrupt-")
                self.assertIn(os.path.join(self.folder, aside), err[0])
                self.assertEqual(os.path.getsize(os.path.join(self.folder, aside)), size)

    def test_settings_too_large_for_a_file_are_refused_by_save(self):
        config_manager.save_config(dict(GEOMETRY))
        config_manager.flush()
        limit = getattr(config_manager, "MAX_FILE_SIZE", 1 << 20)
        for name, value in [
            ("plain text", "x" * limit),
            ("lone surrogates", "\udc80" * (limit // 5)),
        ]:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    config_manager.save_config({"pad": value})
                config_manager.flush()
                self.assertEqual(config_manager.load_config(), GEOMETRY)
                self.assertEqual(self.on_disk(), GEOMETRY)


class SharedFileTests(PrivateConfigFile):
    def test_two_instances_saving_at_once_keep_each_others_keys(self):
        self.write(json.dumps({"theme": "claro", "gone": True, "kept": 1}))
        code = textwrap.dedent("""
            import os, sys
            import config_manager
            name = os.environ["WRITER"]
            config = config_manager.load_config()
            print("ready", flush=True)
            sys.stdin.readline()
            if name == "a":
                del config["gone"]
                config["theme"] = "escuro"
            for n in range(40):
                config[f"{name}{n}"] = n
                config_manager.save_config(config)
                config_manager.flush()
        """)
        writers = [
            subprocess.Popen(
                [sys.executable, "-c", code],
                text=True,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=dict(
                    os.environ, **without_module(), HOST_APP_CONFIG_FILE=self.path, WRITER=name
                ),
            )
            for name in "ab"
        ]
        for writer in writers:
            self.addCleanup(writer.kill)
            self.assertEqual(writer.stdout.readline(), "ready\n")  # both have read the file
        for writer in writers:
            writer.stdin.write("go\n")
            writer.stdin.flush()
        for writer in writers:
            out, err = writer.communicate(timeout=60)
            self.assertEqual((writer.returncode, err), (0, ""))
        expected = {
            "theme": "escuro",
            "kept": 1,
            **{f"{name}{n}": n for name in "ab" for n in range(40)},
        }
        self.assertEqual(self.on_disk(), expected)
        self.assertEqual(files(self.folder), ["settings.json"])

    def test_the_last_save_of_a_key_wins_between_two_processes(self):
        self.write(json.dumps(GEOMETRY))
        # A drag away and back, within one write interval, after another instance's save.
        code = textwrap.dedent("""
            import sys
            import config_manager
            config = config_manager.load_config()
            print("ready", flush=True)
            sys.stdin.readline()
            sys.setswitchinterval(100)  # no write between the two saves
            config["log_window_x"] = 300
            config_manager.save_config(config)
            config["log_window_x"] = 12
            config_manager.save_config(config)
        """)
        dragging = subprocess.Popen(
            [sys.executable, "-c", code],
            text=True,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=dict(os.environ, **without_module(), HOST_APP_CONFIG_FILE=self.path),
        )
        self.addCleanup(dragging.kill)
        self.assertEqual(dragging.stdout.readline(), "ready\n")
        other = self.run_child("""
            import config_manager
            config = config_manager.load_config()
            config["log_window_x"] = 500
            config_manager.save_config(config)
        """)
        self.assertEqual((other.returncode, other.stderr), (0, ""))
        self.assertEqual(self.on_disk()["log_window_x"], 500)
        out, err = dragging.communicate("go\n", timeout=60)
        self.assertEqual((dragging.returncode, err), (0, ""))
        self.assertEqual(self.on_disk(), GEOMETRY)

    def test_each_key_holds_its_last_save_whichever_instance_made_it(self):
        gone = object()
        # What the other instance saves, then what this one saves within one write interval,
        # and what the file then holds; both read {"x": 100, "y": 1} first.
        cases = [
            ("set back to the value it read", [("x", 500)], [("x", 300), ("x", 100)], {}),
            ("deleted and set again", [("x", 500)], [("x", gone), ("x", 100)], {}),
            ("set back after the other deleted it", [("x", gone)], [("x", 3), ("x", 100)], {}),
            ("set and deleted again", [("z", 7)], [("z", 3), ("z", gone)], {}),
            ("left alone", [("x", 500)], [("y", 2)], {"x": 500, "y": 2}),
        ]

        def save_in_turn(config, steps):
            for key, value in steps:
                if value is gone:
                    del config[key]
                else:
                    config[key] = value
                config_manager.save_config(config)

        for name, theirs, ours, changed in cases:
            with self.subTest(name):
                self.use_folder(os.path.join(self.tmp, name))
                self.write(json.dumps({"x": 100, "y": 1}))
                config = config_manager.load_config()
                with self.another_instance():
                    save_in_turn(config_manager.load_config(), theirs)
                    config_manager.flush()
                with no_thread_switch():
                    save_in_turn(config, ours)
                config_manager.flush()
                self.assertEqual(self.on_disk(), {"x": 100, "y": 1, **changed})

    def test_temporary_files_of_dead_writers_are_removed_and_others_kept(self):
        killed = self.run_child("""
            import os, signal
            import config_manager
            config_manager.save_config({"version": 1})
            config_manager.flush()
            os.replace = lambda *args, **kwargs: os.kill(os.getpid(), signal.SIGKILL)
            config_manager.save_config({"version": 2})
            config_manager.flush()
        """)
        self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
        [left] = [name for name in files(self.folder) if name.endswith(".tmp")]
        sleeper = subprocess.Popen(["sleep", "300"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        finished = subprocess.Popen(["true"])
        finished.wait()
        hex16 = "0123456789abcdef"
        planted = {
            f".settings.json.{finished.pid}.{hex16}.tmp": False,  # its writer is gone
            f".settings.json.{sleeper.pid}.{hex16}.tmp": True,  # a live process's
            f".settings.json.{os.getpid()}.{hex16}.tmp": True,  # this process's
            f".settings.json.{sleeper.pid}.{hex16[::-1]}.tmp": False,  # live, but old
            f".settings.json.{sleeper.pid}.{hex16[1:]}0.tmp": False,  # live, but dated years on
            ".settings.json.k3j_x9q2.tmp": True,  # not named as ours
            f".other.json.{finished.pid}.{hex16}.tmp": True,
        }  # another file's
        for name in planted:
            with open(os.path.join(self.folder, name), "w") as f:
                f.write("partial")
        week_ago = time.time() - 7 * 24 * 3600
        os.utime(
            os.path.join(self.folder, f".settings.json.{sleeper.pid}.{hex16[::-1]}.tmp"),
            (week_ago, week_ago),
        )
        years_on = time.time() + 3 * 365 * 24 * 3600  # written while the clock was wrong
        os.utime(
            os.path.join(self.folder, f".settings.json.{sleeper.pid}.{hex16[1:]}0.tmp"),
            (years_on, years_on),
        )
        with self.stderr_lines() as err:
            config = self.fresh_load()
            config["version"] = 3
            config_manager.save_config(config)
            config_manager.flush()
        self.assertEqual(err, [])
        self.assertEqual(self.on_disk(), {"version": 3})
        kept = sorted(["settings.json", *(name for name, stays in planted.items() if stays)])
        self.assertEqual(files(self.folder), kept)
        self.assertNotIn(left, files(self.folder))

    def test_the_longest_file_names_are_written_and_set_aside(self):
        # The names beside the file (the lock, temporary files, a corrupt copy) add to its own;
        # past NAME_MAX they are cut short rather than never made.
        for size in (200, 225, 226, 240, 250, 251, 255):
            for letter in ("s", "ç"):  # one byte, or two, so that a cut may fall inside one
                body = letter * ((size - 5) // len(letter.encode()))
                name = "s" * (size - 5 - len(body.encode())) + body + ".json"
                with self.subTest(bytes=size, letter=letter):
                    self.assertEqual(len(name.encode()), size)
                    folder = os.path.join(self.tmp, f"{size}{letter}")
                    os.makedirs(folder)
                    path = os.path.join(folder, name)
                    with open(path, "w") as f:
                        f.write("{broken")
                    with (
                        mock.patch.dict(os.environ, HOST_APP_CONFIG_FILE=path),
                        self.stderr_lines() as err,
                    ):
                        config = config_manager.load_config()
                        config["theme"] = "claro"
                        config_manager.save_config(config)
                        config_manager.flush()
                    self.assertEqual(len(err), 1, err)  # the corrupt file, moved aside
                    with open(path, encoding="utf-8") as f:
                        self.assertEqual(strict_json(f.read()), {"theme": "claro"})
                    others = [n for n in os.listdir(folder) if n != name]
                    [aside] = [n for n in others if "corrupt" in n]
                    self.assertIn(os.path.join(folder, aside), err[0])
                    self.assertEqual([n for n in others if n.endswith(".tmp")], [])


class LinkAndModeTests(PrivateConfigFile):
    def test_links_are_written_through_and_files_keep_their_mode(self):
        real = os.path.join(self.tmp, "dotfiles")
        target = os.path.join(real, "settings.json")

        def linked(mode):
            def make():
                os.makedirs(real)
                with open(target, "w") as f:
                    f.write('{"theme": "claro"}')
                os.chmod(target, mode)
                os.makedirs(self.folder)
                os.symlink(target, self.path)
                return {"theme": "claro"}

            return make

        def dangling():
            os.makedirs(real)
            os.makedirs(self.folder)
            os.symlink(target, self.path)
            return {}

        def plain(mode):
            def make():
                self.write('{"theme": "claro"}')
                os.chmod(self.path, mode)
                return {"theme": "claro"}

            return make

        cases = [
            ("link to a file of mode 640", linked(0o640), True, 0o640),
            ("link to nothing yet", dangling, True, 0o600),
            ("file of mode 644", plain(0o644), False, 0o644),
            ("file of mode 604", plain(0o604), False, 0o604),
            ("new file", lambda: {}, False, 0o600),
        ]
        for name, make, is_link, mode in cases:
            with self.subTest(name):
                self.use_folder(os.path.join(self.tmp, name, "config"))
                real = os.path.join(self.tmp, name, "dotfiles")
                target = os.path.join(real, "settings.json")
                before = make()
                config = config_manager.load_config()
                config["language"] = "pt"
                config_manager.save_config(config)
                config_manager.flush()
                self.assertEqual(os.path.islink(self.path), is_link)
                written = target if is_link else self.path
                if is_link:
                    self.assertEqual(os.readlink(self.path), target)
                    self.assertEqual(files(self.folder), ["settings.json"])
                    self.assertEqual(files(real), ["settings.json"])
                with open(written, encoding="utf-8") as f:
                    self.assertEqual(json.load(f), {**before, "language": "pt"})
                self.assertEqual(stat.S_IMODE(os.stat(written).st_mode), mode)


class LocationTests(PrivateConfigFile):
    def test_home_folder_from_the_password_entry_when_home_is_unusable(self):
        home = os.path.join(self.tmp, "from passwd")
        entry = types.SimpleNamespace(pw_dir=home)
        expected = os.path.join(home, ".config", "host_app", "settings.json")
        for name, env in [
            ("HOME unset", {}),
            ("HOME empty", {"HOME": ""}),
            ("HOME relative", {"HOME": "rel/home"}),
            ("HOME is /", {"HOME": "/"}),
            ("HOME is //", {"HOME": "//"}),
        ]:
            with (
                self.subTest(name),
                mock.patch.dict(os.environ, env),
                mock.patch("pwd.getpwuid", return_value=entry),
            ):
                del os.environ["HOST_APP_CONFIG_FILE"]
                os.environ.pop("XDG_CONFIG_HOME", None)
                if "HOME" not in env:
                    os.environ.pop("HOME", None)
                self.assertEqual(config_manager.config_path(), expected)
                config_manager.save_config({"case": name})
                config_manager.flush()
                with open(expected, encoding="utf-8") as f:
                    self.assertEqual(json.load(f), {"case": name})

    def test_without_any_home_folder_settings_stay_in_memory(self):
        cases = [
            ("no HOME, no password entry", "raise KeyError(os.getuid())", {}),
            ("empty HOME, password entry /", "return Entry('/')", {"HOME": ""}),
            (
                "relative HOME and XDG_CONFIG_HOME, empty entry",
                "return Entry('')",
                {"HOME": "home", "XDG_CONFIG_HOME": "xdg"},
            ),
        ]
        for name, lookup, env in cases:
            with self.subTest(name):
                cwd = os.path.join(self.tmp, name)
                os.makedirs(cwd)
                child_env = {
                    k: v
                    for k, v in os.environ.items()
                    if k not in ("HOME", "XDG_CONFIG_HOME", "HOST_APP_CONFIG_FILE")
                }
                child_env.update(without_module(), **env)
                code = textwrap.dedent("""
                    import collections, json, os, pwd
                    Entry = collections.namedtuple("Entry", "pw_dir")
                    def getpwuid(uid):
                        LOOKUP
                    pwd.getpwuid = getpwuid
                    import config_manager
                    config = config_manager.load_config()
                    config.update(theme="claro")
                    config_manager.save_config(config)
                    config_manager.save_config(dict(config, language="pt"))
                    config_manager.flush()
                    print(json.dumps([config_manager.config_path(),
                                      config_manager.load_config()]))
                """).replace("LOOKUP", lookup)
                done = subprocess.run(
                    [sys.executable, "-c", code],
                    cwd=cwd,
                    env=child_env,
                    capture_output=True,
                    text=True,
                    timeout=60,
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(
                    json.loads(done.stdout), [None, {"theme": "claro", "language": "pt"}]
                )
                err = done.stderr.splitlines()
                self.assertEqual(len(err), 1, err)
                self.assertIn("memory", err[0])
                self.assertEqual(os.listdir(cwd), [])


class StoreLifetimeTests(PrivateConfigFile):
    def test_the_mapping_handed_out_stays_whatever_other_paths_are_used(self):
        blocker = os.path.join(self.tmp, "blocker")
        with open(blocker, "w"):
            pass
        stuck = os.path.join(blocker, "settings.json")
        with mock.patch.dict(os.environ, HOST_APP_CONFIG_FILE=stuck), self.stderr_lines():
            config_manager.save_config({"unsaved": True})
            config_manager.flush()
        held = config_manager.load_config()
        held["draft"] = "changed, not saved yet"
        for n in range(50):
            with mock.patch.dict(
                os.environ, HOST_APP_CONFIG_FILE=os.path.join(self.tmp, str(n), "s.json")
            ):
                config_manager.save_config({"n": n})
        self.assertIs(config_manager.load_config(), held)
        self.assertEqual(held, {"draft": "changed, not saved yet"})
        with mock.patch.dict(os.environ, HOST_APP_CONFIG_FILE=stuck):
            self.assertEqual(config_manager.load_config(), {"unsaved": True})
        # Nor is the change that could not be written forgotten.
        os.unlink(blocker)
        config_manager.flush()
        with open(stuck, encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"unsaved": True})

    def test_the_reset_for_tests_writes_what_is_pending_then_reads_afresh(self):
        config = config_manager.load_config()
        config["theme"] = "claro"
        config_manager.save_config(config)
        config_manager.reset_for_tests()
        self.assertEqual(self.on_disk(), {"theme": "claro"})
        # The writer has ended, so that no thread outlives a test; the next save starts one.
        self.assertNotIn("settings-writer", [t.name for t in threading.enumerate()])
        self.write(json.dumps({"theme": "escuro"}))
        again = config_manager.load_config()
        self.assertIsNot(again, config)
        self.assertEqual(again, {"theme": "escuro"})
        again["theme"] = "azul"
        config_manager.save_config(again)
        self.assertTrue(pump(None, lambda: self.on_disk() == {"theme": "azul"}))


class FaultTests(PrivateConfigFile):
    def test_unexpected_fault_while_writing_is_reported_once_and_the_change_kept(self):
        real = config_manager._write_file
        calls = []

        def faulty(*args):
            calls.append(args)
            if len(calls) <= 2:
                raise RuntimeError("injected fault")
            return real(*args)

        with mock.patch.object(config_manager, "_write_file", faulty), self.stderr_lines() as err:
            config_manager.save_config(dict(GEOMETRY))
            self.assertTrue(pump(None, lambda: calls))  # the background writer met it first
            config_manager.flush()
            config_manager.flush()
        self.assertEqual(len(err), 1, err)
        self.assertIn("injected fault", err[0])
        self.assertIn(self.path, err[0])
        self.assertEqual(self.on_disk(), GEOMETRY)

    @unittest.skipUnless(os.environ.get("DISPLAY"), "needs a display")
    def test_window_too_large_for_the_display_opens_at_the_default_size(self):
        for key in ("log_window_width", "log_window_height"):
            with self.subTest(key):
                self.use_folder(os.path.join(self.tmp, key))
                self.write(json.dumps({key: 32767}))
                done = self.run_child(
                    """
                    import sys, tkinter, types
                    import log_manager
                    root = tkinter.Tk()
                    root.withdraw()
                    app = types.SimpleNamespace(root=root, log_window=None)
                    log_manager.create_log_window(app)
                    for _ in range(20):
                        root.update()
                    print(app.log_window.winfo_width(), app.log_window.winfo_height(),
                          file=sys.__stdout__)
                    """,
                    module=True,
                )
                self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                self.assertEqual(done.stdout.split(), ["800", "600"])

    @unittest.skipUnless(os.environ.get("DISPLAY"), "needs a display")
    def test_a_geometry_refused_at_save_leaves_the_next_log_window_whole(self):
        # Saved at run time, these made the build fail after the window was stored (TclError,
        # TypeError), so that every later call showed it again empty; or built it that wide.
        self.write(json.dumps(GEOMETRY))
        cases = [
            ("log_window_width", 800.0),
            ("log_window_height", True),
            ("log_window_x", "40"),
            ("log_window_width", 16385),
        ]
        done = self.run_child(
            f"""
            import sys, tkinter, types
            import config_manager, log_manager
            root = tkinter.Tk()
            root.withdraw()
            for key, value in {cases!r}:
                config = config_manager.load_config()
                config[key] = value
                try:
                    config_manager.save_config(config)
                except ValueError as e:
                    print("refused:", e, file=sys.__stderr__)  # not into the last window
                app = types.SimpleNamespace(root=root, log_window=None)
                log_manager.create_log_window(app)
                for _ in range(20):
                    root.update()
                window = app.log_window
                print(window.winfo_width(), window.winfo_height(),
                      len(window.winfo_children()) > 0, file=sys.__stdout__)
                window.destroy()
            """,
            module=True,
        )
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        for key, _ in cases:
            self.assertIn(f"refused: setting {key} refused", done.stderr)
        self.assertEqual(done.stdout.splitlines(), ["640 480 True"] * len(cases))


if __name__ == "__main__":
    unittest.main()
