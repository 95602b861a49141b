/*
 * Checks the parser from JSON text to a Value tree, and the way between that tree and Json. Parsed
 * values and keys carry the position where they end, while values made from Json have none. Tables
 * of text and expected result drive most checks, with parse_ok for input that must succeed and a
 * direct call to parse where the error matters. Lines count from 1. A column is that of the last
 * character read, so it is 0 at the start of a line, before anything on it has been read.
 */
#include "utils/json/value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkin::json {
namespace {

// Uses EXPECT because the ASSERT macros return without a value and so can't be used in a function
// that returns one. On failure the caller gets a default Value and carries on, with the failure
// already recorded.
Value parse_ok(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << "for " << text << ": " << (v ? "" : v.error().to_string());
  return v ? std::move(*v) : Value{};
}

TEST(JsonParse, ValidDocumentsRoundTripThroughJson) {
  struct Case {
    std::string text;
    std::string dumped;
  };
  // The dumped text differs from the input where the tree doesn't keep the spelling: whitespace
  // goes, and 1e3 comes back as 1000.0. The kind of a number does survive, so 1.0 doesn't turn
  // into 1.
  const std::vector<Case> cases = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-12", "-12"},
      {"1.5", "1.5"},
      {"1.0", "1.0"},
      {"1e3", "1000.0"},
      {R"("")", R"("")"},
      {R"("a\"b\\c\nd")", R"("a\"b\\c\nd")"},
      {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {" \t\r\n [ 1 , [ ] , { } ] \n ", "[1,[],{}]"},
      // Keys leave in ascending byte order, whatever the text order.
      {R"({"b":1,"a":[1,2,{"d":null,"c":true}],"B":"x"})", R"({"B":"x","a":[1,2,{"c":true,"d":null}],"b":1})"},
      // The last of duplicate keys wins.
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ok(c.text).to_json().dump(), c.dumped) << c.text;
  }
}

