"""A small Tk application that embeds log_manager: the example to copy when embedding it.

    demo.py                      the host window with its four buttons
    demo.py --open-log           the same, with the log window opened at start
    demo.py --exit-after 2       quits by itself after two seconds (smoke tests)
    demo.py --screenshot a.png   opens the log window, saves a PNG of the screen, quits

Exceptions raised by the module inside button callbacks are left to tkinter, which prints
them to standard error (and so into the log window once it captures output).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tkinter as tk

import log_manager

SETTLE_TIMEOUT_MS = 5000
POLL_MS = 50


class DemoApp:
    """The application object the module works with.

    log_manager reads `root` and `log_window` and stores its window in `log_window` and, once
    it builds its widgets, the log text widget in `text_area`; the host only has to start with
    `log_window` set to None.
    """

    def __init__(self, root):
        self.root = root
        self.log_window = None
        self.prints = 0
        root.title("log_manager demo")
        frame = tk.Frame(root, padx=16, pady=16)
        frame.pack(fill="both", expand=True)
        tk.Label(frame, text="A host application with a separate log window.").pack(
            anchor="w", pady=(0, 12))
        for text, command in [("Open log", self.open_log),
                              ("Hide log", self.hide_log),
                              ("Print to stdout", self.print_to_stdout),
                              ("Print to stderr", self.print_to_stderr)]:
            tk.Button(frame, text=text, command=command, width=18).pack(fill="x", pady=2)

    def open_log(self):
        log_manager.create_log_window(self)

    def hide_log(self):
        log_manager.hide_log(self)

    def print_to_stdout(self):
        self.prints += 1
        print(f"Message {self.prints} on standard output")

    def print_to_stderr(self):
        self.prints += 1
        print(f"Message {self.prints} on standard error", file=sys.stderr)


def start_private_display():
    """Starts an Xvfb for a headless screenshot; returns its process, or None with a reason."""
    if not shutil.which("Xvfb"):
        print("No display: DISPLAY is not set and Xvfb is not installed.", file=sys.stderr)
        return None
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        display = f.readline().strip()  # empty if Xvfb died before choosing a display
    if not display:
        xvfb.wait()
        print("No display: Xvfb did not start.", file=sys.stderr)
        return None
    os.environ["DISPLAY"] = ":" + display
    return xvfb


def save_screen(path):
    """Saves the whole screen as PNG; returns None on success, else why it could not."""
    if shutil.which("import"):
        command = ["import", "-window", "root", path]
    elif shutil.which("xwd") and shutil.which("convert"):
        command = ["sh", "-c", 'xwd -root -silent | convert xwd:- "png:$1"', "sh", path]
    else:
        return ("no screenshot tool: install ImageMagick (its 'import' command), "
                "or xwd with ImageMagick's 'convert'")
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        last = done.stderr.strip().splitlines()[-1:] or [f"exit status {done.returncode}"]
        return f"{command[0]} failed: {last[0]}"
    return None


class Screenshot:
    """Opens the log window, waits until it is on screen and drawn, saves the screen, quits."""

    def __init__(self, app, path):
        self.app = app
        self.path = path
        self.saved = False
        self.waited_ms = 0
        app.open_log()
        app.root.after(POLL_MS, self.wait_until_shown)

    def wait_until_shown(self):
        window = self.app.log_window
        if window and window.winfo_exists() and window.winfo_viewable():
            # Mapped; let pending redraws run before the capture.
            self.app.root.update_idletasks()
            self.app.root.after(4 * POLL_MS, self.shoot)
        elif self.waited_ms >= SETTLE_TIMEOUT_MS:
            self.finish("the log window did not appear")
        else:
            self.waited_ms += POLL_MS
            self.app.root.after(POLL_MS, self.wait_until_shown)

    def shoot(self):
        self.app.root.update_idletasks()
        self.finish(save_screen(self.path))

    def finish(self, problem):
        # To the terminal, not to sys.stdout: by now that may be the log window itself.
        if problem:
            print(f"Screenshot not saved: {problem}", file=sys.__stderr__)
        else:
            self.saved = True
            print(f"Screenshot saved to {self.path}", file=sys.__stdout__)
        self.app.root.destroy()


def main(argv=None):
    parser = argparse.ArgumentParser(description="A Tk host application using log_manager.")
    parser.add_argument("--open-log", action="store_true", help="open the log window at start")
    parser.add_argument("--exit-after", type=float, metavar="SECONDS",
                        help="quit after this many seconds")
    parser.add_argument("--screenshot", metavar="FILE",
                        help="open the log window, save a PNG of the screen to FILE and quit")
    args = parser.parse_args(argv)

    xvfb = None
    if args.screenshot and not os.environ.get("DISPLAY"):
        xvfb = start_private_display()
        if xvfb is None:
            return 1
    try:
        root = tk.Tk()
        app = DemoApp(root)
        screenshot = None
        if args.screenshot:
            screenshot = Screenshot(app, os.path.abspath(args.screenshot))
        elif args.open_log:
            app.open_log()
        if args.exit_after is not None:
            root.after(max(0, round(args.exit_after * 1000)), root.destroy)
        root.mainloop()
        return 1 if screenshot and not screenshot.saved else 0
    finally:
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
