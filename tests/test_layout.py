"""The widgets of a built log window, and the build's steps from the shadow canvas on."""

import collections
import sys
import tkinter
import tkinter.scrolledtext
import unittest

import log_manager
from support import (
    DELETED,
    STDERR_BEFORE,
    STDOUT_BEFORE,
    WIDGET_NAMES,
    App,
    Boom,
    FakeHost,
    ModuleWith,
    Rebind,
    Store,
    Token,
    as_written,
    callback_errors,
    close_request,
    destroy_later,
    failure,
    log_text,
    marked,
    module_entries,
    pending_timers,
    pump,
    tk_root,
)

TITLE = "Log do Tessaline \U0001f58b\ufe0f"
COPY, CLEAR = "Copiar Log", "Limpar Log"
BUILD = ("log_manager.create_log_window", "log_manager.py")
W, H, X, Y = "log_window_width", "log_window_height", "log_window_x", "log_window_y"
CLASSES = {
    "Canvas": tkinter.Canvas,
    "Frame": tkinter.Frame,
    "Label": tkinter.Label,
    "Button": tkinter.Button,
    "ScrolledText": tkinter.scrolledtext.ScrolledText,
}


def button_options(bg, active_bg):
    return [
        ("font", ("Segoe UI", 10, "bold")),
        ("bg", bg),
        ("fg", "#fff"),
        ("relief", "flat"),
        ("padx", 16),
        ("pady", 6),
        ("activebackground", active_bg),
        ("activeforeground", "#fff"),
    ]


def layout(width, height, say, copy_log=None, clear_log=None):
    """Every widget a build adds, in order of creation:
    name, class, parent, constructor options, geometry manager, its options."""
    return [
        (
            "shadow",
            "Canvas",
            "window",
            [("width", width), ("height", height), ("bg", "#F8FAFC"), ("highlightthickness", 0)],
            "place",
            [("x", 8), ("y", 8)],
        ),
        (
            "main_frame",
            "Frame",
            "window",
            [
                ("bg", "#ffffff"),
                ("padx", 20),
                ("pady", 20),
                ("highlightthickness", 2),
                ("highlightbackground", "#E2E8F0"),
            ],
            "place",
            [("x", 0), ("y", 0), ("width", width), ("height", height)],
        ),
        (
            "title_label",
            "Label",
            "main_frame",
            [
                ("text", say(TITLE)),
                ("font", ("Segoe UI", 16, "bold")),
                ("bg", "#ffffff"),
                ("fg", "#2563EB"),
            ],
            "pack",
            [("pady", (0, 12))],
        ),
        (
            "text_area",
            "ScrolledText",
            "main_frame",
            [
                ("state", "disabled"),
                ("wrap", "word"),
                ("bg", "#F8FAFC"),
                ("fg", "#222"),
                ("font", ("Segoe UI Mono", 11)),
                ("relief", "flat"),
                ("borderwidth", 0),
                ("height", 1),
            ],
            "pack",
            [("expand", True), ("fill", "both"), ("pady", (0, 12))],
        ),
        (
            "btn_frame",
            "Frame",
            "main_frame",
            [("bg", "#ffffff")],
            "pack",
            [("fill", "x"), ("pady", (0, 8))],
        ),
        (
            "btn_copy",
            "Button",
            "btn_frame",
            [("text", say(COPY)), ("command", copy_log), *button_options("#2563EB", "#1746A2")],
            "pack",
            [("side", "left"), ("padx", (0, 10))],
        ),
        (
            "btn_clear",
            "Button",
            "btn_frame",
            [("text", say(CLEAR)), ("command", clear_log), *button_options("#64748B", "#475569")],
            "pack",
            [("side", "left")],
        ),
        # The feedback starts blank; only its later confirmations are translated.
        (
            "feedback_label",
            "Label",
            "btn_frame",
            [("text", ""), ("font", ("Segoe UI", 10)), ("bg", "#ffffff"), ("fg", "#2563EB")],
            "pack",
            [("side", "right"), ("padx", (10, 0))],
        ),
    ]


def typed(value):
    """`value` with every plain scalar paired with its type, so that 1 == True no longer
    holds and a list of options is not equal to a tuple; other objects compare by identity."""
    if isinstance(value, (tuple, list)):
        return type(value)(typed(v) for v in value)
    if isinstance(value, (str, int, float)):
        return (type(value), value)
    return value


