#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "async/drive.hpp"
#include "async/timeout.hpp"
#include "net/detail/connect.hpp"
#include "script_server.hpp"

namespace velkin::net {
namespace {

using namespace std::chrono_literals;
using Kind = HttpError::Kind;
using async::Task;
using test::Gate;
using test::Peer;
using test::ScriptServer;

// Generous: only a guard against hangs.
constexpr auto kGuard = 10s;

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::InvalidUrl: return "InvalidUrl";
    case Kind::Resolve: return "Resolve";
    case Kind::Connect: return "Connect";
    case Kind::Tls: return "Tls";
    case Kind::Timeout: return "Timeout";
    case Kind::Io: return "Io";
    case Kind::Protocol: return "Protocol";
    case Kind::Cancelled: return "Cancelled";
  }
  return "?";
}

template <class T>
std::string describe(const HttpResult<T>& r) {
  return r ? std::string("success") : std::string(kind_name(r.error().kind)) + ": " + r.error().message;
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t refused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// `body` in chunks of `piece` bytes, with the last chunk.
std::string chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    std::ostringstream size;
    size << std::hex << part.size();
    out.append(size.str()).append("\r\n").append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// A body long enough to outgrow the first read's room, and not all one byte.
std::string long_body(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

class HttpClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return async::test::run_on(runtime_.executor(), std::move(task));
  }

  HttpResult<Response> send(Request r, std::chrono::milliseconds timeout = kGuard) {
    return run(client_.send(std::move(r), timeout));
  }
  HttpResult<Response> get(std::string url) { return send(Request{"GET", std::move(url), {}, {}}); }

  HttpResult<std::unique_ptr<ResponseStream>> open(std::string url, std::chrono::milliseconds timeout = kGuard) {
    return run(client_.open_stream(Request{"GET", std::move(url), {{"Accept", "text/event-stream"}}, {}}, timeout));
  }
  HttpResult<std::string> read(ResponseStream& s, std::optional<std::chrono::milliseconds> idle = kGuard) {
    return run(s.read_some(idle));
  }
  // Reads pieces onto `got` until it holds at least `n` bytes; each read must succeed and
  // not be the end of the body. Call under ASSERT_NO_FATAL_FAILURE.
  void read_at_least(ResponseStream& s, std::size_t n, std::string& got) {
    while (got.size() < n) {
      auto piece = read(s);
      ASSERT_TRUE(piece.has_value()) << describe(piece);
      ASSERT_FALSE(piece->empty());
      got += *piece;
    }
  }
  // Pieces until the body ends, or an error.
  HttpResult<std::string> read_rest(ResponseStream& s) {
    std::string all;
    for (;;) {
      auto piece = read(s);
      if (!piece) return piece;
      if (piece->empty()) return all;
      all += *piece;
    }
  }

  async::Runtime runtime_{2, 1};
  HttpClient client_{runtime_.executor()};
};

