"""copy_log, clear_log and their feedback reset callbacks: the clipboard, the log text and
the transient confirmation in the feedback label."""

import sys
import tkinter
import unittest
from unittest import mock

import log_manager
from support import (
    DELETED,
    App,
    Boom,
    FakeHost,
    FakeWidget,
    ModuleWith,
    Rebind,
    Store,
    always_fails,
    callback_errors,
    descendants,
    failure,
    fire_timer,
    marked,
    module_entries,
    pending_timers,
    pump,
    real_tk_host,
    record_of,
    tk_root,
)

FILE = "log_manager.py"
COPY = "log_manager.create_log_window.copy_log"
CLEAR = "log_manager.create_log_window.clear_log"
COPY_RESET = "log_manager.create_log_window.copy_log.lambda"
CLEAR_RESET = "log_manager.create_log_window.clear_log.lambda1"
EMPTY_LABEL_CELL = "free variable 'feedback_label' referenced before assignment in enclosing scope"
LOG = "primeira linha\nsegunda ação ✓\n"
CONFIG_RESULT = ("config", "result")
WIDE = "ação ✓ 中文 \U0001f58b\ufe0f\n"


# ---------------------------------------------------------------------------------------
# On the fake toolkit: every step the callbacks take is recorded, and one chosen step (the
# n-th occurrence of an entry) raises.


class Host:
    """One window built on the fake toolkit. Afterwards app.log_window and app.text_area are
    the build's fake window and text area, the commands and the feedback label are at hand,
    and the recorder holds only what the callbacks do."""

    def __init__(self, label_error=None):
        self.fakes = FakeHost(say=marked, lookups=["feedback_label"])
        self.recorder = self.fakes.recorder
        if label_error is not None:
            self.recorder.fail("feedback_label = Label", label_error)
        self.app = self.fakes.app()
        self.build_error = None
        try:
            self.fakes.build(self.app)
        except Boom as exc:
            self.build_error = exc
        self.window = self.fakes.widget("window")
        self.copy_log, self.clear_log = self.window.commands
        self.text = self.fakes.widget("text_area")
        self.text.text, self.window.clipboard = LOG, "stale"
        self.label = self.fakes.tk.widgets.get("feedback_label")
        if self.label is not None:
            self.label.answer("config", CONFIG_RESULT)
        self.recorder.clear()

    def label_text(self):
        return self.label.options["text"]

    def trace(self):
        return self.recorder.entries()

    def fail_at(self, entry, nth, error):
        name, *args = entry
        kwargs = args.pop() if args and isinstance(args[-1], dict) else {}
        self.recorder.fail(name, error, nth=nth, args=args, kwargs=kwargs)

    def run(self, func, *args, **kwargs):
        with Rebind(_=self.fakes.translate):
            return func(*args, **kwargs)


# Each step of a callback: a label for the tables below, the source line, the trace entry.
COPY_STEPS = [
    ("read 1", 73, ("read text_area",)),
    ("normal", 73, ("text_area.config", {"state": "normal"})),
    ("read 2", 74, ("read text_area",)),
    ("get", 74, ("text_area.get", "1.0", "end-1c")),
    ("read 3", 75, ("read text_area",)),
    ("disabled", 75, ("text_area.config", {"state": "disabled"})),
    ("window 1", 76, ("read log_window",)),
    ("clipboard_clear", 76, ("window.clipboard_clear",)),
    ("window 2", 77, ("read log_window",)),
    ("clipboard_append", 77, ("window.clipboard_append", LOG)),
    ("_", 78, ("_", "Copiado!")),
    ("lookup", 78, ("feedback_label.config looked up",)),
    ("confirm", 78, ("feedback_label.config", {"text": marked("Copiado!")})),
    ("window 3", 79, ("read log_window",)),
    ("after", 79, ("window.after", 1500, mock.ANY)),
]

