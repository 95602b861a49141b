#pragma once
// Settings of the installation, not of the user: the hosted Wendrel service's default
// base address and default authentication token.
//
// They live in `installation.json` beside the executable, a JSON object with the string
// members "wendrelBaseUrl" and "wendrelAuthToken"; other members are ignored. A missing,
// unreadable or damaged file, or a member that is missing or not a string, leaves the
// value empty and logs one warning that names the file or the members, never a value.
// The file is read only when it is a regular file of at most `kMaxInstallationBytes`.
//
// The set-up hook loads them once (`load_beside_executable`) and registers them as a
// shared state; whoever needs them (the model configuration builder's callers) receives
// that instance.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkin::settings {

inline constexpr std::string_view kInstallationFileName = "installation.json";
inline constexpr std::size_t kMaxInstallationBytes = std::size_t{1} << 20;

struct InstallationSettings {
  std::string wendrel_base_url;    // e.g. "https://api.wendrel.ai": no path, no trailing slash
  std::string wendrel_auth_token;  // a credential: never log it

  // Never fails: what cannot be read is empty (see above).
  static InstallationSettings parse(std::string_view json_text);
  // Reads and parses `file`; a file that cannot be read gives empty values.
  static InstallationSettings load(const std::filesystem::path& file);
  // `load` of the file beside the running executable.
  static InstallationSettings load_beside_executable();

  friend bool operator==(const InstallationSettings&, const InstallationSettings&) = default;
};

}  // namespace velkin::settings
