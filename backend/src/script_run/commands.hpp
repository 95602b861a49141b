#pragma once
// The script commands: `script_execute_direct`, `script_get_available_runtimes`,
// `script_health_check`. They fail with plain texts ("Unsupported language: ...",
// "Script execution failed: ..."); a script that fails is a `ScriptResult` with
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
#include "script_run/state.hpp"

namespace velkin::script_run {

// Runs `code` in the runtime of `language` (Python when absent) with a limit of
// `timeout_seconds` (30 when absent); reads no settings.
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
