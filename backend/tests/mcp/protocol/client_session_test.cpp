#include "mcp/protocol/client_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include "async/drive.hpp"
#include "mcp/protocol/sse_client_transport.hpp"
#include "support/node_peer.hpp"

namespace velkin::mcp::protocol {
namespace {

using namespace std::chrono_literals;
using async::test::finish;
using async::test::run_on;
using async::test::start;
using testing::NodePeer;
using Kind = RequestError::Kind;
using OpenResult = tl::expected<std::shared_ptr<ClientSession>, OpenError>;

Json client_identity() {
  return Json::parse(R"({"protocolVersion":"2025-03-26","capabilities":{},
                         "clientInfo":{"name":"Velkin","title":"Velkin Launcher","version":"0.1.0"}})");
}

SessionOptions options(std::chrono::milliseconds timeout = 10s) {
  SessionOptions o;
  o.initialize_params = client_identity();
  o.timeout = timeout;
  o.reconnect_delay = 20ms;
  return o;
}

// Why the sessions it was given to were lost, in order.
class LossLog {
 public:
  SessionOptions watch(SessionOptions o) {
    o.on_lost = [this](const std::string& why) {
      std::lock_guard lock(mutex_);
      reasons_.push_back(why);
    };
    return o;
  }
  std::vector<std::string> reasons() const {
    std::lock_guard lock(mutex_);
    return reasons_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> reasons_;
};

Json state(const NodePeer& peer) { return Json::parse(peer.http("GET", "/control/state")); }

// Polls the peer until `pred` holds; the guard only catches hangs.
bool eventually(const NodePeer& peer, const std::function<bool(const Json&)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(state(peer))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Messages the SDK server received with this method, in order.
std::vector<Json> received(const Json& s, std::string_view method) {
  std::vector<Json> out;
  for (const auto& r : s["received"]) {
    if (r["message"].value("method", "") == method) out.push_back(r["message"]);
  }
  return out;
}

Json call_params(std::string name, Json arguments) {
  Json p = Json::object();
  p["name"] = std::move(name);
  p["arguments"] = std::move(arguments);
  return p;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { VELKIN_SKIP_WITHOUT_NODE_PEERS(); }

  std::shared_ptr<ClientSession> open(const std::string& url, SessionOptions o = options()) {
    auto opened = run_on(ex(), ClientSession::open(ex(), url, std::move(o)));
    if (!opened) ADD_FAILURE() << "open failed: " << opened.error().description;
    return opened ? *opened : nullptr;
  }

  tl::expected<Json, RequestError> request(ClientSession& s, std::string method, std::optional<Json> params = {}) {
    return run_on(ex(), s.request(std::move(method), std::move(params)));
  }

  async::Executor ex() { return runtime_.executor(); }

  async::Runtime runtime_{4};
};

TEST_F(SessionTest, HandshakeKeepsTheServersResultAndSendsOurIdentity) {
  NodePeer peer("sdk-server.mjs");
  auto session = open(peer.url("/sse"));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->url(), peer.url("/sse"));
  auto result = session->initialize_result();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["serverInfo"]["name"], "velkin-test-server");
  EXPECT_EQ((*result)["protocolVersion"], "2025-03-26");

