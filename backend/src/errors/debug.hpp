#pragma once
// The debug notation of error values in log lines: texts in double quotes with escapes.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace velkin::errors {

// `"a\"b\n"` for a"b plus a newline; control characters as \u{XX}.
std::string debug_quote(std::string_view text);

// `["a", "b"]`: the text `name` gives for each element, quoted as above.
template <class Range, class Name>
std::string debug_quote_list(const Range& items, Name name) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(name(item));
  }
  return out + "]";
}

inline std::string debug_quote_list(const std::vector<std::string>& items) {
  return debug_quote_list(items, [](const std::string& text) -> std::string_view { return text; });
}

// `Some(x)` or `None`, where x is the text `render` gives for the value.
template <class T, class Render>
std::string debug_optional(const std::optional<T>& value, Render render) {
  if (!value) return "None";
  return "Some(" + std::string(render(*value)) + ")";
}

// Texts quoted as above, anything else as fmt writes it: `Some("a")`, `Some(42)`, `Some(true)`.
template <class T>
std::string debug_optional(const std::optional<T>& value) {
  return debug_optional(value, [](const T& v) -> std::string {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return debug_quote(v);
    } else {
      return fmt::format("{}", v);
    }
  });
}

}  // namespace velkin::errors
