// Error texts on their way to the page, through the commands and events a page sees: each
// path cuts a huge one once, keeping its head.
#include <gtest/gtest.h>

#include <functional>

#include "lib/command_table.hpp"
#include "lib/states.hpp"
#include "llm/llm_support.hpp"
#include "mcp/manager/manager_support.hpp"
#include "settings/state.hpp"
#include "utils/redact.hpp"

namespace velkin::lib {
namespace {

using json::Json;
using velkin::testing::FakeReply;

// 15 * 1,048,576 = 15,728,640 bytes, far above the limit that the page texts are cut to.
constexpr std::size_t kHuge = std::size_t{15} << 20;  // a whole error page, 15 MiB

// A connected server whose every tool call fails with `why`.
class FailingCalls final : public mcp::protocol::ClientSession {
 public:
  FailingCalls(std::string url, std::string why) : ClientSession(std::move(url)), why_(std::move(why)) {}
  // Announces only the tools capability, which is all that the failing tool call needs.
  std::optional<Json> initialize_result() const override {
    return Json{{"protocolVersion", "2025-03-26"},
                {"capabilities", {{"tools", Json::object()}}},
                {"serverInfo", {{"name", "failing"}, {"version", "1"}}}};
  }
  // The three list requests succeed so that connecting can finish. Every other method, a tool call
  // among them, falls through to the Transport error carrying why_.
  async::Task<tl::expected<Json, mcp::protocol::RequestError>> request(std::string method,
                                                                        std::optional<Json>) override {
    // The single tool is called "t". The launcher_execute_tool path below asks for that name, so
    // the two must change together.
    if (method == "tools/list") co_return Json{{"tools", Json::array({Json{{"name", "t"}}})}};
    if (method == "resources/list") co_return Json{{"resources", Json::array()}};
    if (method == "prompts/list") co_return Json{{"prompts", Json::array()}};
    co_return tl::unexpected(mcp::protocol::RequestError{mcp::protocol::RequestError::Kind::Transport, 0, why_});
  }
  async::Task<tl::expected<void, mcp::protocol::RequestError>> notify(std::string, std::optional<Json>) override {
    co_return tl::expected<void, mcp::protocol::RequestError>{};
  }
  async::Task<void> close() override { co_return; }

 private:
  // Copied into each error rather than moved, so a second failing request carries the full text
  // too.
  std::string why_;
};

// Servers at ".../refuses" fail to open with a huge text; the others open and fail their
// tool calls with one.
mcp::ManagerOptions failing_servers() {
  mcp::ManagerOptions o;
  // Stands in for the real way to open a session, so no server has to be listening. The url is
  // taken by value and therefore lives in the coroutine's own frame; the executor and the options
  // are not used.
  o.open_session = [](async::Executor, std::string url, mcp::protocol::SessionOptions)
      -> async::Task<tl::expected<std::shared_ptr<mcp::protocol::ClientSession>, mcp::protocol::OpenError>> {
    // Only the end of the url decides. The path "/refuses" given to add_server fails at opening,
    // while "/calls" gets a session that opens and fails later.
    if (url.ends_with("/refuses")) {
      co_return tl::unexpected(
          mcp::protocol::OpenError{mcp::protocol::OpenError::Stage::Transport, std::string(kHuge, 'm')});
    }
    co_return std::make_shared<FailingCalls>(url, std::string(kHuge, 't'));
  };
  return o;
}

// Public: the table's rows drive it.
class PageErrors : public ::testing::Test {
 public:
  // The table and the states must be in place before the first call, since handlers look up their
  // state there. The script state is created on the spot because no test needs to reach it
  // directly.
  PageErrors() {
    h_.table() = build_command_table();
    h_.states().manage(llm_);
    h_.states().manage(settings_);
    h_.states().manage(mcp_);
    h_.states().manage(ScriptRunState::create(blocking_.blocking_executor()));
  }
  // A destructor body runs before any member is destroyed, so the shutdown still finds the
  // runtime, the app and the manager alive.
  ~PageErrors() override { llm::testing::run(blocking_, mcp_->manager().shutdown()); }

