#pragma once
// The fake language-model provider (fixtures/llm/fake-provider.mjs) for the suites: a Node
// child on an ephemeral port of 127.0.0.1 that records every request and answers with the
// replies a test queued. See the script's header for the wire details.
//
//   FakeProvider fake;
//   fake.push(FakeReply::json(openai_answer("hello")).on("/v1/chat/completions"));
//   ... point a model at fake.url("/v1") and call it ...
//   auto sent = fake.requests();  // method, path, query, headers, body bytes
//
// Needs only node (no npm packages). Construction throws std::runtime_error when the peer
// cannot start; destruction kills it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/node_peer.hpp"
#include "utils/json/value.hpp"

namespace velkin::testing {

// One scripted reply; the builders return a copy, so they chain.
struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<json::Json> json_body;  // sent as JSON text
  std::optional<std::string> text_body;  // sent as these bytes
  std::optional<std::pair<std::string, std::size_t>> repeated_body;  // text, count
  std::chrono::milliseconds delay{0};
  std::optional<std::size_t> drop_after_bytes;
  bool hang_up = false;
  std::optional<std::string> path;
  int times = 1;

  static FakeReply json(json::Json body, int status = 200);
  static FakeReply text(std::string body, int status = 200);
  static FakeReply empty(int status);
  // `text` repeated `count` times, made by the peer (large bodies cost no control traffic).
  static FakeReply repeated(std::string text, std::size_t count, int status = 200);
  // Closes the connection without answering.
  static FakeReply hang_up_reply();

  FakeReply on(std::string p) const;
  FakeReply after(std::chrono::milliseconds d) const;
  FakeReply cut_after(std::size_t bytes) const;
  FakeReply header(std::string name, std::string value) const;
  FakeReply repeat(int n) const;

  json::Json to_json() const;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // as they arrived
  std::string body;                                           // the exact bytes

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The header names in arrival order, as sent.
  std::vector<std::string> header_names() const;
};

class FakeProvider {
 public:
  FakeProvider();

  int port() const { return peer_.port(); }
  // "http://127.0.0.1:<port><path>"
  std::string url(std::string_view path = "") const { return peer_.url(path); }

  void push(const FakeReply& reply);
  void push(const std::vector<FakeReply>& replies);
  void set_default(const FakeReply& reply);
  std::vector<RecordedRequest> requests() const;
  std::size_t pending() const;
  void reset();

 private:
  NodePeer peer_;
};

// The answer bodies of the two reply shapes.
json::Json openai_answer(std::string_view text);  // {"choices": [{"message": {"role", "content"}}]}
json::Json ollama_answer(std::string_view text);  // {"message": {"role", "content"}, "done": true}

}  // namespace velkin::testing
