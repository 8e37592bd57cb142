"""Shared helpers of the test suites: the module, subprocesses, a Tk root, tracebacks, and
the fake toolkit (a recording, fault-injecting stand-in for tkinter, the application object
and the host's functions)."""

import builtins
import collections
import contextlib
import ctypes
import ctypes.util
import functools
import gc
import os
import random
import subprocess
import sys
import textwrap
import tkinter
import types
import weakref

import tk_log_window
from event_pump import PATIENCE as PATIENCE  # the suites wait with it, so long at most
from event_pump import pump as pump

# As the README's example does; host_app/, on the suites' path, has the four already.
tk_log_window.install_host_modules()

import log_manager  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST_APP = os.path.join(ROOT, "host_app")
UNDER_SANITIZER = os.environ.get("LOG_MANAGER_VARIANT") == "asan"

_root = None


def tk_root():
    """One real, withdrawn Tk root per test process."""
    global _root
    if _root is None:
        _root = tkinter.Tk()
        _root.withdraw()
    return _root


class App:
    """The smallest application object the module works with."""

    def __init__(self, root=None):
        self.root = root if root is not None else tk_root()
        self.log_window = None


class _ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


_xlib = None


def close_request(window):
    """Sends `window` the close request a window manager sends when its close button is
    clicked (a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW) and lets Tk handle it."""
    global _xlib
    if _xlib is None:
        _xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        _xlib.XOpenDisplay.restype = ctypes.c_void_p
        _xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        _xlib.XInternAtom.restype = ctypes.c_ulong
        _xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        _xlib.XSendEvent.argtypes = [
            ctypes.c_void_p,
            ctypes.c_ulong,
            ctypes.c_int,
            ctypes.c_long,
            ctypes.POINTER(_XEvent),
        ]
        _xlib.XFlush.argtypes = [ctypes.c_void_p]
        _xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = _xlib.XOpenDisplay(window.winfo_screen().encode())
    if not display:
        raise RuntimeError("cannot open the X display")
    try:
        event = _XEvent()
        message = event.xclient
        message.type = 33  # ClientMessage
        message.window = int(window.wm_frame(), 16)
        message.message_type = _xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
        message.format = 32
        message.data[0] = _xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        message.data[1] = 0  # CurrentTime
        _xlib.XSendEvent(display, message.window, 0, 0, ctypes.byref(event))
        _xlib.XFlush(display)
    finally:
        _xlib.XCloseDisplay(display)


def pending_timers(root):
    """Tk's pending `after` timers, leaving out the redirector's own polling timer."""
    timers = set()
    for timer in root.tk.splitlist(root.tk.call("after", "info")):
        script = root.tk.splitlist(root.tk.call("after", "info", timer))[0]
        if "log_redirector" not in str(script):
            timers.add(timer)
    return timers


def fire_timer(root, timer):
    """Runs the callback of a pending `after` timer now instead of waiting for it, the way Tk
    runs it when the timer is due (errors go to report_callback_exception). Cancelled first,
    so that it does not run a second time; tkinter deletes its command once it has run."""
    script = root.tk.splitlist(root.tk.call("after", "info", timer))[0]
    root.tk.call("after", "cancel", timer)
    root.tk.call(script)


def callback_errors(test, root):
    """The exceptions of Tk callbacks, collected instead of printed until the test ends."""
    errors = []
    root.report_callback_exception = lambda kind, value, tb: errors.append(value)
    test.addCleanup(vars(root).pop, "report_callback_exception", None)
    return errors


def destroy_later(test, window):
    """Destroys a real window at the end of the test, unless it is gone already."""
    test.addCleanup(lambda: window.winfo_exists() and window.destroy())


def build_real(test, app):
    """create_log_window(app) on the real Tk; the window it leaves, even from a failed build,
    is destroyed at the end of the test."""
    try:
        return log_manager.create_log_window(app)
    finally:
        if isinstance(getattr(app, "log_window", None), tkinter.Toplevel):
            destroy_later(test, app.log_window)


