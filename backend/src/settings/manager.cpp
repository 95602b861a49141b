/*
 * Loads, saves and resets one JSON document on disk, keeping nothing in memory but its path. A
 * load first clears the leftovers of broken saves, then reads and decodes the text, and hands the
 * result to the save function if a later section's key is not found in it. A reset goes through
 * the same save function. Failures found here are logged and wrapped by one helper, while an error
 * that comes back from a save is passed on unchanged.
 */
#include "settings/manager.hpp"

#include <fmt/format.h>

#include "utils/files.hpp"
#include "utils/json/write.hpp"
#include "utils/logging.hpp"
#include "utils/utf8.hpp"

namespace velkin::settings {
namespace fs = std::filesystem;

namespace {

using errors::BackendError;

// Logs as well as wraps, so an error already returned by another method here must be forwarded,
// not passed through this again, or it would be logged twice.
BackendError fail(std::string message) {
  LOG_ERROR("{}", message);
  return BackendError::settings(std::move(message));
}

// Only "no such file" (or a path component that is a plain file) counts as absent; any
// other failure is an error, so a passing fault never leads to defaults being saved.
enum class ReadOutcome { Absent, Read, Failed };

// `out` is set only for Read and `error` only for Failed; Absent touches neither.
ReadOutcome read_file(const fs::path& path, std::string& out, std::string& error) {
  auto read = utils::read_regular_file(path, kMaxSettingsBytes);
  if (!read) {
    if (read.error().kind == utils::FileError::Kind::NotFound) return ReadOutcome::Absent;
    error = std::move(read.error().message);
    return ReadOutcome::Failed;
  }
  if (!utils::is_valid_utf8(*read)) {
    error = "stream did not contain valid UTF-8";
    return ReadOutcome::Failed;
  }
  out = std::move(*read);
  return ReadOutcome::Read;
}

// The later sections, found as a quoted name directly followed by a colon.
bool needs_migration(std::string_view text) {
  // One key that is not found is enough to ask for a rewrite. The search runs on the raw text, not
  // on the decoded document.
  for (std::string_view key : {"\"mcp\":", "\"prompts\":", "\"scriptRun\":"}) {
    if (text.find(key) == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    // Escaping keeps the closing quote unambiguous: C:\a is shown as "C:\\a".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

tl::expected<SettingsManager, BackendError> SettingsManager::create() { return create_in(utils::get_settings_dir()); }

tl::expected<SettingsManager, BackendError> SettingsManager::create_in(const tl::expected<fs::path, utils::PathError>& dir) {
  LOG_DEBUG("Creating SettingsManager instance");
  // A folder lookup that failed arrives as a value, so it is logged and reported like the other
  // failures of this function.
  if (!dir) return tl::unexpected(fail("Failed to get settings directory: " + dir.error().message));
  if (auto made = utils::ensure_dir_exists(*dir); !made) {
    return tl::unexpected(fail("Failed to create settings directory: " + made.error().message()));
  }
  auto path = *dir / "settings.json";
  LOG_DEBUG("Settings path: {}", quoted_path(path));
  LOG_INFO("SettingsManager created successfully with path: {}", quoted_path(path));
  return SettingsManager(std::move(path));
}

tl::expected<SettingsData, BackendError> SettingsManager::load_settings() const {
  LOG_DEBUG("Loading settings from: {}", quoted_path(settings_path_));
  // What a save killed midway left behind may hold a whole document, API keys included.
  for (const auto& name : utils::remove_stale_temporary_files(settings_path_)) {
    LOG_INFO("Removed the temporary file of an unfinished save: {}", name);
  }
  std::string text;
  std::string error;
  switch (read_file(settings_path_, text, error)) {
    case ReadOutcome::Absent:
      LOG_DEBUG("Settings file does not exist, using defaults");
      return SettingsData::defaults();
    case ReadOutcome::Failed: return tl::unexpected(fail("Failed to read settings file: " + error));
    case ReadOutcome::Read: break;
  }
  LOG_TRACE("Settings file contents length: {} bytes", text.size());
  auto parsed = json::decode_text<SettingsData>(text);
  // Has to return before the rewrite below, so that a file that does not decode is left as it is
  // on disk.
  if (!parsed) return tl::unexpected(fail("Failed to parse settings JSON: " + parsed.error().to_string()));
  if (needs_migration(text)) {
    LOG_DEBUG("Settings migration needed, saving updated settings");
    // A failed rewrite fails the whole load, although the settings were decoded. The save has
    // already logged the error.
    if (auto saved = save_settings(*parsed); !saved) return tl::unexpected(std::move(saved.error()));
  }
  LOG_INFO("Settings loaded successfully");
  return std::move(*parsed);
}

tl::expected<void, BackendError> SettingsManager::save_settings(const SettingsData& settings) const {
  LOG_DEBUG("Saving settings to: {}", quoted_path(settings_path_));
  const auto content = json::dump_pretty(settings.to_json());
  LOG_TRACE("Serialized settings length: {} bytes", content.size());
  // Never write what the next load would refuse.
  if (content.size() > kMaxSettingsBytes) {
    // The limit is 32 * 1048576 = 33554432 bytes, and a document of exactly that size is still
    // saved. Returning here leaves the existing file untouched.
    return tl::unexpected(fail(fmt::format("Failed to write settings file: a document of {} bytes exceeds the limit of {} bytes",
                                           content.size(), kMaxSettingsBytes)));
  }
  if (auto written = utils::write_file_atomically(settings_path_, content, 0600); !written) {
    return tl::unexpected(fail("Failed to write settings file: " + written.error()));
  }
  LOG_INFO("Settings saved successfully");
  return {};
}

tl::expected<SettingsData, BackendError> SettingsManager::reset_to_defaults() const {
  LOG_INFO("Resetting settings to defaults");
  auto defaults = SettingsData::defaults();
  // The current file is not read, so a reset also works on a damaged one. The defaults are
  // returned only once they are stored.
  if (auto saved = save_settings(defaults); !saved) return tl::unexpected(std::move(saved.error()));
  LOG_INFO("Settings reset to defaults completed");
  return defaults;
}

}  // namespace velkin::settings
