#pragma once
// URL helpers for the HTTP client and the MCP transport (log lines: utils/redact.hpp). Pure functions on
// text; nothing here resolves names or touches the network. Parsing follows RFC 3986
// (Boost.URL): a string with characters a URL may not hold (a blank, a bad
// percent-escape) does not parse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace velkin::net {

// An absolute http:// or https:// URL taken apart the way a request needs it.
struct HttpUrl {
  bool tls = false;          // https
  std::string host;          // name or address to connect to; an IPv6 address without brackets
  std::uint16_t port = 0;    // the URL's port, else 80 or 443
  std::string host_header;   // the Host header: host, IPv6 bracketed, ":port" only when not the default
  std::string target;        // path and query as written, "/" for an empty path; no fragment
};

// Fails with a short reason (never the URL itself, which may hold credentials) for
// anything but an absolute http(s) URL with a non-empty host and a port in 1..65535.
// User info is accepted and left out of every field.
tl::expected<HttpUrl, std::string> parse_http_url(std::string_view url);

// "scheme://host[:port]" with scheme and host in lower case and a port only when it is
// not the scheme's default (http/ws 80, https/wss 443), so "HTTP://A:80/x" and
// "http://a/" have the same origin. Nullopt for a URL without scheme or host.
std::optional<std::string> url_origin(std::string_view url);

// True when both URLs parse and have the same origin.
bool same_origin(std::string_view a, std::string_view b);

// `reference` resolved against the absolute URL `base` (RFC 3986 section 5: an absolute
// reference stands as it is, "/p" replaces the path, "?q" only the query, "p" is merged
// with the base's folder, dot segments removed). Nullopt when either does not parse or
// `base` has no scheme.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

}  // namespace velkin::net
