#pragma once
// One installed application as the catalogue knows it. A plain value; copies are deep.

#include <optional>
#include <string>
#include <vector>

namespace velkin::app_run {

struct AppInfo {
  std::string id;          // "app_" and a lower-case stem; key of the registry and the cache
  std::string name;        // the bundle's file name without its extension
  std::string path;        // full path of the application bundle
  std::string executable;  // the program inside the bundle, or `path` when none was found
  std::optional<std::string> icon;     // PNG data URL
  std::optional<std::string> version;  // the bundle's version text
  // The category (`tool_type`, the language-model types' ToolType) goes here, in this position.
  std::optional<std::string> description;
  std::vector<std::string> default_args;  // passed on every launch before the caller's arguments

  bool operator==(const AppInfo&) const = default;
};

}  // namespace velkin::app_run
