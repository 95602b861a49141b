#pragma once
// The script generator: a user's request becomes a short program, written by the current
// language model.
//
// `generate_script` fills the `script_run` prompt template with the language, the request,
// the target runtime's module list and the attached files' contents, asks the model once
// (system prompt, the earlier turns of the context's history, the filled template) and
// parses the program, an explanation, a time estimate and warnings out of the reply. It
// neither changes the history nor runs the program: both are the generate-and-run
// command's.
//
// The reply format is a small Markdown convention: bold section headers ("**Script:**",
// "**Explanation:**", "**Estimated Execution Time:**", "**Warnings:**") and the program
// in a fenced block. When the model ignores it, the parser falls back to every fenced
// block of the reply, then to the first line that looks like code; see
// `parse_script_response`.
//
// Stateless; any number of generations may run at once. Log target
// "velkin_lib::script_run::generator".

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "llm/error.hpp"
#include "llm/types.hpp"
#include "script_run/runtime.hpp"
#include "script_run/types.hpp"

namespace velkin::script_run {

struct ScriptGenerationRequest {
  std::string user_query;  // as typed, untrimmed
  ScriptLanguage language = ScriptLanguage::Python;
  std::vector<llm::AttachedFile> attached_files;  // in the order attached
};

struct ScriptGenerationResponse {
  std::string code;                                     // trimmed
  std::string explanation;                              // trimmed; a default when the reply has none
  std::optional<std::string> estimated_execution_time;  // the time section's first non-empty line
  std::vector<std::string> warnings;                    // in reply order

  // `ScriptGenerationResponse { code: "...", explanation: "...",
  //  estimated_execution_time: Some("...") | None, warnings: ["...", ...] }`
  std::string debug() const;
  friend bool operator==(const ScriptGenerationResponse&, const ScriptGenerationResponse&) = default;
};

// The most of one attached file that goes into a prompt; a larger file is an error block.
inline constexpr std::size_t kMaxAttachedFileBytes = std::size_t{8} << 20;

// What a generation needs besides the request and the model context.
struct GenerationSources {
  // Asked for the module list of the request's language; null: no modules to offer.
  // Must outlive the generation.
  ScriptRun* runtime = nullptr;
  // Where the attached files are read (the runtime's blocking pool).
  async::Executor blocking;
};

class ScriptGenerator {
 public:
  // Fails with the provider's `LLMError` unchanged, or with `AnalysisError` when the reply
  // holds no code. An attached file that cannot be read (missing, not a regular file,
  // over kMaxAttachedFileBytes, not UTF-8) is no failure: its block in the prompt says
  // why. The model call's only limit is the provider's, the context's request timeout.
  static async::Task<tl::expected<ScriptGenerationResponse, llm::LLMError>> generate_script(
      ScriptGenerationRequest request, llm::LLMContext context, GenerationSources sources);

  // The module text of the prompt: for an empty list exactly "No additional modules
  // available - use built-in language features only."; otherwise a header naming the
  // language, one "- `name`" line per name in byte order (duplicates kept) and a note that
  // no other packages exist.
  static std::string format_available_modules(const std::vector<std::string>& names, ScriptLanguage language);

  // Reads the program and the sections out of a model's reply, in three passes:
  //  1. structured: headers switch sections (anywhere, also inside a block); the script
  //     section collects only lines inside a block opened by a fence with the language's
  //     name or "python", untrimmed; explanation lines are collected as they stand; the
  //     time is the first non-empty trimmed line; each non-empty warnings line is a
  //     warning, a leading "-" and the blanks after it removed;
  //  2. when that found no code: the lines of every fenced block, whatever its language;
  //  3. when still none: the first non-blank line holding "print", "console.log", "puts"
  //     or one of "=+-*/", trimmed.
  // No code at all is `AnalysisError` "No code found in LLM response. Response: " + the
  // reply. Lines end at "\n" (a "\r" before it dropped); trimming removes Unicode white
  // space; emptiness is judged before trimming.
  static tl::expected<ScriptGenerationResponse, llm::LLMError> parse_script_response(std::string_view reply,
                                                                                      ScriptLanguage language);

  // Every "{name}" of `template_text` whose name is in `variables` replaced by its value,
  // in one pass from left to right: inserted text is never scanned again, so a request or
  // a file that contains "{context}" stays as written. Other braces stay unchanged.
  static std::string fill_template(std::string_view template_text, const std::map<std::string, std::string>& variables);

  // The prompt block of one attached file, "File: <name>\nPath: <path>\nContent:\n" then
  // the content (or "[Error reading file: <reason>]") and "\n---". Blocks; call it on the
  // blocking pool.
  static std::string attached_file_block(const llm::AttachedFile& file);
};

}  // namespace velkin::script_run
