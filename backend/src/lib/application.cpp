/*
 * Assembles the back end at start-up and passes the pages' calls to its commands. The set-up hook
 * creates the dispatcher, fills the shared state registry, installs the settings listeners and
 * then spawns separate tasks for the settings, the services and the windows. Tasks, listeners and
 * hooks find each other's states through that registry and take their steps from one shared,
 * immutable set of services. Many of them hold references to the application's members or to the
 * app handle, so both must outlive them. Two free functions give the framework its access rules
 * and the first window's options.
 */
#include "lib/application.hpp"

#include <algorithm>
#include <array>

#include "framework/main_call.hpp"
#include "launcher/state.hpp"
#include "lib/command_table.hpp"
#include "lib/states.hpp"
#include "settings/events.hpp"
#include "settings/hooks.hpp"
#include "settings/installation.hpp"
#include "settings/state.hpp"
#include "system/shortcuts/shortcuts.hpp"
#include "utils/logging.hpp"
#include "window/agreement.hpp"
#include "window/main_thread.hpp"
#include "window/manager.hpp"

namespace velkin::lib {

namespace {

using framework::AppHandle;
using Outcome = tl::expected<void, std::string>;

// Awaits a service step, or fails with "<service> is not available" when none was installed. The
// step and the arguments are held by reference, so the caller must keep them alive until the task
// ends; the callers here await it at once.
template <class F, class... Args>
async::Task<Outcome> run_step(const F& step, std::string_view service, Args&&... args) {
  if (!step) co_return tl::unexpected(std::string(service) + " is not available");
  co_return co_await step(std::forward<Args>(args)...);
}

// The synchronous counterpart of run_step, for steps that must run on the main thread;
// setup_windows_and_system calls it through on_main.
Outcome run_window_step(const StartupServices::WindowStep& step, AppHandle& app, const dispatch::StateRegistry& states,
                        std::string_view service) {
  if (!step) return tl::unexpected(std::string(service) + " is not available");
  return step(app, states);
}

// The guard lives to the end of the coroutine, so the settings stay locked while they are loaded
// and the events are sent. The state must not be null: setup spawns this only after
// initialize_app_states has registered it.
async::Task<void> settings_startup(AppHandle& app, std::shared_ptr<settings::SettingsState> state) {
  auto guard = co_await state->mutex().lock();
  if (!state->manager()) {
    LOG_ERROR("Settings manager not available");
    co_return;
  }
  auto loaded = state->manager()->load_settings();
  if (!loaded) {
    LOG_ERROR("Failed to load settings: {}", loaded.error().to_string());
    co_return;
  }
  const bool debug = loaded->advanced.debug_mode;
  // There are three outcomes: an error, true when the level was switched, and false when the
  // filter from the environment variable stays in force.
  if (auto switched = log::apply_debug_setting_at_startup(debug); !switched) {
    LOG_ERROR("Failed to update log level: {}", switched.error());
  } else if (*switched) {
    LOG_DEBUG("Updated log level based on debug mode: {}", debug);
  } else {
    LOG_DEBUG("Keeping the log filter of {}: {}", log::kFilterEnvVar, log::current_filter());
  }
  // The listeners are registered before this task is spawned, so they are already in place for
  // what is sent here.
  settings::emit_section_specific_events(app, *loaded, "all");
}

// The steps run one after another, and the built-in server's step has finished before the client
// manager's begins. A failed step is logged and the next still runs, so one missing service does
// not hold back the others.
async::Task<void> services_startup(AppHandle& app, const dispatch::StateRegistry& states,
                                   std::shared_ptr<const StartupServices> services) {
  LOG_INFO("Starting application initialization");
  if (auto r = co_await run_step(services->initialize_app_launcher_mcp, "App launcher MCP server", app, states); !r) {
    LOG_ERROR("App launcher MCP initialization failed: {}", r.error());
  }
  LOG_INFO("About to initialize MCP from settings");
  if (auto r = co_await run_step(services->initialize_mcp_from_settings, "MCP client manager", app, states); !r) {
    LOG_ERROR("MCP initialization failed: {}", r.error());
  } else {
    LOG_INFO("MCP initialization completed successfully");
  }
  if (auto r = co_await run_step(services->initialize_llm_from_settings, "Language-model service", app, states); !r) {
    LOG_ERROR("LLM initialization failed: {}", r.error());
  }
  LOG_INFO("Application initialization completed");
}

// The pointer is a tag that is never read: its type picks the overload, which gives on_main the
// same text in whichever error type the operation uses.
std::string dropped_error(std::string*) { return std::string(framework::kMainLoopEnded); }
errors::BackendError dropped_error(errors::BackendError*) {
  return errors::BackendError::window(std::string(framework::kMainLoopEnded));
}

// Runs a window operation on the main thread; the worker is free meanwhile. Work that the
// framework drops unrun (its main loop has ended) fails with the framework's text.
template <class F>
async::Task<std::invoke_result_t<F&>> on_main(AppHandle& app, F f) {
  using R = std::invoke_result_t<F&>;
  // Prepared before the hand-over, since f cannot supply a result if it never runs. R must be an
  // expected whose error type has a dropped_error overload.
  R dropped = tl::unexpected(dropped_error(static_cast<typename R::error_type*>(nullptr)));
  co_return co_await window::on_main_thread(app, std::move(f), std::move(dropped));
}

// A missing settings state counts as not accepted, so the agreement window is shown rather than
// the launcher.
async::Task<bool> agreement_accepted_in(const dispatch::StateRegistry& states) {
  auto settings = states.get<settings::SettingsState>();
  if (!settings) co_return false;
  co_return co_await settings::agreement_accepted(*settings);
}

// Shows either the agreement window or the launcher, then sets up the system integration in both
// cases. Failing to open the agreement window is only logged, while a failed launcher set-up ends
// the task before the tray, the platform behaviour and the shortcut.
async::Task<Outcome> setup_windows_and_system(AppHandle& app, const dispatch::StateRegistry& states,
                                              std::shared_ptr<const StartupServices> services) {
  auto windows = states.get<window::WindowManager>();
  const bool accepted = co_await agreement_accepted_in(states);
  if (!accepted) {
    LOG_INFO("EULA not accepted, showing EULA window");
    // The window manager is captured by value, so the closure keeps it alive on the main thread.
    auto open = [&app, windows] { return window::open_by_preset(app, *windows, window::WindowConfig::eula()); };
    if (auto opened = co_await on_main(app, open); !opened) {
      LOG_ERROR("Failed to open EULA window: {}", opened.error().to_string());
    }
  } else {
    auto setup = [&app, windows] { return window::setup_launcher_window(app, *windows); };
    if (auto ready = co_await on_main(app, setup); !ready) co_return tl::unexpected(ready.error().to_string());
    LOG_DEBUG("Setup Launcher Window");
  }
  // Holds pointers into the services, which stay valid because this coroutine owns a share of
  // them.
  struct Step {
    const StartupServices::WindowStep* step;
    std::string_view service;
    std::string_view done;
  };
  const std::array<Step, 3> steps = {{
      {&services->setup_system_tray, "System tray", "Setup System Tray"},
      {&services->configure_app_behavior, "Platform behaviour", "Configured Platform-Specific Behavior"},
      {&services->setup_default_global_shortcut, "Global shortcut", "Setup Default Global Shortcut"},
  }};
  // Each step is awaited before the next, so the references in the closure stay valid while it
  // runs. The first failure ends the list: without a tray step the result is "System tray is not
  // available" and the other two steps are not tried.
  for (const auto& s : steps) {
    auto call = [&app, &states, &s] { return run_window_step(*s.step, app, states, s.service); };
    if (auto ok = co_await on_main(app, call); !ok) co_return tl::unexpected(ok.error());
    LOG_DEBUG("{}", s.done);
  }
  co_return Outcome{};
}

}  // namespace

// The services become one const shared object, so each task can hold its own share of the same
// steps. The dispatcher stays empty until setup.
Application::Application(async::Runtime& runtime, StartupServices services)
    : runtime_(runtime),
      services_(std::make_shared<const StartupServices>(std::move(services))),
      table_(build_command_table()) {}

// Members are destroyed in reverse order of declaration, so the dispatcher goes before the command
// table and the state registry it was built from.
Application::~Application() = default;

bool Application::invoke(framework::InvokeCall& call) {
  // Pages load after the set-up hook has run, so the dispatcher exists by then.
  return dispatcher_ && (*dispatcher_)(call);
}

void Application::setup(AppHandle& app) {
  dispatcher_ = std::make_unique<dispatch::Dispatcher>(table_, runtime_.executor(), states_, app);
  // On failure the dispatcher and the states registered so far remain, but no listener is
  // installed and no start-up task runs, as those rely on the settings state.
  if (auto states = initialize_app_states(app); !states) {
    LOG_ERROR("Failed to initialize app states: {}", states.error());
    return;
  }
  setup_event_listeners(app);
  setup_async_initialization(app);
  // The lambda captures nothing and takes arguments instead: a coroutine's parameters are kept in
  // its frame, while captures would die with the temporary closure.
  async::spawn(
      runtime_.executor(),
      [](AppHandle& app, const dispatch::StateRegistry& states,
         std::shared_ptr<const StartupServices> services) -> async::Task<void> {
        auto done = co_await setup_windows_and_system(app, states, std::move(services));
        if (!done) LOG_ERROR("Failed to setup windows and system integration: {}", done.error());
      }(app, states_, services_),
      "windows and system");
}

tl::expected<void, std::string> Application::initialize_app_states(AppHandle& app) {
  // The process-wide ones first: none can fail, and the window and shortcut commands need
  // them even when the settings store cannot be created.
  auto windows = std::make_shared<window::WindowManager>();
  states_.manage(windows);
  // The launcher gate opens on leaving the agreement window only once the settings hold the
  // agreement as accepted; the settings state is looked up at each check.
  auto agreement = std::make_shared<window::AgreementCheck>();
  // Captures this, so the check may only be used while the application exists.
  agreement->accepted = [this] { return agreement_accepted_in(states_); };
  states_.manage(agreement);
  states_.manage(std::make_shared<system::shortcuts::GlobalShortcutState>());
  states_.manage(std::make_shared<settings::InstallationSettings>(settings::InstallationSettings::load_beside_executable()));

  states_.manage(MCPAppState::create(app));
  LOG_INFO("Initialized MCP state");
  // Kept in a local because the app catalogue's options below take its service.
  auto llm = LLMAppState::create();
  states_.manage(llm);
  LOG_INFO("Initialized LLM state");
  states_.manage(std::make_shared<launcher::LauncherState>(runtime_.blocking_executor()));
  states_.manage(ScriptRunState::create(runtime_.blocking_executor()));
  LOG_INFO("Initialized Script Run state");
  app_run::AppRunOptions catalogue{runtime_.executor(), runtime_.blocking_executor(), services_->app_run.sources,
                                    services_->app_run.timings, llm->service()};
  if (auto app_run = AppRunState::create(std::move(catalogue))) {
    states_.manage(std::move(*app_run));
    LOG_INFO("Initialized App Run state");
  } else {
    // The catalogue's commands then answer that their state is missing; the rest runs.
    LOG_ERROR("Failed to initialize App Run state: {}", app_run.error().to_string());
  }
  // The one failure that ends the function with an error; the settings state and the service hooks
  // are then not registered.
  auto store = settings::SettingsManager::create();
  if (!store) return tl::unexpected("Failed to create settings manager: " + store.error().to_string());
  states_.manage(std::make_shared<settings::SettingsState>(std::move(*store)));
  LOG_INFO("Initialized Settings state");

  // What the settings commands need of the window and language-model services.
  auto hooks = std::make_shared<settings::ServiceHooks>();
  hooks->close_eula_window = [windows, agreement](AppHandle& app) {
    return window::close_eula_window(app, windows, agreement);
  };
  // Without a language-model step the hook is left unset, so it does not wrap a step that cannot
  // be called.
  if (services_->initialize_llm_from_settings) {
    hooks->reinitialize_llm = [this](AppHandle& app) {
      return services_->initialize_llm_from_settings(app, states_);
    };
  }
  states_.manage(hooks);
  return {};
}

// Each listener decodes its payload first; one that does not parse is logged and dropped, leaving
// the current settings in effect.
void Application::setup_event_listeners(AppHandle& app) {
  app.listen("settings-advanced-changed", [](const json::Json& payload) {
    LOG_DEBUG("Received settings-advanced-changed event");
    auto advanced = json::decode<settings::AdvancedSettings>(json::Value::from_json(payload));
    if (!advanced) {
      LOG_ERROR("Failed to parse advanced settings from event payload: {}", advanced.error().to_string());
      return;
    }
    if (auto switched = log::update_log_level(advanced->debug_mode); !switched) {
      LOG_ERROR("Failed to update log level: {}", switched.error());
    } else {
      LOG_DEBUG("Updated log level based on debug mode: {}", advanced->debug_mode);
    }
  });
  app.listen("settings-mcp-changed", [this, &app](const json::Json& payload) {
    LOG_DEBUG("Received settings-mcp-changed event");
    auto mcp = json::decode<settings::MCPSettings>(json::Value::from_json(payload));
    if (!mcp) {
      LOG_ERROR("Failed to parse MCP settings from event payload: {}", mcp.error().to_string());
      return;
    }
    // Taken here, in emission order; the task may run after a later one.
    auto mcp_state = states_.get<MCPAppState>();
    // Without an MCP state the ticket is 0, and the step installed by with_mcp_services then fails
    // before using it.
    const std::uint64_t ticket = mcp_state ? mcp_state->take_settings_ticket() : 0;
    async::spawn(
        runtime_.executor(),
        [](AppHandle& app, const dispatch::StateRegistry& states, std::shared_ptr<const StartupServices> services,
           settings::MCPSettings section, std::uint64_t ticket) -> async::Task<void> {
          LOG_DEBUG("Handling MCP settings change");
          // The section is owned by this coroutine's frame, so it does not depend on the event
          // payload, which may be gone by now.
          auto done = co_await run_step(services->update_mcp_from_settings, "MCP client manager", app, states,
                                        std::move(section), ticket);
          if (!done) LOG_ERROR("Failed to handle MCP settings change: Failed to update MCP Manager: {}", done.error());
        }(app, states_, services_, std::move(*mcp), ticket),
        "MCP settings change");
  });
}

// The two tasks are independent: the services do not wait for the settings task, so neither may
// count on the other having finished.
void Application::setup_async_initialization(AppHandle& app) {
  async::spawn(runtime_.executor(), settings_startup(app, states_.get<settings::SettingsState>()), "settings start-up");
  async::spawn(runtime_.executor(), services_startup(app, states_, services_), "services start-up");
}

framework::AccessPolicy access_policy() {
  framework::AccessPolicy policy;
  // Only the window labelled "eula" is restricted here; any other label may call every command.
  policy.command = [](std::string_view window, std::string_view command, const json::Json& args) {
    if (window != "eula") return true;
    // The agreement window's page needs only these.
    static constexpr std::array<std::string_view, 6> kAllowed = {
        "get_current_window_label", "settings_get",  "toggle_devtools_access",
        "eula_get_content",         "eula_accept",   "eula_declined"};
    if (std::find(kAllowed.begin(), kAllowed.end(), command) != kAllowed.end()) return true;
    // The agreement page may change the language and no other setting: section "general" with key
    // "language" passes, "general" with another key does not. A missing key reads as null and so
    // matches neither, and is_object comes first because value() needs an object.
    if (command == "settings_update_field") {
      return args.is_object() && args.value("section", json::Json()) == "general" &&
             args.value("key", json::Json()) == "language";
    }
    return false;
  };
  // Works the other way round from the command rule: a label that is not listed, "eula" included,
  // is refused whatever the operation.
  policy.operation = [](std::string_view window, framework::PageOperation) {
    return window == "main" || window == "settings" || window == "help";
  };
  return policy;
}

framework::WindowOptions configured_main_window() {
  // Frameless, transparent, not resizable: the preset defaults. Hidden until the start-up
  // task has read the licence agreement's state: shown at once, it would cover and take the
  // keyboard from the agreement window of a first start.
  window::WindowConfig c;
  // The access policy compares against this label; changed here alone, the window would lose its
  // framework operations.
  c.label = "main";
  c.title = "Velkin Launcher by Wendrel";
  c.url = "index.html";
  c.width = 800;
  c.height = 600;
  c.always_on_top = true;
  c.visible = false;
  return c.options();
}

}  // namespace velkin::lib
