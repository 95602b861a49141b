// The GTK framework on a real (virtual) display with a small page of its own (page/).
// Each case runs the framework on the test's thread; the checks run on a worker thread, as
// the back end's would, and end the application when they are done.
#include "framework/gtk/gtk_app.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <utility>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/gtk/webkit_compositing.hpp"
#include "support/gui_support.hpp"
#include "utils/json/write.hpp"
#include "utils/logging.hpp"

extern "C" void velkin_test_page_register_resource(void);

namespace velkin::framework::gtk {
namespace {

using namespace std::chrono_literals;

using velkin::testing::eventually;
using velkin::testing::kGuiPatience;
constexpr const char* kPageRoot = "/velkin/test/page";

WindowOptions page_window(std::string label) {
  WindowOptions o;
  o.label = label;
  o.title = "Test " + label;
  o.url = "index.html";
  o.width = 640;
  o.height = 400;
  return o;
}

// Shaped like the launcher's configured window.
WindowOptions launcher_window() {
  WindowOptions o = page_window("main");
  o.width = 800;
  o.height = 600;
  o.resizable = o.minimizable = o.maximizable = false;
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.shadow = false;
  return o;
}

struct Scenario {
  std::vector<WindowOptions> windows{page_window("main")};
  InvokeHandler invoke;
  AccessPolicy access;
  std::vector<std::uint8_t> icon_png;
  std::function<void(GtkApp&)> setup;  // on the main thread, before the checks start
};

void prepare_process() {
  static std::once_flag once;
  std::call_once(once, [] {
    velkin_test_page_register_resource();
    if (std::getenv(log::kFilterEnvVar) == nullptr) setenv(log::kFilterEnvVar, "velkin_framework=info", 1);
    (void)log::initialize_logging();
  });
}

// Runs the framework with the test page until `checks` (on a worker thread) return.
int run_scenario(Scenario scenario, const std::function<void(GtkApp&)>& checks) {
  prepare_process();
  std::thread worker;
  const int code = detail::run_app(
      AppConfig{"Velkin Test", scenario.windows, scenario.access, scenario.icon_png}, scenario.invoke,
      [&](AppHandle& handle) {
        auto& app = dynamic_cast<GtkApp&>(handle);
        if (scenario.setup) scenario.setup(app);
        worker = std::thread([&app, &checks] {
          checks(app);
          app.exit(0);
        });
      },
      kPageRoot);
  if (worker.joinable()) worker.join();
  return code;
}

void on_main(GtkApp& app, const std::function<void()>& fn) {
  ASSERT_TRUE(app.call_on_main([&]() -> Status {
    fn();
    return {};
  }));
}

// The awaited result of `body` (an async function's body) in the page of `window`.
ScriptResult eval(GtkWindow& window, const std::string& body) {
  auto done = std::make_shared<std::promise<ScriptResult>>();
  auto result = done->get_future();
  window.run_script(body, [done](ScriptResult r) { done->set_value(std::move(r)); });
  if (result.wait_for(kGuiPatience) != std::future_status::ready) return tl::unexpected(std::string("no result"));
  return result.get();
}

// Key order means nothing to a page; compare with keys sorted.
Json sorted(const Json& value) { return json::with_sorted_keys(value); }

Json eval_json(GtkWindow& window, const std::string& body) {
  auto result = eval(window, body);
  EXPECT_TRUE(result) << body << ": " << result.error();
  return result ? sorted(*result) : Json("<script failed>");
}

// Gives `window` the input focus; false when its page never had it.
bool focus(GtkWindow& window) {
  return eventually([&] {
    (void)window.set_focus();
    return eval(window, "return document.hasFocus()") == Json(true);
  });
}

std::shared_ptr<GtkWindow> ready_window(GtkApp& app, std::string_view label, const char* flag = "pageReady") {
  auto window = app.gtk_window(label);
  EXPECT_TRUE(window) << label;
  if (!window) return nullptr;
  const std::string probe = std::string("return window.") + flag + " === true";
  EXPECT_TRUE(eventually([&] { return eval(*window, probe) == Json(true); })) << label << " never loaded";
  return window;
}

Json post(GtkWindow& window, const std::string& message) {
  return eval_json(window, "return await window.post(" + message + ")");
}

// A stand-in for xdg-open on PATH that appends its arguments to a file, one per line.
class FakeOpener {
 public:
  FakeOpener() {
    char pattern[] = "/tmp/velkin-opener-XXXXXX";
    dir_ = mkdtemp(pattern);
    log_ = dir_ + "/opened";
    std::ofstream(dir_ + "/xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log_ << "'; done\n";
    std::filesystem::permissions(dir_ + "/xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    setenv("PATH", (dir_ + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  ~FakeOpener() { std::filesystem::remove_all(dir_); }

  std::vector<std::string> opened() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool saw(const std::string& url) const {
    return eventually([&] {
      const auto lines = opened();
      return std::find(lines.begin(), lines.end(), url) != lines.end();
    });
  }

 private:
  std::string dir_;
  std::string log_;
};

TEST(GtkFramework, ConfiguredWindowExistsBeforeSetUpAndMapsAtItsSize) {
  Scenario s;
  s.windows = {launcher_window()};
  s.icon_png = velkin::testing::small_png(4, 0xcc0033ff);
  bool existed_at_setup = false;
  s.setup = [&](GtkApp& app) { existed_at_setup = app.get_window("main") != nullptr; };
  run_scenario(s, [](GtkApp& app) {
    auto w = ready_window(app, "main");
    ASSERT_TRUE(w);
    EXPECT_TRUE(eventually([&] {
      bool mapped = false;
      on_main(app, [&] { mapped = gtk_widget_get_mapped(w->widget()); });
      return mapped;
    }));
    EXPECT_EQ(eval_json(*w, "return [window.innerWidth, window.innerHeight]"), Json({800, 600}));
    EXPECT_EQ(w->is_visible(), true);
    const auto scale = static_cast<std::uint32_t>(w->scale_factor().value());
    const auto size = w->outer_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 800 * scale);
    EXPECT_EQ(size->height, 600 * scale);
    on_main(app, [&] {
      auto* window = reinterpret_cast<::GtkWindow*>(w->widget());
      EXPECT_FALSE(gtk_window_get_resizable(window));
      EXPECT_FALSE(gtk_window_get_decorated(window));
      EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window));
      EXPECT_TRUE(gtk_window_get_skip_pager_hint(window));
      EXPECT_EQ(gdk_visual_get_depth(gtk_widget_get_visual(w->widget())), 32) << "no RGBA visual";
      GList* icons = gtk_window_get_default_icon_list();
      EXPECT_EQ(g_list_length(icons), 1u);
      g_list_free(icons);
    });
  });
  EXPECT_TRUE(existed_at_setup);
}

// A large icon reaches the window manager scaled to the sizes it shows, never the full image
// (GTK sends every pixel to the X server when a window is realised); a small one as it is.
TEST(GtkFramework, WindowIconGoesToTheWindowManagerAtTheSizesItShows) {
  struct Case {
    int side;
    std::vector<int> sizes;
  };
  const std::vector<Case> cases = {{1024, {256, 128, 64, 32, 16}}, {256, {256}}, {4, {4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    Scenario s;
    s.windows = {};
    s.icon_png = velkin::testing::small_png(c.side, 0xcc0033ff);
    run_scenario(s, [&](GtkApp& app) {
      on_main(app, [&] {
        std::vector<int> sizes;
        GList* icons = gtk_window_get_default_icon_list();
        for (GList* i = icons; i != nullptr; i = i->next) {
          auto* icon = static_cast<GdkPixbuf*>(i->data);
          EXPECT_EQ(gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon));
          sizes.push_back(gdk_pixbuf_get_width(icon));
        }
        g_list_free(icons);
        EXPECT_EQ(sizes, c.sizes);
      });
    });
  }
}

// GDK_GL is the user's: the launcher sets none, so the programs it starts inherit none.
TEST(GtkFramework, LeavesNoGlSwitchInTheEnvironmentForProgramsItStarts) {
  if (std::getenv("GDK_GL") != nullptr) GTEST_SKIP() << "GDK_GL is set by the caller";
  Scenario s;
  s.windows = {};
  std::optional<bool> set_at_setup;
  s.setup = [&](GtkApp&) { set_at_setup = std::getenv("GDK_GL") != nullptr; };
  run_scenario(s, [](GtkApp&) {});
  EXPECT_EQ(set_at_setup, false);
}

struct Pixel {
  int red, green, blue, alpha;
  bool near(const Pixel& o) const {
    return std::abs(red - o.red) <= 8 && std::abs(green - o.green) <= 8 && std::abs(blue - o.blue) <= 8 &&
           std::abs(alpha - o.alpha) <= 8;
  }
};

std::ostream& operator<<(std::ostream& out, const Pixel& p) {
  return out << "rgba(" << p.red << ", " << p.green << ", " << p.blue << ", " << p.alpha << ")";
}

// The pixels of an area of the window as the X server holds them, row by row: what is on the
// screen, not a fresh rendering of the page (as WebKit's snapshot would be). None while the
// window is not viewable.
std::vector<Pixel> window_pixels(GtkApp& app, GtkWindow& window, int x, int y, int width, int height) {
  std::vector<Pixel> pixels;
  on_main(app, [&] {
    GdkWindow* gdk = gtk_widget_get_window(window.widget());
    if (gdk == nullptr || !gdk_window_is_viewable(gdk)) return;
    GdkPixbuf* image = gdk_pixbuf_get_from_window(gdk, x, y, width, height);
    if (image == nullptr) return;
    const bool alpha = gdk_pixbuf_get_has_alpha(image);
    const int channels = gdk_pixbuf_get_n_channels(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    for (int row = 0; row < gdk_pixbuf_get_height(image); ++row) {
      for (int column = 0; column < gdk_pixbuf_get_width(image); ++column) {
        const guchar* p = gdk_pixbuf_get_pixels(image) + row * stride + column * channels;
        pixels.push_back(Pixel{p[0], p[1], p[2], alpha ? p[3] : 255});
      }
    }
    g_object_unref(image);
  });
  return pixels;
}

std::optional<Pixel> window_pixel(GtkApp& app, GtkWindow& window, int x, int y) {
  const auto pixels = window_pixels(app, window, x, y, 1, 1);
  if (pixels.empty()) return std::nullopt;
  return pixels.front();
}

// Runs a page through changes, each of which the window's pixels must show; some leave a pixel
// more transparent than before (a removed element, a faded button, a shorter text).
void expect_every_change_shown(GtkApp& app) {
  auto w = ready_window(app, "main");
  ASSERT_TRUE(w);
  eval_json(*w, "const swatch = document.createElement('div');"
                " swatch.id = 'swatch';"
                " swatch.style.cssText = 'position: fixed; left: 0; top: 0; width: 60px; height: 60px';"
                " document.body.append(swatch); return null");
  struct Step {
    const char* script;
    Pixel composited;  // shown where WebKit composites
    Pixel on_black;    // shown where it cannot: the page on an opaque black background
  };
  const std::vector<Step> steps = {
      {"swatch.style.background = 'rgb(255, 0, 0)'", {255, 0, 0, 255}, {255, 0, 0, 255}},
      {"swatch.style.background = 'rgb(0, 0, 255)'", {0, 0, 255, 255}, {0, 0, 255, 255}},
      {"swatch.style.background = 'rgba(0, 255, 0, 0.5)'", {0, 255, 0, 128}, {0, 128, 0, 255}},
      {"swatch.remove()", {0, 0, 0, 0}, {0, 0, 0, 255}},
  };
  bool composited = false;
  on_main(app, [&] { composited = webkit_compositing::available(); });
  for (const auto& step : steps) {
    eval_json(*w, std::string("const swatch = document.getElementById('swatch'); ") + step.script + "; return null");
    const Pixel want = composited ? step.composited : step.on_black;
    std::optional<Pixel> last;
    EXPECT_TRUE(eventually([&] {
      last = window_pixel(app, *w, 30, 30);
      return last && last->near(want);
    })) << step.script << ": the window shows " << (last ? *last : Pixel{-1, -1, -1, -1}) << ", not " << want;
  }
}

TEST(GtkFramework, EveryChangeOfAPageReachesTheWindowsPixels) {
  Scenario s;
  s.windows = {launcher_window()};
  run_scenario(s, [](GtkApp& app) { expect_every_change_shown(app); });
}

// Where WebKit cannot composite, which drawing without GL shows, every change still reaches the
// pixels: the window is then drawn on black.
TEST(GtkFramework, EveryChangeOfAPageReachesTheWindowsPixelsWithoutGl) {
  if (std::getenv("GDK_GL") != nullptr) GTEST_SKIP() << "GDK_GL is set by the caller";
  setenv("GDK_GL", "disable", 1);
  Scenario s;
  s.windows = {launcher_window()};
  bool composited = false;
  run_scenario(s, [&](GtkApp& app) {
    on_main(app, [&] { composited = webkit_compositing::available(); });
    if (!composited) expect_every_change_shown(app);
  });
  unsetenv("GDK_GL");
  // GDK reads GDK_GL once a process.
  if (composited) GTEST_SKIP() << "GTK was started with GL earlier in this process";
}

// The web processes' ids among this process's descendants, each with its environment.
std::vector<std::pair<int, std::vector<std::string>>> web_processes() {
  std::map<int, std::vector<int>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::vector<std::pair<int, std::vector<std::string>>> found;
  std::vector<int> todo{getpid()};
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    for (const int child : children[pid]) todo.push_back(child);
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string command;
    std::getline(comm, command);
    if (command.rfind("WebKitWebProces", 0) != 0) continue;
    std::ifstream environment("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> variables;
    for (std::string v; std::getline(environment, v, '\0');) variables.push_back(v);
    found.emplace_back(pid, std::move(variables));
  }
  return found;
}

// Pages of windows made later share the first page's web process, which paints on the
// processor; programs the launcher starts do not inherit that setting.
TEST(GtkFramework, EveryPageSharesOneWebProcessThatPaintsOnTheProcessor) {
  if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING") != nullptr) GTEST_SKIP() << "set by the caller";
  Scenario s;
  s.windows = {page_window("main"), page_window("help")};
  std::optional<bool> set_at_setup;
  s.setup = [&](GtkApp&) { set_at_setup = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING") != nullptr; };
  s.invoke = [](InvokeCall& call) {
    call.respond(Json(call.window_label));
    return true;
  };
  run_scenario(s, [](GtkApp& app) {
    ASSERT_TRUE(app.create_window(page_window("settings")));
    for (const char* label : {"main", "help", "settings"}) {
      auto w = ready_window(app, label);
      ASSERT_TRUE(w);
      // Each page still speaks for its own window.
      EXPECT_EQ(post(*w, "{kind: 'invoke', cmd: 'whoami', args: {}}"), sorted(Json{{"ok", true}, {"value", label}}));
    }
    const auto processes = web_processes();
    ASSERT_EQ(processes.size(), 1u);
    const auto& environment = processes.front().second;
    EXPECT_NE(std::find(environment.begin(), environment.end(), "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"),
              environment.end());
  });
  EXPECT_EQ(set_at_setup, false);
}

TEST(GtkFramework, ServesEmbeddedFilesByPathWithTheirTypes) {
  struct Case {
    const char* path;
    const char* type;  // nullptr: the request fails
    const char* start;
  };
  const std::vector<Case> cases = {
      {"/", "text/html", "<!doctype html>"},
      {"/index.html?lang=en#top", "text/html", "<!doctype html>"},
      {"/app.js?v=1", "text/javascript", "// Runs only"},
      {"/style.css", "text/css", "/* Applied"},
      {"/picture.svg?size=16#frag", "image/svg+xml", "<svg"},
      {"/data.json", "application/json", "{\"name\""},
      {"/fonts/face.woff2?qd25fp#iefix", "font/woff2", "not really"},
      {"/missing.js", nullptr, ""},
      {"/fonts/", nullptr, ""},
  };
  run_scenario({}, [&](GtkApp& app) {
    auto w = ready_window(app, "main");
    ASSERT_TRUE(w);
    for (const auto& c : cases) {
      const auto got = eval_json(*w, std::string("try { const r = await fetch('") + c.path +
                                         "'); const text = await r.text();"
                                         " return {type: r.headers.get('content-type'), start: text.slice(0, " +
                                         std::to_string(std::strlen(c.start)) + ")}; }"
                                         " catch (e) { return {failed: true}; }");
      if (c.type == nullptr) {
        EXPECT_EQ(got, (Json{{"failed", true}})) << c.path;
      } else {
        EXPECT_EQ(got, sorted(Json{{"type", c.type}, {"start", c.start}})) << c.path;
      }
    }
    // The loader took each file for what it is: the module ran (pageReady), the style
    // applied, the picture decoded.
    EXPECT_EQ(eval_json(*w, "return getComputedStyle(document.body).marginTop"), "7px");
    EXPECT_TRUE(eventually([&] { return eval(*w, "return document.getElementById('picture').naturalWidth") == Json(16); }));
  });
}

TEST(GtkFramework, InvokeRoundTripsThroughTheInvokeHandler) {
  std::mutex mutex;
  std::vector<std::thread> repliers;
  Scenario s;
  s.access.command = [](std::string_view, std::string_view command, const Json&) { return command != "secret"; };
  s.invoke = [&](InvokeCall& call) {
    if (call.command == "echo") {
      call.respond(std::get<Json>(call.args));
    } else if (call.command == "fail") {
      call.respond(tl::unexpected(std::string("the command failed")));
    } else if (call.command == "whoami") {
      call.respond(Json(call.window_label));
    } else if (call.command == "later") {
      std::lock_guard lock(mutex);
      repliers.emplace_back([respond = call.respond] { respond(Json("from a worker")); });
    } else if (call.command == "twice") {
      call.respond(Json(1));
      call.respond(Json(2));
    } else if (call.command != "drop") {  // "drop" takes the call and never replies
      return false;
    }
    return true;
  };
  struct Case {
    const char* message;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"{kind: 'invoke', cmd: 'echo', args: {a: [1, 'two'], b: null}}", R"({"ok":true,"value":{"a":[1,"two"],"b":null}})"},
      {"{kind: 'invoke', cmd: 'echo'}", R"({"ok":true,"value":{}})"},
      {"{kind: 'invoke', cmd: 'fail', args: {}}", R"({"ok":false,"error":"the command failed"})"},
      {"{kind: 'invoke', cmd: 'whoami', args: {}}", R"({"ok":true,"value":"main"})"},
      {"{kind: 'invoke', cmd: 'later', args: {}}", R"({"ok":true,"value":"from a worker"})"},
      {"{kind: 'invoke', cmd: 'twice', args: {}}", R"({"ok":true,"value":1})"},
      {"{kind: 'invoke', cmd: 'drop', args: {}}", R"({"ok":false,"error":"Command drop returned no reply"})"},
      {"{kind: 'invoke', cmd: 'nope', args: {}}", R"({"ok":false,"error":"Command nope not found"})"},
      {"{kind: 'invoke', cmd: 'secret', args: {}}", R"({"ok":false,"error":"Command secret is not allowed in window main"})"},
      {"{kind: 'teleport'}", R"({"ok":false,"error":"Unknown message kind: teleport"})"},
      {"'just a string'", R"({"ok":false,"error":"Malformed message: not an object"})"},
  };
  run_scenario(s, [&](GtkApp& app) {
    auto w = ready_window(app, "main");
    ASSERT_TRUE(w);
    for (const auto& c : cases) EXPECT_EQ(post(*w, c.message), sorted(Json::parse(c.reply))) << c.message;
  });
  for (auto& t : repliers) t.join();
}

TEST(GtkFramework, ListenedEventsReachThePageUntilUnlistened) {
  run_scenario({}, [](GtkApp& app) {
    auto w = ready_window(app, "main");
    ASSERT_TRUE(w);
    const auto received = [&] { return eval_json(*w, "return window.received"); };
    const auto listened = post(*w, "{kind: 'listen', event: 'ping'}");
    ASSERT_EQ(listened["ok"], true) << listened;
    const auto id = listened["value"];
    ASSERT_TRUE(id.is_number_unsigned()) << listened;
    EXPECT_EQ(post(*w, "{kind: 'listen', event: 'pong'}")["ok"], true);

    const Json awkward = {{"text", "</script>\u2028\"quoted\" 'single' \\ é"}, {"n", 1}};
    app.emit("ping", awkward);
    app.emit("nobody-listens", Json(0));
    app.emit("pong", nullptr);
    ASSERT_TRUE(eventually([&] { return received().size() == 2; })) << received();
    EXPECT_EQ(received(), sorted(Json{{{"name", "ping"}, {"payload", awkward}}, {{"name", "pong"}, {"payload", nullptr}}}));

    EXPECT_EQ(post(*w, "{kind: 'unlisten', event: 'ping', id: " + id.dump() + "}"), sorted(Json::parse(R"({"ok":true,"value":null})")));
    app.emit("ping", Json(2));
    app.emit("pong", Json(3));  // delivered in order, so once it is there the ping would be too
    ASSERT_TRUE(eventually([&] { return received().size() >= 3; }));
    EXPECT_EQ(received().back(), sorted(Json{{"name", "pong"}, {"payload", 3}}));
    EXPECT_EQ(received().size(), 3u) << received();

    // A new document starts without subscriptions.
    eval_json(*w, "location.reload(); return null");
    ASSERT_TRUE(eventually([&] { return eval(*w, "return window.pageReady === true && window.received.length === 0") == Json(true); }));
    app.emit("pong", Json(4));
    EXPECT_EQ(post(*w, "{kind: 'listen', event: 'fence'}")["ok"], true);
    app.emit("fence", Json(5));
    ASSERT_TRUE(eventually([&] { return received().size() == 1; }));
    EXPECT_EQ(received()[0]["name"], "fence");
  });
}

// Keys as the X server delivers them from a keyboard (XTEST), to the window with the focus.
void press_keys(const std::string& keys) {
  const std::string command = "xdotool key --delay 30 " + keys;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// An input method's composition outlives any pause: GTK's own Unicode entry (Control+Shift+U,
// the code point, then Space) composes in every field kind the windows have, and a pause well
// past the caret's blink timeout changes nothing the page or the input method can see, with the
// caret blinking and where the user turned blinking off.
TEST(GtkFramework, ACompositionSurvivesAPausePastTheCaretsBlinkTimeout) {
  struct Blinking {
    const char* name;
    gboolean blinks;  // the application's gtk-cursor-blink, as settings.ini sets it
  };
  const std::vector<Blinking> blinkings = {{"blinking every 200 ms", TRUE}, {"blinking off", FALSE}};
  struct Case {
    const char* field;  // inserted into the page, id "field"
    const char* text;   // the field's text, read in the page
  };
  const std::vector<Case> cases = {
      {"<input id=field>", "e.value"},
      {"<textarea id=field></textarea>", "e.value"},
      {"<div id=field contenteditable style='min-height: 2em'></div>", "e.textContent"},
  };
  constexpr int kBlinkTimeoutS = 1;
  const velkin::testing::ScopedEnv input_method("GTK_IM_MODULE", "gtk-im-context-simple");
  run_scenario({}, [&](GtkApp& app) {
    auto w = ready_window(app, "main");
    ASSERT_TRUE(w);
    ASSERT_TRUE(focus(*w)) << "the window never got the input focus";
    press_keys("shift");  // the server's first XTEST key switches its keyboard device
    for (const auto& blinking : blinkings) {
      SCOPED_TRACE(blinking.name);
      on_main(app, [&] {
        g_object_set(gtk_settings_get_default(), "gtk-cursor-blink", blinking.blinks, "gtk-cursor-blink-time", 200,
                     "gtk-cursor-blink-timeout", kBlinkTimeoutS, nullptr);
      });
      for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const std::string text = std::string("const e = document.getElementById('field'); return ") + c.text;
        eval_json(*w, std::string("document.getElementById('field')?.remove(); document.body.insertAdjacentHTML('beforeend', \"") +
                          c.field + "\"); const e = document.getElementById('field'); window.fieldEvents = [];"
                          " for (const t of ['blur', 'focus', 'focusout', 'focusin', 'compositionend'])"
                          "   e.addEventListener(t, (ev) => fieldEvents.push(t + (ev.data ? ':' + ev.data : '')));"
                          " e.focus(); return null");
        ASSERT_TRUE(eventually([&] { return eval(*w, "return document.activeElement?.id === 'field'") == Json(true); }));
        eval_json(*w, "fieldEvents.length = 0; return null");

        press_keys("c d ctrl+shift+u 4 e 2 d");
        ASSERT_TRUE(eventually([&] { return eval(*w, text) == Json("cdu4e2d"); }))
            << "the composition never showed: " << eval_json(*w, text);
        // The pause the user takes on a candidate; the caret's blink timeout passes three times.
        std::this_thread::sleep_for(std::chrono::seconds(3 * kBlinkTimeoutS));
        EXPECT_EQ(eval_json(*w, "return fieldEvents"), Json::array()) << "the page saw the field's focus change";

        press_keys("space");
        EXPECT_TRUE(eventually([&] { return eval(*w, text) == Json("cd\u4e2d"); })) << eval_json(*w, text);
        // WebKit ends the composition (no data) before it inserts what the input method committed.
        EXPECT_EQ(eval_json(*w, "return fieldEvents.filter((t) => !t.startsWith('compositionend'))"), Json::array());
        EXPECT_EQ(eval_json(*w, "return fieldEvents.at(-1)"), "compositionend:\u4e2d");
      }
    }
  });
}

// Hides the window of `view` from inside the view's handling of the next press of `keyval`: the
// page has the key then, and answers it only after the window is gone, as under the hot key.
void hide_at_the_next_press(GtkWindow& window, guint keyval) {
  struct Watch {
    GtkWidget* toplevel;
    guint keyval;
  };
  g_signal_connect_data(window.web_view(), "event-after", G_CALLBACK(+[](GtkWidget* view, GdkEvent* event, gpointer data) {
                          const auto* watch = static_cast<const Watch*>(data);
                          if (event->type != GDK_KEY_PRESS || event->key.keyval != watch->keyval) return;
                          gtk_widget_hide(watch->toplevel);
                          g_signal_handlers_disconnect_by_data(view, data);
                        }),
                        new Watch{window.widget(), keyval}, +[](gpointer data, GClosure*) { delete static_cast<Watch*>(data); },
                        GConnectFlags{});
}

// WebKit hands a key its page left (a lone Shift) back to GTK. One the page answers after its
// window hid still leaves the next key to the page: the first key typed after the window shows
// again reaches the field, once, as it does where the window stays shown.
TEST(GtkFramework, AKeyThePageAnswersAfterItsWindowHidLeavesTheNextKeyToThePage) {
  struct Case {
    const char* name;
    bool hidden;  // before the page answers the Shift
  };
  const std::vector<Case> cases = {{"the window shown throughout", false},
                                   {"the window hidden before the page answers, then shown", true},
                                   {"the same once more", true}};
  run_scenario({}, [&](GtkApp& app) {
    auto w = ready_window(app, "main");
    ASSERT_TRUE(w);
    ASSERT_TRUE(focus(*w)) << "the window never got the input focus";
    press_keys("shift");  // the server's first XTEST key switches its keyboard device
    eval_json(*w, "document.body.insertAdjacentHTML('beforeend', '<textarea id=field></textarea>'); window.keys = [];"
                  " for (const t of ['keydown', 'keyup']) addEventListener(t, (e) => keys.push(t + ' ' + e.key), true);"
                  " document.getElementById('field').focus(); return null");
    std::string typed;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      eval_json(*w, "keys.length = 0; return null");
      if (c.hidden) on_main(app, [&] { hide_at_the_next_press(*w, GDK_KEY_Shift_L); });
      press_keys("shift");
      // Seen by the page, whose answer comes back before this script's.
      ASSERT_TRUE(eventually([&] { return eval(*w, "return keys.includes('keydown Shift')") == Json(true); }));
      if (c.hidden) {
        ASSERT_FALSE(w->is_visible().value_or(true)) << "the window did not hide";
        ASSERT_TRUE(w->show());
        ASSERT_TRUE(focus(*w)) << "the window never got the input focus back";
      }
      press_keys("w");
      typed += "w";
      EXPECT_TRUE(eventually([&] { return eval(*w, "return document.getElementById('field').value") == Json(typed); }))
          << eval_json(*w, "return [document.getElementById('field').value, keys]");
      // Where the window hid, the Shift's release went to another window.
      EXPECT_EQ(eval_json(*w, "return keys.filter((k) => k !== 'keyup Shift')"), Json::array({"keydown Shift", "keydown w", "keyup w"}));
    }
  });
}

// How often the main threads of the web processes woke within a second. Each rendering update
// of a page runs there: a page at rest wakes it a few times a second at most, one that draws a
// frame each frame (or a caret blinking every 100 ms) some 60 to 140 times. The garbage
// collector's helper threads, which wake in bursts, are left out.
long long wakes_in_a_second() {
  const auto wakes = [] {
    std::map<int, long long> count;
    for (const auto& process : web_processes()) {
      std::ifstream status("/proc/" + std::to_string(process.first) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
          count[process.first] += std::stoll(line.substr(line.find(':') + 1));
        }
      }
    }
    return count;
  };
  auto before = wakes();
  std::this_thread::sleep_for(1s);
  long long woke = 0;
  for (const auto& [pid, count] : wakes()) woke += count - before[pid];
  return woke;
}

constexpr long long kRestingWakes = 10;

// The user types a key into the field and takes it back: each starts the field's caret again.
void type_and_take_back(GtkWindow& window) {
  const auto shows = [&](const char* text) {
    return eventually([&] { return eval(window, "return document.getElementById('field').value") == Json(text); });
  };
  press_keys("x");
  EXPECT_TRUE(shows("x"));
  press_keys("BackSpace");
  EXPECT_TRUE(shows(""));
}

// A field of the page, focused, in a focused window, whose caret is red.
std::shared_ptr<GtkWindow> focused_field(GtkApp& app) {
  auto w = ready_window(app, "main");
  if (!w) return nullptr;
  EXPECT_TRUE(focus(*w)) << "the window never got the input focus";
  eval_json(*w, "document.body.insertAdjacentHTML('beforeend', \"<input id=field style='position: fixed; left: 0;"
                " top: 0; width: 300px; height: 60px; margin: 0; padding: 0 0 0 10px; border: 0; outline: 0;"
                " font-size: 40px; background: white; caret-color: rgb(255, 0, 0)'>\");"
                " document.getElementById('field').focus(); return null");
  EXPECT_TRUE(eventually([&] { return eval(*w, "return document.activeElement?.id === 'field'") == Json(true); }));
  // The page draws a while as it comes, as the launcher's does with its transitions.
  eval_json(*w, "document.body.animate([{opacity: 1}, {opacity: 0.99}], {duration: 500}); return null");
  return w;
}

// Whether the window shows the field's red caret.
bool caret_drawn(GtkApp& app, GtkWindow& window) {
  const auto pixels = window_pixels(app, window, 0, 0, 40, 60);
  return std::any_of(pixels.begin(), pixels.end(), [](const Pixel& p) { return p.red > 200 && p.green < 60 && p.blue < 60; });
}

// Where the caret stands still, the web process comes to rest, for seconds on end, and the caret
// is drawn all the while (a blinking one would be missing from some of the looks).
void expect_still_caret(GtkApp& app, GtkWindow& window) {
  long long wakes = 0;
  const auto rests = [&] {
    for (int second = 0; second < 3; ++second) {
      if ((wakes = wakes_in_a_second()) > kRestingWakes) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(rests)) << "the web process never rested: " << wakes << " wakes in the last second";
  for (int look = 0; look < 8; ++look) {
    EXPECT_TRUE(caret_drawn(app, window)) << "no caret at look " << look;
    std::this_thread::sleep_for(150ms);
  }
}

// The user turned blinking off for GTK (settings.ini): a focused field's caret is drawn, still,
// and the web process rests, as it does while no field has the focus.
TEST(GtkFramework, AFocusedFieldRestsWhereTheUserTurnedBlinkingOff) {
  char pattern[] = "/tmp/velkin-gtk-config-XXXXXX";
  const std::filesystem::path config = mkdtemp(pattern);
  std::filesystem::create_directories(config / "gtk-3.0");
  std::ofstream(config / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-cursor-blink=false\n";
  bool read_here = false;
  {
    const velkin::testing::ScopedEnv user_config("XDG_CONFIG_HOME", config.string());
    read_here = config == g_get_user_config_dir();  // GLib reads it once a process
    if (read_here) {
      run_scenario({}, [](GtkApp& app) {
        auto w = focused_field(app);
        ASSERT_TRUE(w);
        expect_still_caret(app, *w);
      });
    }
  }
  std::filesystem::remove_all(config);
  if (!read_here) GTEST_SKIP() << "GLib read the configuration folder earlier in this process";
}

// A desktop's settings manager (XSETTINGS, as GNOME's and Xfce's are) on the test's display:
// xsettingsd serving `settings`.
class DesktopSettings {
 public:
  explicit DesktopSettings(const std::string& settings)
      : file_(std::filesystem::temp_directory_path() / ("velkin-xsettings-" + std::to_string(getpid()))) {
    write(settings);
    const std::string path = file_.string();
    const char* argv[] = {"xsettingsd", "-c", path.c_str(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                  nullptr, &pid_, nullptr, nullptr, &log_, &error)) {
      ADD_FAILURE() << "xsettingsd: " << error->message;
      g_error_free(error);
      return;
    }
    // It says so once it serves the settings; its log stays open, or its next line kills it.
    std::string log;
    const auto until = std::chrono::steady_clock::now() + kGuiPatience;
    while (log.find("Took ownership of selection") == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd ready{log_, POLLIN, 0};
      char chunk[512];
      if (poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = read(log_, chunk, sizeof chunk);
      if (n <= 0) break;
      log.append(chunk, static_cast<std::size_t>(n));
    }
    serving_ = log.find("Took ownership of selection") != std::string::npos;
    EXPECT_TRUE(serving_) << "xsettingsd: " << log;
  }
  ~DesktopSettings() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (log_ >= 0) close(log_);
    std::filesystem::remove(file_);
  }
  DesktopSettings(const DesktopSettings&) = delete;
  DesktopSettings& operator=(const DesktopSettings&) = delete;

  bool serving() const { return serving_; }
  void change(const std::string& settings) {
    write(settings);
    if (pid_ > 0) kill(pid_, SIGHUP);  // reads its file again
  }

 private:
  void write(const std::string& settings) const { std::ofstream(file_) << settings; }

  std::filesystem::path file_;
  GPid pid_ = -1;
  int log_ = -1;
  bool serving_ = false;
};

// The desktop's blinking as GDK last heard it, or nullopt before it has.
std::optional<bool> desktop_blinks(GtkApp& app) {
  std::optional<bool> blinks;
  on_main(app, [&] {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_BOOLEAN);
    if (gdk_screen_get_setting(gdk_screen_get_default(), "gtk-cursor-blink", &value)) {
      blinks = g_value_get_boolean(&value) != FALSE;
    }
    g_value_unset(&value);
  });
  return blinks;
}

// The caret follows the desktop's blinking while the window is open: still where the desktop
// turned it off, at the start or later, and blinking where it is on. Each change is made while
// another window has the focus, as in the desktop's settings dialog; back in the field, the user
// types, and WebKit takes the change up as the caret starts again. (WebKit 2.50 starts a caret
// on the window's activation only once the page draws something anew, which the launcher's
// page does and this one does not.)
TEST(GtkFramework, AFocusedFieldsCaretFollowsTheDesktopsBlinking) {
  struct Step {
    const char* settings;  // of the desktop
    bool blinks;
  };
  const std::vector<Step> steps = {
      {"Net/CursorBlink 0\n", false},
      {"Net/CursorBlink 1\nNet/CursorBlinkTime 200\n", true},
      {"Net/CursorBlink 0\nNet/CursorBlinkTime 200\n", false},
      {"Net/CursorBlink 1\nNet/CursorBlinkTime 300\n", true},
  };
  // GTK keeps its settings, and what the framework made of them, for the rest of a process.
  if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "GTK was started earlier in this process";
  DesktopSettings desktop(steps.front().settings);
  ASSERT_TRUE(desktop.serving());
  run_scenario({}, [&](GtkApp& app) {
    auto w = focused_field(app);
    ASSERT_TRUE(w);
    press_keys("shift");  // the server's first XTEST key switches its keyboard device
    ::GtkWindow* dialog = nullptr;  // the desktop's, beside the field
    on_main(app, [&] {
      dialog = reinterpret_cast<::GtkWindow*>(gtk_window_new(GTK_WINDOW_TOPLEVEL));
      gtk_window_move(dialog, 700, 500);
      gtk_widget_show(GTK_WIDGET(dialog));
    });
    const auto dialog_focused = [&] {
      bool focused = false;
      on_main(app, [&] {
        gtk_window_present(dialog);
        focused = gtk_window_has_toplevel_focus(dialog) != FALSE;
      });
      return focused;
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto& step = steps[i];
      SCOPED_TRACE(step.settings);
      if (i > 0) {
        ASSERT_TRUE(eventually(dialog_focused));
        ASSERT_TRUE(eventually([&] { return eval(*w, "return document.hasFocus()") == Json(false); }));
        // The user is there a while: the page lets its caret go and rests.
        EXPECT_TRUE(eventually([&] { return !caret_drawn(app, *w) && wakes_in_a_second() <= kRestingWakes; }));
        desktop.change(step.settings);
      }
      ASSERT_TRUE(eventually([&] { return desktop_blinks(app) == step.blinks; })) << "GDK never heard of the change";
      ASSERT_TRUE(focus(*w));
      ASSERT_EQ(eval_json(*w, "return document.activeElement?.id ?? null"), "field");
      if (i > 0) type_and_take_back(*w);
      if (!step.blinks) {
        expect_still_caret(app, *w);
        continue;
      }
      long long wakes = 0;
      EXPECT_TRUE(eventually([&] { return (wakes = wakes_in_a_second()) > kRestingWakes; }))
          << "the caret never blinked again";
      for (int second = 0; second < 3; ++second) EXPECT_GT(wakes_in_a_second(), kRestingWakes) << "it stopped";
    }
    on_main(app, [&] { gtk_widget_destroy(GTK_WIDGET(dialog)); });
  });
}

TEST(GtkFramework, PageOperationsFollowTheAccessPolicy) {
  FakeOpener opener;
  Scenario s;
  s.windows = {page_window("main"), page_window("eula")};
  s.access.operation = [](std::string_view window, PageOperation) { return window != "eula"; };
  s.invoke = [](InvokeCall& call) {
    call.respond(Json(call.window_label));
    return true;
  };
  struct Case {
    const char* window;
    const char* message;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"main", "{kind: 'opener.openUrl', url: 'HTTPS://example.invalid/a b'}",
       R"({"ok":false,"error":"The URL contains blanks or control characters"})"},
      {"main", "{kind: 'opener.openUrl', url: 'HTTPS://example.invalid/asked'}", R"({"ok":true,"value":null})"},
      {"main", "{kind: 'opener.openUrl', url: 'file:///etc/passwd'}",
       R"({"ok":false,"error":"URLs of the scheme `file` are not opened"})"},
      {"eula", "{kind: 'opener.openUrl', url: 'https://example.invalid/'}",
       R"({"ok":false,"error":"Opening URLs is not allowed in window eula"})"},
      {"eula", "{kind: 'listen', event: 'settings-general-changed'}",
       R"({"ok":false,"error":"Listening to events is not allowed in window eula"})"},
      {"eula", "{kind: 'dialog.open', options: {multiple: true}}",
       R"({"ok":false,"error":"Opening dialogs is not allowed in window eula"})"},
      {"eula", "{kind: 'invoke', cmd: 'anything', args: {}}", R"({"ok":true,"value":"eula"})"},
      {"main", "{kind: 'listen', event: 'settings-general-changed'}", nullptr},
  };
  run_scenario(s, [&](GtkApp& app) {
    auto main = ready_window(app, "main");
    auto eula = ready_window(app, "eula");
    ASSERT_TRUE(main && eula);
    for (const auto& c : cases) {
      const auto reply = post(std::string_view(c.window) == "main" ? *main : *eula, c.message);
      if (c.reply == nullptr) {
        EXPECT_EQ(reply["ok"], true) << c.message << reply;
      } else {
        EXPECT_EQ(reply, sorted(Json::parse(c.reply))) << c.window << " " << c.message;
      }
    }
    EXPECT_TRUE(opener.saw("HTTPS://example.invalid/asked"));

    // Links to other origins go to the opener too, for windows that may use it.
    eval_json(*eula, "document.getElementById('mail-link').click(); return null");
    eval_json(*main, "document.getElementById('file-link').click(); return null");
    eval_json(*main, "document.getElementById('web-link').click(); return null");
    EXPECT_TRUE(opener.saw("https://example.invalid/from-link"));
    EXPECT_EQ(opener.opened(), (std::vector<std::string>{"HTTPS://example.invalid/asked", "https://example.invalid/from-link"}));
    // And the pages stayed where they were.
    EXPECT_EQ(eval_json(*main, "return location.href"), "velkin://app/index.html");
    EXPECT_EQ(eval_json(*eula, "return location.href"), "velkin://app/index.html");
  });
}

// The file dialog the framework opened for the page of `parent`, or null.
GtkWidget* file_dialog_of(GtkWidget* parent) {
  GtkWidget* found = nullptr;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l != nullptr; l = l->next) {
    auto* window = static_cast<::GtkWindow*>(l->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
        gtk_window_get_transient_for(window) == reinterpret_cast<::GtkWindow*>(parent)) {
      found = GTK_WIDGET(window);
    }
  }
  g_list_free(list);
  return found;
}

TEST(GtkFramework, FileDialogAnswersWithTheChoice) {
  run_scenario({}, [](GtkApp& app) {
    auto w = ready_window(app, "main");
    ASSERT_TRUE(w);
    struct Case {
      const char* options;
      GtkFileChooserAction action;
      const char* title;
      bool accept;
      Json reply;
    };
    const std::vector<Case> cases = {
        {"{title: 'Pick a script', filters: [{name: 'Python', extensions: ['py']}]}", GTK_FILE_CHOOSER_ACTION_OPEN,
         "Pick a script", false, Json{{"ok", true}, {"value", nullptr}}},
        {"{directory: true, title: 'Pick a folder'}", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Pick a folder", true,
         Json{{"ok", true}, {"value", "/tmp"}}},
        {"{directory: true, multiple: true}", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, true,
         Json{{"ok", true}, {"value", {"/tmp"}}}},
    };
    for (const auto& c : cases) {
      eval_json(*w, std::string("window.dialogReply = window.post({kind: 'dialog.open', options: ") + c.options +
                        "}); return null");
      GtkWidget* dialog = nullptr;
      ASSERT_TRUE(eventually([&] {
        on_main(app, [&] { dialog = file_dialog_of(w->widget()); });
        return dialog != nullptr;
      })) << c.options;
      on_main(app, [&] {
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), c.action);
        if (c.title != nullptr) {
          EXPECT_STREQ(gtk_window_get_title(reinterpret_cast<::GtkWindow*>(dialog)), c.title);
        }
        if (c.accept) gtk_file_chooser_set_current_folder(chooser, "/tmp");
      });
      if (c.accept) {
        // The chooser takes the folder over asynchronously.
        ASSERT_TRUE(eventually([&] {
          bool there = false;
          on_main(app, [&] {
            char* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            there = folder != nullptr && std::string_view(folder) == "/tmp";
            g_free(folder);
          });
          return there;
        }));
      }
      on_main(app, [&] { gtk_dialog_response(GTK_DIALOG(dialog), c.accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL); });
      EXPECT_EQ(eval_json(*w, "return await window.dialogReply"), sorted(c.reply)) << c.options;
    }
  });
}

