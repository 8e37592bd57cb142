"""The checkout's `text_area_redirector`, for hosts, the demo and tests with host_app/ on their
path: one module with `tk_log_window.redirector.text_area_redirector`."""

import importlib
import sys

sys.modules[__name__] = importlib.import_module("tk_log_window.redirector.text_area_redirector")
