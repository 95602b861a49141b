// The launcher's local tool search, alone and as the whole `launcher_get_suggestions`
// command through the dispatcher (no usable model, so the search answers), over 5,000 and
// 20,000 tools from 20 servers, for queries that match early, late and never; `fzf
// --filter` over the same names and descriptions as a reference; and the size and build
// time of the tool-suggestion prompt for 100, 1,000 and 5,000 tools.
//
// Every iteration is one request, timed on its own: the counters p50_us and p99_us are the
// median and the 99th percentile of those times. Run by launcher.sh, which installs fzf.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "framework/headless/headless_app.hpp"
#include "launcher/commands.hpp"
#include "launcher/search.hpp"
#include "launcher/state.hpp"
#include "llm/providers/tool_analysis.hpp"
#include "llm/state.hpp"
#include "mcp/state.hpp"
#include "percentiles.hpp"

extern char** environ;

namespace {

using namespace velkin;
using json::Json;
using Clock = std::chrono::steady_clock;

constexpr int kServers = 20;
const std::vector<std::string> kVerbs = {"get", "set", "list", "create", "delete", "update", "search", "send", "read", "write"};
const std::vector<std::string> kNouns = {"file", "mail", "event", "user", "task", "note", "image", "page", "record", "item"};

// Realistic tools: snake_case names, a sentence of description, a small input schema.
// Only the last server has tools named "...archive...", so "archive" matches late.
Json make_tool(int server, int i) {
  const auto& verb = kVerbs[i % kVerbs.size()];
  const auto& noun = kNouns[(i / kVerbs.size()) % kNouns.size()];
  const std::string extra = server == kServers - 1 ? "archive" : "store";
  Json schema = {{"type", "object"},
                 {"properties", {{"id", {{"type", "string"}, {"description", "Which " + noun}}},
                                 {"limit", {{"type", "integer"}}}}},
                 {"required", Json::array({"id"})}};
  return Json{{"name", verb + "_" + noun + "_" + extra + "_" + std::to_string(server) + "_" + std::to_string(i)},
              {"description", "Does " + verb + " on a " + noun + " in the " + extra + " of server " +
                                  std::to_string(server)},
              {"inputSchema", std::move(schema)}};
}

std::vector<Json> tools_of(int server, int count) {
  std::vector<Json> out;
  for (int i = 0; i < count; ++i) out.push_back(make_tool(server, i));
  return out;
}

struct Query {
  const char* label;
  const char* text;
};
// early: the first tools match by a word; late: only the last server's; never: a full scan.
const Query kQueries[] = {{"early", "file"}, {"late", "archive"}, {"never", "zzqx"}};

// A session answering tools/list with the server's share of the tools, never touching
// the network; it keeps its handshake's result as a real session does.
class ListingSession final : public mcp::protocol::ClientSession {
 public:
  ListingSession(std::string url, Json tools) : ClientSession(std::move(url)), tools_(std::move(tools)) {}
  std::optional<Json> initialize_result() const override { return initialized_; }
  bool is_initialized() const override { return true; }
  async::Task<tl::expected<Json, mcp::protocol::RequestError>> request(std::string method,
                                                                       std::optional<Json>) override {
    if (method == "tools/list") co_return Json{{"tools", tools_}};
    if (method == "resources/list") co_return Json{{"resources", Json::array()}};
    co_return Json{{"prompts", Json::array()}};
  }
  async::Task<tl::expected<void, mcp::protocol::RequestError>> notify(std::string, std::optional<Json>) override {
    co_return tl::expected<void, mcp::protocol::RequestError>{};
  }
  async::Task<void> close() override { co_return; }

