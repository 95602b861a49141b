// The language-model commands and the model start-up from the settings, called through
// the dispatcher as pages do, with the fake provider behind the configured models.
#include "llm/commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "llm/startup.hpp"
#include "llm_support.hpp"
#include "settings/state.hpp"

namespace velkin::llm {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::FakeProvider;
using testing::FakeReply;
using testing::LogCapture;
using testing::ollama_healthy;
using testing::PromptFolder;
using velkin::testing::ollama_answer;
using velkin::testing::openai_answer;

constexpr std::string_view kNotOkMessage = "No healthy models are enabled. Please enable at least one model in settings.";

Json envelope(Json data) { return Json{{"success", true}, {"data", std::move(data)}, {"error", nullptr}}; }
Json failure(std::string error) { return Json{{"success", false}, {"data", nullptr}, {"error", std::move(error)}}; }

settings::ModelConfig entry(std::string id, std::string provider, Json config, bool enabled = true,
                            std::optional<bool> is_default = std::nullopt) {
  settings::ModelConfig m;
  m.id = id;
  m.name = "Entry " + id;
  m.provider = std::move(provider);
  m.enabled = enabled;
  m.is_default = is_default;
  m.config = std::move(config);
  return m;
}

class LLMCommands : public ::testing::Test {
 protected:
  LLMCommands() {
    register_commands(h_.table());
    auto store = settings::SettingsManager::create_in(settings_dir_.path());
    settings_ = std::make_shared<settings::SettingsState>(std::move(*store));
    h_.states().manage(state_);
    h_.states().manage(settings_);
  }

  // An Ollama entry probed at <fake>/<id>/api/chat.
  settings::ModelConfig ollama(std::string id, bool enabled = true, std::optional<bool> is_default = std::nullopt) {
    return entry(id, "ollama", Json{{"base_url", fake_.url("/" + id)}, {"model", "model-" + id}}, enabled, is_default);
  }

  void save_models(std::vector<settings::ModelConfig> models, std::uint32_t timeout = 60, std::uint64_t history = 3) {
    auto doc = settings::SettingsData::defaults();
    doc.llm.models = std::move(models);
    doc.llm.request_timeout = timeout;
    doc.llm.max_conversation_history = history;
    ASSERT_TRUE(settings_->manager()->save_settings(doc));
  }

  Json call(std::string command, Json args = Json::object()) {
    auto reply = h_.call(std::move(command), std::move(args));
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
    return reply ? *reply : Json();
  }

  std::vector<Json> status_events() {
    h_.app().flush_main();
    std::vector<Json> out;
    for (const auto& e : h_.app().page_events()) {
      if (e.event == "llm-status-changed") out.push_back(e.payload);
    }
    return out;
  }

  LLMService& service() { return *state_->service(); }
  template <class T>
  T run(async::Task<T> task) {
    return testing::run(runtime_, std::move(task));
  }