CLEAR_STEPS = [
    ("read 1", 81, ("read text_area",)),
    ("normal", 81, ("text_area.config", {"state": "normal"})),
    ("read 2", 82, ("read text_area",)),
    ("delete", 82, ("text_area.delete", "1.0", "end")),
    ("read 3", 83, ("read text_area",)),
    ("disabled", 83, ("text_area.config", {"state": "disabled"})),
    ("_", 84, ("_", "Log limpo!")),
    ("lookup", 84, ("feedback_label.config looked up",)),
    ("confirm", 84, ("feedback_label.config", {"text": marked("Log limpo!")})),
    ("window", 85, ("read log_window",)),
    ("after", 85, ("window.after", 1500, mock.ANY)),
]

RESET_STEPS = [
    ("lookup", 0, ("feedback_label.config looked up",)),
    ("blank", 0, ("feedback_label.config", {"text": ""})),
]

ACTIONS = [
    # command, its steps, confirmation, reset callback's name and qualified name
    (
        "copy_log",
        COPY_STEPS,
        marked("Copiado!"),
        "lambda",
        "create_log_window.<locals>.copy_log.<locals>.<lambda>",
    ),
    (
        "clear_log",
        CLEAR_STEPS,
        marked("Log limpo!"),
        "lambda1",
        "create_log_window.<locals>.clear_log.<locals>.<lambda>",
    ),
]


def entries_of(steps):
    return [entry for _, _, entry in steps]


def index_of(steps, label):
    return [name for name, _, _ in steps].index(label)


def occurrence(steps, label):
    """Which occurrence of its entry the labelled step is, counted as the trace counts."""
    i = index_of(steps, label)
    entry = steps[i][2]
    return sum(1 for _, _, e in steps[: i + 1] if e == entry)


class RecordedSteps(unittest.TestCase):
    def test_steps_in_order(self):
        for name, steps, confirmation, reset_name, reset_qualname in ACTIONS:
            with self.subTest(name):
                host = Host()
                func = getattr(host, name)
                self.assertIsNone(host.run(func))
                self.assertEqual(host.trace(), entries_of(steps))
                self.assertEqual(host.label_text(), confirmation)
                [callback] = host.window.timers
                self.assertIs(host.trace()[-1][2], callback)
                self.assertIs(type(callback), type(log_manager.create_log_window))
                self.assertEqual(callback.__name__, reset_name)
                self.assertEqual(callback.__qualname__, reset_qualname)
                self.assertIs(record_of(callback), record_of(func))
                self.assertIs(record_of(func), record_of(host.copy_log))

    def test_results_on_the_clipboard_and_in_the_text(self):
        host = Host()
        host.run(host.copy_log)
        self.assertEqual((host.window.clipboard, host.text.text), (LOG, LOG))
        host.run(host.clear_log)
        self.assertEqual(host.text.text, "")
        host.run(host.copy_log)
        self.assertEqual(host.window.clipboard, "")

    def test_every_click_makes_a_new_reset_callback_on_the_same_record(self):
        host = Host()
        for name in ("copy_log", "copy_log", "clear_log", "clear_log"):
            host.run(getattr(host, name))
        callbacks = host.window.timers
        self.assertEqual(
            [c.__name__ for c in callbacks], ["lambda", "lambda", "lambda1", "lambda1"]
        )
        self.assertEqual(len(set(map(id, callbacks))), 4)
        for callback in callbacks:
            self.assertIs(record_of(callback), record_of(host.copy_log))

    def test_reset_callback_blanks_the_label_and_returns_what_config_returned(self):
        for name, *_ in ACTIONS:
            with self.subTest(name):
                host = Host()
                host.run(getattr(host, name))
                [callback] = host.window.timers
                host.recorder.clear()
                self.assertIs(host.run(callback), CONFIG_RESULT)
                self.assertEqual(host.trace(), entries_of(RESET_STEPS))
                self.assertEqual(host.label_text(), "")

    def test_earlier_timer_blanks_a_later_confirmation(self):
        for first, second in [
            ("copy_log", "copy_log"),
            ("copy_log", "clear_log"),
            ("clear_log", "copy_log"),
        ]:
            with self.subTest(first=first, second=second):
                host = Host()
                host.run(getattr(host, first))
                host.run(getattr(host, second))
                self.assertNotEqual(host.label_text(), "")
                first_callback, second_callback = host.window.timers
                host.run(first_callback)
                self.assertEqual(host.label_text(), "")
                # the second timer is still pending and blanks the blank label again
                host.recorder.clear()
                host.run(second_callback)
                self.assertEqual(host.trace(), entries_of(RESET_STEPS))

    def test_timer_and_clipboard_use_the_window_app_names_at_the_click(self):
        host = Host()
        other = FakeWidget(host.recorder, "other")
        host.run(host.copy_log)
        host.app.log_window = other
        host.run(host.copy_log)
        host.run(host.clear_log)
        windowed = [n for n in host.recorder.names() if n.split(".")[0] in ("window", "other")]
        self.assertEqual(
            windowed,
            [
                "window.clipboard_clear",
                "window.clipboard_append",
                "window.after",
                "other.clipboard_clear",
                "other.clipboard_append",
                "other.after",
                "other.after",
            ],
        )
        self.assertEqual((len(host.window.timers), len(other.timers)), (1, 2))


