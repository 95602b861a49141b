/*
 * Builds a toplevel window around one web view, keeps its page inside the application and carries
 * out window operations on the main thread. The constructor connects the handlers in Signals
 * before it loads the page; they pass page messages, link clicks and close requests on to the
 * application. Operations go through with_widgets, which hops to the main thread and fails once
 * the window is closed. The widget pointers are the shared state: close sets them to null, and
 * later work checks them before touching GTK or WebKit.
 */
#include <algorithm>
#include <cmath>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/gtk/asset_paths.hpp"
#include "framework/gtk/bridge_protocol.hpp"
#include "framework/gtk/gtk_app.hpp"
#include "framework/gtk/page_bridge.hpp"
#include "framework/gtk/stale_key_forward.hpp"
#include "framework/gtk/webkit_compositing.hpp"
#include "utils/json/read.hpp"
#include "utils/logging.hpp"

namespace {
// GTK's cast macros name ::GtkWindow, which our GtkWindow hides inside our namespace.
::GtkWindow* as_gtk_window(GtkWidget* widget) { return GTK_WINDOW(widget); }

// A web view that asks for no size of its own. WebKit's natural size is its page's contents
// size, never less than the view itself, and GTK sizes a window the user cannot resize to its
// content's natural size: such a window grew with its page but never shrank back, whatever
// size it was given. The window's size is the one it is given.
struct SizelessWebView {
  // GObject casts an instance to its parent type by address, so the parent struct has to come
  // first.
  WebKitWebView parent;
};
struct SizelessWebViewClass {
  WebKitWebViewClass parent_class;
};
// Generates sizeless_web_view_get_type and expects the init and class_init functions below under
// exactly these names.
G_DEFINE_TYPE(SizelessWebView, sizeless_web_view, WEBKIT_TYPE_WEB_VIEW)

void sizeless_web_view_init(SizelessWebView*) {}

// A zero minimum also lets the window become smaller than its page. The view still fills whatever
// space the window allocates to it.
void no_size(GtkWidget*, gint* minimum, gint* natural) { *minimum = *natural = 0; }

void sizeless_web_view_class_init(SizelessWebViewClass* type) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(type);
  widget->get_preferred_width = &no_size;
  widget->get_preferred_height = &no_size;
}
}  // namespace

namespace velkin::framework::gtk {

namespace {
// X11 coordinates are 16-bit; GTK asserts on sizes below 1.
gint to_pixels(double value, double low) {
  // NaN and infinities become the value nearest to 0 that the range allows: 1 for a size (low 1),
  // 0 for a position (low -32768). Finite values are clamped and then rounded half away from zero,
  // so 40000 gives 32767, 0.4 as a size gives 1 and 10.5 gives 11.
  if (!std::isfinite(value)) value = std::max(low, 0.0);
  return static_cast<gint>(std::lround(std::clamp(value, low, 32767.0)));
}
}  // namespace

// The signal handlers get the GtkWindow as their data, and close disconnects them by that pointer.
// The two completion callbacks, script_finished and evaluated, do not use the window, because a
// script may finish after it has closed.
struct GtkWindow::Signals {
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto& w = *static_cast<GtkWindow*>(self);
    // A window that is not closable refuses without asking anyone; otherwise a true
    // handle_close_request is a veto. TRUE is returned in either case, since FALSE would let GTK
    // destroy the window itself.
    if (!w.options_.closable || w.handle_close_request()) return TRUE;
    // Not vetoed: close it ourselves, so our handlers go before the widgets do.
    w.app_.close_window(w.label());
    return TRUE;
  }

