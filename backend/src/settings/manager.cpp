#include "settings/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "utils/json/write.hpp"
#include "utils/logging.hpp"
#include "utils/utf8.hpp"

namespace velkin::settings {
namespace fs = std::filesystem;

namespace {

using errors::BackendError;

BackendError fail(std::string message) {
  LOG_ERROR("{}", message);
  return BackendError::settings(std::move(message));
}

std::string system_error_text(int err) { return std::make_error_code(static_cast<std::errc>(err)).message(); }

enum class ReadOutcome { Absent, Read, Failed };

// Only "no such file" (or a path component that is a plain file) counts as absent; any
// other failure is an error, so a passing fault never leads to defaults being saved.
ReadOutcome read_file(const fs::path& path, std::string& out, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadOutcome::Absent;
    error = system_error_text(errno);
    return ReadOutcome::Failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    error = system_error_text(EISDIR);
    return ReadOutcome::Failed;
  }
  out.clear();
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = system_error_text(errno);
      ::close(fd);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!utils::is_valid_utf8(out)) {
    error = "stream did not contain valid UTF-8";
    return ReadOutcome::Failed;
  }
  return ReadOutcome::Read;
}

// Writes `content` to a new file beside `path`, flushes it and renames it over `path`.
tl::expected<void, std::string> write_atomically(const fs::path& path, std::string_view content) {
  std::string tmpl = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return tl::unexpected(system_error_text(errno));
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return tl::unexpected(system_error_text(err));
  };
  if (::fchmod(fd, 0600) != 0) return abandon(errno);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return tl::unexpected(system_error_text(err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return tl::unexpected(system_error_text(err));
  }
  // Make the rename itself durable.
  if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// The later sections, found as a quoted name directly followed by a colon.
bool needs_migration(std::string_view text) {
  for (std::string_view key : {"\"mcp\":", "\"prompts\":", "\"scriptRun\":"}) {
    if (text.find(key) == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

tl::expected<SettingsManager, BackendError> SettingsManager::create() { return create_in(utils::get_settings_dir()); }

tl::expected<SettingsManager, BackendError> SettingsManager::create_in(const tl::expected<fs::path, utils::PathError>& dir) {
  LOG_DEBUG("Creating SettingsManager instance");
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
  if (!parsed) return tl::unexpected(fail("Failed to parse settings JSON: " + parsed.error().to_string()));
  if (needs_migration(text)) {
    LOG_DEBUG("Settings migration needed, saving updated settings");
    if (auto saved = save_settings(*parsed); !saved) return tl::unexpected(std::move(saved.error()));
  }
  LOG_INFO("Settings loaded successfully");
  return std::move(*parsed);
}

tl::expected<void, BackendError> SettingsManager::save_settings(const SettingsData& settings) const {
  LOG_DEBUG("Saving settings to: {}", quoted_path(settings_path_));
  const auto content = json::dump_pretty(settings.to_json());
  LOG_TRACE("Serialized settings length: {} bytes", content.size());
  if (auto written = write_atomically(settings_path_, content); !written) {
    return tl::unexpected(fail("Failed to write settings file: " + written.error()));
  }
  LOG_INFO("Settings saved successfully");
  return {};
}

tl::expected<SettingsData, BackendError> SettingsManager::reset_to_defaults() const {
  LOG_INFO("Resetting settings to defaults");
  auto defaults = SettingsData::defaults();
  if (auto saved = save_settings(defaults); !saved) return tl::unexpected(std::move(saved.error()));
  LOG_INFO("Settings reset to defaults completed");
  return defaults;
}

}  // namespace velkin::settings
