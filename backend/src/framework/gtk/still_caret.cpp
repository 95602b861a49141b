#include "framework/gtk/still_caret.hpp"

#include <string_view>

#include <gtk/gtk.h>

#include "framework/gtk/run.hpp"  // the log target
#include "utils/logging.hpp"

namespace velkin::framework::gtk::still_caret {

namespace {

constexpr const char* kBlink = "gtk-cursor-blink";
constexpr const char* kBlinkTime = "gtk-cursor-blink-time";
// A day. GTK's entries compute with up to three times the period in an int, so much longer
// ones overflow there.
constexpr int kStillPeriodMs = 24 * 3600 * 1000;

GtkSettings* settings = nullptr;  // main thread, as everything here
bool holding = false;
void (*handle_event)(GdkEvent*) = nullptr;

void hold() {
  holding = true;  // first: the notification of the change below comes back to follow()
  g_object_set(settings, kBlink, TRUE, kBlinkTime, kStillPeriodMs, nullptr);
  LOG_INFO("Caret blinking is off: the caret stands still");
}

void follow() {
  gboolean blinks = TRUE;
  g_object_get(settings, kBlink, &blinks, nullptr);
  if (!blinks) hold();
}

// The desktop's own blinking, which GTK does not read into a setting the application has set.
// A setting the desktop dropped counts as unchanged, as it does for GTK.
bool desktop_blinks(GdkScreen* screen) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, G_TYPE_BOOLEAN);
  const bool blinks = gdk_screen_get_setting(screen, kBlink, &value) && g_value_get_boolean(&value);
  g_value_unset(&value);
  return blinks;
}

// The user's values again: the desktop's blinking, and its period, else settings.ini's, else
// GTK's. WebKit hears of them once both are back.
void release() {
  holding = false;
  g_object_freeze_notify(G_OBJECT(settings));
  gtk_settings_reset_property(settings, kBlink);
  gtk_settings_reset_property(settings, kBlinkTime);
  g_object_thaw_notify(G_OBJECT(settings));
  LOG_INFO("Caret blinking is on again");
}

// GTK's event handler, with a look at the desktop's settings on the way: while the caret is
// held, a change of the desktop's blinking shows only here.
void on_event(GdkEvent* event, gpointer) {
  const bool held = holding;  // GTK may hold it now, on the desktop's change to no blinking
  handle_event(event);
  if (held && event->type == GDK_SETTING && event->setting.name != nullptr &&
      std::string_view(event->setting.name) == kBlink && desktop_blinks(gdk_window_get_screen(event->setting.window))) {
    release();
  }
}

}  // namespace

void follow_the_users_blinking(void (*handle)(GdkEvent*)) {
  if (settings != nullptr) return;
  settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  handle_event = handle;
  // Connected before WebKit connects its own handler, so a change to no blinking is held
  // before WebKit hears of it.
  g_signal_connect(settings, "notify::gtk-cursor-blink", G_CALLBACK(+[](GtkSettings*, GParamSpec*, gpointer) {
                     follow();
                   }),
                   nullptr);
  gdk_event_handler_set(&on_event, nullptr, nullptr);
  follow();
}

}  // namespace velkin::framework::gtk::still_caret
