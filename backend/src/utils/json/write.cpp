/*
 * Turns `Json` into text and makes the altered copies used before that. The recursive functions
 * build a new tree and leave their argument untouched, going as deep as the value nests. Redaction
 * decides from member names, folding each name first and testing it for a credential before a URL.
 */
#include "utils/json/write.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "utils/redact.hpp"

namespace velkin::json {

// The replace handler writes U+FFFD for invalid UTF-8, where nlohmann's default would throw.
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

Json with_sorted_keys(const Json& value) {
  if (value.is_object()) {
    std::map<std::string, const Json*> sorted;
    for (auto it = value.begin(); it != value.end(); ++it) sorted[it.key()] = &it.value();
    Json out = Json::object();
    // `Json` keeps insertion order, so inserting from the sorted map is what orders the result.
    for (const auto& [k, v] : sorted) out[k] = with_sorted_keys(*v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(with_sorted_keys(item));
    return out;
  }
  return value;
}

namespace {

// Lower case, without '_' and '-': "API_KEY", "apiKey" and "api-key" all give "apikey".
std::string folded(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (c == '_' || c == '-') continue;
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

}  // namespace

bool is_secret_name(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kEndings = {"token",  "secret",    "password",
                                                               "apikey", "secretkey", "privatekey"};
  static constexpr std::array<std::string_view, 5> kNames = {"passwd", "authorization", "proxyauthorization", "cookie",
                                                             "setcookie"};
  const auto f = folded(name);
  // "x-api-key" folds to "xapikey" and matches an ending; "maxTokens" folds to "maxtokens", which
  // ends in none of them.
  return std::any_of(kEndings.begin(), kEndings.end(), [&](std::string_view e) { return f.ends_with(e); }) ||
         std::find(kNames.begin(), kNames.end(), f) != kNames.end();
}

bool is_url_name(std::string_view name) {
  const auto f = folded(name);
  return f.ends_with("url") || f.ends_with("uri") || f == "endpoint";
}

Json redact_secrets(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Tested first and without looking at the value's type, so an object or array under a
      // credential name is replaced whole.
      if (is_secret_name(it.key())) {
        out[it.key()] = "***";
      } else if (it.value().is_string() && is_url_name(it.key())) {
        out[it.key()] = utils::redact_url_for_log(it.value().get_ref<const std::string&>());
      } else {
        out[it.key()] = redact_secrets(it.value());
      }
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(redact_secrets(item));
    return out;
  }
  return value;
}

}  // namespace velkin::json
