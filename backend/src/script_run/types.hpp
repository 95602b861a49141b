#pragma once
// The values that cross the script subsystem's boundaries: the language, a run request,
// a run's outcome and its JSON form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "utils/json/value.hpp"

namespace velkin::script_run {

enum class ScriptLanguage : std::uint8_t { Python = 0, JavaScript = 1 };

// "python" or "javascript": the form replies, error texts and command log lines use.
std::string_view language_text(ScriptLanguage language);
// "Python" or "JavaScript": the label of the runtimes' own log lines.
std::string_view language_label(ScriptLanguage language);

// The rule every command applies to its caller's language argument: absent (or null)
// and exactly "python" give Python, exactly "javascript" or "js" give JavaScript;
// anything else (other capitalisations, blanks, the empty text) is the error text
// "Unsupported language: " followed by the given text unchanged.
tl::expected<ScriptLanguage, std::string> parse_script_language(const std::optional<std::string>& text);

// The one tier: runtimes embedded in the launcher's script host.
enum class RuntimeTier : std::uint8_t { Embedded };
std::string_view runtime_tier_text(RuntimeTier tier);  // "Embedded"

inline constexpr std::uint64_t kDefaultTimeoutSeconds = 30;

struct ScriptRequest {
  std::string code;
  ScriptLanguage language = ScriptLanguage::Python;
  // Seconds; a runtime applies kDefaultTimeoutSeconds when absent.
  std::optional<std::uint64_t> timeout;
  // Extra environment variables of the script's process (Python only).
  std::map<std::string, std::string> environment;
  // Refuse, before running, Python code whose syntax tree spawns processes, deletes or
  // moves files, opens sockets or URLs, loads native code or calls os._exit.
  bool safety_checks = false;
};

// What a runtime's blocking body yields for one run.
struct RunOutcome {
  bool success = false;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> error_message;  // present exactly when !success
  // The script process's exit status (0 exactly when `success`); absent when the time
  // limit, the memory limit or a signal ended it.
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  // Why the safety checks refused the script (empty when it ran).
  std::vector<std::string> safety_warnings;
};

// One run's result, a run stopped at its time or memory limit or by a signal included
// (`exit_code` null, what it wrote kept, the reason in `error_message`). The JSON form has exactly
// seven snake_case keys in this order: success, stdout, stderr, execution_time_ms,
// exit_code, error_message, runtime_tier; `safety_warnings` stays out of it (the
// generate-and-run reply carries them as its warnings).
struct ScriptResult {
  bool success = false;
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t execution_time_ms = 0;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error_message;
  RuntimeTier runtime_tier = RuntimeTier::Embedded;
  std::vector<std::string> safety_warnings;

  json::Json to_json() const;
};

// The reply of the generate-and-run command. The JSON form has exactly six lowerCamelCase
// keys in this order: success (always true), message, generatedCode (the code that was
// run), explanation, warnings, executionResult (the run's result, never null).
struct VibeResult {
  static constexpr std::string_view kMessage = "Script generated and executed successfully";

  std::string generated_code;
  std::string explanation;
  std::vector<std::string> warnings;
  ScriptResult execution_result;

  json::Json to_json() const;
};

}  // namespace velkin::script_run
