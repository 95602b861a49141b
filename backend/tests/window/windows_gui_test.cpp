// The window rules on the real GTK framework, on a virtual screen of 1280 x 1024 with a
// window manager (openbox, started by run_under_xvfb_wm.sh): placement read back from X,
// keep-above, focus and stacking as the window manager reports them, and close requests
// sent the way a task bar sends them (_NET_CLOSE_WINDOW to the window manager, which asks
// the window to close).
//
// The framework runs on the test's thread; the checks run on a worker thread, as the back
// end's would, and end the application when they are done.
#include "window/manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "framework/gtk/gtk_app.hpp"
#include "lib/application.hpp"
#include "utils/logging.hpp"

// Last: Xlib defines macros (Status, None, Bool) that clash with the names above.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern "C" void velkin_window_test_page_register_resource(void);

namespace velkin::window {
namespace {

using namespace std::chrono_literals;
using framework::gtk::GtkApp;
using framework::gtk::GtkWindow;

// Guards against hangs, never limits on the behaviour.
constexpr auto kPatience = 30s;
constexpr const char* kPageRoot = "/velkin/window-test/page";
constexpr int kScreenWidth = 1280;  // the screen of run_under_xvfb_wm.sh
constexpr int kScreenHeight = 1024;

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Waits, on a connection of its own, until a window manager has announced itself on the
// display; GDK would otherwise remember "no window manager" for a while.
bool window_manager_running() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const bool found = eventually([&] {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &items, &after, &data);
    const bool set = status == Success && type == XA_WINDOW && items == 1;
    if (data != nullptr) XFree(data);
    return set;
  });
  XCloseDisplay(display);
  return found;
}

void prepare_process() {
  static std::once_flag once;
  std::call_once(once, [] {
    velkin_window_test_page_register_resource();
    if (std::getenv(log::kFilterEnvVar) == nullptr) {
      setenv(log::kFilterEnvVar, "velkin_lib::window=debug,velkin_framework=warn", 1);
    }
    (void)log::initialize_logging();
  });
}

// Runs the framework with the launcher's configured window until `checks` return.
void run_launcher(const std::function<void(GtkApp&)>& checks) {
  prepare_process();
  ASSERT_TRUE(window_manager_running()) << "no window manager on the display (is openbox installed?)";
  framework::gtk::AppConfig config;
  config.product_name = "Velkin Window Test";
  config.windows = {lib::configured_main_window()};
  std::thread worker;
  framework::gtk::detail::run_app(
      std::move(config), [](framework::InvokeCall&) { return false; },
      [&](framework::AppHandle& handle) {
        auto& app = dynamic_cast<GtkApp&>(handle);
        worker = std::thread([&app, &checks] {
          checks(app);
          app.exit(0);
        });
      },
      kPageRoot);
  if (worker.joinable()) worker.join();
}

// Reads something of the widgets on the main thread.
template <class T, class F>
T read_on_main(GtkApp& app, F f) {
  auto r = app.call_on_main([&]() -> tl::expected<T, std::string> { return f(); });
  EXPECT_TRUE(r) << r.error();
  return r ? *r : T{};
}

struct Seen {
  bool mapped = false;
  bool above = false;   // the window manager keeps it above others
  bool active = false;  // it has the keyboard focus
};

// Whether the window manager lists `state` in the window's _NET_WM_STATE. Read from the
// server: GDK's own record of keep-above is what it asked for, not what the manager did.
bool wm_state_has(GdkWindow* gdk, const char* state) {
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  const Atom wanted = XInternAtom(display, state, False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(display, GDK_WINDOW_XID(gdk), XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False,
                         XA_ATOM, &type, &format, &items, &after, &data) == Success &&
      type == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < items; ++i) found = found || atoms[i] == wanted;
  }
  if (data != nullptr) XFree(data);
  return found;
}

Seen seen(GtkApp& app, GtkWindow& w) {
  return read_on_main<Seen>(app, [&] {
    Seen s;
    GtkWidget* widget = w.widget();
    if (widget == nullptr) return s;
    s.mapped = gtk_widget_get_mapped(widget);
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) s.above = wm_state_has(gdk, "_NET_WM_STATE_ABOVE");
    s.active = gtk_window_is_active(reinterpret_cast<::GtkWindow*>(widget));
    return s;
  });
}

std::string describe(GtkApp& app, GtkWindow& w) {
  const auto s = seen(app, w);
  return std::string(s.mapped ? "mapped" : "unmapped") + (s.above ? " above" : "") + (s.active ? " active" : "");
}

// The label of the highest of our windows that are shown, in the window manager's stacking.
std::string topmost(GtkApp& app, const std::vector<std::string>& labels) {
  return read_on_main<std::string>(app, [&] {
    std::string found;
    GList* stack = gdk_screen_get_window_stack(gdk_screen_get_default());
    for (GList* l = g_list_last(stack); l != nullptr && found.empty(); l = l->prev) {
      auto* gdk = static_cast<GdkWindow*>(l->data);
      for (const auto& label : labels) {
        auto w = app.gtk_window(label);
        if (w && w->widget() != nullptr && gtk_widget_get_window(w->widget()) == gdk && gdk_window_is_viewable(gdk)) {
          found = label;
        }
      }
    }
    g_list_free_full(stack, g_object_unref);
    return found;
  });
}

