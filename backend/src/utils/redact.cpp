/*
 * Prepares values for log lines and error texts in two independent steps, hiding the private parts
 * of a URL and cutting long text. url_for_log chains them in that order, since a URL cut first
 * might no longer parse. Limits count bytes, not characters.
 */
#include "utils/redact.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

namespace velkin::utils {

// Rebuilds the URL from its parsed parts, so what is not appended here is left out: "/a?k=v&f#x"
// becomes "/a?k=***&f".
std::string redact_url_for_log(std::string_view text) {
  namespace urls = boost::urls;
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return "<invalid url>";
  const urls::url_view& u = *parsed;

  std::string out;
  if (u.has_scheme()) out.append(u.scheme()).append(":");
  if (u.has_authority()) {
    out.append("//");
    if (u.has_userinfo()) out.append("***@");
    out.append(u.encoded_host_and_port());
  }
  out.append(u.encoded_path());
  if (u.has_query()) {
    out.append("?");
    bool first = true;
    for (auto param : u.encoded_params()) {
      if (!first) out.append("&");
      first = false;
      out.append(param.key);
      if (param.has_value) out.append("=***");
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[cut] is the first byte left out, and the size check above keeps that index valid. If a
  // two-byte character starts at 2 and the limit is 3, the cut moves back to 2.
  std::size_t cut = limit;
  // Back off continuation bytes so the cut ends on a sequence boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string clip_for_log(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return fmt::format("{}\u2026 ({} bytes)", utf8_prefix(text, limit), text.size());
}

std::string clip_for_page(std::string text) {
  if (text.size() <= kPageErrorLimit) return text;
  return clip_for_log(text, kPageErrorLimit);
}

std::string url_for_log(std::string_view url) { return clip_for_log(redact_url_for_log(url)); }

}  // namespace velkin::utils
