/*
 * Implements the commands for the application catalogue, its launcher and the built-in MCP server,
 * and enters them in the dispatch table. Handlers work on one shared AppRunState, whose registry,
 * launcher and server slot each have a lock of their own. They take a lock, use or copy what it
 * guards and, where a program's end is awaited, release it first. The usual sequence is discovery,
 * which supplies the applications, then initialize_with_apps, which builds a server from them,
 * then start_server; the later two refuse with a configuration error if their predecessor left
 * nothing to work on.
 */
#include "app_run/server/commands.hpp"

#include <map>

#include <fmt/format.h>

#include "app_run/app_info.hpp"
#include "app_run/server/state.hpp"
#include "errors/debug.hpp"
#include "utils/json/write.hpp"
#include "utils/logging.hpp"
#include "utils/redact.hpp"
#include "utils/time.hpp"

namespace velkin::app_run {

namespace {

inline constexpr std::string_view kLogTarget = "velkin_lib::app_run::commands";

using errors::BackendError;
using json::Json;
using StatePtr = std::shared_ptr<AppRunState>;
template <class T>
using Result = tl::expected<T, BackendError>;

// Clips before quoting, so the cut cannot remove the closing quote or split an escape sequence.
std::string quote(std::string_view text) { return errors::debug_quote(utils::clip_for_log(text)); }

// Each element's text cut for the log, then quoted.
template <class Range, class F>
std::string debug_list(const Range& items, F name) {
  return errors::debug_quote_list(items, [&name](const auto& item) { return utils::clip_for_log(name(item)); });
}

// Keeps an absent list apart from an empty one in the log, a difference that execute_app drops
// when it builds the options.
std::string optional_list(const std::optional<std::vector<std::string>>& list) {
  return errors::debug_optional(list, [](const std::vector<std::string>& items) {
    return debug_list(items, [](const std::string& s) { return s; });
  });
}

Json tools_json(const std::vector<McpTool>& tools) {
  Json list = Json::array();
  for (const auto& tool : tools) list.push_back(tool.to_json());
  return list;
}

// --- the built-in server ------------------------------------------------------------

async::Task<Result<std::string>> start_server(StatePtr state) {
  LOG_INFO("Starting App Launcher MCP server");
  std::optional<AppLauncherMCPServer> server;
  AppLauncherMCPStats stats;
  {
    // The guard is never read, but it must keep its name: it holds the lock until the end of the
    // block, whereas an unnamed one would release it at once.
    auto slot = co_await state->mcp_server->lock.read();
    if (!state->mcp_server->value) {
      co_return tl::unexpected(BackendError::configuration(
          "MCP server not initialized. Please run initialize_app_launcher_mcp_with_apps first."));
    }
    // A copy is taken so that the start can run after the slot's lock is released.
    server = state->mcp_server->value;
    stats = co_await server->get_statistics();
  }
  LOG_INFO("App Launcher MCP server started on {}", stats.server_url);
  // The server is a parameter and not a capture on purpose: parameters are kept in the coroutine's
  // frame, while captures live in the lambda object, which is gone once start_server returns and
  // the spawned task is still running.
  auto run = [](AppLauncherMCPServer server) -> async::Task<void> {
    if (auto started = co_await server.start(); !started) {
      LOG_ERROR("Failed to start App Launcher MCP server: {}", started.error());
    }
  };
  // Not awaited, so the reply goes out without the outcome of the start; a failure there appears
  // in the log only, and is_server_running gives the state afterwards.
  async::spawn(state->worker(), run(std::move(*server)), "App Launcher MCP start");
  co_return "App Launcher MCP server started on " + stats.server_url;
}

async::Task<Result<std::string>> stop_server(StatePtr state) {
  LOG_INFO("Stopping App Launcher MCP server");
  // Held until stop() has finished, because the server is used in place here and not copied as in
  // start_server.
  auto slot = co_await state->mcp_server->lock.read();
  if (!state->mcp_server->value) co_return tl::unexpected(BackendError::configuration("MCP server is not running"));
  co_await state->mcp_server->value->stop();
  LOG_INFO("App Launcher MCP server stopped");
  co_return std::string("App Launcher MCP server stopped");
}

async::Task<bool> is_server_running(StatePtr state) {
  LOG_TRACE("Checking App Launcher MCP server status");
  auto slot = co_await state->mcp_server->lock.read();
  // A server that was never initialized counts as not running; server_stats answers the same
  // situation with an error.
  if (!state->mcp_server->value) co_return false;
  const auto stats = co_await state->mcp_server->value->get_statistics();
  co_return stats.is_running;
}

async::Task<Result<AppLauncherMCPStats>> server_stats(StatePtr state) {
  LOG_TRACE("Getting App Launcher MCP server statistics");
  auto slot = co_await state->mcp_server->lock.read();
  if (!state->mcp_server->value) co_return tl::unexpected(BackendError::configuration("MCP server not initialized"));
  co_return co_await state->mcp_server->value->get_statistics();
}

// --- the registry -------------------------------------------------------------------

async::Task<Json> get_apps(StatePtr state) {
  LOG_DEBUG("Getting all discovered applications");
  // Held to the end of the function: apps is a reference into the registry, and both the reply and
  // the trace line read from it.
  auto registry = co_await state->manager->lock.read();
  const auto& apps = state->manager->value.apps();
  Json list = Json::array();
  for (const auto& [id, app] : apps) list.push_back(to_reply_json(app));
  LOG_INFO("Retrieved {} applications", apps.size());
  LOG_TRACE("Applications: {}", debug_list(apps, [](const auto& entry) { return entry.second.name; }));
  co_return list;
}

async::Task<Json> get_app(std::string app_id, StatePtr state) {
  const auto shown = utils::clip_for_log(app_id);
  LOG_DEBUG("Getting application by ID: {}", shown);
  auto registry = co_await state->manager->lock.read();
  const AppInfo* app = state->manager->value.find(app_id);
  if (app == nullptr) {
    LOG_DEBUG("Application not found: {}", shown);
    // An unknown id is a normal answer, null, and not an error; execute_app, by contrast, fails on
    // one.
    co_return Json(nullptr);
  }
  LOG_INFO("Application found: {}", shown);
  co_return to_reply_json(*app);
}

async::Task<Json> get_app_stats(StatePtr state) {
  LOG_DEBUG("Getting application statistics");
  auto registry = co_await state->manager->lock.read();
  const auto& apps = state->manager->value.apps();
  std::map<std::string, std::size_t> categories;
  for (const auto& [id, app] : apps) {
    // Each application adds to exactly one category, with a missing one counted as Unknown, so the
    // counts sum to totalApplications. The sorted map gives the log line a stable order.
    ++categories[std::string(llm::to_string(app.tool_type.value_or(llm::ToolType::Unknown)))];
  }
  LOG_INFO("Application statistics: total={}, categories={}", apps.size(), categories.size());
  std::string breakdown = "{";
  for (const auto& [category, count] : categories) {
    // The text starts as "{", of length 1, so the separator is left out before the first entry
    // only. Two categories A and B with counts 2 and 1 give {"A": 2, "B": 1 here, without the
    // closing brace.
    if (breakdown.size() > 1) breakdown += ", ";
    breakdown += fmt::format("{}: {}", errors::debug_quote(category), count);
  }
  // In the format string "}}" stands for one literal brace, which closes the one that breakdown
  // opened.
  LOG_DEBUG("Category breakdown: {}}}", breakdown);
  Json by_category = Json::object();
  for (const auto& [category, count] : categories) by_category[category] = count;
  Json stats = Json::object();
  stats["totalApplications"] = apps.size();
  stats["categories"] = std::move(by_category);
  stats["lastDiscovery"] = utils::format_rfc3339(std::chrono::system_clock::now(), utils::UtcDesignator::Z);
  co_return stats;
}

// Only shows the tools as JSON; it neither creates nor updates a server, which
// initialize_with_apps does from the same conversion.
async::Task<Json> convert_apps_to_mcp_tools(StatePtr state) {
  LOG_DEBUG("Converting applications to MCP tools");
  auto registry = co_await state->manager->lock.read();
  const auto tools = state->manager->value.convert_to_mcp_tools();
  LOG_INFO("Converted {} applications to MCP tools", tools.size());
  LOG_DEBUG("MCP tools: {}", debug_list(tools, [](const McpTool& t) { return t.name; }));
  co_return tools_json(tools);
}

async::Task<Result<std::string>> initialize_with_apps(StatePtr state) {
  LOG_INFO("Initializing App Launcher MCP server with discovered applications");
  std::vector<McpTool> tools;
  {
    // The tools are independent copies of the registry's data, so the lock can go before the
    // server is set up. Applications found later are not in this list.
    auto registry = co_await state->manager->lock.read();
    tools = state->manager->value.convert_to_mcp_tools();
  }
  // Returns before anything is replaced, so a server from an earlier initialization stays in its
  // slot.
  if (tools.empty()) {
    LOG_ERROR("No applications available for App Launcher MCP initialization");
    co_return tl::unexpected(
        BackendError::configuration("No applications available. Please run discover_apps first."));
  }
  // Taken now because the list is moved into the server below, and the log line and reply still
  // need the number.
  const auto count = tools.size();
  LOG_INFO("Found {} applications to convert to MCP tools", count);
  LOG_DEBUG("MCP tools for App Launcher MCP server: {}", debug_list(tools, [](const McpTool& t) { return t.name; }));
  // The new server gets its state and tools while it is still local; replace_server comes last, so
  // that the slot never holds one without tools.
  AppLauncherMCPServer server(AppLauncherMCPConfig::standard(), state->worker());
  co_await server.set_app_run_state(state->server_copy());
  co_await server.update_tools(std::move(tools));
  co_await state->replace_server(std::move(server));
  LOG_INFO("App Launcher MCP server initialized successfully with {} tools", count);
  co_return fmt::format("App Launcher MCP server initialized with {} tools", count);
}

// --- discovery ----------------------------------------------------------------------

async::Task<std::string> discover_apps(StatePtr state) {
  LOG_INFO("Starting background app discovery");
  state->start_background_discovery();
  co_return std::string("Background app discovery started");
}

// Unlike discover_apps, awaits the state's own refresh and passes its text on as the reply.
async::Task<std::string> refresh_apps(StatePtr state) { co_return co_await state->refresh_apps(); }

async::Task<bool> is_discovery_running(StatePtr state) { co_return co_await state->is_discovery_running(); }

// --- launching ----------------------------------------------------------------------

async::Task<Result<Json>> execute_app(std::string app_id, std::optional<std::vector<std::string>> args,
                                      std::optional<bool> background, StatePtr state) {
  const auto shown = utils::clip_for_log(app_id);
  LOG_INFO("Executing application: {} (args: {}, background: {})", shown, optional_list(args),
           errors::debug_optional(background));
  std::optional<AppInfo> app;
  {
    auto registry = co_await state->manager->lock.read();
    // The record is copied, since a pointer into the registry could dangle once the lock is
    // released and the entries are replaced. The registry is therefore free while the child
    // starts, and this handler holds one lock at a time.
    if (const AppInfo* found = state->manager->value.find(app_id)) app = *found;
  }
  if (!app) {
    LOG_ERROR("Application not found: {}", shown);
    co_return tl::unexpected(BackendError::configuration("Application " + app_id + " not found"));
  }
  LOG_DEBUG("Application found: {} at {}", app->name, app->path);
  ExecutionOptions options;
  // Absent arguments become an empty list and an absent background flag becomes true. working_dir
  // is left unset, which is why the log line below can state None as fixed text.
  options.args = args.value_or(std::vector<std::string>{});
  options.background = background.value_or(true);
  LOG_DEBUG("Execution options: args={}, background={}, working_dir=None",
            debug_list(options.args, [](const std::string& s) { return s; }), options.background);
  // The launcher is held while the child starts, not while a foreground launch runs.
  std::optional<PendingLaunch> launch;
  {
    auto launcher = co_await state->executor->lock.write();
    launch.emplace(co_await state->executor->value.start_app(*app, options));
  }
  // Returns at once for a background launch or a failed start; for a foreground launch it waits
  // until the program ends.
  const ExecutionResult result = co_await launch->result();
  if (result.success) {
    LOG_INFO("Application executed successfully: {} (PID: {})", app->name,
             errors::debug_optional(result.process_id));
    LOG_DEBUG("Execution output: {}", errors::debug_optional(result.output, quote));
  } else {
    LOG_ERROR("Application execution failed: {} - {}", app->name,
              errors::debug_optional(result.error, quote));
    LOG_DEBUG("Execution result: {}", result.debug());
  }
  // A launch that failed is still a successful command: the caller gets JSON with success false
  // and the error text. Only an unknown id takes the error path above.
  co_return result.to_json();
}

async::Task<Result<std::string>> execute_app_by_mcp_tool(std::string tool_name, Json arguments, StatePtr state) {
  const auto shown = utils::clip_for_log(tool_name);
  LOG_INFO("Executing application by MCP tool name: {} (args: {})", shown,
           utils::clip_for_log(json::dump_compact(arguments)));
  // Registry, then launcher, both until the child has started; its end is awaited with
  // neither held.
  std::optional<tl::expected<PendingLaunch, std::string>> launch;
  {
    // The registry stays locked through the start because start_by_tool_name keeps a pointer into
    // it while it awaits the launcher. Any code that takes both locks must keep this order, or two
    // tasks could each wait for the lock the other holds.
    auto registry = co_await state->manager->lock.write();
    auto launcher = co_await state->executor->lock.write();
    launch.emplace(co_await state->manager->value.start_by_tool_name(tool_name, arguments, state->executor->value));
  }
  // The launch moves into the coroutine, which then owns the child; what stays behind in the
  // optional is emptied by the move and has no child to hand over.
  auto outcome = co_await tool_call_outcome(std::move(*launch));
  if (!outcome) {
    LOG_ERROR("Failed to execute app by MCP tool name: {} - {}", shown, outcome.error());
    // Here an unknown tool, refused arguments, a failed start and a nonzero exit all become an
    // error, where execute_app reports the last two inside its JSON.
    co_return tl::unexpected(
        BackendError::configuration("Failed to execute app by MCP tool name: " + tool_name + " - " + outcome.error()));
  }
  LOG_INFO("Application executed successfully by MCP tool: {}", shown);
  LOG_DEBUG("Execution result: {}", utils::clip_for_log(*outcome));
  co_return std::move(*outcome);
}

}  // namespace

// Binds each command name to its handler. The descriptors after a handler stand in the order of
// its parameters, so the two must change together; the quoted names belong to the interface that
// callers use. An opt entry matches a std::optional parameter, and the handler picks the default,
// as execute_app does for background.
void register_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::opt;
  using dispatch::state;
  table.add_task("start_app_launcher_mcp_server", start_server, state<AppRunState>("appRunState"));
  table.add_task("stop_app_launcher_mcp_server", stop_server, state<AppRunState>("appRunState"));
  table.add_task("is_app_launcher_mcp_running", is_server_running, state<AppRunState>("appRunState"));
  table.add_task("get_app_launcher_mcp_stats", server_stats, state<AppRunState>("appRunState"));
  table.add_task("get_apps", get_apps, state<AppRunState>("state"));
  table.add_task("get_app", get_app, arg<std::string>("appId"), state<AppRunState>("state"));
  table.add_task("get_app_stats", get_app_stats, state<AppRunState>("state"));
  table.add_task("convert_apps_to_mcp_tools", convert_apps_to_mcp_tools, state<AppRunState>("state"));
  table.add_task("initialize_app_launcher_mcp_with_apps", initialize_with_apps, state<AppRunState>("appRunState"));
  table.add_task("discover_apps", discover_apps, state<AppRunState>("appRunState"));
  table.add_task("refresh_apps", refresh_apps, state<AppRunState>("appRunState"));
  table.add_task("is_app_discovery_running", is_discovery_running, state<AppRunState>("appRunState"));
  table.add_task("execute_app", execute_app, arg<std::string>("appId"), opt<std::vector<std::string>>("args"),
                 opt<bool>("background"), state<AppRunState>("state"));
  table.add_task("execute_app_by_mcp_tool", execute_app_by_mcp_tool, arg<std::string>("toolName"),
                 arg<Json>("arguments"), state<AppRunState>("state"));
}

}  // namespace velkin::app_run
