#pragma once
// UTF-8 encoding shared by the text-form plist readers.

#include <cstdint>
#include <string>

#include "utils/utf8.hpp"

namespace velkin::system::os::macos::detail {

inline constexpr std::uint32_t kReplacementChar = 0xFFFD;

using ::velkin::utils::append_utf8;

}  // namespace velkin::system::os::macos::detail
