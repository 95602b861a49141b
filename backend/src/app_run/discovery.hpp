#pragma once
// The discovery engine: finds the installed applications and turns each into a record.
//
// One run walks the bundle roots (application bundles, "*.app" in any letter case, at most
// three folders down; symbolic links are candidates but never entered) and then reads the
// desktop entries of the desktop-entry folders (Linux desktops list their applications
// there, desktop_entries.hpp). Every record is built on the blocking pool and waited for at
// most kRecordTimeLimit; a record that takes longer is skipped with a warning. The records
// are matched against the cache (cache.hpp): known ones keep what the cache holds, new ones
// go to the classification step, and the cache file is written once at the end of the run.
// The first run also reads the cache file (cache.hpp), so creating the engine at start-up
// costs no file read.
//
// Records come in this order: the known ones first, then those the classification step
// returns, each group in the order found (roots in order, each walked depth first with a
// folder before its contents in the order the file system lists them; then the desktop
// entries, see list_desktop_entries).
//
// An engine runs one discovery at a time: the caller holds it exclusively for the whole
// run. The run is a coroutine on the worker pool; nothing of it blocks a worker thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "app_run/cache.hpp"
#include "app_run/types.hpp"
#include "async/runtime.hpp"

namespace velkin::app_run {

inline constexpr std::chrono::seconds kRecordTimeLimit{5};
inline constexpr int kMaxScanDepth = 3;
// The scan lets other tasks run after every this many candidates of a root.
inline constexpr std::size_t kYieldEvery = 10;

// Where a run looks. Tests give fixture folders; `platform_default` is what the launcher
// scans: the macOS bundle roots (system/os/macos/bundle.hpp) and the XDG desktop-entry
// folders (system/os/linux/desktop_entries.hpp).
struct DiscoverySources {
  std::vector<std::filesystem::path> bundle_roots;
  std::vector<std::filesystem::path> desktop_entry_dirs;
  // The icon theme's folders for desktop entries; absent: GTK's own search path.
  std::optional<std::vector<std::filesystem::path>> icon_theme_dirs;

  static DiscoverySources platform_default();
};

struct DiscoveryResult {
  std::vector<AppInfo> apps;
  std::size_t total_apps = 0;     // apps.size()
  std::uint64_t duration_ms = 0;  // the whole run, cache written included
};

class AppDiscovery {
 public:
  static constexpr std::string_view kLogTarget = "velkin_lib::app_run::discovery";

  // Over the per-user cache (AppCache::create) and the platform's sources; fails with the
  // cache's error. `blocking` is the runtime's blocking pool.
  static tl::expected<AppDiscovery, CacheError> create(async::Executor blocking);
  // `record_time_limit`: how long one record may take (kRecordTimeLimit but in tests).
  AppDiscovery(async::Executor blocking, AppCache cache, DiscoverySources sources,
               std::chrono::milliseconds record_time_limit = kRecordTimeLimit);

  // A candidate: a folder (links followed) whose extension is exactly "app", or anything
  // whose extension, lower-cased, is one of `extensions()` ("app"). The extension is what
  // follows the last "." of the final component, unless that "." is its first character.
  bool is_application(const std::filesystem::path& path) const;

  // One run. Never fails: unreadable folders, slow records and a failed cache save are
  // logged and the run goes on.
  async::Task<DiscoveryResult> discover_applications();

  const std::vector<std::string>& extensions() const { return extensions_; }
  const DiscoverySources& sources() const { return sources_; }
  const AppCache& cache() const { return cache_; }

 private:
  async::Task<std::vector<AppInfo>> scan_directory(const std::filesystem::path& root);
  async::Task<std::vector<AppInfo>> scan_desktop_entries();

  // The classification step: gets the records the cache does not know and returns the
  // records to keep, in the same order. Only classified records go into the cache, so an
  // application that could not be classified is offered again by the next run. Without a
  // language model nothing is classified: the records come back as built.
  async::Task<std::vector<AppInfo>> process_new_apps(std::vector<AppInfo> apps);

  async::Executor blocking_;
  AppCache cache_;
  DiscoverySources sources_;
  std::chrono::milliseconds record_time_limit_;
  std::vector<std::string> extensions_{"app"};
};

// The record of one bundle candidate (the scan's record builder; blocking).
AppInfo create_app_info(const std::filesystem::path& path);

}  // namespace velkin::app_run
