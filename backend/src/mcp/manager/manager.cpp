/*
 * Keeps the configurations, the live clients and the state of each server in step while connects,
 * losses, notices and removals overlap. A configuration has a generation number, renewed when
 * something its connection depends on changes; a connect or refresh notes the number, waits on the
 * network without a lock, and drops its result if the number has moved on. Where several locks are
 * held together, they are taken in the order configurations, states, clients. Copies of the
 * manager share these maps, so tasks run on a copy. Announcements read all three maps again and
 * are therefore made after the locks are released.
 */
#include "mcp/manager/manager.hpp"

#include <mutex>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "mcp/events.hpp"
#include "mcp/manager/background_tasks.hpp"
#include "mcp/manager/limits.hpp"
#include "mcp/manager/when_all.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::mcp {

namespace {

using Kind = MCPError::Kind;
using Result = tl::expected<void, MCPError>;
using utils::clip_for_log;

// The list of available tools in a not-found message: each name clipped, the whole too.
constexpr std::size_t kToolListLogLimit = 2000;

// Serves both as the state's last error and as the message of the failure returned to the caller.
constexpr std::string_view kLostRightAfterOpening = "the connection was lost right after it was opened";

// A failed listing counts as an empty list, so a server that refuses to list its prompts, say, can
// still be connected and used for its tools. The reply is not const because the list is taken out
// of it.
SharedList items_of(tl::expected<Json, MCPError>& listed, const char* member) {
  return listed ? SharedList::take((*listed)[member]) : SharedList{};
}

// What a connection depends on; a change of any of these renews the generation.
bool connection_fields_differ(const MCPServerConfig& a, const MCPServerConfig& b) {
  // Fields left out, such as the name, can change without outdating a connect that is under way.
  return a.url != b.url || a.enabled != b.enabled || a.auto_reconnect != b.auto_reconnect ||
         a.reconnect_delay != b.reconnect_delay || a.timeout_seconds != b.timeout_seconds;
}

// For an id that has no configuration. Requests that find no client use server_not_found instead,
// which has another kind and text.
MCPError not_found(const std::string& id) {
  return MCPError(Kind::NotFound, "Server config for " + clip_for_log(id) + " not found");
}

MCPError changed_meanwhile(const std::string& id) {
  return MCPError(Kind::ConnectionError, "The configuration of server " + clip_for_log(id) + " changed while connecting");
}

// Requests fail with this when the client map has no entry for the id. That is also the case for a
// registered server that has not been connected.
MCPError server_not_found(const std::string& id) {
  return MCPError(Kind::ConfigurationError, "Server not found: " + clip_for_log(id));
}

// Clears what came from the session and its error. The time of the last connection, the last tools
// refresh and the count of reconnect attempts are not touched.
void reset_to_disconnected(MCPServerState& state) {
  state.connection_status = ConnectionStatus::Disconnected;
  state.last_error.reset();
  state.server_info.reset();
  state.available_tools = {};
  state.available_resources = {};
  state.available_prompts = {};
}

// A server that cannot be reached offers nothing until it is connected again.
void reset_to_failed(MCPServerState& state, std::string why) {
  reset_to_disconnected(state);
  state.connection_status = ConnectionStatus::Failed;
  state.last_error = std::move(why);
}

// What a request to a server whose session is no longer connected fails with: the server
// by name and id, for the user who picked one of its tools.
MCPError not_connected(const std::string& id, const std::string& name) {
  return MCPError(Kind::ConnectionError,
                  fmt::format("Server '{}' ({}) is not connected", clip_for_log(name), clip_for_log(id)));
}

}  // namespace

// Only the URL varies. Because the timeout of 30 seconds is above 0, server_timeout uses it and
// the global timeout has no effect on this server.
MCPServerConfig builtin_server_config(std::string url) {
  MCPServerConfig c;
  c.id = std::string(kBuiltInServerId);
  c.name = "App Launcher MCP";
  c.url = std::move(url);
  c.enabled = true;
  c.auto_reconnect = true;
  c.reconnect_delay = 5;
  c.timeout_seconds = 30;
  c.built_in = true;
  return c;
}

// --- the registry of configurations -------------------------------------------------------

void ConfigRegistry::store(const std::string& id, MCPServerConfig config) {
  const auto it = map.find(id);
  // Decided before the new configuration replaces the old one, which the comparison needs. With
  // last_generation at 7, storing a new URL gives the server 8, while storing just a new name
  // leaves its number alone. The caller holds the write lock.
  const bool renew = it == map.end() || connection_fields_differ(it->second, config) || !generations.contains(id);
  map.insert_or_assign(id, std::move(config));
  if (renew) generations[id] = ++last_generation;
}

// last_generation is not turned back, so an id that is removed and added again gets a higher
// number, and a connect from before the removal stays outdated. An entry in down also stays and
// applies to the server when it is added again.
void ConfigRegistry::erase(const std::string& id) {
  map.erase(id);
  generations.erase(id);
}

// An unknown id gives nullopt, which compares unequal to every number. A check against a
// remembered generation therefore fails after a removal without a test of its own.
std::optional<std::uint64_t> ConfigRegistry::generation(const std::string& id) const {
  const auto it = generations.find(id);
  if (it == generations.end()) return std::nullopt;
  return it->second;
}

