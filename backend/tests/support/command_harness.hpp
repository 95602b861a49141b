#pragma once
// Commands as the page calls them: a headless framework, a runtime, the state registry,
// a table and the dispatcher, wired together. Tests register what they need.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "framework/headless/headless_app.hpp"
#include "dispatch/command.hpp"

namespace velkin::testing {

class CommandHarness {
 public:
  CommandHarness() : runtime_(2, 1), dispatcher_(table_, runtime_.executor(), states_, app_) {
    app_.set_invoke_handler([this](framework::InvokeCall& call) { return dispatcher_(call); });
  }

  dispatch::CommandTable& table() { return table_; }
  dispatch::StateRegistry& states() { return states_; }
  framework::HeadlessApp& app() { return app_; }
  async::Executor executor() const { return runtime_.executor(); }

  // How long `call` waits for a reply before it fails the test; it only catches hangs.
  static constexpr std::chrono::milliseconds kReplyGuard = std::chrono::seconds(10);

  // The reply of one call from `window`'s page.
  framework::Reply call(std::string command, json::Json args = json::Json::object(), std::string window = "main",
                        std::chrono::milliseconds guard = kReplyGuard) {
    auto reply = app_.invoke_and_wait(std::move(window), std::move(command), std::move(args), guard);
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return tl::unexpected(std::string("<no reply>"));
    }
    return *reply;
  }

  // Names of the events delivered to pages so far, in order; waits for pending deliveries.
  std::vector<std::string> event_names() {
    app_.flush_main();
    std::vector<std::string> out;
    for (const auto& e : app_.page_events()) out.push_back(e.event);
    return out;
  }

 private:
  framework::HeadlessApp app_;
  async::Runtime runtime_;
  dispatch::StateRegistry states_;
  dispatch::CommandTable table_;
  dispatch::Dispatcher dispatcher_;
};

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkin-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace velkin::testing
