/*
 * Keeps one runtime per language and passes each request to the runtime registered for its
 * language. Lookups go through `runtime`, whose null becomes an error result in `execute_script`.
 */
#include "script_run/manager.hpp"

namespace velkin::script_run {

// `runtime` must not be null: its language is read here, before the move empties the pointer.
void RuntimeManager::register_runtime(std::unique_ptr<ScriptRun> runtime) {
  const auto language = runtime->language();
  runtimes_[language] = std::move(runtime);
}

async::Task<tl::expected<ScriptResult, ScriptRunError>> RuntimeManager::execute_script(ScriptRequest request) const {
  auto* runtime = this->runtime(request.language);
  if (runtime == nullptr) {
    co_return tl::unexpected(ScriptRunError::runtime_not_available(std::string(language_text(request.language))));
  }
  auto run = runtime->execute(std::move(request));
  co_return co_await std::move(run);
}

std::vector<ScriptLanguage> RuntimeManager::available_runtimes() const {
  std::vector<ScriptLanguage> out;
  out.reserve(runtimes_.size());
  for (const auto& [language, runtime] : runtimes_) out.push_back(language);
  return out;
}

// Probes run in sequence across suspensions, so nothing may be registered meanwhile: an insertion
// can rehash the map and invalidate the loop's iterator.
async::Task<std::vector<std::pair<ScriptLanguage, bool>>> RuntimeManager::health_check_all() const {
  std::vector<std::pair<ScriptLanguage, bool>> out;
  for (const auto& [language, runtime] : runtimes_) {
    auto healthy = co_await runtime->health_check();
    out.emplace_back(language, healthy && *healthy);
  }
  co_return out;
}

ScriptRun* RuntimeManager::runtime(ScriptLanguage language) const {
  auto it = runtimes_.find(language);
  return it == runtimes_.end() ? nullptr : it->second.get();
}

}  // namespace velkin::script_run
