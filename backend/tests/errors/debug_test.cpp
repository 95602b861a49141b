// The debug notation of optional values in log lines.
#include "errors/debug.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace velkin::errors {
namespace {

// An empty string and an empty optional must stay distinguishable: the first gives Some(""), the
// second None.
TEST(DebugOptional, QuotesTextsAndWritesOtherValuesAsFmtDoes) {
  struct Case {
    std::string shown;
    std::string expected;
  };
  // Strings are quoted and escaped, so the line break in the second row comes out as a backslash
  // and an n. A formatter passed as second argument replaces this, and its result goes in as it
  // is: *** appears without quotes. The list formatter does its own quoting.
  const Case cases[] = {
      {debug_optional(std::optional<std::string>()), "None"},
      {debug_optional(std::optional<std::string>("a\"b\n")), R"(Some("a\"b\n"))"},
      {debug_optional(std::optional<std::string>("")), R"(Some(""))"},
      {debug_optional(std::optional<std::uint64_t>(42)), "Some(42)"},
      {debug_optional(std::optional<int>(-1)), "Some(-1)"},
      {debug_optional(std::optional<bool>(false)), "Some(false)"},
      {debug_optional(std::optional<double>(0.5)), "Some(0.5)"},
      {debug_optional(std::optional<float>()), "None"},
      {debug_optional(std::optional<std::string>("x"), [](const std::string&) { return "***"; }), "Some(***)"},
      {debug_optional(std::optional<std::vector<std::string>>({"a", "b"}),
                      [](const std::vector<std::string>& v) { return debug_quote_list(v); }),
       R"(Some(["a", "b"]))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.expected);
}

}  // namespace
}  // namespace velkin::errors
