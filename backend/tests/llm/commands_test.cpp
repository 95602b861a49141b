// The language-model commands and the model start-up from the settings, called through
// the dispatcher as pages do, with the fake provider behind the configured models.
#include "llm/commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "llm/startup.hpp"
#include "llm_support.hpp"
#include "net/script_server.hpp"
#include "settings/state.hpp"

namespace velkin::llm {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::FakeProvider;
using testing::FakeReply;
using testing::LogCapture;
using testing::ollama_healthy;
using testing::PromptFolder;
using velkin::testing::ollama_answer;
using velkin::testing::openai_answer;

constexpr std::string_view kNotOkMessage = "No healthy models are enabled. Please enable at least one model in settings.";

Json envelope(Json data) { return Json{{"success", true}, {"data", std::move(data)}, {"error", nullptr}}; }
// The shape of a failure inside a command. Arguments that do not decode never get this far and
// come back as a plain dispatcher error.
Json failure(std::string error) { return Json{{"success", false}, {"data", nullptr}, {"error", std::move(error)}}; }

// Builds a settings entry whose display name derives from its id, so "sick" becomes "Entry sick".
// Leaving is_default empty means the entry says nothing about being the default, which differs
// from an explicit false.
settings::ModelConfig entry(std::string id, std::string provider, Json config, bool enabled = true,
                            std::optional<bool> is_default = std::nullopt) {
  settings::ModelConfig m;
  m.id = id;
  m.name = "Entry " + id;
  m.provider = std::move(provider);
  m.enabled = enabled;
  m.is_default = is_default;
  m.config = std::move(config);
  return m;
}

// Fixture for the path from saved settings to a running service: save_models writes the settings,
// llm_initialize reads them, builds and probes the models through fake_, and the outcome shows in
// llm_is_ok, in the page events and in the log. Replies have to be queued on fake_ before the
// command that triggers the probes.
class LLMCommands : public ::testing::Test {
 protected:
  LLMCommands() {
    register_commands(h_.table());
    auto store = settings::SettingsManager::create_in(settings_dir_.path());
    settings_ = std::make_shared<settings::SettingsState>(std::move(*store));
    h_.states().manage(state_);
    h_.states().manage(settings_);
  }

  // An Ollama entry probed at <fake>/<id>/api/chat.
  settings::ModelConfig ollama(std::string id, bool enabled = true, std::optional<bool> is_default = std::nullopt) {
    // The id goes into both the URL path and the model name, so a scripted reply or an expected
    // message can be tied to one entry.
    return entry(id, "ollama", Json{{"base_url", fake_.url("/" + id)}, {"model", "model-" + id}}, enabled, is_default);
  }

  // Replaces the whole model list on top of the default settings. The service does not see the
  // change until llm_initialize runs.
  void save_models(std::vector<settings::ModelConfig> models, std::uint32_t timeout = 60, std::uint64_t history = 3) {
    auto doc = settings::SettingsData::defaults();
    doc.llm.models = std::move(models);
    doc.llm.request_timeout = timeout;
    doc.llm.max_conversation_history = history;
    ASSERT_TRUE(settings_->manager()->save_settings(doc));
  }

  // Expects the dispatcher to accept the call and returns the envelope, which may itself report a
  // failure. Tests of refused arguments use h_.call directly.
  Json call(std::string command, Json args = Json::object()) {
    auto reply = h_.call(std::move(command), std::move(args));
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
    return reply ? *reply : Json();
  }

  // Returns the status events since the fixture was built, oldest first, so a second
  // initialisation makes the list two long. The main queue is flushed first so that events still
  // waiting there are counted.
  std::vector<Json> status_events() {
    h_.app().flush_main();
    std::vector<Json> out;
    for (const auto& e : h_.app().page_events()) {
      if (e.event == "llm-status-changed") out.push_back(e.payload);
    }
    return out;
  }

  LLMService& service() { return *state_->service(); }
  template <class T>
  T run(async::Task<T> task) {
    return testing::run(runtime_, std::move(task));
  }

