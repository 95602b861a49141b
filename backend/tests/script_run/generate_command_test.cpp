// `script_generate_and_execute` as the page calls it: the shipped prompts, the fake model
// provider, the real script host and a settings file of the test's own.
#include "script_run/commands.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "llm/llm_support.hpp"
#include "script_run/generator.hpp"
#include "script_test_support.hpp"

namespace velkin::script_run {
namespace {

using json::Json;
using velkin::testing::FakeProvider;
using velkin::testing::FakeReply;
using velkin::testing::ollama_answer;
using velkin::testing::TempDir;
using velkin::testing::write_file;

// Passed to `logged` next to the level and the text, so the expected lines are tied to the command
// layer and not to the generator, which logs under a target of its own.
constexpr std::string_view kCommandTarget = "velkin_lib::script_run::commands";

// A reply in the shipped response format.
std::string formatted_reply(std::string_view fence, std::string_view code, std::string_view warning = "") {
  // The fences stand on lines of their own and the code goes in unchanged between them, so a
  // script of several lines arrives as the model would have sent it.
  std::string out = "**Script:**\n```" + std::string(fence) + "\n" + std::string(code) + "\n```\n\n";
  out += "**Explanation:**\nDoes what was asked.\n\n**Estimated Execution Time:**\nunder a second\n";
  // Without a warning the whole section is missing, not just empty, which is how a test gets
  // `warnings` back as an empty array.
  if (!warning.empty()) out += "\n**Warnings:**\n- " + std::string(warning) + "\n";
  return out;
}

// Both values are used up in the fixture's constructor, so a test that needs others must derive a
// fixture and pass them there; setting them in a test body would come too late.
struct Options {
  // When false, no settings state is registered with the harness and `store_` stays null.
  bool settings_store = true;
  RunQueue::Limits limits = {};
};

// Registers the states the command works with, then the commands, and drives them through the
// harness. The constructor sets up no model, so a test that expects an answer calls use_model()
// first, queues replies with answer() and then uses call(). The script host is real: what a queued
// reply contains as code is really run.
class GenerateAndExecute : public ::testing::Test {
 protected:
  // The default argument lets gtest build the fixture without arguments, while derived fixtures
  // hand in their own options.
  explicit GenerateAndExecute(Options options = {}) : blocking_(1, 4) {
    script_ = ScriptRunState::create(blocking_.blocking_executor(), HostOptions{testing::host_executable()}, options.limits);
    llm_ = std::make_shared<llm::LLMAppState>(llm::LLMService::create(std::filesystem::path(VELKIN_PROMPTS_SOURCE_DIR)));
    harness_.states().manage(script_);
    harness_.states().manage(llm_);
    if (options.settings_store) {
      auto store = settings::SettingsManager::create_in(settings_dir_.path());
      EXPECT_TRUE(store) << store.error().to_string();
      store_ = std::make_shared<settings::SettingsState>(std::move(*store));
      harness_.states().manage(store_);
    }
    register_commands(harness_.table());
  }

  // One healthy Ollama model at the fake provider; its chat is "/m/api/chat".
  void use_model() {
    // Answers the request made while the model is being set up; without it the service would have
    // no healthy model and the check below would end the setup.
    fake_.push(llm::testing::ollama_healthy("m"));
    run(llm_->service()->initialize_with_models({llm::testing::ollama_at(fake_, "m")}));
    ASSERT_TRUE(run(llm_->service()->is_ok()));
    // Forgets the setup traffic, so that sent_messages() counts from the first chat request of the
    // test.
    fake_.reset();
  }

  // Queued replies are used up in order, one for each chat request, so a test with two calls can
  // queue both answers beforehand.
  void answer(std::string reply) { fake_.push(FakeReply::json(ollama_answer(reply)).on("/m/api/chat")); }

  // Saves through a second manager on the same directory, not through `store_`, so the command
  // learns of the change by way of the settings file. It starts from the defaults on every call,
  // which means both values are written each time and nothing carries over from an earlier call.
  void set_script_settings(std::uint32_t timeout, bool safety) {
    auto data = settings::SettingsData::defaults();
    data.script_run.timeout_seconds = timeout;
    data.script_run.enable_safety_checks = safety;
    auto store = settings::SettingsManager::create_in(settings_dir_.path());
    // The `&&` keeps the save from being tried on a store that could not be opened.
    ASSERT_TRUE(store && store->save_settings(data));
  }

