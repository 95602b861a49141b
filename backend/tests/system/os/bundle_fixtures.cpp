/*
 * Builds the input files for the bundle tests as byte strings and decodes the icon URLs that come
 * back. Property lists start as a PlistValue tree, which write_plist serialises by hand for XML
 * and text and through libplist for binary. The bplist helpers and binary_plist_raw assemble a
 * binary list byte by byte instead, for content that libplist's writer would not keep. Images from
 * make_png or it32_data go into icns_element, and the elements into icns_family; make_bundle and
 * put_file then place the results on disk. A builder whose size check or library call fails
 * throws, whereas decode_icon_url answers bad input with nullopt.
 */
#include "system/os/bundle_fixtures.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <glib.h>
extern "C" {  // icns.h has no C++ guard
#include <icns.h>
}
#include <plist/plist.h>
#include <png.h>

namespace velkin::system::os::macos::fixtures {

namespace fs = std::filesystem;

// `kind` decides which of the other fields counts; the rest stay empty or zero, and the writers
// below read only the one that fits.
PlistValue str(std::string text) { return {PlistValue::Kind::String, std::move(text), 0, {}}; }
PlistValue integer(std::int64_t number) { return {PlistValue::Kind::Integer, {}, number, {}}; }
PlistValue dict(std::vector<PlistEntry> entries) { return {PlistValue::Kind::Dict, {}, 0, std::move(entries)}; }
// Children are entries, so each value gets an empty key, which the writers skip for arrays.
PlistValue array(std::vector<PlistValue> values) {
  PlistValue out{PlistValue::Kind::Array, {}, 0, {}};
  for (auto& v : values) out.children.push_back({"", std::move(v)});
  return out;
}

// The result also becomes part of bundle folder names in the tests, so the forms need distinct
// names without slashes.
const char* form_name(PlistForm form) {
  switch (form) {
    case PlistForm::Xml: return "xml";
    case PlistForm::Binary: return "binary";
    case PlistForm::Text: return "text";
  }
  return "?";
}

namespace {

// Quotes are left alone because the result is placed only between tags, never in an attribute.
// Each input byte is looked at once, so the ampersand of an inserted entity is not escaped again.
// Bytes that are not valid UTF-8 pass through, which the version tests rely on.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string text_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Appends to `out` and recurses into the children. Entries go out in the order given, with no
// check for repeated keys.
void write_xml(std::string& out, const PlistValue& v) {
  switch (v.kind) {
    case PlistValue::Kind::String: out += "<string>" + xml_escape(v.text) + "</string>"; break;
    case PlistValue::Kind::Integer: out += "<integer>" + std::to_string(v.number) + "</integer>"; break;
    case PlistValue::Kind::Array:
      out += "<array>";
      for (const auto& c : v.children) write_xml(out, c.value);
      out += "</array>";
      break;
    case PlistValue::Kind::Dict:
      out += "<dict>\n";
      for (const auto& c : v.children) {
        out += "\t<key>" + xml_escape(c.key) + "</key>\n\t";
        write_xml(out, c.value);
        out += "\n";
      }
      out += "</dict>";
      break;
  }
}

// Values in an array are separated by commas, while each dictionary entry ends with a semicolon,
// the last one included. Strings and keys are quoted, integers are not.
void write_text(std::string& out, const PlistValue& v) {
  switch (v.kind) {
    case PlistValue::Kind::String: out += text_quote(v.text); break;
    case PlistValue::Kind::Integer: out += std::to_string(v.number); break;
    case PlistValue::Kind::Array:
      out += "(";
      for (std::size_t i = 0; i < v.children.size(); ++i) {
        if (i) out += ", ";
        write_text(out, v.children[i].value);
      }
      out += ")";
      break;
    case PlistValue::Kind::Dict:
      out += "{\n";
      for (const auto& c : v.children) {
        out += "    " + text_quote(c.key) + " = ";
        write_text(out, c.value);
        out += ";\n";
      }
      out += "}";
      break;
  }
}

// The caller owns the returned node. Adding a child to an array or dictionary hands it over to
// that container, so freeing the root once releases the whole tree and no child may be freed
// separately.
plist_t to_libplist(const PlistValue& v) {
  switch (v.kind) {
    case PlistValue::Kind::String: return plist_new_string(v.text.c_str());
    case PlistValue::Kind::Integer: return plist_new_uint(static_cast<std::uint64_t>(v.number));
    case PlistValue::Kind::Array: {
      plist_t a = plist_new_array();
      for (const auto& c : v.children) plist_array_append_item(a, to_libplist(c.value));
      return a;
    }
    case PlistValue::Kind::Dict: {
      plist_t d = plist_new_dict();
      for (const auto& c : v.children) plist_dict_set_item(d, c.key.c_str(), to_libplist(c.value));
      return d;
    }
  }
  return nullptr;
}

// High byte first, the order both binary property lists and icon families use: 264 gives 00 00 01
// 08.
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

}  // namespace

std::string write_plist(PlistForm form, const std::vector<PlistEntry>& entries) {
  const PlistValue top = dict(entries);
  std::string out;
  switch (form) {
    case PlistForm::Xml:
      out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";
      write_xml(out, top);
      out += "\n</plist>\n";
      break;
    case PlistForm::Text:
      // The leading comment forces a reader of this form to skip it before it meets the opening
      // brace.
      out = "// written by the test\n";
      write_text(out, top);
      out += "\n";
      break;
    case PlistForm::Binary: {
      plist_t node = to_libplist(top);
      char* bin = nullptr;
      std::uint32_t length = 0;
      plist_to_bin(node, &bin, &length);
      // Released before the check below so that the throw does not leak the tree; `bin` is a
      // separate buffer.
      plist_free(node);
      if (bin == nullptr) throw std::runtime_error("plist_to_bin failed");
      out.assign(bin, length);
      std::free(bin);
      break;
    }
  }
  return out;
}

// Up to 14 characters the length sits in the low half of the marker byte. From 15 on that half is
// F and an integer object follows, here one byte wide, hence the limit of 255. The 26 characters
// of CFBundleShortVersionString start with 5F 10 1A.
std::string bplist_ascii(std::string_view s) {
  if (s.size() > 255) throw std::runtime_error("string too long for the fixture");
  std::string o = s.size() < 15 ? std::string(1, static_cast<char>(0x50 | s.size()))
                                : std::string{'\x5F', '\x10', static_cast<char>(s.size())};
  return o + std::string(s);
}

// `count` is the number of values or of key-value pairs, so a dictionary passes twice as many
// references as its count; nothing here compares the two. Kind 0xD, count 2 and references 1, 1,
// 2, 3 give D2 01 01 02 03.
std::string bplist_container(unsigned kind, std::size_t count, const std::vector<std::uint64_t>& refs,
                             std::size_t ref_size) {
  std::string o;
  if (count < 15) {
    o += static_cast<char>((kind << 4) | count);
  } else {
    o += static_cast<char>((kind << 4) | 0xF);
    o += '\x12';  // a 4-byte integer follows
    put_be32(o, static_cast<std::uint32_t>(count));
  }
  for (auto r : refs) {
    for (std::size_t i = ref_size; i-- > 0;) o += static_cast<char>((r >> (8 * i)) & 0xFF);
  }
  return o;
}

// References are positions in `objects`, so reordering the vector changes what they point to.
// `ref_size` must equal the one given to bplist_container, since the trailer tells the reader how
// wide references are.
std::string binary_plist_raw(const std::vector<std::string>& objects, std::size_t ref_size) {
  std::string out = "bplist00";
  std::vector<std::size_t> offsets;
  for (const auto& o : objects) {
    // Offsets count from the start of the file, so the first object is at 8, just after the
    // header.
    offsets.push_back(out.size());
    out += o;
  }
  const std::size_t table = out.size();
  for (auto o : offsets) put_be32(out, static_cast<std::uint32_t>(o));
  // The trailer is 32 bytes: six zeros, the offset width, the reference width, then object count,
  // top object and table position as 8-byte numbers, each written as a zero high half and a low
  // half.
  out += std::string(6, '\0');
  out += static_cast<char>(4);
  out += static_cast<char>(ref_size);
  put_be32(out, 0);
  put_be32(out, static_cast<std::uint32_t>(objects.size()));
  put_be32(out, 0);
  put_be32(out, 0);  // the top object
  put_be32(out, 0);
  put_be32(out, static_cast<std::uint32_t>(table));
  return out;
}

std::string binary_plist_with_twice(std::string_view key, std::string_view first, std::string_view second,
                                    bool utf16_key) {
  // The length counts code units, not bytes: `AB` becomes 62 00 41 00 42.
  auto utf16 = [](std::string_view s) {
    if (s.size() > 255) throw std::runtime_error("string too long for the fixture");
    std::string o = s.size() < 15 ? std::string(1, static_cast<char>(0x60 | s.size()))
                                  : std::string{'\x6F', '\x10', static_cast<char>(s.size())};
    for (char c : s) o += std::string{'\0', c};
    return o;
  };
  // Objects: 0 the dictionary (keys 1, 1; values 2, 3), 1 the key, 2 and 3 the strings.
  return binary_plist_raw({bplist_container(0xD, 2, {1, 1, 2, 3}), utf16_key ? utf16(key) : bplist_ascii(key),
                           bplist_ascii(first), bplist_ascii(second)});
}

// `channels` indexes kFormats, whose slot 0 only fills the gap; a value above 4 would read past
// the table. Byte i is (i * 7 + seed) modulo 256, so with seed 0 byte 37 is 259 - 256 = 3.
std::string make_png(std::uint32_t width, std::uint32_t height, std::uint32_t channels, std::uint8_t seed) {
  static constexpr png_uint_32 kFormats[] = {0, PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB, PNG_FORMAT_RGBA};
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = kFormats[channels];
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * channels);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + seed);
  png_alloc_size_t size = 0;
  // Without a buffer libpng only reports the size needed. The second call writes the file and sets
  // `size` to the bytes used, hence the resize at the end.
  if (!png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, nullptr)) throw std::runtime_error("png size");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    throw std::runtime_error("png write");
  }
  out.resize(size);
  return out;
}