  // A 15 MiB body read, masked and cut under the sanitizers takes seconds on a loaded
  // machine; the guard only catches a hang.
  Json call(std::string command, Json args = Json::object()) {
    // A failed call is recorded with EXPECT, because ASSERT cannot be used in a function that
    // returns a value. The caller then gets a null Json and carries on.
    auto reply = h_.call(std::move(command), std::move(args), "main", std::chrono::seconds(60));
    // Only the first 200 bytes of an error are printed, which keeps a 15 MiB text out of the test
    // log.
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().substr(0, 200));
    return reply ? *reply : Json();
  }
  std::vector<Json> events(std::string_view name) {
    // Flushing first makes sure that events already queued for the page are in the list. Payloads
    // keep their order, so back() on the result is the latest one.
    h_.app().flush_main();
    std::vector<Json> out;
    for (const auto& e : h_.app().page_events()) {
      if (e.event == name) out.push_back(e.payload);
    }
    return out;
  }
  // Replaces only the model list and keeps the other defaults. It has to run before
  // llm_initialize. A failed ASSERT here leaves this helper but not the test that called it.
  void use_models(std::vector<settings::ModelConfig> models) {
    auto doc = settings::SettingsData::defaults();
    doc.llm.models = std::move(models);
    ASSERT_TRUE(settings_->manager()->save_settings(doc));
  }
  // Every model gets its own path on the fake provider. For id "sick" the base url ends in
  // "/sick", so a reply registered on "/sick/api/chat" reaches this model alone.
  settings::ModelConfig ollama(std::string id) {
    settings::ModelConfig m;
    m.id = id;
    m.name = "Entry " + id;
    m.provider = "ollama";
    m.enabled = true;
    m.config = Json{{"base_url", fake_.url("/" + id)}, {"model", "model-" + id}};
    return m;
  }
  // A server registered through the page's command, then connected.
  void add_server(std::string id, std::string path) {
    call("mcp_add_server", Json{{"config", mcp::test::server(id, "http://127.0.0.1:9" + path).to_json()}});
    // Goes straight to the harness and drops the reply, because connecting is meant to fail for a
    // refusing server and call() would count an error reply as a test failure.
    h_.call("mcp_connect_server", Json{{"serverId", id}}, "main", std::chrono::seconds(60));
  }
  // The state of server `id` in a snapshot of every server.
  static Json state_in(const Json& snapshot, std::string_view id) { return mcp::test::entry(snapshot, id)["state"]; }