class Binding(unittest.TestCase):
    CALLS = [
        ((1,), {}, "takes no arguments (1 given)"),
        ((1, 2), {}, "takes no arguments (2 given)"),
        ((), {"x": 1}, "takes no keyword arguments"),
        ((), {"app": 1}, "takes no keyword arguments"),
        ((1,), {"x": 1}, "takes no keyword arguments"),
    ]

    def test_arguments_are_refused_before_any_step(self):
        host = Host()
        host.run(host.copy_log)
        host.run(host.clear_log)
        copy_reset, clear_reset = host.window.timers
        funcs = [
            ("copy_log", host.copy_log),
            ("clear_log", host.clear_log),
            ("lambda", copy_reset),
            ("lambda1", clear_reset),
        ]
        label_text = host.label_text()
        host.recorder.clear()
        for name, func in funcs:
            for args, kwargs, message in self.CALLS:
                with self.subTest(name, args=args, kwargs=kwargs):
                    exc = failure(host.run, func, *args, **kwargs)
                    self.assertIs(type(exc), TypeError)
                    self.assertEqual(str(exc), f"{name}() {message}")
                    self.assertEqual(module_entries(exc), [])
                    self.assertEqual(host.trace(), [])
        self.assertEqual(len(host.window.timers), 2)
        self.assertEqual(host.label_text(), label_text)


# name, the step that fails, exception, setup of the host, what stays done.
# A setup makes the traced step raise ("raise"), removes an attribute of app ("delete") or
# rebinds module globals ("names").
COPY_FAILURES = [
    ("no text_area", "read 1", AttributeError, ("delete", "text_area"), None),
    ("config normal", "normal", Boom, ("raise",), None),
    ("second read of text_area", "read 2", Boom, ("raise",), {"state": "normal"}),
    ("get", "get", Boom, ("raise",), {"state": "normal"}),
    ("third read of text_area", "read 3", Boom, ("raise",), {"state": "normal"}),
    ("config disabled", "disabled", Boom, ("raise",), {"state": "normal"}),
    (
        "no log_window",
        "window 1",
        AttributeError,
        ("delete", "log_window"),
        {"state": "disabled", "clipboard": "stale"},
    ),
    ("clipboard_clear", "clipboard_clear", Boom, ("raise",), {"clipboard": "stale"}),
    ("second read of log_window", "window 2", Boom, ("raise",), {"clipboard": ""}),
    ("clipboard_append", "clipboard_append", Boom, ("raise",), {"clipboard": ""}),
    ("_ undefined", "_", NameError, ("names", {"_": DELETED}), {"clipboard": LOG}),
    ("_ raises", "_", Boom, ("raise",), {"clipboard": LOG}),
    ("config of the label looked up", "lookup", AttributeError, ("raise",), {"label": ""}),
    ("config of the label", "confirm", Boom, ("raise",), {"clipboard": LOG, "label": ""}),
    (
        "third read of log_window",
        "window 3",
        Boom,
        ("raise",),
        {"clipboard": LOG, "label": marked("Copiado!")},
    ),
    ("after", "after", Boom, ("raise",), {"clipboard": LOG, "label": marked("Copiado!")}),
]

