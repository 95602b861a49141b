// Tool analysis: the prompt with the tool list, reading the model's reply (the JSON cut,
// field defaults, the name-mention fallback), and `analyze_tools` / `suggest` of every
// provider against the fake provider.
#include "llm/providers/tool_analysis.hpp"

#include <gtest/gtest.h>

#include "llm/providers/provider.hpp"
#include "llm/suggest.hpp"
#include "llm_support.hpp"
#include "utils/json/write.hpp"

namespace velkin::llm {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::FakeProvider;
using testing::FakeReply;
using testing::LogCapture;
using velkin::testing::ollama_answer;
using velkin::testing::openai_answer;

// Both the id and the display name come from `server`: "s1" gives server_id "s1" and server_name
// "Server s1". That is why the id is copied into the field and not moved, since the next line
// still reads it. Both schemas keep their defaults, which the substitution test relies on for the
// keys it does not set.
AvailableToolInfo tool(std::string name, std::string server, std::string description = "") {
  AvailableToolInfo t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.server_id = server;
  t.server_name = "Server " + server;
  return t;
}

// What a test checks of a suggestion, in one line.
std::string brief(const ToolSuggestion& s) {
  // `fmt` prints the shortest text that reads back as the same double, so 0.9 shows as "0.9" and a
  // whole 1 as "1", not "1.0". The expected strings in the tables depend on that form.
  std::string out = s.tool_name + "@" + s.server_id + " " + fmt::format("{}", s.confidence);
  // An empty reasoning leaves no trace in the line, so an expectation such as "Echo@s1 1
  // media/get" also asserts that no reasoning was read.
  if (!s.reasoning.empty()) out += " '" + s.reasoning + "'";
  out += " " + std::string(to_string(s.tool_type)) + "/" + std::string(to_string(s.action_type));
  // Parameters appear only when there are some. They are copied into a Json object so that the
  // dump supplies quoting and escaping, as in {"to":"a@b"}.
  if (!s.suggested_parameters.empty()) {
    Json params = Json::object();
    for (const auto& [k, v] : s.suggested_parameters) params[k] = v;
    out += " " + params.dump();
  }
  return out;
}

// Order and duplicates are kept, so comparing two of these lists checks ranking, count and content
// at once.
std::vector<std::string> briefs(const std::vector<ToolSuggestion>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(brief(s));
  return out;
}

// The order matters to the expectations. get_weather is offered by s1 and s3, and s1 comes first,
// so a suggestion without a usable server resolves to s1. Fallback results are expected in this
// order too, not in the order of the mentions in the reply. Echo and the non-ASCII name carry
// capitals so that matching in another letter case can be seen.
const std::vector<AvailableToolInfo> kTools = {
    tool("get_weather", "s1"), tool("send_mail", "s2"), tool("get_weather", "s3"), tool("Echo", "s1"),
    tool("\u00DCn\u00EFcode_Tool", "s2"),
};

// One reply with the limits it is read under. `max` caps the number of suggestions and `min` is
// the lowest confidence kept, with the bound itself included.
struct ParseCase {
  std::string label;
  std::string reply;
  std::size_t max = 5;
  double min = 0.1;
  std::vector<std::string> expected;
};

// Two routes lead to a result. A reply whose brace-to-brace cut parses and yields at least one
// usable element is answered from its elements; otherwise the whole reply is searched for tool
// names. The rows cover each route and the points where the first gives way to the second.
TEST(ParseResponse, ReadsTheModelsObjectOrFallsBackToNameMentions) {
  // The tail that `brief` prints for a suggestion made by the name search: the fixed reasoning in
  // quotes, then the default types. Such suggestions carry confidence 0.6, so a minimum of 0.61
  // leaves none of them.
  const std::string fallback = " 'Tool name mentioned in response (fallback)' other/do";
  // Ranking comes before cutting. With Echo 0.9, send_mail 0.7 and get_weather 0.9 the result is
  // Echo, get_weather, send_mail, because equal confidences keep the reply's order. A maximum of 2
  // then drops send_mail; cutting first would have lost get_weather instead. In the row with
  // wrongly typed fields, the text "0.9" is not converted: the confidence becomes 0.5 and just
  // meets that row's minimum of 0.5.
  const std::vector<ParseCase> cases = {
      {"the object is cut from the first brace to the last, prose around it ignored",
       R"(Sure! {"suggestions":[{"tool_name":"send_mail","confidence":0.9,"reasoning":"mail it",)"
       R"("tool_type":"communication","action_type":"do","suggested_parameters":{"to":"a@b"}}]} Hope it helps.)",
       5, 0.1, {"send_mail@s2 0.9 'mail it' communication/do {\"to\":\"a@b\"}"}},
      {"an unknown tool is dropped; the server is the element's where it offers the name",
       R"({"suggestions":[{"tool_name":"nope","server_id":"s1","confidence":0.9},)"
       R"({"tool_name":"get_weather","server_id":"s3","confidence":0.8},{"tool_name":"echo","confidence":0.8}]})",
       5, 0.1, {"get_weather@s3 0.8 other/do"}},
      {"one name on two servers: each element keeps its own",
       R"({"suggestions":[{"tool_name":"get_weather","server_id":"s1","confidence":0.9},)"
       R"({"tool_name":"get_weather","server_id":"s3","confidence":0.8}]})",
       5, 0.1, {"get_weather@s1 0.9 other/do", "get_weather@s3 0.8 other/do"}},
      {"no server, a server without the name or one that is no text: the first of the name",
       R"({"suggestions":[{"tool_name":"get_weather","confidence":0.9},)"
       R"({"tool_name":"get_weather","server_id":"s2","confidence":0.8},)"
       R"({"tool_name":"get_weather","server_id":3,"confidence":0.7},)"
       R"({"tool_name":"send_mail","server_id":"gone","confidence":0.6}]})",
       5, 0.1, {"get_weather@s1 0.9 other/do", "get_weather@s1 0.8 other/do", "get_weather@s1 0.7 other/do",
                "send_mail@s2 0.6 other/do"}},
      {"fields of the wrong type take their defaults",
       R"({"suggestions":[{"tool_name":"Echo","confidence":"0.9","reasoning":7,"suggested_parameters":[1],)"
       R"("tool_type":"Media","action_type":"GET"}]})",
       5, 0.5, {"Echo@s1 0.5 other/do"}},
      {"the strict readers accept their forms; a whole number is a confidence",
       R"({"suggestions":[{"tool_name":"Echo","confidence":1,"tool_type":{"media":null},"action_type":"get"}]})", 5,
       0.1, {"Echo@s1 1 media/get"}},
      {"a confidence equal to the minimum stays",
       R"({"suggestions":[{"tool_name":"Echo","confidence":0.3}]})", 5, 0.3, {"Echo@s1 0.3 other/do"}},
      {"ties keep the model's order", R"({"suggestions":[{"tool_name":"Echo","confidence":0.9},)"
       R"({"tool_name":"send_mail","confidence":0.7},{"tool_name":"get_weather","confidence":0.9}]})",
       5, 0.1, {"Echo@s1 0.9 other/do", "get_weather@s1 0.9 other/do", "send_mail@s2 0.7 other/do"}},
      {"then the list is cut", R"({"suggestions":[{"tool_name":"Echo","confidence":0.9},)"
       R"({"tool_name":"send_mail","confidence":0.7},{"tool_name":"get_weather","confidence":0.9}]})",
       2, 0.1, {"Echo@s1 0.9 other/do", "get_weather@s1 0.9 other/do"}},
      {"a maximum of zero keeps nothing", R"({"suggestions":[{"tool_name":"Echo","confidence":0.9}]})", 0, 0.1, {}},
      {"an empty list falls back; names match in any letter case, duplicates twice",
       R"({"suggestions":[]} Try SEND_MAIL or Get_Weather.)", 5, 0.1,
       {"get_weather@s1 0.6" + fallback, "send_mail@s2 0.6" + fallback, "get_weather@s3 0.6" + fallback}},
      {"a last brace before the first is no object", "} the echo tool {", 5, 0.1, {"Echo@s1 0.6" + fallback}},
      {"two objects make invalid JSON", R"({"suggestions":[{"tool_name":"Echo"}]} and {"more":1})", 5, 0.1,
       {"Echo@s1 0.6" + fallback}},
      {"no usable element falls back too, and the dropped element's name counts as a mention",
       R"({"suggestions":["send_mail",{"tool_name":5},{"tool_name":"Echo","confidence":0.05}]})", 5, 0.1,
       {"send_mail@s2 0.6" + fallback, "Echo@s1 0.6" + fallback}},
      {"suggestions that are not a list", R"({"suggestions":{"tool_name":"Echo"}})", 5, 0.1,
       {"Echo@s1 0.6" + fallback}},
      {"the fallback lower-cases Unicode", "Use \u00DCN\u00CFCODE_TOOL please", 5, 0.1,
       {"\u00DCn\u00EFcode_Tool@s2 0.6" + fallback}},
      {"above 0.6 the fallback adds nothing", "Use echo", 5, 0.61, {}},
      {"nothing mentioned, nothing suggested", "I cannot help with that.", 5, 0.1, {}},
      {"a hostile depth is no object, only text",
       "{\"suggestions\":" + std::string(500, '[') + std::string(500, ']') + ", \"x\": \"echo\"}", 5, 0.1,
       {"Echo@s1 0.6" + fallback}},
  };
  // The rows are independent of each other, since each call gets its own reply and limits and
  // `kTools` is constant.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The maximum is passed before the minimum. Both are numbers that convert into each other, so
    // swapped arguments would still compile.
    EXPECT_EQ(briefs(parse_response(c.reply, kTools, c.max, c.min)), c.expected);
  }
}

