#pragma once
// Custom prompt templates inside the settings document, one per customisable category,
// and the built-in template texts of the prompt files.
//
// Only "tool_suggestion", "result_analysis" and "script_run" can be customised. The
// custom template of category c is `prompts.customTemplates[c]`, stored exactly as
// given; `prompts.defaultTemplates[c]` holds that template's `id`. Entries under other
// keys (the settings window keys its own by template id) are never read or changed,
// except that deleting or resetting c removes `defaultTemplates[c]` whatever it holds.
//
// The store operations run with the settings lock held by the caller (the store is not
// thread-safe); each changing one loads, changes and saves the whole document once, then
// emits "settings-prompts-changed" with the saved `prompts` section, only after a
// successful save. Errors are the texts the commands answer with; the store's errors as
// their display text ("Settings error: ...").

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "framework/app_handle.hpp"
#include "llm/prompt_template.hpp"
#include "settings/events.hpp"
#include "settings/manager.hpp"
#include "utils/path_utils.hpp"

namespace velkin::settings::prompt_service {

inline constexpr std::string_view kLogTarget = "velkin_lib::settings::prompt_service";

// Accepts exactly the three customisable names. Errors, also logged at error:
//   "Category '<name>' is not user customizable"   for "system" and "app_analysis"
//   "Unknown prompt category: <text>"               for anything else
tl::expected<void, std::string> validate_category(std::string_view category);

// The template stored under the category's name, or none. Reads only.
tl::expected<std::optional<llm::PromptTemplate>, std::string> get_custom_prompt(const SettingsManager& store,
                                                                                std::string_view category);

// Stores `tmpl` under the category's name (replacing any earlier one) and maps the
// category to `tmpl.id`; the template's own `category` is neither checked nor changed.
tl::expected<void, std::string> save_custom_prompt(const SettingsManager& store, framework::AppHandle& app,
                                                   std::string_view category, const llm::PromptTemplate& tmpl);

// Both remove the category's template and mapping (missing ones are no error), save and
// emit; they differ only in their log lines.
tl::expected<void, std::string> delete_custom_prompt(const SettingsManager& store, framework::AppHandle& app,
                                                     std::string_view category);
tl::expected<void, std::string> reset_prompt_to_default(const SettingsManager& store, framework::AppHandle& app,
                                                        std::string_view category);

// Reads every prompt file of `prompts_dir` anew (creating the folder when missing) and
// returns, for each customisable category with a template and a response-format text,
// the two joined by "\n\n". Needs no settings and no lock. Errors:
//   "Failed to create PromptManager: <prompt manager's text>"
//   "Failed to load prompts: <prompt manager's text>"
tl::expected<std::map<std::string, std::string>, std::string> get_default_prompt_templates(
    const tl::expected<std::filesystem::path, utils::PathError>& prompts_dir);

// `emit_section_specific_events` (declared in settings/events.hpp): only "prompts"
// emits; any other name, "all" included, is logged at debug and emits nothing.

}  // namespace velkin::settings::prompt_service
