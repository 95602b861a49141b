#pragma once
// Inside the GTK framework: global shortcuts on X11 through keybinder (a passive grab of the
// key on the root window). The Super modifier is the Command of macOS shortcuts, so "cmd+`"
// is Super+grave.
//
// keybinder reports key presses only. The release is read from the X server itself: while
// a grabbed key is down the keyboard is grabbed by the root window, so its KeyRelease comes
// to the root window too, where a filter of ours takes it. The X server's key repeat gives
// presses without releases; the facility's base drops those.

#include <memory>
#include <string>
#include <vector>

#include "framework/shortcuts.hpp"

namespace velkin::framework::gtk {

class GtkApp;

class GtkShortcuts final : public GlobalShortcuts {
 public:
  explicit GtkShortcuts(GtkApp& app);
  ~GtkShortcuts() override;

  // Main thread: ungrabs every key; later registrations fail.
  void close();

 protected:
  Status register_impl(const Shortcut& shortcut) override;
  Status unregister_impl(const Shortcut& shortcut) override;

 private:
  struct Binding;
  struct Events;

  Status start();  // keybinder and the release filter, on first use

  std::vector<std::unique_ptr<Binding>> bindings_;  // main thread
  bool started_ = false;
  bool closed_ = false;
};

// The keybinder (GTK accelerator) form of `shortcut`: "<Super>grave", "<Shift><Control>a".
std::string accelerator(const Shortcut& shortcut);

}  // namespace velkin::framework::gtk
