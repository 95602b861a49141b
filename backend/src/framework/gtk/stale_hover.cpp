/*
 * Asks GDK where the pointer is, compares that point with the web view's area and, when it lies
 * outside, builds a leave event by hand and delivers it straight to the widget.
 */
#include "framework/gtk/stale_hover.hpp"

#include <gtk/gtk.h>

namespace velkin::framework::gtk::stale_hover {

void tell_pointer_left_unless_over(WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  GdkWindow* window = gtk_widget_get_window(widget);
  // A view that is not realized has no GDK window to measure against, and one that is not mapped
  // shows no hover.
  if (window == nullptr || !gtk_widget_get_mapped(widget)) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  double x = 0;
  double y = 0;
  GdkModifierType state{};
  gdk_window_get_device_position_double(window, pointer, &x, &y, &state);
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  // A widget without a window of its own is placed in its parent's.
  if (!gtk_widget_get_has_window(widget)) {
    // With the allocation at (10, 40), a pointer at (15, 30) in the parent's window becomes (5,
    // -10), which is above the widget.
    x -= allocation.x;
    y -= allocation.y;
  }
  if (x >= 0 && y >= 0 && x < allocation.width && y < allocation.height) return;

  GdkEvent* event = gdk_event_new(GDK_LEAVE_NOTIFY);
  // The event must own a reference, because gdk_event_free releases one.
  event->crossing.window = GDK_WINDOW(g_object_ref(window));
  event->crossing.send_event = TRUE;
  event->crossing.time = GDK_CURRENT_TIME;
  event->crossing.x = x;
  event->crossing.y = y;
  gint origin_x = 0;
  gint origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  event->crossing.x_root = x + origin_x;
  event->crossing.y_root = y + origin_y;
  event->crossing.mode = GDK_CROSSING_NORMAL;
  event->crossing.detail = GDK_NOTIFY_ANCESTOR;
  event->crossing.state = state;
  gdk_event_set_device(event, pointer);
  gtk_widget_event(widget, event);
  gdk_event_free(event);  // drops the window's reference
}

}  // namespace velkin::framework::gtk::stale_hover
