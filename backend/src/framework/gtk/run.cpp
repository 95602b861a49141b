#include "framework/gtk/run.hpp"

#include <mutex>

#include "framework/gtk/gtk_app.hpp"

// Generated from frontend/dist by glib-compile-resources (see this folder's CMakeLists.txt).
// Only this file refers to it, so binaries that never call `run` do not carry the front end.
extern "C" void velkin_app_register_resource(void);

namespace velkin::framework::gtk {

namespace {
constexpr const char* kAppResourceRoot = VELKIN_APP_RESOURCE_ROOT;  // set by CMake
}

int run(AppConfig config, InvokeHandler invoke, std::function<void(AppHandle&)> setup) {
  static std::once_flag registered;
  std::call_once(registered, [] { velkin_app_register_resource(); });
  return detail::run_app(std::move(config), std::move(invoke), std::move(setup), kAppResourceRoot);
}

}  // namespace velkin::framework::gtk
