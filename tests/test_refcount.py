"""Repeat checks: every path of the module, run thousands of times, leaves nothing behind.

Each path runs with recording fakes for Tk and the host. After a warm-up and a full collection
we compare allocated memory blocks, the live objects of the module's two types, and the
reference counts of the argument, of every fake the path touches and of both types (the last
catches a free list of closure records that keeps or leaks a type reference).
"""
import gc
import sys
import tracemalloc
import types
import unittest
import weakref

import log_manager
import support
from support import BadTruth, Boom, DELETED, Rebind, module_entries

REPEAT = 300 if support.UNDER_SANITIZER else 5000
WARMUP = 30
# Interpreter noise between two measurements; a leak of one block per call shows as REPEAT.
BLOCK_SLACK = 64
HELD_WINDOWS = 1000

CREATE = "log_manager.create_log_window"
HIDE = "log_manager.hide_log"
SAVE = "log_manager.create_log_window.save_window_geometry"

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
    """A Toplevel stand-in that answers what the module asks and keeps its bindings.

    `fail` names the one method that raises Boom.
    """

    def __init__(self, fail=None, exists=True, geom="800x600+10+20", screen=(1920, 1080)):
        self.fail = fail
        self.exists = exists
        self.geom = geom
        self.screen = screen
        self.bindings = {}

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
        self.bindings[name] = func


class FakeWidget:
    """Any other widget (and the redirector): takes anything, every method does nothing."""

    def __init__(self, *args, **options):
        pass

    def __getattr__(self, name):
        return ignore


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


def fake_tk(**window):
    fail = window.get("fail")

    def toplevel(master):
        if fail == "Toplevel":
            raise Boom("Toplevel")
        return FakeWindow(**window)

    return types.SimpleNamespace(Toplevel=toplevel, Canvas=FakeWidget, Frame=FakeWidget,
                                 Label=FakeWidget, Button=FakeWidget)


def failing_get(key):
    return lambda: FailingGet(key)


ROOT = object()
EVENT = object()
TITLE = "".join(["Log ", "title"])  # made at run time, so its count is not immortal
CONFIG = Config()
# The whole build runs on fakes (none of it touches the real sys or Tk), so these paths stay
# the same as the build grows.
BASE = dict(tk=fake_tk(), scrolledtext=types.SimpleNamespace(ScrolledText=FakeWidget),
            sys=types.SimpleNamespace(), _=lambda text: TITLE, load_config=CONFIG.load,
            save_config=CONFIG.save, TextAreaRedirector=FakeWidget,
            initial_setup_prints=ignore)
UNCHECKED = object()


class Row:
    """One path: what `app` holds before each call, the call, the globals, the outcome."""

    def __init__(self, label, exc=None, line=None, *, holds=None, call=None, rebind=None,
                 watch=(), saved=UNCHECKED):
        self.label = label
        self.exc = exc
        self.line = line
        self.holds = holds or {}
        self.call = call
        self.rebind = rebind or {}
        self.watch = watch
        self.saved = saved

    def prepare(self, app):
        for name, value in self.holds.items():
            if value is DELETED:
                app.__dict__.pop(name, None)
            else:
                setattr(app, name, value)

    def watched(self):
        values = [*self.holds.values(), *self.rebind.values(), *BASE.values(), *self.watch]
        return [v for v in values if v is not None and v is not DELETED]


by_position = lambda f, app: f(app)  # noqa: E731
no_window = {"log_window": None}

STORED = {"log_window_width": float("800"), "log_window_height": int("601"),
          "log_window_x": "".join(["1", "00"]), "log_window_y": True}
WIDE = {"log_window_width": int("2000")}

CREATE_ROWS = [
    Row("re-show", holds={"log_window": FakeWindow()}),
    Row("re-show, app by keyword", holds={"log_window": FakeWindow()},
        call=lambda f, app: f(app=app)),
    Row("build", holds=no_window),
    Row("build over a destroyed window", holds={"log_window": FakeWindow(exists=False)}),
    Row("build from stored float, int, text and bool", holds=no_window,
        rebind={"load_config": Config(STORED).load}, watch=tuple(STORED.values())),
    Row("build wider than the screen", holds=no_window,
        rebind={"load_config": Config(WIDE).load}, watch=tuple(WIDE.values())),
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
    Row("config without get", AttributeError, 21, holds=no_window,
        rebind={"load_config": object}),
    Row("get raises for the width", Boom, 21, holds=no_window,
        rebind={"load_config": failing_get("log_window_width")}),
    Row("get raises for the height", Boom, 22, holds=no_window,
        rebind={"load_config": failing_get("log_window_height")}),
    Row("get raises for x", Boom, 23, holds=no_window,
        rebind={"load_config": failing_get("log_window_x")}),
    Row("get raises for y", Boom, 24, holds=no_window,
        rebind={"load_config": failing_get("log_window_y")}),
    Row("screen width raises", Boom, 23, holds=no_window,
        rebind={"tk": fake_tk(fail="winfo_screenwidth")}),
    Row("screen height raises", Boom, 24, holds=no_window,
        rebind={"tk": fake_tk(fail="winfo_screenheight")}),
    Row("width stored as text", TypeError, 23, holds=no_window,
        rebind={"load_config": Config({"log_window_width": "800"}).load}),
    Row("position without a text form", Boom, 26, holds=no_window,
        rebind={"load_config": Config({"log_window_y": Unformattable()}).load}),
    Row("geometry raises", Boom, 26, holds=no_window, rebind={"tk": fake_tk(fail="geometry")}),
    Row("bind raises", Boom, 44, holds=no_window, rebind={"tk": fake_tk(fail="bind")}),
    Row("no argument", TypeError, 11, call=lambda f, app: f()),
    Row("two arguments", TypeError, 11, call=lambda f, app: f(app, app)),
    Row("unexpected keyword", TypeError, 11, call=lambda f, app: f(application=app)),
    Row("multiple values", TypeError, 11, call=lambda f, app: f(app, app=app)),
]