// The length field includes the 8-byte header: 16384 bytes of mask are recorded as 16392.
std::string icns_element(std::string_view type, std::string_view data) {
  std::string out(type.substr(0, 4));
  put_be32(out, static_cast<std::uint32_t>(data.size() + 8));
  return out + std::string(data);
}

std::string icns_family(const std::vector<std::string>& elements) {
  std::string body;
  for (const auto& e : elements) body += e;
  std::string out = "icns";
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  return out + body;
}

// The largest channel value is 127 + 127 = 254, so no byte wraps and a decoded pixel can be
// compared directly with its formula.
std::string it32_data() {
  constexpr int side = 128;
  std::vector<icns_byte_t> rgba(side * side * 4);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      auto* p = &rgba[(y * side + x) * 4];
      p[0] = static_cast<icns_byte_t>(x);
      p[1] = static_cast<icns_byte_t>(2 * y);
      p[2] = static_cast<icns_byte_t>(x + y);
      p[3] = 255;
    }
  }
  icns_size_t size = 0;
  icns_byte_t* packed = nullptr;
  if (icns_encode_rle24_data(rgba.size(), rgba.data(), &size, &packed) != 0 || packed == nullptr) {
    throw std::runtime_error("icns_encode_rle24_data failed");
  }
  std::string out(reinterpret_cast<const char*>(packed), size);
  std::free(packed);
  return out;
}

