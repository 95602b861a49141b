#pragma once
// The few X11 facts the GTK framework reads. Kept apart because Xlib's headers define
// macros (Status, None, Bool) that clash with ordinary names elsewhere.

#include <optional>

namespace velkin::framework::gtk::x11 {

// Whether GDK's default display is an X11 one. Main thread.
bool is_x11_display();
// The keycode of a KeyRelease event (a GdkXEvent* as a GDK filter receives it); absent for
// every other event.
std::optional<unsigned> released_keycode(const void* xevent);

}  // namespace velkin::framework::gtk::x11
