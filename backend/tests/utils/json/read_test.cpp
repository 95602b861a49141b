#include "utils/json/read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkin::json {
namespace {

std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(ReadJson, ReadsWithinTheLimitsAndKeepsKeyOrder) {
  auto v = read_json(R"({"b": [1, {"c": "x"}], "a": null})");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->dump(), R"({"b":[1,{"c":"x"}],"a":null})");
  EXPECT_TRUE(read_json(nested(128)));
}

TEST(ReadJson, RefusesDeepNestingBeforeBuildingATree) {
  // Far deeper than any thread's stack could walk recursively.
  for (const std::string text : {nested(129), nested(200000), nested(200000, '{', '}'),
                                 "[" + std::string(100000, '[') + "\"x\"" + std::string(100001, ']')}) {
    auto v = read_json(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ReadError::Kind::TooDeep);
    EXPECT_EQ(v.error().to_string(), "JSON nested deeper than 128 levels");
  }
  EXPECT_FALSE(read_json(nested(11), {.max_depth = 10}));
  EXPECT_TRUE(read_json(nested(10), {.max_depth = 10}));
}

TEST(ReadJson, BracketsInsideStringsDoNotCount) {
  const std::string deep_text = "\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"";
  auto v = read_json("[" + deep_text + "]");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(nesting_depth(R"(["\\", ["]"]])", 10), 2u);
}

TEST(ReadJson, RefusesTextOverTheSizeLimit) {
  auto v = read_json("\"" + std::string(100, 'x') + "\"", {.max_bytes = 64});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, ReadError::Kind::TooLarge);
  EXPECT_EQ(v.error().to_string(), "JSON text of 102 bytes exceeds the limit of 64 bytes");
}

TEST(ReadJson, InvalidTextIsAnErrorNotAnException) {
  for (const char* text : {"", "{", "[1,]", "nul", "{\"a\" 1}", "\"\\u12\"", "1 2"}) {
    auto v = read_json(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().kind, ReadError::Kind::NotJson);
    EXPECT_TRUE(v.error().to_string().starts_with("not valid JSON: ")) << v.error().to_string();
  }
}

TEST(ReadJson, NumbersBeyondADoubleAreAnErrorNamingTheLimit) {
  const std::string huge(401, '9');
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"1e400", "JSON number 1e400 is beyond the range of a double (±1.8e308)"},
      {R"({"params":{"x":-1e999}})", "JSON number -1e999 is beyond the range of a double (±1.8e308)"},
      {"[1, " + huge + "]",
       "JSON number " + std::string(40, '9') + "… (401 bytes) is beyond the range of a double (±1.8e308)"},
  };
  for (const auto& c : cases) {
    auto v = read_json(c.text);
    ASSERT_FALSE(v) << c.text.substr(0, 40);
    EXPECT_EQ(v.error().kind, ReadError::Kind::OutOfRange);
    EXPECT_EQ(v.error().to_string(), c.message);
  }
  // The largest doubles and the smallest denormals still read.
  auto edge = read_json("[1.7976931348623157e308, -1.7976931348623157e308, 4.9e-324, 1e-400]");
  ASSERT_TRUE(edge) << edge.error().to_string();
  EXPECT_EQ((*edge)[0].get<double>(), 1.7976931348623157e308);
}

}  // namespace
}  // namespace velkin::json
