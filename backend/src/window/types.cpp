/*
 * Builds the window presets as plain values and converts them for the framework. Everything the
 * framework takes at creation passes through options(), while window_type and position stay behind
 * in the preset. The position goes through place() instead, because the corner depends on the
 * screen size. No state is shared, so the functions can be called in any order.
 */
#include "window/types.hpp"

namespace velkin::window {

WindowConfig WindowConfig::main_launcher() {
  WindowConfig c;
  c.label = "main";
  c.title = "velkin";
  c.url = "index.html";
  c.width = 680;
  c.height = 120;
  c.resizable = c.minimizable = c.maximizable = true;
  c.always_on_top = true;
  c.visible = true;
  c.window_type = WindowType::Primary;
  c.position = WindowPosition::Upper27;
  return c;
}

WindowConfig WindowConfig::settings() {
  WindowConfig c;
  c.label = "settings";
  c.title = "velkin Settings";
  c.url = "index.html#settings";
  c.width = 800;
  c.height = 600;
  c.position = WindowPosition::Upper15;
  return c;
}

WindowConfig WindowConfig::help() {
  WindowConfig c;
  c.label = "help";
  c.title = "velkin Help";
  c.url = "index.html#help";
  c.width = 600;
  c.height = 500;
  c.position = WindowPosition::Upper15;
  return c;
}

WindowConfig WindowConfig::eula() {
  WindowConfig c;
  c.label = "eula";
  c.title = "End User License Agreement";
  c.url = "index.html#eula";
  c.width = 800;
  c.height = 600;
  c.position = WindowPosition::Center;
  return c;
}

framework::WindowOptions WindowConfig::options() const {
  framework::WindowOptions o;
  o.label = label;
  o.title = title;
  o.url = url;
  o.width = width;
  o.height = height;
  o.resizable = resizable;
  o.minimizable = minimizable;
  o.maximizable = maximizable;
  o.closable = closable;
  o.decorations = decorations;
  o.transparent = transparent;
  o.always_on_top = always_on_top;
  o.visible = visible;
  o.shadow = shadow;
  return o;
}

framework::LogicalPosition place(std::uint32_t screen_width, std::uint32_t screen_height, std::uint32_t width,
                                 std::uint32_t height, WindowPosition position) {
  const double sw = screen_width, sh = screen_height;
  // Both sizes become doubles before the subtraction, because unsigned arithmetic would wrap for a
  // window wider than the screen: 800 on 640 gives -80. The launcher on a 1440 x 900 screen gets x
  // = (1440 - 680) * 0.5 = 380 and y = 900 * 0.27 = 243.
  const double x = (sw - static_cast<double>(width)) * 0.5;
  switch (position) {
    case WindowPosition::Upper27: return {x, sh * 0.27};
    case WindowPosition::Upper15: return {x, sh * 0.15};
    case WindowPosition::Center: return {x, (sh - static_cast<double>(height)) * 0.5};
  }
  // Reached only by a value outside the three enumerators, which is then placed like Upper27.
  return {x, sh * 0.27};
}

}  // namespace velkin::window
