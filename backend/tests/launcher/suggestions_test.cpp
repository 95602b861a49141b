// `launcher_get_suggestions` through the dispatcher, with MCP servers on the official SDK
// and the fake model provider behind the language-model service.
#include "launcher/suggestions.hpp"

#include <sys/stat.h>

#include <future>

#include "async/timeout.hpp"
#include "launcher_support.hpp"
#include "utils/json/write.hpp"

namespace velkin::launcher::test {
namespace {

using namespace std::chrono_literals;

// Calls `launcher_get_suggestions` with two connected MCP servers, one unconnected server and a
// scripted model provider, and checks whether the model's analysis or the local search answered.
// Until `make_model_usable` has run, the local search answers. After it, a test queues the model's
// reply in `fake_`, calls the command, and can read back what the model was sent with
// `only_prompt`. `fake_` also records the requests, so it has to be reset between calls whose
// requests are counted. Expected lists covering both servers go through `in_snapshot_order`,
// because the manager decides the server order.
const Json kAlphaTools = Json::parse(R"([
  {"name": "get_weather_forecast", "description": "Forecast for a city",
   "inputSchema": {"type": "object", "properties": {"city": {"type": "string"}}}},
  {"name": "send_mail", "inputSchema": {"type": "object"}},
  {"name": "Echo", "description": "Echoes", "inputSchema": {"type": "object"}}
])");
// get_weather_forecast is on both servers with different descriptions, so a result shows which
// server it was taken from. With alpha's three tools the total is 3 + 2 = 5.
const Json kBetaTools = Json::parse(R"([
  {"name": "get_weather_forecast", "description": "Another forecast", "inputSchema": {"type": "object"}},
  {"name": "translate_text", "description": "Translates text", "inputSchema": {"type": "object"},
   "outputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}}
])");

// Limits that are not given are sent as null, not left out, and the command then applies its own
// defaults.
Json request(std::string input, Json files = Json::array(), Json max = nullptr, Json min = nullptr) {
  return Json{{"request",
               {{"userInput", std::move(input)}, {"attachedFiles", std::move(files)}, {"maxSuggestions", std::move(max)},
                {"minConfidence", std::move(min)}}}};
}

std::vector<std::string> listed(const Json& data) {
  std::vector<std::string> out;
  // The form is the "server/tool" that `in_snapshot_order` sorts by, so both lists can be compared
  // directly.
  for (const auto& t : data["tools"]) out.push_back(t["serverId"].get<std::string>() + "/" + t["name"].get<std::string>());
  return out;
}

class Suggestions : public LauncherTest {
 protected:
  // The choice must be made at construction: the base removes the template file before it creates
  // the service from that folder.
  explicit Suggestions(bool with_template = true) : LauncherTest(with_template) {}

  void SetUp() override {
    LauncherTest::SetUp();
    // The base SetUp may have skipped the test, and then no peer must be started.
    if (IsSkipped()) return;
    alpha_ = tools_server(kAlphaTools);
    beta_ = tools_server(kBetaTools);
    connect("alpha", alpha_->url("/sse"));
    connect("beta", beta_->url("/sse"));
    // Configured but never connected, so in every test it must add nothing to the tools listed,
    // counted or shown to the model.
    add_unconnected("gamma");
  }

