// The classification of one batch: the prompt, the request through a real provider to the
// fake model provider, and the reading of the model's answer.
#include "app_run/analyzer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_run/app_run_support.hpp"
#include "llm/llm_support.hpp"

namespace velkin::app_run {
namespace {

using json::Json;
using llm::AppAnalysisResult;
using llm::LLMError;
using llm::ToolType;
using testing::LogCapture;
using testing::logged;
using testing::run;
using velkin::testing::FakeProvider;
using velkin::testing::FakeReply;
using velkin::testing::ollama_answer;
using namespace std::chrono_literals;

constexpr std::string_view kAnalyzerTarget = AppAnalyzer::kLogTarget;
// A complete answer with one record, without a fence or outer white space, so the tests can wrap
// it in either. It is plain ASCII of 89 characters, which makes its byte count and its character
// count the same number.
constexpr std::string_view kNotes =
    R"({"applications": [{"name": "Notes", "description": "Keeps notes.", "tool_type": "text"}]})";

// The line break stands between names and not after the last one. An empty name still takes up its
// line, so the number of lines matches the number of names, while an empty list gives an empty
// string.
TEST(AppAnalyzer, NamesAreJoinedOnePerLine) {
  EXPECT_EQ(app_names_variable({"Safari", "Notes"}), "Safari\nNotes");
  EXPECT_EQ(app_names_variable({"Only"}), "Only");
  EXPECT_EQ(app_names_variable({}), "");
  EXPECT_EQ(app_names_variable({"", "Two words"}), "\nTwo words");
}

// Each pair holds a model's answer and the text that is handed on to the JSON reader. With a
// complete fence pair this is the trimmed inside of the first pair; otherwise it is the whole
// answer, trimmed at both ends. Nothing is checked for being JSON at this stage, so an empty
// result is allowed here.
TEST(AppAnalyzer, OnlyTheLowerCaseJsonFenceIsCutOut) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Here you are:\n```json\n{\"a\": 1}\n```\nAnything else?", "{\"a\": 1}"},
      {"```json{\"a\": 1}``` and ```json{\"b\": 2}```", "{\"a\": 1}"},  // the first fence pair
      {"```json\n{\"a\": 1}", "```json\n{\"a\": 1}"},                   // no closing fence: the whole answer
      {"```\n{\"a\": 1}\n```", "```\n{\"a\": 1}\n```"},                 // a bare fence is not recognised
      {"```JSON\n{\"a\": 1}\n```", "```JSON\n{\"a\": 1}\n```"},
      {"  \t\r\n{\"a\": 1}\n\n", "{\"a\": 1}"},
      // Unicode white space too (no-break space, ideographic space, line separator).
      {"\u00a0\u3000{\"a\": 1}\u2028\u00a0", "{\"a\": 1}"},
      {"\u00e9{\"a\": 1}\u00e9", "\u00e9{\"a\": 1}\u00e9"},  // other letters stay
      {"", ""},
      {" \u00a0 ", ""},
      {"\xa0{}\xc2", "\xa0{}\xc2"},  // broken UTF-8 is no white space
  };
  for (const auto& [answer, json_text] : cases) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(app_analysis_json_text(answer), json_text);
  }
}

// Runs the cutting and the reading together. Results keep the order of the answer (B before A) and
// their descriptions keep inner and outer blanks, so only the text around the JSON is trimmed. An
// empty list is a valid answer and no error.
TEST(AppAnalyzer, AReadableAnswerGivesItsResultsInOrder) {
  const AppAnalysisResult notes{"Notes", "Keeps notes.", ToolType::Text};
  const std::vector<std::pair<std::string, std::vector<AppAnalysisResult>>> cases = {
      {std::string(kNotes), {notes}},
      {"Sure! Here it is:\n```json\n" + std::string(kNotes) + "\n```\nHope that helps.", {notes}},
      {"\n\n   " + std::string(kNotes) + "  \n", {notes}},
      {R"({"applications": []})", {}},
      {R"({"applications": [{"name": "B", "description": "", "tool_type": "unknown"},
                            {"name": "A", "description": " two  spaces ", "tool_type": "automation"}]})",
       {{"B", "", ToolType::Unknown}, {"A", " two  spaces ", ToolType::Automation}}},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer);
    auto read = AppAnalyzer::parse_app_analysis_response(answer);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, expected);
  }
}

