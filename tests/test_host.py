"""Our host modules: settings store, output redirector, translations, start-up summary, demo.

Only the demo needs the compiled module; everything else runs without it.
"""
import contextlib
import importlib
import importlib.util
import io
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import tkinter
import types
import unittest
from tkinter import scrolledtext
from unittest import mock

import app_logger
import config_manager
import i18n
from text_area_redirector import TextAreaRedirector

HOST_APP = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host_app")
TITLE = "Log do Tessaline \U0001F58B\ufe0f"
MODULE_TEXTS = [TITLE, "Copiar Log", "Limpar Log", "Copiado!", "Log limpo!"]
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


def destroy_quietly(widget):
    try:
        widget.destroy()
    except tkinter.TclError:  # already gone, with its whole application
        pass


class TkTestCase(unittest.TestCase):
    root = None

    @classmethod
    def setUpClass(cls):
        if TkTestCase.root is None:
            try:
                TkTestCase.root = tkinter.Tk()
            except tkinter.TclError as e:
                raise unittest.SkipTest(f"no display: {e}")
            TkTestCase.root.withdraw()

    def make_text_area(self, master=None):
        window = tkinter.Toplevel(master or self.root)
        self.addCleanup(destroy_quietly, window)
        window.geometry("300x120")
        text_area = scrolledtext.ScrolledText(window, state="disabled")
        text_area.pack(fill="both", expand=True)
        window.update()
        return window, text_area


class RedirectorTests(TkTestCase):

    def test_write_appends_and_leaves_the_area_read_only(self):
        window, text_area = self.make_text_area()
        redirector = TextAreaRedirector(text_area, window)
        written = ["first line\n", "", "no newline", " and more\n", TITLE + "\n", "ação\t日本\n"]
        for text in written:
            with self.subTest(text=text):
                self.assertEqual(redirector.write(text), len(text))
                self.assertEqual(str(text_area.cget("state")), "disabled")
        print("via", "print", 3, file=redirector, flush=True)
        self.assertEqual(text_area.get("1.0", "end-1c"), "".join(written) + "via print 3\n")

    def test_view_follows_new_output(self):
        window, text_area = self.make_text_area()
        redirector = TextAreaRedirector(text_area, window)
        for i in range(200):
            redirector.write(f"line {i}\n")
        window.update_idletasks()
        self.assertEqual(text_area.yview()[1], 1.0)
        self.assertIsNotNone(text_area.bbox("end-1c"))

    def test_gone_widget_falls_back_to_the_original_stdout(self):
        def destroy_window(window, tk_app):
            window.destroy()

        def destroy_application(window, tk_app):
            tk_app.destroy()

        for name, destroy in [("window destroyed", destroy_window),
                              ("Tk application destroyed", destroy_application)]:
            with self.subTest(name):
                tk_app = tkinter.Tk()
                self.addCleanup(destroy_quietly, tk_app)
                tk_app.withdraw()
                window, text_area = self.make_text_area(tk_app)
                redirector = TextAreaRedirector(text_area, window)
                redirector.write("shown\n")
                destroy(window, tk_app)
                original = io.StringIO()
                with mock.patch.object(sys, "__stdout__", original):
                    self.assertEqual(redirector.write("after the window\n"), 17)
                    print("from print", file=redirector, flush=True)
                self.assertEqual(original.getvalue(), "after the window\nfrom print\n")


class I18nTests(unittest.TestCase):

    def tearDown(self):
        importlib.reload(i18n)  # back to the language of the test run's environment

    def translations(self, setting):
        env = {} if setting is None else {"HOST_APP_LANG": setting}
        with mock.patch.dict(os.environ, env):
            if setting is None:
                os.environ.pop("HOST_APP_LANG", None)
            importlib.reload(i18n)
            return [i18n._(text) for text in MODULE_TEXTS + ["Outro texto"]]

    def test_catalogues(self):
        unchanged = MODULE_TEXTS + ["Outro texto"]
        english = ["Tessaline Log \U0001F58B\ufe0f", "Copy Log", "Clear Log", "Copied!",
                   "Log cleared!", "Outro texto"]
        cases = [(None, unchanged), ("", unchanged), ("pt_BR.UTF-8", unchanged),
                 ("fr", unchanged), ("en", english), ("en_GB.UTF-8", english),
                 ("EN-us", english)]
        for setting, expected in cases:
            with self.subTest(HOST_APP_LANG=setting):
                self.assertEqual(self.translations(setting), expected)


class StartupSummaryTests(TkTestCase):

    def test_summary_names_versions_and_settings_file(self):
        path = os.path.join(tempfile.gettempdir(), "summary", "settings.json")
        patch_level = self.root.tk.globalgetvar("tk_patchLevel")
        apps = [("real Tk root", types.SimpleNamespace(root=self.root), patch_level),
                ("no Tk root", object(), str(tkinter.TkVersion))]
        for name, app, tk_version in apps:
            with self.subTest(name), mock.patch.dict(os.environ, HOST_APP_CONFIG_FILE=path):
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    app_logger.initial_setup_prints(app)
                summary = out.getvalue()
                self.assertIn("Python " + platform.python_version(), summary)
                self.assertIn("Tk " + tk_version, summary)
                self.assertIn(path, summary)
                self.assertLessEqual(len(summary.splitlines()), 6)


@unittest.skipIf(importlib.util.find_spec("log_manager") is None,
                 "the compiled log_manager module is not on the import path")
class DemoSmokeTests(unittest.TestCase):

    def run_demo(self, *args):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        env = dict(os.environ, HOST_APP_CONFIG_FILE=os.path.join(tmp.name, "settings.json"))
        done = subprocess.run([sys.executable, os.path.join(HOST_APP, "demo.py"), *args],
                              capture_output=True, text=True, env=env, timeout=120)
        return done, tmp.name

    def test_opens_the_log_window_and_exits_by_itself(self):
        done, _ = self.run_demo("--open-log", "--exit-after", "0.3")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Traceback", done.stderr)

    def test_screenshot_is_a_png(self):
        if not (shutil.which("import") or (shutil.which("xwd") and shutil.which("convert"))):
            self.skipTest("no screenshot tool installed")
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        png = os.path.join(tmp.name, "screen.png")
        done, _ = self.run_demo("--screenshot", png)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main()