// The tree keeps both entries for "a", which lets a record decoder report duplicates. They are
// merged only on conversion to Json.
TEST(JsonParse, DuplicateKeysAreKeptInTextOrder) {
  const Value v = parse_ok(R"({"a":1,"b":2,"a":3})");
  ASSERT_EQ(v.kind(), Value::Kind::Object);
  std::vector<std::string> keys;
  for (const auto& m : v.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
  ASSERT_NE(v.find("a"), nullptr);
  // With several entries for a key, find gives the last one, matching the value that to_json
  // keeps.
  EXPECT_EQ(v.find("a")->as_number().u, 3u);
  EXPECT_EQ(v.find("missing"), nullptr);
  // Looking up a key in something other than an object gives null, so callers need not check the
  // kind first.
  EXPECT_EQ(Value::string("x").find("a"), nullptr);
}

TEST(JsonParse, NumberKindsFollowTheSpelling) {
  using K = Number::Kind;
  struct Case {
    std::string text;
    K kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
  };
  // A number without fraction or exponent is an integer while it fits 64 bits, and a minus sign
  // makes it Signed, even for -0. One step past either end, at 18446744073709551616 or
  // -9223372036854775809, it becomes a Float. A fraction or exponent makes it a Float at once, so
  // 1e3 is one despite its whole value.
  const std::vector<Case> cases = {
      {"0", K::Unsigned, 0},
      {"-0", K::Signed, 0, 0},
      {"7", K::Unsigned, 7},
      {"18446744073709551615", K::Unsigned, 18446744073709551615u},
      {"18446744073709551616", K::Float, 0, 0, 18446744073709551616.0},
      {"-1", K::Signed, 0, -1},
      {"-9223372036854775808", K::Signed, 0, INT64_MIN},
      {"-9223372036854775809", K::Float, 0, 0, -9223372036854775809.0},
      {"1.0", K::Float, 0, 0, 1.0},
      {"1e3", K::Float, 0, 0, 1000.0},
      {"1E+3", K::Float, 0, 0, 1000.0},
      {"-2.5e-3", K::Float, 0, 0, -0.0025},
      {"0.1", K::Float, 0, 0, 0.1},
      // Too small to hold is zero, not an error.
      {"1e-400", K::Float, 0, 0, 0.0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000001",
       K::Float, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    const Value v = parse_ok(c.text);
    ASSERT_EQ(v.kind(), Value::Kind::Number) << c.text;
    const Number& n = v.as_number();
    ASSERT_EQ(n.kind, c.kind) << c.text;
    // The kind tells which of the three fields holds the value, so the others are not compared.
    // The kinds were asserted equal just before, which makes the choice right for both sides.
    switch (c.kind) {
      case K::Unsigned: EXPECT_EQ(n.u, c.u) << c.text; break;
      case K::Signed: EXPECT_EQ(n.i, c.i) << c.text; break;
      case K::Float: EXPECT_EQ(n.f, c.f) << c.text; break;
    }
  }
}

TEST(JsonParse, DescribeNamesValuesForMessages) {
  struct Case {
    std::string text;
    std::string described;
  };
  // Floats keep a decimal point or an exponent, so that 85.0 can't be mistaken for the integer 85.
  // The plain form reaches up to 1e15, written out with ".0", and 1e16 switches to an exponent; on
  // the small side 0.00001 is plain and 1e-7 is not. Strings are quoted and escaped again, while
  // arrays and objects are named without their content.
  const std::vector<Case> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"85.0", "floating point `85.0`"},
      {"4000.0", "floating point `4000.0`"},
      {"1e3", "floating point `1000.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"0.1", "floating point `0.1`"},
      {"123.456", "floating point `123.456`"},
      {"0.00001", "floating point `0.00001`"},
      {"1e-7", "floating point `1e-7`"},
      {"1.5e300", "floating point `1.5e300`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"1e16", "floating point `1e16`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {R"("abc")", R"(string "abc")"},
      {R"("q\"b\\n\n\t\u0001")", R"(string "q\"b\\n\n\t\u0001")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.text).describe(), c.described) << c.text;
}

TEST(JsonParse, ValuesAndKeysKnowWhereTheyEnd) {
  // The indentation and the spaces after colons are part of the test, since the columns below are
  // counted from them.
  const std::string text =
      "{\n"
      "  \"name\": \"x\",\n"
      "  \"list\": [1, true, -2.5],\n"
      "  \"nested\": {\"k\": null}\n"
      "}";
  const Value v = parse_ok(text);
  EXPECT_EQ(v.end(), (Position{5, 1}));

  const auto& m = v.members();
  ASSERT_EQ(m.size(), 3u);
  // Two spaces and the six characters of the quoted name put its closing quote in column 8. The
  // position includes the quotes, not just the text between them.
  EXPECT_EQ(m[0].key_end, (Position{2, 8}));
  EXPECT_EQ(m[0].value.end(), (Position{2, 13}));
  EXPECT_EQ(m[1].key_end, (Position{3, 8}));
  EXPECT_EQ(m[1].value.end(), (Position{3, 25}));
  const auto& list = m[1].value.as_array();
  ASSERT_EQ(list.size(), 3u);
  // The end of a number shows only at the character after it, here the comma in column 13. The
  // recorded end is still the last digit, in column 12.
  EXPECT_EQ(list[0].end(), (Position{3, 12}));
  EXPECT_EQ(list[1].end(), (Position{3, 18}));
  EXPECT_EQ(list[2].end(), (Position{3, 24}));
  EXPECT_EQ(m[2].key_end, (Position{4, 10}));
  EXPECT_EQ(m[2].value.end(), (Position{4, 23}));
  EXPECT_EQ(m[2].value.members()[0].key_end, (Position{4, 16}));
  EXPECT_EQ(m[2].value.members()[0].value.end(), (Position{4, 22}));
}

TEST(JsonParse, MalformedTextFailsWithMessageAndPosition) {
  struct Case {
    std::string text;
    std::string message;
    Position at;
  };
  // An unexpected character is reported at its own position: the bracket after the comma in [1,]
  // is column 4. When the text runs out, the position is that of the last character, so [1 gives
  // column 2 and empty text column 0. What was expected next picks the message: [1 ends inside a
  // list, but after the comma in [1, a value is due.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value", {1, 0}},
      {"   ", "EOF while parsing a value", {1, 3}},
      {"\n", "EOF while parsing a value", {2, 0}},
      {"[", "EOF while parsing a list", {1, 1}},
      {"[1", "EOF while parsing a list", {1, 2}},
      {"[1,", "EOF while parsing a value", {1, 3}},
      {"[1,]", "trailing comma", {1, 4}},
      {"[1 2]", "expected `,` or `]`", {1, 4}},
      {"{", "EOF while parsing an object", {1, 1}},
      {"{1:2}", "key must be a string", {1, 2}},
      {R"({"a" 1})", "expected `:`", {1, 6}},
      {R"({"a":})", "expected value", {1, 6}},
      {R"({"a":1)", "EOF while parsing an object", {1, 6}},
      {R"({"a":1 "b":2})", "expected `,` or `}`", {1, 8}},
      {R"({"a":1,})", "trailing comma", {1, 8}},
      {R"({"a":1,)", "EOF while parsing a value", {1, 7}},
      {"1 2", "trailing characters", {1, 3}},
      {"{}}", "trailing characters", {1, 3}},
      {"nul", "EOF while parsing a value", {1, 3}},
      {"nulL", "expected ident", {1, 4}},
      {"True", "expected value", {1, 1}},
      {"NaN", "expected value", {1, 1}},
      {"\xEF\xBB\xBF{}", "expected value", {1, 1}},
      {"'a'", "expected value", {1, 1}},
      {".5", "expected value", {1, 1}},
      {"+1", "expected value", {1, 1}},
      {"01", "invalid number", {1, 2}},
      {"-", "EOF while parsing a value", {1, 1}},
      {"-a", "invalid number", {1, 2}},
      {"1.", "EOF while parsing a value", {1, 2}},
      {"1.e3", "invalid number", {1, 3}},
      {"1e+", "EOF while parsing a value", {1, 3}},
      {"1ex", "invalid number", {1, 3}},
      {"1e400", "number out of range", {1, 5}},
      {"[-1e400]", "number out of range", {1, 7}},
      {R"("abc)", "EOF while parsing a string", {1, 4}},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", {1, 3}},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", {1, 3}},
      {R"("\q")", "invalid escape", {1, 3}},
      {R"("\u12x4")", "invalid escape", {1, 6}},
      {R"("\u12)", "EOF while parsing a string", {1, 5}},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", {3, 7}},
      {"[1,\n2,\n", "EOF while parsing a value", {3, 0}},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.message) << c.text;
    EXPECT_EQ(v.error().position(), c.at) << c.text << " -> " << v.error().to_string();
  }
}

