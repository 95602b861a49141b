#pragma once
// A key that WebKit hands to GTK instead of its page after the window hid: a workaround, kept
// apart.
//
// WebKitGTK 2.50 gives each key to its page first and, when the page leaves it (a lone
// modifier, a key no field takes), marks the web view to pass the next key on to GTK and
// delivers the key again, so that GTK's own handling sees it (shouldForwardNextKeyEvent in
// WebKitWebViewBase, set by PageClientImpl::doneWithKeyEvent). GTK drops a key event of a
// window that is no longer shown. When the window hides between a key and the page's answer,
// the key delivered again is dropped and the mark stays: the next key the view gets, the first
// one typed after the window shows again, goes to GTK and never reaches the page. Under the
// hot key this takes the request's first letter whenever the page answers the hot key's Super
// only after its grave has hidden the window: often where the grave follows within a few
// milliseconds, or a busy machine hands both over at once. Seen with WebKitGTK 2.50.6; no
// upstream report is known here.
//
// So a key from the display that WebKit passes on to GTK goes to the web view once more, now
// that the mark is spent, and reaches the page as every other key does. The keys WebKit
// delivers again itself never come from the display and go on to GTK as before. This can go
// once WebKit clears its mark when GTK drops such a key:
// AKeyThePageAnswersAfterItsWindowHidLeavesTheNextKeyToThePage shows it.

typedef union _GdkEvent GdkEvent;
typedef struct _WebKitWebView WebKitWebView;

namespace velkin::framework::gtk::stale_key_forward {

// GTK's handling of `event`, straight from the display (gtk_main_do_event), during which a key
// event is known as the display's. The display's event handler calls this for every event.
// Main thread.
void handle(GdkEvent* event);

// From now on, a key from the display that `view` passes on to GTK reaches its page. Main
// thread, once per view, before its page gets keys.
void watch(WebKitWebView* view);

}  // namespace velkin::framework::gtk::stale_key_forward
