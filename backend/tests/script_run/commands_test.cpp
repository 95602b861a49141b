#include "script_run/commands.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "script_run/javascript_runtime.hpp"
#include "script_run/python_runtime.hpp"
#include "script_test_support.hpp"
#include "support/stdout_logs.hpp"

namespace velkin::script_run {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;

// A runtime that answers without a host: what the registry and the commands do with
// whatever a runtime says.
class FakeRuntime : public ScriptRun {
 public:
  FakeRuntime(ScriptLanguage language, tl::expected<bool, ScriptRunError> health, std::string tag = "")
      : language_(language), health_(std::move(health)), tag_(std::move(tag)) {}

  ScriptLanguage language() const override { return language_; }
  std::string runtime_info() const override { return "fake " + tag_; }
  async::Task<tl::expected<bool, ScriptRunError>> health_check() override {
    ++probes;
    co_return health_;
  }
  async::Task<std::vector<std::string>> available_stdlib_modules() override { co_return std::vector<std::string>{}; }
  async::Task<tl::expected<ScriptResult, ScriptRunError>> execute(ScriptRequest request) override {
    last_timeout = request.timeout;
    ScriptResult r;
    r.success = true;
    r.stdout_text = tag_ + ":" + request.code;
    r.exit_code = 0;
    co_return r;
  }
  async::Task<tl::expected<std::vector<std::string>, ScriptRunError>> validate_syntax(std::string) override {
    co_return std::vector<std::string>{};
  }

  int probes = 0;
  std::optional<std::uint64_t> last_timeout;

 private:
  ScriptLanguage language_;
  tl::expected<bool, ScriptRunError> health_;
  std::string tag_;
};

TEST(RuntimeManager, KeepsOneRuntimePerLanguageAndReportsProbeErrorsAsUnhealthy) {
  async::Runtime runtime(1, 1);
  RuntimeManager empty;
  EXPECT_TRUE(empty.available_runtimes().empty());
  EXPECT_TRUE(testing::run(runtime.executor(), empty.health_check_all()).empty());
  ScriptRequest request;
  auto missing = testing::run(runtime.executor(), empty.execute_script(request));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Runtime not available: python");

  RuntimeManager manager;
  manager.register_runtime(std::make_unique<FakeRuntime>(ScriptLanguage::Python, true, "old"));
  manager.register_runtime(std::make_unique<FakeRuntime>(ScriptLanguage::Python, true, "new"));
  auto timeout = std::make_unique<FakeRuntime>(ScriptLanguage::JavaScript, tl::unexpected(ScriptRunError::timeout(5)));
  auto* js = timeout.get();
  manager.register_runtime(std::move(timeout));
  EXPECT_EQ(manager.available_runtimes().size(), 2u);

  request.code = "x";
  auto ran = testing::run(runtime.executor(), manager.execute_script(request));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stdout_text, "new:x");

  auto health = testing::run(runtime.executor(), manager.health_check_all());
  ASSERT_EQ(health.size(), 2u);
  for (const auto& [language, ok] : health) EXPECT_EQ(ok, language == ScriptLanguage::Python);
  EXPECT_EQ(js->probes, 1);
}

// The commands as the page calls them, on the real script host.
class ScriptCommands : public ::testing::Test {
 protected:
  ScriptCommands() : blocking_(1, 4) {
    harness_.states().manage(ScriptRunState::create(blocking_.blocking_executor(), HostOptions{testing::host_executable()}));
    register_commands(harness_.table());
  }

  framework::Reply call(std::string command, Json args = Json::object(), std::string window = "main") {
    return harness_.call(std::move(command), std::move(args), std::move(window));
  }

  async::Runtime blocking_;
  velkin::testing::CommandHarness harness_;
};

TEST_F(ScriptCommands, DirectRunsAnswerTheSevenKeyResult) {
  auto reply = call("script_execute_direct", Json{{"code", "print('hi')"}});
  ASSERT_TRUE(reply) << reply.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "stdout", "stderr", "execution_time_ms", "exit_code",
                                            "error_message", "runtime_tier"}));
  EXPECT_EQ((*reply)["success"], true);
  EXPECT_EQ((*reply)["stdout"], "hi\n");
  EXPECT_EQ((*reply)["exit_code"], 0);
  EXPECT_EQ((*reply)["error_message"], nullptr);
  EXPECT_EQ((*reply)["runtime_tier"], "Embedded");

  // The same code as JavaScript, by either name; null is as good as absent.
  for (const Json& language : {Json("js"), Json("javascript")}) {
    reply = call("script_execute_direct", Json{{"code", "console.log(6 * 7)"}, {"language", language}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["stdout"], "42");
  }
  reply = call("script_execute_direct", Json{{"code", "print(2)"}, {"language", nullptr}, {"timeoutSeconds", nullptr}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["stdout"], "2\n");

  // A script that fails is a result, not a failed command.
  reply = call("script_execute_direct", Json{{"code", "raise RuntimeError('no')"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["success"], false);
  EXPECT_EQ((*reply)["exit_code"], 1);
  EXPECT_EQ((*reply)["error_message"], (*reply)["stderr"]);
}

TEST_F(ScriptCommands, DirectRunsRefuseWhatTheyCannotRun) {
  struct Case {
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json{{"code", "1"}, {"language", "JavaScript"}}, "Unsupported language: JavaScript"},
      {Json{{"code", "1"}, {"language", "Python"}}, "Unsupported language: Python"},
      {Json{{"code", "1"}, {"language", ""}}, "Unsupported language: "},
      {Json::object(), "invalid args `code` for command `script_execute_direct`: "},
      {Json{{"code", 1}}, "invalid args `code` for command `script_execute_direct`: "},
      {Json{{"code", "1"}, {"timeoutSeconds", -1}}, "invalid args `timeoutSeconds` for command `script_execute_direct`: "},
      {Json{{"code", "1"}, {"timeoutSeconds", 1.5}}, "invalid args `timeoutSeconds` for command `script_execute_direct`: "},
      {Json{{"code", "1"}, {"timeoutSeconds", 0}}, "Script execution failed: Execution timeout after 0 seconds"},
  };
  for (const auto& c : cases) {
    auto reply = call("script_execute_direct", c.args);
    ASSERT_FALSE(reply) << c.args.dump();
    EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
  }
}

TEST_F(ScriptCommands, ARunPastItsLimitIsAFailedResultInAboutThatTime) {
  for (const Json& args : {Json{{"code", "while True: pass"}, {"timeoutSeconds", 1}},
                           Json{{"code", "for (;;) {}"}, {"language", "js"}, {"timeoutSeconds", 1}}}) {
    const auto start = Clock::now();
    auto reply = call("script_execute_direct", args);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["success"], false);
    EXPECT_EQ((*reply)["exit_code"], nullptr);
    EXPECT_EQ((*reply)["error_message"], "Execution timeout after 1 seconds");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  }
}

TEST_F(ScriptCommands, ListsAndProbesBothRuntimes) {
  auto runtimes = call("script_get_available_runtimes");
  ASSERT_TRUE(runtimes) << runtimes.error();
  auto names = runtimes->get<std::vector<std::string>>();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"javascript", "python"}));

  auto health = call("script_health_check");
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->dump(), R"({"javascript":true,"python":true})");
}

