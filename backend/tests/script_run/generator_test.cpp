// The script generator: the reply parser, the prompt's parts, and one generation against
// the fake model provider.
#include "script_run/generator.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "llm/llm_support.hpp"
#include "script_test_support.hpp"

namespace velkin::script_run {
namespace {

using json::Json;
using velkin::testing::FakeProvider;
using velkin::testing::FakeReply;
using velkin::testing::TempDir;
using velkin::testing::write_file;

// The generator logs under its own target, so its lines can be told apart from those of the
// command that calls it.
constexpr std::string_view kGeneratorTarget = "velkin_lib::script_run::generator";
constexpr auto kPython = ScriptLanguage::Python;
constexpr auto kJs = ScriptLanguage::JavaScript;

// Ends every part with a line feed, the last one included: "a", "b" becomes "a\nb\n", and an empty
// part gives an empty line.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) {
    out += part;
    out += '\n';
  }
  return out;
}

// One model reply, the language asked for and the fields the parser must produce. The two fields
// with defaults stand last so that rows without a time or warnings can leave them out.
struct ParseCase {
  std::string label;
  std::string reply;
  ScriptLanguage language;
  std::string code;
  std::string explanation;
  std::optional<std::string> time = std::nullopt;
  std::vector<std::string> warnings = {};
};

// The readings go from strict to loose: a recognised fence under the script header, then all
// fenced blocks joined by line feeds, then the first line that looks like code. In "Sure.", "puts
// 'hi'", "print(2)" the second line is taken and the third is ignored.
TEST(ParseScriptResponse, ReadsTheSectionsAndFallsBackToLooserReadings) {
  // Expected where no explanation line was collected. The name in it is the language asked for,
  // not the one on the fence, so a python fence in a JavaScript request still gives the javascript
  // sentence. An explanation section that holds just blanks gives an empty string instead.
  const std::string kDefaultPy = "Generated python script based on user request.";
  const std::string kDefaultJs = "Generated javascript script based on user request.";
  // In the first row the time is the first line under its header that is not blank. Warnings lose
  // their dash and outer blanks: "  -   spaced  " becomes "spaced", a lone "-" becomes an empty
  // warning, and an empty line adds none. Further down, a bare fence closes an open code block but
  // is ordinary text inside an explanation.
  const std::vector<ParseCase> cases = {
      {"the whole format",
       lines({"**Script:**", "```python", "print(1)", "```", "**Explanation:**", "Prints one.",
              "**Estimated Execution Time:**", "", "about 1 second", "later lines are ignored", "**Warnings:**",
              "- Needs network", "Slow", "-", "", "  -   spaced  "}),
       kPython, "print(1)", "Prints one.", "about 1 second", {"Needs network", "Slow", "", "spaced"}},
      {"a js fence is not structured, the fenced fallback takes it",
       lines({"**Script:**", "```js", "console.log(1)", "```"}), kJs, "console.log(1)", kDefaultJs},
      {"a python fence opens the script for JavaScript too",
       lines({"**Script:**", "```python", "console.log(2)", "```"}), kJs, "console.log(2)", kDefaultJs},
      {"a javascript fence with more after the word",
       lines({"**Script:**", "```javascript1 main.js", "let a = 1;", "console.log(a)", "```"}), kJs,
       "let a = 1;\nconsole.log(a)", kDefaultJs},
      {"text after a header is dropped", lines({"**Explanation:** Prints one.", "**Script:**", "```python", "x=1",
                                                 "```"}),
       kPython, "x=1", kDefaultPy},
      {"two fenced blocks without headers are joined",
       lines({"Here:", "```", "a = 1", "```", "and", "```python", "print(a)", "```"}), kPython, "a = 1\nprint(a)",
       kDefaultPy},
      {"an unclosed fenced block runs to the end", lines({"```", "a = 1", "b = 2"}), kPython, "a = 1\nb = 2",
       kDefaultPy},
      {"a single line of code", "x = 1 + 2", kPython, "x = 1 + 2", kDefaultPy},
      {"a dash is enough for the line fallback", "I cannot - sorry.", kPython, "I cannot - sorry.", kDefaultPy},
      {"the first code-looking line, trimmed", lines({"Sure.", "   puts 'hi'  ", "print(2)"}), kPython,
       "puts 'hi'", kDefaultPy},
      {"carriage returns go with the line feeds",
       "**Script:**\r\n```python\r\nprint(1)\r\nprint(2)\r\n```\r\n**Explanation:**\r\nTwo.\r\n", kPython,
       "print(1)\nprint(2)", "Two."},
      {"the first line loses its indentation, later ones keep theirs",
       lines({"**Script:**", "```python", "", "    for i in range(2):", "        print(i)", "", "```"}), kPython,
       "for i in range(2):\n        print(i)", kDefaultPy},
      {"headers are recognised inside a code block",
       lines({"**Script:**", "```python", "print(1)", "**Explanation:**", "inside", "```", "after"}), kPython,
       "print(1)", "inside\nafter"},
      {"a bare fence outside a block is explanation text",
       lines({"**Explanation:**", "one", "```", "two", "**Script:**", "```python", "print(3)", "```"}), kPython,
       "print(3)", "one\n```\ntwo"},
      {"an explanation of blanks stays empty rather than the default",
       lines({"**Script:**", "```python", "print(1)", "```", "**Explanation:**", "x", "   "}), kPython, "print(1)",
       "x"},
      {"a code block of blanks counts as code and ends up empty",
       lines({"**Script:**", "```python", "", "   ", "```", "**Explanation:**", "   "}), kPython, "", ""},
      {"unicode white space is trimmed",
       "**Script:**\n```python\n\u3000print(1)\u00a0\n```\n**Explanation:**\n\u2003Hi\u2029\n", kPython, "print(1)",
       "Hi"},
  };
  for (const auto& c : cases) {
    // Adds the row's label to failures reported from within this pass of the loop.
    SCOPED_TRACE(c.label);
    auto parsed = ScriptGenerator::parse_script_response(c.reply, c.language);
    // Ends the whole test, since there are no fields to compare without a parsed value; the field
    // checks below report and go on.
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->code, c.code);
    EXPECT_EQ(parsed->explanation, c.explanation);
    EXPECT_EQ(parsed->estimated_execution_time, c.time);
    EXPECT_EQ(parsed->warnings, c.warnings);
  }
}

