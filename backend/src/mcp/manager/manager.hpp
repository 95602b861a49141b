#pragma once
// The registry of MCP servers: for every server id its configuration, its live client
// and its state, each map behind its own asynchronous read-write lock.
//
// Locks. Whoever holds more than one map lock takes them in the order configurations,
// states, clients. No lock is held across a network wait: requests work on a copy of the
// client (copies share the session), taken under a short read of the client map; a
// connect opens its session with no lock held and stores the result under one short hold
// of the maps. Every network wait is bounded by the server's timeout (`server_timeout`:
// its `timeoutSeconds`, else the last `globalTimeout` seen, else 30 s), so a server that
// never answers delays nobody but its own callers, and them only until its timeout.
//
// Generations. Each registered configuration has a generation, renewed whenever what a
// connection depends on changes (url, enabled, autoReconnect, reconnectDelay,
// timeoutSeconds) and whenever the server is registered anew. A connect remembers the
// generation it started with; if it has changed by the time the attempt ends (the url was
// edited while a reconnect to the old one was in flight, the server was removed), the
// result is stale: a new session is closed and dropped, a failure marks nothing. The
// connection changes that a configuration update plans (update_server, the
// reconciliation) carry out only while their generation is still current, so a later
// update always has the last word.
//
// Lost connections. A session that loses its connection for good (its stream broke and
// could not be reopened, or the server went silent; see protocol/client_session.hpp) is
// no longer connected: the server is marked "failed" (while it still says "connected"
// under the same generation) and, as a disconnect leaves it, keeps no serverInfo and no
// tools, resources or prompts, so nothing offers them until it is connected again; the
// status event is emitted, requests fail at once naming the server, and the
// auto-reconnect task takes it up from there.
//
// Tool-list notices. A server that sends "notifications/tools/list_changed" has its tools
// listed again at once (one listing at a time per session, one more when notices came
// meanwhile, none before the connect has cached its first lists); a list that differs in
// anything is stored with lastToolsRefresh and announced. The 30 s poll stays for servers
// that announce changes but send no notices.
//
// Servers of this program. An entry whose server is part of this program (the built-in
// launcher server) is connected only while that server runs: at any other time only a
// stranger could answer on its port. While it is reported down, connecting it fails at
// once with the reason and opens nothing, the auto-reconnect task passes it over, and
// its state reads "failed" with the reason as lastError when the server could not start
// ("disconnected" when it was stopped). Reported up, it is connected again. An entry
// nobody reports on is connected as any other.
//
// Copies. A manager is a set of shared handles: the background tasks work on copies of
// them, so they see and change the same maps. Nothing here takes the outer lock of
// `MCPAppState`; callers do (see state.hpp).
//
// Status event. "mcp-server-status-changed" carries the snapshot of all servers and is
// sent only when an application handle is set; connecting, disconnecting, a lost
// connection, the background tasks and the reconciliation send it, registering a server
// does not.
//
// Every operation is a coroutine for the worker pool and is safe to run concurrently with
// any other. Log lines use the target "velkin_lib::mcp::manager"; values from callers and
// peers in them (and in error texts) are clipped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "async/rw_lock.hpp"
#include "framework/app_handle.hpp"
#include "mcp/client/client.hpp"
#include "mcp/error.hpp"
#include "mcp/types.hpp"

namespace velkin::mcp {

using ConfigMap = std::unordered_map<std::string, MCPServerConfig>;
using StateMap = std::unordered_map<std::string, MCPServerState>;
using ClientMap = std::unordered_map<std::string, MCPClient>;

// A map and the lock that guards it.
template <class Map>
struct Guarded {
  async::RwLock lock;
  Map map;
};

// Why a server of this program does not run (see above).
struct LocalServerDown {
  std::string reason;   // the start's error, or why it does not run
  bool failed = false;  // it could not start (rather than was stopped)
};

// The configurations with their generations (see above), and the servers of this
// program that are down. Read under either mode of `lock`, change under the write lock.
struct ConfigRegistry {
  async::RwLock lock;
  ConfigMap map;
  std::unordered_map<std::string, std::uint64_t> generations;
  std::uint64_t last_generation = 0;
  std::unordered_map<std::string, LocalServerDown> down;  // by id, registered or not

