/*
 * Maps page addresses to embedded file paths, picks content types by extension and builds the
 * addresses windows load. A request is matched against the origin, cut at its query or fragment,
 * percent-decoded and only then checked for dot segments; failing a check yields nullopt.
 */
#include "framework/gtk/asset_paths.hpp"

#include <array>
#include <utility>

#include "framework/gtk/bridge_protocol.hpp"

namespace velkin::framework::gtk {

namespace {

constexpr std::string_view kIndex = "/index.html";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two characters after the sign: "%4" at the end is refused, while in "%41"
    // the last index, 2, is still below the size, 3.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    // A negative value marks a non-hex digit, and "%00" is refused so that no NUL enters the path;
    // "%2e" gives 2 * 16 + 14 = 46, a dot.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> asset_path(std::string_view uri) {
  constexpr std::string_view kBase = kAppOrigin.substr(0, kAppOrigin.size() - 1);  // "velkin://app"
  if (uri.substr(0, kBase.size()) != kBase) return std::nullopt;
  auto rest = uri.substr(kBase.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  // Cut before decoding, so an escaped "%23" or "%3f" stays part of the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path = percent_decode(rest);
  // Checked on the decoded text, because "%2e%2e" becomes ".." only there.
  if (!path || has_dot_segment(*path)) return std::nullopt;
  if (path->empty() || *path == "/") return std::string(kIndex);
  return path;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes = {{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"ico", "image/x-icon"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"eot", "application/vnd.ms-fontobject"},
      {"txt", "text/plain"},
  }};
  const auto slash = path.rfind('/');
  // Only the last segment counts: "/v1.2/readme" has no extension despite its dot.
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string page_uri(std::string_view url) {
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  // The origin already ends in a slash, so leading ones are dropped to avoid doubling it.
  return std::string(kAppOrigin) + std::string(url);
}

}  // namespace velkin::framework::gtk