  // Goes in as JSON and comes out as JSON, so argument decoding, error texts and the field names
  // of the reply are tested along with the command itself.
  framework::Reply call(Json args) { return harness_.call("script_generate_and_execute", std::move(args)); }

  // A null `language` leaves the key out of the arguments, and the command then writes Python. An
  // empty string is not null: it is sent and refused as an unsupported language.
  static Json query(std::string text, Json language = nullptr, Json files = Json::array()) {
    Json args{{"userQuery", std::move(text)}, {"attachedFiles", std::move(files)}};
    if (!language.is_null()) args["language"] = std::move(language);
    return args;
  }

  // Reads the stored script conversation back as "role: content" lines. A failed lookup becomes
  // one entry in angle brackets, which matches no expected line and shows the reason in the test's
  // output.
  std::vector<std::string> history() {
    std::vector<std::string> out;
    auto context = run(llm_->service()->get_llm_context(llm::PromptCategory::ScriptRun));
    if (!context) return {"<" + context.error().to_string() + ">"};
    for (const auto& m : context->conversation_history->messages) out.push_back(m.role + ": " + m.content);
    return out;
  }

  // The messages of the model calls made so far, oldest call first.
  std::vector<Json> sent_messages() {
    std::vector<Json> out;
    // Treats every recorded body as a chat request with `messages`, which holds because
    // use_model() has cleared the requests of the setup.
    for (const auto& r : fake_.requests()) out.push_back(Json::parse(r.body).at("messages"));
    return out;
  }

  template <class T>
  T run(async::Task<T> task) {
    return testing::run(blocking_.executor(), std::move(task));
  }
  // Tasks without a result need their own overload; being no template, it is preferred over the
  // one above for `Task<void>`.
  void run(async::Task<void> task) { async::test::run_on(blocking_.executor(), std::move(task)); }

  // Members are destroyed in reverse order, so the runtime, the directories and the provider
  // outlive the states and the harness declared after them. Keep it first: the constructor takes
  // the script state's executor from it.
  async::Runtime blocking_;
  TempDir settings_dir_;
  TempDir files_;
  FakeProvider fake_;
  std::shared_ptr<ScriptRunState> script_;
  std::shared_ptr<llm::LLMAppState> llm_;
  // Kept so that a test can hand it straight to the command function; null when the options leave
  // the store out.
  std::shared_ptr<settings::SettingsState> store_;
  velkin::testing::CommandHarness harness_;
};

// Follows one request from the JSON arguments through prompt, model reply and real run to the
// reply, the history and the log. The script prints a sum that appears nowhere in the model's
// answer, so "6" can only come from running it.
TEST_F(GenerateAndExecute, BuildsThePromptRunsTheFencedCodeAndReportsIt) {
  use_model();
  write_file(files_.path() / "numbers.txt", "1 2 3");
  answer(formatted_reply("python", "print(sum([1, 2, 3]))", "Reads nothing"));

  // Captures just the one call; the text is taken before the checks below use the runtime again.
  llm::testing::LogCapture log;
  auto reply = call(query("add the numbers", "python",
                          Json::array({Json{{"path", (files_.path() / "numbers.txt").string()}, {"name", "numbers"}}})));
  const auto out = log.text();
  ASSERT_TRUE(reply) << reply.error();

  std::vector<std::string> keys;
  // Collected into a list, so the order of the fields is checked as well as their names. The
  // estimated time, though present in the model's reply, is not among them.
  for (const auto& [key, value] : reply->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "message", "generatedCode", "explanation", "warnings",
                                            "executionResult"}));
  EXPECT_EQ((*reply)["success"], true);
  EXPECT_EQ((*reply)["message"], "Script generated and executed successfully");
  EXPECT_EQ((*reply)["generatedCode"], "print(sum([1, 2, 3]))");
  EXPECT_EQ((*reply)["explanation"], "Does what was asked.");
  EXPECT_EQ((*reply)["warnings"], Json::array({"Reads nothing"}));
  const auto& result = (*reply)["executionResult"];
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["stdout"], "6\n");
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["runtime_tier"], "Embedded");

  // The shipped template, filled: the language, the request, the host's own modules and
  // the file's block, with no placeholder left.
  const auto sent = sent_messages();
  // One model call with two messages: the system prompt and the filled template. With no earlier
  // exchange there are no turns between them.
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 2u);
  EXPECT_EQ(sent[0][0]["role"], "system");
  const auto prompt = sent[0][1]["content"].get<std::string>();
  auto* python = script_->manager().runtime(ScriptLanguage::Python);
  const auto modules = run(python->available_stdlib_modules());
  // An empty list would be formatted as the sentence saying there are no modules, and the prompt
  // check below would then prove nothing about the real names.
  ASSERT_FALSE(modules.empty());
  for (const std::string& part :
       {std::string("Write a short python program"), std::string("add the numbers"),
        ScriptGenerator::format_available_modules(modules, ScriptLanguage::Python),
        "File: numbers\nPath: " + (files_.path() / "numbers.txt").string() + "\nContent:\n1 2 3\n---",
        std::string("```python")}) {
    EXPECT_NE(prompt.find(part), std::string::npos) << part << "\nin:\n" << prompt;
  }
  // Works because neither the request nor the attached file contains braces; inserted text is not
  // expanded, so a placeholder inside it would remain.
  for (const std::string placeholder : {"{language}", "{user_query}", "{available_modules}", "{context}"}) {
    EXPECT_EQ(prompt.find(placeholder), std::string::npos) << placeholder;
  }

  // The history keeps the bare request and a short form of the answer, not the filled prompt, so
  // module lists and file contents are not repeated in later requests.
  EXPECT_EQ(history(), (std::vector<std::string>{"user: add the numbers",
                                                  "assistant: Generated python script:\nprint(sum([1, 2, 3]))"}));
  EXPECT_TRUE(llm::testing::logged(
      out, " INFO", kCommandTarget,
      "Script generation and execution requested: 'add the numbers' (language: Some(\"python\"), attached_files: 1)"));
  // 21 is the length of `print(sum([1, 2, 3]))`, the code without its fences.
  EXPECT_TRUE(llm::testing::logged(out, " INFO", kCommandTarget, "Script generated successfully: 21 chars, 1 warnings"));
  EXPECT_TRUE(llm::testing::logged(out, " INFO", kCommandTarget, "Executing script with python runtime"));
}

