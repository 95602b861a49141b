#pragma once
// One installed application as the catalogue knows it. A plain value; copies are deep.
// The platform layers fill it (bundles, desktop entries), the catalogue keeps, caches and
// launches it.

#include <optional>
#include <string>
#include <vector>

#include "llm/types.hpp"

namespace velkin::app_run {

struct AppInfo {
  std::string id;          // "app_" and a lower-case stem; key of the registry and the cache
  std::string name;        // display name, also the name of the application's MCP tool
  std::string path;        // the application bundle (or desktop entry) it was found as
  std::string executable;  // the program inside the bundle, or `path` when none was found
  std::optional<std::string> icon;         // PNG data URL
  std::optional<std::string> version;      // the bundle's version text
  std::optional<llm::ToolType> tool_type;  // Unknown until classified
  std::optional<std::string> description;
  // Passed on every launch before the caller's arguments. A desktop entry's may hold one
  // placeholder of the caller's arguments ("%U"), where they go instead (launch_arguments).
  std::vector<std::string> default_args;

  bool operator==(const AppInfo&) const = default;
};

}  // namespace velkin::app_run
