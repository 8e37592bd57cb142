"""Repeat checks: every path of the module, run thousands of times, leaves nothing behind.

Each path runs with recording fakes for Tk and the host. After a warm-up and a full collection
we compare allocated memory blocks, the live objects of the module's two types, and the
reference counts of the argument, of every fake the path touches and of both types (the last
catches a free list of closure records that keeps or leaks a type reference). The window's
callbacks (copy, clear, their feedback resets, the close callback) are run the same way, and
builds, clicks and close requests are repeated on the real Tk as well.
"""

import contextlib
import gc
import sys
import tkinter
import tracemalloc
import types
import unittest
import weakref

import log_manager
import support
from support import (
    DELETED,
    BadTruth,
    Boom,
    FakeConfig,
    FakeHost,
    FakeRedirector,
    FakeWidget,
    Pieces,
    Rebind,
    Store,
    Unformattable,
    always_fails,
    as_written,
    builtins_bound,
    callback_errors,
    descendants,
    fire_timer,
    ignore,
    module_entries,
    pending_timers,
    pump,
    real_tk_host,
    record_of,
)

# Under the sanitizers every allocation records its stack, which makes each call many times
# slower; a leak of one block per call still shows as more than twice the slack.
REPEAT = 150 if support.UNDER_SANITIZER else 5000
WARMUP = 10 if support.UNDER_SANITIZER else 30  # what a path allocates once, it does at once
# Interpreter noise between two measurements; a leak of one block per call shows as REPEAT.
BLOCK_SLACK = 64
HELD_WINDOWS = 1000
# Windows clicked whose records are then held by their feedback resets alone; a free list
# that kept them all would still show as several times the slack.
CLICKED_WINDOWS = 300 if support.UNDER_SANITIZER else 1000
# Calls under way at once on the re-show path, each holding a closure record.
SHALLOW, DEEP = 4, 100

# The real Tk: builds, clicks and close requests per measurement.
TK_WARMUP = 2 if support.UNDER_SANITIZER else 5
TK_BUILDS = 8 if support.UNDER_SANITIZER else 40
TK_CLICKS = 100  # per batch; a batch waits once for its timers
TK_CLOSE_REQUESTS = 10 if support.UNDER_SANITIZER else 30
TK_HANDLER_CALLS = 200
TIMERS_DEADLINE = 15.0
# After the warm-up we measured no growth, now and then one block, over hundreds of builds,
# batches of clicks or close requests; Tk's own memory is not counted here, only tkinter's and
# the interpreter's. The first builds of a process take about 75 blocks once (tkinter's name
# counters and dicts of children on the root, the interpreter's caches), hence the warm-up.
# A window kept alive costs about 140 blocks, so this slack still shows one kept widget tree;
# a kept record or function object is counted exactly by the live-object check.
TK_SLACK = 16

CREATE = "log_manager.create_log_window"
HIDE = "log_manager.hide_log"
SAVE = "log_manager.create_log_window.save_window_geometry"
COPY = "log_manager.create_log_window.copy_log"
CLEAR = "log_manager.create_log_window.clear_log"
COPY_RESET = "log_manager.create_log_window.copy_log.lambda"
CLEAR_RESET = "log_manager.create_log_window.clear_log.lambda1"
CLOSE = "log_manager.create_log_window.lambda2"
FILE = "log_manager.py"

# Under PYTHONMALLOC=malloc the interpreter counts no blocks; tracemalloc counts them instead.
COUNT_WITH_TRACEMALLOC = sys.getallocatedblocks() == 0


def setUpModule():
    if COUNT_WITH_TRACEMALLOC:
        tracemalloc.start()


def tearDownModule():
    if COUNT_WITH_TRACEMALLOC:
        tracemalloc.stop()


def allocated_blocks():
    if COUNT_WITH_TRACEMALLOC:
        return len(tracemalloc.take_snapshot().traces)
    return sys.getallocatedblocks()


LOG = "".join(["log ", "text"])  # made at run time, so its count is not immortal
ROOT = object()
EVENT = object()
TITLE = "".join(["Log ", "title"])  # made at run time, so its count is not immortal
# The whole build runs on the fake toolkit, which keeps nothing here (none of it touches the
# real sys or Tk), so these paths stay the same as the build grows. A row makes steps of it
# fail through BASE.fail; the held windows and text areas are fakes of their own.
BASE = FakeHost(record=False, say=lambda text: TITLE)
CONFIG = BASE.store
# The classes whose instances a path makes and should let go of again.
FAKE_CLASSES = (FakeWidget, FakeConfig, FakeRedirector)
UNCHECKED = object()


