"""Per-call cost of hide_log(app) with no window, against len() and the same function in Python,
and of a refused call, create_log_window() without its argument, caught.

Prints figures only. Goals: the module's hide_log within 1.1x of the plain-Python one, by
position and by keyword; the refused call within 1.4x of the same refusal in Python. Run
through `./run bench`, or directly with the built module and host_app on PYTHONPATH.
"""

import timeit

import log_manager

REPEATS = 7
GOAL = 1.1
REFUSAL_GOAL = 1.4


class App:
    def __init__(self):
        self.log_window = None


def create_log_window(app):
    pass


def refused(name):
    return f"try:\n    {name}()\nexcept TypeError:\n    pass"


def hide_log(app):
    if not app.log_window:
        return None
    app.log_window.withdraw()


def per_call_ns(stmt, namespace):
    """Best of REPEATS timeit runs, in nanoseconds per execution of `stmt`."""
    timer = timeit.Timer(stmt, globals=namespace)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=REPEATS, number=number)) / number * 1e9


def main():
    namespace = {
        "ours": log_manager.hide_log,
        "plain": hide_log,
        "app": App(),
        "x": "abc",
        "ours_create": log_manager.create_log_window,
        "plain_create": create_log_window,
    }
    cases = [
        ("len(x)", "len(x)"),
        ("log_manager.hide_log(app)", "ours(app)"),
        ("log_manager.hide_log(app=app)", "ours(app=app)"),
        ("python hide_log(app)", "plain(app)"),
        ("python hide_log(app=app)", "plain(app=app)"),
        ("log_manager.create_log_window()", refused("ours_create")),
        ("python create_log_window()", refused("plain_create")),
    ]
    times = {label: per_call_ns(stmt, namespace) for label, stmt in cases}
    print(f"call overhead, app.log_window None (ns per call, best of {REPEATS})")
    for label, ns in times.items():
        print(f"  {label:32} {ns:8.1f}")
    for how, ours, plain, goal in [
        ("by position", "log_manager.hide_log(app)", "python hide_log(app)", GOAL),
        ("by keyword", "log_manager.hide_log(app=app)", "python hide_log(app=app)", GOAL),
        ("refused", "log_manager.create_log_window()", "python create_log_window()", REFUSAL_GOAL),
    ]:
        ratio = times[ours] / times[plain]
        verdict = "within" if ratio <= goal else "over"
        print(f"  ratio ours/python {how:12} {ratio:6.2f}x  ({verdict} the {goal}x goal)")


if __name__ == "__main__":
    main()