// The exact text that reaches the model is fixed here, down to indentation and key order. The
// provider test further down builds its expectation with the serializer itself, so it would not
// notice a changed layout.
TEST(SubstituteSuggestionVariables, WritesTheToolsAsIndentedJsonAndTheInputUnchanged) {
  ToolAnalysisRequest request;
  // The input contains quotes, a line break and the text of a placeholder. All three must arrive
  // as typed: the input is not JSON-escaped, and a placeholder inside it is not expanded in turn.
  request.user_input = "weather \"today\"\n{tool_descriptions}";
  auto a = tool("get_weather", "s1", "Wetter f\u00FCr heute");
  // The keys are given as type, properties, required but expected as properties, required, type,
  // because a Json object sorts its keys. The outer keys, from name to output_schema, keep a fixed
  // order of their own instead.
  a.input_schema = Json::parse(R"({"type":"object","properties":{"city":{"type":"string"}},"required":[]})");
  // This tool has neither a description nor an input schema, which are written as "" and {}. The
  // first tool has no output schema, which is written as null. No key is left out in either case.
  auto b = tool("ping", "s2");
  b.output_schema = Json::parse(R"({"type":"object"})");
  request.available_tools = {a, b};
  const std::string expected = R"(Tools:
[
  {
    "name": "get_weather",
    "description": "Wetter für heute",
    "server_id": "s1",
    "server_name": "Server s1",
    "input_schema": {
      "properties": {
        "city": {
          "type": "string"
        }
      },
      "required": [],
      "type": "object"
    },
    "output_schema": null
  },
  {
    "name": "ping",
    "description": "",
    "server_id": "s2",
    "server_name": "Server s2",
    "input_schema": {},
    "output_schema": {
      "type": "object"
    }
  }
]
Input: weather "today"
{tool_descriptions})";
  EXPECT_EQ(substitute_suggestion_variables("Tools:\n{tool_descriptions}\nInput: {user_input}", request), expected);

  // Without tools the list shrinks to "[]" on one line. A placeholder the function does not know,
  // here {other}, stays in the text as it is.
  request.available_tools.clear();
  EXPECT_EQ(substitute_suggestion_variables("{tool_descriptions}|{user_input}|{other}", request),
            "[]|weather \"today\"\n{tool_descriptions}|{other}");
}