// None of these replies has a fence or a line that looks like code. The test is a loose one: the
// table above shows that a dash alone turns a sentence into code, so replies added here must avoid
// such characters.
TEST(ParseScriptResponse, AReplyWithoutCodeIsAnAnalysisErrorCarryingTheWholeReply) {
  for (const std::string reply : {"Sorry, I cannot help.", "", "\n\n", "Nothing to do.\nReally nothing."}) {
    auto parsed = ScriptGenerator::parse_script_response(reply, kPython);
    ASSERT_FALSE(parsed) << reply;
    EXPECT_EQ(parsed.error().kind(), llm::LLMError::Kind::AnalysisError);
    // The reply is appended untouched, line feeds included; for an empty reply the message simply
    // ends after "Response: ".
    EXPECT_EQ(parsed.error().to_string(), "Analysis error: No code found in LLM response. Response: " + reply);
  }
}

// Quotes inside the code come out escaped, a missing time is shown as None, and the explanation is
// the default sentence because the reply has no such section.
TEST(ParseScriptResponse, DebugFormShowsTheFourFields) {
  auto parsed = ScriptGenerator::parse_script_response(
      lines({"**Script:**", "```python", "print(\"a\")", "```", "**Warnings:**", "- w"}), kPython);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->debug(),
            "ScriptGenerationResponse { code: \"print(\\\"a\\\")\", explanation: \"Generated python script based on "
            "user request.\", estimated_execution_time: None, warnings: [\"w\"] }");
}