  // The prompt folder and the settings folder are declared ahead of what is created from them,
  // since members are built in this order.
  PromptFolder prompts_;
  FakeProvider fake_;
  velkin::testing::TempDir settings_dir_;
  std::shared_ptr<LLMAppState> state_ = std::make_shared<LLMAppState>(LLMService::create(prompts_.dir()));
  std::shared_ptr<settings::SettingsState> settings_;
  async::Runtime runtime_{1, 1};
  velkin::testing::CommandHarness h_;
};

// An uninitialised service is a valid state: the queries succeed with empty values, and clearing a
// history that was never written is no error.
TEST_F(LLMCommands, BeforeAnyInitialisationTheServiceReportsNothing) {
  EXPECT_EQ(call("llm_is_ok").dump(),
            R"({"success":true,"data":{"default_model":null,"disabled_models":[],"enabled_models_count":0,"ok":false,)"
            R"("provider":null},"error":null})");
  EXPECT_EQ(call("llm_get_enabled_models"), envelope(Json::array()));
  EXPECT_EQ(call("llm_clear_conversation_history"), envelope("Conversation history cleared"));
}

// Five entries, each with a different fate: "a" and "az" are healthy, "off" is disabled, "sick"
// fails its probe and "bad" names an unknown provider. None of them may stop the others.
TEST_F(LLMCommands, InitializeChecksTheEnabledModelsInOrderAndKeepsTheHealthyOnes) {
  // "az" is marked as default though it is not first, so the default reported below cannot come
  // from position alone.
  save_models({ollama("a"), ollama("off", false),
               entry("az", "azure", Json{{"endpoint", fake_.url("/az")}, {"api_key", "k"}, {"deployment_name", "dep"}},
                     true, true),
               ollama("sick"), entry("bad", "nonsense", Json::object())});
  // Queued in the order of the probes. An empty JSON object is enough for the Azure check to pass.
  fake_.push({ollama_healthy("a"), FakeReply::json(Json::object()).on("/az/openai/deployments/dep/chat/completions"),
              FakeReply::text("down", 500).on("/sick/api/chat")});
  LogCapture log;
  EXPECT_EQ(call("llm_initialize"), envelope("LLM reinitialized successfully"));
  const auto out = log.text();

  std::vector<std::string> probed;
  for (const auto& r : fake_.requests()) probed.push_back(r.path + (r.query.empty() ? "" : "?" + r.query));
  // Three requests for five entries: "off" is not probed and "bad" has no config to probe with.
  // The order is that of the settings.
  EXPECT_EQ(probed, (std::vector<std::string>{"/a/api/chat", "/az/openai/deployments/dep/chat/completions?api-version=2024-02-01",
                                              "/sick/api/chat"}));
  const Json sick = Json::array({Json{{"id", "sick"},
                                       {"name", "Entry sick"},
                                       {"provider", "ollama"},
                                       {"reason", "Configuration error: API error 500 Internal Server Error: down"}}});
  // The default model is reported by its deployment name "dep", not by "Entry az". The count of 2
  // is taken after the checks, leaving "a" and "az".
  EXPECT_EQ(call("llm_is_ok"), envelope(Json{{"default_model", "dep"}, {"disabled_models", sick},
                                             {"enabled_models_count", 2}, {"ok", true}, {"provider", "azure"}}));
  // "a" left is_default unset and is listed as false. "sick" is missing here although it is
  // enabled in the settings.
  EXPECT_EQ(call("llm_get_enabled_models").dump(),
            R"({"success":true,"data":[)"
            R"({"enabled":true,"id":"a","is_default":false,"name":"Entry a","provider":"ollama"},)"
            R"({"enabled":true,"id":"az","is_default":true,"name":"Entry az","provider":"azure"}],"error":null})");
  // Indexing the first event is only valid if there is one, hence the ASSERT.
  ASSERT_EQ(status_events().size(), 1u);
  // Counted before the checks: "sick" counts, "off" and the entry that did not build do not.
  EXPECT_EQ(status_events()[0].dump(),
            R"({"component":"llm","default_model":"dep","disabled_models":[{"id":"sick","name":"Entry sick",)"
            R"("provider":"ollama","reason":"Configuration error: API error 500 Internal Server Error: down"}],)"
            R"("enabled_models":3,"provider":"azure","status":"ok"})");

  // "Loading 4 model(s)" counts the entries that built, "off" among them; 3 of those are enabled.
  // The build error for "bad" is logged and the run carries on.
  for (const auto& [level, target, message] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {" INFO", "velkin_lib::llm::commands", "Reinitializing LLM from settings"},
           {"DEBUG", "velkin_lib", "Initializing LLM from settings"},
           {"ERROR", "velkin_lib", "Failed to build config for model Entry bad: Unknown provider type: nonsense"},
           {"DEBUG", "velkin_lib", "Built config for model: Entry off (enabled: false)"},
           {" INFO", "velkin_lib", "Loading 4 model(s) into LLM service (3 enabled)"},
           {" INFO", "velkin_lib::llm::service", "Checking health of model: dep (azure)"},
           {" WARN", "velkin_lib::llm::service",
            "Model model-sick health check error: Configuration error: API error 500 Internal Server Error: down - "
            "disabling"},
           {" INFO", "velkin_lib", "LLM service initialized successfully and is ok"},
           {" INFO", "velkin_lib::llm::commands", "LLM reinitialized successfully"},
       }) {
    EXPECT_TRUE(testing::logged(out, level, target, message)) << message << "\n" << out;
  }
}

