#pragma once
// The front end's command interface: every command whose handler exists, by name.

#include "dispatch/command.hpp"

namespace velkin::lib {

dispatch::CommandTable build_command_table();

}  // namespace velkin::lib
