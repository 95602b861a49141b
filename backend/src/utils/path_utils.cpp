/*
 * Works out where per-user and installation folders lie. A per-user folder runs from a
 * UserDirsSource through the platform's base folder to the maker and product folders below it; an
 * installation folder sits beside the running executable. The get_ functions gather the live
 * inputs and hand them to the _from functions, whose result depends on their arguments alone.
 * Nothing is cached, so each call reads its inputs again, and a missing one comes back as a
 * PathError.
 */
#include "utils/path_utils.hpp"

#include <cstdlib>
#include <cstring>

#include <pwd.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace velkin::utils {
namespace fs = std::filesystem;

namespace {

// Both names are components of the settings and cache paths, so changing either makes the program
// look past the files it has already written.
constexpr const char* kMaker = "wendrel";
constexpr const char* kProduct = "velkin";

// Copies the value, because a later change to the environment may invalidate getenv's pointer. A
// variable set to nothing gives an empty string rather than nullopt, so the folder functions test
// for both.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// XDG: a variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_dir(const std::optional<std::string>& var, const std::optional<std::string>& home,
                                const char* home_relative) {
  // With the variable "conf" and home "/home/u", the relative value is passed over and ".config"
  // below the home folder is used.
  if (var && !var->empty() && fs::path(*var).is_absolute()) return fs::path(*var);
  if (home && !home->empty()) return fs::path(*home) / home_relative;
  return std::nullopt;
}

std::optional<fs::path> user_config_dir(const UserDirsSource& src) {
#if defined(__APPLE__)
  if (src.home && !src.home->empty()) return fs::path(*src.home) / "Library" / "Application Support";
  return std::nullopt;
#else
  return xdg_dir(src.xdg_config_home, src.home, ".config");
#endif
}

std::optional<fs::path> user_cache_dir(const UserDirsSource& src) {
#if defined(__APPLE__)
  if (src.home && !src.home->empty()) return fs::path(*src.home) / "Library" / "Caches";
  return std::nullopt;
#else
  return xdg_dir(src.xdg_cache_home, src.home, ".cache");
#endif
}

tl::expected<fs::path, PathError> executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // With no buffer this call only stores the size needed, terminating NUL included.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return tl::unexpected(PathError{std::make_error_code(std::errc::no_such_file_or_directory).message()});
  }
  // Cuts the string at its NUL, which would otherwise stay in the path as an ordinary character.
  buf.resize(std::strlen(buf.c_str()));
  return fs::path(buf);
#else
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(PathError{ec.message()});
  return p;
#endif
}

}  // namespace

UserDirsSource UserDirsSource::from_environment() {
  auto home = env("HOME");
  if (!home) {
    // Without HOME, the account database still knows the home folder.
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
  }
  return UserDirsSource{home, env("XDG_CONFIG_HOME"), env("XDG_CACHE_HOME")};
}

tl::expected<fs::path, PathError> settings_dir_from(const UserDirsSource& src) {
  auto base = user_config_dir(src);
  if (!base) return tl::unexpected(PathError{"Could not determine config directory"});
  return *base / kMaker / kProduct;
}

tl::expected<fs::path, PathError> cache_dir_from(const UserDirsSource& src) {
  auto base = user_cache_dir(src);
  if (!base) return tl::unexpected(PathError{"Could not determine cache directory"});
  return *base / kMaker / kProduct;
}

// "/opt/app/bin/run" with "prompts" gives "/opt/app/bin/prompts"; a bare "run" has no parent and
// is an error. Whether the folder exists is not checked.
tl::expected<fs::path, PathError> install_dir_from(const fs::path& executable, std::string_view folder) {
  if (!executable.has_parent_path()) return tl::unexpected(PathError{"Failed to get executable directory"});
  return executable.parent_path() / folder;
}

tl::expected<fs::path, PathError> executable_dir() {
  auto exe = executable_path();
  if (!exe) return tl::unexpected(exe.error());
  if (!exe->has_parent_path()) return tl::unexpected(PathError{"Failed to get executable directory"});
  return exe->parent_path();
}

tl::expected<fs::path, PathError> get_settings_dir() { return settings_dir_from(UserDirsSource::from_environment()); }
tl::expected<fs::path, PathError> get_cache_dir() { return cache_dir_from(UserDirsSource::from_environment()); }

tl::expected<fs::path, PathError> get_prompts_dir() {
  auto exe = executable_path();
  if (!exe) return tl::unexpected(exe.error());
  return install_dir_from(*exe, "prompts");
}

tl::expected<fs::path, PathError> get_eula_dir() {
  auto exe = executable_path();
  if (!exe) return tl::unexpected(exe.error());
  return install_dir_from(*exe, "EULA");
}

tl::expected<void, std::error_code> ensure_dir_exists(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(fs::status(path, ec))) return {};
  // Sets `ec` afresh, so what the status check left in it is not what gets reported.
  fs::create_directories(path, ec);
  if (ec) return tl::unexpected(ec);
  return {};
}

}  // namespace velkin::utils
