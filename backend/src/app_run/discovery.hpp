#pragma once
// The discovery engine: finds the installed applications and turns each into a record.
//
// One run walks the bundle roots (application bundles, "*.app" in any letter case, at most
// three folders down; symbolic links are candidates but never entered) and then reads the
// desktop entries of the desktop-entry folders (Linux desktops list their applications
// there, desktop_entries.hpp). Every record is built on the blocking pool and waited for at
// most kRecordTimeLimit; a record that takes longer is skipped with a warning. The records
// are matched against the cache (cache.hpp): known ones keep what the cache holds, new ones
// go to the classification by the language model (analyzer.hpp), and the cache file is
// written once at the end of the run.
// The first run also reads the cache file (cache.hpp), so creating the engine at start-up
// costs no file read.
//
// Records come in this order: the known ones first, then those the classification step
// returns, each group in the order found (roots in order, each walked depth first with a
// folder before its contents in the order the file system lists them; then the desktop
// entries, see list_desktop_entries).
//
// Classification: the engine holds the language-model service (it exists from set-up, so
// start-up hands it over at once) and asks it at every run whether a model is usable. New applications go to the
// current model five at a time, one request after the other; what the model answers is
// stored in the records and the cache. Applications found while no model is usable are
// not cached, and those cached without a category (a failed request, an older cache) are
// new again for the next run, so a later run classifies them. An application the model
// has answered for, even with "unknown", or left out of a readable answer, is not sent
// again by the same engine: a model that cannot place it is asked once per process, not
// on every run.
//
// An engine runs one discovery at a time: the caller holds it exclusively for the whole
// run. The run is a coroutine on the worker pool; nothing of it blocks a worker thread,
// and no lock of the language-model service is held while the model answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "app_run/cache.hpp"
#include "app_run/types.hpp"
#include "async/runtime.hpp"

namespace velkin::llm {
class LLMService;
}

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
  // cache's error. `blocking` is the runtime's blocking pool. Without a language-model
  // service until set_llm_service gives one.
  static tl::expected<AppDiscovery, CacheError> create(async::Executor blocking);
  // `record_time_limit`: how long one record may take (kRecordTimeLimit but in tests).
  AppDiscovery(async::Executor blocking, AppCache cache, DiscoverySources sources,
               std::chrono::milliseconds record_time_limit = kRecordTimeLimit);
  AppDiscovery(async::Executor blocking, AppCache cache, DiscoverySources sources,
               std::shared_ptr<const llm::LLMService> llm_service,
               std::chrono::milliseconds record_time_limit = kRecordTimeLimit);

  // Replaces the language-model service (null: none). The service is given whether or not
  // a model is usable at that moment: every run asks it.
  void set_llm_service(std::shared_ptr<const llm::LLMService> llm_service) { llm_service_ = std::move(llm_service); }
  const std::shared_ptr<const llm::LLMService>& llm_service() const { return llm_service_; }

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

  // The classification step: gets the records the cache does not know and returns them in
  // the same order, with description and category wherever the model answered for them.
  // Never fails. Without a service ("No LLM service available, skipping app analysis" at
  // warn) the records are cached as built; without a usable model ("LLM not configured,
  // skipping app analysis: ..." at warn) they come back as built and nothing is cached;
  // otherwise batches of
  // kAppBatchSize names go to the model one after the other ("LLM analysis failed for
  // batch i: ..." at error when one fails, the others still run), each result sets the
  // first record of the whole list whose name it equals byte for byte, and every record,
  // classified or not, is set in the cache.
  async::Task<std::vector<AppInfo>> process_new_apps(std::vector<AppInfo> apps);

  async::Executor blocking_;
  AppCache cache_;
  DiscoverySources sources_;
  std::shared_ptr<const llm::LLMService> llm_service_;
  std::chrono::milliseconds record_time_limit_;
  std::vector<std::string> extensions_{"app"};
  // Ids the model was asked about in a batch that it answered, readably or not: their
  // cached records count as known even without a category.
  std::set<std::string> answered_;
};

// The record of one bundle candidate (the scan's record builder; blocking).
AppInfo create_app_info(const std::filesystem::path& path);

}  // namespace velkin::app_run
