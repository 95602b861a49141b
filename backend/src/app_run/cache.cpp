/*
 * Keeps application records between discovery runs as a map from id to record and time stamp,
 * mirrored in one JSON file. The first operation that needs the map reads the file, and the parser
 * either yields a whole map or gives the reason it failed. Setting and merging change the map in
 * memory only, so a change reaches the disk when the cache is saved, which writes out the whole
 * map again.
 */
#include "app_run/cache.hpp"

#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "app_run/app_info.hpp"
#include "utils/files.hpp"
#include "utils/json/write.hpp"
#include "utils/logging.hpp"

namespace velkin::app_run {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = AppCache::kLogTarget;

std::string system_error_text(int err) { return std::make_error_code(static_cast<std::errc>(err)).message(); }

// Built once, at the first call, and shared by every entry read. Both keys are required, so an
// entry lacking its time stamp fails to read and, through `parse_cache`, takes the whole file with
// it.
const json::Record<CachedApp>& cached_app_record() {
  static const json::Record<CachedApp> record = json::Record<CachedApp>("struct CachedApp")
                                                    .required("app_info", &CachedApp::app_info)
                                                    .required("cached_at", &CachedApp::cached_at);
  return record;
}

}  // namespace

// No category and `Unknown` count the same. Discovery builds its records with `Unknown`, so they
// stay unclassified until the model's answer replaces it.
bool is_classified(const AppInfo& app) { return app.tool_type && *app.tool_type != llm::ToolType::Unknown; }

std::string render_cache(const AppCache::Entries& entries) {
  json::Json file = json::Json::object();
  for (const auto& [id, entry] : entries) {
    json::Json value = json::Json::object();
    value["app_info"] = to_json(entry.app_info);
    value["cached_at"] = entry.cached_at;
    file[id] = std::move(value);
  }
  return json::dump_pretty(file);
}

// All or nothing: the first entry that does not read ends the parse with its reason, and the
// entries read before it are dropped. The map key is the member's key; it is not compared with the
// id inside the record.
tl::expected<AppCache::Entries, std::string> parse_cache(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return tl::unexpected(value.error().to_string());
  if (value->kind() != json::Value::Kind::Object) {
    return tl::unexpected(json::invalid_type(*value, "a map").to_string());
  }
  AppCache::Entries entries;
  for (const auto& member : value->members()) {
    auto entry = cached_app_record().read(member.value);
    if (!entry) return tl::unexpected(entry.error().to_string());
    entries.insert_or_assign(member.key, std::move(*entry));
  }
  return entries;
}

tl::expected<AppCache, CacheError> AppCache::create() { return create_in(utils::get_cache_dir()); }

tl::expected<AppCache, CacheError> AppCache::create_in(const tl::expected<fs::path, utils::PathError>& dir,
                                                       Clock clock) {
  // The folder's error is handed in rather than raised by the caller, so both ways of creating the
  // cache report it as `CacheDir`.
  if (!dir) return tl::unexpected(CacheError{CacheError::Kind::CacheDir, dir.error().message});
  if (auto made = utils::ensure_dir_exists(*dir); !made) {
    return tl::unexpected(CacheError{CacheError::Kind::CreateDir, made.error().message()});
  }
  return AppCache(*dir / kCacheFileName, std::move(clock));
}

namespace {

// The entries of the file at `path`; a file that does not read is moved aside.
AppCache::Entries read_entries(const fs::path& path) {
  for (const auto& name : utils::remove_stale_temporary_files(path)) {
    LOG_INFO("Removed the temporary file of an unfinished save: {}", name);
  }
  std::string reason;
  auto text = utils::read_regular_file(path, kMaxCacheBytes);
  if (text) {
    auto entries = parse_cache(*text);
    if (entries) return std::move(*entries);
    reason = std::move(entries.error());
  } else if (text.error().kind == utils::FileError::Kind::NotFound) {
    // A missing file is the normal first run: it leaves before the rename and the warning below.
    return {};
  } else {
    reason = std::move(text.error().message);
  }
  fs::path aside = path;
  // `+=` appends to the file name itself, giving "app_cache.json.bad"; `/=` would name a child of
  // the file. Staying in the same folder keeps the rename on one file system, and it replaces an
  // earlier file of that name.
  aside += kBadCacheSuffix;
  if (::rename(path.c_str(), aside.c_str()) == 0) {
    LOG_WARN("Application cache {} could not be read ({}); kept it as {} and started empty", path.string(), reason,
             aside.string());
  } else {
    LOG_WARN("Application cache {} could not be read ({}) nor moved aside ({}); started empty", path.string(),
             reason, system_error_text(errno));
  }
  return {};
}

}  // namespace

void AppCache::load() const {
  if (loaded_) return;
  entries_ = read_entries(cache_path_);
  // Set after a failed read too, so a file that was unusable is not tried again by this object.
  loaded_ = true;
  LOG_DEBUG("AppCache initialized with {} apps", entries_.size());
}

tl::expected<void, CacheError> AppCache::save_cache() const {
  // Without this, a save before any other use would replace the stored file with an empty map.
  load();
  if (auto written = utils::write_file_atomically(cache_path_, render_cache(entries_)); !written) {
    return tl::unexpected(CacheError{CacheError::Kind::Write, std::move(written.error())});
  }
  LOG_DEBUG("Saved cache with {} apps", entries_.size());
  return {};
}

std::uint64_t AppCache::now_seconds() const {
  const auto since = clock_().time_since_epoch();
  // A negative count cast to unsigned would become a huge time stamp. Otherwise the cast below
  // drops the fraction: 1999 ms gives 1.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void AppCache::set(AppInfo app) {
  load();
  // The key is copied out first, because `app` is moved from in the call that inserts it.
  std::string key = app.id;
  entries_.insert_or_assign(std::move(key), CachedApp{std::move(app), now_seconds()});
}

void AppCache::set_batch(std::vector<AppInfo> apps) {
  for (auto& app : apps) set(std::move(app));
}

MergedApps AppCache::merge_with_discovered(std::vector<AppInfo> discovered, const std::set<std::string>& settled) {
  load();
  MergedApps out;
  for (auto& fresh : discovered) {
    const auto found = entries_.find(fresh.id);
    // An id in the cache is not enough: an unclassified entry counts as known only when its id is
    // settled. Otherwise the fresh record moves on and the old entry stays until something sets
    // that id again.
    if (found == entries_.end() || (!is_classified(found->second.app_info) && !settled.count(fresh.id))) {
      out.fresh.push_back(std::move(fresh));
      continue;
    }
    AppInfo known = found->second.app_info;
    // The icon is not compared, so a new icon alone changes nothing; it is taken along only when
    // one of these four fields differs.
    if (known.name != fresh.name || known.path != fresh.path || known.executable != fresh.executable ||
        known.default_args != fresh.default_args) {
      known.name = fresh.name;
      known.path = fresh.path;
      known.executable = fresh.executable;
      known.default_args = fresh.default_args;
      if (fresh.icon) known.icon = fresh.icon;
      set(known);
    }
    out.known.push_back(std::move(known));
  }
  return out;
}

}  // namespace velkin::app_run