  auto s = state(peer);
  ASSERT_EQ(s["sessions"].size(), 1u);
  EXPECT_EQ(s["sessions"][0]["clientInfo"], client_identity()["clientInfo"]);
  // initialize first, then the notification, nothing else.
  ASSERT_EQ(s["received"].size(), 2u);
  EXPECT_EQ(s["received"][0]["message"]["params"], client_identity());
  EXPECT_EQ(s["received"][1]["message"], Json::parse(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
}

TEST_F(SessionTest, ListsAndCallsTools) {
  NodePeer peer("sdk-server.mjs", {"--page-size", "2"});
  auto session = open(peer.url("/sse"));
  ASSERT_TRUE(session);

  auto tools = request(*session, "tools/list");
  ASSERT_TRUE(tools) << tools.error().description;
  ASSERT_EQ((*tools)["tools"].size(), 2u);
  EXPECT_EQ((*tools)["tools"][0]["name"], "echo");
  EXPECT_EQ((*tools)["nextCursor"], "2");

  // Arguments travel in the order given (b before a), whatever it is.
  Json args = Json::object();
  args["b"] = 3;
  args["a"] = 2;
  auto sum = request(*session, "tools/call", call_params("add", args));
  ASSERT_TRUE(sum) << sum.error().description;
  EXPECT_EQ((*sum)["structuredContent"]["sum"], 5);

  auto failed = request(*session, "tools/call", call_params("fail", Json::object()));
  ASSERT_TRUE(failed) << failed.error().description;
  EXPECT_EQ((*failed)["isError"], true);

  auto calls = received(state(peer), "tools/call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["params"]["arguments"].dump(), R"({"b":3,"a":2})");
  auto lists = received(state(peer), "tools/list");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_FALSE(lists[0].contains("params"));
}

TEST_F(SessionTest, ConcurrentRequestsGetTheirOwnAnswers) {
  NodePeer peer("sdk-server.mjs");
  auto session = open(peer.url("/sse"));
  ASSERT_TRUE(session);
  std::vector<std::future<tl::expected<Json, RequestError>>> calls;
  for (int i = 0; i < 16; ++i) {
    Json args = i % 4 == 0 ? Json::object({{"ms", 50 + i}}) : Json::object({{"text", std::to_string(i)}});
    calls.push_back(start(ex(), session->request("tools/call", call_params(i % 4 == 0 ? "slow" : "echo", args))));
  }
  for (int i = 0; i < 16; ++i) {
    auto r = finish(calls[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(r) << r.error().description;
    const std::string expected = i % 4 == 0 ? "slept " + std::to_string(50 + i) + " ms" : std::to_string(i);
    EXPECT_EQ((*r)["content"][0]["text"], expected);
  }
}

TEST_F(SessionTest, AServerErrorCarriesItsCode) {
  NodePeer peer("sdk-server.mjs");
  auto session = open(peer.url("/sse"));
  ASSERT_TRUE(session);
  auto r = request(*session, "no/such/method", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Server);
  EXPECT_EQ(r.error().code, -32601);
  EXPECT_EQ(r.error().description, "server error -32601: Method not found");
}

struct BadServer {
  const char* mode;
  OpenError::Stage stage;
  const char* description;  // a part of it
  std::chrono::milliseconds timeout = 10s;
};

class BadServerTest : public SessionTest, public ::testing::WithParamInterface<BadServer> {};

TEST_P(BadServerTest, FailsToOpenAtTheRightStage) {
  const auto& c = GetParam();
  NodePeer peer("bad-servers.mjs", {c.mode});
  auto opened = run_on(ex(), ClientSession::open(ex(), peer.url("/sse"), options(c.timeout)));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().stage, c.stage);
  EXPECT_NE(opened.error().description.find(c.description), std::string::npos) << opened.error().description;
  if (std::string_view(c.mode) == "never-answers") {
    // initialize is never cancelled.
    auto posts = state(peer)["posts"];
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["body"]["method"], "initialize");
  }
}

using Stage = OpenError::Stage;
INSTANTIATE_TEST_SUITE_P(
    Modes, BadServerTest,
    ::testing::Values(
        BadServer{"wrong-content-type", Stage::Transport,
                  "server answered with Content-Type application/json, not text/event-stream"},
        BadServer{"not-found", Stage::Transport, "server answered 404 Not Found"},
        BadServer{"no-endpoint", Stage::Transport, "no endpoint event: the event stream ended"},
        // The stream's head must come within the limit first: long enough for a loaded machine.
        BadServer{"silent-stream", Stage::Transport, "no endpoint event within 3 s", 3s},
        BadServer{"foreign-endpoint", Stage::Transport, "of another origin than the event stream"},
        BadServer{"broken-stream", Stage::Handshake, "the event stream"},
        // Likewise the stream must open within the limit first.
        BadServer{"never-answers", Stage::Handshake, "timed out after 3 s", 3s},
        BadServer{"post-500", Stage::Handshake, "server answered 500 Internal Server Error"}),
    [](const ::testing::TestParamInfo<BadServer>& info) {
      std::string name = info.param.mode;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(SessionTest, UnreachableAndMalformedUrlsFailInTransport) {
  for (const char* url : {"http://127.0.0.1:1/sse", "not a url", "ftp://127.0.0.1/sse"}) {
    SCOPED_TRACE(url);
    auto opened = run_on(ex(), ClientSession::open(ex(), url, options(2s)));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().stage, OpenError::Stage::Transport);
    EXPECT_FALSE(opened.error().description.empty());
  }
}

// The limit bounds the opening too: long enough for a loaded machine.
TEST_F(SessionTest, ATimedOutRequestIsCancelledOnTheServer) {
  NodePeer peer("sdk-server.mjs");
  auto session = open(peer.url("/sse"), options(2500ms));
  ASSERT_TRUE(session);
  auto r = request(*session, "tools/call", call_params("slow", Json::object({{"ms", 60000}})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Timeout);
  EXPECT_EQ(r.error().description, "timed out after 2500 ms");

  const auto id = received(state(peer), "tools/call").at(0)["id"];
  ASSERT_TRUE(eventually(peer, [&](const Json& s) { return !received(s, "notifications/cancelled").empty(); }));
  auto cancel = received(state(peer), "notifications/cancelled").at(0);
  EXPECT_EQ(cancel["params"]["requestId"], id);
  EXPECT_EQ(cancel["params"]["reason"], "timed out after 2500 ms");

  auto echo = request(*session, "tools/call", call_params("echo", Json::object({{"text", "still here"}})));
  ASSERT_TRUE(echo) << echo.error().description;
}

class StreamDropTest : public SessionTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StreamDropTest, PendingRequestsFailAtOnceAndLaterOnesRunAfterANewHandshake) {
  NodePeer peer("sdk-server.mjs", {"--event-ids"});
  auto session = open(peer.url("/sse"));
  ASSERT_TRUE(session);
  auto first_result = session->initialize_result();

  auto slow = start(ex(), session->request("tools/call", call_params("slow", Json::object({{"ms", 60000}}))));
  ASSERT_TRUE(eventually(peer, [](const Json& s) { return !received(s, "tools/call").empty(); }));
  peer.http("POST", std::string("/control/drop?how=") + GetParam());

  auto failed = finish(slow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Transport);
  EXPECT_NE(failed.error().description.find("event stream"), std::string::npos) << failed.error().description;

  auto echo = request(*session, "tools/call", call_params("echo", Json::object({{"text", "again"}})));
  ASSERT_TRUE(echo) << echo.error().description;
  EXPECT_EQ((*echo)["content"][0]["text"], "again");
  EXPECT_EQ(session->initialize_result(), first_result);

  auto s = state(peer);
  ASSERT_EQ(s["sessions"].size(), 2u);
  EXPECT_TRUE(s["sessions"][0]["lastEventId"].is_null());
  EXPECT_EQ(s["sessions"][1]["lastEventId"], "1");  // the initialize answer was event 1
  // On the new session: initialize, initialized, then the call.
  std::vector<std::string> methods;
  for (const auto& r : s["received"]) {
    if (r["sessionId"] == s["sessions"][1]["sessionId"]) methods.push_back(r["message"].value("method", ""));
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call"}));
}

INSTANTIATE_TEST_SUITE_P(Drops, StreamDropTest, ::testing::Values("destroy", "end"));

TEST_F(SessionTest, CloseFailsPendingAndLaterRequests) {
  NodePeer peer("sdk-server.mjs");
  auto session = open(peer.url("/sse"));
  ASSERT_TRUE(session);
  auto slow = start(ex(), session->request("tools/call", call_params("slow", Json::object({{"ms", 60000}}))));
  ASSERT_TRUE(eventually(peer, [](const Json& s) { return !received(s, "tools/call").empty(); }));

  run_on(ex(), session->close());
  auto pending = finish(slow);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind, Kind::Closed);
  auto later = request(*session, "tools/list");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, Kind::Closed);
  auto note = run_on(ex(), session->notify("notifications/roots/list_changed", std::nullopt));
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().kind, Kind::Closed);
  run_on(ex(), session->close());  // again: nothing happens
  EXPECT_TRUE(eventually(peer, [](const Json& s) { return s["sessions"][0]["open"] == false; }));
}

TEST_F(SessionTest, ReleasingTheLastHandleEndsTheStream) {
  NodePeer peer("sdk-server.mjs");
  auto session = open(peer.url("/sse"));
  ASSERT_TRUE(session);
  session.reset();
  EXPECT_TRUE(eventually(peer, [](const Json& s) { return s["sessions"][0]["open"] == false; }));
}

TEST_F(SessionTest, DropsInvalidMessagesAndAnswersServerRequests) {
  NodePeer peer("bad-servers.mjs", {"noisy"});
  auto session = open(peer.url("/sse"));
  ASSERT_TRUE(session);
  EXPECT_EQ((*session->initialize_result())["serverInfo"]["name"], "noisy");

  // The echo answer comes inside a batch, after the noise.
  auto echo = request(*session, "tools/call", call_params("echo", Json::object({{"x", 1}})));
  ASSERT_TRUE(echo) << echo.error().description;
  EXPECT_EQ((*echo)["content"][0]["text"], R"({"x":1})");

  for (const char* method : {"test/non-object-result", "test/malformed-response"}) {
    auto r = request(*session, method);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().kind, Kind::Invalid) << method;
  }

  // ping answered with {}, anything else with -32601, ids unchanged.
  auto answered = [](const Json& s, const Json& id) -> Json {
    for (const auto& p : s["posts"]) {
      if (p["body"].is_object() && p["body"].value("id", Json()) == id && !p["body"].contains("method")) return p["body"];
    }
    return nullptr;
  };
  ASSERT_TRUE(eventually(peer, [&](const Json& s) {
    return !answered(s, "srv-ping").is_null() && !answered(s, 77).is_null();
  }));
  auto s = state(peer);
  EXPECT_EQ(answered(s, "srv-ping"), Json::parse(R"({"jsonrpc":"2.0","id":"srv-ping","result":{}})"));
  EXPECT_EQ(answered(s, 77)["error"]["code"], -32601);
}

TEST_F(SessionTest, PostsGoWhereTheEndpointEventSays) {
  struct Case {
    const char* data;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"?sessionId=abc", "/sse?sessionId=abc"},
      {"rpc/post", "/rpc/post"},
      {"//double", "//double"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    NodePeer peer("bad-servers.mjs", {"noisy", "--endpoint", c.data});
    auto session = open(peer.url("/sse"));
    ASSERT_TRUE(session);
    auto posts = state(peer)["posts"];
    ASSERT_FALSE(posts.empty());
    for (const auto& p : posts) EXPECT_EQ(p["path"], c.path);
  }
}

// A hostile server: messages nested 50000 levels deep on the stream, and as the body of
// a POST's answer. Each is refused or ignored; the process (this test) lives on. A deep answer
// takes the peer over a second and a half to send on a loaded machine: the limit is well above.
TEST_F(SessionTest, MessagesNestedTooDeepFailTheirRequestOrAreDroppedAndTheSessionGoesOn) {
  NodePeer peer("bad-servers.mjs", {"deep"});
  auto session = open(peer.url("/sse"), options(5s));
  ASSERT_TRUE(session);
  // It has sent a deep request and a deep notification meanwhile: dropped, unanswered.

  // On the stream: the answer names our id, so the request fails at once (not by
  // running out of time).
  auto listed = request(*session, "tools/list");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, Kind::Invalid);
  EXPECT_EQ(listed.error().description, "invalid response: JSON nested deeper than 128 levels");

