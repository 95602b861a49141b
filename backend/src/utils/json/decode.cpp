/*
 * Turns parsed JSON values into C++ scalars, strings and free-form JSON, or into an error that
 * says what was found and what was expected. All decoders but the one for free JSON check the
 * value's kind first and take its content only when the kind fits. The unsigned decoders share one
 * template that also checks the range, and the float decoder narrows doubles through a helper that
 * other code can call too. Errors carry the end position of the value they complain about.
 */
#include "utils/json/decode.hpp"

#include <cmath>
#include <limits>

namespace velkin::json {

namespace {

// A number with a fraction or exponent is held as Float, so 2.0 fails as a wrong type. 4294967296
// read as u32, or -1, has the right type and fails as an invalid value instead.
template <class U>
tl::expected<U, Error> decode_unsigned(const Value& v, std::string_view name) {
  if (v.kind() != Value::Kind::Number) return tl::unexpected(invalid_type(v, name));
  const auto& n = v.as_number();
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u > std::numeric_limits<U>::max()) return tl::unexpected(invalid_value(v, name));
      return static_cast<U>(n.u);
    case Number::Kind::Signed:
      // Only "-0" is a Signed value that is not below zero.
      if (n.i < 0) return tl::unexpected(invalid_value(v, name));
      return static_cast<U>(n.i);
    case Number::Kind::Float: break;
  }
  return tl::unexpected(invalid_type(v, name));
}

// Integers above 2^53 may round here: 9007199254740993 becomes 9007199254740992.
double number_as_double(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return static_cast<double>(n.u);
    case Number::Kind::Signed: return static_cast<double>(n.i);
    case Number::Kind::Float: break;
  }
  return n.f;
}

}  // namespace

// Spelt out because a double beyond float's range is undefined behaviour for a plain cast.
float narrow_to_float(double d) {
  constexpr double max = std::numeric_limits<float>::max();
  constexpr double rounds_to_inf = 0x1.ffffffp127;  // halfway between max and 2^128
  // Infinity and NaN skip this branch, since the plain cast below is defined for them and keeps
  // them.
  if (std::isfinite(d) && (d > max || d < -max)) {
    // At the exact halfway point, rounding to nearest picks the even neighbour, 2^128, which is
    // infinity in a float; hence >= and not >. So 1e39 gives infinity, while 3.4028235e38 lies
    // between the two bounds and gives FLT_MAX.
    if (d >= rounds_to_inf) return std::numeric_limits<float>::infinity();
    if (d <= -rounds_to_inf) return -std::numeric_limits<float>::infinity();
    return d > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(d);
}

Error invalid_type(const Value& found, std::string_view expected) {
  return Error("invalid type: " + found.describe() + ", expected " + std::string(expected), found.end());
}

Error invalid_value(const Value& found, std::string_view expected) {
  return Error("invalid value: " + found.describe() + ", expected " + std::string(expected), found.end());
}

tl::expected<std::string, Error> Decoder<std::string>::decode(const Value& v) {
  if (v.kind() != Value::Kind::String) return tl::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

tl::expected<bool, Error> Decoder<bool>::decode(const Value& v) {
  if (v.kind() != Value::Kind::Bool) return tl::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

tl::expected<std::uint32_t, Error> Decoder<std::uint32_t>::decode(const Value& v) {
  return decode_unsigned<std::uint32_t>(v, "u32");
}

tl::expected<std::uint64_t, Error> Decoder<std::uint64_t>::decode(const Value& v) {
  return decode_unsigned<std::uint64_t>(v, "u64");
}

tl::expected<float, Error> Decoder<float>::decode(const Value& v) {
  if (v.kind() != Value::Kind::Number) return tl::unexpected(invalid_type(v, "f32"));
  const auto& n = v.as_number();
  // Straight from the integer, so that rounding happens once.
  if (n.kind == Number::Kind::Unsigned) return static_cast<float>(n.u);
  if (n.kind == Number::Kind::Signed) return static_cast<float>(n.i);
  return narrow_to_float(n.f);
}

tl::expected<double, Error> Decoder<double>::decode(const Value& v) {
  if (v.kind() != Value::Kind::Number) return tl::unexpected(invalid_type(v, "f64"));
  return number_as_double(v.as_number());
}

tl::expected<Json, Error> Decoder<Json>::decode(const Value& v) { return v.to_json(); }

// This full specialisation is chosen over the generic decoder for std::map<std::string, T>. Once
// the value is known to be an object, nothing in it can fail to decode.
tl::expected<JsonMap, Error> Decoder<JsonMap>::decode(const Value& v) {
  if (v.kind() != Value::Kind::Object) return tl::unexpected(invalid_type(v, "a map"));
  JsonMap out;
  for (const auto& member : v.members()) out.insert_or_assign(member.key, member.value.to_json());
  return out;
}

}  // namespace velkin::json