void record_commit(WebKitWebView* view, WebKitLoadEvent event, gpointer commits) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<std::vector<std::string>*>(commits)->push_back(webkit_web_view_get_uri(view));
}

TEST(GtkFramework, PagesStayOnOurOriginAndOpenNoWindows) {
  std::vector<std::string> commits;  // main thread only
  run_scenario({}, [&](GtkApp& app) {
    auto w = ready_window(app, "main");
    ASSERT_TRUE(w);
    guint toplevels = 0;
    on_main(app, [&] {
      g_signal_connect(w->web_view(), "load-changed", G_CALLBACK(&record_commit), &commits);
      GList* list = gtk_window_list_toplevels();
      toplevels = g_list_length(list);
      g_list_free(list);
    });
    EXPECT_EQ(eval_json(*w, "return window.open('/other.html') === null"), true);
    eval_json(*w, "document.getElementById('blank-link').click(); return null");
    // Refused, each of them; then a page of our own, which is allowed.
    eval_json(*w, "location.href = 'about:blank'; return null");
    eval_json(*w, "location.href = 'https://example.invalid/'; return null");
    eval_json(*w, "location.href = '/other.html'; return null");
    EXPECT_TRUE(eventually([&] { return eval(*w, "return window.otherReady === true") == Json(true); }));
    on_main(app, [&] {
      EXPECT_EQ(commits, std::vector<std::string>{"velkin://app/other.html"});
      GList* list = gtk_window_list_toplevels();
      EXPECT_EQ(g_list_length(list), toplevels);
      g_list_free(list);
    });
  });
}