  // As a POST's body: never read as a message; the request runs out of time.
  auto called = request(*session, "tools/call", call_params("echo", Json::object()));
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().kind, Kind::Timeout);

  auto ping = request(*session, "ping");
  ASSERT_TRUE(ping) << ping.error().description;
  // Our only answers to the server: none to its deep request.
  const auto s = state(peer);
  for (const auto& p : s["posts"]) EXPECT_TRUE(p["body"].contains("method")) << p["body"].dump();
}

// The server forgot our session while its stream stays open: a POST answered 404 breaks
// the stream; the transport opens a new one, the session shakes hands again, and the
// refused request (which the server never took) goes out once more on the new session.
TEST_F(SessionTest, APostAnswered404ForOurSessionCountsAsABrokenStream) {
  NodePeer peer("sdk-server.mjs");
  LossLog losses;
  auto session = open(peer.url("/sse"), losses.watch(options()));
  ASSERT_TRUE(session);
  peer.http("POST", "/control/forget");
  auto echo = request(*session, "tools/call", call_params("echo", Json::object({{"text", "new session"}})));
  ASSERT_TRUE(echo) << echo.error().description;
  EXPECT_EQ((*echo)["content"][0]["text"], "new session");

  auto s = state(peer);
  ASSERT_EQ(s["sessions"].size(), 2u);
  EXPECT_EQ(s["sessions"][0]["open"], false);  // the forgotten stream was closed
  // Refused by the forgotten session, then taken by the new one: one call, not two.
  std::vector<std::string> taken;
  for (const auto& r : s["received"]) {
    if (r["message"].value("method", "") == "tools/call") taken.push_back(r["sessionId"]);
  }
  EXPECT_EQ(taken, std::vector<std::string>{s["sessions"][1]["sessionId"]});
  EXPECT_TRUE(losses.reasons().empty());
}

