#include "net/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkin::net {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

struct Seen {
  std::string type;
  std::string data;
  std::string id;
  friend bool operator==(const Seen&, const Seen&) = default;
};

void PrintTo(const Seen& s, std::ostream* os) { *os << "{" << s.type << ", \"" << s.data << "\", id \"" << s.id << "\"}"; }

std::vector<Seen> read_all(std::string_view wire, std::size_t piece = 0) {
  std::vector<Seen> seen;
  SseReader reader([&seen](SseEvent e) { seen.push_back({e.type, e.data, e.last_event_id}); });
  if (piece == 0) {
    reader.feed(wire);
  } else {
    for (std::size_t i = 0; i < wire.size(); i += piece) reader.feed(wire.substr(i, piece));
  }
  return seen;
}

struct WireCase {
  const char* name;
  std::string wire;
  std::vector<Seen> events;
};

class SseWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(SseWire, DispatchesTheseEvents) {
  const auto& c = GetParam();
  EXPECT_EQ(read_all(c.wire), c.events);
  EXPECT_EQ(read_all(c.wire, 1), c.events) << "fed one byte at a time";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SseWire,
    ::testing::Values(
        WireCase{"lf", "data: a\n\n", {{"message", "a", ""}}},
        WireCase{"crlf", "data: a\r\n\r\n", {{"message", "a", ""}}},
        WireCase{"cr", "data: a\r\rdata: b\r\r", {{"message", "a", ""}, {"message", "b", ""}}},
        WireCase{"mixed_breaks", "data: a\rdata: b\r\ndata: c\n\n", {{"message", "a\nb\nc", ""}}},
        WireCase{"typed", "event: endpoint\ndata: /messages?sessionId=1\n\n", {{"endpoint", "/messages?sessionId=1", ""}}},
        WireCase{"type_resets_per_event", "event: x\ndata: 1\n\ndata: 2\n\n", {{"x", "1", ""}, {"message", "2", ""}}},
        WireCase{"one_blank_stripped", "data:  two\ndata:none\n\n", {{"message", " two\nnone", ""}}},
        WireCase{"field_without_colon", "data\n\n", {{"message", "", ""}}},
        WireCase{"empty_data_line_dispatches", "data:\n\n", {{"message", "", ""}}},
        WireCase{"comments_ignored", ": keep-alive\n:\ndata: a\n: more\n\n", {{"message", "a", ""}}},
        WireCase{"no_data_not_dispatched", "event: x\n\nid: 3\n\n", {}},
        WireCase{"unknown_fields_ignored", "foo: bar\nDATA: no\ndata: yes\n\n", {{"message", "yes", ""}}},
        WireCase{"unfinished_event_dropped", "data: a\n\ndata: b\n", {{"message", "a", ""}}},
        WireCase{"id_carried", "id: 7\ndata: a\n\ndata: b\n\n", {{"message", "a", "7"}, {"message", "b", "7"}}},
        WireCase{"empty_id_resets", "id: 7\ndata: a\n\nid\ndata: b\n\n", {{"message", "a", "7"}, {"message", "b", ""}}},
        WireCase{"id_with_nul_ignored", "id: 1\ndata: a\n\nid: x\0y\ndata: b\n\n"s,
                 {{"message", "a", "1"}, {"message", "b", "1"}}},
        WireCase{"bom_dropped", "\xEF\xBB\xBF" "data: a\n\n", {{"message", "a", ""}}},
        WireCase{"only_leading_bom_dropped", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: a\n\n",
                 {}},  // the second BOM starts a field named "\uFEFFdata"
        WireCase{"colon_in_value", "data: a: b\n\n", {{"message", "a: b", ""}}},
        WireCase{"utf8_passes", "data: \xC3\xA9\xE2\x82\xAC\n\n", {{"message", "\xC3\xA9\xE2\x82\xAC", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SseReader, SplitAtEveryBytePositionGivesTheSameEvents) {
  const std::string wire = "\xEF\xBB\xBF: hi\r\nevent: e\r\nid: 9\rdata: x\xC3\xA9\r\ndata:\n\r\nretry: 5\n\ndata: z\r\n\r\n";
  const std::vector<Seen> expected{{"e", "x\xC3\xA9\n", "9"}, {"message", "z", "9"}};
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= wire.size(); ++cut2) {
      std::vector<Seen> seen;
      SseReader reader([&seen](SseEvent e) { seen.push_back({e.type, e.data, e.last_event_id}); });
      reader.feed(std::string_view(wire).substr(0, cut));
      reader.feed(std::string_view(wire).substr(cut, cut2 - cut));
      reader.feed(std::string_view(wire).substr(cut2));
      ASSERT_EQ(seen, expected) << "cut at " << cut << " and " << cut2;
      EXPECT_EQ(reader.retry(), 5ms);
    }
  }
}

TEST(SseReader, CrAtTheEndOfAPieceWaitsForAPossibleLf) {
  std::vector<Seen> seen;
  SseReader reader([&seen](SseEvent e) { seen.push_back({e.type, e.data, e.last_event_id}); });
  reader.feed("data: a\r");
  reader.feed("");
  reader.feed("\n");  // the CR's pair, not a blank line
  EXPECT_TRUE(seen.empty());
  reader.feed("\r\n");
  EXPECT_EQ(seen, (std::vector<Seen>{{"message", "a", ""}}));
}

TEST(SseReader, RetryTakesDigitsOnly) {
  struct Case {
    std::string value;
    std::optional<std::chrono::milliseconds> retry;
  };
  const std::vector<Case> cases{{"3000", 3000ms}, {"0", 0ms},         {"", std::nullopt},
                                {"-5", std::nullopt}, {"5s", std::nullopt}, {"  5", std::nullopt},
                                {"99999999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    SseReader reader([](SseEvent) {});
    reader.feed("retry:" + c.value + "\n");
    EXPECT_EQ(reader.retry(), c.retry) << "retry:" << c.value;
  }
}

TEST(SseReader, IdTakesEffectWhenTheEventEnds) {
  SseReader reader([](SseEvent) {});
  reader.feed("id: 4\n");
  EXPECT_EQ(reader.last_event_id(), "");
  reader.feed("\n");  // no data, so nothing is dispatched, but the id stands
  EXPECT_EQ(reader.last_event_id(), "4");
}

// A line of a large message gathered over many pieces (an MCP server's tool list) takes
// another way into the event than a short one; it must read the same.
TEST(SseReader, LongLinesGatheredOverPiecesReadTheSame) {
  std::string long_text(100 * 1024, 'x');
  for (std::size_t i = 0; i < long_text.size(); i += 97) long_text[i] = ':';
  const std::string& l = long_text;
  const std::vector<WireCase> cases{
      {"data", "data: " + l + "\n\n", {{"message", l, ""}}},
      {"data_no_blank", "data:" + l + "\n\n", {{"message", l, ""}}},
      {"data_crlf", "data: " + l + "\r\n\r\n", {{"message", l, ""}}},
      {"data_cr_then_more", "data: " + l + "\rdata: b\r\r", {{"message", l + "\nb", ""}}},
      {"after_data", "data: a\ndata: " + l + "\n\n", {{"message", "a\n" + l, ""}}},
      {"twice", "data: " + l + "\ndata: " + l + "\n\ndata: z\n\n", {{"message", l + "\n" + l, ""}, {"message", "z", ""}}},
      {"event_type", "event: " + l + "\ndata: x\n\n", {{l, "x", ""}}},
      {"comment", ": " + l + "\ndata: x\n\n", {{"message", "x", ""}}},
      {"other_field", "datum: " + l + "\ndata: x\n\n", {{"message", "x", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_all(c.wire), c.events) << c.name;
    EXPECT_EQ(read_all(c.wire, 4096), c.events) << c.name << ", in pieces of 4096";
    EXPECT_EQ(read_all(c.wire, 1), c.events) << c.name << ", a byte at a time";
  }
  SseReader bounded([](SseEvent) {}, l.size() + 5);
  for (std::size_t i = 0; i < l.size(); i += 4096) EXPECT_TRUE(bounded.feed(std::string_view(l).substr(i, 4096)));
  EXPECT_TRUE(bounded.feed("\ndata:" + l.substr(0, 4096)));
  for (std::size_t i = 4096; i < l.size(); i += 4096) bounded.feed(std::string_view(l).substr(i, 4096));
  EXPECT_FALSE(bounded.feed("x\n\n")) << "a data line one byte over the bound";
}

TEST(SseReader, ALineOverTheBoundFailsForGood) {
  std::vector<Seen> seen;
  SseReader reader([&seen](SseEvent e) { seen.push_back({e.type, e.data, e.last_event_id}); }, 16);
  EXPECT_TRUE(reader.feed("data: 0123456789"));  // exactly 16
  EXPECT_TRUE(reader.feed("\n\n"));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(reader.feed("data: 0123456"));
  EXPECT_FALSE(reader.feed("7890"));  // 17 without a line end
  EXPECT_FALSE(reader.feed("\n\ndata: a\n\n"));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(SseReader, TheDataOfOneEventIsBoundedToo) {
  std::size_t dispatched = 0;
  SseReader reader([&dispatched](SseEvent) { ++dispatched; }, 16);
  EXPECT_TRUE(reader.feed("data: 12345\ndata: 12345\n"));
  EXPECT_FALSE(reader.feed("data: 12345\n\n"));
  EXPECT_EQ(dispatched, 0u);
}

TEST(SseWriter, FormatsEventsAndComments) {
  EXPECT_EQ(format_sse_event("endpoint", "/m?s=1"), "event: endpoint\ndata: /m?s=1\n\n");
  EXPECT_EQ(format_sse_event("", "a\nb\r\nc\rd"), "data: a\ndata: b\ndata: c\ndata: d\n\n");
  EXPECT_EQ(format_sse_event("", ""), "data: \n\n");
  EXPECT_EQ(format_sse_event("x\ndata: forged", "a"), "event: xdata: forged\ndata: a\n\n");
  EXPECT_EQ(format_sse_comment("keep-alive"), ": keep-alive\n");
  EXPECT_EQ(format_sse_comment(""), ":\n");
  EXPECT_EQ(format_sse_comment("a\nb"), ": a\n: b\n");
}

TEST(SseWriter, WhatItWritesReadsBackTheSame) {
  const std::vector<std::pair<std::string, std::string>> events{
      {"message", "{\"jsonrpc\":\"2.0\"}"}, {"endpoint", "/messages?sessionId=abc"}, {"message", "two\nlines"},
      {"message", ""},                     {"message", " leading blank"},           {"message", "trailing\n"}};
  std::string wire = format_sse_comment("hello");
  for (const auto& [type, data] : events) wire += format_sse_event(type == "message" ? "" : type, data);
  std::vector<std::pair<std::string, std::string>> seen;
  SseReader reader([&seen](SseEvent e) { seen.emplace_back(e.type, e.data); });
  reader.feed(wire);
  EXPECT_EQ(seen, events);
}

}  // namespace
}  // namespace velkin::net
