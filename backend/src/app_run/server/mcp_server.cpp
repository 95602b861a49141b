/*
 * Runs an MCP server whose tools launch applications, with one shared state behind copyable
 * handles. A start binds the listener, which gives each client session a handler that routes
 * JSON-RPC methods to this server through a weak pointer. A tool call goes from that handler to
 * the catalogue's manager and launcher, and the program's outcome comes back as a text result.
 * Starts and stops take `run_lock` before `lock`, while queries, tool calls and updates take only
 * `lock`. A launch needs `set_app_run_state` first; without it each tool call answers with an
 * error result.
 */
#include "app_run/server/mcp_server.hpp"

#include <fmt/format.h>

#include "app_run/server/state.hpp"
#include "async/mutex.hpp"
#include "async/rw_lock.hpp"
#include "errors/debug.hpp"
#include "mcp/protocol/server_dispatch.hpp"
#include "mcp/protocol/sse_server_transport.hpp"
#include "utils/json/write.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::app_run {

using json::Json;
namespace protocol = mcp::protocol;
namespace jsonrpc = mcp::protocol::jsonrpc;

namespace detail {

// The state behind all copies of a handle. It owns the listener, while sessions and the closing
// watcher refer back to it weakly, so the last strong reference can go and run the destructor.
struct ServerShared {
  ServerShared(AppLauncherMCPConfig c, async::Executor ex, protocol::SseServerTimings t)
      : config(std::move(c)), executor(std::move(ex)), timings(std::move(t)) {}
  // A destructor cannot await, so it only asks for the shutdown. The watcher spawned by `start`
  // then finds its weak pointer expired and returns without touching this state.
  ~ServerShared() {
    // The last handle is gone: nothing can stop the listener any more, so end it here.
    if (listener) listener->shutdown();
  }

  // These three never change after construction, so they are read without `lock`.
  const AppLauncherMCPConfig config;
  const async::Executor executor;
  const protocol::SseServerTimings timings;
  async::Mutex run_lock;  // one start or stop at a time, its report included
  async::RwLock lock;
  // Guarded by `lock`.
  std::vector<McpTool> tools;
  // Null until `set_app_run_state` is called; `call_tool` checks for that.
  std::shared_ptr<Guarded<AppRunState>> app_run_state;
  // Changed together with `listener` under one write guard, so a reader never sees the flag set
  // without a listener.
  bool is_running = false;
  std::shared_ptr<protocol::SseServerTransport> listener;
  AppLauncherMCPServer::RunListener run_listener;
};

}  // namespace detail

namespace {

constexpr std::string_view kWebsite = "https://wendrel.ai";

// The caller holds `lock`, because this reads `listener`. With port 0 and a listener bound to
// 50123 it gives 50123; with no listener it gives 0; a configured 1228 is returned as it is.
std::uint16_t url_port(const detail::ServerShared& s) {
  return s.config.port == 0 && s.listener ? s.listener->port() : s.config.port;
}

std::string server_url(std::uint16_t port) { return fmt::format("http://localhost:{}{}", port, kStreamPath); }

// Wraps one text in the shape of a tool result: "ok" and false give
// {"content":[{"type":"text","text":"ok"}],"isError":false}.
Json text_result(std::string text, bool is_error) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  result["isError"] = is_error;
  return result;
}

// Takes the listener by value so that it lives in this coroutine's frame while its task is
// awaited. A standard exception from it is logged and dropped, so a failing follower cannot turn a
// finished start or stop into a failure.
async::Task<void> tell(AppLauncherMCPServer::RunListener listener, ServerRunEvent event) {
  if (!listener) co_return;
  try {
    co_await listener(std::move(event));
  } catch (const std::exception& e) {
    LOG_ERROR("Reporting the App Launcher MCP server's state failed: {}", e.what());
  }
}

jsonrpc::ErrorObject invalid_params(std::string message) {
  return {jsonrpc::kInvalidParams, std::move(message), std::nullopt};
}