def descendants(widget):
    """Every real widget inside `widget`, depth first."""
    for child in widget.winfo_children():
        yield child
        yield from descendants(child)


def log_text(app):
    """What the log window shows once the output queued on this thread has been inserted."""
    app.root.update_idletasks()
    return app.text_area.get("1.0", "end-1c")


@contextlib.contextmanager
def kept_streams():
    """Puts sys.stdout and sys.stderr back afterwards: every build installs a redirector there."""
    streams = sys.stdout, sys.stderr
    try:
        yield
    finally:
        sys.stdout, sys.stderr = streams


def record_of(func):
    """The closure record among what the collector sees of a nested function."""
    records = [r for r in gc.get_referents(func) if type(r).__name__ == "create_log_window_scope"]
    if len(records) != 1:
        raise AssertionError(f"expected one closure record, found {records!r}")
    return records[0]


def entries(exc):
    """The traceback of `exc` as (name, file, line) triples, innermost last."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        out.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return out


def module_entries(exc):
    """Only the entries that the module itself added."""
    return [e for e in entries(exc) if e[1] == "log_manager.py"]


FUZZ_SEED_VARIABLE = "LOG_MANAGER_FUZZ_SEED"


def fuzz_seed():
    """The seed of a fuzz run: the one LOG_MANAGER_FUZZ_SEED names, to replay a run, else new."""
    text = os.environ.get(FUZZ_SEED_VARIABLE, "").strip()
    return int(text) if text else random.SystemRandom().randrange(2**32)


def run_python(code, *, env=None, timeout=120):
    """Runs `code` in a fresh interpreter with the suite's import path and environment."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
    )


class Rebind:
    """Context manager that rebinds module globals of log_manager and restores them."""

    _missing = object()

    def __init__(self, **names):
        self.names = names
        self.saved = {}

    def __enter__(self):
        for name, value in self.names.items():
            self.saved[name] = log_manager.__dict__.get(name, self._missing)
            if value is self._missing:
                log_manager.__dict__.pop(name, None)
            else:
                setattr(log_manager, name, value)
        return self

    def __exit__(self, *exc):
        for name, value in self.saved.items():
            if value is self._missing:
                log_manager.__dict__.pop(name, None)
            else:
                setattr(log_manager, name, value)
        return False


DELETED = Rebind._missing


@contextlib.contextmanager
def builtins_bound(**names):
    """Sets (or, with DELETED, removes) builtins for the duration of the block: the second
    place the module looks a global up."""
    saved = {name: builtins.__dict__.get(name, DELETED) for name in names}
    for name, value in names.items():
        if value is DELETED:
            builtins.__dict__.pop(name, None)
        else:
            builtins.__dict__[name] = value
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is DELETED:
                builtins.__dict__.pop(name, None)
            else:
                builtins.__dict__[name] = value


class Boom(Exception):
    """Injected by a fake; the module has to pass it on unchanged. `latest()` is the last one
    made (held weakly, so that no traceback outlives its test)."""

    _latest = None

    def __init__(self, *args):
        super().__init__(*args)
        Boom._latest = weakref.ref(self)

    @classmethod
    def latest(cls):
        return cls._latest and cls._latest()


def always_fails(*args, **kwargs):
    """A host function that fails at every call, with a fresh Boom."""
    raise Boom("host function")


def ignore(*args, **kwargs):
    """A host function that does nothing."""


class BadTruth:
    """A value whose truth test raises."""

    def __bool__(self):
        raise Boom("truth test")


class Falsy:
    """A false log_window that fails the test if the module uses it any further."""

    def __bool__(self):
        return False

    def __getattr__(self, name):
        raise AssertionError(f"{name} read on a false log_window")


def failure(call, *args, **kwargs):
    """The exception `call` raises, with its traceback (assertRaises drops it)."""
    try:
        call(*args, **kwargs)
    except Exception as exc:
        return exc
    raise AssertionError(f"{getattr(call, '__name__', call)} did not fail")


