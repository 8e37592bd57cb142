"""Seeded fuzz of how every function object of the module binds its arguments.

Each call goes through one of several routes (call syntax, `__call__`, `functools.partial`,
and the C call helpers of `_testcapi` and `ctypes`), with positional values and keyword names
of every sort: the interned parameter name, equal strings that are not interned, `str`
subclasses with the usual hash, another hash, a raising `__eq__` or a raising `__hash__`, and
keys that are not strings at all. Every outcome is checked twice: against a model of the
binding rules (which exception, which message, which traceback entry, or which value was
bound), and against a Python function with the same signature called the same way, for the
type of the outcome.

LOG_MANAGER_FUZZ_SEED replays a run (its seed is written to stderr once per run);
LOG_MANAGER_FUZZ_CALLS sets the number of random calls per function (default 30,000; 10,000
under the sanitizers).
"""

import _testcapi
import bisect
import ctypes
import functools
import gc
import itertools
import os
import random
import sys
import unittest

import log_manager
from support import FUZZ_SEED_VARIABLE, UNDER_SANITIZER, FakeHost, Rebind, fuzz_seed, module_entries

FILE = "log_manager.py"
SEED_VARIABLE = FUZZ_SEED_VARIABLE
CALLS_VARIABLE = "LOG_MANAGER_FUZZ_CALLS"
SHOWN_FAILURES = 12


SEED = fuzz_seed()
# Every call allocates through the sanitizer's slow-unwinding malloc there: about 30 times
# slower than the plain module, so a third of the calls.
CALLS = int(os.environ.get(CALLS_VARIABLE, "10000" if UNDER_SANITIZER else "30000"))


def setUpModule():
    sys.stderr.write(
        f"test_fuzz: seed {SEED} ({SEED_VARIABLE}={SEED} replays this run), "
        f"{CALLS} random calls per function\n"
    )
    sys.stderr.flush()


# ---------------------------------------------------------------------------------------
# Values and keyword names.


class Entered(Exception):
    """Raised at the first attribute read of a probe or of the fake host: the body ran."""

    __slots__ = ("value",)  # no dictionary to allocate at each of the thousands of raises

    def __init__(self, value):
        super().__init__()
        self.value = value


class EqBoom(Exception):
    pass


class HashBoom(Exception):
    pass


class Probe:
    """An argument value; the bodies of create_log_window and hide_log read an attribute of
    their app first, so the probe that raises tells which value was bound."""

    def __init__(self, tag):
        object.__setattr__(self, "tag", tag)

    def __getattribute__(self, name):
        raise Entered(self)

    def __repr__(self):
        return object.__getattribute__(self, "tag")


class StrSub(str):
    pass


class OtherHash(str):
    def __hash__(self):
        return str.__hash__(self) ^ 0x5BD1E995


