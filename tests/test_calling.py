"""The module's function objects: attributes, argument binding, global look-up, traceback
entries and the closure record that nested functions share."""

import copy
import ctypes
import gc
import inspect
import json
import os
import pickle
import sys
import unittest
import weakref

import log_manager
from support import (
    DELETED,
    UNDER_SANITIZER,
    Boom,
    FakeHost,
    FakeWidget,
    LayoutReached,
    Rebind,
    builtins_bound,
    fails_at,
    fake_app,
    ignore,
    module_entries,
    record_of,
    run_python,
)

FILE = "log_manager.py"


def reads_of_log_window(app):
    return app.recorder.names().count("read log_window")


# The step that shows a host global in use, and the four globals these tests rebind.
USE = {
    "tk": "window = Toplevel",
    "_": "_",
    "load_config": "load_config",
    "save_config": "save_config",
}


def host_globals(host):
    return {name: host.names[name] for name in USE}


def used(host, name):
    return USE[name] in host.recorder.names()


def build_window(app):
    """Runs a build of app's log window on the fakes (as far as the "<Configure>" binding)
    and returns the window it made."""
    FakeHost(first_steps_only=True).build(app)
    window = app.held["log_window"]
    if not isinstance(window, FakeWidget) or "<Configure>" not in window.bindings:
        raise AssertionError("the build did not bind '<Configure>'")
    return window


def make_save_window_geometry(app):
    return build_window(app).bindings["<Configure>"]


def built_functions(host=None):
    """The functions of one whole build on the fakes, by __name__, the two feedback resets
    from one click of each button; and the window that holds them."""
    host = host or FakeHost()
    app = host.app()
    host.build(app)
    window = app.held["log_window"]
    copy_log, clear_log = window.commands
    copy_log()
    clear_log()
    found = [window.bindings["<Configure>"], copy_log, clear_log]
    found += [window.bindings["WM_DELETE_WINDOW"], *window.timers]
    return {func.__name__: func for func in found}, window


def collector_clear(obj):
    """Runs the clear slot of obj's type on it, as the cycle collector does to break a cycle."""
    kind = type(obj)
    words = (ctypes.c_ssize_t * 25).from_address(id(kind))
    # This layout has tp_basicsize as its 5th word, tp_flags as its 22nd, tp_clear as its 25th.
    if words[4] != kind.__basicsize__ or words[21] & 0xFFFFFFFF != kind.__flags__ & 0xFFFFFFFF:
        raise unittest.SkipTest("an unknown layout of type objects")
    # PYFUNCTYPE: called with the GIL held, as the collector does.
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(words[24])(obj)


class raises:
    """Like assertRaises, but keeps the traceback of the exception, which assertRaises drops."""

    def __init__(self, kind):
        self.kind = kind
        self.exception = None

    def __enter__(self):
        return self

    def __exit__(self, kind, exc, tb):
        if kind is None:
            raise AssertionError(f"{self.kind.__name__} not raised")
        if not issubclass(kind, self.kind):
            return False
        self.exception = exc
        return True


def module_frames(exc):
    """The frames of the traceback entries that the module added."""
    frames = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == FILE:
            frames.append(tb.tb_frame)
        tb = tb.tb_next
    return frames


def module_codes(exc):
    return [frame.f_code for frame in module_frames(exc)]


def _vectorcall_api():
    try:
        api = ctypes.pythonapi.PyObject_Vectorcall
    except AttributeError:
        return None
    api.restype = ctypes.py_object
    # kwnames goes as an address, so that "no keywords" can be NULL.
    api.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    return api


VECTORCALL = _vectorcall_api()


def vectorcall(func, values, kwnames=()):
    """Calls func through the vectorcall protocol: the last len(kwnames) values go with the
    names in kwnames."""
    array = (ctypes.py_object * len(values))(*values)
    kwnames = tuple(kwnames)
    return VECTORCALL(func, array, len(values) - len(kwnames), id(kwnames) if kwnames else None)


def call_ordinary(func, args, kwargs):
    return func(*args, **kwargs)


def call_vector(func, args, kwargs):
    return vectorcall(func, tuple(args) + tuple(kwargs.values()), kwargs)


ROUTES = [("call", call_ordinary)]
if VECTORCALL is not None:
    ROUTES.append(("vectorcall", call_vector))


class Subject:
    """A function ready to call, the app its body works on, and the globals it needs."""

    def __init__(self, func, app, names=None):
        self.func = func
        self.app = app
        self.names = names or {}

    def entered(self):
        return reads_of_log_window(self.app) > 0


def module_function_subject(name):
    # A window that exists makes create_log_window take the re-show path and hide_log
    # withdraw it: either way the body reads app.log_window first.
    return lambda: Subject(getattr(log_manager, name), fake_app(window=True))