  // Stores `config` under `id`, renewing the generation when the server is new or a
  // field a connection depends on changed.
  void store(const std::string& id, MCPServerConfig config);
  void erase(const std::string& id);
  std::optional<std::uint64_t> generation(const std::string& id) const;
  // A registered server's generation renewed: whatever was under way for it is stale.
  void renew(const std::string& id);
  // The state a server gets when it is registered: the default one, or "failed" with its
  // reason while it is a server of this program that could not start.
  MCPServerState fresh_state(const std::string& id) const;
};

// How `connect_all` goes through its servers.
enum class ConnectPace : std::uint8_t { OneAtATime, AllAtOnce };

// What a reconciliation decided under the registry's locks, for the steps that follow
// without them (connections, events).
struct SettingsPlan {
  struct Listed {
    MCPServerConfig config;
    std::optional<MCPServerConfig> previous;  // what was registered under its id before
    std::uint64_t generation = 0;
  };
  struct Dropped {
    std::string id;
    std::optional<MCPClient> client;  // its live client, taken out of the registry
  };
  std::vector<Listed> listed;  // one per id, in list order; the last entry of an id wins
  std::vector<Dropped> dropped;
};

// What `shutdown` uses to end the background tasks: they stop pausing once `wake` is set,
// and the last to end sets `ended`.
struct BackgroundTasks;

struct ManagerOptions {
  // Pause before each pass of the two background tasks.
  std::chrono::milliseconds tools_poll_period{std::chrono::seconds(30)};
  std::chrono::milliseconds reconnect_period{std::chrono::seconds(30)};
  // How sessions are opened; empty: the protocol layer's.
  SessionOpener open_session;
};

// The system's own launcher server, registered at start-up as "app-launcher-mcp"
// (builtIn true, enabled, auto-reconnect with 5 s delay, 30 s timeout).
inline constexpr std::string_view kBuiltInServerId = "app-launcher-mcp";
inline constexpr std::string_view kBuiltInServerUrl = "http://localhost:1228/applauncher/sse";
MCPServerConfig builtin_server_config(std::string url = std::string(kBuiltInServerUrl));

class MCPManager {
 public:
  explicit MCPManager(ManagerOptions options = {});

  // The handle the status event is emitted through; it must outlive the manager's tasks.
  void set_app_handle(framework::AppHandle& app);
  framework::AppHandle* app_handle() const { return app_; }

  // --- registry ---------------------------------------------------------------------
  // Stores a copy under its id (replacing one stored there) and a fresh state
  // (`ConfigRegistry::fresh_state`, replacing that too); a live client stays. Emits
  // nothing, validates nothing.
  async::Task<void> add_server(MCPServerConfig config);
  // Copies of every configuration, in the map's (unspecified) order.
  async::Task<std::vector<MCPServerConfig>> get_server_configs() const;
  // A copy of every stored state, ids without configuration included, nothing adjusted.
  async::Task<StateMap> get_all_session_states() const;
  // One entry per configuration (the default state where none is stored); a server with a
  // connected client is reported and counted as "connected" whatever its stored status.
  async::Task<AllMCPServersResponse> get_all_servers() const;
  // A client is stored under the id and holds the server's InitializeResult.
  async::Task<bool> is_server_connected(std::string server_id) const;

  // --- connections ------------------------------------------------------------------
  // Marks the server "connecting", opens a session to its url, then stores the client,
  // marks it "connected" (lastConnected now, reconnectAttempts 0, serverInfo) and caches
  // the first page of its tools, resources and prompts (a failed list leaves its list
  // empty); or marks it "failed". Emits the status event either way. Errors:
  //   NotFound "Server config for <id> not found": no configuration (nothing changed,
  //     nothing emitted), or it was removed while the session was being opened (the new
  //     session is closed, never stored);
  //   ConnectionError "The configuration of server <id> changed while connecting": the
  //     result was stale (the new session is closed, nothing changed, nothing emitted);
  //   ConnectionError holding the display text of the client's error (a stale failure
  //     changes nothing either), kept as the state's lastError;
  //   ConnectionError holding the reason its own server does not run (a server of this
  //     program reported down): nothing is opened, the state is "failed" with the reason.
  async::Task<tl::expected<void, MCPError>> connect_server(std::string server_id);
  // Removes the live client and closes its session (unless a request in flight still
  // holds it: then the session ends with that request), resets the state to
  // "disconnected" with no serverInfo and empty lists, and emits. Succeeds for unknown ids.
  // A failure to end the session: ConnectionError with the cancel error's display text;
  // the state is then left as it was and nothing is emitted.
  async::Task<tl::expected<void, MCPError>> disconnect_server(std::string server_id);
  // Disconnects every server with a live client, concurrently; failures are logged only.
  async::Task<void> disconnect_all();
  // Connects every enabled server without a connected client, one after the other or all
  // at once. ConnectionError "Failed to connect to any MCP servers" when there were
  // candidates and none connected.
  async::Task<tl::expected<void, MCPError>> connect_all(ConnectPace pace = ConnectPace::OneAtATime);
  // Disconnects, then forgets the configuration and state (and closes a client that a
  // connect stored meanwhile). Fails only as the disconnect does.
  async::Task<tl::expected<void, MCPError>> remove_server(std::string server_id);