class Untouchable:
    """A module global that fails the test at any use."""

    def __init__(self, what):
        self.what = what

    def __getattr__(self, name):
        raise AssertionError(f"{self.what}.{name} used")

    def __call__(self, *args, **kwargs):
        raise AssertionError(f"{self.what} called")


class Unformattable:
    """A stored value whose text form cannot be made."""

    def __format__(self, how):
        raise Boom("format")


class Pieces:
    """A geometry reply whose split gives chosen results, per separator."""

    def __init__(self, by_separator):
        self.by_separator = by_separator

    def split(self, separator):
        return self.by_separator[separator]

    def __repr__(self):
        return f"Pieces({self.by_separator!r})"


class Store:
    """An in-memory configuration: load hands out a fresh mapping of what it holds, save keeps
    the mapping it is given. With `history` it also keeps, in order, every mapping it handed
    out (loaded) and was given (saved)."""

    def __init__(self, data=(), history=False):
        self.data = dict(data)
        self.loaded = [] if history else None
        self.saved = [] if history else None

    def load(self):
        config = dict(self.data)
        if self.loaded is not None:
            self.loaded.append(config)
        return config

    def save(self, config):
        if self.saved is not None:
            self.saved.append(config)
        self.data = config


class ModuleWith:
    """A module with some of its attributes replaced: tkinter with a class of the test's."""

    def __init__(self, module, **replaced):
        self.module, self.replaced = module, replaced

    def __getattr__(self, name):
        if name in self.replaced:
            return self.replaced[name]
        return getattr(self.module, name)


class RecordingToplevel(tkinter.Toplevel):
    """A real Toplevel that also keeps every function handed to bind and protocol, in order,
    by event sequence or protocol name (tkinter's own close handler first among those)."""

    def keep(self, key, func):
        vars(self).setdefault("handed", {}).setdefault(key, []).append(func)

    def bind(self, sequence=None, func=None, add=None):
        if func is not None:
            self.keep(sequence, func)
        return super().bind(sequence, func, add)

    def protocol(self, name=None, func=None):
        if func is not None:
            self.keep(name, func)
        return super().protocol(name, func)


@contextlib.contextmanager
def real_tk_host(store=None, **names):
    """The real tkinter (its Toplevel a RecordingToplevel) with the host's functions faked
    where a test is not about them: the configuration in `store` (without one, the host's
    own), the output going to a FakeRedirector, no start-up prints. `names` rebinds more, or
    these otherwise. sys.stdout and sys.stderr are put back afterwards."""
    if store is None:
        import config_manager

        load, save = config_manager.load_config, config_manager.save_config
    else:
        load, save = store.load, store.save
    bound = dict(
        tk=ModuleWith(tkinter, Toplevel=RecordingToplevel),
        load_config=load,
        save_config=save,
        TextAreaRedirector=FakeRedirector,
        initial_setup_prints=ignore,
    )
    bound.update(names)
    with kept_streams(), Rebind(**bound):
        yield


# ---------------------------------------------------------------------------------------
# The fake toolkit. Every fake reports each step it takes to one Recorder, as a
# Call(name, args, kwargs), in order, and the recorder raises at the steps it is told to.
# The steps are named:
#   "<widget> = <Class>"           a widget made (its master and options)
#   "<widget>.<method>"            a method of a widget called
#   "<widget>.<method> looked up"  for the widgets named in Recorder(lookups=...) only
#   "read <name>", "write <name>"  an attribute of the application object (written: the value)
#   "config.get"                   the configuration that load_config handed out asked
#   "sys.stdout", "sys.stderr"     a stream of the module's `sys` set (the value)
#   "_", "load_config", "save_config", "TextAreaRedirector", "initial_setup_prints"
#                                  the host's functions, called
# Widgets are named as the build names them: "window", "shadow", "main_frame", ...

