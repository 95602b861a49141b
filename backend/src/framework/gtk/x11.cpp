/*
 * Asks GDK whether its default display is an X11 one, and reads the keycode from a raw Xlib event.
 */
#include "framework/gtk/x11.hpp"

#include <gdk/gdkx.h>

namespace velkin::framework::gtk::x11 {

bool is_x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

std::optional<unsigned> released_keycode(const void* xevent) {
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type != KeyRelease) return std::nullopt;
  return event->xkey.keycode;
}

}  // namespace velkin::framework::gtk::x11
