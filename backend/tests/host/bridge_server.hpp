#pragma once
// The test host's server: HTTP for the built front end and a WebSocket that carries the
// page bridge, on 127.0.0.1 at a port the system picks.
//
// GET serves the files of the front end's folder, index.html with the bridge script
// injected first, and the bridge script itself at /__velkin_test_bridge.js. Nothing
// outside the folder is served. /__velkin_windows?token=<token> answers `window_states`.
//
// The socket at /bridge opens only with the run's token and the Origin
// "http://127.0.0.1:<port>". Each connection is one page of the window its `window`
// parameter names. Its invokes go to `HeadlessApp::invoke_from_page`, and the reply goes
// back when the responder fires on the main thread, after the events emitted before it, as
// in the GTK layer; its listen/unlisten calls, if the access policy lets
// that window listen, record subscriptions of that connection, which `deliver` serves.
//
// Threads: every connection runs on a strand of the worker pool. `deliver` and `stop` may
// be called from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "framework/headless/headless_app.hpp"

namespace velkin::test_host {

namespace detail {
struct BridgeShared;
}

class BridgeServer {
 public:
  struct Config {
    std::filesystem::path dist;  // canonical
    std::string bridge_script;   // the page-side script's text
    std::string token;
    // The windows' states as JSON, for tests; called on a worker thread.
    std::function<framework::Json()> window_states;
  };

  // Listens at once; fails with the reason when the port cannot be bound. `app` must
  // outlive the server.
  static tl::expected<std::unique_ptr<BridgeServer>, std::string> start(async::Executor executor,
                                                                        framework::HeadlessApp& app, Config config);
  ~BridgeServer();  // stops
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  std::uint16_t port() const;

  // Sends an event to every page subscribed to it, once per page.
  void deliver(const std::string& event, const framework::Json& payload);

  // Stops accepting and closes every connection, waiting (a few seconds at most) until
  // their sessions have ended. Replies still in flight afterwards are dropped.
  void stop();

 private:
  explicit BridgeServer(std::shared_ptr<detail::BridgeShared> shared);

  std::shared_ptr<detail::BridgeShared> shared_;
};

}  // namespace velkin::test_host