  // --- requests ---------------------------------------------------------------------
  // Only live clients are consulted: without one, ConfigurationError "Server not found: "
  // + id. A client error is wrapped once more: ToolExecutionError (tools) or ResourceError
  // (prompts, resources) holding its display text; a client no longer connected stands
  // there as ConnectionError "Server '<name>' (<id>) is not connected". Results come back
  // as the server sent them; "isError" true is a success.
  async::Task<tl::expected<Json, MCPError>> call_tool(std::string server_id, std::string tool_name,
                                                      std::optional<Json> arguments);
  // Calls the tool on the first connected server of the snapshot that lists it (exact
  // name); ToolExecutionError "Tool '<name>' not found. Available tools: <names>" else.
  async::Task<tl::expected<Json, MCPError>> call_tool_by_name(std::string tool_name, std::optional<Json> arguments);
  async::Task<tl::expected<Json, MCPError>> get_prompt(std::string server_id, std::string prompt_name,
                                                       std::optional<Json> arguments);
  async::Task<tl::expected<Json, MCPError>> read_resource(std::string server_id, std::string uri);
  // Probes every live client with one "tools/list", one after the other, each within its
  // timeout. Servers without a live client are absent. Changes no state.
  async::Task<std::vector<std::pair<std::string, bool>>> health_check_all();

  // --- servers of this program ------------------------------------------------------
  // The server behind `server_id` does not run (see above): its generation is renewed,
  // its session closed, its state reset (and marked "failed" with the reason when it
  // could not start) and, when it is registered, the status event emitted.
  async::Task<void> local_server_down(std::string server_id, LocalServerDown why);
  // It runs again: a server reported down is reset to "disconnected" and, when it is
  // registered and enabled, connected in a task of its own (this returns at once).
  async::Task<void> local_server_up(std::string server_id);

  // --- settings ---------------------------------------------------------------------
  // Stores `config` under `server_id` (its `id` rewritten to the key) and acts on what
  // changed against the configuration stored before: `enabled` turned on connects, turned
  // off disconnects; for a server that stays enabled a change of url, autoReconnect,
  // reconnectDelay or timeoutSeconds reconnects. Failures are logged only.
  async::Task<void> update_server(std::string server_id, MCPServerConfig config);
  // Brings the registry in line with `settings.servers` (in list order; an id listed
  // twice counts once, with its last entry): keeps the built-in entries (builtIn true),
  // drops every other server not listed and disconnects exactly those, stores the listed
  // configurations (new ones "disconnected", not connected) and applies `update_server`'s
  // rules to the known ones. Emits once per listed server, then once per built-in entry.
  // Always succeeds. Two steps, for callers that hold a lock over the first only:
  //   reconcile_registry changes the maps in one step under their write locks (so
  //     whatever else changed a state meanwhile is kept), taking the dropped servers'
  //     clients out; no network wait;
  //   carry_out closes those clients, makes the planned connection changes and emits.
  async::Task<tl::expected<void, MCPError>> update_from_settings(const MCPSettings& settings);
  async::Task<SettingsPlan> reconcile_registry(const MCPSettings& settings);
  async::Task<void> carry_out(SettingsPlan plan);
  // Start-up: starts the background tasks, registers `builtin`, then every listed server
  // that is not connected already. Does not connect. Always succeeds.
  async::Task<tl::expected<void, MCPError>> initialize_with_settings(const MCPSettings& settings,
                                                                     MCPServerConfig builtin = builtin_server_config());
  // The `globalTimeout` that servers without a `timeoutSeconds` use.
  void set_global_timeout(std::uint64_t seconds);
  std::uint64_t global_timeout() const;

  // --- background tasks -------------------------------------------------------------
  // Starts the tools polling task, then the auto-reconnect task, on `executor`; each
  // waits its period before every pass and runs until the process ends. Every call starts
  // another pair.
  void start_background_tasks(async::Executor executor);
  void start_tools_polling_task(async::Executor executor);
  void start_auto_reconnect_task(async::Executor executor);
  // One pass of the reconnect work, now: every enabled, auto-reconnecting server in the
  // "failed" state is connected in turn, each attempt followed by its reconnectDelay.
  async::Task<void> trigger_immediate_reconnect();