TEST_F(HttpClientTest, SendsTheRequestAsGivenWithHostAgentAndLength) {
  ScriptServer server(ScriptServer::answer("HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-Reply: yes\r\n\r\nhello"));
  Request req{"POST",
              "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/a/b?x=1#frag",
              {{"Content-Type", "application/json"}, {"X-Test", "v"}, {"Host", "evil"}, {"Content-Length", "99"}},
              "{}"};
  auto r = send(req);
  ASSERT_TRUE(r.has_value()) << describe(r);
  EXPECT_EQ(r->status, 201u);
  EXPECT_EQ(r->header("x-REPLY"), "yes");
  EXPECT_EQ(r->header("missing"), std::nullopt);
  EXPECT_EQ(r->body, "hello");

  ASSERT_EQ(server.requests().size(), 1u);
  const std::string sent = server.requests()[0];
  EXPECT_EQ(sent.rfind("POST /a/b?x=1 HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nUser-Agent: Velkin/0.1\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nX-Test: v\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nContent-Length: 2\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.substr(sent.size() - 6), "\r\n\r\n{}") << sent;
  for (const char* leak : {"secret", "user", "evil", "Content-Length: 99", "frag", "Authorization"}) {
    EXPECT_EQ(sent.find(leak), std::string::npos) << leak << " in " << sent;
  }
}

TEST_F(HttpClientTest, RefusesBadMethodsAndHeadersBeforeSending) {
  const std::string url = "http://127.0.0.1:" + std::to_string(refused_port()) + "/";
  const std::vector<Request> requests{
      {"GE T", url, {}, {}},
      {"", url, {}, {}},
      {"GET", url, {{"X-A", "v\r\nInjected: 1"}}, {}},
      {"GET", url, {{"X A", "v"}}, {}},
      {"GET", url, {{"X-A", std::string("a\0b", 3)}}, {}},
  };
  for (const auto& req : requests) {
    auto r = send(req);
    ASSERT_FALSE(r.has_value());
    // Protocol, not Connect: the check comes before any connection.
    EXPECT_EQ(r.error().kind, Kind::Protocol) << describe(r);
  }
}

struct FramingCase {
  const char* name;
  std::string method;
  std::string wire;
  unsigned status;
  std::string body;
};

class ResponseFraming : public HttpClientTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(ResponseFraming, ReadsTheWholeBody) {
  const auto& c = GetParam();
  ScriptServer server(ScriptServer::answer(c.wire));
  auto r = send(Request{c.method, server.url("/x"), {}, {}});
  ASSERT_TRUE(r.has_value()) << describe(r);
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseFraming,
    ::testing::Values(
        FramingCase{"content_length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 200, "abc"},
        FramingCase{"chunked", "GET",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n", 200,
                    "abcde"},
        FramingCase{"close_delimited", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", 200,
                    "until the end"},
        FramingCase{"interim_skipped", "GET",
                    "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200,
                    "ok"},
        FramingCase{"no_content", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        FramingCase{"server_error_is_a_response", "GET", "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nfail", 500,
                    "fail"},
        FramingCase{"head_has_no_body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200, ""},
        FramingCase{"large_body", "GET",
                    "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'z'), 200,
                    std::string(100000, 'z')},
        FramingCase{"large_chunked_body", "GET",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(long_body(300000), 1000), 200,
                    long_body(300000)},
        FramingCase{"large_close_delimited_body", "GET", "HTTP/1.1 200 OK\r\n\r\n" + long_body(300000), 200,
                    long_body(300000)}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  std::string wire;  // sent in full, then the connection closes
  Kind kind;
};

class ResponseFailure : public HttpClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ResponseFailure, FailsWithThisKind) {
  const auto& c = GetParam();
  ClientSettings settings;
  settings.max_body_bytes = 16;
  settings.max_header_bytes = 256;
  HttpClient client(runtime_.executor(), settings);
  ScriptServer server(ScriptServer::answer(c.wire));
  auto r = run(client.send(Request{"GET", server.url(), {}, {}}, kGuard));
  ASSERT_FALSE(r.has_value()) << "body: " << r->body;
  EXPECT_EQ(r.error().kind, c.kind) << describe(r);
  EXPECT_NE(r.error().message.find("127.0.0.1:" + std::to_string(server.port())), std::string::npos) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseFailure,
    ::testing::Values(
        FailureCase{"declared_body_over_limit", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'a'),
                    Kind::Protocol},
        FailureCase{"chunked_body_over_limit",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
                    Kind::Protocol},
        FailureCase{"close_delimited_over_limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(17, 'a'), Kind::Protocol},
        FailureCase{"head_over_limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(300, 'h') + "\r\n\r\n",
                    Kind::Protocol},
        FailureCase{"not_http", "HELLO THERE\r\n\r\n", Kind::Protocol},
        FailureCase{"bad_chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Kind::Protocol},
        FailureCase{"closed_before_answering", "", Kind::Io},
        FailureCase{"closed_inside_the_body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Kind::Io},
        FailureCase{"closed_inside_the_head", "HTTP/1.1 200 OK\r\nContent-", Kind::Io}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, InvalidUrlsFailWithoutAConnection) {
  for (const char* url : {"", "not a url", "/relative", "ftp://127.0.0.1/", "http://", "http://:80/",
                          "http://127.0.0.1:0/", "http://127.0.0.1:70000/", "http://exa mple.com/"}) {
    auto r = get(url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().kind, Kind::InvalidUrl) << url << " -> " << describe(r);
  }
  auto r = get("ftp://user:secret@host/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.find("secret"), std::string::npos) << r.error().message;
}

TEST_F(HttpClientTest, RefusedConnectionIsConnect) {
  const auto port = refused_port();
  auto r = get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Connect) << describe(r);
  EXPECT_NE(r.error().message.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << describe(r);
}

TEST_F(HttpClientTest, UnknownHostIsResolve) {
  auto r = get("http://no-such-host.invalid/");
  ASSERT_FALSE(r.has_value());
  if (r.error().kind == Kind::Timeout) GTEST_SKIP() << "the system resolver did not answer";
  EXPECT_EQ(r.error().kind, Kind::Resolve) << describe(r);
}

TEST(ConnectAny, ARefusedAddressFallsThroughToTheNext) {
  boost::asio::io_context io;
  namespace ip = boost::asio::ip;
  ip::tcp::acceptor listening(io, {ip::make_address("127.0.0.1"), 0});
  const std::vector<ip::tcp::endpoint> endpoints{{ip::make_address("127.0.0.1"), refused_port()},
                                                 listening.local_endpoint()};
  boost::beast::tcp_stream stream(io);
  boost::system::error_code result = boost::asio::error::would_block;
  auto body = [&]() -> Task<void> { result = co_await detail::connect_any(stream, endpoints); };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run_for(kGuard);
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(stream.socket().remote_endpoint(), listening.local_endpoint());
}

TEST_F(HttpClientTest, APeerThatNeverAnswersTimesOutAndIsHungUpOn) {
  std::atomic<bool> saw_close{false};
  ScriptServer server([&](Peer& peer) {
    peer.read_request();
    saw_close = peer.wait_closed();
  });
  // Long enough to connect and send on a loaded machine: the peer must see the hang-up.
  auto r = send(Request{"GET", server.url(), {}, {}}, 1000ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Timeout) << describe(r);
  EXPECT_NE(r.error().message.find("1000 ms"), std::string::npos) << describe(r);
  server.join();  // the script has seen the end of the connection
  EXPECT_TRUE(saw_close);
}

TEST_F(HttpClientTest, CancellingTheCallerClosesTheConnection) {
  std::atomic<bool> saw_close{false};
  Gate requested;
  ScriptServer server([&](Peer& peer) {
    peer.read_request();
    requested.open();
    saw_close = peer.wait_closed();
  });
  // The caller gives up once its request is out and it waits for the answer.
  async::test::Cancellable<HttpResult<Response>> call(runtime_.executor(),
                                                      client_.send(Request{"GET", server.url(), {}, {}}, 1h));
  ASSERT_TRUE(requested.wait());
  call.cancel();
  auto r = async::test::finish(call.future());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Cancelled) << describe(r);
  server.join();
  EXPECT_TRUE(saw_close);
}

TEST_F(HttpClientTest, ServesConcurrentCallsFromOneClient) {
  constexpr int kCalls = 6;
  ScriptServer server(ScriptServer::answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), kCalls);
  std::vector<std::future<HttpResult<Response>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(async::test::start(runtime_.executor(), client_.send(Request{"GET", server.url(), {}, {}}, kGuard)));
  }
  for (auto& f : calls) {
    auto r = async::test::finish(f);
    ASSERT_TRUE(r.has_value()) << describe(r);
    EXPECT_EQ(r->body, "ok");
  }
}

// --- streams ------------------------------------------------------------------------------

TEST_F(HttpClientTest, ChunkedStreamYieldsPiecesAsTheyArrive) {
  Gate first_read, second_read;
  ScriptServer server([&](Peer& peer) {
    peer.read_request();
    peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    peer.write("4\r\nabcd\r\n");
    if (!first_read.wait()) return;
    peer.write("3\r\nefg\r\n");
    if (!second_read.wait()) return;
    peer.write("0\r\n\r\n");
  });
  auto s = open(server.url("/sse"));
  ASSERT_TRUE(s.has_value()) << describe(s);
  EXPECT_EQ((*s)->status(), 200u);
  EXPECT_EQ((*s)->header("content-type"), "text/event-stream");

  std::string got;
  ASSERT_NO_FATAL_FAILURE(read_at_least(**s, 4, got));
  EXPECT_EQ(got, "abcd");
  first_read.open();
  got.clear();
  ASSERT_NO_FATAL_FAILURE(read_at_least(**s, 3, got));
  EXPECT_EQ(got, "efg");
  second_read.open();
  auto end = read(**s);
  ASSERT_TRUE(end.has_value()) << describe(end);
  EXPECT_EQ(*end, "");
  EXPECT_EQ(read(**s), std::string()) << "the end stays the end";
}

// A read takes what the socket holds, up to 64 KiB and more while a body keeps the buffer
// full, so a 4 MiB body comes in few pieces.
TEST_F(HttpClientTest, ABigBodyComesInFewPieces) {
  const std::string body = long_body(4 << 20);
  ScriptServer server(ScriptServer::answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                           "\r\n\r\n" + body));
  auto s = open(server.url());
  ASSERT_TRUE(s.has_value()) << describe(s);
  std::string got;
  int pieces = 0;
  for (;;) {
    auto piece = read(**s);
    ASSERT_TRUE(piece.has_value()) << describe(piece);
    if (piece->empty()) break;
    got += *piece;
    ++pieces;
  }
  EXPECT_EQ(got, body);
  EXPECT_LT(pieces, 512) << "a piece should hold 8 KiB or more on average";
}

// Chunks already received are one piece, not a read (and a hand-off between threads) each.
TEST_F(HttpClientTest, ChunksReceivedTogetherComeAsOnePiece) {
  Gate read_done;
  std::string chunks;
  for (int i = 0; i < 100; ++i) chunks += "a\r\n0123456789\r\n";
  ScriptServer server([&](Peer& peer) {
    peer.read_request();
    peer.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
    if (!read_done.wait()) return;
    peer.write("0\r\n\r\n");
  });
  auto s = open(server.url());
  ASSERT_TRUE(s.has_value()) << describe(s);
  std::string got;
  int pieces = 0;
  while (got.size() < 1000) {
    auto piece = read(**s);
    ASSERT_TRUE(piece.has_value()) << describe(piece);
    ASSERT_FALSE(piece->empty());
    got += *piece;
    ++pieces;
  }
  read_done.open();
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_LE(pieces, 2);
  EXPECT_EQ(read(**s), std::string());
}

// Beast bounds neither a chunk header nor the trailer, so the client holds them to the head's
// limit instead of buffering one that never ends for as long as the peer sends.
TEST_F(HttpClientTest, AChunkHeaderOrTrailerThatNeverEndsIsRefused) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(4 << 20, 'x');
  for (const std::string& wire : {head + "1;" + endless, head + "1\r\na\r\n0\r\nX-Trailer: " + endless}) {
    ScriptServer server(ScriptServer::answer(wire), 2);
    const std::string expected =
        "invalid HTTP response from 127.0.0.1:" + std::to_string(server.port()) + ": a chunk header or trailer over 65536 bytes";
    auto sent = get(server.url());
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, Kind::Protocol) << describe(sent);
    EXPECT_EQ(sent.error().message, expected);
    auto s = open(server.url());
    ASSERT_TRUE(s.has_value()) << describe(s);
    auto streamed = read_rest(**s);
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().kind, Kind::Protocol) << describe(streamed);
    EXPECT_EQ(streamed.error().message, expected);
  }
}

// The timer of our end of the established connection to 127.0.0.1:`port`, from the
// kernel's table: its kind ("tr": 2 for keep-alive or a delayed ACK) and the clock ticks
// until it fires (1/100 s); nullopt when there is no such connection.
std::optional<std::pair<int, long>> client_timer(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues, timer;
    fields >> slot >> local >> rem >> state >> queues >> timer;
    if (rem != remote || state != "01") continue;
    const auto colon = timer.find(':');
    if (colon == std::string::npos) continue;
    return std::pair{std::stoi(timer.substr(0, colon), nullptr, 16), std::stol(timer.substr(colon + 1), nullptr, 16)};
  }
  return std::nullopt;
}

// A stream may stay idle for hours; keep-alive probes tell a vanished peer from a quiet one.
TEST_F(HttpClientTest, StreamConnectionsProbeAnIdlePeer) {
  if (!std::filesystem::exists("/proc/net/tcp")) GTEST_SKIP() << "no /proc/net/tcp to read the connection's timer from";
  Gate done;
  ScriptServer server([&](Peer& peer) {
    peer.read_request();
    peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n");
    done.wait();
  });
  auto s = open(server.url("/sse"));
  ASSERT_TRUE(s.has_value()) << describe(s);
  // Keep-alive's first probe is about 30 s away; a delayed ACK would be milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  std::optional<std::pair<int, long>> timer;
  while (std::chrono::steady_clock::now() < deadline) {
    timer = client_timer(server.port());
    if (timer && timer->first == 2 && timer->second > 1000) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(timer) << "no connection to port " << server.port();
  EXPECT_EQ(timer->first, 2);
  EXPECT_GT(timer->second, 1000);  // more than 10 s
  EXPECT_LE(timer->second, 3000);  // at most 30 s
  done.open();
}

TEST_F(HttpClientTest, CloseDelimitedStreamEndsWithTheConnection) {
  Gate first_read;
  ScriptServer server([&](Peer& peer) {
    peer.read_request();
    peer.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n");
    if (!first_read.wait()) return;
    peer.write("data: 2\n\n");
  });
  auto s = open(server.url("/sse"));
  ASSERT_TRUE(s.has_value()) << describe(s);
  std::string got;
  ASSERT_NO_FATAL_FAILURE(read_at_least(**s, 9, got));
  EXPECT_EQ(got, "data: 1\n\n");
  first_read.open();
  EXPECT_EQ(read_rest(**s), std::string("data: 2\n\n"));
}

TEST_F(HttpClientTest, AStalledStreamTimesOutOnItsIdleLimitAndStaysClosed) {
  std::atomic<bool> saw_close{false};
  ScriptServer server([&](Peer& peer) {
    peer.read_request();
    peer.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n");
    saw_close = peer.wait_closed();
  });
  auto s = open(server.url());
  ASSERT_TRUE(s.has_value()) << describe(s);
  EXPECT_EQ(read(**s), std::string("x"));
  auto stalled = read(**s, 50ms);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, Kind::Timeout) << describe(stalled);
  auto after = read(**s);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, Kind::Timeout) << describe(after);
  server.join();
  EXPECT_TRUE(saw_close);
}