// --- against the fake provider -----------------------------------------------------------

class Analysis : public ::testing::Test {
 protected:
  // Drives a coroutine on the fixture's runtime and hands back its result, so the tests can be
  // written as plain sequential code.
  template <class T>
  T run(async::Task<T> task) {
    return testing::run(runtime_, std::move(task));
  }

  // The entry's name is deliberately not the model of the Ollama or Wendrel configurations, which
  // carry their own. For OpenAI the name is the model itself.
  static ModelConfig model(ProviderConfig provider) {
    ModelConfig m;
    m.id = "m1";
    m.name = "gpt-4o";
    m.provider = std::move(provider);
    m.enabled = true;
    return m;
  }

  // Returns equal content on each call with the same input. The provider test relies on this when
  // it calls it again to work out the expected prompt. The limits are wide enough that the single
  // 0.8 suggestion in `kAnswer` passes.
  static ToolAnalysisRequest request(std::string input = "send a mail") {
    ToolAnalysisRequest r;
    r.user_input = std::move(input);
    r.available_tools = {tool("send_mail", "s2"), tool("Echo", "s1")};
    r.min_confidence = 0.1;
    r.max_suggestions = 5;
    return r;
  }

  // Members are destroyed in reverse order, so the runtime goes first and the fake provider is
  // still there while the runtime shuts down.
  FakeProvider fake_;
  async::Runtime runtime_{2, 1};
};

