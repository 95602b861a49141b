#pragma once
// The application cache: the records of earlier discovery runs, kept in one JSON file,
// "app_cache.json" in the per-user cache folder, so that an application is classified by
// the language model once and keeps its description and category afterwards.
//
// The file is one object: each member is an application id mapping to
// {"app_info": <AppInfo (app_info.hpp)>, "cached_at": <whole seconds since the epoch>},
// pretty-printed with two-space indentation, members in id order, no final line break.
//
// Reading happens once, at the first use of the entries (`load` does it explicitly): creating
// the cache only finds its folder, so start-up never waits for a file that holds every icon
// inline (tens of megabytes). A missing file is an empty cache. A file
// that cannot be used (not a regular file, over kMaxCacheBytes, not UTF-8, not JSON, one
// entry that does not read) is renamed to "app_cache.json.bad" with a warning and the cache
// starts empty, so the next save does not silently destroy it. Saving writes a temporary
// file in the same folder, flushes it and renames it over the old one, so a crash leaves
// either the old file or the new one.
//
// Not thread-safe: the discovery engine that owns it runs one discovery at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "app_run/types.hpp"
#include "utils/path_utils.hpp"

namespace velkin::app_run {

inline constexpr std::string_view kCacheFileName = "app_cache.json";
inline constexpr std::string_view kBadCacheSuffix = ".bad";
// Icons are stored inline; 500 applications with large icons stay well below this.
inline constexpr std::size_t kMaxCacheBytes = std::size_t{256} << 20;

struct CachedApp {
  AppInfo app_info;
  std::uint64_t cached_at = 0;  // when the entry was last set, in seconds since the epoch

  bool operator==(const CachedApp&) const = default;
};

struct CacheError {
  enum class Kind { CacheDir, CreateDir, Write };
  Kind kind;
  std::string message;  // the underlying text, e.g. "Could not determine cache directory"
  const std::string& to_string() const { return message; }
};

// The two lists of `merge_with_discovered`, each in the order of its input.
struct MergedApps {
  std::vector<AppInfo> known;
  std::vector<AppInfo> fresh;
};

class AppCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Entries = std::map<std::string, CachedApp>;

  static constexpr std::string_view kLogTarget = "velkin_lib::app_run::cache";

  // In the per-user cache folder (utils::get_cache_dir), created when missing.
  static tl::expected<AppCache, CacheError> create();
  // In `dir` (a folder or the error of finding one); `clock` stamps the entries.
  static tl::expected<AppCache, CacheError> create_in(const tl::expected<std::filesystem::path, utils::PathError>& dir,
                                                      Clock clock = std::chrono::system_clock::now);

  // Reads the file unless that happened already; logs "AppCache initialized with N apps" at
  // debug. Blocking: the discovery engine calls it on the blocking pool. Every other
  // operation loads first by itself.
  void load() const;
  bool loaded() const { return loaded_; }

  // Writes every entry to the file. Logs "Saved cache with N apps" at debug on success; a
  // failure leaves the entries and the old file as they were.
  tl::expected<void, CacheError> save_cache() const;

  // Sets the record under its id, stamped with the current time (0 before 1970).
  void set(AppInfo app);
  void set_batch(std::vector<AppInfo> apps);

  // Splits freshly built records into those the cache knows and the new ones. A known
  // record is the cached one: it keeps its id, version, category, description and default
  // arguments. When the fresh record's name, path, executable or default arguments differ,
  // the cached record takes those (and the fresh icon, when one was found) and is stamped
  // anew; otherwise the entry is left as it is. A cached record that was never classified
  // (no category, or "unknown") is not known, unless its id is in `settled` (the model
  // had its say about it in this process): the fresh record goes to the new list, so a
  // later run with a language model classifies it.
  MergedApps merge_with_discovered(std::vector<AppInfo> discovered,
                                   const std::set<std::string>& settled = {});

  const std::filesystem::path& cache_path() const { return cache_path_; }
  const Entries& entries() const {
    load();
    return entries_;
  }

 private:
  AppCache(std::filesystem::path cache_path, Clock clock) : cache_path_(std::move(cache_path)), clock_(std::move(clock)) {}

  std::uint64_t now_seconds() const;

  std::filesystem::path cache_path_;
  Clock clock_;
  // Filled by the first load; loading does not change what the cache holds, only when it
  // is read, hence mutable.
  mutable bool loaded_ = false;
  mutable Entries entries_;
};

// True when a cached record carries a category of the language model.
bool is_classified(const AppInfo& app);

// The cache file's text for `entries`.
std::string render_cache(const AppCache::Entries& entries);
// The entries in a cache file's text, or the reason it does not read.
tl::expected<AppCache::Entries, std::string> parse_cache(std::string_view text);

}  // namespace velkin::app_run
