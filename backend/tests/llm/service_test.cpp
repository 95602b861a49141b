// The language-model service: initialisation from health checks, the call context, the
// history and result formatting, against the fake provider.
#include "llm/service.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "llm_support.hpp"
#include "utils/redact.hpp"

namespace velkin::llm {
namespace {

using json::Json;
using testing::FakeProvider;
using testing::FakeReply;
using testing::LogCapture;
using testing::ollama_at;
using testing::ollama_healthy;
using testing::PromptFolder;
using velkin::testing::ollama_answer;

// Log assertions in these tests match on this target as well as on level and text, so a line
// logged under another target does not count.
constexpr std::string_view kTarget = "velkin_lib::llm::service";
// The same text comes back from get_llm_context and format_result while no healthy model is
// loaded. It is compared in full, so a change of wording in the service has to be made here too.
constexpr std::string_view kNotOk =
    "Configuration error: LLM service not ok: no healthy models are enabled. Please enable at least one model in "
    "settings.";

// Gives each test its own prompt folder, fake provider, runtime and service. The helpers turn the
// service's async tasks into plain blocking calls, so a test reads as a sequence of steps, each
// finished before the next begins.
class Service : public ::testing::Test {
 protected:
  template <class T>
  T run(async::Task<T> task) {
    return testing::run(runtime_, std::move(task));
  }
  void run_void(async::Task<void> task) { async::test::run_on(runtime_.executor(), std::move(task)); }

  // Initialising probes the enabled models, so a test pushes the healthy replies onto the fake
  // first. A model with no scripted reply gets a 404 and ends up disabled.
  void initialize(std::vector<ModelConfig> models) { run_void(service_->initialize_with_models(std::move(models))); }

  std::vector<std::string> model_ids() {
    std::vector<std::string> out;
    for (const auto& m : run(service_->get_enabled_models())) out.push_back(m.id);
    return out;
  }

  std::optional<std::string> current_id() {
    auto m = run(service_->get_current_model());
    return m ? std::optional<std::string>(m->id) : std::nullopt;
  }

  // A usable service with one healthy model, "h".
  void make_usable() {
    // The reply has to be queued before initialize, because the health probe is sent during that
    // call.
    fake_.push(ollama_healthy("h"));
    initialize({ollama_at(fake_, "h")});
    ASSERT_TRUE(run(service_->is_ok()));
    // Drops the recorded probe, so that a test which later counts requests sees just its own.
    // FormatResultFillsTheTemplateAndSendsExactlyTwoMessages relies on this when it expects one
    // request.
    fake_.reset();
  }

  // Reads the history through a call context, which exists only while the service is ok and has
  // the ScriptRun template. Call make_usable first: otherwise the expectation fails and an empty
  // history is returned.
  ConversationHistory history() {
    auto context = run(service_->get_llm_context(PromptCategory::ScriptRun));
    EXPECT_TRUE(context.has_value());
    return context && context->conversation_history ? *context->conversation_history : ConversationHistory{};
  }

  // Flattens each message to "role:content", for example "user:4", so that one vector comparison
  // checks roles, texts and order together.
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    for (const auto& m : history().messages) out.push_back(m.role + ":" + m.content);
    return out;
  }

  PromptFolder prompts_;
  FakeProvider fake_;
  async::Runtime runtime_{2, 1};
  // Must stay below prompts_, since members are initialised in declaration order and create()
  // reads the folder. Destruction runs in reverse, so this pointer is released before the runtime
  // and the fake go away.
  std::shared_ptr<LLMService> service_ = LLMService::create(prompts_.dir());
};

// Prompts are loaded by create() and models by initialisation. A new service can therefore already
// return its prompts while it still refuses to build a context.
TEST_F(Service, ANewServiceIsNotOk) {
  EXPECT_FALSE(run(service_->is_ok()));
  EXPECT_TRUE(run(service_->get_enabled_models()).empty());
  EXPECT_FALSE(run(service_->get_current_model()));
  EXPECT_EQ(run(service_->get_request_timeout()), 60u);
  auto context = run(service_->get_llm_context(PromptCategory::ToolSuggestion));
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().to_string(), kNotOk);
  EXPECT_EQ(run(service_->get_system_prompt()), "You are Velkin.");
  EXPECT_EQ(run(service_->get_user_prompt_template(PromptCategory::AppAnalysis)),
            "Classify {app_names}\n\nAnswer {\"applications\": []}.");
  // System is a category without a user template, so the lookup gives nullopt even with a complete
  // prompt folder.
  EXPECT_EQ(run(service_->get_user_prompt_template(PromptCategory::System)), std::nullopt);
}