def text_area(method, **kwargs):
    """A text area holding LOG whose `method` raises Boom (for the given keywords only)."""
    area = FakeWidget(name="text_area", text=LOG)
    area.recorder.fail(f"text_area.{method}", kwargs=kwargs)
    return area


def step(name, *args, **kwargs):
    """A step for a row to make fail: its name, the positionals and keywords it fails for."""
    return name, args, kwargs


class KeywordName(str):
    pass


class Row:
    """One path: what `app` holds before each call, the call, the globals, the outcome.

    `fails` lists the steps of the fakes that raise Boom during the calls, `built_failing`
    those that raise only while the window whose callback is called gets built; `inner` lists
    the (name, line) entries expected after the function's own one.
    """

    def __init__(
        self,
        label,
        exc=None,
        line=None,
        *,
        holds=None,
        call=None,
        rebind=None,
        fails=(),
        watch=(),
        saved=UNCHECKED,
        built_failing=(),
        builtins=None,
        inner=(),
    ):
        self.label = label
        self.exc = exc
        self.line = line
        self.holds = holds or {}
        self.call = call
        self.rebind = rebind or {}
        self.fails = fails
        self.watch = watch
        self.saved = saved
        self.built_failing = built_failing
        self.builtins = builtins or {}
        self.inner = inner

    def prepare(self, app):
        for name, value in self.holds.items():
            if value is DELETED:
                app.__dict__.pop(name, None)
            else:
                setattr(app, name, value)

    def entries(self, entry_name):
        own = [] if self.line is None else [(entry_name, FILE, self.line)]
        return own + [(name, FILE, line) for name, line in self.inner]

    def watched(self):
        values = [
            *self.holds.values(),
            *self.rebind.values(),
            *self.builtins.values(),
            *BASE.names.values(),
            *FAKE_CLASSES,
            *self.watch,
        ]
        return [v for v in values if v is not None and v is not DELETED]


@contextlib.contextmanager
def failing_steps(steps):
    """The steps (names, or from step()) raise Boom on the base fakes for the while."""
    for spec in steps:
        name, args, kwargs = (spec, (), {}) if isinstance(spec, str) else spec
        BASE.fail(name, args=args, kwargs=kwargs)
    try:
        yield
    finally:
        BASE.recorder.forget_failures()


by_position = lambda f, app: f(app)  # noqa: E731
no_window = {"log_window": None}

STORED = {
    "log_window_width": float("800"),
    "log_window_height": int("601"),
    "log_window_x": "".join(["1", "00"]),
    "log_window_y": True,
}
WIDE = {"log_window_width": int("2000")}

