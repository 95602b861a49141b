/*
 * Runs a loopback HTTP and WebSocket server on coroutines. `accept_loop` gives each socket a
 * strand and a `run_session`, which answers requests until an accepted upgrade moves the stream
 * into `run_bridge`. There one loop reads frames for `handle_frame` while a second coroutine
 * writes what `Connection` has queued. The accept loop, the sessions and the writers each register
 * a closer in `BridgeShared`, whose mutex guards the lists of sessions and connections. `stop`
 * sets `stopping`, runs the closers and waits for the session list to empty; from then on nothing
 * new can register.
 */
#include "bridge_server.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge_protocol.hpp"
#include "utils/logging.hpp"

namespace velkin::test_host {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Makes each awaited operation return its error code in a tuple instead of throwing, so the loops
// below can treat a closed socket as an ordinary end.
constexpr auto use_result = asio::as_tuple(asio::use_awaitable);

// Joins several lambdas into one visitor, so `std::visit` picks the call operator by the message's
// type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the bases from the constructor arguments, since the type of a lambda cannot be written
// out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// One page on the bridge socket. Everything but `send`, `deliver` and `close` runs on the
// connection's strand (the socket's executor), where its two coroutines run.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `ws_` is declared before `wake_` and so is ready when the timer takes its executor; the order
  // of the members matters here.
  Connection(websocket::stream<beast::tcp_stream> ws, std::string label)
      : ws_(std::move(ws)), label_(std::move(label)), wake_(ws_.get_executor()) {}

  const std::string& label() const { return label_; }
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  // Callable from any thread: the queue is touched only in the posted handler, on the strand.
  // `self` keeps the connection alive until that handler has run.
  void send(std::string text) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->enqueue(std::move(text));
    });
  }

  // The subscriptions are looked up on the strand, so they need no lock. The pages share one
  // frame, and only a subscribed page copies the text into its outbox. A page holding ids 1 and 4
  // for the same event gets one frame, because the loop returns at the first match.
  void deliver(const std::string& event, std::shared_ptr<const std::string> frame) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), event, frame = std::move(frame)] {
      for (const auto& [id, subscribed] : self->subscriptions_) {
        if (subscribed == event) return self->enqueue(*frame);  // once per page
      }
    });
  }

  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->close_now(); });
  }

  // Runs on the strand and does nothing the second time. Cancelling the timer wakes an idle
  // writer, which then sees `closed_` and ends; closing the socket ends a pending read or write.
  // The shutdown error is ignored, as the peer may have gone already.
  void close_now() {
    if (closed_) return;
    closed_ = true;
    wake_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  // Ids count up from 1 for each connection and are not reused: after 1 and 2, removing 1 still
  // makes the next one 3.
  std::int64_t subscribe(std::string event) {
    const auto id = next_listener_++;
    subscriptions_.emplace(id, std::move(event));
    return id;
  }

  // An id that is unknown, or that belongs to another event, leaves the subscriptions as they are.
  void unsubscribe(const std::string& event, const Json& id) {
    // Keeps `get` from throwing on a string or cutting a fraction down to some other listener's
    // id.
    if (!id.is_number_integer()) return;
    const auto it = subscriptions_.find(id.get<std::int64_t>());
    if (it != subscriptions_.end() && it->second == event) subscriptions_.erase(it);
  }

  // Drains the outbox; ends when the connection closes.
  async::Task<void> write_loop() {
    // Holds the connection across every suspension, whoever else lets go of it meanwhile.
    auto self = shared_from_this();
    while (!closed_) {
      if (outbox_.empty()) {
        // The wait has no deadline of its own; it ends when `enqueue` or `close_now` cancels it.
        // Its result is dropped because the loop checks `closed_` and the outbox again. Both run
        // on this strand, so no wake-up can slip in between the empty check and the wait.
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(use_result);
        continue;
      }
      // The local owns the bytes until the write completes. A stream allows one write at a time,
      // which holds because only this loop sends messages.
      auto text = std::move(outbox_.front());
      outbox_.pop_front();
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_result);
      if (ec) {
        LOG_DEBUG("Bridge write to window {} failed: {}", label_, ec.message());
        // Sets `closed_`, which ends the loop; frames still in the outbox are not sent.
        close_now();
      }
    }
  }

 private:
  // Text that arrives after the close is dropped. Cancelling a timer nobody waits on does nothing,
  // so a busy writer is not disturbed.
  void enqueue(std::string text) {
    if (closed_) return;
    outbox_.push_back(std::move(text));
    wake_.cancel();
  }

  websocket::stream<beast::tcp_stream> ws_;
  const std::string label_;
  asio::steady_timer wake_;  // the writer waits on it while the outbox is empty
  std::deque<std::string> outbox_;
  // Listener id to event name; several ids may name the same event.
  std::map<std::int64_t, std::string> subscriptions_;
  std::int64_t next_listener_ = 1;
  bool closed_ = false;
};

}  // namespace

