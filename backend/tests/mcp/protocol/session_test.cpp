// The JSON-RPC session and the MCP client role over an in-memory transport pair: what the
// session does when the connection breaks, comes back, goes silent or is lost, without a
// network. The peer is either scripted by the test or a JsonRpcSession of its own (the
// half a server reuses).
#include "mcp/protocol/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "async/drive.hpp"
#include "mcp/protocol/client_session.hpp"
#include "mcp/protocol/in_memory_transport.hpp"

namespace velkin::mcp::protocol {
namespace {

using namespace std::chrono_literals;
using async::test::finish;
using async::test::run_on;
using async::test::start;
using Kind = RequestError::Kind;

// Used on both sides: the client gets it as initialize_params, and the scripted peer compares what
// arrives with it.
Json identity() {
  return Json::parse(R"({"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"Velkin","version":"0.1.0"}})");
}

// The other end of the pair, played by the test: it sees every message the client sends
// and answers with whatever text it likes.
class ScriptedPeer {
 public:
  // The handlers are installed before the end is started, so that no message can arrive without a
  // receiver. The callback keeps a bare pointer to this object, which therefore has to outlive
  // deliveries on that end.
  ScriptedPeer(async::Executor ex, std::shared_ptr<InMemoryTransport> end) : ex_(ex), end_(std::move(end)) {
    Transport::Handlers handlers;
    handlers.on_message = [this](jsonrpc::Parsed parsed) {
      // Messages are delivered from the runtime while the test thread waits in next(), so the
      // queue is touched only under this lock.
      std::lock_guard lock(mutex_);
      // Text that fails to parse is not queued; a test waiting for it would run into the time
      // limit in next().
      if (parsed) messages_.push_back(std::move(*parsed));
      cv_.notify_all();
    };
    end_->set_handlers(std::move(handlers));
    EXPECT_TRUE(run_on(ex_, end_->start()));
  }

  // The next message the client sent; the guard only catches hangs.
  jsonrpc::Message next() {
    std::unique_lock lock(mutex_);
    // The predicate is checked before sleeping too, so a message that came before this call is
    // taken at once.
    if (!cv_.wait_for(lock, 10s, [this] { return !messages_.empty(); })) async::test::hung("a message from the client");
    auto m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }
  jsonrpc::Request next_request() {
    auto m = next();
    EXPECT_TRUE(std::holds_alternative<jsonrpc::Request>(m));
    // ASSERT can't be used in a function that returns a value, so a message of another kind is
    // recorded as a failure and an empty request is handed back.
    return std::holds_alternative<jsonrpc::Request>(m) ? std::get<jsonrpc::Request>(m) : jsonrpc::Request{};
  }
  std::string next_method() {
    auto m = next();
    if (auto* r = std::get_if<jsonrpc::Request>(&m)) return r->method;
    if (auto* n = std::get_if<jsonrpc::Notification>(&m)) return n->method;
    // A response has no method; this text can't be mistaken for one and shows up readably in a
    // failed comparison.
    return "<response>";
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

  // The connection number must be the current one, or the transport refuses the message as
  // interrupted. The call blocks until the send is over, so messages from one test thread leave in
  // order.
  void send(std::string text) { EXPECT_TRUE(run_on(ex_, end_->send(std::move(text), connection_, 1s))); }
  void reply(const jsonrpc::Request& r, const Json& result) { send(jsonrpc::write_result(r.id, result)); }
  // Answers the handshake of a (re)connecting client.
  void shake_hands(std::string name = "scripted") {
    // The order is fixed: initialize arrives, the peer answers, and only then does the client send
    // its notification. The client's side has to be running already, since this call blocks for
    // both messages.
    auto init = next_request();
    EXPECT_EQ(init.method, "initialize");
    EXPECT_EQ(init.params, identity());
    reply(init, Json{{"protocolVersion", "2025-03-26"}, {"capabilities", Json::object()},
                     {"serverInfo", {{"name", name}, {"version", "1"}}}});
    EXPECT_EQ(next_method(), "notifications/initialized");
  }
  // The peer side of a restored connection.
  void restore() {
    // The two steps belong together: the restored connection has the next number, so after the
    // first restore sends must carry 2, and with 1 they would be refused.
    end_->restore();
    ++connection_;
  }

  InMemoryTransport& end() { return *end_; }

 private:
  async::Executor ex_;
  std::shared_ptr<InMemoryTransport> end_;
  // Numbering starts at 1 for the first connection and must keep step with that of the transport
  // end.
  std::uint64_t connection_ = 1;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<jsonrpc::Message> messages_;
};

// Sets up a client end and a scripted peer on one runtime. Tests call open() to get a session that
// has shaken hands, then drive the connection through client_end_ and the conversation through
// peer_.
class InMemorySession : public ::testing::Test {
 protected:
  InMemorySession() {
    auto [client, server] = InMemoryTransport::create_pair(runtime_.executor());
    client_end_ = client;
    // The peer starts its end here, so it is listening before any session is opened over the
    // client end.
    peer_ = std::make_unique<ScriptedPeer>(runtime_.executor(), server);
  }

