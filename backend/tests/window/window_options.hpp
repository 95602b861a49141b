#pragma once
// Window options shared by the window suites.

#include <string>
#include <utility>

#include "framework/window.hpp"

namespace velkin::window::testing {

// A window of 400 x 300 logical pixels with the framework's defaults.
inline framework::WindowOptions plain_window(std::string label) {
  framework::WindowOptions o;
  o.label = std::move(label);
  o.width = 400;
  o.height = 300;
  return o;
}

}  // namespace velkin::window::testing