namespace detail {

// State shared by the server object and its coroutines, which hold it by `shared_ptr`, so it
// outlasts a `BridgeServer` destroyed while one still runs. `mutex` guards `stopping`,
// `next_session`, `sessions` and `connections`.
struct BridgeShared {
  BridgeShared(async::Executor ex, framework::HeadlessApp& a, BridgeServer::Config c)
      : executor(std::move(ex)), app(a), config(std::move(c)), acceptor(asio::make_strand(executor)) {}

  async::Executor executor;
  framework::HeadlessApp& app;
  const BridgeServer::Config config;
  // Has a strand of its own, where `accept_loop` runs and its closer is posted, so closing cannot
  // race with a pending accept.
  tcp::acceptor acceptor;
  // Written once in `start` before the accept loop is spawned, and only read afterwards, hence
  // without the lock.
  std::uint16_t port = 0;

  // Every running coroutine, with what ends it early; `stop` waits until none is left.
  std::mutex mutex;
  std::condition_variable idle;
  // Goes from false to true once. It is tested under the same lock as each insertion, so a session
  // is either in the map that `stop` copies or is refused.
  bool stopping = false;
  std::uint64_t next_session = 1;
  std::map<std::uint64_t, std::function<void()>> sessions;
  // Weak, so this list does not keep a closed page alive.
  std::vector<std::weak_ptr<Connection>> connections;

  // 0 once stopping: the caller ends at once.
  std::uint64_t add_session(std::function<void()> closer) {
    std::lock_guard lock(mutex);
    if (stopping) return 0;
    const auto id = next_session++;
    sessions.emplace(id, std::move(closer));
    return id;
  }
  // Also prunes expired connections. The one whose coroutine is just ending may still be held, so
  // its entry can stay until a later removal.
  void remove_session(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      sessions.erase(id);
      std::erase_if(connections, [](const auto& c) { return c.expired(); });
    }
    // Notified after the lock is released, so the waiter in `stop` does not wake only to block on
    // it.
    idle.notify_all();
  }
  bool add_connection(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    connections.push_back(c);
    return true;
  }
  // Returns owning pointers, so callers can use the connections without holding the mutex.
  std::vector<std::shared_ptr<Connection>> live_connections() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Connection>> out;
    for (const auto& w : connections) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }
};

}  // namespace detail

namespace {

using detail::BridgeShared;
using Shared = std::shared_ptr<BridgeShared>;

// Counts a coroutine as running for as long as it lives.
class SessionGuard {
 public:
  // The closer must be callable from any thread, since `stop` runs it on its caller's. Test the
  // guard right after building it: when false, nothing was registered and the coroutine has to
  // end.
  SessionGuard(BridgeShared& shared, std::function<void()> closer)
      : shared_(shared), id_(shared.add_session(std::move(closer))) {}
  ~SessionGuard() {
    if (id_ != 0) shared_.remove_session(id_);
  }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  explicit operator bool() const { return id_ != 0; }

