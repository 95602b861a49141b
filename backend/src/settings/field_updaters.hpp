#pragma once
// Per-section updaters of `settings_update_field`: each changes one field of its own
// section in place.
//
// A value of the wrong kind, or a number outside the field's width, is refused with
// "Invalid value for <section>.<key>: <reader's text>" and leaves the document as it was,
// as does a list with any entry that does not decode, or a model with a non-finite
// temperature. An unknown key gives the section's unknown-key text. Values echoed in log
// lines and error texts are cut to a readable length (utils::clip_for_log).

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "settings/types.hpp"

namespace velkin::settings {

using UpdateResult = tl::expected<void, std::string>;

namespace field_updaters {

UpdateResult update_general_field(std::string_view key, const Json& value, SettingsData& settings);
UpdateResult update_appearance_field(std::string_view key, const Json& value, SettingsData& settings);
UpdateResult update_advanced_field(std::string_view key, const Json& value, SettingsData& settings);
UpdateResult update_script_run_field(std::string_view key, const Json& value, SettingsData& settings);
UpdateResult update_llm_field(std::string_view key, const Json& value, SettingsData& settings);
UpdateResult update_mcp_field(std::string_view key, const Json& value, SettingsData& settings);

// How the value given for `key` shows in the first debug line: its kind and content, with
// credentials hidden and URLs redacted (by `key` and by the names of members inside it),
// cut to a readable length.
std::string describe_value(std::string_view key, const Json& value);

}  // namespace field_updaters

using field_updaters::describe_value;
using field_updaters::update_advanced_field;
using field_updaters::update_appearance_field;
using field_updaters::update_general_field;
using field_updaters::update_llm_field;
using field_updaters::update_mcp_field;
using field_updaters::update_script_run_field;

}  // namespace velkin::settings
