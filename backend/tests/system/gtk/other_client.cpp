/*
 * Acts as a second X client for the desktop checks: it holds a Ctrl+Alt key so that the
 * application's own grab is refused, and switches on the server's key repeat.
 */
#include "other_client.hpp"

#include <X11/Xlib.h>

namespace velkin::testing {

namespace {
// Xlib's error handler is the process's: errors of other connections (GDK's) go on to the
// handler that was there before.
Display* ours = nullptr;
bool refused = false;
XErrorHandler previous = nullptr;
int note_error(Display* d, XErrorEvent* e) {
  if (d != ours) return previous != nullptr ? previous(d, e) : 0;
  refused = true;
  return 0;
}
}  // namespace

OtherXClient::OtherXClient() : display_(XOpenDisplay(nullptr)) {}

OtherXClient::~OtherXClient() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

bool OtherXClient::grab_ctrl_alt(const std::string& keysym) {
  auto* d = static_cast<Display*>(display_);
  if (d == nullptr) return false;
  const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
  if (code == 0) return false;
  // Set before the handler is installed, so that note_error can tell this connection's errors from
  // the others.
  ours = d;
  refused = false;
  previous = XSetErrorHandler(&note_error);
  XGrabKey(d, code, ControlMask | Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  // XGrabKey does not wait for the server. The round trip brings a refusal to note_error before
  // the old handler returns and `refused` is read.
  XSync(d, False);
  XSetErrorHandler(previous);
  return !refused;
}

bool OtherXClient::repeat_held_keys() {
  auto* d = static_cast<Display*>(display_);
  if (d == nullptr) return false;
  XKeyboardControl control{};
  control.auto_repeat_mode = AutoRepeatModeOn;
  XChangeKeyboardControl(d, KBAutoRepeatMode, &control);
  XSync(d, False);
  return true;
}

}  // namespace velkin::testing
