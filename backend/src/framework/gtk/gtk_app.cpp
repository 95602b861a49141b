#include "framework/gtk/gtk_app.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <future>
#include <utility>
#include <iostream>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/gtk/asset_scheme.hpp"
#include "framework/gtk/bridge_protocol.hpp"
#include "framework/gtk/glib_log.hpp"
#include "framework/gtk/gtk_shortcuts.hpp"
#include "framework/gtk/gtk_tray.hpp"
#include "framework/gtk/stale_key_forward.hpp"
#include "framework/gtk/still_caret.hpp"
#include "framework/gtk/webkit_compositing.hpp"
#include "utils/logging.hpp"

namespace velkin::framework::gtk {

struct GtkApp::MainTask {
  std::function<void()> fn;
  GtkApp* app;
  guint source = 0;
};

namespace {

// Window managers show icons at 16 to 256 pixels. GTK hands every pixel of the icon to the X
// server as _NET_WM_ICON when a window is realised, so a 1024-pixel image cost about 70 ms
// before the launcher could map; these sizes cost a few.
constexpr std::array<int, 5> kWindowIconSizes = {256, 128, 64, 32, 16};

// The icon at those sizes, each made from the one before (cheaper than from the full image);
// a small image as it is. Needs no GTK, so it runs while GTK starts.
GList* icon_list(GdkPixbuf* icon) {
  GList* list = nullptr;
  const int width = gdk_pixbuf_get_width(icon);
  const int height = gdk_pixbuf_get_height(icon);
  GdkPixbuf* source = icon;
  for (const int size : kWindowIconSizes) {
    if (width <= size && height <= size) {
      list = g_list_append(list, g_object_ref(icon));
      break;  // no enlarged copies of a small image
    }
    const int w = std::max(1, width >= height ? size : width * size / height);
    const int h = std::max(1, height >= width ? size : height * size / width);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, w, h, GDK_INTERP_BILINEAR);
    if (scaled == nullptr) break;
    list = g_list_append(list, scaled);
    source = scaled;
  }
  return list;
}

struct IconList {
  GList* list = nullptr;
  IconList() = default;
  explicit IconList(GList* l) : list(l) {}
  IconList(IconList&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
  IconList& operator=(IconList&&) = delete;
  ~IconList() { g_list_free_full(list, g_object_unref); }
};

// The decoding's classes, made on this thread before it runs beside GTK's start. GLib deadlocks
// where one thread registers a type with interfaces (GdkPixbuf's GIcon) while another,
// initialising a class, waits for that type: a loaded machine's start hung so in
// gtk_init_check, its window never shown.
void ready_icon_classes() {
  for (const GType type : {GDK_TYPE_PIXBUF, GDK_TYPE_PIXBUF_LOADER, GDK_TYPE_PIXBUF_ANIMATION}) g_type_class_ref(type);
}

IconList decode_window_icon(const std::vector<std::uint8_t>& png) {
  if (png.empty()) return {};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  IconList icons;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) && gdk_pixbuf_loader_close(loader, &error)) {
    icons.list = icon_list(gdk_pixbuf_loader_get_pixbuf(loader));
  } else {
    LOG_WARN("The window icon is unusable: {}", error != nullptr ? error->message : "unknown error");
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_clear_error(&error);
  g_object_unref(loader);
  return icons;
}

// Handles that outlive `run`: worker threads may still hold them (see run.hpp).
void retire(std::unique_ptr<GtkApp> app) {
  static std::mutex mutex;
  static auto* retired = new std::vector<std::unique_ptr<GtkApp>>();
  std::lock_guard lock(mutex);
  retired->push_back(std::move(app));
}

}  // namespace

