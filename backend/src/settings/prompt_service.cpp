/*
 * Looks up, stores and removes one custom prompt template per category, and collects the built-in
 * texts those templates replace. Each store operation checks the category name first and then
 * works on a freshly loaded copy of the settings, so nothing is remembered between calls. A change
 * runs in a fixed order: edit both prompt maps in the copy, save the copy, then announce it. A
 * failure before the announcement returns at once with its text, and no event goes out. The
 * built-in texts take a separate path through a prompt manager and do not touch the settings
 * store.
 */
#include "settings/prompt_service.hpp"

#include <array>

#include "llm/prompts.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::settings::prompt_service {

using llm::PromptCategory;

namespace {

// Both the check in validate_category and the loop in get_default_prompt_templates walk this list,
// so a category added here becomes editable and has its built-in text looked up. The array size
// has to grow with it.
constexpr std::array<PromptCategory::Value, 3> kCustomisable = {
    PromptCategory::ToolSuggestion, PromptCategory::ResultAnalysis, PromptCategory::ScriptRun};

// Turns the store's error into its display text, so callers can hand it on as their own string
// error. The caller owns the returned settings, and edits to them reach the store only through
// save_settings.
tl::expected<SettingsData, std::string> load(const SettingsManager& store) {
  auto settings = store.load_settings();
  if (!settings) return tl::unexpected(settings.error().to_string());
  return std::move(*settings);
}

// The log lines of a removal, which are all that tells delete and reset apart.
struct RemovalLines {
  std::string_view start;
  std::string_view removing;
  std::string_view saving;
  std::string_view done;
};

// Does the work of both delete_custom_prompt and reset_prompt_to_default. Erasing an absent key
// changes nothing, yet the document is still saved and the event still sent, so listeners hear of
// every successful call.
tl::expected<void, std::string> remove_custom_prompt(const SettingsManager& store, framework::AppHandle& app,
                                                     std::string_view category, const RemovalLines& lines) {
  // Until validate_category has accepted it, the category is arbitrary caller text and is clipped
  // for the log. Later lines can print it whole, because by then it is one of the accepted names.
  LOG_DEBUG("{}{}", lines.start, utils::clip_for_log(category));
  if (auto valid = validate_category(category); !valid) return valid;
  auto settings = load(store);
  if (!settings) return tl::unexpected(std::move(settings.error()));
  LOG_DEBUG("{}{}", lines.removing, category);
  // The prompt maps are keyed by std::string with the default comparison, so a string_view has to
  // be copied before it can be used as a key.
  const std::string key(category);
  settings->prompts.custom_templates.erase(key);
  settings->prompts.default_templates.erase(key);
  LOG_DEBUG("{}", lines.saving);
  if (auto saved = store.save_settings(*settings); !saved) return tl::unexpected(saved.error().to_string());
  LOG_DEBUG("Emitting section-specific event for prompts");
  // Qualified: the document argument would also find settings::emit_section_specific_events.
  prompt_service::emit_section_specific_events(app, *settings, "prompts");
  LOG_INFO("{}{}", lines.done, category);
  return {};
}

}  // namespace

// Works in two stages so that the error tells a misspelt name from a real category that is closed
// to editing: a failed parse gives the first message, a parsed value outside kCustomisable the
// second.
tl::expected<void, std::string> validate_category(std::string_view category) {
  const auto parsed = PromptCategory::from_str(category);
  if (!parsed) {
    std::string message = fmt::format("Unknown prompt category: {}", utils::clip_for_log(category));
    LOG_ERROR("{}", message);
    return tl::unexpected(std::move(message));
  }
  for (const auto c : kCustomisable) {
    if (*parsed == c) return {};
  }
  std::string message = fmt::format("Category '{}' is not user customizable", category);
  LOG_ERROR("{}", message);
  return tl::unexpected(std::move(message));
}

// The outer expected reports failure and the inner optional reports presence, so a category
// without a custom template is a success holding nothing.
tl::expected<std::optional<llm::PromptTemplate>, std::string> get_custom_prompt(const SettingsManager& store,
                                                                                std::string_view category) {
  LOG_DEBUG("Getting custom prompt for category: {}", utils::clip_for_log(category));
  if (auto valid = validate_category(category); !valid) return tl::unexpected(std::move(valid.error()));
  auto settings = load(store);
  if (!settings) return tl::unexpected(std::move(settings.error()));
  const auto& templates = settings->prompts.custom_templates;
  const auto it = templates.find(std::string(category));
  const bool found = it != templates.end();
  LOG_TRACE("Custom prompt for '{}': {}", category, found ? "found" : "not found");
  if (!found) return std::optional<llm::PromptTemplate>{};
  // Copies the template out, since the settings it lives in are local and end with this call.
  return std::optional<llm::PromptTemplate>{it->second};
}

