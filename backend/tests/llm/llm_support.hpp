#pragma once
// What the language-model suites share: their log lines on standard output, a prompts
// folder of known texts, models pointed at the fake provider, and driving coroutines.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "async/drive.hpp"
#include "llm/types.hpp"
#include "support/command_harness.hpp"
#include "support/fake_provider.hpp"
#include "support/stdout_logs.hpp"
#include "utils/logging.hpp"

namespace velkin::llm::testing {

using velkin::testing::FakeProvider;
using velkin::testing::FakeReply;

// Every level of the system's own targets.
inline constexpr const char* kLogFilter = "velkin_lib=trace";

// Standard output from construction to `text()`, with this suite's log filter.
class LogCapture : public velkin::testing::StdoutLogCapture {
 public:
  LogCapture() : StdoutLogCapture(kLogFilter) {}
};

// The messages of the record lines at `level` of `target`, in order.
inline std::vector<std::string> messages(const std::string& out, std::string_view level, std::string_view target) {
  return velkin::testing::log_messages(out, level, target);
}

inline bool logged(const std::string& out, std::string_view level, std::string_view target, std::string_view message) {
  for (const auto& m : messages(out, level, target)) {
    if (m == message) return true;
  }
  return false;
}

// The nine prompt files with small distinct texts.
struct PromptFolder {
  PromptFolder() {
    std::filesystem::create_directory(dir());
    for (const auto& [name, text] : files()) velkin::testing::write_file(dir() / name, text);
  }
  static std::vector<std::pair<std::string, std::string>> files() {
    return {
        {"system.prompt", "You are Velkin."},
        {"tool-suggestion.prompt", "Tools: {tool_descriptions}\nInput: {user_input}"},
        {"result-analysis.prompt", "Tool {tool_name} ran for \"{user_query}\" and gave:\n{result_data}"},
        {"script-run.prompt", "Write {language} for {user_query}"},
        {"app-analysis.prompt", "Classify {app_names}"},
        {"tool-suggestion-response.prompt", "Answer JSON."},
        {"result-analysis-response.prompt", "Answer in plain text."},
        {"script-run-response.prompt", "Answer with code."},
        {"app-analysis-response.prompt", "Answer {\"applications\": []}."},
    };
  }
  std::filesystem::path dir() const { return tmp.path() / "prompts"; }
  velkin::testing::TempDir tmp;
};

inline ModelConfig make_model(std::string id, ProviderConfig provider, bool enabled = true,
                              std::optional<bool> is_default = std::nullopt) {
  ModelConfig m;
  m.id = id;
  m.name = "Model " + id;
  m.provider = std::move(provider);
  m.enabled = enabled;
  m.is_default = is_default;
  return m;
}

// An Ollama model whose health check and chat go to `<fake>/<id>/api/chat`.
inline ModelConfig ollama_at(const FakeProvider& fake, std::string id, bool enabled = true,
                             std::optional<bool> is_default = std::nullopt) {
  return make_model(id, OllamaConfig{fake.url("/" + id), "model-" + id, std::nullopt}, enabled, is_default);
}

// A healthy answer to the Ollama probe of `ollama_at(fake, id)`.
inline FakeReply ollama_healthy(const std::string& id) {
  return FakeReply::json(velkin::testing::ollama_answer("hi")).on("/" + id + "/api/chat");
}

template <class T>
T run(async::Runtime& runtime, async::Task<T> task) {
  return async::test::run_on(runtime.executor(), std::move(task));
}

}  // namespace velkin::llm::testing
