#pragma once
// Apple icon families (.icns): the container, the element kinds the launcher uses, PNG output.
//
// A family is the magic "icns" and a 4-byte big-endian total length, followed by elements,
// each a 4-byte type, a 4-byte big-endian length that includes these 8 bytes, and the data.
// The reader is strict: a total length past the end of the data, an element shorter than its
// header or running past the total length fails the whole family. Bytes after the declared
// total length are ignored. Of elements with the same type the first counts.
//
// The image is taken from the first of these types that decodes:
//   ic13  256 x 256 PNG          ic07  128 x 128 PNG
//   it32  128 x 128 run-length-coded RGB (after 4 zero bytes), with its t8mk mask as alpha
//   ic10  1024 x 1024 PNG        ic09  512 x 512 PNG
// A PNG element decodes only when its image has exactly the size of its type; JPEG 2000 data
// (the other encoding these types allow) and anything else count as not decodable, and so
// does it32 without a valid t8mk (exactly 128 x 128 bytes).
//
// Stateless; safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/os/macos/png_codec.hpp"

namespace velkin::system::os::macos {

struct IcnsElement {
  std::uint32_t type;     // the four type bytes, big-endian ("ic07" is 0x69633037)
  std::string_view data;  // after the 8-byte header; a view into the family's bytes
};

// The elements of a family in file order, or absent when the container is malformed.
std::optional<std::vector<IcnsElement>> parse_icns_family(std::string_view bytes);

// Run-length-coded 8-bit channels as it32 stores them after its 4 zero bytes: a control byte
// below 0x80 copies the next (byte + 1) bytes, one from 0x80 repeats the next byte
// (byte - 125) times. Yields exactly `channels * pixels` bytes (channel after channel), or
// absent when the data ends early or a run overruns the output. Bytes after the last pixel
// are ignored.
std::optional<std::vector<std::uint8_t>> unpack_icns_rle(std::string_view data, std::size_t pixels,
                                                         std::size_t channels);

// The family's preferred image (the order above), or absent.
std::optional<Image> decode_icns_image(std::string_view bytes);

// decode_icns_image, then as a PNG file; absent when either step fails.
std::optional<std::string> icns_to_png(std::string_view bytes);

}  // namespace velkin::system::os::macos