CLEAR_FAILURES = [
    ("no text_area", "read 1", AttributeError, ("delete", "text_area"), None),
    ("config normal", "normal", Boom, ("raise",), {"content": LOG}),
    ("second read of text_area", "read 2", Boom, ("raise",), {"state": "normal"}),
    ("delete", "delete", Boom, ("raise",), {"state": "normal", "content": LOG}),
    ("third read of text_area", "read 3", Boom, ("raise",), {"state": "normal", "content": ""}),
    ("config disabled", "disabled", Boom, ("raise",), {"state": "normal", "content": ""}),
    ("_ undefined", "_", NameError, ("names", {"_": DELETED}), {"content": ""}),
    ("_ raises", "_", Boom, ("raise",), {"content": "", "state": "disabled"}),
    ("config of the label looked up", "lookup", AttributeError, ("raise",), {"content": ""}),
    ("config of the label", "confirm", Boom, ("raise",), {"content": "", "label": ""}),
    (
        "no log_window",
        "window",
        AttributeError,
        ("delete", "log_window"),
        {"content": "", "label": marked("Log limpo!")},
    ),
    ("read of log_window", "window", Boom, ("raise",), {"label": marked("Log limpo!")}),
    ("after", "after", Boom, ("raise",), {"label": marked("Log limpo!")}),
]


def kept_state(host):
    return {
        "state": host.text.options["state"],
        "content": host.text.text,
        "clipboard": host.window.clipboard,
        "label": host.label and host.label_text(),
    }


class Failures(unittest.TestCase):
    def check(self, host, func, steps, entry_name, case):
        name, label, error, setup, kept = case
        i = index_of(steps, label)
        line, failing_entry = steps[i][1], steps[i][2]
        names = {}
        if setup[0] == "raise":
            error_object = error(name)
            host.fail_at(failing_entry, occurrence(steps, label), error_object)
        elif setup[0] == "delete":
            delattr(host.app, setup[1])
        else:
            names = setup[1]
        with Rebind(**{"_": host.fakes.translate, **names}):
            exc = failure(func)
        self.assertIs(type(exc), error)
        if setup[0] == "raise":
            self.assertIs(exc, error_object)
        self.assertEqual(module_entries(exc), [(entry_name, FILE, line)])
        # nothing after the failing step ran; a missing `_` is never called, so its step
        # is not in the trace
        ran = i if setup[0] == "names" else i + 1
        self.assertEqual(host.trace(), entries_of(steps)[:ran])
        if kept:
            state = kept_state(host)
            self.assertEqual({k: state[k] for k in kept}, kept)
        return exc

    def test_copy_log(self):
        for case in COPY_FAILURES:
            with self.subTest(case[0]):
                host = Host()
                exc = self.check(host, host.copy_log, COPY_STEPS, COPY, case)
                if case[0] == "_ undefined":
                    self.assertEqual(str(exc), "name '_' is not defined")

    def test_clear_log(self):
        for case in CLEAR_FAILURES:
            with self.subTest(case[0]):
                host = Host()
                self.check(host, host.clear_log, CLEAR_STEPS, CLEAR, case)

    def test_reset_callbacks(self):
        cases = [
            ("config of the label looked up", "lookup", AttributeError, ("raise",), None),
            ("config of the label", "blank", Boom, ("raise",), None),
        ]
        for action, entry_name, line in [
            ("copy_log", COPY_RESET, 79),
            ("clear_log", CLEAR_RESET, 85),
        ]:
            for case in cases:
                with self.subTest(action, case=case[0]):
                    host = Host()
                    host.run(getattr(host, action))
                    [callback] = host.window.timers
                    host.recorder.clear()
                    steps = [(label, line, entry) for label, _, entry in RESET_STEPS]
                    self.check(host, callback, steps, entry_name, case)
                    self.assertNotEqual(host.label_text(), "")

    def test_feedback_label_cell_empty_when_the_build_stopped_before_the_label(self):
        cases = [
            ("copy_log", COPY_STEPS, COPY, {"clipboard": LOG}),
            ("clear_log", CLEAR_STEPS, CLEAR, {"content": ""}),
        ]
        for name, steps, entry_name, kept in cases:
            # Both a missing `_` and the empty cell: the cell is read first.
            for names in ({}, {"_": DELETED}):
                with self.subTest(name, names=names):
                    host = Host(label_error=Boom("feedback label"))
                    self.assertEqual(
                        module_entries(host.build_error),
                        [("log_manager.create_log_window", FILE, 90)],
                    )
                    self.assertIsNone(host.label)
                    with Rebind(**{"_": host.fakes.translate, **names}):
                        exc = failure(getattr(host, name))
                    self.assertIs(type(exc), NameError)
                    self.assertEqual(str(exc), EMPTY_LABEL_CELL)
                    line = steps[index_of(steps, "_")][1]
                    self.assertEqual(module_entries(exc), [(entry_name, FILE, line)])
                    self.assertEqual(host.trace(), entries_of(steps)[: index_of(steps, "_")])
                    state = kept_state(host)
                    self.assertEqual({k: state[k] for k in kept}, kept)
                    self.assertEqual(host.text.options["state"], "disabled")
                    self.assertEqual(host.window.timers, [])


