/*
 * Finds installed applications, completes them from the cache and has a language model describe
 * the new ones. A run scans the bundle folders and then the desktop entries, with file work on the
 * blocking pool and a time limit for each record. The cache splits the finds into known and fresh;
 * fresh ones go to the model in batches, and the cache is saved at the end. The ids the model has
 * dealt with are remembered across runs, so they count as known even without a category.
 */
#include "app_run/discovery.hpp"

#include <algorithm>
#include <memory>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_run/analyzer.hpp"
#include "app_run/app_info.hpp"
#include "async/bounded_blocking.hpp"
#include "errors/debug.hpp"
#include "llm/providers/http_client.hpp"
#include "llm/service.hpp"
#include "system/os/linux/desktop_entries.hpp"
#include "system/os/linux/icon_theme.hpp"
#include "system/os/macos/bundle.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"
#include "utils/utf8.hpp"

namespace velkin::app_run {

namespace fs = std::filesystem;
namespace macos = system::os::macos;
namespace xdg = system::os::xdg;

namespace {

// The final component without trailing "/", or empty when there is none ("/", "..", ".").
std::string_view final_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return {};
  return name;
}

// The dot that starts the extension of `name`, if it has one.
std::size_t extension_dot(std::string_view name) {
  // Only the last dot counts: "archive.tar.gz" splits at position 11. A leading dot starts a
  // hidden name, not an extension, so ".profile" has none.
  const auto dot = name.rfind('.');
  return dot == 0 ? std::string_view::npos : dot;
}

// Without an extension the dot position is `npos`, and the substring is then the whole name.
// "/opt/Sample Notes.app/" gives "Sample Notes".
std::optional<std::string> file_stem(std::string_view path) {
  const std::string_view name = final_component(path);
  if (name.empty()) return std::nullopt;
  return std::string(name.substr(0, extension_dot(name)));
}

// A name ending in a dot has an empty extension, which differs from having none.
std::optional<std::string> extension_of(std::string_view path) {
  const std::string_view name = final_component(path);
  const auto dot = extension_dot(name);
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string lower_ascii(std::string text) {
  // Taking `unsigned char` matters: `std::tolower` is undefined for the negative values that bytes
  // of non-ASCII text can have as plain `char`.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

// Splits the argument vector, which must not be empty: {"/usr/bin/notes", "--new"} gives the
// executable "/usr/bin/notes" and the default argument "--new". The id passes through the same
// rule as a bundle's, and the version stays unset.
AppInfo record_of(xdg::DesktopApp app) {
  AppInfo out;
  out.id = app_id_from_stem(app.id);
  out.name = std::move(app.name);
  out.path = std::move(app.path);
  out.executable = app.argv.front();
  out.default_args.assign(std::make_move_iterator(app.argv.begin() + 1), std::make_move_iterator(app.argv.end()));
  out.icon = std::move(app.icon);
  out.description = std::move(app.comment);
  out.tool_type = llm::ToolType::Unknown;
  return out;
}

// Posting to the coroutine's own executor puts it behind the work already queued there, so a long
// scan does not hold up other tasks.
async::Task<void> yield_to_others() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace

DiscoverySources DiscoverySources::platform_default() {
  DiscoverySources out;
  for (auto& dir : macos::get_default_directories()) out.bundle_roots.emplace_back(std::move(dir));
  out.desktop_entry_dirs = xdg::default_desktop_entry_dirs();
  return out;
}

AppInfo create_app_info(const fs::path& path) {
  const std::string text = utils::lossy_utf8(path.native());
  AppInfo out;
  out.name = file_stem(text).value_or(std::string());
  // The name is settled first because the metadata lookup takes it as an argument.
  auto meta = macos::parse_app_metadata(path, out.name);
  // The id comes from the executable's file name, not the bundle's, with the bundle name as the
  // substitute when there is none. An executable ".../MacOS/Sample Notes" gives
  // "app_sample_notes". It has to be computed before the executable is moved out below.
  out.id = app_id_from_stem(file_stem(meta.executable).value_or(out.name));
  out.path = text;
  out.executable = std::move(meta.executable);
  out.default_args = std::move(meta.default_args);
  out.version = macos::get_app_version(path);
  out.icon = macos::extract_app_icon(path);
  out.description = std::move(meta.description);
  out.tool_type = llm::ToolType::Unknown;
  return out;
}

// Builds the engine without a language model service, so its runs cache new records unclassified.
tl::expected<AppDiscovery, CacheError> AppDiscovery::create(async::Executor blocking) {
  auto cache = AppCache::create();
  if (!cache) return tl::unexpected(std::move(cache.error()));
  return AppDiscovery(std::move(blocking), std::move(*cache), DiscoverySources::platform_default());
}

AppDiscovery::AppDiscovery(async::Executor blocking, AppCache cache, DiscoverySources sources,
                           std::chrono::milliseconds record_time_limit)
    : AppDiscovery(std::move(blocking), std::move(cache), std::move(sources), nullptr, record_time_limit) {}

AppDiscovery::AppDiscovery(async::Executor blocking, AppCache cache, DiscoverySources sources,
                           std::shared_ptr<const llm::LLMService> llm_service,
                           std::chrono::milliseconds record_time_limit)
    : blocking_(std::move(blocking)),
      cache_(std::move(cache)),
      sources_(std::move(sources)),
      llm_service_(std::move(llm_service)),
      record_time_limit_(record_time_limit) {}

bool AppDiscovery::is_application(const fs::path& path) const {
  const std::string text = utils::lossy_utf8(path.native());
  const auto extension = extension_of(text);
  if (!extension) return false;
  // This test wants the exact spelling "app" and a folder. Anything else is matched, lower-cased,
  // against the extension list, which accepts plain files as well.
  if (*extension == "app" && is_folder(path)) return true;
  return std::find(extensions_.begin(), extensions_.end(), lower_ascii(*extension)) != extensions_.end();
}

async::Task<DiscoveryResult> AppDiscovery::discover_applications() {
  const auto start = std::chrono::steady_clock::now();
  // Left out, the merge below would trigger the same read on this coroutine's thread.
  if (!cache_.loaded()) {
    // The first run reads the cache file, which holds every icon: blocking work.
    auto load = [this] { cache_.load(); };
    co_await async::run_blocking(blocking_, load);
  }
  std::vector<AppInfo> found;
  for (const auto& root : sources_.bundle_roots) {
    auto apps = co_await scan_directory(root);
    std::move(apps.begin(), apps.end(), std::back_inserter(found));
  }
  if (!sources_.desktop_entry_dirs.empty()) {
    auto apps = co_await scan_desktop_entries();
    std::move(apps.begin(), apps.end(), std::back_inserter(found));
  }
  LOG_DEBUG("Discovered {} applications", found.size());

  // Passing the answered ids keeps applications the model could not place from being sent to it
  // again at every run.
  auto merged = cache_.merge_with_discovered(std::move(found), answered_);
  LOG_DEBUG("Cached: {}, New: {}", merged.known.size(), merged.fresh.size());
  auto kept = co_await process_new_apps(std::move(merged.fresh));

  DiscoveryResult result;
  result.apps = std::move(merged.known);
  std::move(kept.begin(), kept.end(), std::back_inserter(result.apps));
  // A failed save is only logged: the result is still returned, and the entries remain in memory
  // for the next run's save.
  if (auto saved = cache_.save_cache(); !saved) LOG_ERROR("Failed to save cache: {}", saved.error().message);

  result.total_apps = result.apps.size();
  result.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  co_return result;
}

async::Task<std::vector<AppInfo>> AppDiscovery::scan_directory(const fs::path& root) {
  std::vector<AppInfo> apps;
  {
    std::error_code ec;
    const auto status = fs::status(root, ec);
    // A root that is missing or cannot be examined gives an empty list, so the remaining roots are
    // still scanned.
    if (ec || status.type() == fs::file_type::not_found) {
      LOG_DEBUG("Directory does not exist: {}", root.string());
      co_return apps;
    }
  }
  LOG_DEBUG("Scanning directory: {}", root.string());

  // Listing is cheap next to building records; the whole walk runs as one blocking call.
  auto walk = [this, root] {
    std::vector<fs::path> candidates;
    // A lambda cannot name itself, so it receives itself as `self` for the recursion.
    auto visit = [&](auto& self, const fs::path& dir, int depth) -> void {
      std::error_code ec;
      // An error ends the listing of this folder only; what was found so far is kept and the
      // callers go on with their siblings.
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        if (is_application(entry)) candidates.push_back(entry);
        // With a limit of 2, the root (depth 0) and its direct subfolders (depth 1) are listed and
        // nothing below them. A folder that matched as an application is descended into as well.
        if (depth + 1 >= kMaxScanDepth) continue;
        std::error_code type_ec;
        // The status of the link itself is used, so symbolic links to folders are not followed and
        // cannot lead the walk in a circle.
        if (fs::is_directory(it->symlink_status(type_ec)) && !type_ec) self(self, entry, depth + 1);
      }
    };
    // The root may itself be a bundle, and the walk tests only what lies inside it.
    if (is_application(root)) candidates.push_back(root);
    visit(visit, root, 0);
    return candidates;
  };
  const auto candidates = co_await async::run_blocking(blocking_, walk);

  std::size_t seen = 0;
  std::int32_t timeouts = 0;
  for (const auto& candidate : candidates) {
    ++seen;
    // The path is captured by value because a call that ran over its limit may still be running
    // after the loop has moved on.
    auto build = [candidate] { return create_app_info(candidate); };
    // An empty result means the limit passed; the application is then missing from this run and
    // the scan continues.
    auto record = co_await async::run_blocking_within(blocking_, record_time_limit_, build);
    if (record) {
      LOG_TRACE("Successfully processed app: {}", utils::clip_for_log(record->name));
      apps.push_back(std::move(*record));
    } else {
      LOG_WARN("Timeout processing app: {}", errors::debug_quote(candidate.string()));
      ++timeouts;
    }
    if (seen % kYieldEvery == 0) co_await yield_to_others();
  }
  LOG_DEBUG("Scanned {}: {} apps found, {} errors", root.string(), apps.size(), timeouts);
  co_return apps;
}

async::Task<std::vector<AppInfo>> AppDiscovery::scan_desktop_entries() {
  std::vector<AppInfo> apps;
  std::string folders;
  for (const auto& dir : sources_.desktop_entry_dirs) folders += (folders.empty() ? "" : ", ") + dir.string();
  LOG_DEBUG("Scanning desktop entries in: {}", folders);
  // The folder list is copied into the task, so the blocking thread does not touch the members of
  // this object.
  auto list = [dirs = sources_.desktop_entry_dirs] { return xdg::list_desktop_entries(dirs); };
  const auto entries = co_await async::run_blocking(blocking_, list);

  // One icon theme for the run; abandoned lookups keep it alive until they return.
  auto icons = std::make_shared<xdg::IconResolver>(sources_.icon_theme_dirs);
  std::size_t seen = 0;
  std::int32_t timeouts = 0;
  for (const auto& entry : entries) {
    ++seen;
    auto read = [entry, icons] { return xdg::read_desktop_entry(entry, icons.get()); };
    auto app = co_await async::run_blocking_within(blocking_, record_time_limit_, read);
    // Two layers of result: the outer one is empty on a timeout, the inner one holds an error when
    // the entry was read but not accepted. Only timeouts count as errors in the closing log line.
    if (!app) {
      LOG_WARN("Timeout processing app: {}", errors::debug_quote(entry.path.string()));
      ++timeouts;
    } else if (!*app) {
      LOG_DEBUG("Skipped desktop entry {}: {}", errors::debug_quote(entry.path.string()), app->error());
    } else {
      AppInfo record = record_of(std::move(**app));
      LOG_TRACE("Successfully processed app: {}", utils::clip_for_log(record.name));
      apps.push_back(std::move(record));
    }
    if (seen % kYieldEvery == 0) co_await yield_to_others();
  }
  LOG_DEBUG("Scanned desktop entries: {} apps found, {} errors", apps.size(), timeouts);
  co_return apps;
}

// Returns the given records on every path, classified or not; the paths differ in what they cache
// and in which ids they mark as answered.
async::Task<std::vector<AppInfo>> AppDiscovery::process_new_apps(std::vector<AppInfo> apps) {
  LOG_DEBUG("Processing {} new apps", apps.size());
  if (!llm_service_) {
    LOG_WARN("No LLM service available, skipping app analysis");
    // Cached without a category, which the cache offers again as new once a model is there.
    cache_.set_batch(apps);
    co_return apps;
  }
  // Asked at every run, so a model that became usable after start-up classifies what
  // earlier runs found.
  auto context = co_await llm_service_->get_llm_context(llm::PromptCategory::AppAnalysis);
  if (!context) {
    LOG_WARN("LLM not configured, skipping app analysis: {}", context.error().to_string());
    // Not cached: the next run finds them new and tries again.
    co_return apps;
  }

  // Rounds up: 45 records in batches of 20 would give (45 + 19) / 20 = 3, the last covering
  // indexes 40 to 44. No records means no batches and no request.
  const std::size_t batches = (apps.size() + kAppBatchSize - 1) / kAppBatchSize;
  for (std::size_t batch = 0; batch < batches; ++batch) {
    LOG_DEBUG("Processing LLM batch {}/{}", batch + 1, batches);
    const std::size_t first = batch * kAppBatchSize;
    const std::size_t end = std::min(first + kAppBatchSize, apps.size());
    std::vector<std::string> names;
    // Of each record, only the name is handed to the analyzer, so names are also what its results
    // are matched by.
    for (std::size_t i = first; i < end; ++i) names.push_back(apps[i].name);

    auto request = AppAnalyzer::analyze_applications(std::move(names), *context);
    auto results = co_await std::move(request);
    if (!results) {
      LOG_ERROR("LLM analysis failed for batch {}: {}", batch + 1, llm::error_for_log(results.error()));
      // An answer that could not be read would come back the same way, at the price of a
      // request per batch and run: settled, as a readable one. A request that failed is
      // tried again by the next run.
      if (results.error().kind() == llm::LLMError::Kind::AnalysisError) {
        for (std::size_t i = first; i < end; ++i) answered_.insert(apps[i].id);
      }
      // The batch keeps its `Unknown` categories and is still cached below. If its ids were not
      // marked as answered, the next merge offers them as fresh again.
      continue;
    }
    // A result names any new application, not only one of this batch; the first of that
    // name takes it, and a later result for the same name replaces an earlier one.
    for (auto& result : *results) {
      const auto match =
          std::find_if(apps.begin(), apps.end(), [&](const AppInfo& a) { return a.name == result.name; });
      // A name that matches no record exactly is dropped.
      if (match == apps.end()) continue;
      match->description = std::move(result.description);
      match->tool_type = result.tool_type;
    }
    // Marks the whole batch, including records the model gave no result for, so they do not cost
    // another request at the next run.
    for (std::size_t i = first; i < end; ++i) answered_.insert(apps[i].id);
  }
  // Runs once, after the last batch, and covers failed batches too. It takes a copy, since the
  // records are also the return value; the file itself is written by `discover_applications`.
  cache_.set_batch(apps);
  co_return apps;
}

}  // namespace velkin::app_run
