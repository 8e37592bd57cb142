"""Runs one unittest file against the built module, plain or under the sanitizers.

CTest calls this once per test file and variant. It sets the import path, points the
host's configuration at a private temporary file, gives the file a display of its own (a
private Xvfb when one is installed: test files run in parallel, and one X display has one
clipboard and one focus), and for the sanitizer variant preloads
the AddressSanitizer runtime and fails the run on any sanitizer report that concerns
the module (leaks are only counted when their allocation stack names our sources, since
the interpreter itself leaves much allocated at exit). The debug variant runs the file on a
debug interpreter through CPython's own test runner with reference-leak hunting
(``python -m test -R warmups:runs``, from LOG_MANAGER_REFLEAK), which repeats every test and
fails on references, memory blocks or file descriptors that grow from one run to the next.
"""

import contextlib
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUR_FRAMES = re.compile(r"src/log_manager/|src/support/|log_manager\.cpython")


def sanitizer_problems(log_dir):
    problems = []
    for path in sorted(glob.glob(os.path.join(log_dir, "san.*"))):
        with open(path, errors="replace") as f:
            text = f.read()
        for report in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
            if re.match(r"(?:Direct|Indirect) leak of ", report):
                if OUR_FRAMES.search(report):
                    problems.append(report)
            elif "AddressSanitizer" in report or "runtime error:" in report:
                problems.append(report)
    return problems


@contextlib.contextmanager
def private_display():
    """A fresh Xvfb on a display number it picks itself; the inherited DISPLAY without Xvfb."""
    if shutil.which("Xvfb") is None:
        yield os.environ.get("DISPLAY")
        return
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
        pass_fds=(write_end,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    try:
        with os.fdopen(read_end) as numbers:
            number = numbers.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        yield ":" + number
    finally:
        # An Xvfb once ignored SIGTERM and held its test file until CTest's limit.
        server.terminate()
        try:
            server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    test_file = os.path.abspath(sys.argv[1])
    variant = os.environ.get("LOG_MANAGER_VARIANT", "plain")
    with tempfile.TemporaryDirectory(prefix="log_manager_test.") as tmp:
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [env["LOG_MANAGER_DIR"], os.path.join(ROOT, "host_app"), HERE]
        )
        env["HOST_APP_CONFIG_FILE"] = os.path.join(tmp, "config", "settings.json")
        env["LOG_MANAGER_TMP"] = tmp
        env.pop("PYTHONMALLOC", None)
        if variant == "asan":
            log_dir = os.path.join(tmp, "sanitizer")
            os.mkdir(log_dir)
            # The C++ runtime goes in with it, so that ASan's throw interceptor finds it.
            env["LD_PRELOAD"] = " ".join(
                [env["LOG_MANAGER_ASAN_RUNTIME"], env["LOG_MANAGER_CXX_RUNTIME"]]
            )
            env["PYTHONMALLOC"] = "malloc"
            env["ASAN_OPTIONS"] = ":".join(
                [
                    "detect_leaks=1",
                    "exitcode=0",
                    "fast_unwind_on_malloc=0",
                    "malloc_context_size=12",
                    "log_path=" + os.path.join(log_dir, "san"),
                    "detect_odr_violation=0",
                ]
            )
            env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:log_path=" + os.path.join(
                log_dir, "san"
            )
        module = os.path.splitext(os.path.basename(test_file))[0]
        with private_display() as display:
            if display:
                env["DISPLAY"] = display
            if variant == "debug":
                # In this process, not a worker (-jN): a worker's TMPDIR is private to root,
                # and some tests hand their temporary files to an unprivileged child. -v, as
                # only verbose output shows why a test failed. Run from the temporary
                # directory, where the leak log (reflog.txt) goes.
                command = [
                    "-m",
                    "test",
                    "--testdir",
                    HERE,
                    "-R",
                    env.get("LOG_MANAGER_REFLEAK") or "3:3",
                    "-v",
                    module,
                ]
                cwd = tmp
            else:
                command = ["-m", "unittest", "-v", module]
                cwd = HERE
            rc = subprocess.call([sys.executable, *command], cwd=cwd, env=env)
        if variant == "asan":
            problems = sanitizer_problems(log_dir)
            for p in problems:
                sys.stderr.write("sanitizer report:\n" + p + "\n")
            if problems:
                rc = rc or 1
    sys.exit(rc)


if __name__ == "__main__":
    main()
