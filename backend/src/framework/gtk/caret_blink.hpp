#pragma once
// The caret of a focused field stops blinking after GTK's gtk-cursor-blink-timeout seconds
// without input, as GTK's own entries do. WebKit blinks it for as long as the field has the
// focus, and every blink is a frame composited in both processes: a launcher left open
// would wake its processes about a hundred times a second for nothing.
//
// Past the timeout the blink period is made longer than any session and each page's caret
// is started again, so it stands still, visible; the next key, click or focus of one of
// the windows brings the user's period back. Turning gtk-cursor-blink off is no way to
// stop it: WebKit's caret timer then fires without pause. A user who turned blinking off
// gets the still caret from the start.
//
// Main thread only.

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace velkin::framework::gtk {

class CaretBlink {
 public:
  // `run_in_pages` evaluates a script in every page.
  explicit CaretBlink(std::function<void(const std::string&)> run_in_pages);
  ~CaretBlink();
  CaretBlink(const CaretBlink&) = delete;
  CaretBlink& operator=(const CaretBlink&) = delete;

  // Input to `window` (a toplevel) or its `view` counts as activity.
  void watch(GtkWidget* window, GtkWidget* view);
  // The caret blinks again (when it had stopped) and the timeout starts over.
  void activity();
  bool stopped() const { return stopped_; }

 private:
  static int timed_out(void* self);
  static int restart_carets(void* self);
  void stop();

  std::function<void(const std::string&)> run_in_pages_;
  unsigned timer_ = 0;    // the timeout
  unsigned restart_ = 0;  // the carets' restart, once the new period reached the pages
  bool stopped_ = false;
  bool always_still_ = false;  // the user turned blinking off
  int user_period_ms_ = 0;     // gtk-cursor-blink-time while blinking
};

}  // namespace velkin::framework::gtk
