"""The demo application: it starts, opens its log window, quits by itself, takes a picture."""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HOST_APP = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host_app")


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