Call = collections.namedtuple("Call", "name args kwargs")

# What a build makes of each class, in order; a widget beyond these is "<class><n>".
WIDGET_NAMES = {
    "Toplevel": ["window"],
    "Canvas": ["shadow"],
    "Frame": ["main_frame", "btn_frame"],
    "Label": ["title_label", "feedback_label"],
    "ScrolledText": ["text_area"],
    "Button": ["btn_copy", "btn_clear"],
}
SCREEN = (1920, 1080)


class Token:
    """A plain stand-in object that shows its name."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"<{self.name}>"


FAKE_ROOT = Token("root")
STDOUT_BEFORE, STDERR_BEFORE = Token("stdout before"), Token("stderr before")


def marked(text):
    """The fake host's translation: the text, marked."""
    return f"<{text}>"


def as_written(text):
    """A translation that leaves the text as it is."""
    return text


_step_names = {}


def step_name(subject, joint, what):
    """The step name subject + joint + what ("window.title", "shadow = Canvas"), made once:
    a fake that keeps nothing makes no text either."""
    by_subject = _step_names.get(joint)
    if by_subject is None:
        by_subject = _step_names[joint] = {}
    by_what = by_subject.get(subject)
    if by_what is None:
        by_what = by_subject[subject] = {}
    name = by_what.get(what)
    if name is None:
        name = by_what[what] = f"{subject}{joint}{what}"
    return name


def raise_or_return(value, step=None):
    """An exception class is raised fresh (an instance raised again would gather the
    traceback entries of every raise), an exception instance as it is; other values are
    returned."""
    if isinstance(value, type) and issubclass(value, BaseException):
        raise value(f"injected at {step}") if step else value()
    if isinstance(value, BaseException):
        raise value
    return value


class _Plan:
    def __init__(self, error, nth, args, kwargs):
        self.error, self.nth, self.args, self.kwargs = error, nth, args, kwargs
        self.seen = 0

    def due(self, args, kwargs):
        if self.args and tuple(args[: len(self.args)]) != self.args:
            return False
        if self.kwargs and any(
            (kwargs or {}).get(key, self) != value for key, value in self.kwargs.items()
        ):
            return False
        self.seen += 1
        return self.nth is None or self.seen == self.nth


class Recorder:
    """Where the fakes of one test report their steps. With record=False it keeps nothing
    (nor do the fakes that report to it), for the repeat checks, where anything kept would
    show as a leak; the failures it was told of still happen."""

    def __init__(self, record=True, lookups=()):
        self.calls = [] if record else None
        self.lookups = frozenset(lookups)
        self.plans, self.hooks, self.every_step = {}, {}, None
        self.armed = False  # any failure or hook to look for

    @property
    def keeps(self):
        return self.calls is not None

    def wants(self, name):
        """Whether step `name` matters: it is recorded, or may fail, or has a hook. The fakes
        skip what they would make only for a step when it does not: the repeat checks run
        them by the thousand, and under the sanitizer every allocation costs."""
        return self.calls is not None or (
            self.armed and (self.every_step is not None or name in self.plans or name in self.hooks)
        )

    def fail(self, name, error=Boom, *, nth=None, args=(), kwargs=None):
        """Makes step `name` raise `error` (see raise_or_return), at each call or only at the
        nth; only calls whose positionals start with `args` and whose keywords include
        `kwargs` count."""
        self.plans.setdefault(name, []).append(_Plan(error, nth, tuple(args), kwargs or {}))
        self.armed = True

    def fail_every_step(self, error):
        self.every_step, self.armed = error, True

    def forget_failures(self):
        self.plans.clear()
        self.every_step, self.armed = None, bool(self.hooks)

    def after_step(self, name, action):
        """Calls action() once, right after the first step `name` from now on."""
        self.hooks.setdefault(name, []).append(action)
        self.armed = True

    def step(self, name, args=(), kwargs=None, result=None):
        if self.calls is not None:
            self.calls.append(Call(name, tuple(args), dict(kwargs) if kwargs else {}))
        if self.armed:
            if self.every_step is not None:
                raise_or_return(self.every_step, name)
            plans = self.plans.get(name)
            if plans:
                for plan in plans:
                    if plan.due(args, kwargs):
                        raise_or_return(plan.error, name)
            if name in self.hooks:
                for action in self.hooks.pop(name):
                    action()
        return result

    def names(self):
        return [call.name for call in self.calls]

    def entries(self):
        """The calls as (name, *args), with the keywords as a dict at the end if any."""
        return [
            (name, *args, kwargs) if kwargs else (name, *args) for name, args, kwargs in self.calls
        ]

    def clear(self):
        self.calls.clear()