// Each case names a fragment of the reader's message, which has to appear behind the common
// prefix. Tool types are matched exactly: `Text` with a capital fails although `text` is read, and
// an empty type does not fall back to `unknown`.
TEST(AppAnalyzer, AnUnreadableAnswerIsAnAnalysisErrorAndLogged) {
  const std::string prefix = "Analysis error: Failed to parse app analysis response: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(kNotes) + " Done.", "trailing characters"},
      {"```json\n" + std::string(kNotes), "expected value"},  // no closing fence: the fence is read
      {"```\n" + std::string(kNotes) + "\n```", "expected value"},
      {R"({"applications": [{"name": "Notes", "description": "d", "tool_type": "Text"}]})", "unknown variant `Text`"},
      {R"({"applications": [{"name": "Notes", "description": "d", "tool_type": "browser"}]})",
       "unknown variant `browser`"},
      {R"({"applications": [{"name": "Notes", "description": "d", "tool_type": ""}]})", "unknown variant ``"},
      {R"({"apps": []})", "missing field `applications`"},
      {"I could not classify these.", "expected value"},
      {"", "EOF"},
      // Hostile: nesting far past the reader's limit is refused, not followed.
      {std::string(100000, '['), "recursion limit exceeded"},
  };
  for (const auto& [answer, fragment] : cases) {
    // Cut to 80 characters, or the case of 100000 brackets would flood the report of a failure.
    SCOPED_TRACE(answer.substr(0, 80));
    LogCapture logs;
    auto read = AppAnalyzer::parse_app_analysis_response(answer);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), LLMError::Kind::AnalysisError);
    const std::string text = read.error().to_string();
    // rfind with start position 0 can match only at the very beginning, so this is a "starts with"
    // check.
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_NE(text.find(fragment), std::string::npos) << text;
    // The log line carries the error's text without the leading "Analysis error: ", so those 16
    // characters are cut off before comparing.
    EXPECT_TRUE(logged(logs.text(), "ERROR", kAnalyzerTarget, text.substr(std::string_view("Analysis error: ").size())))
        << text;
  }
}

// One batch against the fake provider, through a real Ollama provider.
class AnalyzeBatch : public ::testing::Test {
 protected:
  // The history contains a `system` turn on purpose: the request must carry only the configured
  // system prompt, so this turn has to be missing from what is sent. The template has text on both
  // sides of {app_names}, which shows that only the placeholder is replaced.
  llm::LLMContext context(std::uint32_t timeout = 60) const {
    llm::LLMContext c;
    c.model = llm::testing::ollama_at(fake_, "m");
    c.system_prompt = "You are Velkin.";
    c.user_prompt_template = "Classify:\n{app_names}\n\nAnswer JSON.";
    c.conversation_history = llm::ConversationHistory{{{"user", "U"}, {"system", "S"}, {"assistant", "A"}}, 3};
    c.request_timeout = timeout;
    return c;
  }

  // Blocks the calling thread until the coroutine has finished on the runtime, so the logs and the
  // recorded requests can be examined as soon as it returns.
  tl::expected<std::vector<AppAnalysisResult>, LLMError> analyze(std::vector<std::string> names, llm::LLMContext c) {
    return run(runtime_, AppAnalyzer::analyze_applications(std::move(names), std::move(c)));
  }

  // The path belongs to the provider that context() sets up with "m"; the two have to change
  // together.
  FakeReply answer(std::string_view text) const { return FakeReply::json(ollama_answer(text)).on("/m/api/chat"); }

  // Declared before the runtime, so it is destroyed after it: the server outlives the threads that
  // may still be talking to it.
  FakeProvider fake_;
  async::Runtime runtime_{2, 1};
};

