/*
 * Turns MCP operations into requests on a shared session and the replies into checked JSON or an
 * `MCPError`. An operation first tests the connection, then builds its params and hands them to
 * `send`, which refuses a reply lacking the expected list; the operation adds its own prefix and
 * error kind and may cut the reply down to known members. Copies of a client share one session
 * pointer, so closing in `cancel` depends on who else still holds it.
 */
#include "mcp/client/client.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "async/timeout.hpp"
#include "utils/json/write.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::mcp {

namespace {

using protocol::OpenError;

// Addresses may carry credentials in their user info or query, and may be long.

MCPError fail(MCPError::Kind kind, std::string_view prefix, const std::string& description) {
  // Joins the operation's prefix to the lower layer's text, giving for example "Failed to list
  // tools: unexpected result: no `tools` list".
  return MCPError(kind, std::string(prefix) + description);
}

// The members a CallToolResult is written with, in their order; others are not ours to pass on.
Json call_tool_result(const Json& answer) {
  Json out = Json::object();
  for (const char* key : {"content", "structuredContent", "isError", "_meta"}) {
    // A member the server left out stays out instead of appearing as null, so a missing isError
    // remains distinct from false.
    if (answer.contains(key)) out[key] = answer[key];
  }
  return out;
}

Json prompt_result(const Json& answer) {
  Json out = Json::object();
  if (answer.contains("description")) out["description"] = answer["description"];
  // Read without a test because `get_prompt` gets here only after `send` has found the messages
  // array; the description is optional and so is tested.
  out["messages"] = answer["messages"];
  return out;
}

}  // namespace

Json initialize_params() {
  // Capabilities is an explicit empty object, so the member is present although the client
  // declares none.
  return Json{{"protocolVersion", "2025-03-26"},
              {"capabilities", Json::object()},
              {"clientInfo",
               {{"name", "Velkin"}, {"title", "Velkin Launcher"}, {"version", "0.1.0"}, {"websiteUrl", "https://wendrel.ai"}}}};
}

async::Task<tl::expected<MCPClient, MCPError>> MCPClient::create(std::string url, std::chrono::milliseconds timeout,
                                                                 SessionOpener open,
                                                                 std::function<void(const std::string&)> on_lost,
                                                                 std::function<void()> on_tools_changed) {
  LOG_INFO("Creating new MCP client for URL: {}", utils::url_for_log(url));
  protocol::SessionOptions options;
  options.initialize_params = initialize_params();
  options.timeout = timeout;
  options.on_lost = std::move(on_lost);
  options.on_tools_changed = std::move(on_tools_changed);
  auto executor = co_await boost::asio::this_coro::executor;
  // The URL is passed as a copy because the log line and the finished client below still need it;
  // the options are not used again and are moved.
  auto opening = open ? open(executor, url, std::move(options))
                      : protocol::ClientSession::open(executor, url, std::move(options));
  auto session = co_await std::move(opening);
  if (!session) {
    const auto& e = session.error();
    // Only the transport stage has its own error kind; a failure at any other stage becomes a
    // connection error.
    if (e.stage == OpenError::Stage::Transport) {
      co_return tl::unexpected(fail(MCPError::Kind::TransportError, "Failed to start transport: ", e.description));
    }
    co_return tl::unexpected(fail(MCPError::Kind::ConnectionError, "Failed to establish connection: ", e.description));
  }
  LOG_INFO("Successfully created MCP client for URL: {}", utils::url_for_log(url));
  co_return MCPClient(std::move(url), std::move(*session), timeout);
}

// A client that was moved from has a null session and counts as not connected, so guards built on
// this test also keep `send` from dereferencing null.
bool MCPClient::is_connected() const { return session_ && session_->is_initialized(); }

std::optional<Json> MCPClient::initialize_result() const {
  if (!session_) return std::nullopt;
  return session_->initialize_result();
}

// `action` completes the log sentence: "list tools" gives "Attempted to list tools but client not
// connected". Callers build the error themselves.
bool MCPClient::check_connected(std::string_view action) const {
  if (is_connected()) return true;
  LOG_WARN("Attempted to {} but client not connected: {}", action, utils::url_for_log(url_));
  return false;
}

// Needs a non-null session, so callers go through `check_connected` first. Errors are plain text
// here because the kind and prefix depend on the operation.
async::Task<tl::expected<Json, std::string>> MCPClient::send(std::string method, std::optional<Json> params,
                                                             std::string member) const {
  auto answer = co_await session_->request(std::move(method), std::move(params));
  if (!answer) co_return tl::unexpected(std::move(answer.error().description));
  // The order matters: membership is asked only of an object, and the value is read only once the
  // member exists. For "tools", {"tools": []} passes, while {"tools": {}} and [] are refused.
  if (!answer->is_object() || !answer->contains(member) || !(*answer)[member].is_array()) {
    co_return tl::unexpected(fmt::format("unexpected result: no `{}` list", member));
  }
  co_return std::move(*answer);
}

async::Task<tl::expected<Json, MCPError>> MCPClient::list(std::string method, std::string member,
                                                          std::string what) const {
  if (!check_connected("list " + what)) co_return tl::unexpected(MCPError(MCPError::Kind::ConnectionError, "Client not connected"));
  // `what` is not moved like the other two, since the error text below still needs it.
  auto answer = co_await send(std::move(method), std::nullopt, std::move(member));
  if (!answer) co_return tl::unexpected(fail(MCPError::Kind::ProtocolError, "Failed to list " + what + ": ", answer.error()));
  co_return std::move(*answer);
}

