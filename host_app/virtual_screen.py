"""A private Xvfb: a virtual X screen, on a display number the server picks itself, for the
tests, the benchmarks and the demo's screenshot.

    with VirtualScreen() as screen:  # NoScreen, saying why, when Xvfb is missing or fails
        env["DISPLAY"] = screen.display

As a program it runs a command on a fresh one and ends as the command did:

    python3 host_app/virtual_screen.py [--] COMMAND [ARGS...]

The standard library is all it needs (no tkinter), on CPython 3.9 or newer.
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# One size everywhere: the tests' fakes assume it too, and the demo's screenshot fits it.
SIZE = "1920x1080x24"
START_TIMEOUT = 30.0
STOP_TIMEOUT = 5.0
# The command's own failures keep its status; these are the ones of this program, as env(1)
# and timeout(1) have them.
NO_SCREEN, CANNOT_RUN, NOT_FOUND = 125, 126, 127
# Signals passed on to the command (see _wait); the command's death by one of them is ours too.
FORWARDED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class NoScreen(RuntimeError):
    """Xvfb is not installed, or it did not start; the message says which, and why."""


def installed():
    return shutil.which("Xvfb") is not None


try:  # Linux only; elsewhere the server merely outlives a parent killed outright
    import ctypes

    _prctl = ctypes.CDLL(None, use_errno=True).prctl
except (ImportError, OSError, AttributeError):
    _prctl = None


def _die_with_parent():
    """Run in the server's process before Xvfb starts: it is killed when the thread that
    started it ends, so that a runner killed outright (CTest's timeout, SIGKILL) leaves no
    server behind, although the server is in a session of its own."""
    if _prctl is not None:
        _prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class VirtualScreen:
    """One Xvfb server: start() (or `with`) starts it and sets `display` (":N"); stop() ends
    it, with SIGKILL if SIGTERM has not within `stop_timeout` seconds (an Xvfb once ignored
    SIGTERM and held its test file until CTest's limit)."""

    def __init__(self, size=SIZE, start_timeout=START_TIMEOUT, stop_timeout=STOP_TIMEOUT):
        self.size = size
        self.start_timeout = start_timeout
        self.stop_timeout = stop_timeout
        self.display = None
        self.process = None

    def start(self):
        xvfb = shutil.which("Xvfb")
        if xvfb is None:
            raise NoScreen("Xvfb is not installed (Debian's package: xvfb)")
        read_end, write_end = os.pipe()
        # Its messages go to a file, read only if it fails: a pipe nobody drains could fill.
        with tempfile.TemporaryFile() as log:
            try:
                # A session of its own, so that a Ctrl-C at the terminal reaches the program
                # on the screen and not the server underneath it.
                self.process = subprocess.Popen(
                    [xvfb, "-displayfd", str(write_end), "-screen", "0", self.size]
                    + ["-nolisten", "tcp"],
                    pass_fds=(write_end,),
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    stderr=log,
                    start_new_session=True,
                    preexec_fn=_die_with_parent,
                )
            finally:
                os.close(write_end)
            try:
                number, closed = _read_line(read_end, self.start_timeout)
            except BaseException:  # a Ctrl-C while it starts
                self.stop()
                raise
            finally:
                os.close(read_end)
            if number.isdigit():
                self.display = ":" + number
                return self
            status = None
            if closed:  # it is on its way out: the pipe closes before its exit is seen
                try:
                    status = self.process.wait(self.stop_timeout)
                except subprocess.TimeoutExpired:
                    pass
            self.stop()
            if status is not None:
                why = f"it exited with status {status}"
            elif number:
                why = f"it wrote {number!r} instead of a display number"
            elif closed:
                why = "it closed its end of -displayfd without a display number"
            else:
                why = f"it gave no display number within {self.start_timeout:g} s"
            log.seek(0)
            said = [line for line in log.read().decode(errors="replace").splitlines() if line]
            raise NoScreen(
                f"Xvfb did not start: {why}" + "".join(f"\n  {line}" for line in said[-5:])
            )

    def stop(self):
        process, self.process = self.process, None
        self.display = None
        if process is None:
            return
        process.terminate()
        try:
            process.wait(self.stop_timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _read_line(fd, timeout):
    """The first line written to `fd`, stripped (what came, if it closed or the time ran out
    first), and whether it closed."""
    deadline = time.monotonic() + timeout
    data = b""
    closed = False
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 64)
        if not chunk:  # the server ended before choosing a display
            closed = True
            break
        data += chunk
    return data.split(b"\n")[0].strip().decode(errors="replace"), closed


def _wait(pid):
    """Waits for the command, passing on the FORWARDED signals that it did not get itself;
    returns its wait status. They are blocked and taken here (sigwaitinfo) rather than
    handled, so that none is lost between two looks and each tells who sent it."""
    while True:
        info = signal.sigwaitinfo({*FORWARDED, signal.SIGCHLD})
        if info.si_signo == signal.SIGCHLD:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return status
            continue  # the server's, or the command stopped or went on
        # One from the terminal (the kernel's, si_code > 0: a Ctrl-C, a hang-up) went to its
        # whole foreground group, the command included unless it left our group; one that
        # a process sent (kill) came to us alone.
        try:
            if info.si_code <= 0 or os.getpgid(pid) != os.getpgrp():
                os.kill(pid, info.si_signo)
        except ProcessLookupError:
            pass  # ended meanwhile: its SIGCHLD is on its way


def run(command, screen=None):
    """Runs `command` (a list) with DISPLAY set to a fresh virtual screen, stops the screen
    and returns an exit status: the command's, or -N when a FORWARDED signal N ended it."""
    screen = screen or VirtualScreen()
    try:
        screen.start()
    except NoScreen as e:
        print(f"virtual_screen: {e}", file=sys.stderr)
        return NO_SCREEN
    except KeyboardInterrupt:  # before there was a command to pass it to
        return -signal.SIGINT
    watched = {*FORWARDED, signal.SIGCHLD}
    before = signal.pthread_sigmask(signal.SIG_BLOCK, watched)
    try:
        try:
            # posix_spawn, as only it gives the command the signal mask we had: a child of
            # subprocess would inherit the blocked one. Python ignores SIGPIPE and SIGXFSZ;
            # the command gets them back as subprocess gives them (restore_signals).
            pid = os.posix_spawnp(
                command[0],
                command,
                {**os.environ, "DISPLAY": screen.display},
                setsigmask=before,
                setsigdef=(signal.SIGPIPE, signal.SIGXFSZ),
            )
        except FileNotFoundError:
            print(f"virtual_screen: {command[0]}: command not found", file=sys.stderr)
            return NOT_FOUND
        except OSError as e:
            print(f"virtual_screen: {command[0]}: {e.strerror}", file=sys.stderr)
            return CANNOT_RUN
        code = os.waitstatus_to_exitcode(_wait(pid))
    finally:
        screen.stop()
        # Signals that came after the command ended are dropped: we are on our way out.
        while signal.sigtimedwait(watched, 0) is not None:
            pass
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
    if code < 0 and -code not in FORWARDED:
        return 128 - code  # as a shell reports it; a core dump of ours would only mislead
    return code


def main(argv=None):
    args = sys.argv[1:] if argv is None else list(argv)
    if args[:1] == ["--"]:
        args = args[1:]
    if not args or args[0] in ("-h", "--help"):
        print(
            f"usage: {os.path.basename(sys.argv[0])} [--] COMMAND [ARGS...]\n"
            f"Runs COMMAND with DISPLAY set to a fresh Xvfb ({SIZE}) and exits as it did;\n"
            f"{NO_SCREEN} if Xvfb is missing or did not start, {CANNOT_RUN} if COMMAND cannot "
            f"run, {NOT_FOUND} if it is not found.",
            file=sys.stdout if args else sys.stderr,
        )
        return 0 if args else 2
    code = run(args)
    if code < 0:
        # Ended by a signal: so are we, so that a shell calling us stops as it would have
        # with the command itself (a Ctrl-C ends a script only if it killed the command).
        signal.signal(-code, signal.SIG_DFL)
        os.kill(os.getpid(), -code)
        code = 128 - code
    return code


if __name__ == "__main__":
    sys.exit(main())
