#pragma once
// A caret that stands still where the user turned blinking off: a workaround, kept apart.
//
// WebKitGTK 2.50 takes gtk-cursor-blink and gtk-cursor-blink-time from this process's
// GtkSettings. With blinking off it suspends the caret's blinking but arms the blink timer
// again at 0 ms on every rendering update (SimpleCaretAnimator::updateAnimationProperties), so
// once the page draws anything (a transition) a focused field asks for a rendering update every
// frame for as long as it has the focus: the launcher shown with its input focused has about
// 270 to 340 context switches a second, against about 185 with a blinking caret and 4 with a
// still one, counted as the start-up benchmark counts at rest. Seen with WebKitGTK 2.50.6; no
// upstream report is known here.
//
// So while the user's setting says no blinking, WebKit is told that the caret blinks once a
// day: each time it starts (a focus, a key, a click) it is drawn, and it stays so for twelve
// hours without WebKit waking for it. Only settings of this process change; the page's focus,
// selection and composition are never touched. When the desktop turns blinking on again (an
// XSETTINGS manager), the user's own values come back, and WebKit takes them up as the caret
// next starts. GTK's own fields (the file dialog) stop blinking after gtk-cursor-blink-timeout
// anyway, so they look as they would. This can go once a focused field with blinking off
// leaves the web process idle: the smoke test's "blinking off" case and
// AFocusedFieldRestsWhereTheUserTurnedBlinkingOff show it, the start-up benchmark measures it.

typedef union _GdkEvent GdkEvent;

namespace velkin::framework::gtk::still_caret {

// From now on, holds the caret still whenever the user's setting is no blinking, and lets the
// desktop's blinking back when it turns on. It looks at each event from the display, which
// `handle` (gtk_main_do_event, or what wraps it) hands to GTK. GtkSettings serve the whole
// process, and so does this: calls after the first do nothing. Main thread, after gtk_init and
// before the first web view, so that no page ever sees blinking off.
void follow_the_users_blinking(void (*handle)(GdkEvent*));

}  // namespace velkin::framework::gtk::still_caret