CREATE_ROWS = [
    Row("re-show", holds={"log_window": FakeWidget()}),
    Row(
        "re-show, app by keyword",
        holds={"log_window": FakeWidget()},
        call=lambda f, app: f(app=app),
    ),
    Row("build", holds=no_window),
    Row("build over a destroyed window", holds={"log_window": FakeWidget(exists=False)}),
    Row(
        "build from stored float, int, text and bool",
        holds=no_window,
        rebind={"load_config": Store(STORED).load},
        watch=tuple(STORED.values()),
    ),
    Row(
        "build wider than the screen",
        holds=no_window,
        rebind={"load_config": Store(WIDE).load},
        watch=tuple(WIDE.values()),
    ),
    Row("no log_window", AttributeError, 12, holds={"log_window": DELETED}),
    Row("truth test raises", Boom, 12, holds={"log_window": BadTruth()}),
    Row("winfo_exists raises", Boom, 12, holds={"log_window": FakeWidget(fails=["winfo_exists"])}),
    Row("deiconify raises", Boom, 13, holds={"log_window": FakeWidget(fails=["deiconify"])}),
    Row("lift raises", Boom, 14, holds={"log_window": FakeWidget(fails=["lift"])}),
    Row("no root", AttributeError, 16, holds={"log_window": None, "root": DELETED}),
    Row("tk undefined", NameError, 16, holds=no_window, rebind={"tk": DELETED}),
    Row("Toplevel raises", Boom, 16, holds=no_window, fails=["window = Toplevel"]),
    Row("title raises", Boom, 17, holds=no_window, fails=["window.title"]),
    Row("_ raises", Boom, 17, holds=no_window, rebind={"_": always_fails}),
    Row("load_config raises", Boom, 20, holds=no_window, rebind={"load_config": always_fails}),
    Row("config without get", AttributeError, 21, holds=no_window, rebind={"load_config": object}),
    Row(
        "get raises for the width",
        Boom,
        21,
        holds=no_window,
        fails=[step("config.get", "log_window_width")],
    ),
    Row(
        "get raises for the height",
        Boom,
        22,
        holds=no_window,
        fails=[step("config.get", "log_window_height")],
    ),
    Row(
        "get raises for x",
        Boom,
        23,
        holds=no_window,
        fails=[step("config.get", "log_window_x")],
    ),
    Row(
        "get raises for y",
        Boom,
        24,
        holds=no_window,
        fails=[step("config.get", "log_window_y")],
    ),
    Row(
        "screen width raises",
        Boom,
        23,
        holds=no_window,
        fails=["window.winfo_screenwidth"],
    ),
    Row(
        "screen height raises",
        Boom,
        24,
        holds=no_window,
        fails=["window.winfo_screenheight"],
    ),
    Row(
        "width stored as text",
        TypeError,
        23,
        holds=no_window,
        rebind={"load_config": Store({"log_window_width": "800"}).load},
    ),
    Row(
        "position without a text form",
        Boom,
        26,
        holds=no_window,
        rebind={"load_config": Store({"log_window_y": Unformattable()}).load},
    ),
    Row("geometry raises", Boom, 26, holds=no_window, fails=["window.geometry"]),
    Row("bind raises", Boom, 44, holds=no_window, fails=["window.bind"]),
    Row("canvas raises", Boom, 45, holds=no_window, fails=["shadow = Canvas"]),
    Row(
        "canvas place raises",
        Boom,
        46,
        holds=no_window,
        fails=["shadow.place"],
    ),
    Row("card raises", Boom, 48, holds=no_window, fails=["main_frame = Frame"]),
    Row(
        "card place raises",
        Boom,
        49,
        holds=no_window,
        fails=["main_frame.place"],
    ),
    Row("card lift raises", Boom, 50, holds=no_window, fails=["main_frame.lift"]),
    Row(
        "title label raises",
        Boom,
        52,
        holds=no_window,
        fails=["title_label = Label"],
    ),
    Row(
        "title label pack raises",
        Boom,
        53,
        holds=no_window,
        fails=["title_label.pack"],
    ),
    Row(
        "text area raises",
        Boom,
        55,
        holds=no_window,
        fails=["text_area = ScrolledText"],
    ),
    Row(
        "text area pack raises",
        Boom,
        65,
        holds=no_window,
        fails=["text_area.pack"],
    ),
    Row(
        "redirector raises", Boom, 66, holds=no_window, rebind={"TextAreaRedirector": always_fails}
    ),
    Row("stdout refused", Boom, 67, holds=no_window, fails=["sys.stdout"]),
    Row("stderr refused", Boom, 68, holds=no_window, fails=["sys.stderr"]),
    Row(
        "button bar raises",
        Boom,
        70,
        holds=no_window,
        fails=["btn_frame = Frame"],
    ),
    Row(
        "button bar pack raises",
        Boom,
        71,
        holds=no_window,
        fails=["btn_frame.pack"],
    ),
    Row(
        "copy button raises",
        Boom,
        86,
        holds=no_window,
        fails=["btn_copy = Button"],
    ),
    Row(
        "copy button pack raises",
        Boom,
        87,
        holds=no_window,
        fails=["btn_copy.pack"],
    ),
    Row(
        "clear button raises",
        Boom,
        88,
        holds=no_window,
        fails=["btn_clear = Button"],
    ),
    Row(
        "clear button pack raises",
        Boom,
        89,
        holds=no_window,
        fails=["btn_clear.pack"],
    ),
    Row(
        "feedback label raises",
        Boom,
        90,
        holds=no_window,
        fails=["feedback_label = Label"],
    ),
    Row(
        "feedback label pack raises",
        Boom,
        91,
        holds=no_window,
        fails=["feedback_label.pack"],
    ),
    Row("protocol raises", Boom, 92, holds=no_window, fails=["window.protocol"]),
    Row(
        "initial_setup_prints raises",
        Boom,
        93,
        holds=no_window,
        rebind={"initial_setup_prints": always_fails},
    ),
    Row("no argument", TypeError, 11, call=lambda f, app: f()),
    Row("two arguments", TypeError, 11, call=lambda f, app: f(app, app)),
    Row("unexpected keyword", TypeError, 11, call=lambda f, app: f(application=app)),
    Row("multiple values", TypeError, 11, call=lambda f, app: f(app, app=app)),
]

