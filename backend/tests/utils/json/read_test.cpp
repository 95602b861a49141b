#include "utils/json/read.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace velkin::json
