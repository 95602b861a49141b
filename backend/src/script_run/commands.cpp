#include "script_run/commands.hpp"

#include <fmt/format.h>

#include "errors/debug.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::script_run {

namespace {

constexpr std::string_view kLogTarget = "velkin_lib::script_run::commands";

template <class T>
std::string debug_optional(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return "Some(" + errors::debug_quote(*value) + ")";
  } else {
    return fmt::format("Some({})", *value);
  }
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += errors::debug_quote(items[i]);
  }
  return out + "]";
}

}  // namespace

async::Task<tl::expected<ScriptResult, std::string>> script_execute_direct(std::string code,
                                                                         std::optional<std::string> language,
                                                                         std::optional<std::uint64_t> timeout_seconds,
                                                                         std::shared_ptr<ScriptRunState> state) {
  LOG_INFO("Direct script execution requested: {} chars, language: {}, timeout: {}", code.size(),
           utils::clip_for_log(debug_optional(language)), debug_optional(timeout_seconds));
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
  request.timeout = timeout_seconds.value_or(kDefaultTimeoutSeconds);

  auto hold = co_await state->lock().read();
  LOG_INFO("Executing script directly with {} runtime", language_text(*chosen));
  auto run = state->manager().execute_script(std::move(request));
  auto outcome = co_await std::move(run);
  if (!outcome) {
    LOG_ERROR("Direct script execution failed: {}", outcome.error().to_string());
    LOG_DEBUG("Direct script execution error details: {}", utils::clip_for_log(outcome.error().debug()));
    co_return tl::unexpected("Script execution failed: " + outcome.error().to_string());
  }
  if (outcome->success) {
    LOG_INFO("Direct script execution completed successfully in {}ms", outcome->execution_time_ms);
    LOG_DEBUG("Script output: stdout={} chars, stderr={} chars", outcome->stdout_text.size(),
              outcome->stderr_text.size());
    LOG_TRACE("Script stdout: {}", utils::clip_for_log(outcome->stdout_text));
    if (!outcome->stderr_text.empty()) LOG_TRACE("Script stderr: {}", utils::clip_for_log(outcome->stderr_text));
  } else {
    LOG_ERROR("Direct script execution completed with errors in {}ms", outcome->execution_time_ms);
    LOG_DEBUG("Script error output: {}", utils::clip_for_log(outcome->stderr_text));
    LOG_TRACE("Script stdout: {}", utils::clip_for_log(outcome->stdout_text));
  }
  co_return std::move(*outcome);
}

async::Task<std::vector<std::string>> script_get_available_runtimes(std::shared_ptr<ScriptRunState> state) {
  LOG_DEBUG("Getting available script runtimes");
  std::vector<std::string> names;
  {
    auto hold = co_await state->lock().read();
    for (auto language : state->manager().available_runtimes()) names.emplace_back(language_text(language));
  }
  LOG_INFO("Available runtimes: {}", debug_list(names));
  co_return names;
}

async::Task<std::map<std::string, bool>> script_health_check(std::shared_ptr<ScriptRunState> state) {
  LOG_INFO("Performing health check on all script runtimes");
  auto hold = co_await state->lock().read();
  const auto results = co_await state->manager().health_check_all();
  std::map<std::string, bool> reply;
  std::size_t healthy = 0;
  for (const auto& [language, ok] : results) {
    if (ok) ++healthy;
    LOG_DEBUG("Runtime {} health check: {}", language_text(language), ok);
    reply[std::string(language_text(language))] = ok;
  }
  LOG_INFO("Health check completed: {}/{} runtimes healthy", healthy, reply.size());
  co_return reply;
}

void register_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::opt;
  using dispatch::state;
  table.add_task(
      "script_execute_direct",
      [](std::string code, std::optional<std::string> language, std::optional<std::uint64_t> timeout,
         framework::AppHandle*, std::shared_ptr<ScriptRunState> s) {
        return script_execute_direct(std::move(code), std::move(language), timeout, std::move(s));
      },
      arg<std::string>("code"), opt<std::string>("language"), opt<std::uint64_t>("timeoutSeconds"), dispatch::app(),
      state<ScriptRunState>("scriptState"));
  table.add_task("script_get_available_runtimes", &script_get_available_runtimes, state<ScriptRunState>("scriptState"));
  table.add_task("script_health_check", &script_health_check, state<ScriptRunState>("scriptState"));
}

}  // namespace velkin::script_run
