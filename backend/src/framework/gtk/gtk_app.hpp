#pragma once
// Inside the GTK framework: the application handle and its windows. Included by this
// folder's sources and its tests only; GTK and WebKit types are only forward-declared.
//
// Threads: the main thread is the one that runs `GtkApp::run`. Every GTK, WebKit and
// GLib-main-loop call happens there. Operations called from another thread are posted to it
// (`post_to_main_impl`, the one hand-off) and the caller waits for the outcome; the main
// thread never waits for another thread.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/gtk/run.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GMainLoop GMainLoop;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace velkin::framework::gtk {

// What an operation answers once the main loop has ended.
inline constexpr std::string_view kEndedError = "the application's main loop has ended";

using ScriptResult = tl::expected<Json, std::string>;

class GtkApp;
class GtkShortcuts;
class GtkTray;

// Main thread: raises and activates a shown toplevel window (with the time of the user's
// action that asks for it, as the window manager judges focus requests by it) and gives its
// web view the keyboard focus. A hidden window stays hidden.
void activate_toplevel(GtkWidget* toplevel, std::uint32_t time);

// A toplevel GTK window holding one web view, which loads `velkin://app/<options.url>`.
class GtkWindow final : public Window {
 public:
  // Main thread. Builds the window and its web view, starts loading the page and shows the
  // window when `options.visible`. `configured`: a window of the application configuration,
  // which is left out of the task bar and the pager. `related` (borrowed, may be null): a web
  // view whose web process the page shares.
  GtkWindow(GtkApp& app, const WindowOptions& options, bool configured, WebKitWebView* related);
  // Any thread; by then `close` has run (the application keeps every open window).
  ~GtkWindow() override;

  // Main thread: disconnects every handler, then destroys the widgets. Later operations
  // fail with "window `<label>` is closed". Repeated calls do nothing.
  void close();
  // Main thread; null once closed. Owned by the window.
  GtkWidget* widget() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

  // Runs `body` as the body of an async function in the page and hands `done` the awaited
  // result as JSON (null for undefined) or the script's error. Any thread; `done` runs on
  // the main thread, or never when the main loop has ended.
  void run_script(std::string body, std::function<void(ScriptResult)> done);

  // The page's event subscriptions, main thread only. A new document starts with none.
  void add_page_listener(std::uint64_t id, std::string event);
  void remove_page_listener(std::uint64_t id);
  bool page_listens(std::string_view event) const;
  // Evaluates `script` in the page without waiting for it; failures are logged. Main thread.
  void evaluate(const std::string& script);

 protected:
  Status show_impl() override;
  Status hide_impl() override;
  Status set_focus_impl() override;
  Status set_always_on_top_impl(bool on_top) override;
  Status set_size_impl(LogicalSize size) override;
  Status set_position_impl(LogicalPosition position) override;
  Status set_physical_size_impl(PhysicalSize size) override;
  Status set_physical_position_impl(PhysicalPosition position) override;
  tl::expected<bool, std::string> is_visible_impl() override;
  tl::expected<PhysicalPosition, std::string> outer_position_impl() override;
  tl::expected<PhysicalSize, std::string> outer_size_impl() override;
  tl::expected<double, std::string> scale_factor_impl() override;

 private:
  struct PageListener {
    std::uint64_t id;
    std::string event;
  };
  struct Signals;  // the GTK and WebKit signal handlers

  tl::unexpected<std::string> closed_error() const;
  void make_transparent();
  // Runs `op` on the main thread against the open widgets.
  template <class T, class F>
  tl::expected<T, std::string> with_widgets(F op);

  GtkApp& app_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::vector<PageListener> page_listeners_;
};

class GtkApp final : public AppHandle {
 public:
  // Main thread, GTK started. Pages are served from the GResource tree at `resource_root`
  // (already registered), e.g. "/velkin/app" for "/velkin/app/index.html".
  GtkApp(AppConfig config, std::string resource_root);
  ~GtkApp() override;

  // Creates the configured windows, calls `setup`, runs the main loop until `exit`, then
  // closes every window and drops work still queued. Returns the first exit code. Once.
  int run(const std::function<void(AppHandle&)>& setup);

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Runs `fn` on the main thread (at once when already there) and returns its result, an
  // `expected<_, std::string>`. From another thread the caller waits; when the main loop
  // ends before `fn` ran, the result is kEndedError.
  template <class F>
  std::invoke_result_t<F&> call_on_main(F fn);

  // The concrete window, by label; null when there is none. Any thread.
  std::shared_ptr<GtkWindow> gtk_window(std::string_view label) const;

  const std::string& product_name() const { return config_.product_name; }
  // The tray; its icons are dropped when the main loop ends.
  GtkTray& gtk_tray() { return *tray_; }

  // Main thread.
  WebKitWebContext* web_context() const { return context_; }
  std::uint64_t next_page_listener_id() { return next_page_listener_id_++; }
  // Closes a window whose close was not vetoed and removes it from the application.
  void close_window(const std::string& label);

 protected:
  void deliver_to_pages_impl(const std::string& event, const Json& payload) override;
  void post_to_main_impl(std::function<void()> fn) override;
  void exit_impl(int code) override;
  std::shared_ptr<Window> get_window_impl(std::string_view label) override;
  tl::expected<std::shared_ptr<Window>, std::string> create_window_impl(const WindowOptions& options) override;
  tl::expected<std::vector<Monitor>, std::string> monitors_impl() override;
  Tray& tray_impl() override;
  GlobalShortcuts& global_shortcuts_impl() override;
  // No activation policies on this desktop: nothing to set.
  tl::expected<bool, std::string> set_activation_policy_impl(ActivationPolicy) override { return false; }
  Bytes default_window_icon_impl() const override { return config_.icon_png; }
  bool is_main_thread_impl() const override { return on_main_thread(); }

 private:
  struct MainTask;
  static int run_main_task(void* task);
  static void free_main_task(void* task);

  tl::expected<std::shared_ptr<GtkWindow>, std::string> open_window(const WindowOptions& options, bool configured);
  void shut_down();
  // A copy, so pages can be reached without the lock.
  std::vector<std::shared_ptr<GtkWindow>> open_windows() const;

  AppConfig config_;
  std::string resource_root_;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::uint64_t next_page_listener_id_ = 1;
  std::unique_ptr<GtkTray> tray_;
  std::unique_ptr<GtkShortcuts> shortcuts_;

  mutable std::mutex mutex_;  // guards the members below
  bool stopped_ = false;
  std::unordered_set<MainTask*> pending_;
  std::optional<int> exit_code_;
  std::vector<std::shared_ptr<GtkWindow>> windows_;
};

template <class F>
std::invoke_result_t<F&> GtkApp::call_on_main(F fn) {
  using Result = std::invoke_result_t<F&>;
  if (on_main_thread()) return fn();
  auto done = std::make_shared<std::promise<Result>>();
  auto result = done->get_future();
  // The task is the promise's only owner, so dropping it unrun breaks the promise.
  post_to_main_impl([done = std::move(done), fn = std::move(fn)]() mutable { done->set_value(fn()); });
  try {
    return result.get();
  } catch (const std::future_error&) {  // the task was dropped unrun: the loop has ended
    return tl::unexpected(std::string(kEndedError));
  }
}

namespace detail {
// `run` with the pages taken from the GResource tree at `resource_root`, which the caller
// has registered; the tests serve a page of their own this way.
int run_app(AppConfig config, InvokeHandler invoke, std::function<void(AppHandle&)> setup, std::string resource_root);
}  // namespace detail

}  // namespace velkin::framework::gtk
