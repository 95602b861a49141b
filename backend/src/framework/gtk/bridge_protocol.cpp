/*
 * Turns the JSON text a page posts into one typed message, and builds the replies and event
 * scripts that go back. parse_page_message reads the text, picks a parser by `kind`, and that
 * parser pulls its fields through the shared member readers. Failures travel as text in
 * tl::expected, from the reader that found them up to the caller. The address checks at the end
 * work on plain strings, apart from the parsing. Nothing here keeps state between calls.
 */
#include "framework/gtk/bridge_protocol.hpp"

#include <algorithm>
#include <array>

#include "utils/json/read.hpp"

namespace velkin::framework::gtk {

namespace {

using Parsed = tl::expected<PageMessage, std::string>;

tl::unexpected<std::string> malformed(std::string_view why) { return tl::unexpected("Malformed message: " + std::string(why)); }

// The string member `key`; absent members fail unless `fallback` is given.
tl::expected<std::string, std::string> string_member(const Json& msg, const char* key,
                                                     std::optional<std::string> fallback = std::nullopt) {
  const auto it = msg.find(key);
  // An explicit null counts as absent, here and in the other member readers.
  if (it == msg.end() || it->is_null()) {
    if (fallback) return *fallback;
    return tl::unexpected("Malformed message: missing `" + std::string(key) + "`");
  }
  // The fallback stands in for a missing value only: `title: 5` is still an error although `title`
  // has a default.
  if (!it->is_string()) return tl::unexpected("Malformed message: `" + std::string(key) + "` is not a string");
  return it->get<std::string>();
}

// Absent and null read as false; 0, 1 or "true" are refused rather than converted.
tl::expected<bool, std::string> bool_member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean()) return tl::unexpected("Malformed message: `" + std::string(key) + "` is not a boolean");
  return it->get<bool>();
}

