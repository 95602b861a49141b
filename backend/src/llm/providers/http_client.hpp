#pragma once
// The one JSON POST of every model request, and the status probe of two health checks.
//
// Each call makes a new HTTP client (net/http_client: TLS verified, SNI, no redirects
// followed), so nothing is shared or reused between requests. The time limit bounds the
// whole exchange, the reply body included; 0 fails at once.
//
// Credentials: the caller's header values (an "Authorization" or "api-key" value, and a
// bearer token inside one) never reach a log line, the headers themselves are never
// logged, and a credential about to go over plain http:// to a host other than the
// loopback gets one warning per request. Logged error bodies are cut at 4 KiB; the error
// returned keeps the whole body, with the caller's credentials in it masked too. Log
// target "velkin_lib::llm::providers".

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "llm/error.hpp"
#include "utils/json/value.hpp"

namespace velkin::llm {

// Error texts in log lines are cut at this many bytes; the errors themselves stay whole.
inline constexpr std::size_t kLoggedErrorLimit = 4 * 1024;

// `error`'s display text as a log line may show it (cut at kLoggedErrorLimit).
std::string error_for_log(const LLMError& error);

// Extra request headers, sent in list order after the fixed "Content-Type".
using HeaderList = std::vector<std::pair<std::string, std::string>>;

class LLMHttpClient {
 public:
  // POSTs `payload` (compact JSON, "Content-Type: application/json", then `headers`) and
  // reads the whole reply as one JSON value, through the shared reader's size and depth
  // limits. Errors:
  //   HttpError  the request was not sent or not answered in time (the HTTP client's
  //              text, logged "HTTP request failed: ..."), or a 2xx body that cannot be
  //              read or is not JSON ("error reading response body: ...", "error decoding
  //              response body: ...", logged "Failed to parse JSON response: ...")
  //   ConfigError "API error <status> <reason>: <body as UTF-8>" for a status outside
  //              200..299 ("Unknown error" in place of a body that cannot be read),
  //              logged as it stands (the body cut at 4 KiB); a credential of `headers`
  //              echoed in the body shows as "***"
  // A successful reply's body is never logged.
  static async::Task<tl::expected<json::Json, LLMError>> post_json(std::string url, HeaderList headers,
                                                                    json::Json payload,
                                                                    std::chrono::milliseconds limit);

  // GETs `url` with `headers` and answers its 2xx status without reading the body; else
  // why not: the HTTP client's error (not sent, refused, timed out, a certificate), or
  // "API error <status> <reason>". Logs nothing but the plain-http warning.
  static async::Task<tl::expected<unsigned, LLMError>> get_status(std::string url, HeaderList headers,
                                                         std::chrono::milliseconds timeout);
};

}  // namespace velkin::llm
