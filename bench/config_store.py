"""Cost of storing the log window's geometry at every "<Configure>", with the real settings store.

Opens the real log window through log_manager.create_log_window(app) with the host's own
config_manager (its file in a temporary folder), then times the window's save_window_geometry
per call, called directly, and counts the disk writes made meanwhile (the "dict store" row
swaps in a plain in-memory load and save, to show the module's own share); then moves the
window for real and counts handler calls and writes. Prints figures only. Goal: a median of
at most 20 us per call and no disk write per event.

Then the end of a process, in child processes: how long one takes to exit after its main code
while another process holds the settings file's lock for ever (goal: under 1 s, one line
saying the change was lost); and whether the log window's last geometry is on disk when the
demo or the README's embedding example gets SIGTERM or SIGHUP 0 to 200 ms after the move was
saved. Needs a display; run through `./run bench`.
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import tkinter
import types

from event_pump import pump

CALLS = 20000
ROUNDS = 5
MOVES = 2000
GOAL_US = 20.0
EXIT_RUNS = 5
EXIT_GOAL_S = 1.0
SIGNAL_RUNS = 3
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Holds the writers' lock (the file named by its argument) until its stdin closes.
HOLD_LOCK = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""
# Saves a change and ends its main code, saying when.
SAVE_AND_END = """
import time
import config_manager
config = config_manager.load_config()
config["log_window_x"] = 99
config_manager.save_config(config)
print(time.monotonic(), flush=True)
"""
# Runs a host program (argv[1:]) on Tk, opens its log window and moves it; DELAY seconds after
# the module saved that geometry, the process gets SIGNUM. Says when it sent it.
SIGNAL_AFTER_MOVE = """
import os, runpy, sys, threading, time, tkinter
import log_manager

SIGNUM, DELAY = int(os.environ["SIGNUM"]), float(os.environ["DELAY"])
MOVE = (633, 411, 77, 55)
KEYS = ("log_window_width", "log_window_height", "log_window_x", "log_window_y")
save = log_manager.save_config


def signal_now():
    print(time.monotonic(), file=sys.__stdout__, flush=True)
    os.kill(os.getpid(), SIGNUM)


def save_then_signal(config):
    save(config)
    if tuple(config.get(key) for key in KEYS) == MOVE:
        if DELAY:
            timer = threading.Timer(DELAY, signal_now)
            timer.daemon = True
            timer.start()
        else:
            signal_now()


def move_once_shown(root):
    windows = [w for w in root.winfo_children() if isinstance(w, tkinter.Toplevel)]
    if not windows:
        [log] = [w for w in root.winfo_children() if isinstance(w, tkinter.Button)
                 and w.cget("text") == "Log"]
        log.invoke()
    elif windows[0].winfo_viewable():
        windows[0].geometry("{}x{}+{}+{}".format(*MOVE))
        return
    root.after(20, move_once_shown, root)


def mainloop(root, n=0):
    root.after(20, move_once_shown, root)
    real_mainloop(root, n)


log_manager.save_config = save_then_signal
real_mainloop, tkinter.Misc.mainloop = tkinter.Misc.mainloop, mainloop
deadline = threading.Timer(60, os._exit, (3,))
deadline.daemon = True
deadline.start()
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


class CapturingToplevel(tkinter.Toplevel):
    """A real Toplevel that keeps the first function bound to its "<Configure>"."""

    def bind(self, *args, **kwargs):
        if args[:1] == ("<Configure>",) and len(args) > 1:
            vars(self).setdefault("on_configure", args[1])
        return super().bind(*args, **kwargs)


class App:
    def __init__(self, root):
        self.root = root
        self.log_window = None


def summary_us(samples_ns):
    samples = sorted(samples_ns)
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    return statistics.median(samples) / 1000, p99 / 1000


def timed_calls(call, before=None):
    samples = []
    clock = time.perf_counter_ns
    for i in range(CALLS):
        if before is not None:
            before(i)
        start = clock()
        call()
        samples.append(clock() - start)
    return samples