HIDE_ROWS = [
    Row("no window", holds=no_window),
    Row("window", holds={"log_window": FakeWindow()}),
    Row("app by keyword", holds={"log_window": FakeWindow()}, call=lambda f, app: f(app=app)),
    Row("keyword name not interned", holds={"log_window": FakeWindow()},
        call=lambda f, app: f(**{"".join(["ap", "p"]): app})),
    Row("keyword name of a str subclass", holds={"log_window": FakeWindow()},
        call=lambda f, app: f(**{KeywordName("app"): app})),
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
SAVED = {"log_window_width": 800, "log_window_height": 600, "log_window_x": 10,
         "log_window_y": 20}

SAVE_ROWS = [
    Row("stores the geometry", holds=window("800x600+10+20"), saved=SAVED),
    Row("no event", holds=window("800x600+10+20"), call=lambda f, app: f(), saved=SAVED),
    Row("event by keyword", holds=window("800x600+10+20"),
        call=lambda f, app: f(event=EVENT), saved=SAVED),
    Row("negative offsets", holds=window("800x600+-8+-8"),
        saved={**SAVED, "log_window_x": -8, "log_window_y": -8}),
    Row("pieces that are ints already",
        holds=window(Geom([Geom(PIECES[:2]), PIECES[2], PIECES[3]])), watch=tuple(PIECES),
        saved=dict(zip(SAVED, PIECES))),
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
    Row("size pieces without a length", TypeError, 36,
        holds=window(Geom([Geom(object()), "1", "2"]))),
    Row("load_config raises", Boom, 37, holds=window("800x600+10+20"),
        rebind={"load_config": boom}),
    Row("config refuses item assignment", TypeError, 38, holds=window("800x600+10+20"),
        rebind={"load_config": object}),
    Row("width not a number", ValueError, 38, holds=window("8a0x600+10+20"), saved=None),
    Row("height not a number", ValueError, 39, holds=window("800x6a0+10+20"), saved=None),
    Row("x not a number", ValueError, 40, holds=window("800x600+a+20"), saved=None),
    Row("y not a number", ValueError, 41, holds=window("800x600+10+b"), saved=None),
    Row("save_config raises", Boom, 42, holds=window("800x600+10+20"),
        rebind={"save_config": boom}),
    Row("two arguments", TypeError, 29, call=lambda f, app: f(EVENT, EVENT)),
    Row("unexpected keyword", TypeError, 29, call=lambda f, app: f(evt=EVENT)),
    Row("multiple values", TypeError, 29, call=lambda f, app: f(EVENT, event=EVENT)),
]


def build(app):
    """A finished build on the base fakes; returns the window's save_window_geometry."""
    app.log_window = None
    log_manager.create_log_window(app)
    return app.log_window.bindings["<Configure>"]


def our_types():
    with Rebind(**BASE):
        save = build(support.App(root=ROOT))
    records = [r for r in gc.get_referents(save)
               if type(r).__name__ == "create_log_window_scope"]
    assert len(records) == 1, "no closure record among the referents of save_window_geometry"
    return type(log_manager.hide_log), type(records[0])


class RefcountTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.func_type, cls.record_type = our_types()

    def setUp(self):
        base = Rebind(**BASE)
        base.__enter__()
        self.addCleanup(base.__exit__, None, None, None)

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
        counts = {"function type": sys.getrefcount(self.func_type),
                  "record type": sys.getrefcount(self.record_type)}
        for i, obj in enumerate(watched):
            counts[f"watched {i}: {type(obj).__name__}"] = sys.getrefcount(obj)
        return types.SimpleNamespace(blocks=blocks, functions=functions, records=records,
                                     counts=counts)

    def assert_same(self, before, after):
        self.assertLessEqual(after.blocks - before.blocks, BLOCK_SLACK,
                             f"allocated blocks {before.blocks} -> {after.blocks}")
        self.assertEqual((after.functions, after.records), (before.functions, before.records),
                         "live function objects and closure records")
        self.assertEqual(after.counts, before.counts, "reference counts")

    def run_rows(self, rows, entry_name, default_call, function_for):
        for row in rows:
            with self.subTest(row.label):
                app = support.App(root=ROOT)
                func = function_for(app)
                call = row.call or default_call
                with Rebind(**row.rebind):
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
                    watched = (app, ROOT, EVENT, TITLE, *row.watched())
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
                self.assertEqual(module_entries(exc), [(entry_name, "log_manager.py", row.line)])
            else:
                self.fail(f"{row.exc.__name__} not raised")
        if row.saved is not UNCHECKED:
            self.assertEqual(CONFIG.saved, row.saved)

    def test_create_log_window_paths(self):
        self.run_rows(CREATE_ROWS, CREATE, by_position, lambda app: log_manager.create_log_window)

    def test_hide_log_paths(self):
        self.run_rows(HIDE_ROWS, HIDE, by_position, lambda app: log_manager.hide_log)

    def test_save_window_geometry_paths(self):
        self.run_rows(SAVE_ROWS, SAVE, lambda f, app: f(EVENT), build)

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


if __name__ == "__main__":
    unittest.main()
