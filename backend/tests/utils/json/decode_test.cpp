/*
 * Decodes JSON into structs through Record descriptions, which the Decoder specialisations below
 * hold for the test types. Doc nests Section both directly and in a vector, so errors and defaults
 * are also checked one level down. The successful tests cover the object form, the array form and
 * the fallbacks. The table from error_cases() is run twice, once from text, where positions are
 * expected, and once through a parsed Json tree, where the same message must come without one. The
 * last tests decode scalars, maps and optionals without a record.
 */
#include "utils/json/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velkin::json::test {

// The member default for weight is 0 but the record's fallback is 1, so a result of 1 shows that
// the fallback was applied. The defaulted comparison lets tests compare whole sections and vectors
// of them.
struct Section {
  std::string id;
  std::uint32_t weight = 0;
  friend bool operator==(const Section&, const Section&) = default;
};

// Here too a member default differs from the record's fallback: enabled starts as false but falls
// back to true. The eight fields are the 8 elements named in the error for a short array.
struct Doc {
  std::string name;
  std::uint32_t port = 0;
  bool enabled = false;
  std::uint64_t size = 0;
  std::optional<std::string> note;
  Section section;
  std::vector<Section> items;
  JsonMap metadata;
};

enum class Mode { Fast, Safe };

struct Tuned {
  Mode mode = Mode::Fast;
};

}  // namespace velkin::json::test

namespace velkin::json {

// The specialisation has to sit in the namespace of the primary template, hence the break in the
// test namespace. The order of the calls on the record is also the order of the array form: ["b",
// 2] sets id, then weight, and ["s"] leaves weight at its fallback of 1.
template <>
struct Decoder<test::Section> {
  static tl::expected<test::Section, Error> decode(const Value& v) {
    static const auto record = Record<test::Section>("struct Section")
                                   .required("id", &test::Section::id)
                                   .with_default("weight", &test::Section::weight, 1);
    return record.read(v);
  }
};

template <>
struct Decoder<test::Doc> {
  static tl::expected<test::Doc, Error> decode(const Value& v) {
    using test::Doc;
    // Built once, on the first call, and shared by later ones. Moving a line here changes which
    // array position fills which field. The string given to Record appears in messages, as in
    // "expected struct Doc", so the error table depends on it.
    static const auto record = Record<Doc>("struct Doc")
                                   .required("name", &Doc::name)
                                   .required("port", &Doc::port)
                                   .with_default("enabled", &Doc::enabled, true)
                                   .with_default("size", &Doc::size, 0)
                                   .optional("note", &Doc::note)
                                   .with_default("section", &Doc::section, test::Section{"default", 1})
                                   .with_default("items", &Doc::items, {})
                                   .with_default("metadata", &Doc::metadata, {});
    return record.read(v);
  }
};

template <>
struct Decoder<test::Tuned> {
  static tl::expected<test::Tuned, Error> decode(const Value& v) {
    using test::Mode;
    static const auto record =
        Record<test::Tuned>("struct Tuned")
            .required_with("mode", &test::Tuned::mode, [](const Value& m) -> tl::expected<Mode, Error> {
              auto s = json::decode<std::string>(m);
              // A value that is not a string keeps the error of the string decoder. A string that
              // names no mode gets an error built from the value itself, which is how the message
              // can quote it and give its position.
              if (!s) return tl::unexpected(s.error());
              if (*s == "fast") return Mode::Fast;
              if (*s == "safe") return Mode::Safe;
              return tl::unexpected(invalid_value(m, "`fast` or `safe`"));
            });
    return record.read(v);
  }
};

}  // namespace velkin::json

