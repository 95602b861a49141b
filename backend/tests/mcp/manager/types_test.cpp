/*
 * Pins down the exact JSON that server state and snapshots are written as, and the arithmetic of
 * the timeout and attempt limits. The state tests fill plain structs and look at what to_json()
 * gives, so a renamed key, a changed order or a null left out fails here. Each test builds its own
 * values and shares nothing with the others. Time enters only as fixed offsets from the epoch,
 * through at(), so no result depends on when the tests run.
 */
#include "mcp/types.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <type_traits>

#include "mcp/manager/limits.hpp"
#include "utils/json/write.hpp"

namespace velkin::mcp {
namespace {

using namespace std::chrono;

// The clock's tick may be coarser than a nanosecond, and that conversion needs an explicit cast.
// The nine-digit case below holds only where the tick is a nanosecond; a coarser one would cut off
// its last digits.
TimePoint at(nanoseconds since_epoch) { return TimePoint(duration_cast<TimePoint::duration>(since_epoch)); }

TEST(MCPTypes, DefaultStateIsWrittenWithEveryKeyInOrder) {
  // Compares the text rather than parsed values, so key order and the absence of whitespace count
  // too.
  EXPECT_EQ(json::dump_compact(MCPServerState{}.to_json()),
            R"({"connectionStatus":"disconnected","serverInfo":null,"availableTools":[],"availableResources":[],)"
            R"("availablePrompts":[],"lastConnected":null,"reconnectAttempts":0,"lastToolsRefresh":null,)"
            R"("lastError":null})");
  MCPServerState failed;
  failed.connection_status = ConnectionStatus::Failed;
  failed.last_error = "App Launcher MCP server error: Address already in use";
  EXPECT_EQ(failed.to_json()["lastError"], "App Launcher MCP server error: Address already in use");
}

TEST(MCPTypes, StatusesAreWrittenAsTheirNames) {
  const std::vector<std::pair<ConnectionStatus, std::string>> cases = {
      {ConnectionStatus::Disconnected, "disconnected"}, {ConnectionStatus::Connecting, "connecting"},
      {ConnectionStatus::Connected, "connected"},       {ConnectionStatus::Reconnecting, "reconnecting"},
      {ConnectionStatus::Failed, "failed"}};
  for (const auto& [status, name] : cases) {
    MCPServerState s;
    s.connection_status = status;
    EXPECT_EQ(s.to_json()["connectionStatus"], name);
  }
}

TEST(MCPTypes, TimesAreUtcWithTheShortestExactFraction) {
  struct Case {
    nanoseconds since_epoch;
    std::string text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 250 ms gives .250, not
  // .25, and one microsecond more needs all six digits of .250001.
  const std::vector<Case> cases = {
      {seconds(1'700'000'000), "2023-11-14T22:13:20Z"},
      {seconds(1'700'000'000) + milliseconds(250), "2023-11-14T22:13:20.250Z"},
      {seconds(1'700'000'000) + microseconds(250'001), "2023-11-14T22:13:20.250001Z"},
      {seconds(1'700'000'000) + nanoseconds(250'000'001), "2023-11-14T22:13:20.250000001Z"},
  };
  for (const auto& c : cases) {
    MCPServerState s;
    s.last_connected = at(c.since_epoch);
    s.last_tools_refresh = at(c.since_epoch);
    EXPECT_EQ(s.to_json()["lastConnected"], c.text);
    EXPECT_EQ(s.to_json()["lastToolsRefresh"], c.text);
  }
}

TEST(MCPTypes, SnapshotTimestampDropsTheSubSecondPart) {
  EXPECT_EQ(unix_seconds(at(milliseconds(1'900))), 1);
  EXPECT_EQ(unix_seconds(at(seconds(1'700'000'000) + milliseconds(999))), 1'700'000'000);
  EXPECT_EQ(unix_seconds(at(milliseconds(-100))), -1);  // towards the past, not towards zero
}

TEST(MCPTypes, SnapshotIsWrittenWithConfigThenStateAndItsCounts) {
  AllMCPServersResponse r;
  MCPServer s;
  s.config.id = "a";
  s.config.url = "http://127.0.0.1:1/sse";
  s.state.connection_status = ConnectionStatus::Connected;
  // The doubled braces build an object with one pair, {"name":"echo"}, not an array of two
  // strings.
  s.state.available_tools = SharedList(SharedList::Items{Json{{"name", "echo"}}});
  r.servers.push_back(s);
  // The counts are plain fields: adding to servers does not change them, so whoever fills a
  // snapshot must set them to match.
  r.total_servers = 1;
  r.connected_servers = 1;
  r.timestamp = 1'700'000'000;
  const auto j = r.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Comparing whole vectors checks the order and also that no further key is written.
  EXPECT_EQ(keys, (std::vector<std::string>{"servers", "totalServers", "connectedServers", "timestamp"}));
  EXPECT_EQ(j["servers"][0].begin().key(), "config");
  EXPECT_EQ(j["servers"][0]["config"], s.config.to_json());
  EXPECT_EQ(j["servers"][0]["state"]["availableTools"][0]["name"], "echo");
  EXPECT_TRUE(j["timestamp"].is_number_integer());
}

// A state's lists are replaced, never edited: nothing reaches an item through a state to
// change it, and a copy taken before a new list was stored keeps the old one.
TEST(MCPTypes, ListsAreReplacedNeverEdited) {
  // Settled at compile time: decltype never runs its expression, so item 0 of the empty list is
  // not read. An accessor returning a mutable reference would stop the build.
  static_assert(!std::is_assignable_v<decltype(MCPServerState{}.available_tools[0]), Json>);
  static_assert(!std::is_assignable_v<decltype(*MCPServerState{}.available_prompts.begin()), Json>);
  MCPServerState state;
  state.available_tools = SharedList(SharedList::Items{Json{{"name", "a"}}});
  const auto copy = state;
  state.available_tools = SharedList(SharedList::Items{Json{{"name", "b"}}, Json{{"name", "c"}}});
  EXPECT_EQ(json::dump_compact(copy.to_json()["availableTools"]), R"([{"name":"a"}])");
  EXPECT_EQ(json::dump_compact(state.to_json()["availableTools"]), R"([{"name":"b"},{"name":"c"}])");
  // Lists compare by their items, as a refresh does to see whether anything changed.
  EXPECT_EQ(copy.available_tools, SharedList(SharedList::Items{Json{{"name", "a"}}}));
  EXPECT_NE(copy.available_tools, state.available_tools);
  // A list never filled equals one filled with no items, so going from one to the other does not
  // look like a change.
  EXPECT_EQ(SharedList(), SharedList(SharedList::Items{}));
}

TEST(MCPLimits, SettingsSecondsAreClampedToADay) {
  // The largest unsigned value shows that clamping comes before the conversion to signed;
  // converted first, it would turn into -1.
  const std::vector<std::pair<std::uint64_t, std::int64_t>> cases = {
      {0, 0}, {5, 5}, {86'400, 86'400}, {86'401, 86'400}, {std::numeric_limits<std::uint64_t>::max(), 86'400}};
  for (const auto& [in, out] : cases) EXPECT_EQ(clamped_seconds(in).count(), out) << in;
}

TEST(MCPLimits, TheServersTimeoutThenTheGlobalOneThenThirtySeconds) {
  struct Case {
    std::uint64_t own, global;
    std::int64_t expected;
  };
  // Zero means "not set" and passes the choice on: {0, 60} takes the global 60, {0, 0} falls back
  // to 30. The one-day cap holds whichever of the two settings is chosen.
  const std::vector<Case> cases = {
      {5, 60, 5}, {0, 60, 60}, {0, 0, 30}, {std::numeric_limits<std::uint64_t>::max(), 0, 86'400},
      {0, std::numeric_limits<std::uint64_t>::max(), 86'400}};
  for (const auto& c : cases) {
    settings::MCPServerConfig config;
    config.timeout_seconds = c.own;
    EXPECT_EQ(server_timeout(config, c.global).count(), c.expected) << c.own << " " << c.global;
  }
}

TEST(MCPLimits, AttemptCountersSaturate) {
  EXPECT_EQ(saturating_increment(0), 1u);
  // The last step up to the maximum still counts; from there the value stays put, where plain
  // unsigned addition would wrap to 0.
  EXPECT_EQ(saturating_increment(std::numeric_limits<std::uint32_t>::max() - 1), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(saturating_increment(std::numeric_limits<std::uint32_t>::max()), std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace velkin::mcp