HIDE_ROWS = [
    Row("no window", holds=no_window),
    Row("window", holds={"log_window": FakeWidget()}),
    Row("app by keyword", holds={"log_window": FakeWidget()}, call=lambda f, app: f(app=app)),
    Row(
        "keyword name not interned",
        holds={"log_window": FakeWidget()},
        call=lambda f, app: f(**{"".join(["ap", "p"]): app}),
    ),
    Row(
        "keyword name of a str subclass",
        holds={"log_window": FakeWidget()},
        call=lambda f, app: f(**{KeywordName("app"): app}),
    ),
    Row("withdraw raises", Boom, 97, holds={"log_window": FakeWidget(fails=["withdraw"])}),
    Row("truth test raises", Boom, 96, holds={"log_window": BadTruth()}),
    Row("no log_window", AttributeError, 96, holds={"log_window": DELETED}),
    Row("no argument", TypeError, 95, call=lambda f, app: f()),
    Row("two arguments", TypeError, 95, call=lambda f, app: f(app, app)),
    Row("unexpected keyword", TypeError, 95, call=lambda f, app: f(application=app)),
    Row("multiple values", TypeError, 95, call=lambda f, app: f(app, app=app)),
]


def showing(geometry):
    return {"log_window": FakeWidget(reported_geometry=geometry)}


PIECES = [int("1800"), int("1600"), int("1010"), int("1020")]
SAVED = {"log_window_width": 800, "log_window_height": 600, "log_window_x": 10, "log_window_y": 20}

SAVE_ROWS = [
    Row("stores the geometry", holds=showing("800x600+10+20"), saved=SAVED),
    Row("no event", holds=showing("800x600+10+20"), call=lambda f, app: f(), saved=SAVED),
    Row(
        "event by keyword",
        holds=showing("800x600+10+20"),
        call=lambda f, app: f(event=EVENT),
        saved=SAVED,
    ),
    Row(
        "negative offsets",
        holds=showing("800x600+-8+-8"),
        saved={**SAVED, "log_window_x": -8, "log_window_y": -8},
    ),
    Row(
        "pieces that are ints already",
        holds=showing(Pieces({"+": [Pieces({"x": PIECES[:2]}), PIECES[2], PIECES[3]]})),
        watch=tuple(PIECES),
        saved=dict(zip(SAVED, PIECES)),
    ),
    Row("no window", holds=no_window, saved=None),
    Row("destroyed window", holds={"log_window": FakeWidget(exists=False)}, saved=None),
    Row("offset from the right edge", holds=showing("800x600-10+20"), saved=None),
    Row("size without x", holds=showing("800+10+20"), saved=None),
    Row("truth test raises", Boom, 30, holds={"log_window": BadTruth()}),
    Row("winfo_exists raises", Boom, 30, holds={"log_window": FakeWidget(fails=["winfo_exists"])}),
    Row("geometry raises", Boom, 31, holds={"log_window": FakeWidget(fails=["geometry"])}),
    Row("geometry without split", AttributeError, 33, holds=showing(5)),
    Row("pieces without a length", TypeError, 34, holds=showing(Pieces({"+": object()}))),
    Row(
        "size piece without split", AttributeError, 35, holds=showing(Pieces({"+": [5, "1", "2"]}))
    ),
    Row(
        "size pieces without a length",
        TypeError,
        36,
        holds=showing(Pieces({"+": [Pieces({"x": object()}), "1", "2"]})),
    ),
    Row(
        "load_config raises",
        Boom,
        37,
        holds=showing("800x600+10+20"),
        rebind={"load_config": always_fails},
    ),
    Row(
        "config refuses item assignment",
        TypeError,
        38,
        holds=showing("800x600+10+20"),
        rebind={"load_config": object},
    ),
    Row("width not a number", ValueError, 38, holds=showing("8a0x600+10+20"), saved=None),
    Row("height not a number", ValueError, 39, holds=showing("800x6a0+10+20"), saved=None),
    Row("x not a number", ValueError, 40, holds=showing("800x600+a+20"), saved=None),
    Row("y not a number", ValueError, 41, holds=showing("800x600+10+b"), saved=None),
    Row(
        "save_config raises",
        Boom,
        42,
        holds=showing("800x600+10+20"),
        rebind={"save_config": always_fails},
    ),
    Row("two arguments", TypeError, 29, call=lambda f, app: f(EVENT, EVENT)),
    Row("unexpected keyword", TypeError, 29, call=lambda f, app: f(evt=EVENT)),
    Row("multiple values", TypeError, 29, call=lambda f, app: f(EVENT, event=EVENT)),
]


