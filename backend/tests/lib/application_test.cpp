// The set-up hook and the start-up tasks on the headless framework.
#include "lib/application.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "framework/headless/headless_app.hpp"
#include "app_run/server/server_support.hpp"
#include "launcher/state.hpp"
#include "lib/states.hpp"
#include "llm/llm_support.hpp"
#include "settings/installation.hpp"
#include "settings/state.hpp"
#include "system/shortcuts/shortcuts.hpp"
#include "support/command_harness.hpp"
#include "support/fake_provider.hpp"
#include "utils/json/write.hpp"
#include "window/manager.hpp"

namespace velkin::lib {
namespace {

using namespace std::chrono_literals;
using json::Json;
using velkin::testing::TempDir;

// Gives each test its own configuration directory, headless framework and runtime. A test first
// writes settings if it needs them, then calls start, then polls for effects, since the start-up
// tasks go on in the background. The order of the members matters for the teardown.
class Startup : public ::testing::Test {
 protected:
  // The variable is set before any test can call start, so the application looks for its settings
  // under the temporary directory. The directory is created here because write_settings puts its
  // file straight into it.
  Startup() {
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    settings_dir_ = dir_.path() / "wendrel" / "velkin";
    std::filesystem::create_directories(settings_dir_);
  }
  // Main-thread work still queued resumes its caller on the runtime, and the services'
  // parked waiters hand their completions back to it: both go while the runtime exists,
  // after its workers have stopped.
  ~Startup() override {
    // The shutdown is a coroutine that needs running workers, so it comes before the runtime
    // stops. A test that never called start has no application, which the null check covers.
    if (auto mcp = application_ ? application_->states().get<MCPAppState>() : nullptr) {
      app_run::testing::run(runtime_, mcp->manager().shutdown());
    }
    runtime_.stop();
    runtime_.join();
    app_.flush_main();
    // Left to the members' own order, runtime_ would go before application_, as it is declared
    // last. The explicit reset lets the application go while the runtime object still exists.
    application_.reset();
  }

  // Call this before start, as the settings are read during start-up. With no file at all the
  // agreement counts as not accepted, which several tests rely on.
  void write_settings(bool accepted) {
    auto doc = settings::SettingsData::defaults();
    doc.general.eula_accepted = accepted;
    velkin::testing::write_file(settings_dir_ / "settings.json", json::dump_pretty(doc.to_json()));
  }

  // Runs the hook as the framework does: the configured window exists, then setup runs on
  // the main thread. Waits until the windows task has had its effect.
  void start(StartupServices services = {}) {
    // A failed assertion here leaves only this function, not the test that called it.
    ASSERT_TRUE(app_.create_window(configured_main_window()));
    application_ = std::make_unique<Application>(runtime_, std::move(services));
    app_.set_invoke_handler([this](framework::InvokeCall& c) { return application_->invoke(c); });
    app_.set_access_policy(access_policy());
    // Setup is queued as main-thread work and the flush carries it out. Background tasks may still
    // be under way when this returns, hence the polling in the tests.
    app_.run_on_main([this] { application_->setup(app_); });
    app_.flush_main();
  }

  // The guard only catches hangs: a start-up under load takes seconds.
  template <class Pred>
  bool eventually(Pred pred) {
    // The condition is tried repeatedly, so it must be fit to run many times and must cope with
    // windows or replies that are not there yet.
    return app_run::testing::eventually(pred, 30s);
  }

