"""The private Xvfb (host_app/virtual_screen.py): starting and stopping a server, and the
command line that runs a program on a fresh one."""

import fcntl
import os
import select
import signal
import subprocess
import sys
import tempfile
import termios
import unittest
from unittest import mock

from runner import without_module

import virtual_screen
from event_pump import pump

CLI = os.path.abspath(virtual_screen.__file__)
# A stand-in for Xvfb, run by path: FAKE_XVFB says how it behaves, FAKE_XVFB_PID where it
# writes its process id (whole or not at all).
FAKE_XVFB = """#!{python}
import os, signal, sys, time
pid_file = os.environ["FAKE_XVFB_PID"]
with open(pid_file + ".new", "w") as f:
    f.write(str(os.getpid()))
os.rename(pid_file + ".new", pid_file)
mode = os.environ["FAKE_XVFB"]
if mode == "fails":
    sys.stderr.write("_XSERVTransmkdir: warning\\n(EE) no screens found\\n")
    sys.exit(1)
if mode == "ignores SIGTERM":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if mode != "hangs":
    os.write(int(sys.argv[sys.argv.index("-displayfd") + 1]), b"99\\n")
while True:
    time.sleep(60)
"""
# The program the command line runs in the tests: it says it is up, then does the rest.
READY = "import os, signal, sys\nprint('ready', os.environ['DISPLAY'], flush=True)\n"


def alive(pid):
    """Whether process `pid` runs (a zombie does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except (FileNotFoundError, ProcessLookupError):  # gone, or going between open and read
        return False


def servers_of(pid):
    """The Xvfb processes whose parent is `pid`."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except (FileNotFoundError, ProcessLookupError):  # ended meanwhile (before the read, too)
            continue
        name, rest = stat.split("(", 1)[1].rsplit(")", 1)
        if name == "Xvfb" and int(rest.split()[1]) == pid:
            found.append(int(entry))
    return found


def plain_environment(**more):
    """The tests' environment for the command line and what it starts, which never load the
    module: without the sanitizer runtime preloaded, that Xvfb would be instrumented too."""
    env = {**os.environ, **without_module(), **more}
    env.pop("LD_PRELOAD", None)
    return env