// A server killed outright: the stream breaks, the one reconnection is refused, and the
// session is lost: no longer connected, every request fails at once.
TEST_F(SessionTest, AKilledServerLosesTheSessionAfterOneFailedReconnection) {
  auto peer = std::make_unique<NodePeer>("sdk-server.mjs");
  LossLog losses;
  auto session = open(peer->url("/sse"), losses.watch(options()));
  ASSERT_TRUE(session);
  peer.reset();  // SIGKILL
  async::test::wait_until([&] { return !losses.reasons().empty(); }, "the loss");
  ASSERT_EQ(losses.reasons().size(), 1u);
  const auto why = losses.reasons()[0];
  EXPECT_NE(why.find("the event stream"), std::string::npos) << why;
  EXPECT_NE(why.find("; reconnecting failed: "), std::string::npos) << why;
  EXPECT_FALSE(session->initialize_result());
  auto later = request(*session, "tools/list");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, Kind::Transport);
  EXPECT_EQ(later.error().description, why);
}

// A frozen server (SIGSTOP: its sockets stay open and the kernel still accepts new
// connections, as with a half-open connection): requests run out of time; after three in
// a row the stream is abandoned, its reopening runs out of time too, and the session is
// lost. Keep-alive cannot see this; only the silence can. The limit also bounds the opening,
// which takes over half a second on a loaded machine.
TEST_F(SessionTest, AFrozenServerIsGivenUpAfterThreeUnansweredRequests) {
  NodePeer peer("sdk-server.mjs");
  LossLog losses;
  auto session = open(peer.url("/sse"), losses.watch(options(2s)));
  ASSERT_TRUE(session);
  peer.signal(SIGSTOP);
  struct Resume {
    const NodePeer& peer;
    ~Resume() { peer.signal(SIGCONT); }
  } resume{peer};
  for (int i = 0; i < 3; ++i) {
    auto r = request(*session, "tools/list");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Timeout) << r.error().description;
  }
  async::test::wait_until([&] { return !losses.reasons().empty(); }, "the loss");
  ASSERT_EQ(losses.reasons().size(), 1u);
  const auto why = losses.reasons()[0];
  EXPECT_EQ(why.rfind("3 requests in a row went unanswered; reconnecting failed: ", 0), 0u) << why;
  EXPECT_NE(why.find("timed out"), std::string::npos) << why;
  EXPECT_FALSE(session->initialize_result());
}