# ---------------------------------------------------------------------------------------
# The real Tk: buttons pressed through Tk, the real clipboard, real timers (run at once).


class RealWindow:
    """A window built on the real Tk with `_` = marked; its buttons, label and redirector.
    Callback errors are collected instead of printed; timers it leaves are cancelled and
    the window destroyed at the end of the test."""

    def __init__(self, test, **names):
        self.root = root = tk_root()
        self.errors = callback_errors(test, root)
        self.timers_before = pending_timers(root)
        self.app = App(root)
        self.build_error = None
        # `_` stays `marked` for the test's clicks and is put back afterwards
        test.enterContext(Rebind(_=marked))
        store = Store()
        host = real_tk_host(store, TextAreaRedirector=log_manager.TextAreaRedirector, **names)
        with host:
            try:
                log_manager.create_log_window(self.app)
            except Boom as exc:
                self.build_error = exc
            self.redirector = sys.stdout
        # The window's moves, for as long as it lives, go to the same store, not to the
        # host's file with its writer thread.
        test.enterContext(Rebind(load_config=store.load, save_config=store.save))
        test.addCleanup(self.app.log_window.destroy)
        test.addCleanup(self.cancel_timers)
        widgets = list(descendants(self.app.log_window))
        self.buttons = {w.cget("text"): w for w in widgets if w.winfo_class() == "Button"}
        bar = self.buttons[marked("Copiar Log")].master
        labels = [w for w in bar.winfo_children() if w.winfo_class() == "Label"]
        self.label = labels[0] if labels else None

    @property
    def text_area(self):
        return self.app.text_area

    def copy(self):
        return self.buttons[marked("Copiar Log")].invoke()

    def clear(self):
        return self.buttons[marked("Limpar Log")].invoke()

    def log(self):
        return self.text_area.get("1.0", "end-1c")

    def set_log(self, text, state="disabled"):
        self.text_area.config(state="normal")
        self.text_area.delete("1.0", "end")
        self.text_area.insert("end", text)
        self.text_area.config(state=state)

    def new_timers(self):
        return pending_timers(self.root) - self.timers_before

    def fire(self, timer):
        """Runs a feedback reset now: the delay is checked on the fakes, and the one test
        that waits for a real timer is test_confirmation_is_blanked_when_its_timer_fires."""
        fire_timer(self.root, timer)

    def cancel_timers(self):
        # through the window that registered them, which also forgets their commands
        for timer in self.new_timers():
            self.app.log_window.after_cancel(timer)

    def set_clipboard(self, text):
        self.root.clipboard_clear()
        self.root.clipboard_append(text)


