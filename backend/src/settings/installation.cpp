/*
 * Reads two strings from a JSON file and falls back to empty ones. The static members at the
 * bottom forward to free functions in the inner namespace, which form a chain: finding the
 * executable's folder leads to reading the file, and the text read leads to the parse. A stage
 * that fails logs a warning and returns a default-constructed value, so callers have no error to
 * handle.
 */
#include "settings/installation.hpp"

#include <array>

#include "utils/files.hpp"
#include "utils/json/value.hpp"
#include "utils/logging.hpp"
#include "utils/path_utils.hpp"

namespace velkin::settings {

namespace installation {
namespace {

inline constexpr std::string_view kLogTarget = "velkin_lib::settings::installation";

inline constexpr std::string_view kBaseUrlKey = "wendrelBaseUrl";
inline constexpr std::string_view kAuthTokenKey = "wendrelAuthToken";

// Warnings name keys and files only: the token is a credential, and an error message of
// the reader could quote parts of the file.
InstallationSettings parse(std::string_view json_text) {
  InstallationSettings out;
  auto doc = json::parse(json_text);
  if (!doc || doc->kind() != json::Value::Kind::Object) {
    LOG_WARN("Installation settings are damaged (not a JSON object); the hosted service has no default address or token");
    return out;
  }
  // Pairs each key with the member of `out` it fills, so that one loop serves both. A further key
  // needs a new row and a larger array size.
  const std::array<std::pair<std::string_view, std::string*>, 2> fields = {{
      {kBaseUrlKey, &out.wendrel_base_url},
      {kAuthTokenKey, &out.wendrel_auth_token},
  }};
  std::string unusable;
  for (const auto& [key, field] : fields) {
    const json::Value* v = doc->find(key);
    // A string is taken as it is, "" included, and gives no warning.
    if (v && v->kind() == json::Value::Kind::String) {
      *field = v->as_string();
    } else {
      // Names are collected so that one warning covers them: with both unusable it lists
      // "wendrelBaseUrl, wendrelAuthToken".
      unusable += unusable.empty() ? "" : ", ";
      unusable += key;
    }
  }
  if (!unusable.empty()) LOG_WARN("Installation settings lack a string value for: {}", unusable);
  return out;
}

InstallationSettings load(const std::filesystem::path& file) {
  auto text = utils::read_regular_file(file, kMaxInstallationBytes);
  if (!text) {
    LOG_WARN("Cannot read installation settings {} ({}); the hosted service has no default address or token",
             file.string(), text.error().message);
    return {};
  }
  return parse(*text);
}

InstallationSettings load_beside_executable() {
  auto dir = utils::executable_dir();
  if (!dir) {
    LOG_WARN("Cannot locate installation settings: {}", dir.error().message);
    return {};
  }
  return load(*dir / kInstallationFileName);
}

}  // namespace
}  // namespace installation

InstallationSettings InstallationSettings::parse(std::string_view json_text) { return installation::parse(json_text); }

InstallationSettings InstallationSettings::load(const std::filesystem::path& file) { return installation::load(file); }

InstallationSettings InstallationSettings::load_beside_executable() { return installation::load_beside_executable(); }

}  // namespace velkin::settings