class FakeWidget:
    """A widget of the fake toolkit. Each method call is the step "<name>.<method>"; then the
    widget does and answers what Tk would where the module looks: it keeps the functions bound
    to events and protocols (`bindings`), its options as given (the dict itself) and as
    configured (`options`), a text widget's `text`; its window keeps the commands of the
    buttons inside it (`commands`), the callbacks handed to `after` (`timers`; the last only,
    on a recorder that keeps nothing), the `clipboard` and the geometry set
    (`reported_geometry`, Tk's 1x1+0+0 at first). A method can be given an answer (see
    answer()); an answer, `exists` or `reported_geometry` that is an exception is raised
    instead. `fails` names methods that raise Boom."""

    # What Tk answers before anything is set; given as `state`, a widget's own. A widget
    # makes its own answers and bindings only when it has some: a build makes thousands of
    # widgets in the repeat checks, and under the sanitizer every allocation costs.
    exists, screen, reported_geometry, text, clipboard = 1, SCREEN, "1x1+0+0", "", ""
    STATE = frozenset(["exists", "screen", "reported_geometry", "text", "clipboard"])
    answers = bindings = types.MappingProxyType({})

    def __init__(
        self, recorder=None, name="window", master=None, options=None, *, fails=(), **state
    ):
        self.recorder = Recorder(record=False) if recorder is None else recorder
        self.name = name
        self.master = master
        self.options = {} if options is None else options
        if isinstance(master, FakeWidget):
            # The window itself, not kept by the window: a widget that referred to itself
            # would be freed by the collector only, and the build's functions it holds with it.
            window = self._toplevel = master.window
        else:
            window, self._toplevel = self, None
            self.commands, self.timers, self.made = [], [], {}
        if state:
            if not state.keys() <= self.STATE:
                raise TypeError(f"no such widget state: {sorted(state.keys() - self.STATE)}")
            for key, value in state.items():
                setattr(self, key, value)
        if fails:  # (even an empty loop makes an iterator)
            for method in fails:
                self.recorder.fail(f"{name}.{method}")
        if "command" in self.options:
            window.commands.append(self.options["command"])

    def answer(self, method, value):
        """What calls of `method` return from now on."""
        if self.answers is FakeWidget.answers:
            self.answers = {}
        self.answers[method] = value

    def __repr__(self):
        return f"<fake {self.name}>"

    @property
    def window(self):
        return self if self._toplevel is None else self._toplevel

    def _wanted(self, method):
        """The step of `method` if it matters, else None."""
        step = step_name(self.name, ".", method)
        return step if self.recorder.wants(step) else None

    def _answer(self, method, value):
        if method in self.answers:
            value = self.answers[method]
        return raise_or_return(value)

    # The Tk methods the module calls; those whose answers or effects it depends on have
    # tkinter's signatures (*args and **kwargs would be made at every call, and the repeat
    # checks make thousands), and their step records the arguments given, up to the last one
    # not None. No __getattr__: then every method found from C would be a new bound method.

    def winfo_exists(self):
        if step := self._wanted("winfo_exists"):
            self.recorder.step(step)
        return self._answer("winfo_exists", self.exists)

    def winfo_screenwidth(self):
        if step := self._wanted("winfo_screenwidth"):
            self.recorder.step(step)
        return self._answer("winfo_screenwidth", self.screen[0])

    def winfo_screenheight(self):
        if step := self._wanted("winfo_screenheight"):
            self.recorder.step(step)
        return self._answer("winfo_screenheight", self.screen[1])

    def geometry(self, new_geometry=None):
        if step := self._wanted("geometry"):
            self.recorder.step(step, given(new_geometry))
        if new_geometry is None:
            return self._answer("geometry", self.reported_geometry)
        self.reported_geometry = new_geometry
        return self._answer("geometry", "")

    def _keep_binding(self, key, func):
        if self.bindings is FakeWidget.bindings:
            self.bindings = {}
        self.bindings[key] = func

    def bind(self, sequence=None, func=None, add=None):
        if step := self._wanted("bind"):
            self.recorder.step(step, given(sequence, func, add))
        self._keep_binding(sequence, func)
        return self._answer("bind", None)

    def protocol(self, name=None, func=None):
        if step := self._wanted("protocol"):
            self.recorder.step(step, given(name, func))
        self._keep_binding(name, func)
        return self._answer("protocol", None)

    def after(self, ms, func=None, *args):
        if step := self._wanted("after"):
            self.recorder.step(step, given(ms, func, *args))
        timers = self.window.timers
        if not self.recorder.keeps:
            timers.clear()
        timers.append(func)
        return self._answer("after", step_name("after", "#", len(timers)))

    def config(self, cnf=None, **options):
        if step := self._wanted("config"):
            self.recorder.step(step, given(cnf), options)
        self.options.update(options)
        return self._answer("config", None)

    def configure(self, cnf=None, **options):
        if step := self._wanted("configure"):
            self.recorder.step(step, given(cnf), options)
        self.options.update(options)
        return self._answer("configure", None)

    def cget(self, key):
        if step := self._wanted("cget"):
            self.recorder.step(step, (key,))
        return self._answer("cget", self.options[key])

    def clipboard_clear(self):
        if step := self._wanted("clipboard_clear"):
            self.recorder.step(step)
        self.window.clipboard = ""
        return self._answer("clipboard_clear", None)

    def clipboard_append(self, string):
        if step := self._wanted("clipboard_append"):
            self.recorder.step(step, (string,))
        self.window.clipboard += string
        return self._answer("clipboard_append", None)

    def get(self, index1, index2=None):
        if step := self._wanted("get"):
            self.recorder.step(step, given(index1, index2))
        return self._answer("get", self.text)

    def insert(self, index, chars, *tags):
        if step := self._wanted("insert"):
            self.recorder.step(step, (index, chars, *tags))
        self.text += chars
        return self._answer("insert", None)

    def delete(self, index1, index2=None):
        if step := self._wanted("delete"):
            self.recorder.step(step, given(index1, index2))
        self.text = ""
        return self._answer("delete", None)


