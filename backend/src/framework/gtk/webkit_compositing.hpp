#pragma once
// How WebKitGTK gets a page's pixels onto a window: a workaround and its memory costs, kept apart.
//
// WebKitGTK 2.50 draws a page in one of two ways. Composited (through GL) it hands over whole
// frames. Without compositing (GDK without GL, no GL driver, or WEBKIT_DISABLE_COMPOSITING_MODE
// set) it blends each update over the view's previous pixels, so on a transparent web view a
// pixel that turns more transparent (a removed element, a faded button, a shorter text) keeps
// its old colour until the view changes size. Seen with WebKitGTK 2.50.6; no upstream report is
// known here. The opaque background of `clear_background` can go once the non-composited path
// replaces the pixels it updates (EveryChangeOfAPageReachesTheWindowsPixelsWithoutGl shows it).
//
// Compositing costs memory in the web process, most of it for painting through GL; painting on
// the processor keeps most of what drawing without GL saved, and one web process for every
// page (see GtkApp::open_window) keeps it when more windows open.

typedef struct _GdkRGBA GdkRGBA;

namespace velkin::framework::gtk::webkit_compositing {

// Whether WebKit composites its pages: GDK can make a GL context and the environment does not
// turn compositing off. Main thread, after gtk_init; found out once, at the first call.
bool available();

// The background a transparent web view gets: transparent where WebKit composites; otherwise
// opaque black, what a transparent window shows without a compositing manager anyway, so that
// every update replaces the pixels it covers.
GdkRGBA clear_background();

// Web processes started after this call paint their pages on the processor (WebKit reads that
// only from the environment a web process starts with); a choice the user made there is kept.
// Main thread, before gtk_init, while no other thread reads the environment.
void paint_new_web_processes_on_processor();

// Takes that setting out of the environment again, so that programs the launcher starts do not
// inherit it; web processes started later paint through GL. Main thread, once the first web
// process has started, while the workers are still idle.
void stop_passing_painting_on();

}  // namespace velkin::framework::gtk::webkit_compositing