  // After GTK's own realize, which sets the functions from `deletable` alone.
  static void realized(GtkWidget* widget, gpointer self) {
    const auto& o = static_cast<GtkWindow*>(self)->options_;
    unsigned disabled = 0;
    if (!o.resizable) disabled |= GDK_FUNC_RESIZE;
    if (!o.minimizable) disabled |= GDK_FUNC_MINIMIZE;
    if (!o.maximizable) disabled |= GDK_FUNC_MAXIMIZE;
    if (!o.closable) disabled |= GDK_FUNC_CLOSE;
    // GDK_FUNC_ALL with other bits means "all but those".
    if (disabled != 0) {
      // For a window that is neither resizable nor maximizable the mask is ALL, RESIZE and
      // MAXIMIZE, which leaves move, minimize and close. With nothing disabled the call is skipped
      // and the functions GTK chose remain.
      gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(GDK_FUNC_ALL | disabled));
    }
  }

  static gboolean draw_clear(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    // SOURCE replaces the pixels together with their alpha; the default operator would blend a
    // fully transparent colour and change nothing. FALSE lets GTK go on to draw the web view on
    // top, and the restore keeps this operator out of that drawing.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
  }

  // Once per window: finding out whether WebKit composites takes a GL context, which need not
  // hold up the first map.
  static gboolean first_mapped(GtkWidget* widget, GdkEvent*, gpointer self) {
    // Removes this very handler, so that hiding and showing the window again does not repeat the
    // check. The function and data must match those given in make_transparent.
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&first_mapped), self);
    const GdkRGBA background = webkit_compositing::clear_background();
    webkit_web_view_set_background_color(static_cast<GtkWindow*>(self)->view_, &background);
    return FALSE;
  }

  static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer self) {
    auto& w = *static_cast<GtkWindow*>(self);
    handle_page_message(w.app_, w, value, reply);
    return TRUE;
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer self) {
    // Response decisions keep WebKit's default handling. The cast below holds only for the other
    // two types, navigation and new window, which share one decision class.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto& w = *static_cast<GtkWindow*>(self);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri != nullptr ? uri : "";
    // Only an application address opened in this same view may load. A request for a new window
    // falls through even when it names an application page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(target)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // A clicked link is handed to open_link, while a script's redirect, for instance, is only
    // logged. Both end in ignore, so the window stays on its current page.
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      open_link(w.app_, w, target);
    } else {
      LOG_WARN("Refused navigation of window {} to {}", w.label(), target);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Returning null tells WebKit that no new view is made.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer self) {
    LOG_WARN("Refused a new window for the page of window {}", static_cast<GtkWindow*>(self)->label());
    return nullptr;
  }

  static gboolean permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
    LOG_INFO("Denied a permission request of the page of window {}", static_cast<GtkWindow*>(self)->label());
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document knows nothing of the old one's subscriptions.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkWindow*>(self)->page_listeners_.clear();
  }

  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    LOG_ERROR("The web process of window {} ended ({})", static_cast<GtkWindow*>(self)->label(),
              reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
  }

  // Carries the callback through WebKit's untyped data pointer. run_script allocates it, and
  // script_finished takes it back into a unique_ptr, so it is freed on every path.
  struct ScriptCall {
    std::function<void(ScriptResult)> done;
  };

  static void script_finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
      call->done(tl::unexpected(std::string(error != nullptr ? error->message : "the script failed")));
      g_clear_error(&error);
      return;
    }
    // An undefined result skips the conversion and leaves the default Json. A value for which
    // WebKit gives no JSON text is read as null.
    Json json;
    if (!jsc_value_is_undefined(value)) {
      char* text = jsc_value_to_json(value, 0);
      auto read = json::read_json(text != nullptr ? text : "null");
      g_free(text);
      if (!read) {
        g_object_unref(value);
        call->done(tl::unexpected("The script's result cannot be read: " + read.error().to_string()));
        return;
      }
      json = std::move(*read);
    }
    g_object_unref(value);
    call->done(std::move(json));
  }

  // The result has to be collected even though nobody waits for it, as this is where the value and
  // the error are handed over to be freed.
  static void evaluated(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) {
      LOG_DEBUG("A script in a page failed: {}", error->message);
      g_error_free(error);
    }
  }
};

// The page is loaded only after the message handler, the settings and the view's signals are in
// place, so its first navigation already passes through decide_policy. Showing the window comes
// last, when title, size and hints are set.
GtkWindow::GtkWindow(GtkApp& app, const WindowOptions& options, bool configured, WebKitWebView* related)
    : Window(options.label), app_(app), options_(options) {
  const std::string handler(kMessageHandler);
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), nullptr);
  // The signal's detail is the handler name, so messages posted to other handler names do not
  // arrive here.
  g_signal_connect(content_, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&Signals::script_message), this);

  // File URLs stay closed to pages (the defaults), and so do the developer tools.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-javascript", TRUE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(sizeless_web_view_get_type(), "web-context", app.web_context(), "related-view", related,
                                       "user-content-manager", content_, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Signals::decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Signals::create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&Signals::permission_request), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Signals::load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Signals::web_process_terminated), this);
  stale_key_forward::watch(view_);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  ::GtkWindow* w = as_gtk_window(window_);
  // The container takes over the view's floating reference. That is why close releases content_
  // but not view_, which goes with the window.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_window_set_title(w, options.title.c_str());
  gtk_window_set_default_size(w, static_cast<gint>(options.width), static_cast<gint>(options.height));
  gtk_window_set_resizable(w, options.resizable);
  gtk_window_set_decorated(w, options.decorations);
  gtk_window_set_deletable(w, options.closable);
  gtk_window_set_keep_above(w, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, configured);
  gtk_window_set_skip_pager_hint(w, configured);
  gtk_window_set_focus_on_map(w, options.focus);
  // Has to come before the window is realized, because GTK takes a widget's visual into account
  // only then.
  if (options.transparent) make_transparent();
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Signals::delete_event), this);
  g_signal_connect_after(window_, "realize", G_CALLBACK(&Signals::realized), this);

  // Showing the window does not show its child, so the view is shown separately.
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, page_uri(options.url).c_str());
  if (options.visible) {
    // Presenting shows the window and also asks for the focus; a plain show leaves the focus where
    // it is.
    if (options.focus) {
      gtk_window_present(w);
    } else {
      gtk_widget_show(window_);
    }
  }
}

