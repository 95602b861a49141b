// The tools polling task, the auto-reconnect task and the immediate reconnect pass.
#include "mcp/manager/manager.hpp"

#include "async/timeout.hpp"
#include "mcp/manager/background_tasks.hpp"
#include "mcp/manager/limits.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::mcp {

namespace {

// Every level is checked before it is indexed, because server_info is whatever the peer sent. Only
// a real boolean true counts: a listChanged of 1 or "true" gives false, and the server is then not
// polled.
bool announces_tool_changes(const MCPServerState& state) {
  if (!state.server_info || !state.server_info->is_object()) return false;
  const auto& info = *state.server_info;
  if (!info.contains("capabilities") || !info["capabilities"].is_object()) return false;
  const auto& caps = info["capabilities"];
  if (!caps.contains("tools") || !caps["tools"].is_object()) return false;
  const auto& tools = caps["tools"];
  return tools.contains("listChanged") && tools["listChanged"].is_boolean() && tools["listChanged"].get<bool>();
}

// Only the names and their order count. A tool without a string name (a peer's mistake)
// counts as named "".
bool tool_names_differ(const SharedList& stored, const SharedList& listed) {
  // Position matters below: [a, b] against [b, a] differs at index 0 and counts as a change. A
  // tool whose description alone changed does not.
  if (stored.size() != listed.size()) return true;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (tool_name_of(stored[i]) != tool_name_of(listed[i])) return true;
  }
  return false;
}

}  // namespace

// Reads both maps without locking, so the caller holds both locks. A server without a state entry
// is passed over like one that is not connected.
std::vector<std::string> MCPManager::select_polling_candidates(const ConfigMap& configs, const StateMap& states) {
  std::vector<std::string> out;
  for (const auto& [id, config] : configs) {
    if (!config.enabled) continue;
    auto s = states.find(id);
    if (s == states.end() || s->second.connection_status != ConnectionStatus::Connected) continue;
    if (announces_tool_changes(s->second)) out.push_back(id);
  }
  return out;
}

// Only the status Failed qualifies; a server that was disconnected on purpose stays so. The delay
// is copied out beside the id, which lets the caller drop its locks before it connects.
std::vector<std::pair<std::string, std::uint64_t>> MCPManager::select_reconnect_candidates(const ConfigMap& configs,
                                                                                          const StateMap& states) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& [id, config] : configs) {
    if (!config.enabled || !config.auto_reconnect) continue;
    auto s = states.find(id);
    if (s != states.end() && s->second.connection_status == ConnectionStatus::Failed) {
      out.emplace_back(id, config.reconnect_delay);
    }
  }
  return out;
}

void MCPManager::start_background_tasks(async::Executor executor) {
  start_tools_polling_task(executor);
  start_auto_reconnect_task(executor);
}

void MCPManager::start_tools_polling_task(async::Executor executor) {
  spawn_background(std::move(executor), &MCPManager::tools_polling_loop, "MCP tools polling");
}

void MCPManager::start_auto_reconnect_task(async::Executor executor) {
  spawn_background(std::move(executor), &MCPManager::auto_reconnect_loop, "MCP auto-reconnect");
}

namespace {

// Counts a background task out when its frame goes, however it goes.
struct Running {
  std::shared_ptr<BackgroundTasks> tasks;
  ~Running() {
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last task.
    // Before a shutdown the event stays unset, or a later shutdown would not wait for tasks
    // started since.
    if (tasks->running.fetch_sub(1) == 1 && tasks->stopping) tasks->ended.set();
  }
};

// The count was raised by spawn_background. Holding Running in this frame lowers it even when the
// loop ends by an exception.
async::Task<void> counted(std::shared_ptr<BackgroundTasks> tasks, async::Task<void> loop) {
  Running running{std::move(tasks)};
  co_await std::move(loop);
}

}  // namespace

void MCPManager::spawn_background(async::Executor executor, async::Task<void> (*loop)(MCPManager), std::string name) {
  // Counted before the check, so shutdown either sees this task or it sees stopping.
  background_->running.fetch_add(1);
  if (background_->stopping) {
    [[maybe_unused]] Running counted_out{background_};
    return;
  }
  // The loop gets a copy of the manager, which keeps the shared maps alive while it runs. The copy
  // also keeps the app pointer of this moment, so the app handle has to be set before the tasks
  // start.
  async::spawn(std::move(executor), counted(background_, loop(*this)), std::move(name));
}

// Returns false once shutdown has begun. The outcome of the wait does not matter, since the flag
// is read again after it, whether the period ran out or the wake event came.
async::Task<bool> MCPManager::pause_unless_stopping(std::chrono::milliseconds period) const {
  if (background_->stopping) co_return false;
  co_await async::with_timeout(period, background_->wake.wait());
  co_return !background_->stopping;
}

async::Task<void> MCPManager::tools_polling_loop(MCPManager self) {
  LOG_DEBUG("Tools polling background task started");
  for (;;) {
    // The pause comes first, so the first poll happens one full period after the start.
    const bool go_on = co_await self.pause_unless_stopping(self.options_->tools_poll_period);
    if (!go_on) break;
    co_await self.poll_tools_once();
  }
}

async::Task<void> MCPManager::auto_reconnect_loop(MCPManager self) {
  LOG_DEBUG("Auto-reconnect background task started");
  for (;;) {
    const bool go_on = co_await self.pause_unless_stopping(self.options_->reconnect_period);
    if (!go_on) break;
    co_await self.reconnect_pass(false);
  }
}

