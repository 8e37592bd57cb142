"""What the log window's redirector costs a program that prints, in four rows with their goals.

Everything runs in one process on a real Tk, in the real log window that
log_manager.create_log_window(app) builds, with the Tk thread in its event loop and a 10 ms
timer on it that records how late it fires. Each round runs every case once, one after the
other, so that a loaded machine weighs on all of them alike; each figure is the median of
--rounds rounds.

    plain     --lines plain lines printed from a worker thread, until all are drawn, against
              the same printed into a stream that does nothing: producer / ours, at least
              0.45. Beside it Tk's own ceiling: the same text inserted by the Tk thread itself
              in batches, with the same line cap and `see end`, into a text widget of the log
              widget's size and font, in a fresh process (see run_ceiling).
    coloured  the same with 4 styled runs a line (SGR escapes), at least 0.4, and the share of
              the lines that went to the terminal (sys.__stdout__) instead of the widget:
              none, while the window is up, and the widget ends with the newest lines up to
              its cap. Tk's ceiling beside it, two ways: each run inserted with its tag, and
              the text inserted plain with each tag then added to all its ranges at once.
    writer    the worker's own CPU and wall time a line, plain and coloured, against the
              stream that does nothing: at most 1.3x each; and the longest single write(),
              from rounds of their own whose writes are timed: at most 5 ms.
    latency   coloured lines paced at 40,000 a second: print-to-drawn p99 (from just before
              a line's print until the idle pass after the insert that showed it), at most
              50 ms, and the 10 ms timer's lateness p99, at most 20 ms.

A line counts as drawn once the Tk thread has run an idle pass after the insert that put it
in the widget (Tk redraws in the idle pass). The redirector has no hook for that, so it is
seen from outside: the widget's Tcl command is wrapped (as IDLE's redirector does) and, after
every insert, an idle callback notes the newest whole line and the time, all in Tcl.

What goes to the terminal meanwhile goes to a sink that counts its lines, never to the
screen; the figures go to the real stdout. Without a DISPLAY, a virtual screen of its own is
started (host_app/virtual_screen.py), and without log_manager on the path, the module built in
$LOG_MANAGER_BUILD/plain/module (default build/) is used: `./run bench` or directly.

Usage: redirector_throughput.py [--lines N] [--rounds R] [--rate LINES_S] [--quick]
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import tkinter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "host_app"))
os.environ.setdefault(
    "HOST_APP_CONFIG_FILE",
    os.path.join(tempfile.mkdtemp(prefix="bench_redirector."), "settings.json"),
)
try:
    import log_manager
    import log_terminal
except ImportError:
    _build = os.environ.get("LOG_MANAGER_BUILD") or os.path.join(ROOT, "build")
    sys.path.insert(0, os.path.join(_build, "plain", "module"))
    sys.path.insert(0, os.path.join(_build, "plain", "module-terminal"))
    import log_manager
    import log_terminal  # noqa: F401

import virtual_screen  # noqa: E402

TICK_MS = 10
LINES = 200_000
QUICK_LINES = 60_000
RATE = 40_000
CEILING_BATCH = 10_000
TIMEOUT_S = 600.0

LINE = "{:>8} 2026-12-22 18:45:00,123 INFO worker: processed item, status ok, elapsed 0.42 ms"
# A coloured logger's line: 4 styled runs (a style the terminal model keeps, each), 4 plain.
COLOUR_PARTS = [
    ("{:>8} 2026-12-22 18:45:00,123", "90"),
    (" [", None),
    ("info", "32;1"),
    ("] ", None),
    ("worker: processed item", "1"),
    (" status=", None),
    ("ok", "36"),
    (" elapsed 0.42 ms", None),
]
COLOUR_LINE = "".join(
    text if sgr is None else f"\x1b[{sgr}m{text}\x1b[0m" for text, sgr in COLOUR_PARTS
)

GOALS = {
    "plain": 0.45,
    "coloured": 0.4,
    "writer": 1.3,
    "write_ms": 5.0,
    "drawn_ms": 50.0,
    "late_ms": 20.0,
}

# The wrapper of a text widget's command: after an insert (or a change of tags), one idle
# callback a turn notes [clock microseconds] and the number that starts the newest whole line.
# Idle callbacks run in the order they were made, so Tk's redraw, queued by the insert
# itself, has run by then.
_TCL = r"""
namespace eval ::bench {
    variable stamps
    variable newest
    variable queued
    proc watch {w} {
        variable stamps
        variable newest
        variable queued
        set stamps($w) {}
        set newest($w) -1
        set queued($w) 0
        rename $w ::bench::widget$w
        interp alias {} $w {} ::bench::call $w
    }
    proc unwatch {w} {
        rename $w {}
        rename ::bench::widget$w $w
    }
    proc call {w args} {
        set result [::bench::widget$w {*}$args]
        set what [lindex $args 0]
        if {$what in {insert replace} || ($what eq "tag" && [lindex $args 1] in {add remove})} {
            variable queued
            if {!$queued($w)} {
                set queued($w) 1
                after idle [list ::bench::stamp $w]
            }
        }
        return $result
    }
    proc stamp {w} {
        variable stamps
        variable newest
        variable queued
        set queued($w) 0
        if {[catch {::bench::widget$w get "end-2l linestart" "end-2l lineend"} line]} return
        if {[scan $line %d n] == 1} {
            lappend stamps($w) [clock microseconds] $n
            set newest($w) $n
        }
    }
    proc reset {w} {
        variable stamps
        variable newest
        set stamps($w) {}
        set newest($w) -1
    }
}
"""


class App:
    def __init__(self, root):
        self.root = root
        self.log_window = None


class Watch:
    """A text widget whose inserts are noted with the time of the idle pass after them."""

    def __init__(self, widget):
        self.tk = widget.tk
        self.path = widget._w
        self.tk.call("::bench::watch", self.path)

    def reset(self):
        self.tk.call("::bench::reset", self.path)

    def newest(self):
        return int(self.tk.call("set", f"::bench::newest({self.path})"))

    def stamps(self):
        """(wall clock seconds, the newest whole line's number) for every idle pass noted."""
        flat = self.tk.splitlist(self.tk.call("set", f"::bench::stamps({self.path})"))
        return [(int(flat[k]) / 1e6, int(flat[k + 1])) for k in range(0, len(flat), 2)]

    def drawn_at(self, number):
        """When line `number` (or a later one) was first seen drawn; None if never."""
        for at, n in self.stamps():
            if n >= number:
                return at
        return None

    def close(self):
        self.tk.call("::bench::unwatch", self.path)


class Loop:
    """Runs the Tk event loop until `done()` is true; records how late a 10 ms timer fires."""

    def __init__(self, root):
        self.root = root
        self.late_ms = []

    def run(self, done, timeout=TIMEOUT_S):
        self.late_ms = []
        self.done = done
        self.deadline = time.monotonic() + timeout
        self.expected = time.perf_counter() + TICK_MS / 1000
        self.root.after(TICK_MS, self.tick)
        self.root.mainloop()
        return time.monotonic() <= self.deadline

    def tick(self):
        now = time.perf_counter()
        self.late_ms.append(max(0.0, (now - self.expected) * 1000))
        if self.done() or time.monotonic() > self.deadline:
            self.root.quit()
            return
        self.expected = time.perf_counter() + TICK_MS / 1000
        self.root.after(TICK_MS, self.tick)


class NullStream:
    """A Python-level write that keeps nothing: what print() itself costs the worker."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


class TimedWrites:
    """The stream's writes, each timed: the longest one."""

    def __init__(self, stream):
        self.stream = stream
        self.longest = 0.0

    def write(self, text):
        start = time.perf_counter()
        written = self.stream.write(text)
        took = time.perf_counter() - start
        if took > self.longest:
            self.longest = took
        return written

    def flush(self):
        self.stream.flush()


class TerminalSink:
    """Stands in for sys.__stdout__, where the redirector sends what the widget cannot show:
    counts its lines, shows nothing."""

    encoding = "utf-8"
    errors = "strict"

    def __init__(self):
        self.lines = 0

    def write(self, text):
        self.lines += text.count("\n")
        return len(text)

    def flush(self):
        pass

    def isatty(self):
        return False


def percentile(values, share):
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(len(values) * share))]


