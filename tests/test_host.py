"""The host's translations, its start-up summary, and its modules as the wheel ships them."""

import contextlib
import importlib
import io
import json
import os
import platform
import tempfile
import tkinter
import types
import unittest
from unittest import mock

import app_logger
import i18n
from support import HOST_APP, run_python, tk_root

TITLE = "Log do Tessaline \U0001f58b\ufe0f"
MODULE_TEXTS = [TITLE, "Copiar Log", "Limpar Log", "Copiado!", "Log limpo!"]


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
        english = [
            "Tessaline Log \U0001f58b\ufe0f",
            "Copy Log",
            "Clear Log",
            "Copied!",
            "Log cleared!",
            "Outro texto",
        ]
        cases = [
            (None, unchanged),
            ("", unchanged),
            ("pt_BR.UTF-8", unchanged),
            ("fr", unchanged),
            ("en", english),
            ("en_GB.UTF-8", english),
            ("EN-us", english),
        ]
        for setting, expected in cases:
            with self.subTest(HOST_APP_LANG=setting):
                self.assertEqual(self.translations(setting), expected)


class StartupSummaryTests(unittest.TestCase):
    def test_summary_names_versions_and_settings_file(self):
        path = os.path.join(tempfile.gettempdir(), "summary", "settings.json")
        root = tk_root()
        patch_level = root.tk.globalgetvar("tk_patchLevel")
        apps = [
            ("real Tk root", types.SimpleNamespace(root=root), patch_level),
            ("no Tk root", object(), str(tkinter.TkVersion)),
        ]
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


class InstalledPackageTests(unittest.TestCase):
    """tk_log_window.install_host_modules() with the package alone on the path, as after pip
    install of the wheel: no host_app/ and its names."""

    def test_the_four_names_come_from_the_package_unless_the_application_has_them(self):
        own_i18n = "_ = str.upper\n"
        own_logger = (
            "import sys, types\n"
            "sys.modules['app_logger'] = types.SimpleNamespace(initial_setup_prints=print)\n"
        )
        report = """
import json, sys, tk_log_window
provided = tk_log_window.install_host_modules()
import log_manager
print(json.dumps([provided, log_manager.i18n.__name__, log_manager._("Copiar Log"),
                  sys.modules["config_manager"].__name__]))
"""
        cases = [
            # (what the application has, its own i18n module, code before the call, expected)
            ("none of the four", None, "", ALL_FOUR, "tk_log_window.i18n", "Copiar Log"),
            ("its own i18n on its path", own_i18n, "", ALL_FOUR[1:], "i18n", "COPIAR LOG"),
            (
                "app_logger imported already",
                None,
                own_logger,
                ALL_FOUR[:3],
                "tk_log_window.i18n",
                "Copiar Log",
            ),
        ]
        for what, i18n_source, before, provided, i18n_name, text in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                os.symlink(
                    os.path.join(HOST_APP, "tk_log_window"), os.path.join(folder, "tk_log_window")
                )
                if i18n_source is not None:
                    with open(os.path.join(folder, "i18n.py"), "w") as f:
                        f.write(i18n_source)
                # As installed: both modules beside the package.
                path = [
                    folder,
                    *(os.environ[k] for k in ("LOG_MANAGER_DIR", "LOG_MANAGER_TERMINAL_DIR")),
                ]
                done = run_python(
                    before + report,
                    env={"PYTHONPATH": os.pathsep.join(path), "HOST_APP_LANG": "pt"},
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                got = json.loads(done.stdout.splitlines()[-1])
                self.assertEqual(
                    got, [provided, i18n_name, text, "tk_log_window.settings.config_manager"]
                )


ALL_FOUR = ["i18n", "config_manager", "text_area_redirector", "app_logger"]


if __name__ == "__main__":
    unittest.main()
