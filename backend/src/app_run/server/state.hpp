#pragma once
// The application catalogue's shared state: the discovery engine, the launcher, the
// registry, the slot of the built-in MCP server and the discovery-in-progress flag, each
// behind its own async read-write lock and held by a shared pointer, so copies of the
// state share all five. The set-up hook creates it once; the commands receive it.
//
// Discovery runs (the periodic task and the immediate one of `refresh_apps`) claim the
// flag with one test-and-set under one write hold, so two claims never both pass, and no
// task holds the flag while it sleeps: a status query never waits behind a sleeping task.
// A run holds the engine for its scan, then replaces the registry under one write hold,
// then hands the slot's server a fresh tool list (slot read, then registry read, then the
// server's own lock), then clears the flag.
//
// The server's copy (`server_copy`) shares the engine, launcher and registry, but has an
// empty slot and a flag of its own: tool calls launch from the catalogue's registry, and
// the server never reaches itself.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "app_run/discovery.hpp"
#include "app_run/executor.hpp"
#include "app_run/manager.hpp"
#include "app_run/server/mcp_server.hpp"
#include "async/rw_lock.hpp"
#include "async/runtime.hpp"
#include "errors/backend_error.hpp"
#include "framework/app_handle.hpp"

namespace velkin::app_run {

template <class T>
struct Guarded {
  template <class... A>
  explicit Guarded(A&&... args) : value(std::forward<A>(args)...) {}

  async::RwLock lock;
  T value;
};

struct DiscoveryTimings {
  std::chrono::milliseconds period{std::chrono::seconds(1800)};  // after each periodic run
  std::chrono::milliseconds retry{std::chrono::seconds(60)};     // while another run is going
};

struct AppRunOptions {
  async::Executor worker;    // where the discovery tasks and the server run
  async::Executor blocking;  // the runtime's blocking pool (records, child waits)
  // Where discovery looks; absent: the platform's folders. Tests give fixture folders.
  std::optional<DiscoverySources> sources;
  DiscoveryTimings timings;
  // Classifies new applications; given whether or not a model is usable now, since every
  // run asks it. Null: nothing is classified.
  std::shared_ptr<const llm::LLMService> llm_service;
};

class AppRunState {
 public:
  static constexpr std::string_view kLogTarget = "velkin_lib::app_run";

  // Over the per-user cache; fails with a GeneralError holding the cache's error text.
  static tl::expected<std::shared_ptr<AppRunState>, errors::BackendError> create(AppRunOptions options);
  AppRunState(AppDiscovery discovery, AppExecutor executor, async::Executor worker, DiscoveryTimings timings = {});

  std::shared_ptr<Guarded<AppDiscovery>> discovery;
  std::shared_ptr<Guarded<AppExecutor>> executor;
  std::shared_ptr<Guarded<AppManager>> manager;
  std::shared_ptr<Guarded<std::optional<AppLauncherMCPServer>>> mcp_server;
  std::shared_ptr<Guarded<bool>> is_discovering;

  const async::Executor& worker() const { return worker_; }

  // The application handle, set once by start-up.
  void set_app_handle(framework::AppHandle* app) { app_->store(app); }
  framework::AppHandle* app_handle() const { return app_->load(); }

  // Shares discovery, executor, manager and the handle; a new empty slot (with no run
  // listener), a new flag.
  std::shared_ptr<Guarded<AppRunState>> server_copy() const;

  // Puts `server` into the slot, with the slot's run listener; the server it held is
  // stopped first (outside the slot's lock), so its port is free and no stale listener
  // serves an old tool list.
  async::Task<void> replace_server(AppLauncherMCPServer server) const;
  // Who follows the slot's server, whichever it is: given to the one there now and to
  // every later one. Set by start-up.
  async::Task<void> set_server_listener(AppLauncherMCPServer::RunListener listener) const;

  // One more periodic discovery task; returns at once.
  void start_background_discovery() const;
  // "Immediate app discovery triggered" (a run has been started) or "Discovery already
  // in progress".
  async::Task<std::string> refresh_apps() const;
  async::Task<bool> is_discovery_running() const;

 private:
  async::Executor worker_;
  DiscoveryTimings timings_;
  // Guarded by the slot's lock.
  std::shared_ptr<AppLauncherMCPServer::RunListener> server_listener_ =
      std::make_shared<AppLauncherMCPServer::RunListener>();
  std::shared_ptr<std::atomic<framework::AppHandle*>> app_ = std::make_shared<std::atomic<framework::AppHandle*>>(nullptr);
};

}  // namespace velkin::app_run