// The server's `retry` is honoured when it is longer than our own delay.
TEST_F(SessionTest, TheStreamIsReopenedAfterTheServersRetryInterval) {
  NodePeer peer("sdk-server.mjs", {"--retry-ms", "1500"});
  auto session = open(peer.url("/sse"));
  ASSERT_TRUE(session);
  const auto dropped = std::chrono::steady_clock::now();
  peer.http("POST", "/control/drop");
  ASSERT_TRUE(eventually(peer, [](const Json& s) { return s["sessions"].size() == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 1400ms);  // 20 ms of our own would be far less
  ASSERT_TRUE(request(*session, "tools/list"));
}

// A runtime torn down while a cancellation (fire and forget) is still on its way to a
// frozen server: every frame goes with it, nothing is left behind (LeakSanitizer).
TEST(SessionTeardown, ARuntimeGoingAwayWithAMessageInFlightLeavesNothingBehind) {
  VELKIN_SKIP_WITHOUT_NODE_PEERS();
  NodePeer peer("sdk-server.mjs");
  struct Resume {
    const NodePeer& peer;
    ~Resume() { peer.signal(SIGCONT); }
  } resume{peer};
  {
    async::Runtime runtime(2, 1);
    // The limit bounds the opening too: long enough for a loaded machine.
    auto opened = run_on(runtime.executor(), ClientSession::open(runtime.executor(), peer.url("/sse"), options(2s)));
    ASSERT_TRUE(opened) << opened.error().description;
    auto session = std::move(*opened);
    peer.signal(SIGSTOP);
    auto r = run_on(runtime.executor(), session->request("tools/list", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Timeout);
    // Its "notifications/cancelled" is now being POSTed to a server that does not read.
    auto pending = start(runtime.executor(), session->request("tools/list", std::nullopt));
    session.reset();
    EXPECT_EQ(finish(pending).error().kind, Kind::Closed);
  }
}

TEST(ReconnectWait, TheServersRetryIsClampedToASecondAndFiveMinutes) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds least;
    std::optional<milliseconds> retry;
    milliseconds wait;
  };
  const std::vector<Case> cases = {
      {1s, std::nullopt, 1s},
      {20ms, std::nullopt, 20ms},
      {20ms, 0ms, 1s},
      {1s, 3000ms, 3000ms},
      {1s, milliseconds(std::numeric_limits<milliseconds::rep>::max()), 5min},  // no overflow into the past
      {1s, 24h, 5min},
      {10min, 1s, 10min},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reconnect_wait(c.least, c.retry), c.wait) << c.least.count() << " " << (c.retry ? c.retry->count() : -1);
  }
}

}  // namespace
}  // namespace velkin::mcp::protocol
