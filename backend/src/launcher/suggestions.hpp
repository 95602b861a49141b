#pragma once
// `launcher_get_suggestions`: the typed request becomes ranked MCP tools, from the model
// when one is usable, else from the local search (search.hpp).
//
// The command takes the MCP client manager's snapshot of all servers under a short read
// hold and works on that copy; no MCP lock is held while attached files are read or the
// model answers. The model is asked when the language-model service is ok and the input,
// without Unicode white space at its ends, has at least 3 bytes. Its path: the
// tool-suggestion context, the input with the attached files appended
// (`prepare_enhanced_input`), every tool of every server of the snapshot, minimum
// confidence `minConfidence` (else 0.3 in single precision, 0.30000001192092896), at
// most `maxSuggestions` (else 5); each suggestion is then joined with the first server of
// its id and that server's first tool of its exact name, and dropped when either is
// missing. An empty answer stands; any failure of the path (no context, the analysis
// failed or timed out) is logged and the local search answers instead, over the input as
// typed, with at most `maxSuggestions` (else 8) tools, and the reply's `llmFallback` is
// true (false whenever the model was not asked or answered). The reply is always a success.

#include <string>

#include "async/runtime.hpp"
#include "launcher/state.hpp"
#include "launcher/types.hpp"
#include "llm/state.hpp"
#include "mcp/state.hpp"

namespace velkin::launcher {

// Attached files are read up to this size each.
inline constexpr std::size_t kAttachedFileLimit = 8u << 20;
// The least trimmed input, in bytes, that goes to the model.
inline constexpr std::size_t kMinModelInputBytes = 3;

// The user input, then for attached files "\n\nAttached files for context:\n" and one
// block per file, joined by a blank line:
//   "File: <name>\nPath: <path>\nContent:\n<text>\n---"
// A file that is not a regular file of at most kAttachedFileLimit bytes of UTF-8 text
// gives "[Error reading file: <reason>]" as its text, and the request goes on. Files are
// read one after the other on `blocking`.
async::Task<std::string> prepare_enhanced_input(const ToolSuggestionRequest& request, async::Executor blocking);

async::Task<mcp::MCPResponse> get_suggestions(ToolSuggestionRequest request, std::shared_ptr<mcp::MCPAppState> mcp_state,
                                              std::shared_ptr<llm::LLMAppState> llm_state,
                                              std::shared_ptr<LauncherState> launcher);

}  // namespace velkin::launcher
