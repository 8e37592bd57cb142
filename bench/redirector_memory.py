"""Resident memory while a worker thread prints 10 million lines into the log window.

The window keeps the redirector's default line cap, so once the cap is reached the resident
size should stay flat. Prints the size after every million lines and the peak.

With --width W the lines are W characters wide, which the character bound (max_chars) rules
rather than the line cap; it prints the characters the widget holds as well.

Usage: redirector_memory.py [--lines N] [--width W]
"""

import argparse
import os
import sys
import tempfile
import threading
import time
import tkinter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "host_app"))
os.environ.setdefault(
    "HOST_APP_CONFIG_FILE", os.path.join(tempfile.mkdtemp(prefix="bench_memory."), "settings.json")
)

import log_manager  # noqa: E402
import text_area_redirector  # noqa: E402

LINE = "{:>8} 2026-12-22 18:45:00,123 INFO worker: processed item, status ok, elapsed 0.42 ms"
STEP = 1_000_000


def memory_mb():
    """(resident, peak resident) in MB, from the kernel's view of this process."""
    values = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) / 1024
    return values["VmRSS"], values["VmHWM"]


class App:
    def __init__(self, root):
        self.root = root
        self.log_window = None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=10_000_000)
    parser.add_argument("--width", type=int, default=0, help="characters a line (default 89)")
    args = parser.parse_args()
    line = LINE if not args.width else "{:>8} " + "x" * max(0, args.width - 9)
    out = sys.__stdout__

    root = tkinter.Tk()
    root.withdraw()
    app = App(root)
    log_manager.create_log_window(app)
    root.update()
    before = memory_mb()[0]
    print(
        f"cores: {len(os.sched_getaffinity(0))} usable of {os.cpu_count()}, "
        f"lines: {args.lines:,} of {len(line.format(0)) + 1} characters, "
        f"line cap: {text_area_redirector.DEFAULT_MAX_LINES:,}, "
        f"character cap: {text_area_redirector.DEFAULT_MAX_CHARS:,}, "
        f"resident before: {before:.0f} MB",
        file=out,
    )
    print(f"{'lines printed':>14} {'shown':>8} {'resident':>10} {'seconds':>8}", file=out)

    samples = []
    finished = threading.Event()
    start = time.perf_counter()

    def worker():
        for i in range(args.lines):
            print(line.format(i))
            if (i + 1) % STEP == 0:
                samples.append((i + 1, memory_mb()[0], time.perf_counter() - start))
        finished.set()

    final = line.format(args.lines - 1).strip()

    def watch():
        shown = app.text_area.index("end-1c").split(".")[0]
        while samples:
            printed, resident, seconds = samples.pop(0)
            print(
                f"{printed:>14,} {int(shown) - 1:>8,} {resident:>8.0f}MB {seconds:>8.1f}", file=out
            )
        if finished.is_set() and app.text_area.get("end-2l linestart", "end-1c").strip() == final:
            root.quit()
        else:
            root.after(50, watch)

    threading.Thread(target=worker).start()
    root.after(50, watch)
    root.mainloop()
    resident, peak = memory_mb()
    held = int(app.text_area.tk.call(app.text_area._w, "count", "-chars", "1.0", "end"))
    print(
        f"after the last line was shown: {held:,} characters held, resident {resident:.0f} MB, "
        f"peak {peak:.0f} MB, "
        f"{args.lines * (len(line.format(0)) + 1) / 1e6 / (time.perf_counter() - start):.1f} MB/s",
        file=out,
    )
    root.destroy()


if __name__ == "__main__":
    main()
