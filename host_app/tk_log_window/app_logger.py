"""The first lines of a new log: what is running, where its settings are, and when."""

import datetime
import platform
import tkinter

from .settings import config_manager


def _tk_version(app):
    # The exact patch level comes from the running Tk; a root that cannot tell (an
    # application object without a real Tk root) still gets the version tkinter was built for.
    try:
        tk = app.root.tk
        return f"{tk.globalgetvar('tk_patchLevel')} ({tk.call('tk', 'windowingsystem')})"
    except (AttributeError, tkinter.TclError):
        return str(tkinter.TkVersion)


def initial_setup_prints(app):
    """Prints a short start-up summary to standard output (the log window, once it captures)."""
    now = datetime.datetime.now().astimezone().isoformat(sep=" ", timespec="seconds")
    print(f"Log started {now}")
    print(f"Python {platform.python_version()} on {platform.system() or 'unknown system'}")
    print(f"Tk {_tk_version(app)}")
    print(f"Settings file: {config_manager.config_path()}")
