/*
 * Offers the prompt functions as named commands in a dispatch table. Two commands need only the
 * category list; the others take the settings lock, check that a manager is present and leave the
 * work to `prompt_service`. Registration at the end ties each command name to its coroutine and
 * states where the parameters come from: the call's arguments, the shared settings state or the
 * app handle. Those sources must stand in the order of the coroutine's parameters.
 */
#include "settings/prompt_commands.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "llm/prompts.hpp"
#include "settings/commands.hpp"
#include "settings/prompt_service.hpp"
#include "settings/state.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::settings {

namespace prompt_commands {
namespace {

constexpr std::string_view kLogTarget = "velkin_lib::settings::commands";

using llm::PromptCategory;
using AppPtr = framework::AppHandle*;
using StatePtr = std::shared_ptr<SettingsState>;
template <class R>
using Result = tl::expected<R, std::string>;

// The store commands take the settings lock themselves; an empty slot is answered
// without a log line of theirs.
const std::string kNotInitialized = "Settings manager not initialized";

async::Task<std::vector<std::string>> get_prompt_categories() {
  LOG_DEBUG("Getting available prompt categories");
  std::vector<std::string> names;
  std::string listed;
  for (const auto c : PromptCategory::all()) {
    const auto name = PromptCategory(c).as_str();
    // The quoted, comma-separated text serves only the trace line; the command returns `names`.
    listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ", ", name);
    names.emplace_back(name);
  }
  LOG_TRACE("Available prompt categories: [{}]", listed);
  co_return names;
}

async::Task<Result<bool>> is_prompt_customizable(std::string category) {
  LOG_DEBUG("Checking if prompt category is customizable: {}", utils::clip_for_log(category));
  const auto parsed = PromptCategory::from_str(category);
  if (!parsed) {
    std::string message = "Unknown prompt category: " + utils::clip_for_log(category);
    LOG_ERROR("{}", message);
    co_return tl::unexpected(std::move(message));
  }
  // Two known categories are fixed and every other known one can be customized. An unknown name is
  // an error above, not `false`.
  const bool customizable = *parsed != PromptCategory::System && *parsed != PromptCategory::AppAnalysis;
  LOG_TRACE("Category '{}' is customizable: {}", category, customizable);
  co_return customizable;
}

// The parameters are taken by value because the coroutine can suspend at the lock, when references
// to the caller's arguments could already be gone. The shared pointer also keeps the mutex alive
// for as long as the guard holds it.
async::Task<Result<Json>> get_custom_prompt(std::string category, StatePtr state) {
  LOG_DEBUG("Getting custom prompt for category: {}", utils::clip_for_log(category));
  auto guard = co_await state->mutex().lock();
  // Tested after the lock is taken, so the manager that is checked is the one used below.
  if (!state->manager()) co_return tl::unexpected(kNotInitialized);
  auto found = prompt_service::get_custom_prompt(*state->manager(), category);
  if (!found) co_return tl::unexpected(std::move(found.error()));
  // There are two layers: the outer one carries a failure, handled above, and the inner one may be
  // empty. Having no custom prompt is therefore answered with JSON null, not with an error.
  co_return *found ? (*found)->to_json() : Json(nullptr);
}

async::Task<Result<void>> save_custom_prompt(std::string category, llm::PromptTemplate tmpl, StatePtr state,
                                             AppPtr app) {
  LOG_DEBUG("Saving custom prompt for category: {}", utils::clip_for_log(category));
  // The guard lives until the coroutine ends, so the whole service call runs under the lock, as
  // SettingsManager demands of its callers.
  auto guard = co_await state->mutex().lock();
  if (!state->manager()) co_return tl::unexpected(kNotInitialized);
  // `app` is a plain pointer used after a possible suspension, so the handle must outlive the
  // command. The same holds for delete and reset below.
  co_return prompt_service::save_custom_prompt(*state->manager(), *app, category, tmpl);
}

async::Task<Result<void>> delete_custom_prompt(std::string category, StatePtr state, AppPtr app) {
  LOG_DEBUG("Deleting custom prompt for category: {}", utils::clip_for_log(category));
  auto guard = co_await state->mutex().lock();
  if (!state->manager()) co_return tl::unexpected(kNotInitialized);
  co_return prompt_service::delete_custom_prompt(*state->manager(), *app, category);
}

async::Task<Result<void>> reset_prompt_to_default(std::string category, StatePtr state, AppPtr app) {
  LOG_DEBUG("Resetting prompt to default for category: {}", utils::clip_for_log(category));
  auto guard = co_await state->mutex().lock();
  if (!state->manager()) co_return tl::unexpected(kNotInitialized);
  // Differs from the delete command only in the service function it calls; the service's error
  // text is returned unchanged.
  co_return prompt_service::reset_prompt_to_default(*state->manager(), *app, category);
}

async::Task<Result<std::map<std::string, std::string>>> get_default_prompt_templates(PromptsDirSource dir,
                                                                                     StatePtr state) {
  LOG_DEBUG("Getting default prompt templates");
  {
    // Only the store's presence is checked; the prompt files are read without the lock.
    auto guard = co_await state->mutex().lock();
    // Returning from inside the block releases the lock as well.
    if (!state->manager()) co_return tl::unexpected(kNotInitialized);
  }
  // The folder is looked up only after the lock is released. A failed lookup is passed to the
  // service as it is.
  co_return prompt_service::get_default_prompt_templates(dir());
}

}  // namespace
}  // namespace prompt_commands

void register_prompt_commands(dispatch::CommandTable& table, PromptsDirSource prompts_dir) {
  namespace pc = prompt_commands;
  // These two are factories, so each registration below gets a descriptor of its own instead of
  // sharing one.
  const auto category = [] { return dispatch::arg<std::string>("category"); };
  const auto state = [] { return dispatch::state<SettingsState>("settingsState"); };

  table.add_task("settings_get_prompt_categories", &pc::get_prompt_categories);
  table.add_task("settings_is_prompt_customizable", &pc::is_prompt_customizable, category());
  table.add_task("settings_get_custom_prompt", &pc::get_custom_prompt, category(), state());
  // Callers send the prompt under the name "template"; the parameter is called `tmpl` because
  // `template` is a C++ keyword.
  table.add_task("settings_save_custom_prompt", &pc::save_custom_prompt, category(),
                 dispatch::arg<llm::PromptTemplate>("template"), state(), dispatch::app());
  table.add_task("settings_delete_custom_prompt", &pc::delete_custom_prompt, category(), state(), dispatch::app());
  table.add_task("settings_reset_prompt_to_default", &pc::reset_prompt_to_default, category(), state(), dispatch::app());
  // The lambda is not a coroutine itself: it copies `dir` into the parameters of the one it
  // starts, so the running task does not depend on the lambda's captures.
  table.add_task(
      "settings_get_default_prompt_templates",
      [dir = std::move(prompts_dir)](pc::StatePtr s) { return pc::get_default_prompt_templates(dir, std::move(s)); },
      state());
}

// Passes the function, not its result, so a folder that cannot be found does not disturb
// registration and shows up only when the command runs.
void register_prompt_commands(dispatch::CommandTable& table) { register_prompt_commands(table, &utils::get_prompts_dir); }

}  // namespace velkin::settings