def settle(root, ms=60):
    """A few turns of the event loop, so that the redirector has caught up (its poll timer
    is 20 ms) and nothing of the last case is left for the next one, its garbage included."""
    root.after(ms, root.quit)
    root.mainloop()
    gc.collect()


def clear(app):
    area = app.text_area
    area.configure(state="normal")
    area.delete("1.0", "end")
    area.configure(state="disabled")
    settle(app.root)


def worker_loop(stream, lines, line, result):
    """print() `lines` lines into `stream`; the worker's own wall and CPU time."""
    wall = time.perf_counter()
    cpu = time.thread_time()
    for i in range(lines):
        print(line.format(i), file=stream)
    result["cpu"] = time.thread_time() - cpu
    result["wall"] = time.perf_counter() - wall


def run_producer(lines, line):
    """The same print()s into a stream that does nothing: (seconds, the worker's own)."""
    gc.collect()
    result = {}
    thread = threading.Thread(target=worker_loop, args=(NullStream(), lines, line, result))
    start = time.perf_counter()
    thread.start()
    thread.join()
    return time.perf_counter() - start, result


def run_ours(app, loop, watch, sink, lines, line, timed=False):
    """print() from a worker thread through the redirector until the last line is drawn.
    Returns (seconds or None on a timeout, the worker's own, lines sent to the terminal, the
    longest write or None)."""
    clear(app)
    watch.reset()
    sink.lines = 0
    stream = TimedWrites(sys.stdout) if timed else sys.stdout
    result = {}
    thread = threading.Thread(target=worker_loop, args=(stream, lines, line, result))
    final = lines - 1
    start = time.time()
    thread.start()
    loop.run(lambda: not thread.is_alive() and watch.newest() >= final)
    thread.join()
    drawn = watch.drawn_at(final)
    elapsed = None if drawn is None else drawn - start
    return elapsed, result, sink.lines, stream.longest if timed else None


