"""The output path under faults: exit, destroy, fork, signals, huge lines, a flood, odd text.

Every case runs in a fresh child process (this file with --child) that opens the real log
window through log_manager and prints numbered lines. The parent captures the child's
original stdout through a pipe and reads the widget's text as the child saw it when its
event loop stopped for good (or just before the window was destroyed), then counts the
lines lost, duplicated and out of order. A child that crashes, hangs or raises is reported
as such, and the next case runs.

Usage: output_faults.py [--lines N] [--case NAME ...] [--verbose]
NAME is a group (exit, destroy, fork, signal, long, queue, odd) or one row, e.g. fork/thread.
"""

import argparse
import functools
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tkinter

HERE = os.path.dirname(os.path.abspath(__file__))
HOST_APP = os.path.join(os.path.dirname(HERE), "host_app")


def module_file(name):
    """Where `import name` would find a plain module, without importing it."""
    for directory in sys.path:
        path = os.path.join(directory or os.curdir, name + ".py")
        if os.path.isfile(path):
            return os.path.abspath(path)
    return None


if module_file("text_area_redirector") is None:
    # Behind PYTHONPATH, so that a PYTHONPATH naming another host still wins.
    sys.path.append(HOST_APP)

# A record is "<tag> <number> ====.": a line that lost its newline, or had another line put
# into it, still counts as long as its own characters all arrived.
FILL = "=" * 36 + "."
RECORD = re.compile(rb"(?<![a-z0-9])([a-z][a-z0-9]*(?: [a-z][a-z0-9]*)*) (\d+) =+\.")
AFTER_LOOP = 1_000
MEMORY_LIMIT = 6 << 30
QUEUE_WRITES = 4_409
QUEUE_BLOCK = 10_000
# 49 characters and a newline: the flood is just over 2**31 bytes, more than one Tcl value
# can hold.
QUEUE_LINE = "q {block}{line:04d} " + "=" * 36 + ".\n"
LONG_LINE_BYTES = 10_000_000
ENDLESS_SECONDS = 10
TICK_MS = 10
SIGTERM_RUNS = 8
X_FAILURE = re.compile(rb"X connection to \S+ broken|XIO: +fatal|X Error of failed request")


def record(tag, number):
    return f"{tag} {number} {FILL}"


# ---------------------------------------------------------------------------------------
# The child's side: one function per case, and what they share.

RESULT = {}
RESULT_PATH = None


def save():
    """Writes what the child found so far; again later if there is more."""
    temporary = RESULT_PATH + ".tmp"
    with open(temporary, "w") as f:
        json.dump(RESULT, f)
    os.replace(temporary, RESULT_PATH)


def snapshot(app):
    """The widget's text as it stands, for the parent to count (call on the Tk thread)."""
    text = app.text_area.get("1.0", "end-1c")
    with open(RESULT_PATH + ".widget", "w", encoding="utf-8", errors="backslashreplace") as f:
        f.write(text)


def memory_mb():
    values = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) / 1024
    return values


class App:
    def __init__(self):
        self.root = tkinter.Tk()
        self.log_window = None


def make_app(max_lines=None):
    """The real log window; with `max_lines`, a redirector whose cap keeps every line."""
    import log_manager

    app = App()
    app.root.withdraw()
    log_manager.create_log_window(app)
    app.root.update()
    if max_lines:
        import text_area_redirector

        sys.stdout = sys.stderr = text_area_redirector.TextAreaRedirector(
            app.text_area, app.log_window, max_lines=max_lines
        )
    return app


class Ticker:
    """A 10 ms timer on the Tk thread that records how late it fires and calls `check`."""

    def __init__(self, root, check):
        self.root = root
        self.check = check
        self.late_ms = []
        self.running = True

    def start(self):
        self.expected = time.perf_counter() + TICK_MS / 1000
        self.root.after(TICK_MS, self._tick)

    def _tick(self):
        now = time.perf_counter()
        self.late_ms.append(max(0.0, (now - self.expected) * 1000))
        self.check(now)
        if self.running:
            self.expected = time.perf_counter() + TICK_MS / 1000
            self.root.after(TICK_MS, self._tick)

    def figures(self):
        late = sorted(self.late_ms) or [0.0]
        return {
            "late_max_ms": late[-1],
            "late_p99_ms": late[min(len(late) - 1, int(len(late) * 0.99))],
        }


def last_line_start(area, length):
    """The first `length` characters of the widget's last line, or of the one before when
    the text ends with a newline; and that line's index."""
    index = "end-1c linestart"
    if area.compare("end-1c", "==", index):
        index = "end-2l linestart"
    return index, area.get(index, f"{index} + {length}c")


