"""Repeat checks: every path of the module, run thousands of times, leaves nothing behind.

Each path runs with recording fakes for Tk and the host. After a warm-up and a full collection
we compare allocated memory blocks, the live objects of the module's two types, and the
reference counts of the argument, of every fake the path touches and of both types (the last
catches a free list of closure records that keeps or leaks a type reference). The window's
callbacks (copy, clear, their feedback resets, the close callback) are run the same way, and
builds, clicks and close requests are repeated on the real Tk as well.
"""

import builtins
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
from support import DELETED, BadTruth, Boom, Rebind, Store, kept_streams, module_entries, pump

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


def ignore(*args, **kwargs):
    return None


def boom(*args, **kwargs):
    raise Boom("host call")


class FakeWindow:
    """A Toplevel stand-in that answers what the module asks and keeps its bindings, the
    commands of its buttons and the callback last handed to `after`.

    `fail` names the one method that raises Boom.
    """

    def __init__(self, fail=None, exists=True, geom="800x600+10+20", screen=(1920, 1080)):
        self.fail = fail
        self.exists = exists
        self.geom = geom
        self.screen = screen
        self.bindings = {}
        self.commands = []
        # Only the last timer: a click replaces the reset of the one before, as Tk drops a
        # timer once it has fired, so repeated clicks keep one reset, not one per click.
        self.pending = None

    def _step(self, name):
        if name == self.fail:
            raise Boom(name)

    def winfo_exists(self):
        self._step("winfo_exists")
        return self.exists

    def deiconify(self):
        self._step("deiconify")

    def lift(self):
        self._step("lift")

    def withdraw(self):
        self._step("withdraw")

    def title(self, text):
        self._step("title")

    def winfo_screenwidth(self):
        self._step("winfo_screenwidth")
        return self.screen[0]

    def winfo_screenheight(self):
        self._step("winfo_screenheight")
        return self.screen[1]

    def geometry(self, *new_geometry):
        self._step("geometry")
        return self.geom

    def bind(self, sequence, func):
        self._step("bind")
        self.bindings[sequence] = func

    def protocol(self, name, func):
        self._step("protocol")
        self.bindings[name] = func

    def after(self, ms, func):
        self._step("after")
        self.pending = func

    def clipboard_clear(self):
        self._step("clipboard_clear")

    def clipboard_append(self, text):
        self._step("clipboard_append")


class FakeWidget:
    """Any other widget: takes anything, every method does nothing. A widget made with a
    `command` hands it to its window, where the test finds the buttons' commands."""

    def __init__(self, master=None, **options):
        self.window = getattr(master, "window", master)
        if "command" in options:
            self.window.commands.append(options["command"])

    def __getattr__(self, name):
        return ignore


LOG = "".join(["log ", "text"])  # made at run time, so its count is not immortal


class FakeText(FakeWidget):
    """The text area: `get` gives LOG; `fail` names the one call that raises, a value of the
    `state` option, "get" or "delete"."""

    fail = None

    def config(self, state):
        if state == self.fail:
            raise Boom(state)

    def get(self, start, end):
        if self.fail == "get":
            raise Boom("get")
        return LOG

    def delete(self, start, end):
        if self.fail == "delete":
            raise Boom("delete")


def text_area(fail):
    area = FakeText()
    area.fail = fail
    return area


def failing(step, when=lambda options: True):
    """A widget class whose instances made with options for which `when` holds raise at
    `step`: "new" for the constructor, else the method of that name."""

    class Failing(FakeWidget):
        def __init__(self, master=None, **options):
            super().__init__(master, **options)
            self.fails = when(options)
            if self.fails and step == "new":
                raise Boom(step)

        def __getattr__(self, name):
            return boom if self.fails and name == step else ignore

    return Failing


# Which widget of a class is meant, told apart by its options.
def card(options):
    return "padx" in options  # the button bar is given a background only


def bar(options):
    return "padx" not in options


def titled(options):
    return options.get("text") != ""


def blank(options):
    return options.get("text") == ""


def copy_button(options):
    return options.get("bg") == "#2563EB"


def clear_button(options):
    return options.get("bg") == "#64748B"


class RefusesBlank(FakeWidget):
    """A label that takes every text but the empty one, which only the feedback reset sets."""

    def config(self, text):
        if text == "":
            raise Boom("blank")


class Redirector:
    """The redirector stand-in: takes what the host's one takes, keeps nothing."""

    def __init__(self, text_area, window):
        pass

    def write(self, text):
        return len(text)

    def flush(self):
        pass


