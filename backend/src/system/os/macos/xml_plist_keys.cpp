#include <cstdint>

#include "system/os/macos/plist_forms.hpp"
#include "system/os/macos/utf8_append.hpp"

namespace velkin::system::os::macos::detail {

namespace {

// A character reference to NUL, a surrogate or a point past U+10FFFF becomes U+FFFD.
void append_char_ref(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  append_utf8(out, cp);
}

// Character data with its entity references decoded; an unknown reference is kept as written.
void append_decoded(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const auto semi = text.find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) {
      out += text[i++];
      continue;
    }
    const auto name = text.substr(i + 1, semi - i - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const auto digits = name.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      if (!ok) {
        out += text[i++];
        continue;
      }
      append_char_ref(out, cp);
    } else {
      out += text[i++];
      continue;
    }
    i = semi + 1;
  }
}

// The plist element, kMaxPlistNesting containers, and one leaf inside the deepest.
constexpr std::size_t kMaxXmlDepth = kMaxPlistNesting + 2;

bool is_name_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>'; }

}  // namespace

std::optional<std::vector<std::string>> xml_top_level_keys(std::string_view xml) {
  std::vector<std::string> keys;
  std::vector<bool> outer_is_plist;  // the open elements around the top dictionary
  std::size_t outer_non_plist = 0;
  std::size_t inside = 0;  // open elements from the top dictionary down; 0 = not in it
  std::size_t depth = 0;   // all open elements
  bool found = false;      // the top dictionary has been opened
  bool closed = false;     // ... and closed
  bool in_key = false;
  std::string key;
  std::size_t pos = 0;

  // Skips past `end`; false when it is missing or the skipped text holds a "<" (see below).
  auto skip_past = [&](std::string_view end) {
    const auto at = xml.find(end, pos);
    if (at == std::string_view::npos || xml.substr(pos, at - pos).find('<') != std::string_view::npos) return false;
    pos = at + end.size();
    return true;
  };

  // No "<" may appear inside a comment, CDATA section, processing instruction, DOCTYPE or tag:
  // then every "<" opens the same construct for libplist as here, whichever way libplist ends
  // such constructs, and the nesting counted here is never below the one libplist meets.
  while (pos < xml.size()) {
    const auto lt = xml.find('<', pos);
    const auto text = xml.substr(pos, (lt == std::string_view::npos ? xml.size() : lt) - pos);
    if (in_key) append_decoded(key, text);
    if (lt == std::string_view::npos) break;
    pos = lt;
    const auto rest = xml.substr(pos);

    if (rest.starts_with("<!--")) {
      pos += 4;
      if (!skip_past("-->")) return std::nullopt;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      pos += 9;
      const auto start = pos;
      if (!skip_past("]]>")) return std::nullopt;
      if (in_key) key += xml.substr(start, pos - 3 - start);
      continue;
    }
    if (rest.starts_with("<?")) {
      pos += 2;
      if (!skip_past("?>")) return std::nullopt;
      continue;
    }
    if (rest.starts_with("<!")) {  // DOCTYPE; an internal subset is refused
      pos += 2;
      const auto start = pos;
      if (!skip_past(">") || xml.substr(start, pos - start).find('[') != std::string_view::npos) return std::nullopt;
      continue;
    }

    const bool closing = rest.starts_with("</");
    std::size_t name_start = pos + (closing ? 2 : 1);
    std::size_t name_end = name_start;
    while (name_end < xml.size() && !is_name_end(xml[name_end])) ++name_end;
    const auto name = xml.substr(name_start, name_end - name_start);
    if (name.empty() || name.find('<') != std::string_view::npos) return std::nullopt;

    // The end of the tag, with quoted attribute values skipped.
    std::size_t end = name_end;
    char quote = 0;
    for (; end < xml.size(); ++end) {
      const char c = xml[end];
      if (c == '<') return std::nullopt;
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (end >= xml.size()) return std::nullopt;
    const bool self_closing = !closing && xml[end - 1] == '/';
    pos = end + 1;

    if (closing) {
      if (depth == 0) return std::nullopt;
      --depth;
      if (inside == 0) {
        if (!outer_is_plist.back()) --outer_non_plist;
        outer_is_plist.pop_back();
        continue;
      }
      if (in_key) {
        if (inside != 2 || name != "key") return std::nullopt;
        keys.push_back(std::move(key));
        key.clear();
        in_key = false;
      }
      if (--inside == 0) closed = true;  // the top dictionary; the rest is only checked for depth
      continue;
    }
    if (in_key) return std::nullopt;  // markup inside a key
    const bool top_dict = !found && outer_non_plist == 0 && name == "dict";
    if (self_closing) {
      if (top_dict) found = closed = true;
      if (inside == 1 && name == "key") keys.emplace_back();
      continue;
    }
    if (++depth > kMaxXmlDepth) return std::nullopt;
    if (top_dict) {
      found = true;
      inside = 1;
    } else if (inside > 0) {
      in_key = inside == 1 && name == "key";
      ++inside;
    } else {
      outer_is_plist.push_back(name == "plist");
      if (name != "plist") ++outer_non_plist;
    }
  }
  if (!closed || in_key || depth != 0) return std::nullopt;
  return keys;
}

}  // namespace velkin::system::os::macos::detail
