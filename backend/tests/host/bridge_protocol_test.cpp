/*
 * Drives the bridge functions mostly through tables of input and expected outcome, adding the
 * input to the failure output so that a broken row can be found. Upgrade, token and frame tests
 * work on strings alone, while ResolveAsset builds a real folder tree on disk, since links and
 * ".." only mean something there. Refusals get more rows than successes, as the accepted forms are
 * few and exact.
 */
#include "bridge_protocol.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace velkin::test_host {
namespace {

namespace fs = std::filesystem;

// The refused tokens differ from the right one by a changed last digit and by an extra digit,
// covering both the byte comparison and the length check. The origin rows vary host, port and a
// trailing slash, because the match is on the exact text. "a%20b" fails as a label only after
// decoding, when it holds a space.
TEST(CheckUpgrade, AcceptsOnlyOurPathTokenAndOrigin) {
  constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
  const std::string origin = "http://127.0.0.1:4242";
  struct Case {
    std::string target;
    std::string origin;
    tl::expected<std::string, UpgradeRefusal> expected;
  };
  const std::vector<Case> cases = {
      {"/bridge?token=0123456789abcdef0123456789abcdef", origin, "main"},
      {"/bridge?window=eula&token=0123456789abcdef0123456789abcdef", origin, "eula"},
      {"/bridge?token=0123456789abcdef0123456789abcdef&window=settings#x", origin, "settings"},
      {"/other?token=0123456789abcdef0123456789abcdef", origin, tl::unexpected(UpgradeRefusal::WrongPath)},
      {"/bridge", origin, tl::unexpected(UpgradeRefusal::BadToken)},
      {"/bridge?token=", origin, tl::unexpected(UpgradeRefusal::BadToken)},
      {"/bridge?token=0123456789abcdef0123456789abcdee", origin, tl::unexpected(UpgradeRefusal::BadToken)},
      {"/bridge?token=0123456789abcdef0123456789abcdef0", origin, tl::unexpected(UpgradeRefusal::BadToken)},
      {"/bridge?token=0123456789abcdef0123456789abcdef", "", tl::unexpected(UpgradeRefusal::BadOrigin)},
      {"/bridge?token=0123456789abcdef0123456789abcdef", "http://localhost:4242",
       tl::unexpected(UpgradeRefusal::BadOrigin)},
      {"/bridge?token=0123456789abcdef0123456789abcdef", "http://127.0.0.1:4243",
       tl::unexpected(UpgradeRefusal::BadOrigin)},
      {"/bridge?token=0123456789abcdef0123456789abcdef", "http://127.0.0.1:4242/",
       tl::unexpected(UpgradeRefusal::BadOrigin)},
      {"/bridge?token=0123456789abcdef0123456789abcdef", "null", tl::unexpected(UpgradeRefusal::BadOrigin)},
      {"/bridge?token=0123456789abcdef0123456789abcdef&window=", origin,
       tl::unexpected(UpgradeRefusal::BadWindowLabel)},
      {"/bridge?token=0123456789abcdef0123456789abcdef&window=a%20b", origin,
       tl::unexpected(UpgradeRefusal::BadWindowLabel)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_upgrade(c.target, c.origin, kToken, 4242), c.expected) << c.target << " from " << c.origin;
  }
}

// Given and expected token are both empty here and would compare equal, so the refusal must come
// from the separate check for an empty run token. The path and origin are right, leaving the token
// as the sole cause.
TEST(CheckUpgrade, AnEmptyRunTokenOpensNothing) {
  EXPECT_EQ(check_upgrade("/bridge?token=", "http://127.0.0.1:1", "", 1), tl::unexpected(UpgradeRefusal::BadToken));
}

TEST(HasToken, OnlyTheRunsTokenInTheQuery) {
  // Same length as a real token, so the row with 32 times 'b' gets past the length check and fails
  // on content.
  const std::string token(32, 'a');
  EXPECT_TRUE(has_token("/__velkin_windows?token=" + token, token));
  EXPECT_TRUE(has_token("/__velkin_windows?x=1&token=" + token, token));
  EXPECT_FALSE(has_token("/__velkin_windows?token=" + std::string(32, 'b'), token));
  EXPECT_FALSE(has_token("/__velkin_windows", token));
  EXPECT_FALSE(has_token("/__velkin_windows?token=", ""));
}

TEST(MakeToken, IsThirtyTwoHexDigitsAndFreshEachTime) {
  const auto a = make_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A repeat would need 128 equal random bits, so a failure here points at a source that returns
  // the same values on each run, not at bad luck.
  EXPECT_NE(a, make_token());
}

// Each row with an error has a usable frame id, so the frame itself must be present and only its
// message may fail. The valid rows for dialog.open and opener.openUrl carry extra fields, which
// the parser ignores.
TEST(ParseFrame, ReadsEveryKindAndNamesWhatIsWrong) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"message":{"kind":"invoke","cmd":"x","args":{"a":1}}})", ""},
      {R"({"id":1,"message":{"kind":"invoke","cmd":"x"}})", ""},
      {R"({"id":"r1","message":{"kind":"listen","event":"e"}})", ""},
      {R"({"id":2,"message":{"kind":"unlisten","event":"e","id":3}})", ""},
      {R"({"id":2,"message":{"kind":"dialog.open","options":{}}})", ""},
      {R"({"id":2,"message":{"kind":"opener.openUrl","url":"https://a"}})", ""},
      {R"({"id":1})", "the frame has no message"},
      {R"({"id":1,"message":[]})", "the message must be an object"},
      {R"({"id":1,"message":{"cmd":"x"}})", "`kind` must be a string"},
      {R"({"id":1,"message":{"kind":"invoke"}})", "`cmd` must be a string"},
      {R"({"id":1,"message":{"kind":"invoke","cmd":"x","args":[1]}})", "`args` must be an object"},
      {R"({"id":1,"message":{"kind":"listen"}})", "`event` must be a string"},
      {R"({"id":1,"message":{"kind":"unlisten","event":"e"}})", "`id` must be a listener id"},
      {R"({"id":1,"message":{"kind":"eval"}})", "unknown kind `eval`"},
  };
  for (const auto& c : cases) {
    const auto frame = parse_frame(c.text);
    // An assertion and not an expectation, because the lines below dereference the frame.
    ASSERT_TRUE(frame) << c.text;
    if (c.error.empty()) {
      EXPECT_TRUE(frame->message) << c.text << ": " << frame->message.error();
    } else {
      ASSERT_FALSE(frame->message) << c.text;
      EXPECT_EQ(frame->message.error(), c.error);
    }
  }
  // The table only shows that a message without args parses; this checks that its args are then an
  // empty object and not null.
  const auto invoke = parse_frame(R"({"id":7,"message":{"kind":"invoke","cmd":"x"}})");
  EXPECT_EQ(std::get<InvokeMessage>(*invoke->message).args, Json::object());
}

