#pragma once
// The desktop framework on GTK 3 and WebKitGTK: the one entry the application calls.
//
// `run` owns the GTK main loop for the rest of the process's useful life. On the thread that
// calls it (which becomes the main thread) it
//   1. starts GTK on X11 (on a Wayland session through XWayland: window placement, keep-above
//      and global hot keys need X11) and forwards GLib's log into ours (glib_log.hpp);
//   2. installs `config.access` and `invoke` on the application handle;
//   3. creates every window of `config.windows`, whose pages load from velkin://app/, the
//      front end embedded in the executable;
//   4. calls `setup(app)` once;
//   5. runs the main loop until `AppHandle::exit(code)` and returns the first code asked for.
// When GTK cannot start (no display) it writes a line starting "error while running
// velkin_framework application: " to standard error and returns 101; nothing else runs.
//
// The `AppHandle` given to `setup` stays valid after `run` returns, so worker threads that
// still hold it are safe: window operations then fail, work posted to the main thread is
// dropped, and `emit` only reaches back-end listeners.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.hpp"

namespace velkin::framework::gtk {

inline constexpr std::string_view kLogTarget = "velkin_framework::gtk";

// What the application configuration hands the framework.
struct AppConfig {
  std::string product_name;  // also GLib's application name
  // Created when the loop is ready, before the set-up hook; left out of the task bar and the
  // pager (windows made later with `create_window` are not).
  std::vector<WindowOptions> windows;
  AccessPolicy access;                 // installed before any page call
  std::vector<std::uint8_t> icon_png;  // the default window icon (PNG); empty: none
};

// The exit code when GTK cannot start.
inline constexpr int kStartFailureCode = 101;

int run(AppConfig config, InvokeHandler invoke, std::function<void(AppHandle&)> setup);

}  // namespace velkin::framework::gtk