// A close request as a task bar makes it: the window manager is asked, and it asks the window.
void close_through_window_manager(GtkApp& app, GtkWindow& w) {
  ASSERT_TRUE(app.call_on_main([&]() -> tl::expected<void, std::string> {
    GdkWindow* gdk = gtk_widget_get_window(w.widget());
    if (gdk == nullptr) return tl::unexpected(std::string("not realized"));
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = GDK_WINDOW_XID(gdk);
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // a pager or task bar
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
    return {};
  }));
}

TEST(WindowsOnX11, TheLauncherSitsCentredAt27PercentAndHidesOnClose) {
  run_launcher([](GtkApp& app) {
    const WindowManager manager;
    auto main = app.gtk_window("main");
    ASSERT_TRUE(main);
    // Hidden until the start-up has read the agreement's state.
    EXPECT_FALSE(seen(app, *main).mapped);

    ASSERT_TRUE(setup_launcher_window(app, manager));
    const int x = (kScreenWidth - 680) / 2;
    const int y = static_cast<int>(std::lround(kScreenHeight * 0.27));
    WindowInfo info;
    EXPECT_TRUE(eventually([&] {
      auto read = manager.get_window_info(*main);
      if (read) info = *read;
      return read && *read == WindowInfo{x, y, 680, 120};
    })) << info.x << "," << info.y << " " << info.width << "x" << info.height;
    EXPECT_EQ(info.x + static_cast<int>(info.width) / 2, kScreenWidth / 2);
    EXPECT_TRUE(eventually([&] {
      const auto s = seen(app, *main);
      return s.mapped && s.above && s.active;
    }));

    // Resized through the physical size, the launcher is centred again.
    ASSERT_TRUE(manager.set_window_size_logical(app, *main, 700.0, 160.0, true));
    EXPECT_TRUE(eventually([&] {
      auto read = manager.get_window_info(*main);
      if (read) info = *read;
      return read && *read == WindowInfo{(kScreenWidth - 700) / 2, y, 700, 160};
    })) << info.x << "," << info.y << " " << info.width << "x" << info.height;

    // Closed by the user: hidden, never destroyed, so it can be brought back.
    close_through_window_manager(app, *main);
    EXPECT_TRUE(eventually([&] { return !seen(app, *main).mapped; }));
    EXPECT_EQ(app.gtk_window("main"), main);
    EXPECT_EQ(main->is_visible(), false);
    ASSERT_TRUE(manager.open_window(app, "main", WindowType::Primary));
    EXPECT_TRUE(eventually([&] {
      const auto s = seen(app, *main);
      return s.mapped && s.above && s.active;
    }));
  });
}

TEST(WindowsOnX11, ModalWindowsOpenHiddenThenShownAndCloseBackToMain) {
  struct Case {
    WindowConfig preset;
    Result (*open)(framework::AppHandle&, const WindowManager&);
  };
  const std::vector<Case> cases = {
      {WindowConfig::settings(), &open_settings_window},
      {WindowConfig::help(), &open_help_window},
  };
  run_launcher([&](GtkApp& app) {
    const WindowManager manager;
    auto main = app.gtk_window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(setup_launcher_window(app, manager));
    ASSERT_TRUE(eventually([&] { return seen(app, *main).active; }));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.preset.label);
      // Made hidden from its preset...
      ASSERT_TRUE(manager.create_window(app, c.preset));
      auto modal = app.gtk_window(c.preset.label);
      ASSERT_TRUE(modal);
      EXPECT_EQ(modal->is_visible(), false);
      EXPECT_FALSE(seen(app, *modal).mapped);
      // ...then shown by opening, which takes that window rather than making another.
      ASSERT_TRUE(c.open(app, manager));
      EXPECT_EQ(app.gtk_window(c.preset.label), modal);
      EXPECT_TRUE(eventually([&] {
        const auto s = seen(app, *modal);
        return s.mapped && s.above && s.active && !seen(app, *main).above;
      })) << describe(app, *modal) << " main " << describe(app, *main);
      EXPECT_TRUE(eventually([&] { return topmost(app, {"main", c.preset.label}) == c.preset.label; }));
      const int x = (kScreenWidth - static_cast<int>(c.preset.width)) / 2;
      const int y = static_cast<int>(std::lround(kScreenHeight * 0.15));
      EXPECT_TRUE(eventually([&] {
        auto read = manager.get_window_info(*modal);
        return read && read->x == x && read->y == y;
      }));
      // Any window but main keeps its place when resized.
      ASSERT_TRUE(manager.set_window_size_logical(app, *modal, 500.0, std::nullopt, false));
      EXPECT_TRUE(eventually([&] {
        auto read = manager.get_window_info(*modal);
        return read && *read == WindowInfo{x, y, 500, c.preset.height};
      }));

      // Closed by the user: hidden, and main is on top with the focus again.
      close_through_window_manager(app, *modal);
      EXPECT_TRUE(eventually([&] { return !seen(app, *modal).mapped; }));
      EXPECT_EQ(app.gtk_window(c.preset.label), modal);
      EXPECT_TRUE(eventually([&] {
        const auto s = seen(app, *main);
        return s.mapped && s.above && s.active;
      })) << "main back on top with the focus";
      EXPECT_EQ(topmost(app, {"main", c.preset.label}), "main");
    }
  });
}

}  // namespace
}  // namespace velkin::window
