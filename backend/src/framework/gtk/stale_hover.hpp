#pragma once
// The pointer's hover after a modal dialog: a workaround, kept apart.
//
// While a modal GTK dialog (the file dialog) holds GTK's grab, a web view of the window that
// opened it sees no pointer event. The pointer that clicked a page's button and then went
// elsewhere while the dialog was up has left the web view for good, but WebKitGTK 2.50 was
// never told so with a point outside it, and keeps the button drawn hovered (faded, outlined)
// after the dialog closes, until the pointer next enters the window. Seen with WebKitGTK
// 2.50.6 under openbox and Xvfb; no upstream report is known here.
//
// So once the dialog has answered, a pointer that is not over the web view is told to it as a
// pointer that left it, at the point where it is. Only the page's hover changes; its focus,
// selection and composition are never touched. A pointer over the web view is left to GTK,
// whose crossing events as the grab ends reach it. This can go once the attach button is
// drawn as before the dialog without it: the real-window test launcher_waiting shows it.

#include <webkit2/webkit2.h>

namespace velkin::framework::gtk::stale_hover {

// Tells `view` that the pointer left it when the pointer is not over it. Main thread.
void tell_pointer_left_unless_over(WebKitWebView* view);

}  // namespace velkin::framework::gtk::stale_hover