TEST(JsonParse, NestingDeeperThan128IsRefused) {
  // Exactly 128 levels are accepted. The limit counts open brackets, not the length of the text.
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
  // Objects and arrays count alike.
  std::string mixed;
  // Each round opens an object and an array, so 64 rounds reach the limit of 128. The number in
  // the middle adds no level.
  for (int k = 0; k < 64; ++k) mixed += "{\"a\":[";
  mixed += "1";
  for (int k = 0; k < 64; ++k) mixed += "]}";
  EXPECT_TRUE(parse(mixed));

  auto deep = parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  // The error comes at the opening bracket of level 129, before the rest of the text is read.
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 129");

  // Far past the limit: refused without exhausting the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')));
}

TEST(JsonParse, StringsMustBeWellFormedUtf8) {
  struct Case {
    std::string bytes;  // between the quotes
    bool valid;
  };
  // The last literal is split in two because "\x82A" would be read as one longer hex escape. Both
  // truncated rows hold the first two bytes of a three-byte character.
  const std::vector<Case> cases = {
      {"\xE2\x82\xAC", true},          // U+20AC
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xEF\xBF\xBF", true},          // U+FFFF
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xFF", false},                 // never in UTF-8
      {"\x80", false},                 // continuation without a lead
      {"\xC0\x80", false},             // overlong NUL
      {"\xE0\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},         // a surrogate
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {"\xE2\x82", false},             // cut short by the quote
      {"\xE2\x82" "A", false},         // cut short by ASCII
  };
  for (const auto& c : cases) {
    auto v = parse("[\"ab" + c.bytes + "\"]");
    if (c.valid) {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->as_array()[0].as_string(), "ab" + c.bytes);
    } else {
      ASSERT_FALSE(v);
      // The error points at the start of the bad sequence, not at the byte that breaks it. The
      // bracket, the quote and "ab" fill columns 1 to 4, so it is column 5 in each invalid row.
      EXPECT_EQ(v.error().to_string(), "invalid UTF-8 at line 1 column 5");
    }
  }
  // Cut short by the end of the text.
  auto cut = parse("\"\xE2\x82");
  ASSERT_FALSE(cut);
  // The text also lacks its closing quote, but the broken character is reported ahead of the
  // unterminated string.
  EXPECT_EQ(cut.error().message(), "invalid UTF-8");
}

TEST(JsonParse, LongStringsKeepEveryByteAndTheirErrorPositions) {
  const std::string run(100000, 'x');
  // An escape and a two-byte character interrupt the plain runs, so the pieces around them must be
  // joined without losing a byte.
  EXPECT_EQ(parse_ok("\"" + run + "\\n" + run + "\xC3\xA9" + run + "\"").as_string(),
            run + "\n" + run + "\xC3\xA9" + run);
  auto control = parse("\"" + run + "\x01\"");
  ASSERT_FALSE(control);
  // The opening quote is column 1 and the run fills columns 2 to 100001, which puts the control
  // character at 100002.
  EXPECT_EQ(control.error().position(), (Position{1, 100002}));
  auto unterminated = parse("\"" + run);
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error().message(), "EOF while parsing a string");
}

