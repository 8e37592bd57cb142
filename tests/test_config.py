"""The host's settings store: where it lives, round trips, corrupt files, failed saves."""
import contextlib
import io
import json
import os
import tempfile
import unittest
from unittest import mock

import config_manager

GEOMETRY = {"log_window_width": 640, "log_window_height": 480,
            "log_window_x": 12, "log_window_y": 34}


class PrivateConfigFile(unittest.TestCase):
    """Each test gets its own settings path, in a folder that does not exist yet."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.folder = os.path.join(self.tmp, "nested", "config")
        self.path = os.path.join(self.folder, "settings.json")
        patcher = mock.patch.dict(os.environ, HOST_APP_CONFIG_FILE=self.path)
        patcher.start()
        self.addCleanup(patcher.stop)

    def load_capturing_stderr(self):
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            config = config_manager.load_config()
        return config, err.getvalue()


class ConfigTests(PrivateConfigFile):

    def test_round_trip_creates_the_folder_and_leaves_only_the_file(self):
        config = config_manager.load_config()
        self.assertEqual(config, {})
        config.update(GEOMETRY, theme="claro", recent=["ação", "日本"])
        config_manager.save_config(config)
        self.assertEqual(os.listdir(self.folder), ["settings.json"])
        self.assertEqual(config_manager.load_config(), config)
        # A second save replaces the first rather than adding to it.
        config["log_window_x"] = 99
        del config["theme"]
        config_manager.save_config(config)
        self.assertEqual(config_manager.load_config(), config)
        self.assertEqual(os.listdir(self.folder), ["settings.json"])

    def test_missing_file_is_empty_and_silent(self):
        config, err = self.load_capturing_stderr()
        self.assertEqual((config, err), ({}, ""))

    def test_corrupt_file_is_empty_with_one_message_then_healed_by_save(self):
        cases = [("not json", b"{\"log_window_width\": 6"),
                 ("empty", b""),
                 ("not an object", b"[640, 480]"),
                 ("not utf-8", b"{\"a\": \"\xff\xfe\"}")]
        for name, content in cases:
            with self.subTest(name):
                os.makedirs(self.folder, exist_ok=True)
                with open(self.path, "wb") as f:
                    f.write(content)
                config, err = self.load_capturing_stderr()
                self.assertEqual(config, {})
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(self.path, err)
                # The same broken file again: no repeated complaint.
                self.assertEqual(self.load_capturing_stderr(), ({}, ""))
                config.update(GEOMETRY)
                config_manager.save_config(config)
                self.assertEqual(self.load_capturing_stderr(), (GEOMETRY, ""))

    def test_failed_save_keeps_the_stored_settings(self):
        config_manager.save_config(GEOMETRY)
        with self.assertRaises(TypeError):
            config_manager.save_config({"log_window_width": object()})
        self.assertEqual(config_manager.load_config(), GEOMETRY)
        self.assertEqual(os.listdir(self.folder), ["settings.json"])

    def test_default_location_without_the_variable(self):
        home = os.path.join(self.tmp, "home")
        xdg = os.path.join(self.tmp, "xdg")
        cases = [("XDG_CONFIG_HOME", {"XDG_CONFIG_HOME": xdg, "HOME": home},
                  os.path.join(xdg, "host_app", "settings.json")),
                 ("relative XDG_CONFIG_HOME ignored", {"XDG_CONFIG_HOME": "rel", "HOME": home},
                  os.path.join(home, ".config", "host_app", "settings.json")),
                 ("home", {"HOME": home},
                  os.path.join(home, ".config", "host_app", "settings.json")),
                 ("empty variable", {"HOST_APP_CONFIG_FILE": "", "HOME": home},
                  os.path.join(home, ".config", "host_app", "settings.json"))]
        for name, env, expected in cases:
            with self.subTest(name), mock.patch.dict(os.environ, env):
                if "HOST_APP_CONFIG_FILE" not in env:
                    del os.environ["HOST_APP_CONFIG_FILE"]
                if "XDG_CONFIG_HOME" not in env:
                    os.environ.pop("XDG_CONFIG_HOME", None)
                config_manager.save_config({"case": name})
                with open(expected, encoding="utf-8") as f:
                    self.assertEqual(json.load(f), {"case": name})
                self.assertEqual(config_manager.load_config(), {"case": name})


if __name__ == "__main__":
    unittest.main()
