#pragma once
// Where the launcher keeps its files.
//
// Per-user folders: the platform's configuration and cache folders, then "wendrel",
// then "velkin" (on Linux XDG_CONFIG_HOME / XDG_CACHE_HOME, else ~/.config and
// ~/.cache; on macOS ~/Library/Application Support and ~/Library/Caches).
// Installation folders: "prompts" and "EULA" beside the running executable.
// Only `ensure_dir_exists` touches the disk; the others compute paths.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace velkin::utils {

// The error of the folder functions: the fixed texts below, or an operating-system error.
struct PathError {
  std::string message;
  std::string to_string() const { return message; }
};

// What the per-user folders are derived from; `from_environment` reads HOME and the
// XDG variables. Tests pass their own.
struct UserDirsSource {
  std::optional<std::string> home;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_cache_home;

  static UserDirsSource from_environment();
};

tl::expected<std::filesystem::path, PathError> get_settings_dir();
tl::expected<std::filesystem::path, PathError> get_cache_dir();
tl::expected<std::filesystem::path, PathError> get_prompts_dir();
tl::expected<std::filesystem::path, PathError> get_eula_dir();

// As above, from explicit inputs.
tl::expected<std::filesystem::path, PathError> settings_dir_from(const UserDirsSource& src);
tl::expected<std::filesystem::path, PathError> cache_dir_from(const UserDirsSource& src);
tl::expected<std::filesystem::path, PathError> install_dir_from(const std::filesystem::path& executable,
                                                                std::string_view folder);

// The folder holding the running executable (from /proc/self/exe on Linux).
tl::expected<std::filesystem::path, PathError> executable_dir();

// Creates `path` with its missing parents (mode 0777 before the umask). Anything already
// at the path, a plain file included, counts as success and is left alone.
tl::expected<void, std::error_code> ensure_dir_exists(const std::filesystem::path& path);

}  // namespace velkin::utils