class EqRaises(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise EqBoom()

    def __ne__(self, other):
        raise EqBoom()


class HashRaises(str):
    def __hash__(self):
        raise HashBoom()


def not_interned(text):
    return "".join(list(text))


KEY_KINDS = {
    "interned": sys.intern,
    "equal": not_interned,
    "StrSub": StrSub,
    "OtherHash": OtherHash,
    "EqRaises": EqRaises,
    "HashRaises": HashRaises,
}
KIND_WEIGHTS = {
    "interned": 6,
    "equal": 3,
    "StrSub": 2,
    "OtherHash": 3,
    "EqRaises": 1,
    "HashRaises": 2,
    "not a string": 2,
}
NOT_STRINGS = [
    lambda: 1,
    lambda: b"app",
    lambda: None,
    lambda: 2.5,
    lambda: ("app",),
    lambda: 1 << 70,
]
OTHER_TEXTS = [
    "app",
    "event",
    "ap",
    "App",
    "app ",
    "app\x00",
    "apps",
    "\uff41\uff50\uff50",
    "a\u00e7\u00e3o",
    "\udcffapp",
    "",
    "self",
    "x" * 300,
]


_INTERNED = {id(sys.intern(text)) for text in OTHER_TEXTS}


def describe_key(key):
    if type(key) is str:
        kind = "interned" if id(key) in _INTERNED else "not interned"
        return f"{kind} {str.__repr__(key)[:60]}"
    if isinstance(key, str):
        return f"{type(key).__name__}({str.__repr__(key)[:60]})"
    return repr(key)


# ---------------------------------------------------------------------------------------
# The functions under test, and a Python function of the same signature for each.


class Function:
    def __init__(self, name, param, required, traceback_name, line, oracle, value_seen):
        self.name = name
        self.param = param  # None for the functions without parameters
        self.required = required
        self.traceback_name = traceback_name
        self.line = line
        self.oracle = oracle
        self.value_seen = value_seen  # the body's first read tells which value was bound
        self.entries = [(traceback_name, FILE, line)]  # its one binding traceback entry
        self.func = None


def _py_app(app):
    app.log_window  # noqa: B018


def _py_event(event=None):
    raise Entered(event)


def _py_none():
    raise Entered(None)


def _one(name, tb, line, value_seen):
    return Function(name, "app", True, tb, line, _py_app, value_seen)


def _none(name, tb):
    return Function(name, None, False, tb, 0, _py_none, False)


FUNCTIONS = [
    _one("create_log_window", "log_manager.create_log_window", 11, True),
    _one("hide_log", "log_manager.hide_log", 95, True),
    Function(
        "save_window_geometry",
        "event",
        False,
        "log_manager.create_log_window.save_window_geometry",
        29,
        _py_event,
        False,
    ),
    _none("copy_log", "log_manager.create_log_window.copy_log"),
    _none("lambda", "log_manager.create_log_window.copy_log.lambda"),
    _none("clear_log", "log_manager.create_log_window.clear_log"),
    _none("lambda1", "log_manager.create_log_window.clear_log.lambda1"),
    _none("lambda2", "log_manager.create_log_window.lambda2"),
]


def built_functions():
    """Builds one window on the fake toolkit and clicks both its buttons; returns the host and
    the nested functions of that build. From then on every step of the fakes (a read of the
    app's attributes, a method of a widget) raises Entered, so that any body stops at its
    first step."""
    host = FakeHost(record=False, say=str)
    app = host.app()
    with Rebind(**host.names):
        log_manager.create_log_window(app)
        window = app.held["log_window"]
        copy_log, clear_log = window.commands
        copy_log()
        copy_reset = window.timers[-1]
        clear_log()
        clear_reset = window.timers[-1]
    functions = {
        "save_window_geometry": window.bindings["<Configure>"],
        "copy_log": copy_log,
        "clear_log": clear_log,
        "lambda": copy_reset,
        "lambda1": clear_reset,
        "lambda2": window.bindings["WM_DELETE_WINDOW"],
    }
    host.recorder.fail_every_step(Entered)
    return host, functions


# ---------------------------------------------------------------------------------------
# The model: what each call must give, from the binding rules.

MISSING = object()


class Expect:
    """`kind` is "bound" (detail: the bound value), "refused" (detail: the TypeError's text)
    or "raised" (detail: the exception type). `entry` is True when the function adds its one
    binding traceback entry, False when no entry of the module may be there, None when it is
    not checked. `oracle` is False where the rules order the checks unlike CPython."""

    def __init__(self, kind, detail, entry=None, oracle=True):
        self.kind, self.detail, self.entry, self.oracle = kind, detail, entry, oracle

    def __repr__(self):
        detail = self.detail.__name__ if isinstance(self.detail, type) else self.detail
        return f"{self.kind} {ascii(detail)[:160]}"


def positional_count(fn, n):
    word = "exactly" if fn.required else "at most"
    return f"{fn.name}() takes {word} 1 positional argument ({n} given)"


def expect_vector(fn, args, pairs):
    """Positional values and (keyword name, value) pairs as a vectorcall delivers them."""
    n, k = len(args), len(pairs)
    if fn.param is None:
        if k:
            return Expect("refused", f"{fn.name}() takes no keyword arguments", False)
        if n:
            return Expect("refused", f"{fn.name}() takes no arguments ({n} given)", False)
        return Expect("bound", None)
    if n > 1:
        # Refused before any keyword is looked at; CPython compares the keywords first, so
        # a comparison that raises makes its answer differ.
        return Expect(
            "refused",
            positional_count(fn, n),
            True,
            oracle=not any(isinstance(key, EqRaises) for key, _ in pairs),
        )
    if k == 0:
        if n == 0 and fn.required:
            return Expect("refused", positional_count(fn, n), True)
        return Expect("bound", args[0] if n else None)
    bound = args[0] if n else MISSING
    for key, value in pairs:
        if not isinstance(key, str):
            return Expect("refused", f"{fn.name}() keywords must be strings", True)
        try:
            equal = key is fn.param or bool(key == fn.param)
        except EqBoom:
            return Expect("raised", EqBoom, True)
        if equal and bound is MISSING:
            bound = value
            continue
        text = str.__str__(key)
        if equal:
            return Expect(
                "refused", f"{fn.name}() got multiple values for keyword argument '{text}'", True
            )
        return Expect("refused", f"{fn.name}() got an unexpected keyword argument '{text}'", True)
    if bound is MISSING:
        if fn.required:
            return Expect("refused", positional_count(fn, n), True)
        bound = None
    return Expect("bound", bound)


def expect_dict(fn, args, kwargs):
    """A tuple and a dictionary: turned into the vectorcall form first."""
    if any(not isinstance(key, str) for key in kwargs):
        return Expect("refused", "keywords must be strings")
    return expect_vector(fn, args, list(kwargs.items()))


def build_dict(pairs):
    kwargs = {}
    for key, value in pairs:
        kwargs[key] = value
    return kwargs


# ---------------------------------------------------------------------------------------
# Call routes. Each takes the callable and the case's positional values and keywords.


def _pythonapi(name, *argtypes):
    api = getattr(ctypes.pythonapi, name)
    api.restype = ctypes.py_object
    api.argtypes = list(argtypes)
    return api


# The keyword dictionary goes as an address, so that "no dictionary" can be NULL.
_PyObject_Call = _pythonapi("PyObject_Call", ctypes.py_object, ctypes.py_object, ctypes.c_void_p)
_get_slot = ctypes.pythonapi.PyType_GetSlot
_get_slot.restype = ctypes.c_void_p
_get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
_TP_CALL_SLOT = 50  # Py_tp_call
_TERNARY = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_void_p)
_tp_calls = {}