namespace velkin::json::test {
namespace {

// Success becomes a marker text, so a row that decodes by mistake fails the comparison with
// readable output instead of reading an error that isn't there.
std::string error_of(const tl::expected<Doc, Error>& d) { return d ? "<decoded>" : d.error().to_string(); }

TEST(JsonRecord, ObjectFormReadsEveryField) {
  // The numbers sit at the edge of 32 bits: 4294967295 is the largest u32, and 4294967296 fits
  // only the 64-bit size. The items mix the object and array forms in one list. The key "k" comes
  // twice in metadata, which a map allows, unlike a record field.
  auto d = decode_text<Doc>(R"({
    "name": "main", "port": 4294967295, "enabled": false, "size": 4294967296,
    "note": "hi", "section": {"id": "s", "weight": 7},
    "items": [{"id": "a"}, ["b", 2]],
    "metadata": {"k": 1, "o": {"b": 1, "a": 2.0}, "k": "last"}
  })");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->name, "main");
  EXPECT_EQ(d->port, 4294967295u);
  EXPECT_FALSE(d->enabled);
  EXPECT_EQ(d->size, 4294967296u);
  EXPECT_EQ(d->note, "hi");
  EXPECT_EQ(d->section, (Section{"s", 7}));
  EXPECT_EQ(d->items, (std::vector<Section>{{"a", 1}, {"b", 2}}));
  ASSERT_EQ(d->metadata.size(), 2u);
  EXPECT_EQ(d->metadata.at("k"), "last");
  // The nested object leaves with its keys sorted, and 2.0 stays a floating point number instead
  // of shrinking to 2.
  EXPECT_EQ(d->metadata.at("o").dump(), R"({"a":2.0,"b":1})");
}

TEST(JsonRecord, MissingOptionalFieldsTakeTheirFallbacks) {
  // The four texts reach the same result by different ways: fields left out, a null for the
  // optional one, unknown members, and an array that stops after the required fields. The unknown
  // "zzz" is skipped even though it occurs twice with different shapes.
  for (std::string text : {R"({"name":"a","port":1})", R"({"name":"a","port":1,"note":null})",
                           R"({"zzz":[1,{"name":2}],"name":"a","zzz":3,"port":1})", R"(["a",1])"}) {
    auto d = decode_text<Doc>(text);
    ASSERT_TRUE(d) << text << ": " << d.error().to_string();
    EXPECT_EQ(d->name, "a");
    EXPECT_EQ(d->port, 1u);
    EXPECT_TRUE(d->enabled) << text;
    EXPECT_EQ(d->size, 0u);
    EXPECT_EQ(d->note, std::nullopt);
    EXPECT_EQ(d->section, (Section{"default", 1}));
    EXPECT_TRUE(d->items.empty());
    EXPECT_TRUE(d->metadata.empty());
  }
}

TEST(JsonRecord, ArrayFormReadsFieldsInDeclarationOrder) {
  // All eight positions are filled, and the nested section uses the array form as well. Its single
  // element sets the id, so the weight comes from the fallback.
  auto d = decode_text<Doc>(R"(["a", 80, false, 5, "n", ["s"], [{"id": "i", "weight": 3}], {"k": [1]}])");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->name, "a");
  EXPECT_EQ(d->port, 80u);
  EXPECT_FALSE(d->enabled);
  EXPECT_EQ(d->size, 5u);
  EXPECT_EQ(d->note, "n");
  EXPECT_EQ(d->section, (Section{"s", 1}));
  EXPECT_EQ(d->items, (std::vector<Section>{{"i", 3}}));
  EXPECT_EQ(d->metadata.at("k").dump(), "[1]");
}

struct ErrorCase {
  std::string text;
  std::string message;
  // The position is that of the last character read when the failure was noticed. A missing field
  // points at the closing brace, as in {"name":"a"} with column 12, and a bad value at its own
  // last character.
  std::size_t line;
  std::size_t column;
  bool same_from_json;  // false where nlohmann's tree cannot hold the input (duplicates, bad syntax)
};

