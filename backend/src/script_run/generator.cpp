/*
 * Turns a user's request into a prompt, sends it to the model and picks the script out of the
 * free-form reply. `generate_script` gathers the runtime's module list and the attached files'
 * contents, fills the template with them, awaits the provider and hands the reply to
 * `parse_script_response`. The parser expects headed sections but falls back twice to looser
 * readings before it gives up. Problems with an attached file are written into the prompt, whereas
 * a failed model call or a reply without code ends the generation with an `LLMError`.
 */
#include "script_run/generator.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "errors/debug.hpp"
#include "llm/providers/provider.hpp"
#include "utils/files.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"
#include "utils/unicode.hpp"
#include "utils/utf8.hpp"

namespace velkin::script_run {

namespace {

constexpr std::string_view kLogTarget = "velkin_lib::script_run::generator";

constexpr std::string_view kFence = "```";
constexpr std::string_view kNoModules = "No additional modules available - use built-in language features only.";
constexpr std::string_view kModulesNote =
    "\n**Important:** Only use modules from the list above. External packages like `requests`, `pandas`, `numpy` "
    "are NOT available in this runtime environment.";

// Lines end at "\n", a "\r" just before it going with it; a final "\n" starts no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; an
  // empty text gives no lines.
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const auto at = text.find('\n', from);
    if (at == std::string_view::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    auto line = text.substr(from, at - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    from = at + 1;
  }
  return lines;
}

// The separator goes in only once `out` has content, so blank lines at the start vanish while
// later ones are kept: "", "a", "", "b" becomes "a\n\nb".
void append_line(std::string& out, std::string_view line) {
  if (!out.empty()) out += '\n';
  out += line;
}

enum class Section { None, Script, Explanation, Time, Warnings };

// Expects a line already trimmed, as the header must stand at its very start. Text after the
// header does not prevent a match.
std::optional<Section> header_of(std::string_view trimmed) {
  static constexpr std::array<std::pair<std::string_view, Section>, 4> kHeaders = {{
      {"**Script:**", Section::Script},
      {"**Explanation:**", Section::Explanation},
      {"**Estimated Execution Time:**", Section::Time},
      {"**Warnings:**", Section::Warnings},
  }};
  for (const auto& [text, section] : kHeaders) {
    if (trimmed.starts_with(text)) return section;
  }
  return std::nullopt;
}

// A loose guess for the last fallback: one operator character anywhere is enough, so a sentence
// with a hyphen passes too. Use it only when nothing better was found.
bool looks_like_code(std::string_view trimmed) {
  for (std::string_view word : {"print", "console.log", "puts"}) {
    if (trimmed.find(word) != std::string_view::npos) return true;
  }
  return trimmed.find_first_of("=+-*/") != std::string_view::npos;
}

}  // namespace

std::string ScriptGenerationResponse::debug() const {
  return fmt::format("ScriptGenerationResponse {{ code: {}, explanation: {}, estimated_execution_time: {}, warnings: {} }}",
                     errors::debug_quote(code), errors::debug_quote(explanation),
                     errors::debug_optional(estimated_execution_time),
                     errors::debug_quote_list(warnings));
}

// Sorts a copy, so the prompt lists modules in the same order whatever order the runtime reported
// them in. An empty list yields a sentence telling the model to keep to built-in features.
std::string ScriptGenerator::format_available_modules(const std::vector<std::string>& names,
                                                      ScriptLanguage language) {
  if (names.empty()) return std::string(kNoModules);
  std::string out = fmt::format("The following {} modules are available and guaranteed to work:\n\n",
                                language_text(language));
  auto sorted = names;
  std::stable_sort(sorted.begin(), sorted.end());
  for (const auto& name : sorted) out += "- `" + name + "`\n";
  out += kModulesNote;
  return out;
}

// Replaces `{name}` in one pass from left to right. Values go straight to the output and are not
// scanned again, so braces in a user's query or an attached file are not taken for placeholders.
// With `language` set to "python", "{{language}}" first looks up "{language", finds nothing, emits
// one brace, then replaces the inner pair and gives "{python}".
std::string ScriptGenerator::fill_template(std::string_view template_text,
                                           const std::map<std::string, std::string>& variables) {
  std::string out;
  out.reserve(template_text.size());
  std::size_t from = 0;
  while (from < template_text.size()) {
    const auto open = template_text.find('{', from);
    if (open == std::string_view::npos) break;
    out.append(template_text, from, open - from);
    const auto close = template_text.find('}', open + 1);
    // Without a closing brace no further placeholder is possible. The text before `open` is
    // already copied, so the final append must start at the brace itself.
    if (close == std::string_view::npos) {
      from = open;
      break;
    }
    const auto it = variables.find(std::string(template_text.substr(open + 1, close - open - 1)));
    if (it != variables.end()) {
      out += it->second;
      from = close + 1;
    } else {
      // Not ours: keep the brace and look again just after it ("{{name}}" keeps one pair).
      out += '{';
      from = open + 1;
    }
  }
  out.append(template_text, std::min(from, template_text.size()));
  LOG_DEBUG("Substituted {} variables in prompt template ({} -> {} chars)", variables.size(), template_text.size(),
            out.size());
  return out;
}

// A file that cannot be used still gives a block, with the reason in place of its content, so one
// bad file does not stop the request and the model can see what is absent.
std::string ScriptGenerator::attached_file_block(const llm::AttachedFile& file) {
  std::string block = "File: " + file.name + "\nPath: " + file.path + "\nContent:\n";
  // The size limit is handed to the read, and a refusal comes back as an ordinary read error with
  // its own message.
  auto content = utils::read_regular_file(file.path, kMaxAttachedFileBytes);
  std::string failure;
  if (!content) {
    failure = content.error().message;
  } else if (!utils::is_valid_utf8(*content)) {
    failure = "stream did not contain valid UTF-8";
  }
  if (!failure.empty()) {
    LOG_ERROR("Failed to read file {}: {}", utils::clip_for_log(file.path), failure);
    block += "[Error reading file: " + failure + "]";
  } else {
    LOG_DEBUG("Successfully read file: {} ({} chars)", utils::clip_for_log(file.path), content->size());
    block += *content;
  }
  block += "\n---";
  return block;
}

// Tries three readings in turn, each only if `code` is still empty: a fenced block under the
// script header, then any fenced block, then a single line that resembles code. Explanation, time
// and warnings come from the first pass alone and are kept even when a fallback supplies the code.
tl::expected<ScriptGenerationResponse, llm::LLMError> ScriptGenerator::parse_script_response(
    std::string_view reply, ScriptLanguage language) {
  const auto name = language_text(language);
  LOG_DEBUG("Parsing script response ({} chars) for language: {}", reply.size(), name);
  LOG_TRACE("Raw LLM response: {}", utils::clip_for_log(reply));

  const auto lines = split_lines(reply);
  const std::string own_fence = std::string(kFence) + std::string(name);
  const std::string python_fence = std::string(kFence) + "python";

  std::string code;
  std::string explanation;
  std::optional<std::string> time;
  std::vector<std::string> warnings;
  Section section = Section::None;
  bool inside = false;

  for (const auto line : lines) {
    const auto trimmed = utils::trim_white_space(line);
    // Headers are tested before fences and content, so a header line switches the section and is
    // not collected as text.
    if (auto header = header_of(trimmed)) {
      section = *header;
      continue;
    }
    // A Python fence is accepted whatever language was asked for. Both tests are by prefix, so
    // "```python3" opens a block too; a bare fence does not, and such blocks are left to the
    // second reading.
    if (trimmed.starts_with(own_fence) || trimmed.starts_with(python_fence)) {
      inside = true;
      continue;
    }
    // Closes only a block that is open; otherwise a bare fence goes on to the switch as an
    // ordinary line.
    if (trimmed == kFence && inside) {
      inside = false;
      continue;
    }
    switch (section) {
      case Section::Script:
        // Adds the untrimmed line, because indentation is part of the program. Text under the
        // script header but outside a fence is dropped, and several blocks there are joined into
        // one script.
        if (inside) append_line(code, line);
        break;
      case Section::Explanation:
        append_line(explanation, line);
        break;
      case Section::Time:
        // The first line with content wins; later lines of this section are ignored.
        if (!time && !trimmed.empty()) time = std::string(trimmed);
        break;
      case Section::Warnings:
        if (!trimmed.empty()) {
          // Drops one leading list dash, so "- slow start" is stored as "slow start". Each
          // non-blank line becomes its own warning.
          warnings.emplace_back(trimmed.starts_with('-') ? utils::trim_white_space(trimmed.substr(1)) : trimmed);
        }
        break;
      case Section::None:
        break;
    }
  }

  if (code.empty()) {
    // Here any line starting with a fence toggles the state, whatever its language tag or section,
    // and the contents of all blocks are joined. A block left unclosed runs to the end of the
    // reply.
    bool in_block = false;
    for (const auto line : lines) {
      if (utils::trim_white_space(line).starts_with(kFence)) {
        in_block = !in_block;
      } else if (in_block) {
        append_line(code, line);
      }
    }
  }

  if (code.empty()) {
    LOG_DEBUG("No structured code found, attempting to extract from raw response");
    // Takes only the first matching line, trimmed, since nothing marks where a longer program
    // would end.
    for (const auto line : lines) {
      const auto trimmed = utils::trim_white_space(line);
      if (!trimmed.empty() && looks_like_code(trimmed)) {
        code = std::string(trimmed);
        LOG_DEBUG("Extracted code from raw response: {}", utils::clip_for_log(code));
        break;
      }
    }
  }

  if (code.empty()) {
    LOG_ERROR("No code found in LLM response. Response content: {}", utils::clip_for_log(reply));
    // The error carries the entire reply, unlike the log line above, which is clipped.
    return tl::unexpected(llm::LLMError(llm::LLMError::Kind::AnalysisError,
                                        "No code found in LLM response. Response: " + std::string(reply)));
  }

  if (explanation.empty()) explanation = fmt::format("Generated {} script based on user request.", name);
  ScriptGenerationResponse response;
  response.code = std::string(utils::trim_white_space(code));
  response.explanation = std::string(utils::trim_white_space(explanation));
  response.estimated_execution_time = std::move(time);
  response.warnings = std::move(warnings);
  return response;
}

// `request`, `context` and `sources` are taken by value, so the coroutine has its own copies
// across its suspensions; whatever `sources` points to must still live until the module listing is
// done.
async::Task<tl::expected<ScriptGenerationResponse, llm::LLMError>> ScriptGenerator::generate_script(
    ScriptGenerationRequest request, llm::LLMContext context, GenerationSources sources) {
  const auto name = language_text(request.language);
  LOG_INFO("Generating {} script for query: '{}'", name, utils::clip_for_log(request.user_query));

  std::vector<std::string> modules;
  // Without a runtime the list stays empty, and the prompt then allows built-in features only.
  if (sources.runtime != nullptr) {
    auto listing = sources.runtime->available_stdlib_modules();
    modules = co_await std::move(listing);
  }
  LOG_DEBUG("Found {} available modules for {}", modules.size(), name);

  std::map<std::string, std::string> variables;
  variables["language"] = std::string(name);
  variables["user_query"] = request.user_query;
  variables["available_modules"] = format_available_modules(modules, request.language);

  if (!request.attached_files.empty()) {
    LOG_DEBUG("Processing {} attached files for script generation", request.attached_files.size());
    // Off the worker pool: a file on a slow disk must not stall other commands.
    auto read_all = [files = std::move(request.attached_files)]() {
      std::string context_text;
      for (const auto& file : files) {
        if (!context_text.empty()) context_text += "\n\n";
        context_text += attached_file_block(file);
      }
      return context_text;
    };
    auto reading = async::run_blocking(sources.blocking, std::move(read_all));
    variables["context"] = co_await std::move(reading);
  }

  const std::string prompt = fill_template(context.user_prompt_template, variables);
  LOG_DEBUG("Prepared script generation prompt ({} chars)", prompt.size());

  // Held in a local so that the provider lives until the awaited call is finished, as do the
  // prompt and the context it is given.
  const auto provider = llm::create_provider(context.model.provider);
  auto call = provider->complete(context.system_prompt, prompt, context.model, context.request_timeout,
                                 context.conversation_history);
  auto reply = co_await std::move(call);
  // The provider's error is passed on unchanged, so the caller sees the same kind and text.
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  LOG_DEBUG("Received LLM response for script generation ({} chars)", reply->size());
  LOG_TRACE("LLM response: {}", utils::clip_for_log(*reply));

  auto parsed = parse_script_response(*reply, request.language);
  if (!parsed) co_return tl::unexpected(std::move(parsed.error()));
  LOG_INFO("Script generation completed: {} chars, {} warnings: {}", parsed->code.size(), parsed->warnings.size(),
           utils::clip_for_log(parsed->debug()));
  co_return std::move(*parsed);
}

}  // namespace velkin::script_run
