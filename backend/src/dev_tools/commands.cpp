/*
 * Registers one task command that replies null; a call without `enabled` gets an error reply,
 * while `windowLabel` may be absent or null.
 */
#include "dev_tools/commands.hpp"

namespace velkin::dev_tools {

void register_commands(dispatch::CommandTable& table) {
  table.add_task(
      "toggle_devtools_access",
      [](framework::AppHandle*, std::optional<std::string>, bool) -> async::Task<tl::expected<void, std::string>> {
        co_return tl::expected<void, std::string>{};
      },
      dispatch::app(), dispatch::opt<std::string>("windowLabel"), dispatch::arg<bool>("enabled"));
}

}  // namespace velkin::dev_tools
