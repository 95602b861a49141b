#include "framework/gtk/caret_blink.hpp"

#include <climits>

#include <gtk/gtk.h>

#include "utils/logging.hpp"

namespace velkin::framework::gtk {

namespace {

// A day: the caret turns after twelve hours without input. Far longer periods are no
// better, and this one stays clear of overflow in any unit WebKit converts it to.
constexpr int kStillPeriodMs = 24 * 3600 * 1000;

GtkSettings* settings() { return gtk_settings_get_default(); }

int blink_period_ms() {
  int period = 0;
  g_object_get(settings(), "gtk-cursor-blink-time", &period, nullptr);
  return period;
}

void set_blink_period_ms(int period) { g_object_set(settings(), "gtk-cursor-blink-time", period, nullptr); }

// WebKit starts a caret again only when its field's selection changes in one rendering update
// and comes back in a later one; a selection set to itself does nothing. So the focused field
// loses the focus for two frames. A key pressed meanwhile gives it back at once, so no key
// goes elsewhere. Windows not shown and focused draw no caret and are left alone.
constexpr const char* kRestartCaret = R"((() => {
  const e = document.activeElement;
  if (!document.hasFocus() || document.visibilityState !== "visible") return;
  if (!(e instanceof HTMLInputElement || e instanceof HTMLTextAreaElement || (e && e.isContentEditable))) return;
  const back = () => {
    document.removeEventListener("keydown", back, true);
    if (document.activeElement !== e) e.focus({ preventScroll: true });
  };
  document.addEventListener("keydown", back, true);
  e.blur();
  requestAnimationFrame(() => requestAnimationFrame(back));
})();)";

gboolean on_input(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<CaretBlink*>(self)->activity();
  return FALSE;
}

}  // namespace

CaretBlink::CaretBlink(std::function<void(const std::string&)> run_in_pages) : run_in_pages_(std::move(run_in_pages)) {
  gboolean blinks = TRUE;
  g_object_get(settings(), "gtk-cursor-blink", &blinks, nullptr);
  if (!blinks) {
    always_still_ = true;
    stopped_ = true;
    user_period_ms_ = blink_period_ms();
    g_object_set(settings(), "gtk-cursor-blink", TRUE, nullptr);
    set_blink_period_ms(kStillPeriodMs);
  }
  activity();  // the first window may be shown focused before any input
}

CaretBlink::~CaretBlink() {
  if (timer_ != 0) g_source_remove(timer_);
  if (restart_ != 0) g_source_remove(restart_);
}

void CaretBlink::watch(GtkWidget* window, GtkWidget* view) {
  // GTK hands every key to the toplevel before its focus widget, while the web view takes
  // the clicks on it for itself.
  g_signal_connect(window, "key-press-event", G_CALLBACK(&on_input), this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&on_input), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&on_input), this);
}

void CaretBlink::activity() {
  if (always_still_) return;
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
  if (stopped_) {
    // The next change of a field's selection, or the window's next activation, starts its
    // caret blinking again; the key that ended the pause usually is one.
    stopped_ = false;
    set_blink_period_ms(user_period_ms_);
  }
  int timeout_s = 0;
  g_object_get(settings(), "gtk-cursor-blink-timeout", &timeout_s, nullptr);
  if (timeout_s == INT_MAX) return;  // blinks for ever, as the user asked
  if (timeout_s <= 0) {
    stop();
    return;
  }
  timer_ = g_timeout_add_seconds(static_cast<guint>(timeout_s), &CaretBlink::timed_out, this);
}

int CaretBlink::timed_out(void* self) {
  auto& blink = *static_cast<CaretBlink*>(self);
  blink.timer_ = 0;
  blink.stop();
  return G_SOURCE_REMOVE;
}

int CaretBlink::restart_carets(void* self) {
  auto& blink = *static_cast<CaretBlink*>(self);
  blink.restart_ = 0;
  if (blink.stopped_) blink.run_in_pages_(kRestartCaret);
  return G_SOURCE_REMOVE;
}

void CaretBlink::stop() {
  if (stopped_) return;
  user_period_ms_ = blink_period_ms();
  stopped_ = true;
  set_blink_period_ms(kStillPeriodMs);
  // WebKit passes the setting on to its web process from a main-loop source of its own; the
  // restart is to reach the pages after it.
  if (restart_ == 0) restart_ = g_idle_add_full(G_PRIORITY_LOW, &CaretBlink::restart_carets, this, nullptr);
  LOG_DEBUG("The caret stands still until the next input");
}

}  // namespace velkin::framework::gtk
