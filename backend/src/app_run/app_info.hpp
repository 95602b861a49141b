#pragma once
// The JSON form of an application record and the rule that makes its id.
//
// Written: the nine keys "id", "name", "path", "executable", "icon", "version",
// "toolType", "description", "defaultArgs" in this order, absent values as null, the tool
// type as its text. `to_json` is the record as kept (the pretty cache file); replies use
// `to_reply_json`, whose "defaultArgs" are what a launch without arguments passes, so a
// desktop entry's file placeholder and escapes never reach the page.
//
// Read (the cache file only): keys in any order, unknown keys ignored; "id", "name",
// "path", "executable" and "defaultArgs" required; the four optional ones may be missing
// or null; a key given twice, or a tool type outside the 19 texts, rejects the record.

#include <string>
#include <string_view>
#include <vector>

#include "app_run/types.hpp"
#include "utils/json/decode.hpp"

namespace velkin::app_run {

json::Json to_json(const AppInfo& app);
json::Json to_reply_json(const AppInfo& app);

// What follows the program (and a bundle opener's marker) when `app` is launched with
// `args`: a desktop entry's default arguments with `args` in place of its file placeholder
// (desktop_entries.hpp, place_arguments); for every other record the default arguments,
// then `args`.
std::vector<std::string> launch_arguments(const AppInfo& app, const std::vector<std::string>& args);

// "app_" and `stem` with every blank (U+0020 only) replaced by "_", fully lower-cased
// (Unicode's full case mapping): "Sample Notes" -> "app_sample_notes".
std::string app_id_from_stem(std::string_view stem);

}  // namespace velkin::app_run

namespace velkin::json {

template <>
struct Decoder<app_run::AppInfo> {
  static tl::expected<app_run::AppInfo, Error> decode(const Value& v);
};

}  // namespace velkin::json