 private:
  Json tools_;
  Json initialized_{{"protocolVersion", "2025-03-26"},
                    {"capabilities", {{"tools", Json::object()}}},
                    {"serverInfo", {{"name", "bench"}, {"version", "1"}}}};
};

template <class T>
T run(async::Executor ex, async::Task<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

// The launcher's back end as the page reaches it: a headless framework, the dispatcher
// and the three states, with `total` tools on 20 connected servers.
class Launcher {
 public:
  explicit Launcher(int total) : runtime_(2, 1), dispatcher_(table_, runtime_.executor(), states_, app_) {
    launcher::register_commands(table_);
    mcp::ManagerOptions options;
    options.open_session = [total](async::Executor, std::string url, mcp::protocol::SessionOptions)
        -> async::Task<tl::expected<std::shared_ptr<mcp::protocol::ClientSession>, mcp::protocol::OpenError>> {
      const int server = std::stoi(url.substr(url.rfind('/') + 1));
      co_return std::make_shared<ListingSession>(url, Json(tools_of(server, total / kServers)));
    };
    mcp_ = mcp::MCPAppState::create(app_, std::move(options));
    states_.manage(mcp_);
    states_.manage(std::make_shared<llm::LLMAppState>(llm::LLMService::create()));
    states_.manage(std::make_shared<launcher::LauncherState>(runtime_.blocking_executor()));
    app_.set_invoke_handler([this](framework::InvokeCall& call) { return dispatcher_(call); });
    for (int s = 0; s < kServers; ++s) {
      mcp::MCPServerConfig config;
      config.id = "server-" + std::to_string(s);
      config.name = "Server " + std::to_string(s);
      config.url = "http://bench.invalid/" + std::to_string(s);
      config.enabled = true;
      run(runtime_.executor(), mcp_->manager().add_server(config));
      auto connected = run(runtime_.executor(), mcp_->manager().connect_server(config.id));
      if (!connected) throw std::runtime_error(connected.error().to_string());
    }
  }

  std::vector<mcp::MCPServer> snapshot() { return run(runtime_.executor(), mcp_->manager().get_all_servers()).servers; }

  framework::Reply suggest(const std::string& query) {
    Json args = {{"request", {{"userInput", query}, {"attachedFiles", Json::array()}, {"minConfidence", 0.1},
                              {"maxSuggestions", 8}}}};
    auto reply = app_.invoke_and_wait("main", "launcher_get_suggestions", std::move(args));
    if (!reply) throw std::runtime_error("no reply");
    return *reply;
  }

 private:
  framework::HeadlessApp app_;
  async::Runtime runtime_;
  dispatch::StateRegistry states_;
  dispatch::CommandTable table_;
  dispatch::Dispatcher dispatcher_;
  std::shared_ptr<mcp::MCPAppState> mcp_;
};

// Figures are for a launcher in use: the first requests after the servers connect set up
// the command path and meet the listings the connections start, so they go untimed.
constexpr int kWarmUpRequests = 50;

Launcher& launcher_with(int total) {
  static std::map<int, std::unique_ptr<Launcher>> made;
  auto& slot = made[total];
  if (!slot) {
    slot = std::make_unique<Launcher>(total);
    for (int i = 0; i < kWarmUpRequests; ++i) {
      if (!slot->suggest(kQueries[i % std::size(kQueries)].text)) throw std::runtime_error("warm-up failed");
    }
  }
  return *slot;
}

void local_search(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  const auto& query = kQueries[state.range(1)];
  const auto servers = launcher_with(total).snapshot();
  std::vector<double> micros;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto tools = launcher::search_based_suggestions(servers, query.text, 8);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    found = tools.size();
    benchmark::DoNotOptimize(tools);
  }
  state.SetLabel(std::string(query.label) + ", " + std::to_string(found) + " found");
  bench::report_percentiles(state, micros);
}

void suggestions_command(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  const auto& query = kQueries[state.range(1)];
  auto& launcher = launcher_with(total);
  std::vector<double> micros;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto reply = launcher.suggest(query.text);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    found = (*reply)["data"]["tools"].size();
  }
  state.SetLabel(std::string(query.label) + ", " + std::to_string(found) + " found");
  bench::report_percentiles(state, micros);
}

// `fzf --filter <query>` over "<name> <description>" lines, one process per request.
std::string fzf_filter(const std::string& input, const std::string& query) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string q = query;
  char fzf[] = "fzf", filter[] = "--filter";
  char* argv[] = {fzf, filter, q.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "fzf", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("cannot start fzf (run launcher.sh, which installs it)");
  }
  // fzf reads all of its input before it filters, so writing first cannot deadlock.
  for (std::size_t at = 0; at < input.size();) {
    const auto n = write(in[1], input.data() + at, input.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  close(in[1]);
  std::string result;
  char buffer[65536];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
}

void fzf_reference(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  const auto& query = kQueries[state.range(1)];
  std::string input;
  for (int s = 0; s < kServers; ++s) {
    for (const auto& t : tools_of(s, total / kServers)) {
      input += t["name"].get<std::string>() + " " + t["description"].get<std::string>() + "\n";
    }
  }
  std::vector<double> micros;
  std::size_t lines = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    std::string result;
    try {
      result = fzf_filter(input, query.text);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    lines = static_cast<std::size_t>(std::count(result.begin(), result.end(), '\n'));
  }
  state.SetLabel(std::string(query.label) + ", " + std::to_string(lines) + " lines");
  bench::report_percentiles(state, micros);
}

void prompt_build(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  llm::ToolAnalysisRequest request;
  request.user_input = "send the weekly report to the team";
  mcp::MCPServer server;
  for (int s = 0; s < kServers; ++s) {
    server.config.id = "server-" + std::to_string(s);
    server.config.name = "Server " + std::to_string(s);
    for (const auto& t : tools_of(s, std::max(1, total / kServers))) {
      llm::AvailableToolInfo info;
      info.name = t["name"];
      info.description = t["description"];
      info.server_id = server.config.id;
      info.server_name = server.config.name;
      info.input_schema = t["inputSchema"];
      request.available_tools.push_back(std::move(info));
    }
  }
  request.available_tools.resize(static_cast<std::size_t>(total), request.available_tools.front());
  const std::string templ = "Tools:\n{tool_descriptions}\n\nRequest: {user_input}\n\nAnswer with JSON.";
  std::vector<double> micros;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto prompt = llm::substitute_suggestion_variables(templ, request);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    bytes = prompt.size();
    benchmark::DoNotOptimize(prompt);
  }
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
  bench::report_percentiles(state, micros);
}

void search_args(benchmark::internal::Benchmark* b) {
  for (int total : {5000, 20000}) {
    for (int q = 0; q < 3; ++q) b->Args({total, q});
  }
}

// Enough single requests for a p99, few enough that a full scan of 20,000 tools ends in
// minutes.
BENCHMARK(local_search)->Apply(search_args)->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(suggestions_command)->Apply(search_args)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(fzf_reference)->Apply(search_args)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(prompt_build)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