TEST(GtkFramework, WindowOperationsFromAWorkerThread) {
  Scenario s;
  s.windows = {launcher_window()};
  run_scenario(s, [](GtkApp& app) {
    EXPECT_EQ(app.get_window("nobody"), nullptr);
    WindowOptions options = page_window("second");
    options.visible = false;
    auto created = app.create_window(options);
    ASSERT_TRUE(created) << created.error();
    auto again = app.create_window(options);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "a window with the label `second` already exists");
    auto w = app.gtk_window("second");
    ASSERT_EQ(w, *created);
    EXPECT_EQ(w->is_visible(), false);
    ready_window(app, "second");  // a hidden window loads its page all the same

    ASSERT_TRUE(w->show());
    EXPECT_EQ(w->is_visible(), true);
    const double scale = w->scale_factor().value();
    ASSERT_TRUE(w->set_position({120, 80}));
    EXPECT_TRUE(eventually([&] {
      const auto at = w->outer_position();
      return at && at->x == static_cast<int>(120 * scale) && at->y == static_cast<int>(80 * scale);
    })) << w->outer_position()->x << "," << w->outer_position()->y;
    ASSERT_TRUE(w->set_size({420, 260}));
    EXPECT_TRUE(eventually([&] {
      const auto size = w->outer_size();
      return size && size->width == static_cast<std::uint32_t>(420 * scale) &&
             size->height == static_cast<std::uint32_t>(260 * scale);
    })) << w->outer_size()->width << "x" << w->outer_size()->height;
    EXPECT_TRUE(w->set_always_on_top(true));
    EXPECT_TRUE(w->set_focus());
    ASSERT_TRUE(w->hide());
    EXPECT_EQ(w->is_visible(), false);

    // A window the user cannot resize still follows set_size.
    auto main = app.gtk_window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->set_size({680, 120}));
    EXPECT_TRUE(eventually([&] {
      const auto size = main->outer_size();
      return size && size->width == static_cast<std::uint32_t>(680 * scale) &&
             size->height == static_cast<std::uint32_t>(120 * scale);
    }));

    const auto monitors = app.monitors();
    ASSERT_TRUE(monitors);
    ASSERT_FALSE(monitors->empty());
    EXPECT_EQ(monitors->front().size.width, 1280u);  // the virtual screen of run_under_xvfb.sh
    EXPECT_EQ(monitors->front().size.height, 1024u);
    EXPECT_EQ(monitors->front().scale_factor, 1.0);
  });
}