TEST(JsonParse, EscapesAndSurrogatePairsBecomeUtf8) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  // A surrogate pair joins into one character: d83d gives 3d and de00 gives 200, so 10000 + 3d *
  // 400 + 200 = 1f600 in hex, written as four bytes. The NUL needs a string built with a length,
  // since a plain literal would end before it.
  const std::vector<Case> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.text).as_string(), c.decoded) << c.text;

  struct Bad {
    std::string text;
    std::string message;
    Position at;
  };
  const std::vector<Bad> bad = {
      {R"("\udc00")", "lone trailing surrogate in hex escape", {1, 7}},
      {R"("\ud800")", "lone leading surrogate in hex escape", {1, 7}},
      {R"("\ud800x")", "lone leading surrogate in hex escape", {1, 7}},
      {R"("\ud800\n")", "lone leading surrogate in hex escape", {1, 7}},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape", {1, 13}},
      {R"("\ud800\ud800")", "lone leading surrogate in hex escape", {1, 13}},
      {"\"\\ud800\\", "EOF while parsing a string", {1, 8}},
  };
  for (const auto& c : bad) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.message) << c.text;
    EXPECT_EQ(v.error().position(), c.at) << c.text << " -> " << v.error().to_string();
  }
}

TEST(JsonError, ToStringAddsThePositionWhenKnown) {
  EXPECT_EQ(Error("expected value", Position{3, 14}).to_string(), "expected value at line 3 column 14");
  // Without a position, the text is the bare message with no trailing "at line".
  EXPECT_EQ(Error("missing field `a`").to_string(), "missing field `a`");
}

TEST(JsonValue, FromJsonKeepsKindsAndOrderWithoutPositions) {
  const Json j = Json::parse(R"({"z":-3,"a":[7,1.5,"s",true,null],"m":{}})");
  const Value v = Value::from_json(j);
  // There is no text to point into, so the position is unset and tests as false. The same holds
  // for the keys further down.
  EXPECT_FALSE(v.end());
  ASSERT_EQ(v.members().size(), 3u);
  // Members keep the order of the Json they came from, so "z" stays first. Only to_json sorts
  // them, as the last check of this test shows.
  EXPECT_EQ(v.members()[0].key, "z");
  EXPECT_FALSE(v.members()[0].key_end);
  EXPECT_EQ(v.members()[0].value.as_number().kind, Number::Kind::Signed);
  const auto& a = v.members()[1].value.as_array();
  EXPECT_EQ(a[0].as_number().kind, Number::Kind::Unsigned);
  EXPECT_EQ(a[1].as_number().kind, Number::Kind::Float);
  EXPECT_EQ(a[2].as_string(), "s");
  EXPECT_TRUE(a[3].as_bool());
  EXPECT_TRUE(a[4].is_null());

  // A non-negative number_integer (what `Json(5)` holds) is Unsigned.
  EXPECT_EQ(Value::from_json(Json(5)).as_number().kind, Number::Kind::Unsigned);
  EXPECT_EQ(Value::from_json(Json(5)).as_number().u, 5u);
  // This is the largest 64-bit value, beyond what a signed integer holds, so it would be lost if
  // the conversion went through one.
  EXPECT_EQ(Value::from_json(Json(std::uint64_t{18446744073709551615u})).as_number().u, 18446744073709551615u);

  EXPECT_EQ(v.to_json().dump(), R"({"a":[7,1.5,"s",true,null],"m":{},"z":-3})");
}

TEST(JsonValue, ToJsonKeepsNumberKinds) {
  // The kind decides what is written: a Float of 2.0 must come out as "2.0", because "2" would be
  // read back as an integer.
  EXPECT_EQ(Value::number({.kind = Number::Kind::Float, .f = 2.0}).to_json().dump(), "2.0");
  EXPECT_TRUE(Value::number({.kind = Number::Kind::Float, .f = 2.0}).to_json().is_number_float());
  EXPECT_TRUE(Value::number({.kind = Number::Kind::Unsigned, .u = 2}).to_json().is_number_unsigned());
  EXPECT_EQ(Value::number({.kind = Number::Kind::Signed, .i = -2}).to_json().dump(), "-2");
}

TEST(JsonValue, F32ToJsonWritesTheShortestDecimal) {
  // Widening 0.7f to a double and writing that would give 0.699999988079071. The shortest decimal
  // that still identifies the float is wanted instead, which is also why 0.123456789f ends after
  // eight digits.
  EXPECT_EQ(f32_to_json(0.7f).dump(), "0.7");
  EXPECT_EQ(f32_to_json(1.0f).dump(), "1.0");
  EXPECT_EQ(f32_to_json(0.123456789f).dump(), "0.12345679");
  EXPECT_EQ(f32_to_json(-2.5f).dump(), "-2.5");
}

}  // namespace
}  // namespace velkin::json