click = lambda f, app: f()  # noqa: E731
an_argument = lambda f, app: f(app)  # noqa: E731
a_keyword = lambda f, app: f(app=app)  # noqa: E731
NO_FEEDBACK_LABEL = ["feedback_label = Label"]  # the build stops at line 90

COPY_ROWS = [
    Row("copies and confirms"),
    Row("no text_area", AttributeError, 73, holds={"text_area": DELETED}),
    Row(
        "config to normal raises",
        Boom,
        73,
        holds={"text_area": text_area("config", state="normal")},
    ),
    Row("get raises", Boom, 74, holds={"text_area": text_area("get")}),
    Row(
        "config to disabled raises",
        Boom,
        75,
        holds={"text_area": text_area("config", state="disabled")},
    ),
    Row("no log_window", AttributeError, 76, holds={"log_window": DELETED}),
    Row(
        "clipboard_clear raises",
        Boom,
        76,
        holds={"log_window": FakeWidget(fails=["clipboard_clear"])},
    ),
    Row(
        "clipboard_append raises",
        Boom,
        77,
        holds={"log_window": FakeWidget(fails=["clipboard_append"])},
    ),
    Row("feedback label never made", NameError, 78, built_failing=NO_FEEDBACK_LABEL),
    Row("_ undefined", NameError, 78, rebind={"_": DELETED}),
    Row("_ raises", Boom, 78, rebind={"_": always_fails}),
    Row("label config raises", Boom, 78, fails=["feedback_label.config"]),
    Row("after raises", Boom, 79, holds={"log_window": FakeWidget(fails=["after"])}),
    Row("an argument", TypeError, call=an_argument),
    Row("a keyword", TypeError, call=a_keyword),
]

CLEAR_ROWS = [
    Row("clears and confirms"),
    Row("no text_area", AttributeError, 81, holds={"text_area": DELETED}),
    Row(
        "config to normal raises",
        Boom,
        81,
        holds={"text_area": text_area("config", state="normal")},
    ),
    Row("delete raises", Boom, 82, holds={"text_area": text_area("delete")}),
    Row(
        "config to disabled raises",
        Boom,
        83,
        holds={"text_area": text_area("config", state="disabled")},
    ),
    Row("feedback label never made", NameError, 84, built_failing=NO_FEEDBACK_LABEL),
    Row("_ raises", Boom, 84, rebind={"_": always_fails}),
    Row("label config raises", Boom, 84, fails=["feedback_label.config"]),
    Row("no log_window", AttributeError, 85, holds={"log_window": DELETED}),
    Row("after raises", Boom, 85, holds={"log_window": FakeWidget(fails=["after"])}),
    Row("an argument", TypeError, call=an_argument),
    Row("a keyword", TypeError, call=a_keyword),
]


def reset_rows(line):
    # A reset exists only after its click has read the feedback label, so its cell is never
    # empty; what can fail is the label's config.
    return [
        Row("blanks the label"),
        Row("label refuses the blank", Boom, line, fails=[step("feedback_label.config", text="")]),
        Row("an argument", TypeError, call=an_argument),
        Row("a keyword", TypeError, call=a_keyword),
    ]


def hide_stand_in(app):
    return None