// A window the user cannot resize takes every size it is given, smaller ones too, whether it
// was given them hidden or shown: its page's contents, as large as the page's view, are no floor.
TEST(GtkFramework, AWindowTheUserCannotResizeShrinksAsItGrows) {
  Scenario s;
  WindowOptions hidden = launcher_window();
  hidden.visible = false;
  s.windows = {hidden};
  run_scenario(s, [](GtkApp& app) {
    auto w = ready_window(app, "main");
    ASSERT_TRUE(w);
    const double scale = w->scale_factor().value();
    const auto has_height = [&](int height) {
      return eventually([&] {
        const auto size = w->outer_size();
        return size && size->width == static_cast<std::uint32_t>(680 * scale) &&
               size->height == static_cast<std::uint32_t>(height * scale);
      });
    };
    ASSERT_TRUE(w->set_size({680, 340}));  // sized while hidden, as the launcher behind the agreement
    ASSERT_TRUE(w->show());
    EXPECT_TRUE(has_height(340)) << w->outer_size()->height;
    for (const int height : {180, 500, 120, 181, 180}) {
      ASSERT_TRUE(w->set_size({680, static_cast<double>(height)}));
      EXPECT_TRUE(has_height(height)) << "asked for " << height << ", has " << w->outer_size()->height;
    }
  });
}

