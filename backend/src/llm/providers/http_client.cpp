#include "llm/providers/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>

#include "net/http_client.hpp"
#include "net/url.hpp"
#include "utils/json/read.hpp"
#include "utils/json/write.hpp"
#include "utils/logging.hpp"
#include "utils/memory.hpp"
#include "utils/redact.hpp"
#include "utils/utf8.hpp"

namespace velkin::llm {
namespace {

inline constexpr std::string_view kLogTarget = "velkin_lib::llm::providers";

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The same cap as every other JSON from outside; an error body is held to it too.
constexpr std::size_t kBodyLimit = json::ReadLimits{}.max_bytes;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// A credential shorter than this is not looked for: a key like "x" or "401", common with
// local servers, would otherwise mask parts of ordinary words and numbers.
constexpr std::size_t kMinSecretLength = 8;

// The credentials a text must not show: the token of an "Authorization" value (or the whole
// value when it has no "Bearer " in front) and an "api-key". Other headers, such as the
// organisation id, are no secrets.
std::vector<std::string> secrets_of(const HeaderList& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "authorization") && !iequals(name, "api-key")) continue;
    constexpr std::string_view kBearer = "Bearer ";
    std::string token = value;
    if (iequals(name, "authorization") && value.compare(0, kBearer.size(), kBearer) == 0) token = value.substr(kBearer.size());
    if (token.size() >= kMinSecretLength) out.push_back(std::move(token));
  }
  // Longest first, so a value is hidden whole before a part of it.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

// Letters, digits and the dashes of "sk-...": a match inside a longer run of them is another
// word, not the credential. A full stop after a key ends a sentence.
bool is_token_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; }

// Masks each credential where it stands as a whole token.
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  constexpr std::string_view kMask = "***";
  for (const auto& secret : secrets) {
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      const bool starts = at == 0 || !is_token_char(text[at - 1]);
      const bool ends = at + secret.size() == text.size() || !is_token_char(text[at + secret.size()]);
      if (!starts || !ends) {
        ++at;
        continue;
      }
      text.replace(at, secret.size(), kMask);
      at += kMask.size();
    }
  }
  return text;
}

// An "Authorization" with more than an empty bearer token, or a non-empty "api-key".
bool carries_credential(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (iequals(name, "authorization") && !value.empty() && value != "Bearer " && value != "Bearer") return true;
    if (iequals(name, "api-key") && !value.empty()) return true;
  }
  return false;
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

// A credential in the clear to another machine is the user's choice (a local network
// server, say), but it should not go unnoticed.
void warn_if_credential_in_clear(const std::string& url, const HeaderList& headers) {
  if (!carries_credential(headers)) return;
  const auto parsed = net::parse_http_url(url);
  if (!parsed || parsed->tls || is_loopback_host(parsed->host)) return;
  LOG_WARN("Sending an API key over unencrypted HTTP to {}; use https:// to keep it private",
           utils::redact_url_for_log(url));
}

std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  const auto known = http::int_to_status(status);
  if (known == http::status::unknown) return std::to_string(status) + " <unknown status code>";
  return std::to_string(status) + " " + std::string(http::obsolete_reason(known));
}

// "host:port" as the HTTP client names a peer in its messages.
std::string peer_name(const std::string& url) {
  const auto parsed = net::parse_http_url(url);
  if (!parsed) return "the server";
  const bool v6 = parsed->host.find(':') != std::string::npos;
  return (v6 ? "[" + parsed->host + "]" : parsed->host) + ":" + std::to_string(parsed->port);
}