  TempDir dir_;
  std::filesystem::path settings_dir_;
  framework::HeadlessApp app_;
  // Empty until start builds it, because the services and the settings file have to be ready
  // first.
  std::unique_ptr<Application> application_;
  // Destroyed first: its threads stop before the application they run goes.
  async::Runtime runtime_{2, 1};
};

// Each state is looked up by its type, the same key the commands use to receive it, so a state
// that was not registered shows up here as null.
TEST_F(Startup, RegistersTheFiveStatesAndBroadcastsTheSettings) {
  start();
  EXPECT_TRUE(application_->states().get<MCPAppState>());
  EXPECT_TRUE(application_->states().get<LLMAppState>());
  EXPECT_TRUE(application_->states().get<ScriptRunState>());
  // An assertion, as the next check reads through this pointer.
  ASSERT_TRUE(application_->states().get<AppRunState>());
  // Discovery classifies through the run's one model service, usable or not yet.
  EXPECT_EQ(application_->states().get<AppRunState>()->discovery->value.llm_service(),
            application_->states().get<LLMAppState>()->service());
  EXPECT_TRUE(application_->states().get<settings::SettingsState>());
  // And the process-wide ones the commands receive the same way.
  EXPECT_TRUE(application_->states().get<window::WindowManager>());
  EXPECT_TRUE(application_->states().get<system::shortcuts::GlobalShortcutState>());
  EXPECT_TRUE(application_->states().get<settings::InstallationSettings>());
  EXPECT_TRUE(application_->states().get<launcher::LauncherState>());
  // Each settings section has an event of its own. The wait is for at least one of each, and their
  // order among themselves is not checked.
  for (const char* event : {"settings-general-changed", "settings-llm-changed", "settings-appearance-changed",
                            "settings-advanced-changed", "settings-mcp-changed", "settings-prompts-changed",
                            "settings-script-run-changed"}) {
    EXPECT_TRUE(app_.wait_for_page_event(event, 1, 5s)) << event;
  }
}

// No settings file is written, so this is a first run.
TEST_F(Startup, WithoutAnAcceptedAgreementTheAgreementWindowOpens) {
  start();
  ASSERT_TRUE(eventually([&] { return app_.headless_window("eula") != nullptr; }));
  // Reads the window's state, so it has to follow the wait for the window to exist.
  ASSERT_TRUE(eventually([&] { return app_.headless_window("eula")->state().visible; }));
  const auto eula = app_.headless_window("eula")->state();
  EXPECT_TRUE(eula.focused);
  EXPECT_TRUE(eula.always_on_top);
  EXPECT_EQ(eula.options.url, "index.html#eula");
  EXPECT_DOUBLE_EQ(eula.position.x, 560);
  EXPECT_DOUBLE_EQ(eula.position.y, 240);
  const auto main = app_.headless_window("main")->state();
  EXPECT_FALSE(main.always_on_top);
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(app_.focused_window(), "eula");
  EXPECT_DOUBLE_EQ(main.size.width, 800);  // not prepared for the launcher
  // What the launcher's page asks of its window before the agreement is accepted.
  for (const auto* command : {"show_window", "toggle_window"}) {
    auto reply = app_.invoke_and_wait("main", command, Json::object());
    ASSERT_TRUE(reply && reply->has_value()) << command;
  }
  EXPECT_FALSE(app_.headless_window("main")->state().visible);
}

// With the agreement already accepted, the agreement window is never created, and the main window
// takes the launcher's size and place.
TEST_F(Startup, WithAnAcceptedAgreementTheLauncherWindowIsPrepared) {
  write_settings(true);
  start();
  auto main = app_.headless_window("main");
  // Size and position are waited for one by one, since one may be seen before the other. The state
  // is copied only after both, so the checks below look at one settled picture.
  ASSERT_TRUE(eventually([&] { return main->state().size.width == 680; }));
  ASSERT_TRUE(eventually([&] { return main->state().position.y > 0; }));
  const auto s = main->state();
  EXPECT_DOUBLE_EQ(s.size.height, 120);
  // 620 plus half of the width, 340, is 960, the middle of a screen 1920 wide. The top edge sits
  // at 27 percent of the height: 1080 * 0.27 = 291.6.
  EXPECT_DOUBLE_EQ(s.position.x, 620);
  EXPECT_DOUBLE_EQ(s.position.y, 1080 * 0.27);
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.focused);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_FALSE(app_.headless_window("eula"));
}

TEST_F(Startup, AcceptingTheAgreementHidesItsWindowAndShowsTheLauncher) {
  start();
  ASSERT_TRUE(eventually([&] { return app_.headless_window("eula") && app_.headless_window("eula")->state().visible; }));
  // The checks after the reply do not poll. The command must therefore have hidden one window and
  // prepared, shown and focused the other before it answers.
  auto reply = app_.invoke_and_wait("eula", "eula_accept", Json::object());
  ASSERT_TRUE(reply && reply->has_value()) << (reply ? reply->error() : "no reply");
  EXPECT_FALSE(app_.headless_window("eula")->state().visible);
  const auto main = app_.headless_window("main")->state();
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.focused);
  EXPECT_TRUE(main.always_on_top);
  EXPECT_DOUBLE_EQ(main.size.width, 680);  // prepared for the launcher once accepted
  EXPECT_DOUBLE_EQ(main.position.y, 1080 * 0.27);
}

