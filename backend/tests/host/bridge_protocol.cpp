/*
 * Decides whether an upgrade request may open the bridge, turns text frames into typed messages
 * and results back into text, and maps request targets to files. No state is kept between calls,
 * and refusals are returned as values. Targets are split as raw text and decoded piece by piece
 * afterwards, so an escaped '?' or '&' stays data. A frame goes to the JSON reader first; the
 * FrameId scan goes over the same text again only when that reader refuses it.
 */
#include "bridge_protocol.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "utils/json/read.hpp"

namespace velkin::test_host {

namespace {

// Any malformed escape voids the whole text instead of being passed through. plus_is_space is set
// for query parts, where '+' stands for a space; in a path '+' is an ordinary character.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%2" has size 2, so 0 + 2 >= 2 refuses it, while
      // "%20" has size 3 and passes.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2e" hi is 2 and lo is 14, giving 46, the character '.'. The output is not decoded
      // again, so "%252e" becomes "%2e" and stays that way.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Both views point into the text given to split_target, so that text must outlive them.
struct Target {
  std::string_view path;
  std::string_view query;
};

Target split_target(std::string_view target) {
  // The fragment goes first, so a '?' after '#' does not start a query. With no '#', find gives
  // npos and substr keeps everything.
  target = target.substr(0, target.find('#'));
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// The first value of `name` in a query string; absent when missing, empty on a bad escape.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto item = query.substr(0, amp);
    // The rest is moved on before the item is examined, so the continue below cannot loop on the
    // same item.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = item.find('=');
    auto key = percent_decode(item.substr(0, eq), true);
    // A key with a bad escape is skipped like a foreign one, and the search goes on; only a bad
    // escape in the value of the matching key ends it, with an empty string.
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    return percent_decode(item.substr(eq + 1), true).value_or(std::string());
  }
  return std::nullopt;
}

// Collects the differing bits of all bytes before deciding, so the running time does not tell
// where the first difference is. Only a difference in length returns early.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// An empty label is refused, so "window=" fails, whereas leaving the parameter out gives the
// default. The cast matters because isalnum is undefined for negative char values.
bool valid_label(std::string_view label) {
  return !label.empty() && label.size() <= 64 && std::all_of(label.begin(), label.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  });
}

// A missing key and a value of another type give the same error text, which names the key for the
// page.
tl::expected<std::string, std::string> string_field(const Json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return tl::unexpected(fmt::format("`{}` must be a string", key));
  return it->get<std::string>();
}

tl::expected<PageMessage, std::string> parse_message(const Json& message) {
  if (!message.is_object()) return tl::unexpected(std::string("the message must be an object"));
  auto kind = string_field(message, "kind");
  if (!kind) return tl::unexpected(kind.error());
  if (*kind == "invoke") {
    auto cmd = string_field(message, "cmd");
    if (!cmd) return tl::unexpected(cmd.error());
    const auto args = message.find("args");
    // Missing and null args both become an empty object, so args is an object in every
    // InvokeMessage made here.
    if (args == message.end() || args->is_null()) return InvokeMessage{std::move(*cmd), Json::object()};
    if (!args->is_object()) return tl::unexpected(std::string("`args` must be an object"));
    return InvokeMessage{std::move(*cmd), *args};
  }
  if (*kind == "listen" || *kind == "unlisten") {
    auto event = string_field(message, "event");
    if (!event) return tl::unexpected(event.error());
    if (*kind == "listen") return ListenMessage{std::move(*event)};
    const auto id = message.find("id");
    // Narrower than the frame's own id, which may be any number: a listener id of 3.5 is refused
    // here.
    if (id == message.end() || !(id->is_number_integer() || id->is_string())) {
      return tl::unexpected(std::string("`id` must be a listener id"));
    }
    return UnlistenMessage{std::move(*event), *id};
  }
  if (*kind == "dialog.open" || *kind == "opener.openUrl") return UnavailableMessage{std::move(*kind)};
  return tl::unexpected("unknown kind `" + *kind + "`");
}

