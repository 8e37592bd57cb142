"""The host side of log_manager, as the wheel ships it: the four modules that log_manager
imports by name (i18n, config_manager, text_area_redirector, app_logger), with what they use,
each part in a room of its own (redirector/, settings/), and the one call that puts them where
log_manager looks for them:

    import tk_log_window

    tk_log_window.install_host_modules()

    import log_manager

A checkout's host_app/ folder on the path gives the same modules under those names directly.
"""

import importlib
import importlib.util
import sys

# The names log_manager imports, and the module of this package behind each.
HOST_MODULES = {
    "i18n": "tk_log_window.i18n",
    "config_manager": "tk_log_window.settings.config_manager",
    "text_area_redirector": "tk_log_window.redirector.text_area_redirector",
    "app_logger": "tk_log_window.app_logger",
}


def install_host_modules() -> list[str]:
    """Makes this package's host modules importable under the names log_manager imports,
    leaving alone each name that the application already has a module for (imported, or
    importable from its path). Returns the names it provided."""
    provided = []
    for name, ours in HOST_MODULES.items():
        if name in sys.modules or importlib.util.find_spec(name) is not None:
            continue
        sys.modules[name] = importlib.import_module(ours)
        provided.append(name)
    return provided