void ConfigRegistry::renew(const std::string& id) {
  // An id without a configuration gets no number here; store gives it one when it is added.
  if (auto it = generations.find(id); it != generations.end()) it->second = ++last_generation;
}

// A server of this program that is down without having failed starts in the default state, though
// attempts to connect it are refused all the same.
MCPServerState ConfigRegistry::fresh_state(const std::string& id) const {
  MCPServerState state;
  if (auto it = down.find(id); it != down.end() && it->second.failed) {
    state.connection_status = ConnectionStatus::Failed;
    state.last_error = it->second.reason;
  }
  return state;
}

// --- the manager --------------------------------------------------------------------------

MCPManager::MCPManager(ManagerOptions options)
    : server_configs_(std::make_shared<ConfigRegistry>()),
      clients_(std::make_shared<Guarded<ClientMap>>()),
      server_states_(std::make_shared<Guarded<StateMap>>()),
      global_timeout_(std::make_shared<std::atomic<std::uint64_t>>(kDefaultTimeoutSeconds)),
      options_(std::make_shared<const ManagerOptions>(std::move(options))),
      background_(std::make_shared<BackgroundTasks>()) {}

// Joins parts that exist already instead of making new ones, so the result is one more handle on
// the same manager. Used by from.
MCPManager::MCPManager(std::shared_ptr<ConfigRegistry> configs, std::shared_ptr<Guarded<ClientMap>> clients,
                       std::shared_ptr<Guarded<StateMap>> states, framework::AppHandle* app,
                       std::shared_ptr<std::atomic<std::uint64_t>> global_timeout,
                       std::shared_ptr<const ManagerOptions> options, std::shared_ptr<BackgroundTasks> background)
    : server_configs_(std::move(configs)),
      clients_(std::move(clients)),
      server_states_(std::move(states)),
      app_(app),
      global_timeout_(std::move(global_timeout)),
      options_(std::move(options)),
      background_(std::move(background)) {}

// For callbacks that a session keeps. The app pointer is a plain one and is not watched like the
// rest, so the app handle must outlive the manager and these handles.
MCPManager::WeakHandles MCPManager::weak_handles() const {
  return WeakHandles{server_configs_, clients_, server_states_, global_timeout_, options_, background_, app_};
}

// All or nothing: if one part is gone, the manager is gone and the caller gets null. Otherwise the
// locked pointers keep the parts alive for as long as the returned manager lives.
std::unique_ptr<MCPManager> MCPManager::from(const WeakHandles& h) {
  auto configs = h.configs.lock();
  auto clients = h.clients.lock();
  auto states = h.states.lock();
  auto global_timeout = h.global_timeout.lock();
  auto options = h.options.lock();
  auto background = h.background.lock();
  if (!configs || !clients || !states || !global_timeout || !options || !background) return nullptr;
  return std::unique_ptr<MCPManager>(new MCPManager(std::move(configs), std::move(clients), std::move(states), h.app,
                                                    std::move(global_timeout), std::move(options),
                                                    std::move(background)));
}

// The pointer belongs to this copy alone, unlike the shared maps. Copies and weak handles made
// earlier keep the old value and announce nothing if that was null, so this call comes before the
// background tasks and the first connect.
void MCPManager::set_app_handle(framework::AppHandle& app) {
  LOG_DEBUG("Setting app handle for MCP Manager");
  app_ = &app;
}

// Shared by all copies, but read when a connect begins, so a session that is already open keeps
// its timeout. A 0 is accepted; server_timeout then falls back to 30 seconds.
void MCPManager::set_global_timeout(std::uint64_t seconds) { global_timeout_->store(seconds); }
std::uint64_t MCPManager::global_timeout() const { return global_timeout_->load(); }

// Does nothing until an app handle is set. The caller must hold none of the three locks, since the
// snapshot behind the event takes them all for reading.
async::Task<void> MCPManager::announce(std::string server_id) const {
  if (app_) co_await emit_server_status_update(*app_, *this, std::move(server_id));
}

// --- registry ---------------------------------------------------------------------------

async::Task<void> MCPManager::add_server(MCPServerConfig config) {
  LOG_DEBUG("Adding server configuration: {} ({})", clip_for_log(config.name), clip_for_log(config.id));
  // Copied first, because the configuration is moved into the registry below and the id is still
  // needed for the state and the log.
  const std::string id = config.id;
  MCPServerState fresh;
  {
    auto guard = co_await server_configs_->lock.write();
    server_configs_->store(id, std::move(config));
    // Read under the same lock as down, so the new state starts as failed, with the reason, if
    // this program's own server behind it is known to have failed.
    fresh = server_configs_->fresh_state(id);
  }
  {
    auto guard = co_await server_states_->lock.write();
    server_states_->map.insert_or_assign(id, std::move(fresh));
  }
  LOG_DEBUG("Server config added to registry: {}", clip_for_log(id));
}

async::Task<std::vector<MCPServerConfig>> MCPManager::get_server_configs() const {
  auto guard = co_await server_configs_->lock.read();
  std::vector<MCPServerConfig> out;
  out.reserve(server_configs_->map.size());
  for (const auto& [id, config] : server_configs_->map) out.push_back(config.clone());
  co_return out;
}

async::Task<StateMap> MCPManager::get_all_session_states() const {
  auto guard = co_await server_states_->lock.read();
  co_return server_states_->map;
}