CLOSE_ROWS = [
    Row("hides the window"),
    Row("no window", holds=no_window),
    Row("hide_log rebound", rebind={"hide_log": hide_stand_in}),
    Row(
        "hide_log only among the builtins",
        rebind={"hide_log": DELETED},
        builtins={"hide_log": hide_stand_in},
    ),
    Row("hide_log undefined", NameError, 92, rebind={"hide_log": DELETED}),
    Row("hide_log raises", Boom, 92, rebind={"hide_log": always_fails}),
    Row(
        "withdraw raises",
        Boom,
        92,
        holds={"log_window": FakeWidget(fails=["withdraw"])},
        inner=[(HIDE, 97)],
    ),
    Row("an argument", TypeError, call=an_argument),
    Row("a keyword", TypeError, call=a_keyword),
]


def build(app):
    """A build on the fakes in force; returns its window, which a failed build leaves too
    (rows that stop the build on purpose make one of its steps raise Boom). Its text area
    holds LOG."""
    app.log_window = None
    try:
        log_manager.create_log_window(app)
    except Boom:
        pass
    area = getattr(app, "text_area", None)
    if isinstance(area, FakeWidget):
        area.text = LOG
    return app.log_window


def save_of(app):
    return build(app).bindings["<Configure>"]


def command_of(index):
    return lambda app: build(app).commands[index]


def reset_of(index):
    """The feedback reset that one click on the button `index` hands to `after`."""

    def made(app):
        window = build(app)
        window.commands[index]()
        return window.timers[-1]

    return made


def close_of(app):
    return build(app).bindings["WM_DELETE_WINDOW"]


def dropped_by_tk(window):
    """What Tk lets go of when a window is destroyed: its bindings, commands and handler,
    but not the callbacks of timers still pending."""
    window.bindings.clear()
    window.commands.clear()


def our_types():
    with Rebind(**BASE.names):
        save = save_of(support.App(root=ROOT))
    return type(log_manager.hide_log), type(record_of(save))


class Reentering:
    """A shown window whose deiconify calls create_log_window again, so that `depth` calls,
    each holding its closure record, are under way at once; at the bottom it counts blocks."""

    def __init__(self, app, depth):
        self.app = app
        self.left = depth
        self.bottom = None

    def winfo_exists(self):
        return True

    def deiconify(self):
        self.left -= 1
        if self.left:
            log_manager.create_log_window(self.app)
        else:
            self.bottom = allocated_blocks()

    def lift(self):
        pass


def find(window, kind):
    """The widgets of class `kind` inside `window`, by their text."""
    return {w.cget("text"): w for w in descendants(window) if isinstance(w, kind)}


class Measuring:
    @classmethod
    def setUpClass(cls):
        cls.func_type, cls.record_type = our_types()

    def measure(self, *watched):
        """What must come back to the same value after a path has run many times.

        Counted here, not in a constructor: the first call of a class, before the interpreter
        has adapted that call site, holds its arguments in a tuple, which would show as two
        extra references to our types.
        """
        gc.collect()
        blocks = allocated_blocks()
        objects = gc.get_objects()
        functions = sum(type(o) is self.func_type for o in objects)
        records = sum(type(o) is self.record_type for o in objects)
        del objects
        counts = {
            "function type": sys.getrefcount(self.func_type),
            "record type": sys.getrefcount(self.record_type),
        }
        for i, obj in enumerate(watched):
            counts[f"watched {i}: {type(obj).__name__}"] = sys.getrefcount(obj)
        return types.SimpleNamespace(
            blocks=blocks, functions=functions, records=records, counts=counts
        )

    def assert_same(self, before, after, slack=BLOCK_SLACK):
        self.assertLessEqual(
            after.blocks - before.blocks,
            slack,
            f"allocated blocks {before.blocks} -> {after.blocks}",
        )
        self.assertEqual(
            (after.functions, after.records),
            (before.functions, before.records),
            "live function objects and closure records",
        )
        self.assertEqual(after.counts, before.counts, "reference counts")