  // The user message of the one model request made, in its parts.
  struct Prompt {
    Json tools;
    std::string input;
  };
  // Expects exactly one recorded request. `make_model_usable` resets the fake after its own
  // set-up, so that traffic is not counted, but a test that calls the command twice must reset in
  // between.
  Prompt only_prompt() {
    const auto sent = fake_.requests();
    EXPECT_EQ(sent.size(), 1u);
    // The check above is not fatal, as ASSERT cannot be used in a function that returns a value;
    // without this return, sent[0] would read past the end of an empty list.
    if (sent.empty()) return {};
    const auto messages = Json::parse(sent[0].body)["messages"];
    EXPECT_EQ(messages[0], (Json{{"content", "You are Velkin."}, {"role", "system"}}));
    const auto text = messages.back()["content"].get<std::string>();
    // The test template: "Tools: {tool_descriptions}\nInput: {user_input}" + "\n\nAnswer JSON."
    const auto input_at = text.find("\nInput: ");
    // Searching from the back finds the template's own ending even if the input contains the same
    // words.
    const auto end = text.rfind("\n\nAnswer JSON.");
    EXPECT_TRUE(text.starts_with("Tools: ") && input_at != std::string::npos && end != std::string::npos) << text;
    // 7 is the length of "Tools: " and 8 that of the input marker with its line break. With a tool
    // list of 20 characters the marker is at 27, the list is characters 7 to 26 and the input
    // starts at 35.
    return {Json::parse(text.substr(7, input_at - 7)), text.substr(input_at + 8, end - input_at - 8)};
  }