// Only reports the mistake: the last reference may go on any thread, and widgets may be destroyed
// on the main thread only.
GtkWindow::~GtkWindow() {
  if (window_ != nullptr) LOG_ERROR("Window {} was dropped while open", label());
}

// Window and web view each paint a background of their own, so both have to be cleared. Without an
// RGBA visual the remaining steps still run.
void GtkWindow::make_transparent() {
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
    gtk_widget_set_visual(window_, visual);
  } else {
    LOG_WARN("No RGBA visual: window {} cannot be transparent", label());
  }
  gtk_widget_set_app_paintable(window_, TRUE);
  g_signal_connect(window_, "draw", G_CALLBACK(&Signals::draw_clear), this);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);
  g_signal_connect(window_, "map-event", G_CALLBACK(&Signals::first_mapped), this);
}

void GtkWindow::close() {
  if (window_ == nullptr) return;
  // The handlers go first, so that destroying the widgets cannot call back into a window that is
  // half closed.
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  webkit_user_content_manager_unregister_script_message_handler(content_, std::string(kMessageHandler).c_str());
  gtk_widget_destroy(window_);  // and the web view inside it
  g_object_unref(content_);
  // The null pointers are the closed mark that with_widgets, run_script and evaluate test, and
  // they make a second close return at once.
  window_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
  page_listeners_.clear();
}

void GtkWindow::run_script(std::string body, std::function<void(ScriptResult)> done) {
  app_.run_on_main([this, body = std::move(body), done = std::move(done)]() mutable {
    // Checked inside the posted work and not by the caller, since the window may close while the
    // call is waiting in the queue.
    if (view_ == nullptr) {
      done(closed_error());
      return;
    }
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   &Signals::script_finished, new Signals::ScriptCall{std::move(done)});
  });
}

void GtkWindow::evaluate(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, &Signals::evaluated, nullptr);
}

void GtkWindow::add_page_listener(std::uint64_t id, std::string event) { page_listeners_.push_back({id, std::move(event)}); }

void GtkWindow::remove_page_listener(std::uint64_t id) {
  std::erase_if(page_listeners_, [id](const PageListener& l) { return l.id == id; });
}

bool GtkWindow::page_listens(std::string_view event) const {
  // Several subscriptions to one event are kept apart by id, so the event counts as listened to
  // until the last of them is removed.
  for (const auto& l : page_listeners_) {
    if (l.event == event) return true;
  }
  return false;
}

tl::unexpected<std::string> GtkWindow::closed_error() const {
  return tl::unexpected("window `" + label() + "` is closed");
}

// The check and `op` run in one go on the main thread, so the window cannot close between them.
// The result is either that of `op`, closed_error, or kEndedError when the main loop ended first.
template <class T, class F>
tl::expected<T, std::string> GtkWindow::with_widgets(F op) {
  return app_.call_on_main([this, op = std::move(op)]() -> tl::expected<T, std::string> {
    if (window_ == nullptr) return closed_error();
    return op(as_gtk_window(window_));
  });
}

Status GtkWindow::show_impl() {
  return with_widgets<void>([this](::GtkWindow*) -> Status {
    gtk_widget_show(window_);
    return {};
  });
}

Status GtkWindow::hide_impl() {
  return with_widgets<void>([this](::GtkWindow*) -> Status {
    gtk_widget_hide(window_);
    return {};
  });
}

