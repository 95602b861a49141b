#pragma once
// The presets of the four windows: launcher `main`, `settings`, `help` and `eula`.

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/window.hpp"

namespace velkin::window {

// Primary: the launcher, shown focused and on top. Modal: settings, help, agreement;
// showing one lowers `main`, hiding it puts `main` back on top with the focus.
enum class WindowType : std::uint8_t { Primary = 0, Modal = 1 };

// Vertical placement; every window is centred horizontally.
enum class WindowPosition : std::uint8_t { Upper27 = 0, Upper15 = 1, Center = 2 };

// One window's preset: a plain value, made by the four constructors below.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool resizable = false;
  bool minimizable = false;
  bool maximizable = false;
  bool closable = true;
  bool decorations = false;
  bool transparent = true;
  bool always_on_top = false;
  bool visible = false;
  bool shadow = false;
  WindowType window_type = WindowType::Modal;
  WindowPosition position = WindowPosition::Center;

  static WindowConfig main_launcher();
  static WindowConfig settings();
  static WindowConfig help();
  static WindowConfig eula();

  // The framework's window options of the preset; the framework's defaults for the rest
  // (focus on creation among them).
  framework::WindowOptions options() const;
};

// The top-left corner of a window of `width` x `height` for `position` on a screen of
// `screen_width` x `screen_height` (logical pixels, double precision, nothing clamped).
framework::LogicalPosition place(std::uint32_t screen_width, std::uint32_t screen_height, std::uint32_t width,
                                 std::uint32_t height, WindowPosition position);

}  // namespace velkin::window
