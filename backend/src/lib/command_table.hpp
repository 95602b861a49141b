#pragma once
// The front end's command interface: every command whose handler exists, by name.

#include "lib/command.hpp"

namespace velkin::lib {

CommandTable build_command_table();

}  // namespace velkin::lib
