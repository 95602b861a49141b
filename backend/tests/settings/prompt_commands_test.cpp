/*
 * Calls the prompt commands by name through a command table, as a page would, and checks three
 * things: the reply or error text, the settings document on disk, and the events sent to the page.
 * The base fixture registers the commands in its constructor, while each test chooses whether a
 * settings state exists and whether it holds a store, which must happen before a store command can
 * succeed. Saves, deletes and resets go through the store and announce the new prompts section,
 * and refused or failed calls must leave both disk and events alone. Default templates come from a
 * separate prompts folder that a test can redirect between calls.
 */
#include "settings/prompt_commands.hpp"

#include <gtest/gtest.h>

#include "settings/commands.hpp"
#include "settings/prompt_service.hpp"
#include "settings/state.hpp"
#include "support/command_harness.hpp"
#include "utils/json/write.hpp"

namespace velkin::settings {
namespace {

namespace fs = std::filesystem;
using json::Json;
using velkin::testing::CommandHarness;
using velkin::testing::read_file;
using velkin::testing::TempDir;
using velkin::testing::write_file;

constexpr std::string_view kPromptsEvent = "settings-prompts-changed";
// The other two known categories, system and app_analysis, exist but are refused by the store
// commands.
const std::vector<std::string> kCustomisable = {"tool_suggestion", "result_analysis", "script_run"};
// These share two checks, on the store and on the category, so tests loop over them. The command
// for default templates needs the state as well but has no category to refuse, and is added by
// hand where it belongs.
const std::vector<std::string> kStoreCommands = {"settings_get_custom_prompt", "settings_save_custom_prompt",
                                                 "settings_delete_custom_prompt", "settings_reset_prompt_to_default"};

// Builds a template that decodes without error; the test for bad arguments breaks one field of it
// at a time. The id is what a save records as the category's default.
Json template_json(const std::string& id, const std::string& category, bool enabled = true) {
  return Json{{"id", id},
              {"name", "Name of " + id},
              {"description", "d"},
              {"template", "Use {user_input} now"},
              {"variables", Json::array({"user_input"})},
              {"category", category},
              {"enabled", enabled},
              {"isDefault", false}};
}

// The arguments of a store command for `category` (a save carries a template too).
Json store_args(const std::string& command, const std::string& category) {
  Json args{{"category", category}};
  if (command == "settings_save_custom_prompt") args["template"] = template_json("t-" + category, category);
  return args;
}

// Shared by all the command tests here; the removal and default-template fixtures derive from it.
class PromptCommands : public ::testing::Test {
 protected:
  PromptCommands() {
    // The lambda reads prompts_dir_ each time it is called, so a test may assign another folder,
    // or an error, after registration and the next command sees it.
    register_prompt_commands(h_.table(), [this] { return prompts_dir_; });
  }

  // Registers a settings state holding a store on the temp folder (or an empty slot).
  void with_store(bool present = true) {
    // Left empty when present is false, which gives the state a slot without a store. That differs
    // from having no state: the dispatcher refuses the latter, the command body the former.
    std::optional<SettingsManager> store;
    if (present) {
      auto made = SettingsManager::create_in(settings_dir());
      ASSERT_TRUE(made) << made.error().to_string();
      store.emplace(std::move(*made));
    }
    h_.states().manage(std::make_shared<SettingsState>(std::move(store)));
  }

  fs::path settings_dir() const { return tmp_.path() / "settings"; }
  fs::path settings_file() const { return settings_dir() / "settings.json"; }

  // Opens a second store on the same folder, so the result reflects what reached the disk and not
  // anything held by the registered state. A failed load is recorded as a test failure and yields
  // empty prompts.
  PromptSettings saved_prompts() {
    auto store = SettingsManager::create_in(settings_dir());
    auto loaded = store->load_settings();
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    return loaded ? loaded->prompts : PromptSettings{};
  }