def numbered_worker(lines):
    """A thread (not started) that prints `lines` numbered lines flat out, and its count so far.
    Not a daemon: with sys.exit the interpreter itself waits for it before exiting."""
    printed = [0]

    def work():
        for i in range(lines):
            print(record("w", i))
            printed[0] = i + 1

    return threading.Thread(target=work, daemon=False), printed


def child_exit(args, how):
    """A worker prints flat out; a third of the way the loop is stopped (quit or sys.exit),
    the main thread prints more, and the process ends while the worker is still at it."""
    lines = args.lines
    app = make_app(max_lines=2 * lines + 10_000)
    root = app.root
    thread, printed = numbered_worker(lines)

    def watch():
        if printed[0] >= lines // 3:
            RESULT["stopped_at"] = printed[0]
            if how == "sys.exit":
                sys.exit(0)
            root.quit()
            return
        root.after(5, watch)

    root.after(5, watch)
    thread.start()
    try:
        root.mainloop()
    finally:
        snapshot(app)
        RESULT["loop_end"] = time.time()
        for i in range(AFTER_LOOP):
            print(record("after loop", i))
        save()
    thread.join()


def child_destroy(args):
    """As child_exit, but the log window is destroyed a third of the way, the loop stopped
    at two thirds."""
    lines = args.lines
    app = make_app(max_lines=2 * lines + 10_000)
    root = app.root
    thread, printed = numbered_worker(lines)

    def watch():
        if "destroyed_at" not in RESULT and printed[0] >= lines // 3:
            snapshot(app)
            RESULT["destroyed_at"] = printed[0]
            app.log_window.destroy()
        elif "destroyed_at" in RESULT and printed[0] >= 2 * lines // 3:
            root.quit()
            return
        root.after(5, watch)

    root.after(5, watch)
    thread.start()
    root.mainloop()
    RESULT["loop_end"] = time.time()
    for i in range(AFTER_LOOP):
        print(record("after loop", i))
    thread.join()
    save()


def mp_child(tag, count, how):
    for i in range(count):
        print(record(tag, i))
    if how == "sys.exit":
        sys.exit(0)


def reap(pids, seconds=10):
    """Waits for forked children; kills those still there after `seconds`."""
    deadline = time.monotonic() + seconds
    outcome = {"ok": 0, "failed": 0, "hung": 0}
    waiting = set(pids)
    while waiting and time.monotonic() < deadline:
        for pid in list(waiting):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                waiting.discard(pid)
                outcome["ok" if os.waitstatus_to_exitcode(status) == 0 else "failed"] += 1
        time.sleep(0.01)
    for pid in waiting:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        outcome["hung"] += 1
    return outcome


def child_fork(args, how):
    """Forks while the log window runs; the parent's loop then goes on for a second and it
    prints a last line into its own widget."""
    import multiprocessing

    app = make_app()
    root = app.root
    done = threading.Event()

    def start():
        if how in ("mp", "mp-sys.exit"):
            context = multiprocessing.get_context("fork")
            if how == "mp":
                children = [
                    context.Process(target=mp_child, args=(f"mp{k}", 10, "return"))
                    for k in range(3)
                ]
            else:
                children = [context.Process(target=mp_child, args=("mpexit", 10, "sys.exit"))]
            for child in children:
                child.start()
            outcome = {"ok": 0, "failed": 0, "hung": 0}
            deadline = time.monotonic() + 10
            for child in children:
                child.join(max(0.0, deadline - time.monotonic()))
                if child.is_alive():
                    child.kill()
                    child.join()
                    outcome["hung"] += 1
                else:
                    outcome["ok" if child.exitcode == 0 else "failed"] += 1
            RESULT["children"] = outcome
            done.set()
        elif how == "thread":

            def forker():
                pids = []
                for k in range(40):
                    pid = os.fork()
                    if pid == 0:
                        code = 0
                        try:
                            print(record(f"fork{k}", 0))
                            sys.stdout.flush()
                        except BaseException:
                            code = 1
                        finally:
                            os._exit(code)
                    pids.append(pid)
                RESULT["children"] = reap(pids)
                done.set()

            threading.Thread(target=forker).start()
        else:  # sys.exit: the child leaves through the interpreter's own exit
            pid = os.fork()
            if pid == 0:
                for i in range(10):
                    print(record("sysexit", i))
                sys.exit(0)
            RESULT["children"] = reap([pid])
            done.set()
        root.after(20, wait)

    def wait():
        if done.is_set():
            root.after(1000, final)
        else:
            root.after(20, wait)

    def final():
        last = record("final", 0)
        print(last)
        sys.stdout.flush()
        RESULT["final_in_widget"] = last in app.text_area.get("1.0", "end-1c")
        snapshot(app)
        root.quit()

    root.after(200, start)
    root.mainloop()
    save()