class RefcountTest(Measuring, unittest.TestCase):
    def setUp(self):
        base = Rebind(**BASE.names)
        base.__enter__()
        self.addCleanup(base.__exit__, None, None, None)

    def run_rows(self, rows, entry_name, default_call, function_for):
        for row in rows:
            with self.subTest(row.label):
                app = support.App(root=ROOT)
                CONFIG.data = {}
                with failing_steps(row.built_failing):
                    func = function_for(app)
                call = row.call or default_call
                with Rebind(**row.rebind), builtins_bound(**row.builtins), failing_steps(row.fails):
                    self.check_outcome(row, call, func, app, entry_name)

                    def once():
                        row.prepare(app)
                        if row.exc is None:
                            call(func, app)
                        else:
                            try:
                                call(func, app)
                            except row.exc:
                                pass

                    for _ in range(WARMUP):
                        once()
                    watched = (app, ROOT, EVENT, TITLE, LOG, *row.watched())
                    before = self.measure(*watched)
                    for _ in range(REPEAT):
                        once()
                    after = self.measure(*watched)
                self.assert_same(before, after)

    def check_outcome(self, row, call, func, app, entry_name):
        """One call first, so that the repeat is known to run the path it names."""
        row.prepare(app)
        CONFIG.data = {}
        if row.exc is None:
            self.assertIsNone(call(func, app))
        else:
            # Not assertRaises: it strips the traceback that holds the module's entry.
            try:
                call(func, app)
            except row.exc as exc:
                self.assertEqual(module_entries(exc), row.entries(entry_name))
            else:
                self.fail(f"{row.exc.__name__} not raised")
        if row.saved is not UNCHECKED:
            self.assertEqual(CONFIG.data, {} if row.saved is None else row.saved)

    def test_create_log_window_paths(self):
        self.run_rows(CREATE_ROWS, CREATE, by_position, lambda app: log_manager.create_log_window)

    def test_hide_log_paths(self):
        self.run_rows(HIDE_ROWS, HIDE, by_position, lambda app: log_manager.hide_log)

    def test_save_window_geometry_paths(self):
        self.run_rows(SAVE_ROWS, SAVE, lambda f, app: f(EVENT), save_of)

    def test_copy_log_paths(self):
        self.run_rows(COPY_ROWS, COPY, click, command_of(0))

    def test_clear_log_paths(self):
        self.run_rows(CLEAR_ROWS, CLEAR, click, command_of(1))

    def test_feedback_reset_paths(self):
        for index, entry_name, line in ((0, COPY_RESET, 79), (1, CLEAR_RESET, 85)):
            with self.subTest(entry_name):
                self.run_rows(reset_rows(line), entry_name, click, reset_of(index))

    def test_close_callback_paths(self):
        self.run_rows(CLOSE_ROWS, CLOSE, click, close_of)

    def test_free_list_keeps_at_most_eight_records(self):
        def hold(n):
            apps = [support.App(root=ROOT) for _ in range(n)]
            for app in apps:
                build(app)
            return apps

        hold(2 * 8)  # fills the free list before the first measurement
        before = self.measure(ROOT)
        apps = hold(HELD_WINDOWS)
        held = self.measure(ROOT)
        self.assertEqual(held.records, before.records + HELD_WINDOWS)
        del apps
        self.assert_same(before, self.measure(ROOT))

    def test_records_held_only_by_feedback_resets_are_released(self):
        def click_and_drop(n):
            resets = []
            for _ in range(n):
                window = build(support.App(root=ROOT))
                for command in window.commands:
                    command()
                    resets.append(window.timers[-1])
                dropped_by_tk(window)
            return resets

        click_and_drop(2 * 8)  # fills the free list before the first measurement
        before = self.measure(ROOT)
        resets = click_and_drop(CLICKED_WINDOWS)
        held = self.measure(ROOT)
        self.assertEqual(
            (held.records, held.functions),
            (before.records + CLICKED_WINDOWS, before.functions + 2 * CLICKED_WINDOWS),
        )
        del resets
        self.assert_same(before, self.measure(ROOT))

    def test_free_list_takes_eight_records_and_frees_the_rest(self):
        def freed_on_release(depth):
            app = support.App(root=ROOT)
            app.log_window = Reentering(app, depth)
            gc.collect()
            gc.disable()  # a collection in between would free other blocks as well
            try:
                log_manager.create_log_window(app)
                return app.log_window.bottom - allocated_blocks()
            finally:
                gc.enable()

        freed_on_release(SHALLOW)  # the first run of the path allocates once for itself
        # The few records of a shallow run all go back to the free list: it gives the count's
        # own offset (the int that holds the first count, for one).
        offset = freed_on_release(SHALLOW)
        self.assertEqual(freed_on_release(DEEP) - offset, DEEP - 8)

    def test_cycle_through_closure_record_is_collected(self):
        app = support.App(root=ROOT)
        build(app)  # app -> window -> save_window_geometry -> record -> app
        collected = weakref.finalize(app, ignore)
        gc.disable()
        try:
            del app
            self.assertTrue(collected.alive, "the app should be held only by the cycle")
        finally:
            gc.enable()
        gc.collect()
        self.assertFalse(collected.alive)