// The page's promise waits for an answer: a frame the reader refuses is answered with why,
// as long as its id came before the fault.
TEST(ParseFrame, AFrameThatDoesNotReadIsAnsweredWhenItNamesItsId) {
  struct Case {
    std::string label;
    std::string text;
    Json id;
    std::string error;
  };
  // 200 nested arrays exceed the reader's limit of 128 levels, yet the text is well-formed JSON,
  // so the refusal is about depth alone.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<Case> cases = {
      {"a number beyond a double", R"({"id":5,"message":{"kind":"invoke","cmd":"x","args":{"n":1e400}}})", 5,
       "JSON number 1e400 is beyond the range of a double (±1.8e308)"},
      {"nesting too deep", R"({"id":"r7","message":{"kind":"invoke","cmd":"x","args":{"a":)" + deep + "}}}", "r7",
       "JSON nested deeper than 128 levels"},
      // As JSON.stringify writes a string cut in the middle of a character.
      {"a lone surrogate", R"({"id":8,"message":{"kind":"invoke","cmd":"x","args":{"t":"\ud83d"}}})", 8, "not JSON"},
      {"cut short", R"({"id":9,"message":{"kind":"invoke","cmd":"x")", 9, "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto frame = parse_frame(c.text);
    ASSERT_TRUE(frame);
    // The id must come back with its type, number or string, since the page matches the reply by
    // it.
    EXPECT_EQ(frame->id, c.id);
    ASSERT_FALSE(frame->message);
    EXPECT_EQ(frame->message.error(), c.error);
  }
}

// Covers the ways an id can be unusable: the text is no object, the id is missing, null or an
// object, the id is itself the faulty number, it comes after the fault, or it sits in an object
// inside a top-level array.
TEST(ParseFrame, DropsFramesWithoutAnIdToAnswer) {
  for (const std::string text : {"", "not json", "[1]", R"({"message":{}})", R"({"id":null,"message":{}})",
                                 R"({"id":{},"message":{}})", R"({"id":1e400,"message":{}})",
                                 R"({"message":{"n":1e400},"id":1})", R"([{"id":1},1e400])"}) {
    EXPECT_FALSE(parse_frame(text)) << text;
  }
}