TEST(ScriptCommandsState, DirectRunsTakeAtMostAnHourAndTheResultLineSaysWhenCut) {
  async::Runtime runtime(1, 1);
  RuntimeManager manager;
  auto python = std::make_unique<FakeRuntime>(ScriptLanguage::Python, true);
  auto* seen = python.get();
  manager.register_runtime(std::move(python));
  auto state = std::make_shared<ScriptRunState>(std::move(manager), runtime.blocking_executor());
  struct Case {
    std::optional<std::uint64_t> asked;
    std::uint64_t applied;
    std::string note;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 30, ""},
      {0, 0, ""},
      {3600, 3600, ""},
      {3601, 3600, " (timeout clamped from 3601s to 3600s)"},
      {std::numeric_limits<std::uint64_t>::max(), 3600, " (timeout clamped from 18446744073709551615s to 3600s)"},
  };
  for (const auto& c : cases) {
    velkin::testing::StdoutLogCapture log("velkin_lib=trace");
    auto reply = testing::run(runtime.executor(), script_execute_direct("1", std::nullopt, c.asked, state));
    const auto lines = velkin::testing::log_messages(log.text(), " INFO", "velkin_lib::script_run::commands");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(seen->last_timeout, c.applied);
    const auto done = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("Direct script execution completed successfully in ");
    });
    ASSERT_NE(done, lines.end());
    EXPECT_TRUE(done->ends_with("ms" + c.note)) << *done;
  }
}

// Probes do not queue behind scripts: with every slot and waiting place taken by runs
// that end only when told to, both runtimes are healthy, and the answer comes at once.
TEST(ScriptHealth, BusyRuntimesAreHealthyWithoutWaitingForATurn) {
  async::Runtime runtime(2, 4);
  auto context = std::make_shared<HostContext>(runtime.blocking_executor(), HostOptions{testing::host_executable()},
                                               RunQueue::Limits{1, 1});
  RuntimeManager manager;
  manager.register_runtime(std::make_unique<PythonRuntime>(context));
  manager.register_runtime(std::make_unique<JavaScriptRun>(context));
  auto state = std::make_shared<ScriptRunState>(std::move(manager), runtime.blocking_executor());
  velkin::testing::TempDir dir;
  const std::string stop = (dir.path() / "stop").string();
  const std::string runaway = "import os, time\nwhile not os.path.exists('" + stop + "'): time.sleep(0.05)";
  struct Stop {
    std::string path;
    ~Stop() { velkin::testing::write_file(path, ""); }
  } stop_at_exit{stop};
  std::vector<std::future<tl::expected<ScriptResult, std::string>>> runs;
  for (int i = 0; i < 2; ++i) {
    runs.push_back(boost::asio::co_spawn(runtime.executor(), script_execute_direct(runaway, std::nullopt, 60, state),
                                         boost::asio::use_future));
  }
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (context->queue.inside() < 2 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(context->queue.inside(), 2u);

  const auto start = Clock::now();
  auto health = testing::run(runtime.executor(), script_health_check(state));
  const auto took = Clock::now() - start;
  velkin::testing::write_file(stop, "");
  EXPECT_EQ(health, (std::map<std::string, bool>{{"javascript", true}, {"python", true}}));
  EXPECT_LT(took, std::chrono::seconds(5));
  for (auto& run : runs) {
    auto result = run.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->success) << result->stderr_text;
  }
}

TEST(ScriptCommandsState, AnUnhealthyRuntimeIsFalseAndOnlyFalse) {
  async::Runtime runtime(1, 1);
  RuntimeManager manager;
  manager.register_runtime(std::make_unique<FakeRuntime>(ScriptLanguage::Python, true));
  manager.register_runtime(
      std::make_unique<FakeRuntime>(ScriptLanguage::JavaScript, tl::unexpected(ScriptRunError::timeout(5))));
  auto state = std::make_shared<ScriptRunState>(std::move(manager), runtime.blocking_executor());
  auto reply = testing::run(runtime.executor(), script_health_check(state));
  EXPECT_EQ(reply, (std::map<std::string, bool>{{"javascript", false}, {"python", true}}));
}

}  // namespace
}  // namespace velkin::script_run
