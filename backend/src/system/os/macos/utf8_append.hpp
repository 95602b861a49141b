#pragma once
// UTF-8 encoding shared by the text-form plist readers.

#include <cstdint>
#include <string>

namespace velkin::system::os::macos::detail {

inline constexpr std::uint32_t kReplacementChar = 0xFFFD;

// Appends `cp` encoded as UTF-8. Encodes whatever it is given (NUL and lone surrogates too);
// callers that must not emit those replace them first. `cp` is at most 0x10FFFF.
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace velkin::system::os::macos::detail