  SessionOptions options(std::chrono::milliseconds timeout = 10s) {
    SessionOptions o;
    o.initialize_params = identity();
    o.timeout = timeout;
    // The callback may run on a runtime thread, so each reason is stored under the lock. All of
    // them are kept, not just the latest, so that a test can tell one report from two.
    o.on_lost = [this](const std::string& why) {
      std::lock_guard lock(mutex_);
      lost_.push_back(why);
    };
    return o;
  }

  std::shared_ptr<ClientSession> open(SessionOptions o) {
    // Opening is only started here, not awaited: it can't complete until shake_hands() has
    // answered initialize, and waiting for it first would block until the timeout.
    auto opening = start(ex(), ClientSession::open_over(ex(), client_end_, "mem://peer", std::move(o)));
    peer_->shake_hands();
    auto opened = finish(opening);
    if (!opened) ADD_FAILURE() << opened.error().description;
    // A failed opening gives null, so tests assert on the session before they use it.
    return opened ? *opened : nullptr;
  }
  std::shared_ptr<ClientSession> open() { return open(options()); }

  std::vector<std::string> lost() {
    // Returns a copy made under the lock, which the caller can examine while further reports come
    // in.
    std::lock_guard lock(mutex_);
    return lost_;
  }

  async::Executor ex() { return runtime_.executor(); }

  // Declared ahead of the transport end and the peer, so it is destroyed after both of them.
  async::Runtime runtime_{4, 1};
  std::shared_ptr<InMemoryTransport> client_end_;
  std::unique_ptr<ScriptedPeer> peer_;
  std::mutex mutex_;
  std::vector<std::string> lost_;
};

TEST_F(InMemorySession, AnswersFindTheirRequestsInAnyOrder) {
  auto session = open();
  ASSERT_TRUE(session);
  EXPECT_EQ((*session->initialize_result())["serverInfo"]["name"], "scripted");
  auto first = start(ex(), session->request("a", Json::object()));
  auto second = start(ex(), session->request("b", std::nullopt));
  auto r1 = peer_->next_request();
  auto r2 = peer_->next_request();
  // Both requests run concurrently on several threads and may reach the peer in either order.
  // After the swap r1 is "a" and r2 is "b".
  if (r1.method != "a") std::swap(r1, r2);
  EXPECT_FALSE(r2.params);
  // The answers go out in reverse, so a session that paired them by arrival instead of id would
  // give "b" to the first caller.
  peer_->reply(r2, Json{{"answer", "b"}});
  peer_->reply(r1, Json{{"answer", "a"}});
  EXPECT_EQ((*finish(first))["answer"], "a");
  EXPECT_EQ((*finish(second))["answer"], "b");
}

TEST_F(InMemorySession, ABrokenConnectionFailsWhatIsPendingAndTheRestoredOneShakesHandsFirst) {
  auto session = open();
  ASSERT_TRUE(session);
  const auto first_result = session->initialize_result();
  auto pending = start(ex(), session->request("slow", std::nullopt));
  // Reading the request proves it was sent before the break; otherwise it might simply wait for
  // the next connection instead of failing.
  EXPECT_EQ(peer_->next_request().method, "slow");

  client_end_->interrupt("the line went dead");
  auto failed = finish(pending);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Transport);
  EXPECT_EQ(failed.error().description, "the line went dead");

  // A request made meanwhile waits for the new handshake, then goes out.
  auto waiting = start(ex(), session->request("later", std::nullopt));
  // Still unfinished after 50 ms, and the peer has received nothing: the request is held back,
  // neither refused nor sent on the broken connection.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(peer_->waiting(), 0u);
  // The peer's end comes back first, so that it can take and answer the initialize that the client
  // sends once its own end is restored.
  peer_->restore();
  client_end_->restore();
  // If the waiting request overtook the handshake, the check for initialize in here would fail.
  // The changed name also makes the new initialize result differ from the first.
  peer_->shake_hands("scripted again");
  auto later = peer_->next_request();
  EXPECT_EQ(later.method, "later");
  peer_->reply(later, Json::object());
  EXPECT_TRUE(finish(waiting));
  EXPECT_NE(session->initialize_result(), first_result);  // the new server session's
  EXPECT_TRUE(lost().empty());
}