// Holds the three locks together, so configurations, states and clients in the answer belong to
// one moment.
async::Task<AllMCPServersResponse> MCPManager::get_all_servers() const {
  LOG_DEBUG("Getting all MCP servers with complete information");
  auto configs = co_await server_configs_->lock.read();
  auto states = co_await server_states_->lock.read();
  auto clients = co_await clients_->lock.read();
  AllMCPServersResponse out;
  out.servers.reserve(server_configs_->map.size());
  for (const auto& [id, config] : server_configs_->map) {
    MCPServer server{config.clone(), {}};
    if (auto s = server_states_->map.find(id); s != server_states_->map.end()) server.state = s->second;
    // A live client overrides the stored status, for example while a second connect has set it to
    // Connecting. The reverse is not done: a stored Connected without a live client is passed on
    // as it is and is missing from the count.
    if (auto c = clients_->map.find(id); c != clients_->map.end() && c->second.is_connected()) {
      ++out.connected_servers;
      server.state.connection_status = ConnectionStatus::Connected;
    }
    out.servers.push_back(std::move(server));
  }
  out.total_servers = out.servers.size();
  LOG_DEBUG("Retrieved {} servers, {} connected", out.total_servers, out.connected_servers);
  out.timestamp = unix_seconds(std::chrono::system_clock::now());
  co_return out;
}

// False both for an id without a client and for a client whose session has ended.
async::Task<bool> MCPManager::is_server_connected(std::string server_id) const {
  auto guard = co_await clients_->lock.read();
  auto it = clients_->map.find(server_id);
  co_return it != clients_->map.end() && it->second.is_connected();
}

// Returns a copy, so the request that follows runs without the lock. The session may have ended
// already: a lost connection leaves its client in the map until it is replaced or taken out, so
// callers check is_connected or handle the failing request.
async::Task<std::optional<MCPClient>> MCPManager::client_for(const std::string& server_id) const {
  auto guard = co_await clients_->lock.read();
  auto it = clients_->map.find(server_id);
  if (it == clients_->map.end()) co_return std::nullopt;
  co_return it->second;
}

// --- connections ------------------------------------------------------------------------

struct MCPManager::ToolsWatch {
  // Each returns whether the caller is to start (or go on with) a listing.
  bool notice() {
    // Before arm has been called this only records the notice and returns false; arm then claims
    // it.
    std::lock_guard lock(mutex);
    pending = true;
    return claim_locked();
  }
  bool arm() {
    std::lock_guard lock(mutex);
    armed = true;
    return claim_locked();
  }
  bool again() {
    // The running flag is cleared and the next claim made under one lock. A notice arriving at
    // this moment is either claimed here or starts a listing itself, so none is lost.
    std::lock_guard lock(mutex);
    running = false;
    return claim_locked();
  }

 private:
  // Allows one listing at a time and merges notices. If three notices come while a listing runs,
  // pending is simply true, and again grants one more listing for all three. Pending is cleared
  // when the listing begins, not when it ends, so a notice during it asks for another.
  bool claim_locked() {
    if (!armed || running || !pending) return false;
    running = true;
    pending = false;
    return true;
  }

  // Guards the three flags, which the session's callback, the connect and the listing task all
  // change.
  std::mutex mutex;
  bool armed = false;    // the connect has cached its first lists
  bool running = false;  // a listing is under way
  bool pending = false;  // a notice has come since the last listing began
};

async::Task<Result> MCPManager::connect_server(std::string server_id) {
  auto attempt = co_await attempt_connect(std::move(server_id), std::nullopt);
  co_return std::move(attempt.result);
}

