/*
 * Fills a record from a JSON object by key or from a JSON array by position, driven by the field
 * table built beforehand. Both ways start from a value-initialised T, run each field's reader on
 * the value given for it, and use the field's fallback where none is given. The first failure
 * discards the partly filled record. This header and decode.hpp include each other, which works in
 * either order because of the include guards.
 */
#pragma once
// The bodies of Record<T>'s readers; included by decode.hpp.

#include <string>
#include <vector>

#include "utils/json/decode.hpp"

namespace velkin::json {

template <class T>
tl::expected<T, Error> Record<T>::read(const Value& value) const {
  switch (value.kind()) {
    case Value::Kind::Object: return read_object(value);
    case Value::Kind::Array: return read_array(value);
    default: return tl::unexpected(invalid_type(value, name_));
  }
}

template <class T>
tl::expected<T, Error> Record<T>::read_object(const Value& value) const {
  T out{};
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& member : value.members()) {
    // The scan stops at the first field with this key, so keys in a table must be unique: a second
    // field under the same key would never be read.
    std::size_t index = 0;
    while (index < fields_.size() && fields_[index].key != member.key) ++index;
    // Unknown keys are not decoded or remembered, so repeating one is no error.
    if (index == fields_.size()) continue;
    if (seen[index]) return tl::unexpected(Error("duplicate field `" + member.key + "`", member.key_end));
    seen[index] = true;
    if (auto ok = fields_[index].read(member.value, out); !ok) return tl::unexpected(std::move(ok.error()));
  }
  for (std::size_t index = 0; index < fields_.size(); ++index) {
    // A key given as null counts as seen: it went to the field's decoder and does not take the
    // default.
    if (seen[index]) continue;
    if (!fields_[index].fallback) {
      return tl::unexpected(Error("missing field `" + fields_[index].key + "`", value.end()));
    }
    fields_[index].fallback(out);
  }
  return out;
}

template <class T>
tl::expected<T, Error> Record<T>::read_array(const Value& value) const {
  T out{};
  const auto& items = value.as_array();
  // With three fields, the last having a default, two elements are enough; a single one fails with
  // "invalid length 1, expected <name> with 3 elements".
  for (std::size_t index = 0; index < fields_.size(); ++index) {
    const auto& field = fields_[index];
    if (index < items.size()) {
      if (auto ok = field.read(items[index], out); !ok) return tl::unexpected(std::move(ok.error()));
    } else if (field.fallback) {
      field.fallback(out);
    } else {
      return tl::unexpected(Error("invalid length " + std::to_string(items.size()) + ", expected " + name_ +
                                      " with " + std::to_string(fields_.size()) +
                                      (fields_.size() == 1 ? " element" : " elements"),
                                  value.end()));
    }
  }
  // Checked after the fields are read, so a bad value among them is reported before the surplus.
  if (items.size() > fields_.size()) {
    return tl::unexpected(
        Error("invalid length " + std::to_string(items.size()) + ", expected fewer elements in array", value.end()));
  }
  return out;
}

}  // namespace velkin::json