def tp_call(func, args, kwargs):
    """The type's own tp_call slot, given a tuple and a dictionary (or NULL)."""
    kind = type(func)
    if kind not in _tp_calls:
        _tp_calls[kind] = _TERNARY(_get_slot(kind, _TP_CALL_SLOT))
    return _tp_calls[kind](func, args, _address(kwargs))


def _kwargs_or_null(kwargs, null):
    return None if (null and not kwargs) else kwargs


def _address(kwargs):
    return None if kwargs is None else id(kwargs)


def _vector(args, pairs, null):
    """The argument values and keyword names of a vectorcall (NULL names: None)."""
    if not pairs:
        return tuple(args), None if null else ()
    names = tuple(key for key, _ in pairs)
    values = tuple(args) + tuple(value for _, value in pairs)
    return values, None if (null and not names) else names


def _partial_passes_names():
    """Whether functools.partial with stored keywords hands the keywords to the callee's
    vectorcall as names (CPython 3.15) rather than calling it with a dictionary (3.13, 3.14):
    then the callee, not the call machinery, refuses a name that is not a string."""

    def probe(**kwargs):
        pass

    try:
        _testcapi.pyobject_vectorcall(functools.partial(probe, a=1), (0,), (1,))
    except TypeError as exc:
        return str(exc).endswith("probe() keywords must be strings")  # named: the callee's
    return False


PARTIAL_PASSES_NAMES = _partial_passes_names()


