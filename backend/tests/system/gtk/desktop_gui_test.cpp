// The tray and the global shortcut on the real GTK framework, on a private X server without a
// tray host: keys come from xdotool (XTEST), menu entries are activated as a host would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtk/gtk.h>

#include "framework/gtk/gtk_app.hpp"
#include "framework/gtk/gtk_tray.hpp"
#include "framework/main_call.hpp"
#include "other_client.hpp"
#include "support/gui_support.hpp"
#include "system/shortcuts/shortcuts.hpp"
#include "system/tray/tray.hpp"
#include "utils/logging.hpp"

extern "C" void velkin_system_page_register_resource(void);

namespace velkin::system {
namespace {

using namespace std::chrono_literals;
using framework::gtk::GtkApp;
using json::Json;
using velkin::testing::eventually;

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void xdotool(const std::string& args) { ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args; }

// Lets the main thread run what was queued for it so far (work runs in the order posted).
void settle(GtkApp& app) { (void)framework::call_on_main(app, [] { return tl::expected<void, std::string>{}; }); }

// The first key xdotool sends switches the server's keyboard to its XTEST device, and every
// client hears that the keyboard changed: keybinder then ungrabs its keys and grabs them
// again, and a key that comes in between (xdotool waits 12 ms between a modifier and its
// key) goes to the focused window instead. A lone Shift makes that switch before the checks
// press anything; the round trip brings the server's notice in, and the settle lets the
// main loop handle it (the regrab happens there).
void switch_to_the_test_keyboard(GtkApp& app) {
  xdotool("key shift");
  (void)framework::call_on_main(app, [] {
    gdk_display_sync(gdk_display_get_default());
    return tl::expected<void, std::string>{};
  });
  settle(app);
}

class Desktop {
 public:
  // Runs the framework with the launcher window "main", the tray and the default shortcut set
  // up as at start-up, until the checks (on a worker thread) return; then ends it with 0
  // unless the checks ended it. Returns the exit code.
  int run(const std::function<void(GtkApp&)>& checks) {
    static std::once_flag once;
    std::call_once(once, [] {
      velkin_system_page_register_resource();
      // Where the tray icon's image goes (GLib reads it once); removed when the process ends.
      static struct RuntimeDir {
        std::string path;
        ~RuntimeDir() {
          std::error_code ec;
          if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
      } runtime;
      char dir[] = "/tmp/velkin-run-XXXXXX";
      ASSERT_NE(mkdtemp(dir), nullptr);
      runtime.path = dir;
      setenv("XDG_RUNTIME_DIR", dir, 1);
      if (std::getenv(log::kFilterEnvVar) == nullptr) {
        setenv(log::kFilterEnvVar, "velkin_lib::system=trace,velkin_framework=info", 1);
      }
      (void)log::initialize_logging();
    });
    framework::WindowOptions main;
    main.label = "main";
    main.title = "Launcher";
    main.url = "index.html";
    main.width = 400;
    main.height = 120;
    std::thread worker;
    const int code = framework::gtk::detail::run_app(
        framework::gtk::AppConfig{"Velkin Launcher", {main}, {}, icon_}, nullptr,
        [&](framework::AppHandle& handle) {
          auto& app = dynamic_cast<GtkApp&>(handle);
          app.listen(std::string(shortcuts::kPressedEvent), [this](const Json& payload) {
            std::lock_guard lock(mutex_);
            payloads_.push_back(payload);
          });
          windows_->open_launcher_gate();
          auto tray = tray::setup_system_tray(app, windows_);
          EXPECT_TRUE(tray) << tray.error();
          auto keys = shortcuts::setup_default_global_shortcut(app, windows_);
          EXPECT_TRUE(keys) << keys.error().to_string();
          worker = std::thread([&app, &checks] {
            switch_to_the_test_keyboard(app);
            checks(app);
            app.exit(0);
          });
        },
        "/velkin/system/page");
    if (worker.joinable()) worker.join();
    return code;
  }

  std::shared_ptr<::velkin::window::WindowManager> windows() const { return windows_; }

  std::vector<Json> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

  const std::vector<std::uint8_t>& icon() const { return icon_; }

 private:
  std::shared_ptr<::velkin::window::WindowManager> windows_ = std::make_shared<::velkin::window::WindowManager>();
  std::vector<std::uint8_t> icon_ = velkin::testing::small_png(8, 0x3355ccff);
  std::mutex mutex_;
  std::vector<Json> payloads_;
};

bool visible(GtkApp& app, const std::string& label) {
  auto w = app.get_window(label);
  return w && w->is_visible().value_or(false);
}

// Activates, on the main thread, the entry of the tray menu labelled `label` (or the icon's
// activation target when empty), as a tray host does.
void activate(GtkApp& app, const std::string& label) {
  auto done = framework::call_on_main(app, [&]() -> tl::expected<void, std::string> {
    auto& tray = app.gtk_tray();
    if (label.empty()) {
      gtk_widget_activate(tray.activation_widget("velkin-launcher"));
      return {};
    }
    GList* items = gtk_container_get_children(GTK_CONTAINER(tray.menu_widget("velkin-launcher")));
    for (GList* l = items; l != nullptr; l = l->next) {
      const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
      if (text != nullptr && label == text) gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
    }
    g_list_free(items);
    return {};
  });
  ASSERT_TRUE(done) << done.error();
}

TEST(DesktopGui, TheDefaultKeyHidesAndShowsTheLauncher) {
  Desktop desktop;
  desktop.run([&](GtkApp& app) {
    ASSERT_TRUE(eventually([&] { return visible(app, "main"); }));
    xdotool("key super+grave");
    ASSERT_TRUE(eventually([&] { return !visible(app, "main") && desktop.payloads().size() == 1; }));
    xdotool("key super+grave");
    ASSERT_TRUE(eventually([&] { return visible(app, "main") && desktop.payloads().size() == 2; }));
    // Held well past the X server's repeat delay, so the key repeats many times: still one
    // press.
    ASSERT_TRUE(velkin::testing::OtherXClient().repeat_held_keys());
    xdotool("keydown super+grave");
    std::this_thread::sleep_for(1500ms);
    xdotool("keyup super+grave");
    xdotool("key super+grave");  // and a last press, after which nothing else is queued
    ASSERT_TRUE(eventually([&] { return desktop.payloads().size() >= 4; }));
    settle(app);
    EXPECT_EQ(desktop.payloads(), std::vector<Json>(4, Json("cmd+`")));
    EXPECT_TRUE(visible(app, "main"));
  });
}

TEST(DesktopGui, ARegisteredKeyReplacesTheDefault) {
  Desktop desktop;
  desktop.run([&](GtkApp& app) {
    ASSERT_TRUE(eventually([&] { return visible(app, "main"); }));
    async::Runtime runtime(1, 1);
    shortcuts::GlobalShortcutState state;
    auto done = boost::asio::co_spawn(runtime.executor(), shortcuts::register_global_shortcut(app, state, "Ctrl+Alt+K", desktop.windows()),
                                      boost::asio::use_future)
                    .get();
    ASSERT_TRUE(done) << done.error().to_string();
    xdotool("key super+grave");  // no longer ours
    xdotool("key ctrl+alt+k");
    ASSERT_TRUE(eventually([&] { return !desktop.payloads().empty(); }));
    settle(app);
    EXPECT_EQ(desktop.payloads(), std::vector<Json>{Json("Ctrl+Alt+K")});
    EXPECT_FALSE(visible(app, "main"));
  });
}

TEST(DesktopGui, AKeyHeldByAnotherProgramIsRefusedAndNothingStaysRegistered) {
  Desktop desktop;
  desktop.run([&](GtkApp& app) {
    velkin::testing::OtherXClient other;
    ASSERT_TRUE(other.grab_ctrl_alt("j"));
    async::Runtime runtime(1, 1);
    shortcuts::GlobalShortcutState state;
    auto done = boost::asio::co_spawn(runtime.executor(), shortcuts::register_global_shortcut(app, state, "ctrl+alt+j", desktop.windows()),
                                      boost::asio::use_future)
                    .get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(),
              "Configuration error: Failed to register shortcut 'ctrl+alt+j': the shortcut \"ctrl+alt+j\" cannot be "
              "grabbed; another program may hold it. On macOS, you may need to grant Accessibility permissions.");
    EXPECT_TRUE(app.global_shortcuts().registered().empty()) << "the start-up key is gone too";
  });
}

TEST(DesktopGui, TheTrayMenuWorksWithoutATrayHostAndQuitEndsWithZero) {
  Desktop desktop;
  bool ended = false;
  const int code = desktop.run([&](GtkApp& app) {
    ASSERT_TRUE(eventually([&] { return visible(app, "main"); }));
    std::vector<std::string> labels;
    auto listed = framework::call_on_main(app, [&]() -> tl::expected<void, std::string> {
      GList* items = gtk_container_get_children(GTK_CONTAINER(app.gtk_tray().menu_widget("velkin-launcher")));
      for (GList* l = items; l != nullptr; l = l->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(l->data))) labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
      }
      g_list_free(items);
      return {};
    });
    ASSERT_TRUE(listed);
    EXPECT_EQ(labels, (std::vector<std::string>{"Open", "Settings", "Help", "Quit"}));
    // The default window icon is the tray icon's image.
    EXPECT_EQ(read_bytes(std::filesystem::path(g_get_user_runtime_dir()) / "velkin-launcher" / "tray-icon.png"),
              desktop.icon());

    // Created on the main thread while the menu's handler holds it.
    activate(app, "Settings");
    EXPECT_TRUE(visible(app, "settings"));
    activate(app, "Help");
    EXPECT_TRUE(visible(app, "help"));
    activate(app, "");  // the icon's own activation: a left click
    EXPECT_FALSE(visible(app, "main"));
    activate(app, "Open");
    EXPECT_TRUE(visible(app, "main"));

    activate(app, "Quit");
    ended = eventually([&] {
      auto r = framework::call_on_main(app, [] { return tl::expected<void, std::string>{}; });
      return !r && r.error() == framework::kMainLoopEnded;
    });
  });
  EXPECT_TRUE(ended) << "Quit did not end the main loop";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace velkin::system
