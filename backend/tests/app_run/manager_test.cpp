/*
 * Checks how registered applications are offered and called as tools: records become tool
 * descriptions, JSON arguments become launch options, and a result becomes a reply text or an
 * error. The McpTools tests cover these steps one by one and start no process. The ToolCalls tests
 * put records of shell scripts into a registry and call them by name, so a call runs the whole way
 * from JSON text to the child's output. The last test splits starting from waiting, to see what is
 * held in between.
 */
#include "app_run/manager.hpp"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app_run/app_run_support.hpp"
#include "async/rw_lock.hpp"
#include "support/command_harness.hpp"
#include "utils/json/write.hpp"

namespace velkin::app_run {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::run;
using namespace std::chrono_literals;

TEST(McpTools, EveryAppIsALaunchToolWithTheFixedSchema) {
  AppManager registry;
  EXPECT_TRUE(registry.convert_to_mcp_tools().empty());

  // The three records differ in what is optional: one has a description and an icon, one an empty
  // description, and one neither.
  AppInfo notes = testing::app("app_notes", "Notes", "/Applications/Notes.app", "/x");
  notes.description = "Takes notes.";
  notes.icon = "data:image/png;base64,iVBORw0KGgo=";
  AppInfo blank = testing::app("app_blank", "Blank", "/b", "/b");
  blank.description = "";
  AppInfo plain = testing::app("app_plain", "Plain", "/p", "/p");
  // Handed over as notes, blank, plain, they come back as app_blank, app_notes, app_plain.
  registry.replace_all({notes, blank, plain});

  const auto tools = registry.convert_to_mcp_tools();
  ASSERT_EQ(tools.size(), 3u);  // in the registry's order: by id
  // An empty description is kept as it is; only a record without one gets the text "Launch" and
  // its name, as the last tool shows.
  EXPECT_EQ(json::dump_compact(tools[0].to_json()),
            R"x({"name":"Blank","title":"Blank","description":"","inputSchema":{"properties":{"args":{"description":)x"
            R"x("Command line arguments to pass to the application","items":{"type":"string"},"type":"array"},)x"
            R"x("background":{"description":"Whether to run in background (default: true)","type":"boolean"}},)x"
            R"x("type":"object"}})x");
  EXPECT_EQ(tools[1].name, "Notes");
  EXPECT_EQ(tools[1].description, "Takes notes.");
  const Json with_icon = tools[1].to_json();
  // The MIME type matches the one inside the data URL of the icon.
  EXPECT_EQ(json::dump_compact(with_icon["icons"]),
            R"([{"src":"data:image/png;base64,iVBORw0KGgo=","mimeType":"image/png","sizes":["32x32"]}])");
  EXPECT_EQ(tools[2].description, "Launch Plain");
  // Optional parts that have no value are left out of the JSON altogether, not written as null.
  EXPECT_FALSE(tools[2].to_json().contains("icons"));
  EXPECT_FALSE(tools[2].to_json().contains("outputSchema"));
  EXPECT_FALSE(tools[2].to_json().contains("annotations"));
  // The schema must already have its keys in sorted order, so sorting them again changes nothing.
  EXPECT_EQ(json::with_sorted_keys(launch_input_schema()), launch_input_schema());
}

TEST(McpTools, ArgumentsOfAnotherTypeAreRefusedByTheirName) {
  // For a row with an error text, the args and background values are fillers that are never
  // compared.
  struct Case {
    std::string arguments;
    std::vector<std::string> args;
    bool background;
    std::string error{};  // empty: read
  };
  // A missing field and a null one mean the same, and so do null arguments as a whole: no
  // arguments, in the background. One wrong element refuses the entire list, and 0 is not taken
  // for false.
  const std::vector<Case> cases = {
      {R"({})", {}, true},
      {R"(null)", {}, true},
      {R"({"args":["a","b"],"background":false})", {"a", "b"}, false},
      {R"({"args":null,"background":null})", {}, true},
      // A field of another type is refused with its name, never dropped.
      {R"({"args":["a",1,"b",null,{"c":1}]})", {}, true, "args must be a list of texts"},
      {R"({"args":"x y"})", {}, true, "args must be a list of texts"},
      {R"({"background":"no"})", {}, true, "background must be a boolean"},
      {R"({"background":0})", {}, true, "background must be a boolean"},
      {R"(["args"])", {}, true, "arguments must be an object"},
      {R"("text")", {}, true, "arguments must be an object"},
      {R"(42)", {}, true, "arguments must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto options = options_from_arguments(Json::parse(c.arguments));
    if (c.error.empty()) {
      // Stops the row here on an error, because the next line reads the value.
      ASSERT_TRUE(options) << options.error();
      EXPECT_EQ(*options, (ExecutionOptions{c.args, c.background, std::nullopt}));
    } else {
      ASSERT_FALSE(options);
      EXPECT_EQ(options.error(), c.error);
    }
  }
}

TEST(McpTools, OutcomeTextsOfALaunch) {
  // A missing output and an empty one differ: the first gives the standard sentence, the second an
  // empty reply. So a silent program that was waited for answers with "", while a background
  // launch, which captures nothing, gets the sentence.
  EXPECT_EQ(tool_call_outcome({true, 7, std::nullopt, std::nullopt}), "Application launched successfully");
  EXPECT_EQ(tool_call_outcome({true, 7, std::nullopt, ""}), "");
  EXPECT_EQ(tool_call_outcome({true, 7, std::nullopt, "out\n"}), "out\n");
  // On failure the error text is the whole answer and the output "x" is dropped. A failed result
  // without an error text still yields a message.
  EXPECT_EQ(tool_call_outcome({false, 7, "Process exited with code: Some(2)", "x"}),
            tl::unexpected(std::string("Process exited with code: Some(2)")));
  EXPECT_EQ(tool_call_outcome({false, std::nullopt, std::nullopt, std::nullopt}),
            tl::unexpected(std::string("Unknown execution error")));
}

// Each test gets a new fixture, so registry_ starts empty and a test sees only the records it puts
// in. As the executor is built from the runtime, runtime_ has to be declared first.
class ToolCalls : public ::testing::Test {
 protected:
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = dir_.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  AppInfo runs(std::string id, std::string name, const fs::path& program) {
    return testing::app(std::move(id), std::move(name), program.string(), program.string());
  }
  // The parsed arguments are a named local, so they live until run() has returned the outcome of
  // the launch. Text that is not JSON would throw here, before the registry is asked.
  tl::expected<std::string, std::string> call(std::string_view tool, const std::string& arguments) {
    const Json args = Json::parse(arguments);
    return run(runtime_, registry_.execute_by_tool_name(tool, args, executor_));
  }

  velkin::testing::TempDir dir_;
  async::Runtime runtime_{2, 1};
  AppExecutor executor_{runtime_.blocking_executor()};
  AppManager registry_;
};

TEST_F(ToolCalls, AnEmptyRegistryFindsNoTool) {
  EXPECT_EQ(call("Notes", "{}"), tl::unexpected(std::string("Application for tool Notes not found")));
}

TEST_F(ToolCalls, TheFirstAppOfTheNameRunsWithTheArguments) {
  const fs::path first = script("first.sh", "printf '%s|' \"$@\"");
  const fs::path second = script("second.sh", "echo second");
  // Both records share a name, and the one listed second has the lower id. The registry orders by
  // id, so "app_a" with first.sh must answer.
  registry_.replace_all({runs("app_b", "Echo", second), runs("app_a", "Echo", first)});
  // The shell's printf repeats its format for each argument, so two arguments give "one|two
  // words|" and the space does not split the second.
  EXPECT_EQ(call("Echo", R"({"args":["one","two words"],"background":false})"), "one|two words|");
  // The text from reading the arguments is passed on behind a prefix that names the tool.
  EXPECT_EQ(call("Echo", R"({"args":["one",2],"background":false})"),
            tl::unexpected(std::string("Invalid arguments for tool Echo: args must be a list of texts")));
  // Names are matched with their case, so "echo" does not find "Echo".
  EXPECT_EQ(call("echo", R"({"background":false})"),
            tl::unexpected(std::string("Application for tool echo not found")));
  EXPECT_EQ(call("app_a", R"({"background":false})"),
            tl::unexpected(std::string("Application for tool app_a not found")));  // ids are not names
}

TEST_F(ToolCalls, BackgroundIsTheDefaultAndOnlyAJsonFalseWaits) {
  const fs::path marker = dir_.path() / "marker";
  registry_.replace_all({runs("app_m", "Mark", script("mark.sh", "echo out; touch '" + marker.string() + "'"))});
  // The text "false" is not a JSON false. The call is refused before anything starts, which the
  // missing marker confirms; that check must come before the first launch that works.
  EXPECT_EQ(call("Mark", R"({"background":"false"})"),
            tl::unexpected(std::string("Invalid arguments for tool Mark: background must be a boolean")));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(call("Mark", R"({})"), "Application launched successfully");
  // This call waits for the script, so the marker is sure to exist afterwards. After the
  // background call alone it might not be there yet.
  EXPECT_EQ(call("Mark", R"({"background":false})"), "out\n");
  EXPECT_TRUE(fs::exists(marker));
  registry_.replace_all({runs("app_f", "Fail", script("fail.sh", "exit 2"))});
  EXPECT_EQ(call("Fail", R"({"background":false})"), tl::unexpected(std::string("Process exited with code: Some(2)")));
  registry_.replace_all({runs("app_g", "Gone", dir_.path() / "gone")});
  // This call runs in the background by default, and a program that cannot start is reported even
  // so.
  EXPECT_EQ(call("Gone", "{}"), tl::unexpected(std::string("Failed to start application: No such file or directory")));
}

// The catalogue's callers hold the registry and the launcher while the child starts and
// release both before awaiting it: a program that never ends holds neither.
TEST_F(ToolCalls, ALaunchThatNeverEndsHoldsNoLock) {
  const fs::path pid_file = dir_.path() / "pid";
  // With exec, sleep takes over the shell's process, so the id in the file is that of the sleeper.
  // Without it the signal below would end the shell alone and leave sleep running.
  registry_.replace_all({runs("app_s", "Sleeper", script("sleeper.sh", "echo $$ > '" + pid_file.string() +
                                                                          "'; echo started; exec sleep 1000"))});
  // These two locks guard nothing here; they play the part of the ones a caller holds around the
  // registry and the launcher.
  async::RwLock registry_lock;
  async::RwLock launcher_lock;

  // Follows the order a caller has to keep: take both locks, start the program, release both, and
  // only then await the result. Releasing after the await would keep the locks for as long as the
  // program runs.
  auto call_with_locks = [&]() -> async::Task<tl::expected<std::string, std::string>> {
    auto registry = co_await registry_lock.write();
    auto launcher = co_await launcher_lock.write();
    const Json args = Json::parse(R"({"background":false})");
    auto launch = co_await registry_.start_by_tool_name("Sleeper", args, executor_);
    launcher.unlock();
    registry.unlock();
    // Checked after the locks are released, so a failed start does not hold them either.
    if (!launch) co_return tl::unexpected(launch.error());
    const ExecutionResult result = co_await launch->result();
    co_return tool_call_outcome(result);
  };
  // Runs the call on the runtime's threads and hands back a future, which leaves this thread free
  // to watch it. The lambda is a named variable because the coroutine uses its captures after the
  // first suspension.
  auto reply = boost::asio::co_spawn(runtime_.executor(), call_with_locks(), boost::asio::use_future);

  // Both locks come free while the program runs, and no reply has come.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (velkin::testing::read_file(pid_file).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // The shell creates the file before it writes the id, so the wait looks for content and not just
  // for the file.
  ASSERT_FALSE(velkin::testing::read_file(pid_file).empty()) << "the program did not start";
  // Takes the locks in the same order as the call above, so the two cannot block each other by
  // holding one lock each.
  auto probe = [&]() -> async::Task<bool> {
    auto registry = co_await registry_lock.write();
    auto launcher = co_await launcher_lock.write();
    co_return true;
  };
  auto taken = boost::asio::co_spawn(runtime_.executor(), probe(), boost::asio::use_future);
  ASSERT_EQ(taken.wait_for(30s), std::future_status::ready) << "a lock is still held";
  // The timeout is the expected outcome: the program still sleeps, so an answer by now would mean
  // that nobody waited for it.
  EXPECT_EQ(reply.wait_for(100ms), std::future_status::timeout);

  // The reply comes when it ends.
  ::kill(std::stoi(velkin::testing::read_file(pid_file)), SIGTERM);
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  // Ended by a signal, the program has no exit code, and the line "started" it printed is not part
  // of a failed reply.
  EXPECT_EQ(reply.get(), tl::unexpected(std::string("Process exited with code: None")));
}

}  // namespace
}  // namespace velkin::app_run
