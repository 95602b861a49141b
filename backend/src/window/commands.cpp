#include "window/commands.hpp"

#include "utils/logging.hpp"
#include "window/manager.hpp"

namespace velkin::window {

namespace commands {
inline constexpr std::string_view kLogTarget = "velkin_lib::window::commands";

using framework::AppHandle;

async::Task<std::string> get_current_window_label(lib::WindowRef window) { co_return window.label; }

async::Task<json::Json> get_screen_dimensions(AppHandle* app) {
  LOG_DEBUG("Getting screen dimensions");
  const auto [width, height] = manager::get_screen_dimensions(*app);
  json::Json out = json::Json::object();
  out["width"] = width;
  out["height"] = height;
  co_return out;
}

async::Task<Result> open_eula_window(AppHandle* app) { co_return open_by_preset(*app, WindowConfig::eula()); }

async::Task<Result> close_eula(AppHandle* app) { co_return close_eula_window(*app); }

}  // namespace commands

void register_commands(lib::CommandTable& table) {
  table.add_task("get_current_window_label", &commands::get_current_window_label, lib::window());
  table.add_task("get_screen_dimensions", &commands::get_screen_dimensions, lib::app());
  table.add_task("open_eula_window", &commands::open_eula_window, lib::app());
  table.add_task("close_eula_window", &commands::close_eula, lib::app());
}

}  // namespace velkin::window
