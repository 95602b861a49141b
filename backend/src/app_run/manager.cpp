/*
 * Keeps the application registry and translates between it and MCP: records become tool
 * descriptions, and a tool call becomes a launch whose result is turned back into text or an
 * error. A call passes through the name lookup, then options_from_arguments, then the launcher,
 * and the PendingLaunch it yields goes to tool_call_outcome. Start and outcome are separate steps
 * because the first reads the registry and the second may last as long as the program runs.
 */
#include "app_run/manager.hpp"

namespace velkin::app_run {

namespace {

constexpr std::string_view kIconMimeType = "image/png";
constexpr std::string_view kIconSizes = "32x32";

}  // namespace

// Members are added in the order they are to be written, so moving a line changes the output.
// Absent optionals are skipped, while an engaged but empty icon list is still written as [].
json::Json McpTool::to_json() const {
  json::Json out = json::Json::object();
  out["name"] = name;
  if (title) out["title"] = *title;
  if (description) out["description"] = *description;
  out["inputSchema"] = input_schema;
  if (output_schema) out["outputSchema"] = *output_schema;
  if (annotations) out["annotations"] = *annotations;
  if (icons) {
    json::Json list = json::Json::array();
    for (const auto& icon : *icons) {
      json::Json item = json::Json::object();
      item["src"] = icon.src;
      if (icon.mime_type) item["mimeType"] = *icon.mime_type;
      if (icon.sizes) item["sizes"] = json::Json(*icon.sizes);
      list.push_back(std::move(item));
    }
    out["icons"] = std::move(list);
  }
  return out;
}

json::Json launch_input_schema() {
  // Built in key order: the schema is a free object, written with sorted keys.
  json::Json args = json::Json::object();
  args["description"] = "Command line arguments to pass to the application";
  args["items"] = json::Json{{"type", "string"}};
  args["type"] = "array";
  json::Json background = json::Json::object();
  background["description"] = "Whether to run in background (default: true)";
  background["type"] = "boolean";
  json::Json properties = json::Json::object();
  properties["args"] = std::move(args);
  properties["background"] = std::move(background);
  json::Json schema = json::Json::object();
  schema["properties"] = std::move(properties);
  schema["type"] = "object";
  // No "required" list is set, which is what makes both properties optional;
  // options_from_arguments accepts their absence accordingly.
  return schema;
}

McpTool to_mcp_tool(const AppInfo& app) {
  McpTool tool;
  // Must stay the unchanged record name: start_by_tool_name finds the application by comparing
  // this text with the name again.
  tool.name = app.name;
  tool.title = app.name;
  tool.description = app.description ? *app.description : "Launch " + app.name;
  tool.input_schema = launch_input_schema();
  if (app.icon) {
    tool.icons = std::vector<McpToolIcon>{
        {*app.icon, std::string(kIconMimeType), std::vector<std::string>{std::string(kIconSizes)}}};
  }
  return tool;
}

// For example, {"args": ["-n"], "background": null} gives args ["-n"] and keeps background at its
// default, true. Keys other than these two are ignored, and an error discards whatever was
// collected before it.
tl::expected<ExecutionOptions, std::string> options_from_arguments(const json::Json& arguments) {
  ExecutionOptions options;
  if (arguments.is_null()) return options;
  if (!arguments.is_object()) return tl::unexpected(std::string("arguments must be an object"));
  if (auto args = arguments.find("args"); args != arguments.end() && !args->is_null()) {
    if (!args->is_array()) return tl::unexpected(std::string("args must be a list of texts"));
    for (const auto& item : *args) {
      if (!item.is_string()) return tl::unexpected(std::string("args must be a list of texts"));
      options.args.push_back(item.get<std::string>());
    }
  }
  if (auto background = arguments.find("background"); background != arguments.end() && !background->is_null()) {
    if (!background->is_boolean()) return tl::unexpected(std::string("background must be a boolean"));
    options.background = background->get<bool>();
  }
  return options;
}

tl::expected<std::string, std::string> tool_call_outcome(const ExecutionResult& result) {
  // The fixed text stands in only when output is absent, as after a background start. A foreground
  // program that printed nothing has an engaged empty output, so the answer is an empty text.
  if (result.success) return result.output.value_or("Application launched successfully");
  return tl::unexpected(result.error.value_or("Unknown execution error"));
}

// Owns the launch by value, so the child stays with this coroutine while it waits. A launch that
// failed to start also arrives as a PendingLaunch; its error comes out through result().
async::Task<tl::expected<std::string, std::string>> tool_call_outcome(tl::expected<PendingLaunch, std::string> launch) {
  if (!launch) co_return tl::unexpected(std::move(launch.error()));
  const ExecutionResult result = co_await launch->result();
  co_return tool_call_outcome(result);
}

// The pointer leads into the map and is valid only until the next replace_all, so callers use it,
// or copy the record, under the registry's lock.
const AppInfo* AppManager::find(std::string_view id) const {
  const auto found = apps_.find(std::string(id));
  return found == apps_.end() ? nullptr : &found->second;
}

void AppManager::replace_all(const std::vector<AppInfo>& apps) {
  apps_.clear();
  for (const auto& app : apps) apps_.insert_or_assign(app.id, app);
}

std::vector<McpTool> AppManager::convert_to_mcp_tools() const {
  std::vector<McpTool> tools;
  tools.reserve(apps_.size());
  for (const auto& [id, app] : apps_) tools.push_back(to_mcp_tool(app));
  return tools;
}

async::Task<tl::expected<PendingLaunch, std::string>> AppManager::start_by_tool_name(std::string_view tool_name,
                                                                                      const json::Json& arguments,
                                                                                      AppExecutor& launcher) const {
  const AppInfo* app = nullptr;
  // Names need not be unique: if ids "a" and "b" share one, "a" is started, as the map is walked
  // in id order.
  for (const auto& [id, candidate] : apps_) {
    if (candidate.name == tool_name) {
      app = &candidate;
      break;
    }
  }
  if (app == nullptr) {
    co_return tl::unexpected("Application for tool " + std::string(tool_name) + " not found");
  }
  const auto options = options_from_arguments(arguments);
  if (!options) co_return tl::unexpected("Invalid arguments for tool " + std::string(tool_name) + ": " + options.error());
  // app still points into the registry during this await, so the entries must not be replaced
  // until the child has started. A start failure is not an unexpected value here but a launch
  // holding the error.
  co_return co_await launcher.start_app(*app, *options);
}

async::Task<tl::expected<std::string, std::string>> AppManager::execute_by_tool_name(std::string_view tool_name,
                                                                                     const json::Json& arguments,
                                                                                     AppExecutor& launcher) const {
  auto launch = co_await start_by_tool_name(tool_name, arguments, launcher);
  co_return co_await tool_call_outcome(std::move(launch));
}

}  // namespace velkin::app_run
