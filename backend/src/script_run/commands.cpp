/*
 * Carries out the script commands: one has the language model write a script for a query and then
 * runs it, one runs code handed in by the caller, and two report on the runtimes. All of them
 * reach the script manager under the read side of the state's lock. The generating path records
 * the query and the generated script in the chat history as it goes, so its steps depend on their
 * order. Failures come back as text for the caller, and user or script text is clipped before it
 * is logged. The registration at the end ties the coroutines to their command names.
 */
#include "script_run/commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "errors/debug.hpp"
#include "script_run/generator.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::script_run {

namespace {

constexpr std::string_view kLogTarget = "velkin_lib::script_run::commands";

// The scriptRun section as stored now; its defaults when it cannot be read.
async::Task<settings::ScriptRunSettings> current_script_settings(std::shared_ptr<settings::SettingsState> store) {
  // The settings are registered with maybe_state, so a missing store is an expected case and must
  // not stop a run.
  if (!store) {
    LOG_WARN("No settings store; generated scripts use the default run settings");
    co_return settings::ScriptRunSettings::defaults();
  }
  auto read = [](const settings::SettingsManager& manager) -> tl::expected<settings::ScriptRunSettings, std::string> {
    auto data = manager.load_settings();
    // Turns the settings error into text, the one error type the caller of this lambda has to log.
    if (!data) return tl::unexpected(data.error().to_string());
    return data->script_run;
  };
  auto loading = settings::with_manager(*store, read);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    LOG_WARN("Failed to read the script settings, using the defaults: {}", loaded.error());
    co_return settings::ScriptRunSettings::defaults();
  }
  co_return std::move(*loaded);
}

// Takes a run that came to an end, successful or not. On success only sizes are logged at debug
// level and the output itself at trace; on failure the error output moves up to debug, where the
// cause is looked for first.
void log_run_result(const ScriptResult& result) {
  if (result.success) {
    LOG_INFO("Script execution completed successfully in {}ms", result.execution_time_ms);
    LOG_DEBUG("Script output: stdout={} chars, stderr={} chars", result.stdout_text.size(), result.stderr_text.size());
    LOG_TRACE("Script stdout: {}", utils::clip_for_log(result.stdout_text));
    if (!result.stderr_text.empty()) LOG_TRACE("Script stderr: {}", utils::clip_for_log(result.stderr_text));
  } else {
    LOG_ERROR("Script execution completed with errors in {}ms", result.execution_time_ms);
    LOG_DEBUG("Script error output: {}", utils::clip_for_log(result.stderr_text));
    LOG_TRACE("Script stdout: {}", utils::clip_for_log(result.stdout_text));
  }
}

}  // namespace

// Both bounds are inclusive, and a configured 0 becomes the minimum. The clamp works on 32-bit
// values, so the bounds must keep that type; the result is widened only on return.
std::uint64_t generated_run_timeout(std::uint32_t configured_seconds) {
  return std::clamp(configured_seconds, kMinGeneratedTimeoutSeconds, kMaxGeneratedTimeoutSeconds);
}

