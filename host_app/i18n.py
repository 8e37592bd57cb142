"""The checkout's `i18n`, for hosts, the demo and tests with host_app/ on their
path: one module with `tk_log_window.i18n`."""

import importlib
import sys

sys.modules[__name__] = importlib.import_module("tk_log_window.i18n")