std::string t8mk_data(std::uint8_t alpha) { return std::string(128 * 128, static_cast<char>(alpha)); }

// The length 32 is explicit because the literal contains zero bytes and would end at the first
// one. It is the sum of the two box sizes, 0x0C = 12 and 0x14 = 20. The literal is split before
// ftyp because its f would be read as another hex digit.
std::string jpeg2000_data() {
  return std::string("\x00\x00\x00\x0CjP  \r\n\x87\n\x00\x00\x00\x14" "ftypjp2 \x00\x00\x00\x00jp2 ", 32) +
         std::string(200, '\x42');
}

std::optional<DecodedPng> decode_icon_url(std::string_view url) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  if (!url.starts_with(prefix)) return std::nullopt;
  const std::string b64(url.substr(prefix.size()));
  if (b64.empty() || b64.size() % 4 != 0) return std::nullopt;
  const auto pad = b64.find('=');
  // Padding may fill only the last one or two places: in 8 characters the first `=` must be at
  // index 6 or 7, with nothing but `=` after it.
  if (pad != std::string::npos && (pad < b64.size() - 2 || b64.find_first_not_of('=', pad) != std::string::npos)) {
    return std::nullopt;
  }
  // GLib's decoder skips characters outside the alphabet instead of failing, so line breaks and
  // the like have to be caught here.
  for (char c : b64.substr(0, pad)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  gsize length = 0;
  std::unique_ptr<guchar, decltype(&g_free)> raw(g_base64_decode(b64.c_str(), &length), &g_free);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // This reads only the header. The format is left as found, so `channels` reports what the file
  // really holds.
  if (!png_image_begin_read_from_memory(&image, raw.get(), length)) return std::nullopt;
  DecodedPng out;
  out.width = image.width;
  out.height = image.height;
  out.channels = PNG_IMAGE_SAMPLE_CHANNELS(image.format);
  if (image.format & (PNG_FORMAT_FLAG_LINEAR | PNG_FORMAT_FLAG_COLORMAP)) {
    // This return bypasses png_image_finish_read, which would otherwise release what the begin
    // call allocated.
    png_image_free(&image);
    return std::nullopt;  // the functions write 8-bit samples without a palette
  }
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

// An existing file is replaced. A failed open is caught by the same check as a failed write.
void put_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The name is used as it stands and no Info.plist is written, so tests can also make folders that
// merely resemble bundles.
fs::path make_bundle(const fs::path& root, std::string_view name) {
  const fs::path bundle = root / std::string(name);
  fs::create_directories(bundle / "Contents" / "MacOS");
  fs::create_directories(bundle / "Contents" / "Resources");
  return bundle;
}

}  // namespace velkin::system::os::macos::fixtures
