#pragma once
// PNG in and out through libpng's memory interface (no setjmp in our code).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::system::os::macos {

// An 8-bit image, rows top to bottom without padding. `channels` is 1 (grey), 2 (grey and
// alpha), 3 (RGB) or 4 (RGBA).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  std::vector<std::uint8_t> pixels;  // width * height * channels bytes
};

// Decodes a whole PNG file whose image is exactly `width` x `height` (checked on the header,
// before anything is allocated for the pixels). The file's own channels are kept: grey stays
// grey, alpha stays; a palette becomes RGB, or RGBA when it has transparency; 16-bit samples
// become 8-bit. Absent for anything that is not a complete, valid PNG of that size.
std::optional<Image> decode_png(std::string_view file, std::uint32_t width, std::uint32_t height);

// The image as a PNG file (no ancillary chunks of the source survive), or absent when the
// image is inconsistent or encoding fails.
std::optional<std::string> encode_png(const Image& image);

}  // namespace velkin::system::os::macos