def child_sigterm(args):
    """The window is destroyed, the main thread prints flat out, and the parent sends
    SIGTERM, whose handler prints a line and exits."""
    app = make_app()
    app.log_window.destroy()
    app.root.update()
    printed = [0]

    def on_term(signum, frame):
        RESULT["printed"] = printed[0]
        save()
        print(record("term", 0))
        RESULT["handler_done"] = True
        save()
        sys.exit(0)

    signal.signal(signal.SIGTERM, on_term)
    open(RESULT_PATH + ".ready", "w").close()
    deadline = time.monotonic() + 15
    i = 0
    while time.monotonic() < deadline:
        print(record("main", i))
        i += 1
        printed[0] = i
    RESULT["printed"] = printed[0]
    RESULT["no_signal"] = True
    save()


def child_sigalrm(args):
    """A 200 Hz SIGALRM handler prints a line per signal while the Tk thread prints."""
    lines = args.lines // 10
    app = make_app(max_lines=2 * lines + 50_000)
    root = app.root
    alarms = [0]
    printed = [0]

    def on_alarm(signum, frame):
        k = alarms[0]
        alarms[0] += 1
        print(record("alarm", k))

    def chunk():
        start = printed[0]
        for i in range(start, min(lines, start + 1000)):
            print(record("main", i))
            printed[0] = i + 1
        if printed[0] < lines:
            root.after(1, chunk)
        else:
            signal.setitimer(signal.ITIMER_REAL, 0)
            RESULT["alarms"] = alarms[0]
            root.after(300, finish)

    def finish():
        snapshot(app)
        root.quit()

    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
    root.after(1, chunk)
    root.mainloop()
    RESULT["printed"] = printed[0]
    save()


def child_long(args, how):
    """One 10 MB line in one write, or an endless line of 100-character pieces, from a
    worker while the loop runs; how late the Tk thread's timer fires meanwhile."""
    app = make_app()
    root, area = app.root, app.text_area
    marker = "long 0 " if how == "10MB" else "endless 0 "
    state = {"written": None, "shown": None, "finished": None}

    def worker():
        write = sys.stdout.write
        state["written"] = time.perf_counter()
        if how == "10MB":
            text = marker + "y" * (LONG_LINE_BYTES - len(marker) - 1) + "\n"
            write(text)
            RESULT["write_s"] = time.perf_counter() - state["written"]
        else:
            write(marker)
            piece = "z" * 100
            pieces = 0
            end = state["written"] + ENDLESS_SECONDS
            while time.perf_counter() < end:
                write(piece)
                pieces += 1
            RESULT["pieces"] = pieces
        state["finished"] = time.perf_counter()

    def check(now):
        if state["written"] is None:
            return
        if state["shown"] is None:
            index, start = last_line_start(area, len(marker))
            if start == marker:
                state["shown"] = now
                RESULT["shown_s"] = now - state["written"]
                RESULT["shown_chars"] = int(area.index(f"{index} lineend").split(".")[1])
        settled = state["finished"] is not None and state["shown"] is not None
        if (
            settled
            and now > max(state["finished"], state["shown"]) + 1
            or now > state["written"] + 30 + ENDLESS_SECONDS
        ):
            ticker.running = False
            RESULT.update(ticker.figures())
            RESULT["in_widget"] = last_line_start(area, len(marker))[1] == marker
            root.quit()

    ticker = Ticker(root, check)
    ticker.start()
    root.after(300, lambda: threading.Thread(target=worker, daemon=True).start())
    root.mainloop()
    save()


def child_queue(args):
    """The Tk thread does not run its loop while a worker writes 4,409 strings of 10,000
    lines each; then the loop runs until the last line is shown."""
    app = make_app()
    root, area = app.root, app.text_area
    template = "".join(QUEUE_LINE.format(block="BLOCK", line=i) for i in range(QUEUE_BLOCK))
    last = QUEUE_LINE.format(block=f"{QUEUE_WRITES - 1:05d}", line=QUEUE_BLOCK - 1).strip()

    def worker():
        write = sys.stdout.write
        try:
            for k in range(QUEUE_WRITES):
                write(template.replace("BLOCK", f"{k:05d}"))
        except MemoryError:
            RESULT["memory_error"] = True
        RESULT["writes_s"] = time.perf_counter() - start

    start = time.perf_counter()
    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    RESULT["peak_while_writing_mb"] = memory_mb()["VmHWM"]
    deadline = time.monotonic() + 30

    def watch():
        shown = area.get("end-2l linestart", "end-1c").strip() == last
        if shown and "shown_s" not in RESULT:
            RESULT["shown_s"] = time.perf_counter() - start
            root.after(50, watch)  # one more turn, so that it is drawn too
        elif shown or time.monotonic() > deadline:
            RESULT["shown_last"] = shown
            snapshot(app)
            root.quit()
        else:
            root.after(50, watch)

    root.after(50, watch)
    root.mainloop()
    memory = memory_mb()
    RESULT["peak_mb"] = memory["VmHWM"]
    RESULT["end_mb"] = memory["VmRSS"]
    save()