// Follows one successful batch from end to end: the result, the single request that reached the
// server, and the log lines from start to completion. Two names are sent and one record comes
// back, which shows that the answer does not have to cover every name.
TEST_F(AnalyzeBatch, SendsTheFilledPromptWithSystemPromptAndHistory) {
  fake_.push(answer(kNotes));
  LogCapture logs;
  auto results = analyze({"Safari", "Notes"}, context());
  const std::string out = logs.text();
  ASSERT_TRUE(results.has_value()) << results.error().to_string();
  EXPECT_EQ(*results, (std::vector<AppAnalysisResult>{{"Notes", "Keeps notes.", ToolType::Text}}));

  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/m/api/chat");
  const Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body["model"], "model-m");
  // The system prompt comes first, then the user and assistant turns of the history, and the
  // filled template last as the user's new message.
  EXPECT_EQ(body["messages"], Json::parse(R"([
      {"content": "You are Velkin.", "role": "system"},
      {"content": "U", "role": "user"},
      {"content": "A", "role": "assistant"},
      {"content": "Classify:\nSafari\nNotes\n\nAnswer JSON.", "role": "user"}])"));

  EXPECT_TRUE(logged(out, " INFO", kAnalyzerTarget, R"(Analyzing 2 applications: ["Safari", "Notes"])"));
  EXPECT_TRUE(logged(out, "DEBUG", kAnalyzerTarget, "Retrieved prompts for app analysis"));
  EXPECT_TRUE(logged(out, "DEBUG", kAnalyzerTarget,
                     "Received LLM response for app analysis (" + std::to_string(kNotes.size()) + " chars)"));
  EXPECT_TRUE(logged(out, "TRACE", kAnalyzerTarget, "LLM response: " + std::string(kNotes)));
  EXPECT_TRUE(logged(out, " INFO", kAnalyzerTarget,
                     "App analysis completed: 1 results generated: [AppAnalysisResult { name: \"Notes\", "
                     "description: \"Keeps notes.\", tool_type: Text }]"));
}

// The kind tells the stages apart. A bad status or a reply without text is a ConfigError, a broken
// or late connection is an HttpError, and only text that arrived but cannot be read is an
// AnalysisError.
TEST_F(AnalyzeBatch, FailuresOfTheRequestAreTheBatchsError) {
  // `starts_with` covers just the stable beginning of the message; for the HTTP errors, the
  // wording that follows is left open.
  struct Case {
    std::string label;
    FakeReply reply;
    std::uint32_t timeout;
    LLMError::Kind kind;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {"error status", FakeReply::text("overloaded", 503).on("/m/api/chat"), 60, LLMError::Kind::ConfigError,
       "Configuration error: API error 503 Service Unavailable: overloaded"},
      {"no answer text", FakeReply::json(Json::parse(R"({"message": {}})")).on("/m/api/chat"), 60,
       LLMError::Kind::ConfigError, "Configuration error: No response text in Ollama response"},
      {"the server hangs up", FakeReply::hang_up_reply().on("/m/api/chat"), 60, LLMError::Kind::HttpError,
       "HTTP request error: "},
      {"the request time limit is the only limit", answer(kNotes).after(5s), 1, LLMError::Kind::HttpError,
       "HTTP request error: "},
      {"an unreadable answer", answer("Notes is a text editor."), 60, LLMError::Kind::AnalysisError,
       "Analysis error: Failed to parse app analysis response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a reset provider holding its own reply alone. The delayed case replies
    // with the readable kNotes after 5 s, so nothing but the limit of 1 can make it fail.
    fake_.reset();
    fake_.push(c.reply);
    auto results = analyze({"Notes"}, context(c.timeout));
    ASSERT_FALSE(results.has_value());
    EXPECT_EQ(results.error().kind(), c.kind);
    EXPECT_EQ(results.error().to_string().rfind(c.starts_with, 0), 0u) << results.error().to_string();
  }
}

// The limit applies to log lines alone. The description of 20000 letters must come back complete
// in the result, while the log, searched as a whole, must not contain it at any captured level.
TEST_F(AnalyzeBatch, LongAnswersAreCutInTheLogButReadWhole) {
  std::string description(20000, 'x');
  const std::string text =
      R"({"applications": [{"name": "Notes", "description": ")" + description + R"(", "tool_type": "text"}]})";
  fake_.push(answer(text));
  LogCapture logs;
  auto results = analyze({"Notes"}, context());
  const std::string out = logs.text();
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front().description, description);
  EXPECT_EQ(out.find(description), std::string::npos);
  // The completed line shows the length of what it cut.
  EXPECT_TRUE(logged(out, " INFO", kAnalyzerTarget, "\u2026 (" + std::to_string(llm::debug(*results).size()) + " bytes)"));
  // The number is the size of the full text before cutting, here 52 + 20000 + 25 = 20077 bytes.
  EXPECT_TRUE(logged(out, "TRACE", kAnalyzerTarget, "\u2026 (" + std::to_string(text.size()) + " bytes)"));
}

}  // namespace
}  // namespace velkin::app_run