TEST(FormatAvailableModules, ListsSortedNamesOrSaysThereAreNone) {
  // An empty list gets a sentence of its own, which names no language and leaves out the note
  // about external packages.
  const std::string none = ScriptGenerator::format_available_modules({}, kPython);
  EXPECT_EQ(none, "No additional modules available - use built-in language features only.");
  EXPECT_EQ(none.size(), 70u);

  // Starts with a line feed because the last list entry already ends with one; together they leave
  // a blank line between the list and the note.
  const std::string note =
      "\n**Important:** Only use modules from the list above. External packages like `requests`, `pandas`, `numpy` "
      "are NOT available in this runtime environment.";
  // Checks the literal above, which is split in the middle of a sentence, where a lost blank would
  // be easy to miss.
  EXPECT_EQ(note.size(), 153u);
  const std::string expected =
      "The following python modules are available and guaranteed to work:\n\n- `json`\n- `math`\n" + note;
  // Both input orders must give the same text, so the prompt does not depend on how a runtime
  // happens to list its modules.
  EXPECT_EQ(ScriptGenerator::format_available_modules({"math", "json"}, kPython), expected);
  EXPECT_EQ(ScriptGenerator::format_available_modules({"json", "math"}, kPython), expected);
  // Sorting goes by character code, so "B" comes before "b", and a name given twice is listed
  // twice. The note stays the same for JavaScript.
  EXPECT_EQ(ScriptGenerator::format_available_modules({"b", "B", "b"}, kJs),
            "The following javascript modules are available and guaranteed to work:\n\n- `B`\n- `b`\n- `b`\n" + note);
}

