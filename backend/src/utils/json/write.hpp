#pragma once
// Writing JSON: the compact form of replies and events, the indented form of files, and
// two transformations applied before writing.

#include <string>
#include <string_view>

#include "utils/json/value.hpp"

namespace velkin::json {

// No blanks between tokens; non-ASCII characters as UTF-8.
std::string dump_compact(const Json& value);
// Two-space indentation, one member or element per line, "key": value, [] and {} for
// empty containers, no final line break.
std::string dump_pretty(const Json& value);

// A copy whose objects, at every depth, have their keys in ascending byte order. Free
// values (a model's `config`, metadata values) are written this way.
Json with_sorted_keys(const Json& value);

// A copy for diagnostics: the value of every member named as a credential is "***", and
// every string under a member named as a URL is shown as `utils::redact_url_for_log`
// shows it (user info and query values hidden), at every depth.
Json redact_secrets(const Json& value);

// Credential names, matched without letter case and ignoring '_' and '-': a name that ends
// in "token", "secret", "password", "apikey", "secretkey" or "privatekey" ("token",
// "auth_token", "accessToken", "wendrelAuthToken", "client_secret", "api_key", "x-api-key"),
// or is "passwd", "authorization", "proxy-authorization", "cookie" or "set-cookie". Names
// that merely contain such a word ("maxTokens", "max_tokens", "tokenLimit", "keyboard")
// are not credentials.
bool is_secret_name(std::string_view name);

// URL names, matched the same way: ending in "url" or "uri" ("url", "base_url",
// "baseUrl", "serverUrl", "uri"), or "endpoint".
bool is_url_name(std::string_view name);

}  // namespace velkin::json
