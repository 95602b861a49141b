#include "framework/gtk/still_caret.hpp"

#include <string_view>

#include <gtk/gtk.h>

#include "framework/gtk/run.hpp"  // the log target
#include "utils/logging.hpp"

namespace velkin::framework::gtk {

namespace {

constexpr const char* kBlink = "gtk-cursor-blink";
constexpr const char* kBlinkTime = "gtk-cursor-blink-time";
// A day. GTK's entries compute with twice the period in an int, so much longer ones overflow.
constexpr int kStillPeriodMs = 24 * 3600 * 1000;

void gtk_alone(GdkEvent* event, gpointer) { gtk_main_do_event(event); }

}  // namespace

StillCaret::StillCaret() : settings_(gtk_settings_get_default()) {
  if (settings_ == nullptr) return;
  // Connected before WebKit connects its own handler, so a change to no blinking is held
  // before WebKit hears of it.
  notify_ = g_signal_connect_swapped(settings_, "notify::gtk-cursor-blink", G_CALLBACK(&StillCaret::on_blink_changed),
                                     this);
  gdk_event_handler_set(&StillCaret::on_event, this, nullptr);
  follow();
}

StillCaret::~StillCaret() {
  if (settings_ == nullptr) return;
  gdk_event_handler_set(&gtk_alone, nullptr, nullptr);
  g_signal_handler_disconnect(settings_, notify_);
}

void StillCaret::on_blink_changed(void* self, void*, void*) { static_cast<StillCaret*>(self)->follow(); }

void StillCaret::on_event(GdkEvent* event, void* self) {
  auto& caret = *static_cast<StillCaret*>(self);
  const bool held = caret.holding_;  // GTK may hold it now, on the desktop's change to no blinking
  gtk_main_do_event(event);
  // GTK ignores the desktop's value of a setting that the application set, so while the caret
  // is held a change of the desktop's blinking shows only here.
  if (held && event->type == GDK_SETTING && event->setting.name != nullptr &&
      std::string_view(event->setting.name) == kBlink) {
    caret.release();
  }
}

void StillCaret::follow() {
  gboolean blinks = TRUE;
  g_object_get(settings_, kBlink, &blinks, nullptr);
  if (!blinks) hold();
}

void StillCaret::hold() {
  holding_ = true;  // first: the notification of the change below comes back to follow()
  g_object_set(settings_, kBlink, TRUE, kBlinkTime, kStillPeriodMs, nullptr);
  LOG_INFO("Caret blinking is off: the caret stands still");
}

void StillCaret::release() {
  // WebKit hears of the outcome only, never of blinking off on the way.
  g_object_freeze_notify(G_OBJECT(settings_));
  gtk_settings_reset_property(settings_, kBlink);
  gtk_settings_reset_property(settings_, kBlinkTime);
  holding_ = false;
  follow();
  if (!holding_) LOG_INFO("Caret blinking is on again");
  g_object_thaw_notify(G_OBJECT(settings_));
}

}  // namespace velkin::framework::gtk