void activate_toplevel(GtkWidget* toplevel, std::uint32_t time) {
  // Presenting would also show a hidden window; focus alone never does.
  if (!gtk_widget_get_visible(toplevel)) return;
  gtk_window_present_with_time(as_gtk_window(toplevel), time);
  if (GtkWidget* view = gtk_bin_get_child(GTK_BIN(toplevel))) gtk_widget_grab_focus(view);
}

Status GtkWindow::set_focus_impl() {
  return with_widgets<void>([this](::GtkWindow*) -> Status {
    activate_toplevel(window_, GDK_CURRENT_TIME);
    return {};
  });
}

Status GtkWindow::set_always_on_top_impl(bool on_top) {
  return with_widgets<void>([on_top](::GtkWindow* w) -> Status {
    gtk_window_set_keep_above(w, on_top);
    return {};
  });
}

Status GtkWindow::set_size_impl(LogicalSize size) {
  return with_widgets<void>([size](::GtkWindow* w) -> Status {
    const gint width = to_pixels(size.width, 1);
    const gint height = to_pixels(size.height, 1);
    // A window the user cannot resize keeps to its size request, so that moves too.
    if (!gtk_window_get_resizable(w)) gtk_widget_set_size_request(GTK_WIDGET(w), width, height);
    gtk_window_resize(w, width, height);
    return {};
  });
}

Status GtkWindow::set_position_impl(LogicalPosition position) {
  return with_widgets<void>([position](::GtkWindow* w) -> Status {
    gtk_window_move(w, to_pixels(position.x, -32768), to_pixels(position.y, -32768));
    return {};
  });
}

// GTK sizes and places in application pixels: physical ones divided by the integer scale.
Status GtkWindow::set_physical_size_impl(PhysicalSize size) {
  return with_widgets<void>([this, size](::GtkWindow*) -> Status {
    // The scale is a double, so the division keeps fractions for to_pixels to round: at scale 2,
    // 1601x900 becomes 800.5x450 and then 801x450. The nested set_size_impl is already on the main
    // thread, where call_on_main runs at once, so it does not wait for itself.
    const double scale = gtk_widget_get_scale_factor(window_);
    return set_size_impl({size.width / scale, size.height / scale});
  });
}

Status GtkWindow::set_physical_position_impl(PhysicalPosition position) {
  return with_widgets<void>([this, position](::GtkWindow*) -> Status {
    // Same path as the size, but negative positions are allowed: at scale 2, x = -101 becomes
    // -50.5 and then -51.
    const double scale = gtk_widget_get_scale_factor(window_);
    return set_position_impl({position.x / scale, position.y / scale});
  });
}

tl::expected<bool, std::string> GtkWindow::is_visible_impl() {
  return with_widgets<bool>([this](::GtkWindow*) -> tl::expected<bool, std::string> {
    return gtk_widget_get_visible(window_) != FALSE;
  });
}

tl::expected<PhysicalPosition, std::string> GtkWindow::outer_position_impl() {
  return with_widgets<PhysicalPosition>([this](::GtkWindow* w) -> tl::expected<PhysicalPosition, std::string> {
    const gint scale = gtk_widget_get_scale_factor(window_);
    gint x = 0, y = 0;
    // There is a GdkWindow only once the window has been realized; before that GTK's own idea of
    // the position is used. Either way the result is multiplied back to physical pixels, so x =
    // 100 at scale 2 gives 200.
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);  // the window manager's frame included
      x = frame.x;
      y = frame.y;
    } else {
      gtk_window_get_position(w, &x, &y);
    }
    return PhysicalPosition{x * scale, y * scale};
  });
}

tl::expected<PhysicalSize, std::string> GtkWindow::outer_size_impl() {
  return with_widgets<PhysicalSize>([this](::GtkWindow* w) -> tl::expected<PhysicalSize, std::string> {
    const gint scale = gtk_widget_get_scale_factor(window_);
    gint width = 0, height = 0;
    // With a GdkWindow the size includes the frame, so it can be larger than the size given to
    // set_size_impl. The fallback has no window manager's frame to count. At scale 2 a frame of
    // 800x630 gives 1600x1260.
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      gtk_window_get_size(w, &width, &height);
    }
    return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  });
}

tl::expected<double, std::string> GtkWindow::scale_factor_impl() {
  return with_widgets<double>([this](::GtkWindow*) -> tl::expected<double, std::string> {
    // GTK's scale factor is an integer, so the answer is a whole number such as 1.0 or 2.0.
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  });
}

}  // namespace velkin::framework::gtk