// The launcher's page runs, hidden, behind the agreement and may call every command: none
// of them opens the launcher gate before the settings hold the agreement as accepted.
TEST_F(Startup, TheLauncherPageCannotOpenItsOwnGate) {
  // The system services are filled in here because they register the hot key; the plain start in
  // the other window tests leaves them out.
  start(with_system_services({}));
  auto main = app_.headless_window("main");
  ASSERT_TRUE(eventually([&] { return app_.headless_window("eula") && app_.headless_window("eula")->state().visible; }));
  // Registration happens in a background task, so a key pressed before this wait could find
  // nothing to trigger.
  ASSERT_TRUE(eventually([&] { return !app_.global_shortcuts().registered().empty(); }));
  const auto windows = application_->states().get<window::WindowManager>();
  const std::string refused = "Window management error: The licence agreement has not been accepted";
  // Both commands are called from the launcher's own window. They reach their code, since the
  // error is about the agreement and not about the window's permissions.
  for (const auto* command : {"close_eula_window", "eula_accepted_proceed"}) {
    auto reply = app_.invoke_and_wait("main", command, Json::object());
    ASSERT_TRUE(reply) << command;
    ASSERT_FALSE(reply->has_value()) << command;
    EXPECT_EQ(reply->error(), refused) << command;
  }
  EXPECT_FALSE(windows->launcher_gate_open());
  EXPECT_TRUE(app_.headless_window("eula")->state().visible);
  // The hot key and the page still cannot bring the launcher up.
  ASSERT_TRUE(app_.headless_shortcuts().press("cmd+`"));
  // The first star opens the optional reply and the second its result. The command reports plain
  // success with null, although nothing was shown.
  EXPECT_EQ(**app_.invoke_and_wait("main", "show_window", Json::object()), Json(nullptr));
  EXPECT_FALSE(main->state().visible);
  EXPECT_EQ(app_.focused_window(), "eula");

  // This goes through the agreement window, which is the one that may accept. The gate opens as
  // part of the same call, so no wait follows.
  ASSERT_TRUE(app_.invoke_and_wait("eula", "eula_accept", Json::object())->has_value());
  EXPECT_TRUE(windows->launcher_gate_open());
  EXPECT_TRUE(main->state().visible);
  EXPECT_FALSE(app_.headless_window("eula")->state().visible);
  // Once accepted, the commands the launcher's page was refused succeed.
  for (const auto* command : {"close_eula_window", "eula_accepted_proceed"}) {
    auto reply = app_.invoke_and_wait("main", command, Json::object());
    ASSERT_TRUE(reply && reply->has_value()) << command << ": " << (reply ? reply->error() : "no reply");
  }
  ASSERT_TRUE(app_.headless_shortcuts().press("cmd+`"));
  // The launcher was visible after the acceptance, so one press hides it. Had one of the two
  // commands above hidden it, this press would have shown it instead.
  EXPECT_FALSE(main->state().visible);  // the hot key toggles the launcher now
}

// Access is decided by window and command, and for settings_update_field by the arguments as well:
// general.language may be changed from here, appearance.theme may not.
TEST_F(Startup, TheAgreementWindowMayCallOnlyWhatItsViewNeeds) {
  start();
  struct Case {
    std::string command;
    Json args;
    bool allowed;
  };
  // settings_save is refused as a whole because it carries a complete settings document, which
  // includes the agreement flag. eula_accepted_proceed is refused here too, though the launcher's
  // window may call it.
  const std::vector<Case> cases = {
      {"get_current_window_label", Json::object(), true},
      {"settings_get", Json::object(), true},
      {"eula_get_content", Json{{"language", "en"}}, true},
      {"settings_update_field", Json{{"section", "general"}, {"key", "language"}, {"value", "zh"}}, true},
      {"settings_update_field", Json{{"section", "appearance"}, {"key", "theme"}, {"value", "dark"}}, false},
      {"settings_save", Json{{"settings", settings::SettingsData::defaults().to_json()}}, false},
      {"eula_accepted_proceed", Json::object(), false},
      {"script_execute_direct", Json{{"code", "print(1)"}}, false},
      {"script_generate_and_execute", Json{{"userQuery", "q"}, {"attachedFiles", Json::array()}}, false},
  };
  for (const auto& c : cases) {
    auto reply = app_.invoke_and_wait("eula", c.command, c.args);
    ASSERT_TRUE(reply) << c.command;
    if (c.allowed) {
      // The text after << is built only when the check fails, so error() is not touched on a
      // successful reply.
      EXPECT_TRUE(reply->has_value()) << c.command << ": " << reply->error();
    } else {
      ASSERT_FALSE(reply->has_value()) << c.command;
      // The exact text shows that the access policy turned the call down. An error raised by the
      // command itself would read differently and fail the check.
      EXPECT_EQ(reply->error(), "Command " + c.command + " is not allowed in window eula");
    }
  }
  // The answer depends on the calling window, not on the window that has the focus.
  EXPECT_EQ(**app_.invoke_and_wait("eula", "get_current_window_label", Json::object()), Json("eula"));
  EXPECT_TRUE(app_.allows("main", framework::PageOperation::Listen));
  EXPECT_FALSE(app_.allows("eula", framework::PageOperation::Listen));
  EXPECT_FALSE(app_.allows("eula", framework::PageOperation::Opener));
}