def child_odd(args, how):
    """A lone surrogate printed between two normal lines, from a worker or the Tk thread."""
    app = make_app()
    root = app.root
    flush = how.endswith("flush")

    def emit():
        print(record("odd", 0))
        try:
            print(json.loads(r'"\ud83d"'), flush=flush)
        except BaseException as exc:
            RESULT["exception"] = f"{type(exc).__name__}: {exc}"[:60]
        print(record("odd", 1))

    def finish():
        snapshot(app)
        root.quit()

    if how.startswith("worker"):
        root.after(200, lambda: threading.Thread(target=emit).start())
    else:
        root.after(200, emit)
    root.after(1200, finish)
    root.mainloop()
    save()


CHILDREN = {
    "exit/quit": lambda args: child_exit(args, "quit"),
    "exit/sys.exit": lambda args: child_exit(args, "sys.exit"),
    "destroy": child_destroy,
    "fork/mp": lambda args: child_fork(args, "mp"),
    "fork/thread": lambda args: child_fork(args, "thread"),
    "fork/mp-sys.exit": lambda args: child_fork(args, "mp-sys.exit"),
    "fork/sys.exit": lambda args: child_fork(args, "sys.exit"),
    "signal/term": child_sigterm,
    "signal/alarm": child_sigalrm,
    "long/10MB": lambda args: child_long(args, "10MB"),
    "long/endless": lambda args: child_long(args, "endless"),
    "queue": child_queue,
    "odd/worker": lambda args: child_odd(args, "worker"),
    "odd/worker-flush": lambda args: child_odd(args, "worker-flush"),
    "odd/tk": lambda args: child_odd(args, "tk"),
    "odd/tk-flush": lambda args: child_odd(args, "tk-flush"),
}


def child_main(args):
    global RESULT_PATH
    import faulthandler
    import resource
    import traceback

    RESULT_PATH = args.result
    # A case that runs away with memory must fail on its own, not take the machine down.
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    faulthandler.enable(sys.__stderr__)
    me = os.getpid()
    try:
        CHILDREN[args.child](args)
    except SystemExit:
        if os.getpid() == me:  # not in a forked child that is leaving through here
            save()
        raise
    except BaseException as exc:
        if os.getpid() != me:
            raise
        RESULT["raised"] = f"{type(exc).__name__}: {exc}"[:160]
        traceback.print_exc(file=sys.__stderr__)
        save()
        raise SystemExit(1) from None


# ---------------------------------------------------------------------------------------
# The parent's side: spawning, counting, one function per case, the table.


class Run:
    """One child process, finished: how it ended and where its output is."""

    def __init__(self, directory):
        self.directory = directory
        self.stdout_path = os.path.join(directory, "stdout")
        self.result_path = os.path.join(directory, "result.json")
        self.widget_path = self.result_path + ".widget"
        self.returncode = None
        self.hung = False
        self.timeout = 0
        self.stderr = b""
        self.ended = 0.0
        self.result = {}

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read()

    def widget(self):
        if not os.path.exists(self.widget_path):
            return b""
        with open(self.widget_path, "rb") as f:
            return f.read()

    def faults(self):
        """How the process itself failed, if it did."""
        faults = []
        if self.hung:
            faults.append(f"hung after {self.timeout:.0f} s")
        elif self.returncode < 0:
            try:
                name = signal.Signals(-self.returncode).name
            except ValueError:
                name = f"signal {-self.returncode}"
            faults.append(f"crashed ({name})")
        if "raised" in self.result:
            faults.append(f"raised {self.result['raised']}")
        elif not self.hung and self.returncode > 0:
            faults.append(f"exit status {self.returncode}")
        if X_FAILURE.search(self.stderr):
            faults.append("X connection broken")
        return faults


