"""print() from a worker thread into the log window: our redirector, a naive one, the ceiling.

They run in one process on the same Tk, in the real log window that log_manager builds,
while the Tk thread runs its event loop with a 10 ms timer that records how late it fires.

    ours     print() on a worker thread, through the host's TextAreaRedirector, until the
             last line is on screen
    naive    print() on a worker thread, one insert and one `see` per write (tkinter carries
             each call over to the Tk thread and waits for it)
    ceiling  the same text inserted on the Tk thread itself in joined batches, with the same
             line cap and `see`: what Tk can take, with no Python writer at all
    producer the worker's own share: formatting and print() into a write that does nothing

Then the goals, as ratios measured in this one run, each the median of --rounds rounds that
alternate with their producer alone (so that a loaded machine weighs on both alike):
    plain     ours / the producer alone, at least 0.5
    colours   the same with every line in colour (SGR escapes), at least 0.4
    flood     under a paced 30 MB/s flood: print-to-drawn p99 (a line's print until it is
              on screen, seen from the Tk thread's 10 ms timer) at most 50 ms, and that
              timer's lateness p99 at most 20 ms
and, beside the colour goal, Tk's own ceiling for the same coloured lines (tagged runs made
ahead, inserted by the Tk thread alone) against the producer alone: what a redirector that
shows colours as Tk tags can reach at best. What the widget cannot show goes to /dev/null
while these run (see terminal_elsewhere).

Usage: redirector_throughput.py [--lines N] [--naive-seconds S] [--rounds R]
"""

import argparse
import contextlib
import os
import sys
import tempfile
import threading
import time
import tkinter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "host_app"))
os.environ.setdefault(
    "HOST_APP_CONFIG_FILE",
    os.path.join(tempfile.mkdtemp(prefix="bench_redirector."), "settings.json"),
)

import log_manager  # noqa: E402
import terminal_model  # noqa: E402
import text_area_redirector  # noqa: E402

TICK_MS = 10
LINE = "{:>8} 2026-12-22 18:45:00,123 INFO worker: processed item, status ok, elapsed 0.42 ms"
# The same line as a coloured logger writes it (structlog's console renderer, say).
COLOUR_LINE = (
    "\x1b[2m{:>8} 2026-12-22 18:45:00,123\x1b[0m [\x1b[32m\x1b[1minfo\x1b[0m] "
    "\x1b[1mworker: processed item\x1b[0m \x1b[36mstatus\x1b[0m=\x1b[35mok\x1b[0m"
)
FLOOD_MB_S = 30


class App:
    def __init__(self, root):
        self.root = root
        self.log_window = None


