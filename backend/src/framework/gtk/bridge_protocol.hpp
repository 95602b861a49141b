#pragma once
// The page bridge's wire format, free of GTK so that it can be tested (and reused) alone.
//
// A page posts one JSON message through the "velkin" script-message handler:
//   {kind: "invoke", cmd, args}            a back-end command; args default to {}
//   {kind: "listen", event}                subscribe this page to a back-end event
//   {kind: "unlisten", event, id}          drop a subscription by the id `listen` gave
//   {kind: "dialog.open", options}         the native file dialog
//   {kind: "opener.openUrl", url}          open an address with the desktop's handler
// and every message is answered with `{ok: true, value}` or `{ok: false, error: "<text>"}`.
// Events reach a page as `window.__velkin__.dispatch(name, payload)`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "utils/json/value.hpp"

namespace velkin::framework::gtk {

using json::Json;

// The origin every page of ours is served from; messages from any other page are refused.
inline constexpr std::string_view kAppScheme = "velkin";
inline constexpr std::string_view kAppOrigin = "velkin://app/";
// The script-message handler the pages post to.
inline constexpr std::string_view kMessageHandler = "velkin";

struct InvokeMessage {
  std::string command;
  Json args;  // {} when the page sent none
};
struct ListenMessage {
  std::string event;
};
struct UnlistenMessage {
  std::string event;
  std::uint64_t id = 0;
};
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "png"
};
struct DialogOptions {
  bool multiple = false;
  bool directory = false;
  std::string title;  // empty: the toolkit's default
  std::vector<DialogFilter> filters;
};
struct DialogOpenMessage {
  DialogOptions options;
};
struct OpenUrlMessage {
  std::string url;
};

using PageMessage = std::variant<InvokeMessage, ListenMessage, UnlistenMessage, DialogOpenMessage, OpenUrlMessage>;

// Reads one posted message (as JSON text). Errors are the texts the page is answered with:
// "Malformed message: ..." or "Unknown message kind: <kind>".
tl::expected<PageMessage, std::string> parse_page_message(std::string_view json_text);

// The two reply shapes.
Json ok_reply(Json value);
Json error_reply(std::string_view text);

// The script that delivers one event to a page; safe for any name and payload (the JSON
// is escaped for a script context).
std::string dispatch_script(std::string_view event, const Json& payload);

// Whether a page address belongs to our origin (scheme and host compared exactly, as
// WebKit reports them).
bool is_app_uri(std::string_view uri);

// The scheme of an absolute URL, lower-cased: ALPHA *(ALPHA / DIGIT / "+" / "-" / ".")
// before the first ":". Absent when the text does not start with one.
std::optional<std::string> url_scheme(std::string_view url);

// Whether the opener may hand `url` to the desktop: http, https, mailto or tel, and no
// control characters or blanks. The error is the text the page is answered with.
tl::expected<void, std::string> check_opener_url(std::string_view url);

}  // namespace velkin::framework::gtk
