#pragma once
// Helpers of the suites that run the GTK framework on a private X server. Header-only: those
// suites link GTK, the other support code does not.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace velkin::testing {

// A guard against hangs, never a time limit on the behaviour.
inline constexpr std::chrono::seconds kGuiPatience{30};

// Waits until `done` holds, polling; false when it never did within kGuiPatience.
inline bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kGuiPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// An environment variable set for a scope; the caller's value, or its absence, comes back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* callers = std::getenv(name_.c_str())) callers_ = callers;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (callers_) {
      setenv(name_.c_str(), callers_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> callers_;
};

// A PNG of `side` x `side` pixels filled with `rgba` (0xRRGGBBAA).
inline std::vector<std::uint8_t> small_png(int side, std::uint32_t rgba) {
  GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
  gdk_pixbuf_fill(pixels, rgba);
  gchar* data = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixels, &data, &size, "png", nullptr, nullptr));
  std::vector<std::uint8_t> png(data, data + size);
  g_free(data);
  g_object_unref(pixels);
  return png;
}

}  // namespace velkin::testing