// The rest of the body within the exchange's deadline and the size cap.
async::Task<tl::expected<std::string, net::HttpError>> read_body(net::ResponseStream& stream, Clock::time_point deadline,
                                                                 const std::string& url, milliseconds limit) {
  const auto too_large = [] {
    return net::HttpError{net::HttpError::Kind::Protocol,
                          "the response body is over " + std::to_string(kBodyLimit) + " bytes"};
  };
  // An announced length over the cap is refused before a byte of it is read; one within
  // it is room made at once, instead of doubling (and copying) as the pieces come.
  std::string body;
  if (const auto length = stream.header("Content-Length")) {
    std::uint64_t announced = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    if (ec == std::errc() && end == length->data() + length->size()) {
      if (announced > kBodyLimit) co_return tl::unexpected(too_large());
      utils::reserve_growing(body, static_cast<std::size_t>(announced));
    }
  }
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    net::HttpResult<std::string> piece = tl::unexpected(net::HttpError{net::HttpError::Kind::Timeout, ""});
    if (left.count() > 0) piece = co_await stream.read_some(left);
    if (!piece) {
      auto e = std::move(piece.error());
      // Named after the whole exchange's limit, as a timeout before the head would be.
      if (e.kind == net::HttpError::Kind::Timeout) {
        e.message = "the exchange with " + peer_name(url) + " timed out after " + std::to_string(limit.count()) + " ms";
      }
      co_return tl::unexpected(std::move(e));
    }
    if (piece->empty()) co_return body;
    if (body.size() + piece->size() > kBodyLimit) co_return tl::unexpected(too_large());
    utils::reserve_growing(body, body.size() + piece->size());
    body += *piece;
  }
}

}  // namespace

std::string error_for_log(const LLMError& error) { return utils::clip_for_log(error.to_string(), kLoggedErrorLimit); }

async::Task<tl::expected<json::Json, LLMError>> LLMHttpClient::post_json(std::string url, HeaderList headers,
                                                                          json::Json payload,
                                                                          milliseconds limit) {
  const auto secrets = secrets_of(headers);
  warn_if_credential_in_clear(url, headers);
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : headers) request.headers.push_back(std::move(h));
  request.body = json::dump_compact(payload);

  const auto deadline = Clock::now() + limit;
  // Named first: the client's defaulted settings would be a braced temporary inside a
  // co_await expression, which g++ 12 destroys twice.
  const auto executor = co_await boost::asio::this_coro::executor;
  net::HttpClient client(executor);
  auto opened = co_await client.open_stream(std::move(request), limit);
  if (!opened) {
    LOG_ERROR("HTTP request failed: {}", scrub(opened.error().message, secrets));
    co_return tl::unexpected(LLMError(LLMError::Kind::HttpError, opened.error().message));
  }
  auto stream = std::move(*opened);
  const unsigned status = stream->status();
  auto body = co_await read_body(*stream, deadline, url, limit);
  stream.reset();

  if (status < 200 || status > 299) {
    const std::string shown = body ? utils::lossy_utf8(*body) : std::string("Unknown error");
    const std::string head = "API error " + status_text(status) + ": ";
    // A server may echo the credential it refused; it stays out of the error as well. The
    // head is ours and never masked.
    std::string text = head + scrub(shown, secrets);
    LOG_ERROR("{}", utils::clip_for_log(text, head.size() + kLoggedErrorLimit));
    co_return tl::unexpected(LLMError(LLMError::Kind::ConfigError, std::move(text)));
  }
  if (!body) {
    const std::string message = "error reading response body: " + body.error().message;
    LOG_ERROR("Failed to parse JSON response: {}", scrub(message, secrets));
    co_return tl::unexpected(LLMError(LLMError::Kind::HttpError, message));
  }
  auto parsed = json::read_json(*body);
  if (!parsed) {
    // The parser quotes what it read last, which may be anything the server sent.
    const std::string message = scrub("error decoding response body: " + parsed.error().message, secrets);
    LOG_ERROR("Failed to parse JSON response: {}", utils::clip_for_log(message, kLoggedErrorLimit));
    co_return tl::unexpected(LLMError(LLMError::Kind::HttpError, message));
  }
  co_return std::move(*parsed);
}

async::Task<tl::expected<unsigned, LLMError>> LLMHttpClient::get_status(std::string url, HeaderList headers,
                                                                        milliseconds timeout) {
  warn_if_credential_in_clear(url, headers);
  const auto secrets = secrets_of(headers);
  net::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = std::move(headers);
  const auto executor = co_await boost::asio::this_coro::executor;
  net::HttpClient client(executor);
  auto opened = co_await client.open_stream(std::move(request), timeout);
  if (!opened) co_return tl::unexpected(LLMError(LLMError::Kind::HttpError, scrub(opened.error().message, secrets)));
  const unsigned status = (*opened)->status();
  // The body is never read: a health probe needs only the status.
  if (status < 200 || status > 299) {
    co_return tl::unexpected(LLMError(LLMError::Kind::ConfigError, "API error " + status_text(status)));
  }
  co_return status;
}

}  // namespace velkin::llm
