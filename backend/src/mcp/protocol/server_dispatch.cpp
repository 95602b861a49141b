/*
 * Routes a request to the handler registered for its method, awaits it and writes the outcome as
 * reply text under the request's id. The method table has no lock, so `add` must not run while
 * `handle` may be reading it.
 */
#include "mcp/protocol/server_dispatch.hpp"

#include <exception>

#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::mcp::protocol {

// Adding a method a second time replaces its handler.
void ServerDispatch::add(std::string method, Method handler) { methods_.insert_or_assign(std::move(method), std::move(handler)); }

async::Task<std::optional<std::string>> ServerDispatch::handle(jsonrpc::Message message) const {
  auto* request = std::get_if<jsonrpc::Request>(&message);
  if (request == nullptr) co_return std::nullopt;
  const auto found = methods_.find(request->method);
  if (found == methods_.end()) {
    LOG_DEBUG("Method not found: {}", utils::clip_for_log(request->method));
    co_return jsonrpc::write_error(request->id, {jsonrpc::kMethodNotFound, request->method, std::nullopt});
  }
  // Starts as a failure: a handler that throws never assigns it, so the reply becomes -32603
  // without exposing the exception's text.
  Outcome outcome = tl::unexpected(jsonrpc::ErrorObject{jsonrpc::kInternalError, "Internal error", std::nullopt});
  try {
    // Only the params are moved out; the method and id are still needed below.
    outcome = co_await found->second(std::move(request->params));
  } catch (const std::exception& e) {
    LOG_ERROR("Handler of {} failed: {}", request->method, e.what());
  } catch (...) {
    LOG_ERROR("Handler of {} failed", request->method);
  }
  if (!outcome) co_return jsonrpc::write_error(request->id, outcome.error());
  co_return jsonrpc::write_result(request->id, *outcome);
}

}  // namespace velkin::mcp::protocol