// The reply has no fence at all, so the one line that looks like code is taken and trimmed. The
// request says "js", while the texts built from it use the full name "javascript".
TEST_F(GenerateAndExecute, FallsBackToTheFirstCodeLineAndRunsJavaScript) {
  use_model();
  answer("Here you go:\n  console.log(6 * 7)  \nEnjoy.");
  auto reply = call(query("the answer", "js"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["generatedCode"], "console.log(6 * 7)");
  EXPECT_EQ((*reply)["explanation"], "Generated javascript script based on user request.");
  EXPECT_EQ((*reply)["warnings"], Json::array());
  // No line feed at the end, unlike the "6\n" that Python's print gives above.
  EXPECT_EQ((*reply)["executionResult"]["stdout"], "42");
  EXPECT_EQ(history().back(), "assistant: Generated javascript script:\nconsole.log(6 * 7)");
}

TEST_F(GenerateAndExecute, ALaterRequestCarriesTheEarlierExchangeAsTurns) {
  use_model();
  answer(formatted_reply("python", "print(1)"));
  answer(formatted_reply("python", "print(2)"));
  ASSERT_TRUE(call(query("one")));
  ASSERT_TRUE(call(query("two")));
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 2u);
  // System prompt, the first request, its answer, and the new filled prompt: 1 + 2 + 1 messages.
  ASSERT_EQ(sent[1].size(), 4u);
  EXPECT_EQ(sent[1][1], (Json{{"content", "one"}, {"role", "user"}}));
  EXPECT_EQ(sent[1][2], (Json{{"content", "Generated python script:\nprint(1)"}, {"role", "assistant"}}));
  EXPECT_EQ(sent[1][3]["role"], "user");
}

// The two `success` fields mean different things: the outer one says that a script was generated
// and run, the inner one how the script itself ended.
TEST_F(GenerateAndExecute, AFailingScriptIsAResultAndAnEmptyProgramStillRuns) {
  use_model();
  answer(formatted_reply("python", "raise ValueError('nope')"));
  // An empty request is accepted and still recorded, as "user: " with nothing after it.
  auto reply = call(query(""));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["success"], true);
  const auto& result = (*reply)["executionResult"];
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["exit_code"], 1);
  EXPECT_NE(result["stderr"].get<std::string>().find("ValueError: nope"), std::string::npos) << result.dump();
  EXPECT_EQ(history().front(), "user: ");

  // A fenced block of blanks counts as code and is trimmed to the empty string, and running an
  // empty program succeeds.
  answer("**Script:**\n```python\n   \n```\n");
  reply = call(query("nothing"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["generatedCode"], "");
  EXPECT_EQ((*reply)["executionResult"]["success"], true);
}