  // Writes the document directly, without the store or its events. The complete dump names every
  // section, so a later load finds nothing to upgrade and the bytes stay comparable. Tests call
  // with_store first, since that creates the folder.
  void save_document(const PromptSettings& prompts) {
    SettingsData doc;
    doc.prompts = prompts;
    write_file(settings_file(), json::dump_pretty(doc.to_json()));
  }

  // The prompts events delivered so far, as compact payload texts.
  std::vector<std::string> prompt_events() {
    // Events are queued for the main loop; without the flush, the list could miss those just
    // emitted.
    h_.app().flush_main();
    std::vector<std::string> out;
    for (const auto& e : h_.app().page_events()) {
      // Checking the name of each event makes an unexpected event of another kind fail the test
      // too.
      EXPECT_EQ(e.event, kPromptsEvent);
      out.push_back(json::dump_compact(e.payload));
    }
    return out;
  }

  CommandHarness h_;
  TempDir tmp_;
  // Declared after tmp_ because members are initialised in order of declaration and this one uses
  // its path. The folder is not created here, and one test relies on its absence.
  tl::expected<fs::path, utils::PathError> prompts_dir_ = tmp_.path() / "prompts";
};

TEST_F(PromptCommands, CategoriesAndCustomizabilityNeedNoSettingsState) {
  auto categories = h_.call("settings_get_prompt_categories");
  ASSERT_TRUE(categories) << categories.error();
  EXPECT_EQ(categories->dump(), R"(["system","tool_suggestion","result_analysis","script_run","app_analysis"])");

  struct Case {
    std::string category;
    // Holds either the expected answer or the expected error text, so one table covers both
    // outcomes.
    tl::expected<bool, std::string> reply;
  };
  // Names must match exactly. Capitals and hyphens are refused, even though the prompt files on
  // disk use the hyphenated spelling.
  const std::vector<Case> cases = {
      {"system", false},
      {"tool_suggestion", true},
      {"result_analysis", true},
      {"script_run", true},
      {"app_analysis", false},
      {"Tool_Suggestion", tl::unexpected(std::string("Unknown prompt category: Tool_Suggestion"))},
      {"tool-suggestion", tl::unexpected(std::string("Unknown prompt category: tool-suggestion"))},
      {"", tl::unexpected(std::string("Unknown prompt category: "))},
  };
  for (const auto& c : cases) {
    auto r = h_.call("settings_is_prompt_customizable", Json{{"category", c.category}});
    if (c.reply) {
      ASSERT_TRUE(r) << c.category << ": " << r.error();
      EXPECT_EQ(*r, Json(*c.reply)) << c.category;
    } else {
      ASSERT_FALSE(r) << c.category;
      EXPECT_EQ(r.error(), c.reply.error());
    }
  }
}

TEST_F(PromptCommands, StoreCommandsWithoutAStore) {
  std::vector<std::string> commands = kStoreCommands;
  // It reads nothing from the settings, yet it still requires the state and a filled slot.
  commands.push_back("settings_get_default_prompt_templates");
  // No state registered at all: the dispatcher refuses.
  for (const auto& cmd : commands) {
    auto r = h_.call(cmd, store_args(cmd, "tool_suggestion"));
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error(), "state not registered for key `settingsState` of command `" + cmd + "`");
  }
  // A state with an empty slot.
  with_store(false);
  // The same calls now pass the dispatcher and reach the command body, so the message changes from
  // a missing state to a missing store.
  for (const auto& cmd : commands) {
    auto r = h_.call(cmd, store_args(cmd, "tool_suggestion"));
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error(), "Settings manager not initialized") << cmd;
  }
  // Loading the default templates creates this folder when missing, so its absence shows that the
  // store check comes first.
  EXPECT_FALSE(fs::exists(prompts_dir_.value()));
  EXPECT_TRUE(prompt_events().empty());
}

