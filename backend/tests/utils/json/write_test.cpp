#include "utils/json/write.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkin::json {
namespace {

TEST(SecretNames, AreCredentialsByNameNotByAWordInside) {
  for (const char* name : {"api_key", "apiKey", "API_KEY", "x-api-key", "token", "auth_token", "authToken",
                           "access_token", "accessToken", "refresh_token", "wendrelAuthToken", "proxyToken", "secret",
                           "client_secret", "clientSecret", "password", "Password", "passwd", "authorization",
                           "Proxy-Authorization", "cookie", "private_key"}) {
    EXPECT_TRUE(is_secret_name(name)) << name;
  }
  for (const char* name : {"maxTokens", "max_tokens", "tokens", "tokenLimit", "token_count", "keyboard", "key", "hotkey",
                           "model", "secretary_name", "passwordPolicy", ""}) {
    EXPECT_FALSE(is_secret_name(name)) << name;
  }
}

TEST(UrlNames, EndInUrlOrUriOrAreEndpoint) {
  for (const char* name : {"url", "URL", "base_url", "baseUrl", "serverUrl", "uri", "endpoint", "Endpoint"}) {
    EXPECT_TRUE(is_url_name(name)) << name;
  }
  for (const char* name : {"urls", "urlPattern", "endpoints", "name", ""}) EXPECT_FALSE(is_url_name(name)) << name;
}

TEST(RedactSecrets, MasksCredentialsAndRedactsUrlsAtEveryDepth) {
  const auto shown = redact_secrets(Json::parse(R"({
    "url": "https://user:pw@h:8/sse?api_key=k1&x=2#frag",
    "maxTokens": 4000,
    "config": {"api_key": "k2", "base_url": "http://h/v1?token=k3", "model": "m"},
    "servers": [{"endpoint": "http://h/?sig=k4", "uri": 5, "metadata": {"authToken": {"nested": "k5"}}}],
    "note": "https://user:pw@plain-text-is-kept"
  })"));
  EXPECT_EQ(dump_compact(shown),
            R"({"url":"https://***@h:8/sse?api_key=***&x=***","maxTokens":4000,)"
            R"("config":{"api_key":"***","base_url":"http://h/v1?token=***","model":"m"},)"
            R"("servers":[{"endpoint":"http://h/?sig=***","uri":5,"metadata":{"authToken":"***"}}],)"
            R"("note":"https://user:pw@plain-text-is-kept"})");
}

}  // namespace
}  // namespace velkin::json
