// settings_save_loop <folder>: saves a settings document into <folder> over and over until
// it is killed. The file store's suite kills it mid-save.
#include <cstdint>
#include <filesystem>
#include <string>

#include "settings/manager.hpp"

int main(int argc, char** argv) {
  using namespace velkin::settings;
  if (argc != 2) return 2;
  auto store = SettingsManager::create_in(std::filesystem::path(argv[1]));
  if (!store) return 1;
  auto doc = SettingsData::defaults();
  ModelConfig model;
  model.id = "m";
  model.name = "Work";
  model.provider = "openai";
  model.enabled = true;
  model.config = velkin::json::Json{{"api_key", "sk-killed-mid-save"}};
  doc.llm.models.push_back(model);
  // A small document: most of each save is then the flush to disk, while the temporary
  // file exists.
  for (std::uint32_t i = 0;; ++i) {
    doc.advanced.max_results = i;
    if (!store->save_settings(doc)) return 1;
  }
}
