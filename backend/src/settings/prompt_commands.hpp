#pragma once
// The custom-prompt commands with a chosen prompts folder (register_prompt_commands in
// settings/commands.hpp uses the folder beside the executable).

#include <filesystem>
#include <functional>
#include <tl/expected.hpp>

#include "dispatch/command.hpp"
#include "utils/path_utils.hpp"

namespace velkin::settings {

using PromptsDirSource = std::function<tl::expected<std::filesystem::path, utils::PathError>()>;

// `prompts_dir` is asked anew on every call of settings_get_default_prompt_templates.
void register_prompt_commands(dispatch::CommandTable& table, PromptsDirSource prompts_dir);

}  // namespace velkin::settings
