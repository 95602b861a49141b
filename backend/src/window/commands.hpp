#pragma once
// The window commands.

#include "lib/command.hpp"

namespace velkin::window {

void register_commands(lib::CommandTable& table);

}  // namespace velkin::window
