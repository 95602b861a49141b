#pragma once
// The test host's side of the page bridge, as pure functions: who may open the bridge
// socket, what a page message says, what goes back, and which file a GET names.
//
// Wire format over the WebSocket, one JSON text per frame:
//   page to host  {"id": <number|string>, "message": <bridge message>}
//   host to page  {"kind": "reply", "id": <the same>, "reply": {"ok": true, "value": ...}
//                                                      | {"ok": false, "error": "<text>"}}
//                 {"kind": "event", "event": "<name>", "payload": <JSON>}
// where <bridge message> is exactly what the front end posts to
// `window.webkit.messageHandlers.velkin` (see DESIGN, "Page bridge").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "utils/json/value.hpp"

namespace velkin::test_host {

inline constexpr std::string_view kLogTarget = "velkin_lib::test_host";

using json::Json;

inline constexpr std::string_view kBridgePath = "/bridge";
inline constexpr std::string_view kBridgeScriptPath = "/__velkin_test_bridge.js";
// What the windows look like, for tests that check what a command did to them.
inline constexpr std::string_view kWindowsPath = "/__velkin_windows";
inline constexpr std::string_view kDefaultWindow = "main";
inline constexpr std::string_view kNotAvailable = "not available in the test host";

// 32 lower-case hex digits: 128 bits from std::random_device.
std::string make_token();

// --- opening the bridge socket ------------------------------------------------------------

enum class UpgradeRefusal { WrongPath, BadToken, BadOrigin, BadWindowLabel };
std::string_view refusal_message(UpgradeRefusal refusal);

// The upgrade request `target` ("/bridge?token=..&window=..") with its Origin header is
// accepted only for our path, the run's token and the origin "http://127.0.0.1:<port>"
// exactly. The window label is `window` (default "main"): letters, digits, '-' and '_',
// at most 64 characters. The page chooses its label; the token is what guards the socket.
tl::expected<std::string, UpgradeRefusal> check_upgrade(std::string_view target, std::string_view origin,
                                                        std::string_view token, std::uint16_t port);

// Whether the query of `target` carries the run's `token` (compared in constant time).
bool has_token(std::string_view target, std::string_view token);

// --- page messages ---------------------------------------------------------------------------

struct InvokeMessage {
  std::string command;
  Json args;  // an object; {} when the page sent none
};
struct ListenMessage {
  std::string event;
};
struct UnlistenMessage {
  std::string event;
  Json id;  // the id `listen` answered
};
// dialog.open and opener.openUrl: the host has neither a file dialog nor a browser to hand.
struct UnavailableMessage {
  std::string kind;
};
using PageMessage = std::variant<InvokeMessage, ListenMessage, UnlistenMessage, UnavailableMessage>;

struct Frame {
  Json id;                                   // null when the frame had none
  tl::expected<PageMessage, std::string> message;  // or why it is malformed
};

// Reads one text frame; absent when it is not a JSON object with a number or string `id`
// (nothing to reply to). A bad `message` gives its error text, which the host replies. A
// frame the JSON reader refuses (a number beyond a double, nesting too deep, not JSON)
// still names its `id` when that comes before the fault; its message is then the reader's
// text, or "not JSON".
std::optional<Frame> parse_frame(std::string_view text);

std::string reply_frame(const Json& id, tl::expected<Json, std::string> reply);
std::string event_frame(std::string_view event, const Json& payload);

// --- static files ----------------------------------------------------------------------------

// The path of a request target, without query and fragment (not decoded).
std::string_view target_path(std::string_view target);

// The file under `root` (canonical) that the request target names; "/" and folders name
// their index.html. Absent for anything outside `root` (after percent-decoding, "..",
// and symbolic links), bad escapes, NUL bytes, or no such regular file.
std::optional<std::filesystem::path> resolve_asset(const std::filesystem::path& root, std::string_view target);

// The Content-Type for a file name's extension; application/octet-stream when unknown.
std::string_view mime_type(const std::filesystem::path& file);

// `html` with the bridge script tag as the first element of <head> (at the very start when
// there is no <head>), so it runs before any of the page's own scripts.
std::string inject_bridge_script(std::string html);

}  // namespace velkin::test_host
