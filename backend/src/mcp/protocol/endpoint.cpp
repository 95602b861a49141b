/*
 * Turns the text of an endpoint event into a complete http(s) URL, or into an error text. Absolute
 * data must parse and share the stream's origin; other data is joined as text to the stream URL's
 * scheme and authority, and the joined string is parsed as a whole before it is returned.
 */
#include "mcp/protocol/endpoint.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "net/url.hpp"
#include "utils/redact.hpp"

namespace velkin::mcp::protocol {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // Without the cast a byte above 127 could be a negative char, for which std::tolower is
           // undefined.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

tl::expected<std::string, std::string> resolve_endpoint(std::string_view stream_url, std::string_view data) {
  if (data.empty()) return tl::unexpected(std::string("the endpoint event is empty"));
  std::string out;
  if (starts_with_nocase(data, "http://") || starts_with_nocase(data, "https://")) {
    if (!net::parse_http_url(data)) {
      return tl::unexpected(fmt::format("invalid endpoint {}", utils::url_for_log(data)));
    }
    if (!net::same_origin(stream_url, data)) {
      return tl::unexpected(fmt::format("endpoint {} is of another origin than the event stream",
                                        utils::url_for_log(data)));
    }
    return std::string(data);
  }
  // Scheme and authority as written: everything before the first "/", "?" or "#" after "//".
  const auto scheme_end = stream_url.find("://");
  if (scheme_end == std::string_view::npos) return tl::unexpected(std::string("the stream URL is not absolute"));
  const auto authority_end = std::min(stream_url.find_first_of("/?#", scheme_end + 3), stream_url.size());
  const auto origin = stream_url.substr(0, authority_end);
  if (data.front() == '?') {
    auto path = stream_url.substr(authority_end);
    path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
    out = fmt::format("{}{}{}", origin, path.empty() ? "/" : path, data);
  } else {
    // The slash ends the authority, so data such as "x.org" cannot lengthen the host name.
    out = fmt::format("{}{}{}", origin, data.front() == '/' ? "" : "/", data);
  }
  if (!net::parse_http_url(out)) {
    return tl::unexpected(fmt::format("invalid endpoint {}", utils::url_for_log(data)));
  }
  return out;
}

}  // namespace velkin::mcp::protocol
