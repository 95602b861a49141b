#include "framework/gtk/stale_key_forward.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/gtk/run.hpp"  // the log target
#include "utils/logging.hpp"

namespace velkin::framework::gtk::stale_key_forward {

namespace {

GdkEvent* from_display = nullptr;  // the display's key event GTK is handling; main thread, as everything here
bool again = false;                // giving it to a view once more

// After the view's own handler: reached only when WebKit passed the key on to GTK.
gboolean passed_on(GtkWidget* view, GdkEventKey* key, gpointer) {
  auto* event = reinterpret_cast<GdkEvent*>(key);
  if (event != from_display || again) return FALSE;
  LOG_DEBUG("WebKit passed a key of the display on to GTK: it goes to the page");
  again = true;
  const gboolean handled = gtk_widget_event(view, event);
  again = false;
  return handled;
}

}  // namespace

void handle(GdkEvent* event) {
  const bool key = event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE;
  GdkEvent* const outer = from_display;
  if (key) from_display = event;
  gtk_main_do_event(event);
  from_display = outer;
}

void watch(WebKitWebView* view) {
  g_signal_connect_after(view, "key-press-event", G_CALLBACK(&passed_on), nullptr);
  g_signal_connect_after(view, "key-release-event", G_CALLBACK(&passed_on), nullptr);
}

}  // namespace velkin::framework::gtk::stale_key_forward