GtkApp::GtkApp(AppConfig config, std::string resource_root)
    : config_(std::move(config)),
      resource_root_(std::move(resource_root)),
      main_thread_(std::this_thread::get_id()),
      loop_(g_main_loop_new(nullptr, FALSE)),
      context_(webkit_web_context_new()),
      tray_(std::make_unique<GtkTray>(*this)),
      shortcuts_(std::make_unique<GtkShortcuts>(*this)) {
  set_access_policy(config_.access);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(context_, resource_root_);
}

GtkApp::~GtkApp() {
  if (context_ != nullptr) g_object_unref(context_);
  g_main_loop_unref(loop_);
}

int GtkApp::run(const std::function<void(AppHandle&)>& setup) {
  for (const auto& options : config_.windows) {
    if (auto window = open_window(options, true); !window) {
      LOG_ERROR("Failed to create window {}: {}", options.label, window.error());
    }
  }
  // Their pages started the web process that every later page shares (see open_window).
  webkit_compositing::stop_passing_painting_on();
  try {
    if (setup) setup(*this);
  } catch (const std::exception& e) {
    LOG_ERROR("The set-up hook failed: {}", e.what());
  } catch (...) {
    LOG_ERROR("The set-up hook failed: unknown exception");
  }
  g_main_loop_run(loop_);
  shut_down();
  std::lock_guard lock(mutex_);
  return exit_code_.value_or(0);
}

void GtkApp::shut_down() {
  std::unordered_set<MainTask*> pending;
  std::vector<std::shared_ptr<GtkWindow>> windows;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    pending.swap(pending_);
    windows.swap(windows_);
  }
  // Removing a source frees its task: a caller waiting for it gets kEndedError.
  for (MainTask* task : pending) g_source_remove(task->source);
  shortcuts_->close();
  tray_->close();
  for (const auto& window : windows) window->close();
  // Let GTK and WebKit finish what closing started; bounded, as timers may keep coming.
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  g_object_unref(context_);
  context_ = nullptr;
}

int GtkApp::run_main_task(void* data) {
  auto* task = static_cast<MainTask*>(data);
  {
    std::lock_guard lock(task->app->mutex_);
    task->app->pending_.erase(task);
  }
  try {
    task->fn();
  } catch (const std::exception& e) {
    LOG_ERROR("Main-thread task failed: {}", e.what());
  } catch (...) {
    LOG_ERROR("Main-thread task failed: unknown exception");
  }
  return G_SOURCE_REMOVE;
}

void GtkApp::free_main_task(void* data) { delete static_cast<MainTask*>(data); }

void GtkApp::post_to_main_impl(std::function<void()> fn) {
  auto* task = new MainTask{std::move(fn), this};
  std::unique_lock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    delete task;  // outside the lock: the callable's destructor may post again
    return;
  }
  // Always queued, also from the main thread, so work runs in the order it was posted.
  task->source = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::run_main_task, task, &GtkApp::free_main_task);
  pending_.insert(task);
}

void GtkApp::exit_impl(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  // Through the queue, so a call before the loop runs (from the set-up hook) is not lost.
  post_to_main_impl([this] { g_main_loop_quit(loop_); });
}

std::vector<std::shared_ptr<GtkWindow>> GtkApp::open_windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

void GtkApp::deliver_to_pages_impl(const std::string& event, const Json& payload) {
  std::optional<std::string> script;
  for (const auto& window : open_windows()) {
    if (!window->page_listens(event)) continue;
    if (!script) script = dispatch_script(event, payload);
    window->evaluate(*script);
  }
}

std::shared_ptr<GtkWindow> GtkApp::gtk_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::shared_ptr<Window> GtkApp::get_window_impl(std::string_view label) { return gtk_window(label); }

Tray& GtkApp::tray_impl() { return *tray_; }

GlobalShortcuts& GtkApp::global_shortcuts_impl() { return *shortcuts_; }

