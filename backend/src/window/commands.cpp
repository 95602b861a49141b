/*
 * Connects the front end's commands to the window manager and holds the opening and hand-over
 * operations that other callers share. A command body looks up its window, asks the launcher gate
 * where it would show or resize `main`, and passes the work to the manager. Openings and the
 * hand-over from the agreement are each packed into one main-thread hop, so their steps are not
 * interleaved with other main-thread work. The registration at the end ties each command name to
 * its body and to the sources of its arguments.
 */
#include "window/commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "framework/main_call.hpp"
#include "utils/logging.hpp"
#include "window/agreement.hpp"
#include "window/main_thread.hpp"
#include "window/manager.hpp"

namespace velkin::window {

using commands::kLogTarget;
using framework::AppHandle;

// An existing window is moved back to its preset place only while hidden, so one that is on screen
// stays where the user put it. A new one has already been placed by `create_window`. Either way
// `open_window` then does the showing, which is why creation alone is not the end.
Result open_by_preset(AppHandle& app, const WindowManager& manager, const WindowConfig& preset) {
  keep_launcher_hideable(app, manager);
  if (auto existing = app.get_window(preset.label)) {
    manager.replace_hidden(app, *existing, preset.position);
  } else if (auto created = manager.create_window(app, preset); !created) {
    return tl::unexpected(created.error());
  }
  return manager.open_window(app, preset.label, preset.window_type);
}

Result open_settings_window(AppHandle& app, const WindowManager& manager) {
  return open_by_preset(app, manager, WindowConfig::settings());
}
Result open_help_window(AppHandle& app, const WindowManager& manager) {
  return open_by_preset(app, manager, WindowConfig::help());
}
Result open_eula_window(AppHandle& app, const WindowManager& manager) {
  return open_by_preset(app, manager, WindowConfig::eula());
}

Result hand_over_to_launcher(AppHandle& app, const WindowManager& manager) {
  const auto preset = WindowConfig::eula();
  if (auto closed = manager.close_window(app, preset.label, preset.window_type); !closed) return closed;
  // Opened before `main` is sized and shown, so that requests from the launcher's page after this
  // point act directly instead of being held. A size held until now is picked up by
  // `size_and_place_launcher` below.
  manager.open_launcher_gate();
  if (auto main = app.get_window("main")) {
    keep_launcher_hideable(app, manager);
    if (auto ready = size_and_place_launcher(app, manager, *main); !ready) {
      // Only logged, because the agreement window is already hidden: returning here would leave
      // the user without a window, while a badly placed launcher still works.
      LOG_WARN("Failed to place the launcher window: {}", ready.error().to_string());
    }
    if (auto shown = main->show(); !shown) {
      return tl::unexpected(BackendError::general("Failed to show main window: " + shown.error()));
    }
    if (auto focused = main->set_focus(); !focused) {
      return tl::unexpected(BackendError::general("Failed to focus main window: " + focused.error()));
    }
    return {};
  }
  // No `keep_launcher_hideable` or placing is needed on this path, as `create_window` does both
  // for the new window.
  if (auto created = manager.create_window(app, WindowConfig::main_launcher()); !created) {
    return tl::unexpected(created.error());
  }
  return {};
}

async::Task<Result> close_eula_window(AppHandle& app, std::shared_ptr<const WindowManager> manager,
                                      std::shared_ptr<const AgreementCheck> check) {
  // The launcher's page runs hidden behind the agreement and may call this too.
  bool accepted = false;
  // `accepted` starts as false and stays so when the check is missing or its function is empty, so
  // the gate opens only on an explicit yes.
  if (check && check->accepted) accepted = co_await check->accepted();
  if (!accepted) {
    LOG_WARN("Launcher window held back: the licence agreement is not accepted");
    co_return tl::unexpected(BackendError::window("The licence agreement has not been accepted"));
  }
  // The lambda keeps its own share of the manager for as long as the work is queued; `app` is held
  // by reference and must outlive it.
  auto work = [&app, manager] { return hand_over_to_launcher(app, *manager); };
  // Built before the work is queued, since `MainThreadCall` delivers it from its destructor when
  // the work is dropped.
  Result dropped = tl::unexpected(BackendError::window(std::string(framework::kMainLoopEnded)));
  co_return co_await on_main_thread(app, work, std::move(dropped));
}

namespace commands {
namespace {

using Window = std::shared_ptr<framework::Window>;
using Manager = std::shared_ptr<WindowManager>;

// The framework names only windows that exist; one closed meanwhile is an error.
tl::expected<Window, BackendError> calling_window(AppHandle& app, const dispatch::WindowRef& ref) {
  if (auto window = app.get_window(ref.label)) return window;
  return tl::unexpected(BackendError::general("window `" + ref.label + "` does not exist"));
}

Result general_unless(const framework::Status& status) {
  if (!status) return tl::unexpected(BackendError::general(status.error()));
  return {};
}

// When focusing fails the window is already visible and stays so, although the command reports an
// error.
Result show_and_focus(framework::Window& window) {
  if (auto shown = general_unless(window.show()); !shown) return shown;
  return general_unless(window.set_focus());
}

// Takes no manager because hiding, unlike showing, does not depend on the launcher gate.
Result hide_window(dispatch::WindowRef ref, AppHandle* app) {
  auto window = calling_window(*app, ref);
  if (!window) return tl::unexpected(window.error());
  LOG_DEBUG("Hiding window: {}", ref.label);
  return general_unless((*window)->hide());
}

// The launcher's page runs, hidden, while the agreement is not yet accepted; what it asks of
// its window then is done once the gate opens, or not at all.
bool held_back(const dispatch::WindowRef& ref, const WindowManager& manager) {
  // Other labels pass whatever the gate's state, so the settings, help and agreement windows work
  // while the launcher is held back.
  if (ref.label != "main" || manager.launcher_gate_open()) return false;
  LOG_DEBUG("Launcher window held back until the licence agreement is accepted");
  return true;
}

Result show_window(dispatch::WindowRef ref, AppHandle* app, Manager manager) {
  auto window = calling_window(*app, ref);
  if (!window) return tl::unexpected(window.error());
  // Answers with success, so the launcher's page sees no error while the agreement is pending. The
  // request need not be remembered, since `hand_over_to_launcher` shows `main` itself.
  if (held_back(ref, *manager)) return {};
  LOG_DEBUG("Showing window: {}", ref.label);
  // Does nothing to a visible window, so a repeated show only focuses the launcher and does not
  // move it.
  if (ref.label == "main") manager->replace_hidden(*app, **window, WindowConfig::main_launcher().position);
  return show_and_focus(**window);
}

Result toggle_window(dispatch::WindowRef ref, AppHandle* app, Manager manager) {
  auto window = calling_window(*app, ref);
  if (!window) return tl::unexpected(window.error());
  if (held_back(ref, *manager)) return {};
  LOG_DEBUG("Toggling window: {}", ref.label);
  const auto visible = (*window)->is_visible();
  // An unreadable visibility ends the command, as either choice of direction could be the wrong
  // one.
  if (!visible) return tl::unexpected(BackendError::general(visible.error()));
  if (*visible) {
    LOG_DEBUG("Hiding window: {}", ref.label);
    return general_unless((*window)->hide());
  }
  LOG_DEBUG("Showing window: {}", ref.label);
  // Has to come before the showing, because `replace_hidden` leaves a window alone once it is
  // visible.
  if (ref.label == "main") manager->replace_hidden(*app, **window, WindowConfig::main_launcher().position);
  return show_and_focus(**window);
}

Result set_window_size(dispatch::WindowRef ref, AppHandle* app, Manager manager, std::optional<double> width,
                       std::optional<double> height) {
  const bool is_main = ref.label == "main";
  auto window = calling_window(*app, ref);
  if (!window) return tl::unexpected(window.error());
  // Tested before the size comparison below, so a request is kept even if it matches the present
  // size: `size_and_place_launcher` applies the preset first and the held size after it.
  if (held_back(ref, *manager)) {
    manager->hold_launcher_size(width, height);
    return {};
  }
  const auto size = (*window)->outer_size();
  if (!size) return tl::unexpected(BackendError::general(size.error()));
  const auto scale = (*window)->scale_factor();
  if (!scale) return tl::unexpected(BackendError::general(scale.error()));
  // A dimension without a value counts as unchanged.
  const auto same = [&](std::optional<double> logical, std::uint32_t current) {
    // Uses the same conversion as the resize itself, so that equal means the resize would change
    // nothing: 620 at scale 1.5 is 930 and matches an outer width of 930.
    return !logical || to_physical_length(*logical, *scale) == current;
  };
  // More than a shortcut: `set_window_size_logical` centres `main` again, so without this return a
  // page repeating its current size would pull back a launcher that the user had moved.
  if (same(width, size->width) && same(height, size->height)) return {};
  return manager->set_window_size_logical(*app, **window, width, height, is_main);
}

tl::expected<WindowInfo, BackendError> get_window_info(dispatch::WindowRef ref, AppHandle* app, Manager manager) {
  LOG_DEBUG("Getting window info for: {}", ref.label);
  auto window = calling_window(*app, ref);
  if (!window) return tl::unexpected(window.error());
  return manager->get_window_info(**window);
}

// Answers from the reference alone, without a look-up, so it has no error to report.
async::Task<std::string> get_current_window_label(dispatch::WindowRef ref) { co_return ref.label; }

async::Task<ScreenDimensions> get_screen_dimensions(AppHandle* app, Manager manager) {
  LOG_DEBUG("Getting screen dimensions");
  co_return manager->get_screen_dimensions(*app);
}

// Label and type come from the same preset that opened the window, so `main` is raised again by
// the same rule that lowered it.
Result close_by_preset(AppHandle& app, const WindowManager& manager, const WindowConfig& preset) {
  return manager.close_window(app, preset.label, preset.window_type);
}

Result resize_by_label(AppHandle& app, const WindowManager& manager, std::string_view label, std::string_view missing,
                       std::uint32_t width, std::uint32_t height) {
  auto window = app.get_window(label);
  // A window that was never opened is no failure to the caller: `missing` is the text to log, and
  // the command succeeds.
  if (!window) {
    LOG_WARN("{}", missing);
    return {};
  }
  return manager.resize_window(*window, width, height);
}

// The look-up and the creation in one main-thread hop, so that two quick openings find
// and create one window between them.
template <Result (*open)(AppHandle&, const WindowManager&)>
async::Task<Result> open_on_main(AppHandle* app, Manager manager) {
  // With `open` as a template argument, each instantiation is an ordinary function whose address
  // can go into the command table.
  auto work = [app, manager] { return open(*app, *manager); };
  Result dropped = tl::unexpected(BackendError::window(std::string(framework::kMainLoopEnded)));
  co_return co_await on_main_thread(*app, work, std::move(dropped));
}

// Needs no hop of its own, unlike opening: nothing is created here, so two closings at once cannot
// compete for a label.
async::Task<Result> close_settings(AppHandle* app, Manager manager) {
  co_return close_by_preset(*app, *manager, WindowConfig::settings());
}
async::Task<Result> resize_settings(AppHandle* app, Manager manager, std::uint32_t width, std::uint32_t height) {
  co_return resize_by_label(*app, *manager, "settings", "Settings window not found for resize", width, height);
}
async::Task<Result> close_help(AppHandle* app, Manager manager) {
  co_return close_by_preset(*app, *manager, WindowConfig::help());
}
async::Task<Result> resize_help(AppHandle* app, Manager manager, std::uint32_t width, std::uint32_t height) {
  co_return resize_by_label(*app, *manager, "help", "Help window not found for resize", width, height);
}
// Differs from the other closings in that it goes through the agreement check and the hand-over
// instead of `close_by_preset`.
async::Task<Result> close_eula(AppHandle* app, Manager manager, std::shared_ptr<AgreementCheck> check) {
  co_return co_await close_eula_window(*app, std::move(manager), std::move(check));
}

}  // namespace
}  // namespace commands

// The sources after each body stand in the order of its parameters, so a changed signature needs
// the same change here.
void register_commands(dispatch::CommandTable& table) {
  using namespace commands;
  using dispatch::app;
  using dispatch::window;
  const auto manager = [] { return dispatch::state<WindowManager>("windowManager"); };
  // On the main thread, inside the dispatcher's call.
  table.add_sync("hide_window", &hide_window, window(), app());
  table.add_sync("show_window", &show_window, window(), app(), manager());
  table.add_sync("toggle_window", &toggle_window, window(), app(), manager());
  table.add_sync("set_window_size", &set_window_size, window(), app(), manager(), dispatch::opt<double>("width"),
                 dispatch::opt<double>("height"));
  table.add_sync("get_window_info", &get_window_info, window(), app(), manager());
  // Tasks.
  table.add_task("get_current_window_label", &get_current_window_label, window());
  table.add_task("get_screen_dimensions", &get_screen_dimensions, app(), manager());
  table.add_task("open_settings_window", &open_on_main<&open_settings_window>, app(), manager());
  table.add_task("close_settings_window", &close_settings, app(), manager());
  table.add_task("resize_settings_window", &resize_settings, app(), manager(), dispatch::arg<std::uint32_t>("width"),
                 dispatch::arg<std::uint32_t>("height"));
  table.add_task("open_help_window", &open_on_main<&open_help_window>, app(), manager());
  table.add_task("close_help_window", &close_help, app(), manager());
  table.add_task("resize_help_window", &resize_help, app(), manager(), dispatch::arg<std::uint32_t>("width"),
                 dispatch::arg<std::uint32_t>("height"));
  table.add_task("open_eula_window", &open_on_main<&open_eula_window>, app(), manager());
  // The check is optional here, and `close_eula_window` treats an empty one as not accepted.
  table.add_task("close_eula_window", &close_eula, app(), manager(), dispatch::maybe_state<AgreementCheck>());
}

}  // namespace velkin::window