// Every step is replaced by one that notes its name, and two of them fail on purpose. Three steps
// belong to the services task and three to the windows task, and the two kinds of failure have
// different effects.
TEST_F(Startup, FilledServicesAreCalledInOrder) {
  std::vector<std::string> calls;
  std::mutex m;
  auto note = [&](std::string what) {
    // The steps come from two tasks that may run on different threads, so the list is guarded both
    // here and where the test reads it.
    std::lock_guard lock(m);
    calls.push_back(std::move(what));
  };
  StartupServices services;
  services.initialize_app_launcher_mcp = [&](framework::AppHandle&,
                                             const dispatch::StateRegistry&) -> async::Task<tl::expected<void, std::string>> {
    note("launcher");
    co_return tl::unexpected(std::string("port in use"));
  };
  services.initialize_mcp_from_settings = [&](framework::AppHandle&,
                                              const dispatch::StateRegistry&) -> async::Task<tl::expected<void, std::string>> {
    note("mcp");
    co_return tl::expected<void, std::string>{};
  };
  services.initialize_llm_from_settings = [&](framework::AppHandle&,
                                              const dispatch::StateRegistry&) -> async::Task<tl::expected<void, std::string>> {
    note("llm");
    co_return tl::expected<void, std::string>{};
  };
  services.setup_system_tray = [&](framework::AppHandle&, const dispatch::StateRegistry&) -> tl::expected<void, std::string> {
    note("tray");
    return {};
  };
  services.configure_app_behavior = [&](framework::AppHandle&, const dispatch::StateRegistry&) -> tl::expected<void, std::string> {
    note("policy");
    return tl::unexpected(std::string("refused"));
  };
  // Succeeds if called, so its absence from the list can only come from the failed policy step
  // before it.
  services.setup_default_global_shortcut = [&](framework::AppHandle&, const dispatch::StateRegistry&) -> tl::expected<void, std::string> {
    note("shortcut");
    return {};
  };
  start(std::move(services));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    // Five calls are expected: launcher, mcp, llm, tray and policy. Using >= lets an unwanted
    // sixth through to the comparison below, which then names it.
    return calls.size() >= 5;
  }));
  // A call that should not happen cannot be waited for, so the shortcut step is given a moment to
  // turn up before the list is read.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(m);
  // The two tasks may interleave in any way, so only the order within each is compared. For
  // example tray, launcher, policy, mcp, llm splits into launcher, mcp, llm and tray, policy.
  std::vector<std::string> services_order, windows_order;
  for (const auto& c : calls) (c == "launcher" || c == "mcp" || c == "llm" ? services_order : windows_order).push_back(c);
  // A failed launcher step does not stop the others; a failed policy step ends the windows task.
  EXPECT_EQ(services_order, (std::vector<std::string>{"launcher", "mcp", "llm"}));
  EXPECT_EQ(windows_order, (std::vector<std::string>{"tray", "policy"}));
}

// The model step, noting when it has finished.
async::Task<tl::expected<void, std::string>> noted(StartupServices::StateStep step, framework::AppHandle& app,
                                                   const dispatch::StateRegistry& states, std::atomic<bool>* done) {
  // The step is a parameter by value, so the coroutine keeps its own copy while it is suspended.
  // The application and the states are references and must outlive it. The flag is set only once
  // the result is there.
  auto r = co_await step(app, states);
  *done = true;
  co_return r;
}