// This entry's config names no model, so the entry's own name stands in for it as default_model.
// An empty model list from the server still counts as healthy.
TEST_F(LLMCommands, AnOpenAIModelIsNamedByItsEntry) {
  save_models({entry("o", "openai", Json{{"api_key", "sk-test"}, {"base_url", fake_.url("/v1")}})});
  fake_.push(FakeReply::json(Json{{"data", Json::array()}}).on("/v1/models"));
  EXPECT_EQ(call("llm_initialize"), envelope("LLM reinitialized successfully"));
  EXPECT_EQ(call("llm_is_ok"), envelope(Json{{"default_model", "Entry o"}, {"disabled_models", Json::array()},
                                             {"enabled_models_count", 1}, {"ok", true}, {"provider", "openai"}}));
}

TEST_F(LLMCommands, NoHealthyModelStillSucceedsAppliesTheSettingsAndSaysNotOk) {
  // No reply is scripted for "sick", so the fake provider answers 404, which becomes the reason
  // checked below. The timeout of 120 differs from the helper's 60 to show that it was applied.
  save_models({ollama("sick")}, 120, 5);
  LogCapture log;
  EXPECT_EQ(call("llm_initialize"), envelope("LLM reinitialized successfully"));
  EXPECT_TRUE(testing::logged(log.text(), " WARN", "velkin_lib",
                              "LLM service initialized but is not ok (no healthy enabled models)"));
  EXPECT_EQ(call("llm_is_ok")["data"]["ok"], false);
  // The request settings take effect even when no model survives the checks.
  EXPECT_EQ(run(service().get_request_timeout()), 120u);
  const auto events = status_events();
  ASSERT_EQ(events.size(), 1u);
  // The only model failed its check: the page learns why.
  const Json sick = Json::array({Json{{"id", "sick"},
                                       {"name", "Entry sick"},
                                       {"provider", "ollama"},
                                       {"reason", "Configuration error: API error 404 Not Found: {\"error\":\"no scripted reply\"}"}}});
  // The count is 0 here although one enabled entry was loaded, unlike the ok event, which counts
  // enabled entries before the checks.
  EXPECT_EQ(events[0], (Json{{"component", "llm"},
                             {"disabled_models", sick},
                             {"enabled_models", 0},
                             {"message", kNotOkMessage},
                             {"status", "not_ok"}}));
  // The event leaves the key out altogether, where llm_is_ok would report a null.
  EXPECT_EQ(events[0].dump().find("default_model"), std::string::npos);
  EXPECT_EQ(call("llm_is_ok")["data"]["disabled_models"], sick);

  // An empty list is the same not-ok run, and forgets the reasons of the last one.
  save_models({});
  EXPECT_EQ(call("llm_initialize"), envelope("LLM reinitialized successfully"));
  // Two in total: the event of the first run and the one just sent.
  EXPECT_EQ(status_events().size(), 2u);
  EXPECT_EQ(status_events()[1]["status"], "not_ok");
  EXPECT_EQ(status_events()[1]["disabled_models"], Json::array());
  EXPECT_EQ(call("llm_is_ok")["data"]["disabled_models"], Json::array());
}