 private:
  // A plain reference is enough: a coroutine's locals are destroyed before its parameters, and its
  // `Shared` parameter keeps the state alive.
  BridgeShared& shared_;
  std::uint64_t id_;
};

// Call it once the body is set: `prepare_payload` works out the length headers from the body as it
// then is.
template <class Body>
void finish(http::response<Body>& res, unsigned version, bool keep_alive, std::string_view type) {
  res.version(version);
  res.keep_alive(keep_alive);
  res.set(http::field::server, "velkin-test-host");
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.prepare_payload();
}

// The generator hides the body type, so text and file responses can leave `handle_request` through
// the same return type.
http::message_generator text_response(http::status status, unsigned version, bool keep_alive, std::string body,
                                      std::string_view type = "text/plain; charset=utf-8") {
  http::response<http::string_body> res{status, version};
  res.body() = std::move(body);
  finish(res, version, keep_alive, type);
  return res;
}

// Gives `nullopt` when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// The two built-in paths are tested before the folder, so a file of the same name there would not
// be served. HEAD is refused too, like every method but GET.
http::message_generator handle_request(const BridgeShared& shared, const http::request<http::string_body>& req) {
  const auto version = req.version();
  const bool keep_alive = req.keep_alive();
  if (req.method() != http::verb::get) {
    auto res = text_response(http::status::method_not_allowed, version, keep_alive, "GET only\n");
    return res;
  }
  if (target_path(req.target()) == kWindowsPath) {
    if (!has_token(req.target(), shared.config.token)) {
      return text_response(http::status::forbidden, version, keep_alive, "Bad token\n");
    }
    // Calling an empty `std::function` would throw, so an unset callback answers with an empty
    // object.
    const Json states = shared.config.window_states ? shared.config.window_states() : Json::object();
    return text_response(http::status::ok, version, keep_alive, states.dump(), "application/json");
  }
  if (target_path(req.target()) == kBridgeScriptPath) {
    return text_response(http::status::ok, version, keep_alive, shared.config.bridge_script,
                         mime_type("bridge.js"));
  }
  const auto file = resolve_asset(shared.config.dist, req.target());
  if (!file) return text_response(http::status::not_found, version, keep_alive, "Not found\n");
  // Compares the file name alone, so an index.html in a subfolder gets the script too. The page is
  // read whole because the injection changes its text and length.
  if (file->filename() == "index.html") {
    auto html = read_file(*file);
    if (!html) return text_response(http::status::internal_server_error, version, keep_alive, "Unreadable\n");
    return text_response(http::status::ok, version, keep_alive, inject_bridge_script(std::move(*html)),
                         mime_type(*file));
  }
  // Other files are streamed from disk as they are sent. Opening comes before the response is
  // built, so a failure can still become a 500.
  http::file_body::value_type body;
  beast::error_code ec;
  body.open(file->c_str(), beast::file_mode::scan, ec);
  if (ec) return text_response(http::status::internal_server_error, version, keep_alive, "Unreadable\n");
  http::response<http::file_body> res{http::status::ok, version, std::move(body)};
  finish(res, version, keep_alive, mime_type(*file));
  return res;
}

// Runs on the connection's strand. A frame without an id is dropped, since no reply could be
// matched to it; one with an id but a bad message gets an error reply.
void handle_frame(BridgeShared& shared, const std::shared_ptr<Connection>& conn, std::string_view text) {
  auto frame = parse_frame(text);
  if (!frame) {
    LOG_WARN("Dropped a bridge frame without id from window {}", conn->label());
    return;
  }
  const Json& id = frame->id;
  if (!frame->message) {
    conn->send(reply_frame(id, tl::unexpected("Malformed bridge message: " + frame->message.error())));
    return;
  }
  // Asked again for each listen and unlisten message, not once per connection.
  const auto may_listen = [&] { return shared.app.allows(conn->label(), framework::PageOperation::Listen); };
  const auto refuse_listen = [&] {
    conn->send(reply_frame(id, tl::unexpected("Listening to events is not allowed in window " + conn->label())));
  };
  std::visit(Overloaded{
                 [&](InvokeMessage& m) {
                   // Weak, so a slow command does not keep a closed page alive; its reply is then
                   // dropped. `id` is captured by copy because `frame` is gone by the time the
                   // responder may fire.
                   std::weak_ptr<Connection> weak = conn;
                   framework::InvokeCall call{std::move(m.command), std::move(m.args), conn->label(),
                                              [weak, id](framework::Reply reply) {
                                                if (auto c = weak.lock()) c->send(reply_frame(id, std::move(reply)));
                                              }};
                   // The reply comes back through the main thread, behind the events.
                   shared.app.invoke_from_page(std::move(call));
                 },
                 [&](ListenMessage& m) {
                   if (!may_listen()) return refuse_listen();
                   // Already on the strand, so the subscription is in place before its reply is
                   // queued.
                   conn->send(reply_frame(id, Json(conn->subscribe(std::move(m.event)))));
                 },
                 [&](UnlistenMessage& m) {
                   if (!may_listen()) return refuse_listen();
                   conn->unsubscribe(m.event, m.id);
                   // The reply is null whether or not a subscription was removed.
                   conn->send(reply_frame(id, Json(nullptr)));
                 },
                 [&](UnavailableMessage&) { conn->send(reply_frame(id, tl::unexpected(std::string(kNotAvailable)))); },
             },
             *frame->message);
}

async::Task<void> run_bridge(Shared shared, beast::tcp_stream stream, http::request<http::string_body> req,
                             std::string label) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  beast::get_lowest_layer(ws).expires_never();  // the WebSocket keeps its own timeouts
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto conn = std::make_shared<Connection>(std::move(ws), std::move(label));
  // `run_session` has already read the upgrade request from the socket, so it is passed in rather
  // than read again.
  auto [ec] = co_await conn->ws().async_accept(req, use_result);
  if (ec) {
    LOG_WARN("Bridge handshake failed: {}", ec.message());
    co_return;
  }
  // False once the server is stopping: `stop` may have taken its list of connections already and
  // would miss this one.
  if (!shared->add_connection(conn)) {
    conn->close_now();
    co_return;
  }
  LOG_INFO("Page of window {} connected", conn->label());

