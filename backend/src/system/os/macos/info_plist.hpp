#pragma once
// The three facts read from a bundle's Contents/Info.plist.
//
// A property list comes in three encodings, recognised from the content: binary ("bplist00"),
// XML (the first non-blank character, after an optional UTF-8 byte-order mark, is "<") and
// the old-style text form (anything else). Only the top-level dictionary is looked at; every
// key other than the three below is skipped, whatever its value.
//
// The read fails as a whole (and all three count as absent) when the content does not parse,
// when the top level is not a dictionary, when one of the three keys holds a value that is not
// a string, or when one of them occurs twice in the top-level dictionary.
//
// Stateless; safe to call from any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace velkin::system::os::macos {

struct InfoPlist {
  // Raw bytes as stored (after the encoding's own unescaping); not checked for UTF-8.
  std::optional<std::string> icon_file;      // CFBundleIconFile
  std::optional<std::string> short_version;  // CFBundleShortVersionString
  std::optional<std::string> version;        // CFBundleVersion

  bool operator==(const InfoPlist&) const = default;
};

inline constexpr std::string_view kIconFileKey = "CFBundleIconFile";
inline constexpr std::string_view kShortVersionKey = "CFBundleShortVersionString";
inline constexpr std::string_view kVersionKey = "CFBundleVersion";

// Parses a property list held in memory.
std::optional<InfoPlist> parse_info_plist(const std::string& content);

// Reads and parses the file at `path`: absent when it is not a regular file of at most
// kMaxInfoPlistBytes (bounded_file.hpp) or does not parse.
std::optional<InfoPlist> read_info_plist(const std::filesystem::path& path);

}  // namespace velkin::system::os::macos