// The replace handler puts U+FFFD in place of invalid UTF-8. The default handler would throw, and
// a reply whose error text holds a stray byte could not be sent.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The number or string `id` of a top-level object, read up to where the text stops being
// JSON, without building a tree: a frame the reader refuses can still be answered.
// nlohmann's SAX parser keeps its nesting on the heap, so any depth is safe here.
class FrameId {
 public:
  using String = Json::string_t;

  bool null() { return other(); }
  bool boolean(bool) { return other(); }
  bool number_integer(Json::number_integer_t n) { return value(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return value(Json(n)); }
  bool number_float(Json::number_float_t n, const String&) { return value(Json(n)); }
  bool string(String& s) { return value(Json(std::move(s))); }
  bool binary(Json::binary_t&) { return other(); }
  bool start_object(std::size_t) {
    if (depth_ == 0) top_object_ = true;
    return open();
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool key(String& k) {
    // Depth 1 inside a top-level object means a key of the frame itself. In
    // {"id":2,"message":{"id":3}} the inner key is read at depth 2, so 2 is kept; an object within
    // a top-level array is passed over as well.
    expecting_id_ = depth_ == 1 && top_object_ && k == "id";
    return true;
  }
  // Returning false stops the parse without an exception; whatever id_ holds by then remains the
  // result.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<Json> id() && { return std::move(id_); }

 private:
  bool other() {
    if (expecting_id_) id_.reset();  // a later "id" that is no id wins, as in the tree
    expecting_id_ = false;
    return true;
  }
  bool value(Json v) {
    if (expecting_id_) id_ = std::move(v);
    expecting_id_ = false;
    return true;
  }
  bool open() {
    ++depth_;
    // A container is a value too: for "id":{} this drops any earlier id and clears the flag, so
    // nothing inside it is taken for the id.
    return other();
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool top_object_ = false;
  bool expecting_id_ = false;
  std::optional<Json> id_;
};

std::optional<Json> frame_id(std::string_view text) {
  FrameId handler;
  // The result is ignored on purpose: a failed parse is the expected case, and the handler keeps
  // what it read before the fault.
  Json::sax_parse(text, &handler);
  return std::move(handler).id();
}

// Compares whole path components, not characters, so /a/dist2 is not inside /a/dist. Both paths
// must already be canonical, since ".." and links are not resolved here.
bool inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

}  // namespace

std::string make_token() {
  std::random_device device;
  std::string token;
  // The zero padding keeps each draw at eight digits, so 0x1a gives "0000001a" and the length is
  // fixed at 32.
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
  return token;
}

std::string_view refusal_message(UpgradeRefusal refusal) {
  switch (refusal) {
    case UpgradeRefusal::WrongPath: return "no bridge at this path";
    case UpgradeRefusal::BadToken: return "wrong or missing token";
    case UpgradeRefusal::BadOrigin: return "foreign origin";
    case UpgradeRefusal::BadWindowLabel: return "bad window label";
  }
  return "refused";
}

// The checks run in a fixed order and the first failure is reported, so a request with both a bad
// token and a foreign origin gets BadToken.
tl::expected<std::string, UpgradeRefusal> check_upgrade(std::string_view target, std::string_view origin,
                                                        std::string_view token, std::uint16_t port) {
  const auto [path, query] = split_target(target);
  if (path != kBridgePath) return tl::unexpected(UpgradeRefusal::WrongPath);
  const auto given = query_value(query, "token");
  // The test for an empty run token is needed because "token=" yields an empty value, which would
  // otherwise compare equal to it.
  if (!given || token.empty() || !equal_in_constant_time(*given, token)) {
    return tl::unexpected(UpgradeRefusal::BadToken);
  }
  if (origin != fmt::format("http://127.0.0.1:{}", port)) return tl::unexpected(UpgradeRefusal::BadOrigin);
  auto label = query_value(query, "window").value_or(std::string(kDefaultWindow));
  if (!valid_label(label)) return tl::unexpected(UpgradeRefusal::BadWindowLabel);
  return label;
}

bool has_token(std::string_view target, std::string_view token) {
  const auto given = query_value(split_target(target).query, "token");
  return given && !token.empty() && equal_in_constant_time(*given, token);
}

// The two ways to return nothing differ from an error in message: without an id there is no
// promise on the page to answer, while a known id always carries a message or a reason.
std::optional<Frame> parse_frame(std::string_view text) {
  auto read = json::read_json(text);
  if (!read) {
    auto id = frame_id(text);
    if (!id) return std::nullopt;
    // Worded as the GTK bridge words it; the parser's own text quotes what it stopped at.
    const bool not_json = read.error().kind == json::ReadError::Kind::NotJson;
    return Frame{std::move(*id), tl::unexpected(not_json ? std::string("not JSON") : read.error().message)};
  }
  Json frame = std::move(*read);
  if (!frame.is_object()) return std::nullopt;
  const auto id = frame.find("id");
  if (id == frame.end() || !(id->is_number() || id->is_string())) return std::nullopt;
  const auto message = frame.find("message");
  if (message == frame.end()) return Frame{*id, tl::unexpected(std::string("the frame has no message"))};
  return Frame{*id, parse_message(*message)};
}

std::string reply_frame(const Json& id, tl::expected<Json, std::string> reply) {
  // Each inner pair starts with a string, which makes the JSON library build an object from the
  // list and not an array.
  Json body = reply ? Json{{"ok", true}, {"value", std::move(*reply)}} : Json{{"ok", false}, {"error", reply.error()}};
  return dump(Json{{"kind", "reply"}, {"id", id}, {"reply", std::move(body)}});
}

std::string event_frame(std::string_view event, const Json& payload) {
  return dump(Json{{"kind", "event"}, {"event", event}, {"payload", payload}});
}

std::string_view target_path(std::string_view target) { return split_target(target).path; }

std::optional<std::filesystem::path> resolve_asset(const std::filesystem::path& root, std::string_view target) {
  auto path = percent_decode(split_target(target).path, false);
  // The checks look at the decoded text, so "%00" is caught as a NUL. The leading '/' is required
  // because the next step strips one character.
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  // If the rest is still absolute, as in "//etc/passwd", operator/ drops root altogether; the
  // inside check below then refuses the result. weakly_canonical also accepts paths that do not
  // exist, which the regular-file check sorts out.
  auto file = std::filesystem::weakly_canonical(root / std::filesystem::path(path->substr(1)), ec);
  if (ec || !inside(root, file)) return std::nullopt;
  if (std::filesystem::is_directory(file, ec)) file /= "index.html";
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  // index.html itself may be a link out of the folder.
  file = std::filesystem::canonical(file, ec);
  if (ec || !inside(root, file)) return std::nullopt;
  return file;
}

std::string_view mime_type(const std::filesystem::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
  }};
  std::string ext = file.extension().string();
  // Lower-cased because the table is compared exactly, so ".JS" finds ".js". A name without an
  // extension gives an empty string and falls through to the default.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string inject_bridge_script(std::string html) {
  const std::string tag = fmt::format("<script src=\"{}\"></script>", kBridgeScriptPath);
  // The search runs on a lower-cased copy of equal length, so offsets found there are valid in
  // html, which keeps its own case.
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto at = lower.find("<head"); at != std::string::npos; at = lower.find("<head", at + 1)) {
    const auto after = at + 5;
    // The character after "<head" must end the tag name: in "<header>" it is 'e', so the search
    // moves on to the next match.
    if (after < lower.size() && (lower[after] == '>' || std::isspace(static_cast<unsigned char>(lower[after])))) {
      const auto end = lower.find('>', after);
      // An unclosed head tag offers no place to insert, so the script goes to the very start.
      if (end == std::string::npos) break;
      html.insert(end + 1, tag);
      return html;
    }
  }
  return tag + html;
}

}  // namespace velkin::test_host