// Runs in three steps: note the generation and mark the server as connecting, open the session
// without a lock, then store the client if the generation still holds. The stale flag of the
// result says that the configuration changed, so the outcome is not to be counted. With expected
// set, a configuration that has already moved on ends the attempt at once, as a stale success.
async::Task<MCPManager::Attempt> MCPManager::attempt_connect(std::string server_id,
                                                             std::optional<std::uint64_t> expected) {
  const auto id_for_log = clip_for_log(server_id);
  std::optional<MCPServerConfig> config;
  std::uint64_t generation = 0;
  std::optional<std::string> refused;  // why it is not to be opened
  {
    auto configs = co_await server_configs_->lock.read();
    const auto it = server_configs_->map.find(server_id);
    const auto current = server_configs_->generation(server_id);
    if (expected && (it == server_configs_->map.end() || current != expected)) {
      LOG_DEBUG("Skipping the planned connection of server {}: its configuration changed since", id_for_log);
      co_return Attempt{Result{}, true};
    }
    if (it == server_configs_->map.end()) co_return Attempt{tl::unexpected(not_found(server_id))};
    config = it->second;
    // store gives each entry it writes a number, so the 0 is only a fallback.
    generation = current.value_or(0);
    // Taken while the configurations are still locked, so the status written belongs to the
    // generation just read. A server without a state entry gets one here.
    auto states = co_await server_states_->lock.write();
    auto& state = server_states_->map[server_id];
    if (const auto down = server_configs_->down.find(server_id); down != server_configs_->down.end()) {
      // Whatever answers on its port now is not this program's server.
      state.connection_status = ConnectionStatus::Failed;
      state.last_error = down->second.reason;
      // Copied out of the registry, because the reason is logged and returned after the locks are
      // gone.
      refused.emplace(down->second.reason);
    } else {
      state.connection_status = ConnectionStatus::Connecting;
    }
  }
  if (refused) {
    LOG_ERROR("Failed to connect to server {}: {}", id_for_log, clip_for_log(*refused));
    co_await announce(server_id);
    co_return Attempt{tl::unexpected(MCPError(Kind::ConnectionError, std::move(*refused)))};
  }

  // The session reports a lost connection through weak handles: it is itself held by the
  // client map, which must not be kept alive through it.
  auto executor = co_await boost::asio::this_coro::executor;
  // Shared between this attempt and the session's callback. If the session is lost before its
  // client is stored, connection_lost finds no client to act on, and this flag is how the attempt
  // learns of it.
  auto lost = std::make_shared<std::atomic<bool>>(false);
  auto on_lost = [handles = weak_handles(), executor, server_id, generation, lost](const std::string& why) {
    // Set before anything else, so the attempt sees the loss even if the spawned task runs late.
    // The callback cannot await a lock itself, hence the task, which gets its own copies of the id
    // and the reason.
    lost->store(true);
    auto manager = from(handles);
    if (!manager) return;
    async::spawn(executor, connection_lost(*manager, server_id, generation, why), "MCP connection lost");
  };
  auto watch = std::make_shared<ToolsWatch>();
  auto on_tools_changed = [handles = weak_handles(), executor, server_id, generation, watch] {
    // Asked first, so that a burst of notices starts a single task; the one that is running picks
    // up the others through again.
    if (!watch->notice()) return;
    auto manager = from(handles);
    if (!manager) return;
    async::spawn(executor, follow_tool_changes(*manager, server_id, generation, watch), "MCP tools refresh");
  };
  // The server's own timeout wins over the global one, and the result lies between 1 second and a
  // day.
  const auto timeout = server_timeout(*config, global_timeout());
  auto created = co_await MCPClient::create(config->url, timeout, options_->open_session, std::move(on_lost),
                                            std::move(on_tools_changed));

  if (!created) {
    bool current = false;
    {
      auto configs = co_await server_configs_->lock.read();
      auto states = co_await server_states_->lock.write();
      // Only the configuration that was tried may be marked as failed. If it was replaced during
      // the handshake, the state now belongs to its successor.
      current = server_configs_->generation(server_id) == generation;
      if (auto it = server_states_->map.find(server_id); current && it != server_states_->map.end()) {
        it->second.connection_status = ConnectionStatus::Failed;
        it->second.last_error = utils::clip_for_page(created.error().to_string());
      }
    }
    // The client's whole error text becomes the message of a connection error, so both prefixes
    // show: a timeout with message m reads "Connection error: Timeout error: m".
    auto failure = MCPError(Kind::ConnectionError, created.error().to_string());
    if (!current) {
      LOG_DEBUG("Dropped a failed connection attempt to server {}: its configuration changed meanwhile", id_for_log);
      co_return Attempt{tl::unexpected(std::move(failure)), true};
    }
    LOG_ERROR("Failed to connect to server {}: {}", id_for_log, created.error().to_string());
    co_await announce(server_id);
    co_return Attempt{tl::unexpected(std::move(failure))};
  }

  // The outcome is chosen under the locks and acted on after them, because closing a session waits
  // on the peer.
  enum class Stored : std::uint8_t { Yes, Removed, Changed, Lost };
  Stored stored = Stored::Yes;
  {
    // All three are held at once. A removal or a new configuration comes either before this block,
    // which then sees it, or after it, and then finds the client in the map.
    auto configs = co_await server_configs_->lock.read();
    auto states = co_await server_states_->lock.write();
    auto clients = co_await clients_->lock.write();
    const auto state = server_states_->map.find(server_id);
    // Tested before the generation: a removal drops the number too and would otherwise be taken
    // for a change.
    if (!server_configs_->map.contains(server_id)) {
      stored = Stored::Removed;
    } else if (server_configs_->generation(server_id) != generation) {
      stored = Stored::Changed;
    } else if (lost->load()) {
      // Lost between the handshake and now: its report found nothing to mark.
      stored = Stored::Lost;
      if (state != server_states_->map.end()) {
        state->second.connection_status = ConnectionStatus::Failed;
        state->second.last_error = kLostRightAfterOpening;
      }
    } else {
      // Client and status are stored in one hold, so connection_lost cannot find one without the
      // other. From here on a loss is marked by that task and no longer by the flag.
      clients_->map.insert_or_assign(server_id, *created);
      if (state != server_states_->map.end()) {
        auto& s = state->second;
        s.connection_status = ConnectionStatus::Connected;
        s.last_error.reset();
        s.last_connected = std::chrono::system_clock::now();
        s.reconnect_attempts = 0;
        auto info = created->initialize_result();
        // Without a result from the handshake the pointer is null, and the polling task then
        // treats the server as one that does not announce tool changes.
        s.server_info = info ? std::make_shared<const Json>(std::move(*info)) : nullptr;
      }
    }
  }
  switch (stored) {
    case Stored::Yes:
      break;
    case Stored::Removed:
      LOG_DEBUG("Server {} was removed while connecting; closing its new session", id_for_log);
      // The new session is in no map, so this is the last place that can close it.
      co_await MCPClient::cancel(std::move(*created));
      co_return Attempt{tl::unexpected(not_found(server_id)), true};
    case Stored::Changed:
      LOG_DEBUG("The configuration of server {} changed while connecting; closing the new session", id_for_log);
      co_await MCPClient::cancel(std::move(*created));
      co_return Attempt{tl::unexpected(changed_meanwhile(server_id)), true};
    // Not stale, unlike the two cases above: the configuration is still the one that was tried, so
    // a reconnect pass counts this as a failed attempt.
    case Stored::Lost: {
      co_await MCPClient::cancel(std::move(*created));
      auto failure = MCPError(Kind::ConnectionError, std::string(kLostRightAfterOpening));
      LOG_ERROR("Failed to connect to server {}: {}", id_for_log, failure.to_string());
      co_await announce(server_id);
      co_return Attempt{tl::unexpected(std::move(failure))};
    }
  }
  // Lists that the server refuses do not fail the connect. It fails here only if the client has
  // left the map or its session is no longer connected.
  if (auto fetched = co_await fetch_all_for_server(server_id, generation); !fetched) co_return Attempt{fetched};
  // Notices that came while the first lists were fetched are answered now: a listing
  // begun earlier could be overwritten by the fetch's older list.
  if (watch->arm()) {
    async::spawn(executor, follow_tool_changes(*this, server_id, generation, watch), "MCP tools refresh");
  }
  co_await announce(server_id);
  co_return Attempt{Result{}};
}