def main():
    tmp = tempfile.TemporaryDirectory(prefix="config_store.")
    os.environ["HOST_APP_CONFIG_FILE"] = os.path.join(tmp.name, "config", "settings.json")
    import config_manager
    import log_manager

    writes = []
    replace = os.replace

    def counting_replace(*args, **kwargs):
        writes.append(time.monotonic())
        return replace(*args, **kwargs)

    os.replace = counting_replace
    log_manager.tk = types.SimpleNamespace(**dict(vars(tkinter), Toplevel=CapturingToplevel))

    root = tkinter.Tk()
    root.withdraw()
    app = App(root)
    streams = sys.stdout, sys.stderr
    log_manager.create_log_window(app)
    sys.stdout, sys.stderr = streams  # the figures go to the terminal, not the log window
    window = app.log_window
    handler = window.on_configure
    window.geometry("640x400+100+100")
    if not pump(root, lambda: config_manager.load_config().get("log_window_x") == 100):
        print("the window never reported its geometry; no figures")
        return
    config_manager.flush()

    current = config_manager.load_config()

    def change(i):  # a different mapping each call, as while dragging, outside the timing
        current["bench_tick"] = i

    print(
        f"settings store under save_window_geometry ({os.cpu_count()} cores, "
        f"{os.process_cpu_count()} usable; "
        f"{ROUNDS * CALLS} calls per row, in {ROUNDS} interleaved rounds; us per call)"
    )
    in_memory = dict(current)
    store = {"load_config": lambda: in_memory, "save_config": lambda config: None}
    rows = [
        ("load_config()", config_manager.load_config, None, {}),
        ("save_config(), changed mapping", lambda: config_manager.save_config(current), change, {}),
        ("save_window_geometry, dict store", handler, None, store),
        ("save_window_geometry, unchanged", handler, None, {}),
        ("save_window_geometry, changed", handler, change, {}),
    ]
    # Rounds take turns, so that a noisy neighbour on the machine spreads over every row.
    samples = {label: [] for label, *_ in rows}
    row_writes = dict.fromkeys(samples, 0)
    row_seconds = dict.fromkeys(samples, 0.0)
    for _ in range(ROUNDS):
        for label, call, before, names in rows:
            kept = {name: getattr(log_manager, name) for name in names}
            vars(log_manager).update(names)
            first = len(writes)
            started = time.monotonic()
            samples[label] += timed_calls(call, before)
            row_seconds[label] += time.monotonic() - started
            row_writes[label] += len(writes) - first
            vars(log_manager).update(kept)
    for label in samples:
        median, p99 = summary_us(samples[label])
        print(
            f"  {label:34} median {median:6.2f}  p99 {p99:7.2f}   "
            f"disk writes {row_writes[label]:3} in {row_seconds[label]:5.2f} s"
        )
    handler_median, _ = summary_us(samples[rows[-1][0]])

    # Real moves: Tk delivers "<Configure>" and the module stores each geometry.
    config_manager.flush()
    handled = []
    save = log_manager.save_config
    log_manager.save_config = lambda config: (handled.append(1), save(config))[1]
    first = len(writes)
    started = time.monotonic()
    moved = 0
    for n in range(MOVES):
        x, y = 50 + n % 400, 60 + n % 300
        window.geometry(f"{600 + n % 50}x400+{x}+{y}")
        stored = lambda: (
            (
                config_manager.load_config().get("log_window_x"),
                config_manager.load_config().get("log_window_y"),
            )
            == (x, y)
        )
        moved += pump(root, stored, timeout=5.0)
    elapsed = time.monotonic() - started
    log_manager.save_config = save
    before_flush = len(writes) - first
    config_manager.flush()
    print(
        f"  real moves: {moved}/{MOVES} stored, {len(handled)} handler calls in "
        f"{elapsed:.2f} s, {before_flush} disk writes (+{len(writes) - first - before_flush} "
        f"by flush), {before_flush / max(1, len(handled)):.3f} writes per call"
    )
    verdict = "within" if handler_median <= GOAL_US else "over"
    print(
        f"  save_window_geometry median {handler_median:.2f} us, {verdict} the "
        f"{GOAL_US:.0f} us goal"
    )

    root.destroy()
    tmp.cleanup()
    exit_with_a_stuck_lock()
    signal_after_a_move()