class RealTk(unittest.TestCase):
    def setUp(self):
        self.w = RealWindow(self)

    def test_copy_puts_the_widget_text_on_the_clipboard(self):
        w = self.w

        def printed(text):
            return lambda: print(text, file=w.redirector, flush=True)

        def written(text):
            return lambda: (w.redirector.write(text), w.redirector.flush())

        def inserted(text):
            return lambda: w.set_log(text)

        cases = [
            ("printed line", printed("Olá"), "Olá\n"),
            ("printed lines with a blank one", printed("um\n\ndois"), "um\n\ndois\n"),
            ("ends in two newlines", written("linha\n\n"), "linha\n\n"),
            ("no final newline", inserted("sem fim"), "sem fim"),
            ("empty log", inserted(""), ""),
            ("non-ASCII", written(WIDE), WIDE),
        ]
        for name, fill, expected in cases:
            for state in ("disabled", "normal"):
                with self.subTest(name, state=state):
                    w.set_log("")
                    fill()
                    w.text_area.config(state=state)
                    w.set_clipboard("stale")
                    w.copy()
                    self.assertEqual(w.root.clipboard_get(), expected)
                    self.assertEqual(w.log(), expected)
                    self.assertEqual(str(w.text_area.cget("state")), "disabled")
        self.assertEqual(w.errors, [])

    def test_clear_empties_the_log_and_a_copy_after_it_is_empty(self):
        w = self.w
        for state in ("disabled", "normal"):
            with self.subTest(state=state):
                print("a apagar\n", file=w.redirector, flush=True)
                w.text_area.config(state=state)
                w.clear()
                self.assertEqual(w.log(), "")
                self.assertEqual(str(w.text_area.cget("state")), "disabled")
                w.set_clipboard("stale")
                w.copy()
                self.assertEqual(w.root.clipboard_get(), "")
        self.assertEqual(w.errors, [])

    def test_confirmation_is_blanked_when_its_timer_fires(self):
        # The one test that waits for a real timer to fire, 1.5 s.
        w = self.w
        w.copy()
        self.assertEqual(w.label.cget("text"), marked("Copiado!"))
        self.assertTrue(pump(w.root, lambda: w.label.cget("text") == ""))
        self.assertEqual(w.new_timers(), set())
        self.assertEqual(w.errors, [])

    def test_each_click_starts_one_timer_that_blanks_the_confirmation(self):
        w = self.w
        for press, confirmation, script_name in [
            (w.copy, "Copiado!", "lambda"),
            (w.clear, "Log limpo!", "lambda1"),
        ]:
            with self.subTest(confirmation):
                press()
                self.assertEqual(w.label.cget("text"), marked(confirmation))
                [timer] = w.new_timers()
                script, kind = w.root.tk.splitlist(w.root.tk.call("after", "info", timer))
                self.assertEqual(kind, "timer")
                self.assertTrue(script.endswith(script_name), script)
                w.fire(timer)
                self.assertEqual(w.label.cget("text"), "")
                self.assertEqual(w.new_timers(), set())
        self.assertEqual(w.errors, [])

    def test_each_click_adds_a_timer_and_none_is_cancelled(self):
        w = self.w
        w.copy()
        [first] = w.new_timers()
        w.clear()
        self.assertEqual(w.label.cget("text"), marked("Log limpo!"))
        both = w.new_timers()
        self.assertEqual(len(both), 2)
        [second] = both - {first}
        w.fire(first)  # the copy's timer blanks the later confirmation
        self.assertEqual(w.label.cget("text"), "")
        self.assertEqual(w.new_timers(), {second})
        w.fire(second)
        self.assertEqual(w.label.cget("text"), "")
        self.assertEqual(w.new_timers(), set())
        self.assertEqual(w.errors, [])

    def test_translation_is_looked_up_at_each_click(self):
        w = self.w
        steps = [
            (marked, w.copy, "<Copiado!>"),
            (str.upper, w.copy, "COPIADO!"),
            (str.upper, w.clear, "LOG LIMPO!"),
            (lambda text: f"[{text}]", w.clear, "[Log limpo!]"),
        ]
        for translate, press, shown in steps:
            with self.subTest(shown):
                log_manager._ = translate
                press()
                self.assertEqual(w.label.cget("text"), shown)
        self.assertEqual(w.errors, [])

    def test_hidden_window_shows_a_blank_label_when_shown_again(self):
        w = self.w
        w.copy()
        self.assertEqual(w.label.cget("text"), marked("Copiado!"))
        log_manager.hide_log(w.app)
        [timer] = w.new_timers()
        w.fire(timer)
        log_manager.create_log_window(w.app)
        self.assertTrue(pump(w.root, w.app.log_window.winfo_viewable))
        self.assertEqual(w.label.cget("text"), "")
        self.assertEqual(w.errors, [])

    def test_failed_confirmation_leaves_the_action_done(self):
        w = self.w
        cases = [
            (w.copy, COPY, 78, lambda: w.root.clipboard_get(), LOG),
            (w.clear, CLEAR, 84, w.log, ""),
        ]
        for press, entry_name, line, result, expected in cases:
            with self.subTest(entry_name):
                w.set_log(LOG)
                w.set_clipboard("stale")
                w.errors.clear()
                log_manager._ = always_fails
                press()
                log_manager._ = marked
                [exc] = w.errors
                self.assertIs(type(exc), Boom)
                self.assertEqual(module_entries(exc), [(entry_name, FILE, line)])
                self.assertEqual(result(), expected)
                self.assertEqual(w.label.cget("text"), "")
                self.assertEqual(str(w.text_area.cget("state")), "disabled")
                self.assertEqual(w.new_timers(), set())

    def test_reset_callback_on_a_destroyed_label_fails_with_the_tk_error(self):
        for action, entry_name, line in [("copy", COPY_RESET, 79), ("clear", CLEAR_RESET, 85)]:
            with self.subTest(entry_name):
                w = RealWindow(self)
                getattr(w, action)()
                w.label.destroy()
                [timer] = w.new_timers()
                w.fire(timer)
                [exc] = w.errors
                self.assertIs(type(exc), tkinter.TclError)
                self.assertEqual(module_entries(exc), [(entry_name, FILE, line)])


class RealTkWithoutFeedbackLabel(unittest.TestCase):
    def test_buttons_of_a_build_that_stopped_before_the_label(self):
        def label(master, **options):
            if options.get("text") == "":
                raise Boom("feedback label")
            return tkinter.Label(master, **options)

        w = RealWindow(self, tk=ModuleWith(tkinter, Label=label))
        self.assertEqual(
            module_entries(w.build_error), [("log_manager.create_log_window", FILE, 90)]
        )
        self.assertIsNone(w.label)
        cases = [
            (w.copy, COPY, 78, lambda: w.root.clipboard_get(), LOG),
            (w.clear, CLEAR, 84, w.log, ""),
        ]
        for press, entry_name, line, result, expected in cases:
            with self.subTest(entry_name):
                w.set_log(LOG)
                w.set_clipboard("stale")
                w.errors.clear()
                press()
                [exc] = w.errors
                self.assertIs(type(exc), NameError)
                self.assertEqual(str(exc), EMPTY_LABEL_CELL)
                self.assertEqual(module_entries(exc), [(entry_name, FILE, line)])
                self.assertEqual(result(), expected)
                self.assertEqual(w.new_timers(), set())


if __name__ == "__main__":
    unittest.main()
