#pragma once
// `toggle_devtools_access`: the page calls it for each window whenever its copy of the
// settings refreshes; it accepts its arguments and changes nothing.

#include "dispatch/command.hpp"

namespace velkin::dev_tools {

void register_commands(dispatch::CommandTable& table);

}  // namespace velkin::dev_tools
