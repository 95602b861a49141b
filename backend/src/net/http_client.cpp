#include "net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <tuple>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include "async/detail/posted_completion.hpp"
#include "net/detail/connect.hpp"
#include "net/url.hpp"
#include "utils/logging.hpp"
#include "utils/memory.hpp"
#include "utils/redact.hpp"

namespace velkin::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;
using Kind = HttpError::Kind;
using detail::kAsTuple;

// Reads start at kFirstReadBytes a call and go up to kReadBytes once a body keeps the
// buffer full; a stream's piece has room for one read.
constexpr std::size_t kFirstReadBytes = 64 * 1024;
constexpr std::size_t kReadBytes = 512 * 1024;
constexpr int kReadsInARow = 16;
constexpr int kMaxInterimResponses = 16;
// The longest header name or value Beast can hold (its offsets are 16 bits, with ": " and CRLF).
constexpr std::size_t kMaxFieldBytes = 65533;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

bool is_token(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool is_field_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HttpError error(Kind kind, std::string message) { return HttpError{kind, std::move(message)}; }

// A URL as messages show it: without credentials, and not at any length.

// Why a connection was stopped from outside its body.
enum class Stop : std::uint8_t { None, Timeout, Cancelled, Closed };

using Parser = http::response_parser<http::buffer_body>;
using TlsStream = ssl::stream<beast::tcp_stream>;

// One connection. Everything here is touched only on `strand`.
struct Connection {
  Connection(const async::Executor& ex, std::string where_)
      : strand(asio::make_strand(ex)), resolver(strand), where(std::move(where_)) {
    // Beast reads as much as the buffer has room for; an empty one grows by 512 bytes,
    // which made a 4 MiB reply take 8,192 reads.
    buffer.reserve(kFirstReadBytes);
  }

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // Closes the socket, so that whatever the body waits for ends now. The first reason sticks.
  void halt(Stop why) {
    if (stop != Stop::None) return;
    stop = why;
    resolver.cancel();
    if (tls || plain) lowest().close();
  }

  // Set when the connection was halted: the error every operation reports from then on.
  std::optional<HttpError> stopped() const {
    switch (stop) {
      case Stop::None: return std::nullopt;
      case Stop::Timeout: return error(Kind::Timeout, "the exchange with " + where + " timed out");
      case Stop::Cancelled: return error(Kind::Cancelled, "the exchange with " + where + " was cancelled");
      case Stop::Closed: return error(Kind::Cancelled, "the stream from " + where + " was closed");
    }
    return std::nullopt;
  }

  // `ec` as this connection's error: a halt wins over whatever the socket reported.
  HttpError failure(Kind kind, std::string_view doing, const error_code& ec) const {
    if (auto s = stopped()) return *s;
    return error(kind, std::string(doing) + " " + where + " failed: " + ec.message());
  }

  asio::strand<async::Executor> strand;
  tcp::resolver resolver;
  std::string where;  // "host:port", for messages
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> tls;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  Stop stop = Stop::None;
  int reads_in_a_row = 0;  // plain reads taken without waiting (fill_buffer)
  std::size_t max_header_bytes = 0;
};

// One call on a connection: its body runs on the connection's strand; the deadline, the
// caller's cancellation and the body's end race, and the first of them answers the caller.
// A body that lost the race finishes on its own and its result is dropped.
template <class T>
class Call : public std::enable_shared_from_this<Call<T>> {
 public:
  Call(std::shared_ptr<Connection> conn, std::optional<milliseconds> limit)
      : conn_(std::move(conn)), limit_(limit), timer_(conn_->strand) {}

  // Strand.
  void start(async::Task<HttpResult<T>> body) {
    auto self = this->shared_from_this();
    if (limit_) {
      timer_.expires_after(*limit_);
      timer_.async_wait([self](const error_code& ec) {
        if (!ec) self->halt(Stop::Timeout);
      });
    }
    asio::co_spawn(conn_->strand, drive(self, std::move(body)), asio::detached);
  }

  // Strand.
  void halt(Stop why) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    conn_->halt(why);
    auto e = *conn_->stopped();
    if (why == Stop::Timeout) e.message += " after " + std::to_string(limit_->count()) + " ms";
    answer(tl::unexpected(std::move(e)));
  }

  // Caller: waits for the answer; cancelling the caller halts the connection.
  async::Task<HttpResult<T>> wait() {
    auto initiate = [this](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.template emplace<CancelHandler>(this->weak_from_this());
      async::detail::PostedCompletion<HttpResult<T>> completion(std::move(handler));
      std::unique_lock lock(mutex_);
      if (!result_) {
        waiter_ = std::move(completion);
        return;
      }
      auto r = std::move(*result_);
      result_.reset();
      lock.unlock();
      std::move(completion).post(std::move(r));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult<T>)>(
        initiate, asio::use_awaitable);
  }

  const asio::strand<async::Executor>& strand() const { return conn_->strand; }

 private:
  struct CancelHandler {
    std::weak_ptr<Call> call;
    void operator()(asio::cancellation_type_t) const {
      auto c = call.lock();
      if (!c) return;
      asio::post(c->conn_->strand, [c] { c->halt(Stop::Cancelled); });
    }
  };

  // The waiter's frame owns the call, and the call owns the waiter's handler: if this frame
  // is destroyed unfinished (its runtime going away), that cycle is broken here by
  // destroying the handler, and with it the waiting frame, as the runtime destroys frames.
  struct DropWaiterUnlessFinished {
    Call& call;
    ~DropWaiterUnlessFinished() {
      if (call.finished_) return;
      async::detail::PostedCompletion<HttpResult<T>> orphan;
      {
        std::lock_guard lock(call.mutex_);
        orphan = std::move(call.waiter_);
      }
    }
  };

  static async::Task<void> drive(std::shared_ptr<Call> self, async::Task<HttpResult<T>> body) {
    DropWaiterUnlessFinished guard{*self};
    HttpResult<T> r = tl::unexpected(error(Kind::Io, "no result"));
    try {
      r = co_await std::move(body);
    } catch (const std::exception& e) {
      r = tl::unexpected(error(Kind::Io, std::string("exchange with ") + self->conn_->where + " failed: " + e.what()));
    }
    if (self->finished_) co_return;
    self->finished_ = true;
    self->timer_.cancel();
    self->answer(std::move(r));
  }

  // Once, on the strand.
  void answer(HttpResult<T> r) {
    std::unique_lock lock(mutex_);
    if (!waiter_) {
      result_ = std::move(r);
      return;
    }
    auto waiter = std::move(waiter_);
    lock.unlock();
    std::move(waiter).post(std::move(r));
  }

  std::shared_ptr<Connection> conn_;
  std::optional<milliseconds> limit_;
  asio::steady_timer timer_;
  bool finished_ = false;  // strand
  std::mutex mutex_;       // the hand-off below
  std::optional<HttpResult<T>> result_;
  async::detail::PostedCompletion<HttpResult<T>> waiter_;
};