# ---------------------------------------------------------------------------------------------
# On the fake toolkit. The trace is seen here as (key, positional arguments, keyword items in
# order): a step's name, a translation's with its text, and " #n" for the n-th time of a key.


def key_of(call):
    return f"_ {call.args[0]}" if call.name == "_" else call.name


def keyed(recorder):
    seen, trace = collections.Counter(), []
    for call in recorder.calls:
        key = key_of(call)
        seen[key] += 1
        if seen[key] > 1:
            key = f"{key} #{seen[key]}"
        trace.append((key, call.args, list(call.kwargs.items())))
    return trace


def keys(trace):
    return [key for key, args, kwargs in trace]


def from_binding(host):
    """The trace from the "<Configure>" binding on, which is where this file looks."""
    trace = keyed(host.recorder)
    return trace[keys(trace).index("window.bind") :]


def layout_host(stored=(), fail=None, drop=None, lacks=None, when=None, sys=None):
    """One build on the fakes, the window's texts translated as marked.

    fail: the key of the step that raises host.error.
    drop: a module global deleted, at the start or once the step `when` has run.
    lacks: a class missing from the fake tk (or scrolledtext), at the start or after `when`.
    sys: what the module global sys is instead of the recording fake.
    """
    host = FakeHost(stored)
    host.error = Boom(f"injected at {fail}")
    if fail is not None:
        name, _, nth = fail.partition(" #")
        text = name[2:] if name.startswith("_ ") else None
        host.fail(
            "_" if text else name,
            host.error,
            nth=int(nth or 1),
            args=[text] if text else [],
        )
    if sys is not None:
        host.names["sys"] = sys
    module = host.scrolledtext if lacks == "ScrolledText" else host.tk
    if when is not None:
        host.recorder.after_step(when, lambda: drop and log_manager.__dict__.pop(drop))
        host.recorder.after_step(when, lambda: lacks and module.remove(lacks))
    else:
        if drop is not None:
            host.names[drop] = DELETED
        if lacks is not None:
            module.remove(lacks)
    return host


# The steps of a build from the binding on, by source line.
STEP_KEYS = [
    "window.bind",  # 44
    "read log_window #7",
    "shadow = Canvas",
    "shadow.place",  # 45, 46
    "read log_window #8",
    "main_frame = Frame",
    "main_frame.place",  # 48, 49
    "main_frame.lift",  # 50
    f"_ {TITLE} #2",
    "title_label = Label",
    "title_label.pack",  # 52, 53
    "text_area = ScrolledText",
    "write text_area",  # 55
    "read text_area",
    "text_area.pack",  # 65
    "read text_area #2",
    "read log_window #9",
    "TextAreaRedirector",  # 66
    "sys.stdout",
    "sys.stderr",  # 67, 68
    "btn_frame = Frame",
    "btn_frame.pack",  # 70, 71
    f"_ {COPY}",
    "btn_copy = Button",
    "btn_copy.pack",  # 86, 87
    f"_ {CLEAR}",
    "btn_clear = Button",
    "btn_clear.pack",  # 88, 89
    "feedback_label = Label",
    "feedback_label.pack",  # 90, 91
    "read log_window #10",
    "window.protocol",  # 92
    "initial_setup_prints",  # 93
]


UNSET = Token("unset")


class Size(int):
    """A stored size that is no plain int, to see the very object reach the widgets."""


