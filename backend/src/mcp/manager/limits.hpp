#pragma once
// Turning numbers from the settings into waits and counts that cannot overflow.
//
// `reconnectDelay`, `timeoutSeconds` and `globalTimeout` are unsigned 64-bit seconds as
// the user typed them; a duration of 2^64 seconds overflows any clock. They are clamped to
// one day before they become durations.

#include <chrono>
#include <cstdint>
#include <limits>

#include "settings/types.hpp"

namespace velkin::mcp {

inline constexpr std::uint64_t kMaxSettingsSeconds = 24 * 60 * 60;
inline constexpr std::uint64_t kDefaultTimeoutSeconds = 30;

inline std::chrono::seconds clamped_seconds(std::uint64_t seconds) {
  return std::chrono::seconds(static_cast<std::int64_t>(seconds < kMaxSettingsSeconds ? seconds : kMaxSettingsSeconds));
}

// The bound of every network wait for one server: its `timeoutSeconds`, else the
// section's `globalTimeout`, else 30 s; never 0, never more than a day.
inline std::chrono::seconds server_timeout(const settings::MCPServerConfig& config, std::uint64_t global_timeout) {
  if (config.timeout_seconds > 0) return clamped_seconds(config.timeout_seconds);
  if (global_timeout > 0) return clamped_seconds(global_timeout);
  return std::chrono::seconds(kDefaultTimeoutSeconds);
}

inline std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

}  // namespace velkin::mcp