template <class T>
async::Task<HttpResult<T>> run_call(std::shared_ptr<Connection> conn, std::optional<milliseconds> limit,
                                    async::Task<HttpResult<T>> body) {
  auto call = std::make_shared<Call<T>>(std::move(conn), limit);
  auto start = [call, body = std::move(body)]() mutable { call->start(std::move(body)); };
  asio::dispatch(call->strand(), std::move(start));
  try {
    co_return co_await call->wait();
  } catch (const boost::system::system_error& e) {
    // The caller was cancelled before the wait began.
    if (e.code() != asio::error::operation_aborted) throw;
    auto halt = [call] { call->halt(Stop::Cancelled); };
    asio::post(call->strand(), std::move(halt));
    co_return tl::unexpected(error(Kind::Cancelled, "the call was cancelled"));
  }
}

// --- the body's steps, all on the connection's strand ------------------------------------

// Marks a host-name mismatch as such, so that the handshake error names it.
struct VerifyHost {
  ssl::host_name_verification check;
  bool is_address;
  bool operator()(bool preverified, ssl::verify_context& ctx) const {
    if (check(preverified, ctx)) return true;
    if (preverified) {
      X509_STORE_CTX_set_error(ctx.native_handle(),
                               is_address ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
    }
    return false;
  }
};

struct Head {
  unsigned status = 0;
  Headers headers;
};

struct Exchange {
  HttpUrl url;
  http::request<http::string_body> request;
  bool head_request = false;
  bool keep_alive = false;  // probe the idle connection (streams)
  std::size_t max_header_bytes = 0;
  std::optional<std::uint64_t> max_body_bytes;  // nullopt: unbounded (streams)
};

async::Task<error_code> write_request(Connection& c, http::request<http::string_body>& req) {
  if (c.tls) {
    auto [ec, n] = co_await http::async_write(*c.tls, req, kAsTuple);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(*c.plain, req, kAsTuple);
  co_return ec;
}

async::Task<error_code> read_header(Connection& c) {
  if (c.tls) {
    auto [ec, n] = co_await http::async_read_header(*c.tls, c.buffer, *c.parser, kAsTuple);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_read_header(*c.plain, c.buffer, *c.parser, kAsTuple);
  co_return ec;
}

// Reads what the socket holds onto the buffer, as much as it has room for. Beast's own
// read_some takes at most 64 KiB a call, and every call is a hand-off between threads.
async::Task<error_code> fill_buffer(Connection& c) {
  const std::size_t room = std::max<std::size_t>(c.buffer.capacity() - c.buffer.size(), 512);
  const auto space = c.buffer.prepare(room);
  error_code ec = asio::error::would_block;
  std::size_t n = 0;
  // Mostly the bytes are there already: taken at once, they cost no hand-off to another
  // thread. Every so often the read waits all the same, so the call's deadline and
  // cancellation, which queue on this strand, get their turn.
  if (c.plain && ++c.reads_in_a_row <= kReadsInARow) n = c.plain->socket().read_some(space, ec);
  if (ec == asio::error::would_block) {
    c.reads_in_a_row = 0;
    if (c.tls) {
      std::tie(ec, n) = co_await c.tls->async_read_some(space, kAsTuple);
    } else {
      std::tie(ec, n) = co_await c.plain->async_read_some(space, kAsTuple);
    }
  }
  c.buffer.commit(n);
  // A peer that keeps the buffer full has more to send: fewer, larger reads.
  if (n == room && c.buffer.capacity() < kReadBytes) c.buffer.reserve(kReadBytes);
  co_return ec;
}

HttpError read_failure(const Connection& c, const error_code& ec, std::optional<std::uint64_t> body_limit) {
  if (auto s = c.stopped()) return *s;
  if (ec == http::error::body_limit) {
    return error(Kind::Protocol, "the response from " + c.where + " has a body over " +
                                     std::to_string(body_limit.value_or(0)) + " bytes");
  }
  if (ec == http::error::header_limit) return error(Kind::Protocol, "the response head from " + c.where + " is too large");
  if (ec == http::error::end_of_stream) return error(Kind::Io, c.where + " closed the connection before answering");
  if (ec == http::error::partial_message || ec == ssl::error::stream_truncated) {
    return error(Kind::Io, c.where + " closed the connection in the middle of the response");
  }
  if (ec.category() == http::make_error_code(http::error::body_limit).category()) {  // any other parse error
    return error(Kind::Protocol, "invalid HTTP response from " + c.where + ": " + ec.message());
  }
  return c.failure(Kind::Io, "reading the response from", ec);
}

// TCP keep-alive on a long-lived connection: after 30 s without traffic the kernel probes
// every 10 s and gives up after 3 unanswered probes, so a peer that vanished (asleep, off
// the network) ends the connection within about a minute. Best effort: a failure to set
// it is not a failure of the call.
void enable_keep_alive(tcp::socket& socket) {
  error_code ec;
  socket.set_option(tcp::socket::keep_alive(true), ec);
  if (ec) return;
  const int fd = socket.native_handle();
  const int idle = 30;
  const int interval = 10;
  const int count = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Resolves, connects, shakes hands, sends the request and reads the response head.
async::Task<HttpResult<Head>> open_exchange(std::shared_ptr<Connection> c, Exchange& x) {
  auto [rec, results] = co_await c->resolver.async_resolve(x.url.host, std::to_string(x.url.port),
                                                           tcp::resolver::numeric_service, kAsTuple);
  if (auto s = c->stopped()) co_return tl::unexpected(*s);
  if (rec) co_return tl::unexpected(error(Kind::Resolve, "could not resolve " + x.url.host + ": " + rec.message()));

  auto cec = co_await detail::connect_any(c->lowest(), results);
  if (cec) co_return tl::unexpected(c->failure(Kind::Connect, "connecting to", cec));
  if (x.keep_alive) enable_keep_alive(c->lowest().socket());
  if (c->plain) {
    error_code ignored;
    c->plain->socket().non_blocking(true, ignored);  // for fill_buffer's reads without waiting
  }

  if (c->tls) {
    auto [hec] = co_await c->tls->async_handshake(ssl::stream_base::client, kAsTuple);
    if (hec) {
      if (auto s = c->stopped()) co_return tl::unexpected(*s);
      std::string message = "TLS handshake with " + c->where + " failed: " + hec.message();
      const long verify = SSL_get_verify_result(c->tls->native_handle());
      if (verify != X509_V_OK) message.append(" (").append(X509_verify_cert_error_string(verify)).append(")");
      co_return tl::unexpected(error(Kind::Tls, std::move(message)));
    }
  }

  if (auto wec = co_await write_request(*c, x.request)) {
    co_return tl::unexpected(c->failure(Kind::Io, "sending the request to", wec));
  }

  c->max_header_bytes = x.max_header_bytes;
  for (int interim = 0;; ++interim) {
    c->parser.emplace();
    c->parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(x.max_header_bytes, UINT32_MAX)));
    c->parser->body_limit(x.max_body_bytes ? boost::optional<std::uint64_t>(*x.max_body_bytes) : boost::none);
    if (x.head_request) c->parser->skip(true);
    if (auto ec = co_await read_header(*c)) co_return tl::unexpected(read_failure(*c, ec, x.max_body_bytes));

    const auto& msg = c->parser->get();
    const unsigned status = msg.result_int();
    if (status >= 100 && status < 200 && status != 101) {
      if (interim == kMaxInterimResponses) {
        co_return tl::unexpected(error(Kind::Protocol, c->where + " sent too many interim responses"));
      }
      continue;
    }
    Head head{status, {}};
    for (const auto& field : msg) head.headers.emplace_back(field.name_string(), field.value());
    co_return head;
  }
}

// Moves what the buffer already holds into the body's room, across as many chunks as it
// holds, without waiting on the socket.
error_code parse_buffered(Connection& c) {
  while (c.buffer.size() > 0 && !c.parser->is_done()) {
    error_code ec;
    const std::size_t used = c.parser->put(c.buffer.data(), ec);
    c.buffer.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) return {};
    if (ec || used == 0) return ec;
  }
  return {};
}

// Reads body bytes into [data, data + size): whatever is there, waiting only while nothing
// is; 0 at the body's end.
async::Task<HttpResult<std::size_t>> read_into(Connection& c, char* data, std::size_t size,
                                               std::optional<std::uint64_t> limit) {
  auto& body = c.parser->get().body();
  body.data = data;
  body.size = size;
  const auto got = [&c, size] { return size - c.parser->get().body().size; };
  for (;;) {
    if (auto ec = parse_buffered(c)) co_return tl::unexpected(read_failure(c, ec, limit));
    if (got() > 0 || c.parser->is_done()) co_return got();
    // What the parser left in the buffer is the start of a chunk header or of the trailer,
    // held to the head's limit: Beast bounds neither, and one that never ends would grow
    // the buffer for as long as the peer sends.
    if (c.buffer.size() >= c.max_header_bytes) {
      co_return tl::unexpected(error(Kind::Protocol, "invalid HTTP response from " + c.where +
                                                         ": a chunk header or trailer over " +
                                                         std::to_string(c.max_header_bytes) + " bytes"));
    }
    auto ec = co_await fill_buffer(c);
    if (auto s = c.stopped()) co_return tl::unexpected(*s);
    // The end of a close-delimited body, or (partial_message) of one cut short. Over TLS
    // also from a peer that skipped close_notify, but only where the end is the body's.
    if (ec == asio::error::eof || (ec == ssl::error::stream_truncated && c.parser->need_eof())) c.parser->put_eof(ec);
    if (ec) co_return tl::unexpected(read_failure(c, ec, limit));
  }
}

// The next piece of the body; empty at its end.
async::Task<HttpResult<std::string>> read_piece(std::shared_ptr<Connection> c, std::optional<std::uint64_t> limit) {
  if (auto s = c->stopped()) co_return tl::unexpected(*s);
  if (!c->parser) co_return tl::unexpected(error(Kind::Io, "no response from " + c->where));
  if (c->parser->is_done()) co_return std::string();
  // A stream of small events keeps the small buffer, and small pieces with it.
  std::string out(c->buffer.capacity(), '\0');
  auto got = co_await read_into(*c, out.data(), out.size(), limit);
  if (!got) co_return tl::unexpected(std::move(got.error()));
  out.resize(*got);
  co_return out;
}

// Reads straight into the response's body: room for the declared length at once, else
// doubled whenever it is full; no piece is copied on the way.
async::Task<HttpResult<Response>> whole_exchange(std::shared_ptr<Connection> c, Exchange x) {
  auto head = co_await open_exchange(c, x);
  if (!head) co_return tl::unexpected(head.error());
  Response response{head->status, std::move(head->headers), {}};
  if (c->parser->is_done()) co_return response;
  std::string& body = response.body;
  const auto len = c->parser->content_length();
  utils::reserve_growing(body, len && *len <= x.max_body_bytes.value_or(0) ? static_cast<std::size_t>(*len)
                                                                           : kFirstReadBytes);
  std::size_t filled = 0;
  while (!c->parser->is_done()) {
    if (filled == body.capacity()) utils::reserve_growing(body, filled + 1);
    body.resize(std::min(body.capacity(), filled + kReadBytes));
    auto got = co_await read_into(*c, body.data() + filled, body.size() - filled, x.max_body_bytes);
    if (!got) co_return tl::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  body.resize(filled);
  co_return response;
}

class Stream final : public ResponseStream {
 public:
  Stream(std::shared_ptr<Connection> conn, Head head)
      : conn_(std::move(conn)), status_(head.status), headers_(std::move(head.headers)) {}
  ~Stream() override { close(); }

  unsigned status() const override { return status_; }
  const Headers& headers() const override { return headers_; }

  async::Task<HttpResult<std::string>> read_some(std::optional<milliseconds> idle_timeout) override {
    auto body = read_piece(conn_, std::nullopt);
    co_return co_await run_call<std::string>(conn_, idle_timeout, std::move(body));
  }

  void close() override {
    auto halt = [c = conn_] { c->halt(Stop::Closed); };
    asio::post(conn_->strand, std::move(halt));
  }

 private:
  std::shared_ptr<Connection> conn_;
  unsigned status_;
  Headers headers_;
};

async::Task<HttpResult<std::unique_ptr<ResponseStream>>> stream_exchange(std::shared_ptr<Connection> c, Exchange x) {
  auto head = co_await open_exchange(c, x);
  if (!head) co_return tl::unexpected(head.error());
  co_return std::unique_ptr<ResponseStream>(std::make_unique<Stream>(std::move(c), std::move(*head)));
}

// A time limit of zero (or less) fails at once, before anything is sent; it never means
// "no limit".
std::optional<HttpError> no_time_left(const Connection& c, milliseconds timeout) {
  if (timeout.count() > 0) return std::nullopt;
  return error(Kind::Timeout, "the exchange with " + c.where + " timed out after 0 ms");
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string_view> ResponseStream::header(std::string_view name) const {
  return find_header(headers(), name);
}

struct HttpClient::Impl {
  Impl(async::Executor ex, ClientSettings s) : executor(std::move(ex)), settings(std::move(s)) {}

  // Loading the system's trust store takes tens of milliseconds, so it waits for the
  // first https call.
  ssl::context& tls_context() {
    std::call_once(tls_once, [this] {
      tls.emplace(ssl::context::tls_client);
      error_code ec;
      tls->set_default_verify_paths(ec);
      if (ec) LOG_WARN("Could not load the system's certificate authorities: {}", ec.message());
      SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
      if (!settings.extra_ca_file.empty()) {
        tls->load_verify_file(settings.extra_ca_file, ec);
        if (ec) ca_error = "could not load the certificate authorities in " + settings.extra_ca_file + ": " + ec.message();
      }
    });
    return *tls;
  }

  // Checks and builds the request and the connection it goes out on.
  HttpResult<std::pair<std::shared_ptr<Connection>, Exchange>> prepare(Request& r, bool stream) {
    auto url = parse_http_url(r.url);
    if (!url) {
      return tl::unexpected(error(Kind::InvalidUrl, "invalid URL " + utils::url_for_log(r.url) + ": " + url.error()));
    }
    if (!is_token(r.method)) return tl::unexpected(error(Kind::Protocol, "invalid request method"));
    if (url->tls) {
      tls_context();
      if (!ca_error.empty()) return tl::unexpected(error(Kind::Tls, ca_error));
    }

    Exchange x;
    x.request.method_string(r.method);
    x.request.target(url->target);
    x.request.version(11);
    x.request.set(http::field::host, url->host_header);
    bool own_agent = false;
    for (auto& [name, value] : r.headers) {
      if (!is_token(name) || !is_field_value(value)) {
        return tl::unexpected(error(Kind::Protocol, "invalid request header \"" + redact_header_name(name) + "\""));
      }
      // Beast keeps a field's offsets in 16 bits and throws on a longer one.
      if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
        return tl::unexpected(error(Kind::Protocol, "request header \"" + redact_header_name(name) + "\" is over " +
                                                        std::to_string(kMaxFieldBytes) + " bytes"));
      }
      if (iequals(name, "host") || iequals(name, "content-length") || iequals(name, "transfer-encoding")) continue;
      if (iequals(name, "user-agent")) own_agent = true;
      x.request.insert(name, value);
    }
    if (!own_agent) x.request.set(http::field::user_agent, settings.user_agent);
    if (!r.body.empty() || iequals(r.method, "POST") || iequals(r.method, "PUT") || iequals(r.method, "PATCH")) {
      x.request.content_length(r.body.size());
    }
    x.request.body() = std::move(r.body);
    x.head_request = iequals(r.method, "HEAD");
    x.max_header_bytes = settings.max_header_bytes;
    if (!stream) x.max_body_bytes = settings.max_body_bytes;
    x.keep_alive = stream;

    std::string where = (url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host) + ":" +
                        std::to_string(url->port);
    auto conn = std::make_shared<Connection>(executor, std::move(where));
    if (url->tls) {
      conn->tls.emplace(conn->strand, tls_context());
      error_code ec;
      asio::ip::make_address(url->host, ec);
      const bool is_address = !ec;
      // Server name indication carries names only, never addresses.
      if (!is_address && SSL_set_tlsext_host_name(conn->tls->native_handle(), url->host.c_str()) != 1) {
        return tl::unexpected(error(Kind::Tls, "could not set the TLS server name for " + conn->where));
      }
      conn->tls->set_verify_mode(ssl::verify_peer);
      conn->tls->set_verify_callback(VerifyHost{ssl::host_name_verification(url->host), is_address});
    } else {
      conn->plain.emplace(conn->strand);
    }
    x.url = std::move(*url);
    return std::pair{std::move(conn), std::move(x)};
  }

  // Header names are tokens once checked; a bad one is cut short so a value pasted in by
  // mistake does not reach the message.
  static std::string redact_header_name(std::string_view name) {
    return std::string(name.substr(0, std::min<std::size_t>(name.find_first_of(std::string_view("\r\n\0:", 4)), 40)));
  }

  async::Executor executor;
  ClientSettings settings;
  std::once_flag tls_once;
  std::optional<ssl::context> tls;
  std::string ca_error;  // written once, under tls_once
};

HttpClient::HttpClient(async::Executor executor, ClientSettings settings)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(settings))) {}