def held_lines(area, lines, cap):
    """Whether the widget holds exactly the newest min(lines, cap) lines, in order."""
    want = min(lines, cap)
    if area.get("end-2c", "end-1c") != "\n":
        return False
    count = int(area.index("end-1c").split(".")[0]) - 1
    first = area.get("1.0", "1.0 lineend").split(maxsplit=1)[:1]
    last = area.get("end-2l linestart", "end-2l lineend").split(maxsplit=1)[:1]
    return count == want and first == [str(lines - want)] and last == [str(lines - 1)]


def twin_spec(area):
    """What the ceiling's widget copies of the log widget: size, place, font, wrap, colours."""
    font = area.cget("font")
    if "log_text" in area.tag_names():
        font = area.tag_cget("log_text", "font") or font  # the redirector's fixed font
    return {
        "geometry": (
            f"{area.winfo_width()}x{area.winfo_height()}+{area.winfo_rootx()}+{area.winfo_rooty()}"
        ),
        "font": str(font),
        "wrap": str(area.cget("wrap")),
        "bg": str(area.cget("bg")),
        "fg": str(area.cget("fg")),
    }


def twin(root, spec):
    """A text widget as `spec` says, in a window of its own, with a tag for each style."""
    window = tkinter.Toplevel(root)
    window.geometry(spec["geometry"])
    area = tkinter.Text(window, font=spec["font"], wrap=spec["wrap"], bg=spec["bg"], fg=spec["fg"])
    area.pack(fill="both", expand=True)
    bold = list(area.tk.call("font", "actual", spec["font"])) + ["-weight", "bold"]
    area.tag_configure("sgr_90", foreground="#555753")
    area.tag_configure("sgr_32;1", foreground="#4e9a06", font=bold)
    area.tag_configure("sgr_1", font=bold)
    area.tag_configure("sgr_36", foreground="#06989a")
    window.update()
    return area


# Tk's ceiling, three ways: plain text; coloured lines as runs each with its tag in one
# insert; coloured lines inserted as plain text, then each tag added to all its ranges in one
# `tag add` a tag (which Tk takes faster).
CEILINGS = {
    "plain": "plain batches",
    "runs": "tagged runs",
    "ranges": "text, then tag add",
}