DICT_ROUTES = {
    "syntax": lambda f, a, d, null: f(*a, **d),
    "__call__": lambda f, a, d, null: f.__call__(*a, **d),
    "PyObject_VectorcallDict": lambda f, a, d, null: _testcapi.pyobject_fastcalldict(
        f, a, _kwargs_or_null(d, null)
    ),
    "PyVectorcall_Call": lambda f, a, d, null: (
        _testcapi.pyvectorcall_call(f, a)
        if (null and not d)
        else _testcapi.pyvectorcall_call(f, a, d)
    ),
    "tp_call": lambda f, a, d, null: tp_call(f, a, _kwargs_or_null(d, null)),
    "PyObject_Call": lambda f, a, d, null: _PyObject_Call(f, a, _address(_kwargs_or_null(d, null))),
}
ROUTE_WEIGHTS = {
    "vectorcall": 5,
    "syntax": 2,
    "__call__": 1,
    "PyObject_VectorcallDict": 1,
    "PyVectorcall_Call": 1,
    "tp_call": 2,
    "PyObject_Call": 1,
    "partial+syntax": 2,
    "partial+vectorcall": 3,
}


class Case:
    """One call: positional values, keyword pairs, the route, and for partial the numbers of
    positional values and keyword pairs that the partial object holds."""

    def __init__(self, route, args, pairs, null=False, stored_args=0, stored_pairs=0):
        self.route = route
        self.args = tuple(args)
        self.pairs = list(pairs)
        self.null = null
        self.stored_args = stored_args
        self.stored_pairs = stored_pairs
        self.kwargs = None
        self.stored = {}
        if route.startswith("partial"):
            try:
                self.stored = build_dict(self.pairs[:stored_pairs])
            except (EqBoom, HashBoom):
                self.stored_pairs = 0
            if any(not isinstance(key, str) for key in self.stored):
                # partial() itself takes string keywords only
                self.stored_pairs, self.stored = 0, {}
        if route in DICT_ROUTES or route == "partial+syntax":
            try:
                self.kwargs = build_dict(self.pairs[self.stored_pairs :])
            except (EqBoom, HashBoom):
                # Such keys make no dictionary; they can only travel as keyword names.
                self.route = "vectorcall" if route in DICT_ROUTES else "partial+vectorcall"
        # Made once, for the module's function and the Python one alike
        self.values = self.names = None
        if self.route == "vectorcall":
            self.values, self.names = _vector(self.args, self.pairs, null)
        elif self.route == "partial+vectorcall":
            given, pairs = self.args[stored_args:], self.pairs[self.stored_pairs :]
            self.values, self.names = _vector(given, pairs, null)

    def call(self, func):
        if self.route == "vectorcall":
            return _testcapi.pyobject_vectorcall(func, self.values, self.names)
        if self.route in DICT_ROUTES:
            return DICT_ROUTES[self.route](func, self.args, self.kwargs, self.null)
        stored, given = self.args[: self.stored_args], self.args[self.stored_args :]
        partial = functools.partial(func, *stored, **self.stored)
        if self.route == "partial+syntax":
            return partial(*given, **self.kwargs)
        return _testcapi.pyobject_vectorcall(partial, self.values, self.names)

    def expect(self, fn):
        if self.route == "vectorcall":
            return expect_vector(fn, self.args, self.pairs)
        if self.route in DICT_ROUTES:
            return expect_dict(fn, self.args, self.kwargs)
        # functools.partial: a call with string keys only reaches its vectorcall; without
        # stored keywords it passes the names on as they come, else it merges them into a
        # copy of its own, the later value winning, and calls with a dictionary (3.15 passes
        # names instead: expect_names_passed).
        if self.route == "partial+syntax":
            if any(not isinstance(key, str) for key in self.kwargs):
                return Expect("refused", "keywords must be strings", False)
            given = list(self.kwargs.items())
        else:
            given = self.pairs[self.stored_pairs :]
        if not self.stored:
            return expect_vector(fn, self.args, given)
        if self.route == "partial+vectorcall" and PARTIAL_PASSES_NAMES:
            return self.expect_names_passed(fn, given)
        try:
            merged = dict(self.stored)
            merged.update(build_dict(given))
        except (EqBoom, HashBoom) as exc:
            return Expect("raised", type(exc), False)
        return expect_dict(fn, self.args, merged)

    def expect_names_passed(self, fn, given):
        # CPython 3.15: each name given is looked up among the stored ones only; one found
        # gives its value to the stored name, in the stored order, and the others follow as
        # they came, never compared with each other.
        stored, after = dict(self.stored), []
        for key, value in given:
            try:
                found = key in stored
            except (EqBoom, HashBoom) as exc:
                return Expect("raised", type(exc), False)
            if found:
                stored[key] = value
            else:
                after.append((key, value))
        return expect_vector(fn, self.args, [*stored.items(), *after])

    def __repr__(self):
        pairs = ", ".join(f"{describe_key(k)}={v!r}" for k, v in self.pairs)
        held = ""
        if self.route.startswith("partial"):
            held = f", partial holds {self.stored_args} positional and {self.stored_pairs} keyword"
        null = ", NULL keywords" if self.null else ""
        return f"{self.route}: ({', '.join(map(repr, self.args))}; {pairs}{held}{null})"


