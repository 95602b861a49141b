/*
 * Tests how prompt files are loaded from a folder and turned into prompt text, using real files on
 * disk. The fixture writes nine known files, and a test then removes, spoils or rewrites some of
 * them before it loads. Creating a manager reads nothing, so files may still change up to the call
 * of load_prompts. Expected texts come from the same table that wrote the files, and its order
 * carries meaning: it is the load order, and the template at index i belongs to the response at i
 * + 4. The substitution tests need no folder, and the log test sets up logging through environment
 * variables before it captures output.
 */
#include "llm/prompts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>

#include <sys/stat.h>

#include "support/command_harness.hpp"
#include "utils/logging.hpp"

namespace velkin::llm {
namespace {

namespace fs = std::filesystem;
using velkin::testing::TempDir;
using velkin::testing::write_file;

// Both views point at string literals, so the table can be constexpr and owns nothing.
struct PromptFile {
  std::string_view name;
  std::string_view text;
};

// Distinct texts with the white space, line ends and non-ASCII text that must survive.
constexpr std::array<PromptFile, 9> kFiles = {{
    {"system.prompt", "You are Velkin.\n"},
    {"tool-suggestion.prompt", "  Request: {user_input}\nTools: {tool_descriptions}\n\n"},
    {"result-analysis.prompt", "Explain {tool_name} for {user_query}: {result_data}"},
    {"script-run.prompt", "Write {language} for {user_query}\r\n"},
    {"app-analysis.prompt", "Classify:\n{app_names}\n"},
    {"tool-suggestion-response.prompt", "JSON only \xE2\x80\x94 please.  \n"},
    {"result-analysis-response.prompt", "Plain text."},
    {"script-run-response.prompt", "\n**Script:** block\n"},
    {"app-analysis-response.prompt", "{\"applications\": []}\n\n"},
}};

// GoogleTest builds a new fixture for each test, so a file spoiled in one test is whole again in
// the next. Loops inside one test have to restore files themselves.
class PromptFiles : public ::testing::Test {
 protected:
  // The members exist before this body runs, so tmp_ has already made the parent folder. That
  // matters because create_directory makes a single level and fails when the parent is missing.
  PromptFiles() {
    fs::create_directory(dir());
    for (const auto& f : kFiles) write_file(dir() / f.name, f.text);
  }

  fs::path dir() const { return tmp_.path() / "prompts"; }

  // Gives a manager that has loaded nothing yet. ASSERT macros return without a value and so
  // cannot be used here; EXPECT reports the failure instead.
  PromptManager manager() {
    auto m = PromptManager::create_in(dir());
    EXPECT_TRUE(m) << m.error();
    return std::move(*m);
  }

  TempDir tmp_;
};

// Finds the original text of a file so that a loop can write it back after spoiling it. No entry
// of kFiles is empty, so an empty result means an unknown name.
std::string_view text_of(std::string_view file) {
  for (const auto& f : kFiles) {
    if (f.name == file) return f.text;
  }
  return {};
}

// The separator goes in whatever the template ends with. The app-analysis template ends in one
// line end, so its joined text has three in a row before the response.
std::string joined(std::string_view tmpl, std::string_view response) {
  return std::string(tmpl) + "\n\n" + std::string(response);
}

TEST(PromptCategoryTest, TextFormsMatchExactly) {
  const std::array<std::string_view, 5> names = {"system", "tool_suggestion", "result_analysis", "script_run",
                                                 "app_analysis"};
  // One index ties three things together: the numeric value of the enum, the place in all() and
  // the text name. Other tests here index kFiles with the same number, so reordering the
  // categories breaks them too.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto c = PromptCategory::from_str(names[i]);
    ASSERT_TRUE(c) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(c->value()), i);
    EXPECT_EQ(c->as_str(), names[i]);
    EXPECT_EQ(PromptCategory(PromptCategory::all()[i]).as_str(), names[i]);
  }
  // Parsing neither trims nor folds case. Hyphens, file names, a trailing line end and a mere
  // prefix of a name are refused as well.
  for (std::string_view bad : {"App_Analysis", "APP_ANALYSIS", "app-analysis", "app-analysis.prompt", " system",
                               "system ", "", "script_run\n", "tool"}) {
    EXPECT_FALSE(PromptCategory::from_str(bad)) << '"' << bad << '"';
  }
}

