/*
 * Pins down the JSON-RPC text that the write functions produce and what parse makes of incoming
 * text. Writing is compared byte for byte, so member order and omitted members count. Parsing
 * yields a list with one entry per message, each either a typed message or a rejection with a
 * reason. A rejection also carries the integer id of the request it seems to answer, where that
 * can be told, and the session relies on this to fail that request early. Much of the table data
 * probes when this id is known and when it must stay empty.
 */
#include "mcp/protocol/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velkin::mcp::protocol::jsonrpc {
namespace {

TEST(JsonRpcWrite, RequestsKeepParamsAsGivenAndOmitAbsentOnes) {
  // "b" goes in before "a", and "z" before "y", so a Json type that sorted its keys would fail the
  // comparison below.
  Json params = Json::object();
  params["b"] = 1;
  params["a"] = Json::object({{"z", 1}, {"y", 2}});
  EXPECT_EQ(write_request(7, "tools/call", params),
            R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"b":1,"a":{"z":1,"y":2}}})");
  // Absent params leave the member out altogether, while an empty object is written as {}; the two
  // must not be merged.
  EXPECT_EQ(write_request(1, "tools/list", std::nullopt), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(write_request(2, "x", Json::object()), R"({"jsonrpc":"2.0","id":2,"method":"x","params":{}})");
  EXPECT_EQ(write_notification("notifications/initialized", std::nullopt),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

TEST(JsonRpcWrite, AnswersEchoTheIdUnchanged) {
  // The id goes back with its JSON type: "srv-1" keeps its quotes and 77 stays a bare number,
  // since the asker matches on it.
  EXPECT_EQ(write_result("srv-1", Json::object()), R"({"jsonrpc":"2.0","id":"srv-1","result":{}})");
  EXPECT_EQ(write_error(77, {kMethodNotFound, "Method not found", std::nullopt}),
            R"({"jsonrpc":"2.0","id":77,"error":{"code":-32601,"message":"Method not found"}})");
}

TEST(JsonRpcWrite, InvalidUtf8IsReplacedNotThrown) {
  Json params = Json::object();
  // The literal is split because "b" is itself a hex digit: written as one, the escape would
  // swallow it. The byte 0xFF can't occur in valid UTF-8.
  params["text"] = std::string("a\xff" "b");
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The literal is split after BD
  // for the same reason as above.
  EXPECT_EQ(write_request(1, "m", params), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"m\",\"params\":{\"text\":\"a\xEF\xBF\xBD" "b\"}}");
}

TEST(JsonRpcParse, ReadsEachKindOfMessage) {
  auto one = [](std::string_view text) {
    auto parsed = parse(text);
    // An EXPECT, since the ASSERT macros return without a value and can't be used in a lambda that
    // returns one.
    EXPECT_EQ(parsed.size(), 1u);
    return parsed.front();
  };

  auto request = one(R"({"jsonrpc":"2.0","id":"s1","method":"ping"})");
  ASSERT_TRUE(request);
  ASSERT_TRUE(std::holds_alternative<Request>(*request));
  EXPECT_EQ(std::get<Request>(*request).id, "s1");
  // Missing params are read as empty, unlike the notification below, whose {} arrives as an empty
  // object.
  EXPECT_FALSE(std::get<Request>(*request).params);

  auto note = one(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{}})");
  ASSERT_TRUE(note);
  ASSERT_TRUE(std::holds_alternative<Notification>(*note));
  EXPECT_EQ(std::get<Notification>(*note).params, Json::object());

  auto result = one(R"({"jsonrpc":"2.0","id":3,"result":{"tools":[]}})");
  ASSERT_TRUE(result);
  const auto& r = std::get<Response>(*result);
  EXPECT_EQ(r.int_id(), 3);
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(*r.outcome, Json::object({{"tools", Json::array()}}));

  auto failure = one(R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"bad","data":[1]}})");
  ASSERT_TRUE(failure);
  const auto& f = std::get<Response>(*failure);
  // outcome holds either the result or the error object, so a false outcome here is a well-formed
  // error answer and not a parse failure.
  ASSERT_FALSE(f.outcome);
  EXPECT_EQ(f.outcome.error().code, kInvalidParams);
  EXPECT_EQ(f.outcome.error().message, "bad");
  EXPECT_EQ(f.outcome.error().data, Json::array({1}));
}

TEST(JsonRpcParse, ABatchIsReadElementByElement) {
  // The stray 5 is rejected in its own place; its neighbours are still read, and the positions in
  // the list match those in the batch.
  auto parsed = parse(R"([{"jsonrpc":"2.0","id":1,"result":{}}, 5, {"jsonrpc":"2.0","method":"n"}])");
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_TRUE(parsed[0]);
  EXPECT_FALSE(parsed[1]);
  EXPECT_TRUE(parsed[2]);
}

