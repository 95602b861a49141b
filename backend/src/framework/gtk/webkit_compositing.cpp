/*
 * Finds out once whether WebKit can composite, derives the web view's background from that answer,
 * and puts a painting choice into the environment for web processes to inherit. The environment
 * change comes as a pair: the first call notes whether it added the variable itself, and the
 * second removes it only in that case.
 */
#include "framework/gtk/webkit_compositing.hpp"

#include <string_view>

#include <gtk/gtk.h>

#include "framework/gtk/run.hpp"  // the log target
#include "utils/logging.hpp"

namespace velkin::framework::gtk::webkit_compositing {

namespace {

constexpr const char* kProcessorPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
bool painting_set = false;  // main thread

// WebKit's own test: a GL context that GDK can realise (on the root window, which every screen has).
bool probe() {
  const char* disabled = g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  // Unset and "0" both go on to the GL probe; "1" ends it here, before a context is made.
  if (disabled != nullptr && std::string_view(disabled) != "0") {
    LOG_WARN("WEBKIT_DISABLE_COMPOSITING_MODE is set: transparent windows are drawn on black");
    return false;
  }
  GError* error = nullptr;
  GdkGLContext* gl = gdk_window_create_gl_context(gdk_screen_get_root_window(gdk_screen_get_default()), &error);
  const bool realized = gl != nullptr && gdk_gl_context_realize(gl, &error);
  if (!realized) {
    LOG_WARN("No GL for WebKit to composite with ({}): transparent windows are drawn on black",
             error != nullptr ? error->message : "unknown error");
  }
  g_clear_error(&error);
  if (gl != nullptr) g_object_unref(gl);
  return realized;
}

}  // namespace

bool available() {
  static const bool composites = probe();
  return composites;
}

GdkRGBA clear_background() { return GdkRGBA{0, 0, 0, available() ? 0.0 : 1.0}; }

void paint_new_web_processes_on_processor() {
  // Leaves `painting_set` false, so `stop_passing_painting_on` keeps the user's own value too.
  if (g_getenv(kProcessorPainting) != nullptr) return;
  painting_set = g_setenv(kProcessorPainting, "1", FALSE) != FALSE;
}

void stop_passing_painting_on() {
  if (painting_set) g_unsetenv(kProcessorPainting);
  painting_set = false;
}

}  // namespace velkin::framework::gtk::webkit_compositing
