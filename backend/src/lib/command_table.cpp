/*
 * Builds the command table by having each module add its own commands to one table, which is then
 * returned by value. Application does this in its constructor, and setup passes the table to the
 * dispatcher.
 */
#include "lib/command_table.hpp"

#include "app_run/server/commands.hpp"
#include "dev_tools/commands.hpp"
#include "launcher/commands.hpp"
#include "llm/commands.hpp"
#include "mcp/commands/commands.hpp"
#include "script_run/commands.hpp"
#include "settings/commands.hpp"
#include "system/shortcuts/shortcuts.hpp"
#include "window/commands.hpp"

namespace velkin::lib {

dispatch::CommandTable build_command_table() {
  dispatch::CommandTable table;
  // A new module's commands become part of the table only through a call here.
  dev_tools::register_commands(table);
  settings::register_settings_commands(table);
  settings::register_prompt_commands(table);
  settings::register_eula_commands(table);
  window::register_commands(table);
  system::shortcuts::register_commands(table);
  mcp::register_commands(table);
  llm::register_commands(table);
  launcher::register_commands(table);
  script_run::register_commands(table);
  app_run::register_commands(table);
  return table;
}

}  // namespace velkin::lib
