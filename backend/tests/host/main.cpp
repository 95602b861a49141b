// velkin-test-host [front-end dist folder]
//
// Runs the real back end on the headless framework and serves the built front end to a
// browser with the page bridge carried over a WebSocket (bridge_server.hpp). Prints
//   VELKIN_TEST_HOST http://127.0.0.1:<port>/?token=<token>
// on standard output once it serves, and runs until standard input ends or SIGTERM/SIGINT.
// Settings and caches are the real ones: tests point XDG_CONFIG_HOME/XDG_CACHE_HOME at a
// temporary folder. The built-in MCP server listens on a free port (never 1228, which a
// launcher on the same machine may hold) and the MCP client's built-in entry points there;
// VELKIN_TEST_HOST_APP_ROOTS (folders separated by ":") replaces discovery's folders.
// Test-only; never installed.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "async/runtime.hpp"
#include "bridge_protocol.hpp"
#include "bridge_server.hpp"
#include "framework/headless/headless_app.hpp"
#include "lib/application.hpp"
#include "support/loopback_port.hpp"
#include "utils/logging.hpp"
#include "utils/path_utils.hpp"

namespace velkin::test_host {
namespace {

void log_task_error(std::string_view task, std::string_view what) { LOG_ERROR("Task {} failed: {}", task, what); }

tl::expected<std::filesystem::path, std::string> dist_folder(int argc, char** argv) {
  std::filesystem::path dist;
  if (argc > 1) {
    dist = argv[1];
  } else {
    auto exe = utils::executable_dir();
    if (!exe) return tl::unexpected(exe.error().to_string());
    dist = *exe / ".." / ".." / "frontend" / "dist";
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(dist, ec);
  if (ec || !std::filesystem::is_regular_file(canonical / "index.html", ec)) {
    return tl::unexpected("no built front end (index.html) in " + dist.string());
  }
  return canonical;
}

// The page-side script, copied beside the executable by the build.
tl::expected<std::string, std::string> bridge_script() {
  auto exe = utils::executable_dir();
  if (!exe) return tl::unexpected(exe.error().to_string());
  const auto file = *exe / "velkin_test_bridge.js";
  std::ifstream in(file, std::ios::binary);
  if (!in) return tl::unexpected("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

lib::StartupServices startup_services() {
  lib::StartupServices services;
  services.app_run.server_port = velkin::testing::free_loopback_port();
  if (const char* roots = std::getenv("VELKIN_TEST_HOST_APP_ROOTS")) {
    app_run::DiscoverySources sources;
    std::stringstream list(roots);
    for (std::string root; std::getline(list, root, ':');) {
      if (!root.empty()) sources.bundle_roots.emplace_back(root);
    }
    services.app_run.sources = std::move(sources);
  }
  const auto url = fmt::format("http://localhost:{}/applauncher/sse", services.app_run.server_port);
  return lib::with_llm_services(lib::with_mcp_services(lib::with_app_run_services(std::move(services)), url));
}

// Returns when standard input ends (or is not open) or `wake` becomes readable.
void wait_for_stop(int wake) {
  std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}}};
  std::array<char, 4096> buffer{};
  while (true) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      const auto n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    } else if (fds[0].revents != 0) {
      return;  // POLLNVAL, POLLERR
    }
  }
}

// One line in one write, so no log line from another thread lands inside it.
void announce(std::uint16_t port, const std::string& token) {
  const auto line = fmt::format("VELKIN_TEST_HOST http://127.0.0.1:{}/?token={}\n", port, token);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  if (auto logging = log::initialize_logging(); !logging) {
    std::cerr << "Failed to initialize logging: " << logging.error() << '\n';
    return 1;
  }
  async::set_task_error_sink(&log_task_error);
  auto dist = dist_folder(argc, argv);
  auto script = bridge_script();
  if (!dist || !script) {
    LOG_ERROR("Cannot start the test host: {}", !dist ? dist.error() : script.error());
    return 1;
  }

  async::Runtime runtime;
  framework::HeadlessApp app;
  // The framework creates the configured window before the set-up hook runs.
  if (auto window = app.create_window(lib::configured_main_window()); !window) {
    LOG_ERROR("Cannot create the main window: {}", window.error());
    return 1;
  }
  lib::Application application(runtime, startup_services());
  app.set_invoke_handler([&application](framework::InvokeCall& call) { return application.invoke(call); });
  app.set_access_policy(lib::access_policy());
  std::promise<void> set_up;
  app.run_on_main([&] {
    application.setup(app);
    set_up.set_value();
  });
  if (set_up.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    LOG_ERROR("The set-up hook did not finish");
    return 1;
  }

  const auto token = make_token();
  auto window_states = [&app] {
    json::Json states = json::Json::object();
    for (const char* label : {"main", "settings", "help", "eula"}) {
      if (auto window = app.headless_window(label)) {
        const auto state = window->state();
        states[label] = {{"visible", state.visible}, {"focused", state.focused}};
      }
    }
    return states;
  };
  auto server = BridgeServer::start(runtime.executor(), app, {*dist, std::move(*script), token, window_states});
  if (!server) {
    LOG_ERROR("Cannot start the test host: {}", server.error());
    return 1;
  }
  app.set_page_event_observer(
      [&server](const std::string& event, const json::Json& payload) { (*server)->deliver(event, payload); });

  std::array<int, 2> wake{};
  if (::pipe(wake.data()) != 0) {
    LOG_ERROR("Cannot create a pipe: {}", std::strerror(errno));
    return 1;
  }
  boost::asio::signal_set signals(runtime.executor(), SIGTERM, SIGINT);
  signals.async_wait([fd = wake[1]](const boost::system::error_code& ec, int) {
    if (!ec) (void)!::write(fd, "x", 1);
  });

  announce((*server)->port(), token);
  LOG_INFO("Test host serving {} on port {}", dist->string(), (*server)->port());
  wait_for_stop(wake[0]);
  LOG_INFO("Test host stopping");

  // Pages first, so no call arrives any more; then let queued work end before the
  // application and the framework go.
  signals.cancel();
  app.set_page_event_observer({});
  (*server)->stop();
  app.flush_main();
  runtime.stop();
  runtime.join();
  app.flush_main();
  app.set_invoke_handler({});
  ::close(wake[0]);
  ::close(wake[1]);
  return 0;
}

}  // namespace
}  // namespace velkin::test_host

int main(int argc, char** argv) { return velkin::test_host::run(argc, argv); }
