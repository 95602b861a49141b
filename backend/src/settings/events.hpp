#pragma once
// Broadcasting settings sections: one event per section, payload the section's JSON.
//
//   "general" -> "settings-general-changed"      "advanced" -> "settings-advanced-changed"
//   "llm" -> "settings-llm-changed"              "mcp" -> "settings-mcp-changed"
//   "appearance" -> "settings-appearance-changed" "prompts" -> "settings-prompts-changed"
//   "script_run" -> "settings-script-run-changed" "all" -> all seven, in that order
// Names match exactly; any other name is logged at debug and emits nothing. Back-end
// listeners run during the call, on the calling thread; callers hold the settings lock.

#include <string_view>

#include "framework/app_handle.hpp"
#include "settings/types.hpp"

namespace velkin::settings {

void emit_section_specific_events(framework::AppHandle& app, const SettingsData& settings, std::string_view section);

namespace prompt_service {
// The prompt service's own broadcast: only "prompts" emits.
void emit_section_specific_events(framework::AppHandle& app, const SettingsData& settings, std::string_view section);
}  // namespace prompt_service

}  // namespace velkin::settings