// Runs the real model step against a fake provider. A test writes the model list, queues the
// provider's answers, calls start and waits for the flag before it looks at events or logs.
class ModelStartup : public Startup {
 protected:
  StartupServices services() {
    auto s = with_llm_services({});
    // The capture copies the real step before the assignment replaces it. Without that copy the
    // wrapper would have nothing to call but itself.
    s.initialize_llm_from_settings = [real = s.initialize_llm_from_settings, this](
                                         framework::AppHandle& app, const dispatch::StateRegistry& states) {
      return noted(real, app, states, &model_step_done_);
    };
    return s;
  }

  // Edits the settings as JSON instead of through the typed record, so the entries land in the
  // file just as the test wrote them.
  void write_models(Json models) {
    auto doc = settings::SettingsData::defaults().to_json();
    doc["llm"]["models"] = std::move(models);
    velkin::testing::write_file(settings_dir_ / "settings.json", json::dump_pretty(doc));
  }
  // The id is also the path on the fake provider, so answers can be addressed to one entry: "a"
  // gives the model name model-a and its chat calls arrive at /a/api/chat.
  Json ollama_entry(const std::string& id) {
    return Json{{"id", id},           {"name", "Entry " + id}, {"provider", "ollama"},
                {"enabled", true},    {"metadata", Json::object()},
                {"config", Json{{"base_url", fake_.url("/" + id)}, {"model", "model-" + id}}}};
  }
  // The flush comes first so that events still queued for the main thread are counted. The list
  // covers the whole run, so index 0 is the start-up's own event.
  std::vector<Json> status_events() {
    app_.flush_main();
    std::vector<Json> out;
    for (const auto& e : app_.page_events()) {
      if (e.event == "llm-status-changed") out.push_back(e.payload);
    }
    return out;
  }

  velkin::testing::FakeProvider fake_;
  // Set on the runtime's threads and read by the test's, hence atomic.
  std::atomic<bool> model_step_done_{false};
};

TEST_F(ModelStartup, TheServicesTaskChecksTheConfiguredModelsAndAnnouncesTheOutcome) {
  write_models(Json::array({ollama_entry("a")}));
  // The health check is a chat call to the model, so one enabled entry uses up one answer. It is
  // queued before start because the check runs during start-up.
  fake_.push(velkin::testing::FakeReply::json(velkin::testing::ollama_answer("hi")).on("/a/api/chat"));
  // Must exist before start, or the first lines of the start-up would be missed.
  llm::testing::LogCapture log;
  start(services());
  ASSERT_TRUE(eventually([&] { return model_step_done_.load(); }));
  const auto events = status_events();
  // Nothing is polled after the flag, so the event has to be sent before the model step finishes.
  ASSERT_EQ(events.size(), 1u);
  // The default is given by its model name, model-a, and not by its entry id, a. The keys appear
  // in alphabetical order.
  EXPECT_EQ(events[0].dump(),
            R"({"component":"llm","default_model":"model-a","disabled_models":[],"enabled_models":1,"provider":"ollama",)"
            R"("status":"ok"})");
  const auto out = log.text();
  for (const auto& [target, message] : std::vector<std::pair<std::string, std::string>>{
           {"velkin_lib", "Loading 1 model(s) into LLM service (1 enabled)"},
           {"velkin_lib::llm::service", "Initializing LLM service with 1 model(s)"},
           {"velkin_lib::llm::service", "Checking health of model: model-a (ollama)"},
           {"velkin_lib::llm::service", "Model model-a is healthy"},
           {"velkin_lib::llm::service", "LLM service initialized with 1 healthy model(s), default: model-a (ollama)"},
           {"velkin_lib::llm::service", "LLM service is now ok to accept requests"},
           {"velkin_lib", "LLM service initialized successfully and is ok"},
       }) {
    // Each line is looked for on its own, so the order of the log is not checked. The level is
    // written with a leading space, which makes it as wide as ERROR.
    EXPECT_TRUE(llm::testing::logged(out, " INFO", target, message)) << message << "\n" << out;
  }
}

