"""The checkout's `terminal_model`, for hosts, the demo and tests with host_app/ on their
path: one module with `tk_log_window.redirector.terminal_model`."""

import importlib
import sys

sys.modules[__name__] = importlib.import_module("tk_log_window.redirector.terminal_model")
