#pragma once
// The shared service states the set-up hook creates, in creation order. Each is created
// once and lives for the run; commands receive them through the state registry. The
// services behind them are filled in by their own modules.

#include "app_run/server/state.hpp"
#include "async/rw_lock.hpp"
#include "framework/app_handle.hpp"
#include "llm/state.hpp"
#include "mcp/state.hpp"
#include "script_run/state.hpp"

namespace velkin::lib {

// The MCP client manager's state (mcp/state.hpp).
using MCPAppState = mcp::MCPAppState;

// The language-model service's state (llm/state.hpp).
using LLMAppState = llm::LLMAppState;

// The script runtimes' registry (script_run/state.hpp).
using ScriptRunState = script_run::ScriptRunState;

// The application catalogue and its built-in MCP server (app_run/server/state.hpp).
using AppRunState = app_run::AppRunState;

}  // namespace velkin::lib
