/*
 * Splits an icon family into elements and turns the preferred one into pixels or a PNG file. The
 * elements are views into the caller's bytes, so those bytes must outlive them. A fixed table
 * gives the order of preference, and each candidate goes either through the run-length decoder
 * with its separate mask or through the PNG decoder. A candidate that fails to decode gives way to
 * the next, while a malformed container ends the whole attempt.
 */
#include "system/os/macos/icns.hpp"

#include <array>

namespace velkin::system::os::macos {

namespace {

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (std::uint32_t{static_cast<unsigned char>(s[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[2])} << 8) | std::uint32_t{static_cast<unsigned char>(s[3])};
}

// The caller must have checked that four bytes exist at this offset. The unsigned char casts
// matter because a signed char such as 0x89 would sign-extend and set the upper bits of the
// result.
std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

constexpr std::uint32_t kIt32 = fourcc("it32");
constexpr std::uint32_t kT8mk = fourcc("t8mk");
constexpr std::uint32_t kIt32Side = 128;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// The length is given explicitly because a view built from the literal alone would stop at its
// first NUL and come out empty, and then any data would pass the prefix check.
constexpr std::string_view kIt32Prefix{"\0\0\0\0", 4};

struct Candidate {
  std::uint32_t type;
  std::uint32_t side;
};
constexpr std::array<Candidate, 5> kOrder = {{
    {fourcc("ic13"), 256},
    {fourcc("ic07"), 128},
    {kIt32, kIt32Side},
    {fourcc("ic10"), 1024},
    {fourcc("ic09"), 512},
}};

const IcnsElement* find(const std::vector<IcnsElement>& elements, std::uint32_t type) {
  for (const auto& e : elements) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

std::optional<Image> decode_it32(std::string_view rgb, const IcnsElement* mask) {
  constexpr std::size_t pixels = std::size_t{kIt32Side} * kIt32Side;
  if (mask == nullptr || mask->data.size() != pixels || !rgb.starts_with(kIt32Prefix)) return std::nullopt;
  auto planes = unpack_icns_rle(rgb.substr(kIt32Prefix.size()), pixels, 3);
  if (!planes) return std::nullopt;
  Image out{kIt32Side, kIt32Side, 4, std::vector<std::uint8_t>(pixels * 4)};
  for (std::size_t i = 0; i < pixels; ++i) {
    // The planes lie one after another: with 16384 pixels, the red of pixel i is at i, its green
    // at 16384 + i and its blue at 32768 + i.
    out.pixels[i * 4 + 0] = (*planes)[i];
    out.pixels[i * 4 + 1] = (*planes)[pixels + i];
    out.pixels[i * 4 + 2] = (*planes)[2 * pixels + i];
    out.pixels[i * 4 + 3] = static_cast<std::uint8_t>(mask->data[i]);
  }
  return out;
}

}  // namespace

std::optional<std::vector<IcnsElement>> parse_icns_family(std::string_view bytes) {
  if (bytes.size() < 8 || read_be32(bytes, 0) != fourcc("icns")) return std::nullopt;
  const std::uint32_t total = read_be32(bytes, 4);
  if (total < 8 || total > bytes.size()) return std::nullopt;
  std::vector<IcnsElement> elements;
  std::size_t at = 8;
  while (at < total) {
    // The subtraction cannot wrap, since at is below total. With 20 declared bytes and one element
    // of length 8, 4 bytes remain at offset 16 and the family is refused.
    if (total - at < 8) return std::nullopt;
    const std::uint32_t length = read_be32(bytes, at + 4);
    // A length of at least 8 keeps the data size below from wrapping and makes the loop advance.
    if (length < 8 || length > total - at) return std::nullopt;
    elements.push_back({read_be32(bytes, at), bytes.substr(at + 8, length - 8)});
    at += length;
  }
  return elements;
}

std::optional<std::vector<std::uint8_t>> unpack_icns_rle(std::string_view data, std::size_t pixels,
                                                         std::size_t channels) {
  std::vector<std::uint8_t> out;
  const std::size_t want = pixels * channels;
  out.reserve(want);
  std::size_t at = 0;
  while (out.size() < want) {
    if (at >= data.size()) return std::nullopt;
    const auto control = static_cast<unsigned char>(data[at++]);
    if (control < 0x80) {
      const std::size_t count = std::size_t{control} + 1;
      if (count > data.size() - at || count > want - out.size()) return std::nullopt;
      out.insert(out.end(), data.begin() + at, data.begin() + at + count);
      at += count;
    } else {
      // The count runs from 3 for 0x80 to 130 for 0xFF. A run may cross from one channel into the
      // next; only the end of the whole output limits it.
      const std::size_t count = std::size_t{control} - 125;
      if (at >= data.size() || count > want - out.size()) return std::nullopt;
      out.insert(out.end(), count, static_cast<std::uint8_t>(data[at++]));
    }
  }
  return out;
}

std::optional<Image> decode_icns_image(std::string_view bytes) {
  auto elements = parse_icns_family(bytes);
  if (!elements) return std::nullopt;
  for (const auto& candidate : kOrder) {
    const IcnsElement* element = find(*elements, candidate.type);
    if (element == nullptr) continue;
    std::optional<Image> image;
    if (candidate.type == kIt32) {
      image = decode_it32(element->data, find(*elements, kT8mk));
    } else if (element->data.starts_with(kPngSignature)) {
      image = decode_png(element->data, candidate.side, candidate.side);
    }
    if (image) return image;
  }
  return std::nullopt;
}

std::optional<std::string> icns_to_png(std::string_view bytes) {
  auto image = decode_icns_image(bytes);
  if (!image) return std::nullopt;
  return encode_png(*image);
}

}  // namespace velkin::system::os::macos