TEST_F(GenerateAndExecute, RefusesBadArgumentsAndAMissingModelWithoutTouchingTheHistory) {
  struct Case {
    Json args;
    std::string error;
  };
  // These all run before a model is set up, so an argument error also shows that arguments are
  // checked before the configuration. "Python" is refused because language names are matched with
  // their case.
  const std::vector<Case> cases = {
      {query("q", "Python"), "Unsupported language: Python"},
      {query("q", ""), "Unsupported language: "},
      {Json{{"userQuery", "q"}}, "invalid args `attachedFiles` for command `script_generate_and_execute`: "},
      {Json{{"attachedFiles", Json::array()}}, "invalid args `userQuery` for command `script_generate_and_execute`: "},
      {query("q", nullptr, Json::array({Json{{"path", "/x"}}})),
       "invalid args `attachedFiles` for command `script_generate_and_execute`: missing field `name`"},
      {query("q", nullptr, Json::array({Json::array({"/x"})})),
       "invalid args `attachedFiles` for command `script_generate_and_execute`: invalid length 1"},
      // No model has been set up yet.
      {query("q"),
       "LLM not configured: Configuration error: LLM service not ok: no healthy models are enabled. Please enable at "
       "least one model in settings."},
  };
  for (const auto& c : cases) {
    auto reply = call(c.args);
    ASSERT_FALSE(reply) << c.args.dump();
    // Compares the beginning only, since some expected texts stop before the decoder's own detail.
    EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
  }
  use_model();
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(fake_.requests().empty());
}

// A file may be an object with `path` and `name` or an array of the two in that order, so "A" ends
// up as the shown name.
TEST_F(GenerateAndExecute, AttachedFilesMayBeGivenAsPairs) {
  use_model();
  write_file(files_.path() / "a.txt", "alpha");
  answer(formatted_reply("python", "print('ok')"));
  auto reply = call(query("q", nullptr, Json::array({Json::array({(files_.path() / "a.txt").string(), "A"})})));
  ASSERT_TRUE(reply) << reply.error();
  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].back()["content"].get<std::string>().find("File: A\nPath: "), std::string::npos);
}

