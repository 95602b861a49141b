#include "mcp/protocol/jsonrpc.hpp"

#include <limits>

#include "utils/json/read.hpp"
#include "utils/json/write.hpp"

namespace velkin::mcp::protocol::jsonrpc {
namespace {

bool is_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

std::optional<std::int64_t> as_int64(const Json& id) {
  if (id.is_number_unsigned()) {
    const auto u = id.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return std::nullopt;
}

tl::unexpected<Rejection> reject(std::string reason, std::optional<std::int64_t> response_id = std::nullopt) {
  return tl::unexpected(Rejection{std::move(reason), response_id});
}

tl::expected<ErrorObject, std::string> read_error(const Json& error) {
  if (!error.is_object()) return tl::unexpected(std::string("\"error\" is not an object"));
  const auto code = error.find("code");
  if (code == error.end() || !code->is_number_integer()) return tl::unexpected(std::string("error without an integer code"));
  const auto message = error.find("message");
  if (message == error.end() || !message->is_string()) return tl::unexpected(std::string("error without a message"));
  const auto c = as_int64(*code);
  if (!c || *c < std::numeric_limits<std::int32_t>::min() || *c > std::numeric_limits<std::int32_t>::max()) {
    return tl::unexpected(std::string("error code out of range"));
  }
  ErrorObject out{static_cast<std::int32_t>(*c), message->get<std::string>(), std::nullopt};
  if (const auto data = error.find("data"); data != error.end()) out.data = *data;
  return out;
}

Json envelope() {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  return m;
}

}  // namespace

std::optional<std::int64_t> Response::int_id() const { return as_int64(id); }

Parsed parse_message(const Json& value) {
  if (!value.is_object()) return reject("not a JSON object");
  const auto id = value.find("id");
  const auto method = value.find("method");
  // What a rejection names as the answered id: only for things shaped like responses.
  std::optional<std::int64_t> answered;
  if (method == value.end() && id != value.end()) answered = as_int64(*id);

  const auto version = value.find("jsonrpc");
  if (version == value.end() || *version != "2.0") return reject("\"jsonrpc\" is not \"2.0\"", answered);

  std::optional<Json> params;
  if (const auto p = value.find("params"); p != value.end()) {
    if (!p->is_object() && !p->is_array()) return reject("\"params\" is neither an object nor an array", answered);
    params = *p;
  }

  if (method != value.end()) {
    if (!method->is_string()) return reject("\"method\" is not a string");
    if (id == value.end()) return Notification{method->get<std::string>(), std::move(params)};
    if (!is_id(*id)) return reject("request id is neither a string nor an integer");
    return Request{*id, method->get<std::string>(), std::move(params)};
  }

  if (id == value.end()) return reject("neither a request, a notification nor a response");
  if (!is_id(*id)) return reject("response id is neither a string nor an integer");
  const auto result = value.find("result");
  const auto error = value.find("error");
  if ((result == value.end()) == (error == value.end())) {
    return reject("a response needs exactly one of \"result\" and \"error\"", answered);
  }
  if (result != value.end()) return Response{*id, *result};
  auto e = read_error(*error);
  if (!e) return reject(std::move(e.error()), answered);
  return Response{*id, tl::unexpected(std::move(*e))};
}

std::vector<Parsed> parse(std::string_view text) {
  auto read = json::read_json(text);
  if (!read) return {reject(read.error().to_string())};
  Json value = std::move(*read);
  if (!value.is_array()) return {parse_message(value)};
  if (value.empty()) return {reject("an empty batch")};
  std::vector<Parsed> out;
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(parse_message(item));
  return out;
}

std::string write_request(std::int64_t id, std::string_view method, const std::optional<Json>& params) {
  Json m = envelope();
  m["id"] = id;
  m["method"] = method;
  if (params) m["params"] = *params;
  return json::dump_compact(m);
}

std::string write_notification(std::string_view method, const std::optional<Json>& params) {
  Json m = envelope();
  m["method"] = method;
  if (params) m["params"] = *params;
  return json::dump_compact(m);
}

std::string write_result(const Json& id, const Json& result) {
  Json m = envelope();
  m["id"] = id;
  m["result"] = result;
  return json::dump_compact(m);
}

std::string write_error(const Json& id, const ErrorObject& error) {
  Json e = Json::object();
  e["code"] = error.code;
  e["message"] = error.message;
  if (error.data) e["data"] = *error.data;
  Json m = envelope();
  m["id"] = id;
  m["error"] = std::move(e);
  return json::dump_compact(m);
}

}  // namespace velkin::mcp::protocol::jsonrpc