TEST_F(PromptCommands, RefusedCategoriesTouchNothing) {
  with_store();
  // An entry is already stored under the refused category, so a get that skipped the check would
  // have something to return and a delete something to remove.
  PromptSettings before;
  before.custom_templates["system"] =
      *json::decode<llm::PromptTemplate>(json::Value::from_json(template_json("s", "system")));
  before.default_templates["system"] = "s";
  save_document(before);
  const std::string file_before = read_file(settings_file());

  // Two kinds of refusal: a known category that users may not change, and a name that is not a
  // category. The input is not trimmed, so " script_run" shows up in the message after two spaces.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"system", "Category 'system' is not user customizable"},
      {"app_analysis", "Category 'app_analysis' is not user customizable"},
      {"Script_Run", "Unknown prompt category: Script_Run"},
      {" script_run", "Unknown prompt category:  script_run"},
      {"", "Unknown prompt category: "},
  };
  // All 20 combinations of four commands and five categories run against the same document, which
  // is compared once at the end.
  for (const auto& cmd : kStoreCommands) {
    for (const auto& [category, error] : cases) {
      auto r = h_.call(cmd, store_args(cmd, category));
      ASSERT_FALSE(r) << cmd << " " << category;
      EXPECT_EQ(r.error(), error) << cmd;
    }
  }
  EXPECT_EQ(read_file(settings_file()), file_before);
  EXPECT_TRUE(prompt_events().empty());
}

