#pragma once
// The registry of discovered applications, keyed by id, and what makes the catalogue an
// MCP tool provider: every application described as an MCP tool, and the launch of an
// application when a tool of its name is called with MCP-style arguments.
//
// The registry is a plain value; the catalogue state guards it with its own lock. Callers
// of the launch by tool name hold the registry and then the launcher exclusively while the
// child is started (`start_by_tool_name`) and release both before they await the outcome
// (`tool_call_outcome` of the launch's result), so a program that never ends holds nothing.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "app_run/executor.hpp"
#include "app_run/types.hpp"
#include "async/runtime.hpp"
#include "utils/json/value.hpp"

namespace velkin::app_run {

struct McpToolIcon {
  std::string src;
  std::optional<std::string> mime_type;
  std::optional<std::vector<std::string>> sizes;  // "WxH" texts

  bool operator==(const McpToolIcon&) const = default;
};

// An MCP tool description. Written with the keys "name", "title", "description",
// "inputSchema", "outputSchema", "annotations", "icons" in this order, absent members left
// out (never null); an icon as {"src", "mimeType", "sizes"}.
struct McpTool {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  json::Json input_schema = json::Json::object();
  std::optional<json::Json> output_schema;
  std::optional<json::Json> annotations;
  std::optional<std::vector<McpToolIcon>> icons;

  json::Json to_json() const;
  bool operator==(const McpTool&) const = default;
};

// The input schema of every application tool: the optional "args" (a list of texts) and
// "background" (a boolean, true when missing), objects with their keys in byte order.
json::Json launch_input_schema();

// The tool for one application: its name (also as title), its description or "Launch "
// and its name, the launch schema, and its icon as a single 32x32 PNG when it has one
// (sizes ["32x32"]: MCP clients check icons against the protocol's schema, where sizes is
// a list).
McpTool to_mcp_tool(const AppInfo& app);

// The launch options an MCP call's arguments ask for: "args", a list of texts, and
// "background", a boolean (true when missing); null stands for missing. A field of another
// type is refused with its name ("args must be a list of texts"), never skipped: a launch
// with arguments dropped would report success for something not asked for.
tl::expected<ExecutionOptions, std::string> options_from_arguments(const json::Json& arguments);

// The text a tool call answers for a launch: its output, or "Application launched
// successfully"; on failure its error, or "Unknown execution error".
tl::expected<std::string, std::string> tool_call_outcome(const ExecutionResult& result);
// The same for a launch that may not have started; awaits the child's end, so the caller
// holds no lock by then.
async::Task<tl::expected<std::string, std::string>> tool_call_outcome(tl::expected<PendingLaunch, std::string> launch);

class AppManager {
 public:
  using Apps = std::map<std::string, AppInfo>;  // iterated in id order

  const Apps& apps() const { return apps_; }
  const AppInfo* find(std::string_view id) const;

  // Replaces every entry with `apps` (a later record with the same id wins).
  void replace_all(const std::vector<AppInfo>& apps);

  // One tool per application, in the registry's order.
  std::vector<McpTool> convert_to_mcp_tools() const;

  // The first application (in registry order) whose name is `tool_name` byte for byte,
  // started with the options of `arguments`. Fails with "Application for tool <name> not
  // found". The child runs when this returns; the caller may release its locks.
  async::Task<tl::expected<PendingLaunch, std::string>> start_by_tool_name(std::string_view tool_name,
                                                                            const json::Json& arguments,
                                                                            AppExecutor& launcher) const;

  // start_by_tool_name, then the outcome of its launch. A caller that holds locks takes the
  // two steps itself and releases them in between.
  async::Task<tl::expected<std::string, std::string>> execute_by_tool_name(std::string_view tool_name,
                                                                           const json::Json& arguments,
                                                                           AppExecutor& launcher) const;

 private:
  Apps apps_;
};

}  // namespace velkin::app_run