// Starts with no models, which is a valid state: the step completes and announces not_ok instead
// of failing the start-up.
TEST_F(ModelStartup, AChangeOfTheModelListRebuildsTheService) {
  write_models(Json::array());
  start(services());
  ASSERT_TRUE(eventually([&] { return model_step_done_.load(); }));
  EXPECT_EQ(status_events()[0]["status"], "not_ok");

  // Queued before the command is sent, because the rebuild may start its health check as soon as
  // the list is saved.
  fake_.push(velkin::testing::FakeReply::json(velkin::testing::ollama_answer("hi")).on("/b/api/chat"));
  auto reply = app_.invoke_and_wait(
      "main", "settings_update_field",
      Json{{"section", "llm"}, {"key", "models"}, {"value", Json::array({ollama_entry("b")})}});
  ASSERT_TRUE(reply && reply->has_value()) << (reply ? reply->error() : "no reply");
  // The reply comes once the list is saved; the rebuild reports through the status event.
  ASSERT_TRUE(eventually([&] { return status_events().size() == 2; }));
  const auto events = status_events();
  EXPECT_EQ(events[1]["status"], "ok");
  EXPECT_EQ(events[1]["default_model"], "model-b");
  auto ok = app_.invoke_and_wait("main", "llm_is_ok", Json::object());
  ASSERT_TRUE(ok && ok->has_value());
  // After the reply and its result are opened, the answer still has an envelope of its own, so the
  // flag sits under data.
  EXPECT_EQ((**ok)["data"]["ok"], true);
}

