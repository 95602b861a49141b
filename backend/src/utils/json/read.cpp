#include "utils/json/read.hpp"

#include <fmt/format.h>

#include "utils/redact.hpp"

namespace velkin::json {

namespace {

// "[json.exception.out_of_range.406] number overflow parsing '<token>'" names the number;
// a long one is clipped, so a 100 kB integer makes a short message.
std::string out_of_range_message(std::string_view what) {
  std::string_view number = "a number";
  const auto open = what.find('\'');
  const auto close = what.rfind('\'');
  if (open != std::string_view::npos && close > open) number = what.substr(open + 1, close - open - 1);
  return fmt::format("JSON number {} is beyond the range of a double (±1.8e308)", utils::clip_for_log(number, 40));
}

}  // namespace

std::size_t nesting_depth(std::string_view text, std::size_t stop_at) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_at) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

tl::expected<Json, ReadError> read_json(std::string_view text, ReadLimits limits) {
  if (text.size() > limits.max_bytes) {
    return tl::unexpected(ReadError{ReadError::Kind::TooLarge,
                                    fmt::format("JSON text of {} bytes exceeds the limit of {} bytes", text.size(),
                                                limits.max_bytes)});
  }
  if (nesting_depth(text, limits.max_depth) > limits.max_depth) {
    return tl::unexpected(
        ReadError{ReadError::Kind::TooDeep, fmt::format("JSON nested deeper than {} levels", limits.max_depth)});
  }
  // nlohmann's parser is iterative; only walks over the finished tree recurse.
  try {
    return Json::parse(text);
  } catch (const Json::out_of_range& e) {
    // A number past a double's range (1e400, a 400-digit integer): the parser's text names it.
    return tl::unexpected(ReadError{ReadError::Kind::OutOfRange, out_of_range_message(e.what())});
  } catch (const Json::exception& e) {  // the parser's syntax errors, and whatever else it throws
    return tl::unexpected(ReadError{ReadError::Kind::NotJson, fmt::format("not valid JSON: {}", e.what())});
  }
}

}  // namespace velkin::json
