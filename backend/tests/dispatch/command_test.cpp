/*
 * Sends page calls through a headless app to the command dispatcher and checks what comes back. A
 * call's name selects a handler, its arguments are decoded by key, and the result returns as JSON
 * or as an error text. The fixture fills one table with small handlers and installs the dispatcher
 * as the app's invoke handler. Handlers leave traces in fixture members, which the tests read once
 * the reply has arrived. One test calls the dispatcher directly, to see whether the reply comes
 * before the call returns.
 */
#include "dispatch/command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "framework/headless/headless_app.hpp"
#include "mcp/response.hpp"

namespace velkin::dispatch {
namespace {

using errors::BackendError;
using framework::Bytes;
using framework::Reply;

// The count is atomic because the handler raises it on a worker thread while the tests read it
// from their own.
struct FakeMcpState {
  std::atomic<int> calls{0};
};
// Serves as a handler's state type but is never handed to states_, so looking it up has to fail.
struct NeverRegistered {};

// A table of small commands that exercise each kind of parameter and result.
class DispatcherTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so app_, runtime_, states_ and table_ exist before
  // dispatcher_ receives them. Moving dispatcher_ above them would pass it objects that are not
  // built yet.
  DispatcherTest() : runtime_(2, 1), dispatcher_(table_, runtime_.executor(), states_, app_) {
    states_.manage(mcp_);
    // The descriptors after the handler fill its parameters by position: the key toolName becomes
    // tool, and an absent or null serverId becomes an empty optional. The state comes from
    // states_, not from the page's arguments.
    table_.add_task(
        "mcp_call_tool",
        [this](std::string tool, json::JsonMap args, std::optional<std::string> server,
               std::shared_ptr<FakeMcpState> state) -> async::Task<mcp::MCPResponse> {
          // Counting comes first, so an unchanged count shows that the handler body never ran.
          state->calls++;
          last_server_ = server.value_or("<none>");
          co_return mcp::MCPResponse::ok(Json{{"tool", tool}, {"argCount", args.size()}});
        },
        arg<std::string>("toolName"), arg<json::JsonMap>("arguments"), opt<std::string>("serverId"),
        state<FakeMcpState>("state"));
    // The AppHandle pointer is filled by app() and takes no key from the page, so width is the
    // first key to be decoded.
    table_.add_task(
        "resize_settings_window",
        [this](framework::AppHandle*, std::uint32_t w, std::uint32_t h) -> async::Task<tl::expected<void, BackendError>> {
          resized_ = {w, h};
          co_return tl::expected<void, BackendError>{};
        },
        app(), arg<std::uint32_t>("width"), arg<std::uint32_t>("height"));
    table_.add_task(
        "needs_missing_state",
        [](std::shared_ptr<NeverRegistered>) -> async::Task<int> { co_return 1; }, state<NeverRegistered>("appRunState"));
    table_.add_task(
        "fails_backend", []() -> async::Task<tl::expected<int, BackendError>> {
          co_return tl::unexpected(BackendError::timeout(30));
        });
    table_.add_task(
        "fails_text", []() -> async::Task<tl::expected<int, std::string>> {
          co_return tl::unexpected(std::string("Settings manager not initialized"));
        });
    // The caller picks the length of the error: a fixed head followed by the given number of x
    // characters.
    table_.add_task(
        "fails_long", [](std::uint32_t bytes) -> async::Task<tl::expected<int, std::string>> {
          co_return tl::unexpected("API error 500 Internal Server Error: " + std::string(bytes, 'x'));
        },
        arg<std::uint32_t>("bytes"));
    table_.add_task(
        "throws", []() -> async::Task<int> {
          throw std::runtime_error("handler blew up");
          // Never reached, but the co_return makes the lambda a coroutine. Without it the
          // exception would leave the plain call, before any task existed.
          co_return 0;
        });
    table_.add_task(
        "echo_any", [](Json v) -> async::Task<Json> { co_return v; }, arg<Json>("value"));
    table_.add_task(
        "task_thread", [this]() -> async::Task<bool> { co_return !app_.on_main_thread(); });
    table_.add_sync(
        "get_window_info",
        [this](WindowRef w) -> tl::expected<Json, BackendError> {
          // Noted in a member because the reply carries only the label.
          sync_on_main_ = app_.on_main_thread();
          return Json{{"label", w.label}};
        },
        window());
    table_.add_sync(
        "sync_throws", []() -> tl::expected<int, BackendError> { throw std::logic_error("sync blew up"); });
    app_.set_invoke_handler([this](framework::InvokeCall& call) { return dispatcher_(call); });
  }

