#pragma once
// A web-view window of the framework, as the back end sees it.
//
// Windows are created by the framework (the configured launcher window) or through
// `AppHandle::create_window`, and live until the process ends. Every operation may be
// called from any thread: the framework carries it out on the main thread, and a caller
// on another thread waits for the outcome. Sizes and positions are logical pixels unless
// named physical (physical = logical x the window's scale factor); errors are the
// framework's texts. Sizes set are inner (content) sizes; sizes and positions read are
// those of the outer frame, which is the content for the frameless windows of the system.
//
// Close requests (the window manager's close control, Alt+F4) go to the handler set by
// `on_close_requested`; when it returns true the close is vetoed and the window stays.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace velkin::framework {

struct WindowOptions {
  std::string label;
  std::string title;
  std::string url;  // an application-local page, fragment included: "index.html#settings"
  std::uint32_t width = 800;
  std::uint32_t height = 600;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool visible = true;
  bool shadow = true;
  bool focus = true;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};

using Status = tl::expected<void, std::string>;

class Window {
 public:
  explicit Window(std::string label) : label_(std::move(label)) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  virtual ~Window() = default;

  const std::string& label() const { return label_; }

  Status show() { return show_impl(); }
  Status hide() { return hide_impl(); }
  Status set_focus() { return set_focus_impl(); }
  Status set_always_on_top(bool on_top) { return set_always_on_top_impl(on_top); }
  Status set_size(LogicalSize size) { return set_size_impl(size); }
  Status set_position(LogicalPosition position) { return set_position_impl(position); }
  // Named apart from the logical setters: a braced pair would fit either.
  Status set_physical_size(PhysicalSize size) { return set_physical_size_impl(size); }
  Status set_physical_position(PhysicalPosition position) { return set_physical_position_impl(position); }
  tl::expected<bool, std::string> is_visible() { return is_visible_impl(); }
  tl::expected<PhysicalPosition, std::string> outer_position() { return outer_position_impl(); }
  tl::expected<PhysicalSize, std::string> outer_size() { return outer_size_impl(); }
  tl::expected<double, std::string> scale_factor() { return scale_factor_impl(); }

  // Returns true to veto the close. Called on the main thread.
  void on_close_requested(std::function<bool()> handler) {
    std::lock_guard lock(mutex_);
    close_handler_ = std::move(handler);
  }

 protected:
  // For backends: what a close request does; true when it was vetoed.
  bool handle_close_request() {
    std::function<bool()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = close_handler_;
    }
    return handler ? handler() : false;
  }

  virtual Status show_impl() = 0;
  virtual Status hide_impl() = 0;
  virtual Status set_focus_impl() = 0;
  virtual Status set_always_on_top_impl(bool on_top) = 0;
  virtual Status set_size_impl(LogicalSize size) = 0;
  virtual Status set_position_impl(LogicalPosition position) = 0;
  virtual Status set_physical_size_impl(PhysicalSize size) = 0;
  virtual Status set_physical_position_impl(PhysicalPosition position) = 0;
  virtual tl::expected<bool, std::string> is_visible_impl() = 0;
  virtual tl::expected<PhysicalPosition, std::string> outer_position_impl() = 0;
  virtual tl::expected<PhysicalSize, std::string> outer_size_impl() = 0;
  virtual tl::expected<double, std::string> scale_factor_impl() = 0;

 private:
  std::string label_;
  std::mutex mutex_;
  std::function<bool()> close_handler_;
};

}  // namespace velkin::framework