  PromptFolder prompts_;
  FakeProvider fake_;
  velkin::testing::TempDir settings_dir_;
  std::shared_ptr<LLMAppState> state_ = std::make_shared<LLMAppState>(LLMService::create(prompts_.dir()));
  std::shared_ptr<settings::SettingsState> settings_;
  async::Runtime runtime_{1, 1};
  velkin::testing::CommandHarness h_;
};

TEST_F(LLMCommands, BeforeAnyInitialisationTheServiceReportsNothing) {
  EXPECT_EQ(call("llm_is_ok").dump(),
            R"({"success":true,"data":{"default_model":null,"enabled_models_count":0,"ok":false,"provider":null},)"
            R"("error":null})");
  EXPECT_EQ(call("llm_get_enabled_models"), envelope(Json::array()));
  EXPECT_EQ(call("llm_clear_conversation_history"), envelope("Conversation history cleared"));
}

TEST_F(LLMCommands, InitializeChecksTheEnabledModelsInOrderAndKeepsTheHealthyOnes) {
  save_models({ollama("a"), ollama("off", false),
               entry("az", "azure", Json{{"endpoint", fake_.url("/az")}, {"api_key", "k"}, {"deployment_name", "dep"}},
                     true, true),
               ollama("sick"), entry("bad", "nonsense", Json::object())});
  fake_.push({ollama_healthy("a"), FakeReply::json(Json::object()).on("/az/openai/deployments/dep/chat/completions"),
              FakeReply::text("down", 500).on("/sick/api/chat")});
  LogCapture log;
  EXPECT_EQ(call("llm_initialize"), envelope("LLM reinitialized successfully"));
  const auto out = log.text();

  std::vector<std::string> probed;
  for (const auto& r : fake_.requests()) probed.push_back(r.path + (r.query.empty() ? "" : "?" + r.query));
  EXPECT_EQ(probed, (std::vector<std::string>{"/a/api/chat", "/az/openai/deployments/dep/chat/completions?api-version=2024-02-01",
                                              "/sick/api/chat"}));
  EXPECT_EQ(call("llm_is_ok"), envelope(Json{{"default_model", "dep"}, {"enabled_models_count", 2}, {"ok", true},
                                             {"provider", "azure"}}));
  EXPECT_EQ(call("llm_get_enabled_models").dump(),
            R"({"success":true,"data":[)"
            R"({"enabled":true,"id":"a","is_default":false,"name":"Entry a","provider":"ollama"},)"
            R"({"enabled":true,"id":"az","is_default":true,"name":"Entry az","provider":"azure"}],"error":null})");
  ASSERT_EQ(status_events().size(), 1u);
  // Counted before the checks: "sick" counts, "off" and the entry that did not build do not.
  EXPECT_EQ(status_events()[0].dump(),
            R"({"component":"llm","default_model":"dep","enabled_models":3,"provider":"azure","status":"ok"})");

  for (const auto& [level, target, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {" INFO", "velkin_lib::llm::commands", "Reinitializing LLM from settings"},
           {"DEBUG", "velkin_lib", "Initializing LLM from settings"},
           {"ERROR", "velkin_lib", "Failed to build config for model Entry bad: Unknown provider type: nonsense"},
           {"DEBUG", "velkin_lib", "Built config for model: Entry off (enabled: false)"},
           {" INFO", "velkin_lib", "Loading 4 model(s) into LLM service (3 enabled)"},
           {" INFO", "velkin_lib::llm::service", "Checking health of model: dep (azure)"},
           {" WARN", "velkin_lib::llm::service",
            "Model model-sick health check error: Configuration error: API error 500 Internal Server Error: down - "
            "disabling"},
           {" INFO", "velkin_lib", "LLM service initialized successfully and is ok"},
           {" INFO", "velkin_lib::llm::commands", "LLM reinitialized successfully"},
       }) {
    EXPECT_TRUE(testing::logged(out, level, target, message)) << message << "\n" << out;
  }
}

TEST_F(LLMCommands, AnOpenAIModelIsNamedByItsEntry) {
  save_models({entry("o", "openai", Json{{"api_key", "sk-test"}, {"base_url", fake_.url("/v1")}})});
  fake_.push(FakeReply::json(Json{{"data", Json::array()}}).on("/v1/models"));
  EXPECT_EQ(call("llm_initialize"), envelope("LLM reinitialized successfully"));
  EXPECT_EQ(call("llm_is_ok"), envelope(Json{{"default_model", "Entry o"}, {"enabled_models_count", 1}, {"ok", true},
                                             {"provider", "openai"}}));
}

TEST_F(LLMCommands, NoHealthyModelStillSucceedsAppliesTheSettingsAndSaysNotOk) {
  save_models({ollama("sick")}, 120, 5);
  LogCapture log;
  EXPECT_EQ(call("llm_initialize"), envelope("LLM reinitialized successfully"));
  EXPECT_TRUE(testing::logged(log.text(), " WARN", "velkin_lib",
                              "LLM service initialized but is not ok (no healthy enabled models)"));
  EXPECT_EQ(call("llm_is_ok")["data"]["ok"], false);
  EXPECT_EQ(run(service().get_request_timeout()), 120u);
  const auto events = status_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"component", "llm"}, {"enabled_models", 0}, {"message", kNotOkMessage}, {"status", "not_ok"}}));
  EXPECT_EQ(events[0].dump().find("default_model"), std::string::npos);

  // An empty list is the same not-ok run.
  save_models({});
  EXPECT_EQ(call("llm_initialize"), envelope("LLM reinitialized successfully"));
  EXPECT_EQ(status_events().size(), 2u);
  EXPECT_EQ(status_events()[1]["status"], "not_ok");
}