// Each step needs the one before it, and the first failure ends the command. Nothing is rolled
// back: when generation fails, the query is already in the history without an answer added here. A
// script that runs but does not succeed is no failure of the command; it comes back in the reply's
// execution_result.
async::Task<tl::expected<VibeResult, std::string>> script_generate_and_execute(
    std::string user_query, std::optional<std::string> language, std::vector<llm::AttachedFile> attached_files,
    std::shared_ptr<llm::LLMAppState> llm_state, std::shared_ptr<ScriptRunState> state,
    std::shared_ptr<settings::SettingsState> settings) {
  LOG_INFO("Script generation and execution requested: '{}' (language: {}, attached_files: {})",
           utils::clip_for_log(user_query), utils::clip_for_log(errors::debug_optional(language)), attached_files.size());
  auto chosen = parse_script_language(language);
  if (!chosen) {
    // The dereference relies on parse_script_language failing only for a language that was given;
    // an absent one must parse to some default. The direct command below relies on the same.
    LOG_ERROR("Unsupported language requested: {}", utils::clip_for_log(*language));
    co_return tl::unexpected(std::move(chosen.error()));
  }
  const auto name = language_text(*chosen);
  LOG_DEBUG("Using language: {}", name);

  ScriptGenerationRequest request;
  // Copied, because the same text is moved into the history further down.
  request.user_query = user_query;
  request.language = *chosen;
  request.attached_files = std::move(attached_files);

  auto& service = *llm_state->service();
  auto getting = service.get_llm_context(llm::PromptCategory::ScriptRun);
  auto context = co_await std::move(getting);
  // Leaving here comes before the history is touched, so a query that could not be sent to a model
  // is not recorded.
  if (!context) {
    LOG_ERROR("Failed to get LLM context: {}", context.error().to_string());
    co_return tl::unexpected("LLM not configured: " + context.error().to_string());
  }

  // The context holds its own copy of the history, taken before this request entered it.
  auto adding = service.add_user_message(std::move(user_query));
  // Awaited before generation starts, so the query stands ahead of the script in the history.
  co_await std::move(adding);

  GenerationSources sources;
  sources.blocking = state->blocking();
  {
    // Runtimes are never replaced, so the pointer outlives this short hold.
    auto hold = co_await state->lock().read();
    sources.runtime = state->manager().runtime(*chosen);
  }
  LOG_DEBUG("Calling script generator to generate script");
  // The read lock was released with the block above. Generation may take long, and holding the
  // lock through it would keep a writer of the state waiting for the model.
  auto generating = ScriptGenerator::generate_script(std::move(request), std::move(*context), sources);
  auto generated = co_await std::move(generating);
  if (!generated) {
    LOG_ERROR("Failed to generate script: {}", utils::clip_for_log(generated.error().to_string()));
    // The caller gets the whole error text; only the log line is clipped.
    co_return tl::unexpected("Script generation failed: " + generated.error().to_string());
  }
  LOG_INFO("Script generated successfully: {} chars, {} warnings", generated->code.size(), generated->warnings.size());
  LOG_TRACE("Full generated code: {}", utils::clip_for_log(generated->code));

  // Recorded before the run, so the history holds the script even when executing it fails.
  auto answering = service.add_assistant_message(fmt::format("Generated {} script:\n{}", name, generated->code));
  co_await std::move(answering);

  // Read after generation, so a settings change made while the model was working already applies
  // to this run.
  auto reading = current_script_settings(std::move(settings));
  const auto run_settings = co_await std::move(reading);
  LOG_DEBUG("Preparing script execution request");
  ScriptRequest run_request;
  // Copied, since the reply takes the original by move after the run.
  run_request.code = generated->code;
  run_request.language = *chosen;
  run_request.timeout = generated_run_timeout(run_settings.timeout_seconds);
  run_request.safety_checks = run_settings.enable_safety_checks;

  // Held until the coroutine ends, so a writer waits for the whole script run and the manager
  // cannot be changed under it.
  auto hold = co_await state->lock().read();
  LOG_INFO("Executing script with {} runtime", name);
  auto run = state->manager().execute_script(std::move(run_request));
  auto outcome = co_await std::move(run);
  // Only a run that yielded no result at all ends here; a result with success false goes on to the
  // reply.
  if (!outcome) {
    LOG_ERROR("Script execution failed: {}", outcome.error().to_string());
    LOG_DEBUG("Script execution error details: {}", utils::clip_for_log(outcome.error().debug()));
    co_return tl::unexpected("Script execution failed: " + outcome.error().to_string());
  }
  log_run_result(*outcome);

  VibeResult reply;
  reply.generated_code = std::move(generated->code);
  reply.explanation = std::move(generated->explanation);
  reply.warnings = std::move(generated->warnings);
  // Generation warnings come first, then those of the safety check: two and one make three. This
  // must precede the move of the outcome below, which keeps its own copy of the safety warnings.
  reply.warnings.insert(reply.warnings.end(), outcome->safety_warnings.begin(), outcome->safety_warnings.end());
  reply.execution_result = std::move(*outcome);
  co_return reply;
}

// Runs the given code without the model, the chat history or the stored settings. The request's
// safety_checks is not set here, so the default of ScriptRequest applies.
async::Task<tl::expected<ScriptResult, std::string>> script_execute_direct(std::string code,
                                                                         std::optional<std::string> language,
                                                                         std::optional<std::uint64_t> timeout_seconds,
                                                                         std::shared_ptr<ScriptRunState> state) {
  LOG_INFO("Direct script execution requested: {} chars, language: {}, timeout: {}", code.size(),
           utils::clip_for_log(errors::debug_optional(language)), errors::debug_optional(timeout_seconds));
  auto chosen = parse_script_language(language);
  if (!chosen) {
    LOG_ERROR("Unsupported language for direct execution: {}", utils::clip_for_log(*language));
    co_return tl::unexpected(std::move(chosen.error()));
  }
  LOG_DEBUG("Using language: {} for direct execution", language_text(*chosen));
  LOG_TRACE("Script code: {}", utils::clip_for_log(code));

  ScriptRequest request;
  request.code = std::move(code);
  request.language = *chosen;
  const std::uint64_t asked = timeout_seconds.value_or(kDefaultTimeoutSeconds);
  // Bounded from above only: an absent timeout takes the default, a larger one the maximum, and
  // anything below, 0 included, passes unchanged.
  request.timeout = std::min(asked, kMaxDirectTimeoutSeconds);
  // Built before the request is moved away, as it reads the final timeout from it. It is empty
  // when nothing was cut, and it goes into the log lines only, not into the error returned to the
  // caller.
  const std::string clamped =
      asked > kMaxDirectTimeoutSeconds ? fmt::format(" (timeout clamped from {}s to {}s)", asked, *request.timeout) : "";

  auto hold = co_await state->lock().read();
  LOG_INFO("Executing script directly with {} runtime", language_text(*chosen));
  auto run = state->manager().execute_script(std::move(request));
  auto outcome = co_await std::move(run);
  if (!outcome) {
    LOG_ERROR("Direct script execution failed: {}{}", outcome.error().to_string(), clamped);
    LOG_DEBUG("Direct script execution error details: {}", utils::clip_for_log(outcome.error().debug()));
    co_return tl::unexpected("Script execution failed: " + outcome.error().to_string());
  }
  // Follows log_run_result level for level, with the clamp note added; a change to what is logged
  // at which level belongs in both.
  if (outcome->success) {
    LOG_INFO("Direct script execution completed successfully in {}ms{}", outcome->execution_time_ms, clamped);
    LOG_DEBUG("Script output: stdout={} chars, stderr={} chars", outcome->stdout_text.size(),
              outcome->stderr_text.size());
    LOG_TRACE("Script stdout: {}", utils::clip_for_log(outcome->stdout_text));
    if (!outcome->stderr_text.empty()) LOG_TRACE("Script stderr: {}", utils::clip_for_log(outcome->stderr_text));
  } else {
    LOG_ERROR("Direct script execution completed with errors in {}ms{}", outcome->execution_time_ms, clamped);
    LOG_DEBUG("Script error output: {}", utils::clip_for_log(outcome->stderr_text));
    LOG_TRACE("Script stdout: {}", utils::clip_for_log(outcome->stdout_text));
  }
  co_return std::move(*outcome);
}

