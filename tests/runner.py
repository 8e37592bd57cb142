"""Runs one unittest file against the built module, plain or under the sanitizers.

CTest calls this once per test file and variant. It sets the import path, points the
host's configuration at a private temporary file, gives the file a display of its own (a
private Xvfb when one is installed: test files run in parallel, and one X display has one
clipboard and one focus), and for the sanitizer variant preloads
the AddressSanitizer runtime and fails the run on any sanitizer report that concerns
the module (leaks are only counted when their allocation stack names our sources, since
the interpreter itself leaves much allocated at exit). The runtime writes its stacks as
addresses, and only the reports that count are symbolized afterwards: symbolizing the
interpreter's thousands of leaks at every exit cost each Python process a third of its
start-up. The debug variant runs the file on a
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
# Unsymbolized, a frame names its object file: the module's name is in every frame of ours.
OUR_FRAMES = re.compile(r"src/(?:log_manager|support|terminal)/|log_(?:manager|terminal)\.cpython")
# "    #3 0x7f0c2d1e4b21  (/path/to/object.so+0x4b21)", as the runtime writes it with symbolize=0;
# GCC 14's runtime adds " (BuildId: 9f3c...)" to it.
RAW_FRAME = re.compile(
    r"^(\s*)#\d+ (0x[0-9a-f]+)\s+\((.+?)\+(0x[0-9a-f]+)\)(?: \(BuildId: [0-9a-f]+\))?$", re.M
)


def sanitizer_problems(log_dir):
    """The reports in `log_dir` that count, symbolized."""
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
    reports = [symbolized(report) for report in problems]
    return [report for report in reports if not made_at_import(report)]


def made_at_import(report):
    """A leak of what log_terminal's import made once (its types and their names): a redirector
    still alive at exit keeps a terminal, and with it the module and its types, which CPython
    does not free at exit."""
    return report.startswith(("Direct leak", "Indirect leak")) and (
        "log_terminal::(anonymous namespace)::module_exec" in report
    )


def symbolized(report):
    """`report` with each raw frame replaced by its functions and source lines (inlined ones
    included, innermost first), numbered afresh; frames no symbolizer knows stay as they are."""
    frames = RAW_FRAME.findall(report)
    if not frames:
        return report
    names = {}
    by_object = {}
    for _, _, obj, offset in frames:
        by_object.setdefault(obj, set()).add(offset)
    for obj, offsets in by_object.items():
        names.update(((obj, off), found) for off, found in _lookup(obj, sorted(offsets)).items())
    number = 0

    def frame(match):
        nonlocal number
        indent, address, obj, offset = match.groups()
        lines = []
        for function, where in names.get((obj, offset)) or [(None, None)]:
            if function is None:
                lines.append(f"{indent}#{number} {address}  ({obj}+{offset})")
            else:
                lines.append(f"{indent}#{number} {address} in {function} {where}")
            number += 1
        return "\n".join(lines)

    return RAW_FRAME.sub(frame, report)


def _lookup(obj, offsets):
    """{offset: [(function, file:line), ...]} for the offsets into `obj` that a symbolizer
    knows: llvm-symbolizer when installed, else binutils' addr2line."""
    found = {}
    try:
        if shutil.which("llvm-symbolizer"):
            out = subprocess.run(
                ["llvm-symbolizer", "--inlining", "--demangle", f"--obj={obj}"],
                input="\n".join(offsets) + "\n",
                capture_output=True,
                text=True,
                timeout=120,
                env=_unsanitized(),
            ).stdout
            # One block of function and place lines per offset, each ended by an empty line
            for offset, block in zip(offsets, out.split("\n\n")):
                lines = block.strip("\n").split("\n")
                found[offset] = list(zip(lines[0::2], lines[1::2]))
        elif shutil.which("addr2line"):
            out = subprocess.run(
                ["addr2line", "-a", "-f", "-C", "-i", "-e", obj, *offsets],
                capture_output=True,
                text=True,
                timeout=120,
                env=_unsanitized(),
            ).stdout
            # Each offset's address line, then its function and place lines
            for block in re.split(r"^(?=0x[0-9a-f]+$)", out, flags=re.M):
                lines = block.strip("\n").split("\n")
                if lines[0].startswith("0x"):
                    found[f"0x{int(lines[0], 16):x}"] = list(zip(lines[1::2], lines[2::2]))
    except (OSError, subprocess.SubprocessError):
        return {}
    found = {
        offset: pairs
        for offset, pairs in found.items()
        if pairs and not all(function == "??" for function, _ in pairs)
    }
    # Without debugging information (a distribution's stripped interpreter) a name comes from
    # the symbol table alone, and addr2line gives an address the exported symbol before it
    # however far away: a static function of CPython's shows as PyType_FromSpec. Such a name
    # stays only when the address lies inside that symbol, as gdb has it.
    guessed = [offset for offset, pairs in found.items() if pairs[-1][1].startswith("??")]
    if guessed:
        symbols = _sized_symbols(obj)
        for offset in guessed:
            function, address = found[offset][-1][0], int(offset, 16)
            if not any(s <= address < e for s, e in symbols.get(function, ())):
                del found[offset]
    return found