TEST_F(PromptFiles, CreationMakesTheFolderAndReadsNothing) {
  // None of these three levels exists yet, so create_in has to make the parents too.
  const fs::path nested = tmp_.path() / "a" / "b" / "prompts";
  auto m = PromptManager::create_in(nested);
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(m->prompts_dir(), nested);
  EXPECT_TRUE(m->system_prompts().empty());
  EXPECT_TRUE(m->default_prompts().empty());
  EXPECT_TRUE(m->response_prompts().empty());
  // A null pointer means the prompt was not loaded, which differs from a loaded prompt that is
  // empty.
  EXPECT_EQ(m->get_system_prompt(), nullptr);

  // An existing folder is fine and keeps its files.
  auto existing = PromptManager::create_in(dir());
  ASSERT_TRUE(existing);
  EXPECT_TRUE(fs::exists(dir() / "system.prompt"));
}

TEST_F(PromptFiles, CreationFailures) {
  // A regular file in the place of a parent folder makes creation fail with ENOTDIR, whatever
  // rights the user running the tests has.
  write_file(tmp_.path() / "plain", "x");
  // The argument is either a path or the error of an earlier lookup. A failed lookup is passed on
  // with its own prefix, and no folder is tried.
  const std::vector<std::pair<tl::expected<fs::path, utils::PathError>, std::string>> cases = {
      {tl::unexpected(utils::PathError{"Failed to get executable directory"}),
       "Failed to get prompts directory: Failed to get executable directory"},
      {tmp_.path() / "plain" / "prompts", "Failed to create prompts directory: Not a directory"},
  };
  for (const auto& [dir, error] : cases) {
    auto m = PromptManager::create_in(dir);
    ASSERT_FALSE(m) << error;
    EXPECT_EQ(m.error(), error);
  }
}

TEST_F(PromptFiles, FullLoadJoinsEachTemplateWithItsResponseByteForByte) {
  auto m = manager();
  ASSERT_TRUE(m.load_prompts());
  EXPECT_EQ(m.system_prompts().size(), 1u);
  EXPECT_EQ(m.default_prompts().size(), 4u);
  EXPECT_EQ(m.response_prompts().size(), 4u);

  ASSERT_NE(m.get_system_prompt(), nullptr);
  EXPECT_EQ(*m.get_system_prompt(), kFiles[0].text);
  // Index 1 pairs with 5, 2 with 6, 3 with 7 and 4 with 8. Index 0 is the system prompt, which has
  // no partner.
  for (std::size_t i = 1; i <= 4; ++i) {
    const PromptCategory c = PromptCategory::all()[i];
    EXPECT_EQ(m.get_user_prompt_template_owned(c), joined(kFiles[i].text, kFiles[i + 4].text)) << c.as_str();
  }
  // The system prompt has no response format, so it has no template either way.
  EXPECT_EQ(m.get_user_prompt_template_owned(PromptCategory::System), std::nullopt);
  EXPECT_EQ(m.get_user_prompt_template_owned(PromptCategory::System, "custom"), std::nullopt);
}

TEST_F(PromptFiles, CustomTextTakesThePlaceOfTheFileTemplate) {
  auto m = manager();
  ASSERT_TRUE(m.load_prompts());
  EXPECT_EQ(m.get_user_prompt_template_owned(PromptCategory::ToolSuggestion, "Mine: {user_input}"),
            joined("Mine: {user_input}", kFiles[5].text));
  // An empty custom text still counts as given: the result is the separator and the response, not
  // a return to the file's template.
  EXPECT_EQ(m.get_user_prompt_template_owned(PromptCategory::ResultAnalysis, ""), joined("", kFiles[6].text));
}

TEST_F(PromptFiles, EmptyFilesAreEmptyPrompts) {
  write_file(dir() / "tool-suggestion.prompt", "");
  write_file(dir() / "tool-suggestion-response.prompt", "");
  write_file(dir() / "system.prompt", "");
  auto m = manager();
  ASSERT_TRUE(m.load_prompts());
  // Two empty files still yield the separator between them. Emptiness must not be taken for a
  // missing prompt, which would give nullopt.
  EXPECT_EQ(m.get_user_prompt_template_owned(PromptCategory::ToolSuggestion), "\n\n");
  ASSERT_NE(m.get_system_prompt(), nullptr);
  EXPECT_EQ(*m.get_system_prompt(), "");
}