  // Takes its state as parameters, which are copied into the coroutine's frame. Captures would
  // live in this lambda, which can be gone while the writer still runs. It has a guard of its own
  // because it can outlast the read loop.
  auto writer = [](Shared shared, std::shared_ptr<Connection> conn) -> async::Task<void> {
    SessionGuard guard(*shared, [conn] { conn->close(); });
    if (!guard) {
      conn->close_now();
      co_return;
    }
    co_await conn->write_loop();
  };
  async::spawn(conn->ws().get_executor(), writer(shared, conn), "bridge writer");

  beast::flat_buffer buffer;
  while (true) {
    auto [rec, n] = co_await conn->ws().async_read(buffer, use_result);
    if (rec) {
      if (rec != websocket::error::closed && rec != asio::error::operation_aborted) {
        LOG_DEBUG("Bridge read from window {} ended: {}", conn->label(), rec.message());
      }
      break;
    }
    // Binary messages are skipped. The buffer is emptied either way, or the next message would be
    // appended to this one.
    if (conn->ws().got_text()) handle_frame(*shared, conn, beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
  }
  LOG_INFO("Page of window {} disconnected", conn->label());
  // Ends the writer as well; otherwise it would go on waiting for frames and its session would
  // stay registered.
  conn->close_now();
}

// Serves requests on one socket, one after another, until an error, a request without keep-alive
// or an upgrade. The closer posts to the strand because `stop` calls it from another thread.
async::Task<void> run_session(Shared shared, tcp::socket socket) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  std::weak_ptr<beast::tcp_stream> weak = stream;
  SessionGuard guard(*shared, [weak] {
    if (auto s = weak.lock()) {
      asio::post(s->get_executor(), [weak] {
        if (auto s = weak.lock()) s->close();
      });
    }
  });
  if (!guard) co_return;

  beast::flat_buffer buffer;
  while (true) {
    // Set anew for each request, it spans the wait, the read and the response. A kept-alive
    // connection that stays idle is dropped after 30 seconds.
    stream->expires_after(30s);
    // A parser handles a single message, so each request gets a new one. `buffer` lives outside
    // the loop because it may already hold the start of the next request.
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    auto [ec, n] = co_await http::async_read(*stream, buffer, parser, use_result);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted && ec != beast::error::timeout) {
        LOG_DEBUG("HTTP read failed: {}", ec.message());
      }
      break;
    }
    auto req = parser.release();
    if (websocket::is_upgrade(req)) {
      auto label = check_upgrade(req.target(), req[http::field::origin], shared->config.token, shared->port);
      if (!label) {
        LOG_WARN("Refused a bridge connection: {}", refusal_message(label.error()));
        auto refused = text_response(http::status::forbidden, req.version(), false,
                                     std::string(refusal_message(label.error())) + "\n");
        co_await beast::async_write(*stream, std::move(refused), use_result);
        break;
      }
      stream->expires_never();
      co_await run_bridge(shared, std::move(*stream), std::move(req), std::move(*label));
      // Returns instead of breaking: the stream has been moved away, and the shutdown below is not
      // for it.
      co_return;
    }
    const bool keep_alive = req.keep_alive();
    auto response = handle_request(*shared, req);
    auto [wec, wn] = co_await beast::async_write(*stream, std::move(response), use_result);
    if (wec || !keep_alive) break;
  }
  beast::error_code ignored;
  // Closes only the sending side, so the client can still read the last response to its end.
  stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
}

