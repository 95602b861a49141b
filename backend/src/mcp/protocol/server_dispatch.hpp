#pragma once
// The server role of JSON-RPC: one client message in, at most one reply out.
//
// Requests go to the handler registered under their method; a method without one is
// answered with -32601 whose message is the method's name. Notifications and responses
// from the client are taken in silence (this server sends no requests of its own). A
// handler answers with its result object or an error object; one that throws is answered
// with -32603, so no exception leaves `handle`.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "mcp/protocol/jsonrpc.hpp"

namespace velkin::mcp::protocol {

class ServerDispatch {
 public:
  using Outcome = tl::expected<json::Json, jsonrpc::ErrorObject>;
  using Method = std::function<async::Task<Outcome>(std::optional<json::Json> params)>;

  void add(std::string method, Method handler);

  // The reply text for `message`, or nothing when it needs none.
  async::Task<std::optional<std::string>> handle(jsonrpc::Message message) const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

}  // namespace velkin::mcp::protocol