// One bad filter or extension fails the whole list, so a dialog never gets part of what the page
// asked for. No `filters` at all gives an empty list.
tl::expected<std::vector<DialogFilter>, std::string> filters_member(const Json& obj) {
  std::vector<DialogFilter> filters;
  const auto it = obj.find("filters");
  if (it == obj.end() || it->is_null()) return filters;
  if (!it->is_array()) return malformed("`filters` is not a list");
  for (const auto& f : *it) {
    if (!f.is_object()) return malformed("a filter is not an object");
    // A filter without a name is accepted with an empty one.
    auto name = string_member(f, "name", std::string());
    if (!name) return tl::unexpected(name.error());
    DialogFilter filter{*name, {}};
    const auto ext = f.find("extensions");
    if (ext != f.end() && !ext->is_null()) {
      if (!ext->is_array()) return malformed("`extensions` is not a list");
      for (const auto& e : *ext) {
        if (!e.is_string()) return malformed("an extension is not a string");
        filter.extensions.push_back(e.get<std::string>());
      }
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

Parsed parse_invoke(const Json& msg) {
  auto cmd = string_member(msg, "cmd");
  if (!cmd) return tl::unexpected(cmd.error());
  if (cmd->empty()) return malformed("empty `cmd`");
  const auto args = msg.find("args");
  // The type of `args` is not checked: a list or a number goes to the command as it came, and only
  // absent or null becomes {}.
  return InvokeMessage{std::move(*cmd), args == msg.end() || args->is_null() ? Json::object() : *args};
}

Parsed parse_listen(const Json& msg) {
  auto event = string_member(msg, "event");
  if (!event) return tl::unexpected(event.error());
  return ListenMessage{std::move(*event)};
}

Parsed parse_unlisten(const Json& msg) {
  auto event = string_member(msg, "event");
  if (!event) return tl::unexpected(event.error());
  const auto id = msg.find("id");
  // Negative, fractional and string ids stop here, so the conversion to an unsigned 64-bit number
  // below cannot wrap.
  if (id == msg.end() || !id->is_number_unsigned()) return malformed("`id` is not a subscription id");
  return UnlistenMessage{std::move(*event), id->get<std::uint64_t>()};
}

Parsed parse_dialog(const Json& msg) {
  DialogOptions options;
  const auto it = msg.find("options");
  if (it != msg.end() && !it->is_null()) {
    if (!it->is_object()) return malformed("`options` is not an object");
    auto multiple = bool_member(*it, "multiple");
    auto directory = bool_member(*it, "directory");
    auto title = string_member(*it, "title", std::string());
    auto filters = filters_member(*it);
    // All four members have been read by now, and the first failure in this order is the one
    // reported: with both `multiple` and `title` of the wrong type, the page hears about
    // `multiple`.
    if (!multiple) return tl::unexpected(multiple.error());
    if (!directory) return tl::unexpected(directory.error());
    if (!title) return tl::unexpected(title.error());
    if (!filters) return tl::unexpected(filters.error());
    options = {*multiple, *directory, std::move(*title), std::move(*filters)};
  }
  return DialogOpenMessage{std::move(options)};
}

Parsed parse_open_url(const Json& msg) {
  auto url = string_member(msg, "url");
  if (!url) return tl::unexpected(url.error());
  return OpenUrlMessage{std::move(*url)};
}

// Plain ASCII ranges, unlike std::isalpha, do not depend on the locale and are defined for
// negative char values.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

tl::expected<PageMessage, std::string> parse_page_message(std::string_view json_text) {
  auto read = json::read_json(json_text);
  // Text that is not JSON gets a fixed wording; other read errors pass on the reader's own
  // message.
  if (!read) return malformed(read.error().kind == json::ReadError::Kind::NotJson ? "not JSON" : read.error().message);
  const Json msg = std::move(*read);
  if (!msg.is_object()) return malformed("not an object");
  auto kind = string_member(msg, "kind");
  if (!kind) return tl::unexpected(kind.error());
  if (*kind == "invoke") return parse_invoke(msg);
  if (*kind == "listen") return parse_listen(msg);
  if (*kind == "unlisten") return parse_unlisten(msg);
  if (*kind == "dialog.open") return parse_dialog(msg);
  if (*kind == "opener.openUrl") return parse_open_url(msg);
  return tl::unexpected("Unknown message kind: " + *kind);
}

Json ok_reply(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }

Json error_reply(std::string_view text) { return Json{{"ok", false}, {"error", std::string(text)}}; }

std::string dispatch_script(std::string_view event, const Json& payload) {
  // ASCII-only JSON is a valid script literal: no raw U+2028/U+2029 or other surprises.
  const auto literal = [](const Json& j) { return j.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace); };
  // The leading test makes the script do nothing in a page that has no `__velkin__` object. Event
  // "tick" with payload {"n":1} ends in dispatch("tick", {"n":1}). Invalid UTF-8 in either is
  // replaced instead of making dump throw.
  return "window.__velkin__ && window.__velkin__.dispatch(" + literal(Json(std::string(event))) + ", " +
         literal(payload) + ")";
}

bool is_app_uri(std::string_view uri) { return uri.substr(0, kAppOrigin.size()) == kAppOrigin; }

std::optional<std::string> url_scheme(std::string_view url) {
  if (url.empty() || !is_alpha(url.front())) return std::nullopt;
  std::string scheme;
  for (const char c : url) {
    if (c == ':') return scheme;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return std::nullopt;
}

tl::expected<void, std::string> check_opener_url(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kAllowed = {"http", "https", "mailto", "tel"};
  const auto scheme = url_scheme(url);
  if (!scheme) return tl::unexpected("Not an absolute URL: " + std::string(url));
  // The scheme is already lower-cased, so "MAILTO:" passes as "mailto" does.
  if (std::find(kAllowed.begin(), kAllowed.end(), *scheme) == kAllowed.end()) {
    return tl::unexpected("URLs of the scheme `" + *scheme + "` are not opened");
  }
  // Without the cast, bytes of non-ASCII characters would be negative where char is signed and
  // would count as control characters.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return tl::unexpected(std::string("The URL contains blanks or control characters"));
  }
  if (*scheme == "http" || *scheme == "https") {
    const auto rest = url.substr(scheme->size() + 1);
    if (rest.substr(0, 2) != "//" || rest.size() == 2 || rest[2] == '/') {
      return tl::unexpected("Not a web address: " + std::string(url));
    }
  }
  return {};
}

}  // namespace velkin::framework::gtk
