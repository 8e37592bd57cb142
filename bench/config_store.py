"""Cost of storing the log window's geometry at every "<Configure>", with the real settings store.

Opens the real log window through log_manager.create_log_window(app) with the host's own
config_manager (its file in a temporary folder), then times the window's save_window_geometry
per call, called directly, and counts the disk writes made meanwhile (the "dict store" row
swaps in a plain in-memory load and save, to show the module's own share); then moves the
window for real and counts handler calls and writes. Prints figures only. Goal: a median of
at most 20 us per call and no disk write per event. Needs a display; run through `./run bench`.
"""

import os
import statistics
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
        moved += pump(root, stored)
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


if __name__ == "__main__":
    main()
