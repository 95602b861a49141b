#pragma once
// The language-model state shared by the commands and the start-up: the one
// `LLMService` of the run, in shared ownership (the application catalogue's discovery
// keeps a handle of the service itself), and the lock that puts model start-ups in a row.
//
// Created once by the set-up hook and registered under the argument key `llmState`;
// never replaced.

#include <memory>

#include "async/mutex.hpp"
#include "llm/service.hpp"
#include "utils/logging.hpp"

namespace velkin::llm {

class LLMAppState {
 public:
  static constexpr std::string_view kLogTarget = "velkin_lib::llm";

  // A state over a new service whose prompts come from beside the executable.
  static std::shared_ptr<LLMAppState> create() {
    LOG_DEBUG("Creating new LLMAppState");
    auto state = std::make_shared<LLMAppState>(LLMService::create());
    LOG_INFO("LLMAppState created successfully");
    return state;
  }
  explicit LLMAppState(std::shared_ptr<LLMService> service) : service_(std::move(service)) {}

  // Never null.
  const std::shared_ptr<LLMService>& service() const { return service_; }

  // Held by a model start-up from reading the settings to its status event, so that
  // start-ups run one at a time in the order they began and an older one never finishes
  // last with stale models.
  async::Mutex& initialization_mutex() { return initialization_mutex_; }

 private:
  std::shared_ptr<LLMService> service_;
  async::Mutex initialization_mutex_;
};

}  // namespace velkin::llm