def save_window_geometry_subject():
    app = fake_app()
    func = make_save_window_geometry(app)
    app.recorder.clear()
    return Subject(func, app, {"load_config": dict, "save_config": ignore})


class Case:
    """One function of the module as the tables below see it."""

    def __init__(
        self, name, qualname, doc, line, varnames, kind, defaults, subject, code_name=None
    ):
        self.name = name
        self.qualname = qualname
        self.doc = doc
        self.line = line
        self.varnames = varnames  # the parameter, then the locals
        self.params = varnames[:1]
        self.kind = kind
        self.defaults = defaults
        self.subject = subject
        self.code_name = code_name or name
        self.traceback_name = "log_manager." + qualname.replace(".<locals>", "")


FUNCTIONS = [
    Case(
        "create_log_window",
        "create_log_window",
        "create_log_window(app)",
        11,
        (
            "app",
            "config",
            "width",
            "height",
            "x",
            "y",
            "save_window_geometry",
            "shadow",
            "main_frame",
            "title_label",
            "redirector",
            "btn_frame",
            "copy_log",
            "clear_log",
            "btn_copy",
            "btn_clear",
            "feedback_label",
        ),
        "required",
        None,
        module_function_subject("create_log_window"),
    ),
    Case(
        "hide_log",
        "hide_log",
        "hide_log(app)",
        95,
        ("app",),
        "required",
        None,
        module_function_subject("hide_log"),
    ),
    Case(
        "save_window_geometry",
        "create_log_window.<locals>.save_window_geometry",
        None,
        29,
        ("event", "geom", "parts", "w_h", "config"),
        "optional",
        (None,),
        save_window_geometry_subject,
    ),
]
CASES = {case.name: case for case in FUNCTIONS}

APP = object()
"""Placeholder in the tables below for the subject's app."""

BINDING = {
    # (label, positionals, keywords, message with {} for the name, or None when it binds)
    "required": [
        ("one positional", (APP,), {}, None),
        ("keyword app", (), {"app": APP}, None),
        ("no arguments", (), {}, "{}() takes exactly 1 positional argument (0 given)"),
        ("two positionals", (APP, APP), {}, "{}() takes exactly 1 positional argument (2 given)"),
        (
            "three positionals",
            (APP, APP, APP),
            {},
            "{}() takes exactly 1 positional argument (3 given)",
        ),
        (
            "two positionals and keyword app",
            (APP, APP),
            {"app": APP},
            "{}() takes exactly 1 positional argument (2 given)",
        ),
        (
            "positional and keyword app",
            (APP,),
            {"app": APP},
            "{}() got multiple values for keyword argument 'app'",
        ),
        (
            "unexpected keyword",
            (),
            {"application": APP},
            "{}() got an unexpected keyword argument 'application'",
        ),
        (
            "positional and unexpected keyword",
            (APP,),
            {"application": 1},
            "{}() got an unexpected keyword argument 'application'",
        ),
        (
            "keyword app, then unexpected",
            (),
            {"app": APP, "extra": 1},
            "{}() got an unexpected keyword argument 'extra'",
        ),
        (
            "unexpected, then keyword app",
            (),
            {"extra": 1, "app": APP},
            "{}() got an unexpected keyword argument 'extra'",
        ),
    ],
    "optional": [
        ("no arguments", (), {}, None),
        ("one positional", (APP,), {}, None),
        ("keyword event", (), {"event": None}, None),
        ("two positionals", (APP, APP), {}, "{}() takes at most 1 positional argument (2 given)"),
        (
            "two positionals and keyword event",
            (APP, APP),
            {"event": None},
            "{}() takes at most 1 positional argument (2 given)",
        ),
        (
            "positional and keyword event",
            (APP,),
            {"event": None},
            "{}() got multiple values for keyword argument 'event'",
        ),
        ("unexpected keyword", (), {"app": APP}, "{}() got an unexpected keyword argument 'app'"),
        (
            "positional and unexpected keyword",
            (APP,),
            {"extra": 1},
            "{}() got an unexpected keyword argument 'extra'",
        ),
    ],
}


def fill(values, app):
    return tuple(app if v is APP else v for v in values)


class StrSub(str):
    pass


class OtherHash(str):
    def __hash__(self):
        return str.__hash__(self) ^ 1

    __eq__ = str.__eq__


