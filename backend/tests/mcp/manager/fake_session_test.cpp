// Paths no real peer takes: a session without a handshake result, a session that cannot
// be ended, a tool list of the wrong shape; and the snapshots a tool refresh leaves alone.
#include "mcp/manager/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "mcp/manager/manager_support.hpp"
#include "utils/json/write.hpp"

namespace velkin::mcp::test {
namespace {

class FakeSessionTest : public ManagerTest {
 protected:
  // The base is built before any member of this class, so the fakes it receives must already
  // exist. That is why fakes_ is static.
  FakeSessionTest() : ManagerTest(fake_options(fakes_)) {}
  void SetUp() override {}
  static inline std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
  // The fakes are shared by all tests of this class. Resetting the object behind the pointer, and
  // not the pointer itself, gives the next test default settings.
  void TearDown() override { *fakes_ = Fakes{}; }
};

// When closing fails, the manager gives up the disconnect before it changes anything: the status
// stays Connected and no event is sent, so the state still matches the session that is open.
TEST_F(FakeSessionTest, ASessionThatCannotBeEndedKeepsTheServersState) {
  fakes_->close_fails = true;
  connect(server("a", "http://fake.invalid/sse"));
  const auto before = events_.count();
  auto r = run(manager_.disconnect_server("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Connection error: Connection error: Failed to cancel service: loop task aborted");
  EXPECT_EQ(state_of("a").connection_status, ConnectionStatus::Connected);
  EXPECT_EQ(events_.count(), before);
  // Removal fails the same way and keeps the registration.
  run(manager_.add_server(server("b", "http://fake.invalid/sse")));
  ASSERT_TRUE(run(manager_.connect_server("b")));
  // Removal has to end the session first. As that fails, both "a" and "b" must still be
  // registered, hence the 2 below.
  EXPECT_FALSE(run(manager_.remove_server("b")));
  EXPECT_EQ(run(manager_.get_server_configs()).size(), 2u);
  // disconnect_all logs such failures and succeeds.
  run(manager_.disconnect_all());
}

// Here the session opens but has no handshake result. The connect reports an error although the
// stored status is already Connected, so the status alone does not tell whether a server can be
// used.
TEST_F(FakeSessionTest, ASessionWithoutAHandshakeResultIsNotConnected) {
  fakes_->initialized = false;
  run(manager_.add_server(server("a", "http://fake.invalid/sse")));
  auto r = run(manager_.connect_server("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Connection error: Server not connected");
  EXPECT_EQ(state_of("a").connection_status, ConnectionStatus::Connected);  // as stored; no lists, no event
  EXPECT_EQ(events_.count(), 0u);
  // Looks at the session's handshake result as well as the stored status, and so do the three
  // calls below, which refuse before sending anything. The health check lists the server, but as
  // not healthy.
  EXPECT_FALSE(run(manager_.is_server_connected("a")));
  EXPECT_EQ(run(manager_.call_tool("a", "t", std::nullopt)).error().to_string(),
            "Tool execution error: Connection error: Server 'Server a' (a) is not connected");
  EXPECT_EQ(run(manager_.get_prompt("a", "p", std::nullopt)).error().to_string(),
            "Resource error: Connection error: Server 'Server a' (a) is not connected");
  EXPECT_EQ(run(manager_.read_resource("a", "x://y")).error().to_string(),
            "Resource error: Connection error: Server 'Server a' (a) is not connected");
  auto health = run(manager_.health_check_all());
  ASSERT_EQ(health.size(), 1u);
  EXPECT_FALSE(health[0].second);
}

// The fake answers successfully, but without the list each method requires. The manager checks the
// shape itself and reports an error, so a caller does not get a result without its content.
TEST_F(FakeSessionTest, AnAnswerOfTheWrongShapeIsAProtocolFailure) {
  connect(server("a", "http://fake.invalid/sse"));
  EXPECT_EQ(run(manager_.call_tool("a", "t", std::nullopt)).error().to_string(),
            "Tool execution error: Tool execution error: Failed to call tool: unexpected result: no `content` list");
  EXPECT_EQ(run(manager_.read_resource("a", "x://y")).error().to_string(),
            "Resource error: Resource error: Failed to read resource: unexpected result: no `contents` list");
}

// Counts the tool listings of the session it wraps.
class CountingSession final : public protocol::ClientSession {
 public:
  // Bases are initialised before members, so the address is read from inner before inner is moved
  // away.
  CountingSession(std::shared_ptr<protocol::ClientSession> inner, std::shared_ptr<std::atomic<int>> listings)
      : ClientSession(inner->url()), inner_(std::move(inner)), listings_(std::move(listings)) {}
  std::optional<Json> initialize_result() const override { return inner_->initialize_result(); }
  async::Task<tl::expected<Json, protocol::RequestError>> request(std::string method,
                                                                  std::optional<Json> params) override {
    // Counted before the request is passed on, so the number includes listings not yet answered.
    // The name is compared first because the next line moves it.
    if (method == "tools/list") ++*listings_;
    return inner_->request(std::move(method), std::move(params));
  }
  async::Task<tl::expected<void, protocol::RequestError>> notify(std::string method,
                                                                 std::optional<Json> params) override {
    return inner_->notify(std::move(method), std::move(params));
  }
  async::Task<void> close() override { return inner_->close(); }

 private:
  std::shared_ptr<protocol::ClientSession> inner_;
  // Shared with the test, which reads it from outside while the manager uses the session. It also
  // outlives the session.
  std::shared_ptr<std::atomic<int>> listings_;
};

// A notice that comes while the connection is being set up (the server's list changed
// during our handshake) is answered once the first lists are cached, not lost and not
// overwritten by them.
TEST(ToolNoticeDuringConnect, IsAnsweredOnceTheFirstListsAreCached) {
  auto fakes = std::make_shared<Fakes>();
  auto listings = std::make_shared<std::atomic<int>>(0);
  ManagerOptions options;
  // This lambda is itself a coroutine and reads its captures from the closure, so the closure must
  // outlive the task. It moves into the manager with the options and stays there for the whole
  // test.
  options.open_session = [fakes, listings](async::Executor, std::string url, protocol::SessionOptions o)
      -> async::Task<tl::expected<std::shared_ptr<protocol::ClientSession>, protocol::OpenError>> {
    // Called before the session is even handed over, the earliest moment a notice can come. The
    // manager has no session to list with yet and must remember the notice.
    o.on_tools_changed();
    co_return std::make_shared<CountingSession>(std::make_shared<FakeSession>(url, fakes), listings);
  };
  // Declared before the manager, so it is destroyed after it and the executor is there for as long
  // as the manager may need it.
  async::Runtime runtime(2, 1);
  MCPManager manager(std::move(options));
  auto run = [&runtime](auto task) { return async::test::run_on(runtime.executor(), std::move(task)); };
  run(manager.add_server(server("a", "http://fake.invalid/sse")));
  ASSERT_TRUE(run(manager.connect_server("a")));
  // The connect makes the first listing and the remembered notice the second. The refresh time
  // then proves that the second was handled as a refresh, since a connect does not set it. The
  // last check sees that one notice did not lead to a third listing.
  EXPECT_TRUE(eventually([&] { return listings->load() == 2; })) << listings->load();
  EXPECT_TRUE(eventually([&] { return run(manager.get_all_session_states()).at("a").last_tools_refresh.has_value(); }));
  EXPECT_EQ(listings->load(), 2);
  run(manager.shutdown());
}

// Loses its connection while it answers the first tools/list, and answers it only once
// `marked` has seen the manager mark the loss: lists that arrive after the loss.
class LosingSession final : public protocol::ClientSession {
 public:
  LosingSession(std::string url, std::shared_ptr<Fakes> fakes, protocol::SessionOptions options,
                std::function<async::Task<void>()> marked)
      : ClientSession(url), inner_(std::make_shared<FakeSession>(url, std::move(fakes))),
        options_(std::move(options)), marked_(std::move(marked)) {}
  // After the loss there is no handshake result any more, so the manager cannot take this session
  // for a usable one.
  std::optional<Json> initialize_result() const override {
    return lost_ ? std::nullopt : inner_->initialize_result();
  }
  async::Task<tl::expected<Json, protocol::RequestError>> request(std::string method,
                                                                  std::optional<Json> params) override {
    // The exchange lets only the first tools/list report the loss; later ones go straight to the
    // inner session. The flag is set before on_lost runs, so whoever reacts to the loss already
    // finds the session without a handshake result.
    if (method == "tools/list" && !lost_.exchange(true)) {
      options_.on_lost("the stream broke for the test");
      // Holds the answer back until the manager has stored the failure. Without this wait the
      // lists could arrive first, and the test would not reach the order it is about.
      co_await marked_();
    }
    co_return co_await inner_->request(std::move(method), std::move(params));
  }
  async::Task<tl::expected<void, protocol::RequestError>> notify(std::string, std::optional<Json>) override {
    co_return tl::expected<void, protocol::RequestError>{};
  }
  async::Task<void> close() override { co_return; }

 private:
  std::shared_ptr<FakeSession> inner_;
  protocol::SessionOptions options_;
  std::function<async::Task<void>()> marked_;
  std::atomic<bool> lost_{false};
};

TEST(ConnectionLostWhileListing, LeavesTheServerFailedWithNothingListed) {
  auto fakes = std::make_shared<Fakes>();
  // The callback needs the manager, but the manager is built from options that already contain the
  // callback. The slot breaks this circle: it starts empty and is filled before the first connect
  // uses it.
  std::shared_ptr<MCPManager*> slot = std::make_shared<MCPManager*>(nullptr);
  auto marked = [slot]() -> async::Task<void> {
    for (;;) {
      // Runs while connect_server is still waiting for its listing, so reading the states must not
      // wait for that connect to finish; otherwise neither would end.
      const auto states = co_await (*slot)->get_all_session_states();
      if (states.at("a").connection_status == ConnectionStatus::Failed) co_return;
      co_await async::sleep(5ms);
    }
  };
  ManagerOptions options;
  options.open_session = [fakes, marked](async::Executor, std::string url, protocol::SessionOptions o)
      -> async::Task<tl::expected<std::shared_ptr<protocol::ClientSession>, protocol::OpenError>> {
    co_return std::make_shared<LosingSession>(url, fakes, std::move(o), marked);
  };
  async::Runtime runtime(2, 1);
  MCPManager manager(std::move(options));
  *slot = &manager;
  auto run = [&runtime](auto task) { return async::test::run_on(runtime.executor(), std::move(task)); };
  run(manager.add_server(server("a", "http://fake.invalid/sse")));
  (void)run(manager.connect_server("a"));
  // By now the late lists have reached the manager. They must not be cached, nor turn the failed
  // server back into a connected one.
  const auto state = run(manager.get_all_session_states()).at("a");
  EXPECT_EQ(state.connection_status, ConnectionStatus::Failed);
  EXPECT_TRUE(state.available_tools.empty());
  EXPECT_EQ(state.server_info, nullptr);
  run(manager.shutdown());
}

ManagerOptions polling_fakes(std::shared_ptr<Fakes> fakes) {
  auto o = fake_options(std::move(fakes));
  o.tools_poll_period = 20ms;
  return o;
}

// A base of its own, so that the fakes exist before ManagerTest is built from them. Unlike the
// static fakes above, every test gets a fresh set.
struct WithFakes {
  std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
};

// Fake sessions, with the tools polling task run every 20 ms once a test starts it.
class PolledFakes : protected WithFakes, public ManagerTest {
 protected:
  PolledFakes() : ManagerTest(polling_fakes(fakes_)) {}
  void SetUp() override {}
};
using MalformedTools = PolledFakes;
using ToolRefresh = PolledFakes;

// Tools that are no objects, or whose name is no string: searching and polling go on,
// such a tool counts as nameless.
TEST_F(MalformedTools, NamesThatAreNoStringsNeitherThrowNorStopThePolling) {
  // Without this the fake server would not announce list changes, and the polling task would never
  // ask it.
  fakes_->list_changed = true;
  fakes_->tools = Json::parse(R"([{"name": 5}, "not an object", {"name": "ok"}])");
  connect(server("a", "http://fake.invalid/sse"));
  ASSERT_EQ(state_of("a").available_tools.size(), 3u);
  // The two tools without a usable name appear as empty entries, which gives ", , ok". They can be
  // counted in the message, but a search by name does not match them.
  EXPECT_EQ(run(manager_.call_tool_by_name("x", std::nullopt)).error().to_string(),
            "Tool execution error: Tool 'x' not found. Available tools: , , ok");

  manager_.start_tools_polling_task(runtime_.executor());
  {
    // The polling task may be reading the list on another thread. The block ends before the wait,
    // so the lock is free again when the next listing needs it.
    std::lock_guard lock(FakeSession::mutex_);
    fakes_->tools = Json::parse(R"([{"name": []}, {"name": "ok"}, {"name": "new"}])");
  }
  // Both lists have three entries, so the size alone would already fit the old one. The third
  // name, "ok" before and "new" after, shows that the refresh took place.
  ASSERT_TRUE(eventually([&] { return state_of("a").available_tools.size() == 3 &&
                                      state_of("a").available_tools[2]["name"] == "new"; }));
  // And again: the task is still there.
  {
    std::lock_guard lock(FakeSession::mutex_);
    fakes_->tools = Json::parse(R"([{"name": "ok"}])");
  }
  // A second change after the malformed lists: had the task ended on one of them, the list would
  // stay at three entries.
  EXPECT_TRUE(eventually([&] { return state_of("a").available_tools.size() == 1; }));
}

// Snapshots are values: a refresh that stores a new list leaves the snapshots and state
// copies taken before it as they were, and later ones show the new list.
TEST_F(ToolRefresh, ASnapshotKeepsTheListItWasTakenWith) {
  fakes_->list_changed = true;
  fakes_->tools = Json::parse(R"([{"name": "old", "description": "before"}])");
  connect(server("a", "http://fake.invalid/sse"));
  const auto before = run(manager_.get_all_servers());
  const auto states_before = run(manager_.get_all_session_states());
  // Written out before the refresh, as the text to compare with. Should the snapshot share its
  // list with the manager, writing it again later would give the new tools.
  const auto written_before = json::dump_compact(before.to_json());

  manager_.start_tools_polling_task(runtime_.executor());
  {
    std::lock_guard lock(FakeSession::mutex_);
    fakes_->tools = Json::parse(R"([{"name": "new"}, {"name": "newer"}])");
  }
  // Only once the new list is stored do the checks below mean anything; before that an unchanged
  // snapshot would prove nothing.
  ASSERT_TRUE(eventually([&] { return state_of("a").available_tools.size() == 2; }));
  EXPECT_EQ(json::dump_compact(before.to_json()), written_before);
  ASSERT_EQ(before.servers.size(), 1u);
  EXPECT_EQ(json::dump_compact(before.servers[0].state.available_tools.items()),
            R"([{"name":"old","description":"before"}])");
  // State copies follow the same rule as the server snapshot: this one still has its single tool
  // while the manager already holds two.
  EXPECT_EQ(states_before.at("a").available_tools.size(), 1u);
  const auto after = run(manager_.get_all_servers());
  EXPECT_EQ(json::dump_compact(after.servers[0].state.available_tools.items()), R"([{"name":"new"},{"name":"newer"}])");
}

}  // namespace
}  // namespace velkin::mcp::test