class Streams:
    """The module's `sys` during the fake builds: the real streams are never touched."""


class Refusing(Streams):
    """A `sys` whose attribute `name` cannot be set."""

    def __init__(self, name):
        self.__dict__["refused"] = name

    def __setattr__(self, name, value):
        if name == self.refused:
            raise Boom(name)
        super().__setattr__(name, value)


class Unformattable:
    def __format__(self, how):
        raise Boom("format")


class Geom:
    """A geometry value whose split hands back the given pieces as they are."""

    def __init__(self, pieces):
        self.pieces = pieces

    def split(self, sep):
        return self.pieces


class FailingGet(dict):
    def __init__(self, bad_key):
        super().__init__()
        self.bad_key = bad_key

    def get(self, key, default=None):
        if key == self.bad_key:
            raise Boom(key)
        return default


class Config:
    """load_config/save_config stand-ins; keeps only the last mapping saved."""

    def __init__(self, stored=()):
        self.stored = dict(stored)
        self.saved = None
        self.load = self._load  # one bound method, so its reference count can be watched
        self.save = self._save

    def _load(self):
        return dict(self.stored)

    def _save(self, config):
        self.saved = config


class KeywordName(str):
    pass


def fake_tk(Canvas=FakeWidget, Frame=FakeWidget, Label=FakeWidget, Button=FakeWidget, **window):
    fail = window.get("fail")

    def toplevel(master):
        if fail == "Toplevel":
            raise Boom("Toplevel")
        return FakeWindow(**window)

    return types.SimpleNamespace(
        Toplevel=toplevel, Canvas=Canvas, Frame=Frame, Label=Label, Button=Button
    )


def fake_scrolledtext(ScrolledText=FakeText):
    return types.SimpleNamespace(ScrolledText=ScrolledText)


@contextlib.contextmanager
def builtins_bound(**names):
    """Names among the builtins for the while: the second stop of the module's look-up."""
    for name, value in names.items():
        setattr(builtins, name, value)
    try:
        yield
    finally:
        for name in names:
            delattr(builtins, name)


def failing_get(key):
    return lambda: FailingGet(key)


ROOT = object()
EVENT = object()
TITLE = "".join(["Log ", "title"])  # made at run time, so its count is not immortal
CONFIG = Config()
# The whole build runs on fakes (none of it touches the real sys or Tk), so these paths stay
# the same as the build grows.
BASE = dict(
    tk=fake_tk(),
    scrolledtext=fake_scrolledtext(),
    sys=Streams(),
    _=lambda text: TITLE,
    load_config=CONFIG.load,
    save_config=CONFIG.save,
    TextAreaRedirector=Redirector,
    initial_setup_prints=ignore,
)
UNCHECKED = object()