class RaisingStr(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Boom("eq")

    def __ne__(self, other):
        raise Boom("ne")


class AttributeTest(unittest.TestCase):
    def test_attributes(self):
        for case in FUNCTIONS:
            with self.subTest(case.name):
                func = case.subject().func
                self.assertEqual(func.__name__, case.name)
                self.assertEqual(func.__qualname__, case.qualname)
                self.assertEqual(func.__doc__, case.doc)
                self.assertEqual(func.__module__, "log_manager")
                self.assertIs(func.__globals__, vars(log_manager))
                self.assertEqual(func.__defaults__, case.defaults)
                code = func.__code__
                self.assertEqual(code.co_name, case.code_name)
                self.assertEqual(code.co_filename, FILE)
                self.assertEqual(code.co_firstlineno, case.line)
                self.assertEqual(code.co_argcount, len(case.params))
                self.assertEqual(code.co_varnames, case.varnames)
                self.assertEqual(code.co_nlocals, len(case.varnames))
                self.assertEqual(repr(func), f"<function {case.qualname} at {id(func):#x}>")

    def test_code_objects_of_the_functions_without_parameters(self):
        functions, _ = built_functions()
        for name, code_name, line, varnames in [
            ("copy_log", "copy_log", 72, ("log_text",)),
            ("lambda", "<lambda>", 79, ()),
            ("clear_log", "clear_log", 80, ()),
            ("lambda1", "<lambda>", 85, ()),
            ("lambda2", "<lambda>", 92, ()),
        ]:
            with self.subTest(name):
                code = functions[name].__code__
                self.assertEqual(
                    (code.co_name, code.co_filename, code.co_firstlineno, code.co_argcount),
                    (code_name, FILE, line, 0),
                )
                self.assertEqual((code.co_varnames, code.co_nlocals), (varnames, len(varnames)))

    def test_one_function_type_that_python_cannot_instantiate(self):
        kinds = {type(case.subject().func) for case in FUNCTIONS}
        self.assertEqual(len(kinds), 1)
        with self.assertRaises(TypeError):
            kinds.pop()()

    def test_each_build_makes_its_own_nested_function_and_record(self):
        first = make_save_window_geometry(fake_app())
        second = make_save_window_geometry(fake_app())
        self.assertIsNot(first, second)
        self.assertIsNot(record_of(first), record_of(second))
        self.assertIs(first.__code__, second.__code__)

    def test_omitted_event_binds_none_whatever_the_defaults_say(self):
        # The binding holds the bound value while the body runs, so the reference count
        # of a marker seen from inside the body tells whether it was bound.
        class Marker:
            pass

        marker = Marker()
        counts = []
        func = make_save_window_geometry(fake_app())
        try:
            func.__defaults__ = (marker,)
        except (AttributeError, TypeError):
            self.assertEqual(func.__defaults__, (None,))
        with Rebind(
            load_config=dict, save_config=lambda config: counts.append(sys.getrefcount(marker))
        ):
            self.assertIsNone(func())
            self.assertIsNone(func(None))
            self.assertIsNone(func(marker))
        omitted, given_none, given_marker = counts
        self.assertGreater(given_marker, given_none)
        self.assertEqual(omitted, given_none)

    def test_defaults_take_a_tuple_or_none(self):
        func = make_save_window_geometry(fake_app())
        for label, change, expected in [
            ("a tuple", lambda: setattr(func, "__defaults__", ("x",)), ("x",)),
            ("None", lambda: setattr(func, "__defaults__", None), None),
            ("a tuple again", lambda: setattr(func, "__defaults__", (1, 2)), (1, 2)),
            ("deleted", lambda: delattr(func, "__defaults__"), None),
        ]:
            with self.subTest(label):
                change()
                self.assertEqual(func.__defaults__, expected)
        func.__defaults__ = ("kept",)
        for value in ([None], "x", 0):
            with self.subTest(refused=type(value).__name__):
                with self.assertRaises(TypeError) as cm:
                    func.__defaults__ = value
                self.assertEqual(str(cm.exception), "__defaults__ must be set to a tuple object")
                self.assertEqual(func.__defaults__, ("kept",))

    def test_function_type_cannot_be_changed(self):
        kind = type(log_manager.hide_log)
        for label, change in [
            ("new attribute", lambda: setattr(kind, "extra", 1)),
            ("replaced attribute", lambda: setattr(kind, "__defaults__", None)),
            ("deleted attribute", lambda: delattr(kind, "__repr__")),
        ]:
            with self.subTest(label), self.assertRaises(TypeError):
                change()
        self.assertFalse(hasattr(kind, "extra"))

    def test_collector_sees_the_type_then_closure_then_defaults(self):
        functions, _ = built_functions()
        record = record_of(functions["copy_log"])
        for label, func, expected in [
            ("module function", log_manager.hide_log, []),
            ("with defaults", functions["save_window_geometry"], [record, (None,)]),
            ("without defaults", functions["copy_log"], [record]),
        ]:
            with self.subTest(label):
                referents = gc.get_referents(func)
                self.assertIs(referents[0], type(func))
                self.assertEqual(referents[1:], expected)


SIGNATURES = {
    "create_log_window": "(app)",
    "hide_log": "(app)",
    "save_window_geometry": "(event=None)",
    "copy_log": "()",
    "lambda": "()",
    "clear_log": "()",
    "lambda1": "()",
    "lambda2": "()",
}


def every_function():
    """The eight kinds by __name__: the two module functions and the six of one build."""
    functions, _ = built_functions()
    module = {name: getattr(log_manager, name) for name in ("create_log_window", "hide_log")}
    return {**module, **functions}


class StandardToolsTest(unittest.TestCase):
    """What inspect, copy, pickle and weakref make of the functions: what they make of Python
    functions."""

    def test_signature(self):
        for name, func in every_function().items():
            with self.subTest(name):
                self.assertEqual(str(inspect.signature(func)), SIGNATURES[name])
        # The signature admits the calls that the binding admits, and no others.
        for case in FUNCTIONS:
            signature = inspect.signature(case.subject().func)
            for label, args, kwargs, message in BINDING[case.kind]:
                with self.subTest(case.name, case=label):
                    try:
                        signature.bind(*args, **kwargs)
                    except TypeError:
                        admitted = False
                    else:
                        admitted = True
                    self.assertEqual(admitted, message is None)

    def test_copies_are_the_function_itself(self):
        for name, func in every_function().items():
            with self.subTest(name):
                self.assertIs(copy.copy(func), func)
                self.assertIs(copy.deepcopy({"cb": func})["cb"], func)

    def test_pickled_by_qualified_name(self):
        for name, func in every_function().items():
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                with self.subTest(name, protocol=protocol):
                    if func.__qualname__ == name:
                        data = pickle.dumps(func, protocol)
                        self.assertIn(name.encode(), data)
                        self.assertIs(pickle.loads(data), func)
                        continue
                    # A nested one refuses as a Python function of its qualified name does.
                    twin = lambda: None  # noqa: E731
                    twin.__module__, twin.__qualname__ = "log_manager", func.__qualname__
                    with self.assertRaises(Exception) as expected:
                        pickle.dumps(twin, protocol)
                    with self.assertRaises(type(expected.exception)) as cm:
                        pickle.dumps(func, protocol)
                    # From 3.14 the message names the object by its repr, address included.
                    self.assertEqual(
                        str(cm.exception).replace(repr(func), "<the object>"),
                        str(expected.exception).replace(repr(twin), "<the object>"),
                    )

    def test_weak_references(self):
        for name, func in every_function().items():
            with self.subTest(name):
                self.assertIs(weakref.ref(func)(), func)
                self.assertEqual(weakref.proxy(func).__qualname__, func.__qualname__)

    def test_function_type_names_its_module(self):
        kind = type(log_manager.hide_log)
        self.assertEqual(kind.__module__, "log_manager")
        self.assertIs(inspect.getmodule(kind), log_manager)
        self.assertIs(inspect.getmodule(log_manager.hide_log), log_manager)
        self.assertEqual(repr(kind), "<class 'log_manager.function'>")


# What a function holds and what holds it weakly, when it is released: by reference counting
# (a function whose window no longer holds it) or by the collector. In a fresh interpreter,
# since a fault here frees what is still in use.
LIFETIMES = r"""
import gc, json, sys, weakref
from support import FakeHost

class Marker:
    pass

def alone():
    # A quiet host keeps no call: once the window lets go of its binding, the function is
    # held here alone.
    host = FakeHost(record=False, first_steps_only=True)
    app = host.app()
    host.build(app)
    func = app.held["log_window"].bindings.pop("<Configure>")
    return func

def released(obj_of, drop):
    # Whether obj_of(func) goes when `drop` has let go of func, without and then with the
    # collector.
    func = alone()
    gone = weakref.finalize(obj_of(func), lambda: None)
    gc.disable()
    try:
        drop(func)
        del func
        by_counting = not gone.alive
    finally:
        gc.enable()
    gc.collect()
    return [by_counting, not gone.alive]

def weak_reference():
    func = alone()
    called = []
    ref = weakref.ref(func, called.append)
    gc.disable()
    try:
        del func
        return [ref() is None, called == [ref]]
    finally:
        gc.enable()

def defaults_held():
    func = alone()
    defaults = (Marker(),)
    before = sys.getrefcount(defaults)
    func.__defaults__ = defaults
    held = sys.getrefcount(defaults) - before
    del defaults
    gc.collect()
    kept = type(func.__defaults__[0]) is Marker
    func.__defaults__ = None
    return [held, kept]

def with_marker(func):
    func.__defaults__ = (Marker(),)
    return func.__defaults__[0]

print(json.dumps({
    "weak reference": weak_reference(),
    "defaults held": defaults_held(),
    "defaults released with the function": released(with_marker, lambda func: None),
    "cycle through defaults": released(
        with_marker, lambda func: setattr(func, "__defaults__", (func, *func.__defaults__))),
}))
"""


class LifetimeTest(unittest.TestCase):
    def test_what_a_released_function_lets_go_of(self):
        proc = run_python(LIFETIMES)
        self.assertEqual(proc.returncode, 0, proc.stderr[-3000:])
        self.assertEqual(
            json.loads(proc.stdout),
            {
                # cleared, and its callback ran, when the function was freed
                "weak reference": [True, True],
                # one reference more while set, and the tuple lives on through the function
                "defaults held": [1, True],
                "defaults released with the function": [True, True],
                # only the collector frees it
                "cycle through defaults": [False, True],
            },
        )


class BindingTest(unittest.TestCase):
    def assertRefused(self, case, subject, exc, message):
        self.assertEqual(str(exc), message)
        self.assertEqual(module_entries(exc), [(case.traceback_name, FILE, case.line)])
        self.assertFalse(subject.entered(), "the body ran")

    def test_binding_table(self):
        for case in FUNCTIONS:
            codes = []
            for route, call in ROUTES:
                for label, args, kwargs, message in BINDING[case.kind]:
                    with self.subTest(case.name, route=route, case=label):
                        subject = case.subject()
                        args = fill(args, subject.app)
                        kwargs = dict(zip(kwargs, fill(kwargs.values(), subject.app)))
                        with Rebind(**subject.names):
                            if message is None:
                                self.assertIsNone(call(subject.func, args, kwargs))
                                self.assertTrue(subject.entered(), "the body did not run")
                                continue
                            with raises(TypeError) as cm:
                                call(subject.func, args, kwargs)
                        self.assertRefused(case, subject, cm.exception, message.format(case.name))
                        codes.extend(module_codes(cm.exception))
            with self.subTest(case.name, check="one code object for the first line"):
                self.assertTrue(codes)
                self.assertTrue(all(code is codes[0] for code in codes))

    def test_equal_keyword_names_bind_like_the_parameter_name(self):
        for case in FUNCTIONS:
            param = case.params[0]
            not_interned = "".join(list(param))
            self.assertIsNot(not_interned, sys.intern(param))
            for key in (param, not_interned, StrSub(param)):
                for route, call in ROUTES:
                    with self.subTest(case.name, key=type(key).__name__, route=route):
                        subject = case.subject()
                        with Rebind(**subject.names):
                            self.assertIsNone(call(subject.func, (), {key: subject.app}))
                        self.assertTrue(subject.entered())

    def test_two_keywords_that_both_name_the_parameter(self):
        # Equal to the name, another hash: a dictionary keeps both beside the name itself.
        for case in FUNCTIONS:
            param = case.params[0]
            for route, call in ROUTES:
                with self.subTest(case.name, route=route):
                    subject = case.subject()
                    kwargs = {param: subject.app, OtherHash(param): subject.app}
                    self.assertEqual(len(kwargs), 2)
                    with Rebind(**subject.names), raises(TypeError) as cm:
                        call(subject.func, (), kwargs)
                    self.assertRefused(
                        case,
                        subject,
                        cm.exception,
                        f"{case.name}() got multiple values for keyword argument '{param}'",
                    )

    def test_keyword_comparison_error_passes_through(self):
        for case in FUNCTIONS:
            for route, call in ROUTES:
                with self.subTest(case.name, route=route):
                    subject = case.subject()
                    with Rebind(**subject.names), raises(Boom) as cm:
                        call(subject.func, (), {RaisingStr(case.params[0]): subject.app})
                    self.assertIs(cm.exception, Boom.latest())
                    self.assertEqual(
                        module_entries(cm.exception), [(case.traceback_name, FILE, case.line)]
                    )
                    self.assertFalse(subject.entered())

    def test_keyword_dictionary_with_a_key_that_is_not_a_string(self):
        calls = [
            ("call", lambda f, app: f(*(), **{1: 2})),
            ("call with a positional", lambda f, app: f(app, **{1: 2})),
            ("__call__", lambda f, app: f.__call__(**{1: 2})),
        ]
        for case in FUNCTIONS:
            for label, call in calls:
                with self.subTest(case.name, how=label):
                    subject = case.subject()
                    with Rebind(**subject.names), raises(TypeError) as cm:
                        call(subject.func, subject.app)
                    self.assertEqual(str(cm.exception), "keywords must be strings")
                    self.assertFalse(subject.entered())

    @unittest.skipIf(VECTORCALL is None, "PyObject_Vectorcall is not reachable")
    def test_keyword_name_that_is_not_a_string_in_a_vectorcall(self):
        rows = [
            # (label, values, kwnames)
            ("alone", (APP,), (1,)),
            ("after a positional", (APP, APP), (1,)),
        ]
        for case in FUNCTIONS:
            rows_here = rows + [("after the parameter name", (APP, 2), (case.params[0], 1))]
            for label, values, kwnames in rows_here:
                with self.subTest(case.name, case=label):
                    subject = case.subject()
                    with Rebind(**subject.names), raises(TypeError) as cm:
                        vectorcall(subject.func, fill(values, subject.app), kwnames)
                    self.assertRefused(
                        case, subject, cm.exception, f"{case.name}() keywords must be strings"
                    )


GLOBALS = [
    # (function, global, line of its look-up)
    ("create_log_window", "tk", 16),
    ("create_log_window", "_", 17),
    ("create_log_window", "load_config", 20),
    ("save_window_geometry", "load_config", 37),
    ("save_window_geometry", "save_config", 42),
]


class GlobalLookupTest(unittest.TestCase):
    def caller(self, function):
        """Runs `function` once per call: a build on a fresh app each time, or the one
        save_window_geometry made up front, so that it sees every later rebinding."""
        if function == "create_log_window":
            return lambda: log_manager.create_log_window(fake_app())
        return make_save_window_geometry(fake_app())

    def run_once(self, call):
        try:
            return call()
        except LayoutReached:
            # A build goes on past the "<Configure>" binding, where the fake toolkit ends;
            # every look-up of this table happens before that.
            return None

    def test_module_first_then_builtins_at_every_use(self):
        for function, name, line in GLOBALS:
            with self.subTest(function, name=name):
                call = self.caller(function)
                hosts = {
                    "module": FakeHost(first_steps_only=True),
                    "builtin": FakeHost(first_steps_only=True),
                }
                module = host_globals(hosts["module"])
                shadow = hosts["builtin"].names[name]
                states = [
                    ("module only", module[name], DELETED, "module"),
                    ("module and builtin", module[name], shadow, "module"),
                    ("builtin only", DELETED, shadow, "builtin"),
                ]
                for state, module_value, builtin_value, expected in states:
                    for host in hosts.values():
                        host.recorder.clear()
                    with (
                        Rebind(**dict(module, **{name: module_value})),
                        builtins_bound(**{name: builtin_value}),
                    ):
                        self.run_once(call)
                    other = "builtin" if expected == "module" else "module"
                    self.assertTrue(used(hosts[expected], name), state)
                    self.assertFalse(used(hosts[other], name), state)
                with (
                    Rebind(**dict(module, **{name: DELETED})),
                    builtins_bound(**{name: DELETED}),
                    raises(NameError) as cm,
                ):
                    call()
                self.assertEqual(str(cm.exception), f"name '{name}' is not defined")
                traceback_name = CASES[function].traceback_name
                self.assertEqual(module_entries(cm.exception), [(traceback_name, FILE, line)])

    def test_builtins_are_read_as_attributes_of_the_builtins_module(self):
        module = host_globals(FakeHost(first_steps_only=True))
        lazy_host = FakeHost(first_steps_only=True)

        def supply(name):
            if name == "load_config":
                return lazy_host.load_config
            raise AttributeError(name)

        def fail(name):
            raise Boom(name)

        for label, hook in (("supplied", supply), ("raising", fail)):
            with (
                self.subTest(label),
                Rebind(**dict(module, load_config=DELETED)),
                builtins_bound(load_config=DELETED, __getattr__=hook),
            ):
                if hook is supply:
                    self.assertIsNone(self.run_once(self.caller("create_log_window")))
                    self.assertTrue(used(lazy_host, "load_config"))
                    continue
                with raises(Boom) as cm:
                    log_manager.create_log_window(fake_app())
                self.assertIs(cm.exception, Boom.latest())
                self.assertEqual(
                    module_entries(cm.exception), [("log_manager.create_log_window", FILE, 20)]
                )


def without_window_then(arm):
    def arm_both(app):
        app.held["log_window"] = None
        arm(app)

    return arm_both


INJECTED = [
    # (function, failing step, arm(app), line)
    ("create_log_window", "reading log_window", fails_at("read log_window"), 12),
    ("create_log_window", "reading root", without_window_then(fails_at("read root")), 16),
    ("hide_log", "reading log_window", fails_at("read log_window"), 96),
    ("hide_log", "withdraw", fails_at("window.withdraw"), 97),
    ("save_window_geometry", "reading log_window", fails_at("read log_window"), 30),
]


class TracebackEntryTest(unittest.TestCase):
    def test_injected_failure_passes_with_one_entry_and_a_kept_code_object(self):
        for function, step, arm, line in INJECTED:
            with self.subTest(function, step=step):
                case = CASES[function]
                codes = []
                for _ in range(2):
                    subject = case.subject()
                    arm(subject.app)
                    names = {**host_globals(FakeHost(first_steps_only=True)), **subject.names}
                    with Rebind(**names), raises(Boom) as cm:
                        subject.func(subject.app)
                    self.assertIs(cm.exception, Boom.latest())
                    self.assertEqual(
                        module_entries(cm.exception), [(case.traceback_name, FILE, line)]
                    )
                    codes.extend(module_codes(cm.exception))
                self.assertIs(codes[0], codes[1])


class FrameGlobalsTest(unittest.TestCase):
    def test_entries_run_in_the_module_globals(self):
        cases = [
            ("a refused binding", log_manager.create_log_window, ()),
            ("a failed body", log_manager.hide_log, (fake_app(fail_read=1),)),
        ]
        for name, func, args in cases:
            with self.subTest(name):
                with raises(Exception) as cm:
                    func(*args)
                frames = module_frames(cm.exception)
                self.assertEqual(len(frames), 1)
                self.assertTrue(frames[0].f_globals is vars(log_manager), "other globals")
                # No locals: not the module's globals as locals either.
                self.assertEqual(frames[0].f_locals, {})


class ClosureRecordTest(unittest.TestCase):
    def test_clearing_a_record_for_the_collector_leaves_none_in_both_cells(self):
        functions, _ = built_functions()
        record = record_of(functions["copy_log"])
        self.assertEqual(collector_clear(record), 0)
        self.assertEqual(gc.get_referents(record), [type(record), None, None])
        # A function that outlives the clearing finds None, not an empty cell.
        for name, message in [
            ("copy_log", "'NoneType' object has no attribute 'text_area'"),
            ("lambda", "'NoneType' object has no attribute 'config'"),
        ]:
            with self.subTest(name):
                with self.assertRaises(AttributeError) as cm:
                    functions[name]()
                self.assertEqual(str(cm.exception), message)

    def test_a_released_record_lets_go_of_app_before_feedback_label(self):
        host = FakeHost(record=False)  # a quiet host keeps no widget
        app = host.app()
        host.build(app)
        window = app.held["log_window"]
        record = record_of(window.commands[0])
        (label,) = [r for r in gc.get_referents(record) if r is not app and type(r) is not type]
        released = []
        weakref.finalize(app, released.append, "app")
        weakref.finalize(label, released.append, "feedback_label")
        del app, record, label
        gc.disable()  # released by reference counting alone, in the record's own order
        try:
            # The window held the build's functions, and they the record.
            window.commands.clear()
            window.timers.clear()
            window.bindings.clear()
            self.assertEqual(released, ["app", "feedback_label"])
        finally:
            gc.enable()

    def test_record_holds_the_app_and_a_cycle_through_it_is_collected(self):
        app = fake_app()
        func = make_save_window_geometry(app)
        record = record_of(func)
        self.assertEqual([r for r in gc.get_referents(record) if not isinstance(r, type)], [app])
        finalizer = weakref.finalize(app, lambda: None)
        del app, record
        gc.collect()
        self.assertTrue(finalizer.alive, "the record let go of app while a function holds it")
        # app -> window -> its bindings -> save_window_geometry -> record -> app
        del func
        gc.collect()
        self.assertFalse(finalizer.alive, "the cycle through the closure record leaked")

    def test_record_type_is_closed_to_python(self):
        record = record_of(make_save_window_geometry(fake_app()))
        kind = type(record)
        with self.assertRaises(TypeError):
            kind()
        with self.assertRaises(TypeError):
            type("Sub", (kind,), {})
        for name in ("app", "feedback_label", "__dict__"):
            with self.subTest(name):
                with self.assertRaises(AttributeError):
                    getattr(record, name)
        with self.assertRaises((AttributeError, TypeError)):
            record.app = None


# Each case calls a function of the module through a host attribute that calls it again.
# Run in a fresh interpreter: on failure the process dies of a stack overflow. The first line
# says whether the sanitizer's fake stack was on (None: no sanitizer runtime).
UNBOUNDED_RECURSION = r"""
import ctypes, functools, sys, threading
import log_manager
from support import fake_app
from test_calling import make_save_window_geometry

class Loops:
    pass

def through(name, func, start):
    def case():
        app = Loops()
        app.log_window = None
        setattr(Loops, name, property(func))
        try:
            start(app)
        finally:
            delattr(Loops, name)
    return case

def through_save_window_geometry():
    app = fake_app()
    func = make_save_window_geometry(app)
    type(app).log_window = property(func)
    func()

def through_withdraw():
    app, window = Loops(), Loops()
    app.log_window = window
    window.withdraw = functools.partial(log_manager.hide_log, app)
    log_manager.hide_log(app)

CASES = {
    "hide_log as log_window": through("log_window", log_manager.hide_log, log_manager.hide_log),
    "create_log_window as log_window": through(
        "log_window", log_manager.create_log_window, log_manager.create_log_window),
    "create_log_window as root": through(
        "root", log_manager.create_log_window, log_manager.create_log_window),
    "save_window_geometry as log_window": through_save_window_geometry,
    "hide_log as withdraw": through_withdraw,
}

def outcome(case):
    try:
        case()
    except BaseException as exc:
        return f"{type(exc).__name__}: {exc}"
    return "returned"

try:
    fake_stack = ctypes.c_int.in_dll(
        ctypes.CDLL(None), "__asan_option_detect_stack_use_after_return").value
except ValueError:
    fake_stack = None
print(f"fake stack | {fake_stack}", flush=True)

threading.stack_size(512 * 1024)
for label, case in CASES.items():
    print(f"{label} | main thread | {outcome(case)}", flush=True)
    found = []
    worker = threading.Thread(target=lambda: found.append(outcome(case)))
    worker.start()
    worker.join()
    print(f"{label} | 512 KiB stack | {found[0]}", flush=True)
"""


def with_fake_stack(setting):
    """The child's environment with ASan's fake stack switched on ("1") or off ("0"); None
    leaves the environment as it is."""
    if setting is None:
        return None
    option = "detect_stack_use_after_return="
    options = os.environ.get("ASAN_OPTIONS", "").split(":")
    kept = [o for o in options if o and not o.startswith(option)]
    return {"ASAN_OPTIONS": ":".join([*kept, option + setting])}


class RecursionTest(unittest.TestCase):
    # With the fake stack on (the default of GCC 14's runtime) a local whose address is taken
    # lives off the thread's stack, where a guard that measured the stack by it lost its place.
    FAKE_STACK = ("1", "0") if UNDER_SANITIZER else (None,)

    def test_unbounded_recursion_through_the_host_ends_in_recursion_error(self):
        for setting in self.FAKE_STACK:
            with self.subTest(fake_stack=setting):
                proc = run_python(UNBOUNDED_RECURSION, env=with_fake_stack(setting), timeout=300)
                lines = [line.split(" | ") for line in proc.stdout.splitlines()]
                self.assertEqual(
                    len(lines), 11, f"exit {proc.returncode}\n{proc.stdout}{proc.stderr}"
                )
                self.assertEqual(lines[0], ["fake stack", str(setting)])
                for label, where, outcome in lines[1:]:
                    with self.subTest(label, where=where):
                        self.assertEqual(
                            outcome,
                            "RecursionError: maximum recursion depth exceeded"
                            " while calling a Python object",
                        )


# A host whose Label hands back the previous build's copy_log makes a chain of functions and
# records of this module alone, each holding the next; releasing it must not recurse once per
# link. Released on a thread with a small stack so that a chain of modest length shows it: with
# the trashcan the release nests only up to the interpreter's C recursion limit (10000 levels,
# about 0.75 MiB here), without it a release of 14000 links already overflowed 1 MiB, plain and
# under the sanitizer.
LONG_CHAIN = r"""
import gc, sys, threading
import log_manager
from support import FakeHost, ModuleWith, Rebind

host = FakeHost(record=False, say=str)
previous = [None]

def label(master=None, **options):
    if options.get("text") == "" and previous[0] is not None:
        return previous[0]  # the feedback label
    return host.tk.Label(master, **options)

class App:
    pass

app = App()
app.root = object()
with Rebind(**{**host.names, "tk": ModuleWith(host.tk, Label=label)}):
    for _ in range(20_000):
        app.log_window = None
        try:
            log_manager.create_log_window(app)
        except AttributeError:
            pass  # the feedback label cannot be packed; the record holds it already
        previous[0] = app.log_window.commands[0]
chain = [previous.pop()]
app.log_window = app.text_area = None
gc.disable()
threading.stack_size(1024 * 1024)
ours = lambda: sum(type(o) is type(log_manager.hide_log) for o in gc.get_objects())
before = ours()
worker = threading.Thread(target=chain.clear)
worker.start()
worker.join()
print("released", before - ours() >= 19_900)
"""


class LongChainTest(unittest.TestCase):
    def test_long_chain_of_functions_and_records_is_released(self):
        proc = run_python(LONG_CHAIN, timeout=300)
        self.assertEqual(
            proc.stdout.strip(), "released True", f"exit {proc.returncode}\n{proc.stderr[-3000:]}"
        )


if __name__ == "__main__":
    unittest.main()