class Weighted:
    """`pick(rng)` is `rng.choices(population, weights)[0]`, the same draw from the same
    stream, without the four lists that choices() makes at each call: under the sanitizer
    every allocation of the test costs as much as one of the module's."""

    def __init__(self, weights):
        self.population = list(weights)
        self.cumulative = list(itertools.accumulate(weights.values()))
        self.total = self.cumulative[-1] + 0.0
        self.last = len(self.cumulative) - 1

    def pick(self, rng):
        return self.population[
            bisect.bisect(self.cumulative, rng.random() * self.total, 0, self.last)
        ]


KIND_PICK = Weighted(KIND_WEIGHTS)
COUNT_PICK = Weighted({0: 4, 1: 6, 2: 2, 3: 1})
ROUTE_PICK = Weighted(ROUTE_WEIGHTS)
ARG_TAGS = [f"p{i}" for i in range(3)]
KEY_TAGS = [f"k{i}" for i in range(3)]


def random_key(rng, fn):
    kind = KIND_PICK.pick(rng)
    if kind == "not a string":
        return rng.choice(NOT_STRINGS)()
    text = fn.param if fn.param and rng.random() < 0.6 else rng.choice(OTHER_TEXTS)
    return KEY_KINDS[kind](text)


def random_case(rng, fn):
    n = COUNT_PICK.pick(rng)
    k = COUNT_PICK.pick(rng)
    args = [Probe(ARG_TAGS[i]) for i in range(n)]
    pairs = [(random_key(rng, fn), Probe(KEY_TAGS[i])) for i in range(k)]
    route = ROUTE_PICK.pick(rng)
    null = rng.random() < 0.5
    stored_args = rng.randint(0, n) if route.startswith("partial") else 0
    stored_pairs = rng.randint(0, k) if route.startswith("partial") else 0
    return Case(route, args, pairs, null, stored_args, stored_pairs)


# ---------------------------------------------------------------------------------------
# Running and checking one call.


def outcome(call, func):
    try:
        result = call(func)
    except Exception as exc:
        return exc
    return ("returned", result)


def problems(fn, expect, got, oracle):
    """What is wrong with the module's outcome `got` (and the model, against `oracle`)."""
    found = []
    if expect.kind == "bound":
        if not isinstance(got, Entered):
            found.append(f"expected a bind of {expect.detail!r}, got {show(got)}")
        elif fn.value_seen and got.value is not expect.detail:
            found.append(f"bound {got.value!r} instead of {expect.detail!r}")
    elif expect.kind == "refused":
        if type(got) is not TypeError or str(got) != expect.detail:
            found.append(f"expected TypeError {ascii(expect.detail)}, got {show(got)}")
    elif type(got) is not expect.detail:
        found.append(f"expected {expect.detail.__name__}, got {show(got)}")
    if not found and expect.entry is not None:
        wanted = fn.entries if expect.entry else []
        if module_entries(got) != wanted:
            found.append(f"traceback entries {module_entries(got)}, expected {wanted}")
    if expect.oracle:
        if expect.kind == "bound":
            agrees = isinstance(oracle, Entered) and oracle.value is expect.detail
        else:
            agrees = type(oracle) is (TypeError if expect.kind == "refused" else expect.detail)
        if not agrees:
            found.append(f"model says {expect!r}, a Python function gives {show(oracle)}")
    return found