class Spawner:
    def __init__(self, args, wanted):
        self.args = args
        self.wanted = wanted
        self.work = tempfile.mkdtemp(prefix="output_faults.")
        self.env = dict(os.environ)
        self.env.setdefault("HOST_APP_CONFIG_FILE", os.path.join(self.work, "settings.json"))
        self.live = set()

    def run(self, name, timeout, on_start=None):
        """Runs case `name` in a fresh child; kills it (and whatever it forked) after
        `timeout` seconds, counted from when `on_start(process, run)` has returned."""
        run = Run(tempfile.mkdtemp(dir=self.work, prefix=name.replace("/", "_") + "."))
        command = [
            sys.executable,
            os.path.abspath(__file__),
            "--child",
            name,
            "--lines",
            str(self.args.lines),
            "--result",
            run.result_path,
        ]
        process = subprocess.Popen(
            command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=self.env,
            start_new_session=True,
        )
        self.live.add(process.pid)
        stderr = []
        readers = [
            threading.Thread(target=_copy, args=(process.stdout, run.stdout_path)),
            threading.Thread(target=lambda: stderr.append(process.stderr.read())),
        ]
        for reader in readers:
            reader.start()
        if on_start:
            on_start(process, run)
        run.timeout = timeout
        try:
            run.returncode = process.wait(timeout)
        except subprocess.TimeoutExpired:
            run.hung = True
            _kill_group(process.pid)
            run.returncode = process.wait()
        run.ended = time.time()
        # Forked children may still hold the pipes; what is left of them after a moment
        # is a fault the case reports itself.
        readers[0].join(2)
        _kill_group(process.pid)
        for reader in readers:
            reader.join()
        self.live.discard(process.pid)
        run.stderr = stderr[0] if stderr else b""
        if os.path.exists(run.result_path):
            with open(run.result_path) as f:
                run.result = json.load(f)
        if self.args.verbose and run.stderr.strip():
            tail = run.stderr.decode(errors="replace").strip().splitlines()[-12:]
            print(f"  [{name} stderr] " + "\n  ".join(tail), file=sys.stderr)
        return run

    def wants(self, name):
        return name in self.wanted or name.split("/")[0] in self.wanted

    def clean(self, run):
        shutil.rmtree(run.directory, ignore_errors=True)

    def close(self):
        for pid in list(self.live):  # interrupted: nothing of ours may stay behind
            _kill_group(pid)
        shutil.rmtree(self.work, ignore_errors=True)


def _copy(source, path):
    with open(path, "wb") as target:
        while chunk := source.read1(1 << 20):
            target.write(chunk)


