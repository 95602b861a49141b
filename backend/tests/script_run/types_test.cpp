/*
 * Checks the pure data side of script runs: reading a language name, writing a result as JSON, and
 * the request and outcome messages of the host protocol. Most cases build a value in memory, pass
 * it through one function and compare exact text, so a renamed key, a changed key order or a
 * reworded error shows as a failure. The protocol cases also send values through `to_json` and
 * `from_json`, and check how long or ill-formed text is cut or replaced. The tests share no state
 * and can run in any order.
 */
#include "script_run/types.hpp"

#include <gtest/gtest.h>

#include "script_run/protocol.hpp"

namespace velkin::script_run {
namespace {

using json::Json;

TEST(ScriptLanguage, TheLanguageRuleComparesByteForByte) {
  struct Case {
    std::optional<std::string> text;
    std::optional<ScriptLanguage> language;
  };
  // No text at all means Python, while an empty text is refused like an unknown name. "js" and
  // "javascript" are the two spellings of one language; a different case or a leading space makes
  // a name unknown.
  const std::vector<Case> cases = {
      {std::nullopt, ScriptLanguage::Python}, {"python", ScriptLanguage::Python},
      {"javascript", ScriptLanguage::JavaScript}, {"js", ScriptLanguage::JavaScript},
      {"Python", std::nullopt}, {"JS", std::nullopt}, {" python", std::nullopt}, {"", std::nullopt},
      {"JavaScript", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_script_language(c.text);
    if (c.language) {
      ASSERT_TRUE(got) << *c.text;
      EXPECT_EQ(*got, *c.language);
    } else {
      ASSERT_FALSE(got) << *c.text;
      // Reading `*c.text` is sound here because the one row without a text expects Python and
      // takes the other branch. A refused row must therefore carry a text.
      EXPECT_EQ(got.error(), "Unsupported language: " + *c.text);
    }
  }
  // The text form is one of the spellings the parser accepts, so "js" comes back as "javascript".
  // The label is a separate form with its own capitals.
  EXPECT_EQ(language_text(ScriptLanguage::Python), "python");
  EXPECT_EQ(language_text(ScriptLanguage::JavaScript), "javascript");
  EXPECT_EQ(language_label(ScriptLanguage::JavaScript), "JavaScript");
}

TEST(ScriptResult, WritesItsSevenKeysInOrder) {
  ScriptResult failed;
  failed.stderr_text = "boom";
  failed.execution_time_ms = 12;
  failed.exit_code = 1;
  failed.error_message = "boom";
  // Filled in only to show that `to_json` leaves the warnings out: the expected text below has no
  // key for them.
  failed.safety_warnings = {"never written"};
  EXPECT_EQ(failed.to_json().dump(),
            R"({"success":false,"stdout":"","stderr":"boom","execution_time_ms":12,"exit_code":1,)"
            R"("error_message":"boom","runtime_tier":"Embedded"})");
  ScriptResult ok;
  ok.success = true;
  ok.stdout_text = "a\n";
  ok.exit_code = 0;
  EXPECT_EQ(ok.to_json().dump(),
            R"({"success":true,"stdout":"a\n","stderr":"","execution_time_ms":0,"exit_code":0,)"
            R"("error_message":null,"runtime_tier":"Embedded"})");
  // An untouched result has a null exit code, which keeps "no exit code" apart from the 0 of a
  // successful run.
  EXPECT_EQ(ScriptResult{}.to_json()["exit_code"], Json(nullptr));
}

TEST(HostProtocol, RequestsAndOutcomesReadBackAsWritten) {
  protocol::Request request;
  request.action = protocol::Action::Check;
  request.language = ScriptLanguage::JavaScript;
  request.code = "let x = 1;";
  request.timeout_seconds = 7;
  request.safety_checks = true;
  auto back = protocol::Request::from_json(request.to_json());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->to_json(), request.to_json());

  // Covers both forms of `finished`, with and without an error text, and a list with no items,
  // which must read back as well as a filled one.
  for (const auto& outcome : {protocol::Outcome::started(), protocol::Outcome::finished(true), protocol::Outcome::finished(false, "trace"),
                              protocol::Outcome::list(protocol::Outcome::Status::Refused, {"a", "b"}),
                              protocol::Outcome::list(protocol::Outcome::Status::Modules, {}),
                              protocol::Outcome::failed("why"), protocol::Outcome::stopped("limit")}) {
    auto read = protocol::Outcome::from_json(outcome.to_json());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->to_json(), outcome.to_json());
  }
}

TEST(HostProtocol, RefusesRequestsItCannotDo) {
  // Rows from the third on have a valid action and language, so the error must come from the one
  // field that is wrong. The `timeoutSeconds` and `safetyChecks` rows also leave `code` out, and
  // the error still names the wrong field, not the absent one.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array(), "the request is not an object"},
      {Json{{"action", "exec"}, {"language", "python"}}, "the request has no known `action`"},
      {Json{{"action", "run"}, {"language", "ruby"}}, "the request has no known `language`"},
      {Json{{"action", "run"}, {"language", "python"}, {"code", 1}}, "the request's `code` is not a text"},
      {Json{{"action", "run"}, {"language", "python"}, {"timeoutSeconds", -1}},
       "the request's `timeoutSeconds` is not a whole number"},
      {Json{{"action", "run"}, {"language", "python"}, {"safetyChecks", "yes"}},
       "the request's `safetyChecks` is not a boolean"},
  };
  for (const auto& [j, message] : cases) {
    auto r = protocol::Request::from_json(j);
    ASSERT_FALSE(r) << j.dump();
    EXPECT_EQ(r.error(), message);
  }
}

TEST(HostProtocol, OutcomeTextsAreKeptToTheReportBound) {
  using protocol::kMaxReportBytes;
  const std::string mark(protocol::kTruncationMark);
  const std::string fits(kMaxReportBytes, 'a');
  // "é" (C3 A9) straddling the bound goes whole.
  const std::string straddles = std::string(kMaxReportBytes - 1, 'a') + "\xC3\xA9";
  EXPECT_EQ(protocol::Outcome::finished(false, fits).error, fits);
  // The text is `kMaxReportBytes + 1` bytes long, and a cut at the bound would leave C3 without
  // A9. The cut moves back one byte, and the mark is added after it.
  EXPECT_EQ(protocol::Outcome::finished(false, straddles).error, std::string(kMaxReportBytes - 1, 'a') + mark);
  EXPECT_EQ(protocol::Outcome::failed(fits + "b").error, fits + mark);

  struct Case {
    std::vector<std::string> items;
    std::vector<std::string> kept;
  };
  const std::string half(kMaxReportBytes / 2, 'h');
  // The bound applies to the items together. Two halves fill it exactly and stay as they are; with
  // "c" and "d" behind them, both are dropped and the mark is joined to the last item kept, not
  // added as an item of its own. A first item that is too long is cut, and what follows it goes.
  const std::vector<Case> cases = {
      {{half, half}, {half, half}},
      {{half, half, "c", "d"}, {half, half + mark}},
      {{fits + "b", "c"}, {fits + mark}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol::Outcome::list(protocol::Outcome::Status::Refused, c.items).items, c.kept) << c.items.size();
  }
}

TEST(HostProtocol, DumpsIllFormedTextWithoutThrowing) {
  // FF cannot occur in UTF-8, so it is written as U+FFFD, the bytes EF BF BD, and the "a" before
  // it is kept.
  EXPECT_EQ(protocol::dump(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace velkin::script_run