def given(*values):
    """The arguments of a call as given: its values up to the last one not None."""
    end = len(values)
    while end and values[end - 1] is None:
        end -= 1
    return values[:end]


def _plain_method(method):
    def call(self, *args, **kwargs):
        if step := self._wanted(method):
            self.recorder.step(step, args, kwargs)
        return self._answer(method, None)

    call.__name__ = call.__qualname__ = method
    return call


for _method in ("deiconify", "lift", "title", "withdraw", "place", "pack", "destroy"):
    setattr(FakeWidget, _method, _plain_method(_method))

TK_METHODS = frozenset(
    name for name, value in vars(FakeWidget).items() if callable(value) and name[0] != "_"
) - {"answer"}


class LookedUp(FakeWidget):
    """A FakeWidget whose method look-ups are steps too, "<name>.<method> looked up", before
    the call: a toolkit makes one for each widget name in Recorder(lookups=...)."""

    def __getattribute__(self, attr):
        if attr in TK_METHODS:
            recorder, name = (object.__getattribute__(self, key) for key in ("recorder", "name"))
            try:
                recorder.step(step_name(name, ".", attr + " looked up"))
            except AttributeError as exc:
                # Python would take an AttributeError from here for "try __getattr__".
                object.__setattr__(self, "_failed_lookup", exc)
                raise
        return object.__getattribute__(self, attr)

    def __getattr__(self, attr):
        error = vars(self).pop("_failed_lookup", None)
        raise error if error is not None else AttributeError(attr)


