/*
 * Pins down the texts of BackendError: the display form that users see, the debug form, and the
 * cause of kinds that wrap another error. The cases are built through the factory functions and
 * compared with literal strings. One table covers the kinds in the order of their enum values, so
 * its order and length matter.
 */
#include "errors/backend_error.hpp"

#include <gtest/gtest.h>

namespace velkin::errors {
namespace {

using mcp::MCPError;

TEST(BackendError, EveryKindShowsItsPrefixAndPayload) {
  struct Case {
    BackendError error;
    std::string text;
  };
  // Row i must hold the kind whose enum value is i. Wrapped errors keep their own prefix behind
  // the outer one, as in "MCP error: Not found: srv", and an empty payload leaves the prefix with
  // its trailing space.
  const std::vector<Case> cases = {
      {BackendError::window("no such window"), "Window management error: no such window"},
      {BackendError::mcp(MCPError(MCPError::Kind::NotFound, "srv")), "MCP error: Not found: srv"},
      {BackendError::llm(llm::LLMError(llm::LLMError::Kind::ConfigError, "LLM service not initialized")),
       "LLM error: Configuration error: LLM service not initialized"},
      {BackendError::settings(""), "Settings error: "},
      {BackendError::script_run(script_run::ScriptRunError::timeout(30)),
       "Script Run error: Execution timeout after 30 seconds"},
      {BackendError::io(std::make_error_code(std::errc::permission_denied)), "IO error: Permission denied"},
      {BackendError::json(json::Error("missing field `general`", json::Position{1, 2})),
       "JSON serialization error: missing field `general` at line 1 column 2"},
      {BackendError::configuration("bad"), "Configuration error: bad"},
      {BackendError::network("down"), "Network error: down"},
      {BackendError::timeout(30), "Timeout error: operation timed out after 30s"},
      {BackendError::service_unavailable("llm"), "Service unavailable: llm"},
      {BackendError::validation("v"), "Validation error: v"},
      {BackendError::general("x"), "General error: x"},
  };
  // A kind added to the enum without a row here changes the count and stops the test before the
  // loop.
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(BackendError::kKindCount));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.to_string(), cases[i].text);
  }
}

// The cause is the wrapped error's own text without the outer prefix. Kinds that hold just a text
// or a number have none.
TEST(BackendError, OnlyWrappingKindsHaveACause) {
  EXPECT_EQ(BackendError::mcp(MCPError(MCPError::Kind::NotFound, "srv")).cause(), "Not found: srv");
  EXPECT_EQ(BackendError::io(std::make_error_code(std::errc::permission_denied)).cause(), "Permission denied");
  EXPECT_FALSE(BackendError::settings("x").cause());
  EXPECT_FALSE(BackendError::timeout(1).cause());
}

TEST(BackendError, DebugNamesTheKindAndShowsThePayload) {
  EXPECT_EQ(BackendError::timeout(30).debug(), "Timeout { timeout_seconds: 30 }");
  EXPECT_EQ(BackendError::service_unavailable("llm").debug(), "ServiceUnavailable { service: \"llm\" }");
  // Quotes inside the payload are escaped, so a"b is written with a backslash before its quote.
  EXPECT_EQ(BackendError::settings("a\"b").debug(), "Settings(\"a\\\"b\")");
  EXPECT_EQ(BackendError::mcp(MCPError::server(-5, "m")).debug(), "MCP(ServerError { code: -5, message: \"m\" })");
}

TEST(BackendError, ExceptionsBecomeGeneralErrors) {
  // The text comes from what(), and the exception's type leaves no trace in the result.
  const std::runtime_error boom("x");
  const auto e = BackendError::from_exception(boom);
  EXPECT_EQ(e.kind(), BackendError::Kind::GeneralError);
  EXPECT_EQ(e.to_string(), "General error: x");
}

}  // namespace
}  // namespace velkin::errors