class Steps(unittest.TestCase):
    def test_widgets_options_and_geometry_calls_in_order(self):
        host = layout_host(stored={W: Size(1000), H: Size(700)})
        app = host.app()
        self.assertIsNone(host.build(app))
        trace = from_binding(host)
        self.assertEqual(keys(trace), STEP_KEYS)
        steps = {key: (args, kwargs) for key, args, kwargs in trace}
        copy_log = dict(steps["btn_copy = Button"][1])["command"]
        clear_log = dict(steps["btn_clear = Button"][1])["command"]
        close = steps["window.protocol"][0][1]
        for callback, qualname in [
            (copy_log, "create_log_window.<locals>.copy_log"),
            (clear_log, "create_log_window.<locals>.clear_log"),
            (close, "create_log_window.<locals>.<lambda>"),
        ]:
            self.assertIs(type(callback), type(log_manager.create_log_window))
            self.assertEqual(callback.__qualname__, qualname)

        width, height = host.store.data[W], host.store.data[H]
        w = {name: host.widget(name) for names in WIDGET_NAMES.values() for name in names}
        tables = {
            name: (cls, parent, options, manager, placement)
            for name, cls, parent, options, manager, placement in layout(
                width, height, marked, copy_log, clear_log
            )
        }

        def made(name):
            cls, parent, options, _, _ = tables[name]
            return (f"{name} = {cls}", (w[parent],), options)

        def managed(name):
            _, _, _, manager, placement = tables[name]
            return (f"{name}.{manager}", (), placement)

        def plain(key, *args):
            return (key, args, [])

        self.assertEqual(
            typed(trace),
            typed(
                [
                    plain("window.bind", "<Configure>", trace[0][1][1]),
                    plain("read log_window #7"),
                    made("shadow"),
                    managed("shadow"),
                    plain("read log_window #8"),
                    made("main_frame"),
                    managed("main_frame"),
                    plain("main_frame.lift"),
                    plain(f"_ {TITLE} #2", TITLE),
                    made("title_label"),
                    managed("title_label"),
                    made("text_area"),
                    plain("write text_area", w["text_area"]),
                    plain("read text_area"),
                    managed("text_area"),
                    plain("read text_area #2"),
                    plain("read log_window #9"),
                    plain("TextAreaRedirector", w["text_area"], w["window"]),
                    plain("sys.stdout", host.redirector),
                    plain("sys.stderr", host.redirector),
                    made("btn_frame"),
                    managed("btn_frame"),
                    plain(f"_ {COPY}", COPY),
                    made("btn_copy"),
                    managed("btn_copy"),
                    plain(f"_ {CLEAR}", CLEAR),
                    made("btn_clear"),
                    managed("btn_clear"),
                    made("feedback_label"),
                    managed("feedback_label"),
                    plain("read log_window #10"),
                    plain("window.protocol", "WM_DELETE_WINDOW", close),
                    plain("initial_setup_prints", app),
                ]
            ),
        )
        # The sizes are the configuration's own objects, not copies or the window's size.
        for key in ("shadow = Canvas", "main_frame.place"):
            options = dict(steps[key][1])
            self.assertIs(options["width"], width)
            self.assertIs(options["height"], height)

    def test_order_of_host_calls(self):
        host = layout_host()
        app = host.app()
        host.build(app)
        host_keys = (
            "read root",
            "write ",
            "_ ",
            "load_config",
            "config.get",
            "TextAreaRedirector",
            "initial_setup_prints",
        )
        calls = [
            (key.split(" #")[0], args, kwargs)
            for key, args, kwargs in keyed(host.recorder)
            if key.startswith(host_keys)
        ]
        window, text_area = host.widget("window"), host.widget("text_area")
        self.assertEqual(
            typed(calls),
            typed(
                [
                    ("read root", (), []),
                    ("write log_window", (window,), []),
                    (f"_ {TITLE}", (TITLE,), []),
                    ("load_config", (), []),
                    ("config.get", (W, 800), []),
                    ("config.get", (H, 600), []),
                    ("config.get", (X, 560), []),
                    ("config.get", (Y, 240), []),
                    (f"_ {TITLE}", (TITLE,), []),
                    ("write text_area", (text_area,), []),
                    ("TextAreaRedirector", (text_area, window), []),
                    (f"_ {COPY}", (COPY,), []),
                    (f"_ {CLEAR}", (CLEAR,), []),
                    ("initial_setup_prints", (app,), []),
                ]
            ),
        )