// The caller must have claimed the watch through notice or arm, which is why the first listing
// runs without a check. The loop goes on until again finds no further notice.
async::Task<void> MCPManager::follow_tool_changes(MCPManager self, std::string server_id, std::uint64_t generation,
                                                  std::shared_ptr<ToolsWatch> watch) {
  do {
    try {
      co_await self.refresh_tools_on_notice(server_id, generation);
    } catch (const std::exception& e) {
      // A peer's odd list must not leave the watch taken for good.
      LOG_DEBUG("Refreshing the tools of server {} failed: {}", clip_for_log(server_id), clip_for_log(e.what()));
    }
  } while (watch->again());
}

async::Task<void> MCPManager::refresh_tools_on_notice(std::string server_id, std::uint64_t generation) {
  const auto shown = clip_for_log(server_id);
  auto client = co_await client_for(server_id);
  // A session that is gone needs no listing; the next connect fetches the lists anew.
  if (!client || !client->is_connected()) co_return;
  auto listed = co_await client->list_tools();
  if (!listed) {
    LOG_DEBUG("Could not list the tools of server {} after its notice: {}", shown, listed.error().to_string());
    co_return;
  }
  auto tools = items_of(listed, "tools");
  const auto count = tools.size();
  std::optional<std::size_t> old_count;
  {
    auto configs = co_await server_configs_->lock.read();
    auto states = co_await server_states_->lock.write();
    // The listing may have outlived its configuration, so the number is compared before anything
    // is written.
    if (server_configs_->generation(server_id) != generation) co_return;
    const auto s = server_states_->map.find(server_id);
    // A lost connection has emptied the lists, and a late reply must not fill them again.
    if (s == server_states_->map.end() || s->second.connection_status != ConnectionStatus::Connected) co_return;
    // Stamped even if the list turns out the same: it records the refresh, not the change.
    s->second.last_tools_refresh = std::chrono::system_clock::now();
    // The server said the list changed: descriptions and schemas count, not only names.
    if (s->second.available_tools != tools) {
      old_count = s->second.available_tools.size();
      s->second.available_tools = std::move(tools);
    }
  }
  if (!old_count) co_return;
  LOG_INFO("Tools changed for server {}: {} -> {} tools", shown, *old_count, count);
  co_await announce(server_id);
}

async::Task<void> MCPManager::connection_lost(MCPManager self, std::string server_id, std::uint64_t generation,
                                              std::string why) {
  bool marked = false;
  {
    // The configurations are held for the generation and the clients for the session's status,
    // both only for reading. The client itself stays in the map; only the state is changed.
    auto configs = co_await self.server_configs_->lock.read();
    auto states = co_await self.server_states_->lock.write();
    auto clients = co_await self.clients_->lock.read();
    const auto client = self.clients_->map.find(server_id);
    const auto state = self.server_states_->map.find(server_id);
    // Only a server that still says "connected" through that very (now lost) session.
    if (self.server_configs_->generation(server_id) == generation && client != self.clients_->map.end() &&
        !client->second.is_connected() && state != self.server_states_->map.end() &&
        state->second.connection_status == ConnectionStatus::Connected) {
      // The status Failed also makes the server a candidate for the auto-reconnect pass, provided
      // its configuration allows that.
      reset_to_failed(state->second, utils::clip_for_page("Lost the connection: " + why));
      marked = true;
    }
  }
  // Nothing to report if the server was disconnected on purpose, has a new session, or was never
  // stored as connected.
  if (!marked) co_return;
  LOG_WARN("Lost the connection to server {}: {}", clip_for_log(server_id), clip_for_log(why));
  co_await self.announce(server_id);
}

