// The host's modules, their imported names, the attributes of `app` and the configuration keys.
// Each entry is (field, text); constants.cpp makes them interned strings.
#pragma once

#define LOG_MANAGER_HOST_NAMES(X)                   \
  X(i18n, "i18n")                                   \
  X(underscore, "_")                                \
  X(text_area_redirector, "text_area_redirector")   \
  X(TextAreaRedirector, "TextAreaRedirector")       \
  X(app_logger, "app_logger")                       \
  X(initial_setup_prints, "initial_setup_prints")   \
  X(config_manager, "config_manager")               \
  X(load_config, "load_config")                     \
  X(save_config, "save_config")                     \
  X(root, "root")                                   \
  X(log_window, "log_window")                       \
  X(text_area, "text_area")                         \
  X(log_window_width, "log_window_width")           \
  X(log_window_height, "log_window_height")         \
  X(log_window_x, "log_window_x")                   \
  X(log_window_y, "log_window_y")
