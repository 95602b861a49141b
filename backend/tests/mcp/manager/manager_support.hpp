#pragma once
// What the manager and command suites share: server configurations, a manager wired to a
// headless application that records the status events, and the peers' control state.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/drive.hpp"
#include "framework/headless/headless_app.hpp"
#include "mcp/events.hpp"
#include "mcp/manager/manager.hpp"
#include "support/node_peer.hpp"

namespace velkin::mcp::test {

using namespace std::chrono_literals;
using testing::NodePeer;

// An enabled server without auto-reconnect, with a 10 s bound on its waits.
inline MCPServerConfig server(std::string id, std::string url) {
  MCPServerConfig c;
  c.name = "Server " + id;
  c.id = std::move(id);
  c.url = std::move(url);
  c.enabled = true;
  c.timeout_seconds = 10;
  return c;
}

// The ids of a list of server configurations.
inline std::set<std::string> ids_of(const std::vector<MCPServerConfig>& configs) {
  std::set<std::string> out;
  for (const auto& c : configs) out.insert(c.id);
  return out;
}

// A port nothing listens on: bound, then released.
std::string refused_url();

// The status events an application received, as their payloads, in order.
class EventLog {
 public:
  explicit EventLog(framework::AppHandle& app) {
    app.listen(std::string(kServerStatusEvent), [this](const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
    });
  }
  std::vector<Json> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() const { return all().size(); }
  Json last() const {
    auto a = all();
    return a.empty() ? Json() : a.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> events_;
};

// The entry of `id` in a snapshot's JSON, or null.
Json entry(const Json& snapshot, std::string_view id);

// Messages the SDK peer received with this method, in order.
std::vector<Json> received(const NodePeer& peer, std::string_view method);
// The SDK peer's sessions whose event stream is still open.
std::size_t open_sessions(const NodePeer& peer);

// Waits until `pred` holds; the guard only catches hangs.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds guard = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct Fakes {
  bool initialized = true;
  bool close_fails = false;
  bool list_changed = false;  // the initialize result announces tool-list changes
  // What tools/list answers with; a peer's list need not be well formed.
  Json tools = Json::array({Json{{"name", "t"}}});
};

// A session for the paths no real peer takes: no handshake result, a loop that cannot be
// ended, answers of the wrong shape, tool lists of the wrong shape. Reads `fakes` on every
// call, so a test may change it meanwhile (from its own thread, between passes).
class FakeSession final : public protocol::ClientSession {
 public:
  FakeSession(std::string url, std::shared_ptr<Fakes> fakes) : ClientSession(std::move(url)), fakes_(std::move(fakes)) {}

  std::optional<Json> initialize_result() const override {
    if (!fakes_->initialized) return std::nullopt;
    Json capabilities = Json::object();
    if (fakes_->list_changed) capabilities["tools"] = Json{{"listChanged", true}};
    return Json{{"protocolVersion", "2025-03-26"}, {"capabilities", capabilities},
                {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
  }
  async::Task<tl::expected<Json, protocol::RequestError>> request(std::string method, std::optional<Json>) override {
    if (method == "tools/list") {
      std::lock_guard lock(mutex_);
      co_return Json{{"tools", fakes_->tools}};
    }
    if (method == "resources/list") co_return Json{{"resources", Json::array()}};
    if (method == "prompts/list") co_return Json{{"prompts", Json::array()}};
    // An answer of the wrong shape.
    co_return Json{{"unexpected", true}};
  }
  async::Task<tl::expected<void, protocol::RequestError>> notify(std::string, std::optional<Json>) override {
    co_return tl::expected<void, protocol::RequestError>{};
  }
  async::Task<void> close() override {
    if (fakes_->close_fails) throw std::runtime_error("loop task aborted");
    co_return;
  }

  // Held while a test changes `Fakes::tools`.
  static inline std::mutex mutex_;

 private:
  std::shared_ptr<Fakes> fakes_;
};

// Sessions that never touch the network: opened at once, answering the three lists.
inline ManagerOptions fake_options(std::shared_ptr<Fakes> fakes) {
  ManagerOptions o;
  o.open_session = [fakes](async::Executor, std::string url, protocol::SessionOptions)
      -> async::Task<tl::expected<std::shared_ptr<protocol::ClientSession>, protocol::OpenError>> {
    co_return std::make_shared<FakeSession>(url, fakes);
  };
  return o;
}

// A manager that emits through a headless application, on a runtime of its own.
class ManagerTest : public ::testing::Test {
 protected:
  explicit ManagerTest(ManagerOptions options = {}) : manager_(std::move(options)) { manager_.set_app_handle(app_); }
  // Sessions and tasks end before the runtime does.
  ~ManagerTest() override { run(manager_.shutdown()); }

  void SetUp() override { VELKIN_SKIP_WITHOUT_NODE_PEERS(); }

  template <class T>
  T run(async::Task<T> task) {
    return async::test::run_on(runtime_.executor(), std::move(task));
  }

  // Registers and connects; fails the test when the connection fails.
  void connect(const MCPServerConfig& config) {
    run(manager_.add_server(config));
    auto r = run(manager_.connect_server(config.id));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  MCPServerState state_of(const std::string& id) { return run(manager_.get_all_session_states()).at(id); }
  Json snapshot() { return run(manager_.get_all_servers()).to_json(); }

  framework::HeadlessApp app_;
  EventLog events_{app_};
  async::Runtime runtime_{4, 1};  // stops before the application goes
  MCPManager manager_;
};

}  // namespace velkin::mcp::test
