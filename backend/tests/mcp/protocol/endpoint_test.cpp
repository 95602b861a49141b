/*
 * Checks how resolve_endpoint combines the URL of a stream with a second text into the URL to use,
 * or refuses with a description. Accepted results are compared in full, refusals by a fragment of
 * their description, and a last test makes sure that a query value does not leak into such a
 * description. The tests share no state, so each can run alone.
 */
#include "mcp/protocol/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkin::mcp::protocol {
namespace {

TEST(ResolveEndpoint, FollowsTheStreamUrl) {
  struct Case {
    const char* stream;
    const char* data;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/sse", "/messages?sessionId=a-b", "http://127.0.0.1:8080/messages?sessionId=a-b"},
      {"http://127.0.0.1:8080/mcp/sse?token=t", "/messages", "http://127.0.0.1:8080/messages"},
      {"http://127.0.0.1:8080/mcp/sse?token=t", "messages?x=1", "http://127.0.0.1:8080/messages?x=1"},
      {"http://127.0.0.1:8080/mcp/sse?token=t", "?sessionId=9", "http://127.0.0.1:8080/mcp/sse?sessionId=9"},
      {"http://127.0.0.1:8080", "?s=1", "http://127.0.0.1:8080/?s=1"},
      {"http://127.0.0.1:8080/sse", "//evil.example/x", "http://127.0.0.1:8080//evil.example/x"},
      {"https://Host.Example/sse", "/m", "https://Host.Example/m"},
      {"http://127.0.0.1:8080/sse", "http://127.0.0.1:8080/other?s=1", "http://127.0.0.1:8080/other?s=1"},
      {"http://127.0.0.1:80/sse", "HTTP://127.0.0.1/post", "HTTP://127.0.0.1/post"},
      {"http://127.0.0.1:8080/sse", "ftp://x/y", "http://127.0.0.1:8080/ftp://x/y"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_endpoint(c.stream, c.data);
    // The streamed part is evaluated only when the assertion fails, so error() is not touched on a
    // result that holds a value.
    ASSERT_TRUE(resolved) << c.stream << " + " << c.data << ": " << resolved.error();
    EXPECT_EQ(*resolved, c.expected) << c.stream << " + " << c.data;
  }
}

TEST(ResolveEndpoint, RefusesOtherOriginsAndNonUrls) {
  struct Case {
    const char* data;
    const char* description_part;
  };
  // The host alone does not make an origin: the second and third cases differ from the stream only
  // in scheme and in port (8081 against 8080).
  const std::vector<Case> cases = {
      {"http://example.invalid/messages", "another origin"},
      {"https://127.0.0.1:8080/messages", "another origin"},
      {"http://127.0.0.1:8081/messages", "another origin"},
      {"", "empty"},
      {"/messages with blanks", "invalid endpoint"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_endpoint("http://127.0.0.1:8080/sse", c.data);
    ASSERT_FALSE(resolved) << c.data << " resolved to " << *resolved;
    EXPECT_NE(resolved.error().find(c.description_part), std::string::npos) << resolved.error();
  }
}

TEST(ResolveEndpoint, RedactsQueriesInDescriptions) {
  auto resolved = resolve_endpoint("http://127.0.0.1:8080/sse", "http://example.invalid/m?token=secret");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().find("secret"), std::string::npos) << resolved.error();
}

}  // namespace
}  // namespace velkin::mcp::protocol