tl::expected<void, std::string> save_custom_prompt(const SettingsManager& store, framework::AppHandle& app,
                                                   std::string_view category, const llm::PromptTemplate& tmpl) {
  LOG_DEBUG("Saving custom prompt for category: {}", utils::clip_for_log(category));
  if (auto valid = validate_category(category); !valid) return valid;
  auto settings = load(store);
  if (!settings) return tl::unexpected(std::move(settings.error()));
  LOG_DEBUG("Saving custom template for category: {}", category);
  const std::string key(category);
  // Template and id mapping are replaced together so that both describe the same template. With
  // insert or emplace, a second save for a category would silently keep the old entry.
  settings->prompts.custom_templates.insert_or_assign(key, tmpl);
  settings->prompts.default_templates.insert_or_assign(key, tmpl.id);
  LOG_DEBUG("Saving settings with custom prompt");
  if (auto saved = store.save_settings(*settings); !saved) return tl::unexpected(saved.error().to_string());
  LOG_DEBUG("Emitting section-specific event for prompts");
  prompt_service::emit_section_specific_events(app, *settings, "prompts");
  LOG_INFO("Custom prompt saved successfully for category: {}", category);
  return {};
}

tl::expected<void, std::string> delete_custom_prompt(const SettingsManager& store, framework::AppHandle& app,
                                                     std::string_view category) {
  static constexpr RemovalLines kLines{
      "Deleting custom prompt for category: ", "Removing custom template for category: ",
      "Saving settings after prompt deletion", "Custom prompt deleted successfully for category: "};
  return remove_custom_prompt(store, app, category, kLines);
}

tl::expected<void, std::string> reset_prompt_to_default(const SettingsManager& store, framework::AppHandle& app,
                                                        std::string_view category) {
  static constexpr RemovalLines kLines{
      "Resetting prompt to default for category: ", "Removing custom template and default mapping for category: ",
      "Saving settings after prompt reset", "Prompt reset to default successfully for category: "};
  return remove_custom_prompt(store, app, category, kLines);
}

// An error already held by prompts_dir is not tested here but passed to create_in, so a failure
// there is answered like any other failure to create the manager.
tl::expected<std::map<std::string, std::string>, std::string> get_default_prompt_templates(
    const tl::expected<std::filesystem::path, utils::PathError>& prompts_dir) {
  LOG_DEBUG("Getting default prompt templates");
  auto manager = llm::PromptManager::create_in(prompts_dir);
  if (!manager) {
    std::string message = "Failed to create PromptManager: " + manager.error();
    LOG_ERROR("{}", message);
    return tl::unexpected(std::move(message));
  }
  if (auto loaded = manager->load_prompts(); !loaded) {
    std::string message = "Failed to load prompts: " + loaded.error();
    LOG_ERROR("{}", message);
    return tl::unexpected(std::move(message));
  }
  std::map<std::string, std::string> templates;
  // A category without a text is logged and left out while the call still succeeds, so callers
  // must expect missing keys: if only script_run has none, the map holds two entries.
  for (const auto c : kCustomisable) {
    const PromptCategory category(c);
    if (auto text = manager->get_user_prompt_template_owned(category)) {
      LOG_TRACE("Found default prompt for category: {}", category.as_str());
      templates.emplace(category.as_str(), std::move(*text));
    } else {
      LOG_ERROR("No prompt found for category: {}", category.as_str());
    }
  }
  LOG_INFO("Loaded {} default prompt templates", templates.size());
  return templates;
}

// The payload is built from the settings passed in and not read again from the store, so callers
// must pass the very document they have just saved.
void emit_section_specific_events(framework::AppHandle& app, const SettingsData& settings, std::string_view section) {
  LOG_DEBUG("Emitting section-specific events for: {}", section);
  if (section != "prompts") {
    LOG_DEBUG("Unknown section: {}", section);
    return;
  }
  // A failed emission is dropped: the document is already saved.
  try {
    app.emit("settings-prompts-changed", settings.prompts.to_json());
  } catch (...) {
  }
}

}  // namespace velkin::settings::prompt_service
