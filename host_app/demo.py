"""The demo host application: one window of buttons that tries everything log_manager offers.

    demo.py                      the demo window; "Open log" shows the log window
    demo.py --open-log           the same, with the log window opened at start
    demo.py --exit-after 2       quits by itself after two seconds (smoke tests)
    demo.py --screenshot a.png   exercises the log window, saves a PNG of the screen, quits

The long jobs print from worker threads and never touch a widget: the Tk thread alone updates
the demo's window, polling the jobs' counters, so the window keeps answering while they print.
Exceptions raised inside button callbacks are left to tkinter, which prints them to standard
error, and so into the log window once it captures output. SIGTERM and SIGHUP end the demo as
its close button does, through its exit handlers (so the log window's last place is saved),
with status 128 plus the signal's number.
"""

import argparse
import contextlib
import functools
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import tkinter as tk

import tk_log_window

# As the README's example does; here host_app/ is on the path, which has the four already.
tk_log_window.install_host_modules()

import config_manager  # noqa: E402
import log_manager  # noqa: E402
import virtual_screen  # noqa: E402

BULK_LINES = 100_000
WORKERS = 4
LINES_PER_WORKER = 250
WORKER_PAUSE = 0.002  # seconds between a worker's lines, so that the threads take turns
PROGRESS_STEPS = 50
PROGRESS_SECONDS = 3.0
BAR_WIDTH = 30
WATCH_MS = 100
JOIN_TIMEOUT = 5.0
# The log window's places for "Move and resize", in turn: width, height, and the offset of its
# top left corner from the demo window's top right corner.
MOVES = ((820, 620, 16, 0), (700, 660, 48, 40))

GEOMETRY_KEYS = ("log_window_width", "log_window_height", "log_window_x", "log_window_y")
SCREENSHOT_TIMEOUT = 60.0
POLL_MS = 50


class DemoError(Exception):
    """Raised on purpose by the "Raise an exception" button."""


class Job:
    """One kind of background work, run by at most one worker thread at a time."""

    def __init__(self, title, total, body):
        self.title = title
        self.total = total
        self.body = body  # body(job), on the worker thread; it advances job.done
        self.done = 0
        self.thread = None
        self.started = self.ended = 0.0

    @property
    def running(self):
        return self.thread is not None and self.thread.is_alive()

    def start(self):
        """Starts the work; False, doing nothing, while the previous run is still going."""
        if self.running:
            return False
        self.done = 0
        self.started = time.monotonic()
        self.thread = threading.Thread(target=self._run, name=self.title, daemon=True)
        self.thread.start()
        return True

    def _run(self):
        try:
            self.body(self)
        finally:
            self.ended = time.monotonic()

    def join(self, timeout):
        if self.thread is not None:
            self.thread.join(timeout)


