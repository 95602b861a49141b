#pragma once
// Writing JSON: the compact form of replies and events, the indented form of files, and
// two transformations applied before writing.

#include <string>

#include "utils/json/value.hpp"

namespace velkin::json {

// No blanks between tokens; non-ASCII characters as UTF-8.
std::string dump_compact(const Json& value);
// Two-space indentation, one member or element per line, "key": value, [] and {} for
// empty containers, no final line break.
std::string dump_pretty(const Json& value);

// A copy whose objects, at every depth, have their keys in ascending byte order. Free
// values (a model's `config`, metadata values) are written this way.
Json with_sorted_keys(const Json& value);

// A copy for diagnostics in which the value of every member whose name looks like a
// credential (containing "key", "token", "secret", "password" or "authorization", in any
// letter case) is "***", at every depth.
Json redact_secrets(const Json& value);

// True for a member name that `redact_secrets` hides.
bool is_secret_name(std::string_view name);

}  // namespace velkin::json
