"""A log window for a Tk application: everything the process prints, in a window of its own."""

import tkinter
from tkinter.scrolledtext import ScrolledText
from typing import Protocol, type_check_only

@type_check_only
class Application(Protocol):
    """What the module needs of the application object.

    Only for type checking (``if TYPE_CHECKING: from log_manager import Application``): the
    module itself has no such name. ``root`` is read; ``log_window`` (None until the first
    window) and ``text_area`` are written by the module, so a host declares them with exactly
    these types.
    """

    @property
    def root(self) -> tkinter.Misc: ...
    log_window: tkinter.Toplevel | None
    text_area: ScrolledText

# Empty: doctest looks for tests here.
__test__: dict[str, object]

def create_log_window(app: Application) -> None:
    """Opens the log window on ``app.root``, or shows it again while it exists."""

def hide_log(app: Application) -> None:
    """Withdraws the log window; nothing happens while ``app.log_window`` is None."""
