"""Checks of the package that ./run package makes.

check_package.py contents DIST      the sdist and the wheel hold what they should, no more
check_package.py extract README OUT the README's embedding example, as the reader copies it
check_package.py drive EXAMPLE      runs the example unchanged and presses its buttons
"""

import re
import sys
import tarfile
import zipfile
from pathlib import Path

# Built by the interpreter that runs this check (the tools' environment is made from it).
CP = "cp{}{}".format(*sys.version_info[:2])
MODULE = re.compile(rf"log_manager\.cpython-{CP[2:]}-[^/]+\.so")
# The host's terminal model, a module of its own beside it.
TERMINAL = re.compile(rf"log_terminal\.cpython-{CP[2:]}-[^/]+\.so")
STUBS = {"log_manager-stubs/__init__.pyi", "log_terminal-stubs/__init__.pyi"}
# What auditwheel makes: the distribution's name, and a platform tag that package indexes take
WHEEL_TAG = re.compile(
    rf"tk_log_window-[^-]+-{CP}-{CP}-manylinux_2_\d+_x86_64(\.manylinux\S*)?\.whl"
)
DIST_INFO = {"METADATA", "WHEEL", "RECORD", "licenses/LICENSE"}
# The host's modules that log_manager imports, as the package tk_log_window: every file of it.
ROOT = Path(__file__).resolve().parent.parent
HOST_PACKAGE = sorted(
    str(p.relative_to(ROOT / "host_app"))
    for p in (ROOT / "host_app" / "tk_log_window").rglob("*")
    if p.is_file() and "__pycache__" not in p.parts
)
SDIST_NEEDS = {
    "CMakeLists.txt",
    "pyproject.toml",
    "PKG-INFO",
    "src/log_manager/log_manager.pyi",
    "src/terminal/log_terminal.pyi",
    *(f"host_app/{name}" for name in HOST_PACKAGE),
}
# The rest of the checkout (the demo, the dev tools, the tests) stays out of both.
SDIST_KEEPS_OUT = ("host_app/", "tests/", "bench/", ".ci/", "run", "build/", ".venv")
SDIST_MAY_HOLD = "host_app/tk_log_window/"


def fail(message):
    sys.exit(f"check_package: {message}")


def contents(dist):
    dist = Path(dist)
    wheels = list(dist.glob("*.whl"))
    sdists = list(dist.glob("*.tar.gz"))
    if len(wheels) != 1 or len(sdists) != 1:
        fail(f"expected one wheel and one sdist in {dist}, found {wheels + sdists}")
    with zipfile.ZipFile(wheels[0]) as wheel:
        # auditwheel's rewrite lists folders too
        names = [n for n in wheel.namelist() if not n.endswith("/")]
        info = next((n.split("/")[0] for n in names if n.endswith(".dist-info/METADATA")), "")
        metadata = wheel.read(f"{info}/METADATA").decode() if info else ""
    extra = [
        n
        for n in names
        if not MODULE.fullmatch(n)
        and not TERMINAL.fullmatch(n)
        and n not in STUBS
        and n not in HOST_PACKAGE
        and not (n.startswith(info + "/") and n[len(info) + 1 :] in DIST_INFO)
    ]
    missing_host = [n for n in HOST_PACKAGE if n not in names]
    if not WHEEL_TAG.fullmatch(wheels[0].name):
        fail(f"the wheel should be a manylinux one for this CPython ({CP}): {wheels[0].name}")
    modules = [any(m.fullmatch(n) for n in names) for m in (MODULE, TERMINAL)]
    if extra or missing_host or not all(modules) or not STUBS <= set(names):
        fail(
            "the wheel should hold both modules, their stubs, the package tk_log_window and its "
            f"metadata; it holds {names}, without {missing_host}"
        )
    for field in ("Requires-Python: <3.16,>=3.13", "License-Expression: MIT"):
        if field not in metadata.splitlines():
            fail(f"the wheel's METADATA lacks {field!r}")
    if "Requires-Dist:" in metadata:
        fail("the package should need nothing at run time")
    with tarfile.open(sdists[0]) as sdist:
        members = [m.name.split("/", 1)[1] for m in sdist.getmembers() if "/" in m.name]
    missing = SDIST_NEEDS - set(members)
    stray = [
        m for m in members if m.startswith(SDIST_KEEPS_OUT) and not m.startswith(SDIST_MAY_HOLD)
    ]
    if missing or stray:
        fail(f"sdist: missing {sorted(missing)}, should not hold {stray}")
    print(f"{wheels[0].name}: {len(names)} files; {sdists[0].name}: {len(members)} files")


