#pragma once
// Readers behind parse_info_plist (info_plist.hpp) for the parts libplist does not cover.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/os/macos/info_plist.hpp"

namespace velkin::system::os::macos::detail {

// Deepest nesting of dictionaries and arrays the text-form reader accepts; Info.plist files
// nest a handful of levels, so anything near this is hostile.
inline constexpr int kMaxPlistNesting = 64;

// Most nodes a binary property list may expand to.
inline constexpr std::uint64_t kMaxBinaryPlistNodes = std::uint64_t{1} << 18;

// Whether a binary property list stays within what libplist 2.2 can take safely, checked
// before it sees the bytes: libplist recurses once per nesting level without a limit (a deep
// list under the size cap overflows the stack) and builds a shared object anew for every
// reference to it (170 bytes can ask for 2^30 nodes). False when the trailer, the offset
// table or a container is malformed or out of bounds, when references form a cycle, when
// containers nest deeper than kMaxPlistNesting, or when the expanded tree would have more
// than kMaxBinaryPlistNodes nodes. Leaves are not looked into. Reads every object at most once.
bool binary_plist_within_limits(std::string_view bytes);

// The old-style (OpenStep) text form: a top-level "{ key = value; ... }" with dictionaries,
// arrays "( a, b )", quoted ("..." or '...', with C-style, octal and \Uxxxx escapes) and
// unquoted strings, "<hex data>", and "//" and "/* */" comments. Strict: anything else, an
// unterminated token, odd hex digits, nesting past kMaxPlistNesting or text after the
// top-level dictionary fails the read. Every value of this form is a string, a data, an
// array or a dictionary.
std::optional<InfoPlist> parse_openstep_plist(std::string_view text);

// The keys of the top-level dictionary of an XML property list, in document order and with
// duplicates kept (libplist merges duplicate keys, so they are found here). Entities in keys
// (&lt; &gt; &amp; &quot; &apos; and numeric ones) are decoded; CDATA is taken as is. Absent
// when the text cannot be scanned (unterminated markup, an element inside a key, no
// top-level dictionary), when elements anywhere in it nest deeper than the plist element,
// kMaxPlistNesting containers and a leaf (libplist's XML reader recurses per level too), or
// when a "<" stands inside a comment, CDATA section, processing instruction, DOCTYPE or tag,
// or the DOCTYPE has an internal subset: constructs libplist might end elsewhere than this
// scan, which would hide elements from it.
std::optional<std::vector<std::string>> xml_top_level_keys(std::string_view xml);

}  // namespace velkin::system::os::macos::detail
