// The local tool search: word splitting, the six rules in their order, the scan order
// and its early stop, over ASCII and Unicode names.
#include "launcher/search.hpp"

#include <gtest/gtest.h>

#include "utils/json/write.hpp"
#include "utils/unicode.hpp"

namespace velkin::launcher {
namespace {

// Checks how a tool name is split into words, which of six rules is the first to match a query,
// and which tools the search then lists. `first_rule` runs the public matchers in rule order and
// acts as the reference. The hand-written table fixes its numbers, and both rule tests then
// require the search to list a tool exactly when that number is not zero. The servers are plain
// values with a filled tool list, so no connection or model is involved.
TEST(SplitIntoWords, SeparatesAtSeparatorsAndLowerToUpperSteps) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Only a lower-case letter followed directly by an upper-case one makes a step. In "getURLPath"
  // that is t to U; L to P is upper to upper and does not split, and neither does 2 to W in
  // "get2Weather", as a digit has no case. Runs of separators leave no empty words behind.
  const std::vector<Case> cases = {
      {"get_weather-forecast.now", {"get", "weather", "forecast", "now"}},
      {"getWeatherForecast", {"get", "Weather", "Forecast"}},
      {"getURLPath", {"get", "URLPath"}},
      {"JSONDataReader", {"JSONData", "Reader"}},
      {"SQLQuery", {"SQLQuery"}},
      {"get2Weather", {"get2Weather"}},
      {"__get  weather__", {"get", "weather"}},
      {"", {}},
      {"-._ \t", {}},
      // Unicode letters, separators and cases.
      {"\u00FCberGro\u00DFRechner", {"\u00FCber", "Gro\u00DF", "Rechner"}},
      {"caf\u00E9-cr\u00E8me", {"caf\u00E9", "cr\u00E8me"}},
      {"get\u0394elta", {"get", "\u0394elta"}},
      {"\u5929\u6C14_\u9884\u62A5", {"\u5929\u6C14", "\u9884\u62A5"}},
      {"a\u3000b\u00A0c", {"a", "b", "c"}},
      // A title-case letter is neither upper nor lower case: no split before it, and none
      // right after it; a later lower-to-upper step still splits.
      {"a\u01C5B", {"a\u01C5B"}},
      {"a\u01C5bC", {"a\u01C5b", "C"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_into_words(c.text), c.words) << c.text;
}

// The first of the six rules that holds (0: none), through the public matchers.
int first_rule(std::string_view name, const std::string* description, std::string_view query) {
  // The matchers get the query already lowered but the name in its own case. A lowered name would
  // lose its steps: "getweatherforecast" is one word, and "gwf" would no longer match its
  // initials.
  const auto q = utils::to_lower(query);
  const auto lowered = utils::to_lower(name);
  if (lowered == q) return 1;
  if (matches_full_acronym(name, q)) return 2;
  if (matches_partial_acronym(name, q)) return 3;
  if (matches_word_exact(name, q)) return 4;
  // An empty query is found at position 0 of any name, so it ends here with 5, unless the name is
  // empty too and rule 1 has already matched.
  if (lowered.find(q) != std::string::npos) return 5;
  if (description != nullptr && utils::to_lower(*description).find(q) != std::string::npos) return 6;
  return 0;
}

mcp::MCPServer server(std::string id, std::vector<json::Json> tools) {
  mcp::MCPServer s;
  s.config.id = id;
  // The display name differs from the id, so a result that swaps mcpSource and serverId is
  // noticed.
  s.config.name = "Server " + id;
  s.state.available_tools = mcp::SharedList(std::move(tools));
  return s;
}

json::Json named(std::string name, std::optional<std::string> description = std::nullopt) {
  json::Json t = {{"name", std::move(name)}, {"inputSchema", {{"type", "object"}}}};
  // Without a description the key is left out altogether, not set to null.
  if (description) t["description"] = *description;
  return t;
}

std::vector<std::string> found(const std::vector<mcp::MCPServer>& servers, std::string_view query, std::size_t max) {
  std::vector<std::string> out;
  // The server id is part of each entry, so equal names on two servers stay distinguishable.
  for (const auto& t : search_based_suggestions(servers, query, max)) out.push_back(t.server_id + "/" + t.name);
  return out;
}

struct RuleCase {
  std::string name;
  std::optional<std::string> description;
  std::string query;
  // 0 means that no rule holds, and the search must then leave the tool out.
  int rule;
};

// The Unicode rows rest on full lower-casing. U+0130 becomes an i followed by a combining dot, so
// the query needs that dot and plain "ig" fails. A sharp s stays as it is, so "gross" does not
// match, and a capital sigma at the end of a word becomes the final sigma.
TEST(SearchRules, TheFirstRuleThatHoldsDecides) {
  // "gwf" is every initial of get, weather, forecast (2), "wf" only the last two (3), and
  // "ther_fo" crosses a word boundary, so only the substring rule holds (5). "JSONDataReader" has
  // two words, JSONData and Reader, hence "jr" matches and "jdr" does not. The query is not
  // trimmed: " gwf" finds nothing.
  const std::vector<RuleCase> cases = {
      {"get_weather_forecast", std::nullopt, "get_weather_forecast", 1},
      {"Echo", std::nullopt, "ECHO", 1},
      {"get_weather_forecast", std::nullopt, "gwf", 2},
      {"get_weather_forecast", std::nullopt, "GWF", 2},
      {"get_weather_forecast", std::nullopt, "wf", 3},
      {"get_weather_forecast", std::nullopt, "gw", 3},
      {"get_weather_forecast", std::nullopt, "weather", 4},
      {"get_weather_forecast", std::nullopt, "ther_fo", 5},
      {"get_weather_forecast", std::nullopt, " gwf", 0},
      {"get_weather_forecast", std::nullopt, "fwg", 0},
      {"getWeatherForecast", std::nullopt, "gwf", 2},
      {"getWeatherForecast", std::nullopt, "weather", 4},
      {"JSONDataReader", std::nullopt, "jr", 2},
      {"JSONDataReader", std::nullopt, "jdr", 0},
      {"JSONDataReader", std::nullopt, "jsondata", 4},
      // As many characters as words: only all the initials count.
      {"alpha_beta", std::nullopt, "ab", 2},
      {"alpha_beta", std::nullopt, "ba", 0},
      {"alpha_beta_gamma", std::nullopt, "bg", 3},
      {"x_tool", std::string("Reads the Weather"), "weather", 6},
      {"x_tool", std::string("Reads the Weather"), "storm", 0},
      {"x_tool", std::nullopt, "tool", 4},
      {"abc", std::nullopt, "", 5},
      {"", std::nullopt, "", 1},
      // Unicode: full lower-casing, characters rather than bytes.
      {"\u00DCberGro\u00DFRechner", std::nullopt, "\u00FCgr", 2},
      {"\u00DCberGro\u00DFRechner", std::nullopt, "GRO\u00DF", 4},
      {"\u00DCberGro\u00DFRechner", std::nullopt, "gross", 0},
      {"\u00DCberGro\u00DFRechner", std::nullopt, "\u00FCg", 3},
      {"\u0130stanbul_Guide", std::nullopt, "i\u0307g", 2},
      {"\u0130stanbul_Guide", std::nullopt, "ig", 0},
      {"\u039F\u0394\u039F\u03A3_Tool", std::nullopt, "\u03BF\u03B4\u03BF\u03C2", 4},
      {"\u5929\u6C14_\u9884\u62A5", std::nullopt, "\u5929\u9884", 2},
      {"\u5929\u6C14_\u9884\u62A5", std::nullopt, "\u9884", 3},
      {"\u5929\u6C14_\u9884\u62A5", std::nullopt, "\u9884\u62A5", 4},
      {"\u5929\u6C14_\u9884\u62A5", std::nullopt, "\u6C14_\u9884", 5},
      {"translate", std::string("\u00DCbersetzt TEXTE"), "\u00FCbersetzt t", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / '" + c.query + "'");
    const std::string* description = c.description ? &*c.description : nullptr;
    EXPECT_EQ(first_rule(c.name, description, c.query), c.rule);
    // The search lists the tool exactly when some rule holds.
    const auto listed = found({server("s", {named(c.name, c.description)})}, c.query, 8);
    EXPECT_EQ(listed.size(), c.rule == 0 ? 0u : 1u);
  }
}

// ASCII names and queries take a shorter way through the rules; every name against every
// query, with and without a description, must come out as the rules say.
TEST(SearchRules, AsciiNamesAnswerAsTheRulesSay) {
  // 15 names, 30 queries and 3 descriptions make 1350 combinations, too many to write out, so the
  // expected result is computed by `first_rule`.
  const std::vector<std::string> names = {
      "get_weather_forecast", "getWeatherForecast", "JSONDataReader", "get2Weather", "a-b.c d\te\rf",
      "__x__",                "",                   "ABC",            "aBC",         "abC_d",
      "x1Y",                  "Tool.v2",            "UPPER lower",    "q",           "get  weather",
  };
  const std::vector<std::string> queries = {"",   "g",   "gw",  "gwf", "wf",  "weather", "get", "jr", "jdr",  "abc", "ab",
                                            "bc", "x1y", "1",   "v2",  " ",   "_",       "ul",  "q",  "abcd", "e",   "abcdef",
                                            "te", "r",   "gtw", "tv",  "2w",  "d\te",    "ow",  "xx"};
  // The last description is not ASCII, so an ASCII name and query also meet Unicode text.
  const std::vector<std::optional<std::string>> descriptions = {std::nullopt, std::string("Gets THE Weather"),
                                                                std::string("Gro\u00DFe Wetter")};
  for (const auto& name : names) {
    for (const auto& query : queries) {
      for (const auto& description : descriptions) {
        const std::string* d = description ? &*description : nullptr;
        const bool listed = !found({server("s", {named(name, description)})}, query, 8).empty();
        // A search result does not say which rule matched, so only listed or not listed can be
        // compared.
        EXPECT_EQ(listed, first_rule(name, d, query) != 0) << "'" << name << "' / '" << query << "' / "
                                                            << description.value_or("(none)");
      }
    }
  }
}

TEST(SearchBasedSuggestions, ListsInScanOrderAndStopsAtTheMaximum) {
  const std::vector<mcp::MCPServer> servers = {
      server("a", {named("weather_now"), named("Echo"), named("weather_week")}),
      server("b", {}),
      server("c", {named("weather_now"), named("calc", "Weather math")}),
  };
  // Scan order, whichever rule matched; a name on two servers twice.
  EXPECT_EQ(found(servers, "weather", 8),
            (std::vector<std::string>{"a/weather_now", "a/weather_week", "c/weather_now", "c/calc"}));
  // The maximum counts tools across servers: "a" alone fills both places, and nothing from "c"
  // appears.
  EXPECT_EQ(found(servers, "weather", 2), (std::vector<std::string>{"a/weather_now", "a/weather_week"}));
  EXPECT_TRUE(found(servers, "weather", 0).empty());
  // The empty query matches everything: the first tools in scan order.
  EXPECT_EQ(found(servers, "", 3), (std::vector<std::string>{"a/weather_now", "a/Echo", "a/weather_week"}));

  std::vector<json::Json> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(named("tool_" + std::to_string(i)));
  // Of tool_0 to tool_9 the first eight are kept, so the last one listed is tool_7.
  const auto many = found({server("m", ten)}, "tool", 8);
  ASSERT_EQ(many.size(), 8u);
  EXPECT_EQ(many.back(), "m/tool_7");
}

TEST(SearchBasedSuggestions, EntriesCarryNoModelFields) {
  const std::vector<mcp::MCPServer> servers = {server("a", {named("echo"), named("ping", "Answers pong")})};
  // The empty query matches both tools, whatever they are called.
  const auto tools = search_based_suggestions(servers, "", 8);
  ASSERT_EQ(tools.size(), 2u);
  // A missing description becomes an empty string, while the fields that a model would fill are
  // null or hold the fixed values "unknown" and "do".
  EXPECT_EQ(json::dump_compact(tools[0].to_json()),
            R"({"name":"echo","description":"","reasoning":null,"mcpSource":"Server a","serverId":"a",)"
            R"("toolType":"unknown","actionType":"do","confidence":null,"suggestedParameters":null})");
  EXPECT_EQ(tools[1].description, "Answers pong");
}

TEST(SearchBasedSuggestions, SkipsCachedToolsWithoutAStringName) {
  // The third entry has no name but a description that would match, and the valid tool comes last.
  // The search must pass over the first three without giving up the scan.
  const std::vector<mcp::MCPServer> servers = {server("a", {json::Json{{"name", 5}}, json::Json("echo"),
                                                            json::Json{{"description", "echo"}}, named("echo", "x")})};
  EXPECT_EQ(found(servers, "echo", 8), std::vector<std::string>{"a/echo"});
  // A description that is not a string counts as none.
  EXPECT_TRUE(found({server("b", {json::Json{{"name", "t"}, {"description", 7}}})}, "7", 8).empty());
}

}  // namespace
}  // namespace velkin::launcher
