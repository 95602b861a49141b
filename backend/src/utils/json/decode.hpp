#pragma once
// Strict typed decoding of a `Value`.
//
// `decode<T>(value)` reads a value as T or fails with the error text users see. The
// texts follow one pattern:
//   "invalid type: <found>, expected <what>"    wrong kind of value
//   "invalid value: <found>, expected <what>"   right kind, out of range
//   "missing field `key`", "duplicate field `key`"
//   "invalid length N, expected <what>"
// where <found> is `Value::describe()`. Errors carry the position of the value (or, for
// a missing field, of the object's closing brace) when the value came from text.
//
// Built-in decoders:
//   std::string "a string"; bool "a boolean"; uint32_t "u32"; uint64_t "u64" (whole
//   numbers written without fraction or exponent only); float "f32" and double "f64"
//   (any number); Json (any value, objects with ascending keys); JsonMap "a map" (an
//   object of free values, the last of duplicate keys winning); std::vector<T>
//   "a sequence"; std::optional<T> (null is absent); std::map<std::string, T> "a map".
// A record type gets a decoder by specialising `Decoder<T>` with a `Record<T>` table.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/json/value.hpp"

namespace velkin::json {

// A JSON object of free values, as held by `metadata` fields.
using JsonMap = std::map<std::string, Json>;

template <class T>
struct Decoder;  // static tl::expected<T, Error> decode(const Value&);

template <class T>
tl::expected<T, Error> decode(const Value& value) {
  return Decoder<T>::decode(value);
}

// Parses JSON text and decodes it as T; errors of either step carry positions.
template <class T>
tl::expected<T, Error> decode_text(std::string_view text) {
  auto value = parse(text);
  if (!value) return tl::unexpected(std::move(value.error()));
  return decode<T>(*value);
}

// Error helpers, shared with hand-written decoders.
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);

template <>
struct Decoder<std::string> {
  static tl::expected<std::string, Error> decode(const Value& v);
};
template <>
struct Decoder<bool> {
  static tl::expected<bool, Error> decode(const Value& v);
};
template <>
struct Decoder<std::uint32_t> {
  static tl::expected<std::uint32_t, Error> decode(const Value& v);
};
template <>
struct Decoder<std::uint64_t> {
  static tl::expected<std::uint64_t, Error> decode(const Value& v);
};
// `d` as the nearest float, beyond float's range ±FLT_MAX or ±infinity as rounding to
// nearest gives: how a number decodes as "f32", and the one way to narrow a double from
// outside (a plain cast of one beyond the range is undefined behaviour).
float narrow_to_float(double d);

template <>
struct Decoder<float> {
  static tl::expected<float, Error> decode(const Value& v);
};
template <>
struct Decoder<double> {
  static tl::expected<double, Error> decode(const Value& v);
};
template <>
struct Decoder<Json> {
  static tl::expected<Json, Error> decode(const Value& v);
};
template <>
struct Decoder<JsonMap> {
  static tl::expected<JsonMap, Error> decode(const Value& v);
};

template <class T>
struct Decoder<std::optional<T>> {
  static tl::expected<std::optional<T>, Error> decode(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Decoder<T>::decode(v);
    if (!inner) return tl::unexpected(std::move(inner.error()));
    return std::optional<T>{std::move(*inner)};
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static tl::expected<std::vector<T>, Error> decode(const Value& v) {
    if (v.kind() != Value::Kind::Array) return tl::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const auto& item : v.as_array()) {
      auto decoded = Decoder<T>::decode(item);
      if (!decoded) return tl::unexpected(std::move(decoded.error()));
      out.push_back(std::move(*decoded));
    }
    return out;
  }
};

template <class T>
struct Decoder<std::map<std::string, T>> {
  static tl::expected<std::map<std::string, T>, Error> decode(const Value& v) {
    if (v.kind() != Value::Kind::Object) return tl::unexpected(invalid_type(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& member : v.members()) {
      auto decoded = Decoder<T>::decode(member.value);
      if (!decoded) return tl::unexpected(std::move(decoded.error()));
      out.insert_or_assign(member.key, std::move(*decoded));
    }
    return out;
  }
};

// The reading rules of a record (a struct read from a JSON object):
//  1. Anything but an object (or an array, below) is "invalid type: <found>, expected
//     <name>", e.g. "struct GeneralSettings".
//  2. Members are read in text order; a known key's value is decoded at once and its
//     failure ends the reading; unknown keys are skipped; a known key given twice is
//     "duplicate field `key`" (positioned at that key).
//  3. At the end, keys not seen are settled in declaration order: a field with a
//     default takes it, an optional one becomes absent, and the first required one is
//     "missing field `key`" (positioned at the closing brace).
//  4. An array of the field values in declaration order is read too: a missing
//     element takes the field's default (or absence) when it has one, else the reading
//     fails with "invalid length N, expected <name> with M elements"; extra elements
//     fail with "invalid length N, expected fewer elements in array".
// A table is built once (typically a function-local static) and is then read-only.
template <class T>
class Record {
 public:
  explicit Record(std::string name) : name_(std::move(name)) {}

  template <class F>
  Record& required(std::string key, F T::*member) {
    fields_.push_back({std::move(key), assign<F>(member), nullptr});
    return *this;
  }

  // A missing key takes `fallback` (converted to the member's type, so `8080` fits a
  // `std::uint32_t` member).
  template <class F>
  Record& with_default(std::string key, F T::*member, std::type_identity_t<F> fallback) {
    fields_.push_back({std::move(key), assign<F>(member),
                       [member, fallback](T& out) { out.*member = fallback; }});
    return *this;
  }

  // A missing key (or null) leaves the field absent.
  template <class F>
  Record& optional(std::string key, std::optional<F> T::*member) {
    fields_.push_back({std::move(key), assign<std::optional<F>>(member),
                       [member](T& out) { out.*member = std::nullopt; }});
    return *this;
  }

  // A field with its own decoder, for a value whose JSON form is not its C++ type's.
  // The reader may be any callable (a lambda too): only the member fixes F.
  template <class F>
  Record& required_with(std::string key, F T::*member,
                        std::type_identity_t<std::function<tl::expected<F, Error>(const Value&)>> reader) {
    fields_.push_back({std::move(key),
                       [member, reader = std::move(reader)](const Value& v, T& out) -> tl::expected<void, Error> {
                         auto decoded = reader(v);
                         if (!decoded) return tl::unexpected(std::move(decoded.error()));
                         out.*member = std::move(*decoded);
                         return {};
                       },
                       nullptr});
    return *this;
  }

  const std::string& name() const { return name_; }

  tl::expected<T, Error> read(const Value& value) const;

 private:
  struct Field {
    std::string key;
    std::function<tl::expected<void, Error>(const Value&, T&)> read;
    std::function<void(T&)> fallback;  // null: the key is required
  };

  template <class F, class M>
  static auto assign(M member) {
    return [member](const Value& v, T& out) -> tl::expected<void, Error> {
      auto decoded = Decoder<F>::decode(v);
      if (!decoded) return tl::unexpected(std::move(decoded.error()));
      out.*member = std::move(*decoded);
      return {};
    };
  }

  tl::expected<T, Error> read_object(const Value& value) const;
  tl::expected<T, Error> read_array(const Value& value) const;

  std::string name_;
  std::vector<Field> fields_;
};

}  // namespace velkin::json

#include "utils/json/detail/record_impl.hpp"