def extract(readme, out):
    """The first Python block after the heading on embedding."""
    text = Path(readme).read_text()
    heading = re.search(r"^## Embedding.*$", text, re.MULTILINE)
    block = heading and re.compile(r"^```python\n(.*?)^```", re.MULTILINE | re.DOTALL).search(
        text, heading.end()
    )
    if not block:
        fail(f"no ```python block after a '## Embedding' heading in {readme}")
    Path(out).write_text(block.group(1))


def wait_for(root, until, what):
    # The host's own wait loop, taken from the checkout by its path: the example runs with the
    # installed package alone, so host_app/ must not come on its import path.
    import importlib.util

    spec = importlib.util.spec_from_file_location("event_pump", ROOT / "host_app/event_pump.py")
    event_pump = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(event_pump)
    if not event_pump.pump(root, until):
        fail(f"the example: {what}")


def press_buttons(root):
    import tkinter
    from tkinter.scrolledtext import ScrolledText

    def descendants(widget):
        for child in widget.winfo_children():
            yield child
            yield from descendants(child)

    buttons = {w.cget("text"): w for w in descendants(root) if isinstance(w, tkinter.Button)}
    if not {"Log", "Hide"} <= set(buttons):
        fail(f"the example should have a 'Log' and a 'Hide' button; it has {sorted(buttons)}")
    buttons["Log"].invoke()
    windows = [w for w in root.winfo_children() if isinstance(w, tkinter.Toplevel)]
    if len(windows) != 1:
        fail(f"'Log' should open one log window, there are {len(windows)}")
    window = windows[0]
    wait_for(root, window.winfo_viewable, "the log window did not appear")
    text_area = next(w for w in descendants(window) if isinstance(w, ScrolledText))
    print("printed by the README check")
    wait_for(
        root,
        lambda: "printed by the README check" in text_area.get("1.0", "end"),
        "what the process printed did not reach the log window",
    )
    if "Log started" not in text_area.get("1.0", "end"):
        fail("the log does not begin with the host's start-up lines")
    buttons["Hide"].invoke()
    wait_for(root, lambda: window.state() == "withdrawn", "'Hide' did not withdraw the log window")
    buttons["Log"].invoke()
    wait_for(root, lambda: window.state() == "normal", "'Log' did not show the window again")


def drive(example):
    """Runs the example as it stands; its mainloop() presses the buttons instead of waiting."""
    import runpy
    import tkinter

    errors = []
    pressed = []

    def report_callback_exception(root, kind, value, tb):
        errors.append(value)

    def mainloop(root, n=0):
        try:
            press_buttons(root)
            pressed.append(True)
        finally:
            # The redirection outlives the window; the report goes to the terminal.
            sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
            root.destroy()

    tkinter.Tk.report_callback_exception = report_callback_exception
    tkinter.Misc.mainloop = mainloop
    runpy.run_path(example, run_name="__main__")
    if errors:
        fail(f"a callback of the example raised {errors[0]!r}")
    if not pressed:
        fail("the example never entered its main loop")
    print("the README's example: opened, printed into, hid and showed again its log window")


if __name__ == "__main__":
    commands = {"contents": contents, "extract": extract, "drive": drive}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        fail(__doc__)
    commands[sys.argv[1]](*sys.argv[2:])
