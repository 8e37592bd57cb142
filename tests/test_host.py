"""The host's translations and its start-up summary."""

import contextlib
import importlib
import io
import os
import platform
import tempfile
import tkinter
import types
import unittest
from unittest import mock

import app_logger
import i18n
from support import tk_root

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


if __name__ == "__main__":
    unittest.main()