def ceiling_batches(lines, cap, how):
    """The text of `lines` lines in batches of CEILING_BATCH, made ahead, so that Tk's share
    alone is timed: each the arguments of one insert and {tag: [index, ...]} for `tag add`.
    The widget holds min(lines before, cap) lines when a batch comes (see run_ceiling)."""
    batches = []
    for begin in range(0, lines, CEILING_BATCH):
        numbers = range(begin, min(lines, begin + CEILING_BATCH))
        if how == "plain":
            batches.append((("".join(LINE.format(i) + "\n" for i in numbers),), {}))
            continue
        args, ranges = [], {}
        row = min(begin, cap) + 1
        for i in numbers:
            column = 0
            for text, sgr in COLOUR_PARTS:
                text = text.format(i)
                args += [text, () if sgr is None or how == "ranges" else (f"sgr_{sgr}",)]
                if sgr is not None:
                    ranges.setdefault(f"sgr_{sgr}", []).extend(
                        [f"{row}.{column}", f"{row}.{column + len(text)}"]
                    )
                column += len(text)
            args[-2] += "\n"
            row += 1
        if how == "ranges":
            args = ("".join(args[0::2]),)
            batches.append((args, ranges))
        else:
            batches.append((tuple(args), {}))
    return batches


def run_ceiling(spec, lines, cap, how):
    """Tk's ceiling, measured in a fresh process (this file with --ceiling): in the one that
    ran the other cases Tk's inserts got slower case after case (60,000 plain lines took
    10 ms to insert at first, 30 ms after three coloured cases), however its heap was
    trimmed, and the ceiling is what Tk can take. Seconds, or None if it failed."""
    job = json.dumps({"spec": spec, "lines": lines, "cap": cap, "how": how})
    try:
        done = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--ceiling", job],
            capture_output=True,
            text=True,
            timeout=TIMEOUT_S,
        )
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        print(f"Tk's ceiling ({how}) failed:\n{done.stderr}", file=sys.__stderr__)
        return None
    return json.loads(done.stdout.splitlines()[-1])


def ceiling_child(job):
    """In the child: the batches inserted by the Tk thread, one a turn of the event loop, with
    the line cap and `see end`, until the idle pass after the last."""
    job = json.loads(job)
    lines, cap = job["lines"], job["cap"]
    root = tkinter.Tk()
    root.withdraw()
    root.tk.eval(_TCL)
    area = twin(root, job["spec"])
    watch = Watch(area)
    loop = Loop(root)
    batches = ceiling_batches(lines, cap, job["how"])
    settle(root)
    state = {"next": 0}

    def insert_batch():
        args, ranges = batches[state["next"]]
        area.insert("end", *args)
        for tag, indices in ranges.items():
            area.tag_add(tag, *indices)
        end = int(area.index("end-1c").split(".")[0]) - 1
        if end > cap:
            area.delete("1.0", f"{end - cap + 1}.0")
        area.see("end")
        state["next"] += 1
        if state["next"] < len(batches):
            root.after(1, insert_batch)

    final = lines - 1
    start = time.time()
    root.after(0, insert_batch)
    loop.run(lambda: watch.newest() >= final)
    drawn = watch.drawn_at(final)
    root.destroy()
    print(json.dumps(None if drawn is None else drawn - start))


def run_latency(app, loop, watch, sink, lines, rate):
    """Coloured lines paced at `rate` a second from a worker thread. Returns (print-to-drawn
    of every line in ms, the timer's lateness in ms, lines sent to the terminal)."""
    clear(app)
    watch.reset()
    sink.lines = 0
    printed = [0.0] * lines
    stream = sys.stdout

    def worker():
        start = time.perf_counter()
        for i in range(lines):
            due = start + i / rate
            now = time.perf_counter()
            if due > now:
                time.sleep(due - now)
            printed[i] = time.time()
            print(COLOUR_LINE.format(i), file=stream)

    thread = threading.Thread(target=worker)
    thread.start()
    loop.run(lambda: not thread.is_alive() and watch.newest() >= lines - 1)
    thread.join()
    late = list(loop.late_ms)
    stamps = watch.stamps()
    delays = []
    k = 0
    for i, at in enumerate(printed):
        while k < len(stamps) and stamps[k][1] < i:
            k += 1
        if k == len(stamps):
            break  # never drawn: the run timed out
        delays.append((stamps[k][0] - at) * 1000)
    return delays, late, sink.lines


def verdict(met):
    return "met" if met else "NOT MET"


def rounds_text(values, fmt):
    return " ".join("-" if v is None else fmt.format(v) for v in values)


