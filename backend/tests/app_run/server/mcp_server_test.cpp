// The built-in MCP server with real clients on 127.0.0.1: ours and the official SDK's.
#include "app_run/server/mcp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "server_support.hpp"
#include "support/node_peer.hpp"
#include "utils/json/read.hpp"
#include "utils/json/write.hpp"

namespace velkin::app_run::testing {
namespace {

using mcp::protocol::ClientSession;
using mcp::protocol::RequestError;

// A listener on a port the system picked, holding it for the test.
class HeldPort {
 public:
  // The port in addr is zero at bind, which makes the system choose one. getsockname then writes
  // the chosen port back into addr, in network byte order.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { release(); }
  // May be called before the destructor, which calls it again. Setting fd_ to -1 makes the second
  // call do nothing; otherwise it could close a descriptor that has since been given to something
  // else.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Makes one real TCP connection and drops it at once without sending a byte. It tells only whether
// something listens on the port, not whether it speaks HTTP.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A client socket that sends only what it is given, as a hostile local peer would.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel can complete a connection from the listen backlog, so true here does not mean
    // that the server has accepted it yet.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  // The object owns its descriptor, and a copy would close it a second time. The tests keep these
  // in vectors through unique_ptr for that reason.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Once the server has closed it, the bytes go nowhere.
  void send(std::string_view bytes) const { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until the server ends its sending (or the guard, against hangs, runs out).
  void read_to_end(std::chrono::milliseconds guard = 10s) const {
    // One deadline covers the whole read. A server that keeps sending small pieces cannot push it
    // back, as a fresh timeout for each poll would allow.
    const auto deadline = std::chrono::steady_clock::now() + guard;
    char buf[4096];
    for (pollfd p{fd_, POLLIN, 0};;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Polls for what is left of the guard: with 10 s given and 4 s gone, for 6000 ms. A timeout
      // or a poll error ends the read quietly, so a caller cannot tell it from a normal end.
      if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      // Zero means the server has ended its sending. The bytes are thrown away and this side stays
      // open, which is what keeps the server lingering in the last test.
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Port 0, the default, has the system pick one; start() then returns the real number.
AppLauncherMCPConfig test_config(std::uint16_t port = 0) { return AppLauncherMCPConfig::standard(port); }

// The expected shape of a tools/call result: one text item and the error flag. A tool that fails
// is still a result of this form, not a protocol error.
Json text_result(const std::string& text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

// Each test gets a discovered catalogue with a server linked to it but not started, so it can
// still change the tools or timings before calling start(). Requests then go through real
// sessions, and the marker file shows what was launched.
class McpServer : public ::testing::Test {
 protected:
  McpServer() : state_(make_state(runtime_, fixture_)), server_(test_config(), runtime_.executor()) {
    // Discovery comes first, because link_server() takes its tools from the registry; the other
    // way round the server would begin with an empty list.
    discover(runtime_, *state_);
    link_server();
  }
  // A Sleeper runs until release(), so it is let go first and no foreground call is left waiting
  // for it when the server stops. Some tests never start server_, so stop() has to accept a server
  // that is not running.
  ~McpServer() override {
    fixture_.release();
    run(runtime_, server_.stop());
  }

  // From now on the server in the slot (not started) is one with these timings.
  void serve_with(mcp::protocol::SseServerTimings timings) {
    // The assignment alone changes only this member; the slot still holds the earlier server until
    // link_server() puts the new one there. Call this before start().
    server_ = AppLauncherMCPServer(test_config(), runtime_.executor(), std::move(timings));
    link_server();
  }

  // Hands the registry's present tools to the server, a step that a discovery in these tests does
  // not do by itself.
  async::Task<void> refresh_tools() {
    std::vector<McpTool> tools;
    {
      // The inner block gives up the read lock before update_tools() is awaited, so the registry
      // is not held while that call waits for the server's own lock.
      auto registry = co_await state_->manager->lock.read();
      tools = state_->manager->value.convert_to_mcp_tools();
    }
    co_await server_.update_tools(std::move(tools));
  }

  // Puts `server_` in the slot, over the catalogue, serving its tools.
  void link_server() {
    // The state goes in first: without it a tool call answers "App run state not available".
    run(runtime_, server_.set_app_run_state(state_->server_copy()));
    run(runtime_, state_->replace_server(server_));
    run(runtime_, refresh_tools());
  }

  // Returns the port really in use, which the configured 0 does not tell. A failed start is
  // recorded as a test failure and gives 0.
  std::uint16_t start() {
    auto started = run(runtime_, server_.start());
    EXPECT_TRUE(started) << (started ? "" : started.error());
    return run(runtime_, server_.listening_port()).value_or(0);
  }

  // Opens a session, or records the failure and returns null. Tests must assert on the pointer
  // before using it.
  std::shared_ptr<ClientSession> client(std::string_view host, std::uint16_t port, std::chrono::seconds timeout = 20s) {
    auto opened = run(runtime_, connect(runtime_.executor(), stream_url(host, port), timeout));
    if (!opened) {
      ADD_FAILURE() << "open failed: " << opened.error().description;
      return nullptr;
    }
    return *opened;
  }

  tl::expected<Json, RequestError> request(ClientSession& session, std::string method, std::optional<Json> params) {
    return run(runtime_, session.request(std::move(method), std::move(params)));
  }

  // state_ and server_ are built from fixture_ and runtime_, so they have to be declared below
  // them, and they are destroyed first.
  CatalogueFixture fixture_;
  async::Runtime runtime_{4, 2};
  std::shared_ptr<AppRunState> state_;
  AppLauncherMCPServer server_;
};

TEST_F(McpServer, OurClientListsTheApplicationsAndLaunchesOne) {
  const auto port = start();
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto session = client(host, port);
    ASSERT_TRUE(session) << host;
    const auto init = session->initialize_result();
    ASSERT_TRUE(init);
    // The whole answer is compared, so an added or missing field fails too. Only tools claim
    // listChanged, which a later test holds the server to.
    EXPECT_EQ(*init, json::read_json(R"({"protocolVersion":"2024-11-05",
        "capabilities":{"prompts":{"listChanged":false},"resources":{"subscribe":false,"listChanged":false},
                        "tools":{"listChanged":true}},
        "serverInfo":{"name":"App Launcher MCP","title":"App Launcher MCP","version":"0.1.0",
                      "websiteUrl":"https://wendrel.ai"},
        "instructions":"MCP server for launching applications discovered by Velkin"})")
                         .value());

    auto listed = request(*session, "tools/list", Json::object());
    ASSERT_TRUE(listed) << listed.error().description;
    std::vector<std::string> names;
    for (const auto& tool : (*listed)["tools"]) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Marker", "Sleeper"}));
    EXPECT_EQ((*listed)["tools"][0]["inputSchema"], launch_input_schema());
    // Without a cursor the client takes the list as complete, so every tool has to be in this one
    // reply.
    EXPECT_FALSE(listed->contains("nextCursor"));

    // A different word for each host: otherwise the marker left by the first round would satisfy
    // the check in the second.
    const std::string word = std::string("from-") + host;
    auto called = request(*session, "tools/call", Json{{"name", "Marker"}, {"arguments", {{"args", {word}}}}});
    ASSERT_TRUE(called) << called.error().description;
    EXPECT_EQ(*called, text_result("Application launched successfully", false));
    EXPECT_TRUE(eventually([&] { return fixture_.marker() == word + " "; })) << fixture_.marker();
    run(runtime_, session->close());
  }
}

TEST_F(McpServer, OurClientListsHundredsOfApplicationsWithTheirIcons) {
  // 150 desktop apps with a 128 px icon each: one reply of more than 4 MiB.
  const std::string icon = "data:image/png;base64," + std::string(32 * 1024, 'A');
  // These tools are handed over directly and have no application in the catalogue, so they can be
  // listed but are not meant to be launched.
  std::vector<McpTool> tools;
  for (int i = 0; i < 150; ++i) {
    AppInfo a = app("app_" + std::to_string(i), "App " + std::to_string(i), "/x", "/bin/sh");
    a.icon = icon;
    tools.push_back(to_mcp_tool(a));
  }
  run(runtime_, server_.update_tools(std::move(tools)));
  // The timeout is well above the helper's 20 s, to leave room for the large reply.
  auto session = client("localhost", start(), 120s);
  ASSERT_TRUE(session);
  auto listed = request(*session, "tools/list", Json::object());
  ASSERT_TRUE(listed) << listed.error().description;
  // The icons alone make 150 * 32768 = 4915200 bytes, above the 4194304 of 4 MiB, so the size
  // holds whatever the names add.
  EXPECT_GT(json::dump_compact(*listed).size(), std::size_t{4} << 20);
  ASSERT_EQ((*listed)["tools"].size(), 150u);
  // The last tool's icon is compared in full, which a reply cut short or joined wrongly would not
  // pass.
  EXPECT_EQ((*listed)["tools"][149]["icons"][0]["src"], icon);
}

// Open sessions hear of a changed tool list at once; handing over the same list says nothing.
TEST_F(McpServer, AChangedToolListIsAnnouncedToEveryOpenSession) {
  const auto port = start();
  // Atomic, since the callbacks count on the runtime's threads while the test reads. They are
  // declared before the sessions, so they outlive the test's own hold on them.
  std::atomic<int> first_notices{0};
  std::atomic<int> second_notices{0};
  // Opens a session that adds one to the given counter for each notice. It returns null on
  // failure, which the assertion below catches.
  auto open = [&](std::atomic<int>& notices) {
    auto counted = [&notices] { ++notices; };
    auto opened = run(runtime_, connect(runtime_.executor(), stream_url("localhost", port), 20s, counted));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().description);
    return opened ? *opened : nullptr;
  };
  auto first = open(first_notices);
  auto second = open(second_notices);
  ASSERT_TRUE(first && second);

  run(runtime_, refresh_tools());  // the list it serves already
  // Three steps are needed for a change to reach clients: the entry on disk, a discovery that
  // finds it, and the handover of the new list.
  fixture_.add_entry("notes", "Quick Notes", "mark.sh");
  discover(runtime_, *state_);
  run(runtime_, refresh_tools());
  EXPECT_TRUE(eventually([&] { return first_notices == 1 && second_notices == 1; }));
  // A session's messages arrive in order: once a ping is answered, no notice is on its way.
  ASSERT_TRUE(request(*first, "ping", Json::object()));
  ASSERT_TRUE(request(*second, "ping", Json::object()));
  // The list was handed over twice but changed once. A notice for the unchanged one would make
  // this 2.
  EXPECT_EQ(first_notices, 1);
  EXPECT_EQ(second_notices, 1);
  auto listed = request(*first, "tools/list", Json::object());
  ASSERT_TRUE(listed) << listed.error().description;
  // Marker and Sleeper, plus the entry just added.
  EXPECT_EQ((*listed)["tools"].size(), 3u);
  run(runtime_, first->close());
  run(runtime_, second->close());
}

// The methods fall into two groups: those that answer with an empty result, though the server
// offers no prompts or resources, and those that are refused as unknown.
TEST_F(McpServer, AnswersEveryMethodOfItsTable) {
  auto session = client("localhost", start());
  ASSERT_TRUE(session);
  const std::vector<std::pair<std::string, Json>> results = {
      {"ping", Json::object()},
      {"prompts/list", Json{{"prompts", Json::array()}}},
      {"resources/list", Json{{"resources", Json::array()}}},
      {"resources/templates/list", Json{{"resourceTemplates", Json::array()}}},
      {"completion/complete", Json{{"completion", Json{{"values", Json::array()}}}}},
  };
  for (const auto& [method, expected] : results) {
    auto answer = request(*session, method, Json::object());
    ASSERT_TRUE(answer) << method << ": " << answer.error().description;
    EXPECT_EQ(*answer, expected) << method;
  }
  for (const char* method : {"logging/setLevel", "prompts/get", "resources/read", "resources/subscribe",
                             "resources/unsubscribe"}) {
    auto answer = request(*session, method, Json::object());
    ASSERT_FALSE(answer) << method;
    EXPECT_EQ(answer.error().kind, RequestError::Kind::Server) << method;
    // JSON-RPC's code for "method not found". The text must name the method too, so that the
    // client's log shows which one was refused.
    EXPECT_EQ(answer.error().code, -32601) << method;
    EXPECT_NE(answer.error().description.find(method), std::string::npos) << answer.error().description;
  }
  // Whatever version the client asks for, the answer is the one this server speaks.
  EXPECT_EQ(server_.initialize(Json{{"protocolVersion", "2099-01-01"}})["protocolVersion"], "2024-11-05");
}

// Two kinds of failure are kept apart: a call that was understood but could not be carried out is
// a result with isError set, while arguments of the wrong type are a JSON-RPC error.
TEST_F(McpServer, ToolCallFailuresAreErrorResults) {
  auto session = client("127.0.0.1", start());
  ASSERT_TRUE(session);
  // The tool is called "Marker", so this lower-case name also shows that names match by exact
  // case.
  auto unknown = request(*session, "tools/call", Json{{"name", "marker"}});
  ASSERT_TRUE(unknown) << unknown.error().description;
  EXPECT_EQ(*unknown, text_result("Error executing tool: Application for tool marker not found", true));

  // No arguments at all: a background launch with none of its own.
  auto bare = request(*session, "tools/call", Json{{"name", "Marker"}});
  ASSERT_TRUE(bare) << bare.error().description;
  EXPECT_EQ(*bare, text_result("Application launched successfully", false));

  // Arguments of another type are the caller's error, named; a NUL byte fails the launch.
  for (const auto& [arguments, field] : std::vector<std::pair<Json, std::string>>{
           {Json{{"args", "x y"}}, "args must be a list of texts"},
           {Json{{"args", Json::array({1, nullptr, "kept", Json::object()})}}, "args must be a list of texts"},
           {Json{{"background", "no"}}, "background must be a boolean"}}) {
    auto refused = request(*session, "tools/call", Json{{"name", "Marker"}, {"arguments", arguments}});
    ASSERT_FALSE(refused) << arguments;
    // JSON-RPC's code for invalid parameters. In the second case one item, "kept", is a proper
    // text, yet the whole call is refused instead of running with the items that fit.
    EXPECT_EQ(refused.error().code, -32602);
    EXPECT_NE(refused.error().description.find("tools/call arguments: " + field), std::string::npos)
        << refused.error().description;
  }
  auto nul = request(*session, "tools/call",
                     Json{{"name", "Marker"}, {"arguments", {{"args", {std::string("a\0b", 3)}}}}});
  // A text with a NUL has the right type and passes the argument check, so it fails only at the
  // launch and comes back as a result, not as -32602.
  ASSERT_TRUE(nul) << nul.error().description;
  EXPECT_EQ(*nul, text_result("Error executing tool: Failed to start application: argument 1 holds a NUL byte", true));

  // A server never linked to a state has to answer as well: calls give an error result and the
  // list is empty. It is not started, so its methods are called directly.
  AppLauncherMCPServer unlinked(test_config(), runtime_.executor());
  EXPECT_EQ(run(runtime_, unlinked.call_tool("Marker", Json::object())), text_result("App run state not available", true));
  EXPECT_EQ(run(runtime_, unlinked.list_tools()), (Json{{"tools", Json::array()}}));
}

TEST_F(McpServer, AProgramThatNeverEndsHoldsUpNoOtherCall) {
  const auto port = start();
  auto waiting = client("localhost", port);
  auto other = client("localhost", port);
  ASSERT_TRUE(waiting && other);
  // A foreground launch waits for the program; its answer comes once the program ends.
  auto pending = boost::asio::co_spawn(
      runtime_.executor(), waiting->request("tools/call", Json{{"name", "Sleeper"}, {"arguments", {{"background", false}}}}),
      boost::asio::use_future);
  // Waits until the program really runs. Otherwise the calls below could be over before the
  // foreground launch holds anything up.
  ASSERT_TRUE(eventually([&] { return fixture_.sleeping(); }));
  auto listed = request(*other, "tools/list", Json::object());
  EXPECT_TRUE(listed) << listed.error().description;
  auto launched = request(*other, "tools/call", Json{{"name", "Marker"}, {"arguments", {{"args", {"meanwhile"}}}}});
  EXPECT_TRUE(launched) << launched.error().description;
  run(runtime_, refresh_tools());  // takes the server's lock exclusively
  discover(runtime_, *state_);     // takes the registry exclusively
  // A zero wait only looks at the future. It is still open, so all the calls above were answered
  // while the Sleeper's was waiting.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

  // Has to come before get(), which would otherwise block for good on a program that does not end
  // by itself.
  fixture_.release();
  auto done = pending.get();
  ASSERT_TRUE(done) << done.error().description;
  // A foreground call does not give the "launched successfully" text of a background one; here its
  // text is empty.
  EXPECT_EQ(*done, text_result("", false));
}

TEST_F(McpServer, StartsOnceStopsAndBindsAgain) {
  // Used only to find a free port number. The test needs a fixed one, because with port 0 a second
  // start could get another port and would not show that the first was given up.
  HeldPort probe;
  const auto fixed = probe.port();
  probe.release();
  AppLauncherMCPServer server(test_config(fixed), runtime_.executor());
  ASSERT_TRUE(run(runtime_, server.start()));
  // The refusal must leave the first start alone, which the statistics below confirm.
  EXPECT_EQ(run(runtime_, server.start()), tl::unexpected(std::string("MCP server is already running")));
  auto stats = run(runtime_, server.get_statistics());
  EXPECT_TRUE(stats.is_running);
  EXPECT_EQ(stats.server_url, "http://localhost:" + std::to_string(fixed) + "/applauncher/sse");
  // Compared as text, so the names and the order of the keys are pinned, not just the values.
  EXPECT_EQ(stats.to_json().dump(),
            R"({"is_running":true,"total_tools":0,"port":)" + std::to_string(fixed) + R"(,"server_url":")" +
                stats.server_url + R"("})");

