#include "utils/json/read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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

// A key given twice keeps the place where it first stood and takes the value it was given
// last; an object given twice is replaced, not merged.
TEST(ReadJson, AKeyGivenTwiceKeepsItsFirstPlaceAndItsLastValue) {
  struct Case {
    std::string text;
    std::string read;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"k":1,"k":2,"k":3})", R"({"k":3})"},
      {R"({"a":{"x":1,"y":2},"b":0,"a":{"y":5}})", R"({"a":{"y":5},"b":0})"},
      {R"({"a":[1,{"a":1,"a":2}],"a":null})", R"({"a":null})"},
      {R"([{"a":1,"a":2},{"a":3}])", R"([{"a":2},{"a":3}])"},
      {R"({"a":1,"\u0061":2,"A":3})", R"({"a":2,"A":3})"},
      {R"({"":1,"x":{"":2,"":3},"":4})", R"({"":4,"x":{"":3}})"},
  };
  for (const auto& c : cases) {
    auto v = read_json(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->dump(), c.read) << c.text;
  }
}

// Objects of many members, as the app cache or a tools list holds: every key in the order
// given, the repeated ones where they first stood.
TEST(ReadJson, AnObjectOfManyKeysKeepsTheirOrder) {
  constexpr int kKeys = 5000;
  const auto key = [](int i) { return "app." + std::to_string((i * 7919) % kKeys); };
  std::string text = "{";
  std::vector<std::pair<std::string, Json>> expected;
  for (int i = 0; i < kKeys; ++i) {
    // Neither sorted nor insertion-sorted: a stride through the key space.
    text += "\"" + key(i) + "\":" + std::to_string(i) + ",";
    expected.emplace_back(key(i), i);
  }
  for (const int again : {0, 1, kKeys / 2, kKeys - 1}) {
    text += "\"" + key(again) + "\":{\"again\":" + std::to_string(again) + "},";
    expected[again].second = Json{{"again", again}};
  }
  text += R"("last":[]})";
  expected.emplace_back("last", Json::array());
  std::string expected_text = "{";
  for (const auto& [k, v] : expected) expected_text += (expected_text.size() > 1 ? ",\"" : "\"") + k + "\":" + v.dump();
  expected_text += "}";

  auto v = read_json(text);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->size(), expected.size());
  EXPECT_EQ(v->dump(), expected_text);
}

// Random documents whose objects repeat keys, past a few members and within open siblings
// and children: the tree is the one nlohmann's own parser builds from the text.
TEST(ReadJson, ReadsAsNlohmannsParserDoes) {
  std::uint32_t state = 12345;
  const auto next = [&state](std::uint32_t below) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % below;
  };
  const std::function<std::string(int)> value = [&](int depth) -> std::string {
    const auto pick = next(depth >= 4 ? 5 : 8);
    switch (pick) {
      case 0: return "null";
      case 1: return next(2) == 0 ? "true" : "false";
      case 2: return std::to_string(static_cast<int>(next(2000)) - 1000);
      case 3: return "1.5e" + std::to_string(next(40));
      case 4: return "\"s\\u00e9" + std::to_string(next(10)) + "\"";
      case 5: case 6: {
        std::string text = "{";
        const auto members = next(36);
        for (std::uint32_t i = 0; i < members; ++i) {
          if (i > 0) text += ',';
          // 24 keys: objects pass the scanned few and still repeat.
          text += "\"" + std::string(1, static_cast<char>('a' + next(24))) + "\":" + value(depth + 1);
        }
        return text + "}";
      }
      default: {
        std::string text = "[";
        const auto items = next(6);
        for (std::uint32_t i = 0; i < items; ++i) text += (i > 0 ? "," : "") + value(depth + 1);
        return text + "]";
      }
    }
  };
  for (int document = 0; document < 100; ++document) {
    const auto text = value(0);
    auto v = read_json(text);
    ASSERT_TRUE(v) << text << ": " << v.error().to_string();
    ASSERT_EQ(v->dump(), Json::parse(text).dump()) << text;
  }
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