// The request enters the history before the answer is known to hold code, so a failed generation
// leaves a user turn with no assistant turn after it.
TEST_F(GenerateAndExecute, AReplyWithoutCodeLeavesTheRequestUnanswered) {
  use_model();
  answer("Sorry.");
  auto reply = call(query("do it"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Script generation failed: Analysis error: No code found in LLM response. Response: Sorry.");
  EXPECT_EQ(history(), std::vector<std::string>{"user: do it"});

  // A provider failure gets the same prefix as a reply without code; what follows the prefix is
  // left open here.
  fake_.push(FakeReply::json(Json{{"error", "overloaded"}}, 503).on("/m/api/chat"));
  reply = call(query("again"));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Script generation failed: ")) << reply.error();
}

// 0 and 1 are raised to 5, 301 and the largest 32-bit value are lowered to 300, and the bounds 5
// and 300 pass unchanged.
TEST(GeneratedRunTimeout, IsTheSettingClampedToFiveThroughThreeHundred) {
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
      {0, 5}, {1, 5}, {5, 5}, {30, 30}, {300, 300}, {301, 300}, {std::numeric_limits<std::uint32_t>::max(), 300}};
  for (const auto& [configured, used] : cases) EXPECT_EQ(generated_run_timeout(configured), used) << configured;
}

// The settings' limit replaces the fixed 30 seconds, and the run is stopped at it.
TEST_F(GenerateAndExecute, UsesTheConfiguredTimeLimitAtLeastFiveSeconds) {
  use_model();
  // One second is below the minimum, so the run gets five, as both the error text and the elapsed
  // time show.
  set_script_settings(1, true);
  answer(formatted_reply("python", "while True: pass"));
  const auto start = std::chrono::steady_clock::now();
  auto reply = call(query("spin"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["executionResult"]["success"], false);
  EXPECT_EQ((*reply)["executionResult"]["error_message"], "Execution timeout after 5 seconds");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The answer is recorded although its run was stopped, because the generation itself succeeded.
  EXPECT_EQ(history().back(), "assistant: Generated python script:\nwhile True: pass");
}

// The first half runs on the default settings. The script would print "reached", so the empty
// stdout shows that it was held back; the refusal is still a normal reply with the reason in
// stderr.
TEST_F(GenerateAndExecute, TheSafetyChecksRefuseRiskyPythonWhenEnabled) {
  use_model();
  const std::string risky = "import socket\nprint('reached')";
  answer(formatted_reply("python", risky, "Opens a socket"));
  auto reply = call(query("risky"));
  ASSERT_TRUE(reply) << reply.error();
  const auto& result = (*reply)["executionResult"];
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["stdout"], "");
  EXPECT_TRUE(result["stderr"].get<std::string>().starts_with("Not run: safety checks flagged")) << result.dump();
  const auto warnings = (*reply)["warnings"].get<std::vector<std::string>>();
  ASSERT_EQ(warnings.size(), 2u);
  // The model's own warnings come first and the finding of the safety check is appended; the same
  // finding is quoted in stderr.
  EXPECT_EQ(warnings[0], "Opens a socket");
  EXPECT_NE(warnings[1].find("socket"), std::string::npos) << warnings[1];
  EXPECT_NE(result["stderr"].get<std::string>().find(warnings[1]), std::string::npos);

  // With the checks off the same code runs, and nothing is added to the warnings.
  set_script_settings(30, false);
  answer(formatted_reply("python", risky));
  reply = call(query("risky again"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["executionResult"]["stdout"], "reached\n");
  EXPECT_EQ((*reply)["warnings"], Json::array());
}

class WithoutSettingsStore : public GenerateAndExecute {
 protected:
  WithoutSettingsStore() : GenerateAndExecute(Options{.settings_store = false}) {}
};

// `import subprocess` is flagged with no settings to read, so a missing store must not be taken as
// checks switched off.
TEST_F(WithoutSettingsStore, TheDefaultsApplyAndTheChecksStayOn) {
  use_model();
  answer(formatted_reply("python", "import subprocess"));
  auto reply = call(query("spawn"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE((*reply)["executionResult"]["stderr"].get<std::string>().starts_with("Not run: safety checks flagged"));
}

// Vibe mode starts a run on every pause in typing; the run queue turns away what it
// cannot hold rather than letting runs pile up.
class NarrowRunQueue : public GenerateAndExecute {
 protected:
  // One run at a time and no place to wait, which gives the "1 at most" in the error text.
  NarrowRunQueue() : GenerateAndExecute(Options{.limits = {1, 0}}) {}
};

TEST_F(NarrowRunQueue, ARunThatFindsTheQueueFullFailsAtOnce) {
  use_model();
  ASSERT_FALSE(run(script_->manager().runtime(ScriptLanguage::Python)->available_stdlib_modules()).empty());
  const auto marker = files_.path() / "started";
  // Writes the marker before it sleeps, so once the file exists the run holds the only slot and
  // keeps it for about three more seconds. Dumping the path as JSON quotes and escapes it into a
  // Python string literal.
  answer(formatted_reply("python", "import pathlib, time\npathlib.Path(" + Json(marker.string()).dump() +
                                       ").write_text('x')\ntime.sleep(3)\nprint('slow done')"));
  answer(formatted_reply("python", "print('fast')"));

  // Started directly and not through call(), which would hold this thread until the slow script
  // had ended.
  auto slow = boost::asio::co_spawn(
      blocking_.executor(),
      script_generate_and_execute("slow", std::nullopt, {}, llm_, script_, store_), boost::asio::use_future);
  const auto until = std::chrono::steady_clock::now() + testing::kHangGuard;
  // The marker also proves that the slow request has already taken the first queued answer, so the
  // next call gets the "fast" one.
  while (!std::filesystem::exists(marker)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto refused = call(query("fast"));
  ASSERT_FALSE(refused);
  // The prefix names the execution step: the script was generated, and only its run was turned
  // away.
  EXPECT_EQ(refused.error(),
            "Script execution failed: Script execution error: too many scripts are running or waiting (1 at most); "
            "try again later");

  ASSERT_EQ(slow.wait_for(testing::kHangGuard), std::future_status::ready);
  auto finished = slow.get();
  ASSERT_TRUE(finished) << finished.error();
  // The refused request leaves the running script alone; it finishes with its full output.
  EXPECT_EQ(finished->execution_result.stdout_text, "slow done\n");
}

}  // namespace
}  // namespace velkin::script_run