  run(runtime_, server.stop());
  EXPECT_FALSE(run(runtime_, server.get_statistics()).is_running);
  // Checked without polling: when stop() returns, the listener must already be closed.
  EXPECT_FALSE(accepts_connections(fixed));
  // The same object starts again on the same port at once, so stop() may leave nothing behind that
  // blocks the bind.
  ASSERT_TRUE(run(runtime_, server.start()));
  EXPECT_TRUE(accepts_connections(fixed));
  run(runtime_, server.stop());

  auto disabled_config = test_config();
  // A disabled server refuses to start even though its port could be bound, and the refusal leaves
  // it not running.
  disabled_config.enabled = false;
  AppLauncherMCPServer disabled(disabled_config, runtime_.executor());
  EXPECT_EQ(run(runtime_, disabled.start()), tl::unexpected(std::string("MCP server is disabled")));
  EXPECT_FALSE(run(runtime_, disabled.get_statistics()).is_running);
}

TEST_F(McpServer, APortAnotherProgramHoldsFailsTheStart) {
  HeldPort held;
  AppLauncherMCPServer server(test_config(held.port()), runtime_.executor());
  EXPECT_EQ(run(runtime_, server.start()),
            tl::unexpected(std::string("App Launcher MCP server error: Address already in use")));
  // A failed bind must not leave the server marked as running; otherwise the retry below would be
  // refused as "already running".
  EXPECT_FALSE(run(runtime_, server.get_statistics()).is_running);
  held.release();
  EXPECT_TRUE(run(runtime_, server.start()));
  run(runtime_, server.stop());
}

TEST_F(McpServer, ReplacingTheServerStopsTheOldOne) {
  const auto port = start();
  ASSERT_TRUE(accepts_connections(port));
  // Set to the port the old server is using, so it can start only if the replacement has closed
  // that listener.
  AppLauncherMCPServer next(test_config(port), runtime_.executor());
  run(runtime_, state_->replace_server(next));
  // The new server is in the slot but not started, so a connection accepted now could only come
  // from the old one.
  EXPECT_FALSE(run(runtime_, server_.get_statistics()).is_running);
  EXPECT_FALSE(accepts_connections(port));
  // The port is free for the new server.
  EXPECT_TRUE(run(runtime_, next.start()));
  run(runtime_, next.stop());
}

TEST_F(McpServer, TheSdkClientListsAndLaunches) {
  VELKIN_SKIP_WITHOUT_NODE_PEERS();
  // One tool with an icon: the SDK checks the icon's form too.
  AppInfo with_icon = app("app_marker", "Marker", "/x", "/bin/sh");
  with_icon.icon = "data:image/png;base64,iVBORw0KGgo=";
  auto tools = std::vector<McpTool>{to_mcp_tool(with_icon)};
  run(runtime_, server_.update_tools(tools));
  const auto port = start();
  for (const char* host : {"localhost", "127.0.0.1"}) {
    // The script gets the address, the tool to call and its arguments as JSON, and prints what it
    // saw as one JSON text.
    const auto printed =
        velkin::testing::run_node_script("sdk-client.mjs", {stream_url(host, port), "Marker", R"({"args":["sdk"]})"});
    auto out = json::read_json(printed);
    ASSERT_TRUE(out) << printed;
    EXPECT_EQ((*out)["serverVersion"]["name"], "App Launcher MCP");
    EXPECT_EQ((*out)["instructions"], "MCP server for launching applications discovered by Velkin");
    EXPECT_EQ((*out)["capabilities"]["tools"]["listChanged"], true);
    ASSERT_EQ((*out)["tools"].size(), 1u) << printed;
    EXPECT_EQ((*out)["tools"][0]["icons"][0]["src"], *with_icon.icon);
    EXPECT_EQ((*out)["call"], text_result("Application launched successfully", false));
    EXPECT_TRUE(eventually([&] { return fixture_.marker() == "sdk "; })) << fixture_.marker();
    // Both rounds write the same "sdk ", so the first marker has to go; if it stayed, the second
    // check would pass without a launch.
    std::filesystem::remove(fixture_.dir() / "marker");
  }
}

TEST_F(McpServer, TheSdkClientGetsInWhileOthersHoldIdleSlowAndLingeringConnections) {
  VELKIN_SKIP_WITHOUT_NODE_PEERS();
  // No deadline runs out while the client starts, however slowly: only making room lets
  // it in.
  mcp::protocol::SseServerTimings patient;
  patient.head_timeout = 10min;
  patient.linger_timeout = 10min;
  // Has to come before start(), as it swaps in a different server object that is not started.
  serve_with(patient);
  const auto port = start();
  // More than the listener holds at once: connected and silent, or sending their request
  // head a byte every 50 ms.
  std::vector<std::unique_ptr<RawConnection>> idle;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 250; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port));
    // The head is left open in the middle of a header value, with no blank line to end it. Each
    // further byte only makes that value longer, so the request never becomes complete.
    slow.back()->send("GET /applauncher/sse HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Padding: ");
  }
  std::atomic<bool> stop{false};
  // The thread uses `slow` and `stop` by reference, so it must be joined before either goes out of
  // scope. Destroying a std::thread that is still joinable ends the whole program, so nothing
  // between here and join() may leave the test early.
  std::thread trickle([&] {
    while (!stop) {
      for (const auto& s : slow) s->send("a");
      std::this_thread::sleep_for(50ms);
    }
  });
  // And more peers than the listener holds at once whose request is refused, who read the
  // answer and keep their end open while the server lingers on each: they alone would
  // fill every place, so the client gets in only where a lingering connection is closed
  // for it.
  const std::size_t places = mcp::protocol::SseServerOptions{}.max_connections;
  const std::string refused =
      "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> lingering;
  // A quarter more than the limit: if it were 100, there would be 125 such peers.
  for (std::size_t i = 0; i < places + places / 4; ++i) {
    lingering.push_back(std::make_unique<RawConnection>(port));
    lingering.back()->send(refused);
    // Waiting for the end of each answer makes sure the server is done replying to this peer
    // before the next one comes. The object stays in the vector, so its end remains open.
    lingering.back()->read_to_end();
  }
  std::string printed;
  // An exception from the script is turned into a test failure here, so that control still reaches
  // the join below.
  try {
    printed = velkin::testing::run_node_script("sdk-client.mjs", {stream_url("127.0.0.1", port)});
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // The flag is set before the join, as the thread's loop has no other end.
  stop = true;
  trickle.join();
  auto out = json::read_json(printed);
  ASSERT_TRUE(out) << printed;
  EXPECT_EQ((*out)["serverVersion"]["name"], "App Launcher MCP");
  // The expected number comes from the server itself, so the check holds whatever the catalogue
  // contains.
  EXPECT_EQ((*out)["tools"].size(), run(runtime_, server_.get_statistics()).total_tools) << printed;
}

}  // namespace
}  // namespace velkin::app_run::testing
