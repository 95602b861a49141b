// The settings commands and field updates, called through the dispatcher as pages do.
#include "settings/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "async/drive.hpp"
#include "settings/field_updaters.hpp"
#include "settings/hooks.hpp"
#include "settings/state.hpp"
#include "support/command_harness.hpp"
#include "utils/json/write.hpp"

namespace velkin::settings {
namespace {

namespace fs = std::filesystem;
using json::Json;
using velkin::testing::read_file;
using velkin::testing::write_file;

// In the order of the broadcast: the tests compare whole vectors, and one picks the advanced
// section's payload by its index, 3.
const std::vector<std::string> kAllSections = {
    "settings-general-changed",  "settings-llm-changed",     "settings-appearance-changed",
    "settings-advanced-changed", "settings-mcp-changed",     "settings-prompts-changed",
    "settings-script-run-changed"};

// Runs the real commands against a settings store in a temporary folder, with a hook in place of
// the model service rebuild. Tests call through `h_`, then look at the reply, the events the page
// got and the file. The hook and the test body work at the same time, so they speak through the
// atomics; a test that starts a rebuild must set `replied_` once its call has returned, or the
// hook waits until its deadline.
class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands() {
    register_settings_commands(h_.table());
    auto store = SettingsManager::create_in(dir_.path());
    // `state_` is shared with the harness so that tests can probe the same mutex the commands
    // lock.
    state_ = std::make_shared<SettingsState>(std::move(*store));
    h_.states().manage(state_);
    hooks_->reinitialize_llm = [this](framework::AppHandle& app) -> async::Task<tl::expected<void, std::string>> {
      // The page has its answer before the models are checked (seconds with a silent one).
      // The guard only ends a rebuild that came first; the test then fails on the flag.
      const auto deadline = std::chrono::steady_clock::now() + async::test::kHangGuard;
      while (!replied_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Stores the flag itself, so a loop that ended at the deadline leaves false here and the
      // test can tell the two endings apart.
      rebuilt_after_reply_ = replied_.load();
      // The rebuild re-reads the settings under the lock; it must be free by now.
      EXPECT_TRUE(state_->mutex().try_lock().has_value());
      app.emit("llm-status-changed", Json::object());
      // Read before the count goes up: a test that sees the count may set `fail_rebuild_` for the
      // next round, and a later read could make this rebuild fail instead.
      const bool fail = fail_rebuild_;
      ++rebuilds_;  // last: a test may end once it sees the count
      if (fail) co_return tl::unexpected(std::string("no healthy model"));
      co_return tl::expected<void, std::string>{};
    };
    h_.states().manage(hooks_);
  }

  fs::path file() const { return dir_.path() / "settings.json"; }
  // Loads through the manager, so what it returns has been parsed and has absent parts filled in.
  // The result is dereferenced unchecked: use it only where the document must load. To see the raw
  // bytes, read `file()`.
  SettingsData on_disk() { return *state_->manager()->load_settings(); }
  framework::Reply update(std::string section, std::string key, Json value) {
    return h_.call("settings_update_field", Json{{"section", section}, {"key", key}, {"value", value}});
  }

  // Declared first and so destroyed last, after the harness and the state that use the folder.
  velkin::testing::TempDir dir_;
  velkin::testing::CommandHarness h_;
  std::shared_ptr<SettingsState> state_;
  std::shared_ptr<ServiceHooks> hooks_ = std::make_shared<ServiceHooks>();
  std::atomic<int> rebuilds_{0};
  std::atomic<bool> replied_{false};
  std::atomic<bool> rebuilt_after_reply_{false};
  std::atomic<bool> fail_rebuild_{false};
};

TEST_F(SettingsCommands, GetAnswersTheDocumentAndBroadcastsAllSections) {
  auto reply = h_.call("settings_get");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, SettingsData::defaults().to_json());
  EXPECT_EQ(h_.event_names(), kAllSections);
  // Reading without a file answers the defaults but does not create one.
  EXPECT_FALSE(fs::exists(file()));
  const auto events = h_.app().page_events();
  // Each event carries only its own section, not the whole document; index 3 is the advanced one.
  EXPECT_EQ(json::dump_compact(events[3].payload), R"({"maxResults":10,"debugMode":false})");