TEST(JsonRpcParse, RejectsWhatIsNotJsonRpc) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> response_id;  // what the rejection says it answers
  };
  // An id is reported only if it is an integer and the text is no request: 1.5, null and "s" give
  // nothing, whereas a wrong version or a malformed error still gives the id. An object with an id
  // but neither method, result nor error counts as a broken answer, hence 4.
  const std::vector<Case> cases = {
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"[]", std::nullopt},
      {"42", std::nullopt},
      {R"({"jsonrpc":"1.0","id":1,"result":{}})", 1},
      {R"({"id":2,"result":{}})", 2},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1.5,"result":{}})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":3,"result":{},"error":{"code":1,"message":"m"}})", 3},
      {R"({"jsonrpc":"2.0","id":4})", 4},
      {R"({"jsonrpc":"2.0","id":5,"error":{"message":"m"}})", 5},
      {R"({"jsonrpc":"2.0","id":6,"error":{"code":1.5,"message":"m"}})", 6},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":1}})", 7},
      {R"({"jsonrpc":"2.0","id":8,"error":"oops"})", 8},
      {R"({"jsonrpc":"2.0","id":9,"error":{"code":99999999999,"message":"m"}})", 9},
      {R"({"jsonrpc":"2.0","method":5})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"m","params":"x"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":{},"method":"m"})", std::nullopt},
      {R"({"jsonrpc":"2.0"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":"s","result":5,"extra":1,"error":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    // Empty text and an empty batch also give exactly one rejection, so a caller never gets an
    // empty list for these inputs.
    ASSERT_EQ(parsed.size(), 1u) << c.text;
    ASSERT_FALSE(parsed.front()) << c.text;
    EXPECT_FALSE(parsed.front().error().reason.empty()) << c.text;
    EXPECT_EQ(parsed.front().error().response_id, c.response_id) << c.text;
  }
}

// Tens of thousands of levels: far past the reader's limit, cheap as text.
std::string nested(std::size_t levels, std::string_view inner = "1") {
  // For example, nested(2) gives [[1]]: the inner text is wrapped in as many arrays as there are
  // levels.
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(JsonRpcParse, MessagesNestedTooDeepAreRefusedAndStillNameTheIdTheyAnswer) {
  const auto deep = nested(50'000);
  struct Case {
    std::string text;
    std::optional<std::int64_t> response_id;
  };
  // The id must be found at the top level of a single answer, on either side of the deep part. An
  // id inside the result, in a batch or beside a method does not count, as none of these names a
  // request that could be failed.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":12,"result":{"x":)" + deep + "}}", 12},
      {R"({"result":)" + deep + R"(,"jsonrpc":"2.0","id":13})", 13},  // the id after the depth
      {R"({"jsonrpc":"2.0","id":14,"error":{"code":1,"message":"m","data":)" + deep + "}}", 14},
      {R"({"jsonrpc":"2.0","id":"s","result":)" + deep + "}", std::nullopt},
      {R"({"jsonrpc":"2.0","id":15,"method":"m","params":)" + deep + "}", std::nullopt},  // a request
      {R"({"jsonrpc":"2.0","result":{"id":16,"x":)" + deep + "}}", std::nullopt},  // not the top-level id
      {std::string("[") + R"({"jsonrpc":"2.0","id":17,"result":)" + deep + "}]", std::nullopt},  // a batch
      {deep, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_EQ(parsed.size(), 1u);
    ASSERT_FALSE(parsed.front());
    EXPECT_EQ(parsed.front().error().reason, "JSON nested deeper than 128 levels");
    // Only the first 60 characters are printed, because these texts run to about 100,000.
    EXPECT_EQ(parsed.front().error().response_id, c.response_id) << c.text.substr(0, 60);
  }
}

TEST(JsonRpcParse, NumbersBeyondADoubleAreRefusedAndNameTheIdAnsweredBeforeThem) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> response_id;
  };
  // A double ends near 1.8e308, so 1e400 and -1e999 do not fit. Unlike the depth cases, an id that
  // follows the bad number is not found (23). With 24 nothing before the number shows an answer,
  // and a method does follow.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":21,"result":{"content":[{"type":"text","text":"x"}],"n":1e400}})", 21},
      {R"({"jsonrpc":"2.0","id":22,"error":{"code":1,"message":"m","data":-1e999}})", 22},
      {R"({"jsonrpc":"2.0","result":{"n":1e400},"id":23})", std::nullopt},  // the id comes after it
      {R"({"jsonrpc":"2.0","id":24,"params":{"n":1e400},"method":"m"})", std::nullopt},  // may be a request
      {R"({"jsonrpc":"2.0","id":1e400,"result":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_EQ(parsed.size(), 1u);
    ASSERT_FALSE(parsed.front());
    EXPECT_TRUE(parsed.front().error().reason.starts_with("JSON number ")) << parsed.front().error().reason;
    EXPECT_EQ(parsed.front().error().response_id, c.response_id) << c.text;
  }
}

TEST(JsonRpcParse, TheReasonForRefusingALongTextIsClipped) {
  // The parser's description quotes what it read: here a whole unterminated string.
  const std::string text = R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(1'000'000, 'x');
  auto parsed = parse(text);
  ASSERT_EQ(parsed.size(), 1u);
  ASSERT_FALSE(parsed.front());
  // The input is a million characters long, so this bound fails if the quoted text is passed on
  // whole.
  EXPECT_LT(parsed.front().error().reason.size(), 1000u);
  EXPECT_NE(parsed.front().error().reason.find("bytes)"), std::string::npos) << parsed.front().error().reason;
}

}  // namespace
}  // namespace velkin::mcp::protocol::jsonrpc