TEST_F(PromptCommands, BadArgumentsAreRefusedBeforeTheBody) {
  with_store();
  // Removing the key differs from setting it to false: isDefault has no fallback when a template
  // is decoded.
  Json no_default = template_json("x", "script_run");
  no_default.erase("isDefault");
  Json wrong_type = template_json("x", "script_run");
  wrong_type["enabled"] = "yes";
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // The message names the argument first and then the cause: a field missing inside it, a value of
  // the wrong type, or the argument itself missing.
  const std::vector<Case> cases = {
      {"settings_save_custom_prompt", Json{{"category", "script_run"}, {"template", no_default}},
       "invalid args `template` for command `settings_save_custom_prompt`: missing field `isDefault`"},
      {"settings_save_custom_prompt", Json{{"category", "script_run"}, {"template", wrong_type}},
       "invalid args `template` for command `settings_save_custom_prompt`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"settings_save_custom_prompt", Json{{"category", "script_run"}},
       "invalid args `template` for command `settings_save_custom_prompt`: command settings_save_custom_prompt "
       "missing required key template"},
      {"settings_delete_custom_prompt", Json::object(),
       "invalid args `category` for command `settings_delete_custom_prompt`: command settings_delete_custom_prompt "
       "missing required key category"},
      {"settings_get_custom_prompt", Json{{"category", 3}},
       "invalid args `category` for command `settings_get_custom_prompt`: invalid type: integer `3`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    auto r = h_.call(c.command, c.args);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error);
  }
  // with_store creates only the folder, so a document here would mean that a command body had run.
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(prompt_events().empty());
}

TEST_F(PromptCommands, SaveStoresUnderTheCommandsCategoryAndCreatesTheFile) {
  with_store();
  for (const auto& category : kCustomisable) {
    // The template's own category is another one, and is kept as given.
    const Json tmpl = template_json("id-" + category, "tool_suggestion", category != "result_analysis");
    // The result_analysis template is saved as disabled, to show that the flag affects neither
    // storing nor reading back.
    auto r = h_.call("settings_save_custom_prompt", Json{{"category", category}, {"template", tmpl}});
    ASSERT_TRUE(r) << category << ": " << r.error();
    EXPECT_TRUE(r->is_null());

    auto got = h_.call("settings_get_custom_prompt", Json{{"category", category}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->dump(), tmpl.dump()) << category;  // disabled ones too
    // A save makes two entries: the template under the category in custom_templates, and the
    // template's id under the same category in default_templates.
    EXPECT_EQ(saved_prompts().default_templates.at(category), "id-" + category);
  }
  const PromptSettings saved = saved_prompts();
  EXPECT_EQ(saved.custom_templates.size(), 3u);
  EXPECT_EQ(saved.default_templates.size(), 3u);
  // Apart from the prompts, the file holds the defaults.
  SettingsData expected;
  // Starting from a default document and replacing just the prompts shows that three saves changed
  // no other section.
  expected.prompts = saved;
  EXPECT_EQ(read_file(settings_file()), json::dump_pretty(expected.to_json()));

  // One event per save, each carrying the prompts section just saved.
  const auto events = prompt_events();
  ASSERT_EQ(events.size(), 3u);
  // The payload is the whole prompts section and not the one changed category, so the last event
  // alone describes the final state.
  EXPECT_EQ(events.back(), json::dump_compact(saved.to_json()));
}

TEST_F(PromptCommands, GetReturnsOnlyTheEntryUnderTheCategoryName) {
  with_store();
  auto before = h_.call("settings_get_custom_prompt", Json{{"category", "tool_suggestion"}});
  ASSERT_TRUE(before) << before.error();
  EXPECT_TRUE(before->is_null());

  // Stored under script_run while the template calls itself tool_suggestion. The lookup goes by
  // the key, so asking for tool_suggestion must still give null.
  ASSERT_TRUE(h_.call("settings_save_custom_prompt",
                      Json{{"category", "script_run"}, {"template", template_json("a", "tool_suggestion")}}));
  auto other = h_.call("settings_get_custom_prompt", Json{{"category", "tool_suggestion"}});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->is_null());
  EXPECT_EQ(prompt_events().size(), 1u);  // gets emit nothing
}

TEST_F(PromptCommands, SavingTwiceKeepsTheSecond) {
  with_store();
  for (const std::string id : {"first", "second"}) {
    ASSERT_TRUE(h_.call("settings_save_custom_prompt",
                        Json{{"category", "result_analysis"}, {"template", template_json(id, "result_analysis")}}));
  }
  const auto saved = saved_prompts();
  // The category is the key, so a second template replaces the first even though its id differs.
  // Both saves still send an event.
  ASSERT_EQ(saved.custom_templates.size(), 1u);
  EXPECT_EQ(saved.custom_templates.at("result_analysis").id, "second");
  EXPECT_EQ(saved.default_templates.at("result_analysis"), "second");
  EXPECT_EQ(prompt_events().size(), 2u);
}

// Delete and reset do the same work.
class PromptRemoval : public PromptCommands, public ::testing::WithParamInterface<std::string> {};

TEST_P(PromptRemoval, RemovesTheCategorysEntriesAndLeavesForeignOnes) {
  with_store();
  // Dereferences the decoded result directly, which is valid here because template_json supplies
  // the fields the decoder needs.
  auto decode = [](const Json& j) { return *json::decode<llm::PromptTemplate>(json::Value::from_json(j)); };
  PromptSettings before;
  // This key is a template id and not a category name, though the template belongs to
  // tool_suggestion and is set as its default below. Removal works by key, so this entry has to
  // survive.
  before.custom_templates["my-id"] = decode(template_json("my-id", "tool_suggestion"));
  before.custom_templates["tool_suggestion"] = decode(template_json("ts", "tool_suggestion"));
  before.custom_templates["script_run"] = decode(template_json("sr", "script_run"));
  before.default_templates["tool_suggestion"] = "my-id";
  before.default_templates["script_run"] = "sr";
  save_document(before);

  auto r = h_.call(GetParam(), Json{{"category", "tool_suggestion"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());

  // Exactly two entries go, one from each map, both under tool_suggestion. The my-id template
  // stays even though no default points to it any more.
  PromptSettings expected = before;
  expected.custom_templates.erase("tool_suggestion");
  expected.default_templates.erase("tool_suggestion");
  EXPECT_EQ(saved_prompts(), expected);
  EXPECT_EQ(prompt_events(), std::vector<std::string>{json::dump_compact(expected.to_json())});
}

TEST_P(PromptRemoval, RemovingNothingStillSavesAndEmits) {
  with_store();
  // There is no document yet: the load yields defaults, the erase finds nothing, and the save
  // still creates the document and sends its event.
  auto r = h_.call(GetParam(), Json{{"category", "script_run"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(settings_file()), json::dump_pretty(SettingsData::defaults().to_json()));
  EXPECT_EQ(prompt_events(), std::vector<std::string>{R"({"customTemplates":{},"defaultTemplates":{}})"});
}

// Each test above runs once per command name, four runs in all, which holds delete and reset to
// the same behaviour.
INSTANTIATE_TEST_SUITE_P(DeleteAndReset, PromptRemoval,
                         ::testing::Values("settings_delete_custom_prompt", "settings_reset_prompt_to_default"));

TEST_F(PromptCommands, StoreFailuresAnswerWithTheStoresTextAndEmitNothing) {
  with_store();
  // A damaged file fails every load and is left as it is.
  write_file(settings_file(), "{ not json");
  // Get is included as well: it has to load the document, so it meets the same parse error.
  for (const auto& cmd : kStoreCommands) {
    auto r = h_.call(cmd, store_args(cmd, "script_run"));
    ASSERT_FALSE(r) << cmd;
    // rfind with start position 0 can match only at the beginning, so this is a prefix test that
    // leaves the parser's detail open.
    EXPECT_EQ(r.error().rfind("Settings error: Failed to parse settings JSON: ", 0), 0u) << r.error();
  }
  EXPECT_EQ(read_file(settings_file()), "{ not json");

  // Without its folder the store loads the defaults but cannot write.
  fs::remove_all(settings_dir());
  // Get is not in the list, as it has no write that could fail. The others show that a save does
  // not recreate a folder that has disappeared.
  for (const auto& cmd :
       {"settings_save_custom_prompt", "settings_delete_custom_prompt", "settings_reset_prompt_to_default"}) {
    auto r = h_.call(cmd, store_args(cmd, "script_run"));
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error(), "Settings error: Failed to write settings file: No such file or directory") << cmd;
  }
  EXPECT_TRUE(prompt_events().empty());
}

// One file to be placed in the prompts folder, with its exact bytes.
struct PromptFile {
  std::string name;
  std::string text;
};

// Five templates and four response parts, system having none. The texts differ at their edges on
// purpose: leading and trailing blanks, CRLF, an empty text and a leading newline would each
// expose trimming or newline conversion.
const std::vector<PromptFile> kPromptFiles = {
    {"system.prompt", "system\n"},
    {"tool-suggestion.prompt", " Suggest for {user_input} \n"},
    {"result-analysis.prompt", "Analyse {result_data}"},
    {"script-run.prompt", "Script {language}\r\n"},
    {"app-analysis.prompt", "Apps {app_names}"},
    {"tool-suggestion-response.prompt", "{\"suggestions\": []}\n"},
    {"result-analysis-response.prompt", ""},
    {"script-run-response.prompt", "\n**Script:**\n"},
    {"app-analysis-response.prompt", "apps json"},
};

class DefaultTemplates : public PromptCommands {
 protected:
  // Works whether or not the folder exists. It needs prompts_dir_ to hold a path, as value()
  // throws when it holds an error.
  void write_prompt_files() {
    fs::create_directories(prompts_dir_.value());
    for (const auto& f : kPromptFiles) write_file(prompts_dir_.value() / f.name, f.text);
  }
};

TEST_F(DefaultTemplates, JoinsTemplateAndResponseOfTheThreeCustomisableCategories) {
  with_store();
  write_prompt_files();
  auto r = h_.call("settings_get_default_prompt_templates");
  ASSERT_TRUE(r) << r.error();
  // Each value is template, then two newlines, then response, with nothing trimmed. For
  // script_run, "\r\n" ends the template, "\n\n" joins, and the response brings its own "\n". An
  // empty response still leaves the two joining newlines, as result_analysis shows.
  const Json expected = {
      {"result_analysis", "Analyse {result_data}\n\n"},
      {"script_run", "Script {language}\r\n\n\n\n**Script:**\n"},
      {"tool_suggestion", " Suggest for {user_input} \n\n\n{\"suggestions\": []}\n"},
  };
  // Passing through std::map sorts the keys by name, which is how the expected object lists them,
  // so the order of keys in the reply does not matter.
  EXPECT_EQ(Json(r->get<std::map<std::string, std::string>>()), expected);
  EXPECT_EQ(r->size(), 3u);
  EXPECT_TRUE(prompt_events().empty());
  EXPECT_FALSE(fs::exists(settings_file()));  // the settings are not read
}

TEST_F(DefaultTemplates, FailuresOfThePromptFiles) {
  with_store();
  const fs::path dir = prompts_dir_.value();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
  };
  // The reply uses neither system.prompt nor the app-analysis response, yet losing either one
  // fails the whole command: all the prompt files are loaded before any are joined. With no files
  // at all, system.prompt is the first one missed.
  const std::vector<Case> cases = {
      {"no folder", [] {}, "Failed to load prompts: Prompt file not found: " + (dir / "system.prompt").string()},
      {"only system.prompt missing",
       [&] {
         write_prompt_files();
         fs::remove(dir / "system.prompt");
       },
       "Failed to load prompts: Prompt file not found: " + (dir / "system.prompt").string()},
      {"last response missing",
       [&] {
         write_prompt_files();
         fs::remove(dir / "app-analysis-response.prompt");
       },
       "Failed to load prompts: Prompt file not found: " + (dir / "app-analysis-response.prompt").string()},
      {"not UTF-8",
       [&] {
         write_prompt_files();
         // The byte C0 cannot occur in valid UTF-8, so the file is found but cannot be read as
         // text.
         write_file(dir / "script-run.prompt", "\xC0\xAF");
       },
       "Failed to load prompts: Failed to read prompt file script-run.prompt: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, so each prepare step starts without a folder.
    fs::remove_all(dir);
    c.prepare();
    auto r = h_.call("settings_get_default_prompt_templates");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_TRUE(fs::is_directory(dir)) << c.name;  // created when missing
  }

  write_file(tmp_.path() / "plain", "x");
  // A folder cannot be created beneath a plain file, so the failure comes before any prompt file
  // is looked for and carries a different prefix.
  prompts_dir_ = tmp_.path() / "plain" / "prompts";
  auto blocked = h_.call("settings_get_default_prompt_templates");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Failed to create PromptManager: Failed to create prompts directory: Not a directory");

  // Here the lookup of the folder itself fails, and the command passes that cause on behind its
  // own two prefixes.
  prompts_dir_ = tl::unexpected(utils::PathError{"Failed to get executable directory"});
  auto unknown = h_.call("settings_get_default_prompt_templates");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            "Failed to create PromptManager: Failed to get prompts directory: Failed to get executable directory");
  EXPECT_TRUE(prompt_events().empty());
}

// Calls the service directly with its own app, without the command table or a store.
TEST(PromptServiceEvents, OnlyThePromptsSectionEmits) {
  framework::HeadlessApp app;
  SettingsData doc;
  // A non-empty section makes the payload recognisable as coming from this document.
  doc.prompts.default_templates["script_run"] = "x";
  // Near misses of the one accepted name, including a capital letter, a trailing space and "all".
  // The section is compared exactly.
  for (const std::string section : {"all", "general", "script_run", "Prompts", "prompts ", ""}) {
    prompt_service::emit_section_specific_events(app, doc, section);
  }
  prompt_service::emit_section_specific_events(app, doc, "prompts");
  app.flush_main();
  const auto events = app.page_events();
  // Seven calls were made, and the single event belongs to the last.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, kPromptsEvent);
  EXPECT_EQ(json::dump_compact(events[0].payload), R"({"customTemplates":{},"defaultTemplates":{"script_run":"x"}})");
}

}  // namespace
}  // namespace velkin::settings
