/*
 * Takes URLs apart, compares them and joins them as text through Boost.URL. One path yields the
 * connection fields and Host header for a request, another reduces a URL to a normalised origin so
 * that two can be compared, and a third resolves a reference against a base. Each entry point
 * parses its own input and reports failure in its return value; no state is kept between calls.
 */
#include "net/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace velkin::net {
namespace {

namespace urls = boost::urls;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view lower_scheme) {
  if (lower_scheme == "http" || lower_scheme == "ws") return 80;
  if (lower_scheme == "https" || lower_scheme == "wss") return 443;
  return std::nullopt;
}

// The explicit port; nullopt when absent or empty (RFC 3986 treats "host:" as no port),
// 0 when it is out of range.
std::optional<std::uint32_t> explicit_port(const urls::url_view& u) {
  if (!u.has_port() || u.port().empty()) return std::nullopt;
  const std::string_view digits = u.port();
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits too many for 32 bits fail in from_chars, and 70000 parses but exceeds 65535; both come
  // back as 0. A written port 0 does too, so callers reject one value for all of these.
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return 0;
  return value;
}

// Host names go to the resolver and into a header: letters, digits and "-._" only, so a
// percent-escaped NUL or line break cannot ride along.
bool plain_host_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

tl::expected<HttpUrl, std::string> parse_http_url(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return tl::unexpected(std::string("not an absolute URL"));
  const urls::url_view& u = *parsed;

  HttpUrl out;
  const std::string scheme = lower(u.scheme());
  if (scheme == "https") {
    out.tls = true;
  } else if (scheme != "http") {
    return tl::unexpected("unsupported scheme \"" + scheme + "\"");
  }

  std::string header_host;
  switch (u.host_type()) {
    case urls::host_type::name:
      // host_name() decodes percent-escapes, so the check below sees the characters that would be
      // used, not their escaped spelling.
      out.host = u.host_name();
      if (!plain_host_name(out.host)) return tl::unexpected(std::string("invalid host name"));
      header_host = out.host;
      break;
    case urls::host_type::ipv4:
      out.host = u.host_address();
      header_host = out.host;
      break;
    case urls::host_type::ipv6:
      out.host = u.host_address();
      header_host = "[" + out.host + "]";
      break;
    // A URL without an authority, such as "http:x", ends here, and so does an IPvFuture literal.
    default:
      return tl::unexpected(std::string("no usable host"));
  }
  if (out.host.empty()) return tl::unexpected(std::string("no host"));

  const std::uint16_t fallback = out.tls ? 443 : 80;
  const auto port = explicit_port(u);
  if (port && *port == 0) return tl::unexpected(std::string("invalid port"));
  out.port = port ? static_cast<std::uint16_t>(*port) : fallback;
  out.host_header = out.port == fallback ? header_host : header_host + ":" + std::to_string(out.port);

  out.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) out.target.append("?").append(u.encoded_query());
  return out;
}

std::optional<std::string> url_origin(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  const urls::url_view& u = *parsed;

  const std::string scheme = lower(u.scheme());
  // Percent-escapes in the host are decoded, so "%41" and "a" name one host.
  std::string out = scheme + "://" + lower(u.host());
  const auto port = explicit_port(u);
  if (port && *port == 0) return std::nullopt;
  if (port && port != default_port(scheme)) out.append(":").append(std::to_string(*port));
  return out;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto oa = url_origin(a);
  auto ob = url_origin(b);
  // Both must have an origin: two texts that do not parse do not count as equal.
  return oa && ob && *oa == *ob;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  auto b = urls::parse_uri(base);
  auto r = urls::parse_uri_reference(reference);
  if (!b || !r) return std::nullopt;
  urls::url dest;
  if (!urls::resolve(*b, *r, dest)) return std::nullopt;
  return std::string(dest.buffer());
}

}  // namespace velkin::net
