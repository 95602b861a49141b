/*
 * Turns the saved settings into a working model service and announces the outcome. Data runs one
 * way: the settings section, the built configs, the service, then a payload read back from the
 * service, so the event reflects what the health checks left. Until the service is touched a run
 * can end early with an error text; from then on an unhealthy outcome counts as success and shows
 * only in the event and the log.
 */
#include "llm/startup.hpp"

#include <algorithm>

#include "settings/llm_config.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"

namespace velkin::llm {
namespace {

using json::Json;

// The ok flag first, then the current model: another run may clear the model in between,
// which gives the "ok" form without a model.
async::Task<std::pair<bool, Json>> status_payload(const LLMService& service, std::size_t enabled_models) {
  // Keys are assigned in the byte order that the event promises, in both branches, so a new key
  // belongs at its sorted place.
  Json payload = Json::object();
  payload["component"] = "llm";
  auto disabled = to_json(co_await service.get_disabled_models());
  if (!co_await service.is_ok()) {
    payload["disabled_models"] = std::move(disabled);
    payload["enabled_models"] = 0;
    payload["message"] = "No healthy models are enabled. Please enable at least one model in settings.";
    payload["status"] = "not_ok";
    co_return std::pair{false, std::move(payload)};
  }
  // Both optional keys test this one copy, so they appear together or not at all.
  const auto current = co_await service.get_current_model();
  if (current) payload["default_model"] = current->model_name();
  payload["disabled_models"] = std::move(disabled);
  // With three enabled entries of which one fails its check, this says 3 and `disabled_models`
  // holds the one.
  payload["enabled_models"] = enabled_models;
  if (current) payload["provider"] = std::string(current->provider_type());
  payload["status"] = "ok";
  co_return std::pair{true, std::move(payload)};
}

}  // namespace

async::Task<tl::expected<void, std::string>> initialize_llm_from_settings(
    framework::AppHandle& app, std::shared_ptr<LLMAppState> llm, std::shared_ptr<settings::SettingsState> settings,
    std::shared_ptr<const settings::InstallationSettings> installation) {
  LOG_DEBUG("Initializing LLM from settings");
  // These checks come first because the mutex taken below lives inside `llm`.
  if (!llm) co_return tl::unexpected(std::string("LLM state not available"));
  if (!settings) co_return tl::unexpected(std::string("Settings manager not available"));
  // The hosted service's defaults; without the installation's file they are empty.
  const settings::InstallationSettings no_installation;
  // A reference, not a copy: `no_installation` and the shared pointer both live in the coroutine
  // frame, so it stays valid across every suspension below.
  const settings::InstallationSettings& defaults = installation ? *installation : no_installation;
  // From reading the settings to the event: a later run reads newer settings and ends later.
  auto in_turn = co_await llm->initialization_mutex().lock();

  // Declared outside the block so that the settings lock is released before the slow health checks
  // begin.
  settings::LLMSettings section;
  {
    auto guard = co_await settings->mutex().lock();
    if (!settings->manager()) co_return tl::unexpected(std::string("Settings manager not available"));
    auto loaded = settings->manager()->load_settings();
    if (!loaded) co_return tl::unexpected(loaded.error().to_string());
    section = std::move(loaded->llm);
  }

  std::vector<ModelConfig> built;
  for (const auto& entry : section.models) {
    auto config = settings::LLMConfigBuilder::build_from_settings(entry, defaults);
    if (!config) {
      LOG_ERROR("Failed to build config for model {}: {}", utils::clip_for_log(entry.name), config.error());
      // One bad entry does not cost the others. It appears only in the log, since
      // `disabled_models` covers failed health checks, not failed builds.
      continue;
    }
    LOG_DEBUG("Built config for model: {} (enabled: {})", utils::clip_for_log(config->name), config->enabled);
    built.push_back(std::move(*config));
  }
  // Counted here because `built` is moved into the service below.
  const auto enabled = static_cast<std::size_t>(
      std::count_if(built.begin(), built.end(), [](const ModelConfig& m) { return m.enabled; }));
  LOG_INFO("Loading {} model(s) into LLM service ({} enabled)", built.size(), enabled);

  auto& service = *llm->service();
  co_await service.initialize_with_models(std::move(built));
  // Applied even when no model is healthy. Until these two calls finish, readers can see the new
  // models with the previous timeout and history limit.
  co_await service.set_request_timeout(section.request_timeout);
  co_await service.set_max_conversation_history(static_cast<std::size_t>(section.max_conversation_history));

  auto [ok, payload] = co_await status_payload(service, enabled);
  // Sent while `in_turn` is still held, so the events of successive runs keep the order of the
  // runs.
  app.emit(kStatusEvent, payload);
  if (ok) {
    LOG_INFO("LLM service initialized successfully and is ok");
  } else {
    LOG_WARN("LLM service initialized but is not ok (no healthy enabled models)");
  }
  co_return tl::expected<void, std::string>{};
}

}  // namespace velkin::llm
