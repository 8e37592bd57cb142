"""Waiting until something holds, with the Tk event loop turning meanwhile or not.

The one such loop of the tests, of the fresh interpreters they start and of the benchmarks:
this folder is on the import path of all of them, where tests/support.py (which imports the
module) is not.
"""

import time

# Long enough for a machine loaded with other test runs: the limit is there to end a wait
# for what never comes, not to judge how fast it came.
PATIENCE = 60.0


def pump(root, until, timeout=PATIENCE):
    """True as soon as `until()` is, False if it still is not after `timeout` seconds. With a
    Tk `root`, its event loop runs before each look, since what is awaited usually comes
    through it; with None the loop is left alone and another thread is to make it true."""
    deadline = time.monotonic() + timeout
    while True:
        if root is not None:
            root.update()
        if until():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.005)
