#pragma once
// Reading a small file of a bundle whole, without trusting what the path names.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "utils/files.hpp"

namespace velkin::system::os::macos {

inline constexpr std::size_t kMaxInfoPlistBytes = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::size_t kMaxIcnsBytes = std::size_t{32} << 20;      // 32 MiB

// The whole content of `path` (symbolic links followed), or absent when it is not a regular
// file, is larger than `max_bytes`, or cannot be read: the bundle readers only need to know
// whether there is something to read. A FIFO, socket or device is refused without waiting
// on it, so a hostile bundle cannot block the caller.
inline std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto content = utils::read_regular_file(path, max_bytes);
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace velkin::system::os::macos