  // Blocks until the reply arrives, so members written by a handler can be read afterwards. With
  // no reply it records a failure and returns an error, which lets the calling test go on without
  // reading an empty optional.
  Reply call(std::string cmd, std::variant<Json, Bytes> args, std::string window = "main") {
    auto r = app_.invoke_and_wait(std::move(window), std::move(cmd), std::move(args));
    if (!r) {
      ADD_FAILURE() << "no reply";
      return tl::unexpected(std::string("<no reply>"));
    }
    return *r;
  }

  framework::HeadlessApp app_;
  async::Runtime runtime_;
  StateRegistry states_;
  CommandTable table_;
  Dispatcher dispatcher_;
  std::shared_ptr<FakeMcpState> mcp_ = std::make_shared<FakeMcpState>();
  std::string last_server_;
  std::pair<std::uint32_t, std::uint32_t> resized_{0, 0};
  bool sync_on_main_ = false;
};

TEST_F(DispatcherTest, NamesMatchWholeAndExactly) {
  // The names are a longer one, another letter case, a trailing space, an empty one and a prefix.
  // The name is echoed as sent, so the empty one gives "Command  not found" with two spaces.
  for (const std::string name : {"mcp_call_tool_by_name", "MCP_CALL_TOOL", "mcp_call_tool ", "", "mcp_call"}) {
    auto r = call(name, Json{{"toolName", "t"}, {"arguments", Json::object()}});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Command " + name + " not found");
  }
  EXPECT_EQ(mcp_->calls, 0);
}

TEST_F(DispatcherTest, OptionalArgumentsMayBeAbsentOrNullButNotOfAnotherType) {
  auto absent = call("mcp_call_tool", Json{{"toolName", "t"}, {"arguments", Json::object()}});
  ASSERT_TRUE(absent);
  EXPECT_EQ(last_server_, "<none>");
  EXPECT_EQ(absent->dump(), R"({"success":true,"data":{"tool":"t","argCount":0},"error":null})");

  ASSERT_TRUE(call("mcp_call_tool", Json{{"toolName", "t"}, {"arguments", {{"a", 1}}}, {"serverId", nullptr}}));
  EXPECT_EQ(last_server_, "<none>");

  ASSERT_TRUE(call("mcp_call_tool", Json{{"toolName", "t"}, {"arguments", Json::object()}, {"serverId", "s1"}}));
  EXPECT_EQ(last_server_, "s1");

  // The two successful calls above have already raised the count, so the check compares with this
  // value and not with zero.
  const int before = mcp_->calls;
  auto wrong = call("mcp_call_tool", Json{{"toolName", "t"}, {"arguments", Json::object()}, {"serverId", 5}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "invalid args `serverId` for command `mcp_call_tool`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(mcp_->calls, before);
}

TEST_F(DispatcherTest, DecodingFailuresNameTheKeyAndCommand) {
  struct Case {
    std::string cmd;
    std::variant<Json, Bytes> args;
    std::string error;
  };
  // Parameters are decoded in order and the first failure is reported. That is why a bytes payload
  // or an array, which offers neither key, is blamed on width, while a bad height shows up only
  // when width is valid.
  const std::vector<Case> cases = {
      {"resize_settings_window", Json{{"width", 800}, {"height", 612.5}},
       "invalid args `height` for command `resize_settings_window`: invalid type: floating point `612.5`, expected u32"},
      {"resize_settings_window", Json{{"width", 800}, {"height", -1}},
       "invalid args `height` for command `resize_settings_window`: invalid value: integer `-1`, expected u32"},
      {"resize_settings_window", Json{{"height", 600}},
       "invalid args `width` for command `resize_settings_window`: command resize_settings_window missing required "
       "key width"},
      {"resize_settings_window", Json{{"width", nullptr}, {"height", 600}},
       "invalid args `width` for command `resize_settings_window`: invalid type: null, expected u32"},
      {"resize_settings_window", Bytes{1, 2, 3},
       "invalid args `width` for command `resize_settings_window`: command resize_settings_window expected a value "
       "for key width but the IPC call used a bytes payload"},
      // Arguments that are not an object have no keys.
      {"resize_settings_window", Json::array({800, 600}),
       "invalid args `width` for command `resize_settings_window`: command resize_settings_window missing required "
       "key width"},
      {"mcp_call_tool", Json{{"toolName", "t"}, {"arguments", "x"}},
       "invalid args `arguments` for command `mcp_call_tool`: invalid type: string \"x\", expected a map"},
      {"needs_missing_state", Json::object(), "state not registered for key `appRunState` of command `needs_missing_state`"},
  };
  for (const auto& c : cases) {
    auto r = call(c.cmd, c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // In the first two cases width decodes to 800 before height fails. The pair is still zero, so a
  // handler does not run on partly decoded arguments.
  EXPECT_EQ(resized_, (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
}

TEST_F(DispatcherTest, ExtraKeysAreIgnored) {
  ASSERT_TRUE(call("resize_settings_window", Json{{"width", 800}, {"height", 600}, {"attachedFiles", Json::array()}}));
  EXPECT_EQ(resized_, (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
}

TEST_F(DispatcherTest, ErrorsTravelAsTheirTextOnly) {
  EXPECT_EQ(call("fails_backend", Json::object()).error(), "Timeout error: operation timed out after 30s");
  EXPECT_EQ(call("fails_text", Json::object()).error(), "Settings manager not initialized");
}

TEST_F(DispatcherTest, ErrorTextsReachThePageCutAtFourKibibytes) {
  const std::string head = "API error 500 Internal Server Error: ";
  // The head has 37 bytes, so 4059 x characters bring the text to exactly 4096, the longest that
  // passes uncut.
  EXPECT_EQ(call("fails_long", Json{{"bytes", 4096 - head.size()}}).error().size(), 4096u);
  const auto cut = call("fails_long", Json{{"bytes", 15u << 20}}).error();
  // 15u << 20 is 15728640, so the note gives 15728677 bytes, the full length before the cut. The
  // note is added after the 4096 kept bytes, so the whole reply is slightly longer than the limit.
  EXPECT_EQ(cut, head + std::string(4096 - head.size(), 'x') + "… (" + std::to_string(head.size() + (15u << 20)) + " bytes)");
}

// Covers both ways to throw: "throws" fails inside a coroutine, "sync_throws" in a plain function
// during the call itself.
TEST_F(DispatcherTest, AThrowingHandlerAnswersAGeneralErrorAndTheProcessLivesOn) {
  EXPECT_EQ(call("throws", Json::object()).error(), "General error: handler blew up");
  EXPECT_EQ(call("sync_throws", Json::object()).error(), "General error: sync blew up");
  // Still serving.
  EXPECT_TRUE(call("echo_any", Json{{"value", 1}}));
}

TEST_F(DispatcherTest, AnyJsonValuePassesUnchangedNullIncluded) {
  EXPECT_EQ(*call("echo_any", Json{{"value", nullptr}}), Json(nullptr));
  EXPECT_EQ(*call("echo_any", Json{{"value", {{"b", 1}, {"a", 2}}}}), (Json{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(*call("echo_any", Json{{"value", Json::array({1, "x"})}}), Json::array({1, "x"}));
}

TEST_F(DispatcherTest, SyncCommandsRunOnTheMainThreadTasksOnWorkers) {
  auto info = call("get_window_info", Json::object(), "settings");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["label"], "settings");
  EXPECT_TRUE(sync_on_main_);
  EXPECT_EQ(*call("task_thread", Json::object()), Json(true));
}

TEST_F(DispatcherTest, SyncCommandsHaveRepliedWhenDispatchReturns) {
  bool replied = false;
  // Calls the dispatcher without the app's queue or any waiting. The flag is read right after the
  // return, so a reply posted for later would fail the test.
  framework::InvokeCall c{"get_window_info", Json::object(), "main", [&](Reply) { replied = true; }};
  ASSERT_TRUE(dispatcher_(c));
  EXPECT_TRUE(replied);
}

TEST_F(DispatcherTest, ManyConcurrentTaskCallsEachGetOneReply) {
  constexpr int kCalls = 200;
  std::atomic<int> replies{0};
  std::promise<void> all;
  for (int i = 0; i < kCalls; ++i) {
    // The calls are queued from the test thread but made on the main thread, while the handlers
    // run on workers.
    app_.run_on_main([&, i] {
      app_.invoke({"echo_any", Json{{"value", i}}, "main", [&](Reply r) {
                     EXPECT_TRUE(r);
                     // The increment hands each reply a different number, so just one of them sees
                     // 200 and sets the promise. Setting it twice would throw.
                     if (++replies == kCalls) all.set_value();
                   }});
    });
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(replies, kCalls);
}

}  // namespace
}  // namespace velkin::dispatch
