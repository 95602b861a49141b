#pragma once
// The settings store: the one object that reads and writes settings.json.
//
// It keeps only the path; every load reads and parses the file anew. A missing file
// loads as the built-in document and stays missing until the first save. A file that
// lacks one of the later sections (`mcp`, `prompts`, `scriptRun`) is rewritten at once
// with all seven. A damaged or unreadable file is never replaced on load.
//
// The file is read only when it is a regular file (a FIFO or a device in its place is a
// read error at once, not a wait) of at most `kMaxSettingsBytes`; a document that would
// be larger is not saved.
//
// Saves are atomic (utils/files.hpp): the document goes to a temporary file
// "settings.json.XXXXXX" beside the file (mode 0600, since it holds API keys), which is
// flushed and then renamed over it, so a crash or a full disk never leaves a truncated
// settings.json. A settings.json that is a symbolic link is saved through the link: its
// target is replaced and the link stays. A save killed midway leaves its temporary file,
// which the next load removes.
//
// Every failure is a BackendError of kind Settings whose message is also logged at
// error. Not thread-safe by itself: callers hold the settings state's lock.

#include <cstddef>
#include <filesystem>

#include <tl/expected.hpp>

#include "errors/backend_error.hpp"
#include "settings/types.hpp"
#include "utils/path_utils.hpp"

namespace velkin::settings {

inline constexpr std::size_t kMaxSettingsBytes = std::size_t{32} << 20;

class SettingsManager {
 public:
  // The store for the user's settings folder, created if missing.
  static tl::expected<SettingsManager, errors::BackendError> create();
  // The same from an already determined (or failed) folder.
  static tl::expected<SettingsManager, errors::BackendError> create_in(
      const tl::expected<std::filesystem::path, utils::PathError>& dir);

  const std::filesystem::path& settings_path() const { return settings_path_; }

  tl::expected<SettingsData, errors::BackendError> load_settings() const;
  tl::expected<void, errors::BackendError> save_settings(const SettingsData& settings) const;
  tl::expected<SettingsData, errors::BackendError> reset_to_defaults() const;

 private:
  explicit SettingsManager(std::filesystem::path path) : settings_path_(std::move(path)) {}

  std::filesystem::path settings_path_;
};

// A path as a quoted string with escapes, as log lines show it.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace velkin::settings
