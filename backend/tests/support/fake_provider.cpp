/*
 * Turns scripted replies into JSON, hands them to the Node peer over its control paths, and turns
 * the requests the peer recorded back into structs. The reply queue, the default reply and the
 * records live in the peer process, so pushing, listing and resetting each cost an HTTP round
 * trip. Text bodies to the peer and request bodies from it travel as base64, which keeps arbitrary
 * bytes intact inside JSON.
 */
#include "support/fake_provider.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>

namespace velkin::testing {
namespace {

using json::Json;

std::string script_path() { return (std::filesystem::path(VELKIN_LLM_FIXTURES) / "fake-provider.mjs").string(); }

// The characters are taken as unsigned because std::tolower is undefined for negative values other
// than EOF.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Each character adds six bits, and a byte is taken from the top as soon as eight are waiting. For
// "TWE=" that gives 18 bits: "M", "a" and two leftover padding bits, which are dropped. High bits
// shifted out of `bits` have already been emitted. Any character outside the alphabet throws, line
// breaks included.
std::string base64_decode(std::string_view in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : in) {
    if (c == '=') break;
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) throw std::runtime_error("bad base64 from the fake provider");
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

}  // namespace

FakeReply FakeReply::json(Json body, int status) {
  FakeReply r;
  r.status = status;
  r.json_body = std::move(body);
  return r;
}

FakeReply FakeReply::text(std::string body, int status) {
  FakeReply r;
  r.status = status;
  r.text_body = std::move(body);
  return r;
}

FakeReply FakeReply::empty(int status) {
  FakeReply r;
  r.status = status;
  return r;
}

FakeReply FakeReply::repeated(std::string text, std::size_t count, int status) {
  FakeReply r;
  r.status = status;
  r.repeated_body = std::pair{std::move(text), count};
  return r;
}

FakeReply FakeReply::hang_up_reply() {
  FakeReply r;
  r.hang_up = true;
  return r;
}

FakeReply FakeReply::on(std::string p) const {
  auto r = *this;
  r.path = std::move(p);
  return r;
}

FakeReply FakeReply::after(std::chrono::milliseconds d) const {
  auto r = *this;
  r.delay = d;
  return r;
}

FakeReply FakeReply::cut_after(std::size_t bytes) const {
  auto r = *this;
  r.drop_after_bytes = bytes;
  return r;
}

FakeReply FakeReply::header(std::string name, std::string value) const {
  auto r = *this;
  r.headers.emplace_back(std::move(name), std::move(value));
  return r;
}

FakeReply FakeReply::repeat(int n) const {
  auto r = *this;
  r.times = n;
  return r;
}

// Apart from the status, fields left at their defaults are omitted, so empty(204) becomes just
// {"status":204}. An empty text body still counts as set and is sent as an empty string.
Json FakeReply::to_json() const {
  Json out = Json::object();
  out["status"] = status;
  if (!headers.empty()) {
    Json h = Json::object();
    // Headers become keys of an object, so adding the same name twice keeps only the last value.
    for (const auto& [k, v] : headers) h[k] = v;
    out["headers"] = std::move(h);
  }
  if (json_body) out["json"] = *json_body;
  if (text_body) {
    // Base64 keeps bytes that are not UTF-8 intact.
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    std::uint32_t bits = 0;
    int count = 0;
    // Unsigned, since a negative char would be sign-extended and overwrite the bits still waiting.
    for (const unsigned char c : *text_body) {
      bits = (bits << 8) | c;
      count += 8;
      // A loop, because four waiting bits plus a new byte make twelve, enough for two characters.
      while (count >= 6) {
        count -= 6;
        encoded.push_back(kAlphabet[(bits >> count) & 0x3F]);
      }
    }
    // Leftover bits are moved to the top of a last group of six. "Ma" leaves 0001 after "TW";
    // shifted by two it is 000100, the letter E, and one padding sign completes "TWE=".
    if (count > 0) encoded.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
    while (encoded.size() % 4 != 0) encoded.push_back('=');
    out["bodyBase64"] = std::move(encoded);
  }
  if (repeated_body) out["bodyRepeat"] = Json::array({repeated_body->first, repeated_body->second});
  if (delay.count() > 0) out["delayMs"] = delay.count();
  if (drop_after_bytes) out["dropAfterBytes"] = *drop_after_bytes;
  if (hang_up) out["hangUp"] = true;
  if (path) out["path"] = *path;
  if (times != 1) out["times"] = times;
  return out;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) out.push_back(k);
  return out;
}

FakeProvider::FakeProvider() : peer_(script_path()) {}

void FakeProvider::push(const FakeReply& reply) { peer_.http("POST", "/__control/replies", reply.to_json().dump()); }

// Sends the whole list in a single request, in the order given, to the same path that takes a lone
// reply as an object.
void FakeProvider::push(const std::vector<FakeReply>& replies) {
  Json all = Json::array();
  for (const auto& r : replies) all.push_back(r.to_json());
  peer_.http("POST", "/__control/replies", all.dump());
}

void FakeProvider::set_default(const FakeReply& reply) {
  peer_.http("POST", "/__control/default", reply.to_json().dump());
}

std::vector<RecordedRequest> FakeProvider::requests() const {
  const auto all = Json::parse(peer_.http("GET", "/__control/requests"));
  std::vector<RecordedRequest> out;
  for (const auto& r : all) {
    RecordedRequest rec{r.at("method"), r.at("path"), r.at("query"), {}, base64_decode(r.at("bodyBase64").get<std::string>())};
    // Recorded headers arrive as name and value pairs rather than as an object, which preserves
    // their order and repeated names.
    for (const auto& h : r.at("headers")) rec.headers.emplace_back(h.at(0), h.at(1));
    out.push_back(std::move(rec));
  }
  return out;
}

std::size_t FakeProvider::pending() const {
  return Json::parse(peer_.http("GET", "/__control/pending")).at("queued").get<std::size_t>();
}

void FakeProvider::reset() { peer_.http("POST", "/__control/reset", ""); }

Json openai_answer(std::string_view text) {
  return Json{{"id", "chatcmpl-test"},
              {"object", "chat.completion"},
              {"choices", Json::array({Json{{"index", 0},
                                             {"message", Json{{"role", "assistant"}, {"content", std::string(text)}}},
                                             {"finish_reason", "stop"}}})}};
}

Json ollama_answer(std::string_view text) {
  return Json{{"model", "test"},
              {"message", Json{{"role", "assistant"}, {"content", std::string(text)}}},
              {"done", true}};
}

}  // namespace velkin::testing
