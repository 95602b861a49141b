#pragma once
// The one way JSON from outside the process becomes a `Json` value: MCP messages, model
// answers, page-bridge messages, files. Text over `max_bytes` or nested deeper than
// `max_depth` is refused before a tree is built, so no recursive walk (copy, dump,
// comparison) over the result can exhaust a thread's stack, and a peer's huge message
// costs its size once, not a tree of it.
//
// The strict reader (`parse`, value.hpp) keeps its own limit of 128 levels and is the
// entry point for records that report positions (the settings file).

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "utils/json/value.hpp"

namespace velkin::json {

struct ReadLimits {
  std::size_t max_bytes = 16u << 20;
  std::size_t max_depth = 128;
};

struct ReadError {
  enum class Kind { TooLarge, TooDeep, NotJson, OutOfRange };
  Kind kind;
  // "JSON text of N bytes exceeds the limit of M bytes", "JSON nested deeper than M
  // levels", "not valid JSON: " and the parser's description, or "JSON number <text> is
  // beyond the range of a double (±1.8e308)".
  std::string message;
  const std::string& to_string() const { return message; }
};

// Parses `text` as one JSON value. Object members keep the order of the text; a key given
// twice keeps the place where it first stood and the value it was given last. Time grows
// with the text's size, times at most the logarithm of its largest object's member count.
tl::expected<Json, ReadError> read_json(std::string_view text, ReadLimits limits = {});

// The deepest nesting of arrays and objects in `text`, counting only brackets outside
// strings; stops counting once `stop_at` is passed. Text that is not JSON gets a number
// too; the parser reports it.
std::size_t nesting_depth(std::string_view text, std::size_t stop_at);

}  // namespace velkin::json