// A first good run gives the service something to lose; the later runs fail and must leave it
// alone.
TEST_F(LLMCommands, ARunThatCannotReadTheSettingsChangesNothing) {
  save_models({ollama("a")});
  fake_.push(ollama_healthy("a"));
  ASSERT_EQ(call("llm_initialize"), envelope("LLM reinitialized successfully"));
  // Written straight to disk behind the manager's back, so the next run has to read the file again
  // to notice.
  velkin::testing::write_file(settings_dir_.path() / "settings.json", "{ not json");
  const auto reply = call("llm_initialize");
  EXPECT_EQ(reply["success"], false);
  // Only the prefix is checked; the rest is the detail of the parse failure.
  EXPECT_EQ(reply["error"].get<std::string>().rfind("Settings error: ", 0), 0u) << reply.dump();
  // Still the single event of the good run, so a failed read announces nothing to the pages.
  EXPECT_EQ(status_events().size(), 1u);
  EXPECT_EQ(call("llm_is_ok")["data"]["ok"], true);

  // Without the settings state, or without a store in it.
  velkin::testing::CommandHarness bare;
  // A second harness around the same model state, because the fixture's own already manages a
  // settings state.
  register_commands(bare.table());
  bare.states().manage(state_);
  EXPECT_EQ(*bare.call("llm_initialize"), failure("Settings manager not available"));
  // Now the state is there but holds no manager, and the page gets the same message as when the
  // state is absent.
  bare.states().manage(std::make_shared<settings::SettingsState>(std::nullopt));
  EXPECT_EQ(*bare.call("llm_initialize"), failure("Settings manager not available"));
}

TEST_F(LLMCommands, StartUpsRunOneAtATimeSoTheLastOneWins) {
  // The first run's only model answers slowly; the settings change while it waits.
  save_models({ollama("slow")});
  // The delay keeps the first run busy for 1.5 s, long enough to change the settings and start a
  // second run meanwhile.
  fake_.push({ollama_healthy("slow").after(1500ms), ollama_healthy("fast")});
  // Started on its own thread because the call blocks until the command has answered.
  auto first = std::async(std::launch::async, [this] { return h_.call("llm_initialize"); });
  // The probe arriving proves that the first run has already read the settings naming "slow".
  // Saving before that could let both runs load "fast".
  async::test::wait_until([this] { return !fake_.requests().empty(); }, "the slow probe");
  save_models({ollama("fast")});
  // Has to wait for the first run. If they overlapped, this quick one could finish first and then
  // be overwritten by the slow one.
  auto second = h_.call("llm_initialize");
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.has_value());

  EXPECT_EQ(call("llm_is_ok")["data"]["default_model"], "model-fast");
  const auto events = status_events();
  // Both runs report, in the order they were started: the slow model first, although its probe
  // took longer.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["default_model"], "model-slow");
  EXPECT_EQ(events[1]["default_model"], "model-fast");
}