TEST_F(HttpClientTest, ClosingAStreamEndsAPendingReadWithCancelled) {
  ScriptServer server([&](Peer& peer) {
    peer.read_request();
    peer.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    peer.wait_closed();
  });
  auto s = open(server.url());
  ASSERT_TRUE(s.has_value()) << describe(s);
  auto pending = async::test::start(runtime_.executor(), (*s)->read_some(std::nullopt));
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);  // let the read get under way; either order must end it
    (*s)->close();
  });
  auto r = async::test::finish(pending);
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Cancelled) << describe(r);
  auto after = read(**s);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, Kind::Cancelled);
}

TEST_F(HttpClientTest, CancellingAReadThroughWithTimeoutEndsItWithCancelled) {
  ScriptServer server([&](Peer& peer) {
    peer.read_request();
    peer.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    peer.wait_closed();
  });
  auto s = open(server.url());
  ASSERT_TRUE(s.has_value()) << describe(s);
  auto body = [](ResponseStream& stream, std::optional<HttpResult<std::string>>& out) -> Task<void> {
    out = co_await stream.read_some(std::nullopt);
  };
  std::optional<HttpResult<std::string>> inner;
  auto outer = run(async::with_timeout(50ms, body(**s, inner)));
  EXPECT_FALSE(outer.has_value());
  ASSERT_TRUE(inner.has_value());
  ASSERT_FALSE(inner->has_value());
  EXPECT_EQ(inner->error().kind, Kind::Cancelled) << describe(*inner);
}

