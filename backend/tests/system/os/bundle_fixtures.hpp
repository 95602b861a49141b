#pragma once
// Builders for the bundle suites: property lists in the three encodings, PNG images, icon
// families, and a reader for the data URLs the functions return. The binary property lists
// come from libplist's writer and the it32 data from libicns's encoder, so the readers under
// test are checked against an independent implementation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::system::os::macos::fixtures {

struct PlistEntry;

struct PlistValue {
  enum class Kind { String, Integer, Array, Dict } kind = Kind::String;
  std::string text;
  std::int64_t number = 0;
  std::vector<PlistEntry> children;  // a dictionary's entries; an array's values (keys unused)
};

struct PlistEntry {
  std::string key;
  PlistValue value;
};

PlistValue str(std::string text);
PlistValue integer(std::int64_t number);
PlistValue dict(std::vector<PlistEntry> entries);
PlistValue array(std::vector<PlistValue> values);

enum class PlistForm { Xml, Binary, Text };
const char* form_name(PlistForm form);

// The entries as a top-level dictionary in `form`. Keys may repeat in the XML and text forms;
// the binary form comes from libplist, which keeps one of each (see binary_plist_with_twice).
std::string write_plist(PlistForm form, const std::vector<PlistEntry>& entries);

// A binary property list of the given objects (each a marker byte and its payload, references
// `ref_size` bytes wide), object 0 at the top; offsets are 4 bytes wide.
std::string binary_plist_raw(const std::vector<std::string>& objects, std::size_t ref_size = 1);
// An object of binary_plist_raw: a container with marker `kind` (0xA array, 0xD dictionary)
// and these references (for a dictionary: keys, then values).
std::string bplist_container(unsigned kind, std::size_t count, const std::vector<std::uint64_t>& refs,
                             std::size_t ref_size = 1);
std::string bplist_ascii(std::string_view text);

// A binary property list whose top-level dictionary holds `key` twice, with two strings.
// `key` is stored as ASCII, or with `utf16_key` as UTF-16 (each byte one code unit).
std::string binary_plist_with_twice(std::string_view key, std::string_view first, std::string_view second,
                                    bool utf16_key = false);

// An 8-bit PNG file; `channels` 1 to 4. Pixel values follow a fixed pattern of `seed`.
std::string make_png(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::uint8_t seed = 0);

// One icon-family element (header and data) and a whole family of such elements.
std::string icns_element(std::string_view type, std::string_view data);
std::string icns_family(const std::vector<std::string>& elements);

// it32 data (4 zero bytes, then run-length-coded planes) for a 128 x 128 image whose pixel
// (x, y) is (x, 2y, x+y) modulo 256, encoded by libicns; and a t8mk mask of one alpha value.
std::string it32_data();
std::string t8mk_data(std::uint8_t alpha);
// The start of a JPEG 2000 file (signature box and file-type box), then filler.
std::string jpeg2000_data();

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  std::vector<std::uint8_t> pixels;
};

// A data URL as returned by the icon functions, checked strictly: the prefix, Base64 of the
// standard alphabet with padding and no line breaks, and a PNG that decodes completely.
std::optional<DecodedPng> decode_icon_url(std::string_view url);

// Writes `content` at `path`, creating the parent folders.
void put_file(const std::filesystem::path& path, std::string_view content);

// Creates `root`/`name` with Contents/MacOS and Contents/Resources and returns its path.
std::filesystem::path make_bundle(const std::filesystem::path& root, std::string_view name);

}  // namespace velkin::system::os::macos::fixtures