TEST_F(LLMCommands, ARunThatCannotReadTheSettingsChangesNothing) {
  save_models({ollama("a")});
  fake_.push(ollama_healthy("a"));
  ASSERT_EQ(call("llm_initialize"), envelope("LLM reinitialized successfully"));
  velkin::testing::write_file(settings_dir_.path() / "settings.json", "{ not json");
  const auto reply = call("llm_initialize");
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["error"].get<std::string>().rfind("Settings error: ", 0), 0u) << reply.dump();
  EXPECT_EQ(status_events().size(), 1u);
  EXPECT_EQ(call("llm_is_ok")["data"]["ok"], true);

  // Without the settings state, or without a store in it.
  velkin::testing::CommandHarness bare;
  register_commands(bare.table());
  bare.states().manage(state_);
  EXPECT_EQ(*bare.call("llm_initialize"), failure("Settings manager not available"));
  bare.states().manage(std::make_shared<settings::SettingsState>(std::nullopt));
  EXPECT_EQ(*bare.call("llm_initialize"), failure("Settings manager not available"));
}

TEST_F(LLMCommands, StartUpsRunOneAtATimeSoTheLastOneWins) {
  // The first run's only model answers slowly; the settings change while it waits.
  save_models({ollama("slow")});
  fake_.push({ollama_healthy("slow").after(1500ms), ollama_healthy("fast")});
  auto first = std::async(std::launch::async, [this] { return h_.call("llm_initialize"); });
  async::test::wait_until([this] { return !fake_.requests().empty(); }, "the slow probe");
  save_models({ollama("fast")});
  auto second = h_.call("llm_initialize");
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.has_value());

  EXPECT_EQ(call("llm_is_ok")["data"]["default_model"], "model-fast");
  const auto events = status_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["default_model"], "model-slow");
  EXPECT_EQ(events[1]["default_model"], "model-fast");
}

class FormatResult : public LLMCommands {
 protected:
  void make_usable() {
    save_models({ollama("h")});
    fake_.push(ollama_healthy("h"));
    ASSERT_EQ(call("llm_initialize"), envelope("LLM reinitialized successfully"));
    fake_.reset();
  }
  static Json args(Json extra = Json::object()) {
    Json a{{"toolName", "echo"}, {"userQuery", "say hi"}, {"resultData", "{\"text\":\"hi\"}"},
           {"parametersUsed", Json{{"text", "hi"}}}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
};

TEST_F(FormatResult, WithoutAUsableModelNothingIsSent) {
  LogCapture log;
  EXPECT_EQ(call("llm_format_result", args()), failure("LLM service not ok"));
  EXPECT_TRUE(testing::logged(log.text(), "ERROR", "velkin_lib::llm::commands", "LLM service not ok"));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(FormatResult, AnswersTheModelsTextAsItStands) {
  make_usable();
  fake_.push(FakeReply::json(ollama_answer("\n  Echo said **hi**.  \n")).on("/h/api/chat"));
  EXPECT_EQ(call("llm_format_result", args(Json{{"attachedFiles", Json::array({Json{{"path", "/x"}, {"name", "x"}}})}})),
            envelope("\n  Echo said **hi**.  \n"));
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto messages = Json::parse(sent[0].body).at("messages");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["content"], "Tool echo ran for \"say hi\" and gave:\n{\"text\":\"hi\"}\n\nAnswer in plain text.");
}

TEST_F(FormatResult, FailuresAreReportedInsideTheEnvelope) {
  make_usable();
  fake_.push(FakeReply::text("quota exceeded", 429).on("/h/api/chat"));
  LogCapture log;
  EXPECT_EQ(call("llm_format_result", args()),
            failure("Failed to format result: Configuration error: API error 429 Too Many Requests: quota exceeded"));
  EXPECT_TRUE(testing::logged(log.text(), "ERROR", "velkin_lib::llm::commands",
                              "Failed to format result for tool echo: Configuration error: API error 429 Too Many "
                              "Requests: quota exceeded"));
}

TEST_F(FormatResult, ArgumentsAreDecodedBeforeAnythingRuns) {
  auto missing = h_.call("llm_format_result", Json{{"toolName", "echo"}, {"userQuery", "q"}, {"resultData", "d"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "invalid args `parametersUsed` for command `llm_format_result`: command llm_format_result missing required "
            "key parametersUsed");
  auto mistyped = h_.call("llm_format_result", args(Json{{"resultData", 5}}));
  ASSERT_FALSE(mistyped.has_value());
  EXPECT_EQ(mistyped.error().rfind("invalid args `resultData` for command `llm_format_result`: ", 0), 0u);
}

}  // namespace
}  // namespace velkin::llm
