/*
 * Converts between PNG files and raw 8-bit pixels with libpng's simplified API, entirely in
 * memory. Both directions describe the picture in a png_image and rely on a guard to free libpng's
 * state on every return path.
 */
#include "system/os/macos/png_codec.hpp"

#include <png.h>

namespace velkin::system::os::macos {

namespace {

struct ImageGuard {
  png_image& image;
  ~ImageGuard() { png_image_free(&image); }
};

png_uint_32 format_for(std::uint32_t channels) {
  switch (channels) {
    case 1: return PNG_FORMAT_GRAY;
    case 2: return PNG_FORMAT_GA;
    case 3: return PNG_FORMAT_RGB;
    case 4: return PNG_FORMAT_RGBA;
    default: return 0xFFFFFFFFu;
  }
}

}  // namespace

std::optional<Image> decode_png(std::string_view file, std::uint32_t width, std::uint32_t height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ImageGuard guard{image};
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return std::nullopt;
  if (image.width != width || image.height != height) return std::nullopt;

  // The masked format decides both the channel count and the buffer size below, so it must be set
  // before them. A palette with transparency ends up with 4 channels.
  image.format &= PNG_FORMAT_FLAG_ALPHA | PNG_FORMAT_FLAG_COLOR;  // 8-bit, no colour map
  Image out;
  out.width = width;
  out.height = height;
  out.channels = PNG_IMAGE_PIXEL_CHANNELS(image.format);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

std::optional<std::string> encode_png(const Image& image) {
  const png_uint_32 format = format_for(image.channels);
  if (format == 0xFFFFFFFFu || image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height * image.channels) {
    return std::nullopt;
  }
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = image.width;
  out.height = image.height;
  out.format = format;
  ImageGuard guard{out};

  // Starts at libpng's upper bound for the file size; the write stores the actual length in size,
  // and the string is then cut to it.
  std::string bytes(PNG_IMAGE_PNG_SIZE_MAX(out), '\0');
  png_alloc_size_t size = bytes.size();
  if (!png_image_write_to_memory(&out, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) return std::nullopt;
  bytes.resize(size);
  return bytes;
}

}  // namespace velkin::system::os::macos