TEST_F(InMemorySession, APeerThatAnswersNothingIsAbandonedAfterThreeRequestsInARow) {
  // The test answers the handshake and one request within this limit, on a loaded machine too.
  auto o = options(1s);
  o.max_silent_timeouts = 3;
  auto session = open(o);
  ASSERT_TRUE(session);
  // The ASSERT inside leaves only this lambda, not the test. Each call blocks for the full timeout
  // of one second.
  auto unanswered = [&] {
    auto r = run_on(ex(), session->request("hang", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Timeout);
    EXPECT_EQ(r.error().description, "timed out after 1 s");
  };
  // Anything the peer sends in between shows it is there: the count starts again.
  unanswered();
  unanswered();
  auto answered = start(ex(), session->request("answered", std::nullopt));
  // The queue still holds the two "hang" requests that were never read, and perhaps other
  // messages, so everything up to "answered" is skipped without a reply.
  while (true) {
    auto m = peer_->next();
    if (auto* r = std::get_if<jsonrpc::Request>(&m); r && r->method == "answered") {
      peer_->reply(*r, Json::object());
      break;
    }
  }
  ASSERT_TRUE(finish(answered));
  // Two timeouts came before the answer and two come after it. A count that was not reset would
  // have reached 3 at the first of these, and abandoned() would not be empty below.
  unanswered();
  unanswered();
  EXPECT_TRUE(client_end_->abandoned().empty());
  unanswered();
  // The third timeout since the answer reaches max_silent_timeouts. Comparing the whole list also
  // shows that the connection was abandoned just once.
  EXPECT_EQ(client_end_->abandoned(), std::vector<std::string>{"3 requests in a row went unanswered"});
  // The abandoned connection is broken: what comes next waits for a new one.
  auto waiting = start(ex(), session->request("later", std::nullopt));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // No new connection comes, so the request ends by its own time limit; waiting for a connection
  // counts against that limit.
  EXPECT_EQ(finish(waiting).error().kind, Kind::Timeout);
}

TEST_F(InMemorySession, AConnectionThatCannotBeRestoredLosesTheSessionOnce) {
  auto session = open();
  ASSERT_TRUE(session);
  auto pending = start(ex(), session->request("slow", std::nullopt));
  EXPECT_EQ(peer_->next_request().method, "slow");
  // The two calls give different reasons, and each has its own recipient: the pending request
  // fails with that of the break, while on_lost gets that of giving up.
  client_end_->interrupt("the stream broke");
  client_end_->give_up("the stream broke; reconnecting failed: refused");
  EXPECT_EQ(finish(pending).error().description, "the stream broke");
  // The loss is reported from the runtime, possibly after the pending request has failed, so the
  // test has to wait for it.
  async::test::wait_until([&] { return !lost().empty(); }, "the loss");
  EXPECT_EQ(lost(), std::vector<std::string>{"the stream broke; reconnecting failed: refused"});
  // No longer connected; requests fail at once with the reason.
  EXPECT_FALSE(session->initialize_result());
  auto later = run_on(ex(), session->request("tools/list", std::nullopt));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, Kind::Transport);
  EXPECT_EQ(later.error().description, "the stream broke; reconnecting failed: refused");
  // Closing a session that is already lost must not add a second report.
  run_on(ex(), session->close());
  EXPECT_EQ(lost().size(), 1u);
}

TEST_F(InMemorySession, AFailedHandshakeOnTheRestoredConnectionLosesTheSession) {
  auto session = open();
  ASSERT_TRUE(session);
  client_end_->interrupt("broke");
  peer_->restore();
  client_end_->restore();
  auto init = peer_->next_request();
  ASSERT_EQ(init.method, "initialize");
  // The transport is working again here; it is the refusal of initialize that ends the session.
  // The code -32603 and the message are both carried into the reason for the loss.
  peer_->send(jsonrpc::write_error(init.id, {jsonrpc::kInternalError, "not today", std::nullopt}));
  async::test::wait_until([&] { return !lost().empty(); }, "the loss");
  EXPECT_EQ(lost(), std::vector<std::string>{
                        "the connection was restored, but the new handshake failed: server error -32603: not today"});
  EXPECT_FALSE(session->initialize_result());
  // The session closes the transport itself in this case, as the connection would otherwise stay
  // open with no session on it.
  EXPECT_TRUE(client_end_->closed());
}

