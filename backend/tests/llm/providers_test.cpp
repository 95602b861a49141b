// The four providers' wire formats, their chat and health requests against the fake
// provider, and every way a request can fail.
#include "llm/providers/provider.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm/providers/http_client.hpp"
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
using velkin::testing::RecordedRequest;

// Log checks filter on this target, so lines from other parts of the system do not disturb the
// counts.
constexpr std::string_view kTarget = "velkin_lib::llm::providers";

// Leaves temperature and max_tokens unset, so the provider's own defaults show in the request. The
// name goes out as the model only for OpenAI; the Azure body carries the deployment, and the
// Ollama and Wendrel bodies carry the model from their configuration.
ModelConfig bare_model(ProviderConfig provider, std::string name = "gpt-4o") {
  ModelConfig m;
  m.id = "m1";
  m.name = std::move(name);
  m.provider = std::move(provider);
  m.enabled = true;
  return m;
}

// The same two messages that the fixture's complete() sends when there is no history, so one
// golden text serves the payload tests and the network tests. The JSON below has to be kept in
// step by hand.
const std::vector<ChatMessage> kTwoMessages = {{"system", "S"}, {"user", "U"}};
constexpr std::string_view kTwoMessagesJson = R"([{"content":"S","role":"system"},{"content":"U","role":"user"}])";

// Puts the shared messages text into the middle of an expected body. Object keys are written in
// alphabetical order, so what comes before messages and what comes after it differ by provider.
std::string golden(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kTwoMessagesJson) + std::string(after);
}

// --- request shaping, without the network ----------------------------------------------

struct BodyCase {
  // The two optional values are copied into the model. Left empty, they make the provider fall
  // back to its defaults.
  std::string label;
  ProviderConfig provider;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::string expected;
};

