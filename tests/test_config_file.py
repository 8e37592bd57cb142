"""The settings file's mechanics (host_app/config_file.py): the checked read, the writers' lock,
the atomic replace and the names it makes beside the file."""

import fcntl
import os
import stat
import subprocess
import tempfile
import threading
import time
import unittest
from unittest import mock

import config_file


class FileTestCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.folder = tmp.name
        self.target = os.path.join(self.folder, "settings.json")


class ReadTests(FileTestCase):
    def test_a_file_swapped_for_a_fifo_after_the_check_is_refused_unopened_for_reading(self):
        with open(self.target, "w") as f:
            f.write('{"theme": "claro"}')
        real_stat = os.stat

        def stat_then_swap(path, *args, **kwargs):
            status = real_stat(path, *args, **kwargs)
            if path == self.target:
                os.unlink(path)
                os.mkfifo(path)  # no writer will ever come: a blocking open would hang
            return status

        with mock.patch("os.stat", stat_then_swap):
            with self.assertRaisesRegex(config_file.NotRegular, "FIFO"):
                config_file.read(self.target)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.target).st_mode))


class ReplaceTests(FileTestCase):
    def test_the_folder_is_synced_after_the_rename(self):
        steps = []
        real_fsync, real_replace = os.fsync, os.replace

        def fsync(fd):
            kind = "folder" if stat.S_ISDIR(os.fstat(fd).st_mode) else "file"
            steps.append((f"fsync {kind}", os.fstat(fd).st_ino))
            return real_fsync(fd)

        def replace(source, target):
            steps.append(("rename", None))
            return real_replace(source, target)

        with mock.patch("os.fsync", fsync), mock.patch("os.replace", replace):
            config_file.replace(self.target, b"{}\n", None)
        file_ino = os.stat(self.target).st_ino
        folder_ino = os.stat(self.folder).st_ino
        self.assertEqual(
            steps, [("fsync file", file_ino), ("rename", None), ("fsync folder", folder_ino)]
        )


class LockTests(FileTestCase):
    def hold_lock(self):
        # flock locks belong to an open file: another open of the lock file conflicts, even
        # within one process.
        fd = os.open(config_file.lock_path(self.target), os.O_RDONLY | os.O_CREAT, 0o644)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)

    def test_a_held_lock_is_waited_for_until_the_deadline_or_the_call_off(self):
        self.hold_lock()
        cancel = threading.Event()
        timer = threading.Timer(0.1, cancel.set)
        cases = [
            ("deadline", time.monotonic() + 0.1, None, config_file.Failed),
            ("called off", time.monotonic() + 3600, cancel, config_file.Cancelled),
        ]
        timer.start()
        self.addCleanup(timer.join)
        self.addCleanup(timer.cancel)
        for name, deadline, event, error in cases:
            with self.subTest(name):
                with self.assertRaises(error) as raised:
                    with config_file.locked(self.target, deadline, event):
                        self.fail("the lock was taken while held")
                if error is config_file.Failed:
                    self.assertIsInstance(raised.exception.error, TimeoutError)
                    self.assertIn("another process has held it", str(raised.exception.error))

    def test_a_free_lock_is_taken_and_released(self):
        with config_file.locked(self.target, time.monotonic()):
            held = subprocess.run(
                ["flock", "--nonblock", config_file.lock_path(self.target), "true"]
            )
        free = subprocess.run(["flock", "--nonblock", config_file.lock_path(self.target), "true"])
        self.assertEqual((held.returncode, free.returncode), (1, 0))


class LongNameTests(FileTestCase):
    """Names at the file system's limit: what goes beside them is cut short, and still tells
    one settings file's names from another's."""

    def names(self, base):
        target = os.path.join(self.folder, base)
        with mock.patch("secrets.token_hex", return_value="0123456789abcdef"):
            temp, fd = config_file._new_temp(self.folder, base)
        os.close(fd)
        os.unlink(temp)
        return {
            "lock": os.path.basename(config_file.lock_path(target)),
            "temp": os.path.basename(temp),
        }

    def test_names_beside_a_long_name_fit_and_stay_apart(self):
        name_max = os.pathconf(self.folder, "PC_NAME_MAX")
        first = "a" * (name_max - 10) + "1.json"
        second = "a" * (name_max - 10) + "2.json"
        ours, theirs = self.names(first), self.names(second)
        for kind in ours:
            with self.subTest(kind):
                self.assertLessEqual(len(os.fsencode(ours[kind])), name_max)
                self.assertNotEqual(ours[kind], theirs[kind])

    def test_the_sweep_knows_the_cut_names_of_its_own_file_only(self):
        name_max = os.pathconf(self.folder, "PC_NAME_MAX")
        base = "ç" * ((name_max - 5) // 2) + ".json"
        other = "ç" * ((name_max - 5) // 2) + ".jsom"
        dead = subprocess.Popen(["true"])
        dead.wait()
        left = {}
        for name in (base, other):
            with (
                mock.patch("os.getpid", return_value=dead.pid),
                mock.patch("secrets.token_hex", return_value="fedcba9876543210"),
            ):
                temp, fd = config_file._new_temp(self.folder, name)
            os.close(fd)
            left[name] = os.path.basename(temp)
        config_file.sweep(os.path.join(self.folder, base))
        self.assertEqual(sorted(os.listdir(self.folder)), [left[other]])


if __name__ == "__main__":
    unittest.main()
