"""How long a host takes to end while daemon threads print flat out into its log window.

Each run is a fresh interpreter with a shown log widget and four daemon threads printing
without pause; its main thread stops the event loop after 0.3 s and returns. The exit time is
from that return to the end of the process (both read on the system's monotonic clock). Runs
go four at a time, buffered and with PYTHONUNBUFFERED, first on two cores beside a busy loop
on the same cores, as on a loaded machine, then on all the cores this process may use (where
the exit used to hang most often). Prints the median and the maximum of each, and the runs
that did not end within the limit.

Usage: exit_time.py [--runs N] [--limit SECONDS]
"""

import argparse
import concurrent.futures
import os
import statistics
import subprocess
import sys
import time

HOST_APP = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "host_app")

CHILD = """
import sys, threading, time, tkinter
from tkinter import scrolledtext
from text_area_redirector import TextAreaRedirector
root = tkinter.Tk()
area = scrolledtext.ScrolledText(root, state="disabled", wrap="word")
area.pack()
sys.stdout = sys.stderr = TextAreaRedirector(area, root)
def spam(k):
    i = 0
    while True:
        print(f"t{k} {i} ====.")
        i += 1
for k in range(4):
    threading.Thread(target=spam, args=(k,), daemon=True).start()
root.after(300, root.quit)
root.mainloop()
sys.__stderr__.write(f"RETURNED {time.monotonic()}\\n")
"""


def one_exit(env, limit):
    """Seconds from the main thread's return to the end of the process; None for a hang."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env
    )
    try:
        _, err = child.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        return None
    ended = time.monotonic()
    returned = [line for line in err.decode(errors="replace").splitlines() if "RETURNED" in line]
    if child.returncode != 0 or not returned:
        raise SystemExit(f"a run failed with status {child.returncode}: {err[-1000:]!r}")
    return ended - float(returned[-1].split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--limit", type=float, default=60.0)
    args = parser.parse_args()
    usable = sorted(os.sched_getaffinity(0))
    path = [HOST_APP, *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
    modes = [("buffered", {}), ("PYTHONUNBUFFERED=1", {"PYTHONUNBUFFERED": "1"})]
    print(f"exit time with 4 daemon threads printing, {args.runs} runs each, 4 at a time:")
    for cores, busy in [(usable[:2], True), (usable, False)]:
        os.sched_setaffinity(0, cores)  # the children inherit it
        hog = subprocess.Popen([sys.executable, "-c", "while True: pass"]) if busy else None
        print(f"  on {len(cores)} cores{' beside a busy loop' if busy else ''}:")
        try:
            for name, extra in modes:
                env = {**os.environ, "PYTHONPATH": os.pathsep.join(path), **extra}
                with concurrent.futures.ThreadPoolExecutor(4) as pool:
                    times = list(pool.map(lambda _: one_exit(env, args.limit), range(args.runs)))
                ended = [t for t in times if t is not None]
                figures = (
                    f"median {statistics.median(ended):.2f} s, max {max(ended):.2f} s"
                    if ended
                    else "no run ended"
                )
                hung = len(times) - len(ended)
                print(f"    {name:<20} {figures}; over {args.limit:.0f} s: {hung}", flush=True)
        finally:
            if hog is not None:
                hog.kill()
                hog.wait()
    os.sched_setaffinity(0, usable)


if __name__ == "__main__":
    main()