// The methods of one client session, over a weak handle: a session never keeps a
// dropped server alive.
protocol::SseServerTransport::MessageHandler session_handler(std::weak_ptr<detail::ServerShared> weak,
                                                             std::function<AppLauncherMCPServer(std::shared_ptr<detail::ServerShared>)> wrap) {
  auto dispatch = std::make_shared<protocol::ServerDispatch>();
  using Outcome = protocol::ServerDispatch::Outcome;
  // Adapts a body that needs a server into a dispatch method. The weak pointer is locked anew for
  // each request, and the handle made from it keeps the state alive until the body has finished,
  // even if the other handles go meanwhile.
  auto with_server = [weak, wrap](auto body) {
    return [weak, wrap, body](std::optional<Json> params) -> async::Task<Outcome> {
      auto shared = weak.lock();
      if (!shared) co_return tl::unexpected(jsonrpc::ErrorObject{jsonrpc::kInternalError, "Server stopped", std::nullopt});
      const AppLauncherMCPServer server = wrap(std::move(shared));
      co_return co_await body(server, std::move(params));
    };
  };
  dispatch->add("initialize", with_server([](AppLauncherMCPServer server, std::optional<Json> params) -> async::Task<Outcome> {
    co_return server.initialize(params);
  }));
  dispatch->add("ping", [](std::optional<Json>) -> async::Task<Outcome> { co_return Json::object(); });
  dispatch->add("tools/list", with_server([](AppLauncherMCPServer server, std::optional<Json>) -> async::Task<Outcome> {
    co_return co_await server.list_tools();
  }));
  dispatch->add("tools/call", with_server([](AppLauncherMCPServer server, std::optional<Json> params) -> async::Task<Outcome> {
    // Malformed requests are refused here as protocol errors, before anything is launched.
    // Failures past this point come back from `call_tool` as results with "isError" true.
    if (!params || !params->is_object()) co_return tl::unexpected(invalid_params("tools/call needs params"));
    const auto name = params->find("name");
    if (name == params->end() || !name->is_string()) co_return tl::unexpected(invalid_params("tools/call needs a name"));
    // Absent and null arguments both become an empty object, so `call_tool` receives an object in
    // every case.
    Json arguments = Json::object();
    if (const auto args = params->find("arguments"); args != params->end() && !args->is_null()) {
      if (!args->is_object()) co_return tl::unexpected(invalid_params("tools/call arguments must be an object"));
      arguments = *args;
    }
    // Parsed only to check the options: the parsed value is dropped and the raw object is passed
    // on. A bad option is thus answered as invalid params rather than as a failed launch.
    if (auto options = options_from_arguments(arguments); !options) {
      co_return tl::unexpected(invalid_params("tools/call arguments: " + options.error()));
    }
    co_return co_await server.call_tool(name->get<std::string>(), std::move(arguments));
  }));
  // Builds a method that ignores its params and answers with one empty list under the given key,
  // such as {"prompts":[]}.
  auto empty = [](std::string key) {
    return [key](std::optional<Json>) -> async::Task<Outcome> {
      Json result = Json::object();
      result[key] = Json::array();
      co_return result;
    };
  };
  dispatch->add("prompts/list", empty("prompts"));
  dispatch->add("resources/list", empty("resources"));
  dispatch->add("resources/templates/list", empty("resourceTemplates"));
  dispatch->add("completion/complete", [](std::optional<Json>) -> async::Task<Outcome> {
    Json completion = Json::object();
    completion["values"] = Json::array();
    Json result = Json::object();
    result["completion"] = std::move(completion);
    co_return result;
  });
  // The handler shares ownership of the dispatch, which would otherwise end with this function
  // while the session still needed it.
  return [dispatch](jsonrpc::Message message) -> async::Task<std::optional<std::string>> {
    co_return co_await dispatch->handle(std::move(message));
  };
}

}  // namespace

AppLauncherMCPConfig AppLauncherMCPConfig::standard(std::uint16_t port) {
  return {std::string(kServerName), std::string(kServerDescription), port, true};
}

std::string AppLauncherMCPConfig::debug() const {
  return fmt::format("AppLauncherMCPConfig {{ name: {}, description: {}, port: {}, enabled: {} }}", errors::debug_quote(name),
                     errors::debug_quote(description), port, enabled);
}

Json AppLauncherMCPStats::to_json() const {
  Json out = Json::object();
  out["is_running"] = is_running;
  out["total_tools"] = total_tools;
  out["port"] = port;
  out["server_url"] = server_url;
  return out;
}

AppLauncherMCPServer::AppLauncherMCPServer(AppLauncherMCPConfig config, async::Executor executor,
                                           protocol::SseServerTimings timings) {
  LOG_INFO("Creating new AppLauncherMCPServer with config: {}", config.debug());
  shared_ = std::make_shared<detail::ServerShared>(std::move(config), std::move(executor), std::move(timings));
}

async::Task<void> AppLauncherMCPServer::set_app_run_state(std::shared_ptr<Guarded<AppRunState>> state) const {
  LOG_DEBUG("Setting app_run state for App Launcher MCP server");
  auto guard = co_await shared_->lock.write();
  shared_->app_run_state = std::move(state);
}

async::Task<void> AppLauncherMCPServer::set_run_listener(RunListener listener) const {
  auto guard = co_await shared_->lock.write();
  shared_->run_listener = std::move(listener);
}