// The flag is set before the event, so that a woken task finds it. The sessions are closed only
// after the loops have ended; otherwise the auto-reconnect loop could open a new one behind the
// disconnection.
async::Task<void> MCPManager::shutdown() {
  background_->stopping = true;
  background_->wake.set();
  if (background_->running.load() > 0) co_await background_->ended.wait();
  co_await disconnect_all();
}

async::Task<void> MCPManager::poll_tools_once() {
  std::vector<std::string> candidates;
  {
    auto configs = co_await server_configs_->lock.read();
    auto states = co_await server_states_->lock.read();
    candidates = select_polling_candidates(server_configs_->map, server_states_->map);
  }
  // Both locks are gone by now: the listings below wait on the network and must not hold up
  // writers.
  if (candidates.empty()) co_return;
  LOG_DEBUG("Polling {} servers with list_changed support", candidates.size());
  for (const auto& id : candidates) {
    if (background_->stopping) break;
    auto client = co_await client_for(id);
    // The server may have been disconnected since it was chosen. A failed listing is skipped as
    // well and leaves the stored list and its refresh time as they were.
    if (!client) continue;
    auto listed = co_await client->list_tools();
    if (!listed) continue;
    auto tools = SharedList::take((*listed)["tools"]);
    const auto count = tools.size();

    // Tested and stored in one hold: a refresh after the server's notice may have stored
    // the same list meanwhile, and one change is announced once.
    std::optional<std::size_t> old_count;
    {
      auto guard = co_await server_states_->lock.write();
      // Looked up with find, not operator[], so a server removed during the listing does not get a
      // state entry back.
      if (auto s = server_states_->map.find(id); s != server_states_->map.end()) {
        if (tool_names_differ(s->second.available_tools, tools)) {
          old_count = s->second.available_tools.size();
          s->second.available_tools = std::move(tools);
        }
        s->second.last_tools_refresh = std::chrono::system_clock::now();
      }
    }
    // Empty when the names were the same or the state is gone; then there is nothing to announce.
    if (!old_count) continue;
    LOG_INFO("Tools changed for server {}: {} -> {} tools", utils::clip_for_log(id), *old_count, count);
    co_await announce(id);
  }
}

async::Task<void> MCPManager::trigger_immediate_reconnect() {
  LOG_DEBUG("Triggering immediate reconnection attempt");
  co_await reconnect_pass(true);
}

// Takes the servers one after another, and each delay is waited out after its own attempt. Two
// failed servers with delays of 5 and 10 add 15 seconds to the pass, the last pause included.
async::Task<void> MCPManager::reconnect_pass(bool immediate) {
  std::vector<std::pair<std::string, std::uint64_t>> candidates;
  {
    auto configs = co_await server_configs_->lock.read();
    auto states = co_await server_states_->lock.read();
    candidates = select_reconnect_candidates(server_configs_->map, server_states_->map);
    // Until its own server runs again, nothing there is to be connected.
    std::erase_if(candidates, [this](const auto& c) { return server_configs_->down.contains(c.first); });
  }
  if (candidates.empty()) {
    if (immediate) LOG_DEBUG("No failed servers to attempt immediate reconnection");
    co_return;
  }
  if (immediate) {
    LOG_INFO("Immediate reconnection attempt for {} failed servers", candidates.size());
  } else {
    LOG_DEBUG("Auto-reconnect found {} failed servers", candidates.size());
  }
  for (const auto& [id, delay] : candidates) {
    const auto shown = utils::clip_for_log(id);
    if (immediate) {
      LOG_DEBUG("Immediate reconnect attempt for server: {} (delay: {}s)", shown, delay);
    } else {
      LOG_DEBUG("Auto-reconnecting server: {} (delay: {}s)", shown, delay);
    }
    auto attempt = co_await attempt_connect(id, std::nullopt);
    const auto& connected = attempt.result;
    if (connected) {
      if (immediate) {
        LOG_INFO("Successfully immediate-reconnected to server: {}", shown);
      } else {
        LOG_INFO("Successfully auto-reconnected to server: {}", shown);
      }
    } else if (immediate) {
      LOG_DEBUG("Failed immediate reconnection attempt for server {}: {}", shown, connected.error().to_string());
    } else {
      LOG_DEBUG("Failed to auto-reconnect server {}: {}", shown, connected.error().to_string());
    }
    // A stale attempt (the configuration changed meanwhile) counts for nobody.
    if (!attempt.stale) {
      auto guard = co_await server_states_->lock.write();
      if (auto s = server_states_->map.find(id); s != server_states_->map.end()) {
        auto& attempts = s->second.reconnect_attempts;
        // A failed attempt raises the count, which stays at 4294967295 once there instead of
        // wrapping to 0.
        attempts = connected ? 0 : saturating_increment(attempts);
      }
    }
    if (connected && !attempt.stale) co_await announce(id);
    if (delay > 0) {
      // The delay is cut to a day, so 100000 seconds become 86400. Shutdown ends the pause early
      // and with it the pass.
      const bool go_on = co_await pause_unless_stopping(clamped_seconds(delay));
      if (!go_on) break;
    }
    // A delay of 0 skips the pause and its check, so the flag is tested here too.
    if (background_->stopping) break;
  }
}

}  // namespace velkin::mcp
