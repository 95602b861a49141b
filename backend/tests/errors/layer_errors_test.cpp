// The layer errors wrapped by BackendError: their display texts and debug forms.
#include "llm/error.hpp"
#include "mcp/error.hpp"
#include "script_run/error.hpp"

#include <gtest/gtest.h>

namespace velkin {
namespace {

// Covers the display texts of the MCP errors, the nesting of one error in another, and the two
// debug shapes.
TEST(MCPError, DisplayTextsStackPrefixes) {
  using K = mcp::MCPError::Kind;
  // Rows follow the enum order, which the loop checks through kind(). The server error has its own
  // factory because it carries a code beside its message, and the code appears in brackets, as in
  // [-5].
  const std::vector<std::pair<mcp::MCPError, std::string>> cases = {
      {{K::ConnectionError, "m"}, "Connection error: m"},
      {{K::ProtocolError, "m"}, "Protocol error: m"},
      {mcp::MCPError::server(-5, "m"), "Server error [-5]: m"},
      {{K::ToolExecutionError, "m"}, "Tool execution error: m"},
      {{K::ResourceError, "m"}, "Resource error: m"},
      {{K::TransportError, "m"}, "Transport error: m"},
      {{K::ConfigurationError, "m"}, "Configuration error: m"},
      {{K::TimeoutError, "m"}, "Timeout error: m"},
      {{K::NotFound, ""}, "Not found: "},
      {{K::GeneralError, "m"}, "Error: m"},
  };
  // The size is checked first, so a new kind without a row fails here.
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(mcp::MCPError::kKindCount));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.to_string(), cases[i].second);
  }
  // Nesting works by passing the inner display text as the outer message. "reset" first becomes
  // "Transport error: reset" and then gets the connection prefix in front.
  const mcp::MCPError inner(K::TransportError, "reset");
  EXPECT_EQ(mcp::MCPError(K::ConnectionError, inner.to_string()).to_string(),
            "Connection error: Transport error: reset");
  EXPECT_EQ(mcp::MCPError(K::NotFound, "x").debug(), "NotFound(\"x\")");
  EXPECT_EQ(mcp::MCPError::server(-5, "m").debug(), "ServerError { code: -5, message: \"m\" }");
}

TEST(LLMError, DisplayTextsAndCauses) {
  using K = llm::LLMError::Kind;
  const std::vector<std::pair<llm::LLMError, std::string>> cases = {
      {{K::OpenAIError, "quota"}, "OpenAI API error: quota"},
      {{K::HttpError, "refused"}, "HTTP request error: refused"},
      {llm::LLMError::json(json::Error("expected value", json::Position{1, 1})),
       "JSON parsing error: expected value at line 1 column 1"},
      {{K::ConfigError, "LLM service not initialized"}, "Configuration error: LLM service not initialized"},
      {{K::ProviderError, "p"}, "Provider error: p"},
      {{K::AnalysisError, "a"}, "Analysis error: a"},
      {{K::UnsupportedProvider, "x"}, "Unsupported provider: x"},
  };
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(llm::LLMError::kKindCount));
  // Only the texts are compared here, not the kinds, so the order of the rows is free.
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
  // An HTTP error gives its bare message as the cause, while a provider error, also built from a
  // kind and a text, gives none.
  EXPECT_EQ(llm::LLMError(K::HttpError, "refused").cause(), "refused");
  EXPECT_FALSE(llm::LLMError(K::ProviderError, "p").cause());
  EXPECT_EQ(llm::LLMError(K::ConfigError, "t").debug(), "ConfigError(\"t\")");
}

TEST(ScriptRunError, DisplayTextsAndDebugForms) {
  using E = script_run::ScriptRunError;
  // This JSON error has no position, so the text stops after its message and names no line or
  // column.
  const std::vector<std::pair<E, std::string>> cases = {
      {E::timeout(30), "Execution timeout after 30 seconds"},
      {E::runtime_not_available("python"), "Runtime not available: python"},
      {E::compilation("c"), "Script compilation error: c"},
      {E::execution("boom"), "Script execution error: boom"},
      {E::io(std::make_error_code(std::errc::broken_pipe)), "IO error: Broken pipe"},
      {E::serialization(json::Error("trailing characters")), "Serialization error: trailing characters"},
      {E::syntax("s"), "Syntax error: s"},
  };
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(E::kKindCount));
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
  // The debug form names the fields, and they differ by kind: timeout, runtime or message. A line
  // break in a message is escaped, which keeps the output on one line.
  EXPECT_EQ(E::timeout(30).debug(), "Timeout { timeout: 30 }");
  EXPECT_EQ(E::runtime_not_available("python").debug(), "RuntimeNotAvailable { runtime: \"python\" }");
  EXPECT_EQ(E::execution("a\nb").debug(), "ExecutionError { message: \"a\\nb\" }");
  // The cause is the system's text for the error code, without the "IO error: " prefix of the
  // display form.
  EXPECT_EQ(E::io(std::make_error_code(std::errc::broken_pipe)).cause(), "Broken pipe");
  EXPECT_FALSE(E::syntax("s").cause());
}

}  // namespace
}  // namespace velkin
