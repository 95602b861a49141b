#pragma once
// The debug notation of error values in log lines: texts in double quotes with escapes.

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace velkin::errors
