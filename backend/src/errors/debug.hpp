#pragma once
// The debug notation of error values in log lines: texts in double quotes with escapes.

#include <string>
#include <string_view>

namespace velkin::errors {

// `"a\"b\n"` for a"b plus a newline; control characters as \u{XX}.
std::string debug_quote(std::string_view text);

}  // namespace velkin::errors
