#pragma once
// The model start-up: builds the language-model service from the saved settings and tells
// every window the outcome through "llm-status-changed".
//
// Run by the services start-up task, by the command `llm_initialize` and after a change of
// `llm.models` (the settings store's `reinitialize_llm` hook). Each run is a complete
// rebuild: it reads the settings (holding the settings lock only while loading), builds
// every model entry (an entry that does not build is logged and left out), health-checks
// the enabled ones through `LLMService::initialize_with_models`, applies `requestTimeout`
// and `maxConversationHistory`, emits the event and logs the outcome. Runs hold the
// state's initialisation mutex throughout, so they happen one at a time, in the order
// they began.
//
// The event's payload (keys in byte order):
//   {"component": "llm", "default_model": <model name>, "disabled_models": [...],
//    "enabled_models": N, "provider": <tag>, "status": "ok"}
//                                            (default_model and provider only with a
//                                             current model)
//   {"component": "llm", "disabled_models": [...], "enabled_models": 0,
//    "message": "No healthy models are enabled. Please enable at least one model in settings.",
//    "status": "not_ok"}
// `enabled_models` of "ok" counts the enabled entries that built, before any check.
// `disabled_models` lists the enabled models whose health check failed, each
// {"id", "name", "provider", "reason"} (DisabledModel), so the page can say why.
//
// Log target "velkin_lib".

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "async/runtime.hpp"
#include "framework/app_handle.hpp"
#include "llm/state.hpp"
#include "settings/installation.hpp"
#include "settings/state.hpp"

namespace velkin::llm {

inline constexpr std::string_view kStatusEvent = "llm-status-changed";

// Success also when no model is healthy. Errors: "Settings manager not available" (no
// settings state, or no store in it), "LLM state not available", or the display text of
// the settings' load error; the service is then unchanged and no event is sent.
async::Task<tl::expected<void, std::string>> initialize_llm_from_settings(
    framework::AppHandle& app, std::shared_ptr<LLMAppState> llm, std::shared_ptr<settings::SettingsState> settings,
    std::shared_ptr<const settings::InstallationSettings> installation);

}  // namespace velkin::llm
