// The server side of the HTTP + SSE transport, spoken to over raw sockets as a hostile
// client (or a web page) would: what it serves, what it refuses, and that it keeps serving.
#include "mcp/protocol/sse_server_transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/protocol/server_dispatch.hpp"
#include "support/eventually.hpp"
#include "utils/json/write.hpp"

namespace velkin::mcp::protocol {
namespace {

using namespace std::chrono_literals;
using json::Json;
using velkin::testing::eventually;

// One client connection on 127.0.0.1, blocking, every wait bounded (against hangs only).
class Conn {
 public:
  // `buffer_bytes`: the socket's send and receive buffers, when not the system's.
  explicit Conn(std::uint16_t port, int buffer_bytes = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (buffer_bytes > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
      // Small segments too: the server sizes its send buffer by them.
      const int segment = 536;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may refuse before it has read everything
      sent += static_cast<std::size_t>(n);
    }
  }
  // Reads until `marker` has arrived (true) or the peer closed / the guard ran out.
  bool read_until(const std::string& marker, std::chrono::milliseconds guard = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (received_.find(marker) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }
  // True when the peer closed the connection within the guard (0: by now).
  bool closed_by_peer(std::chrono::milliseconds guard = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (read_some(deadline)) {
    }
    return eof_;
  }
  // Sends as much of `bytes`, repeated without end, as the socket takes now without
  // waiting (the next call goes on where this one stopped); whether it took any.
  bool feed(const std::string& bytes) {
    for (bool took = false;; took = true) {
      const auto n = ::send(fd_, bytes.data() + fed_, bytes.size() - fed_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return took;
      fed_ = (fed_ + static_cast<std::size_t>(n)) % bytes.size();
    }
  }
  // True once the peer has closed or reset the connection (by now, reading nothing).
  bool gone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0;
  }
  const std::string& received() const { return received_; }
  void clear() { received_.clear(); }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[8192];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::size_t fed_ = 0;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

// Runs `body` on a thread of its own until `stop`, or the end of the scope.
class Background {
 public:
  explicit Background(std::function<void(const std::atomic<bool>& stop)> body)
      : thread_([this, body = std::move(body)] { body(stop_); }) {}
  ~Background() { stop(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A clock that moves only when the test moves it.
class ManualClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> source() const {
    return [ticks = ticks_] {
      return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks->load()));
    };
  }
  void advance(std::chrono::steady_clock::duration by) { *ticks_ += by.count(); }

 private:
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> ticks_ =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
};

int status_of(const std::string& response) {
  if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

class SseServer : public ::testing::Test {
 protected:
  SseServerOptions options() {
    SseServerOptions o;
    o.stream_path = "/events";
    o.message_path = "/post";
    return o;
  }

  void listen(SseServerOptions o) {
    auto dispatch = std::make_shared<ServerDispatch>();
    dispatch->add("echo", [](std::optional<Json> params) -> async::Task<ServerDispatch::Outcome> {
      co_return params.value_or(Json(nullptr));
    });
    // Answers only once released: a handler that takes as long as it likes.
    dispatch->add("hang", [this](std::optional<Json>) -> async::Task<ServerDispatch::Outcome> {
      while (!released_) co_await async::sleep(5ms);
      co_return Json("released");
    });
    dispatch->add("throw", [](std::optional<Json>) -> async::Task<ServerDispatch::Outcome> {
      throw std::runtime_error("boom");
      co_return Json();
    });
    auto sessions = [dispatch] {
      return [dispatch](jsonrpc::Message m) -> async::Task<std::optional<std::string>> {
        co_return co_await dispatch->handle(std::move(m));
      };
    };
    listen(std::move(o), sessions);
  }

  void listen(SseServerOptions o, SseServerTransport::SessionFactory sessions) {
    auto listening = SseServerTransport::listen(runtime_.executor(), std::move(o), std::move(sessions));
    ASSERT_TRUE(listening) << listening.error();
    server_ = *listening;
    port_ = server_->port();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // A stream whose endpoint event has arrived; `session` is its id.
  std::unique_ptr<Conn> open_stream(std::string* session = nullptr) {
    auto c = std::make_unique<Conn>(port_);
    c->send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\nAccept: text/event-stream\r\n\r\n");
    if (!c->read_until("\n\n")) return nullptr;
    std::smatch m;
    static const std::regex endpoint("event: endpoint\ndata: /post\\?sessionId=([0-9a-f]{32})\n\n");
    const std::string text = c->received();
    if (!std::regex_search(text, m, endpoint)) {
      ADD_FAILURE() << "no endpoint event in: " << text;
      return nullptr;
    }
    if (session) *session = m[1];
    c->clear();
    return c;
  }

  // One POST on a connection of its own; the whole response.
  std::string post(const std::string& target, const std::string& body,
                   const std::string& headers = "Content-Type: application/json\r\n") {
    Conn c(port_);
    c.send("POST " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + headers +
           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    c.closed_by_peer();
    return c.received();
  }

  std::string request(const std::string& session, std::int64_t id, const std::string& method, const Json& params) {
    return post("/post?sessionId=" + session, jsonrpc::write_request(id, method, params));
  }

  async::Runtime runtime_{2, 1};
  std::shared_ptr<SseServerTransport> server_;
  std::uint16_t port_ = 0;
  std::atomic<bool> released_{false};
};

TEST_F(SseServer, RepliesToEachMessageOnItsSessionsStream) {
  listen(options());
  std::string session;
  auto stream = open_stream(&session);
  ASSERT_TRUE(stream);

  EXPECT_EQ(status_of(request(session, 1, "echo", Json{{"a", 1}})), 202);
  ASSERT_TRUE(stream->read_until("\n\n"));
  EXPECT_NE(stream->received().find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":1}}\n\n"),
            std::string::npos)
      << stream->received();
  stream->clear();

  // A notification is answered with nothing: the next event is the next request's.
  EXPECT_EQ(status_of(post("/post?sessionId=" + session, jsonrpc::write_notification("notifications/initialized", {}))),
            202);
  EXPECT_EQ(status_of(request(session, 2, "no/such", Json::object())), 202);
  ASSERT_TRUE(stream->read_until("\n\n"));
  EXPECT_NE(stream->received().find(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"no/such"}})"),
            std::string::npos)
      << stream->received();
  stream->clear();

  // A handler that throws is an internal error, and a batch is answered as one array.
  const std::string batch = "[" + jsonrpc::write_request(3, "throw", std::nullopt) + "," +
                            jsonrpc::write_request(4, "echo", Json{{"v", "x"}}) + "]";
  EXPECT_EQ(status_of(post("/post?sessionId=" + session, batch)), 202);
  ASSERT_TRUE(stream->read_until("\n\n"));
  EXPECT_NE(stream->received().find(R"(data: [{"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Internal error"}},)"
                                    R"({"jsonrpc":"2.0","id":4,"result":{"v":"x"}}])"),
            std::string::npos)
      << stream->received();
}

TEST_F(SseServer, RefusesForeignPagesBadRequestsAndKeepsServing) {
  listen(options());
  std::string session;
  auto stream = open_stream(&session);
  ASSERT_TRUE(stream);
  const std::string to_session = "/post?sessionId=" + session;
  const std::string ok_body = jsonrpc::write_request(1, "echo", Json{{"v", 1}});
  const std::string json_type = "Content-Type: application/json\r\n";
  const std::string deep(100000, '[');

  struct Case {
    std::string what;
    std::string raw;  // a whole request
    int status;
  };
  auto raw_post = [&](const std::string& host, const std::string& headers, const std::string& target,
                      const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "Connection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::vector<Case> cases = {
      {"a rebound host name", raw_post("evil.example:" + std::to_string(port_), json_type, to_session, ok_body), 403},
      {"another port", raw_post("localhost:" + std::to_string(port_ + 1), json_type, to_session, ok_body), 403},
      {"no host", "POST " + to_session + " HTTP/1.1\r\n" + json_type + "Content-Length: 0\r\n\r\n", 400},
      {"ours, then another host",
       raw_post(host() + "\r\nHost: evil.example:" + std::to_string(port_), json_type, to_session, ok_body), 400},
      {"another host, then ours", raw_post("evil.example:" + std::to_string(port_) + "\r\nHost: " + host(), json_type,
                                           to_session, ok_body),
       400},
      {"a page's Origin", raw_post(host(), json_type + "Origin: http://evil.example\r\n", to_session, ok_body), 403},
      {"a stream for a page",
       "GET /events HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\nOrigin: null\r\n\r\n", 403},
      {"text/plain", raw_post(host(), "Content-Type: text/plain\r\n", to_session, ok_body), 415},
      {"no content type", raw_post(host(), "", to_session, ok_body), 415},
      {"an unknown session", raw_post(host(), json_type, "/post?sessionId=" + std::string(32, 'a'), ok_body), 404},
      {"no session", raw_post(host(), json_type, "/post", ok_body), 400},
      {"malformed JSON", raw_post(host(), json_type, to_session, "{\"jsonrpc\":"), 400},
      {"JSON nested too deep", raw_post(host(), json_type, to_session, deep), 400},
      {"a number beyond a double",
       raw_post(host(), json_type, to_session, R"({"jsonrpc":"2.0","id":2,"method":"echo","params":{"x":1e400}})"), 400},
      {"an id beyond a double", raw_post(host(), json_type, to_session, R"({"jsonrpc":"2.0","id":1e400,"method":"echo"})"),
       400},
      {"a batch with a number beyond a double",
       raw_post(host(), json_type, to_session, "[" + ok_body + R"(,{"jsonrpc":"2.0","id":3,"method":"echo","params":[-1e999]}])"),
       400},
      {"JSON that is no JSON-RPC", raw_post(host(), json_type, to_session, "{}"), 400},
      {"an empty batch", raw_post(host(), json_type, to_session, "[]"), 400},
      {"a body over 1 MiB", raw_post(host(), json_type, to_session, std::string((1 << 20) + 1, ' ')), 413},
      {"another path", "GET /other HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", 404},
      {"a POST to the stream", raw_post(host(), json_type, "/events", ok_body), 405},
      {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    conn.send(c.raw);
    conn.closed_by_peer();
    EXPECT_EQ(status_of(conn.received()), c.status) << c.what << ": " << conn.received().substr(0, 200);
    EXPECT_EQ(conn.received().find("Access-Control"), std::string::npos) << c.what;
  }
  // A charset parameter is still JSON, and "localhost" is the other name of the host.
  const auto accepted =
      post(to_session, ok_body, "Content-Type: application/json; charset=utf-8\r\n");
  EXPECT_EQ(status_of(accepted), 202) << accepted;
  EXPECT_EQ(accepted.find("Access-Control"), std::string::npos);
  ASSERT_TRUE(stream->read_until("\"result\":{\"v\":1}"));

  // Nothing of the above closed the session or the listener.
  stream->clear();
  EXPECT_EQ(status_of(request(session, 9, "echo", Json{{"v", "still"}})), 202);
  EXPECT_TRUE(stream->read_until("\"result\":{\"v\":\"still\"}"));
  EXPECT_TRUE(open_stream());
}

TEST_F(SseServer, OpensAtMostSixtyFourSessionsWithRandomIds) {
  listen(options());
  std::set<std::string> ids;
  std::vector<std::unique_ptr<Conn>> streams;
  for (int i = 0; i < 64; ++i) {
    std::string id;
    auto s = open_stream(&id);
    ASSERT_TRUE(s) << "stream " << i;
    streams.push_back(std::move(s));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_EQ(server_->session_count(), 64u);

  Conn refused(port_);
  refused.send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  refused.closed_by_peer();
  EXPECT_EQ(status_of(refused.received()), 503);

  // A client that goes away frees its place.
  streams.pop_back();
  EXPECT_TRUE(eventually([&] { return server_->session_count() < 64; }));
  EXPECT_TRUE(open_stream());
}

TEST_F(SseServer, AFullSetOfSessionsMakesRoomByClosingTheLongestIdle) {
  ManualClock clock;
  auto o = options();
  o.max_sessions = 3;
  o.timings.clock = clock.source();
  const auto idle_age = o.timings.session_idle_age;
  listen(o);
  std::string active;
  auto first = open_stream(&active);
  clock.advance(1s);
  auto second = open_stream();
  clock.advance(1s);
  auto third = open_stream();
  ASSERT_TRUE(first && second && third);
  auto opens = [&] {
    Conn c(port_);
    c.send("GET /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    c.read_until("\r\n\r\n");
    return status_of(c.received());
  };
  // None has been idle that long yet, the first one a moment short of it.
  EXPECT_EQ(opens(), 503);
  clock.advance(idle_age - 2s - 1ms);
  EXPECT_EQ(opens(), 503);

  // All three are past it; the first session posts: of the other two, the older goes first.
  clock.advance(3s);
  EXPECT_EQ(status_of(request(active, 1, "echo", Json{{"v", "here"}})), 202);
  ASSERT_TRUE(first->read_until("\"v\":\"here\""));
  auto fourth = open_stream();
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(second->closed_by_peer());
  auto fifth = open_stream();
  ASSERT_TRUE(fifth);
  EXPECT_TRUE(third->closed_by_peer());
  // Now each one left has been active (or opened) recently.
  EXPECT_EQ(opens(), 503);
  EXPECT_EQ(server_->session_count(), 3u);
  first->clear();
  EXPECT_EQ(status_of(request(active, 2, "echo", Json{{"v", "still"}})), 202);
  EXPECT_TRUE(first->read_until("\"v\":\"still\""));
}

TEST_F(SseServer, ManyIdleConnectionsHoldNoFreshClientOut) {
  // More connections than the listener holds at once, which must keep accepting.
  struct Case {
    std::string what;
    std::size_t max_connections;  // 0: the default
    int idle;
  };
  const std::vector<Case> cases = {{"with the default limit", 0, 300}, {"with a small limit", 8, 60}};
  for (const auto& c : cases) {
    auto o = options();
    if (c.max_connections > 0) o.max_connections = c.max_connections;
    // No deadline runs out meanwhile: only making room lets the fresh client in.
    o.timings.head_timeout = 10min;
    listen(o);
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < c.idle; ++i) {
      idle.push_back(std::make_unique<Conn>(port_));
      ASSERT_TRUE(idle.back()->connected()) << c.what << ": " << i;
    }
    std::string session;
    auto stream = open_stream(&session);
    ASSERT_TRUE(stream) << c.what;
    EXPECT_EQ(status_of(request(session, 1, "echo", Json{{"v", 1}})), 202) << c.what;
    EXPECT_TRUE(stream->read_until("\"result\":{\"v\":1}")) << c.what;
    // The one open longest made room first.
    EXPECT_TRUE(idle.front()->closed_by_peer()) << c.what;
    server_->shutdown();
    boost::asio::co_spawn(runtime_.executor(), server_->wait_closed(), boost::asio::use_future).get();
  }
}

// Peers whose request is refused, who read the answer and keep their end open, then come
// again, while the server lingers on each: every fresh client still gets its stream.
TEST_F(SseServer, RefusedPeersThatLingerAndComeAgainHoldNoFreshClientOut) {
  struct Case {
    std::string what;
    std::size_t max_connections;
    std::size_t peers;
  };
  const std::vector<Case> cases = {{"with the default limit", SseServerOptions{}.max_connections, 300},
                                   {"with a small limit", 8, 30}};
  for (const auto& c : cases) {
    auto o = options();
    o.max_connections = c.max_connections;
    // Nobody's linger runs out meanwhile: only making room lets the fresh client in.
    o.timings.linger_timeout = 10min;
    listen(o);
    const std::string refused = "GET /nowhere HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n";
    std::atomic<std::size_t> answered{0};
    Background peers([&](const std::atomic<bool>& stop) {
      std::deque<std::unique_ptr<Conn>> held;  // each peer's last answered connection, oldest first
      while (!stop) {
        auto conn = std::make_unique<Conn>(port_);
        conn->send(refused);
        conn->closed_by_peer();  // the answer and the end of the server's sending
        // A connection closed before its answer (no room) comes again at once.
        if (status_of(conn->received()) != 404) continue;
        held.push_back(std::move(conn));
        if (held.size() > c.peers) held.pop_front();
        ++answered;
      }
    });
    // The connections are full of lingering ones.
    EXPECT_TRUE(eventually([&] { return answered >= c.max_connections; })) << c.what;
    std::vector<std::unique_ptr<Conn>> streams;
    for (int i = 0; i < 20; ++i) {
      streams.push_back(open_stream());
      EXPECT_TRUE(streams.back()) << c.what << ": try " << i;
    }
    peers.stop();
    server_->shutdown();
    boost::asio::co_spawn(runtime_.executor(), server_->wait_closed(), boost::asio::use_future).get();
  }
}

// Peers that send request after request and read none of the answers, until the server's
// answer waits for them to take it: a fresh client still gets its stream every time.
TEST_F(SseServer, PeersThatTakeNoAnswerHoldNoFreshClientOut) {
  auto o = options();
  o.max_connections = 8;
  // No write deadline runs out meanwhile: only making room lets the fresh client in.
  o.timings.answer_write_timeout = 10min;
  listen(o);
  // Answered 400 (no session named), keeping the connection open for the next.
  const std::string unnamed = "POST /post HTTP/1.1\r\nHost: " + host() +
                              "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n";
  std::atomic<std::size_t> stalled{0};
  Background peers([&](const std::atomic<bool>& stop) {
    using Clock = std::chrono::steady_clock;
    // Small buffers, so that a few hundred answers fill what lies between.
    auto fresh = [&] { return std::make_pair(std::make_unique<Conn>(port_, 4096), Clock::now()); };
    std::vector<std::pair<std::unique_ptr<Conn>, Clock::time_point>> held(o.max_connections);
    for (auto& peer : held) peer = fresh();
    while (!stop) {
      std::size_t quiet = 0;
      for (auto& [conn, took] : held) {
        if (conn->gone()) std::tie(conn, took) = fresh();  // closed to make room: again
        if (conn->feed(unnamed)) {
          took = Clock::now();
        } else if (Clock::now() - took > 1s) {
          ++quiet;  // the server reads no more of it: it waits to write
        }
      }
      stalled = quiet;
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_TRUE(eventually([&] { return stalled == o.max_connections; }));
  for (int i = 0; i < 20; ++i) {
    std::string session;
    auto stream = open_stream(&session);
    EXPECT_TRUE(stream) << "try " << i;
    if (!stream) continue;
    // Its POST comes on a connection of its own, which needs room too.
    EXPECT_EQ(status_of(request(session, i, "echo", Json{{"try", i}})), 202) << "try " << i;
    EXPECT_TRUE(stream->read_until("\"result\":{\"try\":" + std::to_string(i) + "}")) << "try " << i;
  }
}

TEST_F(SseServer, SlowSendersAreCutAtTheirDeadlineWhileAFreshClientGetsIn) {
  // A client whose request head or body comes a byte at a time.
  struct Case {
    std::string what;
    std::function<void(SseServerOptions&)> deadline;
    std::function<std::string(const std::string& host, const std::string& session)> head;  // sent at once
    std::string trickle;                                                                   // then byte by byte
  };
  const std::vector<Case> cases = {
      {"a head", [](SseServerOptions& o) { o.timings.head_timeout = 1s; },
       [](const std::string& host, const std::string&) { return "GET /events HTTP/1.1\r\nHost: " + host + "\r\n"; },
       "X-Padding: " + std::string(600, 'a') + "\r\n\r\n"},
      {"a body", [](SseServerOptions& o) { o.timings.body_timeout = 1s; },
       [](const std::string& host, const std::string& session) {
         return "POST /post?sessionId=" + session + " HTTP/1.1\r\nHost: " + host +
                "\r\nContent-Type: application/json\r\nContent-Length: 600\r\n\r\n";
       },
       std::string(600, ' ')},
  };
  for (const auto& c : cases) {
    auto o = options();
    c.deadline(o);
    listen(o);
    std::string session;
    auto owner = open_stream(&session);
    ASSERT_TRUE(owner) << c.what;

    // 200 of them, a byte each every 50 ms: their whole request would take 30 s.
    std::vector<std::unique_ptr<Conn>> slow;
    for (int i = 0; i < 200; ++i) {
      slow.push_back(std::make_unique<Conn>(port_));
      slow.back()->send(c.head(host(), session));
    }
    std::vector<char> cut(slow.size(), 0);
    std::thread trickle([&] {
      for (std::size_t at = 0; at < c.trickle.size(); ++at) {
        bool any = false;
        for (std::size_t i = 0; i < slow.size(); ++i) {
          if (cut[i]) continue;
          if (slow[i]->closed_by_peer(0ms)) {
            cut[i] = 1;
            continue;
          }
          any = true;
          slow[i]->send(std::string(1, c.trickle[at]));
        }
        if (!any) break;
        std::this_thread::sleep_for(50ms);
      }
    });
    std::string fresh;
    auto stream = open_stream(&fresh);
    EXPECT_TRUE(stream) << c.what;
    if (stream) {
      EXPECT_EQ(status_of(request(fresh, 1, "echo", Json{{"v", 1}})), 202) << c.what;
      EXPECT_TRUE(stream->read_until("\"result\":{\"v\":1}")) << c.what;
    }
    trickle.join();
    for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(cut[i]) << c.what << ": sender " << i << " was not cut";
    server_->shutdown();
    boost::asio::co_spawn(runtime_.executor(), server_->wait_closed(), boost::asio::use_future).get();
  }
}

TEST_F(SseServer, ASlowHandlerHoldsUpNeitherItsSessionNorOthers) {
  listen(options());
  std::string a;
  std::string b;
  auto stream_a = open_stream(&a);
  auto stream_b = open_stream(&b);
  ASSERT_TRUE(stream_a && stream_b);
  EXPECT_EQ(status_of(request(a, 1, "hang", Json::object())), 202);
  EXPECT_EQ(status_of(request(a, 2, "echo", Json{{"v", "a"}})), 202);
  EXPECT_EQ(status_of(request(b, 3, "echo", Json{{"v", "b"}})), 202);
  EXPECT_TRUE(stream_a->read_until("\"id\":2,\"result\":{\"v\":\"a\"}"));
  EXPECT_TRUE(stream_b->read_until("\"id\":3,\"result\":{\"v\":\"b\"}"));
  released_ = true;
  EXPECT_TRUE(stream_a->read_until("\"id\":1,\"result\":\"released\""));
}

// A batch of `n` pings with ids 0 to n - 1.
std::string ping_batch(int n) {
  std::string batch = "[";
  for (int i = 0; i < n; ++i) batch += (i > 0 ? "," : "") + jsonrpc::write_request(i, "ping", std::nullopt);
  return batch + ']';
}

TEST_F(SseServer, ABatchWhoseRepliesOutgrowTheQueueIsGivenUpAtTheLimit) {
  auto o = options();
  o.max_queued_bytes = 64 * 1024;
  auto calls = std::make_shared<std::atomic<int>>(0);
  listen(o, [calls] {
    return [calls](jsonrpc::Message m) -> async::Task<std::optional<std::string>> {
      ++*calls;
      co_return jsonrpc::write_result(std::get<jsonrpc::Request>(m).id, Json(std::string(1024, 'x')));
    };
  });
  std::string session;
  auto stream = open_stream(&session);
  ASSERT_TRUE(stream);
  EXPECT_EQ(status_of(post("/post?sessionId=" + session, ping_batch(100))), 202);
  // The session goes as for a client that reads nothing, once 64 KiB of replies are built.
  EXPECT_TRUE(stream->closed_by_peer());
  EXPECT_EQ(stream->received().find("event: message"), std::string::npos);
  EXPECT_LE(calls->load(), 64);
}

// A client that stops reading its stream is closed at the write deadline, and the
// replies it held go back to the shared budget for the others.
TEST_F(SseServer, AStreamThatTakesNothingIsClosedAtItsWriteDeadline) {
  auto o = options();
  o.timings.stream_write_timeout = 1s;
  o.max_total_queued_bytes = std::size_t{24} << 20;
  listen(o, [] {
    return [](jsonrpc::Message m) -> async::Task<std::optional<std::string>> {
      co_return jsonrpc::write_result(std::get<jsonrpc::Request>(m).id, Json(std::string(1 << 20, 'x')));
    };
  });
  std::string stalled;
  auto stream = open_stream(&stalled);
  ASSERT_TRUE(stream);
  // Far more than the socket buffers hold; the client reads none of it. The stream may
  // be closed before the last of these, which then find no session.
  EXPECT_EQ(status_of(request(stalled, 0, "ping", Json::object())), 202);
  for (int i = 1; i < 20; ++i) (void)request(stalled, i, "ping", Json::object());
  EXPECT_TRUE(eventually([&] { return server_->session_count() == 0; }, 30s));
  // What it held is free again: a reading client gets its big reply.
  std::string session;
  auto fresh = open_stream(&session);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(status_of(request(session, 7, "ping", Json::object())), 202);
  EXPECT_TRUE(fresh->read_until("\"id\":7"));
}

TEST_F(SseServer, ABatchWithinTheQueueIsAnsweredWhole) {
  auto o = options();
  o.max_queued_bytes = 64 * 1024;
  listen(o, [] {
    return [](jsonrpc::Message m) -> async::Task<std::optional<std::string>> {
      co_return jsonrpc::write_result(std::get<jsonrpc::Request>(m).id, Json(std::string(1024, 'x')));
    };
  });
  std::string session;
  auto stream = open_stream(&session);
  ASSERT_TRUE(stream);
  EXPECT_EQ(status_of(post("/post?sessionId=" + session, ping_batch(50))), 202);
  EXPECT_TRUE(stream->read_until("\"id\":49,"));
  EXPECT_TRUE(stream->read_until("]\n\n"));
}

TEST_F(SseServer, ABatchOfMoreThanAHundredMessagesIsRefused) {
  listen(options());
  std::string session;
  auto stream = open_stream(&session);
  ASSERT_TRUE(stream);

  // Refused as any body that is no JSON-RPC, and told on the stream as JSON-RPC.
  const auto refused = post("/post?sessionId=" + session, ping_batch(101));
  EXPECT_EQ(status_of(refused), 400) << refused;
  EXPECT_NE(refused.find("a batch may hold at most 100 messages, this one holds 101"), std::string::npos) << refused;
  ASSERT_TRUE(stream->read_until("\n\n"));
  EXPECT_NE(
      stream->received().find(R"(data: {"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":)"
                              R"("Invalid Request: a batch may hold at most 100 messages, this one holds 101"}})"),
      std::string::npos)
      << stream->received();
  stream->clear();

  EXPECT_EQ(status_of(post("/post?sessionId=" + session, ping_batch(100))), 202);
  ASSERT_TRUE(stream->read_until("]\n\n"));
  for (int id : {0, 50, 99}) {
    EXPECT_NE(stream->received().find("\"id\":" + std::to_string(id) + ","), std::string::npos) << id;
  }
}

// "big" {n} answers n bytes (and a little framing); "hang" waits until released first.
SseServerTransport::SessionFactory sized_replies(std::atomic<bool>& hanging, std::atomic<bool>& released) {
  return [&hanging, &released] {
    return [&hanging, &released](jsonrpc::Message m) -> async::Task<std::optional<std::string>> {
      const auto& request = std::get<jsonrpc::Request>(m);
      if (request.method == "hang") {
        hanging = true;
        while (!released) co_await async::sleep(5ms);
      }
      const auto n = request.params ? request.params->value("n", 0) : 0;
      co_return jsonrpc::write_result(request.id, Json(std::string(static_cast<std::size_t>(n), 'x')));
    };
  };
}

std::string big(std::int64_t id, int n) { return jsonrpc::write_request(id, "big", Json{{"n", n}}); }

TEST_F(SseServer, TheRepliesHeldForAllSessionsAreBoundedTogether) {
  auto o = options();
  o.max_queued_bytes = 64 * 1024;
  o.max_total_queued_bytes = 100 * 1024;
  std::atomic<bool> hanging{false};
  listen(o, sized_replies(hanging, released_));
  std::string a;
  auto holder = open_stream(&a);
  ASSERT_TRUE(holder);
  // 60 KB of replies held while the batch's last message hangs.
  EXPECT_EQ(status_of(post("/post?sessionId=" + a,
                           "[" + big(1, 60000) + "," + jsonrpc::write_request(2, "hang", std::nullopt) + "]")),
            202);
  ASSERT_TRUE(eventually([&] { return hanging.load(); }));

  // Within its own session's bound, past what all sessions may hold: closed as a session
  // whose client reads nothing.
  const std::vector<std::pair<std::string, std::string>> overflowing = {
      {"a batch", "[" + big(3, 30000) + "," + big(4, 30000) + "]"},
      {"one reply", big(5, 50000)},
  };
  for (const auto& [what, body] : overflowing) {
    std::string id;
    auto stream = open_stream(&id);
    ASSERT_TRUE(stream) << what;
    EXPECT_EQ(status_of(post("/post?sessionId=" + id, body)), 202) << what;
    EXPECT_TRUE(stream->closed_by_peer()) << what;
    EXPECT_EQ(stream->received().find("event: message"), std::string::npos) << what;
  }

  released_ = true;
  ASSERT_TRUE(holder->read_until("]\n\n"));
  EXPECT_NE(holder->received().find("\"id\":2,"), std::string::npos);
  // A later reply goes out once the one before it is written, and given back.
  EXPECT_EQ(status_of(post("/post?sessionId=" + a, big(6, 10))), 202);
  ASSERT_TRUE(holder->read_until("\"id\":6,"));

  for (const auto& [what, body] : overflowing) {
    std::string id;
    auto stream = open_stream(&id);
    ASSERT_TRUE(stream) << what;
    EXPECT_EQ(status_of(post("/post?sessionId=" + id, body)), 202) << what;
    EXPECT_TRUE(stream->read_until(what == "a batch" ? "\"id\":4," : "\"id\":5,")) << what;
    EXPECT_EQ(status_of(post("/post?sessionId=" + id, big(7, 10))), 202) << what;
    EXPECT_TRUE(stream->read_until("\"id\":7,")) << what;
  }
}

TEST_F(SseServer, ABusyPortIsTheListensError) {
  listen(options());
  auto o = options();
  o.port = port_;
  auto second = SseServerTransport::listen(runtime_.executor(), o, [] { return SseServerTransport::MessageHandler(); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use");
}

TEST_F(SseServer, ShutdownClosesStreamsAndFreesThePort) {
  listen(options());
  auto stream = open_stream();
  ASSERT_TRUE(stream);
  Conn idle(port_);  // connected, never sends a request
  ASSERT_TRUE(idle.connected());
  server_->shutdown();
  boost::asio::co_spawn(runtime_.executor(), server_->wait_closed(), boost::asio::use_future).get();
  EXPECT_TRUE(stream->closed_by_peer());
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_FALSE(Conn(port_).connected());

  auto o = options();
  o.port = port_;
  auto again = SseServerTransport::listen(runtime_.executor(), o, [] { return SseServerTransport::MessageHandler(); });
  EXPECT_TRUE(again) << (again ? "" : again.error());
}

TEST_F(SseServer, WaitClosedReturnsOnceShutDownAndNotBefore) {
  listen(options());
  auto stream = open_stream();
  ASSERT_TRUE(stream);
  auto closed = boost::asio::co_spawn(runtime_.executor(), server_->wait_closed(), boost::asio::use_future);
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(open_stream());  // still serving

  server_->shutdown();
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  closed.get();
  EXPECT_TRUE(stream->closed_by_peer());
  // Once closed, at once.
  auto again = boost::asio::co_spawn(runtime_.executor(), server_->wait_closed(), boost::asio::use_future);
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
}

// A GET read just as shutdown collects what to close: the session it opens is closed too,
// or never opened, and the listener finishes closing.
TEST(SseServerShutdown, AStreamOpenedWhileShuttingDownIsClosed) {
  async::Runtime runtime{2, 1};
  auto no_replies = [] {
    return [](jsonrpc::Message) -> async::Task<std::optional<std::string>> { co_return std::nullopt; };
  };
  for (int round = 0; round < 300; ++round) {
    auto listening = SseServerTransport::listen(runtime.executor(), SseServerOptions{}, no_replies);
    ASSERT_TRUE(listening) << listening.error();
    auto server = *listening;
    Conn client(server->port());
    client.send("GET /sse HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n");
    // Most rounds shut down right after the session is registered, the rest at once.
    if (round % 4 != 0) {
      const auto guard = std::chrono::steady_clock::now() + 10s;
      while (server->session_count() == 0 && std::chrono::steady_clock::now() < guard) {
      }
    }
    server->shutdown();
    auto closed = boost::asio::co_spawn(runtime.executor(), server->wait_closed(), boost::asio::use_future);
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(client.closed_by_peer()) << "round " << round;
  }
}

TEST(SessionId, Is128RandomBitsInHex) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const auto id = random_session_id();
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
}  // namespace velkin::mcp::protocol
