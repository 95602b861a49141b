/*
 * Checks the text protocol between a page and the framework by calling its functions directly,
 * without a window. Messages from the page go through parse_page_message, which yields either a
 * variant holding the struct for the message's kind or an error text. In the other direction,
 * replies and events are compared as finished JSON or script text, so key order and spacing count.
 * The last cases cover which URIs belong to the app and which URLs may be opened.
 */
#include "framework/gtk/bridge_protocol.hpp"

#include <gtest/gtest.h>

namespace velkin::framework::gtk {
namespace {

TEST(PageMessage, ReadsEveryKind) {
  auto invoke = parse_page_message(R"({"kind":"invoke","cmd":"settings_get","args":{"section":"general"}})");
  ASSERT_TRUE(invoke) << invoke.error();
  // std::get throws when the variant holds another alternative, so this also checks which kind was
  // parsed.
  const auto& call = std::get<InvokeMessage>(*invoke);
  EXPECT_EQ(call.command, "settings_get");
  EXPECT_EQ(call.args, (Json{{"section", "general"}}));

  auto bare = parse_page_message(R"({"kind":"invoke","cmd":"show_window"})");
  ASSERT_TRUE(bare);
  // Leaving out `args` gives an empty object, neither null nor an error.
  EXPECT_EQ(std::get<InvokeMessage>(*bare).args, Json::object());

  auto listen = parse_page_message(R"({"kind":"listen","event":"settings-general-changed"})");
  ASSERT_TRUE(listen);
  EXPECT_EQ(std::get<ListenMessage>(*listen).event, "settings-general-changed");

  auto unlisten = parse_page_message(R"({"kind":"unlisten","event":"e","id":7})");
  ASSERT_TRUE(unlisten);
  EXPECT_EQ(std::get<UnlistenMessage>(*unlisten).id, 7u);

  auto dialog = parse_page_message(
      R"({"kind":"dialog.open","options":{"multiple":true,"title":"Pick","filters":[{"name":"Images","extensions":["png","svg"]}]}})");
  ASSERT_TRUE(dialog) << dialog.error();
  const auto& options = std::get<DialogOpenMessage>(*dialog).options;
  EXPECT_TRUE(options.multiple);
  EXPECT_FALSE(options.directory);
  EXPECT_EQ(options.title, "Pick");
  ASSERT_EQ(options.filters.size(), 1u);
  EXPECT_EQ(options.filters[0].extensions, (std::vector<std::string>{"png", "svg"}));

  auto url = parse_page_message(R"({"kind":"opener.openUrl","url":"https://example.com"})");
  ASSERT_TRUE(url);
  EXPECT_EQ(std::get<OpenUrlMessage>(*url).url, "https://example.com");
}

TEST(PageMessage, RefusesMalformedMessagesWithATextForThePage) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A key that is missing, empty or of the wrong type gets its own text, as the three `cmd` rows
  // show. An `id` must be a non-negative number: both the string "7" and -1 are refused.
  const std::vector<Case> cases = {
      {"not json", "Malformed message: not JSON"},
      {"[1,2]", "Malformed message: not an object"},
      {R"({"cmd":"x"})", "Malformed message: missing `kind`"},
      {R"({"kind":"teleport"})", "Unknown message kind: teleport"},
      {R"({"kind":"invoke"})", "Malformed message: missing `cmd`"},
      {R"({"kind":"invoke","cmd":""})", "Malformed message: empty `cmd`"},
      {R"({"kind":"invoke","cmd":5})", "Malformed message: `cmd` is not a string"},
      {R"({"kind":"listen"})", "Malformed message: missing `event`"},
      {R"({"kind":"unlisten","event":"e","id":"7"})", "Malformed message: `id` is not a subscription id"},
      {R"({"kind":"unlisten","event":"e","id":-1})", "Malformed message: `id` is not a subscription id"},
      {R"({"kind":"dialog.open","options":{"multiple":"yes"}})", "Malformed message: `multiple` is not a boolean"},
      {R"({"kind":"dialog.open","options":{"filters":[{"extensions":[1]}]}})",
       "Malformed message: an extension is not a string"},
      {R"({"kind":"opener.openUrl"})", "Malformed message: missing `url`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_page_message(c.text);
    // Reading error() is only valid when parsing failed, so a row that parses has to end the test
    // here.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(PageMessage, RepliesHaveTheTwoShapes) {
  EXPECT_EQ(ok_reply(Json{{"a", 1}}).dump(), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(ok_reply(nullptr).dump(), R"({"ok":true,"value":null})");
  // `ok` stands before `error`, so the reply keeps insertion order; sorting the keys would break
  // this comparison.
  EXPECT_EQ(error_reply("Command x not found").dump(), R"({"ok":false,"error":"Command x not found"})");
}

TEST(PageMessage, DispatchScriptEscapesNameAndPayloadForAScript) {
  // The payload lands in the script as an object literal, not as a quoted string, and the `&&`
  // skips the call where window.__velkin__ is undefined.
  EXPECT_EQ(dispatch_script("settings-changed", Json{{"on", true}}),
            R"(window.__velkin__ && window.__velkin__.dispatch("settings-changed", {"on":true}))");
  // Quotes, a closing tag and the two line separators JSON allows but old scripts do not.
  const auto script = dispatch_script("a\"b", Json("</script>\u2028\u2029é"));
  EXPECT_EQ(script, R"(window.__velkin__ && window.__velkin__.dispatch("a\"b", "</script>\u2028\u2029\u00e9"))");
}

TEST(PageMessage, OurOriginIsVelkinApp) {
  EXPECT_TRUE(is_app_uri("velkin://app/index.html#settings"));
  EXPECT_TRUE(is_app_uri("velkin://app/"));
  EXPECT_FALSE(is_app_uri("velkin://app"));
  EXPECT_FALSE(is_app_uri("velkin://application/index.html"));
  EXPECT_FALSE(is_app_uri("velkin://other/index.html"));
  EXPECT_FALSE(is_app_uri("https://app/index.html"));
  EXPECT_FALSE(is_app_uri("about:blank"));
  EXPECT_FALSE(is_app_uri(""));
}

TEST(OpenerUrl, OnlyWebMailAndPhoneAddresses) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: allowed
  };
  const std::vector<Case> cases = {
      {"https://example.com/a?b=c", nullptr},
      {"http://example.com", nullptr},
      {"HTTPS://EXAMPLE.COM", nullptr},
      {"mailto:someone@example.com", nullptr},
      {"tel:+4912345", nullptr},
      {"file:///etc/passwd", "URLs of the scheme `file` are not opened"},
      {"javascript:alert(1)", "URLs of the scheme `javascript` are not opened"},
      {"velkin://app/index.html", "URLs of the scheme `velkin` are not opened"},
      {"https-evil://x", "URLs of the scheme `https-evil` are not opened"},
      {" https://example.com", "Not an absolute URL:  https://example.com"},
      {"--help", "Not an absolute URL: --help"},
      {"example.com", "Not an absolute URL: example.com"},
      {"", "Not an absolute URL: "},
      {"https://exa mple.com", "The URL contains blanks or control characters"},
      {"https://example.com\n--x", "The URL contains blanks or control characters"},
      {"https:example.com", "Not a web address: https:example.com"},
      {"https://", "Not a web address: https://"},
      {"http:///etc", "Not a web address: http:///etc"},
  };
  for (const auto& c : cases) {
    const auto checked = check_opener_url(c.url);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.url << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error(), c.error) << c.url;
    }
  }
  // The scheme comes back in lower case, without its colon.
  EXPECT_EQ(url_scheme("Mailto:x"), "mailto");
  EXPECT_EQ(url_scheme("1http://x"), std::nullopt);
  EXPECT_EQ(url_scheme("no-colon"), std::nullopt);
}

}  // namespace
}  // namespace velkin::framework::gtk
