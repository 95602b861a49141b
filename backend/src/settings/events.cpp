/*
 * Sends settings sections to listeners through the application handle. A table pairs each section
 * name with its event and a function that makes its JSON, and a request either walks the whole
 * table or finds one entry.
 */
#include "settings/events.hpp"

#include <array>
#include <utility>

#include "utils/logging.hpp"

namespace velkin::settings {

namespace events {
inline constexpr std::string_view kLogTarget = "velkin_lib::settings::events";

// `payload` is a plain function pointer, so the table's lambdas must stay without captures.
struct Section {
  std::string_view name;
  std::string_view event;
  Json (*payload)(const SettingsData&);
};

// Table order is the sending order for "all". The size is part of the type: an eighth entry needs
// it raised, and a removed one needs it lowered, or an empty entry with a null `payload` would be
// called.
constexpr std::array<Section, 7> kSections = {{
    {"general", "settings-general-changed", [](const SettingsData& s) { return s.general.to_json(); }},
    {"llm", "settings-llm-changed", [](const SettingsData& s) { return s.llm.to_json(); }},
    {"appearance", "settings-appearance-changed", [](const SettingsData& s) { return s.appearance.to_json(); }},
    {"advanced", "settings-advanced-changed", [](const SettingsData& s) { return s.advanced.to_json(); }},
    {"mcp", "settings-mcp-changed", [](const SettingsData& s) { return s.mcp.to_json(); }},
    {"prompts", "settings-prompts-changed", [](const SettingsData& s) { return s.prompts.to_json(); }},
    {"script_run", "settings-script-run-changed", [](const SettingsData& s) { return s.script_run.to_json(); }},
}};

void emit(framework::AppHandle& app, const SettingsData& settings, const Section& section) {
  app.emit(section.event, section.payload(settings));
}

void emit_sections(framework::AppHandle& app, const SettingsData& settings, std::string_view name) {
  LOG_DEBUG("Emitting section-specific events for: {}", name);
  if (name == "all") {
    for (const auto& s : kSections) emit(app, settings, s);
    return;
  }
  for (const auto& s : kSections) {
    // Sends the section whole, even after a change to a single field.
    if (s.name == name) return emit(app, settings, s);
  }
  LOG_DEBUG("Unknown section: {}", name);
}

}  // namespace events

void emit_section_specific_events(framework::AppHandle& app, const SettingsData& settings, std::string_view section) {
  events::emit_sections(app, settings, section);
}

}  // namespace velkin::settings