def _kill_group(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


class Tally:
    """What a count found wrong, for the verdict."""

    def faults(self):
        faults = []
        if self.lost:
            faults.append(f"lost {self.lost:,}")
        if self.duplicated:
            faults.append(f"duplicated {self.duplicated:,}")
        if self.out_of_order:
            faults.append(f"{self.out_of_order:,} out of order")
        return faults


class Count(Tally):
    """Records of the expected tags across the sources (the widget's text, stdout): lost,
    found more than once, and found after a later one of the same tag in the same source."""

    def __init__(self, expected, sources):
        self.expected = sum(expected.values())
        seen = {tag: set() for tag in expected}
        self.duplicated = self.out_of_order = 0
        self.found_in = []
        for data in sources:
            found = 0
            highest = dict.fromkeys(expected, -1)
            for match in RECORD.finditer(data):
                tag = match.group(1).decode()
                if tag not in seen:
                    continue
                number = int(match.group(2))
                if number in seen[tag]:
                    self.duplicated += 1
                    continue
                found += 1
                seen[tag].add(number)
                if number < highest[tag]:
                    self.out_of_order += 1
                else:
                    highest[tag] = number
            self.found_in.append(found)
        self.lost = sum(
            max(0, count - sum(1 for n in seen[tag] if n < count))
            for tag, count in expected.items()
        )


class Row:
    def __init__(
        self, case, expected="-", lost="-", duplicated="-", out_of_order="-", figures="", faults=()
    ):
        self.case = case
        self.expected, self.lost = expected, lost
        self.duplicated, self.out_of_order = duplicated, out_of_order
        self.figures = figures
        self.verdict = "; ".join(faults) if faults else "ok"

    @classmethod
    def counted(cls, case, count, figures, faults):
        return cls(
            case,
            f"{count.expected:,}",
            f"{count.lost:,}",
            f"{count.duplicated:,}",
            f"{count.out_of_order:,}",
            figures,
            faults,
        )


def print_row(case, expected, lost, duplicated, out_of_order, figures, verdict):
    print(
        f"{case:<17} {expected:>10} {lost:>10} {duplicated:>7} {out_of_order:>6}  "
        f"{figures:<64} {verdict}",
        flush=True,
    )


def _seconds(value):
    return "-" if value is None else f"{value:.1f}s"


def case_exit(spawner, args):
    for how in ("quit", "sys.exit"):
        name = f"exit/{how}"
        if not spawner.wants(name):
            continue
        run = spawner.run(name, timeout=120)
        count = Count({"w": args.lines, "after loop": AFTER_LOOP}, [run.widget(), run.stdout()])
        loop_end = run.result.get("loop_end")
        figures = (
            f"widget {count.found_in[0]:,}, stdout {count.found_in[1]:,}, "
            f"exit {_seconds(run.ended - loop_end if loop_end else None)} after loop"
        )
        yield Row.counted(name, count, figures, run.faults() + count.faults())
        spawner.clean(run)


def case_destroy(spawner, args):
    run = spawner.run("destroy", timeout=120)
    count = Count({"w": args.lines, "after loop": AFTER_LOOP}, [run.widget(), run.stdout()])
    loop_end = run.result.get("loop_end")
    figures = (
        f"widget {count.found_in[0]:,}, stdout {count.found_in[1]:,}, "
        f"exit {_seconds(run.ended - loop_end if loop_end else None)} after loop"
    )
    yield Row.counted("destroy", count, figures, run.faults() + count.faults())
    spawner.clean(run)


def case_fork(spawner, args):
    variants = [
        ("fork/mp", {f"mp{k}": 10 for k in range(3)}),
        ("fork/thread", {f"fork{k}": 1 for k in range(40)}),
        ("fork/mp-sys.exit", {"mpexit": 10}),
        ("fork/sys.exit", {"sysexit": 10}),
    ]
    for name, expected in variants:
        if not spawner.wants(name):
            continue
        run = spawner.run(name, timeout=40)
        count = Count(expected, [run.stdout()])
        children = run.result.get("children")
        survived = (
            not run.faults() and run.returncode == 0 and run.result.get("final_in_widget") is True
        )
        if children is None:  # the parent went before it could tell
            children = {}
            figures = "children ?"
        else:
            figures = f"children ok {children['ok']}/{sum(children.values())}"
        if children.get("failed"):
            figures += f", failed {children['failed']}"
        if children.get("hung"):
            figures += f", hung {children['hung']}"
        figures += f"; parent {'survived' if survived else 'did not survive'}"
        faults = run.faults() + count.faults()
        if not survived and not run.faults():
            faults.append("parent's last line not in its widget")
        if children.get("hung"):
            faults.append(f"{children['hung']} children hung")
        yield Row.counted(name, count, figures, faults)
        spawner.clean(run)


def case_signal(spawner, args):
    if spawner.wants("signal/term"):
        yield _sigterm(spawner)
    if spawner.wants("signal/alarm"):
        yield _sigalrm(spawner, args)


def _sigterm(spawner):
    """SIGTERM_RUNS children at once: each prints until its SIGTERM arrives."""
    rng = random.Random(1)
    delays = [rng.uniform(0.05, 0.4) for _ in range(SIGTERM_RUNS)]
    runs = [None] * SIGTERM_RUNS

    def send_after_ready(delay):
        def on_start(process, run):
            deadline = time.monotonic() + 30
            while not os.path.exists(run.result_path + ".ready"):
                if process.poll() is not None or time.monotonic() > deadline:
                    return
                time.sleep(0.01)
            time.sleep(delay)
            try:
                process.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass

        return on_start

    def one(i):
        runs[i] = spawner.run("signal/term", timeout=20, on_start=send_after_ready(delays[i]))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(SIGTERM_RUNS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    expected = lost = duplicated = disorder = 0
    hung = crashed = raised = handled = terms = 0
    others = []
    for run in runs:
        printed = run.result.get("printed", 0)
        count = Count({"main": printed, "term": 1}, [run.stdout()])
        expected += count.expected
        lost += count.lost
        duplicated += count.duplicated
        disorder += count.out_of_order
        hung += run.hung
        crashed += not run.hung and run.returncode < 0
        raised += "raised" in run.result
        handled += bool(run.result.get("handler_done"))
        terms += b"term 0 " in run.stdout()
        others += [f for f in run.faults() if not f.startswith(("hung", "crashed", "raised"))]
        spawner.clean(run)
    faults = []
    if hung:
        faults.append(f"hung {hung}/{SIGTERM_RUNS} (20 s)")
    if crashed:
        faults.append(f"crashed {crashed}/{SIGTERM_RUNS}")
    if raised:
        faults.append(f"raised {raised}/{SIGTERM_RUNS}")
    faults += sorted(set(others))
    if lost:
        faults.append(f"lost {lost:,}")
    if duplicated:
        faults.append(f"duplicated {duplicated:,}")
    row = Row(
        "signal/term",
        f"{expected:,}",
        f"{lost:,}",
        f"{duplicated:,}",
        f"{disorder:,}",
        f"{SIGTERM_RUNS} runs: handler done in {handled}, its line out in {terms}",
        faults,
    )
    return row


def _sigalrm(spawner, args):
    run = spawner.run("signal/alarm", timeout=120)
    stdout = run.stdout()
    widget = run.widget()
    alarms = run.result.get("alarms")
    if alarms is None:  # died before it could say: as many as arrived
        alarms = 1 + max(
            (int(m.group(2)) for m in RECORD.finditer(widget + stdout) if m.group(1) == b"alarm"),
            default=-1,
        )
    count = Count({"main": args.lines // 10, "alarm": alarms}, [widget, stdout])
    figures = f"{alarms:,} signals, widget {count.found_in[0]:,}, stdout {count.found_in[1]:,}"
    faults = run.faults() + count.faults()
    spawner.clean(run)
    return Row.counted("signal/alarm", count, figures, faults)


def _occurrences(path, needle):
    """How often `needle` occurs in a file that may be larger than memory allows."""
    found, tail = 0, b""
    with open(path, "rb") as f:
        while chunk := f.read(1 << 24):
            data = tail + chunk
            found += data.count(needle)
            # Too short to hold the needle: what straddles the boundary counts next round.
            tail = data[len(data) - len(needle) + 1 :]
    return found


def case_long(spawner, args):
    for name, marker in (("long/10MB", b"long 0 "), ("long/endless", b"endless 0 ")):
        if not spawner.wants(name):
            continue
        run = spawner.run(name, timeout=60)
        result = run.result
        on_stdout = _occurrences(run.stdout_path, marker)
        in_widget = bool(result.get("in_widget"))
        found = on_stdout + in_widget
        figures = ["loop late -"]
        if "late_max_ms" in result:
            figures = [
                f"loop late max {result['late_max_ms']:.0f}ms p99 {result['late_p99_ms']:.0f}ms"
            ]
        if "shown_s" in result:
            figures.append(
                f"shown after {result['shown_s']:.2f}s ({result['shown_chars']:,} chars)"
            )
        elif result:
            figures.append("never shown")
        if "pieces" in result:
            figures.append(f"{result['pieces'] * 100 / 1e6:,.0f} MB written")
        if "write_s" in result:
            figures.append(f"write {result['write_s']:.2f}s")
        faults = run.faults()
        if run.result and not found:
            faults.append("lost")
        elif found > 1:
            faults.append("duplicated")
        row = Row(
            name,
            "1",
            "-" if not run.result else str(int(not found)),
            "-" if not run.result else str(max(0, found - 1)),
            "-",
            ", ".join(figures),
            faults,
        )
        spawner.clean(run)
        yield row


def _line_chunks(path, size=1 << 24):
    """The file in pieces that end at a newline (or are too long to wait for one)."""
    with open(path, "rb") as f:
        rest = b""
        while chunk := f.read(size):
            data = rest + chunk
            cut = data.rfind(b"\n") + 1 if len(data) < 4 * size else len(data)
            rest = data[cut:]
            if cut:
                yield data[:cut]
        if rest:
            yield rest


class FloodCount(Tally):
    """The flood's lines across the sources, each identified, at the speed of comparing
    bytes: a stretch that is exactly the lines that should follow counts as a whole."""

    STRETCH = 100

    def __init__(self, paths):
        total = QUEUE_WRITES * QUEUE_BLOCK
        width = len(QUEUE_LINE.format(block="00000", line=0))
        template = "".join(
            QUEUE_LINE.format(block="BLOCK", line=i) for i in range(QUEUE_BLOCK)
        ).encode()
        block_text = functools.lru_cache(8)(lambda k: template.replace(b"BLOCK", b"%05d" % k))
        first = re.compile(rb"q (\d{9}) ")
        seen = bytearray(total)
        self.expected = total
        self.duplicated = self.out_of_order = 0
        self.found_in = []
        for path in paths:
            found, highest = 0, -1
            for data in _line_chunks(path) if os.path.exists(path) else ():
                pos, end = 0, len(data)
                while pos < end:
                    match = first.match(data, pos)
                    number = int(match.group(1)) if match else total
                    block, line = divmod(number, QUEUE_BLOCK)
                    if number < total:
                        should = block_text(block)
                        offset = line * width
                        lines = min(self.STRETCH, QUEUE_BLOCK - line, (end - pos) // width)
                        if (
                            data[pos : pos + lines * width]
                            == should[offset : offset + lines * width]
                        ):
                            count = lines
                        else:
                            count = int(data[pos : pos + width] == should[offset : offset + width])
                    if number >= total or not count:  # not one of ours, or garbled
                        pos = data.find(b"\n", pos) + 1 or end
                        continue
                    already = seen.count(1, number, number + count)
                    seen[number : number + count] = b"\x01" * count
                    self.duplicated += already
                    found += count - already
                    if number < highest:
                        self.out_of_order += count - already
                    else:
                        highest = number + count - 1
                    pos += count * width
            self.found_in.append(found)
        self.lost = total - seen.count(1)


def case_queue(spawner, args):
    run = spawner.run("queue", timeout=150)
    count = FloodCount([run.widget_path, run.stdout_path])
    result = run.result
    figures = []
    if "peak_mb" in result:
        figures.append(f"peak {result['peak_mb']:,.0f}MB, end {result['end_mb']:,.0f}MB")
    elif "peak_while_writing_mb" in result:
        figures.append(f"peak while writing {result['peak_while_writing_mb']:,.0f}MB")
    figures.append(f"MemoryError {'yes' if result.get('memory_error') else 'no'}")
    figures.append(f"widget {count.found_in[0]:,}, stdout {count.found_in[1]:,}")
    if "shown_s" in result:
        figures.append(f"last line shown at {result['shown_s']:.0f}s")
    elif "peak_mb" in result:
        figures.append("last line never shown")
    faults = run.faults() + count.faults()
    if result.get("memory_error"):
        faults.append("write raised MemoryError")
    spawner.clean(run)
    yield Row.counted("queue", count, ", ".join(figures), faults)


def case_odd(spawner, args):
    for how in ("worker", "worker-flush", "tk", "tk-flush"):
        name = f"odd/{how}"
        if not spawner.wants(name):
            continue
        run = spawner.run(name, timeout=30)
        count = Count({"odd": 2}, [run.widget(), run.stdout()])
        exception = run.result.get("exception")
        figures = f"print raised {exception}" if exception else "print did not raise"
        faults = run.faults() + count.faults()
        if exception:
            faults.append("exception")
        yield Row.counted(name, count, figures, faults)
        spawner.clean(run)


CASES = {
    "exit": case_exit,
    "destroy": case_destroy,
    "fork": case_fork,
    "signal": case_signal,
    "long": case_long,
    "queue": case_queue,
    "odd": case_odd,
}

LEGEND = """\
expected: numbered lines the case printed; lost: expected lines found neither in the widget
  (its text when the event loop stopped for good, or just before the window was destroyed)
  nor on the child's original stdout; dup: lines found more than once; order: lines found
  after a later line of the same writer in the same place (widget or stdout).
  A line counts when its own characters all arrived, even run into another line.
exit: a worker prints --lines lines; at a third the loop stops (quit, or sys.exit in a
  callback); the main thread prints 1,000 more; the process ends with the worker still going.
  widget, stdout: lines found in each; exit: from the loop's stop to the end of the process.
destroy: as exit, with the log window destroyed at a third and the loop stopped at two thirds.
fork: mp = 3 multiprocessing children (fork), 10 lines each; thread = a worker forks 40
  children, each prints a line, flushes, os._exit(0); mp-sys.exit = a multiprocessing child
  that ends with sys.exit(0); sys.exit = an os.fork child that leaves through the
  interpreter's normal exit. The parent survives if its loop ran on, its last line reached
  its widget, it exited 0 and its X connection held.
signal/term: 8 children print flat out with the window destroyed; SIGTERM's handler prints
  a line and exits; a child not gone 20 s after the signal is hung.
signal/alarm: a 200 Hz SIGALRM handler prints a line per signal while the Tk thread prints
  --lines/10 lines in callbacks.
long: loop late = how late a 10 ms Tk timer fired; shown after = from the write until the
  widget's last line starts with it, and how long that line is in the widget.
queue: 4,409 writes of 10,000 lines (2.2 GB) while the Tk thread does not run its loop;
  peak = VmHWM, end = VmRSS. The child limits its address space to 6 GB.
odd: print() of a lone surrogate between two numbered lines."""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument(
        "--case",
        action="append",
        metavar="NAME",
        help="a group or one row (repeatable); all by default",
    )
    parser.add_argument(
        "--verbose", action="store_true", help="show the tail of each child's stderr"
    )
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--result", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child_main(args)
        return

    wanted = args.case or list(CASES)
    unknown = [n for n in wanted if n not in CASES and n not in CHILDREN]
    if unknown:
        parser.error(
            f"unknown case {', '.join(unknown)}; groups: {', '.join(CASES)}; "
            f"rows: {', '.join(CHILDREN)}"
        )
    print(
        f"cores: {len(os.sched_getaffinity(0))} usable of {os.cpu_count()}, "
        f"lines: {args.lines:,}, redirector: {module_file('text_area_redirector')}",
        flush=True,
    )
    print_row("case", "expected", "lost", "dup", "order", "figures", "verdict")
    spawner = Spawner(args, wanted)
    start = time.monotonic()
    try:
        for group, case in CASES.items():
            if any(n.split("/")[0] == group for n in wanted):
                for row in case(spawner, args):
                    print_row(
                        row.case,
                        row.expected,
                        row.lost,
                        row.duplicated,
                        row.out_of_order,
                        row.figures,
                        row.verdict,
                    )
    finally:
        spawner.close()
    print(f"\n{LEGEND}\nwhole run: {time.monotonic() - start:.0f} s")


if __name__ == "__main__":
    main()