void send_close_request(GtkApp& app, GtkWindow& window) {
  on_main(app, [&] {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window.widget())));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);  // as the window manager's close button would
    gdk_event_free(event);
  });
}

TEST(GtkFramework, CloseRequestsAreVetoedOrCloseTheWindow) {
  Scenario s;
  s.windows = {page_window("main"), page_window("settings")};
  run_scenario(s, [](GtkApp& app) {
    auto main = ready_window(app, "main");
    auto settings = ready_window(app, "settings");
    ASSERT_TRUE(main && settings);
    int asked = 0;
    main->on_close_requested([&] {
      ++asked;
      return true;  // veto
    });
    settings->on_close_requested([] { return false; });

    send_close_request(app, *main);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(app.get_window("main"), main);
    EXPECT_EQ(main->is_visible(), true);

    send_close_request(app, *settings);
    EXPECT_EQ(app.get_window("settings"), nullptr);
    EXPECT_EQ(settings->show().error(), "window `settings` is closed");
    // The label is free again.
    EXPECT_TRUE(app.create_window(page_window("settings")));
  });
}

TEST(GtkFramework, RunReturnsTheFirstExitCodeAndTheHandleOutlivesIt) {
  AppHandle* handle = nullptr;
  std::shared_ptr<Window> kept;
  Scenario s;
  s.setup = [&](GtkApp& app) {
    handle = &app;
    kept = app.get_window("main");
  };
  const int code = run_scenario(s, [](GtkApp& app) {
    app.exit(3);
    app.exit(4);
  });
  EXPECT_EQ(code, 3);
  // Asked for on the main thread before the loop even runs, it is not lost.
  Scenario early;
  early.setup = [](GtkApp& app) { app.exit(7); };
  EXPECT_EQ(run_scenario(early, [](GtkApp&) {}), 7);
  ASSERT_NE(handle, nullptr);
  // After the loop: operations fail instead of waiting forever, events still reach listeners.
  EXPECT_EQ(kept->show().error(), "window `main` is closed");
  std::thread late([&] {
    EXPECT_EQ(handle->monitors().error(), std::string(kEndedError));
    int heard = 0;
    handle->listen("late", [&](const Json&) { ++heard; });
    handle->emit("late", nullptr);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(handle->get_window("main"), nullptr);
  });
  late.join();
}

TEST(GtkFrameworkDeathTest, WithoutADisplayRunEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        std::exit(run_scenario({}, [](GtkApp&) {}));
      },
      ::testing::ExitedWithCode(kStartFailureCode), "^error while running velkin_framework application: ");
}

}  // namespace
}  // namespace velkin::framework::gtk
