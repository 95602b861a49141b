#include "window/manager.hpp"

#include <charconv>
#include <mutex>

#include "utils/logging.hpp"

namespace velkin::window {

namespace manager {

void ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { LOG_DEBUG("Initializing global WindowManager instance"); });
}

namespace {

// The shortest decimal that reads back as the same double: 620.0 as "620".
std::string shortest(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void restore_main(framework::AppHandle& app) {
  if (auto main = app.get_window("main")) {
    (void)main->set_always_on_top(true);
    (void)main->set_focus();
  }
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> get_screen_dimensions(framework::AppHandle& app) {
  std::string failure;
  auto monitors = app.monitors();
  if (!monitors) {
    LOG_ERROR("Failed to get available monitors: {}", monitors.error());
    failure = BackendError::window("Failed to get available monitors: " + monitors.error()).to_string();
  } else if (monitors->empty()) {
    LOG_ERROR("No monitors found");
    failure = BackendError::general("No monitors found").to_string();
  } else {
    const auto& m = monitors->front();
    const double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
    return {static_cast<std::uint32_t>(static_cast<double>(m.size.width) / scale),
            static_cast<std::uint32_t>(static_cast<double>(m.size.height) / scale)};
  }
  LOG_WARN("Failed to get monitor info, using defaults: {}", failure);
  return {1920, 1080};
}

tl::expected<std::shared_ptr<framework::Window>, BackendError> create_window(framework::AppHandle& app,
                                                                             const WindowConfig& config) {
  const auto [sw, sh] = get_screen_dimensions(app);
  const auto at = place(sw, sh, config.width, config.height, config.position);
  LOG_DEBUG("Window '{}' dimensions: {}x{}, position: x={}, y={}", config.label, config.width, config.height,
            shortest(at.x), shortest(at.y));
  auto options = config.options();
  options.focus = true;
  auto window = app.create_window(options);
  if (!window) {
    LOG_ERROR("Failed to create window '{}': {}", config.label, window.error());
    return tl::unexpected(BackendError::window(window.error()));
  }
  LOG_DEBUG("Setting window '{}' position", config.label);
  if (auto placed = (*window)->set_position(at); !placed) {
    return tl::unexpected(BackendError::window("Failed to set window '" + config.label + "' position: " + placed.error()));
  }
  setup_window_close_handler(app, *window, config.window_type);
  return *window;
}

Result open_window(framework::AppHandle& app, std::string_view label, WindowType type) {
  if (type == WindowType::Modal) {
    if (auto main = app.get_window("main")) {
      LOG_DEBUG("Lowering main window from topmost");
      (void)main->set_always_on_top(false);
    }
  }
  auto window = app.get_window(label);
  if (!window) {
    if (type == WindowType::Modal) {
      LOG_WARN("Modal window '{}' not found", label);
    } else {
      LOG_WARN("Primary window '{}' not found", label);
    }
    return {};
  }
  LOG_DEBUG("Showing {} window '{}'", type == WindowType::Modal ? "modal" : "primary", label);
  if (auto shown = window->show(); !shown) return tl::unexpected(BackendError::general(shown.error()));
  if (auto focused = window->set_focus(); !focused) return tl::unexpected(BackendError::general(focused.error()));
  (void)window->set_always_on_top(true);
  return {};
}

Result close_window(framework::AppHandle& app, std::string_view label, WindowType type) {
  if (auto window = app.get_window(label)) {
    LOG_DEBUG("Hiding window '{}'", label);
    (void)window->hide();
  }
  if (type == WindowType::Modal && app.get_window("main")) {
    LOG_DEBUG("Restoring main window to topmost");
    restore_main(app);
  }
  return {};
}

void setup_window_close_handler(framework::AppHandle& app, const std::shared_ptr<framework::Window>& window,
                                WindowType type) {
  std::weak_ptr<framework::Window> weak = window;
  window->on_close_requested([&app, weak, type, label = window->label()] {
    if (type == WindowType::Modal) {
      LOG_DEBUG("Modal window '{}' close requested, hiding and restoring main", label);
    } else {
      LOG_DEBUG("Primary window '{}' close requested, hiding instead", label);
    }
    if (auto w = weak.lock()) (void)w->hide();
    if (type == WindowType::Modal) restore_main(app);
    return true;
  });
}

}  // namespace manager

Result setup_launcher_window(framework::AppHandle& app) {
  manager::ensure_initialized();
  auto main = app.get_window("main");
  if (!main) {
    LOG_ERROR("Main window not found during launcher setup");
    return tl::unexpected(BackendError::window("Main window not found"));
  }
  const auto preset = WindowConfig::main_launcher();
  LOG_DEBUG("Setting launcher window size");
  if (auto sized = main->set_size({static_cast<double>(preset.width), static_cast<double>(preset.height)}); !sized) {
    return tl::unexpected(BackendError::general(sized.error()));
  }
  const auto [sw, sh] = manager::get_screen_dimensions(app);
  LOG_DEBUG("Setting launcher window position");
  if (auto placed = main->set_position(place(sw, sh, preset.width, preset.height, preset.position)); !placed) {
    return tl::unexpected(BackendError::window("Failed to set launcher position: " + placed.error()));
  }
  LOG_DEBUG("Making launcher window visible and focused");
  (void)main->set_always_on_top(true);
  (void)main->show();
  (void)main->set_focus();
  return {};
}

Result open_by_preset(framework::AppHandle& app, const WindowConfig& preset) {
  manager::ensure_initialized();
  if (!app.get_window(preset.label)) {
    if (auto created = manager::create_window(app, preset); !created) return tl::unexpected(created.error());
  }
  return manager::open_window(app, preset.label, preset.window_type);
}

Result close_eula_window(framework::AppHandle& app) {
  manager::ensure_initialized();
  (void)manager::close_window(app, "eula", WindowType::Modal);
  if (auto main = app.get_window("main")) {
    if (auto shown = main->show(); !shown) {
      return tl::unexpected(BackendError::general("Failed to show main window: " + shown.error()));
    }
    if (auto focused = main->set_focus(); !focused) {
      return tl::unexpected(BackendError::general("Failed to focus main window: " + focused.error()));
    }
    return {};
  }
  if (auto created = manager::create_window(app, WindowConfig::main_launcher()); !created) {
    return tl::unexpected(created.error());
  }
  return {};
}

}  // namespace velkin::window