// The launcher-server start-up over fixture applications and a port of the test's: the
// built-in server serves, discovery fills the catalogue, and our own MCP client manager
// connects to the server through its built-in entry.
// The launcher server's start-up with fixture applications: the built-in entry's part of
// the server snapshot, read as the commands read it.
class LauncherServerStartup : public Startup {
 protected:
  // Gives the state of the built-in entry, or a null value when there is no such entry, so callers
  // test is_object first. The snapshot is taken under the read lock, and the matching part is
  // copied out.
  Json builtin_entry() {
    // The state is passed as a parameter and not captured, so the coroutine itself owns a
    // reference to it until it ends.
    auto read = [](std::shared_ptr<MCPAppState> s) -> async::Task<Json> {
      auto guard = co_await s->lock().read();
      const auto all = (co_await s->manager().get_all_servers()).to_json();
      for (const auto& server : all["servers"]) {
        if (server["config"]["id"] == "app-launcher-mcp") co_return server["state"];
      }
      co_return Json();
    };
    return app_run::testing::run(runtime_, read(application_->states().get<MCPAppState>()));
  }
  // The names are sorted, so tests can compare lists whatever order discovery found the
  // applications in. A missing entry gives an empty list.
  std::vector<std::string> builtin_tools() {
    std::vector<std::string> names;
    const auto state = builtin_entry();
    if (state.is_object()) {
      for (const auto& tool : state["availableTools"]) names.push_back(tool["name"].get<std::string>());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // "absent" keeps a missing entry apart from one that exists and is disconnected.
  std::string builtin_status() {
    const auto state = builtin_entry();
    return state.is_object() ? state["connectionStatus"].get<std::string>() : "absent";
  }
  // Longer than a load-heavy start-up, shorter than the 30 s of the tools poll.
  template <class Pred>
  bool within_20s(Pred pred) {
    return app_run::testing::eventually(pred, 20s);
  }

  app_run::testing::CatalogueFixture apps_;
};

TEST_F(Startup, TheLauncherServerServesItsAppsToOurOwnClient) {
  write_settings(true);
  app_run::testing::CatalogueFixture apps;
  StartupServices services;
  services.app_run.sources = apps.sources();
  {
    // Port 0 lets the system pick a free port. A short-lived server takes it, the number is read
    // while that server is listening, and the server is stopped so that the application can bind
    // the same port.
    async::Runtime probe(1, 1);
    app_run::AppLauncherMCPServer picker(app_run::AppLauncherMCPConfig::standard(0), probe.executor());
    ASSERT_TRUE(app_run::testing::run(probe, picker.start()));
    services.app_run.server_port = *app_run::testing::run(probe, picker.listening_port());
    app_run::testing::run(probe, picker.stop());
  }
  const auto port = services.app_run.server_port;
  const auto url = app_run::testing::stream_url("localhost", port);
  app_run::testing::LogCapture logs;
  // The server gets the port and the client's built-in entry gets the address. Both must name the
  // same port, or the entry would look for the server in the wrong place.
  start(with_mcp_services(with_app_run_services(std::move(services)), url));

  auto mcp = application_->states().get<MCPAppState>();
  // Polled from the first moment on, so it has to give an answer before the entry exists too. The
  // status is returned as an owned string because the snapshot ends with the coroutine.
  auto builtin_status = [&] {
    auto read = [](std::shared_ptr<MCPAppState> s) -> async::Task<std::string> {
      auto guard = co_await s->lock().read();
      auto all = co_await s->manager().get_all_servers();
      for (const auto& server : all.servers) {
        if (server.config.id == "app-launcher-mcp") co_return std::string(mcp::to_string(server.state.connection_status));
      }
      co_return std::string("absent");
    };
    return app_run::testing::run(runtime_, read(mcp));
  };
  EXPECT_TRUE(eventually([&] { return builtin_status() == "connected"; })) << builtin_status();
  // Discovery fills the catalogue in the background. A missing reply, an error or a shorter list
  // therefore counts as not ready yet and the command is sent again.
  EXPECT_TRUE(eventually([&] {
    auto apps_reply = app_.invoke_and_wait("main", "get_apps", Json::object());
    return apps_reply && apps_reply->has_value() && (*apps_reply)->size() == 2;
  }));
  auto running = app_.invoke_and_wait("main", "is_app_launcher_mcp_running", Json::object());
  ASSERT_TRUE(running && running->has_value());
  EXPECT_EQ(**running, Json(true));
  const auto out = logs.text();
  // The logged address has to be the very one handed to the client entry, which ties the two
  // halves of the start-up together.
  EXPECT_NE(out.find("App Launcher MCP server started successfully on " + url), std::string::npos) << out;
  EXPECT_NE(out.find("Immediate discovery completed: 2 apps found in "), std::string::npos) << out;
}

// A discovery run that finds a new application reaches the built-in entry at once: the
// server tells its sessions, and the entry lists its tools again, long before the poll.
TEST_F(LauncherServerStartup, ANewApplicationReachesTheBuiltInEntryBeforeThePoll) {
  write_settings(true);
  StartupServices services;
  services.app_run.sources = apps_.sources();
  // The port is chosen before start because both the server and the built-in entry are told about
  // it in advance.
  const auto port = app_run::testing::free_port();
  services.app_run.server_port = port;
  start(with_mcp_services(with_app_run_services(std::move(services)), app_run::testing::stream_url("localhost", port)));

  // The first two tools must be seen before the third is added. Otherwise the start-up's own
  // discovery could pick up the new entry, and the refresh would not be what was tested.
  ASSERT_TRUE(within_20s([&] { return builtin_tools() == std::vector<std::string>{"Marker", "Sleeper"}; }))
      << builtin_entry().dump();
  apps_.add_entry("notes", "Quick Notes", "mark.sh");
  // Each attempt sends the command again until it reports that a discovery was triggered; any
  // other answer counts as not yet.
  ASSERT_TRUE(within_20s([&] {
    auto refreshed = app_.invoke_and_wait("main", "refresh_apps", Json::object());
    return refreshed && refreshed->has_value() && **refreshed == Json("Immediate app discovery triggered");
  }));
  EXPECT_TRUE(within_20s([&] {
    // "Quick Notes" falls between the other two because the helper sorts the names.
    return builtin_tools() == std::vector<std::string>{"Marker", "Quick Notes", "Sleeper"};
  })) << builtin_entry().dump();
  // The launcher follows the status event, which carries the new list.
  EXPECT_TRUE(within_20s([&] {
    const auto events = app_.page_events();
    // All events so far are searched, including those from the start-up. Those list at most two
    // tools, so a count of three singles out an update sent after the new application was found.
    return std::any_of(events.begin(), events.end(), [](const auto& e) {
      if (e.event != "mcp-server-status-changed") return false;
      for (const auto& server : e.payload["servers"]) {
        if (server["config"]["id"] == "app-launcher-mcp" && server["state"]["availableTools"].size() == 3) return true;
      }
      return false;
    });
  }));
}

// Another program on our port: our server fails to bind, and the built-in entry must not
// take that program for it. Here the other program is a second launcher server, which
// would answer our client in every respect.
TEST_F(LauncherServerStartup, TheBuiltInEntryConnectsOnlyWhileOurOwnServerRuns) {
  write_settings(true);
  // The other server has a runtime of its own, apart from the application's. It is declared before
  // the server, so it is destroyed after it.
  async::Runtime other_runtime(1, 1);
  app_run::AppLauncherMCPServer other(app_run::AppLauncherMCPConfig::standard(0), other_runtime.executor());
  app_run::McpTool foreign;
  // A tool that no fixture application provides. If the entry connected to the wrong server, this
  // tool would appear in its list, and the check for an empty list would fail.
  foreign.name = "Foreign Tool";
  app_run::testing::run(other_runtime, other.update_tools({foreign}));
  ASSERT_TRUE(app_run::testing::run(other_runtime, other.start()));
  // Read only after the start, since port 0 has no real number before the server is bound.
  const auto port = *app_run::testing::run(other_runtime, other.listening_port());

  StartupServices services;
  services.app_run.sources = apps_.sources();
  services.app_run.server_port = port;
  start(with_mcp_services(with_app_run_services(std::move(services)), app_run::testing::stream_url("localhost", port)));

  const std::string bind_error = "App Launcher MCP server error: Address already in use";
  // All three parts must hold at once: the status, the bind error as the reason, and no tools. A
  // plain "failed" could also come from some other connection error.
  auto failed_with_bind_error = [&](const Json& state) {
    return state.is_object() && state["connectionStatus"] == "failed" && state["lastError"] == bind_error &&
           state["availableTools"].empty();
  };
  // The start-up's connection attempt has been made and announced.
  ASSERT_TRUE(within_20s([&] {
    for (const auto& e : app_.page_events()) {
      if (e.event != "mcp-server-status-changed") continue;
      for (const auto& server : e.payload["servers"]) {
        if (server["config"]["id"] == "app-launcher-mcp" && failed_with_bind_error(server["state"])) return true;
      }
    }
    return false;
  })) << builtin_entry().dump();
  // The same state is checked along three routes: the event sent to the page, the manager's
  // snapshot, and the command the page uses to list servers.
  EXPECT_TRUE(failed_with_bind_error(builtin_entry())) << builtin_entry().dump();
  auto listed = app_.invoke_and_wait("main", "mcp_get_all_servers", Json::object());
  ASSERT_TRUE(listed && listed->has_value());
  // Starts as false, so a list without the built-in entry fails the check instead of passing
  // unnoticed.
  bool reported = false;
  for (const auto& server : (**listed)["data"]["servers"]) {
    if (server["config"]["id"] == "app-launcher-mcp") reported = failed_with_bind_error(server["state"]);
  }
  EXPECT_TRUE(reported) << (**listed).dump();
  // A connection asked for by hand must not get around the rule. It fails with the same bind
  // error, wrapped in two prefixes, and leaves the entry's state as it was.
  auto connect = app_.invoke_and_wait("main", "mcp_connect_server", Json{{"serverId", "app-launcher-mcp"}});
  ASSERT_TRUE(connect);
  ASSERT_FALSE(connect->has_value());
  EXPECT_EQ(connect->error(), "Configuration error: Failed to connect: Connection error: " + bind_error);
  EXPECT_TRUE(failed_with_bind_error(builtin_entry())) << builtin_entry().dump();

  // The other program goes; our server, started now, is the one the entry connects to.
  app_run::testing::run(other_runtime, other.stop());
  auto started = app_.invoke_and_wait("main", "start_app_launcher_mcp_server", Json::object());
  ASSERT_TRUE(started && started->has_value());
  // No connect command is sent here. The entry follows the start of our server by itself, so its
  // state is polled.
  EXPECT_TRUE(within_20s([&] {
    return builtin_status() == "connected" && builtin_tools() == std::vector<std::string>{"Marker", "Sleeper"};
  })) << builtin_entry().dump();
  // A successful connection clears the old bind error, so the page does not go on showing it.
  EXPECT_EQ(builtin_entry()["lastError"], Json());

  // Stopped, it takes the entry with it; started again, the entry follows.
  auto stopped = app_.invoke_and_wait("main", "stop_app_launcher_mcp_server", Json::object());
  ASSERT_TRUE(stopped && stopped->has_value());
  EXPECT_TRUE(within_20s([&] { return builtin_status() == "disconnected"; })) << builtin_entry().dump();
  // Read without polling: once the entry says "disconnected", its tools must be gone as well.
  EXPECT_TRUE(builtin_tools().empty());
  started = app_.invoke_and_wait("main", "start_app_launcher_mcp_server", Json::object());
  ASSERT_TRUE(started && started->has_value());
  // The second start goes through the same command on the same port, so the earlier stop must have
  // released it.
  EXPECT_TRUE(within_20s([&] { return builtin_status() == "connected" && builtin_tools().size() == 2; }))
      << builtin_entry().dump();
}

}  // namespace
}  // namespace velkin::lib