def seconds(value):
    return "timed out" if value is None else f"{value:.3f}"


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, help=f"lines a case (default {LINES:,})")
    parser.add_argument("--rounds", type=int, help="rounds, each figure their median (default 5)")
    parser.add_argument("--rate", type=int, default=RATE, help="lines/s of the latency row")
    parser.add_argument("--ceiling", help=argparse.SUPPRESS)
    parser.add_argument(
        "--quick",
        action="store_true",
        help=f"{QUICK_LINES:,} lines and 1 round unless given: well under a minute",
    )
    args = parser.parse_args()
    if args.ceiling:
        ceiling_child(args.ceiling)
        return
    lines = args.lines if args.lines is not None else (QUICK_LINES if args.quick else LINES)
    rounds = args.rounds or (1 if args.quick else 5)
    if lines < 1 or rounds < 1 or args.rate < 1:
        parser.error("--lines, --rounds and --rate must be at least 1")

    screen = None
    if not os.environ.get("DISPLAY"):
        try:
            screen = virtual_screen.VirtualScreen().start()
        except virtual_screen.NoScreen as e:
            sys.exit(f"No display: DISPLAY is not set, and {e}")
        os.environ["DISPLAY"] = screen.display
    out = sys.stdout
    sink = TerminalSink()
    sys.__stdout__ = sink
    try:
        measure(out, sink, lines, rounds, args.rate)
    finally:
        sys.__stdout__ = sys.stdout = out
        sys.stderr = sys.__stderr__
        if screen is not None:
            screen.stop()