async::Task<tl::expected<Json, MCPError>> MCPClient::list_tools() const {
  co_return co_await list("tools/list", "tools", "tools");
}
async::Task<tl::expected<Json, MCPError>> MCPClient::list_resources() const {
  co_return co_await list("resources/list", "resources", "resources");
}
async::Task<tl::expected<Json, MCPError>> MCPClient::list_prompts() const {
  co_return co_await list("prompts/list", "prompts", "prompts");
}

async::Task<tl::expected<Json, MCPError>> MCPClient::call_tool(std::string name, std::optional<Json> arguments) const {
  if (!check_connected("call tool")) co_return tl::unexpected(MCPError(MCPError::Kind::ConnectionError, "Client not connected"));
  Json params = Json{{"name", std::move(name)}};
  // A present but empty object is still sent as "arguments": {}; only an absent optional omits the
  // member.
  if (arguments) params["arguments"] = json::with_sorted_keys(*arguments);
  auto answer = co_await send("tools/call", std::move(params), "content");
  if (!answer) co_return tl::unexpected(fail(MCPError::Kind::ToolExecutionError, "Failed to call tool: ", answer.error()));
  // A tool that reports trouble through isError is a success at this level: the flag travels in
  // the result, and ToolExecutionError is left for failed requests and malformed replies.
  co_return call_tool_result(*answer);
}

async::Task<tl::expected<Json, MCPError>> MCPClient::get_prompt(std::string name, std::optional<Json> arguments) const {
  LOG_DEBUG("Getting prompt '{}' from server: {}", utils::clip_for_log(name), utils::url_for_log(url_));
  if (!check_connected("get prompt")) co_return tl::unexpected(MCPError(MCPError::Kind::ConnectionError, "Client not connected"));
  // Moves the name away, so the log line has to come before this.
  Json params = Json{{"name", std::move(name)}};
  if (arguments) params["arguments"] = json::with_sorted_keys(*arguments);
  auto answer = co_await send("prompts/get", std::move(params), "messages");
  if (!answer) co_return tl::unexpected(fail(MCPError::Kind::ResourceError, "Failed to get prompt: ", answer.error()));
  co_return prompt_result(*answer);
}

async::Task<tl::expected<Json, MCPError>> MCPClient::get_resource(std::string uri) const {
  LOG_DEBUG("Reading resource '{}' from server: {}", utils::clip_for_log(uri), utils::url_for_log(url_));
  if (!check_connected("read resource")) co_return tl::unexpected(MCPError(MCPError::Kind::ConnectionError, "Client not connected"));
  Json params = Json{{"uri", std::move(uri)}};
  auto answer = co_await send("resources/read", std::move(params), "contents");
  if (!answer) co_return tl::unexpected(fail(MCPError::Kind::ResourceError, "Failed to read resource: ", answer.error()));
  // Rebuilds the result with contents alone; any other member of the reply is dropped.
  co_return Json{{"contents", std::move((*answer)["contents"])}};
}

async::Task<bool> MCPClient::health_check() const {
  if (!is_connected()) {
    LOG_DEBUG("Health check failed - client not connected: {}", utils::url_for_log(url_));
    co_return false;
  }
  // The session bounds its requests; this bounds the probe as a whole as well.
  auto probe = list_tools();
  // Two layers come back: the outer one is empty when time ran out, the inner one holds the
  // listing's own result or error. Both must be tested before the server counts as healthy.
  auto answer = co_await async::with_timeout(timeout_, std::move(probe));
  if (!answer) {
    // Built only to word the log line like other errors; the caller just gets false.
    const MCPError e(MCPError::Kind::TimeoutError,
                     fmt::format("health probe timed out after {} ms", timeout_.count()));
    LOG_DEBUG("Health check failed for server {}: {}", utils::url_for_log(url_), e.to_string());
    co_return false;
  }
  if (!*answer) {
    LOG_DEBUG("Health check failed for server {}: {}", utils::url_for_log(url_), answer->error().to_string());
    co_return false;
  }
  co_return true;
}

// `client` is taken by value and itself holds one reference, so a count of 1 means nobody else has
// the session. A caller that keeps a copy makes it 2, and the session stays open.
async::Task<tl::expected<void, MCPError>> MCPClient::cancel(MCPClient client) {
  const auto url = utils::url_for_log(client.url_);
  LOG_INFO("Cancelling MCP client for server: {}", url);
  // Callers take the client out of the manager's map first, so no new copy can appear
  // and the count can only fall: the test cannot be overtaken.
  if (client.session_.use_count() != 1) {
    LOG_WARN("Cannot cancel service for server {} - other references exist", url);
    // Counts as success, since giving up this handle is all that was due. A client that was moved
    // from has count 0 and also leaves here, before the session is touched.
    co_return tl::expected<void, MCPError>{};
  }
  // Carries the text out of the handlers so that both kinds of exception end in one error return.
  std::optional<std::string> failure;
  try {
    co_await client.session_->close();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (failure) {
    co_return tl::unexpected(MCPError(MCPError::Kind::ConnectionError, "Failed to cancel service: " + *failure));
  }
  LOG_INFO("Successfully cancelled MCP client for server: {}", url);
  co_return tl::expected<void, MCPError>{};
}

}  // namespace velkin::mcp