TEST(Frames, CarryTheReplyAndTheEvent) {
  // Both sides are parsed before they are compared, so the order of keys and the spacing of the
  // text do not matter.
  EXPECT_EQ(Json::parse(reply_frame(3, Json{{"a", 1}})),
            Json::parse(R"({"kind":"reply","id":3,"reply":{"ok":true,"value":{"a":1}}})"));
  EXPECT_EQ(Json::parse(reply_frame("q", tl::unexpected(std::string("no")))),
            Json::parse(R"({"kind":"reply","id":"q","reply":{"ok":false,"error":"no"}})"));
  EXPECT_EQ(Json::parse(event_frame("e", Json::array({1}))),
            Json::parse(R"({"kind":"event","event":"e","payload":[1]})"));
  // Invalid UTF-8 in a text must not break the frame.
  EXPECT_NO_THROW(Json::parse(reply_frame(1, tl::unexpected(std::string("\xff")))));
}

// Builds a served folder "dist" with traps around it: a sibling "dist2" whose name starts with the
// same letters, a file one level up, and a link inside the folder that leads to that file. Every
// test gets its own tree, removed afterwards.
class ResolveAsset : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // folders.
    base_ = fs::temp_directory_path() / ("velkin-host-assets-" + make_token());
    fs::create_directories(base_ / "dist" / "assets");
    fs::create_directories(base_ / "dist2");
    write(base_ / "dist" / "index.html");
    write(base_ / "dist" / "assets" / "a b.js");
    write(base_ / "dist2" / "secret.txt");
    write(base_ / "outside.txt");
    fs::create_symlink(base_ / "outside.txt", base_ / "dist" / "link.txt");
    // resolve_asset needs a canonical root. The temporary folder may itself be reached through a
    // link, and then a plain path would not match the resolved files.
    root_ = fs::canonical(base_ / "dist");
  }
  // remove_all deletes a link itself and does not follow it.
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path base_;
  fs::path root_;
};

// The rows for outside files name ones that the fixture really creates, so they are refused for
// their place and not for being absent. "/../dist2/secret.txt" would pass a plain comparison of
// text prefixes, and "//etc/passwd" turns into an absolute path once its first '/' is stripped.
// "/assets" is a real folder, but its index.html is missing.
TEST_F(ResolveAsset, ServesOnlyRegularFilesInsideTheFolder) {
  struct Case {
    std::string target;
    std::optional<fs::path> expected;  // relative to the folder
  };
  const std::vector<Case> cases = {
      {"/", "index.html"},
      {"/index.html?token=abc", "index.html"},
      {"/?token=abc#settings", "index.html"},
      {"/assets/a%20b.js", "assets/a b.js"},
      {"/assets/../index.html", "index.html"},
      {"/assets", std::nullopt},  // a folder without index.html
      {"/missing.js", std::nullopt},
      {"/../outside.txt", std::nullopt},
      {"/%2e%2e/outside.txt", std::nullopt},
      {"/..%2foutside.txt", std::nullopt},
      {"/../dist2/secret.txt", std::nullopt},
      {"//etc/passwd", std::nullopt},
      {"/link.txt", std::nullopt},
      {"/index.html%00.js", std::nullopt},
      {"/bad%zzescape", std::nullopt},
      {"/truncated%2", std::nullopt},
      {"index.html", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = resolve_asset(root_, c.target);
    if (c.expected) {
      // Compared with the canonical root, so the result must be the resolved path, without ".." or
      // escapes.
      EXPECT_EQ(got, root_ / *c.expected) << c.target;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.target;
    }
  }
}

// "main-1.JS" checks the lower-casing, and "blob", which has no extension, checks the fallback
// type.
TEST(MimeType, ByExtensionIgnoringCase) {
  EXPECT_EQ(mime_type("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type("main-1.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type("f.woff2"), "font/woff2");
  EXPECT_EQ(mime_type("icons.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type("blob"), "application/octet-stream");
}

// The rows cover a plain head, an upper-case one with an attribute, a "<header>" that must not be
// taken for the head, and a page with no head at all. The expected texts keep the letter case of
// the input, as only the search ignores it.
TEST(InjectBridgeScript, PutsTheScriptFirstInHead) {
  const std::string tag = R"(<script src="/__velkin_test_bridge.js"></script>)";
  struct Case {
    std::string html;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"<html><head><meta charset=\"UTF-8\" /><script type=\"module\"></script></head></html>",
       "<html><head>" + tag + "<meta charset=\"UTF-8\" /><script type=\"module\"></script></head></html>"},
      {"<HTML><HEAD lang=\"en\">x</HEAD>", "<HTML><HEAD lang=\"en\">" + tag + "x</HEAD>"},
      {"<header></header><head>", "<header></header><head>" + tag},
      {"<body></body>", tag + "<body></body>"},
  };
  for (const auto& c : cases) EXPECT_EQ(inject_bridge_script(c.html), c.expected);
}

}  // namespace
}  // namespace velkin::test_host