def show(result):
    if isinstance(result, Entered):
        seen = repr(result.value) if type(result.value) is Probe else "the body ran"
        return f"a bind ({seen})"
    if isinstance(result, BaseException):
        return f"{type(result).__name__} {ascii(str(result))[:160]}"
    return f"a return of {result!r}"


def check(fn, case):
    expect = case.expect(fn)
    oracle = outcome(case.call, fn.oracle)
    got = outcome(case.call, fn.func)
    return expect, problems(fn, expect, got, oracle)


def fuzz(fn, seed, calls):
    """Runs `calls` random calls of `fn`; returns the failures and the count of each kind of
    outcome that was expected."""
    rng = random.Random(f"{seed}:{fn.name}")
    failures, kinds = [], {}
    for number in range(calls):
        case = random_case(rng, fn)
        expect, found = check(fn, case)
        kinds[expect.kind] = kinds.get(expect.kind, 0) + 1
        if found:
            failures.append(f"call {number}, {case!r}: " + "; ".join(found))
    return failures, kinds


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        host, functions = built_functions()
        for fn in FUNCTIONS:
            fn.func = functions.get(fn.name) or getattr(log_manager, fn.name)
        cls.host = host

    def assertNoFailures(self, failures, what):
        if failures:
            shown = "\n  ".join(failures[:SHOWN_FAILURES])
            self.fail(
                f"{len(failures)} wrong outcomes in {what} "
                f"({SEED_VARIABLE}={SEED}); the first ones:\n  {shown}"
            )


