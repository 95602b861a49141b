#pragma once
// Waiting for an event a test cannot be told of: polls `pred` until it holds.

#include <chrono>
#include <thread>

namespace velkin::testing {

// True once `pred` holds; false when `guard` runs out first, which only bounds a hang.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds guard = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace velkin::testing