  // The order of these members matters: the folders come before the states that are created from
  // their paths, and the harness before mcp_, which needs its app. Destruction runs the other way
  // round.
  llm::testing::PromptFolder prompts_;
  velkin::testing::FakeProvider fake_;
  velkin::testing::TempDir settings_dir_;
  async::Runtime blocking_{1, 2};
  velkin::testing::CommandHarness h_;
  std::shared_ptr<LLMAppState> llm_ = std::make_shared<LLMAppState>(llm::LLMService::create(prompts_.dir()));
  std::shared_ptr<settings::SettingsState> settings_ =
      std::make_shared<settings::SettingsState>(std::move(*settings::SettingsManager::create_in(settings_dir_.path())));
  std::shared_ptr<MCPAppState> mcp_ = MCPAppState::create(h_.app(), failing_servers());
};

// The full text before cutting is head followed by fill copies of filler. The test derives the
// expected cut text and the reported size from these fields, so head must match the wording in
// front of the peer's text exactly.
struct PagePath {
  std::string name;
  std::string head;     // our words before the peer's text
  char filler;          // the peer's text: `fill` of these
  std::size_t fill;
  // Sets the failure up and returns every text the page receives of it.
  std::function<std::vector<std::string>(PageErrors&)> texts;
};

// Runs every path on one fixture, in order, so servers and settings from earlier paths are still
// there for later ones.
TEST_F(PageErrors, AHugeErrorTextReachesThePageCutWithItsHeadKept) {
  const std::string api_error = "Configuration error: API error 500 Internal Server Error: ";
  const std::vector<PagePath> paths = {
      {"a model's error page through llm_format_result", "Failed to format result: " + api_error, 'e', kHuge,
       [](PageErrors& t) -> std::vector<std::string> {
         // The healthy reply is queued before the service is initialized, so the model is usable;
         // only afterwards does its chat path get the error page. Otherwise the failure would show
         // up as a failed health check, which is the next path.
         t.fake_.push(llm::testing::ollama_healthy("m"));
         auto& service = *t.llm_->service();
         llm::testing::run(t.blocking_, service.initialize_with_models({llm::testing::ollama_at(t.fake_, "m")}));
         t.fake_.push(FakeReply::repeated("e", kHuge, 500).on("/m/api/chat"));
         const auto reply = t.call("llm_format_result", Json{{"toolName", "t"}, {"userQuery", "q"}, {"resultData", "r"},
                                                             {"parametersUsed", Json::object()}});
         // The failure is reported inside a successful reply, which is why call() does not
         // complain about it.
         EXPECT_EQ(reply["success"], false);
         return {reply["error"].get<std::string>()};
       }},
      {"a model's failed health check in llm-status-changed and llm_is_ok", api_error, 'h', kHuge,
       [](PageErrors& t) -> std::vector<std::string> {
         t.use_models({t.ollama("sick")});
         // The same kind of error page now meets the health check that llm_initialize makes, so
         // the model ends up in disabled_models with the text as its reason.
         t.fake_.push(FakeReply::repeated("h", kHuge, 500).on("/sick/api/chat"));
         t.call("llm_initialize");
         const auto status = t.events("llm-status-changed");
         const auto listed = t.call("llm_is_ok")["data"]["disabled_models"];
         // An unexpected count returns no texts, which the ASSERT_FALSE below turns into a failure
         // instead of an index past the end.
         if (status.size() != 1 || listed.size() != 1) return {};
         return {status[0]["disabled_models"][0]["reason"].get<std::string>(), listed[0]["reason"].get<std::string>()};
       }},
      {"a server that cannot be opened, in mcp-server-status-changed and mcp_get_all_servers",
       "Transport error: Failed to start transport: ", 'm', kHuge,
       [](PageErrors& t) -> std::vector<std::string> {
         t.add_server("refusing", "/refuses");
         const auto announced = t.events("mcp-server-status-changed");
         const auto listed = t.call("mcp_get_all_servers")["data"];
         if (announced.empty()) return {};
         // The last event is used because earlier ones may show the server in a state before the
         // failure. Event and listing must both carry the cut text.
         return {state_in(announced.back(), "refusing")["lastError"].get<std::string>(),
                 state_in(listed, "refusing")["lastError"].get<std::string>()};
       }},
      {"a failed tool call through launcher_execute_tool",
       "Tool execution failed: Tool execution error: Tool execution error: Failed to call tool: ", 't', kHuge,
       [](PageErrors& t) -> std::vector<std::string> {
         t.add_server("calls", "/calls");
         // The request names tool "t" on server "calls", so the call ends in the last branch of
         // FailingCalls::request.
         const auto reply = t.call("launcher_execute_tool",
                                   Json{{"request", {{"toolName", "t"}, {"serverId", "calls"}, {"userQuery", "q"},
                                                     {"attachedFiles", Json::array()}}}});
         EXPECT_EQ(reply["data"]["success"], false);
         return {reply["data"]["errorMessage"].get<std::string>()};
       }},
      {"a script's error output as its error_message", "", 's', std::size_t{1} << 20,
       [](PageErrors& t) -> std::vector<std::string> {
         // The script writes 1,048,576 bytes to stderr and exits with 1. There are no words of
         // ours in front, so head is empty.
         const auto reply = t.call("script_execute_direct",
                                   Json{{"code", "import sys\nsys.stderr.write('s' * (1 << 20))\nsys.exit(1)"}});
         EXPECT_EQ(reply["stderr"].get<std::string>().size(), std::size_t{1} << 20);  // the output stays whole
         return {reply["error_message"].get<std::string>()};
       }},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    const auto texts = p.texts(*this);
    ASSERT_FALSE(texts.empty());
    // The mark gives the size before cutting. For the health check that is 58 + 15,728,640, so the
    // text ends in "(15728698 bytes)". A second cut on the way would measure the already shortened
    // text and give a smaller number.
    const std::string mark = "\u2026 (" + std::to_string(p.head.size() + p.fill) + " bytes)";
    for (const auto& text : texts) {
      EXPECT_LE(text.size(), utils::kPageErrorLimit + mark.size());
      // The first kPageErrorLimit bytes must be the head filled up with the peer's text, so head
      // must not be longer than the limit. Together with the size bound and the ending, this
      // leaves no room for anything else in between.
      EXPECT_TRUE(text.starts_with(p.head + std::string(utils::kPageErrorLimit - p.head.size(), p.filler)))
          << text.substr(0, 200);
      EXPECT_TRUE(text.ends_with(mark)) << text.substr(text.size() > 60 ? text.size() - 60 : 0);
    }
  }
}

}  // namespace
}  // namespace velkin::lib