class RandomCalls(Fixture):
    def test_every_function_on_every_route(self):
        for fn in FUNCTIONS:
            with self.subTest(fn.name):
                self.assertEqual(fn.func.__name__, fn.name)
                failures, kinds = fuzz(fn, SEED, CALLS)
                self.assertNoFailures(failures, f"{CALLS} calls of {fn.name}")
                # The stream has to reach each outcome often enough to mean something.
                self.assertGreater(kinds.get("bound", 0), CALLS // 20, kinds)
                self.assertGreater(kinds.get("refused", 0), CALLS // 4, kinds)
                if fn.param is not None:
                    self.assertGreater(kinds.get("raised", 0), CALLS // 200, kinds)

    @unittest.skipUnless(hasattr(sys, "gettotalrefcount"), "needs a debug interpreter")
    def test_no_reference_leaks(self):
        def growth(fn, runs):
            gc.collect()
            before = sys.gettotalrefcount()
            for _ in range(runs):
                fuzz(fn, SEED, batch)
            gc.collect()
            return sys.gettotalrefcount() - before

        batch = min(CALLS, 1000)
        for fn in FUNCTIONS:
            with self.subTest(fn.name):
                growth(fn, 2)  # fills the caches
                # Measuring costs a few references by itself, the same for one run of the
                # calls as for three; a leak grows with the runs, every time.
                deltas = [growth(fn, 3) - growth(fn, 1) for _ in range(3)]
                self.assertFalse(all(delta > 0 for delta in deltas), deltas)


# ---------------------------------------------------------------------------------------
# The nastiest cases, every run.

I, J = sys.intern, not_interned  # noqa: E741
P = "{p}"  # stands for the function's parameter name


def key(kind, text=P):
    return lambda param: kind(text.replace(P, param))


def raw(value):
    return lambda param: value


# (label, which functions, route, positional count, keys, partial holds (positional,
# keyword) or None, expected: ("bound", "p0", "k1" or None), ("refused", text with {name},
# {p} and {word}) or ("raised", exception type))
ONE = "one"  # the three functions with a parameter
MULTIPLE = ("refused", "{name}() got multiple values for keyword argument '{p}'")
NOT_STRING = ("refused", "{name}() keywords must be strings")
DICT_NOT_STRING = ("refused", "keywords must be strings")
NO_KEYWORDS = ("refused", "{name}() takes no keyword arguments")


def unexpected(text):
    return ("refused", "{name}() got an unexpected keyword argument '" + text + "'")


TABLE = [
    (
        "the name and an equal subclass with another hash",
        ONE,
        "vectorcall",
        0,
        [key(I), key(OtherHash)],
        None,
        MULTIPLE,
    ),
    (
        "the same, the other way round",
        ONE,
        "vectorcall",
        0,
        [key(OtherHash), key(I)],
        None,
        MULTIPLE,
    ),
    (
        "the same in a dictionary, which keeps both",
        ONE,
        "syntax",
        0,
        [key(I), key(OtherHash)],
        None,
        MULTIPLE,
    ),
    ("the same through tp_call", ONE, "tp_call", 0, [key(OtherHash), key(I)], None, MULTIPLE),
    ("the name twice, once not interned", ONE, "vectorcall", 0, [key(I), key(J)], None, MULTIPLE),
    (
        "the same in a dictionary, which merges them",
        ONE,
        "syntax",
        0,
        [key(I), key(J)],
        None,
        ("bound", "k1"),
    ),
    ("a positional and an equal subclass", ONE, "vectorcall", 1, [key(StrSub)], None, MULTIPLE),
    ("an equal subclass alone", ONE, "PyObject_Call", 0, [key(StrSub)], None, ("bound", "k0")),
    (
        "a subclass with another hash alone",
        ONE,
        "vectorcall",
        0,
        [key(OtherHash)],
        None,
        ("bound", "k0"),
    ),
    (
        "an equal name whose __eq__ raises",
        ONE,
        "vectorcall",
        0,
        [key(EqRaises)],
        None,
        ("raised", EqBoom),
    ),
    (
        "another name whose __eq__ raises",
        ONE,
        "syntax",
        0,
        [key(EqRaises, "zz")],
        None,
        ("raised", EqBoom),
    ),
    (
        "the name, then an equal one whose __eq__ raises",
        ONE,
        "vectorcall",
        0,
        [key(I), key(EqRaises)],
        None,
        ("raised", EqBoom),
    ),
    (
        "an equal name whose __hash__ raises",
        ONE,
        "vectorcall",
        0,
        [key(HashRaises)],
        None,
        ("bound", "k0"),
    ),
    (
        "another name whose __hash__ raises",
        ONE,
        "vectorcall",
        0,
        [key(HashRaises, "zz")],
        None,
        unexpected("zz"),
    ),
    ("a keyword name that is not a string", ONE, "vectorcall", 0, [raw(1)], None, NOT_STRING),
    (
        "an unexpected name before one that is not a string",
        ONE,
        "vectorcall",
        0,
        [key(I, "zz"), raw(b"app")],
        None,
        unexpected("zz"),
    ),
    (
        "a name that is not a string before an unexpected one",
        ONE,
        "vectorcall",
        0,
        [raw(None), key(I, "zz")],
        None,
        NOT_STRING,
    ),
    ("a dictionary key that is not a string", ONE, "tp_call", 1, [raw(1)], None, DICT_NOT_STRING),
    (
        "the same through PyObject_VectorcallDict",
        ONE,
        "PyObject_VectorcallDict",
        0,
        [key(I), raw(1)],
        None,
        DICT_NOT_STRING,
    ),
    (
        "two positionals before a keyword whose __eq__ raises",
        ONE,
        "vectorcall",
        2,
        [key(EqRaises)],
        None,
        ("refused", "{name}() takes {word} 1 positional argument (2 given)"),
    ),
    ("one positional and an empty tuple of names", ONE, "vectorcall", 1, [], None, ("bound", "p0")),
    (
        "a long unexpected name, not shortened",
        ONE,
        "vectorcall",
        0,
        [key(I, "x" * 1000)],
        None,
        unexpected("x" * 1000),
    ),
    (
        "a name with a surrogate and a NUL",
        ONE,
        "vectorcall",
        0,
        [key(J, "\udcff\x00" + P)],
        None,
        unexpected("\udcff\x00{p}"),
    ),
    (
        "partial: a stored keyword, then the same one",
        ONE,
        "partial+syntax",
        0,
        [key(I), key(J)],
        (0, 1),
        ("bound", "k1"),
    ),
    (
        "partial: a stored keyword, then an equal one of another hash",
        ONE,
        "partial+vectorcall",
        0,
        [key(I), key(OtherHash)],
        (0, 1),
        MULTIPLE,
    ),
    (
        "partial: a stored positional, then the keyword",
        ONE,
        "partial+vectorcall",
        1,
        [key(J)],
        (1, 0),
        MULTIPLE,
    ),
    (
        "partial: a stored keyword, then a positional",
        ONE,
        "partial+syntax",
        1,
        [key(StrSub)],
        (0, 1),
        MULTIPLE,
    ),
    (
        "partial: a stored keyword, then one whose __hash__ raises",
        ONE,
        "partial+vectorcall",
        0,
        [key(I), key(HashRaises, "zz")],
        (0, 1),
        ("raised", HashBoom),
    ),
    (
        "no arguments",
        "required",
        "vectorcall",
        0,
        [],
        None,
        ("refused", "{name}() takes exactly 1 positional argument (0 given)"),
    ),
    ("no arguments", "optional", "tp_call", 0, [], None, ("bound", None)),
    (
        "no arguments and an empty tuple of names",
        "none",
        "vectorcall",
        0,
        [],
        None,
        ("bound", None),
    ),
    (
        "positionals and keywords: keywords refused first",
        "none",
        "vectorcall",
        2,
        [key(I, "app")],
        None,
        NO_KEYWORDS,
    ),
    (
        "a keyword whose __eq__ raises is never compared",
        "none",
        "vectorcall",
        0,
        [key(EqRaises, "app")],
        None,
        NO_KEYWORDS,
    ),
    ("a keyword name that is not a string", "none", "vectorcall", 0, [raw(1)], None, NO_KEYWORDS),
    ("a dictionary key that is not a string", "none", "syntax", 0, [raw(1)], None, DICT_NOT_STRING),
    (
        "three positionals",
        "none",
        "PyVectorcall_Call",
        3,
        [],
        None,
        ("refused", "{name}() takes no arguments (3 given)"),
    ),
    (
        "partial: a stored keyword",
        "none",
        "partial+vectorcall",
        0,
        [key(I, "app")],
        (0, 1),
        NO_KEYWORDS,
    ),
    (
        "partial: a stored positional",
        "none",
        "partial+syntax",
        1,
        [],
        (1, 0),
        ("refused", "{name}() takes no arguments (1 given)"),
    ),
]


def functions_for(which):
    if which == ONE:
        return [fn for fn in FUNCTIONS if fn.param is not None]
    if which == "required":
        return [fn for fn in FUNCTIONS if fn.required]
    if which == "optional":
        return [fn for fn in FUNCTIONS if fn.param is not None and not fn.required]
    return [fn for fn in FUNCTIONS if fn.param is None]


class NastyCases(Fixture):
    def test_table(self):
        for label, which, route, n, keys, held, expected in TABLE:
            for fn in functions_for(which):
                with self.subTest(label, function=fn.name, route=route):
                    param = fn.param or "app"
                    args = [Probe(f"p{i}") for i in range(n)]
                    pairs = [(make(param), Probe(f"k{i}")) for i, make in enumerate(keys)]
                    stored_args, stored_pairs = held or (0, 0)
                    case = Case(route, args, pairs, False, stored_args, stored_pairs)
                    self.assertEqual(case.route, route, "the case could not take its route")
                    values = {repr(v): v for v in args + [v for _, v in pairs]}
                    kind, detail = expected
                    if kind == "bound":
                        detail = values[detail] if detail else None
                    elif kind == "refused":
                        word = "exactly" if fn.required else "at most"
                        detail = detail.format(name=fn.name, p=param, word=word)
                    expect = case.expect(fn)
                    self.assertEqual(
                        (expect.kind, expect.detail),
                        (kind, detail),
                        "the model disagrees with the table",
                    )
                    self.assertEqual(check(fn, case)[1], [])


if __name__ == "__main__":
    unittest.main()
