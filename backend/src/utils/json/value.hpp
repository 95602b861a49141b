#pragma once
// The JSON tree read by the strict reader.
//
// nlohmann's tree forgets what the settings records must report: a key given twice,
// whether a number was spelt with a fraction or an exponent, and where in the text a
// value stood. `Value` keeps all three. It is built either by `parse` (JSON text, with
// positions) or by `Value::from_json` (a value that came through a command, without
// positions and with each key once). Typed decoding (decode.hpp) works on it alone.
//
// Free values that the system holds unchanged (a model's `config`, metadata values)
// leave the tree as `Json` through `to_json`, with object keys in ascending order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace velkin::json {

// The JSON type of the whole code base: objects keep the order in which keys were set,
// so records are written in declaration order.
using Json = nlohmann::ordered_json;

// A place in JSON text, both counted from 1.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A reading error: the message, and where in the text reading failed (absent for values
// that did not come from text). `to_string` is the text users see.
class Error {
 public:
  explicit Error(std::string message, std::optional<Position> position = std::nullopt);

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }

  // The message, then " at line L column C" when the position is known.
  std::string to_string() const;

 private:
  std::string message_;
  std::optional<Position> position_;
};

// A number as it was written: a whole number without fraction or exponent is Unsigned
// (or Signed when negative) if it fits 64 bits; everything else is Float.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Kind::Unsigned
  std::int64_t i = 0;   // Kind::Signed
  double f = 0.0;       // Kind::Float
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  struct Entry;  // one member of an object: key, where the key ends, value

  Value();  // null
  static Value null();
  static Value boolean(bool b);
  static Value number(Number n);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Entry> members);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }

  // Accessors; each requires the matching kind.
  bool as_bool() const;
  const Number& as_number() const;
  const std::string& as_string() const;
  const std::vector<Value>& as_array() const;
  const std::vector<Entry>& members() const;  // in text order, duplicates kept

  // The last member with this key, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;

  // Where the value ends in the text: the last character of a scalar or the closing
  // bracket or brace of a container. Absent for values built from `Json`.
  const std::optional<Position>& end() const { return end_; }
  Value& with_end(std::optional<Position> end) &;
  Value&& with_end(std::optional<Position> end) &&;

  // How an error message names this value, e.g. `string "abc"`, `integer `5``,
  // `floating point `85.0``, `boolean `true``, `null`, `sequence`, `map`.
  std::string describe() const;

  // Conversions to and from the code base's JSON type. `from_json` keeps the value as
  // it is (one member per key); `to_json` writes object keys in ascending byte order,
  // the last of duplicate keys winning.
  static Value from_json(const Json& j);
  Json to_json() const;

 private:
  std::variant<std::monostate, bool, Number, std::string, std::vector<Value>, std::vector<Entry>> data_;
  std::optional<Position> end_;
};

struct Value::Entry {
  std::string key;
  std::optional<Position> key_end;  // the key's closing quote
  Value value;
};

// Reads JSON text strictly (RFC 8259): UTF-8 is checked, nesting deeper than 128 levels
// is refused, and syntax errors carry their position. Duplicate keys are kept.
tl::expected<Value, Error> parse(std::string_view text);

// The shortest decimal that reads back as the same single-precision value, as a `Json`
// number that nlohmann writes in that shortest form with ".0" after a whole number:
// 0.7f -> 0.7, 1.0f -> 1.0, 0.123456789f -> 0.12345679.
Json f32_to_json(float value);

}  // namespace velkin::json