// Loading stops at the missing file; the entries of the files before it stay.
TEST_F(PromptFiles, MissingFileStopsTheLoadWhereItStands) {
  struct Case {
    std::size_t missing;  // index into kFiles, which is the load order
    std::size_t system, templates, responses;
  };
  // With index 6 missing, the load has read the system prompt, the four templates at 1 to 4 and
  // the response at 5, hence the counts 1, 4 and 1.
  const std::vector<Case> cases = {
      {0, 0, 0, 0}, {1, 1, 0, 0}, {2, 1, 1, 0}, {3, 1, 2, 0}, {4, 1, 3, 0},
      {5, 1, 4, 0}, {6, 1, 4, 1}, {7, 1, 4, 2}, {8, 1, 4, 3},
  };
  for (const auto& c : cases) {
    const fs::path missing = dir() / kFiles[c.missing].name;
    fs::remove(missing);
    // A new manager for each round, so the counts come from this load alone.
    auto m = manager();
    auto loaded = m.load_prompts();
    ASSERT_FALSE(loaded) << missing;
    EXPECT_EQ(loaded.error(), "Prompt file not found: " + missing.string());
    EXPECT_EQ(m.system_prompts().size(), c.system) << missing;
    EXPECT_EQ(m.default_prompts().size(), c.templates) << missing;
    EXPECT_EQ(m.response_prompts().size(), c.responses) << missing;
    // Puts the file back, so the next round again has exactly one file missing.
    write_file(missing, kFiles[c.missing].text);
  }
}

TEST_F(PromptFiles, GettersAfterAPartialLoad) {
  // The system prompt is first in the load order, so without it nothing at all gets loaded.
  fs::remove(dir() / "system.prompt");
  auto none = manager();
  ASSERT_FALSE(none.load_prompts());
  EXPECT_EQ(none.get_system_prompt(), nullptr);
  for (const auto c : PromptCategory::all()) EXPECT_EQ(none.get_user_prompt_template_owned(c), std::nullopt);
  // A custom text needs the category's response format, which was never read.
  EXPECT_EQ(none.get_user_prompt_template_owned(PromptCategory::ToolSuggestion, "x"), std::nullopt);

  write_file(dir() / "system.prompt", kFiles[0].text);
  // This is index 7, so all four templates and the responses at 5 and 6 are read. ScriptRun then
  // has a template without a response, and AppAnalysis misses its response because the load
  // stopped before index 8, though that file exists.
  fs::remove(dir() / "script-run-response.prompt");
  auto partial = manager();
  ASSERT_FALSE(partial.load_prompts());
  EXPECT_EQ(partial.get_user_prompt_template_owned(PromptCategory::ToolSuggestion),
            joined(kFiles[1].text, kFiles[5].text));
  EXPECT_EQ(partial.get_user_prompt_template_owned(PromptCategory::ResultAnalysis),
            joined(kFiles[2].text, kFiles[6].text));
  EXPECT_EQ(partial.get_user_prompt_template_owned(PromptCategory::ScriptRun), std::nullopt);
  EXPECT_EQ(partial.get_user_prompt_template_owned(PromptCategory::ScriptRun, "custom"), std::nullopt);
  EXPECT_EQ(partial.get_user_prompt_template_owned(PromptCategory::AppAnalysis), std::nullopt);
}