// --- why a model was disabled ----------------------------------------------------------

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// A server context whose certificate signs itself, as a home server's often does.
std::unique_ptr<SSL_CTX, SslCtxFree> self_signed_context() {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from now for one day, so that the dates give the client no other reason to refuse the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // The first -1 lets OpenSSL measure the string; the second appends the entry to the name.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Using the subject as issuer, together with signing by the certificate's own key below, is what
  // makes it self-signed.
  X509_set_issuer_name(cert, name);
  // X509_sign returns the signature's length, so success is any value above 0, while the two
  // SSL_CTX calls return exactly 1. The chain stops at the first step that fails.
  const bool made = key != nullptr && X509_sign(cert, key, EVP_sha256()) > 0 &&
                    SSL_CTX_use_certificate(ctx.get(), cert) == 1 && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
  if (!made) ADD_FAILURE() << "could not make the self-signed certificate";
  // The context holds its own references to the certificate and the key, so releasing them here
  // does not invalidate it.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// A port of 127.0.0.1 bound but not listening: connecting to it is refused, and no other
// process can take it while the test runs.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then reads back which port it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "could not bind a port";
    }
    // The kernel fills in the port in network byte order, so it is converted before being printed
    // into a URL.
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time and give up the port while the other
  // object still counts on it.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The four provider kinds as a settings entry points them at `base`.
struct ProviderKind {
  std::string tag;
  bool posts;          // Azure and Ollama probe with a chat request, whose error body is read
  std::string secret;  // the credential it sends, "" for none
  std::function<std::string(const std::string& id)> probe;  // the path after `base` the probe asks for
  std::function<Json(const std::string& base, const std::string& id)> config;
};