// The prose before the object makes the providers go through the cut, and it lets the test tell a
// summary holding the full reply from one holding only the JSON.
constexpr std::string_view kAnswer = R"(Here: {"suggestions":[{"tool_name":"send_mail","confidence":0.8}]})";

// `answer` is the complete response body in the provider's own format, `path` is where the request
// must arrive, and `name` is the prefix of the provider's log lines.
struct ProviderCase {
  std::string label;
  ProviderConfig provider;
  Json answer;
  std::string path;
  std::string name;
};

TEST_F(Analysis, EveryProviderSendsTheFilledTemplateAndReadsItsAnswer) {
  // The table is built inside the test because the configurations need the address of the running
  // fake. The paths show how each URL is formed: OpenAI appends to a base that already ends in
  // /v1, Azure inserts the deployment "dep", and Wendrel keeps the /w prefix of its base.
  const std::vector<ProviderCase> cases = {
      {"openai", OpenAIConfig{"sk", fake_.url("/v1"), std::nullopt}, openai_answer(kAnswer), "/v1/chat/completions",
       "OpenAI"},
      {"azure", AzureConfig{fake_.url(""), "k", "dep", "2024-02-01"}, openai_answer(kAnswer),
       "/openai/deployments/dep/chat/completions", "Azure OpenAI"},
      {"ollama", OllamaConfig{fake_.url(""), "llama3", std::nullopt}, ollama_answer(kAnswer), "/api/chat", "Ollama"},
      {"wendrel", WendrelConfig{fake_.url("/w"), "velkin:mini", "t"}, ollama_answer(kAnswer), "/w/api/chat",
       "Wendrel"},
  };
  // The history brings a system message of its own. It is missing from the expected messages
  // below, so only the system prompt passed to the call takes that role.
  ConversationHistory history;
  history.messages = {{"system", "kept out"}, {"user", "earlier"}, {"assistant", "reply"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous row left behind. Without it the check for exactly one request would
    // count the earlier providers' requests too.
    fake_.reset();
    fake_.push(FakeReply::json(c.answer).on(c.path));
    const auto provider = create_provider(c.provider);
    // The capture must exist before the call, as the log lines checked below are written while the
    // analysis runs.
    LogCapture log;
    auto analysis = run(provider->analyze_tools(request(), model(c.provider), "SYS", "T={tool_descriptions} U={user_input}",
                                                10, history));
    const auto out = log.text();
    ASSERT_TRUE(analysis.has_value()) << analysis.error().to_string();
    EXPECT_EQ(briefs(analysis->suggestions), std::vector<std::string>{"send_mail@s2 0.8 other/do"});
    // The summary is the model's whole text, including the "Here: " that the parser skipped.
    EXPECT_EQ(analysis->suggestion_summary, kAnswer);

    const auto sent = fake_.requests();
    ASSERT_EQ(sent.size(), 1u);
    const auto body = Json::parse(sent[0].body);
    // Only the places of the list and the input in the template are tested here, because the list
    // is produced by the same serializer the code uses.
    const auto expected_prompt = "T=" + json::dump_pretty(Json::array({request().available_tools[0].to_json(),
                                                                        request().available_tools[1].to_json()})) +
                                 " U=send a mail";
    auto expected_messages = Json::parse(R"([{"content":"SYS","role":"system"},{"content":"earlier","role":"user"},)"
                                         R"({"content":"reply","role":"assistant"}])");
    // The filled template goes last, after the history, which gives four messages in the order
    // system, user, assistant, user.
    expected_messages.push_back(Json{{"content", expected_prompt}, {"role", "user"}});
    EXPECT_EQ(body["messages"], expected_messages);

    const std::string target = "velkin_lib::llm::providers";
    EXPECT_TRUE(testing::logged(out, "DEBUG", target, c.name + ": Analyzing 2 tools for: 'send a mail'")) << out;
    // The level is matched at a width of five characters, hence the space before INFO.
    EXPECT_TRUE(testing::logged(out, " INFO", target,
                                c.name + ": Completed with 1 suggestions: [ToolSuggestion { tool_name: \"send_mail\", "
                                         "server_id: \"s2\", confidence: 0.8, reasoning: \"\", suggested_parameters: "
                                         "{}, tool_type: Other, action_type: Do }]"))
        << out;
  }
}

// Errors from the provider reach the caller as values with their kind and text intact. The two
// replies are queued one at a time, each just before the call that consumes it.
TEST_F(Analysis, FailuresComeBackUnchanged) {
  const auto ollama = model(OllamaConfig{fake_.url(""), "llama3", std::nullopt});
  const auto provider = create_provider(ollama.provider);
  // A valid JSON body whose content is a number. It does not count as text, so the call fails
  // instead of searching "5" for tool names.
  fake_.push(FakeReply::json(Json{{"message", {{"content", 5}}}}));
  auto no_text = run(provider->analyze_tools(request(), ollama, "S", "{user_input}", 10, std::nullopt));
  ASSERT_FALSE(no_text.has_value());
  EXPECT_EQ(no_text.error().kind(), LLMError::Kind::ConfigError);
  EXPECT_EQ(no_text.error().to_string(), "Configuration error: No response text in Ollama response");

  // For an error status the raw body is appended to the message, so its JSON is quoted unparsed
  // after the status line.
  fake_.push(FakeReply::text("{\"error\":\"busy\"}", 503));
  auto status = run(provider->analyze_tools(request(), ollama, "S", "{user_input}", 10, std::nullopt));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().to_string(), R"(Configuration error: API error 503 Service Unavailable: {"error":"busy"})");
}

