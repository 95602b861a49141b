#pragma once
// What `run` hands the framework: the command dispatcher, the set-up hook and the access
// policy, over one runtime. The test host drives the same object on the headless
// framework, so both run the real back end.

#include <memory>

#include "async/runtime.hpp"
#include "dispatch/command.hpp"
#include "framework/app_handle.hpp"
#include "lib/services.hpp"

namespace velkin::lib {

class Application {
 public:
  Application(async::Runtime& runtime, StartupServices services);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The invoke handler (the dispatcher); call from the framework's main thread.
  bool invoke(framework::InvokeCall& call);
  // The set-up hook: creates and registers the shared states, the settings listeners and
  // starts the start-up tasks. Called once, on the main thread, after the configured
  // windows exist.
  void setup(framework::AppHandle& app);

  const dispatch::StateRegistry& states() const { return states_; }

 private:
  tl::expected<void, std::string> initialize_app_states(framework::AppHandle& app);
  void setup_event_listeners(framework::AppHandle& app);
  void setup_async_initialization(framework::AppHandle& app);

  async::Runtime& runtime_;
  std::shared_ptr<const StartupServices> services_;
  dispatch::StateRegistry states_;
  dispatch::CommandTable table_;
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;
};

// Which page may do what: the agreement window only what its view needs, the other
// windows every command and framework operation but file access.
framework::AccessPolicy access_policy();

// The window the framework creates at start, before the set-up hook runs.
framework::WindowOptions configured_main_window();

}  // namespace velkin::lib
