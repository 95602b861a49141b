/*
 * Lower-cases, counts, trims and classifies UTF-8 text, leaving characters beyond ASCII to ICU.
 * Counting and trimming both walk the text through next_code_point, so they agree on where
 * characters begin and on how ill-formed bytes are treated. Lower-casing hands ICU the whole text
 * at once, because some mappings depend on neighbouring characters.
 */
#include "utils/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "utils/utf8.hpp"

namespace velkin::utils {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_ascii(std::string_view text) {
  // Eight bytes at a time: no top bit set.
  constexpr std::uint64_t kTopBits = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    // memcpy because the text may start at any address, where reading a 64-bit word directly could
    // be misaligned.
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & kTopBits) != 0) return false;
  }
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void to_lower_into(std::string_view text, std::string& out) {
  // `out` is emptied before `text` is read, so `text` must not be a view into `out`.
  out.clear();
  if (is_ascii(text)) {
    out.resize(text.size());
    std::transform(text.begin(), text.end(), out.begin(), ascii_lower);
    return;
  }
  // ICU would copy an ill-formed sequence through; replace it first, as everywhere here.
  const std::string well_formed = is_valid_utf8(text) ? std::string() : lossy_utf8(text);
  // An empty `well_formed` means the text was valid already. Empty input does not get this far,
  // since is_ascii answers true for it.
  const std::string_view source = well_formed.empty() ? text : std::string_view(well_formed);
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(source.size()));
  UErrorCode status = U_ZERO_ERROR;
  // "" is the root locale: no Turkish or Lithuanian rules, whatever the environment says.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(source.data(), static_cast<int32_t>(source.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) out.assign(source);  // only on allocation failure inside ICU
}

std::string to_lower(std::string_view text) {
  std::string out;
  to_lower_into(text, out);
  return out;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto len = utf8_sequence_length(text, pos);
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (len == 0) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  if (len == 1) return b0;
  // Keeps the payload bits of the lead byte, then adds six from each continuation byte. For C3 A9
  // the length is 2 and the mask 0x1F, leaving 3; shifted and joined with 0x29 that is U+00E9.
  // `pos` has already moved, hence the `pos - len + k`.
  char32_t c = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[pos - len + k]) & 0x3F);
  return c;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0;
  // Ends because each call moves `pos` by at least one byte.
  for (std::size_t pos = 0; pos < text.size(); ++n) next_code_point(text, pos);
  return n;
}

std::string_view trim_white_space(std::string_view text) {
  // Starting values that cross, so text with nothing but white space leaves begin >= end and
  // yields an empty view. For " a b " the scan ends with 1 and 4, giving "a b"; the inner space
  // stays.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (!is_white_space(next_code_point(text, pos))) {
      begin = std::min(begin, at);
      end = pos;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

// Tests the Uppercase property, which is wider than the uppercase letters: the Roman numeral
// U+2160 has it too.
bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_isUUppercase(static_cast<UChar32>(c)) != 0;
}

bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_isULowercase(static_cast<UChar32>(c)) != 0;
}

}  // namespace velkin::utils