TEST(ProviderBodies, AreWrittenByteForByte) {
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  // Temperatures are floats widened to double, so 0.3 appears as 0.30000001192092896, while top_p
  // appears as a plain 0.9. Azure's default of 1.0 is exact in both types. The expected digits
  // change if a field changes its type.
  const std::vector<BodyCase> cases = {
      {"openai defaults", OpenAIConfig{"k", std::nullopt, std::nullopt}, std::nullopt, std::nullopt,
       golden(R"({"frequency_penalty":0.0,"max_tokens":4000,"messages":)",
              R"(,"model":"gpt-4o","presence_penalty":0.0,"temperature":0.30000001192092896,"top_p":0.9})")},
      {"openai with the model's own values", OpenAIConfig{"k", std::nullopt, std::nullopt}, 0.7f, 123u,
       golden(R"({"frequency_penalty":0.0,"max_tokens":123,"messages":)",
              R"(,"model":"gpt-4o","presence_penalty":0.0,"temperature":0.699999988079071,"top_p":0.9})")},
      {"azure defaults", AzureConfig{"https://az.test", "k", "dep-1", "2024-02-01"}, std::nullopt, std::nullopt,
       golden(R"({"max_completion_tokens":4000,"messages":)", R"(,"model":"dep-1","temperature":1.0})")},
      {"azure with the model's own values", AzureConfig{"https://az.test", "k", "dep-1", "2024-02-01"}, 0.3f, 50u,
       golden(R"({"max_completion_tokens":50,"messages":)",
              R"(,"model":"dep-1","temperature":0.30000001192092896})")},
      {"ollama defaults", OllamaConfig{"http://o.test", "llama3", "unused"}, std::nullopt, std::nullopt,
       golden(R"({"messages":)",
              R"(,"model":"llama3","options":{"num_predict":4000,"temperature":0.699999988079071,"top_k":40,)"
              R"("top_p":0.9},"stream":false})")},
      {"wendrel with the model's own values", WendrelConfig{"https://w.test", "velkin:mini", "t"}, 0.9f, 10u,
       golden(R"({"messages":)",
              R"(,"model":"velkin:mini","options":{"num_predict":10,"temperature":0.8999999761581421,"top_k":40,)"
              R"("top_p":0.9},"stream":false})")},
      {"a temperature that is not finite is null", OpenAIConfig{"k", std::nullopt, std::nullopt}, nan, 1u,
       golden(R"({"frequency_penalty":0.0,"max_tokens":1,"messages":)",
              R"(,"model":"gpt-4o","presence_penalty":0.0,"temperature":null,"top_p":0.9})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto model = bare_model(c.provider);
    model.temperature = c.temperature;
    model.max_tokens = c.max_tokens;
    const auto provider = create_provider(c.provider);
    // The payload builder is reached through the adapter type. A cast to a reference throws when
    // the provider is of another type, which fails the test at once, and the pointer above keeps
    // the object alive while the reference is used.
    const auto& adapter = dynamic_cast<const ProviderAdapter&>(*provider);
    EXPECT_EQ(json::dump_compact(adapter.build_chat_payload(kTwoMessages, model)), c.expected);
  }
}

struct AddressCase {
  std::string label;
  ProviderConfig provider;
  std::string url;
  HeaderList headers;
  std::string_view name;
};

TEST(ProviderAddresses, JoinTheConfiguredTextsAsTheyStand) {
  // Texts are joined without tidying: a base ending in a slash gives two slashes in a row, and a
  // space in a deployment name stays a space. A configured Ollama key appears in no header.
  const std::vector<AddressCase> cases = {
      {"openai's own address", OpenAIConfig{"sk-1", std::nullopt, std::nullopt},
       "https://api.openai.com/v1/chat/completions", {{"Authorization", "Bearer sk-1"}}, "OpenAI"},
      {"openai with an organization and a trailing slash", OpenAIConfig{"sk-1", "https://proxy.test/v1/", "org-9"},
       "https://proxy.test/v1//chat/completions",
       {{"Authorization", "Bearer sk-1"}, {"OpenAI-Organization", "org-9"}}, "OpenAI"},
      {"azure", AzureConfig{"https://res.openai.azure.com", "az-1", "dep 1", "2024-02-01"},
       "https://res.openai.azure.com/openai/deployments/dep 1/chat/completions?api-version=2024-02-01",
       {{"api-key", "az-1"}}, "Azure OpenAI"},
      {"ollama sends its key nowhere", OllamaConfig{"http://localhost:11434", "llama3", "ol-1"},
       "http://localhost:11434/api/chat", {}, "Ollama"},
      {"wendrel", WendrelConfig{"https://hosted.test", "velkin:mini", "tok-1"}, "https://hosted.test/api/chat",
       {{"Authorization", "Bearer tok-1"}}, "Wendrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto provider = create_provider(c.provider);
    const auto& adapter = dynamic_cast<const ProviderAdapter&>(*provider);
    EXPECT_EQ(adapter.chat_url(), c.url);
    EXPECT_EQ(adapter.get_headers(), c.headers);
    EXPECT_EQ(provider->provider_name(), c.name);
  }
}

TEST(ProviderAnswers, OnlyAStringAtTheEndOfThePathIsAnAnswer) {
  const auto openai = create_provider(OpenAIConfig{"k", std::nullopt, std::nullopt});
  const auto ollama = create_provider(OllamaConfig{"http://o", "m", std::nullopt});
  const auto& oa = dynamic_cast<const ProviderAdapter&>(*openai);
  const auto& ol = dynamic_cast<const ProviderAdapter&>(*ollama);
  // The path is choices, first element, message, content. Spaces and line ends around the answer
  // are kept and an empty string still counts as an answer. A wrong type at any step, such as an
  // object where the array belongs, gives nullopt and does not throw.
  const std::vector<std::pair<Json, std::optional<std::string>>> openai_cases = {
      {openai_answer("  two words \n"), "  two words \n"},
      {openai_answer(""), ""},
      {Json{{"choices", Json::array()}}, std::nullopt},
      {Json{{"choices", Json::array({Json{{"message", Json{{"content", nullptr}}}}})}}, std::nullopt},
      {Json{{"choices", Json::array({Json{{"message", Json{{"content", 5}}}}})}}, std::nullopt},
      {Json{{"choices", Json::array({Json{{"message", "text"}}})}}, std::nullopt},
      {Json{{"choices", Json{{"message", Json{{"content", "x"}}}}}}, std::nullopt},
      {Json::array({1}), std::nullopt},
      {ollama_answer("ollama shape"), std::nullopt},
  };
  for (const auto& [reply, expected] : openai_cases) EXPECT_EQ(oa.extract_content(reply), expected) << reply.dump();
  // Ollama's path is shorter, just message and content. Each adapter refuses the other's shape, so
  // a server that speaks the wrong format is noticed and its reply is not half read.
  const std::vector<std::pair<Json, std::optional<std::string>>> ollama_cases = {
      {ollama_answer(" x "), " x "},
      {Json{{"message", Json{{"content", Json::array()}}}}, std::nullopt},
      {Json{{"message", nullptr}}, std::nullopt},
      {openai_answer("openai shape"), std::nullopt},
  };
  for (const auto& [reply, expected] : ollama_cases) EXPECT_EQ(ol.extract_content(reply), expected) << reply.dump();
}

TEST(BuildMessages, SendsTheHistoryBetweenSystemAndUserWithoutItsSystemMessages) {
  ConversationHistory history;
  // Roles are compared exactly, so only the lower-case system entry is dropped. Three of the four
  // history messages remain, which with the new system and user messages makes five.
  history.messages = {{"user", "u1"}, {"system", "hidden"}, {"assistant", "a1"}, {"System", "other case"}};
  const std::vector<ChatMessage> expected = {
      {"system", "S"}, {"user", "u1"}, {"assistant", "a1"}, {"System", "other case"}, {"user", "U"}};
  EXPECT_EQ(build_messages("S", "U", &history), expected);
  EXPECT_EQ(build_messages("S", "U", nullptr), kTwoMessages);
  ConversationHistory only_system;
  only_system.messages = {{"system", "x"}, {"system", "y"}};
  // A history of nothing but system messages ends up the same as no history at all.
  EXPECT_EQ(build_messages("S", "U", &only_system), kTwoMessages);
}

// --- against the fake provider ---------------------------------------------------------

class ProviderExchange : public ::testing::Test {
 protected:
  // Drives a coroutine on the fixture's runtime and hands back its result, so the tests can be
  // written as plain sequential code.
  template <class T>
  T run(async::Task<T> task) {
    return testing::run(runtime_, std::move(task));
  }

  // The texts S and U match kTwoMessages. The provider is a local, which is enough because run()
  // returns only once the task has its result. The timeout is in seconds.
  LLMResult<std::string> complete(const ModelConfig& model, std::uint32_t timeout = 10,
                                  std::optional<ConversationHistory> history = std::nullopt) {
    const auto provider = create_provider(model.provider);
    return run(provider->complete("S", "U", model, timeout, std::move(history)));
  }

  // Keeps only the verdict. Tests that need the reason call health_check themselves.
  bool healthy(const ProviderConfig& config) {
    const auto provider = create_provider(config);
    return run(provider->health_check()).has_value();
  }

  // The headers a provider chose, in order: the transport's own left out.
  static std::vector<std::pair<std::string, std::string>> own_headers(const RecordedRequest& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : r.headers) {
      // Names are compared with their exact case. Content-Type is not in this list, so it counts
      // as the provider's choice and has to appear in the expected headers of each POST.
      if (k == "Host" || k == "User-Agent" || k == "Content-Length" || k == "Connection") continue;
      out.emplace_back(k, v);
    }
    return out;
  }

  RecordedRequest only_request() {
    auto all = fake_.requests();
    EXPECT_EQ(all.size(), 1u);
    // With no request recorded, an empty one is returned, so the caller's checks fail as ordinary
    // mismatches; calling front() on an empty vector would be undefined behaviour.
    return all.empty() ? RecordedRequest{} : all.front();
  }

  // Declared before the runtime and so destroyed after it: the server is still there while the
  // runtime shuts down.
  FakeProvider fake_;
  async::Runtime runtime_{2, 1};
};

// One exchange: the answer the fake gives and every part of the request it should have received.
// Path and query are kept apart because the fake records them apart.
struct ChatCase {
  std::string label;
  ModelConfig model;
  Json answer;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

TEST_F(ProviderExchange, EachProviderSendsItsChatRequestAndReadsItsAnswer) {
  // The addresses contain the fake's port, known only at run time, so the table is built inside
  // the test. The base paths /v1 and /w show that a path in the configured address is kept in
  // front of the provider's own.
  const std::vector<ChatCase> cases = {
      {"openai", bare_model(OpenAIConfig{"sk-1", fake_.url("/v1"), "org-2"}), openai_answer(" answer \n"),
       "/v1/chat/completions", "",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-1"}, {"OpenAI-Organization", "org-2"}},
       golden(R"({"frequency_penalty":0.0,"max_tokens":4000,"messages":)",
              R"(,"model":"gpt-4o","presence_penalty":0.0,"temperature":0.30000001192092896,"top_p":0.9})")},
      {"azure", bare_model(AzureConfig{fake_.url(""), "az-1", "dep", "2024-02-01"}), openai_answer(" answer \n"),
       "/openai/deployments/dep/chat/completions", "api-version=2024-02-01",
       {{"Content-Type", "application/json"}, {"api-key", "az-1"}},
       golden(R"({"max_completion_tokens":4000,"messages":)", R"(,"model":"dep","temperature":1.0})")},
      {"ollama", bare_model(OllamaConfig{fake_.url(""), "llama3", "never-sent"}), ollama_answer(" answer \n"),
       "/api/chat", "", {{"Content-Type", "application/json"}},
       golden(R"({"messages":)",
              R"(,"model":"llama3","options":{"num_predict":4000,"temperature":0.699999988079071,"top_k":40,)"
              R"("top_p":0.9},"stream":false})")},
      {"wendrel", bare_model(WendrelConfig{fake_.url("/w"), "velkin:mini", "tok-3"}), ollama_answer(" answer \n"),
       "/w/api/chat", "", {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok-3"}},
       golden(R"({"messages":)",
              R"(,"model":"velkin:mini","options":{"num_predict":4000,"temperature":0.699999988079071,"top_k":40,)"
              R"("top_p":0.9},"stream":false})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Forgets the requests of the previous round. Without it only_request() would count two from
    // the second case on.
    fake_.reset();
    fake_.push(FakeReply::json(c.answer));
    auto text = complete(c.model);
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    // The line end and the spaces come back untouched; trimming an answer is not the provider's
    // job.
    EXPECT_EQ(*text, " answer \n");
    const auto sent = only_request();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.path, c.path);
    EXPECT_EQ(sent.query, c.query);
    EXPECT_EQ(own_headers(sent), c.headers);
    EXPECT_EQ(sent.body, c.body);
  }
}

TEST_F(ProviderExchange, CompleteSendsTheHistoryAndFormatContentNever) {
  ConversationHistory history;
  history.messages = {{"system", "kept out"}, {"user", "earlier"}, {"assistant", "reply"}};
  history.max_history = 3;
  const auto model = bare_model(OllamaConfig{fake_.url(""), "m", std::nullopt});
  // One answer for each of the two calls below, complete and then format_content. The recorded
  // requests are in the same order.
  fake_.push(FakeReply::json(ollama_answer("ok")).repeat(2));
  ASSERT_TRUE(complete(model, 10, history).has_value());
  const auto provider = create_provider(model.provider);
  // The prompt is filled from the tool name, the query and the result. The parameter map does not
  // show in the message, and the unknown {other} stays as it is. No history is passed, so exactly
  // two messages go out.
  auto formatted = run(provider->format_content("echo", "say hi", "{\"x\":1}", json::JsonMap{{"a", 1}, {"b", 2}},
                                                model, "SYS", "T={tool_name} Q={user_query} D={result_data} {other}",
                                                10));
  ASSERT_TRUE(formatted.has_value()) << formatted.error().to_string();
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 2u);
  // Both sides are parsed before they are compared, so key order and spacing play no part here;
  // the byte-exact form is checked elsewhere.
  EXPECT_EQ(Json::parse(sent[0].body).at("messages"),
            Json::parse(R"([{"content":"S","role":"system"},{"content":"earlier","role":"user"},)"
                        R"({"content":"reply","role":"assistant"},{"content":"U","role":"user"}])"));
  EXPECT_EQ(Json::parse(sent[1].body).at("messages"),
            Json::parse(R"([{"content":"SYS","role":"system"},)"
                        R"({"content":"T=echo Q=say hi D={\"x\":1} {other}","role":"user"}])"));
}

TEST_F(ProviderExchange, HealthChecksSendTheirProbes) {
  // Each reply is tied to a path, so a probe sent to the wrong address does not get its answer.
  // The two GET checks are content with an empty 2xx reply. The two POST checks need JSON, but any
  // object will do: neither {"id":"x"} nor {} holds an answer text.
  fake_.push({FakeReply::empty(200).on("/v1/models"), FakeReply::json(Json{{"id", "x"}}).on("/openai/deployments/dep/chat/completions"),
              FakeReply::json(Json::object()).on("/api/chat"), FakeReply::empty(204).on("/w/health")});
  EXPECT_TRUE(healthy(OpenAIConfig{"sk-1", fake_.url("/v1"), "org-2"}));
  EXPECT_TRUE(healthy(AzureConfig{fake_.url(""), "az-1", "dep", "2024-02-01"}));
  EXPECT_TRUE(healthy(OllamaConfig{fake_.url(""), "llama3", "never-sent"}));
  EXPECT_TRUE(healthy(WendrelConfig{fake_.url("/w"), "velkin:mini", "tok-3"}));

  const auto sent = fake_.requests();
  // Has to stop the test on a mismatch, because the lines below index into the vector.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, "/v1/models");
  EXPECT_EQ(own_headers(sent[0]),
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer sk-1"},
                                                              {"OpenAI-Organization", "org-2"}}));
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].query, "api-version=2024-02-01");
  EXPECT_EQ(own_headers(sent[1]), (std::vector<std::pair<std::string, std::string>>{
                                      {"Content-Type", "application/json"}, {"api-key", "az-1"}}));
  // The probe carries its own small limit, 100 tokens here and a single one for Ollama, in place
  // of the 4000 of a real chat. It also leaves out the system message.
  EXPECT_EQ(sent[1].body,
            R"({"max_completion_tokens":100,"messages":[{"content":"Hello","role":"user"}],"model":"dep",)"
            R"("temperature":1.0})");
  EXPECT_EQ(own_headers(sent[2]),
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
  EXPECT_EQ(sent[2].body,
            R"({"messages":[{"content":"Hello","role":"user"}],"model":"llama3","options":{"num_predict":1},)"
            R"("stream":false})");
  EXPECT_EQ(sent[3].method, "GET");
  EXPECT_EQ(sent[3].path, "/w/health");
  EXPECT_EQ(own_headers(sent[3]),
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok-3"}}));
}

TEST_F(ProviderExchange, UnhealthyAnswersSayWhyAndOnlyThePostChecksLogThem) {
  // Nothing listens there any more.
  const std::string gone = [] {
    // The fake lives only inside this lambda. Its address is copied out before the destructor
    // closes the port, so later connections to it are refused.
    FakeProvider short_lived;
    return short_lived.url("");
  }();
  LogCapture log;
  fake_.push({FakeReply::text("no such key", 401).on("/v1/models"), FakeReply::text("down", 503).on("/w/health"),
              FakeReply::text("not json").on("/openai/deployments/dep/chat/completions")});
  const auto reason = [this](const ProviderConfig& config) {
    // The temporary provider lives until the end of this full expression, and run() finishes
    // within it, so the coroutine does not outlive its provider.
    auto r = run(create_provider(config)->health_check());
    return r ? std::string("no error") : r.error().to_string();
  };
  // The error of a GET check names the status but leaves out the body, so the text "no such key"
  // is missing here. Chat errors do append the body.
  EXPECT_EQ(reason(OpenAIConfig{"sk-1", fake_.url("/v1"), std::nullopt}),
            "Configuration error: API error 401 Unauthorized");
  EXPECT_EQ(reason(WendrelConfig{fake_.url("/w"), "m", "t"}), "Configuration error: API error 503 Service Unavailable");
  EXPECT_EQ(reason(WendrelConfig{gone, "m", "t"}),
            "HTTP request error: connecting to 127.0.0.1:" + gone.substr(gone.rfind(':') + 1) +
                " failed: Connection refused");
  const auto quiet = log.text();
  EXPECT_TRUE(testing::messages(quiet, "ERROR", kTarget).empty()) << quiet;

  // A capture runs until its text() is taken. The first one has ended above, so the second sees
  // only the lines of the two POST checks.
  LogCapture more;
  EXPECT_FALSE(healthy(AzureConfig{fake_.url(""), "az-1", "dep", "2024-02-01"}));
  EXPECT_FALSE(healthy(OllamaConfig{gone, "m", std::nullopt}));
  const auto errors = testing::messages(more.text(), "ERROR", kTarget);
  ASSERT_EQ(errors.size(), 2u) << more.text();
  // An rfind that may match only at position 0 is a starts-with test. The rest of the line holds
  // the parser's wording, or a port that changes from run to run. The errors come in the order of
  // the two calls, Azure first.
  EXPECT_EQ(errors[0].rfind("Failed to parse JSON response: error decoding response body: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("HTTP request failed: connecting to 127.0.0.1:", 0), 0u) << errors[1];
}

TEST_F(ProviderExchange, ASilentProviderFailsItsHealthCheckAtTheLimitAndSaysSo) {
  const std::vector<ProviderConfig> configs = {
      OpenAIConfig{"sk-1", fake_.url("/o"), std::nullopt},
      AzureConfig{fake_.url("/az"), "az-1", "dep", "v"},
      OllamaConfig{fake_.url("/ol"), "m", std::nullopt},
      WendrelConfig{fake_.url("/w"), "m", "t"},
  };
  EXPECT_EQ(create_provider(configs[0])->health_check_limit(), 10s);  // what the service's checks use
  // A limit of our own, far below the provider's silence: the verdict does not hang on the
  // machine's speed, only on the limit passing first.
  constexpr auto kLimit = 400ms;
  // Set as the default reply because four requests come at once, each to a different path. A
  // silence of 60 s is 150 times the limit, so no answer can win the race.
  fake_.set_default(FakeReply::empty(200).after(60s));
  // All at once, so the test waits for the limit once.
  std::vector<std::unique_ptr<LLMProvider>> providers;
  // The running checks use their providers, so the vector holds these for the whole test. It
  // stores pointers, and therefore its growth does not move a provider under a running coroutine.
  std::vector<std::future<LLMResult<void>>> checks;
  // Taken before the first check starts, so the lower bound at the end holds for all of them. Run
  // one after another, the four would need at least 1.6 s.
  const auto started = std::chrono::steady_clock::now();
  for (const auto& config : configs) {
    providers.push_back(create_provider(config, kLimit));
    checks.push_back(async::test::start(runtime_.executor(), providers.back()->health_check()));
  }
  for (auto& check : checks) {
    auto r = async::test::finish(check, "a health check");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "HTTP request error: the exchange with 127.0.0.1:" + std::to_string(fake_.port()) + " timed out after 400 ms");
  }
  // Not before the limit: timers never fire early, so this holds however loaded the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kLimit);
}

// One way to fail, with the two texts it leaves behind: the error handed to the caller and the
// line in the log. They differ in their prefix, so both are written out. The timeout is in
// seconds, while the messages give milliseconds.
struct FailureCase {
  std::string label;
  FakeReply reply;
  std::uint32_t timeout;
  std::string display;  // "<port>" stands for the fake's port
  std::string logged;   // the error line of post_json; "" for none
};

std::string with_port(std::string text, int port) {
  const std::string mark = "<port>";
  // The search starts over after each replacement. That ends because the inserted port is only
  // digits and cannot contain the mark again.
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
    text.replace(at, mark.size(), std::to_string(port));
  }
  return text;
}

TEST_F(ProviderExchange, EveryFailureHasItsOwnDisplayText) {
  // Reading "not json", the parser takes the n for the start of null and fails on the o, hence
  // column 2 and 'no' as the last text read.
  const std::string not_json_error =
      "error decoding response body: not valid JSON: [json.exception.parse_error.101] parse error at line 1, "
      "column 2: syntax error while parsing value - invalid literal; last read: 'no'";
  // A status outside 2xx becomes a configuration error; transport, size and parsing trouble
  // becomes an HTTP request error. When the body of an error status is cut off, the known status
  // is still reported and "Unknown error" stands in for the body, whereas a cut 2xx body is itself
  // the failure. Valid JSON without an answer text is the one case that logs nothing. The
  // oversized body is 16777217 bytes, one over the limit.
  const std::vector<FailureCase> cases = {
      {"a status outside 2xx with a body", FakeReply::text("{\"error\":\"bad key\"}", 401), 10,
       R"(Configuration error: API error 401 Unauthorized: {"error":"bad key"})",
       R"(API error 401 Unauthorized: {"error":"bad key"})"},
      {"a status outside 2xx without a body", FakeReply::empty(500), 10,
       "Configuration error: API error 500 Internal Server Error: ", "API error 500 Internal Server Error: "},
      {"a redirect is not followed", FakeReply::text("moved", 302).header("Location", "http://127.0.0.1:1/x"), 10,
       "Configuration error: API error 302 Found: moved", "API error 302 Found: moved"},
      {"a body cut off after an error status", FakeReply::text("{\"error\":\"overloaded\"}", 503).cut_after(4), 10,
       "Configuration error: API error 503 Service Unavailable: Unknown error",
       "API error 503 Service Unavailable: Unknown error"},
      {"a 2xx body that is not JSON", FakeReply::text("not json"), 10, "HTTP request error: " + not_json_error,
       "Failed to parse JSON response: " + not_json_error},
      {"a 2xx body cut off", FakeReply::json(openai_answer("long enough")).cut_after(10), 10,
       "HTTP request error: error reading response body: 127.0.0.1:<port> closed the connection in the middle of the "
       "response",
       "Failed to parse JSON response: error reading response body: 127.0.0.1:<port> closed the connection in the "
       "middle of the response"},
      {"JSON without answer text", FakeReply::json(Json{{"choices", Json::array()}}), 10,
       "Configuration error: No response text in OpenAI response", ""},
      {"JSON nested too deep", FakeReply::text(std::string(200, '[') + std::string(200, ']')), 10,
       "HTTP request error: error decoding response body: JSON nested deeper than 128 levels",
       "Failed to parse JSON response: error decoding response body: JSON nested deeper than 128 levels"},
      // What a calculator tool's 401-digit answer, quoted back, looks like.
      {"a number beyond a double", FakeReply::text(R"({"choices":[{"message":{"content":"x"}}],"n":1e400})"), 10,
       "HTTP request error: error decoding response body: JSON number 1e400 is beyond the range of a double (±1.8e308)",
       "Failed to parse JSON response: error decoding response body: JSON number 1e400 is beyond the range of a double "
       "(±1.8e308)"},
      {"a body over the size limit", FakeReply::repeated("x", (16u << 20) + 1), 10,
       "HTTP request error: error reading response body: the response body is over 16777216 bytes",
       "Failed to parse JSON response: error reading response body: the response body is over 16777216 bytes"},
      {"a provider slower than the limit", FakeReply::json(openai_answer("late")).after(30s), 1,
       "HTTP request error: the exchange with 127.0.0.1:<port> timed out after 1000 ms",
       "HTTP request failed: the exchange with 127.0.0.1:<port> timed out after 1000 ms"},
      {"a time limit of zero", FakeReply::json(openai_answer("never asked")), 0,
       "HTTP request error: the exchange with 127.0.0.1:<port> timed out after 0 ms",
       "HTTP request failed: the exchange with 127.0.0.1:<port> timed out after 0 ms"},
      {"a connection closed without an answer", FakeReply::hang_up_reply(), 10,
       "HTTP request error: 127.0.0.1:<port> closed the connection before answering",
       "HTTP request failed: 127.0.0.1:<port> closed the connection before answering"},
  };
  const auto model = bare_model(OpenAIConfig{"sk-1", fake_.url("/v1"), std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Also drops replies that were not used. The zero-limit case leaves its reply in the queue,
    // and the next case would otherwise receive it.
    fake_.reset();
    fake_.push(c.reply);
    // A new capture for each case, so a line left by an earlier failure cannot be counted here.
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    auto text = complete(model, c.timeout);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_EQ(text.error().to_string(), with_port(c.display, fake_.port()));
    const auto errors = testing::messages(log.text(), "ERROR", kTarget);
    if (c.logged.empty()) {
      EXPECT_TRUE(errors.empty()) << log.text();
    } else {
      // Comparing whole vectors demands exactly one error line, so a failure logged at two levels
      // of the code would be caught.
      EXPECT_EQ(errors, std::vector<std::string>{with_port(c.logged, fake_.port())}) << log.text();
    }
    // Not a timing: only that the limit holds (plus a generous margin), never "no limit".
    EXPECT_LT(took, std::chrono::seconds(c.timeout) + 5s);
  }
  // The zero limit asked nothing.
  fake_.reset();
  // A reply is waiting, so the empty request list below shows that the client never asked, not
  // that the fake had nothing to say.
  fake_.push(FakeReply::json(openai_answer("x")));
  EXPECT_FALSE(complete(model, 0).has_value());
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ProviderExchange, ARefusedConnectionIsAnHttpError) {
  const std::string gone = [] {
    FakeProvider short_lived;
    return short_lived.url("");
  }();
  // The scheme has a colon too, so the port is what follows the last one.
  const auto port = gone.substr(gone.rfind(':') + 1);
  auto text = complete(bare_model(OllamaConfig{gone, "m", std::nullopt}));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(), "HTTP request error: connecting to 127.0.0.1:" + port + " failed: Connection refused");
  // The kind is checked apart from the text, since callers can branch on it without reading the
  // message.
  EXPECT_EQ(text.error().kind(), LLMError::Kind::HttpError);
}

// --- credentials and logs --------------------------------------------------------------

TEST_F(ProviderExchange, OnlyWholeCredentialsOfSecretLengthAreMaskedInErrors) {
  struct Case {
    std::string key;
    std::string body;
    std::string error;
  };
  // Masking a key as short as "a" would turn Unauthorized into Un***uthorized and spoil the
  // message. The 16-character key is masked in front of a full stop, but not where more letters
  // follow: sk-live-abcdefghij is a different key that merely starts the same way.
  const std::vector<Case> cases = {
      // Short keys, as local servers take, are not looked for at all.
      {"a", "Unauthorized", "API error 401 Unauthorized: Unauthorized"},
      {"e", "API error", "API error 401 Unauthorized: API error"},
      {"x", "syntax error", "API error 401 Unauthorized: syntax error"},
      {"401", "401 Unauthorized", "API error 401 Unauthorized: 401 Unauthorized"},
      // A key of secret length is masked where it stands whole, and only there.
      {"sk-live-abcdefgh", "Incorrect API key provided: sk-live-abcdefgh.", "API error 401 Unauthorized: Incorrect API key provided: ***."},
      {"sk-live-abcdefgh", "other key sk-live-abcdefghij", "API error 401 Unauthorized: other key sk-live-abcdefghij"},
      // The organisation id is no credential.
      {"sk-live-abcdefgh", "organisation org-12345678 unknown", "API error 401 Unauthorized: organisation org-12345678 unknown"},
  };
  for (const auto& c : cases) {
    fake_.reset();
    fake_.push(FakeReply::text(c.body, 401));
    // The organization is set in each case, so the last one really tests an id that the provider
    // knows and sends.
    auto answer = complete(bare_model(OpenAIConfig{c.key, fake_.url("/v1"), "org-12345678"}));
    ASSERT_FALSE(answer.has_value()) << c.key;
    EXPECT_EQ(answer.error().to_string(), "Configuration error: " + c.error) << c.key;
  }
}

TEST_F(ProviderExchange, CredentialsAndHeadersNeverReachTheLog) {
  const std::string key = "sk-live-0123456789abcdef";
  const std::string token = "wendrel-token-98765";
  // The suite's filter lets trace lines through, so the search below covers the most detailed
  // output as well.
  LogCapture log;
  // A server that echoes what it refused: the credential is masked in the error too.
  fake_.push({FakeReply::text("Incorrect API key provided: " + key, 401), FakeReply::text("token " + token, 403),
              FakeReply::text("{\"k\": \"" + key + "\"} trailing"), FakeReply::empty(401).on("/v1/models")});
  // The first three replies have no path and are used up in the order they were pushed, so these
  // calls must stay in this order. The 2xx reply goes to Azure and fails in the JSON parser, a
  // different route to an error than a refused status.
  auto openai = complete(bare_model(OpenAIConfig{key, fake_.url("/v1"), std::nullopt}));
  auto wendrel = complete(bare_model(WendrelConfig{fake_.url(""), "m", token}));
  auto azure = complete(bare_model(AzureConfig{fake_.url(""), key, "dep", "v"}));
  EXPECT_FALSE(healthy(OpenAIConfig{key, fake_.url("/v1"), std::nullopt}));
  ASSERT_FALSE(openai.has_value());
  ASSERT_FALSE(wendrel.has_value());
  ASSERT_FALSE(azure.has_value());
  EXPECT_EQ(openai.error().to_string(), "Configuration error: API error 401 Unauthorized: Incorrect API key provided: ***");
  EXPECT_EQ(wendrel.error().to_string(), "Configuration error: API error 403 Forbidden: token ***");
  // A parser message can quote part of its input. The exact wording is left open here, and only
  // the absence of the key is required.
  EXPECT_EQ(azure.error().to_string().find(key), std::string::npos);

  const auto out = log.text();
  // Without this check an empty capture would pass the search below without proving anything.
  EXPECT_FALSE(out.empty());
  // The header names are searched for as well, which would reveal a log line that prints the whole
  // header list even if the values in it were masked.
  for (const std::string& secret : {key, token, std::string("Authorization"), std::string("api-key")}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
  }
}

TEST_F(ProviderExchange, ALongErrorBodyIsCutInTheLogAndWholeInTheError) {
  // 10240 bytes, well over what the log keeps. The caller's error has to stay whole, since only
  // the log line is shortened.
  const std::string body(10 * 1024, 'e');
  fake_.push(FakeReply::text(body, 500));
  LogCapture log;
  auto text = complete(bare_model(OpenAIConfig{"k", fake_.url("/v1"), std::nullopt}));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(), "Configuration error: API error 500 Internal Server Error: " + body);
  const auto errors = testing::messages(log.text(), "ERROR", kTarget);
  ASSERT_EQ(errors.size(), 1u);
  const std::string head = "API error 500 Internal Server Error: ";
  // The log keeps 4096 bytes of the body after the status text, then an ellipsis, written here as
  // its three UTF-8 bytes. The number in brackets is the length of the whole message before the
  // cut: 37 + 10240 = 10277.
  EXPECT_EQ(errors[0], head + std::string(4096, 'e') + "\xE2\x80\xA6 (" + std::to_string(head.size() + body.size()) +
                           " bytes)");
}

// A warning needs three things together: plain http, a host that is not the loopback, and a
// credential that is not empty. The cases without a warning each lack one of them. The host name
// is matched without regard to case, and the bare word Bearer with nothing after it does not count
// as a credential.
struct ClearTextCase {
  std::string label;
  std::string url;
  HeaderList headers;
  bool warns;
};

TEST(PlainHttpCredentials, AKeyForAnotherHostOverHttpGivesOneWarning) {
  // A zero limit fails before anything is sent, so no address here is ever contacted.
  const std::vector<ClearTextCase> cases = {
      {"a key in the clear to another host", "http://192.0.2.7:8080/v1/chat/completions?x=secret",
       {{"Authorization", "Bearer sk-1"}}, true},
      {"an azure key in the clear", "http://azure.example/openai", {{"api-key", "az"}}, true},
      {"over https", "https://192.0.2.7/v1", {{"Authorization", "Bearer sk-1"}}, false},
      {"to the loopback by address", "http://127.0.0.1:9/v1", {{"Authorization", "Bearer sk-1"}}, false},
      {"to the loopback by name", "http://LOCALHOST:11434/api/chat", {{"api-key", "x"}}, false},
      {"to the IPv6 loopback", "http://[::1]:9/x", {{"api-key", "x"}}, false},
      {"without a credential", "http://192.0.2.7/api/chat", {}, false},
      {"with an empty bearer token", "http://192.0.2.7/api/chat", {{"Authorization", "Bearer "}}, false},
  };
  async::Runtime runtime(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    // The warning is expected although the call fails at its zero limit, so it must be given
    // before the request is tried.
    auto r = testing::run(runtime, LLMHttpClient::post_json(c.url, c.headers, Json::object(), 0ms));
    EXPECT_FALSE(r.has_value());
    // The level is matched with its leading space, which brings it to the same five characters as
    // ERROR.
    const auto warnings = testing::messages(log.text(), " WARN", kTarget);
    EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u) << log.text();
    if (c.warns) {
      // The address in the first case carries a query with the word secret. The warning may name
      // the host, but it must repeat neither the query nor the key.
      EXPECT_EQ(warnings[0].find("secret"), std::string::npos) << warnings[0];
      EXPECT_EQ(warnings[0].find("sk-1"), std::string::npos) << warnings[0];
    }
  }
}

}  // namespace
}  // namespace velkin::llm