class Row:
    """One path: what `app` holds before each call, the call, the globals, the outcome.

    `built_with` rebinds globals only while the window whose callback is called gets built;
    `inner` lists the (name, line) entries expected after the function's own one.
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
        watch=(),
        saved=UNCHECKED,
        built_with=None,
        builtins=None,
        inner=(),
    ):
        self.label = label
        self.exc = exc
        self.line = line
        self.holds = holds or {}
        self.call = call
        self.rebind = rebind or {}
        self.watch = watch
        self.saved = saved
        self.built_with = built_with or {}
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
            *self.built_with.values(),
            *self.builtins.values(),
            *BASE.values(),
            *self.watch,
        ]
        # the classes and functions inside the fake modules count as well
        values += [
            v for ns in values if isinstance(ns, types.SimpleNamespace) for v in vars(ns).values()
        ]
        return [v for v in values if v is not None and v is not DELETED]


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
    Row("re-show", holds={"log_window": FakeWindow()}),
    Row(
        "re-show, app by keyword",
        holds={"log_window": FakeWindow()},
        call=lambda f, app: f(app=app),
    ),
    Row("build", holds=no_window),
    Row("build over a destroyed window", holds={"log_window": FakeWindow(exists=False)}),
    Row(
        "build from stored float, int, text and bool",
        holds=no_window,
        rebind={"load_config": Config(STORED).load},
        watch=tuple(STORED.values()),
    ),
    Row(
        "build wider than the screen",
        holds=no_window,
        rebind={"load_config": Config(WIDE).load},
        watch=tuple(WIDE.values()),
    ),
    Row("no log_window", AttributeError, 12, holds={"log_window": DELETED}),
    Row("truth test raises", Boom, 12, holds={"log_window": BadTruth()}),
    Row("winfo_exists raises", Boom, 12, holds={"log_window": FakeWindow(fail="winfo_exists")}),
    Row("deiconify raises", Boom, 13, holds={"log_window": FakeWindow(fail="deiconify")}),
    Row("lift raises", Boom, 14, holds={"log_window": FakeWindow(fail="lift")}),
    Row("no root", AttributeError, 16, holds={"log_window": None, "root": DELETED}),
    Row("tk undefined", NameError, 16, holds=no_window, rebind={"tk": DELETED}),
    Row("Toplevel raises", Boom, 16, holds=no_window, rebind={"tk": fake_tk(fail="Toplevel")}),
    Row("title raises", Boom, 17, holds=no_window, rebind={"tk": fake_tk(fail="title")}),
    Row("_ raises", Boom, 17, holds=no_window, rebind={"_": boom}),
    Row("load_config raises", Boom, 20, holds=no_window, rebind={"load_config": boom}),
    Row("config without get", AttributeError, 21, holds=no_window, rebind={"load_config": object}),
    Row(
        "get raises for the width",
        Boom,
        21,
        holds=no_window,
        rebind={"load_config": failing_get("log_window_width")},
    ),
    Row(
        "get raises for the height",
        Boom,
        22,
        holds=no_window,
        rebind={"load_config": failing_get("log_window_height")},
    ),
    Row(
        "get raises for x",
        Boom,
        23,
        holds=no_window,
        rebind={"load_config": failing_get("log_window_x")},
    ),
    Row(
        "get raises for y",
        Boom,
        24,
        holds=no_window,
        rebind={"load_config": failing_get("log_window_y")},
    ),
    Row(
        "screen width raises",
        Boom,
        23,
        holds=no_window,
        rebind={"tk": fake_tk(fail="winfo_screenwidth")},
    ),
    Row(
        "screen height raises",
        Boom,
        24,
        holds=no_window,
        rebind={"tk": fake_tk(fail="winfo_screenheight")},
    ),
    Row(
        "width stored as text",
        TypeError,
        23,
        holds=no_window,
        rebind={"load_config": Config({"log_window_width": "800"}).load},
    ),
    Row(
        "position without a text form",
        Boom,
        26,
        holds=no_window,
        rebind={"load_config": Config({"log_window_y": Unformattable()}).load},
    ),
    Row("geometry raises", Boom, 26, holds=no_window, rebind={"tk": fake_tk(fail="geometry")}),
    Row("bind raises", Boom, 44, holds=no_window, rebind={"tk": fake_tk(fail="bind")}),
    Row("canvas raises", Boom, 45, holds=no_window, rebind={"tk": fake_tk(Canvas=failing("new"))}),
    Row(
        "canvas place raises",
        Boom,
        46,
        holds=no_window,
        rebind={"tk": fake_tk(Canvas=failing("place"))},
    ),
    Row(
        "card raises", Boom, 48, holds=no_window, rebind={"tk": fake_tk(Frame=failing("new", card))}
    ),
    Row(
        "card place raises",
        Boom,
        49,
        holds=no_window,
        rebind={"tk": fake_tk(Frame=failing("place"))},
    ),
    Row(
        "card lift raises", Boom, 50, holds=no_window, rebind={"tk": fake_tk(Frame=failing("lift"))}
    ),
    Row(
        "title label raises",
        Boom,
        52,
        holds=no_window,
        rebind={"tk": fake_tk(Label=failing("new", titled))},
    ),
    Row(
        "title label pack raises",
        Boom,
        53,
        holds=no_window,
        rebind={"tk": fake_tk(Label=failing("pack", titled))},
    ),
    Row(
        "text area raises",
        Boom,
        55,
        holds=no_window,
        rebind={"scrolledtext": fake_scrolledtext(failing("new"))},
    ),
    Row(
        "text area pack raises",
        Boom,
        65,
        holds=no_window,
        rebind={"scrolledtext": fake_scrolledtext(failing("pack"))},
    ),
    Row("redirector raises", Boom, 66, holds=no_window, rebind={"TextAreaRedirector": boom}),
    Row("stdout refused", Boom, 67, holds=no_window, rebind={"sys": Refusing("stdout")}),
    Row("stderr refused", Boom, 68, holds=no_window, rebind={"sys": Refusing("stderr")}),
    Row(
        "button bar raises",
        Boom,
        70,
        holds=no_window,
        rebind={"tk": fake_tk(Frame=failing("new", bar))},
    ),
    Row(
        "button bar pack raises",
        Boom,
        71,
        holds=no_window,
        rebind={"tk": fake_tk(Frame=failing("pack"))},
    ),
    Row(
        "copy button raises",
        Boom,
        86,
        holds=no_window,
        rebind={"tk": fake_tk(Button=failing("new", copy_button))},
    ),
    Row(
        "copy button pack raises",
        Boom,
        87,
        holds=no_window,
        rebind={"tk": fake_tk(Button=failing("pack", copy_button))},
    ),
    Row(
        "clear button raises",
        Boom,
        88,
        holds=no_window,
        rebind={"tk": fake_tk(Button=failing("new", clear_button))},
    ),
    Row(
        "clear button pack raises",
        Boom,
        89,
        holds=no_window,
        rebind={"tk": fake_tk(Button=failing("pack", clear_button))},
    ),
    Row(
        "feedback label raises",
        Boom,
        90,
        holds=no_window,
        rebind={"tk": fake_tk(Label=failing("new", blank))},
    ),
    Row(
        "feedback label pack raises",
        Boom,
        91,
        holds=no_window,
        rebind={"tk": fake_tk(Label=failing("pack", blank))},
    ),
    Row("protocol raises", Boom, 92, holds=no_window, rebind={"tk": fake_tk(fail="protocol")}),
    Row(
        "initial_setup_prints raises",
        Boom,
        93,
        holds=no_window,
        rebind={"initial_setup_prints": boom},
    ),
    Row("no argument", TypeError, 11, call=lambda f, app: f()),
    Row("two arguments", TypeError, 11, call=lambda f, app: f(app, app)),
    Row("unexpected keyword", TypeError, 11, call=lambda f, app: f(application=app)),
    Row("multiple values", TypeError, 11, call=lambda f, app: f(app, app=app)),
]

HIDE_ROWS = [
    Row("no window", holds=no_window),
    Row("window", holds={"log_window": FakeWindow()}),
    Row("app by keyword", holds={"log_window": FakeWindow()}, call=lambda f, app: f(app=app)),
    Row(
        "keyword name not interned",
        holds={"log_window": FakeWindow()},
        call=lambda f, app: f(**{"".join(["ap", "p"]): app}),
    ),
    Row(
        "keyword name of a str subclass",
        holds={"log_window": FakeWindow()},
        call=lambda f, app: f(**{KeywordName("app"): app}),
    ),
    Row("withdraw raises", Boom, 97, holds={"log_window": FakeWindow(fail="withdraw")}),
    Row("truth test raises", Boom, 96, holds={"log_window": BadTruth()}),
    Row("no log_window", AttributeError, 96, holds={"log_window": DELETED}),
    Row("no argument", TypeError, 95, call=lambda f, app: f()),
    Row("two arguments", TypeError, 95, call=lambda f, app: f(app, app)),
    Row("unexpected keyword", TypeError, 95, call=lambda f, app: f(application=app)),
    Row("multiple values", TypeError, 95, call=lambda f, app: f(app, app=app)),
]


def window(geom):
    return {"log_window": FakeWindow(geom=geom)}


PIECES = [int("1800"), int("1600"), int("1010"), int("1020")]
SAVED = {"log_window_width": 800, "log_window_height": 600, "log_window_x": 10, "log_window_y": 20}

SAVE_ROWS = [
    Row("stores the geometry", holds=window("800x600+10+20"), saved=SAVED),
    Row("no event", holds=window("800x600+10+20"), call=lambda f, app: f(), saved=SAVED),
    Row(
        "event by keyword",
        holds=window("800x600+10+20"),
        call=lambda f, app: f(event=EVENT),
        saved=SAVED,
    ),
    Row(
        "negative offsets",
        holds=window("800x600+-8+-8"),
        saved={**SAVED, "log_window_x": -8, "log_window_y": -8},
    ),
    Row(
        "pieces that are ints already",
        holds=window(Geom([Geom(PIECES[:2]), PIECES[2], PIECES[3]])),
        watch=tuple(PIECES),
        saved=dict(zip(SAVED, PIECES)),
    ),
    Row("no window", holds=no_window, saved=None),
    Row("destroyed window", holds={"log_window": FakeWindow(exists=False)}, saved=None),
    Row("offset from the right edge", holds=window("800x600-10+20"), saved=None),
    Row("size without x", holds=window("800+10+20"), saved=None),
    Row("truth test raises", Boom, 30, holds={"log_window": BadTruth()}),
    Row("winfo_exists raises", Boom, 30, holds={"log_window": FakeWindow(fail="winfo_exists")}),
    Row("geometry raises", Boom, 31, holds={"log_window": FakeWindow(fail="geometry")}),
    Row("geometry without split", AttributeError, 33, holds=window(5)),
    Row("pieces without a length", TypeError, 34, holds=window(Geom(object()))),
    Row("size piece without split", AttributeError, 35, holds=window(Geom([5, "1", "2"]))),
    Row(
        "size pieces without a length",
        TypeError,
        36,
        holds=window(Geom([Geom(object()), "1", "2"])),
    ),
    Row(
        "load_config raises", Boom, 37, holds=window("800x600+10+20"), rebind={"load_config": boom}
    ),
    Row(
        "config refuses item assignment",
        TypeError,
        38,
        holds=window("800x600+10+20"),
        rebind={"load_config": object},
    ),
    Row("width not a number", ValueError, 38, holds=window("8a0x600+10+20"), saved=None),
    Row("height not a number", ValueError, 39, holds=window("800x6a0+10+20"), saved=None),
    Row("x not a number", ValueError, 40, holds=window("800x600+a+20"), saved=None),
    Row("y not a number", ValueError, 41, holds=window("800x600+10+b"), saved=None),
    Row(
        "save_config raises", Boom, 42, holds=window("800x600+10+20"), rebind={"save_config": boom}
    ),
    Row("two arguments", TypeError, 29, call=lambda f, app: f(EVENT, EVENT)),
    Row("unexpected keyword", TypeError, 29, call=lambda f, app: f(evt=EVENT)),
    Row("multiple values", TypeError, 29, call=lambda f, app: f(EVENT, event=EVENT)),
]


click = lambda f, app: f()  # noqa: E731
an_argument = lambda f, app: f(app)  # noqa: E731
a_keyword = lambda f, app: f(app=app)  # noqa: E731
no_feedback_label = {"tk": fake_tk(Label=failing("new", blank))}  # the build stops at line 90

COPY_ROWS = [
    Row("copies and confirms"),
    Row("no text_area", AttributeError, 73, holds={"text_area": DELETED}),
    Row("config to normal raises", Boom, 73, holds={"text_area": text_area("normal")}),
    Row("get raises", Boom, 74, holds={"text_area": text_area("get")}),
    Row("config to disabled raises", Boom, 75, holds={"text_area": text_area("disabled")}),
    Row("no log_window", AttributeError, 76, holds={"log_window": DELETED}),
    Row(
        "clipboard_clear raises", Boom, 76, holds={"log_window": FakeWindow(fail="clipboard_clear")}
    ),
    Row(
        "clipboard_append raises",
        Boom,
        77,
        holds={"log_window": FakeWindow(fail="clipboard_append")},
    ),
    Row("feedback label never made", NameError, 78, built_with=no_feedback_label),
    Row("_ undefined", NameError, 78, rebind={"_": DELETED}),
    Row("_ raises", Boom, 78, rebind={"_": boom}),
    Row("label config raises", Boom, 78, built_with={"tk": fake_tk(Label=failing("config"))}),
    Row("after raises", Boom, 79, holds={"log_window": FakeWindow(fail="after")}),
    Row("an argument", TypeError, call=an_argument),
    Row("a keyword", TypeError, call=a_keyword),
]

CLEAR_ROWS = [
    Row("clears and confirms"),
    Row("no text_area", AttributeError, 81, holds={"text_area": DELETED}),
    Row("config to normal raises", Boom, 81, holds={"text_area": text_area("normal")}),
    Row("delete raises", Boom, 82, holds={"text_area": text_area("delete")}),
    Row("config to disabled raises", Boom, 83, holds={"text_area": text_area("disabled")}),
    Row("feedback label never made", NameError, 84, built_with=no_feedback_label),
    Row("_ raises", Boom, 84, rebind={"_": boom}),
    Row("label config raises", Boom, 84, built_with={"tk": fake_tk(Label=failing("config"))}),
    Row("no log_window", AttributeError, 85, holds={"log_window": DELETED}),
    Row("after raises", Boom, 85, holds={"log_window": FakeWindow(fail="after")}),
    Row("an argument", TypeError, call=an_argument),
    Row("a keyword", TypeError, call=a_keyword),
]


def reset_rows(line):
    # A reset exists only after its click has read the feedback label, so its cell is never
    # empty; what can fail is the label's config.
    return [
        Row("blanks the label"),
        Row("label refuses the blank", Boom, line, built_with={"tk": fake_tk(Label=RefusesBlank)}),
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
    Row("hide_log raises", Boom, 92, rebind={"hide_log": boom}),
    Row(
        "withdraw raises",
        Boom,
        92,
        holds={"log_window": FakeWindow(fail="withdraw")},
        inner=[(HIDE, 97)],
    ),
    Row("an argument", TypeError, call=an_argument),
    Row("a keyword", TypeError, call=a_keyword),
]


def build(app):
    """A build on the fakes in force; returns its window, which a failed build leaves too
    (rows that stop the build on purpose make one of its steps raise Boom)."""
    app.log_window = None
    try:
        log_manager.create_log_window(app)
    except Boom:
        pass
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
        return window.pending

    return made


def close_of(app):
    return build(app).bindings["WM_DELETE_WINDOW"]


def dropped_by_tk(window):
    """What Tk lets go of when a window is destroyed: its bindings, commands and handler,
    but not the callbacks of timers still pending."""
    window.bindings.clear()
    window.commands.clear()


def our_types():
    with Rebind(**BASE):
        save = save_of(support.App(root=ROOT))
    records = [r for r in gc.get_referents(save) if type(r).__name__ == "create_log_window_scope"]
    assert len(records) == 1, "no closure record among the referents of save_window_geometry"
    return type(log_manager.hide_log), type(records[0])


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


def same_text(text):
    return text


def find(window, kind):
    """The widgets of class `kind` inside `window`, by their text."""
    found, stack = {}, [window]
    while stack:
        widget = stack.pop()
        stack.extend(widget.winfo_children())
        if isinstance(widget, kind):
            found[widget.cget("text")] = widget
    return found


def timers(root):
    return set(root.tk.splitlist(root.tk.call("after", "info")))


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
        base = Rebind(**BASE)
        base.__enter__()
        self.addCleanup(base.__exit__, None, None, None)

    def run_rows(self, rows, entry_name, default_call, function_for):
        for row in rows:
            with self.subTest(row.label):
                app = support.App(root=ROOT)
                with Rebind(**row.built_with):
                    func = function_for(app)
                call = row.call or default_call
                with Rebind(**row.rebind), builtins_bound(**row.builtins):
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
        CONFIG.saved = None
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
            self.assertEqual(CONFIG.saved, row.saved)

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
                    resets.append(window.pending)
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
        self.enterContext(kept_streams())
        self.store = Store()
        self.enterContext(
            Rebind(
                load_config=self.store.load,
                save_config=self.store.save,
                _=same_text,
                TextAreaRedirector=Redirector,
                initial_setup_prints=ignore,
            )
        )
        # Callback errors would go to the stand-in stream, unseen: keep them instead.
        self.errors = []
        previous = vars(self.root).get("report_callback_exception", DELETED)
        self.root.report_callback_exception = self.report
        self.addCleanup(self.restore_report, previous)
        self.app = support.App(self.root)
        self.addCleanup(self.destroy_window)

    def report(self, kind, value, tb):
        self.errors.append(f"{kind.__name__}: {value}")

    def restore_report(self, previous):
        if previous is DELETED:
            del self.root.report_callback_exception
        else:
            self.root.report_callback_exception = previous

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
        self.assert_same(before, self.measure(self.app), TK_SLACK)
        self.assertEqual(self.errors, [])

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
            known = timers(self.root)
            for _ in range(TK_CLICKS):
                text_area.configure(state="normal")
                text_area.insert("end", "a line\n")
                text_area.configure(state="disabled")
                buttons["Copiar Log"].invoke()
                buttons["Limpar Log"].invoke()
            self.assertEqual(feedback.cget("text"), "Log limpo!")
            ours = timers(self.root) - known
            self.assertEqual(len(ours), 2 * TK_CLICKS)
            self.assertTrue(pump(self.root, lambda: not timers(self.root) & ours, TIMERS_DEADLINE))
            self.assertEqual(feedback.cget("text"), "")

        self.repeat(batch, 1, warmup=1)

    def test_clicks_whose_window_is_destroyed_before_their_timers(self):
        def cycle():
            known = timers(self.root)
            buttons = find(self.built(), tkinter.Button)
            for _ in range(3):
                buttons["Copiar Log"].invoke()
                buttons["Limpar Log"].invoke()
            stale = timers(self.root) - known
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