const std::vector<ErrorCase>& error_cases() {
  // A duplicate field is refused at the end of its second key, before its value is looked at:
  // {"name":"a","name":5} reports the duplicate at column 18, not the wrong type of 5. Duplicates
  // of an unknown key pass, so {"x":1,"x":2} goes on to the missing name. A float is refused for
  // an integer field even when whole, as with 85.0 and 1e3, and 18446744073709551616 counts as a
  // float because it exceeds 64 bits.
  static const std::vector<ErrorCase> cases = {
      {"{}", "missing field `name`", 1, 2, true},
      {R"({"name":"a"})", "missing field `port`", 1, 12, true},
      {R"({"port":1})", "missing field `name`", 1, 10, true},
      {R"({"x":1,"x":2})", "missing field `name`", 1, 13, false},
      {R"({"name":"a","port":1,"name":"b"})", "duplicate field `name`", 1, 27, false},
      {R"({"name":"a","port":1,"port":2})", "duplicate field `port`", 1, 27, false},
      {R"({"name":"a","name":5})", "duplicate field `name`", 1, 18, false},
      // Members are read in text order: a bad value comes before a missing field.
      {R"({"port":-1})", "invalid value: integer `-1`, expected u32", 1, 10, true},
      {R"({"name":5,"port":1})", "invalid type: integer `5`, expected a string", 1, 9, true},
      {R"({"name":"a","port":85.0})", "invalid type: floating point `85.0`, expected u32", 1, 23, true},
      {R"({"name":"a","port":4000.0})", "invalid type: floating point `4000.0`, expected u32", 1, 25, true},
      {R"({"name":"a","port":1e3})", "invalid type: floating point `1000.0`, expected u32", 1, 22, true},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u32", 1, 21, true},
      {R"({"name":"a","port":4294967296})", "invalid value: integer `4294967296`, expected u32", 1, 29, true},
      {R"({"name":"a","port":"80"})", R"(invalid type: string "80", expected u32)", 1, 23, true},
      {R"({"name":"a","port":null})", "invalid type: null, expected u32", 1, 23, true},
      {R"({"name":"a","port":1,"size":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64", 1, 48, true},
      {R"({"name":"a","port":1,"size":-5})", "invalid value: integer `-5`, expected u64", 1, 30, true},
      {R"({"name":"a","port":1,"enabled":"yes"})", R"(invalid type: string "yes", expected a boolean)", 1, 36,
       true},
      {R"({"name":"a","port":1,"note":5})", "invalid type: integer `5`, expected a string", 1, 29, true},
      // A nested record's failure is the document's, unchanged.
      {R"({"name":"a","port":1,"section":5})", "invalid type: integer `5`, expected struct Section", 1, 32, true},
      {R"({"name":"a","port":1,"section":{"weight":2}})", "missing field `id`", 1, 43, true},
      {R"({"name":"a","port":1,"section":{"id":"s","id":"t"}})", "duplicate field `id`", 1, 45, false},
      {R"({"name":"a","port":1,"section":[]})", "invalid length 0, expected struct Section with 2 elements", 1, 33,
       true},
      {R"({"name":"a","port":1,"items":{}})", "invalid type: map, expected a sequence", 1, 31, true},
      {R"({"name":"a","port":1,"items":[{"id":"x"},{"id":1}]})", "invalid type: integer `1`, expected a string", 1,
       48, true},
      {R"({"name":"a","port":1,"metadata":[]})", "invalid type: sequence, expected a map", 1, 34, true},
      {R"({"name":"a","port":1,"metadata":null})", "invalid type: null, expected a map", 1, 36, true},
      {R"("x")", R"(invalid type: string "x", expected struct Doc)", 1, 3, true},
      {"null", "invalid type: null, expected struct Doc", 1, 4, true},
      {"true", "invalid type: boolean `true`, expected struct Doc", 1, 4, true},
      {R"(["a"])", "invalid length 1, expected struct Doc with 8 elements", 1, 5, true},
      {R"(["a", "80"])", R"(invalid type: string "80", expected u32)", 1, 10, true},
      {R"(["a",80,true,0,null,{"id":"s"},[],{},9])", "invalid length 9, expected fewer elements in array", 1, 39,
       true},
      {"{\n  \"name\": \"a\",\n  \"port\": 1,\n  \"section\": {\n    \"weight\": 2\n  }\n}", "missing field `id`", 6, 3,
       true},
      {R"({"name":)", "EOF while parsing a value", 1, 8, false},
  };
  return cases;
}

TEST(JsonRecord, FailuresFromTextCarryPositions) {
  for (const auto& c : error_cases()) {
    // The suffix is built here so that the table can hold the bare message, which the test below
    // compares as it stands.
    EXPECT_EQ(error_of(decode_text<Doc>(c.text)),
              c.message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column))
        << c.text;
  }
}

TEST(JsonRecord, FailuresFromJsonHaveTheSameTextWithoutPosition) {
  for (const auto& c : error_cases()) {
    // Without this check, Json::parse would throw on the row with bad syntax, and rows with a
    // repeated field would lose the duplicate they are about.
    if (!c.same_from_json) continue;
    EXPECT_EQ(error_of(decode<Doc>(Value::from_json(Json::parse(c.text)))), c.message) << c.text;
  }
}

