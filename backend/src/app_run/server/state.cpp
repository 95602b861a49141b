/*
 * Scans for applications in spawned tasks and publishes each result twice: to the registry, then
 * as a tool list to the server in the slot, if there is one. The periodic loop and the on-demand
 * request share one run routine, and both claim the in-progress flag before they enter it. The
 * other methods build the state, derive the server's own view of it, and change the server or its
 * listener under the slot's write lock.
 */
#include "app_run/server/state.hpp"

#include "utils/logging.hpp"

namespace velkin::app_run {

namespace {

inline constexpr std::string_view kLogTarget = AppRunState::kLogTarget;

// Changes only the wording of the log line; both kinds do the same work.
enum class RunKind { Periodic, Immediate };

// Test and set in one write hold: of two claims at the same moment only one passes.
async::Task<bool> claim(std::shared_ptr<Guarded<bool>> flag) {
  auto guard = co_await flag->lock.write();
  if (flag->value) co_return false;
  flag->value = true;
  co_return true;
}

// One run; the caller has claimed the flag, which the run clears at its end.
async::Task<void> run_discovery(AppRunState state, RunKind kind) {
  // Lives outside the engine's hold, so the registry is locked only after the scan and its readers
  // see the old list meanwhile.
  DiscoveryResult result;
  {
    auto engine = co_await state.discovery->lock.write();
    result = co_await state.discovery->value.discover_applications();
  }
  LOG_INFO("{} discovery completed: {} apps found in {}ms", kind == RunKind::Periodic ? "Background" : "Immediate",
           result.total_apps, result.duration_ms);
  {
    auto registry = co_await state.manager->lock.write();
    state.manager->value.replace_all(result.apps);
    LOG_DEBUG("Updated manager with {} applications", result.apps.size());
  }
  {
    auto slot = co_await state.mcp_server->lock.read();
    if (state.mcp_server->value) {
      std::vector<McpTool> tools;
      {
        // Reads the registry again instead of using `result`, so the tools match what it holds
        // now. The hold ends before `update_tools`, so registry writers need not wait for the
        // server.
        auto registry = co_await state.manager->lock.read();
        tools = state.manager->value.convert_to_mcp_tools();
      }
      const auto count = tools.size();
      co_await state.mcp_server->value->update_tools(std::move(tools));
      LOG_INFO("Updated App Launcher MCP server with {} tools", count);
    }
  }
  // Cleared last: `is_discovery_running` stays true until the server has its new tools.
  auto flag = co_await state.is_discovering->lock.write();
  state.is_discovering->value = false;
}

// Claims before it first sleeps, so the first run starts at once. The period counts from the end
// of a run: with 1800 s and a run of 20 s, starts lie 1820 s apart.
async::Task<void> periodic_discovery(AppRunState state, DiscoveryTimings timings) {
  LOG_INFO("Background app discovery task started");
  while (true) {
    const bool claimed = co_await claim(state.is_discovering);
    if (!claimed) {
      // Sleeps with no hold on the flag, so nobody who reads it waits for this task.
      LOG_DEBUG("Discovery already in progress, skipping this cycle");
      co_await async::sleep(timings.retry);
      continue;
    }
    co_await run_discovery(state, RunKind::Periodic);
    co_await async::sleep(timings.period);
  }
}

}  // namespace

tl::expected<std::shared_ptr<AppRunState>, errors::BackendError> AppRunState::create(AppRunOptions options) {
  LOG_INFO("Initializing AppRunState");
  auto cache = AppCache::create();
  if (!cache) return tl::unexpected(errors::BackendError::general(cache.error().to_string()));
  auto sources = options.sources ? std::move(*options.sources) : DiscoverySources::platform_default();
  AppDiscovery discovery(options.blocking, std::move(*cache), std::move(sources), std::move(options.llm_service));
  auto state = std::make_shared<AppRunState>(std::move(discovery), AppExecutor(options.blocking), options.worker,
                                             options.timings);
  LOG_INFO("AppRunState initialized successfully");
  return state;
}

AppRunState::AppRunState(AppDiscovery engine, AppExecutor launcher, async::Executor worker, DiscoveryTimings timings)
    : discovery(std::make_shared<Guarded<AppDiscovery>>(std::move(engine))),
      executor(std::make_shared<Guarded<AppExecutor>>(std::move(launcher))),
      manager(std::make_shared<Guarded<AppManager>>()),
      mcp_server(std::make_shared<Guarded<std::optional<AppLauncherMCPServer>>>()),
      is_discovering(std::make_shared<Guarded<bool>>(false)),
      worker_(std::move(worker)),
      timings_(timings) {}

std::shared_ptr<Guarded<AppRunState>> AppRunState::server_copy() const {
  AppRunState copy = *this;
  copy.mcp_server = std::make_shared<Guarded<std::optional<AppLauncherMCPServer>>>();
  // A run started through the copy is not turned away by one here, but the shared engine lock
  // makes their scans take turns.
  copy.is_discovering = std::make_shared<Guarded<bool>>(false);
  // The listener is guarded by its slot's lock; with a new slot, a shared listener would be under
  // two different locks.
  copy.server_listener_ = std::make_shared<AppLauncherMCPServer::RunListener>();
  return std::make_shared<Guarded<AppRunState>>(std::move(copy));
}

async::Task<void> AppRunState::replace_server(AppLauncherMCPServer server) const {
  std::optional<AppLauncherMCPServer> previous;
  {
    auto slot = co_await mcp_server->lock.write();
    // Attached before the server becomes visible in the slot; an empty listener is not passed on.
    if (*server_listener_) co_await server.set_run_listener(*server_listener_);
    // Putting the same server in again must not stop it, hence the comparison.
    if (mcp_server->value && !mcp_server->value->same_as(server)) previous = mcp_server->value;
    mcp_server->value = std::move(server);
  }
  if (previous) co_await previous->stop();
}

async::Task<void> AppRunState::set_server_listener(AppLauncherMCPServer::RunListener listener) const {
  // One hold covers both steps: a server placed earlier gets the listener here, one placed later
  // finds it stored.
  auto slot = co_await mcp_server->lock.write();
  *server_listener_ = std::move(listener);
  if (mcp_server->value) co_await mcp_server->value->set_run_listener(*server_listener_);
}

void AppRunState::start_background_discovery() const {
  // The task owns a copy of the state, which keeps the shared parts alive. A second call adds a
  // second loop competing for the same flag.
  async::spawn(worker_, periodic_discovery(*this, timings_), "periodic app discovery");
}

async::Task<std::string> AppRunState::refresh_apps() const {
  LOG_INFO("Refreshing application list");
  // Claimed before the spawn, so a second request is refused even if the first task has not begun.
  const bool claimed = co_await claim(is_discovering);
  if (!claimed) co_return std::string("Discovery already in progress");
  async::spawn(worker_, run_discovery(*this, RunKind::Immediate), "immediate app discovery");
  co_return std::string("Immediate app discovery triggered");
}

async::Task<bool> AppRunState::is_discovery_running() const {
  auto guard = co_await is_discovering->lock.read();
  co_return is_discovering->value;
}

}  // namespace velkin::app_run
