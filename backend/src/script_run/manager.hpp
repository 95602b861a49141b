#pragma once
// The registry of script runtimes: one per language.

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "script_run/runtime.hpp"

namespace velkin::script_run {

class RuntimeManager {
 public:
  // Stores `runtime` under its language, replacing (and destroying) one stored before.
  void register_runtime(std::unique_ptr<ScriptRun> runtime);

  // The runtime of the request's language runs it; `RuntimeNotAvailable` naming the
  // language when there is none.
  async::Task<tl::expected<ScriptResult, ScriptRunError>> execute_script(ScriptRequest request) const;

  // The registered languages, in the map's order (which callers must not rely on).
  std::vector<ScriptLanguage> available_runtimes() const;

  // Every runtime's probe, one after another; a probe error counts as not healthy.
  async::Task<std::vector<std::pair<ScriptLanguage, bool>>> health_check_all() const;

  // The runtime of `language`, or null.
  ScriptRun* runtime(ScriptLanguage language) const;

 private:
  std::unordered_map<ScriptLanguage, std::unique_ptr<ScriptRun>> runtimes_;
};

}  // namespace velkin::script_run
