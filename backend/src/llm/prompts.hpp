#pragma once
// The prompt files and the prompt manager.
//
// The launcher carries no prompt texts of its own: every system prompt, task template
// and answer-format instruction it sends to a model is read at run time from nine plain
// text files in the folder "prompts" beside the executable:
//
//   category          template file              response-format file
//   system            system.prompt              (none)
//   tool_suggestion   tool-suggestion.prompt     tool-suggestion-response.prompt
//   result_analysis   result-analysis.prompt     result-analysis-response.prompt
//   script_run        script-run.prompt          script-run-response.prompt
//   app_analysis      app-analysis.prompt        app-analysis-response.prompt
//
// Each file is UTF-8 text, used exactly as stored (no trimming, no comments; an empty file
// is an empty prompt). Only regular files of at most 16 MiB are read. A task template is handed out joined to its
// category's response-format text by exactly one blank line ("\n\n").

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "utils/path_utils.hpp"

namespace velkin::llm {

// The five prompt categories, in this fixed order (the number is the value's position).
class PromptCategory {
 public:
  enum Value : std::uint8_t { System = 0, ToolSuggestion = 1, ResultAnalysis = 2, ScriptRun = 3, AppAnalysis = 4 };

  constexpr PromptCategory(Value value) : value_(value) {}  // implicit, so `PromptCategory::System` is one

  // All five, in order.
  static constexpr std::array<Value, 5> all() {
    return {System, ToolSuggestion, ResultAnalysis, ScriptRun, AppAnalysis};
  }

  // The category whose text form is exactly `text` (case-sensitive, no trimming), or none:
  // "Tool_Suggestion", " system", "app-analysis" and "" are no category.
  static std::optional<PromptCategory> from_str(std::string_view text);

  constexpr Value value() const { return value_; }
  // "system", "tool_suggestion", "result_analysis", "script_run", "app_analysis".
  std::string_view as_str() const;

  friend constexpr bool operator==(PromptCategory, PromptCategory) = default;
  friend constexpr auto operator<=>(PromptCategory, PromptCategory) = default;

 private:
  Value value_;
};

// Holds the prompt texts of one folder, by category.
//
// A plain value without locks: the owner serialises access (loading needs exclusive
// access, the getters shared access). Empty after creation, filled by `load_prompts`,
// then only read; files changed on disk later are not seen. File reads block the
// calling thread.
class PromptManager {
 public:
  using TextMap = std::map<PromptCategory, std::string>;

  // The manager of the folder "prompts" beside the executable, which is created (with
  // its parents) when missing. Reads no prompt file. Errors:
  //   "Failed to get prompts directory: <folder function's text>"
  //   "Failed to create prompts directory: <system text>"
  static tl::expected<PromptManager, std::string> create();
  // The same for an already determined (or failed) folder.
  static tl::expected<PromptManager, std::string> create_in(
      const tl::expected<std::filesystem::path, utils::PathError>& dir);
  // `create_in(dir)`, or when it fails (logged, the reason dropped) a manager of the
  // relative folder "prompts", resolved against the working folder at each read.
  static PromptManager create_or_fallback(
      const tl::expected<std::filesystem::path, utils::PathError>& dir = utils::get_prompts_dir());

  // Reads the nine files in a fixed order (system, the four templates, the four
  // response formats), replacing entries already held, and stops at the first file that
  // fails with its error text; the entries read before it stay.
  tl::expected<void, std::string> load_prompts();

  // The whole text of `file_name` inside the folder, unchanged. Errors:
  //   "Prompt file not found: <path>"
  //   "Failed to read prompt file <file name>: <reason>" (a folder, a FIFO or another
  //   file that is not regular, over 16 MiB, an I/O error, or text that is not valid UTF-8)
  tl::expected<std::string, std::string> load_prompt_file(std::string_view file_name) const;

  // The loaded system prompt, or nullptr. Valid while the manager lives unchanged.
  const std::string* get_system_prompt() const;

  // `custom_text` (when given) or the category's loaded template, then "\n\n", then the
  // category's response-format text. Nothing when the category has no response-format
  // text (so always nothing for `system`, custom text or not), or when there is neither
  // a custom text nor a loaded template.
  std::optional<std::string> get_user_prompt_template_owned(
      PromptCategory category, std::optional<std::string_view> custom_text = std::nullopt) const;

  // Replaces every "{name}" of `template_text` by its value, one map entry after the
  // other (in the map's order, by name), each on the text the entries before it left:
  // occurrences are found left to right without overlap and inserted text is not
  // rescanned for the same placeholder. Unknown placeholders and other braces stay as
  // written; matching is by exact bytes. Callers must not rely on the order.
  static std::string substitute_variables(std::string_view template_text,
                                          const std::map<std::string, std::string>& variables);

  const std::filesystem::path& prompts_dir() const { return prompts_dir_; }
  const TextMap& system_prompts() const { return system_prompts_; }
  const TextMap& default_prompts() const { return default_prompts_; }
  const TextMap& response_prompts() const { return response_prompts_; }

 private:
  static constexpr std::string_view kLogTarget = "velkin_lib::llm::prompts";

  explicit PromptManager(std::filesystem::path dir) : prompts_dir_(std::move(dir)) {}

  tl::expected<void, std::string> load_into(TextMap& map, PromptCategory category, std::string_view file_name);

  std::filesystem::path prompts_dir_;
  TextMap system_prompts_;    // only `system`
  TextMap default_prompts_;   // the four task categories
  TextMap response_prompts_;  // the four task categories
};

}  // namespace velkin::llm