@unittest.skipUnless(virtual_screen.installed(), "Xvfb is not installed")
class CommandLineTests(unittest.TestCase):
    def start(self, body, *args, **popen):
        """The command line running READY + body; its server's pid, once the program is up."""
        process = subprocess.Popen(
            [sys.executable, CLI, *args, sys.executable, "-c", READY + body],
            env=plain_environment(),
            **popen,
        )
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream is not None:
                self.addCleanup(stream.close)
        return process

    def ready(self, process, line):
        self.assertTrue(line.startswith("ready :"), line)
        self.assertNotEqual(line.split()[1], os.environ.get("DISPLAY"))
        servers = servers_of(process.pid)
        self.assertEqual(len(servers), 1)
        # A server left behind by a failure here should not outlive the test.
        self.addCleanup(lambda: alive(servers[0]) and os.kill(servers[0], signal.SIGKILL))
        return servers[0]

    def test_the_program_ends_as_it_did_on_a_server_that_ends_with_it(self):
        cases = [
            ("exits 0", ["--"], "sys.exit(0)", 0),
            ("exits 3, no --", [], "sys.exit(3)", 3),
            ("ends by SIGTERM", ["--"], "os.kill(os.getpid(), signal.SIGTERM)", -signal.SIGTERM),
            ("ends by SIGUSR1", ["--"], "os.kill(os.getpid(), signal.SIGUSR1)", 128 + 10),
        ]
        for name, args, action, status in cases:
            with self.subTest(name):
                process = self.start(
                    "sys.stdin.readline()\n" + action,
                    *args,
                    stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE,
                    text=True,
                )
                server = self.ready(process, process.stdout.readline())
                self.assertTrue(alive(server))
                process.communicate("go\n", timeout=60)
                self.assertEqual(process.returncode, status)
                self.assertFalse(alive(server))

    def test_the_program_draws_on_a_screen_of_the_one_size(self):
        program = (
            "import tkinter\nr = tkinter.Tk()\n"
            "print(r.winfo_screenwidth(), r.winfo_screenheight(), r.winfo_screendepth())"
        )
        done = subprocess.run(
            [sys.executable, CLI, "--", sys.executable, "-c", program],
            env=plain_environment(),
            capture_output=True,
            text=True,
            timeout=60,
        )
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual("x".join(done.stdout.split()), virtual_screen.SIZE)

    def test_what_it_cannot_run_is_told_apart_from_the_programs_own_failures(self):
        tmp = self.enterContext(tempfile.TemporaryDirectory())
        not_executable = os.path.join(tmp, "script")
        with open(not_executable, "w") as f:
            f.write("#!/bin/sh\n")
        cases = [
            ("no such program", ["no-such-program-here"], {}, 127, "command not found"),
            ("not executable", [not_executable], {}, 126, "Permission denied"),
            ("no Xvfb", ["/bin/true"], {"PATH": tmp}, 125, "Xvfb is not installed"),
        ]
        for name, command, env, status, said in cases:
            with self.subTest(name):
                done = subprocess.run(
                    [sys.executable, CLI, "--", *command],
                    env=plain_environment(**env),
                    capture_output=True,
                    text=True,
                    timeout=60,
                )
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(said, done.stderr)

    # The program takes its signals synchronously and looks, half a second on, for another
    # (which a command line passing on what the program had got itself would send).
    SIGNALED = """
signals = {signal.SIGINT, signal.SIGTERM}
signal.pthread_sigmask(signal.SIG_BLOCK, signals)
print("waiting", flush=True)
got = signal.sigwaitinfo(signals).si_signo
again = signal.sigtimedwait(signals, 0.5)
print(signal.Signals(got).name, "again" if again else "once", flush=True)
signal.signal(got, signal.SIG_DFL)
signal.pthread_sigmask(signal.SIG_UNBLOCK, signals)
"""

    def test_sigterm_sent_to_it_reaches_the_program_once_while_its_server_runs(self):
        process = self.start(
            self.SIGNALED + "sys.exit(7)\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        server = self.ready(process, process.stdout.readline().decode())
        self.assertEqual(process.stdout.readline(), b"waiting\n")
        process.terminate()
        out, err = process.communicate(timeout=60)
        self.assertEqual((process.returncode, out, err), (7, b"SIGTERM once\n", b""))
        self.assertFalse(alive(server))

    def test_ctrl_c_at_its_terminal_reaches_the_program_once_and_not_the_server(self):
        # On a terminal of its own, as the foreground job: the program ends by the SIGINT, and
        # the command line, as a shell must see, by a SIGINT too.
        master, terminal = os.openpty()
        self.addCleanup(os.close, master)
        # No echo: "^C" would run into the line after it.
        attributes = termios.tcgetattr(terminal)
        attributes[3] &= ~termios.ECHO
        termios.tcsetattr(terminal, termios.TCSANOW, attributes)
        try:
            process = self.start(
                self.SIGNALED + "sys.stdin.readline()\nos.kill(os.getpid(), signal.SIGINT)\n",
                stdin=terminal,
                stdout=terminal,
                stderr=terminal,
                start_new_session=True,
                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
            )
        finally:
            os.close(terminal)
        lines = self.read_lines(master, until="waiting")
        server = self.ready(process, lines[0])
        os.write(master, b"\x03")
        self.assertEqual(self.read_lines(master, until="SIGINT once")[-1:], ["SIGINT once"])
        self.assertTrue(alive(server))  # the program still runs on it
        os.write(master, b"go\n")
        self.read_lines(master)
        process.wait(60)
        self.assertEqual(process.returncode, -signal.SIGINT)
        self.assertFalse(alive(server))

    def read_lines(self, master, until=None):
        """The lines of the terminal's output up to the line `until`, or to its end."""
        data = b""
        while until is None or f"\n{until}\r\n".encode() not in b"\n" + data:
            if not select.select([master], [], [], 60)[0]:
                self.fail(f"no {until or 'end'} on the terminal; it shows {data!r}")
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: nothing has the terminal open any more
                break
            if not chunk:
                break
            data += chunk
        return [line.strip() for line in data.decode().split("\n") if line.strip()]

    def test_killed_outright_it_takes_its_server_along(self):
        process = self.start(
            "print(os.getpid(), flush=True)\nsignal.pause()\n", stdout=subprocess.PIPE, text=True
        )
        line = process.stdout.readline()
        # Its cleanup first: the program outlives the command line it is killed with, and one
        # left running keeps CTest waiting on its output for good.
        program = int(process.stdout.readline())
        self.addCleanup(lambda: alive(program) and os.kill(program, signal.SIGKILL))
        server = self.ready(process, line)
        process.kill()
        process.wait()
        self.assertTrue(pump(None, lambda: not alive(server), 30))


class ScreenTests(unittest.TestCase):
    """VirtualScreen on a stand-in for Xvfb."""

    def fake_xvfb(self, mode):
        """Makes the Xvfb found `mode`'s stand-in (None: none at all); returns the file where
        it writes its pid."""
        tmp = self.enterContext(tempfile.TemporaryDirectory())
        if mode is not None:
            path = os.path.join(tmp, "Xvfb")
            with open(path, "w") as f:
                f.write(FAKE_XVFB.format(python=sys.executable))
            os.chmod(path, 0o755)
        pid_file = os.path.join(tmp, "pid")
        env = plain_environment(PATH=tmp, FAKE_XVFB=mode or "", FAKE_XVFB_PID=pid_file)
        self.enterContext(mock.patch.dict(os.environ, env, clear=True))
        return pid_file

    def test_a_server_that_does_not_start_is_said_so_and_not_left_running(self):
        cases = [
            ("not installed", None, {}, ["Xvfb is not installed"]),
            ("fails", "fails", {}, ["exited with status 1", "\n  (EE) no screens found"]),
            ("hangs", "hangs", {"start_timeout": 0.5}, ["gave no display number within 0.5 s"]),
        ]
        for name, mode, options, said in cases:
            with self.subTest(name):
                pid_file = self.fake_xvfb(mode)
                screen = virtual_screen.VirtualScreen(**options)
                with self.assertRaises(virtual_screen.NoScreen) as raised:
                    screen.start()
                for part in said:
                    self.assertIn(part, str(raised.exception))
                self.assertIsNone(screen.process)
                if os.path.exists(pid_file):  # else it was stopped before it got that far
                    with open(pid_file) as f:
                        self.assertFalse(alive(int(f.read())))

    def test_stop_ends_the_server_with_sigterm_or_else_sigkill(self):
        for mode, ended_by in [("", signal.SIGTERM), ("ignores SIGTERM", signal.SIGKILL)]:
            with self.subTest(mode or "plain"):
                self.fake_xvfb(mode)
                with virtual_screen.VirtualScreen(stop_timeout=0.5) as screen:
                    self.assertEqual(screen.display, ":99")
                    process = screen.process
                self.assertEqual(process.returncode, -ended_by)
                self.assertIsNone(screen.display)


if __name__ == "__main__":
    unittest.main()