class DemoApp:
    """The application object the module works with, and the demo's window.

    log_manager reads `root` and `log_window` and stores its window in `log_window` and, once
    it builds its widgets, the log text widget in `text_area`; the host only has to start with
    `log_window` set to None. `buttons` maps a short name to each of the demo's buttons.
    """

    def __init__(self, root, progress_seconds=PROGRESS_SECONDS):
        self.root = root
        self.log_window = None
        self.progress_seconds = progress_seconds
        self.prints = 0
        self.exceptions = 0
        self.moves = 0
        self.moved_to = None  # (width, height, x, y) of the last "Move and resize"
        self.stopping = threading.Event()
        self.jobs = {
            "bulk": Job(f"Print {BULK_LINES:,} lines", BULK_LINES, self._print_bulk),
            "threads": Job(
                f"Print from {WORKERS} threads",
                WORKERS * LINES_PER_WORKER,
                self._print_from_threads,
            ),
            "progress": Job("Progress bar", PROGRESS_STEPS, self._print_progress),
        }
        self.buttons = {}
        self.note = ""
        self.status = tk.StringVar(root)
        self.watch_id = None

        root.title("log_manager demo")
        self.frame = frame = tk.Frame(root, padx=16, pady=12)
        frame.pack(fill="both", expand=True)
        root.protocol("WM_DELETE_WINDOW", self.quit)
        tk.Label(
            frame,
            justify="left",
            text="A host application with a separate log window.\n"
            "Once the log is open, everything printed goes there.",
        ).pack(anchor="w", pady=(0, 8))
        self._group(
            frame,
            "Log window",
            [
                ("open", "Open log", self.open_log),
                ("hide", "Hide log", self.hide_log),
                ("move", "Move and resize log", self.move_log),
                ("destroy", "Destroy log", self.destroy_log),
            ],
        )
        self._group(
            frame,
            "Output",
            [
                ("stdout", "Print a line (stdout)", self.print_to_stdout),
                ("stderr", "Print a line (stderr)", self.print_to_stderr),
                ("bulk", self.jobs["bulk"].title, functools.partial(self.start_job, "bulk")),
                (
                    "threads",
                    self.jobs["threads"].title,
                    functools.partial(self.start_job, "threads"),
                ),
                (
                    "progress",
                    self.jobs["progress"].title,
                    functools.partial(self.start_job, "progress"),
                ),
                ("exception", "Raise an exception", self.raise_exception),
            ],
        )
        own = self._group(
            frame,
            "The log window's own buttons",
            [("copy", "Copy log", self.copy_log), ("clear", "Clear log", self.clear_log)],
        )
        copy_text, clear_text = log_manager._("Copiar Log"), log_manager._("Limpar Log")
        tk.Label(
            own,
            justify="left",
            wraplength=380,
            text=f'These press "{copy_text}" and "{clear_text}" at the bottom of the log '
            "window. Its title bar's close button only hides it.",
        ).grid(row=1, column=0, columnspan=2, sticky="w", pady=(4, 0))
        tk.Label(
            frame, textvariable=self.status, justify="left", anchor="w", wraplength=400, height=4
        ).pack(fill="x", pady=(8, 0))

    def _group(self, parent, title, buttons):
        group = tk.LabelFrame(parent, text=title, padx=8, pady=6)
        group.pack(fill="x", pady=4)
        for i, (name, text, command) in enumerate(buttons):
            button = tk.Button(group, text=text, command=command, width=22)
            button.grid(row=i // 2, column=i % 2, padx=2, pady=2, sticky="ew")
            self.buttons[name] = button
        return group

    def say(self, note):
        self.note = note
        self._show_status()

    def _show_status(self, running=None):
        if running is None:
            running = {name: job.running for name, job in self.jobs.items()}
        lines = [
            f"{job.title}: {job.done:,} of {job.total:,}"
            for name, job in self.jobs.items()
            if running[name]
        ]
        self.status.set("\n".join(lines + [self.note]))

    # The log window.

    def log_exists(self):
        return self.log_window is not None and bool(self.log_window.winfo_exists())

    def open_log(self):
        log_manager.create_log_window(self)

    def hide_log(self):
        log_manager.hide_log(self)

    def move_log(self):
        """Shows the log window beside the demo's, at the next of two sizes."""
        self.open_log()
        # A window just built or shown again still has configure events on their way from
        # the X server; handled after the new geometry, they would put it back where it was.
        self.root.update()
        width, height, dx, dy = MOVES[self.moves % len(MOVES)]
        self.moves += 1
        # Before the demo window is first drawn, only its requested width is known.
        own_width = max(self.root.winfo_width(), self.root.winfo_reqwidth())
        x = self.root.winfo_rootx() + own_width + dx
        y = self.root.winfo_rooty() + dy
        # Kept on screen, so that a demo window near the right edge does not push it off.
        x = max(0, min(x, self.root.winfo_screenwidth() - width))
        y = max(0, min(y, self.root.winfo_screenheight() - height))
        self.moved_to = width, height, x, y
        geometry = f"{width}x{height}+{x}+{y}"
        self.log_window.geometry(geometry)
        self.say(f"Log window moved to {geometry}; the log saves its place and size itself.")

    def destroy_log(self):
        if not self.log_exists():
            self.say("There is no log window to destroy.")
            return
        self.log_window.destroy()
        self.log_window = None
        self.text_area = None
        self.say(
            "Log window destroyed: output goes to the terminal until Open log builds "
            "a new one, at the saved place and size."
        )

    def _log_button(self, text):
        """The log window's button showing `text` (translated as the module does), or None."""
        if not self.log_exists():
            return None
        label = log_manager._(text)
        widgets = [self.log_window]
        while widgets:
            widget = widgets.pop()
            if isinstance(widget, tk.Button) and widget.cget("text") == label:
                return widget
            widgets.extend(widget.winfo_children())
        return None

    def copy_log(self):
        self._press_log_button("Copiar Log", "Log copied to the clipboard.")

    def clear_log(self):
        self._press_log_button("Limpar Log", "Log cleared.")

    def _press_log_button(self, text, done):
        button = self._log_button(text)
        if button is None:
            self.say("Open the log first: that button is in the log window.")
            return
        button.invoke()
        self.say(done)

    # Output from the Tk thread.

    def print_to_stdout(self):
        self.prints += 1
        print(f"Message {self.prints} on standard output")

    def print_to_stderr(self):
        self.prints += 1
        print(f"Message {self.prints} on standard error", file=sys.stderr)

    def raise_exception(self):
        self.exceptions += 1
        raise DemoError(f"exception {self.exceptions}, raised on purpose in a Tk callback")

    # Output from worker threads: these run off the Tk thread and touch no widget.

    def start_job(self, name):
        job = self.jobs[name]
        if not job.start():
            self.say(f"{job.title} is still running; that click was ignored.")
            return
        self.buttons[name].configure(state="disabled")
        self.say(f"{job.title}: started.")
        if self.watch_id is None:
            self.watch_id = self.root.after(WATCH_MS, self._watch)

    def _watch(self):
        """Tk thread: shows the jobs' progress and gives back the buttons of finished jobs."""
        self.watch_id = None
        # Read once: a job that ends between two reads would keep its button disabled and
        # stop the watch for good.
        running = {name: job.running for name, job in self.jobs.items()}
        for name, job in self.jobs.items():
            button = self.buttons[name]
            if not running[name] and str(button.cget("state")) == "disabled":
                button.configure(state="normal")
                self.note = f"{job.title}: written in {job.ended - job.started:.1f} s."
        self._show_status(running)
        if any(running.values()):
            self.watch_id = self.root.after(WATCH_MS, self._watch)

    def _print_bulk(self, job):
        for i in range(1, BULK_LINES + 1):
            if self.stopping.is_set():
                return
            print(f"Bulk line {i} of {BULK_LINES}")
            job.done = i

    def _print_from_threads(self, job):
        together = threading.Barrier(WORKERS)
        counting = threading.Lock()

        def work():
            name = threading.current_thread().name
            together.wait()
            for seq in range(1, LINES_PER_WORKER + 1):
                # One write per line: print() writes its newline separately, and another
                # thread's line can come in between, on a terminal as much as in the log.
                sys.stdout.write(f"{name}: line {seq} of {LINES_PER_WORKER}\n")
                with counting:
                    job.done += 1
                if self.stopping.wait(WORKER_PAUSE):
                    return

        workers = [
            threading.Thread(target=work, name=f"worker-{k}", daemon=True)
            for k in range(1, WORKERS + 1)
        ]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

    def _print_progress(self, job):
        for step in range(PROGRESS_STEPS + 1):
            filled = BAR_WIDTH * step // PROGRESS_STEPS
            bar = "#" * filled + "." * (BAR_WIDTH - filled)
            print(f"\rProgress [{bar}] {100 * step // PROGRESS_STEPS:3d}%", end="", flush=True)
            job.done = step
            if step < PROGRESS_STEPS and self.stopping.wait(self.progress_seconds / PROGRESS_STEPS):
                break
        print()

    def quit(self):
        # The jobs stop first: printing on while the windows go, they would fill the terminal.
        self.stopping.set()
        self.root.destroy()

    def close(self):
        """Stops the jobs (each ends at its next line) and waits for their threads."""
        self.stopping.set()
        if self.watch_id is not None:
            self.root.after_cancel(self.watch_id)
            self.watch_id = None
        for job in self.jobs.values():
            job.join(JOIN_TIMEOUT)


class EndOnSignals:
    """While in use, SIGTERM and SIGHUP end the demo as its close button does, once the events
    already queued are handled; `signum` says which came, if one did.

    Their default action ends the process at once, before its exit handlers run, and so
    before the settings store writes the log window's last move. Tk waits for events inside
    C, where Python runs no signal handler, so each signal also writes to a pipe that Tk
    watches, which wakes it up.
    """

    SIGNALS = (signal.SIGTERM, signal.SIGHUP)

    def __init__(self, app):
        self.app = app
        self.signum = None

    def __enter__(self):
        self.wake_read, self.wake_write = os.pipe()
        os.set_blocking(self.wake_write, False)
        self.old_wakeup = signal.set_wakeup_fd(self.wake_write)
        self.app.root.createfilehandler(self.wake_read, tk.READABLE, self._drain)
        self.old_handlers = {signum: signal.signal(signum, self._end) for signum in self.SIGNALS}
        return self

    def _drain(self, fd, mask):
        os.read(fd, 512)

    def _end(self, signum, frame):
        self.signum = signum
        with contextlib.suppress(tk.TclError):  # the windows are gone: the demo is ending
            self.app.root.after_idle(self.app.quit)

    def __exit__(self, *exc):
        for signum, handler in self.old_handlers.items():
            signal.signal(signum, handler)
        signal.set_wakeup_fd(self.old_wakeup)
        self.app.root.deletefilehandler(self.wake_read)
        os.close(self.wake_read)
        os.close(self.wake_write)


def start_private_display():
    """Starts an Xvfb for a headless screenshot and points DISPLAY at it; returns the
    running VirtualScreen, or None after saying why there is none."""
    try:
        screen = virtual_screen.VirtualScreen().start()
    except virtual_screen.NoScreen as e:
        print(f"No display: DISPLAY is not set, and {e}", file=sys.stderr)
        return None
    os.environ["DISPLAY"] = screen.display
    return screen


def save_screen(path):
    """Saves the whole screen as PNG; returns None on success, else why it could not."""
    if shutil.which("import"):
        command = ["import", "-window", "root", path]
    elif shutil.which("xwd") and shutil.which("convert"):
        command = ["sh", "-c", 'xwd -root -silent | convert xwd:- "png:$1"', "sh", path]
    else:
        return (
            "no screenshot tool: install ImageMagick (its 'import' command), "
            "or xwd with ImageMagick's 'convert'"
        )
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        last = done.stderr.strip().splitlines()[-1:] or [f"exit status {done.returncode}"]
        return f"{command[0]} failed: {last[0]}"
    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        return f"{command[0]} wrote no picture"
    return None


class Screenshot:
    """Presses the demo's buttons in turn, waits until their output is in the log window,
    saves the screen and quits."""

    DONE = "All of the demo's output so far has reached the log."

    def __init__(self, app, path):
        self.app = app
        self.path = path
        self.saved = False
        self.deadline = time.monotonic() + SCREENSHOT_TIMEOUT
        threads = app.jobs["threads"]
        progress = app.jobs["progress"]
        self.steps = iter(
            [
                (app.buttons["open"].invoke, self.both_shown, "the log window did not appear"),
                (
                    app.buttons["move"].invoke,
                    self.move_saved,
                    "the log window's new place and size were not saved",
                ),
                (self.rebuild, self.both_shown, "the rebuilt log window did not appear"),
                (
                    self.print_lines_and_start_threads,
                    lambda: not threads.running,
                    "the worker threads did not finish",
                ),
                (
                    app.buttons["progress"].invoke,
                    lambda: not progress.running,
                    "the progress bar did not finish",
                ),
                (
                    self.fail_and_conclude,
                    self.output_arrived,
                    "the output did not reach the log window",
                ),
            ]
        )
        app.root.after_idle(self.next_step)

    def both_shown(self):
        window = self.app.log_window
        return bool(
            self.app.root.winfo_viewable()
            and window
            and window.winfo_exists()
            and window.winfo_viewable()
        )

    def move_saved(self):
        width, height, x, y = self.app.moved_to
        config = config_manager.load_config()
        return [config.get(k) for k in GEOMETRY_KEYS] == [width, height, x, y]

    def rebuild(self):
        # Destroyed and opened again: the new window is built at the place just saved.
        self.app.buttons["destroy"].invoke()
        self.app.buttons["open"].invoke()

    def print_lines_and_start_threads(self):
        for _ in range(3):
            self.app.buttons["stdout"].invoke()
        self.app.buttons["stderr"].invoke()
        self.app.buttons["threads"].invoke()

    def fail_and_conclude(self):
        self.app.buttons["exception"].invoke()  # tkinter reports it on sys.stderr
        print(self.DONE)

    def output_arrived(self):
        text = self.app.text_area.get("1.0", "end-1c")
        expected = [
            f"worker-{k}: line {LINES_PER_WORKER} of {LINES_PER_WORKER}"
            for k in range(1, WORKERS + 1)
        ]
        expected += ["100%\n", "Traceback (most recent call last)", "DemoError: ", self.DONE]
        return self.both_shown() and all(part in text for part in expected)

    def next_step(self):
        step = next(self.steps, None)
        if step is None:
            self.app.root.update()  # draws everything and waits until the X server has it
            self.finish(save_screen(self.path))
            return
        action, until, problem = step
        action()
        self.wait(until, problem)

    def wait(self, until, problem):
        if until():
            self.next_step()
        elif time.monotonic() > self.deadline:
            self.finish(f"{problem} within {SCREENSHOT_TIMEOUT:.0f} s")
        else:
            self.app.root.after(POLL_MS, self.wait, until, problem)

    def finish(self, problem):
        # To the terminal, not to sys.stdout: by now that is the log window itself.
        if problem:
            print(f"Screenshot not saved: {problem}", file=sys.__stderr__)
        else:
            self.saved = True
            print(f"Screenshot saved to {self.path}", file=sys.__stdout__)
        self.app.quit()


def main(argv=None):
    parser = argparse.ArgumentParser(description="A Tk host application using log_manager.")
    parser.add_argument("--open-log", action="store_true", help="open the log window at start")
    parser.add_argument(
        "--exit-after", type=float, metavar="SECONDS", help="quit after this many seconds"
    )
    parser.add_argument(
        "--screenshot",
        metavar="FILE",
        help="exercise the log window, save a PNG of the screen to FILE and quit",
    )
    args = parser.parse_args(argv)

    screen = None
    if args.screenshot and not os.environ.get("DISPLAY"):
        screen = start_private_display()
        if screen is None:
            return 1
    app = None
    try:
        try:
            root = tk.Tk()
        except tk.TclError as e:
            print(f"No display for the demo: {e}", file=sys.stderr)
            return 1
        app = DemoApp(root)
        with EndOnSignals(app) as signals:
            screenshot = None
            if args.screenshot:
                screenshot = Screenshot(app, os.path.abspath(args.screenshot))
            elif args.open_log:
                app.open_log()
            if args.exit_after is not None:
                root.after(max(0, round(args.exit_after * 1000)), app.quit)
            root.mainloop()
        if signals.signum is not None:
            return 128 + signals.signum  # as a shell reports a program that a signal ended
        return 1 if screenshot and not screenshot.saved else 0
    finally:
        if app is not None:
            app.close()
        # The log window is gone: the module never undoes its redirection, so we do.
        sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
        if screen is not None:
            screen.stop()


if __name__ == "__main__":
    sys.exit(main())
