#pragma once
// The settings, field-update, custom-prompt and licence-agreement commands.

#include "lib/command.hpp"

namespace velkin::settings {

// settings_get, settings_save, settings_update_field, settings_reset, settings_get_path.
void register_settings_commands(lib::CommandTable& table);
// The seven custom-prompt commands.
void register_prompt_commands(lib::CommandTable& table);
// The six eula_ commands.
void register_eula_commands(lib::CommandTable& table);

}  // namespace velkin::settings