async::Task<void> AppLauncherMCPServer::update_tools(std::vector<McpTool> tools) const {
  LOG_DEBUG("Updating tools for App Launcher MCP server: {} tools", tools.size());
  std::shared_ptr<protocol::SseServerTransport> listener;
  {
    auto guard = co_await shared_->lock.write();
    // Vector equality also compares order, so the same tools in another order count as a change.
    // An equal list returns here, and sessions get no needless notice.
    if (shared_->tools == tools) co_return;
    shared_->tools = std::move(tools);
    // Copied under the lock so that the broadcast below runs without it, and a concurrent stop
    // cannot destroy the listener during the call.
    listener = shared_->listener;
  }
  if (!listener) co_return;
  // Clients learn of the new list now rather than at their next poll.
  static const auto notice = jsonrpc::write_notification("notifications/tools/list_changed", std::nullopt);
  const auto told = listener->broadcast(notice);
  LOG_DEBUG("Told {} client sessions that the tool list changed", told);
}

async::Task<AppLauncherMCPStats> AppLauncherMCPServer::get_statistics() const {
  auto guard = co_await shared_->lock.read();
  // With a configured port of 0 the two ports differ while running: `server_url` carries the bound
  // port, `port` stays 0.
  co_return AppLauncherMCPStats{server_url(url_port(*shared_)), shared_->tools.size(), shared_->config.port,
                                shared_->is_running};
}

async::Task<std::optional<std::uint16_t>> AppLauncherMCPServer::listening_port() const {
  auto guard = co_await shared_->lock.read();
  if (!shared_->listener) co_return std::nullopt;
  co_return shared_->listener->port();
}

async::Task<tl::expected<void, std::string>> AppLauncherMCPServer::start() const {
  // Held until return, through the report to the follower, so a later stop cannot be reported
  // before this start. `stop` takes the two locks in the same order, which keeps them from
  // blocking each other.
  auto serial = co_await shared_->run_lock.lock();
  auto guard = co_await shared_->lock.write();
  auto follower = shared_->run_listener;
  // Events are named before they are awaited: GCC 12 destroys a braced temporary inside a
  // co_await expression twice.
  auto refuse = [&guard, &follower](std::string message) -> async::Task<tl::expected<void, std::string>> {
    guard.unlock();
    ServerRunEvent failed{false, message};
    co_await tell(std::move(follower), std::move(failed));
    co_return tl::unexpected(std::move(message));
  };
  if (!shared_->config.enabled) {
    std::string disabled = "MCP server is disabled";
    co_return co_await refuse(std::move(disabled));
  }
  // Returned without a report, since the running state has not changed.
  if (shared_->is_running) co_return tl::unexpected(std::string("MCP server is already running"));
  LOG_INFO("Starting App Launcher MCP server on {}", server_url(shared_->config.port));

  protocol::SseServerOptions options;
  options.address = "127.0.0.1";
  options.port = shared_->config.port;
  options.stream_path = std::string(kStreamPath);
  options.message_path = std::string(kMessagePath);
  options.timings = shared_->timings;
  // Weak, because the listener is owned by the shared state: a strong pointer in its session
  // factory would close a cycle, and the destructor would never run.
  std::weak_ptr<detail::ServerShared> weak = shared_;
  // The constructor from shared state is private. A lambda written in this member function may
  // call it, whereas the free function `session_handler` may not, so it is handed this one.
  auto wrap = [](std::shared_ptr<detail::ServerShared> s) { return AppLauncherMCPServer(std::move(s)); };
  auto sessions = [weak, wrap] { return session_handler(weak, wrap); };
  // Bound here, before the answer: a port that another program holds is this start's
  // failure, and our own client never mistakes that program for this server.
  auto listener = protocol::SseServerTransport::listen(shared_->executor, std::move(options), std::move(sessions));
  if (!listener) {
    auto message = "App Launcher MCP server error: " + listener.error();
    LOG_ERROR("{}", message);
    co_return co_await refuse(std::move(message));
  }
  shared_->listener = *listener;
  shared_->is_running = true;
  LOG_INFO("App Launcher MCP server SSE transport started successfully");
  const auto url = server_url(url_port(*shared_));
  guard.unlock();

  // The listener's own end (a stop, or the last handle gone) clears the flag.
  auto watch = [](std::weak_ptr<detail::ServerShared> weak,
                  std::shared_ptr<protocol::SseServerTransport> listener) -> async::Task<void> {
    co_await listener->wait_closed();
    auto shared = weak.lock();
    if (!shared) co_return;
    LOG_INFO("App Launcher MCP server shut down gracefully");
    auto guard = co_await shared->lock.write();
    // Guards against a late watcher. If listener A is stopped and B is started before A's watcher
    // gets the lock, the stored listener is B, and B's flag must stay set.
    if (shared->listener == listener) {
      shared->listener.reset();
      shared->is_running = false;
    }
  };
  async::spawn(shared_->executor, watch(weak, *listener), "App Launcher MCP listener");
  LOG_INFO("App Launcher MCP server started successfully on {}", url);
  ServerRunEvent running{true, {}};
  co_await tell(std::move(follower), std::move(running));
  co_return tl::expected<void, std::string>{};
}

