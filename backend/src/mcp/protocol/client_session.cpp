/*
 * Opens and runs the client end of an MCP session. `open` checks the address and builds the
 * event-stream transport, and `open_over` joins a transport to a JSON-RPC session, shakes hands
 * and hands out a handle. The shared core behind that handle reacts to what the JSON-RPC session
 * reports: restored connections, losses and notifications. Until opening has succeeded, failures
 * go to the caller of `open`; afterwards the core deals with them itself. The core's changing
 * state is guarded by one mutex, which is not held across a wait or a callback.
 */
#include "mcp/protocol/client_session.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "mcp/protocol/sse_client_transport.hpp"
#include "net/url.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::mcp::protocol {
namespace {

// The client role: the handshake on every connection, its result, and the loss.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  // `log_url_` is computed from the member `url_`, which works because members are initialized in
  // declaration order; `url_` must stay declared first.
  ClientCore(async::Executor executor, std::string url, SessionOptions options)
      : executor_(std::move(executor)),
        url_(std::move(url)),
        log_url_(utils::url_for_log(url_)),
        options_(std::move(options)) {}

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object. It must run before anything uses `rpc_`.
  void attach(std::shared_ptr<Transport> transport) {
    JsonRpcSession::Options rpc;
    rpc.timeout = options_.timeout;
    rpc.max_silent_timeouts = options_.max_silent_timeouts;
    rpc.peer_for_log = log_url_;
    // The core owns the JSON-RPC session, which holds these hooks. A strong pointer in them would
    // close a cycle and neither side would be freed.
    std::weak_ptr<ClientCore> weak = shared_from_this();
    JsonRpcSession::Hooks hooks;
    hooks.restored = [weak](std::uint64_t connection) {
      if (auto core = weak.lock()) core->restored(connection);
    };
    hooks.lost = [weak](const std::string& why) {
      if (auto core = weak.lock()) core->lost(why);
    };
    hooks.notified = [weak](const jsonrpc::Notification& notification) {
      if (auto core = weak.lock()) core->notified(notification);
    };
    rpc_ = JsonRpcSession::create(executor_, std::move(transport), std::move(rpc), std::move(hooks));
  }

  const std::string& url() const { return url_; }
  const std::shared_ptr<JsonRpcSession>& rpc() const { return rpc_; }

  // Returns a copy made under the lock, so a loss that clears the member later does not affect the
  // caller's value.
  std::optional<Json> initialize_result() const {
    std::lock_guard lock(mutex_);
    return initialize_result_;
  }
  bool is_initialized() const {
    std::lock_guard lock(mutex_);
    return initialize_result_.has_value();
  }

  // initialize, then notifications/initialized, on `connection`; ready afterwards.
  async::Task<tl::expected<void, RequestError>> handshake(std::uint64_t connection) {
    auto result = co_await rpc_->request_on(connection, "initialize", options_.initialize_params,
                                            /*cancel_on_timeout=*/false);
    if (!result) co_return tl::unexpected(std::move(result.error()));
    {
      std::lock_guard lock(mutex_);
      // The loss may be reported between the reply and this line. Storing the result then would
      // make a dead session look initialized again.
      if (!lost_) initialize_result_ = std::move(*result);
    }
    auto sent = co_await rpc_->notify_on(connection, "notifications/initialized", std::nullopt);
    if (!sent) co_return tl::unexpected(std::move(sent.error()));
    // A refusal means this connection can no longer be used. An ended session is reported as
    // Closed, anything else as a Transport failure.
    if (!rpc_->set_ready(connection)) {
      if (rpc_->ended()) co_return tl::unexpected(RequestError{RequestError::Kind::Closed, 0, "session closed"});
      co_return tl::unexpected(
          RequestError{RequestError::Kind::Transport, 0, "the connection broke during the handshake"});
    }
    co_return tl::expected<void, RequestError>{};
  }

  // Called once the first handshake has succeeded. From then on `restored` shakes hands again and
  // `lost` reports to the owner.
  void opened() {
    std::lock_guard lock(mutex_);
    opened_ = true;
  }

  void stop() { rpc_->stop(); }

 private:
  // A new server session behind a restored connection: shake hands again, or give up.
  void restored(std::uint64_t connection) {
    {
      std::lock_guard lock(mutex_);
      if (!opened_) return;  // `open` is still running and fails on its own
    }
    // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
    // while captures would live in the lambda object, which is gone once `restored` returns.
    auto task = [](std::shared_ptr<ClientCore> self, std::uint64_t connection) -> async::Task<void> {
      try {
        auto shaken = co_await self->handshake(connection);
        if (shaken) {
          LOG_INFO("Reconnected to {}", self->log_url_);
          co_return;
        }
        // The session ended during the handshake, so there is nothing left to give up and no
        // warning is due.
        if (self->rpc_->ended()) co_return;
        LOG_WARN("Reconnecting to {} failed: {}", self->log_url_, shaken.error().description);
        self->rpc_->lose(fmt::format("the connection was restored, but the new handshake failed: {}",
                                     shaken.error().description));
      } catch (const std::exception& e) {
        // An exception counts as a failed handshake too, so the session is given up with a reason
        // and does not stay without a completed handshake.
        self->rpc_->lose(fmt::format("the new handshake failed: {}", e.what()));
      }
    };
    // The task holds the core by shared_ptr, so the core outlives the handshake even if the last
    // handle goes meanwhile.
    async::spawn(executor_, task(shared_from_this(), connection), "mcp session handshake");
  }

