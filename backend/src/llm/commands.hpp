#pragma once
// The language-model commands. Each runs as a task and answers inside the `MCPResponse`
// envelope {success, data, error}; only an argument that cannot be decoded fails the call.
//
//   llm_initialize                  re-runs the model start-up from the saved settings
//                                   data "LLM reinitialized successfully" (also when no
//                                   model is healthy); error: the start-up's text
//   llm_is_ok                       {default_model, disabled_models, enabled_models_count,
//                                   ok, provider}; disabled_models: the enabled models
//                                   the last start-up's health checks failed, each
//                                   {id, name, provider, reason}
//   llm_get_enabled_models          [{enabled, id, is_default, name, provider}]
//   llm_clear_conversation_history  data "Conversation history cleared"
//   llm_analyze_input {userInput, minConfidence?, maxSuggestions?}
//                                   data: the ToolAnalysisResponse (snake_case keys) of
//                                   the input against every cached tool of every MCP
//                                   server (minimum 0.1 and at most 5 unless given); the
//                                   MCP read lock is held only while the tools are listed.
//                                   errors "LLM not configured: <error>", "No tools
//                                   available for analysis", "Analysis failed: <error>"
//   llm_format_result {toolName, userQuery, resultData, parametersUsed}
//                                   data: the model's account of a tool result; errors
//                                   "LLM service not ok", "Failed to format result: <error>"
//
// Objects built here are written with their keys in byte order. Log target
// "velkin_lib::llm::commands".

#include "dispatch/command.hpp"

namespace velkin::llm {

void register_commands(dispatch::CommandTable& table);

}  // namespace velkin::llm
