/*
 * Parses the text form of a property list by recursive descent, in one pass and without building a
 * tree. A single cursor moves forward over the text, and value, dict_body and array_body call each
 * other for nested containers. Only the top dictionary carries a destination for results;
 * everything deeper is checked for syntax and dropped. A syntax error at any depth fails the whole
 * read, so the cursor is not restored after one.
 */
#include <cstdint>

#include "system/os/macos/plist_forms.hpp"
#include "system/os/macos/utf8_append.hpp"

namespace velkin::system::os::macos::detail {

namespace {

// A slash counts, so a//b is one token; comments are recognised only between tokens.
bool is_unquoted_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<InfoPlist> top_level() {
    if (!skip_blank() || !eat('{')) return std::nullopt;
    InfoPlist out;
    // The top dictionary counts as nesting level 1. The cursor must finish at the end of the text,
    // so only blanks and comments may follow the closing brace.
    if (!dict_body(1, &out) || !skip_blank() || pos_ != text_.size()) return std::nullopt;
    return out;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Past the end this gives NUL, which matches no digit, slash or star, so callers can look ahead
  // without a length check.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool eat(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Skips white space and comments; false on an unterminated block comment.
  bool skip_blank() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '/' && peek(1) == '/') {
        const auto end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (c == '/' && peek(1) == '*') {
        // The search starts two characters on, so the opener's star cannot double as the star of
        // the terminator.
        const auto end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return false;
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // Reads a string token into `out` (when not null); false when there is none here.
  bool string(std::string* out) {
    if (at_end()) return false;
    const char c = text_[pos_];
    if (c == '"' || c == '\'') return quoted(c, out);
    const std::size_t start = pos_;
    while (!at_end() && is_unquoted_char(text_[pos_])) ++pos_;
    if (pos_ == start) return false;
    if (out) out->assign(text_.substr(start, pos_ - start));
    return true;
  }

  bool quoted(char quote, std::string* out) {
    ++pos_;
    std::string decoded;
    std::uint32_t pending_high = 0;  // a UTF-16 high surrogate waiting for its pair
    // An unpaired high surrogate becomes U+FFFD. Each path that adds other output calls this
    // first, so the replacement lands before that output.
    auto flush_high = [&] {
      if (pending_high) append_utf8(decoded, kReplacementChar);
      pending_high = 0;
    };
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == quote) {
        flush_high();
        if (out) *out = std::move(decoded);
        return true;
      }
      if (c != '\\') {
        flush_high();
        decoded += c;
        continue;
      }
      if (at_end()) return false;
      const char e = text_[pos_++];
      if (e == 'U') {
        std::uint32_t unit = 0;
        int digits = 0;
        // Takes one to four hex digits, so \U41 followed by a non-digit is U+0041. At the end of
        // the text peek yields NUL, which stops the loop.
        for (; digits < 4 && hex_value(peek()) >= 0; ++digits) unit = unit * 16 + hex_value(text_[pos_++]);
        if (digits == 0) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          flush_high();
          pending_high = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          if (pending_high) {
            // For D83D then DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600, one code point from
            // two escapes.
            append_utf8(decoded, 0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00));
            pending_high = 0;
          } else {
            append_utf8(decoded, kReplacementChar);
          }
        } else {
          flush_high();
          append_utf8(decoded, unit);
        }
        continue;
      }
      flush_high();
      if (e >= '0' && e <= '7') {
        std::uint32_t value = static_cast<std::uint32_t>(e - '0');
        // Reads at most three octal digits: \101 is 65, the letter A, while \777 reaches 511 and
        // is replaced below.
        for (int n = 1; n < 3 && peek() >= '0' && peek() <= '7'; ++n) value = value * 8 + (text_[pos_++] - '0');
        // High octal bytes are in the NeXTSTEP character set, which is not carried over.
        append_utf8(decoded, value < 0x80 ? value : kReplacementChar);
        continue;
      }
      switch (e) {
        case 'a': decoded += '\a'; break;
        case 'b': decoded += '\b'; break;
        case 'f': decoded += '\f'; break;
        case 'n': decoded += '\n'; break;
        case 'r': decoded += '\r'; break;
        case 't': decoded += '\t'; break;
        case 'v': decoded += '\v'; break;
        default: decoded += e; break;  // \" \' \\ and any other character stand for themselves
      }
    }
    return false;
  }

  // The digits are only counted, since none of the wanted values may be data. Blanks may split a
  // pair, and empty data passes with a count of 0.
  bool data() {
    ++pos_;  // '<'
    std::size_t digits = 0;
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == '>') return digits % 2 == 0;
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      if (hex_value(c) < 0) return false;
      ++digits;
    }
    return false;
  }

  // One value; when `out` is not null and the value is a string, it is decoded into `out`,
  // and `is_string` tells whether it was one.
  bool value(int depth, std::string* out, bool* is_string) {
    if (is_string) *is_string = false;
    if (!skip_blank() || at_end()) return false;
    const char c = text_[pos_];
    if (c == '{' || c == '(') {
      // depth is the number of containers already open, so 64 levels including the top dictionary
      // are accepted and a 65th is refused. This bounds the recursion.
      if (depth >= kMaxPlistNesting) return false;
      ++pos_;
      return c == '{' ? dict_body(depth + 1, nullptr) : array_body(depth + 1);
    }
    if (c == '<') return data();
    if (!string(out)) return false;
    if (is_string) *is_string = true;
    return true;
  }

  // After '{': pairs "key = value;" up to '}'. `top` collects the three keys when not null.
  bool dict_body(int depth, InfoPlist* top) {
    for (;;) {
      if (!skip_blank()) return false;
      if (eat('}')) return true;
      std::string key;
      if (!string(&key) || !skip_blank() || !eat('=')) return false;
      std::optional<std::string>* slot = nullptr;
      if (top) {
        // The key is already decoded, so a quoted or escaped spelling matches just as a bare one
        // does.
        if (key == kIconFileKey) slot = &top->icon_file;
        else if (key == kShortVersionKey) slot = &top->short_version;
        else if (key == kVersionKey) slot = &top->version;
      }
      std::string text;
      bool is_string = false;
      if (!value(depth, slot ? &text : nullptr, &is_string)) return false;
      if (slot) {
        if (slot->has_value() || !is_string) return false;
        *slot = std::move(text);
      }
      if (!skip_blank() || !eat(';')) return false;
    }
  }

  // After '(': values separated by ',' up to ')'; a trailing ',' is allowed.
  bool array_body(int depth) {
    for (;;) {
      if (!skip_blank()) return false;
      // Accepts an empty array as well as a close after a trailing comma. A comma with no value
      // before it fails in value.
      if (eat(')')) return true;
      if (!value(depth, nullptr, nullptr) || !skip_blank()) return false;
      if (eat(')')) return true;
      if (!eat(',')) return false;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<InfoPlist> parse_openstep_plist(std::string_view text) { return Reader(text).top_level(); }

}  // namespace velkin::system::os::macos::detail