  void notified(const jsonrpc::Notification& notification) {
    // Without an `on_tools_changed` callback this notification is dropped and logged like the
    // others.
    if (notification.method == "notifications/tools/list_changed" && options_.on_tools_changed) {
      options_.on_tools_changed();
      return;
    }
    LOG_DEBUG("Dropped the notification {} from {}", utils::clip_for_log(notification.method), log_url_);
  }

  void lost(const std::string& why) {
    bool tell = false;
    {
      std::lock_guard lock(mutex_);
      lost_ = true;
      initialize_result_.reset();
      // Copied under the lock so that `on_lost` can be called without it. The mutex is not
      // recursive, and a callback asking for `initialize_result` would otherwise deadlock.
      tell = opened_;
    }
    // Before opening has succeeded, the caller of `open` learns of the failure from its result, so
    // `on_lost` stays silent.
    if (!tell) return;
    LOG_WARN("Lost the connection to {}: {}", log_url_, why);
    if (options_.on_lost) options_.on_lost(why);
  }

  const async::Executor executor_;
  const std::string url_;
  const std::string log_url_;
  const SessionOptions options_;
  std::shared_ptr<JsonRpcSession> rpc_;  // set once by attach, before anything runs

  // Guards the three fields below; mutable because the const getters lock it as well.
  mutable std::mutex mutex_;
  bool opened_ = false;
  // Not set back to false once true: a lost session is not revived, and a new one must be opened.
  bool lost_ = false;
  std::optional<Json> initialize_result_;
};

// The handle given to callers. Its destructor stops the session, so a core still held by a running
// handshake does not keep the session open.
class Session final : public ClientSession {
 public:
  // The base class is initialized before `core_`, so the URL is read before the pointer is moved
  // from.
  explicit Session(std::shared_ptr<ClientCore> core) : ClientSession(core->url()), core_(std::move(core)) {}
  ~Session() override { core_->stop(); }

  std::optional<Json> initialize_result() const override { return core_->initialize_result(); }
  bool is_initialized() const override { return core_->is_initialized(); }

  // The JSON-RPC session is taken when the call is made, not when its task first runs:
  // the handle may go as soon as the call returns, before the request is under way.
  async::Task<tl::expected<Json, RequestError>> request(std::string method, std::optional<Json> params) override {
    return request_on(core_->rpc(), std::move(method), std::move(params));
  }

  async::Task<tl::expected<void, RequestError>> notify(std::string method, std::optional<Json> params) override {
    return notify_on(core_->rpc(), std::move(method), std::move(params));
  }

  async::Task<void> close() override { return close_on(core_->rpc()); }

 private:
  // Static, with the session passed by value: the coroutine's frame keeps it alive and does not
  // touch `this`, which may be destroyed while the request waits.
  static async::Task<tl::expected<Json, RequestError>> request_on(std::shared_ptr<JsonRpcSession> rpc, std::string method,
                                                                  std::optional<Json> params) {
    co_return co_await rpc->request(std::move(method), std::move(params));
  }
  static async::Task<tl::expected<void, RequestError>> notify_on(std::shared_ptr<JsonRpcSession> rpc, std::string method,
                                                                 std::optional<Json> params) {
    co_return co_await rpc->notify(std::move(method), std::move(params));
  }
  static async::Task<void> close_on(std::shared_ptr<JsonRpcSession> rpc) { co_await rpc->close(); }

  std::shared_ptr<ClientCore> core_;
};

}  // namespace

async::Task<ClientSession::OpenResult> ClientSession::open_over(async::Executor executor,
                                                                std::shared_ptr<Transport> transport, std::string url,
                                                                SessionOptions options) {
  using Failure = tl::unexpected<OpenError>;
  auto core = std::make_shared<ClientCore>(executor, std::move(url), std::move(options));
  core->attach(std::move(transport));
  // Stops the session unless it reaches a handle: open failed or was cancelled.
  struct StopUnlessKept {
    std::shared_ptr<ClientCore> core;
    ~StopUnlessKept() {
      // Runs on every way out that leaves `core` set: an early return, an exception, or the
      // destruction of the suspended coroutine.
      if (core) core->stop();
    }
  } guard{core};

  auto rpc = core->rpc();
  auto started = co_await rpc->start();
  if (!started) co_return Failure(OpenError{OpenError::Stage::Transport, std::move(started.error())});
  auto shaken = co_await core->handshake(rpc->connection());
  if (!shaken) co_return Failure(OpenError{OpenError::Stage::Handshake, std::move(shaken.error().description)});
  core->opened();
  // Disarms the guard; from here the handle's destructor is what stops the session.
  guard.core.reset();
  co_return std::make_shared<Session>(std::move(core));
}

async::Task<ClientSession::OpenResult> ClientSession::open(async::Executor executor, std::string url,
                                                           SessionOptions options) {
  // The parse serves only as a check, so a malformed address fails as a Transport error before a
  // transport is built. The original string is what gets passed on.
  if (auto parsed = net::parse_http_url(url); !parsed) {
    co_return tl::unexpected(
        OpenError{OpenError::Stage::Transport, fmt::format("invalid URL: {}", utils::clip_for_log(parsed.error()))});
  }
  SseClientOptions transport;
  transport.timeout = options.timeout;
  transport.reconnect_delay = options.reconnect_delay;
  // Made in its own statement because the next one moves `executor` and `url` away.
  auto sse = make_sse_client_transport(executor, url, transport);
  co_return co_await open_over(std::move(executor), std::move(sse), std::move(url), std::move(options));
}

}  // namespace velkin::mcp::protocol
