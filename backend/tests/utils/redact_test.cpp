#include "utils/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkin::utils {
namespace {

TEST(RedactUrlForLog, HidesCredentialsAndQueryValues) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:8080/sse", "http://127.0.0.1:8080/sse"},
      {"https://user:secret@example.com/p", "https://***@example.com/p"},
      {"https://token@example.com", "https://***@example.com"},
      {"http://h/messages?sessionId=abc&x=1", "http://h/messages?sessionId=***&x=***"},
      {"http://h/p?flag&k=&=v", "http://h/p?flag&k=***&=***"},
      {"http://h/p?", "http://h/p?"},
      {"http://h/p#frag", "http://h/p"},
      {"http://u:p@h:1/a?b=c#d", "http://***@h:1/a?b=***"},
      {"http://[::1]:9/x", "http://[::1]:9/x"},
      {"/messages?sessionId=abc", "/messages?sessionId=***"},
      {"http://h/a b", "<invalid url>"},
      {"http://h/%zz", "<invalid url>"},
      {"http://[::1/", "<invalid url>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_for_log(c.url), c.shown) << c.url;
}

TEST(ClipForLog, CutsLongValuesOnASequenceBoundaryAndGivesTheLength) {
  EXPECT_EQ(clip_for_log("short"), "short");
  EXPECT_EQ(clip_for_log(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(clip_for_log(std::string(10u << 20, 'n')), std::string(300, 'n') + "\u2026 (10485760 bytes)");
  // "é" is two bytes: a cut after 3 bytes would split the second one.
  EXPECT_EQ(clip_for_log("a\u00e9\u00e9", 3), "a\u00e9\u2026 (5 bytes)");
  EXPECT_EQ(clip_for_log("\u00e9\u00e9", 1), "\u2026 (4 bytes)");
}

}  // namespace
}  // namespace velkin::utils
