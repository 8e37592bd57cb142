"""The checkout's `tk_adapter`, for hosts, the demo and tests with host_app/ on their
path: one module with `tk_log_window.redirector.tk_adapter`."""

import importlib
import sys

sys.modules[__name__] = importlib.import_module("tk_log_window.redirector.tk_adapter")
