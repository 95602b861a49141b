/*
 * Serves the page's commands that read, replace, reset and change the stored settings. Each
 * command hands a body to `with_manager`, which runs it on the settings store under the settings
 * lock, and turns a store error into text for the caller. A field update loads the settings,
 * changes that copy through the section's updater, saves it, broadcasts the section and answers
 * with the whole settings. The order matters: an error at one step returns before the next, so a
 * value that cannot be decoded is neither saved nor broadcast.
 */
#include "settings/commands.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/runtime.hpp"

#include "settings/events.hpp"
#include "settings/field_updaters.hpp"
#include "settings/hooks.hpp"
#include "settings/state.hpp"
#include "utils/redact.hpp"
#include "utils/utf8.hpp"

namespace velkin::settings {

namespace commands {
// The target the log macros in this namespace pick up by name.
inline constexpr std::string_view kLogTarget = "velkin_lib::settings::commands";

using framework::AppHandle;
template <class T>
using Result = tl::expected<T, std::string>;
using StatePtr = std::shared_ptr<SettingsState>;

// Reading also broadcasts: all seven section events go out before the reply, so listeners get the
// same values as the caller.
async::Task<Result<Json>> settings_get(AppHandle* app, StatePtr state) {
  LOG_DEBUG("Getting settings");
  auto body = [app](const SettingsManager& store) -> Result<Json> {
    auto loaded = store.load_settings();
    if (!loaded) return tl::unexpected(loaded.error().to_string());
    LOG_DEBUG("Emitting section-specific events after get");
    emit_section_specific_events(*app, *loaded, "all");
    return loaded->to_json();
  };
  co_return co_await with_manager(*state, body);
}

async::Task<Result<void>> settings_save(SettingsData settings, AppHandle* app, StatePtr state) {
  LOG_INFO("Saving settings");
  // `settings` can be captured by reference because it is a by-value parameter: it lives in the
  // coroutine's frame until the awaited body has finished.
  auto body = [&settings, app](const SettingsManager& store) -> Result<void> {
    LOG_DEBUG("Saving settings to file");
    // Saved before broadcasting, so that listeners never hear of settings the store failed to
    // keep.
    if (auto saved = store.save_settings(settings); !saved) return tl::unexpected(saved.error().to_string());
    LOG_DEBUG("Emitting section-specific events after save");
    emit_section_specific_events(*app, settings, "all");
    return {};
  };
  auto result = co_await with_manager(*state, body);
  if (result) LOG_INFO("Settings saved successfully");
  co_return result;
}

async::Task<Result<Json>> settings_reset(AppHandle* app, StatePtr state) {
  LOG_INFO("Resetting settings to defaults");
  auto body = [app](const SettingsManager& store) -> Result<Json> {
    LOG_DEBUG("Resetting settings to default values");
    // The store returns the defaults it has reset to, and those same values feed both the events
    // and the reply, with no second load.
    auto defaults = store.reset_to_defaults();
    if (!defaults) return tl::unexpected(defaults.error().to_string());
    LOG_DEBUG("Emitting section-specific events after reset");
    emit_section_specific_events(*app, *defaults, "all");
    return defaults->to_json();
  };
  auto result = co_await with_manager(*state, body);
  if (result) LOG_INFO("Settings reset to defaults completed");
  co_return result;
}

async::Task<Result<std::string>> settings_get_path(StatePtr state) {
  LOG_DEBUG("Getting settings file path");
  auto body = [](const SettingsManager& store) -> Result<std::string> {
    // The path may hold bytes that are not UTF-8; the lossy conversion gives the reply valid text,
    // which may then differ from the real path.
    auto text = utils::lossy_utf8(store.settings_path().string());
    LOG_TRACE("Settings path: {}", text);
    return text;
  };
  co_return co_await with_manager(*state, body);
}

using Updater = UpdateResult (*)(std::string_view, const Json&, SettingsData&);

// One section whose fields need nothing beyond load, update, save and broadcast. The received name
// and the broadcast name are kept apart because they can differ.
struct PlainSection {
  std::string_view name;  // as received
  Updater updater;
  std::string_view event_section;
};

// The script section is accepted under two spellings, but its event is listed only as
// "script_run". An update to "scriptRun" therefore broadcasts as "script_run"; passing the
// received name on would match no event and emit nothing.
constexpr PlainSection kPlainSections[] = {
    {"general", &update_general_field, "general"},
    {"appearance", &update_appearance_field, "appearance"},
    {"advanced", &update_advanced_field, "advanced"},
    {"scriptRun", &update_script_run_field, "script_run"},
    {"script_run", &update_script_run_field, "script_run"},
};

// Runs after the command has answered, so its outcome can only be logged. `hooks` is taken by
// value to keep the hooks alive across the wait.
async::Task<void> rebuild_models(AppHandle* app, std::shared_ptr<ServiceHooks> hooks) {
  // Starts as the error, so absent hooks or an unset `reinitialize_llm` are logged the same way as
  // a rebuild that failed.
  Result<void> rebuilt = tl::unexpected(std::string("LLM service is not available"));
  if (hooks && hooks->reinitialize_llm) rebuilt = co_await hooks->reinitialize_llm(*app);
  if (rebuilt) {
    LOG_INFO("LLM service reinitialized successfully after model changes");
  } else {
    LOG_ERROR("Failed to reinitialize LLM service after model changes: {}", rebuilt.error());
  }
}

// The llm and mcp sections: the same steps, then a model rebuild after a model-list change.
async::Task<Result<Json>> settings_update_async_field(AppHandle* app, StatePtr state, std::string section,
                                                      std::string key, Json value,
                                                      std::shared_ptr<ServiceHooks> hooks) {
  // Both parts must match: "llm" with "requestTimeout" saves without a rebuild, and so does any
  // "mcp" field.
  const bool models_changed = section == "llm" && key == "models";
  auto body = [&](const SettingsManager& store) -> Result<Json> {
    auto settings = store.load_settings();
    if (!settings) return tl::unexpected(settings.error().to_string());
    // The caller sends only "llm" and "mcp" here. Any other section would be handled as "llm", so
    // a new one needs its own branch.
    auto updated = section == "mcp" ? update_mcp_field(key, value, *settings) : update_llm_field(key, value, *settings);
    if (!updated) return tl::unexpected(std::move(updated.error()));
    LOG_DEBUG("Saving updated {} settings", section);
    if (auto saved = store.save_settings(*settings); !saved) return tl::unexpected(saved.error().to_string());
    LOG_DEBUG("Emitting section-specific event for: {}", section);
    emit_section_specific_events(*app, *settings, section);
    LOG_INFO("{} settings field updated successfully: {}", section, key);
    return settings->to_json();
  };
  auto reply = co_await with_manager(*state, body);
  // A failed update leaves the stored model list as it was, so there is nothing to rebuild for.
  if (!reply || !models_changed) co_return reply;

  // The rebuild health-checks every model, which can take many seconds; the page has its
  // answer once the settings are saved, and hears of the models through
  // "llm-status-changed". The rebuild takes the settings lock itself, so it runs after
  // ours is released.
  LOG_INFO("Models changed, reinitializing LLM service");
  const auto executor = co_await boost::asio::this_coro::executor;
  // Posted, so that it starts after this command has answered rather than inline in it.
  boost::asio::post(executor, [executor, app, hooks = std::move(hooks)]() mutable {
    // The lambda is `mutable` so that `hooks` can be moved on into the rebuild. `app` is a plain
    // pointer and must stay valid until the rebuild ends, well after this command has returned.
    async::spawn(executor, rebuild_models(app, std::move(hooks)), "LLM service rebuild");
  });
  co_return reply;
}

async::Task<Result<Json>> settings_update_field(std::string section, std::string key, Json value, AppHandle* app,
                                                StatePtr state, std::shared_ptr<ServiceHooks> hooks) {
  // Logged before anything is checked, so section and key are clipped as received and the value
  // goes through `describe_value`, which hides credentials.
  LOG_DEBUG("Updating settings field: {}.{} = {}", utils::clip_for_log(section), utils::clip_for_log(key),
            describe_value(key, value));
  // These two leave before the table lookup, which does not list them.
  if (section == "llm" || section == "mcp") {
    co_return co_await settings_update_async_field(app, std::move(state), section, key, std::move(value),
                                                   std::move(hooks));
  }
  auto body = [&](const SettingsManager& store) -> Result<Json> {
    auto settings = store.load_settings();
    if (!settings) return tl::unexpected(settings.error().to_string());
    const PlainSection* target = nullptr;
    for (const auto& s : kPlainSections) {
      // The names in the table are distinct, so at most one entry matches and running on to the
      // end changes nothing.
      if (s.name == section) target = &s;
    }
    // The section is checked after the load, so when the settings cannot be loaded that error is
    // reported even for an unknown section.
    if (target == nullptr) return tl::unexpected("Unknown settings section: " + utils::clip_for_log(section));
    // The updater works on the loaded copy. Returning here drops that copy and leaves the stored
    // settings untouched.
    if (auto updated = target->updater(key, value, *settings); !updated) return tl::unexpected(std::move(updated.error()));
    LOG_DEBUG("Saving updated settings");
    if (auto saved = store.save_settings(*settings); !saved) return tl::unexpected(saved.error().to_string());
    LOG_DEBUG("Emitting section-specific event for: {}", section);
    emit_section_specific_events(*app, *settings, target->event_section);
    LOG_INFO("Settings field updated successfully: {}.{}", section, key);
    return settings->to_json();
  };
  co_return co_await with_manager(*state, body);
}

}  // namespace commands

// The bindings after each function pointer fill its parameters in order, so changing a command's
// signature means changing its entry here too. Hooks are bound with `maybe_state` because the
// commands cope with a null pointer.
void register_settings_commands(dispatch::CommandTable& table) {
  using namespace dispatch;
  const auto settings_state = [] { return state<SettingsState>("settingsState"); };
  table.add_task("settings_get", &commands::settings_get, app(), settings_state());
  table.add_task("settings_save", &commands::settings_save, arg<SettingsData>("settings"), app(), settings_state());
  table.add_task("settings_update_field", &commands::settings_update_field, arg<std::string>("section"),
                 arg<std::string>("key"), arg<Json>("value"), app(), settings_state(), maybe_state<ServiceHooks>());
  table.add_task("settings_reset", &commands::settings_reset, app(), settings_state());
  table.add_task("settings_get_path", &commands::settings_get_path, settings_state());
}

}  // namespace velkin::settings
