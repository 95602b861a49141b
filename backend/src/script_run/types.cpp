/*
 * Fixed text for the script languages and the tier, the reading of a caller's language argument,
 * and the JSON replies built from run results. A generate-and-run reply nests the run's own JSON
 * form inside it.
 */
#include "script_run/types.hpp"

namespace velkin::script_run {

std::string_view language_text(ScriptLanguage language) {
  return language == ScriptLanguage::JavaScript ? "javascript" : "python";
}

std::string_view language_label(ScriptLanguage language) {
  return language == ScriptLanguage::JavaScript ? "JavaScript" : "Python";
}

tl::expected<ScriptLanguage, std::string> parse_script_language(const std::optional<std::string>& text) {
  // Absence is tested first, so the dereferences below always have a text to read.
  if (!text || *text == "python") return ScriptLanguage::Python;
  if (*text == "javascript" || *text == "js") return ScriptLanguage::JavaScript;
  return tl::unexpected("Unsupported language: " + *text);
}

std::string_view runtime_tier_text(RuntimeTier) { return "Embedded"; }

json::Json ScriptResult::to_json() const {
  json::Json out = json::Json::object();
  out["success"] = success;
  out["stdout"] = stdout_text;
  out["stderr"] = stderr_text;
  out["execution_time_ms"] = execution_time_ms;
  out["exit_code"] = exit_code ? json::Json(*exit_code) : json::Json(nullptr);
  out["error_message"] = error_message ? json::Json(*error_message) : json::Json(nullptr);
  out["runtime_tier"] = runtime_tier_text(runtime_tier);
  return out;
}

json::Json VibeResult::to_json() const {
  json::Json out = json::Json::object();
  // Tells that the command itself completed: a script that exited with 3 still gives true here,
  // and its failure shows in `executionResult`.
  out["success"] = true;
  out["message"] = kMessage;
  out["generatedCode"] = generated_code;
  out["explanation"] = explanation;
  out["warnings"] = warnings;
  out["executionResult"] = execution_result.to_json();
  return out;
}

}  // namespace velkin::script_run