// One pass matters because requests and files are free text: with repeated replacement, a request
// that mentions {context} would have the attached files pasted into it.
TEST(FillTemplate, SubstitutesInOnePass) {
  struct Case {
    std::string label;
    std::string tmpl;
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  // A name runs from the nearest opening brace to the next closing one, and braces around it are
  // copied. So "{{a}}" with a = x gives "{x}", and "{b{a}}" gives "{bx}". A name with no value is
  // left standing with its braces, while an empty value removes the placeholder.
  const std::vector<Case> cases = {
      {"every occurrence", "{a} and {a}", {{"a", "x"}}, "x and x"},
      {"inserted text is never scanned again",
       "{user_query} / {context}",
       {{"user_query", "say {context} and {language}"}, {"context", "{user_query}"}, {"language", "python"}},
       "say {context} and {language} / {user_query}"},
      {"a placeholder without a value stays", "{language}: {context}", {{"language", "js"}}, "js: {context}"},
      {"double braces keep one pair", "{{a}}", {{"a", "x"}}, "{x}"},
      {"a brace inside a name", "{b{a}}", {{"a", "x"}}, "{bx}"},
      {"an unclosed brace", "a {a", {{"a", "x"}}, "a {a"},
      {"a lone closing brace", "} {a} }", {{"a", "x"}}, "} x }"},
      {"empty template", "", {{"a", "x"}}, ""},
      {"an empty value", "<{a}>", {{"a", ""}}, "<>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScriptGenerator::fill_template(c.tmpl, c.vars), c.expected) << c.label;
  }
}

// A file that cannot be used does not fail the call: the block keeps its header and closing
// dashes, and the reason takes the place of the content.
TEST(AttachedFileBlock, HoldsTheContentOrSaysWhyItCouldNot) {
  TempDir dir;
  write_file(dir.path() / "notes.txt", "line 1\nline 2");
  // A single E9 byte is "é" in Latin-1, but in UTF-8 it opens a sequence of three bytes, so the
  // text is cut short and invalid.
  write_file(dir.path() / "latin1.txt", "caf\xE9");
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    // The stream lives in a block of its own, so it is closed, and its byte written out, before
    // the file is read below.
    std::ofstream big(dir.path() / "big.txt", std::ios::binary);
    // Seeking to the limit and writing one byte makes the file exactly one byte too large without
    // producing all the content before it.
    big.seekp(static_cast<std::streamoff>(kMaxAttachedFileBytes));
    big.put('x');
  }

  // The shown name differs from the file's name, so a block that mixed up the two would not match.
  auto block = [&](std::string file) {
    return ScriptGenerator::attached_file_block({(dir.path() / file).string(), "shown-" + file});
  };
  auto header = [&](std::string file) {
    return "File: shown-" + file + "\nPath: " + (dir.path() / file).string() + "\nContent:\n";
  };
  EXPECT_EQ(block("notes.txt"), header("notes.txt") + "line 1\nline 2\n---");
  EXPECT_EQ(block("missing.txt"), header("missing.txt") + "[Error reading file: No such file or directory]\n---");
  EXPECT_EQ(block("latin1.txt"), header("latin1.txt") + "[Error reading file: stream did not contain valid UTF-8]\n---");
  // A FIFO is refused at once: nobody writes to it, and a wait would hang the test.
  EXPECT_EQ(block("pipe"), header("pipe") + "[Error reading file: not a regular file]\n---");
  // Joining an empty name yields the directory itself, which makes this the directory case.
  EXPECT_EQ(block(""), header("") + "[Error reading file: Is a directory]\n---");
  const auto big = block("big.txt");
  // Looks just for the part with the limit and leaves the start of the message open.
  EXPECT_NE(big.find("exceeds the limit of " + std::to_string(kMaxAttachedFileBytes) + " bytes]"),
            std::string::npos)
      << big;
}

// A runtime that only lists modules.
class ListingRuntime : public ScriptRun {
 public:
  explicit ListingRuntime(std::vector<std::string> names) : names_(std::move(names)) {}
  ScriptLanguage language() const override { return kPython; }
  std::string runtime_info() const override { return "listing"; }
  async::Task<tl::expected<bool, ScriptRunError>> health_check() override { co_return true; }
  // Hands the names back in the order given, so any sorting seen in a prompt was done by the
  // generator.
  async::Task<std::vector<std::string>> available_stdlib_modules() override { co_return names_; }
  async::Task<tl::expected<ScriptResult, ScriptRunError>> execute(ScriptRequest) override {
    // Fails whatever is asked, so a generation that succeeds with this runtime cannot have
    // depended on running the script.
    co_return tl::unexpected(ScriptRunError::execution("not here"));
  }
  async::Task<tl::expected<std::vector<std::string>, ScriptRunError>> validate_syntax(std::string) override {
    co_return std::vector<std::string>{};
  }

 private:
  std::vector<std::string> names_;
};

// Calls the generator directly, with a context built by hand and no service or settings around it.
// As no model has to be set up, the provider sees nothing but the generation's own request.
class Generation : public ::testing::Test {
 protected:
  llm::LLMContext context(std::string tmpl) {
    llm::LLMContext c;
    c.model = llm::testing::ollama_at(fake_, "m");
    c.system_prompt = "You write scripts.";
    c.user_prompt_template = std::move(tmpl);
    c.request_timeout = 20;
    llm::ConversationHistory history;
    // Set before the messages are added; the one earlier exchange of two messages fits within it.
    history.max_history = 3;
    history.add_user_message("earlier request");
    history.add_assistant_message("Generated python script:\nprint(0)");
    // Put straight into the list, ahead of the exchange, as a system message that must not reach
    // the provider: the context's own system prompt is the one to be sent.
    history.messages.insert(history.messages.begin(), {"system", "kept out"});
    c.conversation_history = history;
    return c;
  }

  tl::expected<ScriptGenerationResponse, llm::LLMError> generate(ScriptGenerationRequest request,
                                                                llm::LLMContext ctx) {
    // Holds a plain pointer to the fixture's runtime, which is fine because the call below waits
    // for the task to finish. The second executor is the pool's blocking one.
    GenerationSources sources{&runtime_, pool_.blocking_executor()};
    return testing::run(pool_.executor(), ScriptGenerator::generate_script(std::move(request), std::move(ctx), sources));
  }

  Json sent_messages() {
    auto sent = fake_.requests();
    // Not a fatal assertion, because those cannot be used in a function that returns a value; the
    // next line therefore deals with an empty list itself.
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return Json();
    EXPECT_EQ(sent[0].path, "/m/api/chat");
    return Json::parse(sent[0].body).at("messages");
  }

  FakeProvider fake_;
  TempDir dir_;
  // Deliberately not in alphabetical order, since the prompt must show json before math.
  ListingRuntime runtime_{{"math", "json"}};
  // Declared last and so destroyed first, before the provider and the runtime its tasks refer to.
  async::Runtime pool_{2, 2};
};

TEST_F(Generation, FillsThePromptAsksOnceAndParsesTheReply) {
  // Carries a placeholder in its text, as the request below does, to show that neither is expanded
  // once inserted.
  write_file(dir_.path() / "a.txt", "alpha {user_query}");
  write_file(dir_.path() / "b.csv", "1,2");
  fake_.push(FakeReply::json(velkin::testing::ollama_answer(
      lines({"**Script:**", "```python", "print(sum([1, 2]))", "```", "**Explanation:**", "Adds.", "**Warnings:**",
             "- none really"}))));

  // The blanks around the request must survive, and the missing file stands between two good ones,
  // so the test sees that it neither ends the generation nor changes the order.
  ScriptGenerationRequest request{" add {context} ",
                                  kPython,
                                  {{(dir_.path() / "a.txt").string(), "a.txt"},
                                   {(dir_.path() / "missing").string(), "gone"},
                                   {(dir_.path() / "b.csv").string(), "b.csv"}}};
  llm::testing::LogCapture log;
  auto generated = generate(request, context("[{language}] {user_query}\n{available_modules}\n{context}"));
  const auto out = log.text();
  ASSERT_TRUE(generated) << generated.error().to_string();
  EXPECT_EQ(generated->code, "print(sum([1, 2]))");
  EXPECT_EQ(generated->explanation, "Adds.");
  EXPECT_EQ(generated->warnings, std::vector<std::string>{"none really"});

  const auto file = [&](std::string_view name, std::string_view shown, std::string_view content) {
    return "File: " + std::string(shown) + "\nPath: " + (dir_.path() / name).string() + "\nContent:\n" +
           std::string(content) + "\n---";
  };
  // Two blanks follow "[python]": one from the template and one from the request itself. File
  // blocks are separated by an empty line.
  const std::string prompt = "[python]  add {context} \n" +
                             ScriptGenerator::format_available_modules({"json", "math"}, kPython) + "\n" +
                             file("a.txt", "a.txt", "alpha {user_query}") + "\n\n" +
                             file("missing", "gone", "[Error reading file: No such file or directory]") + "\n\n" +
                             file("b.csv", "b.csv", "1,2");
  // System prompt, the history without its system messages, then the filled template.
  EXPECT_EQ(sent_messages(), Json::array({Json{{"content", "You write scripts."}, {"role", "system"}},
                                          Json{{"content", "earlier request"}, {"role", "user"}},
                                          Json{{"content", "Generated python script:\nprint(0)"}, {"role", "assistant"}},
                                          Json{{"content", prompt}, {"role", "user"}}}));

  EXPECT_TRUE(llm::testing::logged(out, " INFO", kGeneratorTarget, "Generating python script for query: ' add {context} '"));
  EXPECT_TRUE(llm::testing::logged(out, "DEBUG", kGeneratorTarget, "Found 2 available modules for python"));
  EXPECT_TRUE(llm::testing::logged(out, "DEBUG", kGeneratorTarget, "Processing 3 attached files for script generation"));
  // Logged as an error although the generation goes on, with the real path and not the shown name
  // "gone".
  EXPECT_TRUE(llm::testing::logged(out, "ERROR", kGeneratorTarget,
                                   "Failed to read file " + (dir_.path() / "missing").string() +
                                       ": No such file or directory"));
  // The number is the size of the filled prompt in bytes, not that of the template.
  EXPECT_TRUE(llm::testing::logged(out, "DEBUG", kGeneratorTarget,
                                   "Prepared script generation prompt (" + std::to_string(prompt.size()) + " chars)"));
}

// With no files `context` gets no value at all, so the placeholder stays in the prompt; it is not
// replaced by empty text.
TEST_F(Generation, WithoutFilesTheContextPlaceholderStays) {
  fake_.push(FakeReply::json(velkin::testing::ollama_answer("x = 1 + 2")));
  auto generated = generate({"sum", kPython, {}}, context("{user_query} | {context}"));
  ASSERT_TRUE(generated) << generated.error().to_string();
  EXPECT_EQ(generated->code, "x = 1 + 2");
  EXPECT_EQ(sent_messages().back().at("content"), "sum | {context}");
}

// The kind of error tells the two failures apart: a reply without code is an analysis error, a
// failed request to the provider is not.
TEST_F(Generation, PassesOnTheProvidersErrorAndTheParsersNoCode) {
  fake_.push(FakeReply::json(velkin::testing::ollama_answer("Sorry, I cannot help.")));
  auto no_code = generate({"q", kPython, {}}, context("{user_query}"));
  ASSERT_FALSE(no_code);
  EXPECT_EQ(no_code.error().to_string(), "Analysis error: No code found in LLM response. Response: Sorry, I cannot help.");

  fake_.push(FakeReply::json(Json{{"error", "down"}}, 500));
  auto failed = generate({"q", kPython, {}}, context("{user_query}"));
  ASSERT_FALSE(failed);
  // Rules out just the parser's kind and prints the text, without fixing which kind a provider
  // failure has.
  EXPECT_NE(failed.error().kind(), llm::LLMError::Kind::AnalysisError) << failed.error().to_string();
}

}  // namespace
}  // namespace velkin::script_run