def _unsanitized():
    """The environment for a tool run from a process under the sanitizer runtime (a test's):
    without the preload, which makes binutils four times slower and logs their own leaks."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def _sized_symbols(obj):
    """{name: [(start, end), ...]} of the symbols with a size in `obj`'s tables, demangled."""
    symbols = {}
    for table in ([], ["--dynamic"]):
        try:
            out = subprocess.run(
                ["nm", "--defined-only", "--print-size", "--demangle", *table, obj],
                capture_output=True,
                text=True,
                timeout=120,
                env=_unsanitized(),
            ).stdout
        except (OSError, subprocess.SubprocessError):
            continue
        for line in out.splitlines():
            fields = line.split(maxsplit=3)  # address, size, type, name
            if len(fields) == 4 and fields[2] in "TtWwi":
                start = int(fields[0], 16)
                symbols.setdefault(fields[3], []).append((start, start + int(fields[1], 16)))
    return symbols


def without_module(environ=None):
    """Environment overrides for a child process that never loads the module (one that runs
    host code alone): the module's directory leaves its import path, so that an import of it
    fails loudly; under the sanitizers the child keeps the runtime, and with it every check of
    memory errors, but neither the slow unwinder nor the leak check. A leak counts only with a
    frame of ours, which such a child cannot have, while the slow unwinder makes each of its
    allocations some thirty times dearer."""
    environ = os.environ if environ is None else environ
    ours = environ.get("LOG_MANAGER_DIR")
    path = [p for p in environ.get("PYTHONPATH", "").split(os.pathsep) if p and p != ours]
    env = {"PYTHONPATH": os.pathsep.join(path)}
    if "ASAN_OPTIONS" in environ:
        replaced = ("fast_unwind_on_malloc=", "detect_leaks=")
        options = [o for o in environ["ASAN_OPTIONS"].split(":") if not o.startswith(replaced)]
        env["ASAN_OPTIONS"] = ":".join([*options, "fast_unwind_on_malloc=1", "detect_leaks=0"])
    return env


@contextlib.contextmanager
def private_display():
    """A fresh Xvfb (host_app/virtual_screen.py) on a display number it picks itself; the
    inherited DISPLAY without Xvfb."""
    # Found by path: CTest runs this file with the tests' folder alone on sys.path.
    host_app = os.path.join(ROOT, "host_app")
    if host_app not in sys.path:
        sys.path.append(host_app)
    import virtual_screen

    if not virtual_screen.installed():
        yield os.environ.get("DISPLAY")
        return
    with virtual_screen.VirtualScreen() as screen:
        yield screen.display


def main():
    test_file = os.path.abspath(sys.argv[1])
    variant = os.environ.get("LOG_MANAGER_VARIANT", "plain")
    with tempfile.TemporaryDirectory(prefix="log_manager_test.") as tmp:
        env = dict(os.environ)
        # The packages only the tests use (./run installs them) lie beside the build folder.
        test_deps = os.path.join(os.path.dirname(env["LOG_MANAGER_BUILD_DIR"]), "test-deps")
        env["PYTHONPATH"] = os.pathsep.join(
            [
                env["LOG_MANAGER_DIR"],
                env["LOG_MANAGER_TERMINAL_DIR"],
                os.path.join(ROOT, "host_app"),
                HERE,
                test_deps,
            ]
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
                    # The fast unwinder loses our frames below allocations made through the
                    # interpreter, which keeps no frame pointers.
                    "fast_unwind_on_malloc=0",
                    "symbolize=0",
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
                # directory, where the leak log (reflog.txt) goes. A test that leaves a
                # thread behind (or changes another part of the process's state) fails: a
                # thread still at work would make the leak counts judge it, not the code.
                command = [
                    "-m",
                    "test",
                    "--testdir",
                    HERE,
                    "-R",
                    env.get("LOG_MANAGER_REFLEAK") or "3:3",
                    "--fail-env-changed",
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
