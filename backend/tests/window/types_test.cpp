/*
 * Pins down the fixed data of the window presets and the arithmetic that places a window on a
 * screen. The first test compares each preset with a table of literals, then compares the options
 * made from that preset with the preset itself, so a wrong value and a wrong conversion fail
 * separately. The second feeds screen and window sizes to place() and checks the resulting
 * coordinates. No window or application is created, and the tests share no state.
 */
#include "window/types.hpp"

#include <gtest/gtest.h>

namespace velkin::window {
namespace {

// One preset beside the values expected of it. What is the same for all the presets, such as being
// closable and undecorated, is not a column here but is checked directly in the loop.
struct PresetCase {
  WindowConfig config;
  const char* label;
  const char* title;
  const char* url;
  std::uint32_t width, height;
  // A preset that allowed only one of the three would need this split into separate fields.
  bool resizable_etc;  // resizable, minimisable and maximisable alike
  bool always_on_top, visible;
  WindowType type;
  WindowPosition position;
};

TEST(WindowConfig, TheFourPresets) {
  const std::vector<PresetCase> cases = {
      {WindowConfig::main_launcher(), "main", "velkin", "index.html", 680, 120, true, true, true, WindowType::Primary,
       WindowPosition::Upper27},
      {WindowConfig::settings(), "settings", "velkin Settings", "index.html#settings", 800, 600, false, false, false,
       WindowType::Modal, WindowPosition::Upper15},
      {WindowConfig::help(), "help", "velkin Help", "index.html#help", 600, 500, false, false, false, WindowType::Modal,
       WindowPosition::Upper15},
      {WindowConfig::eula(), "eula", "End User License Agreement", "index.html#eula", 800, 600, false, false, false,
       WindowType::Modal, WindowPosition::Center},
  };
  for (const auto& c : cases) {
    // Adds the preset's label to failure messages, which would otherwise look alike for each round
    // of the loop.
    SCOPED_TRACE(c.label);
    const auto& w = c.config;
    EXPECT_EQ(w.label, c.label);
    EXPECT_EQ(w.title, c.title);
    EXPECT_EQ(w.url, c.url);
    EXPECT_EQ(w.width, c.width);
    EXPECT_EQ(w.height, c.height);
    EXPECT_EQ(w.resizable, c.resizable_etc);
    EXPECT_EQ(w.minimizable, c.resizable_etc);
    EXPECT_EQ(w.maximizable, c.resizable_etc);
    EXPECT_TRUE(w.closable);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.transparent);
    EXPECT_EQ(w.always_on_top, c.always_on_top);
    EXPECT_EQ(w.visible, c.visible);
    EXPECT_FALSE(w.shadow);
    EXPECT_EQ(w.window_type, c.type);
    EXPECT_EQ(w.position, c.position);

    // The framework gets the same, and its default focus on creation.
    const auto o = w.options();
    // Compared with the preset rather than the table, so these lines test only the copying done by
    // options().
    EXPECT_EQ(o.label, w.label);
    EXPECT_EQ(o.title, w.title);
    EXPECT_EQ(o.url, w.url);
    EXPECT_EQ(o.width, w.width);
    EXPECT_EQ(o.height, w.height);
    EXPECT_EQ(o.resizable, w.resizable);
    EXPECT_EQ(o.minimizable, w.minimizable);
    EXPECT_EQ(o.maximizable, w.maximizable);
    EXPECT_EQ(o.closable, w.closable);
    EXPECT_EQ(o.decorations, w.decorations);
    EXPECT_EQ(o.transparent, w.transparent);
    EXPECT_EQ(o.always_on_top, w.always_on_top);
    EXPECT_EQ(o.visible, w.visible);
    EXPECT_EQ(o.shadow, w.shadow);
    // Compared with freshly made options, so the test holds whichever default the framework has.
    EXPECT_EQ(o.focus, framework::WindowOptions{}.focus);
  }
  // The numeric values are fixed too, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(WindowType::Primary), 0);
  EXPECT_EQ(static_cast<int>(WindowType::Modal), 1);
  EXPECT_EQ(static_cast<int>(WindowPosition::Upper27), 0);
  EXPECT_EQ(static_cast<int>(WindowPosition::Upper15), 1);
  EXPECT_EQ(static_cast<int>(WindowPosition::Center), 2);
}

// Expected x is half of the screen width less the window width: (1920 - 680) / 2 = 620. Expected y
// is a share of the screen height, 1080 * 0.15 = 162, or for Center half the height left over,
// (1080 - 600) / 2 = 240.
TEST(Place, CentresHorizontallyAndPlacesByPosition) {
  struct Case {
    const char* name;
    // The sizes are unsigned but the results may be negative: (640 - 800) / 2 must give -80, which
    // a subtraction done in unsigned arithmetic would turn into a huge number.
    std::uint32_t sw, sh, w, h;
    WindowPosition position;
    // Doubles keep the halves: (1001 - 100) / 2 is 450.5, where integer division would give 450.
    double x, y;
  };
  const std::vector<Case> cases = {
      // The presets on the 1920 x 1080 fallback.
      {"main", 1920, 1080, 680, 120, WindowPosition::Upper27, 620, 1080 * 0.27},
      {"settings", 1920, 1080, 800, 600, WindowPosition::Upper15, 560, 162},
      {"help", 1920, 1080, 600, 500, WindowPosition::Upper15, 660, 162},
      {"eula", 1920, 1080, 800, 600, WindowPosition::Center, 560, 240},
      {"main on 1440 x 900", 1440, 900, 680, 120, WindowPosition::Upper27, 380, 900 * 0.27},
      // Only Center looks at the height.
      {"tall upper27", 1920, 1080, 680, 5000, WindowPosition::Upper27, 620, 1080 * 0.27},
      {"tall upper15", 1920, 1080, 800, 5000, WindowPosition::Upper15, 560, 162},
      {"tall center", 1920, 1080, 800, 1200, WindowPosition::Center, 560, -60},
      // Nothing is clamped, and odd differences give halves.
      {"wider than the screen", 640, 480, 800, 600, WindowPosition::Center, -80, -60},
      {"odd", 1001, 1001, 100, 100, WindowPosition::Center, 450.5, 450.5},
  };
  for (const auto& c : cases) {
    const auto at = place(c.sw, c.sh, c.w, c.h, c.position);
    // Allows for rounding in the last digits, as 0.27 has no exact binary form.
    EXPECT_DOUBLE_EQ(at.x, c.x) << c.name;
    EXPECT_DOUBLE_EQ(at.y, c.y) << c.name;
  }
}

}  // namespace
}  // namespace velkin::window
