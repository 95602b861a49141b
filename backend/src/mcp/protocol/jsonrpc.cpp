/*
 * Converts between JSON text and typed messages. Reading builds a JSON tree and checks each
 * message in it, turning malformed input into a Rejection; when the tree is refused for depth or
 * number range, a second, treeless pass tries to recover the id of the request being answered.
 * Writing fills a common envelope and dumps it compactly. The functions keep no state between
 * calls.
 */
#include "mcp/protocol/jsonrpc.hpp"

#include <limits>

#include "utils/json/read.hpp"
#include "utils/json/write.hpp"
#include "utils/redact.hpp"

namespace velkin::mcp::protocol::jsonrpc {
namespace {

// nlohmann counts unsigned values as integers here too, while 1.0 is a float and is refused.
bool is_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

std::optional<std::int64_t> as_int64(const Json& id) {
  // The parser stores non-negative integers as unsigned, so this branch comes first.
  // 9223372036854775808, one above the int64 maximum, yields nothing instead of wrapping to a
  // negative id.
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
  // The range is checked on 64 bits before narrowing: 4294967296 is refused here, where a bare
  // cast would make it 0.
  if (!c || *c < std::numeric_limits<std::int32_t>::min() || *c > std::numeric_limits<std::int32_t>::max()) {
    return tl::unexpected(std::string("error code out of range"));
  }
  ErrorObject out{static_cast<std::int32_t>(*c), message->get<std::string>(), std::nullopt};
  if (const auto data = error.find("data"); data != error.end()) out.data = *data;
  return out;
}

// The integer id of a top-level object without "method", found without building a tree:
// for messages refused for their depth or for a number out of range, whose request can
// then fail at once. nlohmann's SAX parser keeps its nesting on the heap, so any depth is
// safe here. Where the text stops parsing (the number), only an id seen before it counts,
// and only once "result" or "error" has shown the message to be a response.
class AnsweredId {
 public:
  using String = Json::string_t;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t n) { return id_value(n); }
  bool number_unsigned(Json::number_unsigned_t n) {
    // Too large to be an int64 id, but it still has to go through `value()` so that the pending
    // "id" key is used up.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return value();
    return id_value(static_cast<std::int64_t>(n));
  }
  bool number_float(Json::number_float_t, const String&) { return value(); }
  bool string(String&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    if (depth_ == 0) top_object_ = true;
    ++depth_;
    // An "id" whose value is an object or array is no usable id; clearing the flag forgets the
    // key.
    expecting_id_ = false;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  // A batch opens with an array, so `top_object_` stays false and the keys of its messages sit at
  // depth 2: no id is taken from it.
  bool start_array(std::size_t) {
    ++depth_;
    expecting_id_ = false;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(String& k) {
    // Only members of the outermost object count; an "id" or "method" inside "result" lies at
    // depth 2 or more and is ignored.
    if (depth_ != 1) return true;
    expecting_id_ = k == "id";
    if (k == "method") has_method_ = true;
    if (k == "result" || k == "error") has_outcome_ = true;
    return true;
  }
  // Returning false stops the parse and makes `sax_parse` report false, which `result` receives as
  // `complete`.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<std::int64_t> result(bool complete) const {
    // A text that breaks off at a bad number after {"id":7,"result": gives 7. After
    // {"id":7,"params": it gives nothing, since a "method" might still have followed.
    if (!top_object_ || has_method_ || (!complete && !has_outcome_)) return std::nullopt;
    return id_;
  }

 private:
  bool value() {
    expecting_id_ = false;
    return true;
  }
  bool id_value(std::int64_t n) {
    // A repeated integer "id" overwrites the earlier one.
    if (expecting_id_ && depth_ == 1) id_ = n;
    expecting_id_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool top_object_ = false;
  bool expecting_id_ = false;
  bool has_method_ = false;
  bool has_outcome_ = false;
  std::optional<std::int64_t> id_;
};

std::optional<std::int64_t> answered_id(std::string_view text) {
  AnsweredId handler;
  const bool complete = Json::sax_parse(text, &handler);
  return handler.result(complete);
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
  // Worked out before the other checks so that each later refusal of a response can name its
  // request. A string id or one beyond int64 leaves it empty.
  if (method == value.end() && id != value.end()) answered = as_int64(*id);

  const auto version = value.find("jsonrpc");
  // Comparing JSON values does not throw on a different type: a numeric 2.0 is simply unequal to
  // the string.
  if (version == value.end() || *version != "2.0") return reject("\"jsonrpc\" is not \"2.0\"", answered);

  std::optional<Json> params;
  if (const auto p = value.find("params"); p != value.end()) {
    if (!p->is_object() && !p->is_array()) return reject("\"params\" is neither an object nor an array", answered);
    params = *p;
  }

  if (method != value.end()) {
    // With "method" present `answered` is empty, so the rejections in this branch leave it out.
    if (!method->is_string()) return reject("\"method\" is not a string");
    if (id == value.end()) return Notification{method->get<std::string>(), std::move(params)};
    if (!is_id(*id)) return reject("request id is neither a string nor an integer");
    return Request{*id, method->get<std::string>(), std::move(params)};
  }

  if (id == value.end()) return reject("neither a request, a notification nor a response");
  if (!is_id(*id)) return reject("response id is neither a string nor an integer");
  const auto result = value.find("result");
  const auto error = value.find("error");
  // Equal when both are missing or both are present. A "result" of null is present and therefore
  // counts.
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
  if (!read) {
    std::optional<std::int64_t> answered;
    // Only these two refusals are scanned again; text refused for another reason yields no id, and
    // a request it answered is left to run out of time.
    if (read.error().kind == json::ReadError::Kind::TooDeep || read.error().kind == json::ReadError::Kind::OutOfRange) {
      answered = answered_id(text);
    }
    // The parser's description quotes the text it stopped at, which may be long.
    return {reject(utils::clip_for_log(read.error().to_string()), answered)};
  }
  Json value = std::move(*read);
  if (!value.is_array()) return {parse_message(value)};
  if (value.empty()) return {reject("an empty batch")};
  std::vector<Parsed> out;
  out.reserve(value.size());
  // Each item succeeds or fails on its own, so one bad message does not cost the rest of the
  // batch. An array nested in a batch is refused as not an object.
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

// The id is written back as the JSON value it came as, so a string "5" does not turn into the
// number 5.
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
