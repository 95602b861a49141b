#include "net/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkin::net {
namespace {

TEST(ParseHttpUrl, TakesApartWhatARequestNeeds) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    std::uint16_t port;
    std::string host_header;
    std::string target;
  };
  const std::vector<Case> cases{
      {"http://example.com", false, "example.com", 80, "example.com", "/"},
      {"HTTPS://Example.com/", true, "Example.com", 443, "Example.com", "/"},
      {"http://example.com:80/a", false, "example.com", 80, "example.com", "/a"},
      {"https://example.com:8443/a/b?x=1&y=%20#frag", true, "example.com", 8443, "example.com:8443", "/a/b?x=1&y=%20"},
      {"http://example.com:/p", false, "example.com", 80, "example.com", "/p"},
      {"http://127.0.0.1:3000/sse", false, "127.0.0.1", 3000, "127.0.0.1:3000", "/sse"},
      {"http://[::1]:3000/sse", false, "::1", 3000, "[::1]:3000", "/sse"},
      {"https://[::1]/", true, "::1", 443, "[::1]", "/"},
      {"http://user:pw@h/p?q", false, "h", 80, "h", "/p?q"},
      {"http://h?q=1", false, "h", 80, "h", "/?q=1"},
  };
  for (const auto& c : cases) {
    auto u = parse_http_url(c.url);
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error();
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->host_header, c.host_header) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST(ParseHttpUrl, RefusesWhatIsNoAbsoluteHttpUrl) {
  for (const char* url : {"", "not a url", "/relative/path", "//host/path", "ftp://host/", "ws://host/", "http://",
                          "http:///path", "http://host:0/", "http://host:65536/", "http://host:99999999999/",
                          "http://ho%00st/", "http://ho%0d%0ast/", "http://[::1/", "http://[v1.x]/", "mailto:a@b"}) {
    auto u = parse_http_url(url);
    EXPECT_FALSE(u.has_value()) << url;
    if (!u && std::string_view(url).size() > 8) {
      EXPECT_EQ(u.error().find(url), std::string::npos) << u.error();
    }
  }
}

TEST(ParseHttpUrl, NeverPutsUserInfoInTheReason) {
  auto u = parse_http_url("ftp://user:secret@host/");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().find("secret"), std::string::npos) << u.error();
}

TEST(UrlOrigin, NormalisesSchemeHostAndDefaultPort) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  const std::vector<Case> cases{
      {"http://example.com/a", "http://example.com"},
      {"HTTP://EXAMPLE.com:80/a", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"https://example.com:80", "https://example.com:80"},
      {"http://example.com:8080/x?y#z", "http://example.com:8080"},
      {"http://user:pw@example.com/", "http://example.com"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"/relative", std::nullopt},
      {"mailto:a@b.c", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(SameOrigin, ComparesOrigins) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases{
      {"http://127.0.0.1:3000/sse", "http://127.0.0.1:3000/messages?sessionId=1", true},
      {"http://h/sse", "http://h:80/other", true},
      {"http://h/sse", "https://h/sse", false},
      {"http://h:3000/sse", "http://h:3001/sse", false},
      {"http://h/sse", "http://h.evil.example/sse", false},
      {"http://localhost/", "http://127.0.0.1/", false},
      {"http://h/", "/relative", false},
      {"bad url", "bad url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(ResolveUrl, FollowsReferenceResolution) {
  struct Case {
    std::string base, ref;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases{
      {"http://h:3000/sse", "/messages?sessionId=1", "http://h:3000/messages?sessionId=1"},
      {"http://h/a/sse?x=1", "?sessionId=2", "http://h/a/sse?sessionId=2"},
      {"http://h/a/sse", "messages", "http://h/a/messages"},
      {"http://h/a/b/sse", "../up", "http://h/a/up"},
      {"http://h/sse", "https://other/x", "https://other/x"},
      {"http://h/sse", "//other/x", "http://other/x"},
      {"/no/scheme", "x", std::nullopt},
      {"http://h/sse", "bad ref", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_url(c.base, c.ref), c.out) << c.base << " + " << c.ref;
}

}  // namespace
}  // namespace velkin::net
