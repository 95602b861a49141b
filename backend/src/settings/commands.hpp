#pragma once
// The settings, field-update, custom-prompt and licence-agreement commands.

#include "dispatch/command.hpp"

namespace velkin::settings {

// settings_get, settings_save, settings_update_field, settings_reset, settings_get_path.
void register_settings_commands(dispatch::CommandTable& table);
// The seven custom-prompt commands.
void register_prompt_commands(dispatch::CommandTable& table);
// The six eula_ commands.
void register_eula_commands(dispatch::CommandTable& table);

}  // namespace velkin::settings