TEST(JsonRecord, FieldWithItsOwnReader) {
  // "safe" is used because fast is the member default, and a reader that did nothing would go
  // unnoticed.
  auto safe = decode_text<Tuned>(R"({"mode":"safe"})");
  ASSERT_TRUE(safe);
  EXPECT_EQ(safe->mode, Mode::Safe);
  auto bad = decode_text<Tuned>(R"({"mode":"slow"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), R"(invalid value: string "slow", expected `fast` or `safe` at line 1 column 14)");
}

// T appears only in the return of decode_text, so callers have to name it.
template <class T>
std::string error_text(std::string_view text) {
  auto d = decode_text<T>(text);
  return d ? "<decoded>" : d.error().to_string();
}

TEST(JsonDecode, ScalarsAcceptOnlyTheirKinds) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Nothing is converted between kinds: 0 is no boolean, true is no integer and "1" is no float.
  // For a list, the error is that of the bad element, so [1,"x"] points at column 6, the end of
  // "x".
  const std::vector<Case> cases = {
      {error_text<std::string>("1"), "invalid type: integer `1`, expected a string at line 1 column 1"},
      {error_text<bool>("0"), "invalid type: integer `0`, expected a boolean at line 1 column 1"},
      {error_text<std::uint32_t>("true"), "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {error_text<std::uint64_t>("1.5"), "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {error_text<float>(R"("1")"), R"(invalid type: string "1", expected f32 at line 1 column 3)"},
      {error_text<double>("[]"), "invalid type: sequence, expected f64 at line 1 column 2"},
      {error_text<std::vector<std::uint32_t>>("[1,\"x\"]"),
       R"(invalid type: string "x", expected u32 at line 1 column 6)"},
      {error_text<std::vector<std::uint32_t>>("{}"), "invalid type: map, expected a sequence at line 1 column 2"},
      {error_text<std::map<std::string, bool>>("[]"), "invalid type: sequence, expected a map at line 1 column 2"},
      {error_text<JsonMap>("1"), "invalid type: integer `1`, expected a map at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonDecode, WholeNumbers) {
  EXPECT_EQ(decode_text<std::uint32_t>("0").value(), 0u);
  // Minus zero is accepted for an unsigned type because its value is 0, although other negative
  // numbers are refused.
  EXPECT_EQ(decode_text<std::uint32_t>("-0").value(), 0u);
  EXPECT_EQ(decode_text<std::uint32_t>("4294967295").value(), 4294967295u);
  EXPECT_EQ(decode_text<std::uint64_t>("18446744073709551615").value(), 18446744073709551615u);
  EXPECT_EQ(error_text<std::uint64_t>("-9223372036854775808"),
            "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20");
}

TEST(JsonDecode, FloatsAcceptAnyNumber) {
  EXPECT_EQ(decode_text<float>("0.7").value(), 0.7f);
  EXPECT_EQ(decode_text<float>("3").value(), 3.0f);
  EXPECT_EQ(decode_text<float>("-3").value(), -3.0f);
  // 16777217 is 2^24 + 1, the first whole number a float can't hold, and it rounds to the even
  // neighbour 16777216.
  EXPECT_EQ(decode_text<float>("16777217").value(), 16777216.0f);
  EXPECT_EQ(decode_text<float>("3.4028235e38").value(), std::numeric_limits<float>::max());
  // 1e300 fits a double but not a float, and the result is infinity rather than an error.
  EXPECT_EQ(decode_text<float>("1e300").value(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(decode_text<float>("-1e300").value(), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(decode_text<double>("0.1").value(), 0.1);
  EXPECT_EQ(decode_text<double>("18446744073709551615").value(), 18446744073709551615.0);
  EXPECT_EQ(decode_text<double>("-5").value(), -5.0);
}

TEST(JsonDecode, FreeValuesAndMaps) {
  EXPECT_EQ(decode_text<Json>(R"({"b":1,"a":[true,null,1.0],"b":-2})").value().dump(), R"({"a":[true,null,1.0],"b":-2})");
  // Repeated keys are no error for a map. The later value replaces the earlier one, so x ends as
  // 3.
  auto m = decode_text<std::map<std::string, std::uint32_t>>(R"({"x":1,"y":2,"x":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, std::uint32_t>{{"x", 3}, {"y", 2}}));
  auto o = decode_text<std::optional<std::uint32_t>>("null");
  // This checks that decoding succeeded, not that a number is present. The optional is the value
  // inside, and null leaves it empty.
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, std::nullopt);
  EXPECT_EQ(decode_text<std::optional<std::uint32_t>>("4").value(), 4u);
}

}  // namespace
}  // namespace velkin::json::test
