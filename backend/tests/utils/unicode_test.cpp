#include "utils/unicode.hpp"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <string>
#include <utility>
#include <vector>

namespace velkin::utils {
namespace {

TEST(ToLower, IsTheFullLocaleIndependentMapping) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"Get_Weather-Forecast 2", "get_weather-forecast 2"},
      {"\x01\x7f~", "\x01\x7f~"},
      // One character becomes two: capital I with dot above is i and a combining dot.
      {"\u0130stanbul", "i\u0307stanbul"},
      {"\u1E9E", "\u00DF"},  // capital sharp s
      // Sigma is final at the end of a word, medial inside one.
      {"\u039F\u0394\u039F\u03A3 \u03A3\u039F", "\u03BF\u03B4\u03BF\u03C2 \u03C3\u03BF"},
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},
      {"\u0422\u0415\u041A\u0421\u0422", "\u0442\u0435\u043A\u0441\u0442"},
      {"\u5929\u6C14", "\u5929\u6C14"},  // no case: unchanged
      {"\uFF27\uFF37\uFF26", "\uFF47\uFF57\uFF46"},  // fullwidth letters
      // An ill-formed byte is one U+FFFD, the rest is mapped.
      {"A\xFF" "B", "a\uFFFD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.text), c.lowered) << c.text;
}

TEST(ToLower, IgnoresTheDefaultLocale) {
  // With a Turkish default, ICU's locale-dependent mapping turns I into a dotless i.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale previous = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  EXPECT_EQ(to_lower("I\u00C7"), "i\u00E7");
  icu::Locale::setDefault(previous, status);
}

// Read eight bytes at a time: a byte above 0x7F counts wherever it stands.
TEST(IsAscii, FindsAnyByteAbove0x7F) {
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii(std::string(17, '\x7f')));
  for (std::size_t at = 0; at < 17; ++at) {
    std::string text(17, 'a');
    text[at] = '\x80';
    EXPECT_FALSE(is_ascii(text)) << at;
    EXPECT_FALSE(is_ascii(std::string_view(text).substr(0, at + 1))) << at;
    EXPECT_TRUE(is_ascii(std::string_view(text).substr(0, at))) << at;
  }
}

TEST(CodePoints, DecodeEveryLengthAndReplaceIllFormedBytes) {
  const std::string text = "a\u00E9\u20AC\U0001F600\xC3";
  std::vector<char32_t> seen;
  for (std::size_t pos = 0; pos < text.size();) seen.push_back(next_code_point(text, pos));
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\uFFFD'}));
  EXPECT_EQ(code_point_count(text), 5u);
  EXPECT_EQ(code_point_count(""), 0u);
}

TEST(TrimWhiteSpace, TakesUnicodeWhiteSpaceFromBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u00A0\u3000a b\u2028 ", "a b"},
      {"\xA0x\xC2", "\xA0x\xC2"},  // ill-formed bytes are text
      {"\u200Bx", "\u200Bx"},        // a zero-width space is no white space
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

TEST(CharacterProperties, FollowTheUnicodeProperties) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u2003', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'_', U'\x1C', U'\u200B'}) EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  EXPECT_TRUE(is_uppercase(U'A'));
  EXPECT_TRUE(is_uppercase(U'\u00C9'));
  EXPECT_TRUE(is_uppercase(U'\u0394'));
  EXPECT_TRUE(is_lowercase(U'\u00DF'));
  EXPECT_TRUE(is_lowercase(U'\u03C9'));
  // Digits, CJK and title-case letters are neither.
  for (char32_t c : {U'7', U'\u5929', U'\u01C5'}) {
    EXPECT_FALSE(is_uppercase(c)) << static_cast<unsigned>(c);
    EXPECT_FALSE(is_lowercase(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace velkin::utils