async::Task<Result> MCPManager::fetch_all_for_server(std::string server_id, std::uint64_t generation) {
  using namespace boost::asio::experimental::awaitable_operators;
  LOG_DEBUG("Fetching all data for server: {}", clip_for_log(server_id));
  auto client = co_await client_for(server_id);
  if (!client) co_return tl::unexpected(MCPError(Kind::NotFound, "Server not found: " + clip_for_log(server_id)));
  if (!client->is_connected()) co_return tl::unexpected(MCPError(Kind::ConnectionError, "Server not connected"));

  // The three requests run side by side, and the combined wait ends when all have answered. A
  // refused list comes back as a value, not as an exception, so it does not cancel the other two.
  auto tools_request = client->list_tools();
  auto resources_request = client->list_resources();
  auto prompts_request = client->list_prompts();
  auto all = std::move(tools_request) && std::move(resources_request) && std::move(prompts_request);
  auto [tools, resources, prompts] = co_await std::move(all);

  auto configs = co_await server_configs_->lock.read();
  auto states = co_await server_states_->lock.write();
  // Counts as success, since nothing went wrong with the connection itself; the lists are simply
  // dropped.
  if (server_configs_->generation(server_id) != generation) co_return Result{};  // stale lists
  // A connection lost while the lists came has left the server with none.
  if (auto it = server_states_->map.find(server_id);
      it != server_states_->map.end() && it->second.connection_status == ConnectionStatus::Connected) {
    it->second.available_tools = items_of(tools, "tools");
    it->second.available_resources = items_of(resources, "resources");
    it->second.available_prompts = items_of(prompts, "prompts");
  }
  co_return Result{};
}

async::Task<Result> MCPManager::disconnect_server(std::string server_id) {
  co_return co_await disconnect_at(std::move(server_id), std::nullopt);
}

// Takes the client out, closes it, then resets the state. Without expected this applies to
// whatever configuration is current; with it, a configuration that has moved on makes the call a
// success that does nothing.
async::Task<Result> MCPManager::disconnect_at(std::string server_id, std::optional<std::uint64_t> expected) {
  LOG_DEBUG("Disconnecting from server: {}", clip_for_log(server_id));
  std::optional<MCPClient> removed;
  {
    auto configs = co_await server_configs_->lock.read();
    if (expected && server_configs_->generation(server_id) != expected) {
      LOG_DEBUG("Skipping the planned disconnection of server {}: its configuration changed since",
                clip_for_log(server_id));
      co_return Result{};
    }
    auto clients = co_await clients_->lock.write();
    // Taking the node out under the write lock means that of two disconnections at once only one
    // gets the client and closes it.
    if (auto node = clients_->map.extract(server_id)) removed.emplace(std::move(node.mapped()));
  }
  // Closed outside the lock: ending a session must not hold up every other lookup.
  if (removed) {
    auto cancelled = co_await MCPClient::cancel(std::move(*removed));
    if (!cancelled) co_return tl::unexpected(MCPError(Kind::ConnectionError, cancelled.error().to_string()));
  }
  {
    auto configs = co_await server_configs_->lock.read();
    auto states = co_await server_states_->lock.write();
    // Checked a second time because closing took a while, and a newer configuration may own the
    // state by now.
    const bool current = !expected || server_configs_->generation(server_id) == expected;
    if (auto it = server_states_->map.find(server_id); current && it != server_states_->map.end()) {
      reset_to_disconnected(it->second);
    }
  }
  co_await announce(server_id);
  co_return Result{};
}

async::Task<void> MCPManager::disconnect_all() {
  LOG_INFO("Disconnecting from all MCP servers");
  // The ids are copied because disconnect_server takes the same lock for writing, which cannot be
  // had while this read lock is held.
  std::vector<std::string> ids;
  {
    auto guard = co_await clients_->lock.read();
    for (const auto& [id, client] : clients_->map) ids.push_back(id);
  }
  if (ids.empty()) {
    LOG_DEBUG("No servers to disconnect");
    co_return;
  }
  std::vector<async::Task<Result>> tasks;
  for (const auto& id : ids) tasks.push_back(disconnect_server(id));
  // All sessions are closed side by side and each outcome is kept, so one failure does not stop
  // the others. Failures are logged and do not reach the caller.
  auto outcomes = co_await detail::when_all(std::move(tasks));
  std::vector<std::string> failures;
  for (const auto& outcome : outcomes) {
    if (!outcome) failures.push_back(outcome.error().debug());
  }
  if (!failures.empty()) LOG_ERROR("Some disconnections failed: [{}]", fmt::join(failures, ", "));
}