class FakeTk:
    """Stands in for tkinter (or tkinter.scrolledtext): each of its `classes` makes a
    FakeWidget, the step "<name> = <Class>" (master and options); a class it lacks raises
    `missing`, AttributeError as a module without it would, or LayoutReached for a test that
    looks at the first steps only. `widgets` has the last widget made under each name."""

    def __init__(self, recorder, classes, *, missing=AttributeError, screen=SCREEN):
        self.recorder, self.classes, self.missing = recorder, set(classes), missing
        self.screen = screen
        self.widgets = {}

    def remove(self, cls):
        self.classes.discard(cls)
        vars(self).pop(cls, None)

    def __getattr__(self, cls):
        if cls.startswith("_") or cls not in self.classes:
            raise self.missing(f"fake tk without {cls}")
        maker = functools.partial(self.make, cls)
        setattr(self, cls, maker)  # found directly from now on
        return maker

    def make(self, cls, master=None, *args, **options):
        names, recorder = WIDGET_NAMES.get(cls, ()), self.recorder
        if cls == "Toplevel" or not isinstance(master, FakeWidget):
            name = names[0] if names else cls.lower()
        else:
            made = master.window.made
            n = made[cls] = made.get(cls, -1) + 1
            name = names[n] if n < len(names) else f"{cls.lower()}{n + 1}"
        step = step_name(name, " = ", cls)
        if recorder.wants(step):
            recorder.step(step, (master, *args), options)
        kind = LookedUp if name in recorder.lookups else FakeWidget
        widget = kind(recorder, name, master, options)
        if self.screen != SCREEN:
            widget.screen = self.screen
        if self.recorder.keeps:
            self.widgets[name] = widget
        return widget


class LayoutReached(Exception):
    """A fake tk with Toplevel alone was asked for another class: the build went past its
    first steps, which is as far as the test looks."""