HttpClient::~HttpClient() = default;

async::Task<HttpResult<Response>> HttpClient::send(Request request, std::chrono::milliseconds timeout) {
  auto prepared = impl_->prepare(request, false);
  if (!prepared) co_return tl::unexpected(prepared.error());
  auto [conn, exchange] = std::move(*prepared);
  if (auto none = no_time_left(*conn, timeout)) co_return tl::unexpected(std::move(*none));
  LOG_DEBUG("HTTP {} {}", exchange.request.method_string(), utils::url_for_log(request.url));
  auto body = whole_exchange(conn, std::move(exchange));
  auto result = co_await run_call<Response>(conn, timeout, std::move(body));
  if (!result) LOG_DEBUG("HTTP {} failed: {}", utils::url_for_log(request.url), result.error().message);
  co_return result;
}

async::Task<HttpResult<std::unique_ptr<ResponseStream>>> HttpClient::open_stream(Request request,
                                                                                 std::chrono::milliseconds timeout) {
  auto prepared = impl_->prepare(request, true);
  if (!prepared) co_return tl::unexpected(prepared.error());
  auto [conn, exchange] = std::move(*prepared);
  if (auto none = no_time_left(*conn, timeout)) co_return tl::unexpected(std::move(*none));
  LOG_DEBUG("HTTP {} {} (stream)", exchange.request.method_string(), utils::url_for_log(request.url));
  auto body = stream_exchange(conn, std::move(exchange));
  auto result = co_await run_call<std::unique_ptr<ResponseStream>>(conn, timeout, std::move(body));
  if (!result) LOG_DEBUG("HTTP stream {} failed: {}", utils::url_for_log(request.url), result.error().message);
  co_return result;
}

}  // namespace velkin::net