  ASSERT_TRUE(h_.call("settings_get"));
  // Events add up over calls: seven from the first read and seven from this one. The broadcast is
  // repeated although nothing changed.
  EXPECT_EQ(h_.event_names().size(), 14u);
}

TEST_F(SettingsCommands, BackEndListenersRunBeforeTheBroadcastReturns) {
  std::vector<std::string> seen;
  for (const auto& name : kAllSections) {
    // The listener appends to a plain vector and the test compares it as soon as the call returns,
    // with no wait. This holds only while listeners run inside the broadcast.
    h_.app().listen(name, [&seen, name, this](const Json&) {
      // Still under the settings lock.
      EXPECT_FALSE(state_->mutex().try_lock().has_value());
      seen.push_back(name);
    });
  }
  ASSERT_TRUE(h_.call("settings_get"));
  EXPECT_EQ(seen, kAllSections);
}

TEST_F(SettingsCommands, AFileThatFailsToParseGivesNoEventsAndResetRepairsIt) {
  // Valid JSON, but without the required `general` section, so the failure comes from reading the
  // document's shape and not from its syntax.
  write_file(file(), "{}");
  auto got = h_.call("settings_get");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Settings error: Failed to parse settings JSON: missing field `general` at line 1 column 2");
  EXPECT_TRUE(h_.event_names().empty());

  // Reset must not depend on loading the old document, or a broken file could not be repaired from
  // the page. The read at the end shows that the file now loads.
  auto reset = h_.call("settings_reset");
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(*reset, SettingsData::defaults().to_json());
  EXPECT_EQ(h_.event_names(), kAllSections);
  EXPECT_EQ(*h_.call("settings_get"), *reset);
}

TEST_F(SettingsCommands, SaveReplacesTheFileWholeAndBroadcastsWhatItGot) {
  // The three erased sections may be absent and come back as defaults. The unknown `theme` key
  // under `general` is accepted and dropped.
  auto partial = SettingsData::defaults().to_json();
  partial.erase("mcp");
  partial.erase("prompts");
  partial.erase("scriptRun");
  partial["general"]["theme"] = "ignored unknown key";
  partial["advanced"]["debugMode"] = true;
  auto reply = h_.call("settings_save", Json{{"settings", partial}});
  ASSERT_TRUE(reply) << reply.error();
  // Save answers null, unlike the reset and the field updates, which answer the whole document.
  EXPECT_EQ(*reply, Json(nullptr));
  auto expected = SettingsData::defaults();
  expected.advanced.debug_mode = true;
  EXPECT_EQ(on_disk(), expected);
  EXPECT_EQ(h_.event_names(), kAllSections);
  // Looks at the raw text because `on_disk()` parses the file, which would hide an unknown key
  // that had been written.
  EXPECT_EQ(read_file(file()).find("ignored unknown key"), std::string::npos);
}

// The whole document with one model of that temperature.
Json with_temperature(double temperature) {
  auto doc = SettingsData::defaults().to_json();
  doc["llm"]["models"] = Json::array({Json{{"id", "m"}, {"name", "n"}, {"provider", "openai"}, {"enabled", true},
                                           {"temperature", temperature}, {"metadata", Json::object()},
                                           {"config", Json::object()}}});
  return doc;
}

TEST_F(SettingsCommands, SaveRefusesABadDocumentBeforeTouchingAnything) {
  struct Case {
    Json args;
    std::string error;
  };
  // An absent `settings` argument and one of the wrong shape give different texts: the first names
  // the missing argument, the second the first missing field.
  const std::vector<Case> cases = {
      {Json::object(), "invalid args `settings` for command `settings_save`: command settings_save missing required key settings"},
      {Json{{"settings", Json::object()}}, "invalid args `settings` for command `settings_save`: missing field `general`"},
      // 1e39 overflows f32: refused with the text settings_update_field gives, not saved as null.
      {Json{{"settings", with_temperature(1e39)}},
       "invalid args `settings` for command `settings_save`: temperature of model `m` is not a finite number"},
      {Json{{"settings", with_temperature(-1e39)}},
       "invalid args `settings` for command `settings_save`: temperature of model `m` is not a finite number"},
  };
  // All rows use the same folder and harness, so the two checks after the loop cover every refusal
  // at once.
  for (const auto& c : cases) {
    auto reply = h_.call("settings_save", c.args);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(h_.event_names().empty());
}

TEST_F(SettingsCommands, WriteFailuresAreReportedWithoutEvents) {
  fs::create_directory(file());  // a folder where the file should be: rename fails
  auto saved = h_.call("settings_save", Json{{"settings", SettingsData::defaults().to_json()}});
  ASSERT_FALSE(saved);
  // Compares only the start, since what follows is the text of the failure itself. `rfind` with
  // position 0 can match only at the beginning.
  EXPECT_EQ(saved.error().rfind("Settings error: Failed to write settings file: ", 0), 0u) << saved.error();
  EXPECT_TRUE(h_.event_names().empty());
}

TEST_F(SettingsCommands, PathIsAnsweredWithoutTheFile) {
  EXPECT_EQ(*h_.call("settings_get_path"), Json(file().string()));
}

TEST_F(SettingsCommands, AnEmptySlotAndAMissingStateAreReportedAsSuch) {
  // A harness of its own, because the fixture's already has a state. The first call must come
  // before `manage`: it shows the error for no state at all, the next ones the error for a state
  // that holds no manager.
  velkin::testing::CommandHarness bare;
  register_settings_commands(bare.table());
  EXPECT_EQ(bare.call("settings_get").error(), "state not registered for key `settingsState` of command `settings_get`");
  bare.states().manage(std::make_shared<SettingsState>(std::nullopt));
  EXPECT_EQ(bare.call("settings_get").error(), "Settings manager not initialized");
  EXPECT_EQ(bare.call("settings_update_field", Json{{"section", "general"}, {"key", "language"}, {"value", "zh"}}).error(),
            "Settings manager not initialized");
}

TEST_F(SettingsCommands, FieldUpdatesChangeOneFieldSaveAndAnnounceTheirSection) {
  struct Case {
    std::string section;
    std::string key;
    Json value;
    std::string event;
    std::function<bool(const SettingsData&)> holds;
  };
  // Rows run in order on one file, and the row with a null `eulaAcceptedDate` clears what the row
  // before it stored. That field takes free text, not only a date. The script section answers to
  // both `scriptRun` and `script_run`. 4294967296 is 2^32, one more than 32 bits hold, so the
  // conversation history needs the wider type.
  const std::vector<Case> cases = {
      {"general", "language", "zh", "settings-general-changed", [](auto& s) { return s.general.language == "zh"; }},
      {"general", "defaultMode", "vibe", "settings-general-changed", [](auto& s) { return s.general.default_mode == "vibe"; }},
      {"general", "resultsTime", 12, "settings-general-changed", [](auto& s) { return s.general.results_time == 12u; }},
      {"general", "eulaAcceptedDate", "whenever", "settings-general-changed",
       [](auto& s) { return s.general.eula_accepted_date == std::optional<std::string>("whenever"); }},
      {"general", "eulaAcceptedDate", nullptr, "settings-general-changed", [](auto& s) { return !s.general.eula_accepted_date; }},
      {"appearance", "opacity", 70, "settings-appearance-changed", [](auto& s) { return s.appearance.opacity == 70u; }},
      {"appearance", "theme", "dracula", "settings-appearance-changed", [](auto& s) { return s.appearance.theme == "dracula"; }},
      {"advanced", "maxResults", 25, "settings-advanced-changed", [](auto& s) { return s.advanced.max_results == 25u; }},
      {"scriptRun", "timeoutSeconds", 45, "settings-script-run-changed", [](auto& s) { return s.script_run.timeout_seconds == 45u; }},
      {"script_run", "enableSafetyChecks", false, "settings-script-run-changed", [](auto& s) { return !s.script_run.enable_safety_checks; }},
      {"llm", "requestTimeout", 120, "settings-llm-changed", [](auto& s) { return s.llm.request_timeout == 120u; }},
      {"llm", "maxConversationHistory", 4294967296ULL, "settings-llm-changed",
       [](auto& s) { return s.llm.max_conversation_history == 4294967296ULL; }},
      {"mcp", "globalTimeout", 90, "settings-mcp-changed", [](auto& s) { return s.mcp.global_timeout == 90u; }},
      {"mcp", "autoConnectOnStartup", false, "settings-mcp-changed", [](auto& s) { return !s.mcp.auto_connect_on_startup; }},
  };
  for (const auto& c : cases) {
    // Without this, the events of earlier rows would still be in the list and the comparison with
    // a single event would fail.
    h_.app().clear_page_events();
    auto reply = update(c.section, c.key, c.value);
    ASSERT_TRUE(reply) << c.section << "." << c.key << ": " << reply.error();
    const auto saved = on_disk();
    EXPECT_TRUE(c.holds(saved)) << c.section << "." << c.key;
    // The reply is the whole saved document, not just the changed field, so the page can replace
    // its copy with it.
    EXPECT_EQ(*reply, saved.to_json());
    EXPECT_EQ(h_.event_names(), std::vector<std::string>{c.event}) << c.section << "." << c.key;
  }
  EXPECT_EQ(rebuilds_, 0);
}

TEST_F(SettingsCommands, RefusedUpdatesWriteAndAnnounceNothing) {
  struct Case {
    std::string section;
    std::string key;
    Json value;
    std::string error;
  };
  // Section names are matched exactly, so `General` is unknown, and `prompts` cannot be updated by
  // field although it has an event. A key counts only in its own section: `theme` belongs to
  // `appearance`, not `general`. For the script section the unknown key text says `script_run`,
  // while the bad value text keeps `scriptRun`. A number must be written as an integer: 25.0 is
  // refused for a u32 despite its whole value, and 4294967296 is one past the largest u32.
  const std::vector<Case> cases = {
      {"all", "language", "zh", "Unknown settings section: all"},
      {"prompts", "customTemplates", Json::object(), "Unknown settings section: prompts"},
      {"General", "language", "zh", "Unknown settings section: General"},
      {"general", "theme", "dark", "Unknown general setting: theme"},
      {"appearance", "language", "zh", "Unknown appearance setting: language"},
      {"advanced", "timeout", 1, "Unknown advanced setting: timeout"},
      {"scriptRun", "language", "js", "Unknown script_run setting: language"},
      {"llm", "models2", Json::array(), "Unknown LLM setting: models2"},
      {"mcp", "timeoutSeconds", 5, "Unknown MCP setting: timeoutSeconds"},
      {"advanced", "maxResults", 25.0,
       "Invalid value for advanced.maxResults: invalid type: floating point `25.0`, expected u32"},
      {"advanced", "debugMode", "true", "Invalid value for advanced.debugMode: invalid type: string \"true\", expected a boolean"},
      {"appearance", "opacity", 4294967296ULL,
       "Invalid value for appearance.opacity: invalid value: integer `4294967296`, expected u32"},
      {"scriptRun", "timeoutSeconds", -5, "Invalid value for scriptRun.timeoutSeconds: invalid value: integer `-5`, expected u32"},
      {"general", "language", nullptr, "Invalid value for general.language: invalid type: null, expected a string"},
      {"mcp", "servers", Json::array({Json{{"id", "a"}, {"name", "a"}, {"enabled", true}}}),
       "Invalid value for mcp.servers: missing field `url`"},
      {"llm", "models", 5, "Invalid value for llm.models: invalid type: integer `5`, expected a sequence"},
      {"llm", "models",
       Json::array({Json{{"id", "m"}, {"name", "n"}, {"provider", "openai"}, {"enabled", true}, {"temperature", 1e39},
                         {"metadata", Json::object()}, {"config", Json::object()}}}),
       "Invalid value for llm.models: temperature of model `m` is not a finite number"},
  };
  for (const auto& c : cases) {
    auto reply = update(c.section, c.key, c.value);
    ASSERT_FALSE(reply) << c.section << "." << c.key;
    EXPECT_EQ(reply.error(), c.error);
  }
  // The file did not exist before the loop, so its absence shows that no row saved anything, not
  // even the defaults it was checked against.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(h_.event_names().empty());
  EXPECT_EQ(rebuilds_, 0);
}

// Values from the page enter error texts cut to a readable length.
TEST_F(SettingsCommands, RefusalsEchoLongValuesCut) {
  // 10 times 2^20 is 10485760 bytes, the size the shortened texts must report.
  const std::string huge(10u << 20, 'k');
  const std::string cut = std::string(300, 'k') + "\u2026 (10485760 bytes)";
  struct Case {
    std::string section;
    std::string key;
    Json value;
    std::string error;
  };
  // For a section or key the cut leaves 300 characters, an ellipsis and the full size. For a
  // string value the closing quote stays in front of the ellipsis, and the size counts the text
  // without its quotes.
  const std::vector<Case> cases = {
      {huge, "language", "zh", "Unknown settings section: " + cut},
      {"general", huge, "zh", "Unknown general setting: " + cut},
      {"mcp", huge, 1, "Unknown MCP setting: " + cut},
      {"advanced", "debugMode", huge,
       "Invalid value for advanced.debugMode: invalid type: string \"" + std::string(300, 'k') +
           "\"\u2026 (10485760 bytes), expected a boolean"},
  };
  for (const auto& c : cases) {
    auto reply = update(c.section, c.key, c.value);
    // Shortened so that a failure does not print ten megabytes.
    ASSERT_FALSE(reply) << c.section.substr(0, 10) << "." << c.key.substr(0, 10);
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(file()));
}

// The first debug line of settings_update_field shows the value's kind and content, never a
// credential: masked by name, URLs without user info and query values.
TEST(DescribeValue, HidesCredentialsByNameAndInsideUrls) {
  struct Case {
    std::string key;
    Json value;
    std::string shown;
  };
  // A name decides at the top level and inside nested objects alike: `apiKey`, `api_key` and
  // `authToken` are masked, while `maxTokens` and `max_tokens` stay readable although they contain
  // "token". In a URL the whole user part becomes `***`, and a query keeps its key but loses its
  // value. The order of the keys is kept.
  const std::vector<Case> cases = {
      {"maxTokens", 4000, "number 4000"},
      {"language", "zh", "string \"zh\""},
      {"apiKey", "sk-1", "string \"***\""},
      {"baseUrl", "https://u:pw@h/v1?api_key=sk-2", "string \"https://***@h/v1?api_key=***\""},
      {"models",
       Json::array({Json{{"id", "m"}, {"maxTokens", 9}, {"max_tokens", 8},
                         {"config", Json{{"api_key", "sk-3"}, {"base_url", "http://h?token=t4"}, {"model", "x"}}}}}),
       R"(array [{"id":"m","maxTokens":9,"max_tokens":8,"config":{"api_key":"***","base_url":"http://h?token=***","model":"x"}}])"},
      {"servers", Json::array({Json{{"id", "s"}, {"url", "http://me:pw@h/sse?key=k5"}, {"metadata", Json{{"authToken", "t6"}}}}}),
       R"(array [{"id":"s","url":"http://***@h/sse?key=***","metadata":{"authToken":"***"}}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_value(c.key, c.value), c.shown) << c.key;
  const auto long_one = describe_value("defaultMode", std::string(1000, 'd'));
  // The size here includes the two quotes: 1000 letters and 2 quotes make 1002. The word "string"
  // in front is not counted.
  EXPECT_TRUE(long_one.ends_with("\u2026 (1002 bytes)")) << long_one;
}

TEST_F(SettingsCommands, ALoadFailureComesBeforeTheSectionCheck) {
  write_file(file(), "not json");
  auto reply = update("bogus", "x", 1);
  ASSERT_FALSE(reply);
  // The section is unknown too, but the load error wins, so the document is read before the
  // section name is looked at.
  EXPECT_EQ(reply.error().rfind("Settings error: Failed to parse settings JSON: ", 0), 0u);
  // A refused update leaves the broken file byte for byte as it was; only a reset or a whole save
  // replaces it.
  EXPECT_EQ(read_file(file()), "not json");
}

TEST_F(SettingsCommands, AModelListChangeAnswersThenRebuildsTheServiceAfterReleasingTheLock) {
  const Json models = Json::array({Json{{"id", "m"}, {"name", "Work"}, {"provider", "openai"}, {"enabled", true},
                                        {"metadata", Json::object()}, {"config", Json{{"api_key", "sk"}}}}});
  // This must return while the hook is still waiting for `replied_`. If the command waited for the
  // rebuild, the hook would run to its deadline and record false.
  auto reply = update("llm", "models", models);
  replied_ = true;
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(on_disk().llm.models.size(), 1u);
  // The rebuild goes on after the reply, so its effects have to be waited for; checking at once
  // could come too early.
  async::test::wait_until([&] { return rebuilds_ == 1; }, "the rebuild");
  EXPECT_TRUE(rebuilt_after_reply_);
  async::test::wait_until([&] { return h_.event_names().size() == 2; }, "the status event");
  EXPECT_EQ(h_.event_names(), (std::vector<std::string>{"settings-llm-changed", "llm-status-changed"}));

  // A failed rebuild does not change the answer: the saved document.
  fail_rebuild_ = true;
  // `replied_` is still true from the first round, so this rebuild does not wait. Emptying the
  // list counts as a change and starts a rebuild as well.
  auto again = update("llm", "models", Json::array());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(on_disk().llm.models.empty());
  // Also keeps the fixture alive until the hook has finished with it, since the hook reaches its
  // members through `this`.
  async::test::wait_until([&] { return rebuilds_ == 2; }, "the second rebuild");
}

TEST_F(SettingsCommands, FirstUpdateCreatesTheFileFromTheDefaults) {
  // There is no file yet, so the update starts from the defaults, and the one field must be the
  // only difference in what is saved.
  ASSERT_TRUE(update("general", "language", "zh"));
  auto expected = SettingsData::defaults();
  expected.general.language = "zh";
  EXPECT_EQ(on_disk(), expected);
}

TEST_F(SettingsCommands, ConcurrentUpdatesOfDifferentSectionsAllSurvive) {
  // Twenty rounds of three updates make 60 overlapping calls. Each one reads the whole document,
  // changes a field and writes the whole document back, so the lock has to cover all three steps;
  // otherwise a call could save an old copy of another section.
  constexpr int kRounds = 20;
  std::vector<std::future<framework::Reply>> pending;
  for (int i = 0; i < kRounds; ++i) {
    pending.push_back(std::async(std::launch::async, [this, i] { return update("appearance", "opacity", 200 + i); }));
    pending.push_back(std::async(std::launch::async, [this, i] { return update("advanced", "maxResults", 100 + i); }));
    pending.push_back(std::async(std::launch::async, [this, i] { return update("mcp", "globalTimeout", 1000 + i); }));
  }
  // `get` waits for each update. If the assertion ends the test early, the remaining futures from
  // `std::async` still wait for their threads when destroyed, before the fixture goes away.
  for (auto& p : pending) ASSERT_TRUE(p.get());
  // Whatever the order, each section ends with one of its own values: none was lost to
  // another section's write.
  const auto saved = on_disk();
  // The threads finish in no fixed order, so only the ranges are certain: 200 to 219, 100 to 119
  // and 1000 to 1019. For `maxResults` the default is 10, so falling back to it would land outside
  // its range.
  EXPECT_GE(saved.appearance.opacity, 200u);
  EXPECT_LT(saved.appearance.opacity, 200u + kRounds);
  EXPECT_GE(saved.advanced.max_results, 100u);
  EXPECT_LT(saved.advanced.max_results, 100u + kRounds);
  EXPECT_GE(saved.mcp.global_timeout, 1000u);
  EXPECT_LT(saved.mcp.global_timeout, 1000u + kRounds);
}

}  // namespace
}  // namespace velkin::settings
