/*
 * Grabs global shortcuts through keybinder on X11 and queues their presses and releases for
 * delivery on the main thread. The first registration runs start, which sets up keybinder and puts
 * a filter on the root window. Presses arrive from keybinder with the Binding they belong to,
 * while releases arrive at the filter, which has to find the bindings by keycode. Both hold raw
 * pointers into this object, so close must run before it is destroyed.
 */
#include "framework/gtk/gtk_shortcuts.hpp"

#include <algorithm>

#include <gtk/gtk.h>
#include <keybinder.h>

#include "framework/gtk/gtk_app.hpp"
#include "framework/gtk/x11.hpp"
#include "utils/logging.hpp"

namespace velkin::framework::gtk {

// Held by unique_ptr because keybinder keeps its address as callback data, which must stay put
// while bindings_ grows.
struct GtkShortcuts::Binding {
  GtkShortcuts* owner;
  Shortcut shortcut;
  std::string accelerator;
  std::vector<guint> keycodes;  // the keys that produce the shortcut's key
};

struct GtkShortcuts::Events {
  // keybinder's handler, inside its event filter: the delivery is queued, so a handler may
  // change the bindings without pulling them from under keybinder's loop.
  static void pressed(const char*, void* data) {
    auto* b = static_cast<Binding*>(data);
    auto* self = b->owner;
    // The shortcut is copied, since the binding may be erased before the queued call runs.
    self->app().run_on_main([self, shortcut = b->shortcut] { self->deliver(shortcut, ShortcutState::Pressed); });
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShortcuts*>(data);
    const auto keycode = x11::released_keycode(native);
    if (!keycode) return GDK_FILTER_CONTINUE;
    // Modifiers are not compared, so letting go of Super before grave still releases Super+grave.
    // Bindings that share a key are all told.
    for (const auto& b : self->bindings_) {
      const auto& codes = b->keycodes;
      if (std::find(codes.begin(), codes.end(), *keycode) == codes.end()) continue;
      self->app().run_on_main([self, shortcut = b->shortcut] { self->deliver(shortcut, ShortcutState::Released); });
    }
    return GDK_FILTER_CONTINUE;
  }
};

std::string accelerator(const Shortcut& shortcut) {
  std::string out;
  if ((shortcut.modifiers & kShift) != 0) out += "<Shift>";
  if ((shortcut.modifiers & kControl) != 0) out += "<Control>";
  if ((shortcut.modifiers & kAlt) != 0) out += "<Alt>";
  if ((shortcut.modifiers & kSuper) != 0) out += "<Super>";
  return out + shortcut.key;
}

GtkShortcuts::GtkShortcuts(GtkApp& app) : GlobalShortcuts(app) {}

GtkShortcuts::~GtkShortcuts() = default;

GlobalShortcuts::Status GtkShortcuts::start() {
  if (started_) return {};
  if (!x11::is_x11_display()) return tl::unexpected(std::string("global shortcuts need an X11 display"));
  // keybinder is initialised once per process, while started_ belongs to one object and its
  // filter.
  static std::once_flag once;
  std::call_once(once, [] { keybinder_init(); });
  gdk_window_add_filter(gdk_get_default_root_window(), &Events::filter, this);
  started_ = true;
  return {};
}

GlobalShortcuts::Status GtkShortcuts::register_impl(const Shortcut& shortcut) {
  if (closed_) return tl::unexpected(std::string(kEndedError));
  if (auto ok = start(); !ok) return ok;
  const guint keyval = gdk_keyval_from_name(shortcut.key.c_str());
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // An unknown key name gives VoidSymbol; a known one can still have no key in the current keymap.
  if (keyval == GDK_KEY_VoidSymbol ||
      !gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys,
                                         &count)) {
    return tl::unexpected("no key of this keyboard gives \"" + shortcut.key + "\"");
  }
  auto binding = std::make_unique<Binding>(Binding{this, shortcut, accelerator(shortcut), {}});
  for (gint i = 0; i < count; ++i) binding->keycodes.push_back(keys[i].keycode);
  g_free(keys);
  // On failure the binding is freed on return and bindings_ stays as it was.
  if (!keybinder_bind(binding->accelerator.c_str(), &Events::pressed, binding.get())) {
    return tl::unexpected("the shortcut \"" + shortcut.to_string() +
                          "\" cannot be grabbed; another program may hold it");
  }
  LOG_DEBUG("Grabbed {}", binding->accelerator);
  bindings_.push_back(std::move(binding));
  return {};
}

GlobalShortcuts::Status GtkShortcuts::unregister_impl(const Shortcut& shortcut) {
  for (auto it = bindings_.begin(); it != bindings_.end(); ++it) {
    if ((*it)->shortcut == shortcut) {
      // Unbinding comes before the erase, which frees the callback data. A shortcut that is not
      // bound counts as success.
      keybinder_unbind((*it)->accelerator.c_str(), &Events::pressed);
      bindings_.erase(it);
      return {};
    }
  }
  return {};
}

void GtkShortcuts::close() {
  if (closed_) return;
  closed_ = true;
  (void)unregister_all();
  if (started_) gdk_window_remove_filter(gdk_get_default_root_window(), &Events::filter, this);
}

}  // namespace velkin::framework::gtk
