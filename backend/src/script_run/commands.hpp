#pragma once
// The script commands: `script_generate_and_execute`, `script_execute_direct`,
// `script_get_available_runtimes`, `script_health_check`. They fail with plain texts
// ("Unsupported language: ...", "LLM not configured: ...", "Script generation failed:
// ...", "Script execution failed: ..."); a script that fails is a `ScriptResult` with
// `success` false, not a failed command.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "dispatch/command.hpp"
#include "llm/state.hpp"
#include "llm/types.hpp"
#include "script_run/state.hpp"
#include "settings/state.hpp"

namespace velkin::script_run {

// The limit of a generated script's run: the configured seconds, clamped to 5..300.
inline constexpr std::uint32_t kMinGeneratedTimeoutSeconds = 5;
inline constexpr std::uint32_t kMaxGeneratedTimeoutSeconds = 300;
std::uint64_t generated_run_timeout(std::uint32_t configured_seconds);

// Vibe mode: the current model writes a program for `user_query` in `language` (Python
// when absent), with the attached files' contents as context, and it runs at once.
//
// The request enters the model service's conversation history before the model is asked,
// and "Generated <language> script:\n<code>" after it answered, so follow-ups can refer to
// earlier scripts; a request refused for its language or for want of a model adds nothing.
// The run uses the settings' `scriptRun.timeoutSeconds` (clamped to 5..300) and, with
// `scriptRun.enableSafetyChecks`, has the host refuse risky Python before running it:
// that is a failed `executionResult` whose reasons are appended to `warnings`. Without a
// settings store (or a readable file) the section's defaults apply. Read at call time.
async::Task<tl::expected<VibeResult, std::string>> script_generate_and_execute(
    std::string user_query, std::optional<std::string> language, std::vector<llm::AttachedFile> attached_files,
    std::shared_ptr<llm::LLMAppState> llm_state, std::shared_ptr<ScriptRunState> state,
    std::shared_ptr<settings::SettingsState> settings);

// The longest a direct run may take; a longer limit asked for is cut to this, and the
// log line of the run's result says so.
inline constexpr std::uint64_t kMaxDirectTimeoutSeconds = 3600;

// Runs `code` in the runtime of `language` (Python when absent) with a limit of
// `timeout_seconds` (30 when absent, at most kMaxDirectTimeoutSeconds); reads no
// settings.
async::Task<tl::expected<ScriptResult, std::string>> script_execute_direct(std::string code,
                                                                         std::optional<std::string> language,
                                                                         std::optional<std::uint64_t> timeout_seconds,
                                                                         std::shared_ptr<ScriptRunState> state);

// The text form of every language with a runtime, in the registry's order.
async::Task<std::vector<std::string>> script_get_available_runtimes(std::shared_ptr<ScriptRunState> state);

// Language text to healthy, keys in ascending order.
async::Task<std::map<std::string, bool>> script_health_check(std::shared_ptr<ScriptRunState> state);

void register_commands(dispatch::CommandTable& table);

}  // namespace velkin::script_run
