"""The checkout's `app_logger`, for hosts, the demo and tests with host_app/ on their
path: one module with `tk_log_window.app_logger`."""

import importlib
import sys

sys.modules[__name__] = importlib.import_module("tk_log_window.app_logger")