class RealTkRepeat(Measuring, unittest.TestCase):
    """Builds, clicks and close requests on the real Tk: real widgets, timers and window
    manager messages; the host is a stand-in (in-memory configuration, a redirector that
    keeps nothing)."""

    def setUp(self):
        self.root = support.tk_root()
        self.store = Store()
        self.enterContext(real_tk_host(self.store, tk=tkinter, _=as_written))
        # Callback errors would go to the stand-in stream, unseen: keep them instead.
        self.errors = callback_errors(self, self.root)
        self.app = support.App(self.root)
        self.addCleanup(self.destroy_window)

    def destroy_window(self):
        window = self.app.log_window
        if isinstance(window, tkinter.Toplevel) and window.winfo_exists():
            window.destroy()

    def built(self):
        log_manager.create_log_window(self.app)
        window = self.app.log_window
        self.assertTrue(pump(self.root, window.winfo_ismapped))
        return window

    def repeat(self, once, times, warmup=TK_WARMUP):
        for _ in range(warmup):
            once()
        before = self.measure(self.app)
        for _ in range(times):
            once()
        after = self.measure(self.app)
        self.assertEqual(self.errors, [])
        self.assert_same(before, after, TK_SLACK)

    def test_builds_then_destroys(self):
        self.repeat(lambda: self.built().destroy(), TK_BUILDS)
        # the "<Configure>" binding ran on the real window too
        self.assertEqual(len(self.store.data), 4, self.store.data)

    def test_clicks_whose_timers_fire(self):
        window = self.built()
        buttons = find(window, tkinter.Button)
        feedback = find(window, tkinter.Label)[""]
        text_area = self.app.text_area

        def batch():
            known = pending_timers(self.root)
            for _ in range(TK_CLICKS):
                text_area.configure(state="normal")
                text_area.insert("end", "a line\n")
                text_area.configure(state="disabled")
                buttons["Copiar Log"].invoke()
                buttons["Limpar Log"].invoke()
            self.assertEqual(feedback.cget("text"), "Log limpo!")
            ours = pending_timers(self.root) - known
            self.assertEqual(len(ours), 2 * TK_CLICKS)
            # Run as Tk runs them when they are due, in the order they were made, without
            # the 1.5 s wait (test_actions waits for one).
            for timer in sorted(ours, key=lambda timer: int(timer.split("#")[1])):
                fire_timer(self.root, timer)
            self.assertEqual(pending_timers(self.root) & ours, set())
            self.assertEqual(feedback.cget("text"), "")

        self.repeat(batch, 1, warmup=1)

    def test_clicks_whose_window_is_destroyed_before_their_timers(self):
        def cycle():
            known = pending_timers(self.root)
            buttons = find(self.built(), tkinter.Button)
            for _ in range(3):
                buttons["Copiar Log"].invoke()
                buttons["Limpar Log"].invoke()
            stale = pending_timers(self.root) - known
            self.assertEqual(len(stale), 6)
            # tkinter deletes the timers' commands with the window, and the resets with them.
            self.app.log_window.destroy()
            # Tk still holds the timers, now naming deleted commands: cancelled, so that none
            # fires as a background error in a later test.
            for timer in stale:
                self.root.tk.call("after", "cancel", timer)

        self.repeat(cycle, TK_BUILDS)

    def test_close_requests(self):
        window = self.built()
        handler = window.wm_protocol("WM_DELETE_WINDOW")

        def from_window_manager():
            self.assertIs(self.built(), window)  # shown again
            support.close_request(window)
            self.assertTrue(pump(self.root, lambda: window.wm_state() == "withdrawn"))

        def from_handler():
            log_manager.create_log_window(self.app)
            self.assertEqual(window.wm_state(), "normal")
            self.root.tk.call(handler)
            self.assertEqual(window.wm_state(), "withdrawn")

        with self.subTest("close request"):
            self.repeat(from_window_manager, TK_CLOSE_REQUESTS)
        with self.subTest("handler"):
            self.repeat(from_handler, TK_HANDLER_CALLS)


if __name__ == "__main__":
    unittest.main()