class FakeApp:
    """The application object: each read and write of an attribute is a step ("read root",
    "write log_window" with the value); reading one it does not hold raises AttributeError.
    `held` is what it holds, for a test to look at without a step."""

    def __init__(self, recorder=None, **held):
        object.__setattr__(self, "recorder", recorder or Recorder(record=False))
        object.__setattr__(self, "held", {"root": FAKE_ROOT, "log_window": None, **held})

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        self.recorder.step(step_name("read", " ", name))
        try:
            return self.held[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self.recorder.step(step_name("write", " ", name), (value,))
        self.held[name] = value

    def __delattr__(self, name):
        del self.held[name]


def fake_app(window=None, *, fail_read=None):
    """A FakeApp holding `window` (True: a fake window of its own), on its window's recorder
    if that is a fake, else on a new one; with fail_read, read number `fail_read` of
    log_window raises."""
    recorder = window.recorder if isinstance(window, FakeWidget) else Recorder()
    if window is True:
        window = FakeWidget(recorder)
    if fail_read is not None:
        recorder.fail("read log_window", nth=fail_read)
    return FakeApp(recorder, log_window=window)


def fails_at(name, **plan):
    """For a table of failures: a setup that makes step `name` of the fakes on its target's
    recorder fail (a host, an app or a widget; `plan` as for Recorder.fail)."""
    return lambda target: target.recorder.fail(name, **plan)


class FakeConfig(dict):
    """What the fake load_config hands out: a dict whose get is the step "config.get"."""

    __slots__ = ("recorder",)

    def __init__(self, recorder, stored=()):
        super().__init__(stored)
        self.recorder = recorder

    def get(self, key, default=None, *rest):
        self.recorder.step("config.get", (key, default, *rest))
        return dict.get(self, key, default, *rest)


class FakeSys:
    """The module's `sys`: setting one of its attributes is the step "sys.<name>"."""

    def __init__(self, recorder, stdout=STDOUT_BEFORE, stderr=STDERR_BEFORE):
        object.__setattr__(self, "recorder", recorder)
        object.__setattr__(self, "stdout", stdout)
        object.__setattr__(self, "stderr", stderr)

    def __setattr__(self, name, value):
        step = step_name("sys", ".", name)
        if self.recorder.wants(step):
            self.recorder.step(step, (value,))
        object.__setattr__(self, name, value)


class FakeRedirector:
    """The redirector's stand-in: takes what the host's takes, keeps nothing."""

    __slots__ = ()

    def __init__(self, *args, **kwargs):
        pass

    def write(self, text):
        return len(text)

    def flush(self):
        pass


class FakeHost:
    """Every global a build looks up, faked on one recorder: tk, scrolledtext, sys, `_` (which
    translates with `say`), load_config (a FakeConfig of what `store` holds, or `config`),
    save_config (into `store`), TextAreaRedirector (a FakeRedirector, kept as `redirector`) and
    initial_setup_prints. `names` is for Rebind; `build(app)` runs a build on them. With
    first_steps_only, tk has Toplevel alone (see LayoutReached)."""

    def __init__(
        self,
        stored=(),
        *,
        record=True,
        say=marked,
        screen=SCREEN,
        first_steps_only=False,
        lookups=(),
        config=None,
    ):
        self.recorder = Recorder(record, lookups)
        self.store = Store(stored)
        self.config, self.say, self.redirector = config, say, None
        widgets = (
            ["Toplevel"] if first_steps_only else ["Toplevel", "Canvas", "Frame", "Label", "Button"]
        )
        missing = LayoutReached if first_steps_only else AttributeError
        self.tk = FakeTk(self.recorder, widgets, missing=missing, screen=screen)
        self.scrolledtext = FakeTk(self.recorder, ["ScrolledText"], missing=missing)
        self.sys = FakeSys(self.recorder)
        self.names = dict(
            tk=self.tk,
            scrolledtext=self.scrolledtext,
            sys=self.sys,
            _=self.translate,
            load_config=self.load_config,
            save_config=self.save_config,
            TextAreaRedirector=self.make_redirector,
            initial_setup_prints=self.initial_setup_prints,
        )

    def fail(self, *args, **kwargs):
        self.recorder.fail(*args, **kwargs)

    def widget(self, name):
        return self.tk.widgets.get(name) or self.scrolledtext.widgets[name]

    def app(self, **held):
        return FakeApp(self.recorder, **held)

    def translate(self, text):
        if self.recorder.wants("_"):
            self.recorder.step("_", (text,))
        return self.say(text)

    def load_config(self):
        self.recorder.step("load_config")
        if self.config is not None:
            return self.config
        if not self.recorder.wants("config.get"):
            return self.store.load()
        return FakeConfig(self.recorder, self.store.load())

    def save_config(self, config):
        if self.recorder.wants("save_config"):
            self.recorder.step("save_config", (config,))
        self.store.save(config)

    def make_redirector(self, *args, **kwargs):
        self.recorder.step("TextAreaRedirector", args, kwargs)
        self.redirector = FakeRedirector(*args, **kwargs)
        return self.redirector

    def initial_setup_prints(self, *args, **kwargs):
        self.recorder.step("initial_setup_prints", args, kwargs)

    def build(self, app, **names):
        """create_log_window(app) on the fakes (and `names`); a build that reaches past the
        first steps of a first_steps_only host returns None."""
        with Rebind(**{**self.names, **names}):
            try:
                return log_manager.create_log_window(app)
            except LayoutReached:
                return None