TEST_F(PromptFiles, UnreadableFilesFailWithTheirName) {
  struct Case {
    std::string_view file;
    std::function<void(const fs::path&)> spoil;
    std::string error;
  };
  // The byte C3 opens a two-byte UTF-8 sequence that never finishes, and FF cannot occur in UTF-8
  // at all. The last file holds 16777217 bytes, one more than the limit.
  const std::vector<Case> cases = {
      {"result-analysis.prompt", [](const fs::path& p) { write_file(p, "caf\xC3"); },
       "Failed to read prompt file result-analysis.prompt: stream did not contain valid UTF-8"},
      {"app-analysis-response.prompt", [](const fs::path& p) { write_file(p, "\xFF\xFEoops"); },
       "Failed to read prompt file app-analysis-response.prompt: stream did not contain valid UTF-8"},
      {"system.prompt",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       "Failed to read prompt file system.prompt: Is a directory"},
      // Opening a FIFO for reading would wait for a writer forever.
      {"tool-suggestion.prompt",
       [](const fs::path& p) {
         // mkfifo fails when the path already exists, so the regular file has to go first.
         fs::remove(p);
         // A failed ASSERT leaves only this lambda, not the test around it.
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
       },
       "Failed to read prompt file tool-suggestion.prompt: not a regular file"},
      {"script-run.prompt", [](const fs::path& p) { write_file(p, std::string((16u << 20) + 1, 'a')); },
       "Failed to read prompt file script-run.prompt: larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir() / c.file;
    c.spoil(path);
    auto m = manager();
    auto loaded = m.load_prompts();
    ASSERT_FALSE(loaded) << c.file;
    EXPECT_EQ(loaded.error(), c.error);
    // Loading the one file by name gives the same text, so load_prompts hands the error on
    // unchanged.
    EXPECT_EQ(m.load_prompt_file(c.file).error(), c.error);
    // The path may now be a folder or a FIFO. Writing to the first fails and opening the second
    // for writing would wait for a reader, so it is removed before the text is restored.
    fs::remove_all(path);
    write_file(path, text_of(c.file));
  }
}

TEST_F(PromptFiles, LoadingAgainReplacesTheTexts) {
  auto m = manager();
  ASSERT_TRUE(m.load_prompts());
  write_file(dir() / "app-analysis.prompt", "second");
  ASSERT_TRUE(m.load_prompts());
  // Still four: the second load replaces entries by category and adds none.
  EXPECT_EQ(m.default_prompts().size(), 4u);
  EXPECT_EQ(m.get_user_prompt_template_owned(PromptCategory::AppAnalysis), joined("second", kFiles[8].text));
}

// Restores the working folder when it goes.
class WorkingDir {
 public:
  // The working folder belongs to the whole process. The old one is saved in the initialiser,
  // before the body changes it.
  explicit WorkingDir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDir() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(PromptFiles, FallbackReadsTheRelativeFolder) {
  auto m = PromptManager::create_or_fallback(tl::unexpected(utils::PathError{"Failed to get executable directory"}));
  EXPECT_EQ(m.prompts_dir(), fs::path("prompts"));
  {
    // The manager was created elsewhere, yet it loads here: the relative path is resolved at the
    // time of reading.
    WorkingDir here(tmp_.path());
    ASSERT_TRUE(m.load_prompts());
    EXPECT_EQ(*m.get_system_prompt(), kFiles[0].text);
  }
  // Declared before the WorkingDir, so it is destroyed after it. The process has left the folder
  // by the time the folder is deleted.
  TempDir empty;
  WorkingDir there(empty.path());
  auto again = PromptManager::create_or_fallback(tl::unexpected(utils::PathError{"x"}));
  EXPECT_EQ(again.load_prompts().error(), "Prompt file not found: prompts/system.prompt");
}

TEST(SubstituteVariables, ReplacesExactPlaceholders) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::string tmpl;
    Vars vars;
    std::string expected;
  };
  // In the double-brace case the placeholder starts at the second brace, so the outer pair stays
  // around the value. Rescanning inserted text would never end for a value that contains its own
  // placeholder.
  const std::vector<Case> cases = {
      {"every occurrence, multi-line value",
       "A {app_names}\nB {app_names}",
       {{"app_names", "Safari\nNotes"}},
       "A Safari\nNotes\nB Safari\nNotes"},
      {"unknown placeholder stays", "{user_input} and {unknown}", {{"user_input", "hi"}}, "hi and {unknown}"},
      {"double braces keep one pair", "{{user_input}}", {{"user_input", "hi"}}, "{hi}"},
      {"empty map", "{user_input} {x}", {}, "{user_input} {x}"},
      {"unused entry", "plain", {{"user_input", "hi"}}, "plain"},
      {"spaces and case do not match",
       "{ app_names } {APP_NAMES} {app_names}",
       {{"app_names", "N"}},
       "{ app_names } {APP_NAMES} N"},
      {"empty name is an empty pair", "a{}b{}", {{"", "-"}}, "a-b-"},
      {"inserted text is not rescanned", "{a}", {{"a", "{a}{a}"}}, "{a}{a}"},
      {"non-ASCII values and neighbours",
       "\xC3\xA9{v}\xC3\xA9",
       {{"v", "\xE2\x82\xAC"}},
       "\xC3\xA9\xE2\x82\xAC\xC3\xA9"},
      {"placeholder at both ends", "{v}-{v}", {{"v", ""}}, "-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PromptManager::substitute_variables(c.tmpl, c.vars), c.expected) << c.name;
  }
}

TEST(SubstituteVariables, LaterEntriesWorkOnTheTextOfEarlierOnes) {
  // Entries are applied by name: `a` first, then `b` sees what `a` inserted, and `a`
  // never sees what `b` inserted.
  const std::map<std::string, std::string> vars = {{"a", "{b}"}, {"b", "{a}"}};
  // After a the text is {b}|{b}, and after b it is {a}|{a}. The map iterates in key order, so the
  // order of insertion has no influence.
  EXPECT_EQ(PromptManager::substitute_variables("{a}|{b}", vars), "{a}|{a}");
}

// The shipped prompt files must load and name exactly the variables their callers fill.
TEST(ShippedPrompts, LoadAndUseTheCallersVariables) {
  auto m = PromptManager::create_in(fs::path(VELKIN_PROMPTS_SOURCE_DIR));
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(m->load_prompts());
  const std::map<PromptCategory, std::set<std::string>> expected = {
      {PromptCategory::ToolSuggestion, {"tool_descriptions", "user_input"}},
      {PromptCategory::ResultAnalysis, {"tool_name", "user_query", "result_data"}},
      {PromptCategory::ScriptRun, {"language", "user_query", "available_modules", "context"}},
      {PromptCategory::AppAnalysis, {"app_names"}},
  };
  // Only an identifier directly between braces counts, so JSON samples in the response formats,
  // such as {"applications": []}, are not taken for variables.
  const std::regex placeholder(R"(\{([A-Za-z_][A-Za-z0-9_]*)\})");
  auto names_in = [&](const std::string& text) {
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) out.insert((*it)[1]);
    return out;
  };
  for (const auto& [category, names] : expected) {
    const auto text = m->get_user_prompt_template_owned(category);
    ASSERT_TRUE(text) << category.as_str();
    // Equality checks both directions: a placeholder no caller fills would stay in the prompt, and
    // a variable without a placeholder would be dropped unseen. Repeated names collapse in the
    // set.
    EXPECT_EQ(names_in(*text), names) << category.as_str();
  }
  EXPECT_TRUE(names_in(*m->get_system_prompt()).empty());
}

