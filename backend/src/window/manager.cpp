/*
 * Carries out the window rules on top of the framework's windows and converts between logical and
 * physical pixels. Creation, reopening and launcher placement share one path: measure the first
 * monitor, let `place` compute a logical position, then apply it. Closing hides a window, so its
 * label stays available for reuse. The launcher has extra steps: a size its page asks for too
 * early is stored under a mutex, and applied once after the preset size when the window is set up.
 */
#include "window/manager.hpp"

#include <charconv>
#include <utility>
#include <limits>
#include <string>

#include "utils/logging.hpp"

namespace velkin::window {

using manager::kLogTarget;

namespace {
using framework::AppHandle;

// The shortest decimal that reads back as the same double: 620.0 as "620".
std::string shortest(double v) {
  char buf[64];
  // The shortest form of a double takes at most 24 characters, so the buffer cannot run out and
  // the error code needs no test.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Truncated toward zero; negative (and NaN) gives 0, beyond the range saturates.
std::uint32_t to_u32(double v) {
  // Written as a negated comparison so that NaN, which compares false with everything, ends here
  // too. Both range tests must precede the cast, which is undefined for a double outside the
  // target's range.
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(v);
}

// Both results are dropped, so hiding a modal window still counts as done when `main` cannot be
// raised.
void restore_main(AppHandle& app) {
  if (auto main = app.get_window("main")) {
    (void)main->set_always_on_top(true);
    (void)main->set_focus();
  }
}

BackendError general(const std::string& text) { return BackendError::general(text); }

}  // namespace

// For example 100.5 at scale 1.5 is 150.75 and gives 150.
std::uint32_t to_physical_length(double logical, double scale) { return to_u32(logical * scale); }

json::Json WindowInfo::to_json() const {
  json::Json out = json::Json::object();
  out["x"] = x;
  out["y"] = y;
  out["width"] = width;
  out["height"] = height;
  return out;
}

json::Json ScreenDimensions::to_json() const {
  json::Json out = json::Json::object();
  out["width"] = width;
  out["height"] = height;
  return out;
}

WindowManager::WindowManager() { LOG_DEBUG("Initializing global WindowManager instance"); }

ScreenDimensions WindowManager::get_screen_dimensions(AppHandle& app) const {
  // Both failing branches fill this and fall through to the defaults; the last branch returns the
  // measured size.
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
    // A scale of zero or below counts as 1, which keeps the division meaningful. A monitor of 2560
    // x 1440 at 1.25 gives 2048 x 1152.
    const double scale = m.scale_factor > 0 ? m.scale_factor : 1.0;
    return {to_u32(static_cast<double>(m.size.width) / scale), to_u32(static_cast<double>(m.size.height) / scale)};
  }
  LOG_WARN("Failed to get monitor info, using defaults: {}", failure);
  return {1920, 1080};
}

tl::expected<std::shared_ptr<framework::Window>, BackendError> WindowManager::create_window(
    AppHandle& app, const WindowConfig& config) const {
  const auto screen = get_screen_dimensions(app);
  // Computed from the preset's size, since there is no window to measure yet.
  const auto at = place(screen.width, screen.height, config.width, config.height, config.position);
  LOG_DEBUG("Window '{}' dimensions: {}x{}, position: x={}, y={}", config.label, config.width, config.height,
            shortest(at.x), shortest(at.y));
  auto window = app.create_window(config.options());
  if (!window) {
    LOG_ERROR("Failed to create window '{}': {}", config.label, window.error());
    return tl::unexpected(BackendError::window(window.error()));
  }
  LOG_DEBUG("Setting window '{}' position", config.label);
  if (auto placed = (*window)->set_position(at); !placed) {
    return tl::unexpected(
        BackendError::window("Failed to set window '" + config.label + "' position: " + placed.error()));
  }
  setup_window_close_handler(app, *window, config.window_type);
  return *window;
}

Result WindowManager::open_window(AppHandle& app, std::string_view label, WindowType type) const {
  const bool modal = type == WindowType::Modal;
  // `main` has to give up the top first, or the launcher could cover the modal window.
  if (modal) {
    if (auto main = app.get_window("main")) {
      LOG_DEBUG("Lowering main window from topmost");
      (void)main->set_always_on_top(false);
    }
  }
  auto window = app.get_window(label);
  if (!window) {
    LOG_WARN("{} window '{}' not found", modal ? "Modal" : "Primary", label);
    return {};
  }
  LOG_DEBUG("Showing {} window '{}'", modal ? "modal" : "primary", label);
  // A failure of either step returns before the window is made topmost.
  if (auto shown = window->show(); !shown) return tl::unexpected(general(shown.error()));
  if (auto focused = window->set_focus(); !focused) return tl::unexpected(general(focused.error()));
  (void)window->set_always_on_top(true);
  return {};
}

Result WindowManager::close_window(AppHandle& app, std::string_view label, WindowType type) const {
  // The window is hidden and not destroyed, so the next `open_by_preset` finds it by its label and
  // reuses it.
  if (auto window = app.get_window(label)) {
    LOG_DEBUG("Hiding window '{}'", label);
    (void)window->hide();
  }
  // Does not depend on the look-up above: `open_window` lowers `main` even when the modal window
  // is missing, so `main` has to be raised in that case too.
  if (type == WindowType::Modal && app.get_window("main")) {
    LOG_DEBUG("Restoring main window to topmost");
    restore_main(app);
  }
  return {};
}

void WindowManager::setup_window_close_handler(AppHandle& app, const std::shared_ptr<framework::Window>& window,
                                               WindowType type) const {
  // Weak: the window owns its handler.
  std::weak_ptr<framework::Window> weak = window;
  // The label is copied so that the log lines work even if the window is gone. `main` is not
  // captured: `restore_main` looks it up at each request, so a launcher created later is found.
  window->on_close_requested([&app, weak, type, label = window->label()] {
    if (type == WindowType::Modal) {
      LOG_DEBUG("Modal window '{}' close requested, hiding and restoring main", label);
    } else {
      LOG_DEBUG("Primary window '{}' close requested, hiding instead", label);
    }
    if (auto w = weak.lock()) (void)w->hide();
    if (type == WindowType::Modal) restore_main(app);
    return true;  // the close is prevented
  });
}

Result WindowManager::set_window_size_logical(AppHandle& app, framework::Window& window, std::optional<double> width,
                                              std::optional<double> height, bool is_main) const {
  // Scale, size and position are all read before anything is changed, so a failed read leaves the
  // window as it was. The position must be read before the resize in any case, as it is put back
  // afterwards.
  const auto scale = window.scale_factor();
  if (!scale) return tl::unexpected(general(scale.error()));
  const auto size = window.outer_size();
  if (!size) return tl::unexpected(general(size.error()));
  const auto position = window.outer_position();
  if (!position) return tl::unexpected(general(position.error()));

  // At scale 1.25, a width of 640 without a height gives 800 physical pixels by the present
  // height.
  const framework::PhysicalSize target{width ? to_physical_length(*width, *scale) : size->width,
                                       height ? to_physical_length(*height, *scale) : size->height};
  if (auto set = window.set_physical_size(target); !set) return tl::unexpected(general(set.error()));

  framework::Status placed;
  if (is_main) {
    const auto screen = get_screen_dimensions(app);
    // Back to logical pixels, because the screen and the position are logical. A target 930 wide
    // at scale 1.5 is 620, which on a 1920 x 1080 screen gives x = 650 and y = 291.6. A window
    // wider than the screen gets a negative x.
    const double logical_width = to_u32(static_cast<double>(target.width) / *scale);
    placed = window.set_position(framework::LogicalPosition{
        (static_cast<double>(screen.width) - logical_width) * 0.5, static_cast<double>(screen.height) * 0.27});
  } else {
    // Put back in the physical units it was read in, so no rounding between units can shift the
    // window.
    placed = window.set_physical_position(*position);
  }
  if (!placed) return tl::unexpected(general(placed.error()));
  return {};
}

Result WindowManager::resize_window(framework::Window& window, std::uint32_t width, std::uint32_t height) const {
  // No scale factor is applied, as `set_size` takes logical lengths, unlike `set_physical_size`
  // above.
  if (auto set = window.set_size({static_cast<double>(width), static_cast<double>(height)}); !set) {
    LOG_ERROR("Failed to resize window '{}': {}", window.label(), set.error());
    return tl::unexpected(BackendError::window("Failed to resize window: " + set.error()));
  }
  return {};
}

tl::expected<WindowInfo, BackendError> WindowManager::get_window_info(framework::Window& window) const {
  const auto position = window.outer_position();
  if (!position) return tl::unexpected(general(position.error()));
  const auto size = window.outer_size();
  if (!size) return tl::unexpected(general(size.error()));
  return WindowInfo{position->x, position->y, size->width, size->height};
}

void WindowManager::hold_launcher_size(std::optional<double> width, std::optional<double> height) const {
  std::lock_guard lock(held_mutex_);
  // An entry with two empty dimensions still differs from no entry at all. Requests for width 620
  // and then for height 400 add up to 620 x 400.
  if (!held_size_) held_size_.emplace();
  // A dimension left out keeps what an earlier request asked for.
  if (width) held_size_->first = width;
  if (height) held_size_->second = height;
}

std::optional<std::pair<std::optional<double>, std::optional<double>>> WindowManager::take_held_launcher_size() const {
  std::lock_guard lock(held_mutex_);
  // Reading and clearing under one lock hands each held size out once and loses no request that
  // arrives in between.
  return std::exchange(held_size_, std::nullopt);
}

void WindowManager::replace_hidden(AppHandle& app, framework::Window& window, WindowPosition position) const {
  // A visibility that cannot be read counts as hidden, so the window is still placed.
  if (window.is_visible().value_or(false)) return;
  const auto size = window.outer_size();
  const auto scale = window.scale_factor();
  // Placing is optional here, so a failed read just leaves the window where it is. The scale test
  // guards the divisions below and also rejects NaN.
  if (!size || !scale || !(*scale > 0)) return;
  const auto screen = get_screen_dimensions(app);
  // `place` works in logical pixels while the outer size is physical: a width of 930 at scale 1.5
  // is passed as 620.
  const auto at = place(screen.width, screen.height, to_u32(size->width / *scale), to_u32(size->height / *scale),
                        position);
  if (auto placed = window.set_position(at); !placed) {
    LOG_WARN("Failed to place window '{}' before showing it: {}", window.label(), placed.error());
  }
}

void keep_launcher_hideable(AppHandle& app, const WindowManager& manager) {
  if (auto main = app.get_window("main")) manager.setup_window_close_handler(app, main, WindowType::Primary);
}

Result size_and_place_launcher(AppHandle& app, const WindowManager& manager, framework::Window& main) {
  const auto preset = WindowConfig::main_launcher();
  LOG_DEBUG("Setting launcher window size");
  if (auto sized = main.set_size({static_cast<double>(preset.width), static_cast<double>(preset.height)}); !sized) {
    return tl::unexpected(general(sized.error()));
  }
  const auto screen = manager.get_screen_dimensions(app);
  LOG_DEBUG("Setting launcher window position");
  const auto at = place(screen.width, screen.height, preset.width, preset.height, preset.position);
  if (auto placed = main.set_position(at); !placed) {
    return tl::unexpected(BackendError::window("Failed to set launcher position: " + placed.error()));
  }
  // Applied after the preset so that the page's wish wins. Passing true for `is_main` centres the
  // window again for its new width, and a dimension the page left out keeps the value the window
  // has by now.
  if (auto held = manager.take_held_launcher_size()) {
    if (auto sized = manager.set_window_size_logical(app, main, held->first, held->second, true); !sized) {
      LOG_WARN("Failed to give the launcher window the size its page asked for: {}", sized.error().to_string());
    }
  }
  return {};
}

Result setup_launcher_window(AppHandle& app, const WindowManager& manager) {
  // Opened before the look-up, so the gate stays open even when this function then fails.
  manager.open_launcher_gate();
  auto main = app.get_window("main");
  if (!main) {
    LOG_ERROR("Main window not found during launcher setup");
    return tl::unexpected(BackendError::window("Main window not found"));
  }
  // Installed before sizing, so the launcher can be hidden even if a later step ends the set-up.
  manager.setup_window_close_handler(app, main, WindowType::Primary);
  // Here a sizing or placing error ends the set-up before the window is shown, whereas
  // `hand_over_to_launcher` logs it and goes on.
  if (auto ready = size_and_place_launcher(app, manager, *main); !ready) return ready;
  LOG_DEBUG("Making launcher window visible and focused");
  (void)main->set_always_on_top(true);
  (void)main->show();
  (void)main->set_focus();
  return {};
}

}  // namespace velkin::window