class Loop:
    """Runs the Tk event loop until `done()` is true; records how late a 10 ms timer fires."""

    def __init__(self, root):
        self.root = root
        self.late_ms = []

    def run(self, done, timeout=600):
        self.late_ms = []
        self.done = done
        self.deadline = time.monotonic() + timeout
        self.expected = time.perf_counter() + TICK_MS / 1000
        self.root.after(TICK_MS, self.tick)
        self.root.mainloop()

    def tick(self):
        now = time.perf_counter()
        self.late_ms.append(max(0.0, (now - self.expected) * 1000))
        if self.done() or time.monotonic() > self.deadline:
            self.root.quit()
            return
        self.expected = time.perf_counter() + TICK_MS / 1000
        self.root.after(TICK_MS, self.tick)

    def latency(self):
        ms = sorted(self.late_ms) or [0.0]
        return ms[len(ms) // 2], ms[min(len(ms) - 1, int(len(ms) * 0.99))]


class NullStream:
    """A Python-level write that keeps nothing: what print() itself costs the worker."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def run_producer_alone(lines, line=LINE):
    null = NullStream()

    def worker():
        for i in range(lines):
            print(line.format(i), file=null)

    start = time.perf_counter()
    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    return time.perf_counter() - start


class NaiveRedirector:
    """One Tk insert and one `see` per write, called from whichever thread writes."""

    def __init__(self, text_area):
        self.text_area = text_area

    def write(self, text):
        self.text_area.configure(state="normal")
        self.text_area.insert("end", text)
        self.text_area.configure(state="disabled")
        self.text_area.see("end")
        return len(text)

    def flush(self):
        pass


def clear(app):
    app.text_area.configure(state="normal")
    app.text_area.delete("1.0", "end")
    app.text_area.configure(state="disabled")
    app.root.update()


def last_line(app):
    return app.text_area.get("end-2l linestart", "end-1c").strip()


def run_ours(app, loop, lines, line=LINE):
    finished = threading.Event()
    final = f"{lines - 1:>8}"

    def worker():
        for i in range(lines):
            print(line.format(i))
        finished.set()

    start = time.perf_counter()
    threading.Thread(target=worker).start()
    # Done when the last line is on screen, not when the worker has merely queued it.
    loop.run(lambda: finished.is_set() and last_line(app).startswith(final.strip()))
    return time.perf_counter() - start


def run_flood(app, loop, seconds):
    """A worker prints at FLOOD_MB_S, each line carrying its time of print; the Tk thread's
    timer reads the newest line shown. Returns (print-to-drawn p50, p99) in ms."""
    line_bytes = len(LINE.format(0)) + 1
    per_second = FLOOD_MB_S * 1e6 / line_bytes
    finished = threading.Event()
    delays = []

    def worker():
        start = time.perf_counter()
        i = 0
        while time.perf_counter() - start < seconds:
            due = start + i / per_second
            now = time.perf_counter()
            if due > now:
                time.sleep(due - now)
            print(f"{time.perf_counter():>17.6f}" + LINE.format(i)[17:])
            i += 1
        finished.set()

    def sample():
        text = app.text_area.get("end-2l linestart", "end-2l lineend")
        try:
            printed = float(text.split(maxsplit=1)[0])
        except (ValueError, IndexError):
            return
        delays.append((time.perf_counter() - printed) * 1000)

    threading.Thread(target=worker).start()
    loop.run(lambda: sample() or finished.is_set())
    ms = sorted(delays) or [0.0]
    return ms[len(ms) // 2], ms[min(len(ms) - 1, int(len(ms) * 0.99))]


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def run_naive(app, loop, seconds):
    naive = NaiveRedirector(app.text_area)
    finished = threading.Event()
    count = [0]

    def worker():
        stop = time.perf_counter() + seconds
        while time.perf_counter() < stop:
            print(LINE.format(count[0]), file=naive)
            count[0] += 1
        finished.set()

    start = time.perf_counter()
    threading.Thread(target=worker).start()
    loop.run(finished.is_set)
    return count[0], time.perf_counter() - start


def run_ceiling(app, loop, lines, batch):
    area = app.text_area
    cap = text_area_redirector.DEFAULT_MAX_LINES
    # One batch made ahead and inserted again and again: Tk's share alone.
    text = "".join(LINE.format(i) + "\n" for i in range(batch))
    state = {"done": 0}

    def insert_batch():
        area.configure(state="normal")
        area.insert("end", text)
        end = int(area.index("end-1c").split(".")[0]) - 1
        if end > cap:
            area.delete("1.0", f"{end - cap + 1}.0")
        area.configure(state="disabled")
        area.see("end")
        state["done"] += batch
        if state["done"] < lines:
            app.root.after(1, insert_batch)

    start = time.perf_counter()
    app.root.after(0, insert_batch)
    loop.run(lambda: state["done"] >= lines)
    return time.perf_counter() - start


def run_colour_ceiling(app, lines, batch):
    """Tk alone, as run_ceiling, with every line in colour: the runs of one batch of coloured
    lines, each with its tag, inserted again and again in one call a batch (the redirector
    inserts by pieces, to keep the window answering), into a text widget of the log's size
    and font that no redirector watches: what any redirector that shows colours as Tk tags
    can reach at best."""
    window = tkinter.Toplevel(app.root)
    window.geometry(app.log_window.geometry())
    area = tkinter.Text(window, font=app.text_area.cget("font"), wrap=app.text_area.cget("wrap"))
    area.pack(fill="both", expand=True)
    app.root.update()
    cap = text_area_redirector.DEFAULT_MAX_LINES
    model = terminal_model.Terminal(batch + 1, 10_000)
    model.feed("".join(COLOUR_LINE.format(i) + "\n" for i in range(batch)))
    tags, args = {}, []
    for text, style in model.take().runs:
        if style not in tags:
            tags[style] = f"bench_style_{len(tags)}"
            if style is not None:
                area.tag_configure(tags[style], foreground=style.fg or "")
        args += [text, tags[style]]
    done = 0
    start = time.perf_counter()
    while done < lines:
        area.insert("end", *args)
        area.see("end")
        app.root.update()
        end = int(area.index("end-1c").split(".")[0]) - 1
        if end > cap:
            area.delete("1.0", f"{end - cap + 1}.0")
        done += batch
    elapsed = time.perf_counter() - start
    window.destroy()
    return elapsed


@contextlib.contextmanager
def terminal_elsewhere():
    """What the widget cannot show (the oldest lines of a flood) goes to the original stdout:
    here to /dev/null, as for a host started from a desktop menu, so that the figures are the
    window's, and the bench's own output stays readable."""
    saved = sys.__stdout__
    with open(os.devnull, "w") as null:
        sys.__stdout__ = null
        try:
            yield
        finally:
            sys.__stdout__ = saved


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--naive-seconds", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    root = tkinter.Tk()
    root.withdraw()
    app = App(root)
    log_manager.create_log_window(app)
    root.update()
    loop = Loop(root)
    line_bytes = len((LINE.format(0) + "\n").encode())
    total_mb = args.lines * line_bytes / 1e6
    out = sys.__stdout__

    print(
        f"cores: {len(os.sched_getaffinity(0))} usable of {os.cpu_count()}, "
        f"line: {line_bytes} bytes, lines: {args.lines:,} "
        f"({total_mb:.0f} MB), line cap: {text_area_redirector.DEFAULT_MAX_LINES:,}",
        file=out,
    )
    rows = []

    clear(app)
    with terminal_elsewhere():
        elapsed = run_ours(app, loop, args.lines)
    ours = total_mb / elapsed
    rows.append(("ours: print() on a worker thread", ours, args.lines / elapsed, loop.latency()))

    clear(app)
    count, elapsed = run_naive(app, loop, args.naive_seconds)
    rows.append(
        (
            "naive: one insert per write",
            count * line_bytes / 1e6 / elapsed,
            count / elapsed,
            loop.latency(),
        )
    )

    clear(app)
    batch = 10_000
    elapsed = run_ceiling(app, loop, args.lines, batch)
    ceiling = total_mb / elapsed
    rows.append(
        (
            f"ceiling: joined inserts of {batch:,} lines",
            ceiling,
            args.lines / elapsed,
            loop.latency(),
        )
    )

    elapsed = run_producer_alone(args.lines)
    rows.append(
        ("producer alone: print() to a null stream", total_mb / elapsed, args.lines / elapsed, None)
    )

    print(f"{'':40} {'MB/s':>8} {'lines/s':>11} {'loop p50':>9} {'loop p99':>9}", file=out)
    for name, mb_s, lines_s, latency in rows:
        loop = f"{latency[0]:7.1f}ms {latency[1]:7.1f}ms" if latency else f"{'-':>9} {'-':>9}"
        print(f"{name:40} {mb_s:8.1f} {lines_s:11,.0f} {loop}", file=out)
    print(
        f"ours / ceiling: {ours / ceiling:.0%}   ours / naive: {ours / rows[1][1]:.0f}x", file=out
    )

    # The goals, each round alternating ours and the producer alone.
    loop = Loop(root)
    lines = max(args.lines // 5, 100_000)
    ratios = {"plain": [], "colours": []}
    for _ in range(args.rounds):
        for name, line in (("plain", LINE), ("colours", COLOUR_LINE)):
            clear(app)
            with terminal_elsewhere():
                ours_s = run_ours(app, loop, lines, line)
            alone_s = run_producer_alone(lines, line)
            ratios[name].append(alone_s / ours_s)
    clear(app)
    colour_ceiling_s = run_colour_ceiling(app, lines, 10_000)
    colour_alone_s = run_producer_alone(lines, COLOUR_LINE)
    clear(app)
    with terminal_elsewhere():
        drawn = run_flood(app, loop, 5.0)
    late = loop.latency()
    print(
        f"goals, {len(os.sched_getaffinity(0))} cores usable, median of {args.rounds} rounds "
        f"of {lines:,} lines:",
        file=out,
    )
    rounds = lambda name: " ".join(f"{r:.2f}" for r in ratios[name])
    print(
        f"  ours / producer alone:          {median(ratios['plain']):5.2f}  (goal >= 0.5; "
        f"rounds {rounds('plain')})",
        file=out,
    )
    print(
        f"  with colours, the same:         {median(ratios['colours']):5.2f}  (goal >= 0.4; "
        f"rounds {rounds('colours')})",
        file=out,
    )
    print(
        f"  Tk's own ceiling with colours:  {colour_alone_s / colour_ceiling_s:5.2f}  (the same "
        f"ratio for Tk inserting ready-made tagged runs, no Python writer)",
        file=out,
    )
    print(
        f"  print-to-drawn at {FLOOD_MB_S} MB/s, p99:   {drawn[1]:5.1f} ms (goal <= 50; "
        f"p50 {drawn[0]:.1f} ms)",
        file=out,
    )
    print(f"  loop lateness then, p99:        {late[1]:5.1f} ms (goal <= 20)", file=out)
    root.destroy()


if __name__ == "__main__":
    main()
