#pragma once
// What the suites of the catalogue state, its server and its commands share: a catalogue
// over fixture desktop entries whose programs are small shell scripts, in a temporary
// cache folder, and an MCP client of ours for the server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app_run/app_run_support.hpp"
#include "app_run/server/state.hpp"
#include "async/runtime.hpp"
#include "mcp/protocol/client_session.hpp"
#include "support/command_harness.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"

namespace velkin::app_run::testing {

using namespace std::chrono_literals;
using json::Json;
using velkin::testing::TempDir;

using velkin::testing::eventually;

// A folder of desktop entries, each running a script of the fixture folder through /bin/sh:
//   Marker   writes its arguments to <dir>/marker and ends
//   Sleeper  creates <dir>/sleeping, then runs until <dir>/release exists
class CatalogueFixture {
 public:
  CatalogueFixture() {
    setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    std::filesystem::create_directories(entries());
    write("mark.sh", "printf '%s ' \"$@\" > '" + (dir_.path() / "marker").string() + "'\n");
    write("sleep.sh", ": > '" + (dir_.path() / "sleeping").string() + "'\nwhile [ ! -e '" +
                          (dir_.path() / "release").string() + "' ]; do sleep 0.05; done\n");
    add_entry("marker", "Marker", "mark.sh");
    add_entry("sleeper", "Sleeper", "sleep.sh");
  }
  ~CatalogueFixture() { release(); }

  std::filesystem::path entries() const { return dir_.path() / "applications"; }
  // `more`: the rest of the Exec line, after the script.
  void add_entry(const std::string& file, const std::string& name, const std::string& script,
                 const std::string& more = "") {
    velkin::testing::write_file(entries() / (file + ".desktop"),
                                "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/bin/sh " +
                                    (dir_.path() / script).string() + (more.empty() ? "" : " " + more) + "\n");
  }
  void remove_entry(const std::string& file) { std::filesystem::remove(entries() / (file + ".desktop")); }

  DiscoverySources sources() const { return {{}, {entries()}, std::vector<std::filesystem::path>{}}; }

  // What Marker was last started with ("" until it ran).
  std::string marker() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_.path() / "marker", ec)) return "";
    return velkin::testing::read_file(dir_.path() / "marker");
  }
  // Whether Sleeper has started.
  bool sleeping() const {
    std::error_code ec;
    return std::filesystem::exists(dir_.path() / "sleeping", ec);
  }
  void release() { velkin::testing::write_file(dir_.path() / "release", ""); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  void write(const std::string& name, const std::string& body) { velkin::testing::write_file(dir_.path() / name, body); }

  TempDir dir_;
};

inline std::shared_ptr<AppRunState> make_state(async::Runtime& runtime, const CatalogueFixture& fixture,
                                               DiscoveryTimings timings = {}) {
  auto state = AppRunState::create({runtime.executor(), runtime.blocking_executor(), fixture.sources(), timings});
  if (!state) throw std::runtime_error(state.error().to_string());
  return *state;
}

// One immediate run, waited for.
inline void discover(async::Runtime& runtime, const AppRunState& state) {
  ASSERT_EQ(run(runtime, state.refresh_apps()), "Immediate app discovery triggered");
  ASSERT_TRUE(eventually([&] { return !run(runtime, state.is_discovery_running()); }));
}

// `timeout` bounds each request; it only proves that nothing hangs.
inline async::Task<mcp::protocol::ClientSession::OpenResult> connect(async::Executor ex, std::string url,
                                                                     std::chrono::seconds timeout = 20s,
                                                                     std::function<void()> on_tools_changed = {}) {
  mcp::protocol::SessionOptions options;
  options.on_tools_changed = std::move(on_tools_changed);
  options.initialize_params = Json{{"protocolVersion", "2024-11-05"},
                                   {"capabilities", Json::object()},
                                   {"clientInfo", Json{{"name", "velkin-test"}, {"version", "1.0.0"}}}};
  options.timeout = timeout;
  co_return co_await mcp::protocol::ClientSession::open(std::move(ex), std::move(url), std::move(options));
}

// A port on 127.0.0.1 that was free a moment ago (0 when none could be had).
inline std::uint16_t free_port() { return velkin::testing::free_loopback_port(); }

inline std::string stream_url(std::string_view host, std::uint16_t port) {
  return "http://" + std::string(host) + ":" + std::to_string(port) + "/applauncher/sse";
}

}  // namespace velkin::app_run::testing