FAILURES = [
    # name, line, last step that ran, exception (Boom: the injected one), FakeHost options
    ("tk undefined", 45, "window.bind", NameError, dict(drop="tk", when="window.bind")),
    ("tk without Canvas", 45, "window.bind", AttributeError, dict(lacks="Canvas")),
    ("read of the window", 45, "read log_window #7", Boom, dict(fail="read log_window #7")),
    ("Canvas", 45, "shadow = Canvas", Boom, dict(fail="shadow = Canvas")),
    ("place of the shadow", 46, "shadow.place", Boom, dict(fail="shadow.place")),
    ("tk undefined", 48, "shadow.place", NameError, dict(drop="tk", when="shadow.place")),
    ("tk without Frame", 48, "shadow.place", AttributeError, dict(lacks="Frame")),
    ("read of the window", 48, "read log_window #8", Boom, dict(fail="read log_window #8")),
    ("Frame of the card", 48, "main_frame = Frame", Boom, dict(fail="main_frame = Frame")),
    ("place of the card", 49, "main_frame.place", Boom, dict(fail="main_frame.place")),
    ("lift", 50, "main_frame.lift", Boom, dict(fail="main_frame.lift")),
    ("tk undefined", 52, "main_frame.lift", NameError, dict(drop="tk", when="main_frame.lift")),
    # Label is read before `_` is called.
    ("tk without Label", 52, "main_frame.lift", AttributeError, dict(lacks="Label")),
    ("_ undefined", 52, "main_frame.lift", NameError, dict(drop="_", when="main_frame.lift")),
    ("_ for the title label", 52, f"_ {TITLE} #2", Boom, dict(fail=f"_ {TITLE} #2")),
    ("Label of the title", 52, "title_label = Label", Boom, dict(fail="title_label = Label")),
    ("pack of the title", 53, "title_label.pack", Boom, dict(fail="title_label.pack")),
    ("scrolledtext undefined", 55, "title_label.pack", NameError, dict(drop="scrolledtext")),
    (
        "scrolledtext without ScrolledText",
        55,
        "title_label.pack",
        AttributeError,
        dict(lacks="ScrolledText"),
    ),
    ("ScrolledText", 55, "text_area = ScrolledText", Boom, dict(fail="text_area = ScrolledText")),
    ("storing text_area", 55, "write text_area", Boom, dict(fail="write text_area")),
    ("reading text_area", 65, "read text_area", Boom, dict(fail="read text_area")),
    ("pack of the text area", 65, "text_area.pack", Boom, dict(fail="text_area.pack")),
    (
        "TextAreaRedirector undefined",
        66,
        "text_area.pack",
        NameError,
        dict(drop="TextAreaRedirector"),
    ),
    ("reading text_area", 66, "read text_area #2", Boom, dict(fail="read text_area #2")),
    ("read of the window", 66, "read log_window #9", Boom, dict(fail="read log_window #9")),
    ("TextAreaRedirector", 66, "TextAreaRedirector", Boom, dict(fail="TextAreaRedirector")),
    ("sys undefined", 67, "TextAreaRedirector", NameError, dict(drop="sys")),
    ("sys without a settable stdout", 67, "TextAreaRedirector", AttributeError, dict(sys=object())),
    ("stdout refused", 67, "sys.stdout", Boom, dict(fail="sys.stdout")),
    ("sys undefined", 68, "sys.stdout", NameError, dict(drop="sys", when="sys.stdout")),
    ("stderr refused", 68, "sys.stderr", Boom, dict(fail="sys.stderr")),
    ("tk undefined", 70, "sys.stderr", NameError, dict(drop="tk", when="sys.stderr")),
    ("tk without Frame", 70, "sys.stderr", AttributeError, dict(lacks="Frame", when="sys.stderr")),
    ("Frame of the bar", 70, "btn_frame = Frame", Boom, dict(fail="btn_frame = Frame")),
    ("pack of the bar", 71, "btn_frame.pack", Boom, dict(fail="btn_frame.pack")),
    ("tk without Button", 86, "btn_frame.pack", AttributeError, dict(lacks="Button")),
    ("_ for Copiar Log", 86, f"_ {COPY}", Boom, dict(fail=f"_ {COPY}")),
    ("Button of copy", 86, "btn_copy = Button", Boom, dict(fail="btn_copy = Button")),
    ("pack of copy", 87, "btn_copy.pack", Boom, dict(fail="btn_copy.pack")),
    (
        "tk without Button",
        88,
        "btn_copy.pack",
        AttributeError,
        dict(lacks="Button", when="btn_copy.pack"),
    ),
    ("_ for Limpar Log", 88, f"_ {CLEAR}", Boom, dict(fail=f"_ {CLEAR}")),
    ("Button of clear", 88, "btn_clear = Button", Boom, dict(fail="btn_clear = Button")),
    ("pack of clear", 89, "btn_clear.pack", Boom, dict(fail="btn_clear.pack")),
    ("tk undefined", 90, "btn_clear.pack", NameError, dict(drop="tk", when="btn_clear.pack")),
    (
        "tk without Label",
        90,
        "btn_clear.pack",
        AttributeError,
        dict(lacks="Label", when="btn_clear.pack"),
    ),
    (
        "Label of the feedback",
        90,
        "feedback_label = Label",
        Boom,
        dict(fail="feedback_label = Label"),
    ),
    ("pack of the feedback", 91, "feedback_label.pack", Boom, dict(fail="feedback_label.pack")),
    ("read of the window", 92, "read log_window #10", Boom, dict(fail="read log_window #10")),
    ("protocol", 92, "window.protocol", Boom, dict(fail="window.protocol")),
    (
        "initial_setup_prints undefined",
        93,
        "window.protocol",
        NameError,
        dict(drop="initial_setup_prints"),
    ),
    ("initial_setup_prints", 93, "initial_setup_prints", Boom, dict(fail="initial_setup_prints")),
]