// Crosses four ways to fail with the four provider kinds, which makes sixteen failing entries, and
// adds one healthy entry at the end. The same reason must appear in the log, in the page event and
// in llm_is_ok, and the credential in neither log nor event.
TEST_F(LLMCommands, EveryFailedHealthCheckSaysWhyInTheLogTheEventAndTheStatus) {
  const std::string key = "sk-live-0123456789abcdef";
  const std::vector<ProviderKind> kinds = {
      {"openai", false, key, [](const std::string&) { return "/models"; },
       [&](const std::string& base, const std::string&) { return Json{{"api_key", key}, {"base_url", base}}; }},
      {"azure", true, key, [](const std::string& id) { return "/openai/deployments/model-" + id + "/chat/completions"; },
       [&](const std::string& base, const std::string& id) {
         return Json{{"api_key", key}, {"deployment_name", "model-" + id}, {"endpoint", base}};
       }},
      {"ollama", true, "", [](const std::string&) { return "/api/chat"; },
       [](const std::string& base, const std::string& id) { return Json{{"base_url", base}, {"model", "model-" + id}}; }},
      {"wendrel", false, key, [](const std::string&) { return "/health"; },
       [&](const std::string& base, const std::string& id) {
         return Json{{"auth_token", key}, {"base_url", base}, {"model", "model-" + id}};
       }},
  };
  // One connection per provider kind for each of the two listening servers.
  const int probes = static_cast<int>(kinds.size());
  auto tls = self_signed_context();
  // The handler does nothing because the client rejects the certificate during the handshake and
  // sends no request.
  net::test::ScriptServer self_signed([](net::test::Peer&) {}, probes, tls.get());
  // A plain HTTP server answers the TLS greeting with a 400 of its own.
  net::test::ScriptServer plain(
      [](net::test::Peer& peer) {
        // The client expects a TLS record and finds the letters of "HTTP" where the version
        // belongs, which OpenSSL reports as a wrong version number.
        peer.write("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        // Waits for the client to hang up, so that this side does not close the connection while
        // the answer is still being read.
        peer.wait_closed();
      },
      probes);
  RefusingPort refusing;
  const auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };

  struct Failure {
    std::string label;  // also the id's suffix
    std::string base;
    // Takes the kind because the 401 text differs by provider; the connection failures ignore it.
    std::function<std::string(const ProviderKind&)> reason;
  };
  const std::vector<Failure> failures = {
      {"self-signed", "https://" + at(self_signed.port()),
       [&](const ProviderKind&) {
         return "HTTP request error: TLS handshake with " + at(self_signed.port()) +
                " failed: certificate verify failed (SSL routines) (self-signed certificate)";
       }},
      {"https-to-http", "https://" + at(plain.port()),
       [&](const ProviderKind&) {
         return "HTTP request error: TLS handshake with " + at(plain.port()) + " failed: wrong version number (SSL routines)";
       }},
      {"refused", "http://" + at(refusing.port()),
       [&](const ProviderKind&) { return "HTTP request error: connecting to " + at(refusing.port()) + " failed: Connection refused"; }},
      {"unauthorized", fake_.url(""),
       [](const ProviderKind& kind) {
         // The POST probes read the body, which echoes the key; the GET probes stop at the status.
         std::string text = "Configuration error: API error 401 Unauthorized";
         // Ollama has no key to echo, so its text ends after "accepted". Azure's body repeats the
         // key, which must come out as "***".
         if (kind.posts) text += kind.secret.empty() ? ": key not accepted" : ": key not accepted: ***";
         return text;
       }},
  };

  // The entries and both expected lists grow in the same loop. The models are probed in settings
  // order, so the lists match by position as well as by content.
  std::vector<settings::ModelConfig> entries;
  Json disabled = Json::array();
  std::vector<std::string> warnings;
  for (const auto& failure : failures) {
    for (const auto& kind : kinds) {
      // For example "azure-refused". The id is also the path after the base address, which ties
      // each scripted 401 to a single entry.
      const std::string id = kind.tag + "-" + failure.label;
      const std::string base = failure.base + "/" + id;
      entries.push_back(entry(id, kind.tag, kind.config(base, id)));
      // The other failures never reach the fake provider, so a reply queued for them would stay
      // unused.
      if (failure.label == "unauthorized") {
        fake_.push(FakeReply::text("key not accepted" + (kind.secret.empty() ? "" : ": " + kind.secret), 401)
                       .on("/" + id + kind.probe(id)));
      }
      const std::string reason = failure.reason(kind);
      disabled.push_back(Json{{"id", id}, {"name", "Entry " + id}, {"provider", kind.tag}, {"reason", reason}});
      // The OpenAI config carries no model name, so its warning uses the entry's name; the others
      // use "model-" and the id.
      const std::string model_name = kind.tag == "openai" ? "Entry " + id : "model-" + id;
      warnings.push_back("Model " + model_name + " health check error: " + reason + " - disabling");
    }
  }
  // Placed last so that it is reached only if none of the sixteen failures ends the run.
  entries.push_back(ollama("h"));
  fake_.push(ollama_healthy("h"));
  save_models(entries);

  LogCapture log;
  // Seventeen probes one after another, eight of them TLS handshakes whose clients each load
  // the system's trust store: about 4 s here, half a minute on a loaded two-core machine
  // under the sanitizers. The guard only catches a hang.
  const auto reply = h_.call("llm_initialize", Json::object(), "main", 90s);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, envelope("LLM reinitialized successfully"));
  const auto out = log.text();
  // Comparing the complete list proves the order and also that the service logged no further
  // warnings.
  EXPECT_EQ(testing::messages(out, " WARN", "velkin_lib::llm::service"), warnings) << out;
  EXPECT_EQ(out.find(key), std::string::npos) << out;

  // The healthy model is loaded all the same.
  const auto status = call("llm_is_ok");
  EXPECT_EQ(status, envelope(Json{{"default_model", "model-h"},
                                  {"disabled_models", disabled},
                                  {"enabled_models_count", 1},
                                  {"ok", true},
                                  {"provider", "ollama"}}));
  const auto events = status_events();
  ASSERT_EQ(events.size(), 1u);
  // enabled_models is 17 here, counted before the checks, while enabled_models_count above is 1,
  // counted after them.
  EXPECT_EQ(events[0], (Json{{"component", "llm"},
                             {"default_model", "model-h"},
                             {"disabled_models", disabled},
                             {"enabled_models", entries.size()},
                             {"provider", "ollama"},
                             {"status", "ok"}}));
  EXPECT_EQ(events[0].dump().find(key), std::string::npos);
}