tl::expected<std::shared_ptr<GtkWindow>, std::string> GtkApp::open_window(const WindowOptions& options,
                                                                          bool configured) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return tl::unexpected(std::string(kEndedError));
    for (const auto& w : windows_) {
      if (w->label() == options.label) {
        return tl::unexpected("a window with the label `" + options.label + "` already exists");
      }
    }
  }
  // One web process for every page: one per window would cost as much memory again, and only
  // the first one paints on the processor. Each page keeps its own bridge all the same.
  WebKitWebView* related = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!windows_.empty()) related = windows_.front()->web_view();
  }
  // Windows are only made here, on the main thread, so the label is still free.
  auto window = std::make_shared<GtkWindow>(*this, options, configured, related);
  std::lock_guard lock(mutex_);
  windows_.push_back(window);
  return window;
}

tl::expected<std::shared_ptr<Window>, std::string> GtkApp::create_window_impl(const WindowOptions& options) {
  return call_on_main([this, options]() -> tl::expected<std::shared_ptr<Window>, std::string> {
    return open_window(options, false).map([](std::shared_ptr<GtkWindow> w) -> std::shared_ptr<Window> { return w; });
  });
}

void GtkApp::close_window(const std::string& label) {
  std::shared_ptr<GtkWindow> window;
  {
    std::lock_guard lock(mutex_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if ((*it)->label() == label) {
        window = *it;
        windows_.erase(it);
        break;
      }
    }
  }
  if (window) {
    LOG_INFO("Closing window {}", label);
    window->close();
  }
}

tl::expected<std::vector<Monitor>, std::string> GtkApp::monitors_impl() {
  return call_on_main([]() -> tl::expected<std::vector<Monitor>, std::string> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return tl::unexpected(std::string("no display"));
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    std::vector<Monitor> monitors;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle area;
      gdk_monitor_get_geometry(m, &area);
      const int scale = gdk_monitor_get_scale_factor(m);
      const char* model = gdk_monitor_get_model(m);
      Monitor monitor{model != nullptr && *model != '\0' ? model : "Monitor " + std::to_string(i + 1),
                      {area.x * scale, area.y * scale},
                      {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)},
                      static_cast<double>(scale)};
      if (m == primary) {
        monitors.insert(monitors.begin(), std::move(monitor));
      } else {
        monitors.push_back(std::move(monitor));
      }
    }
    return monitors;
  });
}

namespace detail {

int run_app(AppConfig config, InvokeHandler invoke, std::function<void(AppHandle&)> setup, std::string resource_root) {
  install_glib_log_writer();
  static std::once_flag named;
  std::call_once(named, [&] { g_set_application_name(config.product_name.c_str()); });
  // Before GTK starts threads of its own; the workers are idle until set-up, so nothing else
  // reads the environment yet.
  webkit_compositing::paint_new_web_processes_on_processor();
  // Decoding the 1024-pixel window icon takes about 30 ms: done beside GTK's start (on this
  // thread, later, if no thread can be had).
  ready_icon_classes();
  auto icon = std::async(std::launch::async | std::launch::deferred, decode_window_icon, std::cref(config.icon_png));
  // Placement, keep-above and global hot keys need X11; a Wayland session has XWayland.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::cerr << "error while running velkin_framework application: failed to initialize GTK: cannot open display "
              << (display != nullptr && *display != '\0' ? display : "(DISPLAY is not set)") << '\n';
    return kStartFailureCode;
  }
  // Before any window is realised, so each gets it.
  if (const IconList icons = icon.get(); icons.list != nullptr) gtk_window_set_default_icon_list(icons.list);
  still_caret::follow_the_users_blinking(&stale_key_forward::handle);  // before WebKit reads the settings
  auto app = std::make_unique<GtkApp>(std::move(config), std::move(resource_root));
  app->set_invoke_handler(std::move(invoke));
  const int code = app->run(setup);
  LOG_INFO("The main loop ended with code {}", code);
  retire(std::move(app));
  return code;
}

}  // namespace detail

}  // namespace velkin::framework::gtk