async::Task<void> AppLauncherMCPServer::stop() const {
  LOG_INFO("Stopping App Launcher MCP server");
  auto serial = co_await shared_->run_lock.lock();
  std::shared_ptr<protocol::SseServerTransport> listener;
  RunListener follower;
  {
    auto guard = co_await shared_->lock.write();
    shared_->is_running = false;
    // The move leaves the shared pointer null, so a second stop, once it gets `run_lock`, finds no
    // listener and returns without a report.
    listener = std::move(shared_->listener);
    follower = shared_->run_listener;
  }
  if (!listener) co_return;
  // Told first, so that a follower lets go of its sessions before they are cut.
  ServerRunEvent stopped{false, {}};
  co_await tell(std::move(follower), std::move(stopped));
  listener->shutdown();
  // `run_lock` is still held here, so a start that is waiting tries to bind only after this
  // listener has closed.
  co_await listener->wait_closed();
}

Json AppLauncherMCPServer::initialize(const std::optional<Json>& params) const {
  LOG_INFO("Handling MCP initialization request for App Launcher MCP server");
  Json requested = nullptr;
  // The requested version is only logged; the answer names `kProtocolVersion` whatever the client
  // asked for. Missing or non-object params leave it null.
  if (params && params->is_object()) requested = params->value("protocolVersion", Json());
  LOG_DEBUG("Client protocol version: {}", utils::clip_for_log(json::dump_compact(requested)));

  Json capabilities = Json::object();
  capabilities["prompts"] = Json{{"listChanged", false}};
  capabilities["resources"] = Json{{"subscribe", false}, {"listChanged", false}};
  // True because `update_tools` broadcasts a notice when the list changes; prompts and resources
  // are fixed empty lists.
  capabilities["tools"] = Json{{"listChanged", true}};
  Json info = Json::object();
  info["name"] = kServerName;
  info["title"] = kServerName;
  info["version"] = "0.1.0";
  info["websiteUrl"] = kWebsite;
  Json result = Json::object();
  result["protocolVersion"] = kProtocolVersion;
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(info);
  result["instructions"] = kServerDescription;
  LOG_INFO("MCP initialization completed successfully for App Launcher MCP server");
  return result;
}

async::Task<Json> AppLauncherMCPServer::list_tools() const {
  LOG_DEBUG("Handling tool listing request for App Launcher MCP server");
  std::vector<McpTool> tools;
  {
    auto guard = co_await shared_->lock.read();
    // Copied so that the JSON is built after the lock is released, without delaying a tool update.
    tools = shared_->tools;
  }
  LOG_DEBUG("Returning {} tools to client", tools.size());
  Json list = Json::array();
  for (const auto& tool : tools) list.push_back(tool.to_json());
  Json result = Json::object();
  result["tools"] = std::move(list);
  co_return result;
}

async::Task<Json> AppLauncherMCPServer::call_tool(std::string name, Json arguments) const {
  const auto shown = utils::clip_for_log(name);
  LOG_INFO("Handling tool call request for '{}'", shown);
  LOG_DEBUG("Tool call arguments: {}", utils::clip_for_log(json::dump_compact(arguments)));

  // The locks are held until the child runs, then released before its end is awaited.
  std::optional<tl::expected<PendingLaunch, std::string>> launch;
  {
    auto server_guard = co_await shared_->lock.read();
    auto run_state = shared_->app_run_state;
    if (!run_state) {
      LOG_ERROR("App run state not available for tool execution");
      co_return text_result("App run state not available", true);
    }
    auto state_guard = co_await run_state->lock.read();
    const auto& state = run_state->value;
    // The order is server, catalogue, registry, launcher, and the guards are released in reverse.
    // Exclusive access to the last two means that launches through this catalogue start one at a
    // time, though their programs may run side by side.
    auto registry = co_await state.manager->lock.write();
    auto launcher = co_await state.executor->lock.write();
    // The name goes to the registry as received; the served tool list is not consulted.
    launch.emplace(co_await state.manager->value.start_by_tool_name(name, arguments, state.executor->value));
  }
  auto outcome = co_await tool_call_outcome(std::move(*launch));
  if (!outcome) {
    LOG_ERROR("Tool '{}' execution failed through app_run: {}", shown, outcome.error());
    co_return text_result("Error executing tool: " + outcome.error(), true);
  }
  LOG_DEBUG("Tool '{}' executed successfully through app_run", shown);
  co_return text_result(std::move(*outcome), false);
}

}  // namespace velkin::app_run
