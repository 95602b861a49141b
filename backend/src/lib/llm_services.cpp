// The language-model service's start-up step, as the shell calls it.
#include "lib/services.hpp"
#include "llm/startup.hpp"

namespace velkin::lib {

StartupServices with_llm_services(StartupServices services) {
  services.initialize_llm_from_settings = [](framework::AppHandle& app, const dispatch::StateRegistry& states) {
    return llm::initialize_llm_from_settings(app, states.get<llm::LLMAppState>(), states.get<settings::SettingsState>(),
                                             states.get<settings::InstallationSettings>());
  };
  return services;
}

}  // namespace velkin::lib
