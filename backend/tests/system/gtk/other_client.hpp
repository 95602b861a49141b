#pragma once
// Another X client on the same display, holding keys the way another program's global
// shortcuts would, or changing the keyboard for every client. Apart from the tests because
// Xlib's macros clash with ordinary names.

#include <string>

namespace velkin::testing {

class OtherXClient {
 public:
  OtherXClient();  // connects to $DISPLAY
  ~OtherXClient();
  OtherXClient(const OtherXClient&) = delete;
  OtherXClient& operator=(const OtherXClient&) = delete;

  // Grabs the key `keysym` with Control and Alt on the root window; true when the X server
  // granted it.
  bool grab_ctrl_alt(const std::string& keysym);

  // Turns the X server's key repeat on, for every client: the suites' servers start without
  // it, so that a key a starved xdotool holds past the delay is pressed once. False without a
  // connection.
  bool repeat_held_keys();

 private:
  void* display_ = nullptr;
};

}  // namespace velkin::testing
