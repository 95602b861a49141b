/*
 * Tests how the icon name, the short version and the version are taken from a property list in
 * XML, binary or text form. Shared cases are written in all three forms and compared with one
 * expected record; the other tests feed hand-built input with duplicate keys, extreme nesting,
 * broken structure or unusual spelling. The result is all or nothing: a list that cannot be
 * accepted gives no record, while a valid list that lacks the keys gives a record with empty
 * fields. Binary and XML input is examined before libplist expands it, so some tests call those
 * inner checks directly.
 */
#include "system/os/macos/info_plist.hpp"

#include <gtest/gtest.h>

#include "system/os/bundle_fixtures.hpp"
#include "system/os/macos/bounded_file.hpp"
#include "system/os/macos/plist_forms.hpp"
#include "support/command_harness.hpp"

namespace velkin::system::os::macos {
namespace {

using namespace fixtures;
using ::testing::ValuesIn;

constexpr PlistForm kForms[] = {PlistForm::Xml, PlistForm::Binary, PlistForm::Text};

// Fields go in the order icon, short version, version. All three have the same type, so the
// compiler would not notice a swap.
InfoPlist info(std::optional<std::string> icon, std::optional<std::string> short_version,
               std::optional<std::string> version) {
  return InfoPlist{std::move(icon), std::move(short_version), std::move(version)};
}

struct ContentCase {
  std::string name;
  std::vector<PlistEntry> entries;
  // nullopt means that the whole record is refused. A list that reads well but has none of the
  // keys is expected as info() with three absent fields instead.
  std::optional<InfoPlist> expected;
  // The text form has no integers (every scalar is a string), so some cases read differently.
  std::optional<std::optional<InfoPlist>> expected_as_text = std::nullopt;
};

// Keys of the same name inside nested containers must not count, and a wanted key with a value of
// the wrong type fails the record instead of being skipped. The special characters include quotes,
// markup and a backslash, since each form has its own way of escaping them.
std::vector<ContentCase> content_cases() {
  return {
      {"AllThree",
       {{"CFBundleIconFile", str("AppIcon")}, {"CFBundleShortVersionString", str("1.2")}, {"CFBundleVersion", str("120")}},
       info("AppIcon", "1.2", "120")},
      {"NoneOfThem", {{"CFBundleName", str("Foo")}}, info(std::nullopt, std::nullopt, std::nullopt)},
      {"OtherKeysOfEveryKindAreSkipped",
       {{"LSMinimumSystemVersion", integer(11)},
        {"CFBundleDocumentTypes", array({dict({{"CFBundleVersion", integer(3)}, {"CFBundleIconFile", array({})}}),
                                         str("x")})},
        {"NSServices", dict({{"CFBundleShortVersionString", str("nested")}})},
        {"CFBundleVersion", str("7")}},
       info(std::nullopt, std::nullopt, "7")},
      {"EmptyShortVersionIsKept",
       {{"CFBundleShortVersionString", str("")}, {"CFBundleVersion", str("42")}},
       info(std::nullopt, "", "42")},
      {"SpecialCharactersSurvive",
       {{"CFBundleShortVersionString", str("1.0 \"beta\" <a&b> \\ \xC3\xA9")}},
       info(std::nullopt, "1.0 \"beta\" <a&b> \\ \xC3\xA9", std::nullopt)},
      {"IntegerVersionFailsTheRecord",
       {{"CFBundleIconFile", str("AppIcon")}, {"CFBundleVersion", integer(42)}},
       std::nullopt,
       info("AppIcon", std::nullopt, "42")},
      {"ArrayIconFailsTheRecord", {{"CFBundleIconFile", array({str("AppIcon")})}}, std::nullopt, std::nullopt},
      {"DictionaryShortVersionFailsTheRecord",
       {{"CFBundleShortVersionString", dict({{"a", str("b")}})}},
       std::nullopt,
       std::nullopt},
  };
}

class InfoPlistContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(InfoPlistContent, ReadsTheSameInEveryEncoding) {
  const auto& c = GetParam();
  for (PlistForm form : kForms) {
    SCOPED_TRACE(form_name(form));
    // The outer optional says only whether the text form differs. The inner one is the expected
    // result and may itself be absent, so the two must not be collapsed into one.
    const auto expected = form == PlistForm::Text && c.expected_as_text ? *c.expected_as_text : c.expected;
    EXPECT_EQ(parse_info_plist(write_plist(form, c.entries)), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InfoPlistContent, ValuesIn(content_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(InfoPlist, AKeyOfTheThreeTwiceFailsTheRecordInEveryEncoding) {
  for (std::string_view key : {kIconFileKey, kShortVersionKey, kVersionKey}) {
    SCOPED_TRACE(std::string(key));
    // Another key stands between the two, so comparing neighbours alone would not find the
    // duplicate.
    const std::vector<PlistEntry> twice = {{std::string(key), str("1")}, {"Other", str("x")}, {std::string(key), str("2")}};
    EXPECT_EQ(parse_info_plist(write_plist(PlistForm::Xml, twice)), std::nullopt);
    EXPECT_EQ(parse_info_plist(write_plist(PlistForm::Text, twice)), std::nullopt);
    EXPECT_EQ(parse_info_plist(binary_plist_with_twice(key, "1", "2")), std::nullopt);
  }
  // Other keys may repeat, and the same key in a nested dictionary is another key.
  const std::vector<PlistEntry> fine = {{"Other", str("x")},
                                        {"Other", str("y")},
                                        {"Nested", dict({{"CFBundleVersion", str("9")}})},
                                        {"CFBundleVersion", str("1")}};
  EXPECT_EQ(parse_info_plist(write_plist(PlistForm::Xml, fine)), info(std::nullopt, std::nullopt, "1"));
  EXPECT_EQ(parse_info_plist(write_plist(PlistForm::Text, fine)), info(std::nullopt, std::nullopt, "1"));
  // A repeated key outside the three is accepted, and since the list holds none of the three, the
  // fields stay absent.
  EXPECT_EQ(parse_info_plist(binary_plist_with_twice("Other", "1", "2")), info(std::nullopt, std::nullopt, std::nullopt));
}

// The length 9 makes the string_view span the NUL inside `Other\0Key`; built from the literal
// alone it would end at `Other`.
TEST(InfoPlist, BinaryKeyWithNulByteIsReadWithoutAborting) {
  // libplist's own key accessor asserts on such keys; the reader must not reach it.
  EXPECT_EQ(parse_info_plist(binary_plist_with_twice(std::string_view("Other\0Key", 9), "1", "2", true)),
            info(std::nullopt, std::nullopt, std::nullopt));
  // The same kind of list with a wanted key twice is still refused.
  EXPECT_EQ(parse_info_plist(binary_plist_with_twice("CFBundleVersion", "1", "2", true)), std::nullopt);
}

// Top dictionary {CFBundleVersion = "1"; a = <chain>}, the chain being `arrays` arrays nested
// one in the other around a string.
std::string binary_chain(int arrays) {
  // Object 0 is the dictionary. Its references list the keys first and then the values: 1 and 2
  // are the keys, 3 is the value `1`, and 4 is the head of the chain. Two-byte references are used
  // because the longest chain needs object numbers far beyond 255.
  std::vector<std::string> objects = {bplist_container(0xD, 2, {1, 2, 3, 4}, 2), bplist_ascii("CFBundleVersion"),
                                      bplist_ascii("a"), bplist_ascii("1")};
  // size() is taken before the push, so it is the number of the array being added, and one more is
  // the object after it. The first array is object 4 and refers to 5; the last refers to the leaf.
  for (int i = 0; i < arrays; ++i) objects.push_back(bplist_container(0xA, 1, {objects.size() + 1u}, 2));
  objects.push_back(bplist_ascii("leaf"));
  return binary_plist_raw(objects, 2);
}

// The same top dictionary whose chain has `levels` arrays each holding the next one twice:
// few bytes, but 2^levels nodes once every reference is expanded.
std::string binary_doubling(int levels) {
  std::vector<std::string> objects = {bplist_container(0xD, 2, {1, 2, 3, 4}), bplist_ascii("CFBundleVersion"),
                                      bplist_ascii("a"), bplist_ascii("1")};
  for (int i = 0; i < levels; ++i) {
    // Both references name the same following object. Ten levels thus take 15 objects in the file
    // but expand to 1024 leaves.
    const auto next = objects.size() + 1u;
    objects.push_back(bplist_container(0xA, 2, {next, next}));
  }
  objects.push_back(bplist_ascii("leaf"));
  return binary_plist_raw(objects);
}

// Same content as binary_chain, so both forms can be held to the same nesting limit.
std::string xml_chain(int arrays) {
  std::string out = "<plist><dict><key>CFBundleVersion</key><string>1</string><key>a</key>";
  for (int i = 0; i < arrays; ++i) out += "<array>";
  out += "<string>leaf</string>";
  for (int i = 0; i < arrays; ++i) out += "</array>";
  return out + "</dict></plist>";
}

// Top dictionary {CFBundleVersion = "1"; a = [X, C]}: X a chain of `x_depth` arrays, C a chain
// of `c_depth` arrays whose innermost holds X again, so X is met first shallow, then deep.
std::string binary_shared(int x_depth, int c_depth) {
  std::vector<std::string> objects = {bplist_container(0xD, 2, {1, 2, 3, 4}), bplist_ascii("CFBundleVersion"),
                                      bplist_ascii("a"), bplist_ascii("1")};
  // Object 4 is the array [X, C], so X begins at 5. Its arrays and the leaf take `x_depth` + 1
  // numbers, which puts C at 6 + `x_depth`: with 40 arrays X fills 5 to 44, the leaf is 45 and C
  // starts at 46.
  const std::uint64_t x = 5, c = 6 + x_depth;
  objects.push_back(bplist_container(0xA, 2, {x, c}));
  for (int i = 0; i < x_depth; ++i) objects.push_back(bplist_container(0xA, 1, {objects.size() + 1u}));
  objects.push_back(bplist_ascii("leaf"));
  for (int i = 0; i < c_depth; ++i) {
    // Every array of C points to the next one, except the last, which points back to the start of
    // X.
    objects.push_back(bplist_container(0xA, 1, {i + 1 == c_depth ? x : objects.size() + 1u}));
  }
  return binary_plist_raw(objects);
}

TEST(InfoPlist, NestingAndExpansionAreBoundedBeforeLibplistSeesTheList) {
  // The top dictionary counts as one level.
  const int deepest = detail::kMaxPlistNesting - 1;
  const InfoPlist ok = info(std::nullopt, std::nullopt, "1");
  EXPECT_EQ(parse_info_plist(binary_chain(deepest)), ok);
  EXPECT_EQ(parse_info_plist(binary_chain(deepest + 1)), std::nullopt);
  EXPECT_EQ(parse_info_plist(binary_chain(60000)), std::nullopt);  // overflowed libplist's stack
  EXPECT_EQ(parse_info_plist(xml_chain(deepest)), ok);
  EXPECT_EQ(parse_info_plist(xml_chain(deepest + 1)), std::nullopt);
  EXPECT_EQ(parse_info_plist(xml_chain(60000)), std::nullopt);

  EXPECT_EQ(parse_info_plist(binary_doubling(10)), ok);
  // Forty arrays and the dictionary are only 41 levels, within the nesting limit, so it is the
  // expansion that must be refused here.
  EXPECT_EQ(parse_info_plist(binary_doubling(40)), std::nullopt);  // libplist would build 2^40 nodes

  // A shared object reached at two depths counts at the deeper one (2 + 40 + 30 > 64).
  EXPECT_EQ(parse_info_plist(binary_shared(40, 10)), ok);
  // With ten arrays in C the deepest path is 2 + 10 + 40 = 52 levels; with thirty it is 72. A
  // check that kept the depth of the first visit to X would see only 42 and accept the list.
  EXPECT_EQ(parse_info_plist(binary_shared(40, 30)), std::nullopt);
}

TEST(InfoPlist, BinaryStructureIsCheckedStrictly) {
  using detail::binary_plist_within_limits;
  const std::string good = binary_plist_raw({bplist_container(0xD, 1, {1, 2}), bplist_ascii("k"), bplist_ascii("v")});
  // The unpatched list must pass, so that a patched copy is refused because of its patch.
  ASSERT_TRUE(binary_plist_within_limits(good));
  // Counts from the end, where the trailer has a fixed layout: 25 is the size of a reference, 9
  // the low byte of the top object's number and 1 the low byte of the table offset. The list has
  // three objects, so a top object of 9 does not exist.
  auto patched = [&](std::size_t from_end, char value) {
    std::string b = good;
    b[b.size() - from_end] = value;
    return b;
  };
  // The hand-built cases refer to themselves, to objects that are not there, or state more
  // references than follow. A reader that trusted them would loop or read past the data.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Cycle", binary_plist_raw({bplist_container(0xA, 1, {1}), bplist_container(0xA, 1, {0})})},
      {"SelfReference", binary_plist_raw({bplist_container(0xA, 1, {0})})},
      {"ReferencePastTheObjects", binary_plist_raw({bplist_container(0xA, 1, {7})})},
      {"CountPastTheTable", binary_plist_raw({bplist_container(0xA, 9, {})})},
      {"HugeExtendedCount", binary_plist_raw({bplist_container(0xA, 0x7FFFFFFF, {})})},
      {"TooShort", "bplist00"},
      {"ZeroRefSize", patched(25, '\0')},
      {"TopObjectPastTheCount", patched(9, '\x09')},
      {"TableOffsetPastTheTrailer", patched(1, '\x7F')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // The check is called by itself first, then the whole parser, so a refusal by libplist alone
    // would not satisfy the test.
    EXPECT_FALSE(binary_plist_within_limits(bytes));
    EXPECT_EQ(parse_info_plist(bytes), std::nullopt);
  }
}

TEST(InfoPlist, XmlDuplicatesAreFoundWhateverTheirSpelling) {
  const std::string head = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>";
  const std::string tail = "</dict></plist>";
  struct Case {
    std::string name;
    std::string body;
    std::optional<InfoPlist> expected;
  };
  // `&#86;` is the letter V, and the CDATA section also yields CFBundleVersion. A search of the
  // raw text would miss both duplicates, so keys have to be compared after decoding.
  const std::vector<Case> cases = {
      {"Cdata", "<key>CFBundleVersion</key><string>1</string><key><![CDATA[CFBundleVersion]]></key><string>2</string>",
       std::nullopt},
      {"EntityInKey", "<key>CFBundleVersion</key><string>1</string><key>CFBundle&#86;ersion</key><string>2</string>",
       std::nullopt},
      {"CommentBetween", "<key>CFBundleVersion</key><!-- key CFBundleVersion --><string>1</string>",
       info(std::nullopt, std::nullopt, "1")},
      // Markup inside a comment could be cut differently by libplist, so it is not read at all.
      {"MarkupInComment", "<key>CFBundleVersion</key><!-- <key>x</key> --><string>1</string>", std::nullopt},
      {"SelfClosingValues", "<key>A</key><true/><key>CFBundleVersion</key><string>1</string><key>B</key><array/>",
       info(std::nullopt, std::nullopt, "1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_info_plist(head + c.body + tail), c.expected);
  }
}

TEST(InfoPlist, XmlTopLevelKeysKeepsOrderAndDuplicatesOfTheTopDictionaryOnly) {
  using detail::xml_top_level_keys;
  // Keys come back decoded and in file order: `a&amp;b` becomes `a&b`, `<key/>` an empty string,
  // and the second `a` is kept because the search for duplicates needs it. The `x` belongs to the
  // inner dictionary and is left out.
  EXPECT_EQ(xml_top_level_keys("<plist><dict><key>a</key><dict><key>x</key><string/></dict><key>a&amp;b</key>"
                               "<string>v</string><key/><integer>1</integer><key>a</key><false/></dict></plist>"),
            (std::vector<std::string>{"a", "a&b", "", "a"}));
  EXPECT_EQ(xml_top_level_keys("<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//A//B\" \"x.dtd\"><plist><dict/></plist>"),
            std::vector<std::string>{});
  // Many of these place a `<` inside an attribute, a comment, CDATA or a processing instruction,
  // where two readers could disagree on where a tag begins. Such input gives no answer at all
  // instead of a list of keys that libplist might see differently.
  for (std::string_view broken :
       {"<plist><dict><key>a", "<plist><dict><!-- open", "<plist><dict><key><b/></key>", "<plist><array></array></plist>",
        "no markup", "<plist attr=\"unclosed></plist>", "<!DOCTYPE plist [<!ENTITY x \"y\">]><plist><dict/></plist>",
        "<plist a=\"<\"><dict/></plist>", "<plist><dict/><!-- < --></plist>", "<plist><dict><![CDATA[<]]></dict></plist>",
        "<?pi <?><plist><dict/></plist>", "<plist<dict>></plist>", "<plist><dict></dict><array>"}) {
    SCOPED_TRACE(std::string(broken));
    EXPECT_EQ(xml_top_level_keys(broken), std::nullopt);
  }
}

TEST(InfoPlist, DamagedContentFails) {
  std::string deep_ok = "{ a = ";
  std::string deep_bad = "{ a = ";
  // The opening brace counts as one level, so this text reaches the limit exactly and the next one
  // exceeds it by one.
  for (int i = 0; i < detail::kMaxPlistNesting - 1; ++i) deep_ok += "(";
  for (int i = 0; i < detail::kMaxPlistNesting; ++i) deep_bad += "(";
  deep_ok += std::string(detail::kMaxPlistNesting - 1, ')') + "; }";
  deep_bad += std::string(detail::kMaxPlistNesting, ')') + "; }";
  // Proves that the syntax built above is valid, so `deep_bad` can fail only for its extra level.
  ASSERT_TRUE(parse_info_plist(deep_ok));

  const std::string xml_ok = write_plist(PlistForm::Xml, {{"CFBundleVersion", str("1")}});
  // Cutting five bytes from this one, as a case below does, damages the trailer at its end.
  const std::string bin_ok = write_plist(PlistForm::Binary, {{"CFBundleVersion", str("1")}});
  // Two of the text cases hold a complete dictionary followed by a stray word or an open comment.
  // The reader must therefore go on to the end of the input and not stop at the closing brace.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Empty", ""},
      {"OnlyBlank", " \n\t"},
      {"BinaryMagicThenJunk", "bplist00\x01\x02\x03"},
      {"BinaryTruncated", bin_ok.substr(0, bin_ok.size() - 5)},
      {"XmlTruncated", xml_ok.substr(0, xml_ok.size() / 2)},
      {"XmlTopLevelArray", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"},
      {"XmlUnknownTag", "<plist><dict><key>CFBundleVersion</key><bogus>1</bogus></dict></plist>"},
      {"TextTopLevelArray", "(a, b)"},
      {"TextTopLevelString", "\"CFBundleVersion\""},
      {"TextMissingSemicolon", "{ CFBundleVersion = 1 }"},
      {"TextMissingEquals", "{ CFBundleVersion 1; }"},
      {"TextUnterminatedString", "{ CFBundleVersion = \"1; }"},
      {"TextUnterminatedComment", "{ CFBundleVersion = 1; } /* left open"},
      {"TextOddHexDigits", "{ a = <0fb>; }"},
      {"TextBadHexDigit", "{ a = <0g>; }"},
      {"TextAfterTheDictionary", "{ a = b; } c"},
      {"TextUnclosedDictionary", "{ a = b;"},
      {"TextUnclosedArray", "{ a = (b, c; }"},
      {"TextKeyIsNoString", "{ (a) = b; }"},
      {"TextBadCharacter", "{ a = b#c; }"},
      {"TextTwoStringsAsOneValue", "{ a = 'b' 'c'; }"},
      {"TextNestedTooDeep", deep_bad},
      {"Utf16ByteOrderMark", "\xFF\xFE{\0"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_info_plist(text), std::nullopt);
  }
}

TEST(InfoPlist, TextFormTokens) {
  struct Case {
    std::string text;
    // Absent means that the text was read but has no version; in this test the text itself must
    // parse.
    std::optional<std::string> version;
  };
  // Backslashes are doubled for C++. `\101` is octal for A. `\U` takes four hex digits as a UTF-16
  // unit, so `\Ud83d\Ude00` joins into the single character U+1F600, while half a pair, like the
  // byte `\377`, becomes the replacement character EF BF BD. Comments may stand between tokens,
  // and an array may end with a comma.
  const std::vector<Case> cases = {
      {"{CFBundleVersion=1.0;}", "1.0"},
      {"{ CFBundleVersion = path/to:file-1.0_$+; }", "path/to:file-1.0_$+"},
      {"{ \"CFBundleVersion\" = 'a \"b\"'; }", "a \"b\""},
      {"{ CFBundleVersion = \"tab\\tnl\\nq\\\"bs\\\\\"; }", "tab\tnl\nq\"bs\\"},
      {"{ CFBundleVersion = \"\\101\\102\\7\"; }", "AB\a"},
      {"{ CFBundleVersion = \"\\U00e9\\U20AC\"; }", "\xC3\xA9\xE2\x82\xAC"},
      {"{ CFBundleVersion = \"\\Ud83d\\Ude00\"; }", "\xF0\x9F\x98\x80"},
      {"{ CFBundleVersion = \"\\Ud83dx\"; }", "\xEF\xBF\xBDx"},
      {"{ CFBundleVersion = \"\\377\"; }", "\xEF\xBF\xBD"},
      {"// lead\n{ /* a */ CFBundleVersion /* b */ = // c\n 2 /* d */ ; } // end", "2"},
      {"{ a = (1, (2, 3), {b = c;}, <0fbd 77 AA>, ); CFBundleVersion = 3; }", "3"},
      {"\xEF\xBB\xBF{ CFBundleVersion = 4; }", "4"},
      {"{ a = (); b = {}; }", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_info_plist(c.text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, c.version);
  }
}

TEST(InfoPlist, XmlWithByteOrderMarkAndNoDoctypeReads) {
  // The three bytes EF BB BF precede the first tag, so a test for a leading `<` alone would not
  // recognise this as XML.
  EXPECT_EQ(parse_info_plist("\xEF\xBB\xBF<plist><dict><key>CFBundleVersion</key><string>5</string></dict></plist>"),
            info(std::nullopt, std::nullopt, "5"));
}

TEST(InfoPlist, FilesAreReadOnlyWhenRegularAndAtMostTheCap) {
  velkin::testing::TempDir dir;
  const std::string head = "<plist><dict><key>CFBundleVersion</key><string>1</string></dict></plist>";
  // Line breaks after the closing tag change the size but not the content. `size` must not be
  // below the length of `head`, or the unsigned subtraction would wrap around.
  auto padded = [&](std::size_t size) { return head + std::string(size - head.size(), '\n'); };

  put_file(dir.path() / "at_cap.plist", padded(kMaxInfoPlistBytes));
  put_file(dir.path() / "over_cap.plist", padded(kMaxInfoPlistBytes + 1));
  // The cap is inclusive: a file of exactly that size is read, and one more byte is refused even
  // though the list in it is valid.
  EXPECT_EQ(read_info_plist(dir.path() / "at_cap.plist"), info(std::nullopt, std::nullopt, "1"));
  EXPECT_EQ(read_info_plist(dir.path() / "over_cap.plist"), std::nullopt);
  EXPECT_EQ(read_info_plist(dir.path() / "missing.plist"), std::nullopt);
  EXPECT_EQ(read_info_plist(dir.path()), std::nullopt);  // a directory
}

}  // namespace
}  // namespace velkin::system::os::macos
