/*
 * Checks the reading of ICNS icons from the container inwards: splitting a family into typed
 * elements, unpacking run-length coded planes, choosing the element to decode, and writing the
 * result as PNG. Inputs are built in memory, and damaged ones mostly come from a valid one by
 * changing a length or cutting bytes off. The choice follows a fixed preference of types, not
 * their order in the file. An element that does not decode at the side its type stands for is
 * passed over in favour of the next type.
 */
#include "system/os/macos/icns.hpp"

#include <gtest/gtest.h>

#include "system/os/bundle_fixtures.hpp"

namespace velkin::system::os::macos {
namespace {

using namespace fixtures;

// Big-endian, as both ICNS lengths and PNG dimensions are stored. The string is built from a list
// of four chars, so zero bytes are kept: 7 gives 00 00 00 07.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG whose header claims `width` x `height` but whose image data is a few bytes only.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string png = make_png(1, 1, 4);
  // Width and height sit at bytes 16..23; the IHDR CRC (bytes 29..32) covers bytes 12..28.
  png.replace(16, 8, be32(width) + be32(height));
  // The checksum is recomputed to match the altered header. With the old one a decoder could
  // refuse the image for its CRC, and the claimed size would go untested.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<unsigned char>(png[i]);
    // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // CRC-32 is stored inverted, hence the complement.
  png.replace(29, 4, be32(~crc));
  return png;
}

TEST(IcnsFamily, ContainerIsReadStrictly) {
  const std::string a = icns_element("ic07", "abc");
  const std::string b = icns_element("t8mk", "");
  const std::string good = icns_family({a, b});
  auto read = parse_icns_family(good);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  // The four characters of `ic07` read as one big-endian number: 69 63 30 37.
  EXPECT_EQ((*read)[0].type, 0x69633037u);
  EXPECT_EQ((*read)[0].data, "abc");
  EXPECT_EQ((*read)[1].data, "");
  EXPECT_TRUE(parse_icns_family(good + "trailing bytes after the declared length"));
  EXPECT_EQ(parse_icns_family(icns_family({}))->size(), 0u);

  // Declared lengths include the 8-byte header. With a total of 16, exactly 8 bytes remain for the
  // element, so an element length of 7 is below its own header and 9 runs one byte past the total.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"Empty", ""},
      {"ShortHeader", "icns\0\0\0"},
      {"WrongMagic", "icnx" + good.substr(4)},
      {"TotalBelowHeader", "icns" + be32(7)},
      {"TotalPastTheEnd", good.substr(0, good.size() - 1)},
      {"ElementHeaderCut", "icns" + be32(12) + "ic07"},
      {"ElementShorterThanItsHeader", "icns" + be32(16) + "ic07" + be32(7)},
      {"ElementPastTheTotal", "icns" + be32(16) + "ic07" + be32(9)},
      {"ElementLengthHuge", "icns" + be32(16) + "ic07" + be32(0xFFFFFFF0u)},
  };
  for (const auto& [name, bytes] : broken) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_icns_family(bytes), std::nullopt);
  }
}

TEST(IcnsRle, UnpacksLiteralsAndRunsAndRefusesOverruns) {
  struct Case {
    std::string name;
    std::string data;
    // The output must fill exactly `pixels` times `channels` bytes; too few or too many is a
    // refusal.
    std::size_t pixels;
    std::size_t channels;
    std::optional<std::vector<std::uint8_t>> expected;
  };
  // A control byte below 0x80 announces that many plus one literal bytes, so 0x02 copies 3. From
  // 0x80 up it repeats the next byte, control minus 125 times: 0x80 gives 3, 0x81 gives 4 and 0xFF
  // gives 130. A run may cross from one channel into the next, but it may not pass the end of the
  // output.
  const std::vector<Case> cases = {
      {"Literal", "\x02\x01\x02\x03", 3, 1, std::vector<std::uint8_t>{1, 2, 3}},
      {"Run", "\x80\x09", 3, 1, std::vector<std::uint8_t>{9, 9, 9}},
      {"LongestRun", std::string("\xFF\x05"), 130, 1, std::vector<std::uint8_t>(130, 5)},
      {"RunAcrossChannels", "\x81\x07", 2, 2, std::vector<std::uint8_t>{7, 7, 7, 7}},
      {"TrailingBytesIgnored", "\x80\x01\xFF\xFF", 3, 1, std::vector<std::uint8_t>{1, 1, 1}},
      {"EndsBeforeFull", "\x80\x01", 4, 1, std::nullopt},
      {"LiteralCut", "\x03\x01\x02", 4, 1, std::nullopt},
      {"RunWithoutValue", "\x80", 3, 1, std::nullopt},
      {"LiteralOverruns", "\x03\x01\x02\x03\x04", 3, 1, std::nullopt},
      {"RunOverruns", "\x81\x01", 3, 1, std::nullopt},
      {"Nothing", "", 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unpack_icns_rle(c.data, c.pixels, c.channels), c.expected);
  }
}

struct ChoiceCase {
  std::string name;
  std::vector<std::string> (*elements)();  // built when the case runs, not at start-up
  std::optional<std::uint32_t> side;       // of the chosen image; absent: no image
};

std::string it32() { return icns_element("it32", it32_data()); }
// The argument is the alpha value written for every pixel.
std::string mask() { return icns_element("t8mk", t8mk_data(200)); }
// Type and side are independent here, so a case can put an image of the wrong size under a type.
std::string png_element(const char* type, std::uint32_t side, std::uint32_t channels = 4) {
  return icns_element(type, make_png(side, side, channels));
}