async::Task<Result> MCPManager::connect_all(ConnectPace pace) {
  LOG_INFO("Connecting to all enabled MCP servers");
  std::vector<std::string> candidates;
  {
    auto guard = co_await server_configs_->lock.read();
    for (const auto& [id, config] : server_configs_->map) {
      if (!config.enabled) continue;
      // Takes the clients' lock inside the configurations' lock, in keeping with the common order.
      // Servers that are connected already are left out and do not count as successes below.
      if (co_await is_server_connected(id)) continue;
      candidates.push_back(id);
    }
  }
  if (candidates.empty()) {
    LOG_DEBUG("No servers to connect");
    co_return Result{};
  }
  // In both branches outcomes[i] belongs to candidates[i]; the loop that counts and logs depends
  // on this.
  std::vector<Result> outcomes;
  if (pace == ConnectPace::AllAtOnce) {
    std::vector<async::Task<Result>> tasks;
    for (const auto& id : candidates) tasks.push_back(connect_server(id));
    outcomes = co_await detail::when_all(std::move(tasks));
  } else {
    for (const auto& id : candidates) outcomes.push_back(co_await connect_server(id));
  }
  std::int32_t connected = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (outcomes[i]) {
      ++connected;
    } else {
      LOG_ERROR("Failed to connect to server {}: {}", clip_for_log(candidates[i]), outcomes[i].error().to_string());
    }
  }
  // One success is enough: with three candidates and one connected the call succeeds and two
  // errors are logged, while with none connected it fails. Having no candidates at all was a
  // success above.
  if (connected == 0) co_return tl::unexpected(MCPError(Kind::ConnectionError, "Failed to connect to any MCP servers"));
  LOG_INFO("Successfully connected to {} servers", connected);
  co_return Result{};
}

async::Task<Result> MCPManager::remove_server(std::string server_id) {
  LOG_DEBUG("Removing server: {}", clip_for_log(server_id));
  // If closing the session fails, the removal stops here and the configuration stays registered.
  if (auto disconnected = co_await disconnect_server(server_id); !disconnected) co_return disconnected;
  std::optional<MCPClient> late;
  {
    // Held together, so a connect about to finish either finds the configuration gone and closes
    // its own session, or has stored its client already and loses it below.
    auto configs = co_await server_configs_->lock.write();
    auto states = co_await server_states_->lock.write();
    auto clients = co_await clients_->lock.write();
    server_configs_->erase(server_id);
    server_states_->map.erase(server_id);
    // A connect that stored its client after the disconnection above.
    if (auto node = clients_->map.extract(server_id)) late.emplace(std::move(node.mapped()));
  }
  if (late) co_await MCPClient::cancel(std::move(*late));
  co_return Result{};
}

// --- servers of this program -------------------------------------------------------------

async::Task<void> MCPManager::local_server_down(std::string server_id, LocalServerDown why) {
  const auto shown = clip_for_log(server_id);
  LOG_DEBUG("Server {} is not to be connected while its own server does not run: {}", shown, clip_for_log(why.reason));
  std::optional<MCPClient> removed;
  bool registered = false;
  // Kept as the state's lastError of every later attempt.
  why.reason = utils::clip_for_page(std::move(why.reason));
  {
    auto configs = co_await server_configs_->lock.write();
    auto states = co_await server_states_->lock.write();
    auto clients = co_await clients_->lock.write();
    // Recorded even for an id that is not registered yet, so that fresh_state and later attempts
    // know of it once it is added. The entry, the renewed number and the removal of the client
    // share one hold, which leaves no gap for a connect to slip through.
    server_configs_->down.insert_or_assign(server_id, why);
    // A connect under way to whatever holds the port now ends stale.
    server_configs_->renew(server_id);
    registered = server_configs_->map.contains(server_id);
    if (auto it = server_states_->map.find(server_id); it != server_states_->map.end()) {
      reset_to_disconnected(it->second);
      // Without a failure the server just shows as disconnected. Either way the entry in down
      // keeps the reconnect pass away from it.
      if (why.failed) {
        it->second.connection_status = ConnectionStatus::Failed;
        it->second.last_error = why.reason;
      }
    }
    if (auto node = clients_->map.extract(server_id)) removed.emplace(std::move(node.mapped()));
  }
  if (removed) {
    // The server counts as down whatever comes of the closing, so a failure here is only logged.
    if (auto r = co_await MCPClient::cancel(std::move(*removed)); !r) {
      LOG_ERROR("Failed to disconnect server {}: {}", shown, r.error().to_string());
    }
  }
  if (registered) co_await announce(server_id);
}

async::Task<void> MCPManager::local_server_up(std::string server_id) {
  const auto shown = clip_for_log(server_id);
  std::optional<std::uint64_t> connect_at;
  bool registered = false;
  {
    auto configs = co_await server_configs_->lock.write();
    auto states = co_await server_states_->lock.write();
    // Nothing was erased, so the server was not marked as down; a repeated report ends here
    // without disturbing an existing connection.
    if (server_configs_->down.erase(server_id) == 0) co_return;
    server_configs_->renew(server_id);
    const auto config = server_configs_->map.find(server_id);
    registered = config != server_configs_->map.end();
    if (auto it = server_states_->map.find(server_id); it != server_states_->map.end()) {
      reset_to_disconnected(it->second);
    }
    // Read after renew, so it is the new number. If renewing gave 8, the task below expects 8;
    // should the server go down before the task starts, the number becomes 9 and the attempt ends
    // as stale.
    if (registered && config->second.enabled) connect_at = server_configs_->generation(server_id);
  }
  LOG_DEBUG("The own server of {} runs; it may be connected", shown);
  // A registered server that is disabled is not connected, but its cleared state is still
  // announced.
  if (!connect_at) {
    if (registered) co_await announce(server_id);
    co_return;
  }
  // In a task of its own: the server that reports itself up is not kept waiting for the
  // handshake with it. A later report renews the generation and so outdates this connect.
  auto connect = [](MCPManager self, std::string id, std::uint64_t generation) -> async::Task<void> {
    // The lambda captures nothing on purpose: its parameters are copied into the coroutine's
    // frame, whereas captures would live in the lambda object, which is gone when this function
    // returns.
    auto attempt = co_await self.attempt_connect(std::move(id), generation);
    (void)attempt;  // a failure is logged, marked and announced by the attempt itself
  };
  async::spawn(co_await boost::asio::this_coro::executor, connect(*this, server_id, *connect_at),
               "MCP connect of a local server");
}