TEST_F(Analysis, SuggestUsesTheContextsModelPromptsHistoryAndTimeout) {
  LLMContext context;
  context.model = model(OllamaConfig{fake_.url("/o"), "llama3", std::nullopt});
  context.system_prompt = "SYS";
  context.user_prompt_template = "{user_input}";
  // The value comes back in the log line "Calling provider with timeout: 7 seconds", which shows
  // that the context's timeout is the one used.
  context.request_timeout = 7;
  context.conversation_history = ConversationHistory{{{"user", "before"}, {"assistant", "after"}}, 3};
  fake_.push(FakeReply::json(ollama_answer(kAnswer)).on("/o/api/chat"));
  LogCapture log;
  auto analysis = run(suggest(request("mail"), context));
  const auto out = log.text();
  ASSERT_TRUE(analysis.has_value()) << analysis.error().to_string();
  EXPECT_EQ(analysis->suggestions.size(), 1u);
  const auto body = Json::parse(fake_.requests().at(0).body);
  // One system prompt, two history messages and the new input make four, with the input at index
  // 3.
  EXPECT_EQ(body["messages"].size(), 4u);
  EXPECT_EQ(body["messages"][3]["content"], "mail");
  const std::string target = "velkin_lib::launcher::tools";
  // These comparisons take the full list of messages for the level and target, so an extra or
  // reordered line fails them as well.
  EXPECT_EQ(testing::messages(out, " INFO", target),
            (std::vector<std::string>{"Starting tool analysis for input: 'mail' (2 tools available)",
                                      "Tool analysis completed successfully: 1 suggestions generated"}));
  EXPECT_EQ(testing::messages(out, "DEBUG", target),
            (std::vector<std::string>{"Using provider: ollama, model: llama3", "Calling provider with timeout: 7 seconds"}));

  // The request timeout bounds the one request.
  context.request_timeout = 1;
  // The answer is held back for 20 s against a timeout of 1 s. Finishing in under 15 s therefore
  // proves that the timeout ended the call, while leaving a slow machine plenty of room.
  fake_.push(FakeReply::json(ollama_answer(kAnswer)).after(20s));
  LogCapture slow_log;
  const auto started = std::chrono::steady_clock::now();
  auto late = run(suggest(request("mail"), context));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), LLMError::Kind::HttpError);
  // A failure is logged exactly once, with the same text the caller receives.
  const auto errors = testing::messages(slow_log.text(), "ERROR", target);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Tool analysis failed: " + late.error().to_string());
}

}  // namespace
}  // namespace velkin::llm