def measure(out, sink, lines, rounds, rate):
    def say(text=""):
        print(text, file=out, flush=True)

    root = tkinter.Tk()
    root.withdraw()
    root.tk.eval(_TCL)
    app = App(root)
    log_manager.create_log_window(app)
    settle(root)
    redirector = sys.stdout
    cap = redirector.max_lines
    watch = Watch(app.text_area)
    loop = Loop(root)
    spec = twin_spec(app.text_area)

    say(
        f"redirector throughput: {lines:,} lines a case, median of {rounds} round(s); "
        f"{len(os.sched_getaffinity(0))} of {os.cpu_count()} cores usable; line cap {cap:,}; "
        f"plain line {len(LINE.format(0)) + 1} bytes, coloured {len(COLOUR_LINE.format(0)) + 1}"
    )
    keys = ["plain", "coloured"]
    figures = {k: [] for k in ["latency", "late", "latency_terminal", "latency_p50"]}
    for kind in keys:
        for name in ["ratio", "terminal", "held", "cpu", "wall", "write", "ours_s", "producer_s"]:
            figures[f"{kind}_{name}"] = []
    for how in CEILINGS:
        figures[f"ceiling_{how}"] = []
        figures[f"ceiling_{how}_s"] = []

    for number in range(rounds):
        started = time.perf_counter()
        for kind, line in [("plain", LINE), ("coloured", COLOUR_LINE)]:
            ours_s, ours, terminal, _ = run_ours(app, loop, watch, sink, lines, line)
            figures[f"{kind}_held"].append(held_lines(app.text_area, lines, cap))
            producer_s, producer = run_producer(lines, line)
            for how in ["plain"] if kind == "plain" else ["runs", "ranges"]:
                ceiling_s = run_ceiling(spec, lines, cap, how)
                settle(root)  # the log window, uncovered again, is redrawn
                figures[f"ceiling_{how}"].append(ceiling_s and producer_s / ceiling_s)
                figures[f"ceiling_{how}_s"].append(ceiling_s)
            figures[f"{kind}_ratio"].append(ours_s and producer_s / ours_s)
            figures[f"{kind}_ours_s"].append(ours_s)
            figures[f"{kind}_producer_s"].append(producer_s)
            figures[f"{kind}_terminal"].append(terminal / lines * 100)
            figures[f"{kind}_cpu"].append(ours["cpu"] / producer["cpu"])
            figures[f"{kind}_wall"].append(ours["wall"] / producer["wall"])
        for kind, line in [("plain", LINE), ("coloured", COLOUR_LINE)]:
            _, _, _, longest = run_ours(app, loop, watch, sink, lines, line, timed=True)
            figures[f"{kind}_write"].append(longest * 1000)
        delays, late, terminal = run_latency(app, loop, watch, sink, lines, rate)
        figures["latency"].append(percentile(delays, 0.99) if len(delays) == lines else None)
        figures["latency_p50"].append(percentile(delays, 0.5))
        figures["late"].append(percentile(late, 0.99))
        figures["latency_terminal"].append(terminal / lines * 100)
        say(f"  round {number + 1} of {rounds}: {time.perf_counter() - started:.1f} s")

    watch.close()
    root.destroy()  # what the widget had not drawn yet goes to the sink, not the screen

    f = figures
    say()
    say(f"{'row':9} {'figure':58} {'goal':>9}  result")

    def row(name, figure, goal, met):
        say(f"{name:9} {figure:58} {goal:>9}  {met}")

    def note(text):
        say(f"{'':9} {text}")

    for kind in keys:
        ratio = med(f[f"{kind}_ratio"])
        goal = GOALS[kind]
        shown = "timed out" if ratio is None else f"{ratio:.2f}"
        row(
            kind,
            f"producer / ours: {shown}",
            f">= {goal}",
            verdict(ratio is not None and ratio >= goal),
        )
        note(f"  (rounds: {rounds_text(f[f'{kind}_ratio'], '{:.2f}')})")
        hows = ["plain"] if kind == "plain" else ["runs", "ranges"]
        note(
            f"seconds: ours {seconds(med(f[f'{kind}_ours_s']))}, producer "
            f"{seconds(med(f[f'{kind}_producer_s']))}, Tk's ceiling "
            + ", ".join(seconds(med(f[f"ceiling_{how}_s"])) for how in hows)
        )
        for how in hows:
            ceiling = med(f[f"ceiling_{how}"])
            note(
                f"Tk's own ceiling, producer / Tk inserting {CEILINGS[how]}: "
                + ("timed out" if ceiling is None else f"{ceiling:.2f}")
                + f" (rounds {rounds_text(f[f'ceiling_{how}'], '{:.2f}')})"
            )
        terminal = med(f[f"{kind}_terminal"])
        most = max(f[f"{kind}_terminal"])
        held = all(f[f"{kind}_held"])
        figure = f"to the terminal: {terminal:.1f} % (most {most:.1f} %); newest kept: "
        figure += "yes" if held else "no"
        if kind == "coloured":
            row("", figure, "0 %, yes", verdict(most == 0 and held))
        else:
            note(figure)
        note(f"  (rounds: {rounds_text(f[f'{kind}_terminal'], '{:.1f} %')})")

    for kind in keys:
        cpu, wall = med(f[f"{kind}_cpu"]), med(f[f"{kind}_wall"])
        row(
            "writer" if kind == "plain" else "",
            f"{kind}: CPU {cpu:.2f}x, wall {wall:.2f}x a line of the producer's",
            f"<= {GOALS['writer']}x",
            verdict(cpu <= GOALS["writer"] and wall <= GOALS["writer"]),
        )
        note(
            f"  (rounds: CPU {rounds_text(f[f'{kind}_cpu'], '{:.2f}')}; "
            f"wall {rounds_text(f[f'{kind}_wall'], '{:.2f}')})"
        )
    write = max(med(f["plain_write"]), med(f["coloured_write"]))
    row(
        "",
        f"longest write(): plain {med(f['plain_write']):.2f} ms, "
        f"coloured {med(f['coloured_write']):.2f} ms",
        f"<= {GOALS['write_ms']:g} ms",
        verdict(write <= GOALS["write_ms"]),
    )
    note(
        f"  (rounds: plain {rounds_text(f['plain_write'], '{:.2f}')}; "
        f"coloured {rounds_text(f['coloured_write'], '{:.2f}')} ms)"
    )

    drawn = med(f["latency"])
    row(
        "latency",
        f"at {rate:,} coloured lines/s, print-to-drawn p99: "
        + ("timed out" if drawn is None else f"{drawn:.1f} ms"),
        f"<= {GOALS['drawn_ms']:g} ms",
        verdict(drawn is not None and drawn <= GOALS["drawn_ms"]),
    )
    note(
        f"  (rounds: {rounds_text(f['latency'], '{:.1f}')} ms; p50 {med(f['latency_p50']):.1f} ms;"
        f" to the terminal {med(f['latency_terminal']):.1f} %)"
    )
    late = med(f["late"])
    row(
        "",
        f"event loop's lateness p99 (a {TICK_MS} ms timer): {late:.1f} ms",
        f"<= {GOALS['late_ms']:g} ms",
        verdict(late <= GOALS["late_ms"]),
    )
    note(f"  (rounds: {rounds_text(f['late'], '{:.1f}')} ms)")


if __name__ == "__main__":
    main()