async::Task<std::vector<std::string>> script_get_available_runtimes(std::shared_ptr<ScriptRunState> state) {
  LOG_DEBUG("Getting available script runtimes");
  std::vector<std::string> names;
  {
    // The names are copied into strings under the lock, so the list stays valid once the block
    // releases it.
    auto hold = co_await state->lock().read();
    for (auto language : state->manager().available_runtimes()) names.emplace_back(language_text(language));
  }
  LOG_INFO("Available runtimes: {}", errors::debug_quote_list(names));
  co_return names;
}

async::Task<std::map<std::string, bool>> script_health_check(std::shared_ptr<ScriptRunState> state) {
  LOG_INFO("Performing health check on all script runtimes");
  auto hold = co_await state->lock().read();
  // Awaited with the lock held, so a writer waits until the last runtime has been checked.
  const auto results = co_await state->manager().health_check_all();
  std::map<std::string, bool> reply;
  std::size_t healthy = 0;
  for (const auto& [language, ok] : results) {
    if (ok) ++healthy;
    LOG_DEBUG("Runtime {} health check: {}", language_text(language), ok);
    // Keyed by the language's text, so the reply is sorted by name. The summary below divides a
    // count of results by a count of names, which agree as long as no two languages share a text:
    // two of three passing logs 2/3.
    reply[std::string(language_text(language))] = ok;
  }
  LOG_INFO("Health check completed: {}/{} runtimes healthy", healthy, reply.size());
  co_return reply;
}

// The descriptors after each callable match its parameters by position, so a parameter added,
// removed or moved needs the same change in the list.
void register_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::opt;
  using dispatch::state;
  // The lambda takes the app handle to match the descriptor list and drops it, as the coroutine
  // has no use for it.
  table.add_task(
      "script_generate_and_execute",
      [](std::string query, std::optional<std::string> language, std::vector<llm::AttachedFile> files,
         framework::AppHandle*, std::shared_ptr<llm::LLMAppState> llm_state, std::shared_ptr<ScriptRunState> s,
         std::shared_ptr<settings::SettingsState> settings) {
        return script_generate_and_execute(std::move(query), std::move(language), std::move(files),
                                           std::move(llm_state), std::move(s), std::move(settings));
      },
      arg<std::string>("userQuery"), opt<std::string>("language"),
      arg<std::vector<llm::AttachedFile>>("attachedFiles"), dispatch::app(), state<llm::LLMAppState>("llmState"),
      state<ScriptRunState>("scriptState"), dispatch::maybe_state<settings::SettingsState>());
  table.add_task(
      "script_execute_direct",
      [](std::string code, std::optional<std::string> language, std::optional<std::uint64_t> timeout,
         framework::AppHandle*, std::shared_ptr<ScriptRunState> s) {
        return script_execute_direct(std::move(code), std::move(language), timeout, std::move(s));
      },
      arg<std::string>("code"), opt<std::string>("language"), opt<std::uint64_t>("timeoutSeconds"), dispatch::app(),
      state<ScriptRunState>("scriptState"));
  // These two need nothing but the script state, so the coroutines are registered directly without
  // an adapting lambda.
  table.add_task("script_get_available_runtimes", &script_get_available_runtimes, state<ScriptRunState>("scriptState"));
  table.add_task("script_health_check", &script_health_check, state<ScriptRunState>("scriptState"));
}

}  // namespace velkin::script_run