// Adds a loaded model and a valid argument set, so that a test states only what it changes.
class FormatResult : public LLMCommands {
 protected:
  // Goes through the settings and llm_initialize as a page would, then clears the recorded probe
  // so that later requests can be counted from zero.
  void make_usable() {
    save_models({ollama("h")});
    fake_.push(ollama_healthy("h"));
    ASSERT_EQ(call("llm_initialize"), envelope("LLM reinitialized successfully"));
    fake_.reset();
  }
  // A complete, valid set of arguments. Keys in `extra` replace those of the same name or are
  // added: passing resultData as 5 overrides the string, attachedFiles comes on top. It cannot
  // remove a key.
  static Json args(Json extra = Json::object()) {
    Json a{{"toolName", "echo"}, {"userQuery", "say hi"}, {"resultData", "{\"text\":\"hi\"}"},
           {"parametersUsed", Json{{"text", "hi"}}}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
};

TEST_F(FormatResult, WithoutAUsableModelNothingIsSent) {
  LogCapture log;
  // The refusal has no "Failed to format result" prefix, because no formatting was tried.
  EXPECT_EQ(call("llm_format_result", args()), failure("LLM service not ok"));
  EXPECT_TRUE(testing::logged(log.text(), "ERROR", "velkin_lib::llm::commands", "LLM service not ok"));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(FormatResult, AnswersTheModelsTextAsItStands) {
  make_usable();
  // The newlines and spaces around the text are there to show that the answer is not trimmed.
  fake_.push(FakeReply::json(ollama_answer("\n  Echo said **hi**.  \n")).on("/h/api/chat"));
  // The additional attachedFiles key is accepted, and the full comparison of the prompt below
  // shows that it leaves no trace there.
  EXPECT_EQ(call("llm_format_result", args(Json{{"attachedFiles", Json::array({Json{{"path", "/x"}, {"name", "x"}}})}})),
            envelope("\n  Echo said **hi**.  \n"));
  const auto sent = fake_.requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto messages = Json::parse(sent[0].body).at("messages");
  // Two messages go out, and the second carries the filled-in prompt checked next.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["content"], "Tool echo ran for \"say hi\" and gave:\n{\"text\":\"hi\"}\n\nAnswer in plain text.");
}

TEST_F(FormatResult, FailuresAreReportedInsideTheEnvelope) {
  make_usable();
  fake_.push(FakeReply::text("quota exceeded", 429).on("/h/api/chat"));
  LogCapture log;
  // The page gets the error without the tool's name; the log line adds "for tool echo".
  EXPECT_EQ(call("llm_format_result", args()),
            failure("Failed to format result: Configuration error: API error 429 Too Many Requests: quota exceeded"));
  EXPECT_TRUE(testing::logged(log.text(), "ERROR", "velkin_lib::llm::commands",
                              "Failed to format result for tool echo: Configuration error: API error 429 Too Many "
                              "Requests: quota exceeded"));
}

TEST_F(FormatResult, ArgumentsAreDecodedBeforeAnythingRuns) {
  // Written out in full because args() always includes parametersUsed, the key that has to be
  // missing here.
  auto missing = h_.call("llm_format_result", Json{{"toolName", "echo"}, {"userQuery", "q"}, {"resultData", "d"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "invalid args `parametersUsed` for command `llm_format_result`: command llm_format_result missing required "
            "key parametersUsed");
  auto mistyped = h_.call("llm_format_result", args(Json{{"resultData", 5}}));
  ASSERT_FALSE(mistyped.has_value());
  // rfind with position 0 is a prefix test: the command and argument are fixed, the decoder's own
  // wording after them is left open.
  EXPECT_EQ(mistyped.error().rfind("invalid args `resultData` for command `llm_format_result`: ", 0), 0u);
}

}  // namespace
}  // namespace velkin::llm