  // Held by the fixture so that a test can end one peer and start another while the manager keeps
  // the server's configuration.
  std::unique_ptr<NodePeer> alpha_;
  std::unique_ptr<NodePeer> beta_;
};

TEST_F(Suggestions, WithoutAModelTheLocalSearchAnswers) {
  const auto data = this->data("launcher_get_suggestions", request("gwf"));
  EXPECT_EQ(listed(data), in_snapshot_order({"alpha/get_weather_forecast", "beta/get_weather_forecast"}));
  // Which server comes first depends on the snapshot, so alpha's entry is located before its
  // fields are compared.
  const auto alpha = data["tools"][listed(data)[0] == "alpha/get_weather_forecast" ? 0 : 1];
  EXPECT_EQ(json::dump_compact(alpha),
            R"({"name":"get_weather_forecast","description":"Forecast for a city","reasoning":null,)"
            R"("mcpSource":"Server alpha","serverId":"alpha","toolType":"unknown","actionType":"do",)"
            R"("confidence":null,"suggestedParameters":null})");
  EXPECT_EQ(data["suggestionSummary"], nullptr);
  // Counts every tool on the connected servers, not the two that matched.
  EXPECT_EQ(data["totalAvailableTools"], 5);
  EXPECT_EQ(data["llmEnabled"], false);
  // The model was not usable and so not tried; that does not count as a fallback.
  EXPECT_EQ(data["llmFallback"], false);
  // Only the number is checked, since the server order decides which of the two matches is kept.
  EXPECT_EQ(listed(this->data("launcher_get_suggestions", request("gwf", Json::array(), 1))).size(), 1u);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Suggestions, TheModelRanksEveryToolAndEachSuggestionIsJoinedWithItsServer) {
  make_model_usable();
  // The JSON is surrounded by prose. send_mail names "beta" as its server, but only alpha has that
  // tool, so the result carries alpha. "echo" is dropped despite its 0.99, because a tool_name
  // must match in case: the tool is called "Echo".
  const std::string reply =
      R"(Here you go: {"suggestions":[)"
      R"({"tool_name":"translate_text","confidence":0.31,"reasoning":"words","tool_type":"text"},)"
      R"({"tool_name":"send_mail","confidence":0.9,"reasoning":"mail it","suggested_parameters":{"to":"me"},)"
      R"("tool_type":"communication","action_type":"get","server_id":"beta"},)"
      R"({"tool_name":"Echo","confidence":0.3},{"tool_name":"echo","confidence":0.99},)"
      R"({"tool_name":"nope","confidence":0.99}]} Good luck.)";
  model_answers(reply);
  LogCapture log;
  const auto data = this->data("launcher_get_suggestions", request("mail the forecast"));
  const auto out = log.text();
  // 0.3 is below the default minimum, 0.3 in single precision; the other two are misnamed.
  EXPECT_EQ(json::dump_compact(data),
            R"({"tools":[{"name":"send_mail","description":"","reasoning":"mail it","mcpSource":"Server alpha",)"
            R"("serverId":"alpha","toolType":"communication","actionType":"get","confidence":0.9,)"
            R"("suggestedParameters":{"to":"me"}},)"
            R"({"name":"translate_text","description":"Translates text","reasoning":"words","mcpSource":"Server beta",)"
            R"("serverId":"beta","toolType":"text","actionType":"do","confidence":0.31,"suggestedParameters":{}}],)"
            R"("suggestionSummary":)" + Json(reply).dump() + R"(,"totalAvailableTools":5,"llmEnabled":true,"llmFallback":false})");

  // The model saw every tool of every server, in snapshot order, with the input unchanged.
  const auto prompt = only_prompt();
  EXPECT_EQ(prompt.input, "mail the forecast");
  std::vector<std::string> shown;
  for (const auto& t : prompt.tools) shown.push_back(t["server_id"].get<std::string>() + "/" + t["name"].get<std::string>());
  // The sort is stable and compares servers only, so within a server the tools must appear in the
  // order it lists them.
  EXPECT_EQ(shown, in_snapshot_order({"alpha/get_weather_forecast", "alpha/send_mail", "alpha/Echo",
                                      "beta/get_weather_forecast", "beta/translate_text"}));
  for (const auto& t : prompt.tools) {
    if (t["name"] == "send_mail") {
      EXPECT_EQ(json::dump_compact(t), R"({"name":"send_mail","description":"","server_id":"alpha",)"
                                       R"("server_name":"Server alpha","input_schema":{"type":"object"},)"
                                       R"("output_schema":null})");
    }
    if (t["name"] == "translate_text") {
      // The schema's keys come out sorted, although kBetaTools writes "type" first.
      EXPECT_EQ(json::dump_compact(t["output_schema"]), R"({"properties":{"text":{"type":"string"}},"type":"object"})");
    }
  }
  // The number is what is left after filtering, not the five suggestions in the reply.
  EXPECT_TRUE(llm::testing::logged(out, " INFO", kTarget, "LLM analysis successful, 2 suggestions")) << out;
  EXPECT_TRUE(llm::testing::logged(out, "DEBUG", kTarget, "Converted 2 LLM suggestions to UI tools")) << out;

  // Bounds from the page; an analysis that keeps nothing stands, without the local search.
  fake_.reset();
  model_answers(reply);
  // With room for one, the most confident suggestion is kept, not translate_text, which the reply
  // lists first.
  EXPECT_EQ(listed(this->data("launcher_get_suggestions", request("mail the forecast", Json::array(), 1))),
            std::vector<std::string>{"alpha/send_mail"});
  fake_.reset();
  model_answers(reply);
  // The input is the exact name of a tool on both servers, so the local search would have found
  // two. The empty list therefore shows that it did not run. Nothing reaches 0.95 except the two
  // misnamed entries at 0.99.
  const auto strict = this->data("launcher_get_suggestions", request("get_weather_forecast", Json::array(), nullptr, 0.95));
  EXPECT_TRUE(strict["tools"].empty());
  EXPECT_EQ(strict["suggestionSummary"], reply);
  EXPECT_EQ(strict["llmEnabled"], true);
  EXPECT_EQ(strict["llmFallback"], false);
}

TEST_F(Suggestions, AReplyWithoutUsableJsonSuggestsTheToolsItNames) {
  make_model_usable();
  // The name is written in capitals and still found: a mention in plain text is matched without
  // regard to case, unlike a tool_name in JSON.
  model_answers("I would use TRANSLATE_TEXT here.");
  const auto data = this->data("launcher_get_suggestions", request("translate this"));
  ASSERT_EQ(data["tools"].size(), 1u);
  EXPECT_EQ(json::dump_compact(data["tools"][0]),
            R"({"name":"translate_text","description":"Translates text",)"
            R"j("reasoning":"Tool name mentioned in response (fallback)","mcpSource":"Server beta","serverId":"beta",)j"
            R"("toolType":"other","actionType":"do","confidence":0.6,"suggestedParameters":{}})");
}

// A model's confidence is a double of any size; the reply carries it as the nearest float,
// and one that rounds to infinity as null. (JSON has no NaN for a model to send.)
TEST_F(Suggestions, AConfidenceBeyondAFloatIsNarrowedAsAFloatRounds) {
  make_model_usable();
  struct Case {
    std::string confidence;  // as the model writes it
    Json min;                // the page's minConfidence
    std::string shown;
  };
  // The largest float is about 3.40282347e38 and the next step would be 2^128, about
  // 3.40282367e38. The midpoint is near 3.40282357e38, so 3.40282356e38 still rounds to the
  // largest float. For -1e300 the confidence and the minimum both become minus infinity, and as
  // neither is below the other the suggestion is kept.
  const std::vector<Case> cases = {
      {"1e300", nullptr, "null"},
      {"-1e300", -1e300, "null"},  // the minimum too narrows to -infinity
      {"3.4028235e38", nullptr, "3.4028235e+38"},  // past the largest float, nearer it than infinity
      {"-3.40282356e38", -1e300, "-3.4028235e+38"},
      {"1e-50", 0, "0.0"},
      {"0.7", nullptr, "0.7"},
      {"null", nullptr, "0.5"},  // no number: the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.confidence);
    fake_.reset();
    // The number is spliced in as text, so the command parses exactly the digits of the case and
    // not a value already rounded here.
    model_answers(R"({"suggestions":[{"tool_name":"send_mail","confidence":)" + c.confidence + "}]}");
    const auto data =
        this->data("launcher_get_suggestions", request("mail the forecast", Json::array(), nullptr, c.min));
    ASSERT_EQ(listed(data), std::vector<std::string>{"alpha/send_mail"});
    // The float is printed in its shortest form: 0.7, not the 0.699999988 it becomes when widened
    // to a double.
    EXPECT_EQ(json::dump_compact(data["tools"][0]["confidence"]), c.shown);
  }
}

TEST_F(Suggestions, EachSuggestionOfANameTwoServersOfferRunsOnTheServerTheModelNamed) {
  make_model_usable();
  model_answers(R"({"suggestions":[)"
                R"({"tool_name":"get_weather_forecast","server_id":"beta","confidence":0.9},)"
                R"({"tool_name":"get_weather_forecast","server_id":"alpha","confidence":0.8}]})");
  const auto data = this->data("launcher_get_suggestions", request("forecast please"));
  EXPECT_EQ(listed(data), (std::vector<std::string>{"beta/get_weather_forecast", "alpha/get_weather_forecast"}));
  // The two descriptions differ, which shows that each suggestion was joined with its own server's
  // entry and not with the first tool of that name.
  EXPECT_EQ(data["tools"][0]["description"], "Another forecast");
  EXPECT_EQ(data["tools"][1]["description"], "Forecast for a city");
}

// A server whose connection is lost is neither searched nor shown to the model; once it is
// connected again, it is both.
TEST_F(Suggestions, AServerWhoseConnectionIsLostOffersNothingUntilItIsBack) {
  // Read before the peer is gone: its successor must listen on the same port, because the manager
  // keeps the registered address.
  const auto port = std::to_string(alpha_->port());
  const auto status = [this] { return run(mcp_->manager().get_all_session_states()).at("alpha").connection_status; };
  alpha_.reset();  // SIGKILL
  // The manager notices the loss only after a while. Without this wait, the next calls could still
  // see alpha's tools.
  ASSERT_TRUE(mcp::test::eventually([&] { return status() == mcp::ConnectionStatus::Failed; }));

  // Only alpha offers send_mail, so the local search has nothing left to find.
  EXPECT_TRUE(listed(this->data("launcher_get_suggestions", request("send_mail"))).empty());
  const auto local = this->data("launcher_get_suggestions", request("gwf"));
  EXPECT_EQ(listed(local), std::vector<std::string>{"beta/get_weather_forecast"});
  EXPECT_EQ(local["totalAvailableTools"], 2);
  make_model_usable();
  // The model names a tool that it was not shown. It has to be dropped, as no connected server
  // offers it.
  model_answers(R"({"suggestions":[{"tool_name":"send_mail","confidence":0.9}]})");
  EXPECT_TRUE(listed(this->data("launcher_get_suggestions", request("mail the forecast"))).empty());
  std::vector<std::string> shown;
  for (const auto& t : only_prompt().tools) shown.push_back(t["server_id"].get<std::string>() + "/" + t["name"].get<std::string>());
  EXPECT_EQ(shown, (std::vector<std::string>{"beta/get_weather_forecast", "beta/translate_text"}));

  // The same tools on the old port, so that connecting by id is enough and the server need not be
  // registered again.
  alpha_ = std::make_unique<NodePeer>("tools-server.mjs", std::vector<std::string>{"--port", port, kAlphaTools.dump()});
  auto connected = run(mcp_->manager().connect_server("alpha"));
  ASSERT_TRUE(connected) << connected.error().to_string();
  // Clears the earlier request, so that `only_prompt` finds just the one made after the
  // reconnection.
  fake_.reset();
  model_answers(R"({"suggestions":[{"tool_name":"send_mail","confidence":0.9}]})");
  EXPECT_EQ(listed(this->data("launcher_get_suggestions", request("mail the forecast"))),
            std::vector<std::string>{"alpha/send_mail"});
  EXPECT_EQ(only_prompt().tools.size(), 5u);
}

struct PathCase {
  std::string label;
  std::string input;
  std::optional<FakeReply> answer;  // none: the model must not be asked
  std::vector<std::string> local;   // the local search's answer, when it answers
  // Matters only when `answer` is set: false then means that asking the model must fail and the
  // local search takes over.
  bool model_answers = false;
};

TEST_F(Suggestions, ShortInputsAndModelFailuresGoToTheLocalSearch) {
  make_model_usable();
  // Builds a reply without queueing it, unlike the fixture's `model_answers`; the loop adds the
  // chat address and pushes it.
  const auto ollama = [](std::string text) { return FakeReply::json(velkin::testing::ollama_answer(text)); };
  // The length is measured in bytes after trimming: "gw" has 2 and stays local, while a single
  // Chinese character has 3 in UTF-8 and goes to the model. In the failure cases "forecast" is a
  // word of the tool name on both servers, so the local search has two results to show. -1e999
  // does not fit a double, which spoils the whole answer although its content is fine.
  const std::vector<PathCase> cases = {
      {"two letters", "gw", std::nullopt, in_snapshot_order({"alpha/get_weather_forecast", "beta/get_weather_forecast"})},
      // Two bytes once trimmed; the search then works on the text as typed.
      {"two letters in blanks", "  gw  ", std::nullopt, {}},
      {"one character of three bytes", "\u5929", ollama("nothing fits"), {}, true},
      {"an error status", "forecast", FakeReply::text("overloaded", 503),
       in_snapshot_order({"alpha/get_weather_forecast", "beta/get_weather_forecast"})},
      {"an answer with a number beyond a double", "forecast",
       FakeReply::text(R"({"message":{"role":"assistant","content":"x"},"done":true,"n":-1e999})"),
       in_snapshot_order({"alpha/get_weather_forecast", "beta/get_weather_forecast"})},
      {"a model slower than the request timeout", "forecast", ollama("late").after(30s),
       in_snapshot_order({"alpha/get_weather_forecast", "beta/get_weather_forecast"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A one-second limit only for the model that is to run out of it: an answer the model
    // does give must not race it on a loaded machine.
    const bool late = c.answer && c.answer->delay > 0ms;
    run_void(llm_->service()->set_request_timeout(late ? 1 : 60));
    fake_.reset();
    if (c.answer) fake_.push(c.answer->on("/m/api/chat"));
    LogCapture log;
    const auto data = this->data("launcher_get_suggestions", request(c.input));
    const auto out = log.text();
    EXPECT_EQ(fake_.requests().size(), c.answer ? 1u : 0u);
    EXPECT_EQ(data["llmEnabled"], true);
    // Only a model that was asked and failed is a fallback; a short input never went to it.
    EXPECT_EQ(data["llmFallback"], c.answer.has_value() && !c.model_answers);
    if (c.model_answers) {
      EXPECT_EQ(data["suggestionSummary"], "nothing fits");
      EXPECT_TRUE(data["tools"].empty());
      // The model answered without naming a tool. Its empty result stands and the local search is
      // not consulted, so the checks below do not apply.
      continue;
    }
    EXPECT_EQ(data["suggestionSummary"], nullptr);
    EXPECT_EQ(listed(data), c.local);
    if (c.answer) {
      const auto errors = llm::testing::messages(out, "ERROR", kTarget);
      ASSERT_EQ(errors.size(), 1u) << out;
      // Only the start is compared, because the rest depends on how the model failed.
      EXPECT_TRUE(errors[0].starts_with("LLM analysis failed: ")) << errors[0];
    }
  }
}

class SuggestionsWithoutTemplate : public Suggestions {
 protected:
  SuggestionsWithoutTemplate() : Suggestions(false) {}
};

TEST_F(SuggestionsWithoutTemplate, AMissingContextGoesToTheLocalSearch) {
  make_model_usable();
  LogCapture log;
  // The model is usable, but without the template no prompt can be built. The command falls back
  // before sending anything, which is why no request is recorded while llmEnabled stays true.
  const auto data = this->data("launcher_get_suggestions", request("Echo"));
  EXPECT_EQ(listed(data), std::vector<std::string>{"alpha/Echo"});
  EXPECT_EQ(data["llmEnabled"], true);
  EXPECT_EQ(data["llmFallback"], true);
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(llm::testing::messages(log.text(), "ERROR", kTarget),
            std::vector<std::string>{
                "Failed to get LLM context: Configuration error: No tool_suggestion prompt template available"});
}

TEST_F(Suggestions, AttachedFilesAreAppendedAndUnreadableOnesSayWhy) {
  make_model_usable();
  velkin::testing::TempDir dir;
  const auto path = [&](const char* name) { return (dir.path() / name).string(); };
  velkin::testing::write_file(path("notes.txt"), "line 1\nline 2");
  velkin::testing::write_file(path("bad.txt"), "ok \xFF\xFE");
  // One byte over the limit: 8388608 + 1 = 8388609, the size quoted in the expected message.
  velkin::testing::write_file(path("big.txt"), std::string(kAttachedFileLimit + 1, 'x'));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);  // opened for reading it would block: it must not be
  std::filesystem::create_directory(path("folder"));
  // The second entry is a [path, name] array instead of an object, and both forms must be
  // accepted.
  const Json files = Json::array({{{"path", path("notes.txt")}, {"name", "notes"}},
                                  Json::array({path("missing.txt"), "gone"}),
                                  {{"path", path("fifo")}, {"name", "pipe"}},
                                  {{"path", path("folder")}, {"name", "dir"}},
                                  {{"path", path("big.txt")}, {"name", "big"}},
                                  {{"path", path("bad.txt")}, {"name", "bad"}}});
  model_answers("nothing");
  LogCapture log;
  const auto data = this->data("launcher_get_suggestions", request("summarise", files));
  const auto out = log.text();
  EXPECT_EQ(data["suggestionSummary"], "nothing");
  // Rebuilds the text expected for one file. For an unreadable file the reason takes the place of
  // the content, so one bad file costs neither the others nor the request.
  const auto block = [&](const char* name, const char* file, const std::string& content) {
    return "File: " + std::string(name) + "\nPath: " + path(file) + "\nContent:\n" + content + "\n---";
  };
  // The blocks follow the order of the request and are separated by a blank line.
  EXPECT_EQ(only_prompt().input,
            "summarise\n\nAttached files for context:\n" + block("notes", "notes.txt", "line 1\nline 2") + "\n\n" +
                block("gone", "missing.txt", "[Error reading file: No such file or directory]") + "\n\n" +
                block("pipe", "fifo", "[Error reading file: not a regular file]") + "\n\n" +
                block("dir", "folder", "[Error reading file: Is a directory]") + "\n\n" +
                block("big", "big.txt",
                      "[Error reading file: file of 8388609 bytes exceeds the limit of 8388608 bytes]") +
                "\n\n" + block("bad", "bad.txt", "[Error reading file: file is not valid UTF-8 text]"));
  // One error for each of the five unreadable files; only notes.txt could be read.
  EXPECT_EQ(llm::testing::messages(out, "ERROR", kTarget).size(), 5u) << out;
  EXPECT_TRUE(llm::testing::logged(out, "DEBUG", kTarget, "Successfully read file: " + path("notes.txt") + " (13 chars)"))
      << out;
  EXPECT_TRUE(llm::testing::logged(out, "DEBUG", kTarget, "Adding 6 attached files to input context")) << out;
}

TEST_F(Suggestions, TheMCPLockIsFreeWhileTheModelAnswers) {
  make_model_usable();
  fake_.push(FakeReply::json(velkin::testing::ollama_answer("late")).after(3s).on("/m/api/chat"));
  // The call blocks until the model has answered, so it runs on a thread of its own while this one
  // tries the lock.
  auto pending = std::async(std::launch::async, [this] { return call("launcher_get_suggestions", request("weather")); });
  // Once the provider has the request, the command is known to be waiting for the model, which is
  // the moment the lock must be free.
  ASSERT_TRUE(mcp::test::eventually([&] { return fake_.requests().size() == 1; }));
  // A writer (the resynchronisation from the settings) gets the lock at once.
  auto take_writer = [this]() -> async::Task<bool> {
    // The limit is half the model's 3 s delay. A command that held the lock while waiting would
    // make this time out before the answer arrives.
    auto writer = co_await async::with_timeout(1500ms, mcp_->lock().write());
    co_return writer.has_value();
  };
  // `take_writer` is a named variable because the coroutine reads the captured `this` from the
  // lambda, which must live until the task is done.
  EXPECT_TRUE(run(take_writer()));
  // Proves that the lock was obtained during the wait. Had the answer already come, the check
  // above would have shown nothing.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the model has not answered yet";
  EXPECT_EQ(pending.get()["data"]["suggestionSummary"], "late");
}

TEST_F(Suggestions, ARequestThatCannotBeReadIsRefused) {
  struct Case {
    Json args;
    std::string error;
  };
  // A missing `request` and a missing field inside it are reported differently, and 1.5 is refused
  // rather than rounded to a whole number.
  const std::vector<Case> cases = {
      {Json::object(),
       "invalid args `request` for command `launcher_get_suggestions`: command launcher_get_suggestions missing "
       "required key request"},
      {Json{{"request", {{"userInput", "x"}}}},
       "invalid args `request` for command `launcher_get_suggestions`: missing field `attachedFiles`"},
      {Json{{"request", {{"userInput", "x"}, {"attachedFiles", Json::array()}, {"maxSuggestions", 1.5}}}},
       "invalid args `request` for command `launcher_get_suggestions`: invalid type: floating point `1.5`, expected "
       "u64"},
  };
  for (const auto& c : cases) {
    // `call` and `data` treat an error reply as a test failure, so the harness is used directly.
    auto reply = h_.call("launcher_get_suggestions", c.args);
    ASSERT_FALSE(reply.has_value()) << c.args.dump();
    EXPECT_EQ(reply.error(), c.error);
  }
}

}  // namespace
}  // namespace velkin::launcher::test