class Failures(unittest.TestCase):
    def test_failing_step(self):
        for name, line, last, error, options in FAILURES:
            with self.subTest(name, line=line):
                host = layout_host(**options)
                app = host.app()
                exc = failure(host.build, app)
                if error is Boom:
                    self.assertIs(exc, host.error)
                else:
                    self.assertIs(type(exc), error)
                if error is NameError:
                    self.assertEqual(str(exc), f"name '{options['drop']}' is not defined")
                self.assertEqual(module_entries(exc), [(*BUILD, line)])
                # Everything before the failing step ran, nothing after it, nothing undone.
                self.assertEqual(keys(from_binding(host)), STEP_KEYS[: STEP_KEYS.index(last) + 1])
                self.assertIs(app.held["log_window"], host.widget("window"))
                self.assertIs(
                    app.held.get("text_area", UNSET),
                    host.widget("text_area") if line > 55 else UNSET,
                )
                out = host.redirector if line >= 68 else STDOUT_BEFORE
                err = host.redirector if line > 68 else STDERR_BEFORE
                self.assertEqual((host.sys.stdout, host.sys.stderr), (out, err))


# ---------------------------------------------------------------------------------------------
# On the real Tk.


def refusing(text):
    """A `_` that raises for one text and returns the others unchanged; and its error."""
    host = FakeHost(say=as_written)
    error = Boom(f"_ refuses {text}")
    host.fail("_", error, args=[text])
    return host.translate, error


class FailingCall:
    """A widget class whose call number `n` raises."""

    def __init__(self, cls, n):
        self.cls, self.n, self.calls = cls, n, 0
        self.error = Boom(f"{cls.__name__} number {n}")

    def __call__(self, *args, **kwargs):
        self.calls += 1
        if self.calls == self.n:
            raise self.error
        return self.cls(*args, **kwargs)


