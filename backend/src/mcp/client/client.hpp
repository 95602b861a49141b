#pragma once
// One live MCP client session with one server.
//
// An `MCPClient` is the server's URL and a shared handle on the running session. Copies
// share the session; it is closed when the last copy goes (or by `cancel`). "Connected"
// means one thing everywhere: the session holds the server's InitializeResult.
//
// Every request is bounded by the timeout given at `create` (the session applies it to
// opening, the endpoint, the handshake and each request); a request that runs out of
// time fails like any other, with its operation's prefix.
//
// Failures (`MCPError`):
//   create        TransportError "Failed to start transport: " + description, or
//                 ConnectionError "Failed to establish connection: " + description
//   not connected ConnectionError "Client not connected" (nothing is sent)
//   list_*        ProtocolError "Failed to list tools|resources|prompts: " + description
//   call_tool     ToolExecutionError "Failed to call tool: " + description
//   get_prompt    ResourceError "Failed to get prompt: " + description
//   get_resource  ResourceError "Failed to read resource: " + description
// A result of the wrong shape (no "tools", "content", "messages", "contents" list) is a
// failure too. Arguments are sent with their members sorted by name at every depth.
//
// A session whose connection was lost for good (session.hpp) is no longer connected:
// operations on it fail at once with "Client not connected", and `on_lost` (given to
// `create`) has been told why.
//
// Addresses in log lines have their user info and query values hidden, and long values
// from callers and peers are clipped. Thread-safe: any number of operations may use one
// client (or its copies) at once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "mcp/error.hpp"
#include "mcp/protocol/client_session.hpp"
#include "utils/json/value.hpp"

namespace velkin::mcp {

using json::Json;

// How sessions are opened: the protocol layer's `ClientSession::open` unless a test
// supplies its own.
using SessionOpener = std::function<async::Task<tl::expected<std::shared_ptr<protocol::ClientSession>, protocol::OpenError>>(
    async::Executor, std::string url, protocol::SessionOptions)>;

// The `params` of our initialize request: protocol "2025-03-26", no capabilities, and the
// client identity {name "Velkin", title "Velkin Launcher", version, websiteUrl}.
Json initialize_params();

class MCPClient {
 public:
  // Opens a session to `url` on the calling coroutine's executor. `open` empty: the
  // protocol layer's own. `on_lost`, `on_tools_changed`: see SessionOptions.
  static async::Task<tl::expected<MCPClient, MCPError>> create(
      std::string url, std::chrono::milliseconds timeout, SessionOpener open = {},
      std::function<void(const std::string& why)> on_lost = {}, std::function<void()> on_tools_changed = {});

  const std::string& url() const { return url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  bool is_connected() const;
  std::optional<Json> initialize_result() const;

  // First page only ("tools/list" etc. without a cursor); the result object whole.
  async::Task<tl::expected<Json, MCPError>> list_tools() const;
  async::Task<tl::expected<Json, MCPError>> list_resources() const;
  async::Task<tl::expected<Json, MCPError>> list_prompts() const;

  // `arguments` absent: the request has no "arguments" member. The CallToolResult comes
  // back with its members in the order content, structuredContent, isError, _meta.
  async::Task<tl::expected<Json, MCPError>> call_tool(std::string name, std::optional<Json> arguments) const;
  async::Task<tl::expected<Json, MCPError>> get_prompt(std::string name, std::optional<Json> arguments) const;
  async::Task<tl::expected<Json, MCPError>> get_resource(std::string uri) const;

  // One "tools/list" within the timeout: true when it succeeds. Changes nothing.
  async::Task<bool> health_check() const;

  // Consumes the client. The only holder of the session closes it and waits for its loop
  // to end; otherwise this handle is dropped and the session lives on for the others.
  // A failure to end the loop is ConnectionError "Failed to cancel service: " + text.
  static async::Task<tl::expected<void, MCPError>> cancel(MCPClient client);

 private:
  MCPClient(std::string url, std::shared_ptr<protocol::ClientSession> session, std::chrono::milliseconds timeout)
      : url_(std::move(url)), session_(std::move(session)), timeout_(timeout) {}

  // Sends one request; the result must be an object holding the list `member`.
  async::Task<tl::expected<Json, std::string>> send(std::string method, std::optional<Json> params,
                                                    std::string member) const;
  async::Task<tl::expected<Json, MCPError>> list(std::string method, std::string member, std::string what) const;
  bool check_connected(std::string_view action) const;

  static constexpr std::string_view kLogTarget = "velkin_lib::mcp::client";

  std::string url_;
  std::shared_ptr<protocol::ClientSession> session_;
  std::chrono::milliseconds timeout_;
};

}  // namespace velkin::mcp