// One row of the initialisation table. An enabled model whose id is not in healthy gets the fake's
// 404 and must be dropped, and expected_models is in the order of the input list.
struct InitCase {
  std::string label;
  std::vector<ModelConfig> models;
  std::vector<std::string> healthy;  // ids whose probe answers
  std::vector<std::string> expected_models;
  std::optional<std::string> expected_current;
};

TEST_F(Service, KeepsTheHealthyEnabledModelsAndChoosesTheDefault) {
  // In the first row "a" has a healthy reply waiting but is disabled, so it must be neither probed
  // nor kept. "b" and "c" remain, and "c" becomes current because it carries the default flag,
  // although "b" comes first.
  const std::vector<InitCase> cases = {
      {"a disabled model is dropped; the healthy default is current",
       {ollama_at(fake_, "a", false), ollama_at(fake_, "b"), ollama_at(fake_, "c", true, true)},
       {"a", "b", "c"},
       {"b", "c"},
       "c"},
      {"an unhealthy default leaves the first healthy model current",
       {ollama_at(fake_, "b"), ollama_at(fake_, "c", true, true)},
       {"b"},
       {"b"},
       "b"},
      {"of two healthy defaults the first wins",
       {ollama_at(fake_, "x", true, false), ollama_at(fake_, "d1", true, true), ollama_at(fake_, "d2", true, true)},
       {"x", "d1", "d2"},
       {"x", "d1", "d2"},
       "d1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake_.reset();
    for (const auto& id : c.healthy) fake_.push(ollama_healthy(id));
    // The rows share one service, so each pass also shows that initialising replaces the earlier
    // result: after the first row leaves "b" and "c", the second must leave "b" alone.
    initialize(c.models);
    EXPECT_TRUE(run(service_->is_ok()));
    EXPECT_EQ(model_ids(), c.expected_models);
    EXPECT_EQ(current_id(), c.expected_current);
    // One probe per enabled model, in list order.
    std::vector<std::string> probed;
    for (const auto& r : fake_.requests()) probed.push_back(r.path);
    std::vector<std::string> expected_probes;
    for (const auto& m : c.models) {
      if (m.enabled) expected_probes.push_back("/" + m.id + "/api/chat");
    }
    // Comparing the whole list proves three things at once: disabled models are not contacted, no
    // model is probed twice, and the probes follow list order.
    EXPECT_EQ(probed, expected_probes);
  }
}

// The 70,000-character key exceeds the 65533-byte header limit, so the check fails before anything
// is sent. That failure has to count as an unhealthy model and not end the initialisation.
TEST_F(Service, AModelThatCannotBeCheckedIsDisabledAndTheOthersLoad) {
  // A key too long for a header line: the request cannot even be written.
  const auto oversized = testing::make_model("big", OpenAIConfig{std::string(70'000, 'k'), fake_.url("/big/v1"), std::nullopt});
  LogCapture log;
  fake_.push(ollama_healthy("ok"));
  // The failing model stands first on purpose: "ok" can load only if the loop carries on after the
  // error.
  initialize({oversized, ollama_at(fake_, "ok")});
  EXPECT_TRUE(run(service_->is_ok()));
  EXPECT_EQ(model_ids(), std::vector<std::string>{"ok"});
  EXPECT_EQ(current_id(), "ok");
  const auto out = log.text();
  EXPECT_TRUE(velkin::testing::logged_ending_with(out, " WARN", kTarget,
                                          "Model Model big health check error: HTTP request error: request header "
                                          "\"Authorization\" is over 65533 bytes - disabling"))
      << out;
}

// The body is 10240 bytes and the error prefix adds 58, so the full reason is 10298 bytes. The cut
// applies to prefix and body together, and the number in the suffix is the full size before
// cutting.
TEST_F(Service, AFailedCheckIsRecordedWithItsReasonCutToASaneSize) {
  // A server that answers with a whole error page: the log line and the page get its head.
  const std::string body(10 * 1024, 'e');
  fake_.push({FakeReply::text(body, 500).on("/long/api/chat"), ollama_healthy("ok")});
  LogCapture log;
  initialize({ollama_at(fake_, "long"), ollama_at(fake_, "ok")});
  const std::string whole = "Configuration error: API error 500 Internal Server Error: " + body;
  const std::string reason =
      whole.substr(0, utils::kPageErrorLimit) + "\xE2\x80\xA6 (" + std::to_string(whole.size()) + " bytes)";
  const auto out = log.text();
  EXPECT_EQ(testing::messages(out, " WARN", kTarget),
            std::vector<std::string>{"Model model-long health check error: " + reason + " - disabling"});
  // The record holds id, display name, provider and the same shortened reason as the log line, so
  // the two cannot drift apart unnoticed.
  EXPECT_EQ(run(service_->get_disabled_models()),
            (std::vector<DisabledModel>{{"long", "Model long", "ollama", reason}}));
  EXPECT_EQ(model_ids(), std::vector<std::string>{"ok"});

  // The next initialisation replaces the record.
  fake_.push(ollama_healthy("long"));
  initialize({ollama_at(fake_, "long")});
  EXPECT_TRUE(run(service_->get_disabled_models()).empty());
}

// Starting from a usable service makes the first pass a real change from ok to not ok: the old
// model must not linger when the new list yields nothing.
TEST_F(Service, NoHealthyModelMakesAUsableServiceUnusable) {
  make_usable();
  // Three ways to end up with no model: an empty list, a list with only a disabled model, and an
  // enabled model whose probe gets no scripted reply.
  for (const auto& models : {std::vector<ModelConfig>{}, std::vector<ModelConfig>{ollama_at(fake_, "off", false)},
                             std::vector<ModelConfig>{ollama_at(fake_, "sick")}}) {
    LogCapture log;
    initialize(models);
    const auto out = log.text();
    // The logged count is the length of the list passed in, before filtering, so the disabled
    // "off" is still reported as 1 model(s).
    EXPECT_TRUE(testing::logged(out, " INFO", kTarget,
                                "Initializing LLM service with " + std::to_string(models.size()) + " model(s)"))
        << out;
    EXPECT_TRUE(testing::logged(out, " INFO", kTarget, "No healthy models available - service will not be ok")) << out;
    EXPECT_FALSE(run(service_->is_ok()));
    EXPECT_TRUE(model_ids().empty());
    EXPECT_FALSE(current_id());
  }
}

TEST_F(Service, InitialisationLogsEachCheck) {
  fake_.push(ollama_healthy("good"));
  LogCapture log;
  initialize({ollama_at(fake_, "good", true, true), ollama_at(fake_, "bad")});
  const auto out = log.text();
  // Only INFO lines are collected. The failed check of "bad" shows up here as its "Checking" line
  // with no "is healthy" line after it, and its warning is checked separately below.
  const auto infos = testing::messages(out, " INFO", kTarget);
  const std::vector<std::string> expected = {
      "Initializing LLM service with 2 model(s)",
      "Checking health of model: model-good (ollama)",
      "Model model-good is healthy",
      "Checking health of model: model-bad (ollama)",
      "LLM service initialized with 1 healthy model(s), default: model-good (ollama)",
      "LLM service is now ok to accept requests",
  };
  EXPECT_EQ(infos, expected) << out;
  // The reason is the provider's own answer, here the fake's for an unscripted path.
  EXPECT_TRUE(testing::logged(out, " WARN", kTarget,
                              "Model model-bad health check error: Configuration error: API error 404 Not Found: "
                              "{\"error\":\"no scripted reply\"} - disabling"))
      << out;
}

TEST_F(Service, TheContextCopiesEverythingOneCallNeeds) {
  make_usable();
  // Zero is kept as given and reaches the context as 0, instead of being replaced by the default
  // of 60.
  run_void(service_->set_request_timeout(0));
  run_void(service_->add_user_message("q"));
  auto context = run(service_->get_llm_context(PromptCategory::ResultAnalysis));
  ASSERT_TRUE(context.has_value()) << context.error().to_string();
  EXPECT_EQ(context->model.id, "h");
  EXPECT_EQ(context->system_prompt, "You are Velkin.");
  // The context carries the template with its placeholders untouched. Filling them is left to the
  // caller, as format_result does.
  EXPECT_EQ(context->user_prompt_template,
            "Tool {tool_name} ran for \"{user_query}\" and gave:\n{result_data}\n\nAnswer in plain text.");
  ASSERT_TRUE(context->conversation_history);
  EXPECT_EQ(context->conversation_history->messages, (std::vector<ConversationMessage>{{"user", "q"}}));
  // This is the default maximum, counted in pairs: 3 allows six messages that are not system
  // messages.
  EXPECT_EQ(context->conversation_history->max_history, 3u);
  EXPECT_EQ(context->request_timeout, 0u);
}

TEST_F(Service, MissingPromptsAreReportedByCategory) {
  // The file must go before create(), which is when the folder is read. Removing it later would
  // leave the already loaded templates in place.
  std::filesystem::remove(prompts_.dir() / "script-run-response.prompt");
  auto partial = LLMService::create(prompts_.dir());
  velkin::testing::TempDir empty;
  // The "prompts" subfolder is not created, so this service starts with no prompts at all.
  auto none = LLMService::create(empty.path() / "prompts");
  // Both services get a healthy model, because otherwise the not-ok error would come back and hide
  // the prompt errors under test.
  for (auto* s : {partial.get(), none.get()}) {
    fake_.reset();
    fake_.push(ollama_healthy("h"));
    run_void(s->initialize_with_models({ollama_at(fake_, "h")}));
  }
  // The partial load stopped at the missing file: everything before it is there.
  EXPECT_TRUE(run(partial->get_llm_context(PromptCategory::ResultAnalysis)).has_value());
  // ScriptRun's own file is gone, AppAnalysis is lost because loading stopped before reaching it,
  // and System has no user template in any case. All three give the same error, differing only in
  // the category.
  for (auto category : {PromptCategory::ScriptRun, PromptCategory::AppAnalysis, PromptCategory::System}) {
    auto context = run(partial->get_llm_context(category));
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(context.error().to_string(),
              "Configuration error: No " + std::string(PromptCategory(category).as_str()) + " prompt template available");
  }
  // The system prompt and the ToolSuggestion template are both absent here, and the system prompt
  // is the one reported, so it is checked first.
  auto context = run(none->get_llm_context(PromptCategory::ToolSuggestion));
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().to_string(), "Configuration error: No system prompt available");
}

TEST_F(Service, TheHistoryKeepsSystemMessagesAndTheLastPairs) {
  make_usable();
  // Even numbers are user messages and odd ones assistant messages. With the default of 3 pairs
  // the last six stay, so 0 to 3 drop out and 4 to 9 remain.
  for (int i = 0; i < 10; ++i) {
    auto text = std::to_string(i);
    // Only one branch of the conditional is evaluated, so text is moved once.
    run_void(i % 2 == 0 ? service_->add_user_message(std::move(text)) : service_->add_assistant_message(std::move(text)));
  }
  EXPECT_EQ(contents(), (std::vector<std::string>{"user:4", "assistant:5", "user:6", "assistant:7", "user:8",
                                                  "assistant:9"}));

  // Lowering the maximum trims nothing until the next message.
  run_void(service_->set_max_conversation_history(1));
  EXPECT_EQ(contents().size(), 6u);
  run_void(service_->add_user_message("10"));
  // A maximum of 1 keeps two messages, counted singly and not matched up as question and answer.
  // The kept history may therefore begin with an assistant message.
  EXPECT_EQ(contents(), (std::vector<std::string>{"assistant:9", "user:10"}));

  run_void(service_->set_max_conversation_history(0));
  // Trimming runs after the message is appended, so with a maximum of 0 the new message is removed
  // along with the rest.
  run_void(service_->add_assistant_message("gone at once"));
  EXPECT_TRUE(contents().empty());
}

TEST_F(Service, ClearingKeepsOnlySystemMessagesAndSurvivesReinitialisation) {
  make_usable();
  run_void(service_->add_user_message("u"));
  run_void(service_->add_assistant_message("a"));
  fake_.push(ollama_healthy("h"));
  // Initialising again replaces the models but must leave the conversation alone, so changing
  // settings does not lose it.
  initialize({ollama_at(fake_, "h")});
  EXPECT_EQ(contents(), (std::vector<std::string>{"user:u", "assistant:a"}));
  LogCapture log;
  run_void(service_->clear_conversation_history());
  EXPECT_TRUE(testing::logged(log.text(), " INFO", kTarget, "Cleared conversation history"));
  EXPECT_TRUE(contents().empty());
}

TEST(ConversationHistory, TrimmingMovesSystemMessagesFirstAndKeepsTheLastOthers) {
  ConversationHistory h;
  h.max_history = 1;
  // Assigning the vector directly bypasses trimming, which lets the list start over its limit and
  // with a system message in the middle.
  h.messages = {{"user", "u1"}, {"system", "S"}, {"assistant", "a1"}, {"SYSTEM", "not system"}};
  h.add_user_message("u2");
  // The limit is two messages besides the system ones. "S" moves to the front, and of u1, a1,
  // "SYSTEM" and u2 the last two stay. The role comparison is case-sensitive, so "SYSTEM" counts
  // as an ordinary message.
  EXPECT_EQ(h.messages, (std::vector<ConversationMessage>{{"system", "S"}, {"SYSTEM", "not system"}, {"user", "u2"}}));
  // Twice this maximum does not fit in size_t, and still nothing may be dropped: the three
  // messages left by the trim above plus a2 make four.
  h.max_history = std::numeric_limits<std::size_t>::max();
  h.add_assistant_message("a2");
  EXPECT_EQ(h.messages.size(), 4u);
}

// --- result formatting -----------------------------------------------------------------

TEST_F(Service, FormatResultFillsTheTemplateAndSendsExactlyTwoMessages) {
  make_usable();
  // Puts something in the history, so the test can show that formatting neither sends the
  // conversation to the model nor adds to it.
  run_void(service_->add_user_message("earlier question"));
  fake_.push(FakeReply::json(ollama_answer("  The tool said hi.\n")).on("/h/api/chat"));
  LogCapture log;
  // The content is empty, so {result_data} becomes nothing and the prompt has three newlines in a
  // row after "gave:". The three arguments appear only as a count in the debug line, not in the
  // prompt.
  auto text = run(service_->format_result("echo", "say hi", "", json::JsonMap{{"a", 1}, {"b", 2}, {"c", 3}}));
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  // The answer is returned with its spaces and final newline intact, which is why the logged
  // length is 20: two spaces, 17 characters of text and the newline.
  EXPECT_EQ(*text, "  The tool said hi.\n");
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 1u);
  // Both sides are parsed first, so key order and spacing in the request body do not matter, while
  // the order of the two messages does.
  EXPECT_EQ(Json::parse(sent[0].body).at("messages"),
            Json::parse(R"([{"content":"You are Velkin.","role":"system"},)"
                        R"({"content":"Tool echo ran for \"say hi\" and gave:\n\n\nAnswer in plain text.","role":"user"}])"));
  const auto out = log.text();
  EXPECT_TRUE(testing::logged(out, "DEBUG", kTarget, "Formatting result for tool: echo (content length: 0, args: 3)"))
      << out;
  EXPECT_TRUE(testing::logged(out, " INFO", kTarget, "Result formatted successfully for tool: echo (formatted length: 20)"))
      << out;
  EXPECT_EQ(contents(), std::vector<std::string>{"user:earlier question"});
}

// Goes through three failures in the order a call would meet them: no model, no template, and a
// provider reply without text.
TEST_F(Service, FormatResultReportsWhatIsMissing) {
  auto text = run(service_->format_result("t", "q", "d", {}));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(), kNotOk);

  std::filesystem::remove(prompts_.dir() / "result-analysis.prompt");
  auto partial = LLMService::create(prompts_.dir());
  fake_.push(ollama_healthy("h"));
  run_void(partial->initialize_with_models({ollama_at(fake_, "h")}));
  text = run(partial->format_result("t", "q", "d", {}));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(), "Configuration error: No result analysis prompt template available");

  // The fixture's service loaded its templates before the file was removed, so it still has the
  // result analysis prompt and gets as far as the provider.
  make_usable();
  // The reply is valid JSON with a message object but no content in it, so the request itself
  // succeeds and the error comes from reading the answer.
  fake_.push(FakeReply::json(Json{{"message", Json::object()}}).on("/h/api/chat"));
  LogCapture log;
  text = run(service_->format_result("t", "q", "d", {}));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(), "Configuration error: No response text in Ollama response");
  // A provider failure is both returned to the caller and logged at ERROR with the tool's name,
  // using the same error text.
  EXPECT_TRUE(testing::logged(log.text(), "ERROR", kTarget,
                              "Content formatting failed for tool t: Configuration error: No response text in Ollama "
                              "response"));
}

}  // namespace
}  // namespace velkin::llm