TEST_F(InMemorySession, ClosingFailsWhatIsPendingAndIsNoLoss) {
  auto session = open();
  ASSERT_TRUE(session);
  auto pending = start(ex(), session->request("slow", std::nullopt));
  EXPECT_EQ(peer_->next_request().method, "slow");
  // The kind is Closed and not Transport, which lets a caller tell a deliberate end from a broken
  // connection. Requests made afterwards get the same kind.
  run_on(ex(), session->close());
  EXPECT_EQ(finish(pending).error().kind, Kind::Closed);
  EXPECT_EQ(run_on(ex(), session->request("x", std::nullopt)).error().kind, Kind::Closed);
  client_end_->give_up("too late");  // closed already: nothing more is reported
  EXPECT_TRUE(lost().empty());
}

TEST_F(InMemorySession, HostileAnswersFailTheirRequestAtOnceWithAShortReason) {
  auto session = open();
  ASSERT_TRUE(session);
  struct Case {
    std::string name;
    // The answer is built from the id, which is known only once the request has arrived.
    std::function<std::string(const Json& id)> answer;
    Kind kind;
    std::string description;  // its beginning
    std::size_t max_size;
  };
  // Captured by reference in one of the cases, so it has to be declared before them and live as
  // long.
  const std::string huge(1'000'000, 'e');
  // The deep answer can be matched to its request only because the parser reports the id along
  // with the rejection. The bare 5 is refused for not being an object, though it carries the right
  // id. The size limits make sure that a megabyte sent by the peer does not end up in a
  // description.
  const std::vector<Case> cases = {
      {"nested 50000 deep",
       [](const Json& id) {
         return R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":{"x":)" + std::string(50'000, '[') +
                std::string(50'000, ']') + "}}";
       },
       Kind::Invalid, "invalid response: JSON nested deeper than 128 levels", 100},
      {"an error message of a megabyte",
       [&huge](const Json& id) { return jsonrpc::write_error(id, {-32000, huge, std::nullopt}); }, Kind::Server,
       "server error -32000: eee", 400},
      {"a result that is no object", [](const Json& id) { return jsonrpc::write_result(id, 5); }, Kind::Invalid,
       "invalid response: the result is not an object", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = start(ex(), session->request("x", std::nullopt));
    auto r = peer_->next_request();
    peer_->send(c.answer(r.id));
    auto outcome = finish(call);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.kind);
    // rfind with position 0 tests for a prefix: it looks at the start only and does not search the
    // rest of the text.
    EXPECT_EQ(outcome.error().description.rfind(c.description, 0), 0u) << outcome.error().description.substr(0, 100);
    EXPECT_LE(outcome.error().description.size(), c.max_size);
  }
  // The session goes on.
  auto call = start(ex(), session->request("ok", std::nullopt));
  peer_->reply(peer_->next_request(), Json::object());
  EXPECT_TRUE(finish(call));
}

TEST_F(InMemorySession, ThePeersRequestsAreAnsweredPingWithAnEmptyResultOthersRefused) {
  auto session = open();
  ASSERT_TRUE(session);
  peer_->send(R"({"jsonrpc":"2.0","id":"p1","method":"ping"})");
  peer_->send(R"({"jsonrpc":"2.0","id":9,"method":"roots/list"})");
  std::vector<Json> answers;
  // The two answers may come in either order, so each is recognised by its id: the text "p1" or
  // the number 9.
  for (int i = 0; i < 2; ++i) {
    auto m = peer_->next();
    ASSERT_TRUE(std::holds_alternative<jsonrpc::Response>(m));
    const auto& r = std::get<jsonrpc::Response>(m);
    if (r.id == "p1") {
      EXPECT_EQ(r.outcome, Json::object());
    } else {
      EXPECT_EQ(r.id, 9);
      ASSERT_FALSE(r.outcome);
      EXPECT_EQ(r.outcome.error().code, jsonrpc::kMethodNotFound);
    }
  }
}

// Both ends as JSON-RPC sessions: the half a server reuses answers with its own handler.
TEST(JsonRpcSessionPair, AServerSideSessionAnswersThroughItsHandler) {
  async::Runtime runtime(4, 1);
  auto ex = runtime.executor();
  auto [client_end, server_end] = InMemoryTransport::create_pair(ex);
  // The request is taken by value because the coroutine suspends while sleeping, and a parameter
  // held by value lives on in its frame. The lambda captures nothing, so nothing depends on the
  // closure during that time.
  auto handler = [](jsonrpc::Request r) -> async::Task<tl::expected<Json, jsonrpc::ErrorObject>> {
    if (r.method == "initialize") {
      co_return Json{{"protocolVersion", "2025-03-26"}, {"capabilities", Json::object()},
                     {"serverInfo", {{"name", "in-memory"}, {"version", "1"}}}};
    }
    if (r.method == "tools/call") {
      // Only this call is suspended; the runtime's threads stay free, so the eight calls can
      // overlap.
      co_await async::sleep(std::chrono::milliseconds((*r.params)["ms"].get<int>()));
      co_return Json{{"content", Json::array({Json{{"type", "text"}, {"text", (*r.params)["text"]}}})}};
    }
    co_return tl::unexpected(jsonrpc::ErrorObject{jsonrpc::kMethodNotFound, "Method not found", std::nullopt});
  };
  auto server = JsonRpcSession::create(ex, server_end, {}, {}, handler);
  ASSERT_TRUE(run_on(ex, server->start()));
  // This half sends no initialize of its own, so the test marks it as ready by hand, for
  // connection 1, before it is used for requests.
  ASSERT_TRUE(server->set_ready(1));

  SessionOptions o;
  o.initialize_params = identity();
  // Blocking is fine here, unlike in the fixture's open(): the server session answers the
  // handshake on the runtime without help from the test thread.
  auto opened = run_on(ex, ClientSession::open_over(ex, client_end, "mem://server", o));
  ASSERT_TRUE(opened) << opened.error().description;
  auto client = *opened;
  EXPECT_EQ((*client->initialize_result())["serverInfo"]["name"], "in-memory");

  std::vector<std::future<tl::expected<Json, RequestError>>> calls;
  for (int i = 0; i < 8; ++i) {
    // The delays fall from 40 ms for the first call to 5 ms for the last, so the answers tend to
    // come back in reverse. Each carries its own index as text, which shows whether it reached the
    // right caller.
    calls.push_back(start(ex, client->request("tools/call", Json{{"ms", (8 - i) * 5}, {"text", std::to_string(i)}})));
  }
  for (int i = 0; i < 8; ++i) {
    auto r = finish(calls[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(r) << r.error().description;
    EXPECT_EQ((*r)["content"][0]["text"], std::to_string(i));
  }
  auto missing = run_on(ex, client->request("no/such", std::nullopt));
  EXPECT_EQ(missing.error().description, "server error -32601: Method not found");
  // And the other way round: the server asks, the client answers.
  auto pong = run_on(ex, server->request("ping", std::nullopt));
  ASSERT_TRUE(pong) << pong.error().description;
  EXPECT_EQ(*pong, Json::object());

  run_on(ex, client->close());
  run_on(ex, server->close());
}

TEST(InMemoryTransport, AMessageForAConnectionThatIsGoneIsNotSent) {
  async::Runtime runtime(2, 1);
  auto [a, b] = InMemoryTransport::create_pair(runtime.executor());
  ASSERT_TRUE(run_on(runtime.executor(), a->start()));
  ASSERT_TRUE(run_on(runtime.executor(), b->start()));
  a->interrupt("gone");
  // While the connection is down, even its own number is refused.
  EXPECT_EQ(run_on(runtime.executor(), a->send("{}", 1, 1s)).error().kind, SendError::Kind::Interrupted);
  a->restore();
  // After the restore the current connection is 2, so a message meant for connection 1 is still
  // refused. Without the number it would slip into a conversation that has not shaken hands yet.
  EXPECT_EQ(run_on(runtime.executor(), a->send("{}", 1, 1s)).error().kind, SendError::Kind::Interrupted);
  EXPECT_TRUE(run_on(runtime.executor(), a->send("{}", 2, 1s)));
  a->close();
  // The number 2 was good a moment ago, but a closed end reports Closed, not Interrupted, so the
  // sender can tell that waiting for a restore is pointless.
  EXPECT_EQ(run_on(runtime.executor(), a->send("{}", 2, 1s)).error().kind, SendError::Kind::Closed);
}

}  // namespace
}  // namespace velkin::mcp::protocol