class ToplevelRefusingProtocol(tkinter.Toplevel):
    """Takes tkinter's own close handler while it is made, refuses any other."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.made = True

    def protocol(self, *args):
        if getattr(self, "made", False):
            # A fresh one each time: an instance kept on the class would gather the
            # traceback entries of every earlier raise.
            raise Boom("protocol")
        return super().protocol(*args)


PACK_DEFAULTS = dict(
    anchor="center", expand=0, fill="none", ipadx=0, ipady=0, padx=0, pady=0, side="top"
)
PLACE_DEFAULTS = dict(
    x=0,
    relx=0,
    y=0,
    rely=0,
    width="",
    relwidth="",
    height="",
    relheight="",
    anchor="nw",
    bordermode="inside",
)
# Options that name Tcl commands, which differ from one widget to the next.
COMMAND_OPTIONS = {"command", "yscrollcommand"}
FREE_VARIABLE = "free variable 'feedback_label' referenced before assignment in enclosing scope"


def shown(value):
    """A value as Tk reads it back: text, a pair as two texts, a flag as 0 or 1."""
    if isinstance(value, (tuple, list)):
        return tuple(shown(v) for v in value)
    if isinstance(value, bool):
        return str(int(value))
    return str(value)


def box(widget):
    return widget.winfo_x(), widget.winfo_y(), widget.winfo_width(), widget.winfo_height()


def close_handler(window):
    """The Tcl command registered for the close request; tkinter names a Python callback's
    command after the function, and every Toplevel starts with its own `destroy`."""
    return window.tk.call("wm", "protocol", window._w, "WM_DELETE_WINDOW")


class RealTkCase(unittest.TestCase):
    def setUp(self):
        self.root = tk_root()
        self.store = Store({W: 1000, H: 700})
        self.enterContext(
            Rebind(load_config=self.store.load, save_config=self.store.save, _=as_written)
        )

    def build(self, app=None, *, fails=False, **names):
        """One build with the host's redirector and start-up prints; the streams are put
        back at once (what the build left there is kept in self.redirected)."""
        app = App(self.root) if app is None else app
        streams = sys.stdout, sys.stderr
        try:
            with Rebind(**names):
                if fails:
                    outcome = failure(log_manager.create_log_window, app)
                else:
                    outcome = log_manager.create_log_window(app)
        finally:
            self.redirected = sys.stdout, sys.stderr
            sys.stdout, sys.stderr = streams
            window = app.log_window
            if isinstance(window, tkinter.Toplevel):
                destroy_later(self, window)
        return app, outcome

    def children(self, widget, count):
        found = widget.winfo_children()
        self.assertEqual(len(found), count, found)
        return found

    def widgets(self, app):
        window = app.log_window
        shadow, card = self.children(window, 2)
        title, text_box, bar = self.children(card, 3)
        self.assertIs(app.text_area.frame, text_box)
        found = dict(
            window=window,
            shadow=shadow,
            main_frame=card,
            title_label=title,
            text_area=app.text_area,
            btn_frame=bar,
        )
        found.update(zip(["btn_copy", "btn_clear", "feedback_label"], self.children(bar, 3)))
        return found

    def cancel_new_timers(self, window):
        """The feedback reset timers that clicks start on `window` must not fire after it is
        gone; cancelled through the window, which owns their Tcl commands."""
        before = pending_timers(self.root)
        self.addCleanup(
            lambda: [window.after_cancel(t) for t in pending_timers(self.root) - before]
        )

    def assert_options(self, widget, options):
        given = {key: value for key, value in options if key != "command"}
        for key, value in given.items():
            if key != "font":
                self.assertEqual(shown(widget.cget(key)), shown(value), key)
        # Every option, fonts included, reads back as on a widget made with the same options.
        holder = tkinter.Frame(self.root)
        try:
            probe = type(widget)(holder, **given)
            for key in sorted(set(widget.keys()) - COMMAND_OPTIONS):
                self.assertEqual(str(widget.cget(key)), str(probe.cget(key)), key)
        finally:
            holder.destroy()

    def assert_managed(self, widget, manager, placement, parent):
        info = widget.place_info() if manager == "place" else widget.pack_info()
        self.assertIs(info.pop("in"), parent)
        defaults = PLACE_DEFAULTS if manager == "place" else PACK_DEFAULTS
        expected = {**defaults, **dict(placement)}
        self.assertEqual(
            {k: shown(v) for k, v in info.items()}, {k: shown(v) for k, v in expected.items()}
        )


class RealTk(RealTkCase):
    def test_widgets_options_and_geometry(self):
        for say in (as_written, marked):
            with self.subTest(say.__name__):
                app, _ = self.build(_=say)
                found = self.widgets(app)
                for name, cls, parent, options, manager, placement in layout(1000, 700, say):
                    with self.subTest(name):
                        widget = found[name]
                        self.assertIs(type(widget), CLASSES[cls])
                        holder = widget.frame if cls == "ScrolledText" else widget
                        self.assertIs(holder.master, found[parent])
                        self.assert_options(widget, options)
                        self.assert_managed(widget, manager, placement, found[parent])

    def test_texts_as_translated(self):
        cases = [
            (as_written, [TITLE, COPY, CLEAR, ""]),
            (marked, [f"<{TITLE}>", f"<{COPY}>", f"<{CLEAR}>", ""]),
        ]
        for say, texts in cases:
            with self.subTest(say.__name__):
                app, _ = self.build(_=say)
                found = self.widgets(app)
                shown_texts = [
                    found[name].cget("text")
                    for name in ("title_label", "btn_copy", "btn_clear", "feedback_label")
                ]
                self.assertEqual(shown_texts, texts)

    def test_card_and_shadow_keep_their_size(self):
        app, _ = self.build()
        found = self.widgets(app)
        window, shadow, card = app.log_window, found["shadow"], found["main_frame"]
        title, bar = found["title_label"], found["btn_frame"]
        placed = (8, 8, 1000, 700), (0, 0, 1000, 700)
        self.assertTrue(
            pump(self.root, lambda: (box(shadow), box(card)) == placed), (box(shadow), box(card))
        )
        # Inside the card: its 2-pixel ring and 20 pixels of padding, 8 more under the bar.
        self.assertTrue(
            pump(
                self.root,
                lambda: (
                    title.winfo_y() == 22 and bar.winfo_y() + bar.winfo_height() == 700 - 22 - 8
                ),
            ),
            (box(title), box(bar)),
        )
        self.assertEqual((bar.winfo_x(), bar.winfo_width()), (22, 1000 - 44))
        infos = shadow.place_info(), card.place_info()
        for width, height in ((1200, 900), (600, 400)):
            with self.subTest(f"{width}x{height}"):
                window.geometry(f"{width}x{height}")
                self.assertTrue(
                    pump(
                        self.root,
                        lambda: (window.winfo_width(), window.winfo_height()) == (width, height),
                    )
                )
                self.assertEqual((box(shadow), box(card)), placed)
                self.assertEqual((shadow.place_info(), card.place_info()), infos)
                self.assertEqual((shadow.cget("width"), shadow.cget("height")), ("1000", "700"))

    def test_button_bar_keeps_its_room_at_every_stored_size(self):
        # The text area is packed first; asking for Tk's default 24 lines it took the whole
        # card below about 600 pixels and left the bar, buttons and label unmapped.
        for width, height in ((520, 330), (640, 480), (800, 560), (1000, 700)):
            with self.subTest(f"{width}x{height}"):
                self.store.data.update({W: width, H: height})
                app, _ = self.build()
                found = self.widgets(app)
                bar, text_box = found["btn_frame"], app.text_area.frame

                def laid_out():
                    return bar.winfo_y() + bar.winfo_height() == height - 22 - 8

                self.assertTrue(pump(self.root, laid_out), box(bar))
                for name in ("btn_copy", "btn_clear", "feedback_label"):
                    self.assertTrue(found[name].winfo_ismapped(), name)
                # The text area takes all that is left between the title and the bar.
                self.assertEqual(text_box.winfo_y() + text_box.winfo_height() + 12, bar.winfo_y())
                self.assertGreater(text_box.winfo_height(), 0)

    def test_text_area_is_read_only(self):
        app, _ = self.build()
        text = app.text_area
        self.assertEqual(text.cget("state"), "disabled")
        before = text.get("1.0", "end")
        text.insert("end", "typed at the end")
        text.insert("1.0", "typed at the start")
        self.assertEqual(text.get("1.0", "end"), before)

    def test_close_request_hides_the_window(self):
        app, _ = self.build()
        window = app.log_window
        self.assertTrue(close_handler(window).endswith("lambda2"), close_handler(window))
        self.assertTrue(pump(self.root, window.winfo_ismapped))
        close_request(window)
        self.assertTrue(
            pump(self.root, lambda: window.wm_state() == "withdrawn"), window.wm_state()
        )
        self.assertTrue(window.winfo_exists())
        self.assertIs(app.log_window, window)

    def test_buttons_copy_and_clear(self):
        app, _ = self.build()
        found = self.widgets(app)
        self.cancel_new_timers(app.log_window)
        feedback = found["feedback_label"]
        log = log_text(app)
        self.assertNotEqual(log, "")
        found["btn_copy"].invoke()
        self.assertEqual(feedback.cget("text"), "Copiado!")
        self.assertEqual(app.text_area.get("1.0", "end-1c"), log)
        found["btn_clear"].invoke()
        self.assertEqual(feedback.cget("text"), "Log limpo!")
        self.assertEqual(app.text_area.get("1.0", "end-1c"), "")


class RealTkStoppedBuild(RealTkCase):
    def test_buttons_without_feedback_label(self):
        refuse_clear, refused = refusing(CLEAR)
        no_label = FailingCall(tkinter.Label, 2)
        errors = callback_errors(self, self.root)
        cases = [
            # name, globals, line, error, buttons made
            ("_ refuses Limpar Log", {"_": refuse_clear}, 88, refused, ["copy"]),
            (
                "the feedback Label fails",
                {"tk": ModuleWith(tkinter, Label=no_label)},
                90,
                no_label.error,
                ["copy", "clear"],
            ),
        ]
        for name, names, line, error, made in cases:
            with self.subTest(name):
                app, exc = self.build(fails=True, **names)
                self.assertIs(exc, error)
                self.assertEqual(module_entries(exc), [(*BUILD, line)])
                card = self.children(app.log_window, 2)[1]
                buttons = self.children(self.children(card, 3)[2], len(made))
                self.cancel_new_timers(app.log_window)
                self.redirected[0].write("output captured before the failure\n")
                text = app.text_area
                log = log_text(app)
                self.assertEqual(log, "output captured before the failure\n")
                for button, action in zip(buttons, made):
                    with self.subTest(action):
                        errors.clear()
                        button.invoke()
                        self.assertEqual(len(errors), 1, errors)
                        self.assertIs(type(errors[0]), NameError)
                        self.assertEqual(str(errors[0]), FREE_VARIABLE)
                        # Reached the label only after the log was copied or emptied.
                        if action == "copy":
                            entry = ("log_manager.create_log_window.copy_log", 78)
                            self.assertEqual(text.get("1.0", "end-1c"), log)
                        else:
                            entry = ("log_manager.create_log_window.clear_log", 84)
                            self.assertEqual(text.get("1.0", "end-1c"), "")
                        self.assertEqual(
                            module_entries(errors[0]), [(entry[0], "log_manager.py", entry[1])]
                        )
                        self.assertEqual(text.cget("state"), "disabled")

    def test_stopped_at_the_copy_button(self):
        made, host_redirector = [], log_manager.TextAreaRedirector

        def redirector(*args):
            made.append((host_redirector(*args), args))
            return made[-1][0]

        refuse_copy, refused = refusing(COPY)
        app, exc = self.build(fails=True, _=refuse_copy, TextAreaRedirector=redirector)
        self.assertIs(exc, refused)
        self.assertEqual(module_entries(exc), [(*BUILD, 86)])
        window = app.log_window
        shadow, card = self.children(window, 2)
        title, text_box, bar = self.children(card, 3)
        self.assertEqual(
            [type(shadow), type(card), type(title), type(bar)],
            [tkinter.Canvas, tkinter.Frame, tkinter.Label, tkinter.Frame],
        )
        self.assertEqual(title.cget("text"), TITLE)
        self.assertIs(app.text_area.frame, text_box)
        self.children(bar, 0)
        self.assertEqual(len(made), 1)
        stream, args = made[0]
        self.assertEqual(self.redirected, (stream, stream))
        self.assertEqual(args, (app.text_area, window))
        self.assertTrue(close_handler(window).endswith("destroy"), close_handler(window))

    def test_close_request_destroys_a_window_without_close_handler(self):
        no_label = FailingCall(tkinter.Label, 2)
        cases = [
            ("_ refuses Copiar Log", {"_": refusing(COPY)[0]}, 86),
            ("the feedback Label fails", {"tk": ModuleWith(tkinter, Label=no_label)}, 90),
            ("protocol fails", {"tk": ModuleWith(tkinter, Toplevel=ToplevelRefusingProtocol)}, 92),
        ]
        for name, names, line in cases:
            with self.subTest(name):
                app, exc = self.build(fails=True, **names)
                self.assertEqual(module_entries(exc), [(*BUILD, line)])
                window = app.log_window
                self.assertTrue(close_handler(window).endswith("destroy"), close_handler(window))
                self.assertTrue(pump(self.root, window.winfo_ismapped))
                close_request(window)
                self.assertTrue(pump(self.root, lambda: not window.winfo_exists()))
                self.assertIsNone(self.build(app)[1])
                new = app.log_window
                self.assertIsNot(new, window)
                self.assertTrue(new.winfo_exists())
                self.assertTrue(close_handler(new).endswith("lambda2"), close_handler(new))
                self.widgets(app)


if __name__ == "__main__":
    unittest.main()