// The counts in the log lines, seen on standard output with the trace filter.
TEST_F(PromptFiles, LogLinesCarryTheCounts) {
  // The filter and the colour setting must be in place before logging is initialised. Without
  // colour codes the lines can be searched as plain text.
  setenv(log::kFilterEnvVar, "velkin_lib::llm::prompts=trace", 1);
  setenv("NO_COLOR", "1", 1);
  ASSERT_TRUE(log::initialize_logging());

  auto m = manager();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(m.load_prompts());
  PromptManager::substitute_variables("{app_names} {app_names}", {{"app_names", "A\nB"}});
  PromptManager::substitute_variables("same", {});
  const std::string out = ::testing::internal::GetCapturedStdout();

  // The system prompt is 15 characters and a line end, which makes 16. The template has 11 + 1 +
  // 11 = 23 characters and becomes 3 + 1 + 3 = 7. One variable is counted although it was replaced
  // twice.
  for (const std::string line : {
           "Successfully loaded 1 system prompts, 4 default prompts, and 4 response prompts",
           "Loaded prompt file system.prompt (16 chars)",
           "Substituted 1 variables in prompt template (23 -> 7 chars)",
           "Substituted 0 variables in prompt template (4 -> 4 chars)",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n--- output:\n" << out;
  }
}

}  // namespace
}  // namespace velkin::llm