def exit_with_a_stuck_lock():
    with tempfile.TemporaryDirectory(prefix="config_store.") as folder:
        settings = os.path.join(folder, "settings.json")
        env = dict(os.environ, HOST_APP_CONFIG_FILE=settings)
        holder = subprocess.Popen(
            [sys.executable, "-c", HOLD_LOCK, settings + ".lock"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            holder.stdout.readline()
            waits, lines = [], []
            for _ in range(EXIT_RUNS):
                child = subprocess.Popen(
                    [sys.executable, "-c", SAVE_AND_END],
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    text=True,
                    env=env,
                )
                ended = float(child.stdout.readline())
                child.wait()
                waits.append(time.monotonic() - ended)
                lines.append(len(child.stderr.read().splitlines()))
        finally:
            holder.kill()
            holder.wait()
    verdict = "within" if max(waits) < EXIT_GOAL_S else "over"
    print(
        f"  exit with a stuck lock holder: {1000 * statistics.median(waits):.0f} ms median, "
        f"{1000 * max(waits):.0f} ms at most after the main code ({EXIT_RUNS} runs, "
        f"{verdict} the {EXIT_GOAL_S:g} s goal); lines on stderr per run: {sorted(set(lines))}"
    )


def signal_after_a_move():
    with tempfile.TemporaryDirectory(prefix="config_store.") as folder:
        example = os.path.join(folder, "example.py")
        subprocess.run(
            [sys.executable, os.path.join(ROOT, ".ci", "check_package.py"), "extract"]
            + [os.path.join(ROOT, "README.md"), example],
            check=True,
        )
        programs = [
            ("demo", [os.path.join(ROOT, "host_app", "demo.py"), "--open-log"]),
            ("README example", [example]),
        ]
        cases = [(signal.SIGTERM, 0.0), (signal.SIGTERM, 0.1), (signal.SIGTERM, 0.2)]
        cases.append((signal.SIGHUP, 0.0))
        print(f"  geometry on disk after a signal that follows its save ({SIGNAL_RUNS} runs):")
        for name, program in programs:
            for signum, delay in cases:
                kept, exits = 0, []
                for run in range(SIGNAL_RUNS):
                    settings = os.path.join(folder, f"{name} {signum} {delay} {run}.json")
                    env = dict(
                        os.environ,
                        HOST_APP_CONFIG_FILE=settings,
                        SIGNUM=str(int(signum)),
                        DELAY=str(delay),
                    )
                    child = subprocess.Popen(
                        [sys.executable, "-c", SIGNAL_AFTER_MOVE, *program],
                        stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL,
                        text=True,
                        env=env,
                    )
                    sent = child.stdout.readline()
                    child.wait()
                    if sent:
                        exits.append(time.monotonic() - float(sent))
                    kept += stored_geometry(settings) == [633, 411, 77, 55]
                took = f"{1000 * statistics.median(exits):4.0f} ms" if exits else "   ?"
                print(
                    f"    {name:15} {signum.name} {1000 * delay:3.0f} ms after: on disk "
                    f"{kept}/{SIGNAL_RUNS}, exit status {child.returncode}, exit {took} "
                    "after the signal"
                )


def stored_geometry(settings):
    try:
        with open(settings, encoding="utf-8") as f:
            stored = json.load(f)
    except (OSError, ValueError):
        return None
    keys = ("log_window_width", "log_window_height", "log_window_x", "log_window_y")
    return [stored.get(key) for key in keys]


if __name__ == "__main__":
    main()