TEST_F(HttpClientTest, OpenStreamTimesOutWhenTheHeadNeverComes) {
  ScriptServer server([&](Peer& peer) {
    peer.read_request();
    peer.write("HTTP/1.1 200 OK\r\n");
    peer.wait_closed();
  });
  auto s = open(server.url(), 100ms);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, Kind::Timeout) << describe(s);
}

TEST_F(HttpClientTest, StreamsHaveNoBodyLimit) {
  ClientSettings settings;
  settings.max_body_bytes = 4;
  HttpClient client(runtime_.executor(), settings);
  ScriptServer server(ScriptServer::answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"));
  auto s = run(client.open_stream(Request{"GET", server.url(), {}, {}}, kGuard));
  ASSERT_TRUE(s.has_value()) << describe(s);
  EXPECT_EQ(read_rest(**s), std::string("0123456789"));
}

TEST_F(HttpClientTest, AZeroTimeLimitFailsAtOnceWithoutConnecting) {
  ScriptServer server(ScriptServer::answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  auto sent = send(Request{"POST", server.url(), {}, "{}"}, 0ms);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, Kind::Timeout) << describe(sent);
  EXPECT_EQ(sent.error().message, "the exchange with 127.0.0.1:" + std::to_string(server.port()) + " timed out after 0 ms");
  auto opened = open(server.url(), 0ms);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, Kind::Timeout) << describe(opened);
  server.join();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, ARedirectIsAnAnswerAndIsNotFollowed) {
  ScriptServer target(ScriptServer::answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nmoved!"));
  ScriptServer server(ScriptServer::answer("HTTP/1.1 302 Found\r\nLocation: " + target.url("/elsewhere") +
                                           "\r\nContent-Length: 5\r\n\r\nfound"));
  auto r = send(Request{"POST", server.url(), {{"Authorization", "Bearer k"}}, "{}"});
  ASSERT_TRUE(r.has_value()) << describe(r);
  EXPECT_EQ(r->status, 302u);
  EXPECT_EQ(r->body, "found");
  target.join();
  EXPECT_TRUE(target.requests().empty());
}

}  // namespace
}  // namespace velkin::net
