/*
 * Parses JSON text into a tree of values by recursive descent, stopping at the first error. Each
 * parse step starts at the current byte, consumes exactly its own token or container, and leaves
 * the position just past it; whitespace is skipped between steps by the caller. The current line
 * and its start offset are tracked alongside, so that values and errors can be given a line and
 * column. Repeated object keys are all kept, in text order, for the decoders to settle.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "utils/json/value.hpp"
#include "utils/utf8.hpp"

namespace velkin::json {

namespace {

// Bounds the recursion, and with it the stack a hostile or broken text can use. 128 nested arrays
// or objects are accepted, and the 129th fails at its opening bracket; scalars do not count.
constexpr int max_depth = 128;

using Result = tl::expected<Value, Error>;

// Good for one text and one pass: the position only moves forward, and after a failure neither it
// nor the depth is restored.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result parse_document() {
    skip_whitespace();
    auto value = parse_value();
    if (!value) return value;
    skip_whitespace();
    // Without this check, text such as "1 2" would be accepted as 1.
    if (!at_end()) return fail("trailing characters", here());
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // The caller must have ruled out the end of the text. The cast makes bytes from 0x80 up compare
  // as large numbers and not as negative ones where char is signed.
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  // Newlines occur only in whitespace (strings refuse raw control characters), so
  // lines are counted here alone.
  void skip_whitespace() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  // Columns count bytes from 1, not characters. The index must lie on the current line, because
  // only that line's start is known.
  Position at(std::size_t index) const { return {line_, index - line_start_ + 1}; }
  Position here() const { return at(pos_); }
  // The byte just consumed. Take it before skipping whitespace, which may move on to another line.
  Position last() const { return at(pos_ - 1); }
  // Past the end, errors point at the last character of the text (column 0 on an
  // empty last line).
  Position eof() const { return {line_, text_.size() - line_start_}; }

  static tl::unexpected<Error> fail(std::string message, Position where) {
    return tl::unexpected(Error(std::move(message), where));
  }

  // Checks for the end of the text itself, so callers need not do so first. The first byte alone
  // decides what is parsed.
  Result parse_value() {
    if (at_end()) return fail("EOF while parsing a value", eof());
    switch (peek()) {
      case 'n': return parse_literal("null", Value::null());
      case 't': return parse_literal("true", Value::boolean(true));
      case 'f': return parse_literal("false", Value::boolean(false));
      case '"': {
        std::string s;
        if (auto ok = parse_string(s); !ok) return tl::unexpected(std::move(ok.error()));
        return Value::string(std::move(s)).with_end(last());
      }
      case '[': return parse_array();
      case '{': return parse_object();
      default:
        // A leading '+' or '.' is not a number here and gives "expected value".
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
        return fail("expected value", here());
    }
  }

  // Compares byte by byte so that the error is exact: "nul" ends too early, while "nux" fails at
  // the x. What follows the word is left to the caller, so "nullx" fails there.
  Result parse_literal(std::string_view word, Value value) {
    for (char c : word) {
      if (at_end()) return fail("EOF while parsing a value", eof());
      if (text_[pos_] != c) return fail("expected ident", here());
      ++pos_;
    }
    return std::move(value).with_end(last());
  }

  // Checks the JSON grammar by hand and notes where the integer and fraction digits lie, then
  // converts. Whole numbers are kept exactly when they fit 64 bits; all others become doubles.
  Result parse_number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;

    auto digits = [this] {
      const std::size_t from = pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ - from;
    };
    // Tells a number cut off by the end of the text, such as "1.", from one with a wrong byte,
    // such as "1.x".
    auto need_digit = [this]() -> std::optional<Error> {
      if (at_end()) return Error("EOF while parsing a value", eof());
      if (peek() < '0' || peek() > '9') return Error("invalid number", here());
      return std::nullopt;
    };

    if (auto err = need_digit()) return tl::unexpected(std::move(*err));
    const std::size_t int_start = pos_;
    if (peek() == '0') {
      ++pos_;
      // JSON allows no leading zeros: "01" fails at the 1.
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number", here());
    } else {
      digits();
    }
    const std::size_t int_end = pos_;

    bool is_float = false;
    std::size_t frac_start = pos_, frac_end = pos_;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (auto err = need_digit()) return tl::unexpected(std::move(*err));
      frac_start = pos_;
      digits();
      frac_end = pos_;
    }
    std::int64_t exponent = 0;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      // An exponent makes the number a Float even when its value is whole, so 1e3 is not read as
      // an integer.
      is_float = true;
      ++pos_;
      bool exp_negative = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        exp_negative = peek() == '-';
        ++pos_;
      }
      if (auto err = need_digit()) return tl::unexpected(std::move(*err));
      // Saturated: only its sign matters once it is this large.
      for (; !at_end() && peek() >= '0' && peek() <= '9'; ++pos_) {
        // Stopping at this size keeps the value below 10^10, far from overflowing, while the loop
        // still consumes the remaining digits.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (peek() - '0');
      }
      if (exp_negative) exponent = -exponent;
    }

    const std::string_view literal = text_.substr(start, pos_ - start);
    const Position end = last();

    // The digits are converted without their sign, so one unsigned conversion serves both signs.
    // "-0" becomes a Signed 0. When the magnitude does not fit, control falls through to the
    // double conversion.
    if (!is_float) {
      const auto magnitude = text_.substr(int_start, int_end - int_start);
      std::uint64_t u = 0;
      auto [ptr, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u);
      if (ec == std::errc{} && ptr == magnitude.data() + magnitude.size()) {
        if (!negative) return Value::number({.kind = Number::Kind::Unsigned, .u = u}).with_end(end);
        // 2^63, the magnitude of the smallest int64.
        constexpr auto min_magnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        if (u <= min_magnitude) {
          // The smallest value is named directly because its magnitude has no positive int64 to
          // negate.
          const auto i = u == min_magnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
          return Value::number({.kind = Number::Kind::Signed, .i = i}).with_end(end);
        }
      }
    }

    double f = 0.0;
    // Reads the whole literal, sign included. Integers too large for 64 bits come here too:
    // 18446744073709551616 becomes a double and may lose digits.
    auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), f);
    if (ec == std::errc::result_out_of_range) {
      // Too small to hold reads as zero, as in every JSON reader; too large is an error.
      // The first significant digit says which: its place value's exponent is below 0
      // exactly when the number is below 1.
      std::int64_t place = 0;
      const auto int_digits = text_.substr(int_start, int_end - int_start);
      if (int_digits != "0") {
        // The number of integer digits puts the leading digit in place: 1e-400 gives 1 - 400 =
        // -399, so it reads as zero, while 12e400 gives 2 + 400 = 402 and is an error.
        place = static_cast<std::int64_t>(int_digits.size());
      } else {
        const auto frac = text_.substr(frac_start, frac_end - frac_start);
        // Zeros after the point count down from 0: in 0.001e400 there are two, so the sum is -2 +
        // 400 = 398 and the number is too large.
        place = -static_cast<std::int64_t>(frac.find_first_not_of('0'));
      }
      if (place + exponent > 0) return fail("number out of range", end);
      // Keeps the sign, so -1e-400 reads as -0.0.
      f = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || ptr != literal.data() + literal.size()) {
      return fail("invalid number", end);
    }
    return Value::number({.kind = Number::Kind::Float, .f = f}).with_end(end);
  }

  // Reads a string whose opening quote is at the current byte, leaving the position
  // just past the closing quote.
  tl::expected<void, Error> parse_string(std::string& out) {
    // Steps over the opening quote, which the caller has seen but not consumed.
    ++pos_;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string", eof());
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\\') {
        ++pos_;
        if (auto ok = parse_escape(out); !ok) return ok;
        continue;
      }
      // Tabs and newlines must be escaped inside strings. This refusal is also what keeps the line
      // count right.
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", here());
      if (c < 0x80) {
        // A run of plain ASCII is appended at once: long strings (inline icons) stay cheap.
        std::size_t end = pos_ + 1;
        // The current byte is already known to be plain, so the run starts with the next one. It
        // stops before any byte that the outer loop must treat on its own.
        while (end < text_.size()) {
          const auto next = static_cast<unsigned char>(text_[end]);
          if (next < 0x20 || next >= 0x80 || next == '"' || next == '\\') break;
          ++end;
        }
        out.append(text_.data() + pos_, end - pos_);
        pos_ = end;
        continue;
      }
      // Multi-byte characters are checked one sequence at a time and copied unchanged; a length of
      // 0 marks a malformed one.
      const std::size_t len = utils::utf8_sequence_length(text_, pos_);
      if (len == 0) return fail("invalid UTF-8", here());
      out.append(text_.substr(pos_, len));
      pos_ += len;
    }
  }

  // The backslash has been read.
  tl::expected<void, Error> parse_escape(std::string& out) {
    if (at_end()) return fail("EOF while parsing a string", eof());
    const char c = text_[pos_];
    ++pos_;
    switch (c) {
      case '"': out.push_back('"'); return {};
      case '\\': out.push_back('\\'); return {};
      case '/': out.push_back('/'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      case 'u': break;
      default: return fail("invalid escape", last());
    }

    auto unit = read_hex4();
    if (!unit) return tl::unexpected(std::move(unit.error()));
    std::uint32_t cp = *unit;
    // A low surrogate is valid only as the second half of a pair, and those are consumed below, so
    // one met here stands alone.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape", last());
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A text that ends here, or after a lone backslash, is reported as cut off, since the second
      // half might still have followed.
      if (at_end() || (peek() == '\\' && pos_ + 1 == text_.size())) return fail("EOF while parsing a string", eof());
      if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape", last());
      pos_ += 2;
      auto low = read_hex4();
      if (!low) return tl::unexpected(std::move(low.error()));
      if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape", last());
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    utils::append_utf8(out, cp);
    return {};
  }

  // Needs exactly four digits, in either case, and leaves the position after them. On a wrong byte
  // the position stays there, so the error points at it.
  tl::expected<std::uint32_t, Error> read_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string", eof());
      const char c = text_[pos_];
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("invalid escape", here());
      }
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

  // Entering a container; the bracket is the current byte.
  tl::expected<void, Error> enter() {
    // Counts before comparing, so the bracket that goes too deep is the one reported. Each
    // successful call is matched by a decrement when the container closes.
    if (++depth_ > max_depth) return fail("recursion limit exceeded", here());
    ++pos_;
    return {};
  }

  Result parse_array() {
    if (auto ok = enter(); !ok) return tl::unexpected(std::move(ok.error()));
    std::vector<Value> items;
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing a list", eof());
    // An empty array skips the loop; inside it a ']' is accepted only after an item, which is how
    // "[1,]" comes to be a trailing comma.
    if (peek() != ']') {
      while (true) {
        auto item = parse_value();
        if (!item) return item;
        items.push_back(std::move(*item));
        skip_whitespace();
        if (at_end()) return fail("EOF while parsing a list", eof());
        if (peek() == ']') break;
        if (peek() != ',') return fail("expected `,` or `]`", here());
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail("EOF while parsing a value", eof());
        if (peek() == ']') return fail("trailing comma", here());
      }
    }
    ++pos_;
    --depth_;
    return Value::array(std::move(items)).with_end(last());
  }

  Result parse_object() {
    if (auto ok = enter(); !ok) return tl::unexpected(std::move(ok.error()));
    std::vector<Value::Entry> members;
    skip_whitespace();
    if (at_end()) return fail("EOF while parsing an object", eof());
    if (peek() != '}') {
      while (true) {
        // Peeking is fine without a check, because both ways into this point have just ruled out
        // the end of the text.
        if (peek() != '"') return fail("key must be a string", here());
        std::string key;
        if (auto ok = parse_string(key); !ok) return tl::unexpected(std::move(ok.error()));
        // Taken before whitespace is skipped, so it is the closing quote; a duplicate field is
        // later reported at this position.
        const Position key_end = last();
        skip_whitespace();
        if (at_end()) return fail("EOF while parsing an object", eof());
        if (peek() != ':') return fail("expected `:`", here());
        ++pos_;
        skip_whitespace();
        auto value = parse_value();
        if (!value) return value;
        // No check for repeated keys here: a record refuses them, while a map keeps the last.
        members.push_back({std::move(key), key_end, std::move(*value)});
        skip_whitespace();
        if (at_end()) return fail("EOF while parsing an object", eof());
        if (peek() == '}') break;
        if (peek() != ',') return fail("expected `,` or `}`", here());
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail("EOF while parsing a value", eof());
        if (peek() == '}') return fail("trailing comma", here());
      }
    }
    // Consumes the closing brace first, so that last() below gives the brace as the object's end,
    // where a missing field is reported.
    ++pos_;
    --depth_;
    return Value::object(std::move(members)).with_end(last());
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  // Offset of the current line's first byte, from which columns are counted.
  std::size_t line_start_ = 0;
  int depth_ = 0;
};

}  // namespace

// A new Parser for each call, so line, position and depth start afresh.
tl::expected<Value, Error> parse(std::string_view text) { return Parser(text).parse_document(); }

}  // namespace velkin::json