// In the `Beats` cases the expected winner comes later in the file, so taking the first element
// would fail them. `FirstOfTwoSameTypes` has a good second ic07 and still expects nothing: only
// the first element of a type is considered.
std::vector<ChoiceCase> choice_cases() {
  using E = std::vector<std::string>;
  return {
      {"Ic13BeatsIc07", [] { return E{png_element("ic07", 128), png_element("ic13", 256)}; }, 256},
      {"Ic07BeatsIt32", [] { return E{it32(), mask(), png_element("ic07", 128)}; }, 128},
      {"It32WithMask", [] { return E{mask(), it32()}; }, 128},
      {"It32BeatsIc10", [] { return E{png_element("ic10", 1024), it32(), mask()}; }, 128},
      {"Ic10BeatsIc09", [] { return E{png_element("ic09", 512), png_element("ic10", 1024)}; }, 1024},
      {"Ic09Alone", [] { return E{png_element("ic09", 512, 3)}; }, 512},
      {"It32WithoutMask", [] { return E{it32()}; }, std::nullopt},
      {"It32WithShortMask", [] { return E{it32(), icns_element("t8mk", std::string(100, 'x'))}; }, std::nullopt},
      {"It32WithoutZeroPrefix", [] { return E{icns_element("it32", it32_data().substr(4)), mask()}; }, std::nullopt},
      {"It32Truncated", [] { return E{icns_element("it32", it32_data().substr(0, 1000)), mask()}; }, std::nullopt},
      {"Jpeg2000IsSkipped", [] { return E{icns_element("ic13", jpeg2000_data()), png_element("ic09", 512)}; }, 512},
      {"Jpeg2000Only", [] { return E{icns_element("ic07", jpeg2000_data())}; }, std::nullopt},
      {"DamagedPngIsSkipped",
       [] { return E{icns_element("ic13", make_png(256, 256, 4).substr(0, 300)), png_element("ic07", 128)}; },
       128},
      {"PngOfTheWrongSize", [] { return E{png_element("ic07", 64)}; }, std::nullopt},
      {"HugeDeclaredPng", [] { return E{icns_element("ic10", png_header_only(0x7FFFFFFF, 0x7FFFFFFF))}; }, std::nullopt},
      {"RightSizeButNoImageData", [] { return E{icns_element("ic10", png_header_only(1024, 1024))}; }, std::nullopt},
      {"OtherTypesOnly", [] { return E{png_element("ic08", 256), icns_element("is32", "x")}; }, std::nullopt},
      {"FirstOfTwoSameTypes", [] { return E{png_element("ic07", 64), png_element("ic07", 128)}; }, std::nullopt},
  };
}

class IcnsChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(IcnsChoice, TakesTheFirstTypeThatDecodesAtItsOwnSize) {
  const auto& c = GetParam();
  auto image = decode_icns_image(icns_family(c.elements()));
  if (!c.side) {
    EXPECT_EQ(image.has_value(), false);
    // Without an expected side there is no image to inspect, and the lines below would read an
    // empty optional.
    return;
  }
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, *c.side);
  EXPECT_EQ(image->height, *c.side);
  // Pixels are packed without row padding: side times side times channels.
  EXPECT_EQ(image->pixels.size(), std::size_t{*c.side} * *c.side * image->channels);
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, IcnsChoice, ::testing::ValuesIn(choice_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(IcnsImage, It32PixelsComeFromThePlanesAndAlphaFromTheMask) {
  auto image = decode_icns_image(icns_family({icns_element("it32", it32_data()), icns_element("t8mk", t8mk_data(77))}));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->channels, 4u);
  for (std::uint32_t y : {0u, 1u, 64u, 127u}) {
    for (std::uint32_t x : {0u, 5u, 127u}) {
      // The planes are stored one after the other, but the decoded image interleaves them. Each
      // channel has its own formula, so swapped planes would show: at x = 5, y = 64 the pixel is
      // 5, 128, 69 with alpha 77.
      const auto* p = &image->pixels[(y * 128 + x) * 4];
      EXPECT_EQ(p[0], x % 256) << x << "," << y;
      EXPECT_EQ(p[1], (2 * y) % 256) << x << "," << y;
      EXPECT_EQ(p[2], (x + y) % 256) << x << "," << y;
      EXPECT_EQ(p[3], 77) << x << "," << y;
    }
  }
}

TEST(IcnsImage, PngOutputKeepsTheElementsChannelsAndPixels) {
  for (std::uint32_t channels : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(channels);
    const std::string source = make_png(128, 128, channels, 3);
    auto png = icns_to_png(icns_family({icns_element("ic07", source)}));
    ASSERT_TRUE(png);
    // Decoded pixels are compared rather than file bytes, since two encoders may compress the same
    // image differently.
    auto out = decode_png(*png, 128, 128);
    auto in = decode_png(source, 128, 128);
    ASSERT_TRUE(out && in);
    EXPECT_EQ(out->channels, channels);
    EXPECT_EQ(out->pixels, in->pixels);
  }
}

TEST(IcnsImage, EncoderRefusesInconsistentImages) {
  // 2 x 2 pixels of 4 channels need 16 bytes, so 15 is one short. In the next line the 20 bytes do
  // fit 5 channels, which leaves the channel count as the only reason to refuse.
  EXPECT_FALSE(encode_png(Image{2, 2, 4, std::vector<std::uint8_t>(15)}));
  EXPECT_FALSE(encode_png(Image{2, 2, 5, std::vector<std::uint8_t>(20)}));
  EXPECT_FALSE(encode_png(Image{0, 2, 4, {}}));
  EXPECT_TRUE(encode_png(Image{2, 2, 4, std::vector<std::uint8_t>(16)}));
}

}  // namespace
}  // namespace velkin::system::os::macos
