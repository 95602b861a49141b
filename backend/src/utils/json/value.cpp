/*
 * Builds the position-keeping `Value` tree, reads it, describes it for error messages and converts
 * it to and from nlohmann's `Json`. The factories put their payload into one variant, and `kind()`
 * reads the type back from the variant's index; `describe` and `to_json` branch on that.
 * `from_json` and `to_json` recurse once per nesting level, so the depth must be bounded before
 * they are called.
 */
#include "utils/json/value.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "utils/redact.hpp"

namespace velkin::json {

namespace {

// A double in the form error messages name it: the shortest round-trip digits, written
// in fixed notation while the decimal point stays within 16 digits of them (a whole
// number gets ".0"), else as d.ddde<exp>.
std::string format_double(double d) {
  // NaN and infinity are answered first, because their text has no 'e' for the split below to
  // find.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";

  char buf[64];
  // Scientific form gives the shortest digits and the exponent apart, so only the point has to be
  // placed: 1500 arrives as 1.5e+03, leaving digits "15" and exponent 3. The longest such text is
  // 24 characters, well inside the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  auto exp_text = sci.substr(e_at + 1);
  // std::from_chars accepts a minus sign but no plus sign, so "+03" would fail and leave the
  // exponent at 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  if (digits == "0") return out + "0.0";

  const int length = static_cast<int>(digits.size());
  const int point = exp10 + 1;  // digits before the decimal point
  // 1500 has length 2 and point 4, so two zeros are appended and the result is 1500.0. At 1e16 the
  // point is 17, and the last branch writes 1e16.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.00012 has digits "12" and point -3, so three zeros follow "0.". The smallest power of ten
    // written this way is 0.00001; 1e-6 has point -5 and takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp10);
  }
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

Error::Error(std::string message, std::optional<Position> position)
    : message_(std::move(message)), position_(position) {}

std::string Error::to_string() const {
  if (!position_) return message_;
  return message_ + " at line " + std::to_string(position_->line) + " column " +
         std::to_string(position_->column);
}

Value::Value() = default;

Value Value::null() { return Value{}; }

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::number(Number n) {
  Value v;
  v.data_ = n;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Entry> members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

// Holds only while the variant's alternatives stand in the same order as the `Kind` enumerators:
// index 3 is both std::string and Kind::String. Adding or moving one means changing both.
Value::Kind Value::kind() const { return static_cast<Kind>(data_.index()); }

// As in the other accessors, checking the kind is the caller's duty: with NDEBUG the assert is
// gone, and a wrong kind would dereference the null pointer from std::get_if.
bool Value::as_bool() const {
  assert(kind() == Kind::Bool);
  return *std::get_if<bool>(&data_);
}

const Number& Value::as_number() const {
  assert(kind() == Kind::Number);
  return *std::get_if<Number>(&data_);
}

const std::string& Value::as_string() const {
  assert(kind() == Kind::String);
  return *std::get_if<std::string>(&data_);
}

const std::vector<Value>& Value::as_array() const {
  assert(kind() == Kind::Array);
  return *std::get_if<std::vector<Value>>(&data_);
}

const std::vector<Value::Entry>& Value::members() const {
  assert(kind() == Kind::Object);
  return *std::get_if<std::vector<Entry>>(&data_);
}

const Value* Value::find(std::string_view key) const {
  const auto* members = std::get_if<std::vector<Entry>>(&data_);
  if (!members) return nullptr;
  // Walking backwards makes the last of duplicate keys the first one met. The returned pointer
  // refers into this value's own members, so it lasts only as long as they stay unchanged.
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value& Value::with_end(std::optional<Position> end) & {
  end_ = end;
  return *this;
}

Value&& Value::with_end(std::optional<Position> end) && {
  end_ = end;
  return std::move(*this);
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Number: {
      const auto& n = as_number();
      switch (n.kind) {
        case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::Float: return "floating point `" + format_double(n.f) + "`";
      }
      break;
    }
    case Kind::String: {
      // Error texts echo the value: a long one is cut, with its length after the quote.
      const auto& s = as_string();
      const auto shown = utils::utf8_prefix(s, utils::kLogValueLimit);
      std::string out = "string ";
      append_quoted(out, shown);
      if (shown.size() < s.size()) out += fmt::format("\u2026 ({} bytes)", s.size());
      return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

Value Value::from_json(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return boolean(*j.get_ptr<const Json::boolean_t*>());
    case Json::value_t::number_unsigned:
      return number({.kind = Number::Kind::Unsigned, .u = *j.get_ptr<const Json::number_unsigned_t*>()});
    case Json::value_t::number_integer: {
      const auto i = *j.get_ptr<const Json::number_integer_t*>();
      if (i < 0) return number({.kind = Number::Kind::Signed, .i = i});
      // A value of zero or more becomes Unsigned even if nlohmann stored it as signed, so 5 has
      // one representation however it was made.
      return number({.kind = Number::Kind::Unsigned, .u = static_cast<std::uint64_t>(i)});
    }
    case Json::value_t::number_float:
      return number({.kind = Number::Kind::Float, .f = *j.get_ptr<const Json::number_float_t*>()});
    case Json::value_t::string: return string(*j.get_ptr<const Json::string_t*>());
    case Json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& item : *j.get_ptr<const Json::array_t*>()) items.push_back(from_json(item));
      return array(std::move(items));
    }
    case Json::value_t::object: {
      std::vector<Entry> members;
      members.reserve(j.size());
      for (const auto& [key, value] : *j.get_ptr<const Json::object_t*>()) {
        members.push_back({key, std::nullopt, from_json(value)});
      }
      return object(std::move(members));
    }
    case Json::value_t::binary: {
      // No JSON spelling exists for bytes; they read as the sequence of their values.
      std::vector<Value> items;
      for (auto byte : *j.get_ptr<const Json::binary_t*>()) {
        items.push_back(number({.kind = Number::Kind::Unsigned, .u = byte}));
      }
      return array(std::move(items));
    }
    case Json::value_t::null:
    case Json::value_t::discarded: break;
  }
  return null();
}

Json Value::to_json() const {
  switch (kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return as_bool();
    case Kind::Number: {
      const auto& n = as_number();
      switch (n.kind) {
        case Number::Kind::Unsigned: return n.u;
        case Number::Kind::Signed: return n.i;
        case Number::Kind::Float: return n.f;
      }
      return nullptr;
    }
    case Kind::String: return as_string();
    case Kind::Array: {
      Json out = Json::array();
      for (const auto& item : as_array()) out.push_back(item.to_json());
      return out;
    }
    case Kind::Object: {
      // The map holds views and pointers into this value's members, so nothing is copied for the
      // sort. A later duplicate overwrites the earlier entry: {"b":1,"a":2,"b":3} comes out as
      // {"a":2,"b":3}. Since `Json` keeps insertion order, filling it from the sorted map gives
      // ascending keys.
      std::map<std::string_view, const Value*> sorted;
      for (const auto& m : members()) sorted.insert_or_assign(m.key, &m.value);
      Json out = Json::object();
      for (const auto& [key, value] : sorted) out.emplace(std::string(key), value->to_json());
      return out;
    }
  }
  return nullptr;
}

// Goes through the float's own shortest text, because widening directly exposes the binary
// rounding: 0.1f would become 0.10000000149011612, while its text "0.1" reads back as the double
// 0.1.
Json f32_to_json(float value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double widened = static_cast<double>(value);  // inf and nan keep their meaning
  std::from_chars(buf, res.ptr, widened);
  return widened;
}

}  // namespace velkin::json