  // Ends the manager's work before its runtime goes: the background tasks are told to
  // stop and awaited (a pass in flight finishes, bounded by its servers' timeouts), then
  // every session is closed. Tasks started later return at once. A session's waiters are
  // owned by the session, so one left open when the runtime stops is never freed.
  async::Task<void> shutdown();
  // Enabled and "connected" with serverInfo.capabilities.tools.listChanged true.
  static std::vector<std::string> select_polling_candidates(const ConfigMap& configs, const StateMap& states);
  // (id, reconnectDelay) of every enabled, auto-reconnecting server in the "failed" state.
  static std::vector<std::pair<std::string, std::uint64_t>> select_reconnect_candidates(const ConfigMap& configs,
                                                                                       const StateMap& states);

 private:
  MCPManager(const MCPManager&) = default;  // the tasks' copies of the shared handles
  MCPManager(std::shared_ptr<ConfigRegistry> configs, std::shared_ptr<Guarded<ClientMap>> clients,
             std::shared_ptr<Guarded<StateMap>> states, framework::AppHandle* app,
             std::shared_ptr<std::atomic<std::uint64_t>> global_timeout, std::shared_ptr<const ManagerOptions> options,
             std::shared_ptr<BackgroundTasks> background);

  // What a connect attempt came to; `stale`: its configuration changed meanwhile (or, for
  // a planned one, before it began), so it changed nothing.
  struct Attempt {
    tl::expected<void, MCPError> result;
    bool stale = false;
  };
  // The handles without ownership, for the lost-connection callback a session keeps.
  struct WeakHandles {
    std::weak_ptr<ConfigRegistry> configs;
    std::weak_ptr<Guarded<ClientMap>> clients;
    std::weak_ptr<Guarded<StateMap>> states;
    std::weak_ptr<std::atomic<std::uint64_t>> global_timeout;
    std::weak_ptr<const ManagerOptions> options;
    std::weak_ptr<BackgroundTasks> background;
    framework::AppHandle* app = nullptr;
  };
  WeakHandles weak_handles() const;
  // A manager on those handles; null once the manager they came from is gone.
  static std::unique_ptr<MCPManager> from(const WeakHandles& handles);
  // Marks the server "failed" when its stored, lost client is of this generation.
  static async::Task<void> connection_lost(MCPManager self, std::string server_id, std::uint64_t generation,
                                           std::string why);
  // The notices of one session (defined with the manager's operations).
  struct ToolsWatch;
  // Lists the tools again after a notice, as long as notices keep coming.
  static async::Task<void> follow_tool_changes(MCPManager self, std::string server_id, std::uint64_t generation,
                                               std::shared_ptr<ToolsWatch> watch);
  async::Task<void> refresh_tools_on_notice(std::string server_id, std::uint64_t generation);

  // `expected`: connect only while the configuration is of that generation.
  async::Task<Attempt> attempt_connect(std::string server_id, std::optional<std::uint64_t> expected);
  async::Task<tl::expected<void, MCPError>> disconnect_at(std::string server_id, std::optional<std::uint64_t> expected);
  async::Task<tl::expected<void, MCPError>> fetch_all_for_server(std::string server_id, std::uint64_t generation);
  async::Task<std::optional<MCPClient>> client_for(const std::string& server_id) const;
  // A request's failure on `server_id`'s client, wrapped as `kind`.
  async::Task<MCPError> request_failure(MCPError::Kind kind, const std::string& server_id,
                                        const MCPError& client_error) const;
  async::Task<void> announce(std::string server_id) const;
  async::Task<void> apply_update(const std::string& server_id, const std::optional<MCPServerConfig>& previous,
                                 const MCPServerConfig& config, std::uint64_t generation);
  async::Task<void> poll_tools_once();
  async::Task<void> reconnect_pass(bool immediate);
  static async::Task<void> tools_polling_loop(MCPManager self);
  static async::Task<void> auto_reconnect_loop(MCPManager self);
  // Pauses a background task for `period`; false once the manager is shutting down.
  async::Task<bool> pause_unless_stopping(std::chrono::milliseconds period) const;
  void spawn_background(async::Executor executor, async::Task<void> (*loop)(MCPManager), std::string name);

  static constexpr std::string_view kLogTarget = "velkin_lib::mcp::manager";

  std::shared_ptr<ConfigRegistry> server_configs_;
  std::shared_ptr<Guarded<ClientMap>> clients_;
  std::shared_ptr<Guarded<StateMap>> server_states_;
  framework::AppHandle* app_ = nullptr;
  std::shared_ptr<std::atomic<std::uint64_t>> global_timeout_;
  std::shared_ptr<const ManagerOptions> options_;
  std::shared_ptr<BackgroundTasks> background_;
};

}  // namespace velkin::mcp