async::Task<void> accept_loop(Shared shared) {
  // Weak, because the closer is stored inside the shared state; an owning capture would make that
  // state keep itself alive.
  SessionGuard guard(*shared, [weak = std::weak_ptr(shared)] {
    if (auto s = weak.lock()) {
      asio::post(s->acceptor.get_executor(), [s] {
        beast::error_code ignored;
        s->acceptor.close(ignored);
      });
    }
  });
  if (!guard) co_return;
  while (true) {
    // Each connection gets a strand of its own on the worker pool.
    async::Executor strand = asio::make_strand(shared->executor);
    // The new socket takes this strand as its executor, so its operations and its session run on
    // the same one.
    auto [ec, socket] = co_await shared->acceptor.async_accept(strand, use_result);
    if (ec) {
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
        LOG_ERROR("Accept failed: {}", ec.message());
      }
      co_return;
    }
    async::spawn(strand, run_session(shared, std::move(socket)), "bridge session");
  }
}

}  // namespace

BridgeServer::BridgeServer(std::shared_ptr<detail::BridgeShared> shared) : shared_(std::move(shared)) {}

BridgeServer::~BridgeServer() { stop(); }

// Opens, binds and listens before returning, so a failure reaches the caller; each step is skipped
// once `ec` is set.
tl::expected<std::unique_ptr<BridgeServer>, std::string> BridgeServer::start(async::Executor executor,
                                                                             framework::HeadlessApp& app,
                                                                             Config config) {
  auto shared = std::make_shared<detail::BridgeShared>(executor, app, std::move(config));
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  shared->acceptor.open(endpoint.protocol(), ec);
  if (!ec) shared->acceptor.bind(endpoint, ec);
  if (!ec) shared->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected("Cannot listen on 127.0.0.1: " + ec.message());
  // Binding to port 0 let the system choose, so the real number is read back. It must be set
  // before the accept loop starts, since `check_upgrade` is given it.
  shared->port = shared->acceptor.local_endpoint().port();
  async::spawn(shared->acceptor.get_executor(), accept_loop(shared), "bridge accept");
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(shared)));
}

std::uint16_t BridgeServer::port() const { return shared_->port; }

// Builds the frame once for all pages, and not at all when none is connected.
void BridgeServer::deliver(const std::string& event, const framework::Json& payload) {
  auto connections = shared_->live_connections();
  if (connections.empty()) return;
  auto frame = std::make_shared<const std::string>(event_frame(event, payload));
  for (const auto& c : connections) c->deliver(event, frame);
}

// Only the first call does the work; a later one returns at once without waiting. Do not call it
// from the pool's only free thread, since the sessions need one to end on.
void BridgeServer::stop() {
  std::vector<std::function<void()>> closers;
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->stopping = true;
    // Copied so that the closers run without the mutex, which ending sessions need in order to
    // leave the map.
    for (const auto& [id, closer] : shared_->sessions) closers.push_back(closer);
  }
  // Outside the block above, because `live_connections` locks the same non-recursive mutex.
  connections = shared_->live_connections();
  for (const auto& closer : closers) closer();
  for (const auto& c : connections) c->close();
  connections.clear();
  std::unique_lock lock(shared_->mutex);
  // The wait releases the mutex while it sleeps, so `remove_session` can get in. After 5 seconds
  // it gives up with a warning.
  if (!shared_->idle.wait_for(lock, 5s, [this] { return shared_->sessions.empty(); })) {
    LOG_WARN("{} bridge sessions still running at shutdown", shared_->sessions.size());
  }
}

}  // namespace velkin::test_host