// --- requests ---------------------------------------------------------------------------

async::Task<MCPError> MCPManager::request_failure(MCPError::Kind kind, const std::string& server_id,
                                                  const MCPError& client_error) const {
  // The client fails with a connection error only when its session is not connected.
  if (client_error.kind() != Kind::ConnectionError) co_return MCPError(kind, client_error.to_string());
  // The id stands in for the name if the configuration has been removed since the request was
  // sent.
  std::string name = server_id;
  {
    auto configs = co_await server_configs_->lock.read();
    if (auto it = server_configs_->map.find(server_id); it != server_configs_->map.end()) name = it->second.name;
  }
  // Keeps the caller's kind and puts the connection error's text inside. For a tool call to server
  // f1 named Files the result reads "Tool execution error: Connection error: Server 'Files' (f1)
  // is not connected".
  co_return MCPError(kind, not_connected(server_id, name).to_string());
}

async::Task<tl::expected<Json, MCPError>> MCPManager::call_tool(std::string server_id, std::string tool_name,
                                                                std::optional<Json> arguments) {
  LOG_DEBUG("Calling tool '{}' on server '{}'", clip_for_log(tool_name), clip_for_log(server_id));
  // The client is a copy and no lock is held during the call, so a long tool run does not hold up
  // a connect or a removal.
  auto client = co_await client_for(server_id);
  if (!client) co_return tl::unexpected(server_not_found(server_id));
  auto result = co_await client->call_tool(std::move(tool_name), std::move(arguments));
  if (!result) co_return tl::unexpected(co_await request_failure(Kind::ToolExecutionError, server_id, result.error()));
  co_return std::move(*result);
}

async::Task<tl::expected<Json, MCPError>> MCPManager::call_tool_by_name(std::string tool_name,
                                                                        std::optional<Json> arguments) {
  LOG_DEBUG("Finding and calling tool '{}' across all servers", clip_for_log(tool_name));
  // Works on a snapshot, so the chosen server may be disconnected before the call reaches it;
  // call_tool then returns the failure.
  const auto snapshot = co_await get_all_servers();
  std::vector<std::string> seen;
  for (const auto& server : snapshot.servers) {
    if (server.state.connection_status != ConnectionStatus::Connected) continue;
    for (const auto& tool : server.state.available_tools) {
      const auto name = tool_name_of(tool);
      // If two connected servers offer the same name, the first in the registry's order gets the
      // call. Moving the arguments inside the loop does no harm, because this return leaves it.
      if (name == tool_name) co_return co_await call_tool(server.config.id, std::move(tool_name), std::move(arguments));
      seen.push_back(clip_for_log(name));
    }
  }
  // Each name clipped, and the whole list too: a server may list thousands.
  const auto message = fmt::format("Tool '{}' not found. Available tools: {}", clip_for_log(tool_name),
                                   clip_for_log(fmt::format("{}", fmt::join(seen, ", ")), kToolListLogLimit));
  LOG_ERROR("Tool not found: {}", message);
  co_return tl::unexpected(MCPError(Kind::ToolExecutionError, message));
}

async::Task<tl::expected<Json, MCPError>> MCPManager::get_prompt(std::string server_id, std::string prompt_name,
                                                                 std::optional<Json> arguments) {
  LOG_DEBUG("Getting prompt '{}' from server '{}'", clip_for_log(prompt_name), clip_for_log(server_id));
  auto client = co_await client_for(server_id);
  if (!client) co_return tl::unexpected(server_not_found(server_id));
  auto result = co_await client->get_prompt(std::move(prompt_name), std::move(arguments));
  // Prompts share the kind of resources, so the text of a failed prompt request starts with
  // "Resource error: ".
  if (!result) co_return tl::unexpected(co_await request_failure(Kind::ResourceError, server_id, result.error()));
  co_return std::move(*result);
}

async::Task<tl::expected<Json, MCPError>> MCPManager::read_resource(std::string server_id, std::string uri) {
  LOG_DEBUG("Reading resource '{}' from server '{}'", clip_for_log(uri), clip_for_log(server_id));
  auto client = co_await client_for(server_id);
  if (!client) co_return tl::unexpected(server_not_found(server_id));
  auto result = co_await client->get_resource(std::move(uri));
  if (!result) co_return tl::unexpected(co_await request_failure(Kind::ResourceError, server_id, result.error()));
  co_return std::move(*result);
}

// Checks copies of the clients one after another, without the lock. A server that has no client is
// missing from the result instead of being listed as false.
async::Task<std::vector<std::pair<std::string, bool>>> MCPManager::health_check_all() {
  std::vector<std::pair<std::string, MCPClient>> live;
  {
    auto guard = co_await clients_->lock.read();
    for (const auto& [id, client] : clients_->map) live.emplace_back(id, client);
  }
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [id, client] : live) out.emplace_back(id, co_await client.health_check());
  co_return out;
}

}  // namespace velkin::mcp
